// The installation from an archive already at the download path: the real
// unzip, real archives, real directories, every box answered and recorded.

#include "archivedirectory.h"
#include "dialogdriver.h"
#include "mainwindow.h"
#include "modsinstallation.h"
#include "modsswap.h"
#include "ownershiprecord.h"
#include "sandbox.h"
#include "testserver.h"
#include "windowdriver.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QMap>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

QStringList debugLines;

void collectDebug(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (type == QtDebugMsg)
        debugLines << message;
}

// Writes down an object as a killed run leaves it recorded, in the folder
// that holds it: its name, its role and its identity. The old mods of a swap
// are recorded under their own name and by the Swap entry of the staging
// folder whose place they are giving up.
bool recordAsMade(const QString &path, Role role)
{
    const std::string file = QFile::encodeName(path).toStdString();
    const std::optional<Identity> identity = identityAt(AT_FDCWD, file.c_str());
    OwnershipRecord record(QFile::encodeName(QFileInfo(path).path()).toStdString());
    return identity && record.put({ role, QFile::encodeName(QFileInfo(path).fileName()).toStdString(), identity }).ok();
}

// What a reboot or a remount does to a killed run's record: the disk comes
// back under another device number (btrfs, an overlay and FUSE file systems
// are numbered as they are mounted, an NVMe partition as it is found at
// boot), its objects as they were. Without birth times where the disk gives
// none, as FUSE file systems do.
bool remountRecorded(const QString &folder, bool birthTimes)
{
    OwnershipRecord record(QFile::encodeName(folder).toStdString());
    std::vector<RecordEntry> entries;
    if (!record.read(entries).ok() || entries.empty())
        return false;
    for (RecordEntry &entry : entries) {
        if (entry.identity) {
            entry.identity->device = ::makedev(::major(entry.identity->device) + 7, ::minor(entry.identity->device));
            entry.identity->hasBirth = entry.identity->hasBirth && birthTimes;
        }
    }
    return record.change(entries, {}).ok();
}

bool recordSwap(const QString &staging, const QString &old, SwapMethod method)
{
    std::optional<Identity> identity = identityAt(AT_FDCWD, QFile::encodeName(old).constData());
    // A folder emptied in place in an overlay changes its birth time.
    if (identity && method == SwapMethod::InPlace)
        identity->hasBirth = false;
    OwnershipRecord record(QFile::encodeName(QFileInfo(staging).path()).toStdString());
    return identity
        && record.put({ Role::Swap, QFile::encodeName(QFileInfo(staging).fileName()).toStdString(), identity, method })
               .ok();
}

bool chattr(const QString &flag, const QString &path)
{
    return QProcess::execute(QStringLiteral("chattr"), { flag, path }) == 0;
}

// While it lives, this thread's root reads, searches and writes only what a
// file's modes let its owner (root owns the test's files): what an ordinary
// user meets. Its effective capabilities come back when it goes.
class WithoutModeOverride
{
public:
    WithoutModeOverride()
    {
        ok = ::syscall(SYS_capget, &header, saved) == 0;
        __user_cap_data_struct lowered[2] = { saved[0], saved[1] };
        lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        ok = ok && ::syscall(SYS_capset, &header, lowered) == 0;
    }
    ~WithoutModeOverride()
    {
        if (ok)
            ::syscall(SYS_capset, &header, saved);
    }
    WithoutModeOverride(const WithoutModeOverride &) = delete;
    WithoutModeOverride &operator=(const WithoutModeOverride &) = delete;
    bool ok = false;

private:
    __user_cap_header_struct header { _LINUX_CAPABILITY_VERSION_3, 0 };
    __user_cap_data_struct saved[2] {};
};

// While it lives, every exchange of two paths fails with Error.
template <int Error> class ExchangeFailsWith
{
public:
    ExchangeFailsWith()
        : before(exchangePaths)
    {
        exchangePaths = [](const char *, const char *) {
            errno = Error;
            return -1;
        };
    }
    ~ExchangeFailsWith()
    {
        exchangePaths = before;
    }
    ExchangeFailsWith(const ExchangeFailsWith &) = delete;
    ExchangeFailsWith &operator=(const ExchangeFailsWith &) = delete;

private:
    ExchangePathsFunction before;
};

// A mods folder that cannot be moved, as in an overlay's lower layer.
using ExchangeCrossesDevices = ExchangeFailsWith<EXDEV>;
// A file system that cannot exchange two paths at all.
using NoExchange = ExchangeFailsWith<EINVAL>;

} // namespace

class InstallTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void goodArchives_data();
    void goodArchives();
    void packsWithAComment_data();
    void packsWithAComment();
    void namesBeyondAscii_data();
    void namesBeyondAscii();
    void nameWrittenOtherwiseIsRefused();
    void badArchives_data();
    void badArchives();
    void environmentFaults_data();
    void environmentFaults();
    void unzipNotToTrust_data();
    void unzipNotToTrust();
    void archiveThatCannotBeRemoved();
    void whatAKilledRunLeft_data();
    void whatAKilledRunLeft();
    void modsInAnOverlaysLowerLayer_data();
    void modsInAnOverlaysLowerLayer();
    void modsInAnOverlaysLowerLayerWithoutExchange();
    void oldModsOfAFinishedSwap_data();
    void oldModsOfAFinishedSwap();
    void modsMadeSinceAKilledSwap_data();
    void modsMadeSinceAKilledSwap();
    void oldModsCopiedWholeBeforeEmptying();
    void recordWritesAKilledRunLeft_data();
    void recordWritesAKilledRunLeft();
    void samePackAgain_data();
    void samePackAgain();

private:
    QString archive(const QString &name) const
    {
        return archives.filePath(name);
    }

    QTemporaryDir archives;
    QTemporaryDir outsideDir;
    QTemporaryDir referenceDir;
    Tree pack;
    const Tree oldMods { { "old-mod.jar", "old bytes" }, { "old-lib/dependency.jar", "dependency" },
        { "old-config/options.txt", "keep me?" } };
};

void InstallTest::initTestCase()
{
    QVERIFY(archives.isValid());
    QVERIFY(runSupportScript(QStringLiteral("makearchives.py"), { archives.path(), outsideDir.path() }));
    QVERIFY(runSupportScript(
        QStringLiteral("makepartscases.py"), { "bomb", archive(QStringLiteral("bomb.zip")), "8", "16" }));
    QVERIFY(runSupportScript(QStringLiteral("makeunzipcases.py"),
        { "zeros", archive(QStringLiteral("grows.zip")), QString::number(1 << 20), "1000" }));
    QCOMPARE(
        QProcess::execute(QStringLiteral("unzip"),
            { QStringLiteral("-q"), archive(QStringLiteral("good.zip")), QStringLiteral("-d"), referenceDir.path() }),
        0);
    pack = snapshot(referenceDir.path());
    QVERIFY(pack.contains("libs/cloth-config.jar"));
    qInstallMessageHandler(collectDebug);
}

void InstallTest::init()
{
    debugLines.clear();
}

void InstallTest::goodArchives_data()
{
    QTest::addColumn<QString>("homeName");
    QTest::addColumn<QString>("before"); // what stands at the mods path

    QTest::newRow("first install") << "player"
                                   << "nothing";
    QTest::newRow("full mods folder") << "player"
                                      << "folder";
    QTest::newRow("mods is a link") << "player"
                                    << "link";
    QTest::newRow("special characters") << "pl ayer \"q\" 'x' $(touch pwned) -d ü☃"
                                        << "folder";
    QTest::newRow("relative home with leading dash") << "-player"
                                                     << "folder";
}

void InstallTest::goodArchives()
{
    QFETCH(QString, homeName);
    QFETCH(QString, before);

    QTemporaryDir cwd;
    const QString savedCwd = QDir::currentPath();
    QDir::setCurrent(cwd.path());
    const bool relative = homeName.startsWith(QLatin1Char('-'));
    Sandbox sandbox(relative ? QString() : homeName);
    if (relative) {
        // HOME relative to the working directory, starting with "-".
        sandbox.home = homeName;
        qputenv("HOME", homeName.toUtf8());
        QDir().mkpath(homeName);
    }
    QDir().mkpath(sandbox.minecraft());
    const QString linked = sandbox.home + QStringLiteral("/elsewhere");
    if (before == "folder") {
        populate(sandbox.mods(), oldMods);
    } else if (before == "link") {
        populate(linked, oldMods);
        QVERIFY(QFile::link(QDir(linked).absolutePath(), sandbox.mods()));
    }
    const Tree linkedBefore = snapshot(linked);
    QVERIFY(QFile::copy(archive(QStringLiteral("good.zip")), sandbox.archive()));

    DialogDriver driver;
    {
        MainWindow window;
        const WindowDriver player(window);
        window.Install();

        QCOMPARE(driver.titles(), QStringList { "Completed" });
        QCOMPARE(driver.boxes.first().text,
            QStringLiteral("The installer has successfully finished. You may now close the installer and "
                           "launch Minecraft!"));
        QVERIFY2(player.inPostInstallMode(), qPrintable(player.buttons()));
        // The label keeps the install location although modsDir gained "mods".
        QCOMPARE(player.installLocation()->text(), sandbox.home + QStringLiteral("/.minecraft/"));
    }
    QVERIFY(!QFileInfo(sandbox.mods()).isSymLink());
    QCOMPARE(snapshot(sandbox.mods()), pack);
    QVERIFY(!QFile::exists(sandbox.archive()));
    QCOMPARE(leftovers(sandbox.minecraft()), QStringList());
    if (before == "link")
        QCOMPARE(snapshot(linked), linkedBefore);
    QVERIFY(!QFile::exists(cwd.filePath(QStringLiteral("pwned"))));
    QVERIFY(!QFile::exists(sandbox.root() + QStringLiteral("/pwned")));

    QCOMPARE(debugLines.size(), 1);
    if (homeName == "player")
        QCOMPARE(debugLines.first(),
            QStringLiteral("DL Loc:  \"%1/mods.zip\"  modsDir:  \"%1/.minecraft/mods\"").arg(sandbox.home));
    QDir::setCurrent(savedCwd);
    if (relative)
        QDir(cwd.filePath(homeName)).removeRecursively();
}

// unzip garbles the UTF-8 names of packs made on Windows; the mods get the
// names the pack holds.
void InstallTest::packsWithAComment_data()
{
    QTest::addColumn<QString>("archiveName");
    QTest::newRow("made on Unix") << "comment-unix.zip";
    // Backslashes too: unzip warns and exits with 1, and the comment's lines
    // must not count as a second warning.
    QTest::newRow("made on Windows") << "comment-windows.zip";
    QTest::newRow("made on Windows, a comment that speaks of a password") << "comment-password.zip";
}

// unzip prints the archive's comment among its lines; it is the publisher's
// text, not a warning of unzip's.
void InstallTest::packsWithAComment()
{
    QFETCH(QString, archiveName);

    Sandbox sandbox;
    populate(sandbox.mods(), oldMods);
    QVERIFY(QFile::copy(archive(archiveName), sandbox.archive()));

    DialogDriver driver;
    MainWindow window;
    window.Install();

    QCOMPARE(driver.titles(), QStringList { "Completed" });
    QCOMPARE(snapshot(sandbox.mods()), pack);
    QVERIFY(!QFile::exists(sandbox.archive()));
}

void InstallTest::namesBeyondAscii_data()
{
    QTest::addColumn<QString>("pack"); // the archive, and its tree beside it as PACK-tree
    QTest::addColumn<QString>("name"); // one name the tree must hold
    QTest::newRow("every entry garbled") << "windows-utf8"
                                         << "config/Größe.json";
    // A folder unzip writes under both names, each holding some of its files.
    QTest::newRow("some entries garbled") << "windows-utf8-mixed"
                                          << "Größe/ünï.jar";
    // Unflagged names in the DOS code page are installed in UTF-8.
    QTest::newRow("names in a DOS code page") << "windows-oem"
                                              << "Größe/options.json";
}

void InstallTest::namesBeyondAscii()
{
    QFETCH(QString, pack);
    QFETCH(QString, name);
    Sandbox sandbox;
    populate(sandbox.mods(), oldMods);
    QVERIFY(QFile::copy(archive(pack + ".zip"), sandbox.archive()));

    DialogDriver driver;
    MainWindow window;
    window.Install();

    QCOMPARE(driver.titles(), QStringList { "Completed" });
    const Tree expected = snapshot(archive(pack + "-tree"));
    QVERIFY(expected.contains(name));
    // Counted apart: a garbled name is no UTF-8, which a snapshot misreads.
    const std::filesystem::path mods(QFile::encodeName(sandbox.mods()).toStdString());
    const auto found = std::distance(
        std::filesystem::recursive_directory_iterator(mods), std::filesystem::recursive_directory_iterator());
    QCOMPARE(qsizetype(found), expected.size());
    QCOMPARE(snapshot(sandbox.mods()), expected);
    QCOMPARE(leftovers(sandbox.minecraft()), QStringList());
}

// A name that unzip wrote otherwise than the installer expects is not
// installed as it stands: the installation stops at it.
void InstallTest::nameWrittenOtherwiseIsRefused()
{
    const QString pack = archive(QStringLiteral("windows-utf8.zip"));
    QTemporaryDir place;
    // QDir cannot name what unzip garbled, so QTemporaryDir would leave it.
    const auto removePlace
        = qScopeGuard([&place] { std::filesystem::remove_all(QFile::encodeName(place.path()).toStdString()); });
    const UnzipRun run = runUnzip({ QStringLiteral("unzip"), { pack, QStringLiteral("-d"), place.path() } });
    QVERIFY2(extractionSucceeded(run), run.output.constData());
    const ArchiveDirectory directory = readArchiveDirectory(pack);
    // As unzip writes it, the one file in config/ has a garbled name, which
    // is no UTF-8 (so QDir cannot name it).
    const std::filesystem::path config(QFile::encodeName(place.filePath(QStringLiteral("config"))).toStdString());
    std::vector<std::filesystem::path> written;
    for (const auto &entry : std::filesystem::directory_iterator(config))
        written.push_back(entry.path());
    QCOMPARE(written.size(), size_t(1));
    QVERIFY(written.front().filename() != "Größe.json");
    std::filesystem::rename(written.front(), config / "written otherwise.json");

    const ExtractionFault wrong = restoreUtf8Names(directory, place.path());
    QVERIFY(wrong);
    QCOMPARE(wrong.name, QStringLiteral("Größe.json"));
    QCOMPARE(wrong.error, ENOENT);
}

void InstallTest::badArchives_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("reason"); // part of the failure text

    QTest::newRow("truncated") << "truncated.zip"
                               << "is not a complete ZIP archive";
    QTest::newRow("empty file") << "empty.zip"
                                << "is empty";
    QTest::newRow("HTML page") << "html.zip"
                               << "is a web page";
    QTest::newRow("corrupt entry") << "corrupt.zip"
                                   << "is damaged";
    QTest::newRow("../ names") << "dotdot.zip"
                               << "whose names lead out of their folder (\"../escaped.txt\"), which unzip changes "
                                  "before it writes them";
    QTest::newRow("absolute name") << "absolute.zip"
                                   << "whose names lead out of their folder (\"/";
    QTest::newRow("link pointing outside") << "symlink.zip"
                                           << "symbolic link (link)";
    QTest::newRow("link under a name unzip garbles") << "link-garbled.zip"
                                                     << "symbolic link (Größe)";
    QTest::newRow("two entries for one name beyond ASCII") << "same-name-twice.zip"
                                                           << "two entries that come to the same name, \"café.jar\"";
    QTest::newRow("write through a link") << "symlink-write.zip"
                                          << "holds \"link\" both as a file (or a link) and as a folder";
    QTest::newRow("a folder, then a file of its name") << "folder-then-file.zip"
                                                       << "holds \"config\" both as a file (or a link) and as a folder";
    QTest::newRow("duplicate names") << "duplicate.zip"
                                     << "holds the file \"ok.jar\" more than once";
    // As a script's "bsdtar --format zip -cf pack.zip . ok.jar" writes it:
    // unzip drops "./" and empty folders, so both land on one file.
    QTest::newRow("a name again after \"./\"") << "dot-slash-twice.zip"
                                               << "holds the file \"ok.jar\" more than once";
    QTest::newRow("a name again with \"//\"") << "double-slash-twice.zip"
                                              << "holds the file \"libs/ok.jar\" more than once";
    QTest::newRow("a name again as \".\", which unzip writes as \"_\"") << "dot-as-underscore.zip"
                                                                        << "holds the file \"config/_\" more than once";
    QTest::newRow("encrypted entry") << "encrypted.zip"
                                     << "is encrypted";
    QTest::newRow("no entries") << "noentries.zip"
                                << "holds no files at all";
    QTest::newRow("folders alone") << "folders-only.zip"
                                   << "holds only folders and no files at all";
    QTest::newRow("a file marked as a disk's label") << "label.zip"
                                                     << "marks one of its files, \"important.jar\" (";
    QTest::newRow("path of 4,208 bytes") << "path-4208.zip"
                                         << "whose path is too long to be extracted";
    QTest::newRow("file name unzip cuts to fit") << "path-cut.zip"
                                                 << "whose path is too long to be extracted";
    // 8 entries of 16 MiB in one deflate stream of 340 KB, each sound on
    // its own: enough work to go in parts, one entry a part.
    QTest::newRow("entries whose data overlap") << "bomb.zip"
                                                << "its entries overlap, as in archives built to expand far";
    // 1 MiB of zeros that the headers declare as 1,000 bytes, CRC-32 and all
    // sound: unzip writes the whole MiB and exits with 0.
    QTest::newRow("an entry that grows past its declared size")
        << "grows.zip"
        << "grow larger as they are extracted than the downloaded archive";
}

void InstallTest::badArchives()
{
    QFETCH(QString, name);
    QFETCH(QString, reason);

    Sandbox sandbox;
    populate(sandbox.mods(), oldMods);
    QVERIFY(QFile::copy(archive(name), sandbox.archive()));
    const Tree outsideBefore = snapshot(outsideDir.path());
    Tree homeBefore = snapshot(sandbox.home);
    homeBefore.remove("mods.zip");

    DialogDriver driver;
    MainWindow window;
    const WindowDriver player(window);
    window.Install();

    QCOMPARE(driver.titles(), QStringList { "Install failed" });
    QCOMPARE(driver.boxes.first().icon, QMessageBox::Critical);
    QVERIFY2(driver.boxes.first().text.contains(reason), qPrintable(driver.boxes.first().text));
    QVERIFY(driver.boxes.first().text.endsWith("Your mods have not been changed."));
    QVERIFY2(player.inPostInstallMode(), qPrintable(player.buttons()));
    // The whole home, old mods byte for byte, is as it was; the archive is gone.
    QCOMPARE(snapshot(sandbox.home), homeBefore);
    QCOMPARE(snapshot(outsideDir.path()), outsideBefore);
    QCOMPARE(debugLines.size(), 1);
}

void InstallTest::environmentFaults_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("reason");

    QTest::newRow("unzip missing") << "no unzip"
                                   << "\"unzip\", which extracts the modpack, could not be started";
    QTest::newRow("file at the mods path") << "mods is a file"
                                           << "/.minecraft/mods is not a folder";
    QTest::newRow("link to a file at the mods path") << "mods links to a file"
                                                     << "/.minecraft/mods is not a folder";
    // A shared mods folder on a disk that is not mounted: the link is to be
    // mended, not moved away.
    QTest::newRow("link to a folder that is not there") << "mods links to nothing"
                                                        << "/.minecraft/mods is a link to ../shared/mods, which does "
                                                           "not exist";
    QTest::newRow("no Minecraft folder") << "no install location"
                                         << "/.minecraft/ does not exist";
    QTest::newRow("read-only Minecraft folder") << "immutable install location"
                                                << "Operation not permitted";
}

void InstallTest::environmentFaults()
{
    QFETCH(QString, fault);
    QFETCH(QString, reason);

    Sandbox sandbox;
    QDir().mkpath(sandbox.minecraft());
    QTemporaryDir emptyPath;
    ScopedEnvironment environment;
    if (fault == "no unzip") {
        populate(sandbox.mods(), oldMods);
        environment.set("PATH", emptyPath.path().toUtf8());
    } else if (fault == "mods is a file") {
        populate(sandbox.minecraft(), { { "mods", "not a folder" } });
    } else if (fault == "mods links to a file") {
        populate(sandbox.home, { { "target.txt", "a file" } });
        QVERIFY(QFile::link(sandbox.home + "/target.txt", sandbox.mods()));
    } else if (fault == "mods links to nothing") {
        QVERIFY(QFile::link(QStringLiteral("../shared/mods"), sandbox.mods()));
    } else if (fault == "no install location") {
        QDir(sandbox.minecraft()).removeRecursively();
    } else if (fault == "immutable install location") {
        populate(sandbox.mods(), oldMods);
        if (!chattr(QStringLiteral("+i"), sandbox.minecraft()))
            SKIP_TEST("chattr +i is not supported here (needs root and a file system with attributes)");
    }
    QVERIFY(QFile::copy(archive(QStringLiteral("good.zip")), sandbox.archive()));
    Tree homeBefore = snapshot(sandbox.home);
    homeBefore.remove("mods.zip");

    DialogDriver driver;
    MainWindow window;
    const WindowDriver player(window);
    window.Install();
    if (fault == "immutable install location")
        chattr(QStringLiteral("-i"), sandbox.minecraft());

    QCOMPARE(driver.titles(), QStringList { "Install failed" });
    QVERIFY2(driver.boxes.first().text.contains(reason), qPrintable(driver.boxes.first().text));
    QVERIFY2(player.inPostInstallMode(), qPrintable(player.buttons()));
    QCOMPARE(snapshot(sandbox.home), homeBefore);
}

void InstallTest::unzipNotToTrust_data()
{
    QTest::addColumn<QString>("path"); // PATH before the system's; "HERE" is the stand-in's folder
    QTest::addColumn<QString>("script"); // the stand-in unzip's body
    QTest::addColumn<bool>("installed"); // by the system's unzip

    // Another program first on PATH, which ends with 0 and writes less than
    // the archive holds: the mods would lose the rest.
    QTest::newRow("one that writes nothing") << "HERE"
                                             << "exit 0" << false;
    QTest::newRow("one that writes a file of its own")
        << "HERE"
        << "while [ $# -gt 1 ]; do [ \"$1\" = -d ] && d=$2; shift; done; printf x >\"$d/only.jar\"" << false;
    // A relative folder on PATH names the folder the installer was started
    // in, whose files are no program of the system's.
    QTest::newRow("in the working folder, through \".\"") << "."
                                                          << "exit 0" << true;
    QTest::newRow("in the working folder, through an empty entry") << ""
                                                                   << "exit 0" << true;
    // The system's unzip writes what the data holds: an archive that
    // declares more for a file, its data and checksum sound, installs.
    // With no PATH at all, the C library's search path, as Qt and a shell.
    QTest::newRow("no PATH") << "UNSET"
                             << "exit 0" << true;
    QTest::newRow("a pack that declares more than its data holds") << ""
                                                                   << "declares more" << true;
}

void InstallTest::unzipNotToTrust()
{
    QFETCH(QString, path);
    QFETCH(QString, script);
    QFETCH(bool, installed);

    Sandbox sandbox;
    populate(sandbox.mods(), oldMods);
    QTemporaryDir standIn;
    {
        QFile file(standIn.filePath("unzip"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("#!/bin/sh\n" + script.toUtf8() + "\n");
        file.close();
        QVERIFY(file.setPermissions(file.permissions() | QFile::ExeOwner | QFile::ExeUser));
    }
    ScopedEnvironment environment;
    path.replace("HERE", standIn.path());
    if (path == "UNSET")
        environment.unset("PATH");
    else
        environment.set("PATH", (path + ":" + qEnvironmentVariable("PATH")).toUtf8());
    const QString before = QDir::currentPath();
    QVERIFY(QDir::setCurrent(standIn.path()));
    const auto back = qScopeGuard([&] { QDir::setCurrent(before); });
    QVERIFY(QFile::copy(archive(QStringLiteral("good.zip")), sandbox.archive()));
    if (script == "declares more") {
        // The first file's uncompressed size in the central directory.
        QFile file(sandbox.archive());
        QVERIFY(file.open(QIODevice::ReadWrite));
        QByteArray bytes = file.readAll();
        bool patched = false;
        for (qsizetype at = bytes.indexOf("PK\x01\x02"); at >= 0 && !patched;
             at = bytes.indexOf("PK\x01\x02", at + 4)) {
            const quint16 nameLength = qFromLittleEndian<quint16>(bytes.constData() + at + 28);
            if (bytes.mid(at + 46, nameLength).endsWith('/'))
                continue;
            qToLittleEndian<quint32>(
                qFromLittleEndian<quint32>(bytes.constData() + at + 24) + 1000, bytes.data() + at + 24);
            patched = true;
        }
        QVERIFY(patched);
        QVERIFY(file.seek(0) && file.write(bytes) == bytes.size());
    }
    Tree homeBefore = snapshot(sandbox.home);
    homeBefore.remove("mods.zip");

    DialogDriver driver;
    MainWindow window;
    window.Install();

    if (installed) {
        QVERIFY2(driver.titles() == QStringList { "Completed" }, qPrintable(driver.boxes.last().text));
        QCOMPARE(snapshot(sandbox.mods()), pack);
    } else {
        QCOMPARE(driver.titles(), QStringList { "Install failed" });
        const QString text = driver.boxes.first().text;
        const QString phrase = QStringLiteral("unzip (%1) reported that it had extracted the downloaded archive %2, "
                                              "but it wrote only ")
                                   .arg(standIn.filePath("unzip"), sandbox.archive());
        QVERIFY2(text.startsWith(phrase), qPrintable(text));
        QVERIFY2(text.contains("make sure that the first unzip on your PATH is the one of the unzip package"),
            qPrintable(text));
        QVERIFY(text.endsWith("Your mods have not been changed."));
        QCOMPARE(snapshot(sandbox.home), homeBefore);
    }
    QCOMPARE(leftovers(sandbox.minecraft()), QStringList());
}

void InstallTest::archiveThatCannotBeRemoved()
{
    Sandbox sandbox;
    populate(sandbox.mods(), oldMods);
    QVERIFY(QFile::copy(archive(QStringLiteral("good.zip")), sandbox.archive()));
    // The home itself immutable: the archive in it cannot be unlinked, while
    // the Minecraft folder below stays writable.
    if (!chattr(QStringLiteral("+i"), sandbox.home))
        SKIP_TEST("chattr +i is not supported here (needs root and a file system with attributes)");

    DialogDriver driver;
    MainWindow window;
    const WindowDriver player(window);
    window.Install();
    chattr(QStringLiteral("-i"), sandbox.home);

    QCOMPARE(driver.titles(), (QStringList { "Failed to cleanup!", "Completed" }));
    QCOMPARE(driver.boxes.first().text,
        QStringLiteral("Slight error - unable to cleanup after ourselves and could not remove leftover "
                       "downloaded zip file located at %1. It is the installer's own download: delete it before you "
                       "install again, since the installer does not replace a file there.")
            .arg(sandbox.archive()));
    QVERIFY(QFile::exists(sandbox.archive()));
    QCOMPARE(snapshot(sandbox.mods()), pack);
    QVERIFY2(player.inPostInstallMode(), qPrintable(player.buttons()));

    // What stays there is refused until the player has deleted it, and
    // installs once it is gone.
    const Tree homeBefore = snapshot(sandbox.home);
    MainWindow next;
    const WindowDriver nextPlayer(next);
    nextPlayer.setUrl(QStringLiteral("http://127.0.0.1:9/x.zip"));
    driver.boxes.clear();
    nextPlayer.pressInstall();
    QTRY_COMPARE(driver.titles(), (QStringList { "Confirm install options...", "Install failed" }));
    QVERIFY2(
        driver.boxes.last().text.contains(sandbox.archive() + " already exists"), qPrintable(driver.boxes.last().text));
    QVERIFY(driver.boxes.last().text.contains("you may delete it"));
    QCOMPARE(snapshot(sandbox.home), homeBefore);
}

void InstallTest::whatAKilledRunLeft_data()
{
    QTest::addColumn<QString>("archiveName");
    QTest::addColumn<QString>("outcome");
    QTest::addColumn<QString>("sinceTheKill");
    for (const QString since : { "", "remounted", "remounted, no birth times" }) {
        const QString suffix = since.isEmpty() ? QString() : ", " + since;
        QTest::newRow(qPrintable("next install succeeds" + suffix)) << "good.zip"
                                                                    << "Completed" << since;
        QTest::newRow(qPrintable("next install fails" + suffix)) << "truncated.zip"
                                                                 << "Install failed" << since;
    }
}

void InstallTest::whatAKilledRunLeft()
{
    QFETCH(QString, archiveName);
    QFETCH(QString, outcome);
    QFETCH(QString, sinceTheKill);

    // A run killed between the two renames of the fallback swap: no mods, the
    // old ones aside under the installer's name, a half-extracted staging
    // folder and a download, each written down as the installer's own.
    Sandbox sandbox;
    const QString staging = sandbox.minecraft() + "/.quorvane-staging-5e40664c931a0ae7";
    const QString download = sandbox.home + "/.quorvane-download-5e40664c931a0ae7";
    populate(staging + "-old", oldMods);
    populate(staging, { { "half.jar", "half" } });
    populate(download, { { "mods.zip", "half a download" } });
    QVERIFY(recordAsMade(staging, Role::Staging));
    QVERIFY(recordAsMade(staging + "-old", Role::Aside));
    QVERIFY(recordSwap(staging, staging + "-old", SwapMethod::Renames));
    QVERIFY(recordAsMade(download, Role::Download));
    if (!sinceTheKill.isEmpty()) {
        const bool birthTimes = !sinceTheKill.contains("no birth");
        QVERIFY(remountRecorded(sandbox.minecraft(), birthTimes));
        QVERIFY(remountRecorded(sandbox.home, birthTimes));
    }

    // What the player made of them, and things of theirs that merely look
    // alike: copies by a file manager and by cp -a (whose copies carry the
    // installer's exact names, but are other objects), a backup by hand.
    const auto copy = [](const QString &from, const QString &to) {
        return QProcess::execute(QStringLiteral("cp"), { QStringLiteral("-a"), from, to }) == 0;
    };
    QVERIFY(copy(staging + "-old", staging + " (copy)"));
    QVERIFY(copy(staging + "-old", sandbox.minecraft() + "/.quorvane-staging-0123456789abcdef-old"));
    QVERIFY(copy(staging, sandbox.minecraft() + "/.quorvane-staging-0123456789abcdef"));
    QVERIFY(copy(download, sandbox.home + "/.quorvane-download-5e40664c931a0ae7 (copy)"));
    QVERIFY(copy(download, sandbox.home + "/.quorvane-download-00000000000000aa"));
    populate(sandbox.minecraft(),
        { { ".quorvane-staging-backup-of-my-mods/keep.jar", "mine" }, { "mods-backup/keep.jar", "mine" },
            { ".quorvane-notes.txt", "mine" } });
    const QStringList players { ".quorvane-staging-0123456789abcdef", ".quorvane-staging-0123456789abcdef-old",
        ".quorvane-staging-5e40664c931a0ae7 (copy)", ".quorvane-staging-backup-of-my-mods" };
    const auto playersFiles = [&] {
        Tree now;
        for (const QString &name : players)
            now.insert(name, QByteArray());
        for (const QString &name : players) {
            const Tree inside = snapshot(sandbox.minecraft() + "/" + name);
            for (auto it = inside.cbegin(); it != inside.cend(); ++it)
                now.insert(name + "/" + it.key(), it.value());
        }
        return now;
    };
    const Tree before = playersFiles();
    const Tree old = snapshot(staging + "-old");
    QVERIFY(QFile::copy(archive(archiveName), sandbox.archive()));

    DialogDriver driver;
    MainWindow window;
    window.Install();

    QCOMPARE(driver.titles(), QStringList { outcome });
    // The old mods were put back first: a failed install leaves them in place.
    QCOMPARE(snapshot(sandbox.mods()), outcome == "Completed" ? pack : old);
    // Only the installer's own objects went.
    QCOMPARE(leftovers(sandbox.minecraft()), players);
    QCOMPARE(playersFiles(), before);
    QCOMPARE(snapshot(sandbox.minecraft() + "/mods-backup"), (Tree { { "keep.jar", "mine" } }));
    QVERIFY(QFile::exists(sandbox.minecraft() + "/.quorvane-notes.txt"));
    QVERIFY(!QFile::exists(download));
    QVERIFY(QFile::exists(sandbox.home + "/.quorvane-download-5e40664c931a0ae7 (copy)/mods.zip"));
    QVERIFY(QFile::exists(sandbox.home + "/.quorvane-download-00000000000000aa/mods.zip"));
    // Nothing of the installer's is left to record.
    QVERIFY(!QFile::exists(sandbox.minecraft() + "/.quorvane-installer-made"));
    QVERIFY(!QFile::exists(sandbox.home + "/.quorvane-installer-made"));
}

void InstallTest::modsInAnOverlaysLowerLayer_data()
{
    QTest::addColumn<bool>("killedWhileEmptying");
    QTest::addColumn<QString>("archiveName");
    QTest::addColumn<QString>("outcome");
    QTest::addColumn<bool>("layersOnTwoDisks");
    QTest::addColumn<bool>("remounted");
    QTest::newRow("installs") << false << "good.zip"
                              << "Completed" << false << false;
    QTest::newRow("a pack that fails") << false << "truncated.zip"
                                       << "Install failed" << false << false;
    // A run killed while it emptied the mods folder in place: half of the old
    // mods gone, their whole copy aside, the record's marker saying so.
    QTest::newRow("after a kill, a pack that fails") << true << "truncated.zip"
                                                     << "Install failed" << false << false;
    QTest::newRow("after a kill, a pack that installs") << true << "good.zip"
                                                        << "Completed" << false << false;
    // The overlay mounted again after the kill, as at the next boot, under
    // another device number.
    QTest::newRow("after a kill and a remount, a pack that fails") << true << "truncated.zip"
                                                                   << "Install failed" << false << true;
    // A live system's persistence: the system's layer on the USB stick's
    // image, the player's changes on another file system. Each layer's files
    // then have device numbers of their own, none of them a mount.
    QTest::newRow("installs, the layers on two disks") << false << "good.zip"
                                                       << "Completed" << true << false;
}

// Where the disk cannot exchange two paths either, the rename of the lower
// folder fails as the exchange does, and the folder is emptied in place.
void InstallTest::modsInAnOverlaysLowerLayerWithoutExchange()
{
    if (::geteuid() != 0)
        SKIP_TEST("mounting an overlay needs root");
    Sandbox sandbox;
    QTemporaryDir layers;
    const QString lower = layers.filePath("lower");
    populate(lower + "/mods", oldMods);
    QDir().mkpath(layers.filePath("upper"));
    QDir().mkpath(layers.filePath("work"));
    QDir().mkpath(sandbox.minecraft());
    // Without redirect_dir, which the kernel may have on for all overlays.
    const ScopedMount overlay({ "-t", "overlay", "overlay", "-o",
                                  QStringLiteral("lowerdir=%1,upperdir=%2,workdir=%3,redirect_dir=off")
                                      .arg(lower, layers.filePath("upper"), layers.filePath("work")) },
        sandbox.minecraft());
    if (!overlay.ok)
        SKIP_TEST("overlayfs cannot be mounted here");
    const QByteArray probe = QFile::encodeName(sandbox.mods());
    if (::rename(probe.constData(), (probe + "-moved").constData()) == 0) {
        QCOMPARE(::rename((probe + "-moved").constData(), probe.constData()), 0);
        SKIP_TEST("this overlay moves a lower folder after all");
    }
    QCOMPARE(errno, EXDEV);
    const Tree lowerBefore = snapshot(lower);
    QVERIFY(QFile::copy(archive("good.zip"), sandbox.archive()));

    const NoExchange renamesOnly;
    DialogDriver driver;
    MainWindow window;
    window.Install();

    QCOMPARE(driver.titles(), QStringList { "Completed" });
    QCOMPARE(snapshot(sandbox.mods()), pack);
    QCOMPARE(leftovers(sandbox.minecraft()), QStringList());
    QVERIFY(!QFile::exists(sandbox.minecraft() + "/.quorvane-installer-made"));
    QCOMPARE(snapshot(lower), lowerBefore);
}

// Live systems with persistence and containers: the mods folder lies in the
// read-only lower layer of an overlay, where the kernel refuses to rename it.
void InstallTest::modsInAnOverlaysLowerLayer()
{
    QFETCH(bool, killedWhileEmptying);
    QFETCH(QString, archiveName);
    QFETCH(QString, outcome);
    QFETCH(bool, layersOnTwoDisks);
    QFETCH(bool, remounted);
    if (::geteuid() != 0)
        SKIP_TEST("mounting an overlay needs root");

    Sandbox sandbox;
    QTemporaryDir layers;
    std::vector<std::unique_ptr<ScopedMount>> disks;
    if (layersOnTwoDisks) {
        for (const QString disk : { "lower-disk", "upper-disk" }) {
            QDir().mkpath(layers.filePath(disk));
            disks.push_back(std::make_unique<ScopedMount>(
                QStringList { "-t", "tmpfs", "-o", "size=16m", "tmpfs" }, layers.filePath(disk)));
            if (!disks.back()->ok)
                SKIP_TEST("tmpfs cannot be mounted here");
        }
    }
    const QString lower = layers.filePath(layersOnTwoDisks ? "lower-disk/lower" : "lower");
    const QString upper = layers.filePath(layersOnTwoDisks ? "upper-disk/upper" : "upper");
    const QString work = layers.filePath(layersOnTwoDisks ? "upper-disk/work" : "work");
    populate(lower + "/mods", oldMods);
    QDir().mkpath(upper);
    QDir().mkpath(work);
    QDir().mkpath(sandbox.minecraft());
    // Without xino (the default of most kernels) the files of a layer on
    // another disk get a device number of their own.
    const auto mountOverlay = [&] {
        return std::make_unique<ScopedMount>(QStringList { "-t", "overlay", "overlay", "-o",
                                                 QStringLiteral("lowerdir=%1,upperdir=%2,workdir=%3%4")
                                                     .arg(lower, upper, work, layersOnTwoDisks ? ",xino=off" : "") },
            sandbox.minecraft());
    };
    std::unique_ptr<ScopedMount> overlay = mountOverlay();
    if (!overlay->ok)
        SKIP_TEST("overlayfs cannot be mounted here");
    if (layersOnTwoDisks) {
        struct stat folder
        {
        };
        struct stat oldMod
        {
        };
        QCOMPARE(::lstat(QFile::encodeName(sandbox.mods()).constData(), &folder), 0);
        QCOMPARE(::lstat(QFile::encodeName(sandbox.mods() + "/old-mod.jar").constData(), &oldMod), 0);
        QVERIFY(folder.st_dev != oldMod.st_dev);
    }
    const Tree lowerBefore = snapshot(lower);
    const Tree old = snapshot(sandbox.mods());

    if (killedWhileEmptying) {
        const QString staging = sandbox.minecraft() + "/.quorvane-staging-00000000000000b1";
        populate(staging + "-old", oldMods);
        populate(staging, { { "half.jar", "half" } });
        QVERIFY(recordAsMade(staging, Role::Staging));
        QVERIFY(recordAsMade(staging + "-old", Role::Aside));
        // As the swap leaves it: the old folder's identity, which the partly
        // emptied folder still carries, in the Swap entry.
        QVERIFY(recordSwap(staging, sandbox.mods(), SwapMethod::InPlace));
        QVERIFY(QFile::remove(sandbox.mods() + "/old-mod.jar"));
    }
    std::vector<std::unique_ptr<ScopedMount>> decoys;
    if (remounted) {
        const auto device = [&] {
            struct stat folder
            {
            };
            return ::lstat(QFile::encodeName(sandbox.mods()).constData(), &folder) == 0 ? folder.st_dev : dev_t(0);
        };
        const dev_t before = device();
        // Another mount takes the number the overlay gave back, as the order
        // of mounts at boot may. The kernel gives the lowest number free, and
        // a number another test freed meanwhile goes to the decoy instead:
        // then once more, with one more decoy.
        for (int round = 0; round < 8 && (round == 0 || device() == before); ++round) {
            overlay.reset();
            const QString decoy = layers.filePath(QStringLiteral("decoy-%1").arg(round));
            QDir().mkpath(decoy);
            decoys.push_back(std::make_unique<ScopedMount>(QStringList { "-t", "tmpfs", "tmpfs" }, decoy));
            overlay = mountOverlay();
            QVERIFY(decoys.back()->ok && overlay->ok);
        }
        QVERIFY(device() != before);
    }
    QVERIFY(QFile::copy(archive(archiveName), sandbox.archive()));

    DialogDriver driver;
    MainWindow window;
    window.Install();

    QCOMPARE(driver.titles(), QStringList { outcome });
    QVERIFY2(driver.boxes.last().text.contains(outcome == "Completed" ? "successfully" : "have not been changed"),
        qPrintable(driver.boxes.last().text));
    QCOMPARE(snapshot(sandbox.mods()), outcome == "Completed" ? pack : old);
    QCOMPARE(leftovers(sandbox.minecraft()), QStringList());
    QVERIFY(!QFile::exists(sandbox.minecraft() + "/.quorvane-installer-made"));
    // The lower layer is never written to.
    QCOMPARE(snapshot(lower), lowerBefore);
}

void InstallTest::oldModsOfAFinishedSwap_data()
{
    QTest::addColumn<bool>("killedBeforeItsEnd");
    // The old tree could not be removed after the swap (a file that could
    // not go), and the record kept it to be removed next time.
    QTest::newRow("its old tree left recorded") << false;
    // Killed after the second rename, before the record said so.
    QTest::newRow("killed after the second rename") << true;
}

// Once a swap has finished, its old tree is only ever removed: a player who
// has removed the mods folder since does not get the old mods back from a
// failed run, told that nothing changed.
void InstallTest::oldModsOfAFinishedSwap()
{
    QFETCH(bool, killedBeforeItsEnd);

    Sandbox sandbox;
    const QString staging = sandbox.minecraft() + "/.quorvane-staging-00000000000000c3";
    populate(staging + "-old", oldMods);
    QVERIFY(recordAsMade(staging + "-old", Role::Aside));
    if (killedBeforeItsEnd) {
        // The staging folder became the mods, which the player removed.
        populate(staging, { { "new.jar", "new" } });
        QVERIFY(recordAsMade(staging, Role::Staging));
        QVERIFY(recordSwap(staging, staging + "-old", SwapMethod::Renames));
        QVERIFY(QDir(staging).removeRecursively());
    }
    QVERIFY(!QFileInfo::exists(sandbox.mods()));
    QVERIFY(QFile::copy(archive("truncated.zip"), sandbox.archive()));

    DialogDriver driver;
    MainWindow window;
    window.Install();

    QCOMPARE(driver.titles(), QStringList { "Install failed" });
    QVERIFY2(
        driver.boxes.last().text.endsWith("Your mods have not been changed."), qPrintable(driver.boxes.last().text));
    QVERIFY(!QFileInfo::exists(sandbox.mods()));
    QCOMPARE(leftovers(sandbox.minecraft()), QStringList());
    QVERIFY(!QFile::exists(sandbox.minecraft() + "/.quorvane-installer-made"));
}

void InstallTest::modsMadeSinceAKilledSwap_data()
{
    QTest::addColumn<QString>("since"); // what the mods path holds now
    QTest::addColumn<QString>("archiveName");
    QTest::addColumn<QString>("outcome");
    // The game makes an empty mods folder when it starts.
    QTest::newRow("an empty folder, a pack that fails") << "empty"
                                                        << "truncated.zip"
                                                        << "Install failed";
    QTest::newRow("an empty folder, a pack that installs") << "empty"
                                                           << "good.zip"
                                                           << "Completed";
    // Mods the player put there by hand: neither they nor the old mods are
    // the installer's to choose between.
    QTest::newRow("mods of the player's") << "filled"
                                          << "good.zip"
                                          << "Install failed";
}

// A run killed between the two renames, and a mods folder made since: the
// old mods are put back where nothing is lost by it, and otherwise the box
// says where they are; they are never left hidden under the installer's
// name with nothing said.
void InstallTest::modsMadeSinceAKilledSwap()
{
    QFETCH(QString, since);
    QFETCH(QString, archiveName);
    QFETCH(QString, outcome);

    Sandbox sandbox;
    const QString staging = sandbox.minecraft() + "/.quorvane-staging-00000000000000d4";
    populate(staging + "-old", oldMods);
    populate(staging, { { "half.jar", "half" } });
    QVERIFY(recordAsMade(staging, Role::Staging));
    QVERIFY(recordAsMade(staging + "-old", Role::Aside));
    QVERIFY(recordSwap(staging, staging + "-old", SwapMethod::Renames));
    const Tree old = snapshot(staging + "-old");
    const Tree players { { "mine.jar", "restored by hand" } };
    if (since == "empty")
        QVERIFY(QDir().mkpath(sandbox.mods()));
    else
        populate(sandbox.mods(), players);
    QVERIFY(QFile::copy(archive(archiveName), sandbox.archive()));

    QString text;
    {
        DialogDriver driver;
        MainWindow window;
        window.Install();
        QCOMPARE(driver.titles(), QStringList { outcome });
        text = driver.boxes.last().text;
    }
    if (since == "empty") {
        QCOMPARE(snapshot(sandbox.mods()), outcome == "Completed" ? pack : old);
        QCOMPARE(leftovers(sandbox.minecraft()), QStringList());
        QVERIFY(!QFile::exists(sandbox.minecraft() + "/.quorvane-installer-made"));
        return;
    }
    QCOMPARE(snapshot(sandbox.mods()), players);
    QCOMPARE(snapshot(staging + "-old"), old);
    QVERIFY2(text.contains(staging + "-old") && text.contains(sandbox.mods()), qPrintable(text));
    QVERIFY2(!text.contains("have not been changed"), qPrintable(text));

    // Once the player has moved his own files away, the next run puts the
    // old mods back and goes on.
    QVERIFY(QDir(sandbox.mods()).removeRecursively());
    QVERIFY(QFile::copy(archive("truncated.zip"), sandbox.archive()));
    DialogDriver again;
    MainWindow next;
    next.Install();
    QCOMPARE(again.titles(), QStringList { "Install failed" });
    QCOMPARE(snapshot(sandbox.mods()), old);
    QCOMPARE(leftovers(sandbox.minecraft()), QStringList());
    QVERIFY(!QFile::exists(sandbox.minecraft() + "/.quorvane-installer-made"));
}

// Where the mods folder cannot be moved, its copy is all that is left of the
// old mods once the folder is emptied: a folder of them that can be listed
// but not searched (mode r--) stops the copy, instead of being copied empty
// and then emptied. Here the emptying stops at an immutable file, and the
// next run puts the copy back as the mods folder.
void InstallTest::oldModsCopiedWholeBeforeEmptying()
{
    if (::geteuid() != 0)
        SKIP_TEST("an immutable file needs root");
    Sandbox sandbox;
    Tree old = oldMods;
    old["old-lib/stuck.jar"] = "immutable";
    old["listed-only/kept.jar"] = "listed, not searched";
    populate(sandbox.mods(), old);
    const Tree before = snapshot(sandbox.mods());
    const QString stuck = sandbox.mods() + "/old-lib/stuck.jar";
    if (!chattr("+i", stuck))
        SKIP_TEST("chattr +i is not supported here");
    struct Unfreeze
    {
        QString tree;
        ~Unfreeze()
        {
            QProcess::execute(QStringLiteral("chattr"), { QStringLiteral("-R"), QStringLiteral("-i"), tree });
        }
    } unfreeze { sandbox.minecraft() };
    const QByteArray listedOnly = QFile::encodeName(sandbox.mods() + "/listed-only");
    QCOMPARE(::chmod(listedOnly.constData(), 0444), 0);
    QVERIFY(QFile::copy(archive("good.zip"), sandbox.archive()));
    {
        const ExchangeCrossesDevices inPlace;
        const WithoutModeOverride ordinary;
        if (!ordinary.ok)
            SKIP_TEST("capabilities cannot be lowered here");
        DialogDriver driver;
        MainWindow window;
        window.Install();
        QCOMPARE(driver.titles(), QStringList { "Install failed" });
    }

    // Once the file can go, whatever the first run left is undone.
    QVERIFY(chattr("-i", stuck) || !QFile::exists(stuck));
    ::chmod(listedOnly.constData(), 0755);
    QVERIFY(QFile::copy(archive("truncated.zip"), sandbox.archive()));
    {
        DialogDriver driver;
        MainWindow window;
        window.Install();
        QCOMPARE(driver.titles(), QStringList { "Install failed" });
        QVERIFY2(driver.boxes.last().text.endsWith("Your mods have not been changed."),
            qPrintable(driver.boxes.last().text));
    }
    QCOMPARE(snapshot(sandbox.mods()), before);
    QCOMPARE(leftovers(sandbox.minecraft()), QStringList());
    QVERIFY(!QFile::exists(sandbox.minecraft() + "/.quorvane-installer-made"));
}

void InstallTest::recordWritesAKilledRunLeft_data()
{
    QTest::addColumn<QString>("folder"); // "home" or "minecraft"
    QTest::addColumn<QByteArray>("contents");
    QTest::addColumn<bool>("installers");
    const QByteArray record = "quorvane-installer-record 2\nstaging .quorvane-staging-5e40664c931a0ae7 - \n";
    for (const QString folder : { "home", "minecraft" }) {
        const QByteArray in = folder == "home" ? "in the home folder" : "in the Minecraft folder";
        // A kill between the write and the rename over the record.
        QTest::addRow("the whole new record %s", in.constData()) << folder << record << true;
        // A file system without unnamed temporary files (ntfs-3g): the file
        // is created under its name, and a kill before the first write
        // leaves it empty.
        QTest::addRow("created, killed before its first write, %s", in.constData()) << folder << QByteArray() << true;
        QTest::addRow("a file of the player's that looks alike %s", in.constData())
            << folder << QByteArray("my notes") << false;
    }
}

// QSaveFile writes the record beside it under NAME.XXXXXX first: what a
// kill leaves there is removed by the next run, and only that.
void InstallTest::recordWritesAKilledRunLeft()
{
    QFETCH(QString, folder);
    QFETCH(QByteArray, contents);
    QFETCH(bool, installers);

    Sandbox sandbox;
    populate(sandbox.mods(), oldMods);
    const QString left = (folder == "home" ? sandbox.home : sandbox.minecraft()) + "/.quorvane-installer-made.Ab12Cd";
    QFile written(left);
    QVERIFY(written.open(QIODevice::WriteOnly));
    QCOMPARE(written.write(contents), contents.size());
    written.close();
    QVERIFY(QFile::copy(archive("good.zip"), sandbox.archive()));

    DialogDriver driver;
    MainWindow window;
    window.Install();

    QCOMPARE(driver.titles(), QStringList { "Completed" });
    QCOMPARE(snapshot(sandbox.mods()), pack);
    QCOMPARE(QFile::exists(left), !installers);
    if (!installers) {
        QVERIFY(written.open(QIODevice::ReadOnly));
        QCOMPARE(written.readAll(), contents);
    }
    QCOMPARE(leftovers(sandbox.minecraft()), QStringList());
}

// A pack installed again over itself: the mods keep their files, none of
// them written again, and nothing of the old mods is left beside them. A
// mods link's folder, which the installation leaves to the player, shares
// no file with the new mods.
void InstallTest::samePackAgain_data()
{
    QTest::addColumn<bool>("linked");
    QTest::newRow("mods folder") << false;
    QTest::newRow("mods is a link to the pack") << true;
}

void InstallTest::samePackAgain()
{
    QFETCH(bool, linked);
    // Large enough to go in parts, the only way files are taken.
    const QString served = archive(QStringLiteral("again.zip"));
    if (!QFile::exists(served))
        QVERIFY(runSupportScript(QStringLiteral("genpack.py"), { served, "12", "4e6", "5" }));

    Sandbox sandbox;
    QDir().mkpath(sandbox.minecraft());
    auto install = [&] {
        QVERIFY(QFile::copy(served, sandbox.archive()));
        DialogDriver driver;
        MainWindow window;
        const WindowDriver player(window);
        window.Install();
        QCOMPARE(driver.titles(), QStringList { "Completed" });
    };
    // Each file's inode by path, where it has no other name.
    auto inodes = [](const QString &root) {
        QMap<QString, ino_t> found;
        for (QDirIterator it(root, QDir::Files, QDirIterator::Subdirectories); it.hasNext();) {
            const QString path = it.next();
            struct stat status
            {
            };
            if (::lstat(QFile::encodeName(path).constData(), &status) != 0)
                found.insert(QDir(root).relativeFilePath(path), 0);
            else if (status.st_nlink == 1)
                found.insert(QDir(root).relativeFilePath(path), status.st_ino);
        }
        return found;
    };
    auto files = [](const QString &root) {
        QStringList found;
        for (QDirIterator it(root, QDir::Files, QDirIterator::Subdirectories); it.hasNext();)
            found << QDir(root).relativeFilePath(it.next());
        found.sort();
        return found;
    };

    install();
    if (QTest::currentTestFailed())
        return;
    const Tree first = snapshot(sandbox.mods());
    const QString elsewhere = sandbox.home + QStringLiteral("/elsewhere");
    if (linked) {
        QVERIFY(QFile::rename(sandbox.mods(), elsewhere));
        QVERIFY(QFile::link(elsewhere, sandbox.mods()));
    }
    const QMap<QString, ino_t> before = inodes(linked ? elsewhere : sandbox.mods());
    QCOMPARE(before.keys(), files(linked ? elsewhere : sandbox.mods()));

    install();
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(snapshot(sandbox.mods()), first);
    const QMap<QString, ino_t> after = inodes(sandbox.mods());
    QCOMPARE(after.keys(), before.keys());
    for (auto it = after.cbegin(); it != after.cend(); ++it)
        QVERIFY2((*it == before.value(it.key())) == !linked, qPrintable(it.key()));
    if (linked)
        QCOMPARE(inodes(elsewhere), before);
    QCOMPARE(leftovers(sandbox.minecraft()), QStringList());
    QVERIFY(!QFile::exists(sandbox.archive()));
}

QTEST_MAIN(InstallTest)
#include "tst_install.moc"
