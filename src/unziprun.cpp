/*
 * Runs the external unzip program on a downloaded modpack, judges whether the extraction can be
 * accepted, and words an explanation for the player when it cannot. Output arrives on two
 * channels, passes through one line scanner each, and whatever is not plain progress ends up as
 * messages and counters in an UnzipRun. That record is complete only once
 * UnzipOutputReader::finish() has run after the process ended; the success check and the
 * explanations read it from then on. An explanation is chosen by the way the process ended, then
 * by words in the kept messages, and may list or read the archive again. Separately,
 * restoreUtf8Names renames entries in a tree that is already extracted.
 */
#include "unziprun.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>
#include <QStorageInfo>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <iterator>
#include <limits>
#include <optional>

#include <csignal>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A big pack prints a line per entry; the tail is enough to see how it ended.
constexpr qsizetype OutputLimit = 64 * 1024;
// No line unzip prints for an entry comes near this; a longer one is cut and
// then counts as a message, never as progress.
constexpr qsizetype LineLimit = 16 * 1024;
// The limit applies twice: the first 50 messages go straight into the run and the latest 50 wait
// in a tail shared by both channels. A finished run thus holds at most 100 messages, and those in
// between survive only in messageCount.
constexpr qsizetype KeptMessages = 50;

// An extraction runs after the download, when the window offers only
// "Close Installer".
const QString TryAgain = QStringLiteral("then start the installer again.");
// A new start of the installer downloads the pack anew.
const QString Redownload = QStringLiteral("Start the installer again: it downloads the pack anew. If the same happens "
                                          "again, ");
// Redownload ends in "again, " so that the next words finish its sentence. It must stay defined
// above the strings built from it, because globals in one source file are initialised in the order
// they are written.
const QString DamagedOnServer = Redownload + QStringLiteral("the pack on the server is damaged: tell its publisher.");
const QString TellPublisher = Redownload + QStringLiteral("tell the pack's publisher.");

// unzip announces each entry as "%11s: name", the verb right-aligned; a file
// line ends in the two spaces after the padded name, or in what unzip added
// when something went wrong with that file.
bool isProgressLine(const QByteArray &line)
{
    static const QList<QByteArray> fileVerbs { "inflating", "extracting", "bunzipping", "exploding", "unshrinking",
        "unreducing" };
    // The 11-character verb field, the colon and the space make 13 bytes. The size test has to
    // come first, because the two fixed indexes after it need those bytes to exist.
    if (line.size() < 13 || line.at(11) != ':' || line.at(12) != ' ')
        return false;
    const QByteArray verb = line.left(11).trimmed();
    // Accepts only a right-aligned verb. "  inflating: " has its 9 letters at index 2, which adds
    // up to 11; a verb followed by padding, or an empty field, gives a smaller sum and the line
    // counts as a message.
    if (verb.size() + line.indexOf(verb) != 11)
        return false;
    if (verb == "creating")
        return line.endsWith('/');
    // Links are the tree check's business, not a reason to distrust the run.
    if (verb == "linking")
        return line.contains(" -> ");
    // Without the two closing spaces the line is reported as a message even though the verb is
    // known, which is how trouble with a single file gets noticed.
    return fileVerbs.contains(verb) && line.endsWith("  ");
}

bool isBackslashWarning(const QByteArray &line)
{
    // Both ends are compared because the text between them varies from run to run. The counter
    // this feeds is the one thing that lets exit code 1 pass as a success, so a looser match would
    // let other warnings through.
    return line.startsWith("warning:  ") && line.endsWith(" appears to use backslashes as path separators");
}

// Splits one output channel into lines and sorts them as they arrive, so
// that a warning early in a long run is seen however much follows it.
class LineScanner
{
public:
    // Two scanners write to the same run and tail, so messages from stdout and stderr are kept in
    // the order their lines were completed. Both references must outlive the scanner.
    explicit LineScanner(UnzipRun &run, std::deque<QByteArray> &tail)
        : run(run)
        , tail(tail)
    {
    }

    // Data comes in arbitrary pieces, so a line may be spread over several calls. "  infl"
    // followed by "ating: a  \n" is judged once, as one line, when the newline arrives.
    void feed(const QByteArray &data)
    {
        qsizetype start = 0;
        for (qsizetype end = data.indexOf('\n'); end >= 0; end = data.indexOf('\n', start)) {
            append(data.mid(start, end - start));
            finishLine();
            start = end + 1;
        }
        // What follows the last newline is kept in partial for the next call or for finish().
        append(data.mid(start));
    }

    void finish()
    {
        // A prompt such as "replace ...?" ends without a newline, so it becomes a message only
        // here. This must run after the last feed(), or the end of a line would be judged as a
        // line of its own.
        if (!partial.isEmpty() || cut)
            finishLine();
    }

private:
    void append(const QByteArray &piece)
    {
        // partial never grows past LineLimit, so room is zero or more. Of a line of 20000 bytes
        // the first 16384 are kept, the remaining 3616 are dropped, and cut records the loss until
        // the newline.
        const qsizetype room = LineLimit - partial.size();
        if (piece.size() > room)
            cut = true;
        partial += piece.left(room);
    }

    void finishLine()
    {
        // The line and its flag are taken over and reset before any of the returns below, so each
        // way out leaves the scanner ready for the next line.
        QByteArray line = partial;
        partial.clear();
        const bool wasCut = cut;
        cut = false;
        if (line.endsWith('\r'))
            line.chop(1);
        // unzip makes the links last, under a heading, one "  name -> target" each.
        if (!wasCut && line == "finishing deferred symbolic links:") {
            deferredLinks = true;
            return;
        }
        // The list of links ends at the first line that does not look like one. A line of the same
        // form that comes later, without the heading, is treated as a message again.
        deferredLinks = deferredLinks && line.startsWith("  ") && line.contains(" -> ");
        // A cut line skips this filter altogether: its real ending is lost, so it cannot be shown
        // to be harmless progress.
        if (!wasCut
            && (deferredLinks || line.trimmed().isEmpty() || line.startsWith("Archive:  ") || isProgressLine(line)))
            return;
        // Counts each message, including those that the tail later drops. extractionSucceeded()
        // relies on this total rather than on the length of the kept list.
        ++run.messageCount;
        if (isBackslashWarning(line))
            ++run.backslashWarnings;
        if (run.messages.size() < KeptMessages) {
            run.messages.append(line);
        } else {
            // From the 51st message on, the newest push out the oldest here.
            // UnzipOutputReader::finish() moves what remains to the end of run.messages.
            tail.push_back(line);
            if (qsizetype(tail.size()) > KeptMessages)
                tail.pop_front();
        }
    }

    UnzipRun &run;
    std::deque<QByteArray> &tail;
    // The bytes of the current line since the last newline, without those dropped for exceeding
    // the limit.
    QByteArray partial;
    bool cut = false;
    // True while the lines after the heading for deferred links still have the form of links.
    bool deferredLinks = false;
};

} // namespace

// Every run of unzip: no input, so that its "replace?", "Continue?" and
// password prompts cannot wait for an answer on stdin or on a terminal (a
// session of its own has none), and no life beyond the installer's.
void prepareRun(QProcess &unzip)
{
    unzip.setStandardInputFile(QProcess::nullDevice());
    // This runs in the child between fork and exec, so it may hold only calls that are allowed
    // there, such as plain system calls; allocating or taking a lock could hang the child. The
    // kernel ties the death signal to the thread that started the child, so a thread that ends
    // early would take a running unzip with it.
    unzip.setChildProcessModifier([] {
        ::setsid();
        // Its own session keeps it from dying with the installer's; an unzip
        // that outlived a killed installer would go on writing into a
        // staging folder that the next run is removing.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    });
}

namespace {

// Runs unzip's listing mode; its output is short and it never prompts.
std::optional<QByteArray> listing(const QString &program, const QStringList &arguments, bool allowWarning)
{
    QProcess unzip;
    unzip.setProgram(program);
    unzip.setArguments(arguments);
    prepareRun(unzip);
    // Only stdout is parsed by the callers, so warnings are discarded rather than mixed into the
    // listing.
    unzip.setStandardErrorFile(QProcess::nullDevice());
    unzip.start();
    // A timeout of -1 waits without limit, here and for the end of the process, so the calling
    // thread is blocked until the listing is done.
    if (!unzip.waitForStarted(-1))
        return std::nullopt;
    unzip.waitForFinished(-1);
    const QByteArray out = unzip.readAllStandardOutput();
    // unzip exits with 1 for mere warnings, and its listing is still usable then if the caller
    // allows it. A crash or a higher code gives nullopt, which callers can tell from an empty
    // listing.
    if (unzip.exitStatus() != QProcess::NormalExit || unzip.exitCode() > (allowWarning ? 1 : 0))
        return std::nullopt;
    return out;
}

struct Entry
{
    // The name as listed: backslashes are not yet turned into slashes, so callers that compare it
    // with a written path have to convert it.
    QString name;
    QString method; // zipinfo's short name: "defN", "stor", "lzma", "u099", ...
};

// The entries as zipinfo lists them: "-rw-a--  2.0 fat  1000 b- defN 24-May-01 12:00 libs\x.jar".
QList<Entry> entries(const QString &program, const QString &archivePath)
{
    // A listing that failed gives the same empty list as one without entries; the callers then
    // fall back to a more general wording.
    QList<Entry> found;
    const auto out = listing(program, { QStringLiteral("-Z"), unzipArchiveArgument(archivePath) }, true);
    if (!out)
        return found;
    // Group 1 is the method and group 2 the name, which takes the rest of the line so that spaces
    // in it survive. The example above yields "defN" and "libs\x.jar". The heading and totals
    // lines lack the version number in second place and do not match.
    static const QRegularExpression line(
        QStringLiteral("^\\S+\\s+\\d+\\.\\d+\\s+\\S+\\s+\\d+\\s+\\S\\S\\s+(\\S+)\\s+\\S+\\s+\\d\\d:\\d\\d (.*)$"));
    for (const QByteArray &raw : out->split('\n')) {
        const QRegularExpressionMatch match = line.match(QString::fromLocal8Bit(raw));
        if (match.hasMatch())
            found.append({ match.captured(2), match.captured(1) });
    }
    return found;
}

QString listingProgram(const UnzipRun &run)
{
    // A full path such as /usr/bin/unzip is kept. A program under another file name need not
    // understand the listing options, so plain "unzip" is used instead, which QProcess looks up in
    // PATH.
    return QFileInfo(run.command.program).fileName() == QLatin1String("unzip") ? run.command.program
                                                                               : QStringLiteral("unzip");
}

QString extractionFolder(const UnzipRun &run)
{
    const QStringList &arguments = run.command.arguments;
    // The folder is the argument right after the first "-d". Without one the result is empty,
    // which entryName() takes as "leave the path alone" and allocatedSize() as zero bytes.
    const qsizetype at = arguments.indexOf(QStringLiteral("-d"));
    return at >= 0 && at + 1 < arguments.size() ? arguments.at(at + 1) : QString();
}

// unzip names what it writes as "<-d folder>/<entry>"; the player knows the
// entry's name from the pack, not the staging folder's.
QString entryName(const UnzipRun &run, const QString &path)
{
    QString folder = extractionFolder(run);
    if (folder.isEmpty())
        return path;
    // The slash makes the comparison end at a folder boundary. With folder "/tmp/x" the path
    // "/tmp/x/libs/a.jar" becomes "libs/a.jar", while "/tmp/x2/a.jar" stays whole.
    if (!folder.endsWith(QLatin1Char('/')))
        folder += QLatin1Char('/');
    return path.startsWith(folder) ? path.mid(folder.size()) : path;
}

QString text(const QByteArray &line)
{
    return QString::fromLocal8Bit(line);
}

// The text after a marker in the first message that holds it.
std::optional<QString> firstAfter(const UnzipRun &run, QLatin1String marker, qsizetype *index = nullptr)
{
    // Searches the kept messages only, oldest first, and is case-sensitive. The optional index
    // lets a caller go on to the line below the match, where unzip often puts the system's reason;
    // it is left unchanged when nothing is found.
    for (qsizetype i = 0; i < run.messages.size(); ++i) {
        const QString line = text(run.messages.at(i));
        const qsizetype at = line.indexOf(marker);
        if (at >= 0) {
            if (index)
                *index = i;
            return line.mid(at + marker.size());
        }
    }
    return std::nullopt;
}

bool said(const UnzipRun &run, QLatin1String words)
{
    return firstAfter(run, words).has_value();
}

// "error:  cannot create PATH" is followed by a line with the system's reason.
struct CreateFailure
{
    // Relative to the extraction folder when the path unzip printed lies inside it.
    QString name;
    // The system's own words, such as "Permission denied"; empty when no indented line followed.
    // explainDiskProblem() compares it with fixed English texts.
    QString reason;
};

QList<CreateFailure> createFailures(const UnzipRun &run)
{
    QList<CreateFailure> failures;
    static const QLatin1String marker("cannot create ");
    for (qsizetype i = 0; i < run.messages.size(); ++i) {
        const QString line = text(run.messages.at(i));
        const qsizetype at = line.indexOf(marker);
        // A failure to create the extraction folder itself is not about an entry of the pack;
        // explainFormatError() deals with that message.
        if (at < 0 || line.contains(QLatin1String("extraction directory")))
            continue;
        QString reason;
        // The reason is recognised by its indentation of five spaces, so an unrelated message that
        // happens to follow is not taken for it.
        if (i + 1 < run.messages.size() && run.messages.at(i + 1).startsWith("     "))
            reason = text(run.messages.at(i + 1)).trimmed();
        failures.append({ entryName(run, line.mid(at + marker.size())), reason });
    }
    return failures;
}

// Characters that FAT, exFAT and NTFS (as Windows and Linux's drivers for
// them see it) refuse in a name, and the end that they refuse.
bool windowsRefuses(const QString &name)
{
    // The first alternative finds a forbidden character anywhere, as in "a:b.jar"; the second
    // finds a dot or space at the end of any part of the path, as in "notes." or "libs./x.jar".
    // The slash is left out of the set because it separates the parts.
    static const QRegularExpression forbidden(QStringLiteral("[:*?\"<>|\\\\\\x01-\\x1f]|[ .](/|$)"));
    return forbidden.match(name).hasMatch();
}

// A name as long as unzip allows would bury the sentence around it.
QString shown(const QString &name)
{
    // A longer name shrinks to its first 60 and last 30 characters, so both the top folder and the
    // file extension usually stay visible.
    return name.size() > 100 ? name.left(60) + QStringLiteral("…") + name.right(30) : name;
}

// unzip's own last words for the player: its messages without progress
// lines, each message's wrapped lines joined, the newest last.
QString unzipSaid(const UnzipRun &run)
{
    // An indented line continues the message above unless it starts one.
    static const QRegularExpression head(QStringLiteral("^(?:[a-z]+:|bad CRC)"));
    QStringList said;
    for (const QByteArray &raw : run.messages) {
        // These warnings are harmless, and there is no use in showing them to the player next to
        // the message that explains the failure.
        if (isBackslashWarning(raw))
            continue;
        const QString line = text(raw).simplified();
        // Indentation has to be read from the raw bytes, because simplified() has already removed
        // it from the text.
        const bool indented = raw.startsWith(' ') || raw.startsWith('\t');
        if (!said.isEmpty() && indented && !head.match(line).hasMatch()) {
            // "cannot create NAME" over "File name too long": the system's reason.
            const bool reason = !said.last().isEmpty() && said.last().back().isLetterOrNumber() && !line.isEmpty()
                && line.front().isUpper();
            said.last() += (reason ? QStringLiteral(": ") : QStringLiteral(" ")) + line;
        } else {
            said.append(line);
        }
    }
    if (said.isEmpty())
        return {};
    // Anything left out is announced by a leading "…": either there are more than three joined
    // messages, or the run produced more messages than it kept, as with 120 produced and 100 kept.
    const bool earlier = said.size() > 3 || run.messageCount > run.messages.size();
    // Keeps the last three: of five messages it skips two, and with three or fewer the lower bound
    // of zero keeps them all.
    said = said.mid(qMax(0, int(said.size()) - 3));
    for (QString &message : said) {
        // The start of a message tells what went wrong and the end often holds the name, so the
        // middle goes. The result has 150 + 3 + 80 = 233 characters.
        if (message.size() > 240)
            message = message.left(150) + QStringLiteral(" … ") + message.right(80);
    }
    if (earlier)
        said.prepend(QStringLiteral("…"));
    return QStringLiteral("\n\nunzip reported:\n") + said.join(QLatin1Char('\n')) + QStringLiteral("\n\n");
}

QString compose(const QString &what, const UnzipRun &run, const QString &todo)
{
    // The quoted block brings its own blank lines on both sides. Without a quote a single space
    // has to separate the two sentences.
    const QString quoted = unzipSaid(run);
    return what + (quoted.isEmpty() ? QStringLiteral(" ") : quoted) + todo;
}

QString existingAncestor(const QString &path)
{
    QFileInfo info(QDir::cleanPath(QDir(path).absolutePath()));
    // Climbs one folder at a time until something exists, and stops at the root in any case. If
    // only "/home/u" exists, "/home/u/.minecraft/mods" leads to "/home/u". Free space and device
    // number can be asked only of a path that exists.
    while (!info.exists() && !info.isRoot())
        info = QFileInfo(info.absolutePath());
    return info.absoluteFilePath();
}

std::optional<dev_t> deviceOf(const QString &path)
{
    struct stat status;
    // lstat looks at a link itself and not at its target, the same as in allocatedSize(), so the
    // two device numbers are comparable.
    if (path.isEmpty() || ::lstat(QFile::encodeName(path).constData(), &status) != 0)
        return std::nullopt;
    return status.st_dev;
}

// What a tree takes on one disk, links not followed.
qint64 allocatedSize(const QString &path, dev_t device)
{
    struct stat status;
    // Anything on another device counts as zero, as does whatever cannot be examined: deleting it
    // would free nothing on the disk in question, or nothing that can be stated.
    if (path.isEmpty() || ::lstat(QFile::encodeName(path).constData(), &status) != 0 || status.st_dev != device)
        return 0;
    // st_blocks counts units of 512 bytes, whatever the block size of the file system. A file of
    // one byte that occupies a 4096-byte block has 8 of them and counts as 4096.
    qint64 total = qint64(status.st_blocks) * 512;
    if (S_ISDIR(status.st_mode)) {
        // Hidden and System bring in dot files and broken links, which entryInfoList() would
        // otherwise leave out. A link to a folder is not entered, since lstat does not report it
        // as a directory.
        const QFileInfoList children
            = QDir(path).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        for (const QFileInfo &child : children)
            total += allocatedSize(child.filePath(), device);
    }
    return total;
}

QString signalName(int number)
{
    switch (number) {
    case SIGHUP:
        return QStringLiteral("SIGHUP");
    case SIGINT:
        return QStringLiteral("SIGINT");
    case SIGQUIT:
        return QStringLiteral("SIGQUIT");
    case SIGILL:
        return QStringLiteral("SIGILL");
    case SIGABRT:
        return QStringLiteral("SIGABRT");
    case SIGBUS:
        return QStringLiteral("SIGBUS");
    case SIGFPE:
        return QStringLiteral("SIGFPE");
    case SIGKILL:
        return QStringLiteral("SIGKILL");
    case SIGSEGV:
        return QStringLiteral("SIGSEGV");
    case SIGPIPE:
        return QStringLiteral("SIGPIPE");
    case SIGTERM:
        return QStringLiteral("SIGTERM");
    case SIGXFSZ:
        return QStringLiteral("SIGXFSZ");
    case SIGXCPU:
        return QStringLiteral("SIGXCPU");
    default:
        return {};
    }
}

QString explainCrash(const UnzipRun &run)
{
    // For a process that crashed, QProcess on Unix delivers the signal number as the exit code.
    // This function therefore makes sense only when exitStatus is CrashExit.
    const int number = run.exitCode;
    const QString name = signalName(number);
    // Signal 9 reads "(signal 9, SIGKILL)"; a signal that signalName() does not list is shown by
    // its number alone.
    const QString which = name.isEmpty() ? QStringLiteral("(signal %1)").arg(number)
                                         : QStringLiteral("(signal %1, %2)").arg(QString::number(number), name);
    switch (number) {
    case SIGKILL:
        return compose(QStringLiteral("The program \"unzip\" was stopped %1 before it had extracted the modpack. "
                                      "The system does this when the computer runs out of memory, and other "
                                      "programs can do it too.")
                           .arg(which),
            run, QStringLiteral("Close programs you do not need, %1").arg(TryAgain));
    case SIGXFSZ:
        return compose(QStringLiteral("The program \"unzip\" was stopped %1 because a file in the modpack is larger "
                                      "than the largest file the installer may write (a limit set for your "
                                      "session; \"ulimit -f\" shows it).")
                           .arg(which),
            run, QStringLiteral("Start the installer from a session without that limit, %1").arg(TryAgain));
    case SIGSEGV:
    case SIGBUS:
    case SIGILL:
    case SIGFPE:
    case SIGABRT:
        return compose(QStringLiteral("The program \"unzip\" crashed %1 while extracting the modpack. The downloaded "
                                      "archive may be damaged in a way that unzip cannot cope with.")
                           .arg(which),
            run, Redownload + QStringLiteral("tell the pack's publisher."));
    default:
        return compose(QStringLiteral("The program \"unzip\" was stopped %1 before it had extracted the modpack, "
                                      "for example because the computer is shutting down or another program ended "
                                      "it.")
                           .arg(which),
            run, QStringLiteral("Start the installer again."));
    }
}

QString explainDiskProblem(const UnzipRun &run, const QString &archivePath, const QString &installLocation)
{
    // Exit code 50 does not tell a full disk from a name or folder that was refused, so the
    // reasons given for single files are examined before any space is measured. Each loop goes
    // through all failures for one cause, so an earlier cause wins even if it struck a later file.
    const QList<CreateFailure> failures = createFailures(run);
    for (const CreateFailure &failure : failures) {
        if (failure.reason == QLatin1String("Permission denied")
            || failure.reason == QLatin1String("Operation not permitted"))
            return compose(QStringLiteral("unzip was not allowed to create \"%1\" in %2 (%3), so the modpack could "
                                          "not be extracted.")
                               .arg(failure.name, installLocation, failure.reason),
                run,
                QStringLiteral("Make sure that your user owns %1 and everything in it and may write there (for "
                               "example: sudo chown -R \"$USER\" \"%1\"), %2")
                    .arg(installLocation, TryAgain));
    }
    for (const CreateFailure &failure : failures) {
        if (failure.reason != QLatin1String("File name too long"))
            continue;
        // Finds out which limit was hit. If the longest part alone exceeds 255 bytes, no folder
        // can help and the pack is at fault; otherwise the whole path is too long and a shorter
        // Minecraft folder may be enough.
        QString longest;
        for (const QString &part : failure.name.split(QLatin1Char('/'))) {
            // The limit is in bytes, not characters: a name of 130 "é" has 130 characters but
            // takes 260 bytes in UTF-8 and does not fit.
            if (part.toUtf8().size() > longest.toUtf8().size())
                longest = part;
        }
        // Linux's file systems take 255 bytes in a name and 4096 in a path.
        if (longest.toUtf8().size() > 255)
            return compose(QStringLiteral("The modpack holds a file whose name is too long for any disk: \"%1\" "
                                          "(%2 characters; at most 255 bytes fit in a name).")
                               .arg(shown(failure.name), QString::number(longest.size())),
                run, QStringLiteral("This is a fault in the pack: tell its publisher."));
        return compose(QStringLiteral("The modpack holds a file whose path inside %1 is too long for the disk: "
                                      "\"%2\".")
                           .arg(installLocation, shown(failure.name)),
            run,
            QStringLiteral("Choose a Minecraft folder with a shorter path (the \"...\" button), %1").arg(TryAgain));
    }
    for (const CreateFailure &failure : failures) {
        // The name is tested as well as the reason, because the reason can be absent or worded
        // differently from one file system driver to another.
        if (failure.reason == QLatin1String("Invalid argument") || windowsRefuses(failure.name))
            return compose(QStringLiteral("The modpack holds a file whose name the disk that holds %1 cannot store: "
                                          "\"%2\". Disks formatted for Windows (FAT32, exFAT, NTFS) do not allow the "
                                          "characters : * ? \" < > | \\ in names, nor a name that ends in a dot or "
                                          "a space.")
                               .arg(installLocation, shown(failure.name)),
                run,
                QStringLiteral("Choose a Minecraft folder on a disk formatted with a Linux file system such as "
                               "ext4 (the \"...\" button), or ask the pack's publisher to rename that file, %1")
                    .arg(TryAgain));
    }

    // Space can run out while a file is being written, which unzip reports itself, or while one is
    // being created, which shows as a system reason. A used-up quota is counted as the same case.
    const bool noSpace = said(run, QLatin1String("write error (disk full?)"))
        || std::any_of(failures.begin(), failures.end(), [](const CreateFailure &failure) {
               return failure.reason == QLatin1String("No space left on device")
                   || failure.reason == QLatin1String("Disk quota exceeded");
           });
    // Some other reason stopped a file from being created, so talk of a full disk would mislead.
    // Without any create failure the code goes on to compare sizes.
    if (!noSpace && !failures.isEmpty()) {
        const CreateFailure &failure = failures.constFirst();
        return compose(QStringLiteral("unzip could not create \"%1\" in %2 (%3), so the modpack could not be "
                                      "extracted.")
                           .arg(failure.name, installLocation, failure.reason),
            run,
            QStringLiteral("Check that the disk that holds %1 works and that you may write there, %2")
                .arg(installLocation, TryAgain));
    }

    // The install location may not have been created yet, so its nearest existing parent stands
    // for the disk.
    const QString existing = existingAncestor(installLocation);
    const QStorageInfo disk(existing);
    const qint64 available = disk.isValid() ? disk.bytesAvailable() : -1;
    // The caller removes what the failed run wrote; the player gets that back.
    const std::optional<dev_t> device = deviceOf(existing);
    // Only blocks on the disk that holds the install location are counted, since a staging folder
    // elsewhere would give nothing back to it.
    const qint64 given = device ? allocatedSize(extractionFolder(run), *device) : 0;
    // -1 stands for "unknown" and must not be mixed into the sum. With 200 MB available and 900 MB
    // written by the failed run, the player is told of 1.1 GB.
    const qint64 free = available < 0 ? -1 : available + given;
    // This starts unzip once more, in listing mode, and waits for it. It gives -1 when no total
    // can be read, and then the general text at the end is used.
    const qint64 needed = declaredUncompressedSize(archivePath, listingProgram(run));
    const QString where = disk.isValid() && disk.rootPath() != QLatin1String("/")
        ? QStringLiteral("%1 (mounted at %2)").arg(installLocation, disk.rootPath())
        : installLocation;
    // With 3 GB needed and 1.1 GB free the advice is to free 1.9 GB. The sizes come from the
    // archive's own list and leave out what the file system adds, so "at least" is meant
    // literally.
    if (needed >= 0 && free >= 0 && needed > free)
        return compose(QStringLiteral("The disk that holds %1 is full: the modpack takes %2 once extracted, but the "
                                      "disk has only %3 free.")
                           .arg(where, describeSize(needed), describeSize(free)),
            run,
            QStringLiteral("Free up at least %1 on it, or choose a Minecraft folder on another disk, %2")
                .arg(describeSize(needed - free), TryAgain));
    // By the figures the pack would fit, so the cause must be something they do not show, such as
    // a limit on single files or a quota.
    if (needed >= 0 && free >= 0)
        return compose(QStringLiteral("The disk that holds %1 reported that it is full, although it has %2 free and "
                                      "the modpack takes %3 once extracted. The disk may limit the size of a single "
                                      "file (FAT32 allows at most 4 GB), or your disk quota may be used up.")
                           .arg(where, describeSize(free), describeSize(needed)),
            run, QStringLiteral("Choose a Minecraft folder on another disk, %1").arg(TryAgain));
    return compose(
        QStringLiteral("The disk that holds %1 is full%2.")
            .arg(where, free >= 0 ? QStringLiteral(": it has only %1 free").arg(describeSize(free)) : QString()),
        run, QStringLiteral("Free up space on it, or choose a Minecraft folder on another disk, %1").arg(TryAgain));
}

QString explainReplacePrompt(
    const UnzipRun &run, const QString &archivePath, const QString &installLocation, const QString &path)
{
    // The prompt shows only the path about to be overwritten. To find out why two entries collide,
    // the archive is listed again and each entry is compared with that path.
    const QString name = entryName(run, path);
    QStringList same;
    QStringList caseOnly;
    for (const Entry &entry : entries(listingProgram(run), archivePath)) {
        // As unzip names them: a pack made on Windows lists "libs\x.jar".
        const QString listed = QString(entry.name).replace(QLatin1Char('\\'), QLatin1Char('/'));
        // An exact match includes the entry that caused the prompt, so one hit is normal and only
        // two mean a real duplicate. For "Libs/x.jar", an entry "libs/x.jar" goes to the other
        // list.
        if (listed == name)
            same.append(listed);
        else if (listed.compare(name, Qt::CaseInsensitive) == 0)
            caseOnly.append(listed);
    }
    if (same.size() < 2 && !caseOnly.isEmpty()) {
        // The name from the prompt goes first, so the joined text reads "Libs/x.jar" and
        // "libs/x.jar" and names both sides of the collision.
        caseOnly.prepend(name);
        for (QString &each : caseOnly)
            each = QStringLiteral("\"%1\"").arg(each);
        return compose(QStringLiteral("The modpack holds files whose names differ only in upper and lower case (%1), "
                                      "and the disk that holds %2 does not tell such names apart, so one would "
                                      "overwrite the other.")
                           .arg(caseOnly.join(QStringLiteral(" and ")), installLocation),
            run,
            QStringLiteral("Choose a Minecraft folder on a disk formatted with a Linux file system such as ext4 (the "
                           "\"...\" button), or ask the pack's publisher to rename one of them, %1")
                .arg(TryAgain));
    }
    if (same.size() >= 2)
        return compose(QStringLiteral("The modpack holds the file \"%1\" more than once, so it is not clear which "
                                      "copy belongs in your mods folder.")
                           .arg(name),
            run, QStringLiteral("This is a fault in the pack: tell its publisher."));
    // Reached when the listing failed or when no entry matches the name as unzip printed it, so
    // both possible causes are mentioned.
    return compose(QStringLiteral("The modpack holds two entries that would be written to the same file, \"%1\" "
                                  "(the same name twice, or names that differ only in upper and lower case on a "
                                  "disk that does not tell them apart).")
                       .arg(name),
        run,
        QStringLiteral("Choose a Minecraft folder on a disk formatted with a Linux file system such as ext4, or tell "
                       "the pack's publisher, %1")
            .arg(TryAgain));
}

QString explainWarnings(const UnzipRun &run, const QString &archivePath, const QString &installLocation)
{
    if (const auto prompt = firstAfter(run, QLatin1String("replace "))) {
        // The last occurrence is taken because a file name may itself contain the text of the
        // question. If the text is absent, the word "replace " came from another message and the
        // checks below go on.
        const qsizetype end = prompt->lastIndexOf(QLatin1String("? [y]es"));
        if (end >= 0)
            return explainReplacePrompt(run, archivePath, installLocation, prompt->left(end));
    }
    // At most three names are collected, enough to show the publisher what is meant without
    // flooding the window.
    QStringList outside;
    for (const QByteArray &raw : run.messages) {
        const QString line = text(raw);
        // Covers both ways in which unzip tames such a path: it drops a "../" part or strips the
        // leading slash. The captured rest of the line goes into the explanation.
        static const QRegularExpression escape(
            QStringLiteral("^warning:  (?:skipped \"\\.\\./\" path component\\(s\\) in|stripped absolute path spec "
                           "from) (.*)$"));
        const QRegularExpressionMatch match = escape.match(line);
        if (match.hasMatch() && outside.size() < 3)
            outside.append(QStringLiteral("\"%1\"").arg(match.captured(1)));
    }
    if (!outside.isEmpty())
        return compose(QStringLiteral("The modpack holds entries that would be written outside the mods folder (%1). "
                                      "A modpack never needs such entries, so it was not installed.")
                           .arg(outside.join(QStringLiteral(", "))),
            run,
            QStringLiteral("Do not install this pack by hand; tell its publisher that it holds paths that leave its "
                           "folder."));
    if (said(run, QLatin1String("zipfile is empty")))
        return compose(
            QStringLiteral("The downloaded archive %1 is a ZIP file, but it holds no files at all.").arg(archivePath),
            run,
            QStringLiteral("Check that the download URL leads to the modpack, then try again; if it does, tell the "
                           "pack's publisher."));
    if (said(run, QLatin1String("password")))
        return compose(QStringLiteral("Some files in the modpack are protected by a password, so they could not be "
                                      "extracted."),
            run, QStringLiteral("Ask the pack's publisher for a pack without a password."));
    if (said(run, QLatin1String("extra bytes at beginning or within zipfile")))
        return compose(QStringLiteral("The downloaded archive %1 holds data that does not belong to any of its "
                                      "files, so it may be damaged or may not be the pack the publisher made.")
                           .arg(archivePath),
            run, TellPublisher);
    // No known message was found. Since extractionSucceeded() refuses exit code 1 for anything but
    // backslash warnings, the player still needs a text here.
    return compose(QStringLiteral("unzip reported problems while extracting the modpack, so the extracted files "
                                  "cannot be trusted to be complete."),
        run, TellPublisher);
}

QString methodName(const QString &token)
{
    static const QList<std::pair<const char *, const char *>> known {
        { "lzma", "LZMA" },
        { "ppmd", "PPMd" },
        { "u093", "Zstandard" },
        { "u095", "XZ" },
        { "u096", "JPEG" },
        { "u097", "WavPack" },
        { "u099", "AES encryption" },
    };
    for (const auto &[zipinfo, name] : known) {
        if (token == QLatin1String(zipinfo))
            return QString::fromLatin1(name);
    }
    // "u098" becomes "method 98", since toInt() reads the digits as decimal despite the leading
    // zero. Any token without the "u" is shown as zipinfo wrote it.
    return token.startsWith(QLatin1Char('u')) ? QStringLiteral("method %1").arg(token.mid(1).toInt()) : token;
}

QString explainMethod(const UnzipRun &run, const QString &archivePath)
{
    // The name ends where at least two spaces and more text follow, so a name with single spaces
    // inside is captured whole.
    static const QRegularExpression skipped(QStringLiteral("^\\s*skipping: (.*?)\\s{2,}\\S"));
    QString file;
    for (const QByteArray &raw : run.messages) {
        const QRegularExpressionMatch match = skipped.match(text(raw));
        if (match.hasMatch()) {
            file = match.captured(1);
            break;
        }
    }
    QString method;
    if (!file.isEmpty()) {
        for (const Entry &entry : entries(listingProgram(run), archivePath)) {
            // If no entry has exactly this name, method stays empty and the explanation speaks of
            // an unreadable method without naming it.
            if (entry.name == file) {
                method = methodName(entry.method);
                break;
            }
        }
    }
    const QString which = file.isEmpty() ? QString() : QStringLiteral(" (\"%1\")").arg(shown(file));
    QString how = QStringLiteral("are compressed with a method that unzip cannot read");
    // Compared with the text that methodName() returns, so the two strings have to be changed
    // together. Encryption needs a wording of its own, because "compressed with" would be wrong
    // for it.
    if (method == QLatin1String("AES encryption"))
        how = QStringLiteral("are encrypted with AES, which unzip cannot read");
    else if (!method.isEmpty())
        how = QStringLiteral("are compressed with %1, a method that unzip cannot read").arg(method);
    return compose(QStringLiteral("Files in the modpack%1 %2. unzip reads the standard ZIP methods (Deflate, "
                                  "Deflate64, bzip2), not newer ones such as LZMA, PPMd, XZ or Zstandard, nor AES "
                                  "encryption, which 7-Zip and WinZip can write.")
                       .arg(which, how),
        run,
        QStringLiteral("Ask the pack's publisher for a pack saved with the standard Deflate method (in 7-Zip: "
                       "archive format zip, compression method Deflate)."));
}

QString explainNotAZip(const UnzipRun &run, const QString &archivePath)
{
    QFile file(archivePath);
    if (said(run, QLatin1String("cannot find or open")) || !file.open(QIODevice::ReadOnly))
        return compose(QStringLiteral("The downloaded archive %1 could not be found or opened.").arg(archivePath), run,
            QStringLiteral("Check that no other program (a cleaner or a virus scanner) removes or locks it, %1")
                .arg(TryAgain));
    const qint64 size = file.size();
    // Skipping leading blanks and lowering the case lets one comparison find "<!DOCTYPE", "<HTML>"
    // behind an empty line, and the "PK" with which a ZIP archive starts.
    const QByteArray start = file.read(512).trimmed().toLower();
    if (size == 0)
        return compose(
            QStringLiteral("The file downloaded as %1 is empty: the server sent no data instead of the modpack.")
                .arg(archivePath),
            run, QStringLiteral("Check the download URL and your connection, %1").arg(TryAgain));
    if (start.startsWith('<') || start.contains("<html"))
        return compose(
            QStringLiteral("The file downloaded as %1 is a web page, not a ZIP archive: the URL leads to a page "
                           "about the modpack rather than to the pack itself.")
                .arg(archivePath),
            run,
            QStringLiteral("Check the download URL (it usually ends in .zip) and the server's page, %1").arg(TryAgain));
    // The beginning is that of a ZIP archive, but unzip did not find the directory at the end,
    // which is what an interrupted transfer leaves behind. The signature is compared in lower case
    // because of toLower() above.
    if (start.startsWith("pk"))
        return compose(
            QStringLiteral("The file downloaded as %1 is not a complete ZIP archive: it ends before the archive's "
                           "list of files (%2 arrived), so the transfer was probably cut off.")
                .arg(archivePath, describeSize(size)),
            run, Redownload + QStringLiteral("check your connection, or tell the pack's publisher."));
    return compose(QStringLiteral("The file downloaded as %1 is not a ZIP archive (%2 of something else).")
                       .arg(archivePath, describeSize(size)),
        run, QStringLiteral("Check that the download URL leads to the modpack, %1").arg(TryAgain));
}

QString explainFormatError(const UnzipRun &run, const QString &archivePath, const QString &installLocation)
{
    qsizetype index = -1;
    // This has to come before the checks for damage, as the fault lies with the folder and not
    // with the archive. index leads to the next message, where unzip gives the reason.
    if (const auto folder = firstAfter(run, QLatin1String("cannot create extraction directory: "), &index)) {
        QString reason;
        if (index + 1 < run.messages.size())
            reason = text(run.messages.at(index + 1)).trimmed();
        return compose(QStringLiteral("unzip could not create the folder %1 to extract the modpack into%2.")
                           .arg(*folder, reason.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(reason)),
            run,
            QStringLiteral("Make sure that %1 exists, that your user owns it and may write there, %2")
                .arg(installLocation, TryAgain));
    }
    // Other "checkdir error" messages do not match the pattern and go on to the checks below.
    if (const auto conflict = firstAfter(run, QLatin1String("checkdir error:  "))) {
        static const QRegularExpression notDirectory(QStringLiteral("^(.*) exists but is not directory"));
        const QRegularExpressionMatch match = notDirectory.match(*conflict);
        if (match.hasMatch())
            return compose(QStringLiteral("The modpack holds \"%1\" both as a file (or a link) and as a folder, so it "
                                          "cannot be extracted as it was meant to be.")
                               .arg(shown(entryName(run, match.captured(1)))),
                run, QStringLiteral("This is a fault in the pack: tell its publisher."));
    }
    // Here unzip found the structure sound enough to read a file but got the wrong contents.
    // Anything left after this is reported as an error in the structure.
    if (said(run, QLatin1String("bad CRC")) || said(run, QLatin1String("invalid compressed data")))
        return compose(QStringLiteral("The downloaded archive %1 is damaged: the contents of at least one file in it "
                                      "do not match the checksum the archive holds for them.")
                           .arg(archivePath),
            run, DamagedOnServer);
    return compose(
        QStringLiteral("The downloaded archive %1 is damaged: unzip found errors in its structure.").arg(archivePath),
        run, DamagedOnServer);
}

} // namespace

QString unzipArchiveArgument(const QString &archivePath)
{
    // unzip would read a relative path that starts with "-" as options.
    return archivePath.startsWith(QLatin1Char('-')) ? QStringLiteral("./") + archivePath : archivePath;
}

// The state behind the reader, which is also what the two signal handlers work on. It only refers
// to the process and the run, so both must outlive the reader.
struct UnzipOutputReader::Channels
{
    Channels(QProcess &unzip, UnzipRun &run)
        : unzip(unzip)
        , run(run)
        , outLines(run, tail)
        , errorLines(run, tail)
    {
    }

    void take(QProcess::ProcessChannel channel)
    {
        // readAll() reads from the current channel only, so it has to be selected on each call;
        // the other handler may have changed it in between.
        unzip.setReadChannel(channel);
        const QByteArray data = unzip.readAll();
        if (data.isEmpty())
            return;
        std::fwrite(data.constData(), 1, size_t(data.size()), stderr);
        (channel == QProcess::StandardOutput ? outLines : errorLines).feed(data);
        // Both channels go into one text in the order of arrival. Trimming waits until it exceeds
        // 128 KiB and then cuts it back to the last 64 KiB, so that not every small piece moves
        // the whole buffer; finish() does the final cut.
        run.output += data;
        if (run.output.size() > 2 * OutputLimit)
            run.output.remove(0, run.output.size() - OutputLimit);
    }

    QProcess &unzip;
    UnzipRun &run;
    std::deque<QByteArray> tail;
    LineScanner outLines;
    LineScanner errorLines;
    QMetaObject::Connection connections[2];
};

// Build the reader before starting the process: the channel mode counts from the next start, and
// the handlers have to be connected before output arrives.
UnzipOutputReader::UnzipOutputReader(QProcess &unzip, UnzipRun &run)
    : channels(std::make_unique<Channels>(unzip, run))
{
    // Apart: unzip writes warnings on stderr in the middle of an unfinished
    // progress line on stdout, which a merged pipe would splice together.
    unzip.setProcessChannelMode(QProcess::SeparateChannels);
    // The handlers capture this pointer and not the reader. It stays valid until the reader is
    // destroyed, and the destructor disconnects them first.
    Channels *c = channels.get();
    c->connections[0]
        = QObject::connect(&unzip, &QProcess::readyReadStandardOutput, [c] { c->take(QProcess::StandardOutput); });
    c->connections[1]
        = QObject::connect(&unzip, &QProcess::readyReadStandardError, [c] { c->take(QProcess::StandardError); });
}

UnzipOutputReader::~UnzipOutputReader()
{
    // A process destroyed while it runs still reads on the way out; the
    // channels it would read into go now.
    for (const QMetaObject::Connection &connection : channels->connections)
        QObject::disconnect(connection);
}

// Call this once the process has ended. Remaining bytes are read first, then unfinished lines are
// closed, and only then is the tail moved over; in another order the last messages would be lost
// or end up in the wrong place.
void UnzipOutputReader::finish()
{
    Channels &c = *channels;
    c.take(QProcess::StandardOutput);
    c.take(QProcess::StandardError);
    std::fflush(stderr);
    c.outLines.finish();
    c.errorLines.finish();

    UnzipRun &run = c.run;
    if (run.output.size() > OutputLimit)
        run.output.remove(0, run.output.size() - OutputLimit);
    // run.messages holds the first messages already, so appending the tail keeps them in order,
    // with a possible gap between the two parts.
    for (QByteArray &line : c.tail)
        run.messages.append(std::move(line));
    c.tail.clear();
    run.exitStatus = c.unzip.exitStatus();
    run.exitCode = c.unzip.exitCode();
}

UnzipRun runUnzip(const UnzipCommand &command)
{
    UnzipRun run;
    // The explanations later take the program and the "-d" folder from this copy.
    run.command = command;

    // The order of these variables matters: they are destroyed in reverse, so the reader
    // disconnects its handlers before the process goes, and the run outlasts both.
    QProcess unzip;
    unzip.setProgram(command.program);
    unzip.setArguments(command.arguments);
    prepareRun(unzip);
    UnzipOutputReader reader(unzip, run);

    unzip.start();
    if (!unzip.waitForStarted(-1)) {
        // No finished signal follows a failed start.
        run.startError = unzip.errorString();
        return run;
    }
    run.started = true;
    // QProcess emits its ready-to-read signals while it waits here, so the reader's handlers run
    // without an event loop. There is no time limit, as a big pack may take long.
    unzip.waitForFinished(-1);
    reader.finish();
    return run;
}

bool extractionSucceeded(const UnzipRun &run)
{
    // The exit code has its usual meaning only after a normal exit; after a crash a signal number
    // stands in its place.
    if (!run.started || run.exitStatus != QProcess::NormalExit)
        return false;
    // Exit code 0 is accepted whatever was printed. With code 1 the two counters decide: one
    // backslash warning and one message in all passes, while an additional skipped "../" makes it
    // two against one and fails.
    if (run.exitCode == 0)
        return true;
    // Windows' own archivers write "libs\x.jar"; unzip turns the backslashes
    // into folders, extracts the tree as meant and exits with 1 for that.
    // Any other message (a skipped "../", a refused replace, ...) may mean
    // that part of the pack is missing or misplaced.
    return run.exitCode == 1 && run.backslashWarnings > 0 && run.messageCount == run.backslashWarnings;
}

QString explainUnzipFailure(const UnzipRun &run, const QString &archivePath, const QString &installLocation)
{
    if (!run.started)
        return QStringLiteral("The program \"%1\", which extracts the modpack, could not be started (%2). Install it "
                              "(on Debian or Ubuntu: sudo apt install unzip), %3")
            .arg(run.command.program, run.startError, TryAgain);
    // This must come before the switch, where a signal number would be mistaken for one of unzip's
    // exit codes: signal 9 would read as "not a ZIP archive".
    if (run.exitStatus == QProcess::CrashExit)
        return explainCrash(run);

    switch (run.exitCode) {
    // unzip itself found nothing wrong, so the caller comes here only after a check of its own
    // failed. There is no message to quote.
    case 0:
        return QStringLiteral("unzip ended without an error, but the installer could not confirm the result, so "
                              "nothing was installed. Start the installer again.");
    case 1:
        return explainWarnings(run, archivePath, installLocation);
    case 2:
    case 3:
    case 12: // Debian's unzip: entries that overlap, the mark of a zip bomb
        // Code 12 is enough by itself; with 2 or 3 the message has to mention the overlap. All
        // other cases of the three go to the general explanation for damage.
        if (run.exitCode == 12 || said(run, QLatin1String("overlapped components")))
            return compose(QStringLiteral("The downloaded archive %1 is damaged or deliberately malformed: its "
                                          "entries overlap, as in archives built to expand far beyond their size.")
                               .arg(archivePath),
                run, Redownload + QStringLiteral("do not install this pack by hand, and tell its publisher."));
        return explainFormatError(run, archivePath, installLocation);
    case 4:
    case 6:
    case 7:
        return compose(QStringLiteral("unzip ran out of memory while extracting the modpack."), run,
            QStringLiteral("Close programs you do not need, %1").arg(TryAgain));
    case 5:
    case 82:
        // Code 5 is treated as a lack of memory unless a message mentions a password, while 82
        // goes directly to the text about encryption.
        if (run.exitCode == 5 && !said(run, QLatin1String("password")))
            return compose(QStringLiteral("unzip ran out of memory while extracting the modpack."), run,
                QStringLiteral("Close programs you do not need, %1").arg(TryAgain));
        return compose(QStringLiteral("The modpack is encrypted: its files are protected by a password, and the "
                                      "installer installs only packs that anyone can open."),
            run, QStringLiteral("Ask the pack's publisher for a pack without a password."));
    case 9:
    case 51:
        // Both codes concern a broken or foreign file, but 51 already says that the contents end
        // too early, so there is no need to look into the file.
        if (run.exitCode == 51)
            return compose(
                QStringLiteral("The file downloaded as %1 is not a complete ZIP archive: it ends in the middle of "
                               "its contents, so the transfer was probably cut off.")
                    .arg(archivePath),
                run, Redownload + QStringLiteral("check your connection, or tell the pack's publisher."));
        return explainNotAZip(run, archivePath);
    case 10:
        // What unzip prints then is its usage; the command is what a report needs.
        return QStringLiteral("The installer started unzip with options that this version of unzip does not accept "
                              "(%1 %2). This is a fault of the installer: please report it, together with what "
                              "\"unzip -v\" prints.")
            .arg(run.command.program, run.command.arguments.join(QLatin1Char(' ')));
    case 11:
        return compose(
            QStringLiteral("unzip found none of the files it was asked for in the modpack."), run, TellPublisher);
    case 50:
        return explainDiskProblem(run, archivePath, installLocation);
    case 80:
        return compose(QStringLiteral("unzip was interrupted before it had extracted the modpack (something asked it "
                                      "to stop, such as the computer shutting down)."),
            run, QStringLiteral("Start the installer again."));
    case 81:
        return explainMethod(run, archivePath);
    default:
        return compose(QStringLiteral("unzip failed with exit code %1 while extracting the modpack.").arg(run.exitCode),
            run, TellPublisher);
    }
}

namespace {

// What unzip 6.0 makes of each byte from 0x80 of a name made on FAT or HPFS
// (code page 850 to Latin-1); 0 where it drops the byte. Read off unzip
// itself, one entry per byte.
constexpr unsigned char OemToLatin1[128] = {
    0xC7, 0xFC, 0xE9, 0xE2, 0xE4, 0xE0, 0xE5, 0xE7, 0xEA, 0xEB, 0xE8, 0xEF, 0xEE, 0xEC, 0xC4, 0xC5, //
    0xC9, 0xE6, 0xC6, 0xF4, 0xF6, 0xF2, 0xFB, 0xF9, 0x00, 0xD6, 0xDC, 0xF8, 0xA3, 0xD8, 0xD7, 0x83, //
    0xE1, 0xED, 0xF3, 0xFA, 0xF1, 0xD1, 0xAA, 0xBA, 0xBF, 0xAE, 0xAC, 0xBD, 0xBC, 0xA1, 0xAB, 0xBB, //
    0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xC1, 0xC2, 0xC0, 0xA9, 0xA6, 0xA6, 0x2B, 0x2B, 0xA2, 0xA5, 0x2B, //
    0x2B, 0x2D, 0x2D, 0x2B, 0x2D, 0x2B, 0xE3, 0xC3, 0x2B, 0x2B, 0x2D, 0x2D, 0xA6, 0x2D, 0x2B, 0xA4, //
    0xF0, 0xD0, 0xCA, 0xCB, 0xC8, 0x69, 0xCD, 0xCE, 0xCF, 0x2B, 0x2B, 0xA6, 0x5F, 0xA6, 0xCC, 0xAF, //
    0xD3, 0xDF, 0xD4, 0xD2, 0xF5, 0xD5, 0xB5, 0xFE, 0xDE, 0xDA, 0xDB, 0xD9, 0xFD, 0xDD, 0xAF, 0xB4, //
    0xAD, 0xB1, 0x3D, 0xBE, 0xB6, 0xA7, 0xF7, 0xB8, 0xB0, 0xA8, 0xB7, 0xB9, 0xB3, 0xB2, 0xA6, 0xA0, //
};

// Works on one part of a path at a time and byte by byte, so each byte of a UTF-8 sequence is
// replaced by itself: 0xC3 is looked up at index 0x43. A dropped byte makes the name shorter than
// the original.
QByteArray asUnzipWritesIt(const QByteArray &component)
{
    QByteArray written;
    for (const char c : component) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80)
            written += c;
        else if (OemToLatin1[byte - 0x80] != 0)
            written += static_cast<char>(OemToLatin1[byte - 0x80]);
    }
    return written;
}

// Reads up to four bytes, least significant first, by starting at the highest: 34 12 gives 0x12
// and then 0x1234. The caller must have checked that the bytes lie within data.
quint32 little(const QByteArray &data, qsizetype at, int bytes)
{
    quint64 value = 0;
    for (int i = bytes - 1; i >= 0; --i)
        value = (value << 8) | static_cast<unsigned char>(data.at(at + i));
    return static_cast<quint32>(value);
}

quint64 little64(const QByteArray &data, qsizetype at)
{
    return (quint64(little(data, at + 4, 4)) << 32) | little(data, at, 4);
}

// The names of the entries that unzip garbles: made on FAT (0) or HPFS (6),
// flagged as UTF-8, with a byte beyond ASCII. Read from the archive's
// central directory; empty where it cannot be read (unzip has judged the
// archive already).
QList<QByteArray> garbledNames(const QString &archivePath)
{
    QList<QByteArray> names;
    QFile file(archivePath);
    if (!file.open(QIODevice::ReadOnly))
        return names;
    const qint64 size = file.size();
    // The end record has 22 bytes and may be followed by a comment of up to 0xFFFF bytes; the 20
    // bytes before it can be the Zip64 locator. So the last 65577 bytes are enough, or the whole
    // file if it is smaller.
    const qint64 tailStart = std::max<qint64>(0, size - (0xFFFF + 22 + 20));
    if (!file.seek(tailStart))
        return names;
    const QByteArray tail = file.read(size - tailStart);
    // Searched from the back, since the record sits at the end of the archive. The check below
    // makes sure that all of its 22 bytes are there before fields are read.
    const qsizetype end = tail.lastIndexOf(QByteArray("PK\x05\x06", 4));
    if (end < 0 || end + 22 > tail.size())
        return names;
    quint64 count = little(tail, end + 10, 2);
    quint64 directorySize = little(tail, end + 12, 4);
    quint64 directoryStart = little(tail, end + 16, 4);
    // The locator stands directly before the end record, if there is one, and holds the position
    // of the Zip64 record at offset 8. The small fields read above are then replaced by the 64-bit
    // ones.
    if (end >= 20 && tail.mid(end - 20, 4) == QByteArray("PK\x06\x07", 4)) {
        // Zip64: the real figures are in the record the locator points to.
        if (!file.seek(qint64(little64(tail, end - 20 + 8))))
            return names;
        const QByteArray record = file.read(56);
        if (record.size() < 56 || !record.startsWith(QByteArray("PK\x06\x06", 4)))
            return names;
        count = little64(record, 32);
        directorySize = little64(record, 40);
        directoryStart = little64(record, 48);
    }
    // A directory cannot be larger than its file, so a nonsensical size is refused here before it
    // is used to allocate and read.
    if (directorySize > quint64(size) || !file.seek(qint64(directoryStart)))
        return names;
    const QByteArray directory = file.read(qint64(directorySize));
    qsizetype at = 0;
    // The number of entries is only a claim, and the read may have come up short. The loop
    // therefore also demands the 46 fixed bytes of each header and, further down, the whole name.
    for (quint64 i = 0; i < count && at + 46 <= directory.size(); ++i) {
        // Without the signature the position is no longer that of a header. The names found so far
        // are still returned.
        if (directory.mid(at, 4) != QByteArray("PK\x01\x02", 4))
            break;
        // The system that made the entry is the high byte of the two-byte field at offset 4.
        const int host = static_cast<unsigned char>(directory.at(at + 5));
        const quint32 flags = little(directory, at + 8, 2);
        const qsizetype nameLength = little(directory, at + 28, 2);
        const qsizetype extraLength = little(directory, at + 30, 2);
        const qsizetype commentLength = little(directory, at + 32, 2);
        if (at + 46 + nameLength > directory.size())
            break;
        const QByteArray name = directory.mid(at + 46, nameLength);
        const bool beyondAscii = std::any_of(name.cbegin(), name.cend(), [](char c) { return c & 0x80; });
        if ((host == 0 || host == 6) && (flags & 0x800) && beyondAscii)
            names << name;
        // The three variable parts follow the fixed header, so a name of 10 bytes with 24 extra
        // bytes and no comment puts the next header 80 bytes on.
        at += 46 + nameLength + extraLength + commentLength;
    }
    return names;
}

} // namespace

QString restoreUtf8Names(const QString &archivePath, const QString &extractDir)
{
    // All paths here are raw bytes. Going through QString could change the very bytes that have to
    // be compared and renamed.
    const QByteArray root = QFile::encodeName(extractDir);
    // Many entries share their folders, and each entry names the whole path. A path that has been
    // handled once is not examined again.
    QSet<QByteArray> done;
    for (QByteArray name : garbledNames(archivePath)) {
        // unzip has turned backslashes into folders, so the tree on disk is divided the same way.
        name.replace('\\', '/');
        const QList<QByteArray> parts = name.split('/');
        // Folder by folder from the top, so that each rename finds its
        // parent under the right name already.
        QByteArray parent = root;
        for (const QByteArray &part : parts) {
            // Empty parts, "." and ".." add nothing to the path, so the renames stay below
            // extractDir.
            if (part.isEmpty() || part == "." || part == "..")
                continue;
            const QByteArray wanted = parent + '/' + part;
            const QByteArray written = parent + '/' + asUnzipWritesIt(part);
            // Set before any of the checks below can skip the part: whether a folder was renamed
            // now, earlier, or needed no rename, the next part is looked for under its right name.
            parent = wanted;
            if (written == wanted || done.contains(wanted))
                continue;
            done.insert(wanted);
            struct stat there
            {
            };
            // Renames only if the garbled name exists and the right one does not. The second test
            // matters because rename() would silently replace an existing file.
            if (::lstat(written.constData(), &there) != 0 || ::lstat(wanted.constData(), &there) == 0)
                continue;
            if (::rename(written.constData(), wanted.constData()) != 0) {
                // Saved at once, since building the strings below may change errno.
                const int error = errno;
                return QStringLiteral("The modpack holds a name that unzip wrote wrongly (\"%1\"), and the installer "
                                      "could not give it its right name: %2. Nothing was installed; %3")
                    .arg(QString::fromUtf8(part), QString::fromLocal8Bit(std::strerror(error)), TryAgain);
            }
        }
    }
    // An empty string means success, including the case that there was nothing to rename.
    return {};
}

qint64 declaredUncompressedSize(const QString &archivePath, const QString &program)
{
    const auto out = listing(program, { QStringLiteral("-Zt"), unzipArchiveArgument(archivePath) }, true);
    if (!out)
        return -1;
    // Takes 1234 from "3 files, 1234 bytes uncompressed, 600 bytes compressed:". The optional "s"
    // covers an archive with one file or one byte.
    static const QRegularExpression totals(
        QStringLiteral("^\\d+ files?, (\\d+) bytes? uncompressed, \\d+ bytes? compressed:"));
    const QList<QByteArray> lines = out->split('\n');
    // The totals are printed last, so the search goes backwards and does not stop at lines further
    // up.
    for (auto it = lines.crbegin(); it != lines.crend(); ++it) {
        const QString line = QString::fromLatin1(*it).trimmed();
        // An empty archive takes 0 bytes, which is a real answer, unlike the -1 for totals that
        // could not be read.
        if (line == QLatin1String("Empty zipfile."))
            return 0;
        const QRegularExpressionMatch match = totals.match(line);
        if (!match.hasMatch())
            continue;
        bool fits = false;
        const qulonglong bytes = match.captured(1).toULongLong(&fits);
        // Too large for a qint64 is too large for any disk.
        if (!fits || bytes > qulonglong(std::numeric_limits<qint64>::max()))
            return std::numeric_limits<qint64>::max();
        return qint64(bytes);
    }
    return -1;
}

QString describeSize(qint64 bytes)
{
    if (bytes < 0)
        return QStringLiteral("an unknown amount");
    if (bytes < 1000)
        return bytes == 1 ? QStringLiteral("1 byte") : QStringLiteral("%1 bytes").arg(bytes);
    static const char *const units[] = { "kB", "MB", "GB", "TB", "PB", "EB" };
    double value = double(bytes) / 1000;
    int unit = 0;
    // Moves on at 999.5 and not at 1000, because 999.6 kB would be rounded to "1000 kB"; this way
    // 999600 bytes become "1 MB". The largest qint64 is about 9.22 EB, so the list of units is
    // long enough.
    while (value >= 999.5 && unit + 1 < int(std::size(units))) {
        value /= 1000;
        ++unit;
    }
    // Three significant digits, as a file manager shows them: 1.5 GB, 12.3 MB, 312 MB.
    const int decimals = value < 9.995 ? 2 : value < 99.95 ? 1 : 0;
    QString number = QString::number(value, 'f', decimals);
    // Zeros may go only behind a decimal point: "1.50" becomes "1.5" and "2.00" becomes "2", while
    // "100" must not shrink to "1". QString::number() writes a point in any locale, so the test is
    // reliable.
    if (number.contains(QLatin1Char('.'))) {
        while (number.endsWith(QLatin1Char('0')))
            number.chop(1);
        if (number.endsWith(QLatin1Char('.')))
            number.chop(1);
    }
    return number + QLatin1Char(' ') + QLatin1String(units[unit]);
}
