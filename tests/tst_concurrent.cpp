// Installations in processes of their own (installrun: the real window,
// offscreen, its boxes answered), as a player's machine runs them: two
// windows at once on one home, a run killed on a file system without
// anonymous temporary files, and runs as an ordinary user over trees whose
// folders lack write permission. After every run the mods are the whole old
// tree or the whole new pack, and nothing of the installer's stays behind.

#include "childinstall.h"
#include "sandbox.h"
#include "testserver.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <cerrno>
#include <cstring>
#include <memory>

#include <unistd.h>

namespace {

QStringList ourEntries(const QString &folder)
{
    return QDir(folder).entryList(
        { QStringLiteral(".quorvane-*") }, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

bool isRoot()
{
    return ::geteuid() == 0;
}

} // namespace

class ConcurrentTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void twoAtOnce_data();
    void twoAtOnce();
    void killedDownload_data();
    void killedDownload();
    void killedDuringExtraction();
    void ordinaryUser_data();
    void ordinaryUser();
    void systemErrors_data();
    void systemErrors();
    void partThatCannotStart();
    void flushedBeforeTheSwap();
    void flushedWhileUnzipWrites_data();
    void flushedWhileUnzipWrites();
    void writesAskedForWhileTheDiskFlushes();
    void swapAndPutBackFail();
    void mountTheUserCannotReach();

private:
    // pathFirst: a folder searched before PATH, for a stand-in program;
    // faults: strace's injections ("link:error=ENOSPC") into the run's calls.
    static bool start(ChildRun &run, const QString &home, const QString &url, bool asOrdinaryUser = false,
        const QString &pathFirst = {}, const QStringList &faults = {});
    void prepareHome(const QString &home);
    static bool tracedInstall(ChildOptions options, const QString &trace, QList<QByteArray> &calls);
    QString lingeringUnzip(int seconds);
    void checkNothingLeft(const QString &home);

    QTemporaryDir work;
    std::unique_ptr<TestServer> server;
    Tree oldMods;
    Tree newPack;
    Tree lockedPack;
    Tree unreadablePack;
};

void ConcurrentTest::initTestCase()
{
    const QString served = work.filePath("served");
    QDir().mkpath(served);
    QVERIFY(runSupportScript("genpack.py", { served + "/pack.zip", "12", "6e6" }));
    QVERIFY(runSupportScript("genpack.py", { served + "/old.zip", "5", "1e6", "7" }));
    QCOMPARE(QProcess::execute("unzip", { "-q", served + "/pack.zip", "-d", work.filePath("new") }), 0);
    QCOMPARE(QProcess::execute("unzip", { "-q", served + "/old.zip", "-d", work.filePath("old") }), 0);
    newPack = snapshot(work.filePath("new"));
    oldMods = snapshot(work.filePath("old"));

    // Packs whose folder has no write permission (as some archivers store
    // it), or cannot even be read.
    QProcess python;
    python.setProcessChannelMode(QProcess::ForwardedChannels);
    python.start("python3",
        { "-c", R"(
import sys, zipfile
def pack(path, folder, mode, extra):
    with zipfile.ZipFile(path, "w") as z:
        entry = zipfile.ZipInfo(folder + "/")
        entry.create_system = 3
        entry.external_attr = ((0o40000 | mode) << 16) | 0x10
        z.writestr(entry, b"")
        z.writestr(folder + "/inside.jar", b"inside" * 100)
        for name, data in extra:
            z.writestr(name, data)
pack(sys.argv[1], "locked", 0o555, [("top.jar", b"top" * 100)])
pack(sys.argv[2], "hidden", 0o300, [])
)",
            served + "/locked.zip", served + "/unreadable.zip" });
    QVERIFY(python.waitForFinished(30000) && python.exitCode() == 0);
    lockedPack = { { "locked", "dir" }, { "locked/inside.jar", QByteArray("inside").repeated(100) },
        { "top.jar", QByteArray("top").repeated(100) } };
    unreadablePack = { { "hidden", "dir" }, { "hidden/inside.jar", QByteArray("inside").repeated(100) } };

    server = std::make_unique<TestServer>(served);
    QVERIFY(server->isRunning());
    // The work folder is entered by the ordinary user's runs too.
    QFile::setPermissions(work.path(), QFile::permissions(work.path()) | QFile::ExeOther | QFile::ReadOther);
}

bool ConcurrentTest::start(ChildRun &run, const QString &home, const QString &url, bool asOrdinaryUser,
    const QString &pathFirst, const QStringList &faults)
{
    ChildOptions options;
    options.url = url;
    options.home = home;
    options.pathFirst = pathFirst;
    options.asOrdinaryUser = asOrdinaryUser;
    options.faults = faults;
    return run.start(options);
}

// A folder with an unzip that stays the given time after its extraction
// ("ARCHIVE -d DIR"; not after a listing), for PATH.
QString ConcurrentTest::lingeringUnzip(int seconds)
{
    const QString folder = work.filePath(QStringLiteral("unzip-lingering-%1").arg(seconds));
    QDir().mkpath(folder);
    QFile wrapper(folder + "/unzip");
    if (!wrapper.open(QIODevice::WriteOnly))
        return {};
    wrapper.write(QStringLiteral("#!/bin/sh\n/usr/bin/unzip \"$@\"\nstatus=$?\n"
                                 "[ \"$2\" = -d ] && sleep %1 >/dev/null 2>&1\nexit $status\n")
                      .arg(seconds)
                      .toUtf8());
    wrapper.close();
    wrapper.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return folder;
}

void ConcurrentTest::prepareHome(const QString &home)
{
    QDir(home).removeRecursively();
    populate(home + "/.minecraft/mods", oldMods);
}

// An installation under strace's record of its flushes and renames; true
// when it completed, with the calls, one a line ("TID call(...) = result").
bool ConcurrentTest::tracedInstall(ChildOptions options, const QString &trace, QList<QByteArray> &calls)
{
    options.traceTo = trace;
    ChildRun run;
    if (!run.start(options) || !run.finish() || run.result().outcome != QLatin1String("Completed"))
        return false;
    QFile file(trace);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    calls = file.readAll().split('\n');
    return true;
}

void ConcurrentTest::checkNothingLeft(const QString &home)
{
    QCOMPARE(ourEntries(home), QStringList());
    QCOMPARE(ourEntries(home + "/.minecraft"), QStringList());
    QVERIFY(!QFile::exists(home + "/mods.zip"));
}

void ConcurrentTest::twoAtOnce_data()
{
    QTest::addColumn<int>("offsetMs"); // from the first window's Yes to the second's
    QTest::addColumn<QString>("when"); // what the first installation is doing then
    for (const int offset : { 0, 40, 150, 400, 800 })
        QTest::addRow("second Yes after %d ms, in the download", offset) << offset << "download";
    // Where removals and the swap happen: the first one's unzip lingers.
    QTest::newRow("second Yes while the first extracts") << 0 << "extraction";
    QTest::newRow("second Yes after the first has ended") << -1 << "after";
}

// Two windows on one home, Yes pressed in both: one installs, the other
// says plainly that an installation is running and changes nothing; the
// mods folder always ends as the whole pack.
void ConcurrentTest::twoAtOnce()
{
    QFETCH(int, offsetMs);
    QFETCH(QString, when);

    const QString home = work.filePath("two");
    prepareHome(home);
    const QString url = server->url("/slow/pack.zip?ms=1500").toString();
    const bool overlap = when != "after";
    ChildRun first, second;
    if (when == "extraction") {
        const QString slowUnzip = lingeringUnzip(3);
        QVERIFY(!slowUnzip.isEmpty());
        QVERIFY(start(first, home, server->url("/files/pack.zip").toString(), false, slowUnzip));
        QVERIFY(first.waitForMarker("stage 2"));
    } else {
        QVERIFY(start(first, home, url));
    }
    if (overlap) {
        QThread::msleep(offsetMs);
        QVERIFY(start(second, home, url));
        QVERIFY(first.finish());
    } else {
        QVERIFY(first.finish());
        QVERIFY(start(second, home, url));
    }
    QVERIFY(second.finish());

    const ChildInstall one = first.result(), two = second.result();
    QStringList titles { one.outcome, two.outcome };
    if (overlap) {
        titles.sort();
        QCOMPARE(titles, (QStringList { "Completed", "Install failed" }));
        const QStringList refusal = one.outcome == "Completed" ? two.boxes : one.boxes;
        QCOMPARE(refusal.size(), 1);
        QVERIFY2(
            refusal.first().contains("Another installation of the modpack is running"), qPrintable(refusal.first()));
        QVERIFY(refusal.first().endsWith("Your mods have not been changed."));
    } else {
        QCOMPARE(titles, (QStringList { "Completed", "Completed" }));
    }
    QCOMPARE(snapshot(home + "/.minecraft/mods"), newPack);
    checkNothingLeft(home);
}

void ConcurrentTest::killedDownload_data()
{
    QTest::addColumn<QString>("fileSystem");
    QTest::newRow("the test's own") << "";
    // Common for a home shared with Windows: no anonymous temporary files,
    // no exchange of two paths, no rename that refuses to replace.
    QTest::newRow("ntfs-3g") << "ntfs-3g";
}

// A run killed during its download leaves nothing that survives the next run.
void ConcurrentTest::killedDownload()
{
    QFETCH(QString, fileSystem);

    const QString home = work.filePath("killed");
    QDir(home).removeRecursively();
    QDir().mkpath(home);
    std::unique_ptr<ScopedMount> mount;
    if (!fileSystem.isEmpty()) {
        if (!isRoot())
            SKIP_TEST("mounting a file system image needs root");
        const QString image = work.filePath("killed.img");
        QFile::remove(image);
        QFile file(image);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.resize(64 << 20));
        file.close();
        if (QProcess::execute("mkntfs", { "-F", "-Q", "-q", image }) != 0)
            SKIP_TEST("mkntfs is not installed (Debian package ntfs-3g)");
        mount = std::make_unique<ScopedMount>(QStringList { "-t", "ntfs-3g", image }, home);
        if (!mount->ok)
            SKIP_TEST("FUSE mounts are not possible here");
    }
    populate(home + "/.minecraft/mods", oldMods);

    ChildRun victim;
    QVERIFY(start(victim, home, server->url("/slow/pack.zip?ms=3000").toString()));
    QElapsedTimer clock;
    clock.start();
    // Killed well inside the transfer, once part of the pack was saved.
    while (clock.elapsed() < 1200 && victim.isRunning())
        QThread::msleep(10);
    QVERIFY(victim.isRunning());
    victim.kill();
    QVERIFY(!victim.isRunning());
    QCOMPARE(snapshot(home + "/.minecraft/mods"), oldMods);
    if (fileSystem == "ntfs-3g") {
        // Where the file system has no anonymous files the partial download
        // has a name, which the next run must recognise as the installer's
        // by the record written beside it.
        const QStringList left = ourEntries(home);
        QCOMPARE(left.size(), 2);
        QVERIFY2(left.first().startsWith(QStringLiteral(".quorvane-download-")), qPrintable(left.first()));
        QCOMPARE(left.last(), QStringLiteral(".quorvane-installer-made"));
    }

    ChildRun next;
    QVERIFY(start(next, home, server->url("/files/pack.zip").toString()));
    QVERIFY(next.finish());
    QCOMPARE(next.result().outcome, QStringLiteral("Completed"));
    QCOMPARE(snapshot(home + "/.minecraft/mods"), newPack);
    checkNothingLeft(home);
}

// The processes whose command line names a path below the folder.
QStringList processesUsing(const QString &folder)
{
    QStringList found;
    for (const QString &pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
        if (pid.toInt() > 0 && cmdline.open(QIODevice::ReadOnly)) {
            const QByteArray command = cmdline.readAll();
            if (command.contains(folder.toUtf8()))
                found << pid + QLatin1Char(' ')
                        + QString::fromUtf8(command).replace(QLatin1Char('\0'), QLatin1Char(' '));
        }
    }
    return found;
}

// unzip runs in a session of its own; killed with the installer's, it must
// still not outlive it and write on into what the next run removes.
void ConcurrentTest::killedDuringExtraction()
{
    const QString home = work.filePath("extracting");
    prepareHome(home);
    // The kill surely falls while unzip runs.
    const QString slowUnzip = lingeringUnzip(20);
    QVERIFY(!slowUnzip.isEmpty());

    ChildRun victim;
    QVERIFY(start(victim, home, server->url("/files/pack.zip").toString(), false, slowUnzip));
    QVERIFY(victim.waitForMarker("stage 2"));
    const QString staging = home + "/.minecraft/.quorvane-staging-";
    QTRY_VERIFY_WITH_TIMEOUT(!processesUsing(staging).isEmpty(), 5000);
    victim.kill();
    QVERIFY(!victim.isRunning());
    QTRY_VERIFY2_WITH_TIMEOUT(processesUsing(staging).isEmpty(), qPrintable(processesUsing(staging).join(" | ")), 2000);
    QCOMPARE(snapshot(home + "/.minecraft/mods"), oldMods);

    ChildRun next;
    QVERIFY(start(next, home, server->url("/files/pack.zip").toString()));
    QVERIFY(next.finish());
    QCOMPARE(next.result().outcome, QStringLiteral("Completed"));
    QCOMPARE(snapshot(home + "/.minecraft/mods"), newPack);
    checkNothingLeft(home);
}

void ConcurrentTest::ordinaryUser_data()
{
    QTest::addColumn<QString>("pack");
    QTest::addColumn<QString>("old"); // what the old mods hold beside their files
    QTest::addColumn<int>("runs");
    QTest::addColumn<QString>("failure"); // part of the failure's text; empty: "Completed"

    QTest::newRow("a pack with a folder without write permission, installed twice") << "locked.zip"
                                                                                    << "" << 2 << "";
    QTest::newRow("old mods: a read-only file in a read-only folder") << "pack.zip"
                                                                      << "read-only" << 1 << "";
    // The folder gets the modes of the user's own folders, as every
    // installed folder does.
    QTest::newRow("a pack with a folder that cannot be read, installed readable") << "unreadable.zip"
                                                                                  << "" << 1 << "";
    // As a game once run with sudo leaves them: the new mods go in all the
    // same, and the player is told who may remove the rest.
    QTest::newRow("old mods: a folder of root's, removed by root in between") << "pack.zip"
                                                                              << "root's" << 2 << "";
}

// Without root's rights a folder without write permission keeps its files;
// the installer's own removal must still get rid of a tree it replaces.
void ConcurrentTest::ordinaryUser()
{
    QFETCH(QString, pack);
    QFETCH(QString, old);
    QFETCH(int, runs);
    QFETCH(QString, failure);
    if (!isRoot())
        SKIP_TEST("switching to another user needs root");

    const QString home = work.filePath("user");
    QProcess::execute("chmod", { "-R", "u+rwx", home });
    QDir(home).removeRecursively();
    Tree oldTree = oldMods;
    if (old == "read-only")
        oldTree["frozen/readonly.jar"] = "read-only";
    if (old == "root's")
        oldTree["root-config/settings.json"] = "root's own";
    populate(home + "/.minecraft/mods", oldTree);
    if (old == "read-only") {
        QVERIFY(QFile::setPermissions(home + "/.minecraft/mods/frozen/readonly.jar", QFile::ReadOwner));
        QVERIFY(QFile::setPermissions(home + "/.minecraft/mods/frozen", QFile::ReadOwner | QFile::ExeOwner));
    }
    QCOMPARE(QProcess::execute("chown", { "-R", QStringLiteral("%1:%1").arg(OrdinaryUser), home }), 0);
    if (old == "root's")
        QCOMPARE(QProcess::execute("chown", { "-R", "0:0", home + "/.minecraft/mods/root-config" }), 0);
    const Tree before = snapshot(home + "/.minecraft/mods");
    const QString completed
        = "Completed: The installer has successfully finished. You may now close the installer and launch Minecraft!";

    for (int run = 0; run < runs; ++run) {
        ChildRun installer;
        QVERIFY(start(installer, home, server->url("/files/" + pack).toString(), true));
        QVERIFY(installer.finish());
        const ChildInstall outcome = installer.result();
        const QString boxes = outcome.boxes.join(" | ");
        if (old == "root's" && run == 0) {
            // Root's file stays where the old mods were set aside, and only
            // root may remove it, as the box says.
            QStringList aside = ourEntries(home + "/.minecraft");
            // Beside the record that remembers it.
            QVERIFY(aside.removeOne(".quorvane-installer-made"));
            QCOMPARE(aside.size(), 1);
            const QString kept = home + "/.minecraft/" + aside.first();
            QVERIFY(QFile::exists(kept + "/root-config/settings.json"));
            QCOMPARE(outcome.boxes,
                (QStringList { "Old mods left behind: The new mods are in place, but some of the old ones could not "
                               "be removed: "
                        + kept + "/root-config/settings.json (Permission denied). They are kept in " + kept
                        + ". Some of them are not yours to remove: remove that folder as the user who owns them "
                          "(for example: sudo rm -rf '"
                        + kept
                        + "'). Until then each installation tries again to remove it and leaves what it cannot remove.",
                    completed }));
            QCOMPARE(snapshot(home + "/.minecraft/mods"), newPack);
            QVERIFY(QDir(kept).removeRecursively());
            continue;
        }
        if (failure.isEmpty()) {
            QVERIFY2(outcome.boxes == QStringList { completed }, qPrintable(boxes));
            const Tree expected = pack == "locked.zip" ? lockedPack
                : pack == "unreadable.zip"             ? unreadablePack
                                                       : newPack;
            QCOMPARE(snapshot(home + "/.minecraft/mods"), expected);
            // Readable and searchable by the user, not only by root.
            for (const QString &folder : expected.keys("dir")) {
                const QFile::Permissions modes = QFile::permissions(home + "/.minecraft/mods/" + folder);
                QVERIFY2(modes & QFile::ReadOwner && modes & QFile::ExeOwner && modes & QFile::WriteOwner,
                    qPrintable(folder));
            }
        } else {
            QCOMPARE(outcome.outcome, QStringLiteral("Install failed"));
            QVERIFY2(boxes.contains(failure), qPrintable(boxes));
            QCOMPARE(snapshot(home + "/.minecraft/mods"), before);
        }
        checkNothingLeft(home);
        if (QTest::currentTestFailed())
            break;
    }
    QProcess::execute("chmod", { "-R", "u+rwx", home });
}

void ConcurrentTest::systemErrors_data()
{
    QTest::addColumn<QStringList>("faults");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QStringList>("phrases");
    // Seconds each unzip stays after its extraction, so that the flushes
    // made while it runs have their turn.
    QTest::addColumn<int>("linger");
    QTest::addColumn<QString>("whole"); // the last box, title and text, where it is checked whole

    // The download without a name takes the archive path by linkat, the
    // run's second: the first gives the record, written just before, its
    // name.
    QTest::newRow("no space at the link")
        << QStringList { "linkat:error=ENOSPC:when=2" } << "Error"
        << QStringList { "could not be saved as", "/mods.zip", "is full: it has only", "free. Free up space on it" }
        << 0 << QString();
    QTest::newRow("no space at the swap")
        << QStringList { "renameat2:error=ENOSPC:when=1" } << "Install failed"
        << QStringList { "/.minecraft/mods is full", "Free up space on it" } << 0 << QString();
    QTest::newRow("quota at the swap") << QStringList { "renameat2:error=EDQUOT:when=1" } << "Install failed"
                                       << QStringList { "Your disk quota", "larger quota" } << 0 << QString();
    QTest::newRow("read-only at the swap")
        << QStringList { "renameat2:error=EROFS:when=1" } << "Install failed"
        << QStringList { "mounted read-only", "Mount it for writing" } << 0 << QString();
    QTest::newRow("input/output error at the flush")
        << QStringList { "syncfs:error=EIO" } << "Install failed"
        << QStringList { "/.minecraft reported an input/output error", "Check it", "before trying again" } << 0
        << QString();
    QTest::newRow("any other reason, told as it is")
        << QStringList { "renameat2:error=ELOOP:when=1" } << "Install failed"
        << QStringList { "Too many levels of symbolic links", "Solve that first" } << 0 << QString();
    // An error told to the writing asked for while unzip runs (the flush
    // after it then finds nothing wrong).
    QTest::newRow("input/output error told to a flush while unzip runs")
        << QStringList { "sync_file_range:error=EIO:when=2+" } << "Install failed"
        << QStringList { "/.minecraft reported an input/output error", "Check it", "before trying again" } << 1
        << QString();
    // Threads are made by clone3 and go on; a new process is refused, as it
    // is at the user's process limit or with no memory left.
    const QString notStarted = QStringLiteral("Install failed: The program \"unzip\", which extracts the modpack, "
                                              "could not be started (Resource error (fork failure): %1). ");
    QTest::newRow("no new process at the user's limit")
        << QStringList { "clone,fork,vfork:error=EAGAIN" } << "Install failed" << QStringList {} << 0
        << notStarted.arg(QString::fromLocal8Bit(std::strerror(EAGAIN)))
            + "The system let no new program start: too many processes are running for your user. Close programs "
              "you do not need, or have your user's limit on processes raised (\"ulimit -u\" shows it) and log out "
              "and in again, then start the installer again. Your mods have not been changed.";
    QTest::newRow("no memory for a new process")
        << QStringList { "clone,fork,vfork:error=ENOMEM" } << "Install failed" << QStringList {} << 0
        << notStarted.arg(QString::fromLocal8Bit(std::strerror(ENOMEM)))
            + "The system had no memory left to start a new program. Close programs you do not need, then start "
              "the installer again. Your mods have not been changed.";
}

// What the system says goes to the player with the advice that fits it.
void ConcurrentTest::systemErrors()
{
    QFETCH(QStringList, faults);
    QFETCH(QString, title);
    QFETCH(QStringList, phrases);
    QFETCH(int, linger);
    QFETCH(QString, whole);
    if (QStandardPaths::findExecutable("strace").isEmpty())
        SKIP_TEST("strace is not installed");

    const QString home = work.filePath("faults");
    prepareHome(home);
    ChildRun run;
    const QString pathFirst = linger > 0 ? lingeringUnzip(linger) : QString();
    QVERIFY(linger == 0 || !pathFirst.isEmpty());
    QVERIFY(start(run, home, server->url("/files/pack.zip").toString(), false, pathFirst, faults));
    QVERIFY(run.finish());
    const ChildInstall outcome = run.result();
    QCOMPARE(outcome.outcome, title);
    const QString text = outcome.boxes.last();
    if (!whole.isEmpty())
        QCOMPARE(text, whole);
    for (const QString &phrase : phrases)
        QVERIFY2(text.contains(phrase), qPrintable(QStringLiteral("\"%1\" not in: %2").arg(phrase, text)));
    QVERIFY2(!text.contains("Check that it exists and that you may change it"), qPrintable(text));
    QVERIFY2(text.endsWith("Your mods have not been changed."), qPrintable(text));
    QCOMPARE(snapshot(home + "/.minecraft/mods"), oldMods);
    checkNothingLeft(home);
}

// The second of the parts' runs cannot be started (the process limit
// reached just then) while the first runs: that one is stopped and waited
// for, and the one command installs the whole pack.
void ConcurrentTest::partThatCannotStart()
{
    if (QStandardPaths::findExecutable("strace").isEmpty())
        SKIP_TEST("strace is not installed");

    const QString home = work.filePath("part-not-started");
    prepareHome(home);
    ChildRun run;
    QVERIFY(start(
        run, home, server->url("/files/pack.zip").toString(), false, {}, { "clone,fork,vfork:error=EAGAIN:when=2" }));
    QVERIFY(run.finish());
    const ChildInstall outcome = run.result();
    QCOMPARE(outcome.outcome, QStringLiteral("Completed"));
    QCOMPARE(snapshot(home + "/.minecraft/mods"), newPack);
    checkNothingLeft(home);
}

// The new mods reach the disk before they take the mods path: the staging
// folder's file system is flushed (syncfs) and the folder itself (fsync),
// which is what makes a FUSE file system such as ntfs-3g flush its disk.
void ConcurrentTest::flushedBeforeTheSwap()
{
    if (QStandardPaths::findExecutable("strace").isEmpty())
        SKIP_TEST("strace is not installed");

    const QString home = work.filePath("flushes");
    prepareHome(home);
    ChildOptions options;
    options.url = server->url("/files/pack.zip").toString();
    options.home = home;
    options.traceCalls = QStringLiteral("syncfs,fsync,fdatasync,sync_file_range,rename,renameat,renameat2,unlink");
    QList<QByteArray> calls;
    QVERIFY(tracedInstall(options, work.filePath("flushes.trace"), calls));
    // The archive is never written out for its own sake: nothing flushes it,
    // and it is gone before the flush of the file system, which would
    // otherwise write it with the new mods.
    const QByteArray archive = QFile::encodeName(home + "/mods.zip");
    qsizetype removed = -1, flushed = -1;
    for (qsizetype i = 0; i < calls.size(); ++i) {
        const QByteArray &call = calls.at(i);
        const bool isFlush = call.contains("sync");
        QVERIFY2(
            !isFlush || (!call.contains(archive + ">") && !call.contains("/.quorvane-download-")), call.constData());
        if (removed < 0 && call.contains("unlink(\"" + archive + "\")"))
            removed = i;
        if (flushed < 0 && call.contains("syncfs("))
            flushed = i;
    }
    QVERIFY2(removed >= 0 && flushed > removed, qPrintable(QStringLiteral("%1 %2").arg(removed).arg(flushed)));
    // "TID  call(...)": the window's thread makes the swap and the flush
    // before it; another thread flushes while unzip writes.
    const QRegularExpression flush(
        QStringLiteral(R"(^(\d+) +(syncfs|fsync)\(\d+<[^>]*/\.minecraft/\.quorvane-staging-[0-9a-f]{16}>\) += 0)"));
    QList<QPair<QByteArray, QString>> flushes; // thread, call
    QByteArray swapper;
    for (const QByteArray &call : calls) {
        if (call.contains("rename") && call.contains("/.minecraft/mods\"")) {
            swapper = call.left(call.indexOf(' '));
            break;
        }
        const QRegularExpressionMatch match = flush.match(QString::fromUtf8(call));
        if (match.hasMatch())
            flushes.append({ match.captured(1).toUtf8(), match.captured(2) });
    }
    QVERIFY2(!swapper.isEmpty(), "no rename of the mods folder in the trace");
    QStringList bySwapper;
    for (const auto &[thread, what] : flushes) {
        if (thread == swapper)
            bySwapper.append(what);
    }
    QCOMPARE(bySwapper, (QStringList { "syncfs", "fsync" }));
    QCOMPARE(snapshot(home + "/.minecraft/mods"), newPack);
}

// While unzip writes, the disk is told to flush once per so many bytes
// asked for, so that the flush before the swap does not wait for the whole
// pack again; never more often, and a pack below that step pays nothing,
// as do files taken from the old mods, which have nothing to write.
void ConcurrentTest::flushedWhileUnzipWrites_data()
{
    QTest::addColumn<int>("files");
    QTest::addColumn<int>("mib");
    QTest::addColumn<int>("flushEvery");
    QTest::addColumn<int>("fewest");
    QTest::addColumn<bool>("linked");

    QTest::newRow("less than one step") << 3 << 1 << 8 << 0 << false;
    QTest::newRow("several steps") << 10 << 1 << 2 << 1 << false;
    QTest::newRow("each file a step") << 4 << 3 << 3 << 1 << false;
    QTest::newRow("second names of old files") << 10 << 1 << 2 << 0 << true;
}

void ConcurrentTest::flushedWhileUnzipWrites()
{
    QFETCH(int, files);
    QFETCH(int, mib);
    QFETCH(int, flushEvery);
    QFETCH(int, fewest);
    QFETCH(bool, linked);
    if (QStandardPaths::findExecutable("strace").isEmpty())
        SKIP_TEST("strace is not installed");

    const QString folder = work.filePath(QStringLiteral("alongside-%1").arg(QTest::currentDataTag()));
    QVERIFY(QDir().mkpath(folder));
    const QString trace = folder + ".trace";
    QStringList arguments { "-f", "-qq", "-y", "-e", "trace=fsync,fdatasync,syncfs", "-o", trace, FLUSHRUN_PATH, folder,
        QString::number(files), QString::number(mib), QString::number(flushEvery) };
    if (linked)
        arguments << "linked";
    QCOMPARE(QProcess::execute("strace", arguments), 0);
    QFile traced(trace);
    QVERIFY(traced.open(QIODevice::ReadOnly));
    const QByteArray folderFd = "<" + QFile::encodeName(folder) + ">)";
    int flushes = 0;
    for (const QByteArray &line : traced.readAll().split('\n')) {
        if (line.isEmpty())
            continue;
        // Only the folder, never a file or the whole file system.
        QVERIFY2(line.contains("fdatasync(") && line.contains(folderFd), line.constData());
        ++flushes;
    }
    const int most = linked ? 0 : files * mib / flushEvery;
    QVERIFY2(flushes >= fewest && flushes <= most,
        qPrintable(QStringLiteral("%1 flushes, expected %2 to %3").arg(flushes).arg(fewest).arg(most)));
    QCOMPARE(QDir(folder).entryList(QDir::Files).size(), files);
}

// The disk's flush waits for its cache, up to most of a second: meanwhile
// the files unzip goes on writing are still asked for, rather than left to
// pile up for the final flush. The trace holds each flush up for 0.8 s.
void ConcurrentTest::writesAskedForWhileTheDiskFlushes()
{
    if (QStandardPaths::findExecutable("strace").isEmpty())
        SKIP_TEST("strace is not installed");

    const QString folder = work.filePath(QStringLiteral("alongside-slow-flush"));
    QVERIFY(QDir().mkpath(folder));
    const QString trace = folder + ".trace";
    const QStringList arguments { "-f", "-qq", "-tt", "-T", "-e", "trace=fdatasync,sync_file_range", "-e",
        "inject=fdatasync:delay_enter=800000", "-o", trace, FLUSHRUN_PATH, folder, "10", "1", "2" };
    QCOMPARE(QProcess::execute("strace", arguments), 0);
    QFile traced(trace);
    QVERIFY(traced.open(QIODevice::ReadOnly));

    // "PID HH:MM:SS.micro call(...", the PID padded to five places; a call
    // another thread's line cut in two ("<unfinished ...>" and "<... call
    // resumed>"); and its time at the end ("<0.801084>").
    static const QRegularExpression line(QStringLiteral(R"(^(\d+)\s+(\d+):(\d+):([\d.]+) (.*?)(?: <([\d.]+)>)?$)"));
    QHash<QString, double> begun;
    QList<QPair<double, double>> flushes;
    QList<double> asked;
    for (const QByteArray &raw : traced.readAll().split('\n')) {
        const QRegularExpressionMatch m = line.match(QString::fromUtf8(raw));
        if (!m.hasMatch())
            continue;
        const double at = m.captured(2).toDouble() * 3600 + m.captured(3).toDouble() * 60 + m.captured(4).toDouble();
        const QString call = m.captured(5);
        if (call.startsWith(QLatin1String("sync_file_range(")))
            asked << at;
        else if (call.startsWith(QLatin1String("fdatasync(")) && call.endsWith(QLatin1String("<unfinished ...>")))
            begun.insert(m.captured(1), at);
        else if (call.startsWith(QLatin1String("fdatasync(")))
            flushes << qMakePair(at, at + m.captured(6).toDouble());
        else if (call.startsWith(QLatin1String("<... fdatasync resumed>")))
            flushes << qMakePair(begun.take(m.captured(1)), at);
    }
    QVERIFY2(!flushes.isEmpty(), "no flush while the files were written");
    int during = 0;
    for (const double at : asked) {
        for (const QPair<double, double> &flush : flushes)
            during += at > flush.first && at < flush.second;
    }
    QVERIFY2(during > 0,
        qPrintable(QStringLiteral("%1 flushes and %2 writes asked for, none of them while a flush ran")
                       .arg(flushes.size())
                       .arg(asked.size())));
    QCOMPARE(QDir(folder).entryList(QDir::Files).size(), 10);
}

// Without an exchange the swap is two renames; when the second fails and the
// old mods cannot go back either, the box says where they are instead of
// "unchanged", and the next run puts them back before it installs (or says
// where they are when it cannot).
void ConcurrentTest::swapAndPutBackFail()
{
    if (QStandardPaths::findExecutable("strace").isEmpty())
        SKIP_TEST("strace is not installed");

    const QString home = work.filePath("put-back");
    const QString mods = home + "/.minecraft/mods";
    ChildOptions options;
    options.url = server->url("/files/pack.zip").toString();
    options.home = home;
    options.noExchange = true;

    // Which of the window thread's renames puts the new mods in: strace
    // counts each thread's calls, and the faults name that one and the next,
    // which puts the old mods back.
    prepareHome(home);
    QList<QByteArray> calls;
    QVERIFY(tracedInstall(options, work.filePath("put-back.trace"), calls));
    const QByteArray modsPath = '"' + QFile::encodeName(mods) + '"';
    QByteArray swapper; // "TID ": the thread that moves the old mods aside
    for (const QByteArray &call : calls) {
        if (call.contains(" rename(" + modsPath + ", "))
            swapper = call.left(call.indexOf(' ') + 1);
    }
    QVERIFY2(!swapper.isEmpty(), "the old mods were not moved aside");
    int first = 0, counted = 0;
    for (const QByteArray &call : calls) {
        if (!call.startsWith(swapper) || !call.contains(" rename("))
            continue;
        ++counted;
        if (call.contains(", " + modsPath + ")")) {
            first = counted;
            break;
        }
    }
    QVERIFY2(first > 0, "no rename put the new mods in");

    prepareHome(home);
    options.faults = QStringList { QStringLiteral("rename:error=EIO:when=%1..%2").arg(first).arg(first + 1) };
    ChildRun run;
    QVERIFY(run.start(options));
    QVERIFY(run.finish());
    const ChildInstall outcome = run.result();
    QCOMPARE(outcome.outcome, QStringLiteral("Install failed"));
    const QString text = outcome.boxes.last();
    const QStringList aside
        = QDir(home + "/.minecraft").entryList({ ".quorvane-staging-*-old" }, QDir::Dirs | QDir::Hidden);
    QCOMPARE(aside.size(), 1);
    for (const QString &phrase : { QStringLiteral("could not be put in place as ") + mods,
             QStringLiteral("could not be moved back there (Input/output error)"),
             QStringLiteral("kept, whole, in ") + home + "/.minecraft/" + aside.first(),
             QStringLiteral("then start the installer again.") })
        QVERIFY2(text.contains(phrase), qPrintable(QStringLiteral("\"%1\" not in: %2").arg(phrase, text)));
    QVERIFY2(!text.contains("have not been changed"), qPrintable(text));
    QVERIFY(!QFileInfo::exists(mods));
    QCOMPARE(snapshot(home + "/.minecraft/" + aside.first()), oldMods);

    // The next run puts them back before anything else; when that rename
    // (its window thread's first) fails too, it says so at Yes.
    ChildRun blocked;
    QVERIFY(start(blocked, home, options.url, false, {}, { "rename:error=EIO:when=1" }));
    QVERIFY(blocked.finish());
    const ChildInstall refused = blocked.result();
    QCOMPARE(refused.outcome, QStringLiteral("Install failed"));
    const QString told = refused.boxes.last();
    for (const QString &phrase :
        { QStringLiteral("putting your old mods back as ") + mods, QStringLiteral("failed (Input/output error)"),
            QStringLiteral("kept, whole, in ") + home + "/.minecraft/" + aside.first(),
            QStringLiteral("then press Update / Install again.") })
        QVERIFY2(told.contains(phrase), qPrintable(QStringLiteral("\"%1\" not in: %2").arg(phrase, told)));
    QVERIFY2(!told.contains("have not been changed"), qPrintable(told));
    QCOMPARE(snapshot(home + "/.minecraft/" + aside.first()), oldMods);

    ChildRun again;
    QVERIFY(start(again, home, options.url));
    QVERIFY(again.finish());
    QCOMPARE(again.result().outcome, QStringLiteral("Completed"));
    QCOMPARE(snapshot(mods), newPack);
    checkNothingLeft(home);
}

// A mount below a folder of another user's inside mods: the user's own walk
// cannot enter that folder, the kernel's list of mounts names it all the
// same. A blank and a backslash in its name come octal-escaped in that list.
void ConcurrentTest::mountTheUserCannotReach()
{
    if (!isRoot())
        SKIP_TEST("mounting and switching to another user need root");

    const QString home = work.filePath("unreachable-mount");
    const QString mods = home + "/.minecraft/mods";
    populate(mods, oldMods);
    QCOMPARE(QProcess::execute("chown", { "-R", QStringLiteral("%1:%1").arg(OrdinaryUser), home }), 0);
    const QString closed = mods + "/root's";
    const QString point = closed + "/shared lib\\x";
    QVERIFY(QDir().mkpath(point));
    QVERIFY(QFile::setPermissions(closed, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    const ScopedMount mount({ "-t", "tmpfs", "-o", "size=1m", "tmpfs" }, point);
    if (!mount.ok)
        SKIP_TEST("tmpfs cannot be mounted here");
    const Tree before = snapshot(mods);

    ChildRun installer;
    QVERIFY(start(installer, home, server->url("/files/pack.zip").toString(), true));
    QVERIFY(installer.finish());
    const ChildInstall outcome = installer.result();
    const QString boxes = outcome.boxes.join(" | ");
    QCOMPARE(outcome.outcome, QStringLiteral("Install failed"));
    QVERIFY2(boxes.contains(point + " is a mount point inside your mods folder"), qPrintable(boxes));
    QCOMPARE(snapshot(mods), before);
    checkNothingLeft(home);
}

QTEST_MAIN(ConcurrentTest)
#include "tst_concurrent.moc"
