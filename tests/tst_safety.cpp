// Nothing the installer does not own is lost, and what stops an installation
// is said at Yes, before the download: the real window, a real HTTP server on
// 127.0.0.1, the real unzip, and real file systems (bind mounts, tmpfs,
// immutable files) where the fault lives in them.

#include "childinstall.h"
#include "dialogdriver.h"
#include "mainwindow.h"
#include "modsinstallation.h"
#include "ownershiprecord.h"
#include "parallelextraction.h"
#include "sandbox.h"
#include "testserver.h"
#include "windowdriver.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include <memory>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

const QString Confirm = QStringLiteral("Confirm install options...");
const QString Unchanged = QStringLiteral("Your mods have not been changed.");

bool chattr(const QString &flag, const QString &path)
{
    return QProcess::execute(QStringLiteral("chattr"), { flag, path }) == 0;
}

bool isRoot()
{
    return ::geteuid() == 0;
}

QStringList downloadLeftovers(const QString &home)
{
    return QDir(home).entryList({ QStringLiteral(".quorvane-download-*") }, QDir::AllEntries | QDir::Hidden);
}

} // namespace

class SafetyTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void archivePathTaken_data();
    void archivePathTaken();
    void archiveAppearsDuringDownload();
    void archiveReplacedBeforeItsRemoval();
    void entriesThatProveNothing_data();
    void entriesThatProveNothing();
    void recordNameTaken_data();
    void recordNameTaken();
    void refusedAtYes_data();
    void refusedAtYes();
    void mountsInMods_data();
    void mountsInMods();
    void mountListUnreadable();
    void oldFilesThatCannotGo();
    void packThatDoesNotFitTheDisk_data();
    void packThatDoesNotFitTheDisk();
    void packThatFitsBesideItsArchiveOnXfs();
    void packTheOldModsMostlyHold_data();
    void packTheOldModsMostlyHold();
    void confirmedLocationIsUsed();
    void urlWithBlanks_data();
    void urlWithBlanks();

private:
    QUrl slowPack(int ms) const
    {
        return http->url(QStringLiteral("/slow/good.zip?ms=%1").arg(ms));
    }

    QTemporaryDir served;
    QTemporaryDir outside;
    QTemporaryDir settings;
    std::unique_ptr<TestServer> http;
    Tree pack;
    const Tree oldMods { { "old-mod.jar", "old bytes" }, { "old-lib/dependency.jar", "dependency" } };
};

void SafetyTest::initTestCase()
{
    // The chooser saves its state at a path Qt works out once, from the
    // first HOME it sees: a sandbox's, made again after its removal.
    QVERIFY(settings.isValid());
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settings.path());
    QVERIFY(runSupportScript(QStringLiteral("makearchives.py"), { served.path(), outside.path() }));
    // 64 MiB of zeros in an archive of some 65 KB.
    QVERIFY(runSupportScript(
        QStringLiteral("makeunzipcases.py"), { "zeros", served.filePath("zeros.zip"), QString::number(64 << 20) }));
    QVERIFY(runSupportScript(QStringLiteral("makeunzipcases.py"), { "many", served.filePath("many.zip"), "300", "1" }));
    QVERIFY(
        runSupportScript(QStringLiteral("makeunzipcases.py"), { "many", served.filePath("tiny.zip"), "1500", "10" }));
    http = std::make_unique<TestServer>(served.path());
    QVERIFY(http->isRunning());
    QTemporaryDir reference;
    QCOMPARE(QProcess::execute("unzip", { "-q", served.filePath("good.zip"), "-d", reference.path() }), 0);
    pack = snapshot(reference.path());
}

void SafetyTest::archivePathTaken_data()
{
    QTest::addColumn<QString>("what");
    QTest::newRow("the player's backup") << "backup";
    QTest::newRow("a link to a file elsewhere") << "link";
    QTest::newRow("a dangling link") << "dangling";
    QTest::newRow("a folder") << "folder";
}

// ~/mods.zip is the obvious name for the backup the confirmation asks for;
// whatever stands there is never overwritten, followed or removed.
void SafetyTest::archivePathTaken()
{
    QFETCH(QString, what);

    Sandbox sandbox;
    populate(sandbox.mods(), oldMods);
    QTemporaryDir elsewhere;
    populate(elsewhere.path(), { { "precious.zip", "precious" } });
    if (what == "backup")
        populate(sandbox.home, { { "mods.zip", "my backup" } });
    else if (what == "link")
        QVERIFY(QFile::link(elsewhere.filePath("precious.zip"), sandbox.archive()));
    else if (what == "dangling")
        QVERIFY(QFile::link(elsewhere.filePath("gone.zip"), sandbox.archive()));
    else
        populate(sandbox.archive(), { { "inside.txt", "mine" } });
    const Tree homeBefore = snapshot(sandbox.home);
    const Tree elsewhereBefore = snapshot(elsewhere.path());
    const qsizetype requestsBefore = http->requests().size();

    DialogDriver driver;
    MainWindow window;
    const WindowDriver player(window);
    player.setUrl(http->url("/files/good.zip").toString());
    QVERIFY(player.pressAndSettle(driver));

    QCOMPARE(driver.titles(), (QStringList { Confirm, "Install failed" }));
    const QString text = driver.boxes.last().text;
    QVERIFY2(text.contains(sandbox.archive() + " already exists"), qPrintable(text));
    QVERIFY2(text.contains("Move or rename it"), qPrintable(text));
    QVERIFY(text.endsWith(". " + Unchanged));
    QVERIFY(player.inPreInstallMode());
    QCOMPARE(snapshot(sandbox.home), homeBefore);
    QCOMPARE(snapshot(elsewhere.path()), elsewhereBefore);
    // Refused before anything was downloaded.
    QCOMPARE(http->requests().size(), requestsBefore);

    if (what == "backup") {
        // Once the player has moved it, the same window installs.
        QVERIFY(QFile::rename(sandbox.archive(), sandbox.home + "/mods-backup.zip"));
        QVERIFY(player.pressAndSettle(driver));
        QCOMPARE(driver.titles().last(), QStringLiteral("Completed"));
        QCOMPARE(snapshot(sandbox.mods()), pack);
        QVERIFY(!QFile::exists(sandbox.archive()));
        QFile backup(sandbox.home + "/mods-backup.zip");
        QVERIFY(backup.open(QIODevice::ReadOnly));
        QCOMPARE(backup.readAll(), QByteArray("my backup"));
    }
    QCOMPARE(downloadLeftovers(sandbox.home), QStringList());
}

void SafetyTest::entriesThatProveNothing_data()
{
    QTest::addColumn<QString>("entry");
    // Whether the box is to say that a stopped installation may have left it.
    QTest::addColumn<bool>("maybeStoppedRun");
    // A killed run's archive, whose inode number the kernel then gave to the
    // player's backup copied there.
    QTest::newRow("its number given again to the player's file") << "reused" << false;
    // The same, where the number was taken from the archive's entry but the
    // birth time could not be read back.
    QTest::newRow("the player's number with an earlier birth") << "earlier birth" << false;
    // An entry for another name that carries the player's file's identity.
    QTest::newRow("a download's entry") << "download" << false;
    // An earlier version's line: by device and inode only.
    QTest::newRow("an earlier version's record") << "earlier version" << false;
    // A run killed after it renamed its download to the archive path on a
    // disk without hard links or birth times (exFAT): the same inode, which
    // proves nothing there, and no download folder holding it.
    QTest::newRow("the same number on a disk without birth times") << "no birth" << true;
}

// A record entry is no licence to remove a file that merely shares its
// device and inode: the player's backup at the archive path stays byte for
// byte, and the installation says that the name is taken.
void SafetyTest::entriesThatProveNothing()
{
    QFETCH(QString, entry);
    QFETCH(bool, maybeStoppedRun);

    Sandbox sandbox;
    populate(sandbox.mods(), oldMods);
    const std::string home = QFile::encodeName(sandbox.home).toStdString();
    const QByteArray archive = QFile::encodeName(sandbox.archive());
    OwnershipRecord record(home);
    const QByteArray backup("the player's backup of his mods");
    if (entry == "reused") {
        // The killed run's file, recorded, then freed; ext4 hands its number
        // to the next file made in the folder, usually at once.
        std::optional<Identity> killed;
        std::optional<Identity> player;
        for (int attempt = 0; attempt < 50 && !(killed && player && killed->inode == player->inode); ++attempt) {
            populate(sandbox.home, { { "mods.zip", "the killed run's archive" } });
            killed = identityAt(AT_FDCWD, archive.constData());
            QVERIFY(QFile::remove(sandbox.archive()));
            QTest::qWait(2);
            populate(sandbox.home, { { "mods.zip", backup } });
            player = identityAt(AT_FDCWD, archive.constData());
            if (!(killed->inode == player->inode))
                QVERIFY(QFile::remove(sandbox.archive()));
        }
        if (!killed || !player || killed->inode != player->inode)
            SKIP_TEST("this file system gave no inode number twice");
        QVERIFY(record.put({ Role::Archive, "mods.zip", killed }).ok());
    } else {
        populate(sandbox.home, { { "mods.zip", backup } });
        std::optional<Identity> player = identityAt(AT_FDCWD, archive.constData());
        QVERIFY(player);
        if (entry == "earlier birth") {
            if (!player->hasBirth)
                SKIP_TEST("this file system keeps no birth times");
            player->birthSeconds -= 1;
            QVERIFY(record.put({ Role::Archive, "mods.zip", player }).ok());
        } else if (entry == "download") {
            QVERIFY(record.put({ Role::Download, ".quorvane-download-5e40664c931a0ae7", player }).ok());
        } else if (entry == "no birth") {
            player->hasBirth = false;
            QVERIFY(record.put({ Role::Archive, "mods.zip", player }).ok());
        } else {
            QFile old(sandbox.home + "/.quorvane-installer-made");
            QVERIFY(old.open(QIODevice::WriteOnly));
            old.write(QStringLiteral(".quorvane-download-5e40664c931a0ae7.zip %1 %2\n")
                          .arg(quint64(player->device))
                          .arg(quint64(player->inode))
                          .toUtf8());
        }
    }
    const qsizetype requestsBefore = http->requests().size();
    const Tree modsBefore = snapshot(sandbox.mods());

    DialogDriver driver;
    MainWindow window;
    const WindowDriver player(window);
    player.setUrl(http->url("/files/good.zip").toString());
    QVERIFY(player.pressAndSettle(driver));

    QFile kept(sandbox.archive());
    QVERIFY(kept.open(QIODevice::ReadOnly));
    QCOMPARE(kept.readAll(), backup);
    QCOMPARE(driver.titles(), (QStringList { Confirm, "Install failed" }));
    const QString text = driver.boxes.last().text;
    QVERIFY2(text.contains(sandbox.archive() + " already exists"), qPrintable(text));
    QVERIFY2(text.contains("An installation that was stopped before it had finished saved the modpack there")
            == maybeStoppedRun,
        qPrintable(text));
    QVERIFY2(text.contains(maybeStoppedRun ? "If you have not put a file of yours there, delete it; otherwise move or "
                                             "rename it, then press Update / Install again."
                                           : "Move or rename it, then press Update / Install again."),
        qPrintable(text));
    QCOMPARE(snapshot(sandbox.mods()), modsBefore);
    QCOMPARE(http->requests().size(), requestsBefore);
}

void SafetyTest::recordNameTaken_data()
{
    QTest::addColumn<QString>("folder"); // where: "home" or "minecraft"
    QTest::addColumn<QString>("what");
    QTest::addColumn<QString>("told");
    for (const QString folder : { "home", "minecraft" }) {
        const QByteArray in = folder == "home" ? "in the home folder" : "in the Minecraft folder";
        QTest::addRow("a named pipe %s", in.constData()) << folder << "pipe"
                                                         << "a named pipe";
        QTest::addRow("a folder %s", in.constData()) << folder << "folder"
                                                     << "a folder";
        QTest::addRow("a link to a file elsewhere %s", in.constData()) << folder << "link"
                                                                       << "a link";
        QTest::addRow("200 MB of plausible lines %s", in.constData()) << folder << "large"
                                                                      << "a file far larger than that list ever is";
        QTest::addRow("a file of the player's %s", in.constData()) << folder << "other"
                                                                   << "a file that holds something else";
    }
}

// The installer's record is only ever a small regular file: whatever else
// stands at its name is neither opened for long, nor followed, nor parsed
// for long, nor replaced; the box names it and the installation stops.
void SafetyTest::recordNameTaken()
{
    QFETCH(QString, folder);
    QFETCH(QString, what);
    QFETCH(QString, told);

    Sandbox sandbox;
    populate(sandbox.mods(), oldMods);
    QTemporaryDir elsewhere;
    populate(elsewhere.path(), { { "notes.txt", "the player's notes" } });
    const QString path = (folder == "home" ? sandbox.home : sandbox.minecraft()) + "/.quorvane-installer-made";
    if (what == "pipe") {
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0644), 0);
    } else if (what == "folder") {
        populate(path, { { "inside.txt", "mine" } });
    } else if (what == "link") {
        QVERIFY(QFile::link(elsewhere.filePath("notes.txt"), path));
    } else if (what == "large") {
        QFile large(path);
        QVERIFY(large.open(QIODevice::WriteOnly));
        const QByteArray line = ".quorvane-staging-5e40664c931a0ae7 2049 1234567\n";
        QVERIFY(large.write(line.repeated(4096)) > 0);
        QVERIFY(large.resize(200 << 20));
    } else {
        populate(QFileInfo(path).path(), { { ".quorvane-installer-made", "a shopping list\nmilk\n" } });
    }
    const Tree before = snapshot(sandbox.home);
    const Tree elsewhereBefore = snapshot(elsewhere.path());
    const qsizetype requestsBefore = http->requests().size();

    DialogDriver driver;
    MainWindow window;
    const WindowDriver player(window);
    player.setUrl(http->url("/files/good.zip").toString());
    QElapsedTimer clock;
    clock.start();
    QVERIFY(player.pressAndSettle(driver, 20000));
    QVERIFY2(clock.elapsed() < 10000, qPrintable(QString::number(clock.elapsed())));

    QCOMPARE(driver.titles(), (QStringList { Confirm, "Install failed" }));
    const QString text = driver.boxes.last().text;
    QCOMPARE(text,
        path + " is " + told
            + ", not the list that the installer keeps under that name of what it makes in that folder. The "
              "installer has stopped before changing anything and has left it as it is. If it is yours, move or "
              "rename it; if you do not know it, you may delete it. Then press Update / Install again. "
            + Unchanged);
    QVERIFY(player.inPreInstallMode());
    QCOMPARE(snapshot(sandbox.home), before);
    QCOMPARE(snapshot(elsewhere.path()), elsewhereBefore);
    QCOMPARE(http->requests().size(), requestsBefore);
    QFileInfo still(path);
    QCOMPARE(still.isSymLink(), what == "link");
    QCOMPARE(still.isDir(), what == "folder");
}

// On a disk that keeps no birth times (ext4 with 128-byte inodes), a file
// the player saves at the archive path after removing the archive may take
// the archive's inode number, and the identity of the installer's own file
// would be all it matched. It is never removed as the archive.
void SafetyTest::archiveReplacedBeforeItsRemoval()
{
    if (!isRoot())
        SKIP_TEST("mounting a disk image needs root");
    Sandbox sandbox;
    const QString disk = sandbox.root() + "/no-birth-times";
    const QString image = sandbox.root() + "/disk.img";
    QFile file(image);
    QVERIFY(file.open(QIODevice::WriteOnly) && file.resize(8 << 20));
    file.close();
    if (QProcess::execute("mkfs.ext4", { "-q", "-F", "-I", "128", image }) != 0)
        SKIP_TEST("mkfs.ext4 cannot make a disk here");
    QVERIFY(QDir().mkpath(disk));
    const ScopedMount mounted({ "-o", "loop", image }, disk);
    if (!mounted.ok)
        SKIP_TEST("the disk image cannot be mounted here");
    const QString archive = disk + "/mods.zip";
    populate(disk, { { "mods.zip", "the pack" } });
    QDir().mkpath(sandbox.mods());

    ModsInstallation installation(sandbox.minecraft() + "/", archive);
    QCOMPARE(installation.begin(ModsInstallation::Archive::HandedOver).text, QString());
    struct stat before
    {
    };
    QCOMPARE(::stat(QFile::encodeName(archive).constData(), &before), 0);
    QVERIFY(QFile::remove(archive));
    populate(disk, { { "mods.zip", "the player's own" } });
    struct stat after
    {
    };
    QCOMPARE(::stat(QFile::encodeName(archive).constData(), &after), 0);
    QVERIFY(installation.removeArchive());
    QVERIFY2(QFile::exists(archive),
        qPrintable(QStringLiteral("the player's file was removed (inode %1, the archive's %2)")
                       .arg(after.st_ino)
                       .arg(before.st_ino)));
    QFile kept(archive);
    QVERIFY(kept.open(QIODevice::ReadOnly));
    QCOMPARE(kept.readAll(), QByteArray("the player's own"));
}

// The archive path is checked at Yes, but the player may save a file there
// while the download runs; it is not replaced then either.
void SafetyTest::archiveAppearsDuringDownload()
{
    Sandbox sandbox;
    populate(sandbox.mods(), oldMods);
    const Tree modsBefore = snapshot(sandbox.mods());
    DialogDriver driver;
    MainWindow window;
    const WindowDriver player(window);
    // The refusal comes once the transfer has ended, before anything is
    // unzipped: the button does not say otherwise behind the box.
    bool unzippingAtError = true;
    driver.onBox = [&](const DialogDriver::Box &box) {
        if (box.title == QLatin1String("Error"))
            unzippingAtError = player.isUnzipping();
    };
    player.setUrl(slowPack(1500).toString());
    QVERIFY(player.pressAndWaitForTransfer());
    populate(sandbox.home, { { "mods.zip", "saved meanwhile" } });
    QVERIFY(QTest::qWaitFor([&] { return player.finished(); }, 30000));

    QCOMPARE(driver.titles(), (QStringList { Confirm, "Error" }));
    QVERIFY(!unzippingAtError);
    QVERIFY2(
        driver.boxes.last().text.contains(sandbox.archive() + " already exists"), qPrintable(driver.boxes.last().text));
    QVERIFY(driver.boxes.last().text.endsWith(Unchanged));
    QCOMPARE(snapshot(sandbox.mods()), modsBefore);
    QFile mine(sandbox.archive());
    QVERIFY(mine.open(QIODevice::ReadOnly));
    QCOMPARE(mine.readAll(), QByteArray("saved meanwhile"));
    QCOMPARE(downloadLeftovers(sandbox.home), QStringList());
    QCOMPARE(leftovers(sandbox.minecraft()), QStringList());
}

void SafetyTest::refusedAtYes_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("message");

    QTest::newRow("no Minecraft folder") << "no location"
                                         << "/.minecraft/ does not exist or is not a folder";
    QTest::newRow("mods is a file") << "mods file"
                                    << "/.minecraft/mods is not a folder";
    QTest::newRow("another installation holds the lock") << "locked"
                                                         << "Another installation of the modpack is running";
    QTest::newRow("unzip missing") << "no unzip"
                                   << "sudo apt install unzip";
    // The staging folder would fail after the whole download.
    QTest::newRow("Minecraft folder the player may not change") << "unwritable location"
                                                                << "You may not change MC/ (";
    QTest::newRow("Minecraft folder on a read-only disk") << "read-only disk"
                                                          << "The disk that holds MC/ is mounted read-only";
    // Replacing such a mods folder would take the player's home with it.
    QTest::newRow("home is the mods folder") << "home is mods"
                                             << "The mods folder ROOT/mods is your home folder, where the "
                                                "installer saves the downloaded modpack.";
    QTest::newRow("home inside the mods folder") << "home in mods"
                                                 << "The mods folder ROOT/mods holds your home folder HOME, where";
    // No folder above the home is the mods folder, and no mount is inside it.
    // Qt reads paths as UTF-8, and such a home cannot be named.
    QTest::newRow("a home whose name is in Latin-1")
        << "latin-1 home"
        << "The name of your home folder, ROOT/J\u00e9r\u00f4me (its bytes read as Latin-1), is not in UTF-8";
    QTest::newRow("home bind-mounted from inside the mods folder")
        << "home bound from mods"
        << "The mods folder ROOT/disk/mods holds your home folder HOME, where";
}

// What needs no archive is found before a download that may be gigabytes.
void SafetyTest::refusedAtYes()
{
    QFETCH(QString, fault);
    QFETCH(QString, message);

    const bool homeInMods = fault.startsWith("home i");
    const bool homeBound = fault == "home bound from mods";
    // The advice's command must take a path with quotes and "$(...)" whole.
    Sandbox sandbox(fault == "home is mods"  ? "mods"
            : fault == "home in mods"        ? "mods/player"
            : homeBound                      ? "home"
            : fault == "unwritable location" ? "pl ayer 'q' \"x\" $(touch pwned)"
                                             : "player");
    QDir().mkpath(sandbox.minecraft());
    std::unique_ptr<ModsInstallation> other;
    std::unique_ptr<ScopedMount> readOnly;
    std::unique_ptr<ScopedMount> boundHome;
    QTemporaryDir emptyPath;
    ScopedEnvironment environment;
    QByteArray latin1Home;
    const auto removeLatin1Home = qScopeGuard([&] {
        if (!latin1Home.isEmpty()) {
            ::rmdir((latin1Home + "/.minecraft").constData());
            ::rmdir(latin1Home.constData());
        }
    });
    // Root may write anywhere, but not into an immutable folder.
    const bool asRoot = ::geteuid() == 0;
    if (fault == "no location") {
        QDir(sandbox.minecraft()).removeRecursively();
    } else if (fault == "mods file") {
        populate(sandbox.minecraft(), { { "mods", "not a folder" } });
    } else if (fault == "locked") {
        populate(sandbox.mods(), oldMods);
        // Another run, as another window holds it from its Yes on.
        other = std::make_unique<ModsInstallation>(sandbox.minecraft() + "/", sandbox.archive());
        QCOMPARE(other->begin(ModsInstallation::Archive::Downloads).text, QString());
    } else if (fault == "unwritable location") {
        populate(sandbox.mods(), oldMods);
        if (asRoot ? QProcess::execute("chattr", { "+i", sandbox.minecraft() }) != 0
                   : !QFile::setPermissions(sandbox.minecraft(), QFile::ReadOwner | QFile::ExeOwner))
            SKIP_TEST("the Minecraft folder cannot be made unwritable here (chattr +i needs a disk with attributes)");
    } else if (fault == "read-only disk") {
        readOnly = std::make_unique<ScopedMount>(
            QStringList { "-t", "tmpfs", "-o", "ro,size=1m", "quorvane-test" }, sandbox.minecraft());
        if (!readOnly->ok)
            SKIP_TEST("mounting a read-only disk needs root");
    } else if (homeInMods) {
        populate(sandbox.root() + "/mods", oldMods);
        populate(sandbox.home, { { "notes.txt", "the player's own" } });
    } else if (homeBound) {
        populate(sandbox.root() + "/disk/mods", oldMods);
        populate(sandbox.root() + "/disk/mods/player", { { "notes.txt", "the player's own" } });
        boundHome = std::make_unique<ScopedMount>(
            QStringList { "--bind", sandbox.root() + "/disk/mods/player" }, sandbox.home);
        if (!boundHome->ok)
            SKIP_TEST("a bind mount needs root");
    } else if (fault == "latin-1 home") {
        const QByteArray home = QFile::encodeName(sandbox.root()) + "/J\xe9r\xf4me";
        QCOMPARE(::mkdir(home.constData(), 0755), 0);
        QCOMPARE(::mkdir((home + "/.minecraft").constData(), 0755), 0);
        environment.set("HOME", home);
        // Qt cannot name it either to remove it with the sandbox.
        latin1Home = home;
    } else {
        populate(sandbox.mods(), oldMods);
        environment.set("PATH", emptyPath.path().toUtf8());
    }
    DialogDriver driver;
    // The Minecraft folder that holds the home, chosen as a player would
    // (the chooser keeps its own settings in the home).
    driver.onFileDialog = [&](QFileDialog *chooser) {
        chooser->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"))
            ->setText(homeBound ? sandbox.root() + "/disk" : sandbox.root());
        static_cast<QDialog *>(chooser)->accept();
    };
    MainWindow window;
    const WindowDriver player(window);
    if (homeInMods || homeBound)
        QTest::mouseClick(player.pathButton(), Qt::LeftButton);
    const Tree before = snapshot(sandbox.root());
    const qsizetype requestsBefore = http->requests().size();
    player.setUrl(http->url("/files/good.zip").toString());
    const bool settled = player.pressAndSettle(driver);
    if (fault == "unwritable location") {
        if (asRoot)
            QProcess::execute("chattr", { "-i", sandbox.minecraft() });
        else
            QFile::setPermissions(sandbox.minecraft(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    QVERIFY(settled);

    QCOMPARE(driver.titles(), (QStringList { Confirm, "Install failed" }));
    message.replace("MC", sandbox.minecraft()).replace("ROOT", sandbox.root()).replace("HOME", sandbox.home);
    QVERIFY2(driver.boxes.last().text.contains(message), qPrintable(driver.boxes.last().text));
    // The window is still ready, so the retry it names is its own button.
    QVERIFY2(driver.boxes.last().text.endsWith(", then press Update / Install again. " + Unchanged),
        qPrintable(driver.boxes.last().text));
    QVERIFY(player.inPreInstallMode());
    QCOMPARE(http->requests().size(), requestsBefore);
    QCOMPARE(snapshot(sandbox.root()), before);

    if (fault == "unwritable location") {
        // The example, pasted into a shell, names that folder and nothing
        // else, in each of its commands.
        const QString text = driver.boxes.last().text;
        const QString example = QStringLiteral("(for example: ");
        const qsizetype from = text.indexOf(example) + example.size();
        const qsizetype to = text.indexOf(QStringLiteral("), and that nothing"), from);
        QVERIFY2(from >= example.size() && to > from, qPrintable(text));
        QString command = text.mid(from, to - from);
        QVERIFY2(command.startsWith("sudo chown -R \"$USER\" '"), qPrintable(command));
        command.replace(QRegularExpression("\\bsudo chown -R \"\\$USER\" "), "printf '%s|' ")
            .replace(QRegularExpression("\\bchmod -R u\\+rwX "), "printf '%s|' ");
        QProcess shell;
        shell.setWorkingDirectory(sandbox.root());
        shell.start("sh", { "-c", command });
        QVERIFY(shell.waitForFinished());
        QCOMPARE(
            QString::fromUtf8(shell.readAllStandardOutput()), sandbox.minecraft() + "/|" + sandbox.minecraft() + "/|");
        QVERIFY(!QFile::exists(sandbox.root() + "/pwned"));
    }

    if (fault == "locked") {
        // The other run ends; now this window installs.
        other.reset();
        QVERIFY(player.pressAndSettle(driver));
        QCOMPARE(driver.titles().last(), QStringLiteral("Completed"));
        QCOMPARE(snapshot(sandbox.mods()), pack);
    }
}

void SafetyTest::mountsInMods_data()
{
    QTest::addColumn<QString>("where");
    QTest::addColumn<bool>("duringDownload");
    QTest::addColumn<bool>("onOverlay"); // .minecraft an overlay whose layers are on two disks
    QTest::newRow("a shared folder bind-mounted inside mods") << "inside" << false << false;
    QTest::newRow("a single jar bind-mounted inside mods") << "file" << false << false;
    QTest::newRow("mods itself a mounted file system") << "mods" << false << false;
    QTest::newRow("mounted inside mods while the download runs") << "inside" << true << false;
    // There the old mods have device numbers of their own, and are no mounts;
    // what is mounted among them still is.
    QTest::newRow("bind-mounted inside mods on a live system's overlay") << "inside" << false << true;
    QTest::newRow("a jar bind-mounted inside mods on a live system's overlay") << "file" << false << true;
    // A mount that a later one hides is not there for the player to unmount:
    // the box names the one on top.
    QTest::newRow("mods mounted over a folder bind-mounted inside it") << "over mods" << false << false;
    QTest::newRow("a folder inside mods mounted over a bind mount in it") << "over a folder" << false << false;
}

// A shared mods library is bind-mounted into instances; replacing the mods
// folder must never empty it.
void SafetyTest::mountsInMods()
{
    QFETCH(QString, where);
    QFETCH(bool, duringDownload);
    QFETCH(bool, onOverlay);
    if (!isRoot())
        SKIP_TEST("mounting needs root");

    Sandbox sandbox;
    QTemporaryDir shared;
    populate(shared.path(), { { "library.jar", "shared library" }, { "deep/more.jar", "more" } });
    QTemporaryDir layers;
    std::vector<std::unique_ptr<ScopedMount>> disks;
    std::unique_ptr<ScopedMount> overlay; // goes before the disks under it
    if (onOverlay) {
        // The old mods in the lower layer, the changes on another disk.
        for (const QString disk : { "lower", "upper" }) {
            QDir().mkpath(layers.filePath(disk));
            disks.push_back(std::make_unique<ScopedMount>(
                QStringList { "-t", "tmpfs", "-o", "size=8m", "tmpfs" }, layers.filePath(disk)));
            if (!disks.back()->ok)
                SKIP_TEST("tmpfs cannot be mounted here");
        }
        populate(layers.filePath("lower/minecraft/mods"), oldMods);
        QDir().mkpath(layers.filePath("upper/minecraft"));
        QDir().mkpath(layers.filePath("upper/work"));
        QDir().mkpath(sandbox.minecraft());
        overlay = std::make_unique<ScopedMount>(
            QStringList { "-t", "overlay", "overlay", "-o",
                QStringLiteral("lowerdir=%1,upperdir=%2,workdir=%3,xino=off")
                    .arg(layers.filePath("lower/minecraft"), layers.filePath("upper/minecraft"),
                        layers.filePath("upper/work")) },
            sandbox.minecraft());
        if (!overlay->ok)
            SKIP_TEST("overlayfs cannot be mounted here");
    } else {
        populate(sandbox.mods(), oldMods);
    }
    const QString mountPoint = where == "mods" || where == "over mods" ? sandbox.mods()
        : where == "file"                                              ? sandbox.mods() + "/library.jar"
        : where == "over a folder"                                     ? sandbox.mods() + "/old-lib"
                                                                       : sandbox.mods() + "/shared";
    if (where == "file")
        populate(sandbox.mods(), { { "library.jar", "placeholder" } });
    else
        QDir().mkpath(mountPoint);
    // Mounted first, then hidden by the mount at mountPoint.
    std::unique_ptr<ScopedMount> hidden;
    if (where.startsWith("over")) {
        const QString below = mountPoint + "/shared";
        QDir().mkpath(below);
        hidden = std::make_unique<ScopedMount>(QStringList { "--bind", shared.path() }, below);
        if (!hidden->ok)
            SKIP_TEST("mount is not possible here");
    }
    std::unique_ptr<ScopedMount> mount;
    Tree modsBefore;
    auto doMount = [&] {
        if (where == "mods" || where.startsWith("over")) {
            mount = std::make_unique<ScopedMount>(QStringList { "-t", "tmpfs", "-o", "size=4m", "tmpfs" }, mountPoint);
            if (mount->ok)
                populate(sandbox.mods(), oldMods);
        } else {
            const QString source = where == "file" ? shared.filePath("library.jar") : shared.path();
            mount = std::make_unique<ScopedMount>(QStringList { "--bind", source }, mountPoint);
        }
        if (mount->ok)
            modsBefore = snapshot(sandbox.mods());
        return mount->ok;
    };
    if (!duringDownload && !doMount())
        SKIP_TEST("mount is not possible here");
    const Tree sharedBefore = snapshot(shared.path());

    DialogDriver driver;
    MainWindow window;
    const WindowDriver player(window);
    player.setUrl(duringDownload ? slowPack(1200).toString() : http->url("/files/good.zip").toString());
    if (duringDownload) {
        QVERIFY(player.pressAndWaitForTransfer());
        if (!doMount())
            SKIP_TEST("mount is not possible here");
        QVERIFY(QTest::qWaitFor([&] { return player.finished(); }, 30000));
    } else {
        QVERIFY(player.pressAndSettle(driver));
        QVERIFY(player.inPreInstallMode());
    }
    const Tree modsAfter = snapshot(sandbox.mods());
    const Tree sharedAfter = snapshot(shared.path());
    mount.reset();

    QCOMPARE(driver.titles(), (QStringList { Confirm, "Install failed" }));
    const QString text = driver.boxes.last().text;
    QVERIFY2(text.contains(mountPoint + " is a mount point"), qPrintable(text));
    QVERIFY2(text.contains("Unmount it"), qPrintable(text));
    QVERIFY(text.endsWith(Unchanged));
    QCOMPARE(sharedAfter, sharedBefore);
    QCOMPARE(snapshot(shared.path()), sharedBefore);
    QCOMPARE(modsAfter, modsBefore);
    QCOMPARE(leftovers(sandbox.minecraft()), QStringList());
    QVERIFY(!QFile::exists(sandbox.archive()));
}

// Without the kernel's list of mounts a mount below a folder nobody may read
// cannot be told: the installation stops, and says why, before it changes
// anything.
void SafetyTest::mountListUnreadable()
{
    if (!isRoot())
        SKIP_TEST("a mount namespace of its own needs root");
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer's runtime reads /proc/self/maps before main(): the
    // installer cannot start without /proc in that build.
    SKIP_TEST("the sanitizer build cannot start without /proc");
#endif
    // /proc hidden under an empty file system, in the run's own mount namespace.
    const QStringList hideProc { "unshare", "--mount", "--propagation", "private", "sh", "-c",
        "mount -t tmpfs none /proc && exec \"$0\" \"$@\"" };
    if (QProcess::execute(hideProc.first(), hideProc.mid(1) + QStringList { "test", "!", "-e", "/proc/self" }) != 0)
        SKIP_TEST("/proc cannot be hidden in a mount namespace here");

    Sandbox sandbox;
    populate(sandbox.mods(), oldMods);
    const Tree homeBefore = snapshot(sandbox.home);
    ChildOptions options;
    options.url = QUrl::fromLocalFile(served.filePath("good.zip")).toString();
    options.home = sandbox.home;
    options.through = hideProc;
    ChildRun run;
    QVERIFY(run.start(options));
    QVERIFY(run.finish());
    const ChildInstall result = run.result();

    QCOMPARE(result.outcome, QStringLiteral("Install failed"));
    const QString text = result.boxes.last();
    QVERIFY2(text.startsWith(
                 "Install failed: The installer could not read /proc/self/mountinfo, the system's list of mounts (No "
                 "such file or directory), so it cannot tell whether another disk or a shared folder is "
                 "mounted inside your mods folder "
                 + sandbox.mods() + "."),
        qPrintable(text));
    QVERIFY2(text.contains("Make sure /proc is mounted"), qPrintable(text));
    QVERIFY2(text.endsWith(Unchanged), qPrintable(text));
    QCOMPARE(snapshot(sandbox.home), homeBefore);
}

// An old file that cannot be removed: the new mods go in, the player is told
// which old path stays, and later runs are not blocked by it.
void SafetyTest::oldFilesThatCannotGo()
{
    Sandbox sandbox;
    Tree old = oldMods;
    old["old-lib/stuck.jar"] = "immutable";
    populate(sandbox.mods(), old);
    const QString stuck = sandbox.mods() + "/old-lib/stuck.jar";
    if (!chattr("+i", stuck))
        SKIP_TEST("chattr +i is not supported here (needs root and a file system with attributes)");
    // Whatever the test's outcome, its folder must be removable afterwards.
    struct Unfreeze
    {
        QString tree;
        ~Unfreeze()
        {
            QProcess::execute(QStringLiteral("chattr"), { QStringLiteral("-R"), QStringLiteral("-i"), tree });
        }
    } unfreeze { sandbox.minecraft() };

    DialogDriver driver;
    {
        MainWindow window;
        const WindowDriver player(window);
        player.setUrl(http->url("/files/good.zip").toString());
        QVERIFY(player.pressAndSettle(driver));
    }
    QCOMPARE(driver.titles(), (QStringList { Confirm, "Old mods left behind", "Completed" }));
    const QString text = driver.boxes.at(1).text;
    const QStringList left = leftovers(sandbox.minecraft());
    QCOMPARE(left.size(), 1);
    QVERIFY2(text.startsWith("The new mods are in place"), qPrintable(text));
    QVERIFY2(text.contains(sandbox.minecraft() + "/" + left.first() + "/old-lib/stuck.jar (Operation not permitted)"),
        qPrintable(text));
    // Deleting alone would not do: the mark must go first.
    const QString kept = "'" + sandbox.minecraft() + "/" + left.first() + "'";
    QVERIFY2(text.contains("Some of them are protected from removal (marked immutable or append-only, which lsattr "
                           "shows as i or a, or in a folder that lets only their owner remove them): take the marks "
                           "away and remove that folder (for example: sudo chattr -R -i -a "
                 + kept + "; sudo rm -rf " + kept + ")."),
        qPrintable(text));
    QCOMPARE(snapshot(sandbox.mods()), pack);
    QVERIFY(!QFile::exists(sandbox.archive()));

    // The next update is not blocked by what stays.
    driver.boxes.clear();
    {
        MainWindow window;
        const WindowDriver player(window);
        player.setUrl(http->url("/files/good.zip").toString());
        QVERIFY(player.pressAndSettle(driver));
    }
    QCOMPARE(driver.titles(), (QStringList { Confirm, "Completed" }));
    QCOMPARE(snapshot(sandbox.mods()), pack);

    // Once it can go, the next run removes it.
    QVERIFY(chattr("-i", sandbox.minecraft() + "/" + left.first() + "/old-lib/stuck.jar"));
    driver.boxes.clear();
    {
        MainWindow window;
        const WindowDriver player(window);
        player.setUrl(http->url("/files/good.zip").toString());
        QVERIFY(player.pressAndSettle(driver));
    }
    QCOMPARE(driver.titles(), (QStringList { Confirm, "Completed" }));
    QCOMPARE(leftovers(sandbox.minecraft()), QStringList());
    QCOMPARE(snapshot(sandbox.mods()), pack);
}

// A pack that expands beyond the free space is refused before the extraction
// could fill the disk.
void SafetyTest::packThatDoesNotFitTheDisk_data()
{
    QTest::addColumn<QString>("pack");
    // A tmpfs's mount options, or "ext4 N": ext4 of 1 KiB blocks filled to
    // N KiB free.
    QTest::addColumn<QString>("mountOptions");
    QTest::addColumn<bool>("throughALink"); // .minecraft a link to a folder on that disk
    QTest::addColumn<QStringList>("phrases"); // "MC" stands for the Minecraft folder

    QTest::newRow("larger than the free space")
        << "zeros.zip"
        << "size=8m" << false
        << QStringList { "The modpack takes 67.1 MB once extracted, but the disk that holds MC/ has only",
               "Free up at least" };
    QTest::newRow("more files than free inodes")
        << "many.zip"
        << "size=8m,nr_inodes=200" << false
        << QStringList { "The modpack holds 303 files and folders, but the disk that holds MC/ has room for only",
               "inodes", "Delete files you do not need on that disk" };
    // 309 inodes: the disk's root, the old mods' four and one for each of the
    // pack's 303 entries and one more; the folder unzip extracts into and the
    // installer's record of it take the rest.
    QTest::newRow("free inodes for the pack alone")
        << "many.zip"
        << "size=8m,nr_inodes=309" << false
        << QStringList { "The modpack holds 303 files and folders, but the disk that holds MC/ has room for only",
               "inodes", "Delete files you do not need on that disk" };
    // The disk's root and the old mods' four: the one file finds no inode
    // beside the installer's two.
    QTest::newRow("one file and no inode to spare")
        << "zeros.zip"
        << "size=8m,nr_inodes=7" << false
        << QStringList { "The modpack holds 1 file, but the disk that holds MC/ has room for no more: " };
    // 1,500 files of 10 bytes: 15 kB of data, 6 MB in 4 kB blocks.
    QTest::newRow("small files that take whole blocks")
        << "tiny.zip"
        << "size=4m" << false
        << QStringList { "The modpack takes 6.21 MB once extracted (15 kB of data in 1515 files and folders; that "
                         "disk stores each file in whole blocks of 4096 bytes), but the disk that holds MC/",
               "Free up at least" };
    // The pack's 300 files take 300 KiB there, and its three folders of 100
    // entries 4 KiB each, not one block: a guess of one block a folder let
    // it start and fill the disk.
    QTest::newRow("folders of many entries in 1 KiB blocks")
        << "many.zip"
        << "ext4 310" << false
        << QStringList { "The modpack takes 325 kB once extracted (300 bytes of data in 303 files and folders; that "
                         "disk stores each file in whole blocks of 1024 bytes), but the disk that holds MC/ has only",
               "Free up at least" };
    // The free space is the disk's the link leads to, not the link's own.
    QTest::newRow("through a link to another disk")
        << "zeros.zip"
        << "size=8m" << true
        << QStringList { "The modpack takes 67.1 MB once extracted, but the disk that holds MC/ has only 8.3" };
}

// A pack that cannot fit is refused before the extraction could fill the disk.
void SafetyTest::packThatDoesNotFitTheDisk()
{
    QFETCH(QString, pack);
    QFETCH(QString, mountOptions);
    QFETCH(bool, throughALink);
    QFETCH(QStringList, phrases);
    if (!isRoot())
        SKIP_TEST("mounting needs root");
    Sandbox sandbox;
    const QString diskFolder = throughALink ? sandbox.root() + "/other-disk" : sandbox.minecraft();
    QDir().mkpath(diskFolder);
    const bool ext4 = mountOptions.startsWith("ext4 ");
    const QString image = sandbox.root() + "/disk.img";
    if (ext4) {
        QFile file(image);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.resize(3 << 20));
        file.close();
        QProcess mkfs;
        mkfs.start("mkfs.ext4", { "-q", "-F", "-b", "1024", "-m", "0", image });
        if (!mkfs.waitForFinished(30000) || mkfs.exitCode() != 0)
            SKIP_TEST("mkfs.ext4 cannot make a disk here");
    }
    const ScopedMount disk(
        ext4 ? QStringList { "-o", "loop", image } : QStringList { "-t", "tmpfs", "-o", mountOptions, "tmpfs" },
        diskFolder);
    if (!disk.ok)
        SKIP_TEST("the small disk cannot be mounted here");
    if (throughALink)
        QVERIFY(QFile::link(diskFolder, sandbox.minecraft()));
    populate(sandbox.mods(), oldMods);
    if (ext4) {
        // The rest of the disk taken by a file of the player's.
        struct statvfs disk
        {
        };
        QVERIFY(::statvfs(QFile::encodeName(diskFolder).constData(), &disk) == 0);
        const qint64 toTake = qint64(disk.f_bavail) * qint64(disk.f_frsize) - mountOptions.mid(5).toLongLong() * 1024;
        QVERIFY(toTake > 0);
        const int fd = ::open(QFile::encodeName(diskFolder + "/taken").constData(), O_WRONLY | O_CREAT, 0644);
        QVERIFY(fd >= 0);
        QCOMPARE(::posix_fallocate(fd, 0, toTake), 0);
        QCOMPARE(::close(fd), 0);
        ::sync();
    }
    const Tree before = snapshot(diskFolder);

    DialogDriver driver;
    MainWindow window;
    const WindowDriver player(window);
    player.setUrl(http->url("/files/" + pack).toString());
    QVERIFY(player.pressAndSettle(driver));

    QCOMPARE(driver.titles(), (QStringList { Confirm, "Install failed" }));
    const QString text = driver.boxes.last().text;
    for (QString phrase : phrases) {
        phrase.replace("MC", sandbox.minecraft());
        QVERIFY2(text.contains(phrase), qPrintable(QStringLiteral("\"%1\" not in: %2").arg(phrase, text)));
    }
    QVERIFY(text.endsWith(Unchanged));
    // Nothing was extracted: the disk holds what it held.
    QCOMPARE(snapshot(diskFolder), before);
    QVERIFY(!QFile::exists(sandbox.archive()));
}

// XFS keeps room ahead of a file being written, as much again as it holds,
// while it is open, and the archive stays open until it is removed: counted
// as taken, that room refused a pack the disk holds beside its archive.
void SafetyTest::packThatFitsBesideItsArchiveOnXfs()
{
    if (!isRoot())
        SKIP_TEST("mounting needs root");
    Sandbox sandbox;
    const QString image = sandbox.root() + "/xfs.img";
    {
        QFile file(image);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.resize(320 << 20));
    }
    QProcess mkfs;
    mkfs.start("mkfs.xfs", { "-q", "-f", image });
    if (!mkfs.waitForFinished(60000) || mkfs.exitCode() != 0)
        SKIP_TEST("mkfs.xfs cannot make a disk here");
    const ScopedMount disk({ "-o", "loop", image }, sandbox.home);
    if (!disk.ok)
        SKIP_TEST("an XFS image cannot be mounted here");
    populate(sandbox.mods(), oldMods);

    // 24 MiB that do not compress, stored: the archive and the pack take
    // 24 MiB each, and the disk is left 52 MiB to hold both.
    QTemporaryDir content;
    {
        QFile file(content.filePath("large.jar"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        QRandomGenerator random(26);
        QByteArray block(1 << 20, Qt::Uninitialized);
        for (int i = 0; i < 24; ++i) {
            random.fillRange(reinterpret_cast<quint32 *>(block.data()), block.size() / 4);
            QVERIFY(file.write(block) == block.size());
        }
    }
    const QString packPath = served.filePath("xfs-fits.zip");
    QFile::remove(packPath);
    QCOMPARE(QProcess::execute("zip", { "-q", "-0", "-j", packPath, content.filePath("large.jar") }), 0);
    {
        struct statvfs free
        {
        };
        QCOMPARE(::statvfs(QFile::encodeName(sandbox.home).constData(), &free), 0);
        const qint64 toTake = qint64(free.f_bavail) * qint64(free.f_frsize) - (52 << 20);
        QVERIFY(toTake > 0);
        const int fd = ::open(QFile::encodeName(sandbox.home + "/taken").constData(), O_WRONLY | O_CREAT, 0644);
        QVERIFY(fd >= 0);
        QCOMPARE(::posix_fallocate(fd, 0, toTake), 0);
        QCOMPARE(::close(fd), 0);
    }

    DialogDriver driver;
    MainWindow window;
    const WindowDriver player(window);
    player.setUrl(http->url("/files/xfs-fits.zip").toString());
    QVERIFY(player.pressAndSettle(driver));

    QVERIFY2(driver.titles() == (QStringList { Confirm, "Completed" }), qPrintable(driver.boxes.last().text));
    QCOMPARE(snapshot(sandbox.mods()).keys(), QStringList { "large.jar" });
    QCOMPARE(QFileInfo(sandbox.mods() + "/large.jar").size(), qint64(24 << 20));
    QCOMPARE(leftovers(sandbox.minecraft()), QStringList());
    QVERIFY(!QFile::exists(sandbox.archive()));
    QFile::remove(packPath);
}

// A pack installed again mostly finds its files in the old mods, and the new
// tree takes them as second names: a disk that holds the pack once has room
// for the update, and only what it brings anew is counted against the disk.
void SafetyTest::packTheOldModsMostlyHold_data()
{
    QTest::addColumn<int>("changed"); // of the pack's 8 files of 2 MiB
    QTest::addColumn<bool>("fits"); // in the 9 MiB left free

    QTest::newRow("the same pack again") << 0 << true;
    QTest::newRow("two files new") << 2 << true;
    QTest::newRow("six files new") << 6 << false;
}

void SafetyTest::packTheOldModsMostlyHold()
{
    QFETCH(int, changed);
    QFETCH(bool, fits);
    if (!isRoot())
        SKIP_TEST("mounting needs root");
    if (PartsLimits::defaultPartsConcurrency() < 2)
        SKIP_TEST("one core extracts with the one command, which takes no file from the old mods");
    Sandbox sandbox;
    QDir().mkpath(sandbox.minecraft());
    const ScopedMount disk({ "-t", "tmpfs", "-o", "size=48m", "tmpfs" }, sandbox.minecraft());
    if (!disk.ok)
        SKIP_TEST("a tmpfs cannot be mounted here");

    // Data that does not compress, stored, so that each file takes its 2 MiB
    // on the disk and in the archive.
    QTemporaryDir content;
    QRandomGenerator random(uint(29 + changed));
    const auto writeJar = [&](int i) {
        QFile file(content.filePath(QStringLiteral("mod-%1.jar").arg(i)));
        QByteArray data(2 << 20, Qt::Uninitialized);
        random.fillRange(reinterpret_cast<quint32 *>(data.data()), data.size() / 4);
        return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
    };
    QStringList files;
    for (int i = 0; i < 8; ++i) {
        QVERIFY(writeJar(i));
        files << content.filePath(QStringLiteral("mod-%1.jar").arg(i));
    }
    const QString first = served.filePath("held-first.zip");
    const QString update = served.filePath("held-update.zip");
    QFile::remove(first);
    QFile::remove(update);
    QCOMPARE(QProcess::execute("zip", QStringList { "-q", "-0", "-j", first } + files), 0);
    // The new files a day later: written within the second, they would show
    // the old ones' size and time, and only their bytes would tell.
    for (int i = 0; i < changed; ++i) {
        QVERIFY(writeJar(i));
        QFile file(files.at(i));
        QVERIFY(file.open(QIODevice::ReadWrite)
            && file.setFileTime(QDateTime::currentDateTime().addDays(1), QFileDevice::FileModificationTime));
    }
    QCOMPARE(QProcess::execute("zip", QStringList { "-q", "-0", "-j", update } + files), 0);
    QTemporaryDir expected;
    QCOMPARE(QProcess::execute("unzip", { "-q", update, "-d", expected.path() }), 0);

    DialogDriver driver;
    const auto install = [&](const QString &name) {
        driver.boxes.clear();
        MainWindow window;
        const WindowDriver player(window);
        player.setUrl(http->url("/files/" + name).toString());
        return player.pressAndSettle(driver);
    };
    QVERIFY(install("held-first.zip"));
    QVERIFY2(driver.titles() == (QStringList { Confirm, "Completed" }), qPrintable(driver.boxes.last().text));
    const Tree installed = snapshot(sandbox.mods());

    // The rest of the disk taken by a file of the player's, 9 MiB left.
    {
        struct statvfs free
        {
        };
        QCOMPARE(::statvfs(QFile::encodeName(sandbox.minecraft()).constData(), &free), 0);
        const qint64 toTake = qint64(free.f_bavail) * qint64(free.f_frsize) - (9 << 20);
        QVERIFY(toTake > 0);
        const int fd = ::open(QFile::encodeName(sandbox.minecraft() + "/taken").constData(), O_WRONLY | O_CREAT, 0644);
        QVERIFY(fd >= 0);
        QCOMPARE(::posix_fallocate(fd, 0, toTake), 0);
        QCOMPARE(::close(fd), 0);
    }

    QVERIFY(install("held-update.zip"));
    const QString text = driver.boxes.last().text;
    if (fits) {
        QVERIFY2(driver.titles() == (QStringList { Confirm, "Completed" }), qPrintable(text));
        QCOMPARE(snapshot(sandbox.mods()), snapshot(expected.path()));
    } else {
        QVERIFY2(driver.titles() == (QStringList { Confirm, "Install failed" }), qPrintable(text));
        const QString phrase = QStringLiteral("The modpack takes 16.8 MB once extracted. 4.19 MB of it are files "
                                              "your mods already hold, which stay as they are, but the disk that "
                                              "holds %1/ has only 9.44 MB free for the other 12.6 MB. Free up at "
                                              "least 3.15 MB on it, ")
                                   .arg(sandbox.minecraft());
        QVERIFY2(text.startsWith(phrase), qPrintable(text));
        QVERIFY(text.endsWith(Unchanged));
        QCOMPARE(snapshot(sandbox.mods()), installed);
    }
    QCOMPARE(leftovers(sandbox.minecraft()), QStringList());
    QVERIFY(!QFile::exists(sandbox.archive()));
    QFile::remove(first);
    QFile::remove(update);
}

// The installation goes where the player said Yes to, from the URL shown
// then, whatever the settings are pointed at during the download.
void SafetyTest::confirmedLocationIsUsed()
{
    Sandbox sandbox;
    populate(sandbox.mods(), oldMods);
    QTemporaryDir other;
    const Tree otherMods { { "mods/other-instance.jar", "not confirmed" } };
    populate(other.path(), otherMods);
    const Tree otherBefore = snapshot(other.path());

    DialogDriver driver;
    int choosers = 0;
    driver.onFileDialog = [&](QFileDialog *chooser) {
        ++choosers;
        // Typed into the name field: independent of where the focus is.
        chooser->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"))->setText(other.path());
        static_cast<QDialog *>(chooser)->accept();
    };
    MainWindow window;
    const WindowDriver player(window);
    player.setUrl(slowPack(1500).toString());
    QVERIFY(player.pressAndWaitForTransfer());

    // While it runs, the settings cannot be changed from the window...
    auto *const path = player.pathButton();
    QVERIFY(!path->isEnabled());
    QVERIFY(!player.urlEdit()->isEnabled());
    QTest::mouseClick(path, Qt::LeftButton);
    QTest::qWait(100);
    QCOMPARE(choosers, 0);
    // ...and a change that reaches the window anyway does not redirect it.
    QVERIFY(QMetaObject::invokeMethod(&window, "on_changeInstallPathButton_clicked"));
    QCOMPARE(choosers, 1);
    player.setUrl(http->url("/files/truncated.zip").toString());

    QVERIFY(QTest::qWaitFor([&] { return player.finished(); }, 30000));
    QCOMPARE(driver.titles(), (QStringList { Confirm, "Completed" }));
    QCOMPARE(snapshot(sandbox.mods()), pack);
    QCOMPARE(snapshot(other.path()), otherBefore);
    QVERIFY(path->isEnabled());
}

void SafetyTest::urlWithBlanks_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("enter"); // Enter pressed in the edit after the text
    QTest::addColumn<QString>("requested");
    QTest::addColumn<QString>("title");

    const QString url = http->url("/files/good.zip").toString();
    QTest::newRow("Enter pressed after the URL") << url << true << "/files/good.zip"
                                                 << "Completed";
    QTest::newRow("pasted with trailing spaces") << url + "   " << false << "/files/good.zip"
                                                 << "Completed";
    QTest::newRow("leading blanks, a tab and a line break") << " \t" + url + "\n"
                                                            << false << "/files/good.zip"
                                                            << "Completed";
    // White space inside is part of what was typed.
    QTest::newRow("a blank inside stays")
        << http->url("/files/").toString() + "go od.zip" << true << "/files/go%20od.zip"
        << "Error";
}

void SafetyTest::urlWithBlanks()
{
    QFETCH(QString, text);
    QFETCH(bool, enter);
    QFETCH(QString, requested);
    QFETCH(QString, title);

    Sandbox sandbox;
    populate(sandbox.mods(), oldMods);
    const Tree modsBefore = snapshot(sandbox.mods());
    DialogDriver driver;
    MainWindow window;
    const WindowDriver player(window);
    auto *edit = player.urlEdit();
    edit->setPlainText(text);
    if (enter) {
        edit->moveCursor(QTextCursor::End);
        QTest::keyClick(edit, Qt::Key_Return);
        QVERIFY(edit->toPlainText().endsWith(QLatin1Char('\n')));
    }
    const qsizetype before = http->requests().size();
    QVERIFY(player.pressAndSettle(driver));

    QCOMPARE(driver.titles(), (QStringList { Confirm, title }));
    // The confirmation shows the URL without the blanks around it.
    QVERIFY2(driver.boxes.first().text.contains("Grab mods.zip from: " + text.trimmed() + "\n"),
        qPrintable(driver.boxes.first().text));
    QCOMPARE(http->requests().mid(before), QStringList { requested });
    QCOMPARE(snapshot(sandbox.mods()), title == "Completed" ? pack : modsBefore);
}

QTEST_MAIN(SafetyTest)
#include "tst_safety.moc"
