// A kill at any moment of an installation leaves the player with the whole
// old mods or the whole new pack, never a mix and never nothing; the next run
// then installs cleanly and leaves nothing behind. The installation runs in a
// process of its own (installrun: the real window, offscreen, its boxes
// answered) over a pack of a few tens of megabytes and is killed with SIGKILL
// at moments spread from the transfer through the extraction to the swap.

#include "childinstall.h"
#include "sandbox.h"
#include "testserver.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <csignal>
#include <filesystem>
#include <memory>
#include <system_error>

#include <sys/stat.h>

namespace {

// The mods path after a kill: which whole tree it holds.
enum class State { Old, New, Broken };

// The moments installrun marks on stderr, in order: the transfer has ended
// and the installation begins; unzip starts; unzip has ended (the flush and
// the swap follow); the "Completed" box is open.
const QByteArrayList Markers { "DL Loc:", "stage 2", "stage 3", "box Completed" };

// How long each stretch between two markers took in a calibration run
// (at[0] is the start of the process, at[i + 1] the moment of Markers[i]).
struct Calibration
{
    QList<qint64> at;
};

// Each file's inode by path.
QMap<QString, qint64> inodesIn(const QString &root)
{
    QMap<QString, qint64> found;
    for (QDirIterator it(root, QDir::Files, QDirIterator::Subdirectories); it.hasNext();) {
        const QString path = it.next();
        struct stat status
        {
        };
        if (::lstat(QFile::encodeName(path).constData(), &status) == 0)
            found.insert(QDir(root).relativeFilePath(path), qint64(status.st_ino));
    }
    return found;
}

// The parent of each live process (zombies left out), by pid.
QMap<pid_t, pid_t> parents()
{
    QMap<pid_t, pid_t> found;
    for (const QString &name : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool isPid = false;
        const pid_t pid = pid_t(name.toInt(&isPid));
        QFile file("/proc/" + name + "/stat");
        if (!isPid || !file.open(QIODevice::ReadOnly))
            continue;
        // The command's name in parentheses may hold spaces and parentheses.
        const QByteArray stat = file.readAll();
        const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 1 && fields[0] != "Z")
            found.insert(pid, pid_t(fields[1].toInt()));
    }
    return found;
}

// The processes with a descriptor open on root or anything in it, with
// their command lines.
QMap<pid_t, QByteArray> holdersOf(const QString &root)
{
    namespace fs = std::filesystem;
    // The descriptors' links name the path without links in it.
    const std::string prefix = QFile::encodeName(QFileInfo(root).canonicalFilePath()).toStdString();
    QMap<pid_t, QByteArray> found;
    for (const pid_t pid : parents().keys()) {
        std::error_code error;
        const std::string proc = "/proc/" + std::to_string(pid);
        for (fs::directory_iterator fd(proc + "/fd", error), end; !error && fd != end; fd.increment(error)) {
            const std::string target = fs::read_symlink(fd->path(), error).string();
            if (!error && (target == prefix || target.rfind(prefix + '/', 0) == 0)) {
                QFile command(QString::fromStdString(proc + "/cmdline"));
                found.insert(pid, command.open(QIODevice::ReadOnly) ? command.readAll().replace('\0', ' ') : "?");
                break;
            }
        }
    }
    return found;
}

} // namespace

class KillSafetyTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void killAnywhere_data();
    void killAnywhere();
    void killBetweenForkAndExec();
    void cleanupTestCase();

private:
    // The run after a kill completes, installs the pack and leaves nothing.
    void installsAfterKill(bool fallback);
    bool prepareHome(bool update);
    bool startInstaller(ChildRun &installer, bool fallback);
    bool calibrate(bool fallback, bool update);
    State stateAfterKill(bool fallback, bool update);
    bool makeUpdate();

    QTemporaryDir work;
    QString home;
    std::unique_ptr<TestServer> server;
    QString url;
    Tree oldMods;
    // Mods an earlier installation of the pack left, half of them changed
    // since: the installation takes the other half as they stand.
    Tree updateMods;
    Tree newPack;
    Calibration calibration[3]; // by fallback, then the update's (exchanged)
    int keptOld = 0, gotNew = 0, endedFirst = 0, killPoints = 0;
};

void KillSafetyTest::initTestCase()
{
    const QString served = work.filePath("served");
    QDir().mkpath(served);
    QVERIFY(runSupportScript("genpack.py", { served + "/pack.zip", "30", "25e6" }));
    QVERIFY(runSupportScript("genpack.py", { served + "/old.zip", "8", "3e6", "7" }));
    QCOMPARE(QProcess::execute("unzip", { "-q", served + "/pack.zip", "-d", work.filePath("new") }), 0);
    QCOMPARE(QProcess::execute("unzip", { "-q", served + "/old.zip", "-d", work.filePath("old") }), 0);
    newPack = snapshot(work.filePath("new"));
    oldMods = snapshot(work.filePath("old"));
    QVERIFY(!newPack.isEmpty() && !oldMods.isEmpty() && newPack != oldMods);

    server = std::make_unique<TestServer>(served);
    QVERIFY(server->isRunning());
    // Slowed down so that many kill points fall into the transfer as well.
    url = server->url("/slow/pack.zip?ms=500").toString();
    home = work.filePath("home");

    // One calibration run for each way of swapping tells where the kill
    // points fall.
    if (!calibrate(false, false) || !calibrate(true, false))
        return;
    QVERIFY(makeUpdate());
    calibrate(false, true);
}

bool KillSafetyTest::makeUpdate()
{
    [&] {
        QVERIFY(prepareHome(false));
        ChildRun run;
        QVERIFY(startInstaller(run, false));
        QVERIFY(run.finish(60000));
        QCOMPARE(run.exitCode(), 0);
        // Every other file changed in its bytes, its size and time kept.
        const QString update = work.filePath("update");
        QCOMPARE(QProcess::execute("mv", { home + "/.minecraft/mods", update }), 0);
        int changed = 0;
        for (const QString &name : newPack.keys()) {
            QFile file(update + "/" + name);
            if (!QFileInfo(file.fileName()).isFile() || file.size() == 0 || changed++ % 2 != 0)
                continue;
            const QDateTime modified = QFileInfo(file).lastModified();
            QVERIFY(file.open(QIODevice::ReadWrite));
            const QByteArray first = file.read(1);
            QVERIFY(file.seek(0));
            QCOMPARE(file.write(QByteArray(1, char(first.at(0) ^ 1))), 1);
            QVERIFY(file.flush());
            QVERIFY(file.setFileTime(modified, QFileDevice::FileModificationTime));
        }
        updateMods = snapshot(update);
        QVERIFY(updateMods != newPack && changed > 4);
    }();
    return !QTest::currentTestFailed();
}

bool KillSafetyTest::prepareHome(bool update)
{
    QDir(home).removeRecursively();
    QDir().mkpath(home + "/.minecraft");
    return QProcess::execute("cp", { "-a", work.filePath(update ? "update" : "old"), home + "/.minecraft/mods" }) == 0;
}

bool KillSafetyTest::startInstaller(ChildRun &installer, bool fallback)
{
    ChildOptions options;
    options.url = url;
    options.home = home;
    options.noExchange = fallback;
    return installer.start(options);
}

bool KillSafetyTest::calibrate(bool fallback, bool update)
{
    [&] {
        QVERIFY(prepareHome(update));
        const QString mods = home + "/.minecraft/mods";
        const QMap<QString, qint64> before = inodesIn(mods);
        ChildRun run;
        QElapsedTimer clock;
        clock.start();
        QVERIFY(startInstaller(run, fallback));
        QList<qint64> at { 0 };
        for (const QByteArray &marker : Markers) {
            QVERIFY2(run.waitForMarker(marker), marker.constData());
            at << clock.elapsed();
        }
        QVERIFY(run.finish(60000));
        QCOMPARE(run.exitCode(), 0);
        QCOMPARE(snapshot(mods), newPack);
        // The files the update left unchanged were taken as they stood.
        const QMap<QString, qint64> after = inodesIn(mods);
        int taken = 0;
        for (auto it = after.cbegin(); it != after.cend(); ++it)
            taken += before.value(it.key()) == *it;
        QCOMPARE(taken > 0, update);
        calibration[fallback + 2 * update].at = at;
        qInfo("%s: transfer %lld ms, unzip %lld ms, flush and swap %lld ms, %d files taken",
            update         ? "an update"
                : fallback ? "two renames"
                           : "exchange",
            at[1], at[3] - at[2], at[4] - at[3], taken);
    }();
    return !QTest::currentTestFailed();
}

State KillSafetyTest::stateAfterKill(bool fallback, bool update)
{
    const QString mods = home + "/.minecraft/mods";
    if (QFileInfo::exists(mods)) {
        const Tree now = snapshot(mods);
        return now == (update ? updateMods : oldMods) ? State::Old : now == newPack ? State::New : State::Broken;
    }
    // Between the two renames of the fallback the old mods stand aside
    // under the installer's own name; the next run puts them back.
    if (fallback) {
        const QStringList aside
            = QDir(home + "/.minecraft").entryList({ ".quorvane-staging-*-old" }, QDir::Dirs | QDir::Hidden);
        if (aside.size() == 1 && snapshot(home + "/.minecraft/" + aside.first()) == oldMods)
            return State::Old;
    }
    return State::Broken;
}

void KillSafetyTest::killAnywhere_data()
{
    QTest::addColumn<bool>("fallback");
    QTest::addColumn<bool>("update");
    QTest::addColumn<int>("after"); // index into Markers, -1: the start of the process
    QTest::addColumn<int>("step"); // the kill falls step / steps into the stretch after it
    QTest::addColumn<int>("steps");

    // Each kill is aimed from the victim's own marker, so that one slow
    // stretch (a transfer, a flush) does not shift all the later ones:
    // 8 in the transfer, 6 while unzip runs, 9 from its end through the
    // flush and the swap, and one while the "Completed" box is open.
    for (const bool fallback : { false, true }) {
        const char *const swap = fallback ? "two renames" : "exchange";
        for (int i = 1; i <= 8; ++i)
            QTest::addRow("%s, transfer %d/9", swap, i) << fallback << false << -1 << i << 9;
        for (int i = 0; i < 6; ++i)
            QTest::addRow("%s, unzip %d/6", swap, i) << fallback << false << 1 << i << 6;
        // Over the first two thirds only: the flush takes very different
        // times from run to run, and a kill after the process has ended
        // tells nothing.
        for (int i = 0; i < 9; ++i)
            QTest::addRow("%s, flush and swap %d/13", swap, i) << fallback << false << 2 << i << 13;
        QTest::addRow("%s, the Completed box", swap) << fallback << false << 3 << 0 << 1;
    }
    // Over an update, from the moment the files are taken on: before it the
    // old mods are not touched at all.
    for (int i = 0; i < 6; ++i)
        QTest::addRow("an update, unzip %d/6", i) << false << true << 1 << i << 6;
    for (int i = 0; i < 9; ++i)
        QTest::addRow("an update, flush and swap %d/13", i) << false << true << 2 << i << 13;
}

void KillSafetyTest::killAnywhere()
{
    QFETCH(bool, fallback);
    QFETCH(bool, update);
    QFETCH(int, after);
    QFETCH(int, step);
    QFETCH(int, steps);

    const QList<qint64> &at = calibration[fallback + 2 * update].at;
    QVERIFY(at.size() == Markers.size() + 1);
    // The stretch that follows the marker: from the start of the process to
    // the end of the transfer, or from one marker to the next.
    const qint64 stretch = after < 0 ? at[1] : after + 2 < at.size() ? at[after + 2] - at[after + 1] : 0;
    const qint64 ms = stretch * step / steps;

    QVERIFY(prepareHome(update));
    ChildRun victim;
    QVERIFY(startInstaller(victim, fallback));
    QElapsedTimer clock;
    clock.start();
    if (after >= 0) {
        QVERIFY2(victim.waitForMarker(Markers[after]), Markers[after].constData());
        clock.restart();
    }
    while (clock.elapsed() < ms && victim.isRunning())
        QThread::usleep(200);
    // A victim faster than the calibration may have ended already; its
    // mods are checked all the same.
    const bool ranToTheEnd = !victim.isRunning();
    victim.kill();
    if (ranToTheEnd)
        ++endedFirst;

    const State state = stateAfterKill(fallback, update);
    const QByteArray where = after < 0 ? QByteArray("the start") : Markers[after];
    QVERIFY2(state != State::Broken,
        qPrintable(QStringLiteral("killed %1 ms after %2: neither the old mods nor the new pack")
                       .arg(ms)
                       .arg(QString::fromLatin1(where))));
    // Before unzip has started the mods cannot have changed; once
    // "Completed" is shown they must be the new pack. A victim faster than
    // the calibration may be past the start of unzip at a transfer's kill
    // point: what it had marked decides.
    if (after < 1 && !victim.marked(Markers[1]))
        QCOMPARE(state, State::Old);
    if (after == 3)
        QCOMPARE(state, State::New);
    (state == State::Old ? keptOld : gotNew)++;
    ++killPoints;
    installsAfterKill(fallback);
}

// Until its exec, a child the installer forks to run unzip is a copy of the
// installer: it holds the installer's descriptors, the lock on the Minecraft
// folder among them, and must not outlive it. Every fork's return in the
// installer is held back, so that the kill falls in between.
void KillSafetyTest::killBetweenForkAndExec()
{
    if (QStandardPaths::findExecutable(QStringLiteral("strace")).isEmpty())
        QSKIP("strace is not installed");
    QVERIFY(prepareHome(false));
    ChildOptions options;
    options.url = url;
    options.home = home;
    options.faults << QStringLiteral("clone:delay_exit=3000000");
    ChildRun victim;
    QVERIFY(victim.start(options));
    QVERIFY2(victim.waitForMarker(Markers[1]), Markers[1].constData());
    const pid_t tracer = pid_t(victim.processId());
    pid_t installer = 0;
    pid_t child = 0;
    QElapsedTimer clock;
    clock.start();
    while (child == 0 && clock.elapsed() < 30000) {
        const QMap<pid_t, pid_t> now = parents();
        installer = now.key(tracer, 0);
        child = installer != 0 ? now.key(installer, 0) : 0;
        if (child == 0)
            QThread::msleep(1);
    }
    QVERIFY2(child != 0, "the installer started no process");
    // Where Qt holds the parent until the child's exec, the child is unzip
    // already and the kill can fall nowhere in between.
    const QString exe = QStringLiteral("/proc/%1/exe");
    const bool betweenForkAndExec = QFile::symLinkTarget(exe.arg(child)) == QFile::symLinkTarget(exe.arg(installer));
    QCOMPARE(::kill(installer, SIGKILL), 0);

    QMap<pid_t, QByteArray> holders;
    clock.restart();
    while (!(holders = holdersOf(home)).isEmpty() && clock.elapsed() < 10000)
        QThread::msleep(20);
    QByteArrayList left;
    for (auto it = holders.cbegin(); it != holders.cend(); ++it) {
        left << QByteArray::number(it.key()) + ": " + *it;
        ::kill(it.key(), SIGKILL);
    }
    QVERIFY2(left.isEmpty(), ("still open in the home folder 10 s after the kill, by " + left.join("; ")).constData());
    victim.kill();
    if (!betweenForkAndExec)
        QSKIP("this Qt leaves no moment between the fork of unzip's process and its exec");
    QVERIFY(stateAfterKill(false, false) != State::Broken);
    installsAfterKill(false);
}

void KillSafetyTest::installsAfterKill(bool fallback)
{
    ChildRun next;
    QVERIFY(startInstaller(next, fallback));
    QVERIFY(next.finish(60000));
    // The boxes say why the run after the kill did not complete.
    QVERIFY2(next.exitCode() == 0, qPrintable(next.result().boxes.join(QLatin1Char('\n'))));
    QCOMPARE(snapshot(home + "/.minecraft/mods"), newPack);
    QCOMPARE(leftovers(home + "/.minecraft"), QStringList());
    QVERIFY(!QFile::exists(home + "/mods.zip"));
}

void KillSafetyTest::cleanupTestCase()
{
    qInfo("%d kill points: %d kept the old mods, %d had the new pack, %d ended before their kill", killPoints, keptOld,
        gotNew, endedFirst);
}

QTEST_MAIN(KillSafetyTest)
#include "tst_killsafety.moc"
