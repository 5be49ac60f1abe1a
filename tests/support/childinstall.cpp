/*
 * Runs one installation as a child process and reads back what it did. start() builds the
 * environment and the command line, waitForMarker() and marked() look through the child's stderr
 * lines, and result() takes the outcome from the JSON on its stdout. The methods share the process
 * and the lines gathered so far. Only finish() sets endedByItself, so a run that was merely killed
 * is reported as not finished.
 */
#include "childinstall.h"

#include <algorithm>

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <csignal>

ChildRun::~ChildRun()
{
    kill();
}

bool ChildRun::start(const ChildOptions &options)
{
    QProcessEnvironment environment = options.environment;
    environment.insert(QStringLiteral("HOME"), options.home);
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    if (!options.pathFirst.isEmpty())
        environment.insert(
            QStringLiteral("PATH"), options.pathFirst + QLatin1Char(':') + environment.value(QStringLiteral("PATH")));
    process.setProcessEnvironment(environment);
    process.setStandardInputFile(QProcess::nullDevice());
    // waitForReadyRead() watches the current read channel, so this makes waitForMarker() wake for
    // stderr, where the markers arrive.
    process.setReadChannel(QProcess::StandardError);

    QStringList command { QStringLiteral(INSTALLRUN_PATH), options.url };
    if (options.noExchange)
        command << QStringLiteral("--no-exchange");
    if (!options.faults.isEmpty() || !options.traceTo.isEmpty()) {
        // Without -f strace follows only the thread it started.
        QStringList strace { QStringLiteral("strace"), QStringLiteral("-qq") };
        if (!options.windowThreadOnly)
            strace << QStringLiteral("-f");
        // Without a file of its own strace would write its record to stderr, among the lines
        // searched for markers.
        if (options.traceTo.isEmpty())
            strace << QStringLiteral("-o") << QStringLiteral("/dev/null");
        else
            strace << QStringLiteral("-y") << QStringLiteral("-o") << options.traceTo << QStringLiteral("-e")
                   << QStringLiteral("trace=")
                    + (options.traceCalls.isEmpty() ? QStringLiteral("syncfs,fsync,rename,renameat,renameat2")
                                                    : options.traceCalls);
        for (const QString &fault : options.faults)
            strace << QStringLiteral("-e") << QStringLiteral("inject=") + fault;
        command = strace + command;
    } else if (options.asOrdinaryUser) {
        const QString id = QString::number(OrdinaryUser);
        command = QStringList { QStringLiteral("setpriv"), QStringLiteral("--reuid"), id, QStringLiteral("--regid"), id,
            QStringLiteral("--clear-groups") }
            + command;
    }
    // Each wrapper goes in front of the command built so far, so through ends up outermost and its
    // first word is the program started.
    command = options.through + command;
    process.start(command.first(), command.mid(1));
    return process.waitForStarted();
}

void ChildRun::readErrors()
{
    // A read can end in the middle of a line: "stage 2\nsta" adds "stage 2" to lines and leaves
    // "sta" in partial until its newline arrives.
    partial += process.readAllStandardError();
    qsizetype end;
    while ((end = partial.indexOf('\n')) >= 0) {
        lines << partial.left(end);
        partial.remove(0, end + 1);
    }
}

bool ChildRun::waitForMarker(const QByteArray &marker, int timeoutMs)
{
    QElapsedTimer waited;
    waited.start();
    // Starts at 0 in each call, so a marker that came before the call counts too; within the call
    // no line is tested twice.
    qsizetype checked = 0;
    for (;;) {
        readErrors();
        for (; checked < lines.size(); ++checked) {
            if (lines.at(checked).startsWith(marker))
                return true;
        }
        // Tested after the lines were read, so a marker written just before the process ended is
        // still found.
        if (process.state() != QProcess::Running || waited.elapsed() > timeoutMs)
            return false;
        process.waitForReadyRead(1);
    }
}

bool ChildRun::marked(const QByteArray &marker)
{
    readErrors();
    return std::any_of(lines.cbegin(), lines.cend(), [&](const QByteArray &line) { return line.startsWith(marker); });
}

bool ChildRun::finish(int timeoutMs)
{
    endedByItself = process.waitForFinished(timeoutMs) && process.exitStatus() == QProcess::NormalExit;
    if (process.state() != QProcess::NotRunning)
        kill();
    return endedByItself;
}

void ChildRun::kill()
{
    // processId() is 0 once the process has been reaped, and kill(0) would
    // hit this whole process group.
    const qint64 pid = process.processId();
    if (pid > 0 && process.state() != QProcess::NotRunning)
        ::kill(pid_t(pid), SIGKILL);
    // Lets QProcess notice the end and reap the child, for at most ten seconds.
    process.waitForFinished(10000);
}

bool ChildRun::isRunning() const
{
    return process.state() == QProcess::Running;
}

qint64 ChildRun::processId() const
{
    return process.processId();
}

int ChildRun::exitCode() const
{
    return process.exitCode();
}

ChildInstall ChildRun::result()
{
    readErrors();
    // Reading empties QProcess's buffer; adding to output keeps the text for a second call.
    output += process.readAllStandardOutput();
    ChildInstall result;
    result.finished = endedByItself;
    result.errors = lines.join('\n') + '\n' + partial;
    // Its result is the last line it writes on stdout.
    const QList<QByteArray> written = output.trimmed().split('\n');
    QJsonObject json;
    // Goes backwards from the last line until an object has an "outcome". A line that is not JSON
    // parses to an empty object and is passed over; if no line has one, outcome stays empty.
    for (auto line = written.crbegin(); line != written.crend() && !json.contains(QStringLiteral("outcome")); ++line)
        json = QJsonDocument::fromJson(*line).object();
    result.outcome = json.value(QStringLiteral("outcome")).toString();
    for (const QJsonValue &box : json.value(QStringLiteral("boxes")).toArray())
        result.boxes << box.toString();
    return result;
}

ChildInstall installInChild(
    const QString &url, const QString &home, QProcessEnvironment environment, bool asOrdinaryUser)
{
    ChildOptions options;
    options.url = url;
    options.home = home;
    options.environment = environment;
    options.asOrdinaryUser = asOrdinaryUser;
    ChildRun run;
    // A run that did not start gives the default result: not finished, with no outcome, boxes or
    // errors.
    if (!run.start(options))
        return {};
    run.finish();
    return run.result();
}
