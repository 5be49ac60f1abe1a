#include "mainwindow.h"
#include "ui_mainwindow.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFileDialog>
#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QProcess>
#include <QRandomGenerator>
#include <QSaveFile>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace fs = std::filesystem;

ExchangePathsFunction exchangePaths
    = [](const char *from, const char *to) { return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_EXCHANGE); };

namespace {

constexpr std::uint8_t MAX_INSTALL_STAGES = 3;

// A transfer that delivers nothing for this long is given up.
constexpr int TransferTimeoutMs = 60 * 1000;

// Bounds what the network thread may buffer ahead of the disk; without it a
// fast link piles the whole archive up in memory. At 1 MiB the buffers in
// flight still added about 6 MiB on a fast transfer; 512 KiB keeps the peak
// flat and the transfer about as fast.
constexpr qint64 ReadBufferSize = 512 * 1024;

// Everything the installer creates beside the mods directory carries this
// prefix, so that what a killed run left behind can be recognised and removed.
constexpr char StagingPrefix[] = ".quorvane-staging-";

const QString ModsUnchanged = QStringLiteral(" Your mods have not been changed.");

fs::path toPath(const QString &path)
{
    return fs::path(path.toStdString());
}

QString fromPath(const fs::path &path)
{
    return QString::fromStdString(path.string());
}

// A reason to stop the installation before the mods directory is touched.
struct InstallError
{
    QString message;
};

QString describe(const fs::filesystem_error &error)
{
    const QString what = QString::fromLocal8Bit(error.code().message().c_str());
    if (error.path1().empty())
        return what;
    return QStringLiteral("%1: %2").arg(fromPath(error.path1()), what);
}

[[noreturn]] void throwErrno(const char *operation, const fs::path &path, int error)
{
    throw fs::filesystem_error(operation, path, std::error_code(error, std::generic_category()));
}

void checkTargets(const fs::path &location, const fs::path &mods)
{
    if (!fs::is_directory(location))
        throw InstallError { QStringLiteral("The Minecraft folder %1 does not exist or is not a folder. "
                                            "Choose the folder Minecraft uses with the \"...\" button "
                                            "and start the installer again.")
                                 .arg(fromPath(location)) };
    // A link to a directory is fine: the link is swapped, its target is left alone.
    if (fs::exists(fs::symlink_status(mods)) && !fs::is_directory(fs::status(mods)))
        throw InstallError { QStringLiteral("%1 is not a folder, so the new mods cannot be put there. "
                                            "Move it out of the way and start the installer again.")
                                 .arg(fromPath(mods)) };
}

bool isOurs(const fs::path &entry)
{
    return entry.filename().string().rfind(StagingPrefix, 0) == 0;
}

// Where the file system cannot exchange, the old mods stand aside for a
// moment under a "-old" name; a run killed just then left no mods at all.
// They are put back before anything else happens.
void restoreInterruptedSwap(const fs::path &location, const fs::path &mods)
{
    if (fs::exists(fs::symlink_status(mods)))
        return;
    for (const fs::directory_entry &entry : fs::directory_iterator(location)) {
        const std::string name = entry.path().filename().string();
        if (isOurs(entry.path()) && name.size() > 4 && name.compare(name.size() - 4, 4, "-old") == 0) {
            fs::rename(entry.path(), mods);
            return;
        }
    }
}

// What an earlier run that was killed left behind.
void removeLeftovers(const fs::path &location)
{
    for (const fs::directory_entry &entry : fs::directory_iterator(location)) {
        if (isOurs(entry.path()))
            fs::remove_all(entry.path());
    }
}

fs::path stagingPathIn(const fs::path &location)
{
    const quint64 token = QRandomGenerator::global()->generate64();
    return location / (StagingPrefix + QString::number(token, 16).toStdString());
}

void runUnzip(const UnzipCommand &command)
{
    QProcess unzip;
    unzip.setProgram(command.program);
    unzip.setArguments(command.arguments);
    unzip.setProcessChannelMode(QProcess::ForwardedChannels);
    // unzip stops at "replace?", "Continue?" and password prompts, reading
    // the answer from stdin or /dev/tty; with neither it cannot hang there.
    unzip.setStandardInputFile(QProcess::nullDevice());
    unzip.setChildProcessModifier([] { ::setsid(); });
    unzip.start();
    if (!unzip.waitForStarted(-1))
        throw InstallError { QStringLiteral("The program \"unzip\" could not be started (%1). "
                                            "Install it (on Debian or Ubuntu: sudo apt install unzip) "
                                            "and start the installer again.")
                                 .arg(unzip.errorString()) };
    unzip.waitForFinished(-1);
    if (unzip.exitStatus() != QProcess::NormalExit)
        throw InstallError { QStringLiteral("The program \"unzip\" stopped unexpectedly while extracting the "
                                            "downloaded archive.") };
    if (unzip.exitCode() != 0)
        throw InstallError { QStringLiteral("The downloaded archive could not be extracted cleanly (unzip exited "
                                            "with code %1): it is damaged, incomplete, not a ZIP file, or holds "
                                            "entries that do not belong in a mods folder.")
                                 .arg(unzip.exitCode()) };
}

void rejectLinks(const fs::path &tree)
{
    for (auto it = fs::recursive_directory_iterator(tree); it != fs::recursive_directory_iterator(); ++it) {
        if (it->is_symlink())
            throw InstallError { QStringLiteral("The downloaded archive holds a symbolic link (%1). A modpack never "
                                                "needs one, and it could point anywhere on your disk, so nothing "
                                                "was installed.")
                                     .arg(fromPath(it->path().lexically_relative(tree))) };
    }
}

// What the player is told is installed has to survive a power cut: the
// extracted files are flushed with their whole file system (one call instead
// of one per file), the renames with the directory that holds them.
void flush(const fs::path &dir, int (*sync)(int), const char *operation)
{
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        throwErrno("open", dir, errno);
    const int result = sync(fd);
    const int error = errno;
    ::close(fd);
    if (result != 0)
        throwErrno(operation, dir, error);
}

// Puts the extracted tree at the mods path. Whatever stood there (a directory
// or a link, never a link's target) is removed only once the new tree is in
// place; if a step fails, what was moved is put back.
void swapIntoPlace(const fs::path &staging, const fs::path &mods)
{
    if (!fs::exists(fs::symlink_status(mods))) {
        fs::rename(staging, mods);
        return;
    }
    std::error_code ignored;
    if (exchangePaths(staging.c_str(), mods.c_str()) == 0) {
        // The old mods now stand under the staging name; a leftover is
        // removed by the next installation.
        fs::remove_all(staging, ignored);
        return;
    }
    if (errno != EINVAL && errno != ENOSYS)
        throwErrno("rename", mods, errno);

    // The file system cannot exchange: two renames, with a moment in between.
    fs::path aside = staging;
    aside += "-old";
    fs::rename(mods, aside);
    try {
        fs::rename(staging, mods);
    } catch (const fs::filesystem_error &) {
        fs::rename(aside, mods, ignored);
        throw;
    }
    fs::remove_all(aside, ignored);
}

// A full disk first shows as a short write with no error set; only the
// write after it fails with the reason. The file also buffers, so only the
// flush tells that everything reached the disk.
bool writeAll(QSaveFile *file, const QByteArray &data)
{
    qint64 done = 0;
    while (done < data.size()) {
        const qint64 written = file->write(data.constData() + done, data.size() - done);
        if (written <= 0)
            return false;
        done += written;
    }
    return file->flush();
}

bool isHttpSuccess(const QVariant &status)
{
    const int code = status.toInt();
    return status.isValid() && code >= 200 && code < 300;
}

} // namespace

MainWindow::MainWindow(QWidget *parent)
    : QMainWindow(parent)
    , ui(new Ui::MainWindow)
    , downloadUrl(QStringLiteral(QUORVANE_DEFAULT_URL), QUrl::TolerantMode)
{
    ui->setupUi(this);
    UpdateOSAgnosticInformation();
    net = new QNetworkAccessManager(this);
    // Without a timeout a server that stops sending leaves the window waiting forever.
    net->setTransferTimeout(TransferTimeoutMs);
    PreInstallMode();
    setWindowTitle(QStringLiteral("Quorvane Mod Installer"));
}

MainWindow::~MainWindow()
{
    // Aborting an outstanding transfer must not reach the half-destroyed window.
    if (reply)
        disconnect(reply, nullptr, this, nullptr);
    delete net;
    delete ui;
}

void MainWindow::UpdateOSAgnosticInformation()
{
    isLinux = true;
    downloadLocation = QString::fromUtf8(qgetenv("HOME"));
    modsDir = downloadLocation + QStringLiteral("/.minecraft/");
    downloadLocation.append(QStringLiteral("/mods.zip"));
    ui->sf_dl_server->setPlainText(downloadUrl.toString());
    ui->mcInstallDir->setText(modsDir);
}

void MainWindow::PreInstallMode()
{
    ui->mf_progress_bar->setEnabled(false);
    ui->install_update_button->setText(QStringLiteral("Update / Install"));
    ui->install_update_button->setVisible(true);
    ui->close_launcher->setEnabled(false);
    ui->close_launcher->setVisible(false);
}

void MainWindow::PostInstallMode()
{
    ui->mf_progress_bar->setEnabled(false);
    ui->install_update_button->setEnabled(false);
    ui->install_update_button->setVisible(false);
    ui->close_launcher->setEnabled(true);
    ui->close_launcher->setVisible(true);
}

// The player's mods are replaced only by a tree that was extracted
// completely and cleanly; any failure leaves the mods path as it was.
void MainWindow::Install()
{
    std::uint8_t installStage = 1;
    ui->mf_progress_bar->setValue(installStage++);
    ui->mf_progress_bar->setMaximum(MAX_INSTALL_STAGES);

    const QString installLocation = modsDir;
    modsDir.append(QStringLiteral("mods"));

    fs::path staging;
    bool stagingCreated = false;
    QString failure;
    try {
        const fs::path location = toPath(installLocation);
        staging = stagingPathIn(location);
        const UnzipCommand command = BuildUnzipCmd(fromPath(staging));

        if (fs::is_directory(location))
            restoreInterruptedSwap(location, toPath(modsDir));
        checkTargets(location, toPath(modsDir));
        removeLeftovers(location);
        if (!fs::create_directory(staging))
            throwErrno("mkdir", staging, EEXIST);
        stagingCreated = true;

        ui->mf_progress_bar->setValue(installStage++);
        runUnzip(command);

        ui->mf_progress_bar->setValue(installStage);
        rejectLinks(staging);
        flush(staging, ::syncfs, "syncfs");
        swapIntoPlace(staging, toPath(modsDir));
        stagingCreated = false;
        // The new mods are in place whatever this says: an error here must
        // not turn the outcome into a failure that claims nothing changed.
        try {
            flush(location, ::fsync, "fsync");
        } catch (const fs::filesystem_error &) {
        }
    } catch (const InstallError &error) {
        failure = error.message;
    } catch (const fs::filesystem_error &error) {
        failure = describe(error);
    } catch (const std::exception &error) {
        failure = QString::fromLocal8Bit(error.what());
    }
    if (stagingCreated) {
        std::error_code ignored;
        fs::remove_all(staging, ignored);
    }

    try {
        const fs::path archivePath = toPath(downloadLocation);
        if (fs::exists(archivePath))
            fs::remove(archivePath);
    } catch (const std::exception &) {
        QMessageBox::information(nullptr, QStringLiteral("Failed to cleanup!"),
            QStringLiteral("Slight error - unable to cleanup after ourselves and could not "
                           "remove leftover downloaded zip file located at %1")
                .arg(downloadLocation),
            QMessageBox::Ok, QMessageBox::NoButton);
    }

    if (failure.isEmpty()) {
        QMessageBox::information(nullptr, QStringLiteral("Completed"),
            QStringLiteral("The installer has successfully finished. You may now close the "
                           "installer and launch Minecraft!"),
            QMessageBox::Ok, QMessageBox::NoButton);
    } else {
        QMessageBox::critical(
            nullptr, QStringLiteral("Install failed"), failure + ModsUnchanged, QMessageBox::Ok, QMessageBox::NoButton);
    }
    PostInstallMode();
}

UnzipCommand MainWindow::BuildUnzipCmd(const QString &extractDir) const
{
    qDebug() << "DL Loc: " << downloadLocation << " modsDir: " << modsDir;

    QString archivePath = downloadLocation;
    // unzip would read a relative path that starts with "-" as options.
    if (archivePath.startsWith(QLatin1Char('-')))
        archivePath.prepend(QStringLiteral("./"));
    return UnzipCommand { QStringLiteral("unzip"), { archivePath, QStringLiteral("-d"), extractDir } };
}

bool MainWindow::ConfirmationPopup()
{
    const QString tInstallFabric = QStringLiteral("YOU MUST HAVE FABRIC INSTALLED PRIOR TO USING THIS INSTALLER");
    const QString tempInstallPath = QStringLiteral("Install to: ") + modsDir;
    const QString tempDlSrvr = QStringLiteral("Grab mods.zip from: ") + downloadUrl.toString();
    const QString deleteAll = QStringLiteral("This installer will DELETE YOUR EXISTING MODS DIRECTORY. Back it up "
                                             "if you care about it beforehand!");
    const QString formatted = tInstallFabric + QStringLiteral("\n") + tempInstallPath + QStringLiteral("\n")
        + QStringLiteral("\n") + tempDlSrvr + QStringLiteral("\n") + deleteAll;
    const QMessageBox::StandardButton answer
        = QMessageBox::question(nullptr, QStringLiteral("Confirm install options..."), formatted,
            QMessageBox::Yes | QMessageBox::No, QMessageBox::NoButton);
    return answer == QMessageBox::Yes;
}

void MainWindow::on_install_update_button_clicked()
{
    // One transfer at a time; the button is disabled meanwhile, this only
    // guards against a press that arrives some other way.
    if (reply && reply->isRunning())
        return;
    if (!ConfirmationPopup())
        return;
    ui->install_update_button->setEnabled(false);

    archive = new QSaveFile(downloadLocation, this);
    saveError.clear();
    if (!archive->open(QIODevice::WriteOnly)) {
        QMessageBox::warning(
            nullptr, QStringLiteral("Error"), archive->errorString(), QMessageBox::Ok, QMessageBox::NoButton);
        archive->deleteLater();
        archive = nullptr;
        PostInstallMode();
        return;
    }

    QNetworkRequest request(downloadUrl);
    reply = net->get(request);
    reply->setReadBufferSize(ReadBufferSize);
    connect(reply, &QNetworkReply::errorOccurred, this,
        [this](QNetworkReply::NetworkError code) { ShowTransferError(code); });
    connect(reply, SIGNAL(downloadProgress(qint64, qint64)), this, SLOT(UpdateProgress(qint64, qint64)));
    connect(reply, SIGNAL(finished()), this, SLOT(FinishedDownloading()));
    connect(reply, &QIODevice::readyRead, this, [this] { SaveArrivedData(); });
}

void MainWindow::ShowTransferError(QNetworkReply::NetworkError code)
{
    if (!reply)
        return;
    reply->deleteLater();
    // The transfer was stopped because the archive could not be saved;
    // FinishedDownloading reports that failure instead.
    if (!saveError.isEmpty())
        return;
    QString text = reply->errorString();
    if (code == QNetworkReply::OperationCanceledError) {
        text = QStringLiteral("The download server sent nothing for %1 seconds, so the download was given up. "
                              "Check your internet connection and start the installer again.")
                   .arg(net->transferTimeout() / 1000.0);
    }
    // The reply's finished() may arrive inside this box's event loop.
    QMessageBox::warning(nullptr, QStringLiteral("Error"), text, QMessageBox::Ok, QMessageBox::NoButton);
}

void MainWindow::Error(QNetworkReply::NetworkError code)
{
    ShowTransferError(code);
}

void MainWindow::SaveArrivedData()
{
    if (!reply || !archive)
        return;
    // An error page arrives through the same channel as an archive and must
    // never reach the file; it is drained so that the transfer can end.
    const bool wanted = saveError.isEmpty() && reply->error() == QNetworkReply::NoError
        && isHttpSuccess(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute));
    if (!wanted) {
        if (reply->isOpen())
            reply->readAll();
        return;
    }
    while (reply->bytesAvailable() > 0) {
        const QByteArray chunk = reply->read(ReadBufferSize);
        if (!writeAll(archive, chunk)) {
            saveError = archive->errorString();
            // Aborting delivers finished() before abort() returns.
            reply->abort();
            return;
        }
    }
}

void MainWindow::UpdateProgress(qint64 read, qint64 total)
{
    QProgressBar *const bar = ui->mf_progress_bar;
    if (total < 0) {
        // The server did not say how large the archive is: a busy indicator.
        bar->setMaximum(0);
        bar->setValue(0);
        return;
    }
    // The bar counts in int; large archives are scaled down, never wrapped.
    int shift = 0;
    while ((total >> shift) > std::numeric_limits<int>::max())
        ++shift;
    bar->setMaximum(static_cast<int>(std::max<qint64>(total >> shift, 1)));
    bar->setValue(static_cast<int>(std::clamp<qint64>(read, 0, total) >> shift));
}

void MainWindow::FinishedDownloading()
{
    if (!reply || !archive)
        return;
    SaveArrivedData();

    QString failure = saveError;
    const bool transferred = reply->error() == QNetworkReply::NoError;
    if (failure.isEmpty() && transferred) {
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (!isHttpSuccess(status))
            failure = QStringLiteral("The download server did not send the archive (HTTP status %1).")
                          .arg(status.isValid() ? status.toString() : QStringLiteral("missing"));
        else if (!archive->commit())
            failure = archive->errorString();
    }
    const bool saved = transferred && failure.isEmpty();
    if (!saved)
        archive->cancelWriting();
    archive->deleteLater();
    archive = nullptr;
    reply->deleteLater();

    ui->install_update_button->setEnabled(false);
    ui->install_update_button->show();
    ui->install_update_button->setText(QStringLiteral("Unzipping..."));

    if (!saved) {
        // An error page fills the bar as well as an archive would.
        ui->mf_progress_bar->setValue(0);
        // A failed transfer has been reported by the error handler already.
        if (!failure.isEmpty())
            QMessageBox::warning(nullptr, QStringLiteral("Error"), failure, QMessageBox::Ok, QMessageBox::NoButton);
        PostInstallMode();
        return;
    }

    bool archiveExists = false;
    try {
        archiveExists = fs::exists(toPath(downloadLocation));
    } catch (const fs::filesystem_error &error) {
        QMessageBox::warning(nullptr, QStringLiteral("Error"), describe(error), QMessageBox::Ok, QMessageBox::NoButton);
        PostInstallMode();
        return;
    }
    if (archiveExists) {
        Install();
    } else {
        QMessageBox::critical(nullptr, QStringLiteral("Wrong format"),
            QStringLiteral("The downloaded file appears to not exist - or is more likely just not "
                           "named mods.zip -> you either downloaded a bad file or Dravik named "
                           "his file wrong. Tell him to fix it!!"),
            QMessageBox::Ok, QMessageBox::NoButton);
        PostInstallMode();
    }
}

void MainWindow::on_close_launcher_clicked()
{
    QCoreApplication::quit();
}

void MainWindow::on_changeInstallPathButton_clicked()
{
    const QString directory
        = QFileDialog::getExistingDirectory(this, tr("Find Files"), QDir::currentPath(), QFileDialog::ShowDirsOnly);
    if (!directory.isEmpty())
        modsDir = directory + QStringLiteral("/");
    ui->mcInstallDir->setText(modsDir);
}

void MainWindow::on_sf_dl_server_textChanged()
{
    downloadUrl = ui->sf_dl_server->toPlainText();
}
