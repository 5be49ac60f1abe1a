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

void KillSafetyTest::killAnywhere_data()
{
    QTest::addColumn<bool>("fallback");
    QTest::newRow("exchange") << false;
    QTest::newRow("two renames") << true;
}

void KillSafetyTest::killAnywhere()
{
    QFETCH(bool, fallback);

    // A calibration run tells how long the whole thing takes and when the
    // transfer has ended and the installation begins.
    prepareHome();
    QProcess calibration;
    QElapsedTimer clock;
    clock.start();
    startInstaller(calibration, fallback);
    qint64 installStarts = -1;
    while (calibration.state() != QProcess::NotRunning || calibration.bytesAvailable()) {
        calibration.waitForReadyRead(5);
        while (calibration.canReadLine()) {
            if (calibration.readLine().startsWith("DL Loc:") && installStarts < 0)
                installStarts = clock.elapsed();
        }
        QVERIFY2(clock.elapsed() < 60000, "a normal installation did not end");
    }
    const qint64 total = clock.elapsed();
    QCOMPARE(calibration.exitCode(), 0);
    QVERIFY(installStarts > 0);
    QCOMPARE(snapshot(home + "/.minecraft/mods"), newPack);

    // Eight moments in the transfer, sixteen from the start of the
    // installation to the end of the process.
    QList<qint64> moments;
    for (int i = 1; i <= 8; ++i)
        moments << installStarts * i / 9;
    for (int i = 0; i < 16; ++i)
        moments << installStarts + (total - installStarts) * i / 16;

    int keptOld = 0, gotNew = 0;
    for (const qint64 moment : moments) {
        prepareHome();
        QProcess victim;
        clock.restart();
        startInstaller(victim, fallback);
        while (clock.elapsed() < moment && victim.state() == QProcess::Running)
            QThread::usleep(200);
        ::kill(pid_t(victim.processId()), SIGKILL);
        victim.waitForFinished(10000);

        const State state = stateAfterKill(fallback);
        QVERIFY2(state != State::Broken,
            qPrintable(QStringLiteral("killed at %1 ms: neither the old mods nor "
                                      "the new pack")
                           .arg(moment)));
        (state == State::Old ? keptOld : gotNew)++;

        QProcess next;
        startInstaller(next, fallback);
        QVERIFY(next.waitForFinished(60000));
        QCOMPARE(next.exitCode(), 0);
        QCOMPARE(snapshot(home + "/.minecraft/mods"), newPack);
        QCOMPARE(leftovers(home + "/.minecraft"), QStringList());
        QVERIFY(!QFile::exists(home + "/mods.zip"));
    }
    qInfo("%lld kill points over %lld ms (installation from %lld ms): %d kept the old mods, %d had the new pack",
        qint64(moments.size()), total, installStarts, keptOld, gotNew);
    QVERIFY(keptOld > 0);
    QVERIFY(gotNew > 0);
}

QTEST_MAIN(KillSafetyTest)
#include "tst_killsafety.moc"
