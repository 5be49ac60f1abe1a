#pragma once

// Runs unzip, every run of it started one way, and turns what it writes into
// facts: how it ended, its messages, and the archive's comment kept apart
// from them.

#include <QByteArray>
#include <QLatin1String>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

// The external extraction step: a program found on PATH and its arguments,
// each passed to it as one argument without a shell in between.
struct UnzipCommand
{
    QString program;
    QStringList arguments;
};

// What one run of unzip did.
struct UnzipRun
{
    UnzipCommand command; // what ran
    bool started = false;
    QString startError; // QProcess's error string when it could not start
    // Where the system refused to make the new process itself, its error:
    // EAGAIN at a limit on processes, ENOMEM without memory; 0 otherwise
    // (a program that is missing, for one).
    int forkError = 0;
    QProcess::ExitStatus exitStatus = QProcess::NormalExit;
    int exitCode = -1; // after a CrashExit: the number of the signal that ended it
    QByteArray output; // the last 64 KiB of what unzip wrote on its standard output and error

    // The archive's comment as its directory holds it, given before the run:
    // unzip prints it after its header, and it is none of unzip's messages
    // (archivers on Windows write one; it may say anything, "password" too).
    QByteArray archiveComment;

    // unzip's lines other than its header, the archive's comment and its
    // per-entry progress ("  inflating: …"): warnings, errors, prompts.
    // The first and the last 50 are kept; messageCount counts them all.
    QList<QByteArray> messages;
    qsizetype messageCount = 0;
    // How many of them said that the archive "appears to use backslashes as
    // path separators", which unzip prints once for packs made on Windows.
    qsizetype backslashWarnings = 0;
    // How many said that a path was longer than the 4096 bytes Linux takes
    // and was cut ("path too long; truncating", "filename too long--
    // truncating"): unzip then writes the file under the cut name, and may
    // exit with 0 all the same.
    qsizetype cutPaths = 0;
};

// The archive's path as unzip must be given it: a relative one that starts
// with "-" would be read as options.
QString unzipArchiveArgument(const QString &archivePath);

// One run of the command, started the one way every run of unzip is: no
// input, so that its "replace?", "Continue?" and password prompts cannot
// wait for an answer on stdin or on a terminal (a session of its own has
// none); English messages, since its reasons are read, in the player's
// character type where it is UTF-8 (C.UTF-8 where not); no life beyond the
// installer's. What it writes is kept as it comes (the tail of its output
// and its messages, sorted as they arrive, so that memory stays flat however
// long the run) and goes on to the installer's stderr.
class UnzipProcess
{
public:
    UnzipProcess(const UnzipCommand &command, const QByteArray &archiveComment);
    ~UnzipProcess();
    UnzipProcess(const UnzipProcess &) = delete;
    UnzipProcess &operator=(const UnzipProcess &) = delete;

    // Starts it and waits until it runs; false when it could not start, and
    // run() says why (no finished signal follows then).
    [[nodiscard]] bool start();
    // For its finished signal, and to kill it.
    QProcess &process();
    // Once it has finished: takes what is left in its pipes and completes
    // the run's output, messages, exit status and code.
    void finish();
    const UnzipRun &run() const;

private:
    struct Channels;
    UnzipRun facts;
    QProcess unzip;
    std::unique_ptr<Channels> channels;
};

// Where PATH finds the program name: the first of its folders that holds
// an executable file of that name, of the absolute folders only, or an
// empty string. A relative one ("." or an empty entry) names whatever folder
// the installer was started in, a download folder say, whose files are no
// program of the system's. A name with a slash is itself the answer.
[[nodiscard]] QString findProgram(const QString &name);

// Runs the command as above, waits for it without a time limit and keeps
// what it wrote.
[[nodiscard]] UnzipRun runUnzip(const UnzipCommand &command, const QByteArray &archiveComment = {});

// True when the tree unzip wrote can be trusted: exit code 0 without a cut
// path, or 1 when its only warning was that the archive uses backslashes as
// path separators.
[[nodiscard]] bool extractionSucceeded(const UnzipRun &run);

// What a run's messages say, as the explanations of a failure ask it.

// A line of unzip's as text: unzip writes names in the character type.
QString messageText(const QByteArray &line);
// The harmless warning of packs made on Windows.
bool isBackslashWarning(const QByteArray &line);
// The text after a marker in the first message that holds it, and that
// message's index.
std::optional<QString> firstAfter(const UnzipRun &run, QLatin1String marker, qsizetype *index = nullptr);
bool said(const UnzipRun &run, QLatin1String words);
// The trimmed message after the one at index: where unzip puts the system's
// reason for the line above; empty when there is none.
QString reasonAfter(const UnzipRun &run, qsizetype index);

// "error:  cannot create PATH" over a line with the system's reason: the
// entries unzip could not write, named as in the pack.
struct CreateFailure
{
    QString name;
    QString reason;
    bool folder = false; // a folder unzip would make for the entries below it
};
QList<CreateFailure> createFailures(const UnzipRun &run, const QString &staging);

// unzip names what it writes as "<staging>/<entry>"; the player knows the
// entry's name from the pack, not the staging folder's.
QString entryName(const QString &staging, const QString &path);
