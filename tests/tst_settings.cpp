// The settings a player changes before installing: the Minecraft folder
// through the real directory chooser, the download URL typed into its edit,
// and the close button.

#include "dialogdriver.h"
#include "mainwindow.h"
#include "sandbox.h"
#include "session.h"
#include "testserver.h"
#include "windowdriver.h"

#include <QApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include <cstdlib>
#include <memory>

#include <pwd.h>
#include <unistd.h>

namespace {

// The install location and the URL as the confirmation shows them.
struct Shown
{
    QString installTo;
    QString url;
};

Shown confirmation(MainWindow &window, DialogDriver &driver)
{
    driver.question = DialogDriver::Answer::No;
    window.ConfirmationPopup();
    const QStringList lines = driver.boxes.last().text.split(QLatin1Char('\n'));
    return { lines.value(1), lines.value(3) };
}

} // namespace

class SettingsTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void chooserCancelled();
    void chooserPicksDirectory();
    void folderNamesAsWritten_data();
    void folderNamesAsWritten();
    void urlEdit();
    void lineBreakAfterUrl();
    void closeButtonQuits();
    void homeNotSet_data();
    void homeNotSet();

private:
    QTemporaryDir settings;
    QTemporaryDir served;
    std::unique_ptr<TestServer> http;
};

void SettingsTest::initTestCase()
{
    // The chooser keeps its state in the user's QtProject.conf, at a path
    // that Qt works out once from the first HOME it sees: that would be the
    // first test's sandbox, made again after it was removed.
    QVERIFY(settings.isValid());
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settings.path());
    QTemporaryDir outside;
    QVERIFY(runSupportScript(QStringLiteral("makearchives.py"), { served.path(), outside.path() }));
    http = std::make_unique<TestServer>(served.path());
    QVERIFY(http->isRunning());
}

void SettingsTest::chooserCancelled()
{
    Sandbox sandbox;
    DialogDriver driver;
    bool chooserSeen = false;
    driver.onFileDialog = [&](QFileDialog *chooser) {
        chooserSeen = true;
        chooser->reject();
    };
    MainWindow window;
    const WindowDriver player(window);
    window.show();
    QTest::mouseClick(player.pathButton(), Qt::LeftButton);
    QVERIFY(chooserSeen);
    // The chooser saved its state when it closed: in the suite's folder, not
    // in this sandbox, where it would be written again after its removal.
    QVERIFY(QFile::exists(settings.filePath(QStringLiteral("QtProject.conf"))));
    QVERIFY(!QFile::exists(sandbox.home + QStringLiteral("/.config/QtProject.conf")));

    const QString location = sandbox.home + QStringLiteral("/.minecraft/");
    QCOMPARE(player.installLocation()->text(), location);
    QCOMPARE(confirmation(window, driver).installTo, QStringLiteral("Install to: ") + location);
}

void SettingsTest::chooserPicksDirectory()
{
    Sandbox sandbox;
    const QString games = sandbox.home + QStringLiteral("/games/mc");
    populate(games + QStringLiteral("/mods"), { { "old.jar", "old" } });
    QTemporaryDir workingDir;
    const QString savedCwd = QDir::currentPath();
    QDir::setCurrent(workingDir.path());

    DialogDriver driver;
    QString openedIn;
    bool directoriesOnly = false;
    bool nameFieldFound = false;
    driver.onFileDialog = [&](QFileDialog *chooser) {
        openedIn = chooser->directory().absolutePath();
        directoriesOnly
            = chooser->testOption(QFileDialog::ShowDirsOnly) && chooser->fileMode() == QFileDialog::Directory;
        // The folder's name goes straight into the name field: selectFile()
        // leaves that field alone while it has the focus, which it has by
        // now on newer Qt.
        auto *name = chooser->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
        if (!name) {
            chooser->reject();
            return;
        }
        nameFieldFound = true;
        chooser->setDirectory(QFileInfo(games).path());
        name->setText(QFileInfo(games).fileName());
        static_cast<QDialog *>(chooser)->accept();
    };
    MainWindow window;
    const WindowDriver player(window);
    window.show();
    QTest::mouseClick(player.pathButton(), Qt::LeftButton);
    QDir::setCurrent(savedCwd);

    // The chooser starts in the working directory, not the install location.
    QCOMPARE(openedIn, QDir(workingDir.path()).canonicalPath());
    QVERIFY(directoriesOnly);
    QVERIFY(nameFieldFound);
    QCOMPARE(player.installLocation()->text(), games + QStringLiteral("/"));
    QCOMPARE(confirmation(window, driver).installTo, QStringLiteral("Install to: ") + games + QStringLiteral("/"));

    // A later installation goes to the chosen folder's mods.
    driver.question = DialogDriver::Answer::Yes;
    player.setUrl(http->url("/files/good.zip").toString());
    player.pressInstall();
    QTRY_VERIFY_WITH_TIMEOUT(driver.titles().contains("Completed"), 20000);
    QVERIFY(QFile::exists(games + QStringLiteral("/mods/sodium.jar")));
    QVERIFY(!QFile::exists(games + QStringLiteral("/mods/old.jar")));
    QVERIFY(!QFile::exists(sandbox.home + QStringLiteral("/.minecraft")));
}

void SettingsTest::folderNamesAsWritten_data()
{
    QTest::addColumn<QString>("name");

    // Qt takes a text for markup when a known tag comes before its first
    // line break, wherever the text is from.
    QTest::newRow("a tag and an entity") << "<b>Spieler</b> &amp; co";
    QTest::newRow("a link") << "<a href=#mods>hier</a>";
    QTest::newRow("a line break tag") << "Mine<br>craft";
}

// A folder's name is shown as it is, in the window and in the boxes that
// name it: read as markup, it would name another folder.
void SettingsTest::folderNamesAsWritten()
{
    QFETCH(QString, name);

    Sandbox sandbox;
    const QString location = sandbox.home + QLatin1Char('/') + name;
    // A file where the mods folder goes: refused at Yes, in a box that
    // starts with the path.
    populate(location, { { "mods", "not a folder" } });
    DialogDriver driver;
    driver.onFileDialog = [&](QFileDialog *chooser) {
        auto *field = chooser->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
        if (!field) {
            chooser->reject();
            return;
        }
        chooser->setDirectory(sandbox.home);
        field->setText(name);
        static_cast<QDialog *>(chooser)->accept();
    };
    MainWindow window;
    const WindowDriver player(window);
    window.show();
    QTest::mouseClick(player.pathButton(), Qt::LeftButton);

    QLabel *const label = player.installLocation();
    QCOMPARE(label->text(), location + QStringLiteral("/"));
    QVERIFY2(label->textFormat() == Qt::PlainText, qPrintable(label->text()));

    player.setUrl(http->url("/files/good.zip").toString());
    player.pressInstall();
    QTRY_COMPARE(driver.titles(), (QStringList { "Confirm install options...", "Install failed" }));
    const DialogDriver::Box &refused = driver.boxes.last();
    QVERIFY2(refused.text.startsWith(location + QStringLiteral("/mods is not a folder")), qPrintable(refused.text));
    QVERIFY2(refused.asWritten, qPrintable(refused.text));
    QVERIFY(driver.boxes.first().asWritten);
}

void SettingsTest::urlEdit()
{
    Sandbox sandbox;
    DialogDriver driver;
    MainWindow window;
    const WindowDriver player(window);
    window.show();
    auto *edit = player.urlEdit();

    edit->clear();
    QCOMPARE(confirmation(window, driver).url, QStringLiteral("Grab mods.zip from: "));

    // Every intermediate text is stored in turn, the last one stays.
    edit->setFocus();
    const QString typed = QStringLiteral("https://mirror.example.org/m.zip");
    for (int i = 0; i < typed.size(); ++i) {
        QTest::keyClick(edit, typed.at(i).toLatin1());
        QCOMPARE(confirmation(window, driver).url, QStringLiteral("Grab mods.zip from: ") + typed.left(i + 1));
    }
    QTest::keyClick(edit, Qt::Key_Backspace);
    QCOMPARE(confirmation(window, driver).url, QStringLiteral("Grab mods.zip from: ") + typed.chopped(1));
}

void SettingsTest::lineBreakAfterUrl()
{
    // Enter pressed after typing the URL leaves a line break in the edit; it
    // is not part of the URL, so the pack comes from the URL as shown.
    Sandbox sandbox;
    populate(sandbox.mods(), { { "old.jar", "old" } });
    DialogDriver driver;
    MainWindow window;
    const WindowDriver player(window);
    window.show();
    auto *edit = player.urlEdit();
    edit->clear();
    edit->setFocus();
    const QString url = http->url("/files/good.zip").toString();
    QTest::keyClicks(edit, url);
    QTest::keyClick(edit, Qt::Key_Return);
    QCOMPARE(edit->toPlainText(), url + QStringLiteral("\n"));
    QCOMPARE(confirmation(window, driver).url, QStringLiteral("Grab mods.zip from: ") + url);

    driver.question = DialogDriver::Answer::Yes;
    player.pressInstall();
    QTRY_VERIFY_WITH_TIMEOUT(driver.titles().contains("Completed"), 10000);
    QVERIFY(http->requests().contains("/files/good.zip"));
    QVERIFY(!http->requests().contains("/files/good.zip%0A"));
    QVERIFY(QFile::exists(sandbox.mods() + "/sodium.jar"));
    QVERIFY(!QFile::exists(sandbox.mods() + "/old.jar"));
}

void SettingsTest::closeButtonQuits()
{
    MainWindow window;
    const WindowDriver player(window);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    window.PostInstallMode();
    QTimer::singleShot(0, &window, [&player] { QTest::mouseClick(player.closeButton(), Qt::LeftButton); });
    QCOMPARE(QCoreApplication::exec(), 0);
}

void SettingsTest::homeNotSet_data()
{
    QTest::addColumn<bool>("empty"); // HOME set to nothing rather than unset
    QTest::newRow("unset") << false;
    QTest::newRow("empty") << true;
}

// Without HOME, Qt's home is the root folder, and the installation would go
// to /.minecraft/mods from /mods.zip: the user's own home is taken instead.
void SettingsTest::homeNotSet()
{
    QFETCH(bool, empty);
    const passwd *user = ::getpwuid(::geteuid());
    QVERIFY(user && user->pw_dir);
    const QByteArray own = user->pw_dir;
    const QByteArray saved = qgetenv("HOME");
    if (empty)
        qputenv("HOME", QByteArray());
    else
        qunsetenv("HOME");
    prepareSession();
    const QByteArray home = qgetenv("HOME");
    qputenv("HOME", saved);
    QCOMPARE(home, own);

    qputenv("HOME", home);
    {
        MainWindow window;
        const WindowDriver player(window);
        QCOMPARE(player.installLocation()->text(), QString::fromLocal8Bit(own) + QStringLiteral("/.minecraft/"));
    }
    qputenv("HOME", saved);
}

QTEST_MAIN(SettingsTest)
#include "tst_settings.moc"
