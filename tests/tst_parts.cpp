// Extraction in parts: the real unzip, several at once, over real archives;
// the tree they leave against the one command's, what the planner refuses,
// the tree check, and the way back to the one command.

#include "childinstall.h"
#include "extractedtree.h"
#include "parallelextraction.h"
#include "sandbox.h"
#include "testserver.h"
#include "treewalk.h"
#include "unzipprocess.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

namespace {

// The one command as the installation builds it: the archive, "-d" and a
// fresh folder.
UnzipCommand oneCommand(const QString &archive, const QString &staging)
{
    return { QStringLiteral("unzip"), { unzipArchiveArgument(archive), QStringLiteral("-d"), staging } };
}

// Two empty folders in place: "one" gets the one command's tree of the
// pack, to compare with the tree that "parts" gets under test. False when
// the one command failed.
bool besideTheOneCommand(const QString &pack, const QTemporaryDir &place, QString &byOne, QString &byParts)
{
    byOne = place.filePath(QStringLiteral("one"));
    byParts = place.filePath(QStringLiteral("parts"));
    if (!QDir().mkpath(byOne) || !QDir().mkpath(byParts))
        return false;
    const UnzipRun reference = runUnzip(oneCommand(pack, byOne));
    if (!extractionSucceeded(reference))
        qWarning("the one command failed: %s", reference.output.constData());
    return extractionSucceeded(reference);
}

// Limits under which even a test's small archive goes in parts.
PartsLimits testLimits(int concurrency = 4)
{
    PartsLimits limits;
    limits.concurrency = concurrency;
    limits.minimumWork = 0;
    limits.workPerRun = 0;
    return limits;
}

// Every path's permission bits, to compare two trees beyond their contents.
QMap<QString, uint> modes(const QString &root)
{
    QMap<QString, uint> found;
    QDirIterator it(
        root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        struct stat status
        {
        };
        if (::lstat(QFile::encodeName(path).constData(), &status) == 0)
            found.insert(QDir(root).relativeFilePath(path), status.st_mode & 07777);
    }
    return found;
}

// The patterns a plan gives unzip, after the one command's own arguments.
QStringList patternsOf(const ExtractionPlan &plan, const UnzipCommand &one)
{
    QStringList patterns;
    for (const UnzipCommand &part : plan.parts)
        patterns += part.arguments.mid(one.arguments.size());
    return patterns;
}

// The unzip processes whose command line holds this text, by pid.
QList<qint64> unzipsWith(const QByteArray &text)
{
    QList<qint64> found;
    const QStringList pids = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &pid : pids) {
        bool number = false;
        const qint64 id = pid.toLongLong(&number);
        if (!number || id == QCoreApplication::applicationPid())
            continue;
        QFile comm(QStringLiteral("/proc/") + pid + QStringLiteral("/comm"));
        if (!comm.open(QIODevice::ReadOnly) || comm.readAll().trimmed() != "unzip")
            continue;
        QFile cmdline(QStringLiteral("/proc/") + pid + QStringLiteral("/cmdline"));
        if (cmdline.open(QIODevice::ReadOnly) && cmdline.readAll().contains(text))
            found.append(id);
    }
    return found;
}

// The fields of /proc/PID/stat after the command's name: the state first.
QList<QByteArray> statOf(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return {};
    const QByteArray line = stat.readAll();
    return line.mid(line.lastIndexOf(')') + 2).split(' ');
}

// Field 6 of /proc/PID/stat: the session.
qint64 sessionOf(qint64 pid)
{
    const QList<QByteArray> fields = statOf(pid);
    return fields.size() > 3 ? fields.at(3).toLongLong() : -1;
}

// Stopped, as SIGSTOP leaves a process that still runs; one that ended
// before the signal came is a zombie instead.
bool isStopped(qint64 pid)
{
    for (int waited = 0; waited < 2000; ++waited) {
        const QList<QByteArray> fields = statOf(pid);
        if (fields.isEmpty() || fields.first() == "Z" || fields.first() == "X")
            return false;
        if (fields.first() == "T")
            return true;
        QThread::msleep(1); // the signal is on its way
    }
    return false;
}

// What the installation keeps of each file below root: its bytes, time,
// mode, names and inode.
struct FileState
{
    QByteArray bytes;
    qint64 modified = 0;
    uint mode = 0;
    nlink_t names = 0;
    ino_t inode = 0;

    bool operator==(const FileState &other) const
    {
        return bytes == other.bytes && modified == other.modified && mode == other.mode && names == other.names
            && inode == other.inode;
    }
};

QMap<QString, FileState> fileStates(const QString &root)
{
    QMap<QString, FileState> found;
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        struct stat status
        {
        };
        QFile file(path);
        if (::lstat(QFile::encodeName(path).constData(), &status) != 0 || !S_ISREG(status.st_mode)
            || !file.open(QIODevice::ReadOnly))
            continue;
        found.insert(QDir(root).relativeFilePath(path),
            { file.readAll(), qint64(status.st_mtim.tv_sec), uint(status.st_mode & 07777), status.st_nlink,
                status.st_ino });
    }
    return found;
}

// The pack's files as an installation leaves them in a folder that exists:
// the one command's tree with the modes the installation gives.
bool installedAs(const QString &pack, const QString &folder)
{
    if (!extractionSucceeded(runUnzip(oneCommand(pack, folder))))
        return false;
    const mode_t mask = Steps::playerUmask();
    for (QDirIterator it(folder, QDir::Files, QDirIterator::Subdirectories); it.hasNext();) {
        const QByteArray file = QFile::encodeName(it.next());
        struct stat status
        {
        };
        if (::stat(file.constData(), &status) != 0
            || ::chmod(file.constData(), Steps::installedFileMode(status.st_mode, mask)) != 0)
            return false;
    }
    return true;
}

// A time zone for a test, given without tzdata.
class ScopedTimeZone
{
public:
    explicit ScopedTimeZone(const QByteArray &zone)
        : before(qgetenv("TZ"))
        , had(qEnvironmentVariableIsSet("TZ"))
    {
        qputenv("TZ", zone);
        ::tzset();
    }
    ~ScopedTimeZone()
    {
        if (had)
            qputenv("TZ", before);
        else
            qunsetenv("TZ");
        ::tzset();
    }
    ScopedTimeZone(const ScopedTimeZone &) = delete;
    ScopedTimeZone &operator=(const ScopedTimeZone &) = delete;

private:
    QByteArray before;
    bool had;
};

} // namespace

class TstParts : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void namesReachUnzipLiterally();
    void manySmallEntriesGoInPrefixes();
    void commandLinesStayUnderALoweredLimit();
    void commandLinesStayUnderTheSystemLimit();
    void plannerKeepsTheOneCommand_data();
    void plannerKeepsTheOneCommand();
    void smallPacksAndOneCoreKeepTheOneCommand();
    void concurrencyFollowsTheCores();
    void runsFollowTheWork_data();
    void runsFollowTheWork();
    void treeCheckFindsMismatches_data();
    void treeCheckFindsMismatches();
    void foldersStoredLockedGoInParts_data();
    void foldersStoredLockedGoInParts();
    void garbledNamesGivenBack_data();
    void garbledNamesGivenBack();
    void failingPartFallsBack();
    void mismatchedTreeFallsBack();
    void deepTreesStayWithinTheFileLimit_data();
    void deepTreesStayWithinTheFileLimit();
    void partsDieWithTheInstaller();
    void takenFilesAmongPrefixes();
    void unchangedFilesTaken_data();
    void unchangedFilesTaken();
    void packsReadTwoWaysTakeNothingOld_data();
    void packsReadTwoWaysTakeNothingOld();

private:
    QTemporaryDir archives;
    QString archive(const QString &name) const
    {
        return archives.filePath(name);
    }
};

void TstParts::initTestCase()
{
    QVERIFY(archives.isValid());
    QVERIFY(runSupportScript(QStringLiteral("makepartscases.py"), { archives.path() }));
}

// Each name given to unzip as a pattern that matches it alone; the tree
// equals the one command's, modes included, empty folders too.
void TstParts::namesReachUnzipLiterally()
{
    const QString pack = archive(QStringLiteral("patterns.zip"));
    const ArchiveDirectory directory = readArchiveDirectory(pack);
    QVERIFY2(directory.readable(), qPrintable(directory.error));

    QTemporaryDir place;
    QString byOne, byParts;
    QVERIFY(besideTheOneCommand(pack, place, byOne, byParts));

    const UnzipCommand one = oneCommand(pack, byParts);
    const ExtractionPlan plan = planExtraction(directory, one, byParts, testLimits());
    QVERIFY2(plan.inParts(), qPrintable(plan.oneCommandReason));
    QCOMPARE(plan.parts.size(), 4);
    // Every file is a unit of its own here: its escaped name, nothing that
    // could match another.
    QSet<QString> expected;
    for (const ArchiveEntry &entry : directory.entries) {
        if (entry.type == ArchiveEntry::Type::File)
            expected.insert(QString::fromUtf8(unzipPattern(entry.name)));
    }
    const QStringList patterns = patternsOf(plan, one);
    QCOMPARE(QSet<QString>(patterns.cbegin(), patterns.cend()), expected);
    QCOMPARE(patterns.size(), expected.size());
    QVERIFY(patterns.contains(QStringLiteral("a[[]1].jar")));
    QVERIFY(patterns.contains(QStringLiteral("b[*].jar")));
    QVERIFY(patterns.contains(QStringLiteral("c[?].jar")));
    QVERIFY(patterns.contains(QStringLiteral("[-]x.jar")));

    const Extraction report = extractArchive(directory, pack, byParts, one, testLimits());
    QVERIFY2(report.way == Extraction::Way::Parts, qPrintable(report.reason));
    QVERIFY(report.succeeded());
    // The parts' tree is kept as it is: no run stands for it.
    QVERIFY(!report.run.has_value());
    QCOMPARE(report.stagingPath, byParts);
    QCOMPARE(checkExtractedTree(directory, byParts).reason, QString());
    QCOMPARE(snapshot(byParts), snapshot(byOne));
    // The files' modes are unzip's in both; the folders the parts make have
    // the user's, which the installation replaces with the ones it gives
    // every folder (the archive's may be none the user can enter).
    const QMap<QString, uint> partsModes = modes(byParts);
    const QMap<QString, uint> oneModes = modes(byOne);
    QCOMPARE(partsModes.keys(), oneModes.keys());
    for (auto it = oneModes.cbegin(); it != oneModes.cend(); ++it) {
        if (QFileInfo(byOne + QLatin1Char('/') + it.key()).isDir())
            QVERIFY2((partsModes.value(it.key()) & 0700) == 0700, qPrintable(it.key()));
        else
            QCOMPARE(partsModes.value(it.key()), it.value());
    }
    QVERIFY(QFileInfo(byParts + QStringLiteral("/deep/er/empty")).isDir());
    QVERIFY(QFileInfo(byParts + QStringLiteral("/日本/モッド.jar")).isFile());
}

// 3,000 small entries as a few prefixes (unzip tries every pattern on
// every entry), folders with pattern characters among them.
void TstParts::manySmallEntriesGoInPrefixes()
{
    const QString pack = archive(QStringLiteral("many.zip"));
    const ArchiveDirectory directory = readArchiveDirectory(pack);
    QVERIFY2(directory.readable(), qPrintable(directory.error));
    QTemporaryDir place;
    QString byOne, byParts;
    QVERIFY(besideTheOneCommand(pack, place, byOne, byParts));

    const UnzipCommand one = oneCommand(pack, byParts);
    const ExtractionPlan plan = planExtraction(directory, one, byParts, testLimits());
    QVERIFY2(plan.inParts(), qPrintable(plan.oneCommandReason));
    const QStringList patterns = patternsOf(plan, one);
    QVERIFY2(patterns.size() < 200, qPrintable(QString::number(patterns.size())));
    QVERIFY(std::any_of(patterns.cbegin(), patterns.cend(),
        [](const QString &p) { return p.startsWith(QLatin1String("[[]cfg]/")) && p.endsWith(QLatin1Char('*')); }));
    QVERIFY(std::any_of(patterns.cbegin(), patterns.cend(),
        [](const QString &p) { return p.startsWith(QLatin1String("a[*]b/")) && p.endsWith(QLatin1Char('*')); }));

    const Extraction report = extractArchive(directory, pack, byParts, one, testLimits());
    QVERIFY(report.succeeded());
    QVERIFY2(report.way == Extraction::Way::Parts, qPrintable(report.reason));
    QCOMPARE(snapshot(byParts), snapshot(byOne));
}

// A limit a few names long: more parts than run at once, each command line
// under it, the tree still exact.
void TstParts::commandLinesStayUnderALoweredLimit()
{
    const QString pack = archive(QStringLiteral("patterns.zip"));
    const ArchiveDirectory directory = readArchiveDirectory(pack);
    QTemporaryDir place;
    const UnzipCommand one = oneCommand(pack, place.path());
    PartsLimits limits = testLimits(2);
    limits.commandLineBytes = commandLineSize(one) + 60;
    const ExtractionPlan plan = planExtraction(directory, one, place.path(), limits);
    QVERIFY2(plan.inParts(), qPrintable(plan.oneCommandReason));
    QVERIFY2(plan.parts.size() >= 6, qPrintable(QString::number(plan.parts.size())));
    for (const UnzipCommand &part : plan.parts)
        QVERIFY(commandLineSize(part) <= limits.commandLineBytes);

    const Extraction report = extractArchive(directory, pack, place.path(), one, limits);
    QVERIFY(report.succeeded());
    QVERIFY2(report.way == Extraction::Way::Parts, qPrintable(report.reason));
    QCOMPARE(report.parts, int(plan.parts.size()));
    QCOMPARE(checkExtractedTree(directory, place.path()).reason, QString());

    limits.commandLineBytes = commandLineSize(one) + 10;
    QVERIFY(
        planExtraction(directory, one, place.path(), limits).oneCommandReason.contains(QLatin1String("command line")));
}

// Names of about 2,800 bytes, each a unit of its own, two and a half times
// what the system takes on one command line: the kernel starts every part.
void TstParts::commandLinesStayUnderTheSystemLimit()
{
    const qint64 budget = PartsLimits::partsCommandLineBudget();
    if (budget > 8 << 20)
        SKIP_TEST("the stack limit allows command lines too long to fill in a test");
    const qsizetype count = qsizetype(budget * 5 / 2 / 2800);
    const QString pack = archive(QStringLiteral("long.zip"));
    QVERIFY(runSupportScript(QStringLiteral("makepartscases.py"), { "long", pack, QString::number(count) }));
    const ArchiveDirectory directory = readArchiveDirectory(pack);
    QCOMPARE(directory.entries.size(), count);

    QTemporaryDir place;
    const UnzipCommand one = oneCommand(pack, place.path());
    PartsLimits limits = testLimits(2);
    limits.unitsPerPart = int(count);
    const ExtractionPlan plan = planExtraction(directory, one, place.path(), limits);
    QVERIFY2(plan.inParts(), qPrintable(plan.oneCommandReason));
    QVERIFY2(plan.parts.size() >= 3, qPrintable(QString::number(plan.parts.size())));
    QCOMPARE(patternsOf(plan, one).size(), count);
    qint64 total = 0, largest = 0;
    for (const UnzipCommand &part : plan.parts) {
        QVERIFY(commandLineSize(part) <= budget);
        total += commandLineSize(part);
        largest = std::max(largest, commandLineSize(part));
    }
    // No one command line could hold the names; the fullest part comes
    // close to the limit, and the kernel takes it.
    QVERIFY(total > 2 * budget);
    QVERIFY(largest > budget - 8192);
    const Extraction report = extractArchive(directory, pack, place.path(), one, limits);
    QVERIFY2(report.way == Extraction::Way::Parts, qPrintable(report.reason));
    QVERIFY(report.succeeded());
}

void TstParts::plannerKeepsTheOneCommand_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("reason");
    QTest::newRow("a name twice") << "duplicate"
                                  << "a name held twice, \"mods/a.jar\"";
    QTest::newRow("names equal but for case") << "case"
                                              << "differ only in case";
    QTest::newRow("folders equal but for case") << "folder-case"
                                                << "differ only in case";
    QTest::newRow("a file where a folder is") << "file-and-folder"
                                              << "a file and a folder of one name";
    QTest::newRow("a link") << "link"
                            << "a link, \"mods/link.jar\"";
    QTest::newRow("encrypted") << "encrypted"
                               << "an encrypted entry";
    QTest::newRow("backslashes") << "backslash"
                                 << "a name with a backslash";
    QTest::newRow("an absolute name") << "absolute"
                                      << "an absolute name";
    QTest::newRow("..") << "dotdot"
                        << "\"..\" component";
    QTest::newRow("a control character") << "control"
                                         << "a control character";
    QTest::newRow("a version number unzip drops") << "version"
                                                  << "a version number unzip drops, \"mods/c.jar;1\"";
    QTest::newRow("LZMA") << "lzma"
                          << "compression method 14";
    QTest::newRow("a code page's name") << "codepage"
                                        << "not Unix UTF-8";
    // One unzip run meets both entries and refuses them; a part with one of
    // them would not.
    QTest::newRow("entries whose data overlap") << "overlap"
                                                << "entries whose stored data overlap, \"mods/bomb0.jar\" and "
                                                   "\"mods/bomb1.jar\" (a possible zip bomb)";
    // unzip and libzip take different ones of the two.
    QTest::newRow("a second end record in the comment") << "second-end"
                                                        << "more than one end record";
}

void TstParts::plannerKeepsTheOneCommand()
{
    QFETCH(QString, name);
    QFETCH(QString, reason);
    const QString pack = archive(QStringLiteral("refuse-%1.zip").arg(name));
    const ArchiveDirectory directory = readArchiveDirectory(pack);
    QVERIFY2(directory.readable(), qPrintable(directory.error));
    QTemporaryDir place;
    const UnzipCommand one = oneCommand(pack, place.path());
    const ExtractionPlan plan = planExtraction(directory, one, place.path(), testLimits());
    QVERIFY(!plan.inParts());
    QVERIFY(plan.parts.isEmpty());
    QVERIFY2(plan.oneCommandReason.contains(reason), qPrintable(plan.oneCommandReason));

    // And the extraction is then exactly the one command's run.
    const Extraction report = extractArchive(directory, pack, place.path(), one, testLimits());
    QVERIFY(report.way == Extraction::Way::OneCommand);
    QCOMPARE(report.reason, plan.oneCommandReason);
    QVERIFY(report.run.has_value());
    const UnzipRun run = *report.run;
    QCOMPARE(run.command.arguments, one.arguments);
    QVERIFY(run.started);
    // unzip writes the code page's name as Latin-1, which QDir cannot remove.
    std::filesystem::remove_all(QFile::encodeName(place.path()).toStdString());
}

void TstParts::smallPacksAndOneCoreKeepTheOneCommand()
{
    const QString pack = archive(QStringLiteral("patterns.zip"));
    const ArchiveDirectory directory = readArchiveDirectory(pack);
    QTemporaryDir place;
    const UnzipCommand one = oneCommand(pack, place.path());
    PartsLimits limits; // the installer's own: 450 KB is below the threshold
    limits.concurrency = 4;
    QVERIFY(
        planExtraction(directory, one, place.path(), limits).oneCommandReason.contains(QLatin1String("a small pack")));
    QVERIFY(planExtraction(directory, one, place.path(), testLimits(1))
                .oneCommandReason.contains(QLatin1String("one core")));
    QVERIFY(planExtraction(directory, { QStringLiteral("unzip"), { pack } }, QString(), testLimits())
                .oneCommandReason.contains(QLatin1String("no folder")));
}

// As many runs and comparing threads as the cores this process may use (a
// taskset narrows them), never more than their caps.
void TstParts::concurrencyFollowsTheCores()
{
    cpu_set_t all;
    CPU_ZERO(&all);
    QVERIFY(::sched_getaffinity(0, sizeof all, &all) == 0);
    const int cores = CPU_COUNT(&all);
    QCOMPARE(PartsLimits::defaultPartsConcurrency(), std::min(cores, PartsLimits::MaxConcurrency));
    QCOMPARE(PartsLimits::defaultComparisons(), std::min(cores, PartsLimits::MaxComparisons));
    if (cores < 2)
        SKIP_TEST("one core: nothing to narrow");
    cpu_set_t two;
    CPU_ZERO(&two);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
        if (CPU_ISSET(cpu, &all)) {
            CPU_SET(cpu, &two);
            ++taken;
        }
    }
    QVERIFY(::sched_setaffinity(0, sizeof two, &two) == 0);
    const int narrowed = PartsLimits::defaultPartsConcurrency();
    const int narrowedComparisons = PartsLimits::defaultComparisons();
    QVERIFY(::sched_setaffinity(0, sizeof all, &all) == 0);
    QCOMPARE(narrowed, 2);
    QCOMPARE(narrowedComparisons, 2);
}

// A small pack goes in no more runs than pay for their start; a large one
// in one per core.
void TstParts::runsFollowTheWork_data()
{
    QTest::addColumn<int>("files");
    QTest::addColumn<int>("fileSize");
    QTest::addColumn<int>("cores");
    QTest::addColumn<int>("runs");
    QTest::newRow("6 MB: four runs") << 20 << 290'000 << 8 << 4;
    QTest::newRow("3 MB: two runs") << 10 << 300'000 << 8 << 2;
    QTest::newRow("1.5 GB: one per core") << 660 << 2'300'000 << 8 << 8;
    QTest::newRow("6 MB on two cores") << 20 << 290'000 << 2 << 2;
}

void TstParts::runsFollowTheWork()
{
    QFETCH(int, files);
    QFETCH(int, fileSize);
    QFETCH(int, cores);
    QFETCH(int, runs);
    // Only the directory is planned from: entries as a sound archive lays
    // them out, each after the one before.
    ArchiveDirectory directory;
    const quint64 stored = quint64(fileSize) + 64;
    for (int i = 0; i < files; ++i) {
        ArchiveEntry entry;
        entry.name = "mod" + QByteArray::number(i) + ".jar";
        entry.method = 8;
        entry.compressedSize = quint64(fileSize);
        entry.size = quint64(fileSize);
        entry.offset = quint64(i) * stored;
        entry.storedSize = stored;
        directory.entries.append(entry);
    }
    directory.directoryOffset = quint64(files) * stored;
    QTemporaryDir place;
    PartsLimits limits; // the installer's own thresholds
    limits.concurrency = cores;
    const ExtractionPlan plan
        = planExtraction(directory, oneCommand(QStringLiteral("pack.zip"), place.path()), place.path(), limits);
    QVERIFY2(plan.oneCommandReason.isEmpty(), qPrintable(plan.oneCommandReason));
    QCOMPARE(plan.parts.size(), runs);
}

void TstParts::treeCheckFindsMismatches_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<QString>("found");
    QTest::newRow("a file missing") << "rm libs/a.jar"
                                    << "\"libs/a.jar\" is missing";
    QTest::newRow("an empty folder missing") << "rmdir deep/er/empty"
                                             << "\"deep/er/empty\" is missing";
    QTest::newRow("an extra file") << "add libs/extra.jar"
                                   << "\"libs/extra.jar\" is not in the archive";
    QTest::newRow("a wrong size") << "truncate x.jar"
                                  << "\"x.jar\" holds 100 bytes, the archive declares 27000";
    QTest::newRow("a file where a folder is") << "file empty"
                                              << "\"empty\" is not a folder";
    QTest::newRow("a folder where a file is") << "folder a1.jar"
                                              << "\"a1.jar\" is not a file";
    QTest::newRow("a link where a file is") << "link cx.jar"
                                            << "\"cx.jar\" is a link";
}

void TstParts::treeCheckFindsMismatches()
{
    QFETCH(QString, change);
    QFETCH(QString, found);
    const QString pack = archive(QStringLiteral("patterns.zip"));
    const ArchiveDirectory directory = readArchiveDirectory(pack);
    QTemporaryDir place;
    QVERIFY(extractionSucceeded(runUnzip(oneCommand(pack, place.path()))));
    QCOMPARE(checkExtractedTree(directory, place.path()).reason, QString());

    const QString what = change.section(QLatin1Char(' '), 0, 0);
    const QString path = place.filePath(change.section(QLatin1Char(' '), 1));
    if (what == QLatin1String("rm")) {
        QVERIFY(QFile::remove(path));
    } else if (what == QLatin1String("rmdir")) {
        QVERIFY(QDir().rmdir(path));
    } else if (what == QLatin1String("add")) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
    } else if (what == QLatin1String("truncate")) {
        QVERIFY(QFile::resize(path, 100));
    } else if (what == QLatin1String("file")) {
        QVERIFY(QDir().rmdir(path));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
    } else if (what == QLatin1String("folder")) {
        QVERIFY(QFile::remove(path));
        QVERIFY(QDir().mkdir(path));
    } else if (what == QLatin1String("link")) {
        QVERIFY(QFile::remove(path));
        QVERIFY(QFile::link(place.filePath(QStringLiteral("x.jar")), path));
    }
    const ExtractionFault mismatch = checkExtractedTree(directory, place.path());
    QVERIFY2(mismatch.reason.contains(found), qPrintable(mismatch.reason));
}

void TstParts::foldersStoredLockedGoInParts_data()
{
    QTest::addColumn<QString>("mode");
    QTest::newRow("no one may enter") << "0000";
    QTest::newRow("write only") << "0200";
    QTest::newRow("not writable") << "0500";
}

// The folders the parts make keep the modes the extraction gives them: the
// archive's would keep an ordinary user from writing into them or the tree
// check from entering them (root may do both, so the extraction runs as
// one), and the pack would be extracted a second time by the one command.
void TstParts::foldersStoredLockedGoInParts()
{
    QFETCH(QString, mode);
    QTemporaryDir place;
    QVERIFY(place.isValid());
    const bool root = ::geteuid() == 0;
    if (root)
        QCOMPARE(::chown(QFile::encodeName(place.path()).constData(), OrdinaryUser, OrdinaryUser), 0);
    const QString pack = place.filePath(QStringLiteral("pack.zip"));
    QVERIFY(QFile::copy(archive(QStringLiteral("locked-%1.zip").arg(mode)), pack));
    const QString staging = place.filePath(QStringLiteral("staging"));
    QVERIFY(QDir().mkdir(staging));
    if (root)
        QCOMPARE(::chown(QFile::encodeName(staging).constData(), OrdinaryUser, OrdinaryUser), 0);
    // Should the one command run, it gives the folders the archive's modes
    // at its end, and an ordinary user could not remove what they hold.
    const auto unlock = qScopeGuard([&staging] {
        const QString locked = staging + QStringLiteral("/locked");
        QFile::setPermissions(locked, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QFile::setPermissions(
            locked + QStringLiteral("/inner"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    });

    QProcess extraction;
    extraction.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    const QStringList arguments { QStringLiteral("--extract"), pack, staging };
    if (root)
        extraction.start(QStringLiteral("setpriv"),
            QStringList { QStringLiteral("--reuid"), QString::number(OrdinaryUser), QStringLiteral("--regid"),
                QString::number(OrdinaryUser), QStringLiteral("--clear-groups"),
                QCoreApplication::applicationFilePath() }
                + arguments);
    else
        extraction.start(QCoreApplication::applicationFilePath(), arguments);
    QVERIFY(extraction.waitForFinished(60000));
    const QByteArray said = extraction.readAllStandardOutput();
    QCOMPARE(extraction.exitCode(), 0);
    // The way, unzip's exit code (none ran) and why the one command ran.
    QCOMPARE(said.trimmed(), QByteArray("parts 0"));
    QCOMPARE(QFileInfo(staging + QStringLiteral("/locked/inner/b.jar")).size(), 30000);
    QCOMPARE(QFileInfo(staging + QStringLiteral("/locked/a.jar")).size(), 20000);
    QCOMPARE(QFileInfo(staging + QStringLiteral("/top.jar")).size(), 10000);
}

void TstParts::garbledNamesGivenBack_data()
{
    // What the command does once unzip has written the tree (exiting with
    // 1 for the backslashes, which counts as a tree written).
    QTest::addColumn<QString>("after");
    QTest::addColumn<bool>("written"); // whether the run counts as a tree written
    QTest::addColumn<QString>("unrestored"); // the name the extraction could not give back
    QTest::addColumn<int>("error");
    QTest::newRow("given back") << "exit $status" << true << QString() << 0;
    QTest::newRow("under neither name") << "rm -- \"$1\"/config/* && exit $status" << true << "Größe.json" << ENOENT;
    // Its run explains it; the tree is removed as it stands.
    QTest::newRow("a run that failed") << "exit 3" << false << QString() << 0;
}

// The extraction hands back the tree with the names the archive holds, or
// the name it could not give back, which must not be installed.
void TstParts::garbledNamesGivenBack()
{
    QFETCH(QString, after);
    QFETCH(bool, written);
    QFETCH(QString, unrestored);
    QFETCH(int, error);
    const QString pack = archive(QStringLiteral("windows-utf8.zip"));
    const ArchiveDirectory directory = readArchiveDirectory(pack);
    QVERIFY2(directory.readable(), qPrintable(directory.error));
    QTemporaryDir place;
    // unzip writes the garbled name as Latin-1, which QDir cannot remove.
    const auto removeGarbled
        = qScopeGuard([&place] { std::filesystem::remove_all(QFile::encodeName(place.path()).toStdString()); });
    const UnzipCommand command { QStringLiteral("sh"),
        { QStringLiteral("-c"), QStringLiteral("unzip -q \"$0\" -d \"$1\"; status=$?; ") + after, pack,
            place.path() } };

    const Extraction report = extractArchive(directory, pack, place.path(), command, testLimits());
    QVERIFY2(report.way == Extraction::Way::OneCommand, qPrintable(report.reason));
    QCOMPARE(report.succeeded(), written);
    QCOMPARE(bool(report.nameNotRestored), !unrestored.isEmpty());
    QCOMPARE(report.nameNotRestored.name, unrestored);
    QCOMPARE(report.nameNotRestored.error, error);
    const bool givenBack = written && unrestored.isEmpty();
    QCOMPARE(QFileInfo(place.filePath(QStringLiteral("config/Größe.json"))).isFile(), givenBack);
}

// One member's compressed data damaged: its part fails, the others stop,
// the folder is emptied and the one command runs, whose failure the caller
// explains as ever.
void TstParts::failingPartFallsBack()
{
    const QString pack = archive(QStringLiteral("damaged.zip"));
    const ArchiveDirectory directory = readArchiveDirectory(pack);
    QTemporaryDir place;
    const UnzipCommand one = oneCommand(pack, place.path());
    const Extraction report = extractArchive(directory, pack, place.path(), one, testLimits());
    QVERIFY2(report.way == Extraction::Way::FellBack, qPrintable(report.reason));
    QVERIFY(report.run.has_value());
    const UnzipRun run = *report.run;
    QCOMPARE(report.parts, 4);
    QVERIFY2(report.reason.contains(QLatin1String(" of 4: exit code ")), qPrintable(report.reason));
    QVERIFY2(report.reason.contains(QLatin1String("mods/mod07.jar")), qPrintable(report.reason));
    QCOMPARE(run.command.arguments, one.arguments);
    QVERIFY(!extractionSucceeded(run));
    QVERIFY2(run.output.contains("mods/mod07.jar") && run.output.contains("bad CRC"), run.output.constData());
    // The one command wrote every member (the damaged one as far as it
    // got) into the emptied folder, once each.
    QCOMPARE(QDir(place.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList { "mods" });
    QCOMPARE(QDir(place.filePath(QStringLiteral("mods"))).entryList(QDir::Files).size(), 12);
    QVERIFY2(!run.output.contains("replace "), run.output.constData());
}

// The parts succeed but the tree is not what the directory says (here the
// directory declares another size): emptied, then the one command.
void TstParts::mismatchedTreeFallsBack()
{
    const QString pack = archive(QStringLiteral("patterns.zip"));
    ArchiveDirectory directory = readArchiveDirectory(pack);
    for (ArchiveEntry &entry : directory.entries) {
        if (entry.name == "x.jar")
            entry.size += 1;
    }
    QTemporaryDir place;
    QString reference, staging;
    QVERIFY(besideTheOneCommand(pack, place, reference, staging));
    const Extraction report = extractArchive(directory, pack, staging, oneCommand(pack, staging), testLimits());
    QVERIFY(report.way == Extraction::Way::FellBack);
    QVERIFY(report.run.has_value());
    const UnzipRun run = *report.run;
    QVERIFY2(report.reason.contains(QLatin1String("\"x.jar\" holds 27000 bytes")), qPrintable(report.reason));
    // The one command ran into an empty folder: it replaced nothing.
    QVERIFY2(extractionSucceeded(run), run.output.constData());
    QCOMPARE(run.messageCount, 0);
    QCOMPARE(snapshot(staging), snapshot(reference));
}

void TstParts::deepTreesStayWithinTheFileLimit_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("kept");
    QTest::newRow("the parts' tree kept") << "deep.zip" << true;
    QTest::newRow("a damaged member deep down") << "deep-damaged.zip" << false;
}

// A tree 1,100 folders deep is checked, and after a failing part emptied,
// under a desktop's soft limit of 1,024 open files; the one command then
// runs into an empty folder and reports the damage, not files in its way.
void TstParts::deepTreesStayWithinTheFileLimit()
{
    QFETCH(QString, name);
    QFETCH(bool, kept);
    const QString pack = archive(name);
    const ArchiveDirectory directory = readArchiveDirectory(pack);
    QVERIFY(directory.readable());
    QTemporaryDir place;
    // QDir would hold a listing open for each of its 1,100 levels.
    const auto removeDeepTree = qScopeGuard([&place] {
        if (const std::optional<Stuck> stuck = removeTree(QFile::encodeName(place.path()).toStdString()))
            qWarning("the deep tree stays at %s: %s", stuck->path.c_str(), std::strerror(stuck->error));
    });
    const UnzipCommand one = oneCommand(pack, place.path());

    rlimit before {};
    QCOMPARE(::getrlimit(RLIMIT_NOFILE, &before), 0);
    rlimit desktop = before;
    desktop.rlim_cur = std::min<rlim_t>(before.rlim_max, 1024);
    QCOMPARE(::setrlimit(RLIMIT_NOFILE, &desktop), 0);
    const Extraction report = extractArchive(directory, pack, place.path(), one, testLimits());
    QCOMPARE(::setrlimit(RLIMIT_NOFILE, &before), 0);

    const QString deepest = place.filePath(QStringLiteral("d/").repeated(1100) + QStringLiteral("deepest.jar"));
    if (kept) {
        QVERIFY2(report.way == Extraction::Way::Parts, qPrintable(report.reason));
        QVERIFY(report.succeeded());
        QCOMPARE(QFileInfo(deepest).size(), 400000);
        QCOMPARE(QDir(place.filePath(QStringLiteral("mods"))).entryList(QDir::Files).size(), 8);
        return;
    }
    QVERIFY(report.way == Extraction::Way::FellBack);
    QVERIFY(report.run.has_value());
    const UnzipRun &run = *report.run;
    QVERIFY2(report.reason.contains(QLatin1String(": exit code "))
            && report.reason.contains(QLatin1String("deepest.jar")) && !report.reason.contains(QLatin1String("cannot")),
        qPrintable(report.reason));
    QCOMPARE(run.command.arguments, one.arguments);
    QVERIFY(!extractionSucceeded(run));
    QVERIFY2(run.output.contains("bad CRC") && !run.output.contains("replace "), run.output.constData());
}

// Killed while its parts run, the installer leaves no unzip behind: each
// part runs in a session of its own and dies with it, also when stopped.
void TstParts::partsDieWithTheInstaller()
{
    const QString pack = archive(QStringLiteral("slow.zip"));
    QVERIFY(runSupportScript(QStringLiteral("makepartscases.py"), { "slow", pack }));
    QTemporaryDir place;
    QProcess installer;
    installer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    installer.setStandardOutputFile(QProcess::nullDevice());
    installer.start(QCoreApplication::applicationFilePath(), { QStringLiteral("--extract"), pack, place.path() });
    QVERIFY(installer.waitForStarted());

    // Caught as they run and stopped there, so that none ends by itself.
    QList<qint64> parts;
    QElapsedTimer clock;
    clock.start();
    while (parts.size() < 2 && clock.elapsed() < 20000 && installer.state() == QProcess::Running) {
        for (const qint64 pid : unzipsWith(QFile::encodeName(pack))) {
            if (!parts.contains(pid) && ::kill(pid_t(pid), SIGSTOP) == 0 && isStopped(pid))
                parts.append(pid);
        }
        // Leaves the cores to the parts on a small machine.
        QThread::msleep(5);
    }
    QVERIFY2(parts.size() >= 2, "no two parts were caught running");
    for (const qint64 pid : parts)
        QCOMPARE(sessionOf(pid), pid);
    ::kill(pid_t(installer.processId()), SIGKILL);
    QVERIFY(installer.waitForFinished());
    QTRY_VERIFY_WITH_TIMEOUT(unzipsWith(QFile::encodeName(pack)).isEmpty(), 5000);
}

// 3,000 small entries, every seventh changed in the old mods: the parts'
// prefixes must cover the changed files and none of those taken, or unzip
// finds a file in its way, and the parts give way to the one command.
void TstParts::takenFilesAmongPrefixes()
{
    const QString pack = archive(QStringLiteral("many.zip"));
    const ArchiveDirectory directory = readArchiveDirectory(pack);
    QTemporaryDir place;
    QString reference, staging;
    QVERIFY(besideTheOneCommand(pack, place, reference, staging));
    const QString old = place.filePath(QStringLiteral("old"));
    QVERIFY(QDir().mkpath(old) && installedAs(pack, old));
    int files = 0, changed = 0;
    for (const ArchiveEntry &entry : directory.entries) {
        if (entry.type != ArchiveEntry::Type::File || entry.size == 0 || files++ % 7 != 0)
            continue;
        const QByteArray path = QFile::encodeName(old) + '/' + entry.name;
        struct stat status
        {
        };
        QVERIFY(::stat(path.constData(), &status) == 0);
        QFile file(QFile::decodeName(path));
        QVERIFY(file.open(QIODevice::ReadWrite));
        const QByteArray first = file.read(1);
        QVERIFY(file.seek(0) && file.write(QByteArray(1, char(first.at(0) ^ 1))) == 1);
        file.close();
        const struct timespec times[2] = { status.st_atim, status.st_mtim };
        QVERIFY(::utimensat(AT_FDCWD, path.constData(), times, 0) == 0);
        ++changed;
    }
    QVERIFY(changed > 100);

    const mode_t mask = Steps::playerUmask();
    const OldMods oldMods { old, [mask](mode_t extracted) { return Steps::installedFileMode(extracted, mask); } };
    const Extraction report
        = extractArchive(directory, pack, staging, oneCommand(pack, staging), testLimits(), &oldMods);
    QVERIFY2(report.way == Extraction::Way::Parts, qPrintable(report.reason));
    QCOMPARE(report.kept, files - changed);
    QCOMPARE(snapshot(staging), snapshot(reference));

    // Where the prefixes break into many more single names than writing
    // everything takes, the taken files are given back and all written.
    PartsLimits fewerPatterns = testLimits();
    fewerPatterns.addedPatterns = 0;
    QVERIFY(QDir(staging).removeRecursively()); // the old files' second names
    const QString again = place.filePath(QStringLiteral("again"));
    QVERIFY(QDir().mkpath(again));
    const Extraction written = extractArchive(directory, pack, again, oneCommand(pack, again), fewerPatterns, &oldMods);
    QVERIFY2(written.way == Extraction::Way::Parts, qPrintable(written.reason));
    QCOMPARE(written.kept, 0);
    QCOMPARE(snapshot(again), snapshot(reference));
    const QMap<QString, FileState> states = fileStates(again);
    QCOMPARE(states.size(), files);
    for (auto it = states.cbegin(); it != states.cend(); ++it)
        QVERIFY2(it->names == 1, qPrintable(it.key()));
}

// Old mods as an earlier installation left them (the one command's tree,
// with the modes the installation gives), then changed as the row says:
// the files that still hold what unzip would write get second names in the
// staging folder, every other one is written by the parts, and the tree is
// the one command's in bytes and times either way. The old mods are left
// as they were. On an NTFS image mounted with ntfs-3g, which shows every
// file with the mount's mode and ignores chmod, as desktops mount a
// Windows disk, the files are taken all the same.
void TstParts::unchangedFilesTaken_data()
{
    QTest::addColumn<QString>("pack");
    QTest::addColumn<QString>("change");
    QTest::addColumn<QStringList>("written"); // the files not taken
    QTest::addColumn<bool>("succeeds");
    QTest::addColumn<QByteArray>("zone");
    QTest::addColumn<bool>("ntfs"); // the old mods and the staging folder on ntfs-3g

    const QString a = QStringLiteral("mods/a.jar");
    // Central European, with summer time one hour ahead.
    const QByteArray europe = "CET-1CEST,M3.5.0,M10.5.0/3";
    QTest::newRow("zip's Unix times, nothing changed") << "unchanged-zip.zip"
                                                       << "" << QStringList() << true << europe << false;
    QTest::newRow("DOS times, summer and winter") << "unchanged-dos.zip"
                                                  << "" << QStringList() << true << europe << false;
    QTest::newRow("a byte changed, its time kept") << "unchanged-zip.zip"
                                                   << "byte" << QStringList { a } << true << europe << false;
    QTest::newRow("a later time") << "unchanged-dos.zip"
                                  << "time" << QStringList { a } << true << europe << false;
    QTest::newRow("made executable") << "unchanged-zip.zip"
                                     << "mode" << QStringList { a } << true << europe << false;
    QTest::newRow("a second name elsewhere") << "unchanged-zip.zip"
                                             << "name" << QStringList { a } << true << europe << false;
    QTest::newRow("a link in its place") << "unchanged-zip.zip"
                                         << "link" << QStringList { a } << true << europe << false;
    QTest::newRow("a link on the way") << "unchanged-zip.zip"
                                       << "folder link" << QStringList { "libs/c.jar" } << true << europe << false;
    QTest::newRow("the archive's copy damaged") << "unchanged-damaged.zip"
                                                << "" << QStringList { a } << false << europe << false;
    QTest::newRow("its local header disagreeing") << "unchanged-local.zip"
                                                  << "" << QStringList { a } << false << europe << false;
    // Summer time half an hour ahead, where unzip reads a DOS time otherwise
    // than mktime: an old file with mktime's time is not unzip's.
    QTest::newRow("DOS times, summer time half an hour ahead")
        << "unchanged-dos.zip"
        << "mktime" << QStringList { "mods/b.jar", "run.sh" } << true
        << QByteArray("<+1030>-10:30<+11>-11,M10.1.0,M4.1.0") << false;
    QTest::newRow("made on Windows, nothing changed") << "unchanged-windows.zip"
                                                      << "" << QStringList() << true << europe << false;
    QTest::newRow("nothing changed, on NTFS") << "unchanged-zip.zip"
                                              << "" << QStringList() << true << europe << true;
    QTest::newRow("marked read-only, on NTFS") << "unchanged-zip.zip"
                                               << "read-only" << QStringList { a } << true << europe << true;
    QTest::newRow("a byte changed, on NTFS") << "unchanged-zip.zip"
                                             << "byte" << QStringList { a } << true << europe << true;
}

void TstParts::unchangedFilesTaken()
{
    QFETCH(QString, pack);
    QFETCH(QString, change);
    QFETCH(QStringList, written);
    QFETCH(bool, succeeds);
    QFETCH(QByteArray, zone);
    QFETCH(bool, ntfs);
    const ScopedTimeZone inZone(zone);

    const QString path = archive(pack);
    const ArchiveDirectory directory = readArchiveDirectory(path);
    QVERIFY2(directory.readable(), qPrintable(directory.error));
    QTemporaryDir place;
    QString disk = place.path();
    std::unique_ptr<ScopedMount> mount;
    if (ntfs) {
        if (::geteuid() != 0)
            SKIP_TEST("mounting a file system image needs root");
        const QString image = place.filePath(QStringLiteral("ntfs.img"));
        QFile file(image);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.resize(32 << 20));
        file.close();
        if (QProcess::execute("mkntfs", { "-F", "-Q", "-q", image }) != 0)
            SKIP_TEST("mkntfs is not installed (Debian package ntfs-3g)");
        disk = place.filePath(QStringLiteral("ntfs"));
        QVERIFY(QDir().mkpath(disk));
        mount = std::make_unique<ScopedMount>(QStringList { "-t", "ntfs-3g", image }, disk);
        if (!mount->ok)
            SKIP_TEST("FUSE mounts are not possible here");
    }
    const QString old = disk + QStringLiteral("/old");
    const QString outside = disk + QStringLiteral("/outside");
    const QString staging = disk + QStringLiteral("/staging");
    QVERIFY(QDir().mkpath(old) && QDir().mkpath(outside) && QDir().mkpath(staging));
    // A damaged archive's old mods and reference come from its sound twin.
    const QString sound = succeeds ? path : archive("unchanged-dos.zip");
    QVERIFY(installedAs(sound, old));
    const mode_t mask = Steps::playerUmask();
    QString reference, unused;
    QVERIFY(besideTheOneCommand(sound, place, reference, unused));

    const QByteArray a = QFile::encodeName(old + QStringLiteral("/mods/a.jar"));
    struct stat status
    {
    };
    QVERIFY(::stat(a.constData(), &status) == 0);
    const struct timespec times[2] = { status.st_atim, status.st_mtim };
    if (change == QLatin1String("byte")) {
        QFile file(QFile::decodeName(a));
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.seek(1000));
        const char byte = file.read(1).at(0);
        QVERIFY(file.seek(1000));
        QCOMPARE(file.write(QByteArray(1, char(byte ^ 1))), 1);
        file.close();
        QVERIFY(::utimensat(AT_FDCWD, a.constData(), times, 0) == 0);
    } else if (change == QLatin1String("read-only")) {
        // Windows' read-only attribute, which ntfs-3g's mode does not show.
        const unsigned char readOnly[4] = { 0, 0, 0, 0x21 };
        QVERIFY(::setxattr(a.constData(), "system.ntfs_attrib_be", readOnly, sizeof readOnly, 0) == 0);
    } else if (change == QLatin1String("time")) {
        const struct timespec later[2] = { status.st_atim, { status.st_mtim.tv_sec + 2, 0 } };
        QVERIFY(::utimensat(AT_FDCWD, a.constData(), later, 0) == 0);
    } else if (change == QLatin1String("mode")) {
        QVERIFY(::chmod(a.constData(), (status.st_mode & 07777) | 0100) == 0);
    } else if (change == QLatin1String("name")) {
        QVERIFY(::link(a.constData(), QFile::encodeName(outside + QStringLiteral("/a.jar")).constData()) == 0);
    } else if (change == QLatin1String("link")) {
        // The same file, moved out and pointed to.
        const QByteArray moved = QFile::encodeName(outside + QStringLiteral("/a.jar"));
        QVERIFY(::rename(a.constData(), moved.constData()) == 0);
        QVERIFY(::symlink(moved.constData(), a.constData()) == 0);
    } else if (change == QLatin1String("mktime")) {
        struct tm local
        {
        };
        local.tm_year = 2024 - 1900;
        local.tm_mon = 0;
        local.tm_mday = 15;
        local.tm_hour = 8;
        local.tm_min = 30;
        local.tm_sec = 2;
        local.tm_isdst = -1;
        const time_t seconds = std::mktime(&local);
        const QByteArray b = QFile::encodeName(old + QStringLiteral("/mods/b.jar"));
        const struct timespec asMktime[2] = { { seconds, 0 }, { seconds, 0 } };
        QVERIFY(::utimensat(AT_FDCWD, b.constData(), asMktime, 0) == 0);
    } else if (change == QLatin1String("folder link")) {
        const QByteArray libs = QFile::encodeName(old + QStringLiteral("/libs"));
        const QByteArray moved = QFile::encodeName(outside + QStringLiteral("/libs"));
        QVERIFY(::rename(libs.constData(), moved.constData()) == 0);
        QVERIFY(::symlink(moved.constData(), libs.constData()) == 0);
    }
    const QMap<QString, FileState> oldBefore = fileStates(old);
    const QMap<QString, FileState> outsideBefore = fileStates(outside);

    const OldMods oldMods { old, [mask](mode_t extracted) { return Steps::installedFileMode(extracted, mask); } };
    const Extraction report
        = extractArchive(directory, path, staging, oneCommand(path, staging), testLimits(), &oldMods);
    const QMap<QString, FileState> wanted = fileStates(reference);
    QCOMPARE(report.kept, int(wanted.size() - written.size()));
    QCOMPARE(report.succeeded(), succeeds);

    const QMap<QString, FileState> now = fileStates(staging);
    if (succeeds) {
        QVERIFY2(report.way == Extraction::Way::Parts, qPrintable(report.reason));
        QCOMPARE(now.keys(), wanted.keys());
        for (auto it = wanted.cbegin(); it != wanted.cend(); ++it) {
            const FileState got = now.value(it.key());
            QVERIFY2(got.bytes == it->bytes, qPrintable(it.key()));
            QVERIFY2(got.modified == it->modified, qPrintable(it.key()));
            // Taken: the very file of the old mods, now with two names.
            const bool taken = !written.contains(it.key());
            QVERIFY2((got.inode == oldBefore.value(it.key()).inode) == taken, qPrintable(it.key()));
            QCOMPARE(got.names, nlink_t(taken ? 2 : 1));
        }
    } else {
        // The damaged entry reached unzip, which told of it; the tree it
        // left holds no file of the old mods' any more.
        QVERIFY2(report.way == Extraction::Way::FellBack, qPrintable(report.reason));
        QVERIFY(report.run && report.run->output.contains("bad CRC"));
        for (auto it = now.cbegin(); it != now.cend(); ++it)
            QVERIFY2(it->inode != oldBefore.value(it.key()).inode, qPrintable(it.key()));
    }

    // The old mods: every byte, time, mode and inode as before; a taken
    // file's second name is the staging folder's.
    QMap<QString, FileState> oldAfter = fileStates(old);
    for (auto it = oldAfter.begin(); it != oldAfter.end(); ++it) {
        if (now.contains(it.key()) && now.value(it.key()).inode == it->inode)
            --it->names;
    }
    QCOMPARE(oldAfter.keys(), oldBefore.keys());
    for (auto it = oldBefore.cbegin(); it != oldBefore.cend(); ++it)
        QVERIFY2(oldAfter.value(it.key()) == *it, qPrintable(it.key()));
    QCOMPARE(fileStates(outside).keys(), outsideBefore.keys());
    for (auto it = outsideBefore.cbegin(); it != outsideBefore.cend(); ++it)
        QVERIFY2(fileStates(outside).value(it.key()) == *it, qPrintable(it.key()));
}

// An archive that libzip reads otherwise than unzip: old mods that hold what
// libzip reads must not stand in for what unzip writes. The tree is the one
// command's, byte for byte.
void TstParts::packsReadTwoWaysTakeNothingOld_data()
{
    QTest::addColumn<QString>("pack");
    QTest::addColumn<QString>("oldFrom"); // a sound archive of what libzip reads

    QTest::newRow("a second directory in the comment") << "readers-comment.zip"
                                                       << "readers-comment-first.zip";
}

void TstParts::packsReadTwoWaysTakeNothingOld()
{
    QFETCH(QString, pack);
    QFETCH(QString, oldFrom);
    const ScopedTimeZone inZone("UTC0");

    const QString path = archive(pack);
    const ArchiveDirectory directory = readArchiveDirectory(path);
    QVERIFY2(directory.readable(), qPrintable(directory.error));
    QTemporaryDir place;
    const QString old = place.filePath(QStringLiteral("old"));
    const QString staging = place.filePath(QStringLiteral("staging"));
    QVERIFY(QDir().mkpath(old) && QDir().mkpath(staging));
    QVERIFY(installedAs(archive(oldFrom), old));
    QString reference, unused;
    QVERIFY(besideTheOneCommand(path, place, reference, unused));
    const QMap<QString, FileState> wanted = fileStates(reference);
    QVERIFY(wanted != fileStates(old));

    const mode_t mask = Steps::playerUmask();
    const OldMods oldMods { old, [mask](mode_t extracted) { return Steps::installedFileMode(extracted, mask); } };
    const Extraction report
        = extractArchive(directory, path, staging, oneCommand(path, staging), testLimits(), &oldMods);
    QVERIFY2(report.succeeded(), qPrintable(report.reason));
    const QMap<QString, FileState> now = fileStates(staging);
    QCOMPARE(now.keys(), wanted.keys());
    for (auto it = wanted.cbegin(); it != wanted.cend(); ++it)
        QVERIFY2(now.value(it.key()).bytes == it->bytes, qPrintable(it.key()));
}

// As the installer runs it: "--extract ARCHIVE FOLDER" extracts in parts,
// four at once, for the kill test.
int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (argc == 4 && qstrcmp(argv[1], "--extract") == 0) {
        const QString pack = QString::fromLocal8Bit(argv[2]);
        const QString staging = QString::fromLocal8Bit(argv[3]);
        const Extraction report
            = extractArchive(readArchiveDirectory(pack), pack, staging, oneCommand(pack, staging), testLimits());
        static const char *const ways[] = { "one", "parts", "fell-back" };
        const int exitCode = report.run ? report.run->exitCode : 0;
        std::printf("%s %d %s\n", ways[int(report.way)], exitCode, qPrintable(report.reason));
        return exitCode;
    }
    TstParts test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_parts.moc"
