// The trees the installation walks: the walker on its own (its descriptors,
// depth and path length, a tree that changes under it, links, mounts), then the
// real window with the real unzip over archives made by python3's zipfile:
// the modes every installed file and folder gets whatever the archive
// stored, and packs and old mods nested deeper than a soft limit of 1,024
// open files allows one descriptor per folder.

#include "deferredrelease.h"
#include "dialogdriver.h"
#include "filedescriptor.h"
#include "mainwindow.h"
#include "sandbox.h"
#include "testserver.h"
#include "treewalk.h"

#include <QDir>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

const QString Completed = QStringLiteral("Completed");

// Modes by path in the mods folder; "" for the folder itself.
using Modes = QMap<QString, int>;

int openDescriptors()
{
    int count = 0;
    const FolderListing listing(FileDescriptor(::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
    if (listing.isOpen()) {
        while (::readdir(listing.get()))
            ++count;
    }
    return count - 3; // ".", ".." and the listing's own
}

// An empty file system of 64 MiB mounted at dir/disk, ext4 on an image in
// dir or tmpfs; none, and why, where that cannot be done here.
std::unique_ptr<ScopedMount> scratchDisk(const QTemporaryDir &dir, bool ext4, QString &why)
{
    if (::geteuid() != 0) {
        why = QStringLiteral("mounting needs root");
        return nullptr;
    }
    const QString disk = dir.filePath("disk");
    const QString image = dir.filePath("disk.img");
    QDir().mkpath(disk);
    if (ext4) {
        QFile file(image);
        QProcess mkfs;
        if (file.open(QIODevice::WriteOnly) && file.resize(64 << 20)) {
            file.close();
            mkfs.start("mkfs.ext4", { "-q", "-F", image });
        }
        if (!mkfs.waitForFinished(30000) || mkfs.exitStatus() != QProcess::NormalExit || mkfs.exitCode() != 0) {
            why = QStringLiteral("mkfs.ext4 cannot make a disk here");
            return nullptr;
        }
    }
    auto mount = std::make_unique<ScopedMount>(
        ext4 ? QStringList { "-o", "loop", image } : QStringList { "-t", "tmpfs", "-o", "size=64m", "tmpfs" }, disk);
    if (!mount->ok) {
        why = QStringLiteral("the disk cannot be mounted here");
        return nullptr;
    }
    return mount;
}

// A chain of folders `depth` deep below root, each named `name`, with a file
// in every tenth and in the deepest. Made relative to the folder above, so
// that its paths may be longer than the kernel takes in one call; one folder
// near the bottom has no write permission, as some old mods have.
bool makeDeepTree(const QString &root, int depth, const QByteArray &name)
{
    QDir().mkpath(root);
    FileDescriptor fd(::open(QFile::encodeName(root).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (int level = 0; fd.isOpen() && level <= depth; ++level) {
        if (level % 10 == 0 || level == depth) {
            FileDescriptor file(::openat(fd.get(), "file.jar", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
            if (!file.isOpen() || ::write(file.get(), "jar", 3) != 3 || file.close() != 0)
                return false;
        }
        if (level == depth)
            break;
        FileDescriptor next(::mkdirat(fd.get(), name.constData(), 0755) == 0
                ? ::openat(fd.get(), name.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                : -1);
        if (level == depth - 5 && ::fchmod(fd.get(), 0500) != 0)
            return false;
        fd = std::move(next);
    }
    return fd.isOpen();
}

// Everything a walk showed it, and the most descriptors open meanwhile.
class Recorder : public TreeVisitor
{
public:
    QStringList events;
    int mostOpen = 0;
    int longestPath = 0;
    int failure = 0;
    QString failedAt;
    std::function<void(const TreeEntry &)> onVisit;

    Next visit(const TreeEntry &entry) override
    {
        note();
        longestPath = std::max(longestPath, int(entry.path.size()));
        const QString kind = S_ISLNK(entry.mode) ? QStringLiteral("link")
            : S_ISDIR(entry.mode)                ? QStringLiteral("folder")
                                                 : QStringLiteral("file");
        events << kind + QLatin1Char(' ') + path(entry);
        if (onVisit)
            onVisit(entry);
        return Next::Enter;
    }
    bool leave(const TreeEntry &folder) override
    {
        note();
        events << QStringLiteral("leave ") + path(folder);
        return true;
    }
    bool failed(const TreeEntry &entry, int error) override
    {
        failure = error;
        failedAt = path(entry);
        return true;
    }

private:
    static QString path(const TreeEntry &entry)
    {
        return QString::fromStdString(std::string(entry.path));
    }
    void note()
    {
        mostOpen = std::max(mostOpen, openDescriptors());
    }
};

// The player's soft limit of open files for one test.
class OpenFilesLimit
{
public:
    explicit OpenFilesLimit(rlim_t soft)
    {
        ok = ::getrlimit(RLIMIT_NOFILE, &saved) == 0;
        rlimit lowered = saved;
        lowered.rlim_cur = std::min(soft, saved.rlim_max);
        ok = ok && ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    ~OpenFilesLimit()
    {
        ::setrlimit(RLIMIT_NOFILE, &saved);
    }
    OpenFilesLimit(const OpenFilesLimit &) = delete;
    OpenFilesLimit &operator=(const OpenFilesLimit &) = delete;
    bool ok = false;

private:
    rlimit saved {};
};

// Where a message names a deep path, the part that says nothing.
const QRegularExpression deepRun(QStringLiteral("(?:(?:a|abcd)/){40,}"));

mode_t modeOf(const QString &path)
{
    struct stat info
    {
    };
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_mode & 07777 : mode_t(-1);
}

QString octal(mode_t mode)
{
    return QStringLiteral("0%1").arg(mode, 3, 8, QLatin1Char('0'));
}

} // namespace

class TreesTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void walkKeepsFewDescriptors_data();
    void walkKeepsFewDescriptors();
    void walkStopsWhereTheTreeChanged();
    void walkNeverFollowsALink();
    void walkTellsMountsAsTheKernelDoes();
    void removalLetsTheBlocksGoLater_data();
    void removalLetsTheBlocksGoLater();
    void releaseKeepsWithinItsBudget();
    void modesFromTheArchive_data();
    void modesFromTheArchive();
    void deepTrees_data();
    void deepTrees();

private:
    QString archive(const QString &name) const
    {
        return archives.filePath(name);
    }

    QTemporaryDir archives;
    QTemporaryDir outsideDir;
};

void TreesTest::initTestCase()
{
    QVERIFY(archives.isValid());
    QVERIFY(runSupportScript(QStringLiteral("makearchives.py"), { archives.path(), outsideDir.path() }));
}

void TreesTest::walkKeepsFewDescriptors_data()
{
    QTest::addColumn<int>("depth");
    QTest::addColumn<QByteArray>("name");

    QTest::newRow("shallow") << 5 << QByteArray("a");
    QTest::newRow("1,100 folders") << 1100 << QByteArray("a");
    QTest::newRow("1,100 folders, paths of 44,000 bytes") << 1100 << QByteArray(39, 'n');
}

void TreesTest::walkKeepsFewDescriptors()
{
    QFETCH(int, depth);
    QFETCH(QByteArray, name);

    QTemporaryDir dir;
    const QString root = dir.filePath(QStringLiteral("root"));
    QVERIFY(makeDeepTree(root, depth, name));
    const int before = openDescriptors();
    Recorder recorder;
    QVERIFY(!walkTree(QFile::encodeName(root).toStdString(), recorder));
    QCOMPARE(recorder.failure, 0);
    QCOMPARE(openDescriptors(), before);
    // The parent's, the root's, 16 on the way down and one to list or climb.
    QVERIFY2(recorder.mostOpen - before <= 19, qPrintable(QString::number(recorder.mostOpen - before)));

    // Each folder before what it holds, left after it; every file seen.
    QString path;
    QStringList expected { QStringLiteral("folder ") };
    QStringList leaves { QStringLiteral("leave ") };
    for (int level = 0; level < depth; ++level) {
        path += (path.isEmpty() ? QString() : QStringLiteral("/")) + QString::fromLatin1(name);
        expected << QStringLiteral("folder ") + path;
        leaves.prepend(QStringLiteral("leave ") + path);
    }
    QCOMPARE(recorder.events.filter(QRegularExpression(QStringLiteral("^(folder|leave) "))), expected + leaves);
    QCOMPARE(recorder.events.filter(QStringLiteral("file ")).size(), depth / 10 + 1 + (depth % 10 ? 1 : 0));
    QCOMPARE(recorder.longestPath, depth * (name.size() + 1) - 1 + int(std::strlen("/file.jar")));
    QProcess::execute(QStringLiteral("chmod"), { QStringLiteral("-R"), QStringLiteral("u+w"), root });
    QProcess::execute(QStringLiteral("rm"), { QStringLiteral("-rf"), root });
}

// A folder moved out of the tree while the walk is below it: on the way back
// up its ".." is no longer the folder the walk came from.
void TreesTest::walkStopsWhereTheTreeChanged()
{
    QTemporaryDir dir;
    const QString root = dir.filePath(QStringLiteral("root"));
    QVERIFY(makeDeepTree(root, 100, "a"));
    Recorder recorder;
    const QString moved = root + QString(QStringLiteral("/a")).repeated(20);
    recorder.onVisit = [&](const TreeEntry &entry) {
        if (entry.depth == 100)
            QVERIFY(QFile::rename(moved, dir.filePath(QStringLiteral("elsewhere"))));
    };
    QVERIFY(!walkTree(QFile::encodeName(root).toStdString(), recorder));
    QCOMPARE(recorder.failure, ESTALE);
    QCOMPARE(recorder.failedAt, QStringLiteral("a/").repeated(19).chopped(1));
    QVERIFY(!recorder.events.contains(QStringLiteral("leave ") + recorder.failedAt));
    QProcess::execute(QStringLiteral("chmod"), { QStringLiteral("-R"), QStringLiteral("u+w"), dir.path() });
}

void TreesTest::walkNeverFollowsALink()
{
    QTemporaryDir dir;
    populate(dir.filePath(QStringLiteral("target")), { { "secret.jar", "not in the tree" } });
    populate(dir.filePath(QStringLiteral("root/inner")), { { "mod.jar", "mod" } });
    QVERIFY(QFile::link(dir.filePath(QStringLiteral("target")), dir.filePath(QStringLiteral("root/inner/link"))));
    Recorder recorder;
    QVERIFY(!walkTree(QFile::encodeName(dir.filePath(QStringLiteral("root"))).toStdString(), recorder));
    recorder.events.sort();
    QCOMPARE(recorder.events,
        (QStringList { "file inner/mod.jar", "folder ", "folder inner", "leave ", "leave inner", "link inner/link" }));
}

// On an overlay whose layers lie on two disks every file has the device
// number of its layer, not the folder's; only what is mounted there is a
// mount, and the walk does not go into it.
void TreesTest::walkTellsMountsAsTheKernelDoes()
{
    if (::geteuid() != 0)
        SKIP_TEST("mounting needs root");
    QTemporaryDir dir;
    std::vector<std::unique_ptr<ScopedMount>> disks;
    for (const QString disk : { "lower", "upper" }) {
        QDir().mkpath(dir.filePath(disk));
        disks.push_back(
            std::make_unique<ScopedMount>(QStringList { "-t", "tmpfs", "-o", "size=4m", "tmpfs" }, dir.filePath(disk)));
        if (!disks.back()->ok)
            SKIP_TEST("tmpfs cannot be mounted here");
    }
    populate(dir.filePath("lower/layer/mods"), { { "old.jar", "old" }, { "libs/old-lib.jar", "lib" } });
    QDir().mkpath(dir.filePath("upper/layer"));
    QDir().mkpath(dir.filePath("upper/work"));
    const QString merged = dir.filePath("merged");
    QDir().mkpath(merged);
    const ScopedMount overlay(
        { "-t", "overlay", "overlay", "-o",
            QStringLiteral("lowerdir=%1,upperdir=%2,workdir=%3,xino=off")
                .arg(dir.filePath("lower/layer"), dir.filePath("upper/layer"), dir.filePath("upper/work")) },
        merged);
    if (!overlay.ok)
        SKIP_TEST("overlayfs cannot be mounted here");
    const QString mods = merged + "/mods";
    populate(mods, { { "new.jar", "new" }, { "bound.jar", "placeholder" }, { "libs/shared", "dir" } });
    QTemporaryDir shared;
    populate(shared.path(), { { "inside.jar", "shared" }, { "library.jar", "library" } });
    const ScopedMount folder({ "--bind", shared.path() }, mods + "/libs/shared");
    const ScopedMount file({ "--bind", shared.filePath("library.jar") }, mods + "/bound.jar");
    QVERIFY(folder.ok && file.ok);

    QStringList mounted;
    QSet<dev_t> devices;
    Recorder recorder;
    recorder.onVisit = [&](const TreeEntry &entry) {
        devices.insert(entry.device);
        if (entry.mounted)
            mounted << QString::fromStdString(std::string(entry.path));
    };
    QVERIFY(!walkTree(QFile::encodeName(mods).toStdString(), recorder));
    QCOMPARE(recorder.failure, 0);
    // The fault shows: the lower layer's, the upper layer's, the overlay's
    // and the bound folder's devices at the least.
    QVERIFY2(devices.size() >= 4, qPrintable(QString::number(devices.size())));
    mounted.sort();
    QCOMPARE(mounted, (QStringList { "bound.jar", "libs/shared" }));
    QVERIFY(recorder.events.contains("file old.jar"));
    QVERIFY(recorder.events.contains("file libs/old-lib.jar"));
    QVERIFY(recorder.events.contains("file new.jar"));
    QVERIFY(!recorder.events.contains("file libs/shared/inside.jar"));
}

void TreesTest::removalLetsTheBlocksGoLater_data()
{
    QTest::addColumn<bool>("ext4");
    QTest::addColumn<int>("budget");
    QTest::addColumn<int>("heldAtTheEnd");
    QTest::newRow("ext4: every file held") << true << int(DeferredRelease::defaultBudget()) << 10;
    // A budget a little larger than the tree: nothing is closed before the
    // release lets go, also past half of it.
    QTest::newRow("ext4: a budget of twelve") << true << 12 << 10;
    // Within three, one is held while the ones before it may be closing: the
    // tenth file is the one left when the walk ends.
    QTest::newRow("ext4: more files than may be held at once") << true << 3 << 1;
    QTest::newRow("tmpfs: nothing held") << false << int(DeferredRelease::defaultBudget()) << 0;
}

// The old mods' names go in the removal, their blocks only when the release
// lets the files go, and then all of them, with no descriptor left open.
void TreesTest::removalLetsTheBlocksGoLater()
{
    QFETCH(bool, ext4);
    QFETCH(int, budget);
    QFETCH(int, heldAtTheEnd);
    QTemporaryDir dir;
    QString why;
    const std::unique_ptr<ScopedMount> mount = scratchDisk(dir, ext4, why);
    if (!mount)
        SKIP_TEST(qPrintable(why));
    const QString disk = dir.filePath("disk");

    const QByteArray MiB(1 << 20, 'x');
    Tree old;
    for (int i = 0; i < 8; ++i)
        old.insert(QStringLiteral("mod-%1.jar").arg(i), MiB);
    old.insert("libs/a.jar", MiB);
    old.insert("libs/b.jar", MiB);
    old.insert("empty.txt", QByteArray());
    old.insert("linked.jar", "kept by its other name");
    populate(disk + "/old", old);
    QCOMPARE(::link(QFile::encodeName(disk + "/old/linked.jar").constData(),
                 QFile::encodeName(disk + "/linked-elsewhere.jar").constData()),
        0);
    const FileDescriptor diskFd(::open(QFile::encodeName(disk).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    QVERIFY(diskFd.isOpen());
    // Written out, so that the files have blocks to free.
    QCOMPARE(::syncfs(diskFd.get()), 0);
    const auto freeBytes = [&] {
        struct statvfs space
        {
        };
        (void)::statvfs(QFile::encodeName(disk).constData(), &space);
        return qint64(space.f_bfree) * qint64(space.f_frsize);
    };
    const qint64 freeBefore = freeBytes();
    const int descriptorsBefore = openDescriptors();

    DeferredRelease release { std::size_t(budget) };
    QVERIFY(!removeTree(QFile::encodeName(disk + "/old").toStdString(), &release));
    QVERIFY(!QFileInfo::exists(disk + "/old"));
    // Files handed to the threads during the walk may still be open.
    const int heldNow = openDescriptors() - descriptorsBefore;
    QVERIFY2(heldNow >= heldAtTheEnd && heldNow <= (ext4 ? 10 : 0), qPrintable(QString::number(heldNow)));
    if (ext4) {
        const qint64 gained = freeBytes() - freeBefore;
        QVERIFY2(gained <= qint64(10 - heldAtTheEnd) * MiB.size() + (256 << 10), qPrintable(QString::number(gained)));
    }

    release.wait();
    QCOMPARE(openDescriptors(), descriptorsBefore);
    QCOMPARE(::syncfs(diskFd.get()), 0);
    const qint64 gained = freeBytes() - freeBefore;
    QVERIFY2(gained >= 10 * qint64(MiB.size()), qPrintable(QString::number(gained)));
    QFile elsewhere(disk + "/linked-elsewhere.jar");
    QVERIFY(elsewhere.open(QIODevice::ReadOnly));
    QCOMPARE(elsewhere.readAll(), QByteArray("kept by its other name"));
}

// The files still being closed count against the soft limit as much as those
// the removal holds: together they stay within the budget, or a removal of
// many old mods runs the process out of descriptors for its own folders.
void TreesTest::releaseKeepsWithinItsBudget()
{
    QTemporaryDir dir;
    QString why;
    const std::unique_ptr<ScopedMount> mount = scratchDisk(dir, true, why);
    if (!mount)
        SKIP_TEST(qPrintable(why));
    const QString disk = dir.filePath("disk");

    constexpr int Files = 400;
    constexpr std::size_t Budget = 16;
    const FileDescriptor folder(::open(QFile::encodeName(disk).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    QVERIFY(folder.isOpen());
    const QByteArray block(4096, 'x');
    for (int i = 0; i < Files; ++i) {
        const QByteArray name = QByteArray::number(i) + ".jar";
        FileDescriptor file(::openat(folder.get(), name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        QVERIFY(file.isOpen());
        // Every other block, so that freeing a file takes a while: the files
        // are still being closed while the removal goes on.
        for (int at = 0; at < 64; at += 2)
            QCOMPARE(
                ::pwrite(file.get(), block.constData(), block.size(), off_t(at) * block.size()), ssize_t(block.size()));
    }
    // Written out, so that closing each one frees blocks on the disk.
    QCOMPARE(::syncfs(folder.get()), 0);
    struct stat info
    {
    };
    QCOMPARE(::fstat(folder.get(), &info), 0);

    const int before = openDescriptors();
    int mostOpen = 0;
    {
        DeferredRelease release { Budget };
        for (int i = 0; i < Files; ++i) {
            QCOMPARE(release.unlink(folder.get(), (QByteArray::number(i) + ".jar").constData(), info.st_dev), 0);
            mostOpen = std::max(mostOpen, openDescriptors() - before);
        }
    }
    QCOMPARE(openDescriptors(), before);
    // Some were held: on ext4 the release is not a plain removal.
    QVERIFY2(mostOpen > 0 && mostOpen <= int(Budget), qPrintable(QString::number(mostOpen)));
    QVERIFY(QDir(disk).entryList(QDir::Files).isEmpty());
}

void TreesTest::modesFromTheArchive_data()
{
    QTest::addColumn<int>("umask");
    QTest::addColumn<Modes>("modes");

    // Stored: none.jar 0000, open.jar 0666, run.sh 0777, setuid.sh 04755,
    // locked/ 0600, locked/inside.json 0644, shared/ 02777, shared/lib.jar 0664.
    QTest::newRow("umask 022, as players have it")
        << 022
        << Modes { { "", 0755 }, { "none.jar", 0644 }, { "open.jar", 0644 }, { "run.sh", 0755 }, { "setuid.sh", 0755 },
               { "locked", 0755 }, { "locked/inside.json", 0644 }, { "shared", 0755 }, { "shared/lib.jar", 0644 } };
    QTest::newRow("umask 077") << 077
                               << Modes { { "", 0700 }, { "none.jar", 0600 }, { "open.jar", 0600 }, { "run.sh", 0700 },
                                      { "setuid.sh", 0700 }, { "locked", 0700 }, { "locked/inside.json", 0600 },
                                      { "shared", 0700 }, { "shared/lib.jar", 0600 } };
    QTest::newRow("umask 027") << 027
                               << Modes { { "", 0750 }, { "none.jar", 0640 }, { "open.jar", 0640 }, { "run.sh", 0750 },
                                      { "setuid.sh", 0750 }, { "locked", 0750 }, { "locked/inside.json", 0640 },
                                      { "shared", 0750 }, { "shared/lib.jar", 0640 } };
}

// A member of mode 000 or a folder without the search bit would be
// installed unreadable; one of 0666 writable for other local users.
void TreesTest::modesFromTheArchive()
{
    QFETCH(int, umask);
    QFETCH(Modes, modes);

    Sandbox sandbox;
    populate(sandbox.mods(), { { "old.jar", "old" } });
    QVERIFY(QFile::copy(archive(QStringLiteral("modes.zip")), sandbox.archive()));

    DialogDriver driver;
    const mode_t saved = ::umask(mode_t(umask));
    {
        MainWindow window;
        window.Install();
    }
    ::umask(saved);

    QCOMPARE(driver.titles(), QStringList { Completed });
    QStringList installed = QDir(sandbox.mods()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    installed << QStringLiteral("locked/inside.json") << QStringLiteral("shared/lib.jar") << QString();
    QCOMPARE(QSet<QString>(installed.begin(), installed.end()), QSet<QString>(modes.keyBegin(), modes.keyEnd()));
    for (auto it = modes.cbegin(); it != modes.cend(); ++it) {
        const QString path = it.key().isEmpty() ? sandbox.mods() : sandbox.mods() + QLatin1Char('/') + it.key();
        QVERIFY2(modeOf(path) == mode_t(it.value()),
            qPrintable(QStringLiteral("%1: %2, not %3").arg(it.key(), octal(modeOf(path)), octal(it.value()))));
    }
    QCOMPARE(snapshot(sandbox.mods()).value(QStringLiteral("locked/inside.json")),
        QByteArray("locked/inside.json").repeated(20));
    QCOMPARE(leftovers(sandbox.minecraft()), QStringList());
}

void TreesTest::deepTrees_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("oldDepth"); // 0: a few old mods
    QTest::addColumn<QString>("outcome");
    QTest::addColumn<QString>("reason"); // part of the failure's text

    QTest::newRow("a pack 1,100 folders deep") << "deep.zip" << 0 << Completed << "";
    QTest::newRow("a pack 1,100 folders deep that holds a link")
        << "deep-link.zip" << 0 << "Install failed"
        << "holds a symbolic link (" + QStringLiteral("a/").repeated(30) + "…";
    QTest::newRow("old mods 1,100 folders deep, paths of 5,500 bytes") << "good.zip" << 1100 << Completed << "";
    QTest::newRow("both") << "deep.zip" << 1100 << Completed << "";
}

// Under the player's limit of open files, whatever the depth; what a failed
// run made goes with it.
void TreesTest::deepTrees()
{
    QFETCH(QString, name);
    QFETCH(int, oldDepth);
    QFETCH(QString, outcome);
    QFETCH(QString, reason);

    Sandbox sandbox;
    // A tree longer than a path can be outlives QTemporaryDir's removal.
    struct Scrub
    {
        QString root;
        ~Scrub()
        {
            QProcess::execute(QStringLiteral("chmod"), { QStringLiteral("-R"), QStringLiteral("u+rwx"), root });
            QProcess::execute(QStringLiteral("rm"), { QStringLiteral("-rf"), root });
        }
    } scrub { sandbox.root() };
    if (oldDepth > 0)
        QVERIFY(makeDeepTree(sandbox.mods(), oldDepth, "abcd"));
    else
        populate(sandbox.mods(), { { "old.jar", "old" } });
    QVERIFY(QFile::copy(archive(name), sandbox.archive()));

    DialogDriver driver;
    {
        const OpenFilesLimit limit(1024);
        QVERIFY(limit.ok);
        MainWindow window;
        window.Install();
    }

    QStringList told;
    for (const DialogDriver::Box &box : driver.boxes)
        told << box.title + QStringLiteral(": ") + QString(box.text).replace(deepRun, QStringLiteral("…/"));
    QVERIFY2(driver.titles() == QStringList { outcome }, qPrintable(told.join(QStringLiteral(" | "))));
    QVERIFY2(driver.boxes.first().text.contains(reason), qPrintable(told.first()));
    QCOMPARE(leftovers(sandbox.minecraft()), QStringList());
    const QString deepest = sandbox.mods() + QLatin1Char('/') + QStringLiteral("a/").repeated(1100) + "deep.jar";
    if (outcome == Completed) {
        QCOMPARE(QFile::exists(deepest), name.startsWith(QLatin1String("deep")));
        QVERIFY(QFile::exists(sandbox.mods() + (name == "good.zip" ? "/libs/cloth-config.jar" : "/top.jar")));
        QVERIFY(!QFile::exists(sandbox.mods() + "/abcd"));
    } else {
        QCOMPARE(snapshot(sandbox.mods()), (Tree { { "old.jar", "old" } }));
    }
}

QTEST_MAIN(TreesTest)
#include "tst_trees.moc"
