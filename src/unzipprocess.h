#pragma once

#include <QByteArray>
#include <QLatin1String>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

struct ArchiveDirectory;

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
    UnzipCommand command; // what ran; its "-d" folder is where unzip wrote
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
    // Whether unzip printed that comment.
    bool commentShown = false;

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

// What every run of unzip needs, whoever starts it: no input, so that its
// "replace?", "Continue?" and password prompts cannot wait for an answer on
// stdin or on a terminal (a session of its own has none); English messages,
// since its reasons are read, in the player's character type; and no life
// beyond the installer's.
void prepareRun(QProcess &unzip);

// Keeps what one run of unzip writes, as runUnzip does: the tail of its
// output and its messages, sorted as they arrive, so that memory stays flat
// however long the run; the output also goes on to the installer's stderr.
// Made before the process starts and kept while it runs.
class UnzipOutputReader
{
public:
    UnzipOutputReader(QProcess &unzip, UnzipRun &run);
    ~UnzipOutputReader();
    UnzipOutputReader(const UnzipOutputReader &) = delete;
    UnzipOutputReader &operator=(const UnzipOutputReader &) = delete;

    // Once the process has finished: takes what is left in its pipes and
    // completes run's output, messages, exit status and code.
    void finish();

private:
    struct Channels;
    std::unique_ptr<Channels> channels;
};

// Runs the command, prepared as above, waits for it without a time limit and
// keeps what it wrote; its output also goes on to the installer's stderr.
UnzipRun runUnzip(const UnzipCommand &command, const QByteArray &archiveComment = {});

// True when the tree unzip wrote can be trusted: exit code 0 without a cut
// path, or 1 when its only warning was that the archive uses backslashes as
// path separators.
bool extractionSucceeded(const UnzipRun &run);

// unzip writes the names of entries made on DOS or Windows (FAT, HPFS)
// through a code-page table even where the archive marks them as UTF-8, as
// Windows' own archivers and 7-Zip do for names beyond ASCII: "Größe.json"
// lands as "Gr+Â+ƒe.json". Gives such entries in the extracted tree the
// names the archive holds. nullopt when the tree has them; otherwise the
// name that could not be given and the error of the rename.
struct NameNotRestored
{
    QString name;
    int error = 0;
};
std::optional<NameNotRestored> restoreUtf8Names(const ArchiveDirectory &directory, const QString &extractDir);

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
};
QList<CreateFailure> createFailures(const UnzipRun &run);

// The command's or the run's "-d" folder; empty when it has none.
QString extractionFolder(const UnzipCommand &command);
QString extractionFolder(const UnzipRun &run);
// unzip names what it writes as "<-d folder>/<entry>"; the player knows the
// entry's name from the pack, not the staging folder's.
QString entryName(const UnzipRun &run, const QString &path);
