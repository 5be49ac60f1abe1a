// The press of the install button end to end: the confirmation, the transfer
// from a real HTTP(S) server on 127.0.0.1, saving the archive and handing it
// to the installation, and every way a transfer or the save can fail.

#include "childinstall.h"
#include "dialogdriver.h"
#include "mainwindow.h"
#include "playertexts.h"
#include "sandbox.h"
#include "testserver.h"
#include "windowdriver.h"

#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QPlainTextEdit>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <csignal>
#include <memory>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

// How a box ends whose advice is a Minecraft folder or download URL to
// choose: the next window opens with the defaults.
const QString NewWindow = QStringLiteral("; it opens with the default Minecraft folder and download URL, so choose "
                                         "yours in it before you press Update / Install.");

const QString Confirm = QStringLiteral("Confirm install options...");

// The URL with credentials put in front of its host.
QString withCredentials(const QUrl &url, const QString &credentials)
{
    QString text = url.toString();
    return text.insert(text.indexOf(QStringLiteral("://")) + 3, credentials + QLatin1Char('@'));
}

// Every message of Qt's logging (qDebug, qWarning, ...) while it lives,
// passed on to the handler before it.
class MessageLog
{
public:
    MessageLog()
    {
        current = this;
        previous = qInstallMessageHandler(record);
    }
    ~MessageLog()
    {
        qInstallMessageHandler(previous);
        current = nullptr;
    }
    MessageLog(const MessageLog &) = delete;
    MessageLog &operator=(const MessageLog &) = delete;

    QStringList messages;

private:
    static void record(QtMsgType type, const QMessageLogContext &context, const QString &message)
    {
        if (!current)
            return;
        current->messages << message;
        if (current->previous)
            current->previous(type, context, message);
    }
    static inline MessageLog *current = nullptr;
    QtMessageHandler previous = nullptr;
};

struct FileState
{
    QByteArray content;
    timespec modified {};
    bool exists = false;
};

FileState stateOf(const QString &path)
{
    FileState state;
    struct stat info
    {
    };
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return state;
    state.exists = true;
    state.modified = info.st_mtim;
    QFile file(path);
    if (S_ISREG(info.st_mode) && file.open(QIODevice::ReadOnly))
        state.content = file.readAll();
    return state;
}

bool operator==(const FileState &a, const FileState &b)
{
    return a.exists == b.exists && a.content == b.content && a.modified.tv_sec == b.modified.tv_sec
        && a.modified.tv_nsec == b.modified.tv_nsec;
}

// A port that refuses connections for the whole run: bound but never
// listening, so that no server of another suite running at the same time can
// take it.
int closedPort()
{
    static const int held = [] {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0
            || ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            return 0;
        return int(ntohs(address.sin_port));
    }();
    return held;
}

} // namespace

class DownloadTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void transfers_data();
    void transfers();
    void https_data();
    void https();
    void confirmationText();
    void declining_data();
    void declining();
    void errorsReportedOnceTheTransferEnded_data();
    void errorsReportedOnceTheTransferEnded();
    void secondPressDuringTransfer();
    void windowClosedDuringTransfer_data();
    void windowClosedDuringTransfer();
    void savingFails_data();
    void savingFails();
    void homeThatIsNoFolder_data();
    void homeThatIsNoFolder();
    void progress_data();
    void progress();
    void passwordsNeverShown_data();
    void passwordsNeverShown();
    void localFiles_data();
    void localFiles();
    void unreadableLocalFile();
    void downloadBeyondTheFileSizeLimit();
    void insecureRedirect_data();
    void insecureRedirect();

private:
    void prepareMods(Sandbox &sandbox)
    {
        populate(sandbox.mods(), oldMods);
    }

    QTemporaryDir served;
    QTemporaryDir outside;
    QTemporaryDir certs;
    std::unique_ptr<TestServer> http;
    std::unique_ptr<TestServer> trusted;
    std::unique_ptr<TestServer> untrusted;
    Tree pack;
    const Tree oldMods { { "old-mod.jar", "old bytes" }, { "old-lib/dependency.jar", "dependency" } };
};

void DownloadTest::initTestCase()
{
    QVERIFY(runSupportScript(QStringLiteral("makearchives.py"), { served.path(), outside.path() }));
    QVERIFY(runSupportScript(QStringLiteral("makecerts.sh"), { certs.path() }));
    QFile big(served.filePath(QStringLiteral("big.zip")));
    QVERIFY(big.open(QIODevice::WriteOnly));
    big.write(QByteArray(4 << 20, 'x'));
    big.close();

    http = std::make_unique<TestServer>(served.path());
    trusted = std::make_unique<TestServer>(served.path(), certs.filePath("server.crt"), certs.filePath("server.key"));
    untrusted
        = std::make_unique<TestServer>(served.path(), certs.filePath("untrusted.crt"), certs.filePath("untrusted.key"));
    QVERIFY(http->isRunning() && trusted->isRunning() && untrusted->isRunning());

    // Only this test process trusts the test CA; the program never changes
    // how certificates are checked.
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.addCaCertificates(QSslCertificate::fromPath(certs.filePath("ca.crt")));
    QSslConfiguration::setDefaultConfiguration(tls);

    QTemporaryDir reference;
    QCOMPARE(QProcess::execute("unzip", { "-q", served.filePath("good.zip"), "-d", reference.path() }), 0);
    pack = snapshot(reference.path());
}

void DownloadTest::transfers_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QStringList>("titles");
    QTest::addColumn<QString>("message"); // part of the last box's text
    QTest::addColumn<int>("timeoutMs"); // the manager's inactivity timeout, 0: the window's own

    const QString base = http->url({}).toString();
    const QStringList installed { Confirm, "Completed" };
    const QStringList refused { Confirm, "Error" };
    const QStringList broken { Confirm, "Install failed" };

    QTest::newRow("200") << base + "/files/good.zip" << installed << "successfully finished" << 0;
    QTest::newRow("404") << base + "/status/404" << refused << "server replied: Not Found" << 0;
    QTest::newRow("500") << base + "/status/500" << refused << "server replied: Internal Server Error" << 0;
    // Statuses Qt files as a wrong request or unknown content: the server's
    // refusal, not a wrong kind of address or a damaged transfer.
    for (const auto &[code, words] : { std::pair { 400, "Bad Request" }, std::pair { 409, "Conflict" },
             std::pair { 429, "Too Many Requests" }, std::pair { 451, "Unavailable For Legal Reasons" } }) {
        QTest::newRow(qPrintable(QString::number(code)))
            << base + "/status/" + QString::number(code) << refused
            << QStringLiteral("The server 127.0.0.1 refused to send the modpack: Error transferring %1/status/%2 - "
                              "server replied: %3. Check the download URL")
                   .arg(base)
                   .arg(code)
                   .arg(QLatin1String(words))
            << 0;
    }
    QTest::newRow("302 to 200") << base + "/redirect/302?to=/files/good.zip" << installed << "successfully" << 0;
    // Half of it arrived: the address is right, the connection broke off.
    QTest::newRow("closed before Content-Length")
        << base + "/short/good.zip" << refused
        << QStringLiteral("The download from 127.0.0.1 broke off after %1 of %2 of the modpack had arrived: ")
               .arg(Texts::describeSize(QFileInfo(served.filePath("good.zip")).size() / 2),
                   Texts::describeSize(QFileInfo(served.filePath("good.zip")).size()))
        << 0;
    QTest::newRow("closed before Content-Length, what to check")
        << base + "/short/good.zip" << refused
        << "closed. Check your internet connection; if it keeps breaking off, tell the pack's publisher. Then start "
           "the installer again."
        << 0;
    QTest::newRow("chunked") << base + "/chunked/good.zip" << installed << "successfully" << 0;
    // Nothing in HTTP tells a close-delimited body that was cut short; the
    // extraction refuses it.
    QTest::newRow("close-delimited, cut short")
        << base + "/cut/good.zip" << broken << "not a complete ZIP archive" << 0;
    QTest::newRow("empty body") << base + "/files/empty.zip" << broken << "is empty" << 0;
    // All that the server announced arrived: the archive was cut before it
    // was sent, and a new download brings the same.
    QTest::newRow("a cut archive, sent whole")
        << base + "/files/truncated.zip" << broken
        << QStringLiteral("although all %1 that the download announced arrived. The archive was already incomplete "
                          "where it came from.")
               .arg(Texts::describeSize(QFileInfo(served.filePath("truncated.zip")).size()))
        << 0;
    QTest::newRow("a cut archive, sent whole, what to check")
        << base + "/files/truncated.zip" << broken
        << "otherwise tell the pack's publisher that the archive at the download URL is incomplete. Then start the "
           "installer again"
            + NewWindow
        << 0;
    QTest::newRow("connection refused") << QStringLiteral("http://127.0.0.1:%1/mods.zip").arg(closedPort()) << refused
                                        << "Connection refused" << 0;
    QTest::newRow("unknown host") << "https://quorvane.invalid/downloads/mods.zip" << refused << "not found" << 0;
    QTest::newRow("stalled server") << base + "/stall" << refused << "sent nothing for 1 seconds" << 1000;
    QTest::newRow("not a URL") << "not a url at all" << refused << "Protocol \"\" is unknown" << 0;
    // An empty URL is no valid one either, but nothing is sent to anybody.
    QTest::newRow("empty") << "" << refused
                           << "The download URL \"\" cannot be downloaded: Protocol \"\" is unknown. It must be a web "
                              "address"
                           << 0;
    // A path as a shell takes it is no path here: the box says which form is.
    QTest::newRow("a path from the home folder")
        << "~/Downloads/mods.zip" << refused
        << "The download URL \"~/Downloads/mods.zip\" cannot be downloaded: Protocol \"\" is unknown. It must be a "
           "web address that starts with https:// or http://, or the full path of the modpack's archive on this "
           "computer, starting with / (a path that starts with ~ does not work here). Correct it and start the "
           "installer again"
            + NewWindow
        << 0;
    // Qt would send an address it cannot read all the same, to no server or
    // to another port; the box at Yes says what is wrong, and nothing is sent.
    QTest::newRow("a blank in the host name")
        << "http://quorvane .net/downloads/mods.zip" << broken
        << "The download URL is not a valid address (Invalid hostname (contains invalid characters)). Correct it and "
           "press Update / Install again."
        << 0;
    // Qt takes the @ in it for the end of the user name and password; the
    // box names no part of the URL.
    QTest::newRow("an @ in the password, not written %40")
        << withCredentials(http->url("/files/good.zip"), "player:S3@cr3t") << broken
        << "The download URL is not a valid address (Invalid hostname (contains invalid characters)). Correct it and "
           "press Update / Install again. Your mods have not been changed."
        << 0;
    QTest::newRow("a port out of range")
        << QStringLiteral("http://127.0.0.1:%1/files/good.zip").arg(http->url({}).port() + 100000) << broken
        << "(Invalid port or port number out of range)" << 0;
    // Nothing arrived, or not all of it: the same things to check, in the same words.
    QTest::newRow("connection refused, what to check")
        << QStringLiteral("http://127.0.0.1:%1/mods.zip").arg(closedPort()) << refused
        << "Check your internet connection and the download URL, then start the installer again" + NewWindow << 0;
    QTest::newRow("empty body, what to check")
        << base + "/files/empty.zip" << broken
        << "Check your internet connection and the download URL, then start the installer again" + NewWindow << 0;
    QTest::newRow("close-delimited, cut short, what to check")
        << base + "/cut/good.zip" << broken
        << "If the same happens after a new download, check your internet connection, or tell the pack's publisher."
        << 0;
    // Qt follows a redirect to http:// and https:// only. The URL the player
    // typed is a web address: what to tell is where the server sent it.
    QTest::newRow("302 to a file on this computer")
        << base + "/redirect/302?to=file:///etc/passwd" << refused
        << "The download server 127.0.0.1 redirected the download to file:///etc/passwd, which is not a web address "
           "(https:// or http://), so the installer does not follow it. Check the download URL; if it is the "
           "publisher's, tell them that their server sends the download on to an address that is not a web address. "
           "Then start the installer again"
            + NewWindow
        << 0;
    // A server that sends the download round in circles damaged nothing.
    QTest::newRow("redirected for ever")
        << base + "/loop" << refused
        << "The server 127.0.0.1 had a problem and sent no modpack: Too many redirects. If it keeps failing, tell the "
           "pack's publisher."
        << 0;
    // An address Qt cannot read shows as nothing: the box says what it was.
    QTest::newRow("302 to a port that cannot be")
        << base + "/redirect/302?to=http://127.0.0.1:99999/mods.zip" << refused
        << "The download server 127.0.0.1 redirected the download to an address that is not valid, so the installer "
           "does not follow it. Check the download URL; if it is the publisher's, tell them that their server sends "
           "the download on to an address that is not valid. Then start the installer again"
            + NewWindow
        << 0;
    // A whole archive in the address would make a box larger than the screen.
    QTest::newRow("302 to a long data: URL")
        << base + "/redirect/302?to=data:application/zip;base64," + QString(3000, 'A') + "Zm9vYmFy" << refused
        << "redirected the download to data:application/zip;base64,AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"
           "AA…AAAAAAAAAAAAZm9vYmFy, which is not a web address"
        << 0;
    QTest::newRow("301 to a data: URL")
        << base + "/redirect/301?to=data:application/zip;base64,UEsFBgAAAAAAAAAAAAAAAAAAAAAAAA==" << refused
        << "redirected the download to data:application/zip;base64,UEsFBgAAAAAAAAAAAAAAAAAAAAAAAA==, which is not a "
           "web address"
        << 0;
    // The reason names the server and says what to do.
    QTest::newRow("broken gzip encoding")
        << base + "/badgzip" << refused << "could not be downloaded from 127.0.0.1: Decompression failed" << 0;
}

void DownloadTest::transfers()
{
    QFETCH(QString, url);
    QFETCH(QStringList, titles);
    QFETCH(QString, message);
    QFETCH(int, timeoutMs);

    Sandbox sandbox;
    prepareMods(sandbox);
    const Tree before = snapshot(sandbox.mods());
    DialogDriver driver;
    MainWindow window;
    const WindowDriver player(window);
    if (timeoutMs)
        window.findChild<QNetworkAccessManager *>()->setTransferTimeout(timeoutMs);
    player.setUrl(url);
    // A refusal at Yes leaves the window ready for another press.
    QVERIFY(player.pressAndSettle(driver));

    QCOMPARE(driver.titles(), titles);
    QVERIFY2(driver.boxes.last().text.contains(message), qPrintable(driver.boxes.last().text));
    QVERIFY(!QFile::exists(sandbox.archive()));
    QCOMPARE(snapshot(sandbox.mods()), titles.last() == "Completed" ? pack : before);
    QCOMPARE(leftovers(sandbox.minecraft()), QStringList());
    // A failed transfer does not leave the bar looking complete.
    auto *bar = player.progressBar();
    if (titles.last() == "Error")
        QCOMPARE(bar->value(), 0);
    if (titles.last() == "Completed")
        QCOMPARE(bar->value(), bar->maximum());
}

void DownloadTest::https_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("message");

    QTest::newRow("trusted certificate") << trusted->url("/files/good.zip").toString() << "Completed"
                                         << "successfully";
    QTest::newRow("self-signed certificate") << untrusted->url("/files/good.zip").toString() << "Error"
                                             << "SSL handshake failed";
    // The server answers in plain HTTP: it is no untrusted one.
    QString plain = http->url("/files/good.zip").toString();
    plain.replace("http://", "https://");
    QTest::newRow("https to a server of plain http")
        << plain << "Error"
        << "wrong version number. The server answered in plain http://, not in https://, so nothing was "
           "downloaded. Check the download URL: if the publisher gives an http:// address, use that. Then start the "
           "installer again"
            + NewWindow + " Your mods have not been changed.";
    QTest::newRow("redirect to http")
        << trusted->url("/redirect/302?to=" + http->url("/files/good.zip").toString()).toString() << "Error"
        << "redirected the download to an unencrypted address";
}

void DownloadTest::https()
{
    QFETCH(QString, url);
    QFETCH(QString, title);
    QFETCH(QString, message);

    Sandbox sandbox;
    prepareMods(sandbox);
    const Tree before = snapshot(sandbox.mods());
    DialogDriver driver;
    MainWindow window;
    const WindowDriver player(window);
    player.setUrl(url);
    QVERIFY(player.pressAndWait());

    QCOMPARE(driver.titles(), (QStringList { Confirm, title }));
    QVERIFY2(driver.boxes.last().text.contains(message), qPrintable(driver.boxes.last().text));
    QCOMPARE(snapshot(sandbox.mods()), title == "Completed" ? pack : before);
    QVERIFY(!QFile::exists(sandbox.archive()));
}

void DownloadTest::confirmationText()
{
    Sandbox sandbox;
    DialogDriver driver;
    driver.question = DialogDriver::Answer::No;
    MainWindow window;
    const WindowDriver player(window);
    QVERIFY(!window.ConfirmationPopup());
    player.setUrl("https://mirror.example.org/packs/mods.zip?v=2");
    QVERIFY(!window.ConfirmationPopup());

    QCOMPARE(driver.boxes.size(), 2);
    QCOMPARE(driver.boxes[0].icon, QMessageBox::Question);
    QCOMPARE(driver.boxes[0].title, Confirm);
    const QString expected = QStringLiteral("YOU MUST HAVE FABRIC INSTALLED PRIOR TO USING THIS INSTALLER\n"
                                            "Install to: %1/.minecraft/\n"
                                            "\n"
                                            "Grab mods.zip from: %2\n"
                                            "This installer will DELETE YOUR EXISTING MODS DIRECTORY. Back it up "
                                            "if you care about it beforehand!");
    QCOMPARE(driver.boxes[0].text, expected.arg(sandbox.home, QStringLiteral(QUORVANE_TEST_DEFAULT_URL)));
    QCOMPARE(driver.boxes[1].text, expected.arg(sandbox.home, "https://mirror.example.org/packs/mods.zip?v=2"));
}

void DownloadTest::declining_data()
{
    QTest::addColumn<DialogDriver::Answer>("answer");
    QTest::newRow("No") << DialogDriver::Answer::No;
    QTest::newRow("Escape") << DialogDriver::Answer::Escape;
}

void DownloadTest::declining()
{
    QFETCH(DialogDriver::Answer, answer);

    Sandbox sandbox;
    prepareMods(sandbox);
    const Tree before = snapshot(sandbox.home);
    DialogDriver driver;
    driver.question = answer;
    MainWindow window;
    const WindowDriver player(window);
    const QString path = QStringLiteral("/files/good.zip?declined=%1").arg(int(answer));
    player.setUrl(http->url(path).toString());
    player.pressInstall();
    QTRY_COMPARE(driver.titles(), QStringList { Confirm });
    QTest::qWait(200);

    QVERIFY(!http->requests().contains(path));
    QVERIFY2(player.inPreInstallMode(), qPrintable(player.buttons()));
    QCOMPARE(player.installButton()->text(), QStringLiteral("Update / Install"));
    QVERIFY(!player.inPostInstallMode());
    QCOMPARE(snapshot(sandbox.home), before);
}

void DownloadTest::errorsReportedOnceTheTransferEnded_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("inEventLoop"); // driven by a running event loop, as the program runs, or by polling
    QTest::addColumn<QString>("message");

    for (const bool loop : { false, true }) {
        const char *const how = loop ? "in an event loop" : "polled";
        QTest::addRow("stalled server, %s", how) << http->url("/stall?loop").toString() << loop << "sent nothing";
        QTest::addRow("not a URL, %s", how) << "not a url at all" << loop << "Protocol \"\" is unknown";
        QTest::addRow("404, %s", how) << http->url("/status/404").toString() << loop << "Not Found";
        QTest::addRow("connection refused, %s", how)
            << QStringLiteral("http://127.0.0.1:%1/mods.zip").arg(closedPort()) << loop << "Connection refused";
    }
}

// A box opened while the reply is still emitting its error runs an event
// loop in which the transfer ends and the reply may be released under the
// code that emits (Qt 6.7 and later release it there). The error is told
// once the transfer has ended, and the reply goes after the last box.
void DownloadTest::errorsReportedOnceTheTransferEnded()
{
    QFETCH(QString, url);
    QFETCH(bool, inEventLoop);
    QFETCH(QString, message);

    Sandbox sandbox;
    prepareMods(sandbox);
    DialogDriver driver;
    MainWindow window;
    const WindowDriver player(window);
    window.findChild<QNetworkAccessManager *>()->setTransferTimeout(1000);
    player.setUrl(url);

    qsizetype boxesWhenErrorDelivered = -1;
    auto press = [&] {
        player.pressInstall();
        // Connected after the window's own handler, so this runs once that
        // handler has returned.
        auto *reply = window.findChild<QNetworkReply *>();
        QVERIFY(reply);
        connect(reply, &QNetworkReply::errorOccurred, this, [&] { boxesWhenErrorDelivered = driver.boxes.size(); });
    };
    auto settled = [&] { return player.finished(); };
    if (inEventLoop) {
        QEventLoop loop;
        QTimer::singleShot(0, &loop, press);
        QTimer check;
        connect(&check, &QTimer::timeout, &loop, [&] {
            if (settled() || QTest::currentTestFailed())
                loop.quit();
        });
        check.start(10);
        QTimer::singleShot(20000, &loop, &QEventLoop::quit);
        loop.exec();
    } else {
        press();
        if (QTest::currentTestFailed())
            return;
        QVERIFY(QTest::qWaitFor(settled, 20000));
    }
    if (QTest::currentTestFailed())
        return;
    QTest::qWait(20);

    QVERIFY(settled());
    QCOMPARE(driver.titles(), (QStringList { Confirm, "Error" }));
    QVERIFY2(driver.boxes.last().text.contains(message), qPrintable(driver.boxes.last().text));
    QVERIFY(driver.boxes.last().text.endsWith("Your mods have not been changed."));
    // No box was open while the reply was still delivering its error.
    QCOMPARE(boxesWhenErrorDelivered, 1);
    // Released after the last box, by the next turn of the event loop.
    QTRY_COMPARE(window.findChildren<QNetworkReply *>().size(), 0);
}

void DownloadTest::secondPressDuringTransfer()
{
    Sandbox sandbox;
    prepareMods(sandbox);
    DialogDriver driver;
    MainWindow window;
    const WindowDriver player(window);
    window.findChild<QNetworkAccessManager *>()->setTransferTimeout(1500);
    player.setUrl(http->url("/stall?second-press").toString());
    player.pressInstall();
    QTRY_VERIFY(http->requests().contains("/stall?second-press"));

    QVERIFY(!player.installButton()->isEnabled());
    player.pressInstall();
    QMetaObject::invokeMethod(&window, "on_install_update_button_clicked");
    QTRY_VERIFY_WITH_TIMEOUT(player.finished(), 10000);

    QCOMPARE(http->requests().count("/stall?second-press"), 1);
    QCOMPARE(driver.titles(), (QStringList { Confirm, "Error" }));
}

void DownloadTest::windowClosedDuringTransfer_data()
{
    QTest::addColumn<QString>("fileSystem");
    QTest::newRow("the test's own") << "";
    // No files without a name: the transfer goes to a download folder. FUSE
    // keeps a file removed while it is open under a hidden name, so the
    // folder can be removed only once the file is closed.
    QTest::newRow("ntfs-3g") << "ntfs-3g";
}

void DownloadTest::windowClosedDuringTransfer()
{
    QFETCH(QString, fileSystem);

    Sandbox sandbox;
    QTemporaryDir images;
    std::unique_ptr<ScopedMount> mount;
    if (!fileSystem.isEmpty()) {
        if (::geteuid() != 0)
            SKIP_TEST("mounting a file system image needs root");
        const QString image = images.filePath("home.img");
        QFile file(image);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.resize(64 << 20));
        file.close();
        if (QProcess::execute("mkntfs", { "-F", "-Q", "-q", image }) != 0)
            SKIP_TEST("mkntfs is not installed (Debian package ntfs-3g)");
        mount = std::make_unique<ScopedMount>(QStringList { "-t", "ntfs-3g", image }, sandbox.home);
        if (!mount->ok)
            SKIP_TEST("FUSE mounts are not possible here");
    }
    QDir().mkpath(sandbox.minecraft());
    const QString route = "/stall?closed-" + fileSystem;
    DialogDriver driver;
    {
        MainWindow window;
        const WindowDriver player(window);
        player.setUrl(http->url(route).toString());
        player.pressInstall();
        QTRY_VERIFY(http->requests().contains(route));
    }
    // The outstanding reply went with the window, silently and only once.
    QTest::qWait(100);
    QCOMPARE(driver.titles(), QStringList { Confirm });
    QVERIFY(!QFile::exists(sandbox.archive()));
    // A player who closes the window has ended the installation: what it
    // made for the transfer goes with it, not with the next run.
    for (const QString &folder : { sandbox.home, sandbox.minecraft() })
        QCOMPARE(QDir(folder).entryList({ QStringLiteral(".quorvane-*") },
                     QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
            QStringList());
}

void DownloadTest::savingFails_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("message");

    // Refused at Yes: nothing can be made there, not even the installer's
    // record of what it makes, so nothing is downloaded.
    QTest::newRow("home folder that cannot be written") << "immutable home"
                                                        << "/.quorvane-installer-made, its list of what it makes in "
                                                           "that folder: ";
    QTest::newRow("file size limit") << "file size limit"
                                     << "The modpack is 4.19 MB, but your session allows no file larger than 262 kB "
                                        "(\"ulimit -f\" shows it), so the download could not be saved in HOME. Raise "
                                        "that limit";
    // How much the pack needs, where the server said its size.
    QTest::newRow("full disk") << "small disk"
                               << "could not be saved in HOME: the disk that holds it is full. The modpack is 4.19 MB, "
                                  "and that disk had only ";
    // A slow connection hands over a few kilobytes at a time, which fill
    // the disk in the middle of a write just as well.
    QTest::newRow("full disk, the pack in small pieces")
        << "small disk, small pieces"
        << "could not be saved in HOME: the disk that holds it is full. The modpack is 4.19 MB, "
           "and that disk had only ";
    // The record cannot be made either, and a player who looks finds space
    // free: what ran out is the disk's file entries.
    QTest::newRow("home disk out of file entries")
        << "no inodes"
        << "cannot take any more files: its file entries (inodes) are used up";
}

void DownloadTest::savingFails()
{
    QFETCH(QString, fault);
    QFETCH(QString, message);

    Sandbox sandbox;
    std::unique_ptr<ScopedMount> mount;
    const bool smallDisk = fault.startsWith("small disk");
    if (fault == "no inodes" || smallDisk) {
        if (::geteuid() != 0)
            SKIP_TEST("mounting a file system needs root");
        mount = std::make_unique<ScopedMount>(
            QStringList { "-t", "tmpfs", "-o", smallDisk ? "size=1m" : "size=16m,nr_inodes=32", "tmpfs" },
            sandbox.home);
        if (!mount->ok)
            SKIP_TEST("tmpfs cannot be mounted here");
    }
    prepareMods(sandbox);
    if (fault == "no inodes") {
        // Empty files take every entry that is left, and no space.
        for (int i = 0; i < 64; ++i) {
            QFile filler(sandbox.home + QStringLiteral("/filler-%1").arg(i));
            if (!filler.open(QIODevice::WriteOnly))
                break;
        }
    }
    const Tree before = snapshot(sandbox.home);
    struct statvfs disk
    {
    };
    QCOMPARE(::statvfs(QFile::encodeName(sandbox.home).constData(), &disk), 0);
    const qint64 freeBefore = qint64(disk.f_bavail) * qint64(disk.f_frsize);
    if (fault == "immutable home" && QProcess::execute("chattr", { "+i", sandbox.home }) != 0)
        SKIP_TEST("chattr +i is not supported here (needs root and a file system with attributes)");

    DialogDriver driver;
    MainWindow window;
    const WindowDriver player(window);
    player.setUrl(http->url(fault.endsWith("small pieces") ? "/slow/big.zip?ms=2000&bytes=10000"
                                                           : "/files/big.zip?" + QUrl::toPercentEncoding(fault))
                      .toString());

    // A file-size limit stands in for a full disk: writes past it fail with
    // EFBIG instead of killing the process.
    rlimit saved {};
    getrlimit(RLIMIT_FSIZE, &saved);
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    if (fault.startsWith("file size limit")) {
        rlimit limited = saved;
        limited.rlim_cur = 256 * 1024;
        QCOMPARE(setrlimit(RLIMIT_FSIZE, &limited), 0);
    }
    const bool atYes = fault == "immutable home" || fault == "no inodes";
    const bool settled = atYes ? player.pressAndSettle(driver) : player.pressAndWait();
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previousHandler);
    if (fault == "immutable home")
        QProcess::execute("chattr", { "-i", sandbox.home });
    QVERIFY(settled);

    QCOMPARE(driver.titles(), (QStringList { Confirm, atYes ? "Install failed" : "Error" }));
    message.replace("HOME", sandbox.home);
    QVERIFY2(driver.boxes.last().text.contains(message), qPrintable(driver.boxes.last().text));
    if (smallDisk) {
        // What the disk had for the pack is about what it had free at Yes:
        // the installer's record of what it makes takes a little of it.
        const QRegularExpressionMatch had
            = QRegularExpression("had only ([0-9.]+) (kB|MB) free").match(driver.boxes.last().text);
        QVERIFY2(had.hasMatch(), qPrintable(driver.boxes.last().text));
        const qint64 hadFree = qint64(had.captured(1).toDouble() * (had.captured(2) == "MB" ? 1e6 : 1e3));
        QVERIFY2(qAbs(hadFree - freeBefore) <= 64 * 1024,
            qPrintable(QStringLiteral("%1 free at Yes: %2").arg(freeBefore).arg(driver.boxes.last().text)));
    }
    if (atYes) {
        QVERIFY2(driver.boxes.last().text.contains(sandbox.home), qPrintable(driver.boxes.last().text));
        QVERIFY(
            driver.boxes.last().text.endsWith("then press Update / Install again. Your mods have not been changed."));
        QVERIFY(http->requests().isEmpty() || !http->requests().last().contains("immutable"));
    }
    // Nothing saved, nothing installed: an older archive is neither used nor touched.
    QCOMPARE(snapshot(sandbox.home), before);
}

void DownloadTest::homeThatIsNoFolder_data()
{
    QTest::addColumn<QString>("home");
    QTest::addColumn<QString>("truth");

    QTest::newRow("missing") << "missing"
                             << "does not exist";
    QTest::newRow("a file") << "file"
                            << "is not a folder";
    QTest::newRow("a link to a file") << "link"
                                      << "is not a folder";
}

// HOME names no folder: the download has nowhere to go, which is told at
// Yes, before anything is fetched, in words that fit what stands there.
void DownloadTest::homeThatIsNoFolder()
{
    QFETCH(QString, home);
    QFETCH(QString, truth);

    Sandbox sandbox;
    QVERIFY(QDir(sandbox.home).removeRecursively());
    if (home == "file") {
        QFile file(sandbox.home);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QVERIFY(file.write("the player's notes") > 0);
    } else if (home == "link") {
        populate(sandbox.root(), { { "notes.txt", "the player's notes" } });
        QVERIFY(QFile::link(sandbox.root() + "/notes.txt", sandbox.home));
    }
    const Tree before = snapshot(sandbox.root());

    DialogDriver driver;
    MainWindow window;
    const WindowDriver player(window);
    player.setUrl(http->url("/files/good.zip?home-" + home).toString());
    QVERIFY(player.pressAndSettle(driver));

    QCOMPARE(driver.titles(), (QStringList { Confirm, "Install failed" }));
    const QString text = driver.boxes.last().text;
    QVERIFY2(text.startsWith("The folder " + sandbox.home + ", where the installer saves the downloaded modpack, "),
        qPrintable(text));
    QVERIFY2(text.contains(truth), qPrintable(text));
    QVERIFY2(text.endsWith("then press Update / Install again. Your mods have not been changed."), qPrintable(text));
    QVERIFY2(player.inPreInstallMode(), qPrintable(player.buttons()));
    QVERIFY(http->requests().isEmpty() || !http->requests().last().contains("home-" + home));
    QCOMPARE(snapshot(sandbox.root()), before);
}

void DownloadTest::progress_data()
{
    QTest::addColumn<qint64>("read");
    QTest::addColumn<qint64>("total");
    QTest::addColumn<int>("maximum");
    QTest::addColumn<double>("fraction"); // -1: busy indicator

    QTest::newRow("512 of 1024") << qint64(512) << qint64(1024) << 1024 << 0.5;
    QTest::newRow("3e9 of 6e9") << qint64(3000000000) << qint64(6000000000) << -1 << 0.5;
    QTest::newRow("2^31 of 2^31") << (qint64(1) << 31) << (qint64(1) << 31) << -1 << 1.0;
    QTest::newRow("unknown total") << qint64(150000) << qint64(-1) << 0 << -1.0;
}

void DownloadTest::progress()
{
    QFETCH(qint64, read);
    QFETCH(qint64, total);
    QFETCH(int, maximum);
    QFETCH(double, fraction);

    MainWindow window;

    const WindowDriver player(window);
    auto *bar = player.progressBar();
    QVERIFY(QMetaObject::invokeMethod(&window, "UpdateProgress", Q_ARG(qint64, read), Q_ARG(qint64, total)));
    if (maximum >= 0)
        QCOMPARE(bar->maximum(), maximum);
    if (fraction < 0) {
        QCOMPARE(bar->minimum(), 0);
        QCOMPARE(bar->maximum(), 0);
    } else {
        QVERIFY(bar->maximum() > 0);
        QCOMPARE(double(bar->value()) / bar->maximum(), fraction);
    }
}

void DownloadTest::passwordsNeverShown_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("secret"); // what no box and no log line may show
    QTest::addColumn<QString>("title"); // of the last box
    QTest::addColumn<QString>("message"); // part of its text
    QTest::addColumn<QString>("received"); // what the server must have been sent, if anything
    QTest::addColumn<bool>("whole"); // the message is the last box's whole text

    const QString player = QStringLiteral("player:S3cr3t");
    const QString closed = QStringLiteral("http://player:S3cr3t@127.0.0.1:%1/mods.zip").arg(closedPort());
    QTest::newRow("accepted") << withCredentials(http->url("/private/good.zip"), player) << "S3cr3t"
                              << "Completed"
                              << "successfully finished"
                              << "/private/good.zip player:S3cr3t" << false;
    QTest::newRow("not accepted") << withCredentials(http->url("/private/good.zip?wrong"), "player:Wr0ngPass")
                                  << "Wr0ngPass"
                                  << "Error"
                                  << "did not accept the user name and password in the download URL"
                                  << "/private/good.zip?wrong player:Wr0ngPass" << false;
    QTest::newRow("none given") << withCredentials(http->url("/private/good.zip?none"), "player") << "S3cr3t"
                                << "Error"
                                << "asks for a user name and password" << QString() << false;
    // Where to put them: in this URL, whose scheme and port stay.
    QTest::newRow("none given, where to put them")
        << http->url("/private/good.zip?where").toString() << "S3cr3t"
        << "Error"
        << QStringLiteral("put them in the download URL (http://name:password@127.0.0.1:%1/private/good.zip?where)")
               .arg(http->url("/").port())
        << QString() << false;
    QTest::newRow("404") << withCredentials(http->url("/status/404"), player) << "S3cr3t"
                         << "Error"
                         << "server replied: Not Found" << QString() << false;
    QTest::newRow("redirect, then 500") << withCredentials(http->url("/redirect/302?to=/status/500"), player)
                                        << "S3cr3t"
                                        << "Error"
                                        << "server replied: Internal Server Error" << QString() << false;
    // The password arrives with the redirect: only the reply's URL has it.
    QTest::newRow("redirect to a URL with a password")
        << http->url("/credentialed/302?to=" + http->url("/status/404").toString()).toString() << "Hidden9"
        << "Error"
        << "server replied: Not Found" << QString() << false;
    QTest::newRow("percent-encoded") << withCredentials(http->url("/status/404"), "player:S%C3%A4cr3t%40x") << "cr3t"
                                     << "Error"
                                     << "server replied: Not Found" << QString() << false;
    QTest::newRow("HTTPS redirected to HTTP")
        << withCredentials(trusted->url("/redirect/302?to=" + http->url("/files/good.zip").toString()), player)
        << "S3cr3t"
        << "Error"
        << "unencrypted address" << QString() << false;
    QTest::newRow("unknown scheme") << "ftp://player:S3cr3t@127.0.0.1/mods.zip"
                                    << "S3cr3t"
                                    << "Error"
                                    << "The download URL \"ftp://player@127.0.0.1/mods.zip\" cannot be downloaded"
                                    << QString() << false;
    QTest::newRow("redirected to ftp:// with a password")
        << http->url("/credentialed/307?to=ftp://127.0.0.1/mods.zip").toString() << "Hidden9"
        << "Error"
        << "redirected the download to ftp://other@127.0.0.1/mods.zip, which is not a web address" << QString()
        << false;
    QTest::newRow("connection refused") << closed << "S3cr3t"
                                        << "Error"
                                        << "Connection refused" << QString() << false;
    // Another port is another address: the password stays with the one it
    // was given for, and the box says why that one asks again.
    const QString elsewhere = trusted->url("/private/good.zip").toString();
    QTest::newRow("redirected to another address, which asks for it")
        << withCredentials(http->url("/redirect/302?to=" + elsewhere), player) << "S3cr3t"
        << "Error"
        << QStringLiteral("The download server 127.0.0.1 redirected the download to another address, %1, which asks "
                          "for a user name and password: Host requires authentication. The installer sends the user "
                          "name and password in the download URL only to the address they were given for, not on to "
                          "another one. Check the download URL; if it is the one the modpack's publisher gave you, "
                          "tell them that their server sends the download on to an address that asks for a password. "
                          "Then start the installer again%2 Your mods have not been changed.")
               .arg(elsewhere, NewWindow)
        << QString() << true;
    // The same address keeps them.
    QTest::newRow("redirected within the same address, which asks for it")
        << withCredentials(http->url("/redirect/302?to=/private/good.zip?same"), player) << "S3cr3t"
        << "Completed"
        << "successfully finished"
        << "/private/good.zip?same player:S3cr3t" << false;
}

// A password in the URL is sent to the server and shown nowhere: not in the
// confirmation, not in a box, not in a log line.
void DownloadTest::passwordsNeverShown()
{
    QFETCH(QString, url);
    QFETCH(QString, secret);
    QFETCH(QString, title);
    QFETCH(QString, message);
    QFETCH(QString, received);
    QFETCH(bool, whole);

    Sandbox sandbox;
    prepareMods(sandbox);
    const Tree before = snapshot(sandbox.mods());
    DialogDriver driver;
    MainWindow window;
    const WindowDriver player(window);
    player.setUrl(url);
    // What the servers the URL does not name are sent from here on.
    const QUrl named(url);
    qsizetype sentElsewhere[2] {};
    TestServer *const servers[2] { http.get(), trusted.get() };
    for (int i = 0; i < 2; ++i)
        sentElsewhere[i] = servers[i]->authorizations().size();
    MessageLog log;
    QVERIFY(player.pressAndWait());

    QCOMPARE(driver.titles(), (QStringList { Confirm, title }));
    const QString shown = QUrl(url).toString(QUrl::RemovePassword);
    QVERIFY2(driver.boxes.first().text.split('\n').contains("Grab mods.zip from: " + shown),
        qPrintable(driver.boxes.first().text));
    for (const DialogDriver::Box &box : std::as_const(driver.boxes))
        QVERIFY2(!box.text.contains(secret) && !box.title.contains(secret), qPrintable(box.text));
    for (const QString &line : std::as_const(log.messages))
        QVERIFY2(!line.contains(secret), qPrintable(line));
    if (whole)
        QCOMPARE(driver.boxes.last().text, message);
    else
        QVERIFY2(driver.boxes.last().text.contains(message), qPrintable(driver.boxes.last().text));
    // No server but the one the URL names ever gets the password.
    for (int i = 0; i < 2; ++i) {
        if (servers[i]->url({}).port() == named.port())
            continue;
        const QStringList sent = servers[i]->authorizations().mid(sentElsewhere[i]);
        for (const QString &authorization : sent)
            QVERIFY2(!authorization.contains(secret), qPrintable(authorization));
    }
    if (!received.isEmpty())
        QVERIFY2(http->authorizations().contains(received), qPrintable(http->authorizations().join(", ")));
    QCOMPARE(snapshot(sandbox.mods()), title == "Completed" ? pack : before);
}

void DownloadTest::localFiles_data()
{
    QTest::addColumn<QString>("kind"); // what the URL names
    QTest::addColumn<QString>("written"); // how: "file:///", "file://localhost/" or a bare path ("/")
    QTest::addColumn<QString>("title"); // of the last box
    QTest::addColumn<QString>("message"); // part of its text; %1 is the path the URL names, %2 the archive path
    QTest::addColumn<bool>("whole"); // the message is the box's whole text

    const QString retry = QStringLiteral(", then press Update / Install again. Your mods have not been changed.");
    QTest::newRow("a pack") << "pack"
                            << "file:///"
                            << "Completed"
                            << "successfully finished" << false;
    QTest::newRow("a pack, blanks and umlauts in its path") << "pack, other name"
                                                            << "file:///"
                                                            << "Completed"
                                                            << "successfully finished" << false;
    // A browser writes the host of a local file as "localhost" or leaves it out.
    QTest::newRow("a pack, as file://localhost/") << "pack"
                                                  << "file://localhost/"
                                                  << "Completed"
                                                  << "successfully finished" << false;
    // As a file manager copies the path of a file.
    QTest::newRow("a pack, as a bare path") << "pack"
                                            << "/"
                                            << "Completed"
                                            << "successfully finished" << false;
    QTest::newRow("a pack, blanks, umlauts and a percent sign in its bare path") << "pack, percent sign"
                                                                                 << "/"
                                                                                 << "Completed"
                                                                                 << "successfully finished" << false;
    QTest::newRow("missing") << "missing"
                             << "file:///"
                             << "Install failed"
                             << "There is no file %1, which the download URL names." << false;
    QTest::newRow("missing, as file://localhost/")
        << "missing"
        << "file://localhost/"
        << "Install failed"
        << "There is no file %1, which the download URL names. Check the path in the download URL (a file your "
           "browser saved is usually in your Downloads folder)"
            + retry
        << true;
    QTest::newRow("missing, as a bare path")
        << "missing"
        << "/"
        << "Install failed"
        << "There is no file %1, which the download URL names. Check the path in the download URL (a file your "
           "browser saved is usually in your Downloads folder)"
            + retry
        << true;
    QTest::newRow("a folder") << "folder"
                              << "file:///"
                              << "Install failed"
                              << "%1, which the download URL names, is a folder, not the modpack's archive." << false;
    QTest::newRow("a file where a folder should be")
        << "through a file"
        << "file:///"
        << "Install failed"
        << "The file %1, which the download URL names, cannot be read: Not a directory." << false;
    QTest::newRow("a named pipe") << "pipe"
                                  << "file:///"
                                  << "Install failed"
                                  << "%1, which the download URL names, is not a regular file" << false;
    QTest::newRow("empty") << "empty"
                           << "file:///"
                           << "Install failed"
                           << "The file %1, which the download URL names, is empty" << false;
    QTest::newRow("a cut archive") << "cut"
                                   << "file:///"
                                   << "Install failed"
                                   << "that the download announced arrived. The archive was already incomplete "
                                      "where it came from."
                                   << false;
    // Files whose contents the kernel makes up as they are read: one that
    // says it is empty and one that says it holds a page.
    const QString madeUp = QStringLiteral("The file %1, which the download URL names, is not stored on any disk: the "
                                          "system makes up its contents as it is read, as it does for the files "
                                          "below /proc and /sys, so it is not the modpack's archive. Put the path of "
                                          "the modpack's archive (its name usually ends in .zip) in the download URL")
        + retry;
    QTest::newRow("a file the system makes up, below /proc") << "/proc/cpuinfo"
                                                             << "file:///"
                                                             << "Install failed" << madeUp << true;
    QTest::newRow("a file the system makes up, below /sys") << "/sys/devices/system/cpu/possible"
                                                            << "/"
                                                            << "Install failed" << madeUp << true;
    QTest::newRow("inside the mods folder")
        << "in mods"
        << "file:///"
        << "Install failed"
        << "The file %1, which the download URL names, is inside the mods folder" << false;
    const QString ownArchive = QStringLiteral(
        "the file the installer saves the downloaded modpack as, so it cannot install from it. Move that file to "
        "another folder (your Downloads folder, for example) and put its new path in the download URL");
    QTest::newRow("the installer's own archive path") << "archive path"
                                                      << "file:///"
                                                      << "Install failed"
                                                      << "The download URL names %1, " + ownArchive + retry << true;
    QTest::newRow("a link to the installer's own archive path")
        << "link to the archive path"
        << "/"
        << "Install failed"
        << "The download URL names %1, which is %2, " + ownArchive + retry << true;
}

// A pack the player fetched with a browser installs from a file:// URL or
// from its path; the file itself is only read.
void DownloadTest::localFiles()
{
    QFETCH(QString, kind);
    QFETCH(QString, written);
    QFETCH(QString, title);
    QFETCH(QString, message);
    QFETCH(bool, whole);

    Sandbox sandbox;
    prepareMods(sandbox);
    QTemporaryDir downloads;
    QString path = downloads.filePath("mods.zip");
    const bool madeUp = kind.startsWith("/");
    if (madeUp) {
        path = kind;
        if (!QFileInfo(path).isFile())
            SKIP_TEST("the system's file is not here");
    } else if (kind == "pack, other name") {
        path = downloads.filePath("Mein Paket/Größe mods (2).zip");
    } else if (kind == "pack, percent sign") {
        path = downloads.filePath("Mein Paket/Größe 100%25 mods.zip");
    } else if (kind == "folder") {
        path = downloads.filePath("packs");
    } else if (kind == "through a file") {
        path = downloads.filePath("notes.txt/mods.zip");
    } else if (kind == "in mods") {
        path = sandbox.mods() + "/pack.zip";
    } else if (kind == "archive path") {
        path = sandbox.archive();
    }
    if (kind != "through a file" && !madeUp)
        QVERIFY(QDir().mkpath(QFileInfo(path).path()));
    if (kind.startsWith("pack") || kind == "in mods")
        QVERIFY(QFile::copy(served.filePath("good.zip"), path));
    if (kind == "cut")
        QVERIFY(QFile::copy(served.filePath("truncated.zip"), path));
    if (kind.contains("archive path"))
        QVERIFY(QFile::copy(served.filePath("good.zip"), sandbox.archive()));
    if (kind == "link to the archive path")
        QVERIFY(QFile::link(sandbox.archive(), path));
    if (kind == "folder")
        QVERIFY(QDir().mkpath(path));
    if (kind == "through a file")
        populate(downloads.path(), { { "notes.txt", "not a folder" } });
    if (kind == "pipe")
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0644), 0);
    if (kind == "empty")
        populate(downloads.path(), { { "mods.zip", "" } });
    const FileState original = stateOf(path);
    const FileState archiveBefore = stateOf(sandbox.archive());
    const Tree before = snapshot(sandbox.mods());
    // What a player types; QUrl gives the file:/// form a browser shows,
    // and the confirmation shows that form whichever was typed.
    const QString shown = QUrl::fromLocalFile(path).toString();
    QString url = shown;
    if (written == "file://localhost/")
        url.replace(0, int(qstrlen("file://")), "file://localhost");
    else if (written == "/")
        url = path;

    DialogDriver driver;
    MainWindow window;
    const WindowDriver player(window);
    player.setUrl(url);
    QVERIFY(player.pressAndSettle(driver));

    QCOMPARE(driver.titles(), (QStringList { Confirm, title }));
    QVERIFY2(driver.boxes.first().text.contains("Grab mods.zip from: " + shown + "\n"),
        qPrintable(driver.boxes.first().text));
    const QString text = driver.boxes.last().text;
    const QString expected = message.contains("%2") ? message.arg(path, sandbox.archive()) : message.arg(path);
    if (whole)
        QCOMPARE(text, expected);
    else
        QVERIFY2(text.contains(expected), qPrintable(text));
    QVERIFY2(!text.contains("server"), qPrintable(text));
    if (title == "Completed") {
        QCOMPARE(snapshot(sandbox.mods()), pack);
        QVERIFY(player.inPostInstallMode());
    } else {
        QCOMPARE(snapshot(sandbox.mods()), before);
        QVERIFY(text.endsWith("Your mods have not been changed."));
        // Only the archive's extraction finds a cut one, after the copy.
        QVERIFY(kind == "cut" ? player.inPostInstallMode() : player.inPreInstallMode());
    }
    // The file was only read: still there, the same bytes, the same time
    // (the system's own files change as they please).
    if (!madeUp)
        QVERIFY(stateOf(path) == original);
    QVERIFY(stateOf(sandbox.archive()) == archiveBefore);
    QStringList home { ".minecraft" };
    if (kind.contains("archive path"))
        home << "mods.zip";
    QCOMPARE(QDir(sandbox.home).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), home);
    QCOMPARE(leftovers(sandbox.minecraft()), QStringList());
}

// Root reads a file whatever its mode, so there the installation runs as
// an ordinary user, in a process of its own.
void DownloadTest::unreadableLocalFile()
{
    const bool root = ::geteuid() == 0;
    QTemporaryDir work;
    QFile::setPermissions(work.path(), QFile::permissions(work.path()) | QFile::ExeOther | QFile::ReadOther);
    const QString home = work.filePath("home");
    populate(home + "/.minecraft/mods", oldMods);
    const QString path = work.filePath("mods.zip");
    QVERIFY(QFile::copy(served.filePath("good.zip"), path));
    QVERIFY(QFile::setPermissions(path, {}));
    if (root)
        QCOMPARE(QProcess::execute("chown", { "-R", QStringLiteral("%1:%1").arg(OrdinaryUser), home }), 0);
    const Tree before = snapshot(home);
    const FileState original = stateOf(path);

    const ChildInstall run
        = installInChild(QUrl::fromLocalFile(path).toString(), home, QProcessEnvironment::systemEnvironment(), root);

    QVERIFY2(run.finished, run.errors.constData());
    QCOMPARE(run.outcome, QStringLiteral("Install failed"));
    QCOMPARE(run.boxes.size(), 1);
    QVERIFY2(run.boxes.first().contains(
                 "The file " + path + ", which the download URL names, cannot be read: Permission denied."),
        qPrintable(run.boxes.first()));
    QCOMPARE(snapshot(home), before);
    QVERIFY(stateOf(path) == original);
}

// Past the session's limit on a file's size the kernel ends the program that
// writes; the download is told as a failed write instead, in its own words.
void DownloadTest::downloadBeyondTheFileSizeLimit()
{
    if (QStandardPaths::findExecutable("prlimit").isEmpty())
        SKIP_TEST("prlimit is not installed");
    QTemporaryDir content;
    {
        QFile file(content.filePath("large.jar"));
        QByteArray data(3 << 20, Qt::Uninitialized);
        QRandomGenerator random(31);
        random.fillRange(reinterpret_cast<quint32 *>(data.data()), data.size() / 4);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(data) == data.size());
    }
    const QString packPath = served.filePath("beyond-limit.zip");
    QFile::remove(packPath);
    QCOMPARE(QProcess::execute("zip", { "-q", "-0", "-j", packPath, content.filePath("large.jar") }), 0);
    const qint64 packSize = QFileInfo(packPath).size();

    QTemporaryDir work;
    const QString home = work.filePath("home");
    populate(home + "/.minecraft/mods", oldMods);
    const Tree before = snapshot(home);
    ChildOptions options;
    options.url = http->url("/files/beyond-limit.zip").toString();
    options.home = home;
    options.through = QStringList { "prlimit", "--fsize=2000000" };
    const qsizetype requests = http->requests().size();
    ChildRun run;
    QVERIFY(run.start(options));
    QVERIFY2(run.finish(), run.result().errors.constData());
    const ChildInstall outcome = run.result();
    QCOMPARE(outcome.outcome, QStringLiteral("Error"));
    const QString expected = QStringLiteral("Error: The modpack is %1, but your session allows no file larger than "
                                            "2 MB (\"ulimit -f\" shows it), so the download could not be saved in "
                                            "%2. Raise that limit (or log out and in to a session without it), then "
                                            "start the installer again.")
                                 .arg(Texts::describeSize(packSize), home);
    QVERIFY2(outcome.boxes.last().startsWith(expected), qPrintable(outcome.boxes.last()));
    QCOMPARE(snapshot(home), before);
    // The server, on this thread, takes note of the request as its events
    // run; later tests count the requests made since.
    QTRY_COMPARE(http->requests().size(), requests + 1);
    QFile::remove(packPath);
}

void DownloadTest::insecureRedirect_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("target"); // the unencrypted address, as the box names it

    const QString plain = http->url("/files/good.zip").toString();
    QTest::newRow("302") << trusted->url("/redirect/302?to=" + plain).toString() << plain;
    QTest::newRow("after a redirect within HTTPS")
        << trusted->url("/redirect/301?to=" + trusted->url("/redirect/307?to=" + plain).toString()).toString() << plain;
    QTest::newRow("to an address with a password") << trusted->url("/credentialed/302?to=" + plain).toString()
                                                   << withCredentials(http->url("/files/good.zip"), "other");
}

// A redirect from HTTPS to HTTP is not followed, and the box says so.
void DownloadTest::insecureRedirect()
{
    QFETCH(QString, url);
    QFETCH(QString, target);

    Sandbox sandbox;
    prepareMods(sandbox);
    const Tree before = snapshot(sandbox.mods());
    const qsizetype plainRequests = http->requests().size();
    DialogDriver driver;
    MainWindow window;
    const WindowDriver player(window);
    player.setUrl(url);
    QVERIFY(player.pressAndWait());

    QCOMPARE(driver.titles(), (QStringList { Confirm, "Error" }));
    const QString text = driver.boxes.last().text;
    QVERIFY2(text.startsWith("The download server 127.0.0.1 redirected the download to an unencrypted address, "
                 + target + ", which the installer does not follow"),
        qPrintable(text));
    QVERIFY2(text.contains("Check the download URL"), qPrintable(text));
    QVERIFY2(!text.contains("damaged") && !text.contains("Hidden9"), qPrintable(text));
    QVERIFY(text.endsWith("Your mods have not been changed."));
    QCOMPARE(http->requests().size(), plainRequests);
    QCOMPARE(snapshot(sandbox.mods()), before);
    QVERIFY(!QFile::exists(sandbox.archive()));
}

QTEST_MAIN(DownloadTest)
#include "tst_download.moc"
