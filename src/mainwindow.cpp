#include "mainwindow.h"
#include "ui_mainwindow.h"

#include "boxtext.h"
#include "diskspace.h"
#include "filedescriptor.h"
#include "installsteps.h"
#include "playertexts.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QKeyEvent>
#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QPainter>
#include <QStyle>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <system_error>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr std::uint8_t MAX_INSTALL_STAGES = 3;

// A transfer that delivers nothing for this long is given up.
constexpr int TransferTimeoutMs = 60 * 1000;

// Bounds what the network thread may buffer ahead of the disk; without it a
// fast link piles the whole archive up in memory. At 1 MiB the buffers in
// flight still added about 6 MiB on a fast transfer; 512 KiB keeps the peak
// flat and the transfer about as fast.
constexpr qint64 ReadBufferSize = 512 * 1024;

// Qt's own error strings sometimes end in ": " with nothing after it.
QString plain(QString text)
{
    text = text.trimmed();
    while (text.endsWith(QLatin1Char(':')) || text.endsWith(QLatin1Char('.')))
        text.chop(1);
    return text;
}

// A full disk first shows as a short write with no error set; only the
// write after it fails with the reason. The file also buffers, so only the
// flush tells that everything reached the file system.
bool writeAll(QFile *file, const QByteArray &data)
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

// The archive is not flushed to the disk: it is removed a moment after the
// extraction, and after a crash the next run removes it as a leftover and
// downloads again. Only the close can still fail (a network file system
// reports a full disk there).
bool closeSaved(QFile *file)
{
    if (!file->flush())
        return false;
    file->close();
    return file->error() == QFileDevice::NoError;
}

// One address: the same scheme, host and port.
bool sameAddress(const QUrl &a, const QUrl &b)
{
    const int port = a.scheme() == QLatin1String("https") ? 443 : 80;
    return a.scheme() == b.scheme() && a.host() == b.host() && a.port(port) == b.port(port);
}

bool isHttpSuccess(const QVariant &status)
{
    const int code = status.toInt();
    return status.isValid() && code >= 200 && code < 300;
}

// Qt's error strings name the URL with its password ("Error transferring
// http://name:password@host/..."); what the player sees never holds it.
QString withoutPasswords(QString text, const QList<QUrl> &urls)
{
    for (const QUrl &url : urls) {
        if (url.password().isEmpty())
            continue;
        for (const auto form : { QUrl::PrettyDecoded, QUrl::FullyEncoded, QUrl::FullyDecoded }) {
            // Inside a whole URL a password keeps some escapes ("%40") that
            // the password on its own does not.
            text.replace(url.toString(form), url.toString(form | QUrl::RemovePassword));
            text.replace(QLatin1Char(':') + url.password(form) + QLatin1Char('@'), QStringLiteral("@"));
        }
    }
    return text;
}

// Whether a file lies on one of the file systems whose files the kernel
// makes up as they are read.
bool madeUpAsRead(const QByteArray &name)
{
    struct statfs system
    {
    };
    if (::statfs(name.constData(), &system) != 0)
        return false;
    switch (static_cast<unsigned long>(system.f_type)) {
    case PROC_SUPER_MAGIC:
    case SYSFS_MAGIC:
    case DEBUGFS_MAGIC:
    case TRACEFS_MAGIC:
    case SECURITYFS_MAGIC:
    case CGROUP_SUPER_MAGIC:
    case CGROUP2_SUPER_MAGIC:
    case BPF_FS_MAGIC:
    case EFIVARFS_MAGIC:
        return true;
    default:
        return false;
    }
}

// Whether path is the file the download is saved as: by its name or, for
// a link or a second name, by what it is.
bool isArchivePath(const QString &path, const QString &archivePath)
{
    if (QDir::cleanPath(path) == QDir::cleanPath(archivePath))
        return true;
    return Steps::sameTarget(Steps::toPath(path), Steps::toPath(archivePath));
}

// Why the file a file:// URL names cannot be installed from, or empty. It
// is only ever read: the installation copies it like a download.
Failure localFileProblem(const QString &path, const QString &modsPath)
{
    const QByteArray name = QFile::encodeName(path);
    struct stat info
    {
    };
    int error = ::stat(name.constData(), &info) == 0 ? 0 : errno;
    if (error == 0 && S_ISREG(info.st_mode)) {
        // Not blocking: a named pipe put there meanwhile would hold the
        // window until someone wrote to it.
        const FileDescriptor file(::open(name.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        error = file.isOpen() ? 0 : errno;
    }
    if (error == ENOENT)
        return Texts::localFileRefused(Texts::LocalFileFault::Missing, path, error, modsPath);
    if (error != 0)
        return Texts::localFileRefused(Texts::LocalFileFault::Unreadable, path, error, modsPath);
    if (S_ISDIR(info.st_mode))
        return Texts::localFileRefused(Texts::LocalFileFault::Folder, path, error, modsPath);
    if (!S_ISREG(info.st_mode))
        return Texts::localFileRefused(Texts::LocalFileFault::NotRegular, path, error, modsPath);
    // Whatever size such a file claims (none below /proc, a page below
    // /sys), it is not what it seems to be.
    if (madeUpAsRead(name))
        return Texts::localFileRefused(Texts::LocalFileFault::MadeUp, path, error, modsPath);
    if (info.st_size == 0)
        return Texts::localFileRefused(Texts::LocalFileFault::Empty, path, error, modsPath);
    // The old mods go once the new ones are in place, and a file among them
    // with them. A mods folder that is a link is swapped, not emptied, so
    // what its target holds stays.
    const QFileInfo mods(modsPath);
    const QString modsFolder = QFileInfo(mods.path()).canonicalFilePath() + QLatin1Char('/') + mods.fileName();
    if (QFileInfo(path).canonicalFilePath().startsWith(modsFolder + QLatin1Char('/')))
        return Texts::localFileRefused(Texts::LocalFileFault::InsideMods, path, error, modsPath);
    return {};
}

// A tool button answers Space only; Return and Enter press it as well, as
// they press the window's push buttons.
class ReturnPresses : public QObject
{
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::KeyPress) {
            const int key = static_cast<QKeyEvent *>(event)->key();
            if (key == Qt::Key_Return || key == Qt::Key_Enter) {
                static_cast<QAbstractButton *>(watched)->animateClick();
                return true;
            }
        }
        return QObject::eventFilter(watched, event);
    }
};

// The boxes' texts hold paths, URLs and the pack's own names, and Qt reads
// a text with a tag before its first line break as markup: "<b>" in a
// folder's name would show another path, and a link in an entry's name a
// link. The static boxes give no hold on the box before it opens, so each
// is made plain as it is shown, before it takes its size.
class PlainBoxes : public QObject
{
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Show || event->type() == QEvent::ShowToParent) {
            if (auto *box = qobject_cast<QMessageBox *>(watched)) {
                if (event->type() == QEvent::Show)
                    box->setTextFormat(Qt::PlainText);
                else
                    wrapLongWords(box);
            }
        }
        return QObject::eventFilter(watched, event);
    }
};

// A long install location runs under the "..." button, which hides its
// end, the part that names the folder (a launcher's instance, say). Then it
// is shown shortened after its start, in the room left of the button; the
// label's text stays the whole location.
class LocationBesideButton : public QObject
{
public:
    LocationBesideButton(QLabel *label, const QWidget *button)
        : QObject(label)
        , button(button)
    {
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() != QEvent::Paint)
            return QObject::eventFilter(watched, event);
        auto *label = static_cast<QLabel *>(watched);
        QRect room = label->contentsRect();
        room.setRight(std::min(room.right(), button->x() - label->x() - Gap));
        const QFontMetrics metrics = label->fontMetrics();
        const QString text = label->text();
        if (text.contains(QLatin1Char('\n')) || metrics.horizontalAdvance(text) <= room.width())
            return QObject::eventFilter(watched, event);
        // The start for the disk or home it is on, the rest for the end.
        const QString head = metrics.elidedText(text, Qt::ElideRight, room.width() / 5);
        const QString tail = metrics.elidedText(
            text, Qt::ElideLeft, room.width() - metrics.horizontalAdvance(head) + metrics.horizontalAdvance(Ellipsis));
        QPainter painter(label);
        label->style()->drawItemText(&painter, room, label->alignment(), label->palette(), label->isEnabled(),
            head + tail.mid(Ellipsis.size()), label->foregroundRole());
        return true;
    }

private:
    static constexpr int Gap = 6;
    static inline const QString Ellipsis = QStringLiteral("…");
    const QWidget *button;
};

} // namespace

MainWindow::MainWindow(QWidget *parent)
    : QMainWindow(parent)
    , ui(new Ui::MainWindow)
    , downloadUrl(QStringLiteral(QUORVANE_DEFAULT_URL), QUrl::TolerantMode)
{
    // The installer speaks English on every desktop: the reasons the C
    // library gives (strerror, std::error_code, QFile's errorString) follow
    // LC_MESSAGES, which QApplication took from the desktop. The character
    // type stays the desktop's, so that names in UTF-8 are still read right.
    std::setlocale(LC_MESSAGES, "C");
    ui->setupUi(this);
    ui->changeInstallPathButton->installEventFilter(new ReturnPresses(ui->changeInstallPathButton));
    // A folder's name may hold what Qt reads as markup ("<b>"): shown so, it
    // would name another folder.
    ui->mcInstallDir->setTextFormat(Qt::PlainText);
    ui->mcInstallDir->installEventFilter(new LocationBesideButton(ui->mcInstallDir, ui->changeInstallPathButton));
    QCoreApplication::instance()->installEventFilter(new PlainBoxes(this));
    UpdateOSAgnosticInformation();
    net = new QNetworkAccessManager(this);
    // Without a timeout a server that stops sending leaves the window waiting forever.
    net->setTransferTimeout(TransferTimeoutMs);
    PreInstallMode();
    setWindowTitle(Texts::windowTitle());
}

MainWindow::~MainWindow()
{
    // Aborting an outstanding transfer must not reach the half-destroyed window.
    if (reply)
        disconnect(reply, nullptr, this, nullptr);
    delete net;
    // The download folder goes with the installation, and a folder that
    // still holds an open file is not empty on every file system: FUSE and
    // NFS keep the removed file under a hidden name until it is closed.
    delete archive;
    archive = nullptr;
    installation.reset();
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
    ui->install_update_button->setText(Texts::installButton());
    ui->install_update_button->setVisible(true);
    ui->close_launcher->setEnabled(false);
    ui->close_launcher->setVisible(false);
}

void MainWindow::SetSettingsEnabled(bool enabled)
{
    ui->changeInstallPathButton->setEnabled(enabled);
    ui->sf_dl_server->setEnabled(enabled);
}

void MainWindow::PostInstallMode()
{
    SetSettingsEnabled(true);
    ui->mf_progress_bar->setEnabled(false);
    ui->install_update_button->setEnabled(false);
    ui->install_update_button->setVisible(false);
    ui->close_launcher->setEnabled(true);
    ui->close_launcher->setVisible(true);
    // The one thing left to do: Return or Space closes the installer, as it
    // would have pressed the button it replaces.
    ui->close_launcher->setFocus();
}

// The player's mods are replaced only by a tree that was extracted
// completely and cleanly; any failure leaves the mods path as it was.
void MainWindow::Install()
{
    std::uint8_t installStage = 1;
    ui->mf_progress_bar->setValue(installStage++);
    ui->mf_progress_bar->setMaximum(MAX_INSTALL_STAGES);

    Failure failure;
    if (!installation) {
        // Called with an archive already saved and no download of its own:
        // that archive is the one to install and to remove.
        installation = std::make_unique<ModsInstallation>(modsDir, downloadLocation);
        failure = installation->begin(ModsInstallation::Archive::HandedOver);
    }
    // The confirmed location, whatever the label shows by now.
    modsDir = installation->modsPath();

    const UnzipCommand command = BuildUnzipCmd(installation->stagingPath());
    if (failure.isEmpty())
        failure = installation->prepare();
    if (failure.isEmpty()) {
        ui->mf_progress_bar->setValue(installStage++);
        failure = installation->extract(command);
    }
    if (failure.isEmpty()) {
        ui->mf_progress_bar->setValue(installStage);
        failure = installation->swap(&oldModsFreed);
    }
    // Once extracted, the archive goes whatever comes next (a successful
    // extraction has removed it already).
    const bool archiveRemoved = installation->removeArchive();
    const QString leftBehind = installation->leftBehind();
    const bool modsAsTheyWere = installation->modsUnchanged();
    // The files are done with: another window may start its installation
    // while these boxes are open.
    installation.reset();
    oldModsFreed.letGo();

    if (!archiveRemoved) {
        QMessageBox::information(nullptr, Texts::cleanupTitle(), Texts::archiveNotRemoved(downloadLocation),
            QMessageBox::Ok, QMessageBox::NoButton);
    }

    if (failure.isEmpty()) {
        if (!leftBehind.isEmpty())
            QMessageBox::warning(nullptr, Texts::leftBehindTitle(), leftBehind, QMessageBox::Ok, QMessageBox::NoButton);
        QMessageBox::information(
            nullptr, Texts::completedTitle(), Texts::completed(), QMessageBox::Ok, QMessageBox::NoButton);
    } else {
        // The box ends in Close Installer, which is all the window offers next.
        QMessageBox::critical(nullptr, Texts::failedTitle(), Texts::forBox(failure, Retry::StartAgain, modsAsTheyWere),
            QMessageBox::Ok, QMessageBox::NoButton);
    }
    PostInstallMode();
}

UnzipCommand MainWindow::BuildUnzipCmd(const QString &extractDir) const
{
    qDebug() << "DL Loc: " << downloadLocation << " modsDir: " << modsDir;

    return UnzipCommand { QStringLiteral("unzip"),
        { unzipArchiveArgument(downloadLocation), QStringLiteral("-d"), extractDir } };
}

bool MainWindow::ConfirmationPopup()
{
    const QMessageBox::StandardButton answer = QMessageBox::question(nullptr, Texts::confirmationTitle(),
        Texts::confirmation(modsDir, downloadUrl.toString(QUrl::RemovePassword)), QMessageBox::Yes | QMessageBox::No,
        QMessageBox::NoButton);
    return answer == QMessageBox::Yes;
}

void MainWindow::on_install_update_button_clicked()
{
    // One installation at a time; the button is disabled meanwhile, this
    // only guards against a press that arrives some other way.
    if (installation)
        return;
    if (!ConfirmationPopup())
        return;

    // What the player confirmed is what is installed, wherever the settings
    // are pointed afterwards.
    installation = std::make_unique<ModsInstallation>(modsDir, downloadLocation);
    // Whatever needs no archive is checked before a possibly large download.
    fromLocalFile = downloadUrl.isLocalFile();
    // The installation would take the file for one of the player's in the
    // download's way; the URL is what needs changing.
    Failure problem;
    // Qt sends an address it cannot read all the same: to no server, or,
    // with a port out of range, to the scheme's own port. An empty one it
    // refuses itself, as an unknown protocol.
    if (!downloadUrl.isEmpty() && !downloadUrl.isValid())
        problem = Texts::urlNotValid(downloadUrl.errorString());
    if (problem.isEmpty() && fromLocalFile && isArchivePath(downloadUrl.toLocalFile(), downloadLocation))
        problem = Texts::localFileIsArchive(downloadUrl.toLocalFile(), downloadLocation);
    if (problem.isEmpty())
        problem = installation->begin(ModsInstallation::Archive::Downloads);
    if (problem.isEmpty() && fromLocalFile)
        problem = localFileProblem(downloadUrl.toLocalFile(), installation->modsPath());
    if (!problem.isEmpty()) {
        const bool modsAsTheyWere = installation->modsUnchanged();
        installation.reset();
        // The window stays in its pre-install mode, its button ready.
        QMessageBox::critical(nullptr, Texts::failedTitle(), Texts::forBox(problem, Retry::PressAgain, modsAsTheyWere),
            QMessageBox::Ok, QMessageBox::NoButton);
        return;
    }
    ui->install_update_button->setEnabled(false);
    SetSettingsEnabled(false);

    archive = new QFile(this);
    saveError = {};
    savedBytes = 0;
    transferError = {};
    if (!installation->openDownload(*archive)) {
        const Failure failure = SaveFailure(archive->errorString());
        delete archive;
        archive = nullptr;
        installation.reset();
        QMessageBox::warning(nullptr, Texts::errorTitle(), Texts::forBox(failure, Retry::StartAgain, true),
            QMessageBox::Ok, QMessageBox::NoButton);
        PostInstallMode();
        return;
    }

    QNetworkRequest request(downloadUrl);
    transferUrl = downloadUrl;
    // A password in the URL goes with the request: Qt answers the server's
    // challenge with the URL's user name and password.
    reply = net->get(request);
    reply->setReadBufferSize(ReadBufferSize);
    connect(reply, &QNetworkReply::redirected, this, [this](const QUrl &to) { transferUrl = to; });
    connect(reply, &QNetworkReply::errorOccurred, this, [this](QNetworkReply::NetworkError code) {
        // The transfer was stopped because the archive could not be saved;
        // that failure is the one to report.
        if (saveError.isEmpty() && transferError.isEmpty())
            transferError = DescribeTransferError(reply, code);
    });
    connect(reply, SIGNAL(downloadProgress(qint64, qint64)), this, SLOT(UpdateProgress(qint64, qint64)));
    connect(reply, SIGNAL(finished()), this, SLOT(FinishedDownloading()));
    connect(reply, &QIODevice::readyRead, this, [this] { SaveArrivedData(); });
}

Failure MainWindow::DescribeTransferError(const QNetworkReply *transfer, QNetworkReply::NetworkError code) const
{
    const QUrl url = transfer->url();
    const QString server = url.host().isEmpty() ? url.toString(QUrl::RemovePassword) : url.host();
    const QString qtError
        = plain(withoutPasswords(transfer->errorString(), { transfer->request().url(), url, transferUrl }));
    if (fromLocalFile) {
        // Checked at Yes; something changed since then.
        const QString path = transfer->request().url().toLocalFile();
        const Failure problem
            = localFileProblem(path, installation ? installation->modsPath() : modsDir + QStringLiteral("mods"));
        if (!problem.isEmpty())
            return problem;
        return Texts::localFileNotRead(path, qtError);
    }
    using Fault = Texts::TransferFault;
    switch (code) {
    case QNetworkReply::OperationCanceledError:
        return Texts::transferFailed(Fault::Stalled, server, qtError, net->transferTimeout() / 1000.0);
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::TimeoutError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::UnknownNetworkError:
    case QNetworkReply::ProxyConnectionRefusedError:
    case QNetworkReply::ProxyConnectionClosedError:
    case QNetworkReply::ProxyNotFoundError:
    case QNetworkReply::ProxyTimeoutError:
    case QNetworkReply::ProxyAuthenticationRequiredError:
    case QNetworkReply::UnknownProxyError: {
        // Part of the pack arrived: the address is right, the connection is what failed.
        const QVariant total = transfer->header(QNetworkRequest::ContentLengthHeader);
        if (savedBytes > 0)
            return Texts::transferBrokeOff(server, qtError, savedBytes, total.isValid() ? total.toLongLong() : -1);
        return Texts::transferFailed(Fault::Unreachable, server, qtError);
    }
    case QNetworkReply::SslHandshakeFailedError:
        // OpenSSL's words for an answer that is no TLS record at all.
        if (qtError.contains(QLatin1String("wrong version number")))
            return Texts::transferFailed(Fault::NotHttps, server, qtError);
        return Texts::transferFailed(Fault::Untrusted, server, qtError);
    case QNetworkReply::ProtocolUnknownError:
    case QNetworkReply::ProtocolInvalidOperationError: {
        // Qt follows a redirect only to http:// and https://; the URL the
        // player typed is a web address then, and not what needs correcting.
        const int status = transfer->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (status >= 300 && status < 400) {
            // An address Qt cannot read is no header at all.
            const QVariant location = transfer->header(QNetworkRequest::LocationHeader);
            return Texts::redirectNotFollowed(transferUrl.host(),
                location.isValid() ? transferUrl.resolved(location.toUrl()).toString(QUrl::RemovePassword) : QString());
        }
        // Qt files some of a server's refusals here too (400 Bad Request):
        // the address reached a server, which said no.
        if (status >= 400)
            return Texts::transferFailed(status >= 500 ? Fault::ServerFault : Fault::Refused, server, qtError);
        return Texts::transferFailed(Fault::NotAWebAddress, url.toString(QUrl::RemovePassword), qtError);
    }
    case QNetworkReply::InsecureRedirectError:
        return DescribeInsecureRedirect(transfer);
    case QNetworkReply::AuthenticationRequiredError: {
        // Qt gives the URL's user name and password only to the address
        // they are in: a redirect to another one arrives there without them.
        const QUrl asked = transfer->request().url();
        if (!asked.userName().isEmpty() && url.userName().isEmpty() && !sameAddress(asked, url))
            return Texts::passwordNotPassedOn(asked.host(), url.toString(QUrl::RemovePassword), qtError);
        if (!url.password().isEmpty())
            return Texts::transferFailed(Fault::PasswordRefused, server, qtError);
        // Where they go: in the URL the player gave, its scheme and port kept.
        QUrl example = asked;
        example.setUserName(QStringLiteral("name"));
        example.setPassword(QStringLiteral("password"));
        return Texts::passwordWanted(server, qtError, example.toString());
    }
    case QNetworkReply::ContentNotFoundError:
    case QNetworkReply::ContentGoneError:
        return Texts::transferFailed(Fault::NotFound, server, qtError);
    case QNetworkReply::ContentAccessDenied:
    case QNetworkReply::ContentOperationNotPermittedError:
        return Texts::transferFailed(Fault::Refused, server, qtError);
    case QNetworkReply::InternalServerError:
    case QNetworkReply::OperationNotImplementedError:
    case QNetworkReply::ServiceUnavailableError:
    case QNetworkReply::UnknownServerError:
    // Its redirects went round in circles: nothing it sent was damaged.
    case QNetworkReply::TooManyRedirectsError:
        return Texts::transferFailed(Fault::ServerFault, server, qtError);
    default: {
        // A refusal Qt has no code of its own for (408, 409, 429, 451 ...)
        // is the server's answer, not a damaged transfer.
        const int status = transfer->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (status >= 400)
            return Texts::transferFailed(status >= 500 ? Fault::ServerFault : Fault::Refused, server, qtError);
        return Texts::transferFailed(Fault::Damaged, server, qtError);
    }
    }
}

// Qt refuses a redirect from HTTPS to HTTP, rightly: over HTTP anyone on
// the way could hand over another archive.
Failure MainWindow::DescribeInsecureRedirect(const QNetworkReply *transfer) const
{
    // The refused address is the one in the Location header; Qt 6.4 also
    // makes it the reply's URL, which it need not do.
    const QVariant location = transfer->header(QNetworkRequest::LocationHeader);
    const QUrl target = location.isValid() ? transferUrl.resolved(location.toUrl()) : transfer->url();
    return Texts::insecureRedirect(transferUrl.host(), target.toString(QUrl::RemovePassword));
}

// Kept for the window's slot table: nothing connects it, since the transfer's
// errors are told once it has ended.
void MainWindow::Error(QNetworkReply::NetworkError code)
{
    if (!reply)
        return;
    // The text is taken before the box opens: the transfer may end, and its
    // reply be released, inside the box's event loop.
    const QString text = Texts::withRetry(DescribeTransferError(reply, code), Retry::StartAgain);
    QMessageBox::warning(nullptr, Texts::errorTitle(), text, QMessageBox::Ok, QMessageBox::NoButton);
}

Failure MainWindow::SaveFailure(const QString &reason) const
{
    const QString folder = QFileInfo(downloadLocation).absolutePath();
    const QVariant size = reply ? reply->header(QNetworkRequest::ContentLengthHeader) : QVariant();
    // The write that would pass the session's limit on a file's size fails
    // once the file has reached it.
    if (const std::optional<quint64> limit = fileSizeLimit();
        archive && limit && archive->error() == QFileDevice::WriteError && quint64(archive->size()) >= *limit)
        return Texts::downloadBeyondFileSizeLimit(folder, size.isValid() ? size.toLongLong() : -1, qint64(*limit));
    // Qt tells a full disk apart from other failed writes; what the disk had
    // free for the pack is what it has now and what the transfer took.
    if (archive && archive->error() == QFileDevice::ResourceError) {
        const DiskSpace space = diskSpaceAt(folder);
        if (space.known) {
            return Texts::downloadNoRoom(
                folder, size.isValid() ? size.toLongLong() : -1, space.bytesFree + archive->size());
        }
    }
    return Texts::downloadNotSaved(folder, reason);
}

void MainWindow::SaveArrivedData()
{
    if (!reply || !archive)
        return;
    // An error page arrives through the same channel as an archive and must
    // never reach the file; it is drained so that the transfer can end.
    const bool wanted = saveError.isEmpty() && reply->error() == QNetworkReply::NoError
        && (fromLocalFile || isHttpSuccess(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute)));
    if (!wanted) {
        if (reply->isOpen())
            reply->readAll();
        return;
    }
    while (reply->bytesAvailable() > 0) {
        const QByteArray chunk = reply->read(ReadBufferSize);
        // A local file that fails to read, or ends before the size it had
        // when it was opened, still counts its bytes as available.
        if (chunk.isEmpty())
            return;
        savedBytes += chunk.size();
        if (!writeAll(archive, chunk)) {
            saveError = SaveFailure(archive->errorString());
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

// The reply is released here and nowhere else, as the last step: every box
// below runs an event loop, and none may find the reply already gone.
void MainWindow::FinishedDownloading()
{
    if (!reply || !archive)
        return;
    SaveArrivedData();
    QNetworkReply *const finished = reply;
    reply = nullptr;
    disconnect(finished, nullptr, this, nullptr);

    Failure failure = saveError.isEmpty() ? transferError : saveError;
    const bool transferred = finished->error() == QNetworkReply::NoError;
    if (failure.isEmpty() && !transferred)
        failure = DescribeTransferError(finished, finished->error());
    if (failure.isEmpty()) {
        const QVariant status = finished->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        // A file's reply has no HTTP status; its length is the size the file
        // had when it was opened.
        const QVariant size = finished->header(QNetworkRequest::ContentLengthHeader);
        if (fromLocalFile && size.isValid() && savedBytes < size.toLongLong())
            failure = Texts::localFileCutShort(finished->request().url().toLocalFile(), savedBytes, size.toLongLong());
        else if (!fromLocalFile && !isHttpSuccess(status))
            failure = Texts::httpStatusNotOk(finished->url().host(), status.isValid() ? status.toString() : QString());
        else if (!closeSaved(archive))
            failure = SaveFailure(archive->errorString());
        // Qt ends a reply that brings less than its Content-Length with an
        // error, so an announced length here has arrived whole.
        else if (size.isValid() && savedBytes == size.toLongLong())
            installation->setConfirmedLength(savedBytes);
    }
    // A failed download goes with the installation (a file without a name,
    // or one in its download folder).
    delete archive;
    archive = nullptr;
    if (failure.isEmpty())
        failure = installation->placeDownload();

    ui->install_update_button->setEnabled(false);
    ui->install_update_button->show();

    if (!failure.isEmpty()) {
        // Nothing is unzipped: the button keeps its words behind the box.
        // An error page fills the bar as well as an archive would.
        ui->mf_progress_bar->setValue(0);
        installation.reset();
        QMessageBox::warning(nullptr, Texts::errorTitle(), Texts::forBox(failure, Retry::StartAgain, true),
            QMessageBox::Ok, QMessageBox::NoButton);
        PostInstallMode();
        finished->deleteLater();
        return;
    }

    ui->install_update_button->setText(Texts::unzippingButton());
    // The archive was placed a moment ago: these checks stay for the flow the
    // window was designed with, and catch only a file removed meanwhile.
    bool archiveExists = false;
    Failure existenceError;
    try {
        archiveExists = fs::exists(fs::path(downloadLocation.toStdString()));
    } catch (const fs::filesystem_error &error) {
        existenceError
            = Texts::downloadUnreadable(downloadLocation, QString::fromLocal8Bit(error.code().message().c_str()));
    }
    if (!existenceError.isEmpty()) {
        installation.reset();
        QMessageBox::warning(nullptr, Texts::errorTitle(), Texts::forBox(existenceError, Retry::StartAgain, true),
            QMessageBox::Ok, QMessageBox::NoButton);
        PostInstallMode();
    } else if (archiveExists) {
        Install();
    } else {
        installation.reset();
        QMessageBox::critical(
            nullptr, Texts::wrongFormatTitle(), Texts::wrongFormat(), QMessageBox::Ok, QMessageBox::NoButton);
        PostInstallMode();
    }
    finished->deleteLater();
}

void MainWindow::on_close_launcher_clicked()
{
    QCoreApplication::quit();
}

void MainWindow::on_changeInstallPathButton_clicked()
{
    const QString directory = QFileDialog::getExistingDirectory(
        this, tr(Texts::ChooserTitle), QDir::currentPath(), QFileDialog::ShowDirsOnly);
    if (!directory.isEmpty())
        modsDir = directory + QStringLiteral("/");
    ui->mcInstallDir->setText(modsDir);
}

void MainWindow::on_sf_dl_server_textChanged()
{
    // A URL pasted with a line break or typed before Enter must not carry
    // them into the request; blanks inside it are kept.
    const QString text = ui->sf_dl_server->toPlainText().trimmed();
    if (text.startsWith(QLatin1Char('/'))) {
        // A path as a file manager copies it. Linux reads "//x" as "/x",
        // where a URL would take x for a server.
        QString path = text;
        while (path.startsWith(QLatin1String("//")))
            path.remove(0, 1);
        downloadUrl = QUrl::fromLocalFile(path);
        return;
    }
    downloadUrl = QUrl(text, QUrl::TolerantMode);
    // This computer, which Qt would take for a server of that name.
    if (downloadUrl.isLocalFile() && downloadUrl.host() == QLatin1String("localhost"))
        downloadUrl.setHost(QString());
}
