#pragma once

#include <QByteArrayList>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

// The user id of an ordinary user ("nobody") for runs that must not have
// root's rights: root reads and writes any file, whatever its mode.
constexpr int OrdinaryUser = 65534;

// What one installation by installrun did: the real window in a process of
// its own, started as the program starts, the install button pressed and
// every box answered.
struct ChildInstall
{
    bool finished = false; // ended by itself within the time limit
    QString outcome; // the title of the last box
    QStringList boxes; // "TITLE: TEXT" of every box after the confirmation
    QByteArray errors; // what it wrote on stderr
};

// How an installation in a process of its own is started.
struct ChildOptions
{
    QString url;
    QString home;
    // The environment it starts from; HOME and the offscreen platform are set.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // A folder searched before PATH, for a stand-in program.
    QString pathFirst;
    // As OrdinaryUser, which needs root.
    bool asOrdinaryUser = false;
    // strace's injections into the run's system calls ("link:error=ENOSPC").
    QStringList faults;
    // A file that gets strace's record of the run's flushes and renames
    // (with the paths of their descriptors).
    QString traceTo;
    // The calls recorded there instead of the flushes and renames.
    QString traceCalls;
    // Traces and injects into the window's thread alone: not its other
    // threads, not unzip.
    bool windowThreadOnly = false;
    // A file system that cannot exchange two paths in one step.
    bool noExchange = false;
    // A command that starts the run, given the run's command after its own
    // arguments ("unshare -m sh -c '...; exec \"$0\" \"$@\"'").
    QStringList through;
};

// One installrun process: started, watched for the moments it marks on
// stderr ("stage 2": unzip starts, "stage 3": unzip has ended, "box TITLE":
// a message box is open, and its debug line as the installation begins),
// killed or waited for, and its outcome read.
class ChildRun
{
public:
    ChildRun() = default;
    ~ChildRun();
    ChildRun(const ChildRun &) = delete;
    ChildRun &operator=(const ChildRun &) = delete;

    // False if the process did not start.
    bool start(const ChildOptions &options);
    // Waits until it has written a line that starts with marker (at most
    // timeoutMs); false if it ended or the time ran out first.
    bool waitForMarker(const QByteArray &marker, int timeoutMs = 60000);
    // Whether it has written a line that starts with marker so far, without
    // waiting (also once it has ended or been killed).
    bool marked(const QByteArray &marker);
    // Waits until it has ended by itself; false if it was killed, crashed or
    // ran out of time (then it is killed).
    bool finish(int timeoutMs = 90000);
    // SIGKILL, unless it has ended already; waits until it is gone.
    void kill();

    bool isRunning() const;
    // The process started: strace where the run is traced; 0 once reaped.
    qint64 processId() const;
    int exitCode() const;
    // Its outcome, once it has ended.
    ChildInstall result();

private:
    void readErrors();

    QProcess process;
    QByteArrayList lines;
    QByteArray partial;
    QByteArray output;
    bool endedByItself = false;
};

// Installs from url into the home folder home with the given environment
// (HOME and the offscreen platform are added); asOrdinaryUser runs it as
// OrdinaryUser, which needs root.
ChildInstall installInChild(
    const QString &url, const QString &home, QProcessEnvironment environment, bool asOrdinaryUser = false);
