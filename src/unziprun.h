#pragma once

#include <QByteArray>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <memory>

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
    QProcess::ExitStatus exitStatus = QProcess::NormalExit;
    int exitCode = -1; // after a CrashExit: the number of the signal that ended it
    QByteArray output; // the last 64 KiB of what unzip wrote on its standard output and error

    // unzip's lines other than its header and per-entry progress
    // ("  inflating: …"): warnings, errors, prompts, the archive's comment.
    // The first and the last 50 are kept; messageCount counts them all.
    QList<QByteArray> messages;
    qsizetype messageCount = 0;
    // How many of them said that the archive "appears to use backslashes as
    // path separators", which unzip prints once for packs made on Windows.
    qsizetype backslashWarnings = 0;
};

// The archive's path as unzip must be given it: a relative one that starts
// with "-" would be read as options.
QString unzipArchiveArgument(const QString &archivePath);

// Every run of unzip is started this way: with no input, in a session of
// its own, and killed when the installer dies.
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

// Runs the command with no input (unzip's prompts then cannot wait for an
// answer) in a session of its own, waits for it without a time limit and
// keeps what it wrote; its output also goes on to the installer's stderr.
UnzipRun runUnzip(const UnzipCommand &command);

// True when the tree unzip wrote can be trusted: exit code 0, or 1 when its
// only warning was that the archive uses backslashes as path separators.
bool extractionSucceeded(const UnzipRun &run);

// Why a run that did not succeed failed, for a player: what happened, what
// to do, and unzip's own last error lines. installLocation is the folder
// that holds the one the extraction wrote into (its file system is the one
// that may be full); the "-d" folder of the run counts as space given back,
// since the caller removes it after a failure. May run unzip's listing mode
// on the archive. Does not end with "Your mods have not been changed."; the
// caller adds it. Ends with a full stop.
QString explainUnzipFailure(const UnzipRun &run, const QString &archivePath, const QString &installLocation);

// unzip writes the names of entries made on DOS or Windows (FAT, HPFS)
// through a code-page table even where the archive marks them as UTF-8, as
// Windows' own archivers and 7-Zip do for names beyond ASCII: "Größe.json"
// lands as "Gr+Â+ƒe.json". Gives such entries in the extracted tree the
// names the archive holds. Empty when the tree has them; otherwise what
// went wrong, for a player.
QString restoreUtf8Names(const QString &archivePath, const QString &extractDir);

// The uncompressed size the archive declares, from unzip's listing mode;
// -1 when it cannot be read (the caller lets the extraction decide then).
qint64 declaredUncompressedSize(const QString &archivePath, const QString &program = QStringLiteral("unzip"));

// A byte count for a player: "1.5 GB", "312 MB", "900 bytes".
QString describeSize(qint64 bytes);
