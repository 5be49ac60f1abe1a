// A kill on entering any call of the window's thread that changes the disk,
// one run per call: the mods are always the whole old folder or the whole new
// pack, and the next run installs cleanly and leaves nothing of the
// installer's behind. The calls are found from a traced run of the same
// installation; strace's injection then stops the run at exactly one of
// them. This complements tst_killsafety, whose kills fall by time.

#include "childinstall.h"
#include "sandbox.h"
#include "testserver.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <map>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// What changes the disk, besides most writes into files already open.
const QString DiskCalls = QStringLiteral("mkdir,mkdirat,rename,renameat,renameat2,unlink,unlinkat,rmdir,link,linkat,"
                                         "symlink,symlinkat,fsync,fdatasync,syncfs,openat,open,creat,fchmod,"
                                         "fchmodat,truncate,ftruncate,fallocate,utimensat,fchown,fchownat,write");

// One call to stop at: strace counts each system call on its own.
struct KillPoint
{
    QString call;
    int ordinal = 0;
    QByteArray line; // as the traced run made it
};

// The calls of a traced run that change something in the home folder. An
// open changes the disk only where it creates or truncates.
QList<KillPoint> killPoints(const QList<QByteArray> &trace, const QString &home)
{
    static const QRegularExpression call(QStringLiteral("^([a-z0-9_]+)\\("));
    QHash<QString, int> seen;
    QList<KillPoint> points;
    for (const QByteArray &line : trace) {
        const QRegularExpressionMatch match = call.match(QString::fromUtf8(line));
        if (!match.hasMatch())
            continue;
        const QString name = match.captured(1);
        const int ordinal = ++seen[name];
        if (!line.contains(home.toUtf8()))
            continue;
        if ((name == "openat" || name == "open") && !line.contains("O_CREAT") && !line.contains("O_TMPFILE")
            && !line.contains("O_TRUNC"))
            continue;
        // Of the writes, the first into a record's temporary file where it
        // has a name: before it, that file stands empty.
        if (name == "write" && !line.contains(".quorvane-installer-made."))
            continue;
        points.append({ name, ordinal, line });
    }
    return points;
}

enum class State { Old, New, OldAside, Broken };

// Runs a command with its output dropped; true where it exits with 0.
bool quietly(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    process.start(program, arguments);
    return process.waitForFinished(60000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

} // namespace

class KillStepsTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void killAtEveryCall_data();
    void killAtEveryCall();
    void killAtEveryCallInAnOverlay_data();
    void killAtEveryCallInAnOverlay();
    void killAtEveryCallOnNtfs3g();
    void killAtEveryCallWithoutBirthTimes();

private:
    // fileSystem "overlay": the Minecraft folder an overlay whose lower
    // layer holds the mods, mounted so that the kernel moves a lower folder
    // (copying it up, with a new birth time) instead of refusing to;
    // "ntfs-3g": the whole home on an image of its own; "ext4-128": the
    // same on ext4 without birth times. False where it cannot be mounted.
    [[nodiscard]] bool prepareHome(const QString &home, const QString &fileSystem);
    // Each kind of file system in a test function of its own: QtTest's
    // watchdog times a function with all its rows.
    void killEachCallIn(const QString &fileSystem, const QString &pack, bool noExchange);
    State stateOf(const QString &home);
    QStringList installersIn(const QString &home);

    QTemporaryDir work;
    std::unique_ptr<TestServer> server;
    Tree oldMods;
    QHash<QString, Tree> packs;
    std::map<QString, std::unique_ptr<ScopedMount>> mounts; // by home
};

void KillStepsTest::initTestCase()
{
    if (QStandardPaths::findExecutable("strace").isEmpty())
        SKIP_TEST("strace is not installed");
    const QString served = work.filePath("served");
    QDir().mkpath(served);
    // Large enough to go in parts, and small enough for the one command.
    QVERIFY(runSupportScript("genpack.py", { served + "/parts.zip", "40", "8e6" }));
    QVERIFY(runSupportScript("genpack.py", { served + "/one.zip", "12", "1e6", "3" }));
    QVERIFY(runSupportScript("genpack.py", { served + "/old.zip", "6", "5e5", "7" }));
    for (const QString &name : { QStringLiteral("parts"), QStringLiteral("one"), QStringLiteral("old") }) {
        const QString into = work.filePath("tree-" + name);
        QCOMPARE(QProcess::execute("unzip", { "-q", served + "/" + name + ".zip", "-d", into }), 0);
        packs[name] = snapshot(into);
        QVERIFY(!packs[name].isEmpty());
    }
    oldMods = packs.take("old");
    server = std::make_unique<TestServer>(served);
    QVERIFY(server->isRunning());
}

bool KillStepsTest::prepareHome(const QString &home, const QString &fileSystem)
{
    mounts.erase(home);
    QDir(home).removeRecursively();
    if (fileSystem.isEmpty()) {
        populate(home + "/.minecraft/mods", oldMods);
        return true;
    }
    const bool ntfs = fileSystem == "ntfs-3g";
    if (ntfs || fileSystem == "ext4-128") {
        const QString image = work.filePath("image-" + QFileInfo(home).fileName());
        QFile::remove(image);
        QFile file(image);
        if (!file.open(QIODevice::WriteOnly) || !file.resize(256 << 20))
            return false;
        file.close();
        // Inodes of 128 bytes, as older ext4 homes have, leave no room for
        // a birth time; files without a name are made all the same.
        const bool made = ntfs ? quietly("mkntfs", { "-F", "-Q", "-q", image })
                               : quietly("mkfs.ext4", { "-q", "-F", "-I", "128", image });
        if (!made || !QDir().mkpath(home))
            return false;
        auto mount = std::make_unique<ScopedMount>(
            ntfs ? QStringList { "-t", "ntfs-3g", image } : QStringList { "-o", "loop", image }, home);
        const bool ok = mount->ok;
        mounts[home] = std::move(mount);
        if (ok)
            populate(home + "/.minecraft/mods", oldMods);
        return ok;
    }
    const QString layers = work.filePath("layers-" + QFileInfo(home).fileName());
    QDir(layers).removeRecursively();
    populate(layers + "/lower/mods", oldMods);
    QDir().mkpath(layers + "/upper");
    QDir().mkpath(layers + "/work");
    QDir().mkpath(home + "/.minecraft");
    auto mount = std::make_unique<ScopedMount>(
        QStringList { "-t", "overlay", "overlay", "-o",
            QStringLiteral("lowerdir=%1/lower,upperdir=%1/upper,workdir=%1/work,redirect_dir=on").arg(layers) },
        home + "/.minecraft");
    const bool ok = mount->ok;
    mounts[home] = std::move(mount);
    return ok;
}

State KillStepsTest::stateOf(const QString &home)
{
    const QString mods = home + "/.minecraft/mods";
    if (QFileInfo::exists(mods)) {
        const Tree now = snapshot(mods);
        if (now == oldMods)
            return State::Old;
        return packs.values().contains(now) ? State::New : State::Broken;
    }
    // Between the two renames the old mods stand aside under the
    // installer's name, recorded; the next run puts them back.
    const QStringList aside
        = QDir(home + "/.minecraft").entryList({ ".quorvane-staging-*-old" }, QDir::Dirs | QDir::Hidden);
    if (aside.size() == 1 && snapshot(home + "/.minecraft/" + aside.first()) == oldMods)
        return State::OldAside;
    return State::Broken;
}

// Whatever carries the installer's names, the record among them.
QStringList KillStepsTest::installersIn(const QString &home)
{
    QStringList found;
    for (const QString &folder : { home, home + "/.minecraft" }) {
        for (const QString &name :
            QDir(folder).entryList({ ".quorvane-*" }, QDir::AllEntries | QDir::Hidden | QDir::System))
            found << folder + "/" + name;
    }
    if (QFileInfo::exists(home + "/mods.zip"))
        found << home + "/mods.zip";
    return found;
}

void KillStepsTest::killAtEveryCall_data()
{
    QTest::addColumn<QString>("pack");
    QTest::addColumn<bool>("noExchange");
    QTest::newRow("a pack in parts, exchanged") << "parts" << false;
    QTest::newRow("a pack for the one command, exchanged") << "one" << false;
    QTest::newRow("a pack for the one command, two renames") << "one" << true;
}

void KillStepsTest::killAtEveryCall()
{
    QFETCH(QString, pack);
    QFETCH(bool, noExchange);
    killEachCallIn(QString(), pack, noExchange);
}

// A moved lower folder gets a new birth time; its inode number stays.
void KillStepsTest::killAtEveryCallInAnOverlay_data()
{
    QTest::addColumn<bool>("noExchange");
    QTest::newRow("old mods in the lower layer, exchanged") << false;
    QTest::newRow("old mods in the lower layer, two renames") << true;
}

void KillStepsTest::killAtEveryCallInAnOverlay()
{
    QFETCH(bool, noExchange);
    killEachCallIn(QStringLiteral("overlay"), QStringLiteral("one"), noExchange);
}

// No birth times, inode numbers given again at once, no exchange, and the
// record's temporary file made under its name.
void KillStepsTest::killAtEveryCallOnNtfs3g()
{
    killEachCallIn(QStringLiteral("ntfs-3g"), QStringLiteral("one"), false);
}

// Files without a name, but no birth time to prove a placed archive the
// installer's.
void KillStepsTest::killAtEveryCallWithoutBirthTimes()
{
    if (::geteuid() != 0)
        SKIP_TEST("mounting a file system needs root");
    const QString probe = work.filePath("probe");
    if (!prepareHome(probe, QStringLiteral("ext4-128")))
        SKIP_TEST("ext4 cannot be mounted here");
    QFile file(probe + "/new");
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    struct statx status
    {
    };
    QCOMPARE(::statx(AT_FDCWD, QFile::encodeName(file.fileName()).constData(), 0, STATX_BTIME, &status), 0);
    QVERIFY2(!(status.stx_mask & STATX_BTIME), "the file system keeps birth times after all");
    mounts.erase(probe);
    killEachCallIn(QStringLiteral("ext4-128"), QStringLiteral("one"), false);
}

void KillStepsTest::killEachCallIn(const QString &fileSystem, const QString &pack, bool noExchange)
{
    if (!fileSystem.isEmpty() && ::geteuid() != 0)
        SKIP_TEST("mounting a file system needs root");

    ChildOptions options;
    options.url = server->url("/files/" + pack + ".zip").toString();
    options.noExchange = noExchange;
    options.windowThreadOnly = true;

    // The traced run that names the calls.
    const QString traced = work.filePath("traced");
    if (!prepareHome(traced, fileSystem))
        SKIP_TEST(qPrintable(fileSystem + " cannot be mounted here"));
    options.home = traced;
    options.traceTo = work.filePath("trace-" + pack);
    options.traceCalls = DiskCalls;
    QList<KillPoint> points;
    {
        ChildRun run;
        QVERIFY(run.start(options));
        QVERIFY(run.finish());
        QCOMPARE(run.result().outcome, QStringLiteral("Completed"));
        QFile trace(options.traceTo);
        QVERIFY(trace.open(QIODevice::ReadOnly));
        points = killPoints(trace.readAll().split('\n'), traced);
    }
    // The record's writes, the folders, the swap and the removals.
    QVERIFY2(points.size() >= 30, qPrintable(QString::number(points.size())));
    options.traceTo.clear();
    options.traceCalls.clear();

    // Several victims at once, each in a home of its own.
    constexpr int AtOnce = 6;
    int killed = 0;
    QHash<int, int> states;
    for (qsizetype first = 0; first < points.size(); first += AtOnce) {
        std::vector<std::unique_ptr<ChildRun>> victims;
        QStringList homes;
        for (qsizetype i = first; i < std::min(points.size(), first + AtOnce); ++i) {
            const QString home = work.filePath(QStringLiteral("victim-%1").arg(i - first));
            QVERIFY(prepareHome(home, fileSystem));
            homes << home;
            ChildOptions victim = options;
            victim.home = home;
            victim.faults
                = QStringList { QStringLiteral("%1:signal=KILL:when=%2").arg(points[i].call).arg(points[i].ordinal) };
            victims.push_back(std::make_unique<ChildRun>());
            QVERIFY(victims.back()->start(victim));
        }
        for (qsizetype i = 0; i < qsizetype(victims.size()); ++i) {
            const KillPoint &point = points[first + i];
            const QByteArray where = point.call.toUtf8() + " #" + QByteArray::number(point.ordinal) + ": " + point.line;
            // A victim that ends by itself missed its call (the same run took
            // another path); its mods are checked all the same.
            if (!victims[i]->finish())
                ++killed;
            const State state = stateOf(homes[i]);
            QVERIFY2(state != State::Broken, "neither the old mods nor the new pack after a kill on entering " + where);
            ++states[int(state)];

            ChildOptions next = options;
            next.windowThreadOnly = false;
            next.home = homes[i];
            ChildRun clean;
            QVERIFY(clean.start(next));
            QVERIFY2(clean.finish(), where.constData());
            QVERIFY2(clean.result().outcome == QLatin1String("Completed"),
                qPrintable(clean.result().boxes.join('\n') + "\nafter a kill on entering " + where));
            QCOMPARE(snapshot(homes[i] + "/.minecraft/mods"), packs[pack]);
            QVERIFY2(installersIn(homes[i]).isEmpty(),
                qPrintable(installersIn(homes[i]).join(", ") + "\nafter a kill on entering " + where));
        }
    }
    // Nearly every call must have been met; a few may fall otherwise from
    // run to run (a timer's flush, a retry).
    QVERIFY2(killed >= points.size() * 9 / 10,
        qPrintable(QStringLiteral("%1 of %2 victims killed").arg(killed).arg(points.size())));
    qInfo("%s: %lld calls, %d killed; old mods kept %d, aside %d, new pack %d", qPrintable(pack),
        qlonglong(points.size()), killed, states.value(int(State::Old)), states.value(int(State::OldAside)),
        states.value(int(State::New)));
}

QTEST_MAIN(KillStepsTest)
#include "tst_killsteps.moc"
