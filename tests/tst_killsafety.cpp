// A kill at any moment of an installation leaves the player with the whole
// old mods or the whole new pack, never a mix and never nothing; the next run
// then installs cleanly and leaves nothing behind. The installation runs in a
// process of its own (installrun: the real window, offscreen, its boxes
// answered) over a pack of a few tens of megabytes and is killed with SIGKILL
// at moments spread from the transfer through the extraction to the swap.

#include "sandbox.h"
#include "testserver.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <memory>

#include <csignal>

namespace {

const QString InstallRun = QStringLiteral(INSTALLRUN_PATH);

// The mods path after a kill: which whole tree it holds.
enum class State { Old, New, Broken };

} // namespace

class KillSafetyTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void killAnywhere_data();
    void killAnywhere();

private:
    void prepareHome();
    void startInstaller(QProcess &installer, bool fallback);
    State stateAfterKill(bool fallback);
    static bool waitForMarker(QProcess &installer, QByteArrayList &seen, const QByteArray &marker);

    QTemporaryDir work;
    QString home;
    std::unique_ptr<TestServer> server;
    QString url;
    Tree oldMods;
    Tree newPack;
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
}

void KillSafetyTest::prepareHome()
{
    QDir(home).removeRecursively();
    QDir().mkpath(home + "/.minecraft");
    QCOMPARE(QProcess::execute("cp", { "-a", work.filePath("old"), home + "/.minecraft/mods" }), 0);
}

void KillSafetyTest::startInstaller(QProcess &installer, bool fallback)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("HOME", home);
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    installer.setProcessEnvironment(environment);
    installer.setStandardOutputFile(QProcess::nullDevice());
    installer.setReadChannel(QProcess::StandardError);
    QStringList arguments { url };
    if (fallback)
        arguments << "--no-exchange";
    installer.start(InstallRun, arguments);
    QVERIFY(installer.waitForStarted());
}

State KillSafetyTest::stateAfterKill(bool fallback)
{
    const QString mods = home + "/.minecraft/mods";
    if (QFileInfo::exists(mods)) {
        const Tree now = snapshot(mods);
        return now == oldMods ? State::Old : now == newPack ? State::New : State::Broken;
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

// Waits until the installer has written a line that starts with marker to
// stderr (the lines read so far are kept in seen); false if it ended first.
bool KillSafetyTest::waitForMarker(QProcess &installer, QByteArrayList &seen, const QByteArray &marker)
{
    QElapsedTimer waited;
    waited.start();
    for (;;) {
        while (installer.canReadLine())
            seen << installer.readLine();
        for (const QByteArray &line : std::as_const(seen)) {
            if (line.startsWith(marker))
                return true;
        }
        if (installer.state() != QProcess::Running || waited.elapsed() > 60000)
            return false;
        installer.waitForReadyRead(1);
    }
}

void KillSafetyTest::killAnywhere_data()
{
    QTest::addColumn<bool>("fallback");
    QTest::newRow("exchange") << false;
    QTest::newRow("two renames") << true;
}

void KillSafetyTest::killAnywhere()
{
    QFETCH(bool, fallback);

    // The moments the installer marks on stderr, in order: the transfer has
    // ended and the installation begins; unzip starts; unzip has ended (the
    // flush and the swap follow); the "Completed" box is open.
    const QByteArrayList markers { "DL Loc:", "stage 2", "stage 3", "box Completed" };

    // A calibration run tells how long each stretch between two markers takes
    // (at[0] is the start of the process, at[i + 1] the moment of markers[i]).
    prepareHome();
    QProcess calibration;
    QElapsedTimer clock;
    clock.start();
    startInstaller(calibration, fallback);
    QByteArrayList seen;
    QList<qint64> at { 0 };
    for (const QByteArray &marker : markers) {
        QVERIFY2(waitForMarker(calibration, seen, marker), marker.constData());
        at << clock.elapsed();
    }
    QVERIFY(calibration.waitForFinished(60000));
    QCOMPARE(calibration.exitCode(), 0);
    QCOMPARE(snapshot(home + "/.minecraft/mods"), newPack);

    // Each kill is aimed from the victim's own marker, so that one slow
    // stretch (a transfer, a flush) does not shift all the later ones:
    // 8 in the transfer, 6 while unzip runs, 9 from its end through the
    // flush and the swap, and one while the "Completed" box is open.
    struct Moment
    {
        int after; // index into markers, -1: the start of the process
        qint64 ms;
    };
    QList<Moment> moments;
    for (int i = 1; i <= 8; ++i)
        moments << Moment { -1, at[1] * i / 9 };
    for (int i = 0; i < 6; ++i)
        moments << Moment { 1, (at[3] - at[2]) * i / 6 };
    // Over the first two thirds only: the flush takes very different times
    // from run to run, and a kill after the process has ended tells nothing.
    for (int i = 0; i < 9; ++i)
        moments << Moment { 2, (at[4] - at[3]) * i / 13 };
    moments << Moment { 3, 0 };

    int keptOld = 0, gotNew = 0, endedFirst = 0;
    for (const Moment &moment : moments) {
        prepareHome();
        QProcess victim;
        startInstaller(victim, fallback);
        clock.restart();
        QByteArrayList victimSaw;
        if (moment.after >= 0) {
            QVERIFY2(waitForMarker(victim, victimSaw, markers[moment.after]), markers[moment.after].constData());
            clock.restart();
        }
        while (clock.elapsed() < moment.ms && victim.state() == QProcess::Running)
            QThread::usleep(200);
        // processId() is 0 once the process has been reaped, and kill(0)
        // would hit this whole process group. A victim faster than the
        // calibration may have ended already; its mods are checked all the same.
        const qint64 pid = victim.processId();
        if (pid > 0)
            ::kill(pid_t(pid), SIGKILL);
        victim.waitForFinished(10000);
        if (victim.exitStatus() == QProcess::NormalExit)
            ++endedFirst;

        const State state = stateAfterKill(fallback);
        const QByteArray where = moment.after < 0 ? QByteArray("the start") : markers[moment.after];
        QVERIFY2(state != State::Broken,
            qPrintable(QStringLiteral("killed %1 ms after %2: neither the old mods nor the new pack")
                           .arg(moment.ms)
                           .arg(QString::fromLatin1(where))));
        // Before unzip has started the mods cannot have changed; once
        // "Completed" is shown they must be the new pack.
        if (moment.after < 1)
            QCOMPARE(state, State::Old);
        if (moment.after == 3)
            QCOMPARE(state, State::New);
        (state == State::Old ? keptOld : gotNew)++;

        QProcess next;
        startInstaller(next, fallback);
        QVERIFY(next.waitForFinished(60000));
        QCOMPARE(next.exitCode(), 0);
        QCOMPARE(snapshot(home + "/.minecraft/mods"), newPack);
        QCOMPARE(leftovers(home + "/.minecraft"), QStringList());
        QVERIFY(!QFile::exists(home + "/mods.zip"));
    }
    qInfo("%lld kill points (transfer %lld ms, unzip %lld ms, flush and swap %lld ms): %d kept the old mods, "
          "%d had the new pack, %d ended before their kill",
        qint64(moments.size()), at[1], at[3] - at[2], at[4] - at[3], keptOld, gotNew, endedFirst);
}

QTEST_MAIN(KillSafetyTest)
#include "tst_killsafety.moc"
