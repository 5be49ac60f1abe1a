#include "unzipprocess.h"

#include "archivedirectory.h"

#include <QFile>
#include <QSet>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <vector>

#include <csignal>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

bool isBackslashWarning(const QByteArray &line)
{
    return line.startsWith("warning:  ") && line.endsWith(" appears to use backslashes as path separators");
}

namespace {

// A big pack prints a line per entry; the tail is enough to see how it ended.
constexpr qsizetype OutputLimit = 64 * 1024;
// No line unzip prints for an entry comes near this; a longer one is cut and
// then counts as a message, never as progress.
constexpr qsizetype LineLimit = 16 * 1024;
constexpr qsizetype KeptMessages = 50;

// unzip announces each entry as "%11s: name", the verb right-aligned; a file
// line ends in the two spaces after the padded name, or in what unzip added
// when something went wrong with that file.
bool isProgressLine(const QByteArray &line)
{
    static const QList<QByteArray> fileVerbs { "inflating", "extracting", "bunzipping", "exploding", "unshrinking",
        "unreducing" };
    if (line.size() < 13 || line.at(11) != ':' || line.at(12) != ' ')
        return false;
    const QByteArray verb = line.left(11).trimmed();
    if (verb.size() + line.indexOf(verb) != 11)
        return false;
    if (verb == "creating")
        return line.endsWith('/');
    // Links are the tree check's business, not a reason to distrust the run.
    if (verb == "linking")
        return line.contains(" -> ");
    return fileVerbs.contains(verb) && line.endsWith("  ");
}

// Qt tells why a process could not be made only in its error string
// ("Resource error (fork failure): Resource temporarily unavailable"),
// which ends in the system's reason.
int forkErrorOf(const QProcess &unzip)
{
    if (unzip.error() != QProcess::FailedToStart)
        return 0;
    const QString text = unzip.errorString();
    for (const int error : { EAGAIN, ENOMEM }) {
        if (text.endsWith(QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(error))))
            return error;
    }
    return 0;
}

bool isCutPathWarning(const QByteArray &line)
{
    return line == "checkdir warning:  path too long; truncating" || line == "warning:  filename too long--truncating.";
}

// Splits one output channel into lines and sorts them as they arrive, so
// that a warning early in a long run is seen however much follows it.
class LineScanner
{
public:
    explicit LineScanner(UnzipRun &run, std::deque<QByteArray> &tail)
        : run(run)
        , tail(tail)
    {
        for (QByteArray line : run.archiveComment.split('\n')) {
            line = line.trimmed();
            if (!line.isEmpty())
                comment.push_back(line);
        }
    }

    void feed(const QByteArray &data)
    {
        qsizetype start = 0;
        for (qsizetype end = data.indexOf('\n'); end >= 0; end = data.indexOf('\n', start)) {
            append(data.mid(start, end - start));
            finishLine();
            start = end + 1;
        }
        append(data.mid(start));
    }

    void finish()
    {
        if (!partial.isEmpty() || cut)
            finishLine();
    }

private:
    void append(const QByteArray &piece)
    {
        const qsizetype room = LineLimit - partial.size();
        if (piece.size() > room)
            cut = true;
        partial += piece.left(room);
    }

    void finishLine()
    {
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
        deferredLinks = deferredLinks && line.startsWith("  ") && line.contains(" -> ");
        if (!wasCut && line.startsWith("Archive:  ")) {
            inComment = !comment.empty();
            return;
        }
        // The comment follows the header line for line, before any entry.
        if (inComment && !wasCut && !line.trimmed().isEmpty()) {
            if (commentLine < comment.size() && line.trimmed() == comment[commentLine]) {
                run.commentShown = true;
                if (++commentLine == comment.size())
                    inComment = false;
                return;
            }
            inComment = false;
        }
        if (!wasCut && (deferredLinks || line.trimmed().isEmpty() || isProgressLine(line)))
            return;
        ++run.messageCount;
        if (isBackslashWarning(line))
            ++run.backslashWarnings;
        if (isCutPathWarning(line))
            ++run.cutPaths;
        if (run.messages.size() < KeptMessages) {
            run.messages.append(line);
        } else {
            tail.push_back(line);
            if (qsizetype(tail.size()) > KeptMessages)
                tail.pop_front();
        }
    }

    UnzipRun &run;
    std::deque<QByteArray> &tail;
    QByteArray partial;
    bool cut = false;
    bool deferredLinks = false;
    std::vector<QByteArray> comment; // its lines that are not blank, trimmed
    std::size_t commentLine = 0;
    bool inComment = false;
};

} // namespace

void prepareRun(QProcess &unzip)
{
    unzip.setStandardInputFile(QProcess::nullDevice());
    // Its reasons ("Permission denied", "File name too long") are read here,
    // so its messages are English on every desktop; its character type,
    // which decides how it writes names, stays the player's. LC_ALL would
    // override both.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    const QString all = environment.value(QStringLiteral("LC_ALL"));
    if (!all.isEmpty())
        environment.insert(QStringLiteral("LC_CTYPE"), all);
    environment.remove(QStringLiteral("LC_ALL"));
    environment.remove(QStringLiteral("LANGUAGE"));
    environment.insert(QStringLiteral("LC_MESSAGES"), QStringLiteral("C"));
    unzip.setProcessEnvironment(environment);
    // Recorded before the fork: after it, getppid() in the child names
    // whoever adopted it if the installer has died already.
    const pid_t installer = ::getpid();
    unzip.setChildProcessModifier([installer] {
        ::setsid();
        // Its own session keeps it from dying with the installer's; an unzip
        // that outlived a killed installer would go on writing into a
        // staging folder that the next run is removing.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The signal is armed only from here on: an installer that died
        // before has left this child to another parent already.
        if (::getppid() != installer)
            ::_exit(127);
    });
}

QString extractionFolder(const UnzipCommand &command)
{
    const QStringList &arguments = command.arguments;
    const qsizetype at = arguments.indexOf(QStringLiteral("-d"));
    return at >= 0 && at + 1 < arguments.size() ? arguments.at(at + 1) : QString();
}

QString extractionFolder(const UnzipRun &run)
{
    return extractionFolder(run.command);
}

// unzip names what it writes as "<-d folder>/<entry>"; the player knows the
// entry's name from the pack, not the staging folder's.
QString entryName(const UnzipRun &run, const QString &path)
{
    QString folder = extractionFolder(run);
    if (folder.isEmpty())
        return path;
    if (!folder.endsWith(QLatin1Char('/')))
        folder += QLatin1Char('/');
    return path.startsWith(folder) ? path.mid(folder.size()) : path;
}

QString messageText(const QByteArray &line)
{
    return QString::fromLocal8Bit(line);
}

// The text after a marker in the first message that holds it.
std::optional<QString> firstAfter(const UnzipRun &run, QLatin1String marker, qsizetype *index)
{
    for (qsizetype i = 0; i < run.messages.size(); ++i) {
        const QString line = messageText(run.messages.at(i));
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

QString reasonAfter(const UnzipRun &run, qsizetype index)
{
    return index >= 0 && index + 1 < run.messages.size() ? messageText(run.messages.at(index + 1)).trimmed()
                                                         : QString();
}

QList<CreateFailure> createFailures(const UnzipRun &run)
{
    QList<CreateFailure> failures;
    static const QLatin1String marker("cannot create ");
    for (qsizetype i = 0; i < run.messages.size(); ++i) {
        const QString line = messageText(run.messages.at(i));
        const qsizetype at = line.indexOf(marker);
        if (at < 0 || line.contains(QLatin1String("extraction directory")))
            continue;
        QString reason;
        if (i + 1 < run.messages.size() && run.messages.at(i + 1).startsWith("     "))
            reason = messageText(run.messages.at(i + 1)).trimmed();
        failures.append({ entryName(run, line.mid(at + marker.size())), reason });
    }
    return failures;
}

QString unzipArchiveArgument(const QString &archivePath)
{
    // unzip would read a relative path that starts with "-" as options.
    return archivePath.startsWith(QLatin1Char('-')) ? QStringLiteral("./") + archivePath : archivePath;
}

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
        unzip.setReadChannel(channel);
        const QByteArray data = unzip.readAll();
        if (data.isEmpty())
            return;
        std::fwrite(data.constData(), 1, size_t(data.size()), stderr);
        (channel == QProcess::StandardOutput ? outLines : errorLines).feed(data);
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

UnzipOutputReader::UnzipOutputReader(QProcess &unzip, UnzipRun &run)
    : channels(std::make_unique<Channels>(unzip, run))
{
    // Apart: unzip writes warnings on stderr in the middle of an unfinished
    // progress line on stdout, which a merged pipe would splice together.
    unzip.setProcessChannelMode(QProcess::SeparateChannels);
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
    for (QByteArray &line : c.tail)
        run.messages.append(std::move(line));
    c.tail.clear();
    run.exitStatus = c.unzip.exitStatus();
    run.exitCode = c.unzip.exitCode();
}

UnzipRun runUnzip(const UnzipCommand &command, const QByteArray &archiveComment)
{
    UnzipRun run;
    run.command = command;
    run.archiveComment = archiveComment;

    QProcess unzip;
    unzip.setProgram(command.program);
    unzip.setArguments(command.arguments);
    prepareRun(unzip);
    UnzipOutputReader reader(unzip, run);

    unzip.start();
    if (!unzip.waitForStarted(-1)) {
        // No finished signal follows a failed start.
        run.startError = unzip.errorString();
        run.forkError = forkErrorOf(unzip);
        return run;
    }
    run.started = true;
    unzip.waitForFinished(-1);
    reader.finish();
    return run;
}

bool extractionSucceeded(const UnzipRun &run)
{
    if (!run.started || run.exitStatus != QProcess::NormalExit || run.cutPaths > 0)
        return false;
    if (run.exitCode == 0)
        return true;
    // Windows' own archivers write "libs\x.jar"; unzip turns the backslashes
    // into folders, extracts the tree as meant and exits with 1 for that.
    // Any other message (a skipped "../", a refused replace, ...) may mean
    // that part of the pack is missing or misplaced.
    return run.exitCode == 1 && run.backslashWarnings > 0 && run.messageCount == run.backslashWarnings;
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

// The names of the entries that unzip garbles: made on FAT (0) or HPFS (6),
// flagged as UTF-8, with a byte beyond ASCII. Empty where the archive's
// directory cannot be read (unzip has judged the archive already).
QList<QByteArray> garbledNames(const ArchiveDirectory &directory)
{
    QList<QByteArray> names;
    for (const ArchiveEntry &entry : directory.entries) {
        const bool beyondAscii = std::any_of(entry.name.cbegin(), entry.name.cend(), [](char c) { return c & 0x80; });
        if ((entry.host == 0 || entry.host == 6) && entry.utf8 && beyondAscii)
            names << entry.name;
    }
    return names;
}

} // namespace

std::optional<NameNotRestored> restoreUtf8Names(const ArchiveDirectory &directory, const QString &extractDir)
{
    const QByteArray root = QFile::encodeName(extractDir);
    QSet<QByteArray> done;
    for (QByteArray name : garbledNames(directory)) {
        name.replace('\\', '/');
        const QList<QByteArray> parts = name.split('/');
        // Folder by folder from the top, so that each rename finds its
        // parent under the right name already.
        QByteArray parent = root;
        for (const QByteArray &part : parts) {
            if (part.isEmpty() || part == "." || part == "..")
                continue;
            const QByteArray wanted = parent + '/' + part;
            const QByteArray written = parent + '/' + asUnzipWritesIt(part);
            parent = wanted;
            if (written == wanted || done.contains(wanted))
                continue;
            done.insert(wanted);
            struct stat there
            {
            };
            if (::lstat(wanted.constData(), &there) == 0)
                continue;
            // Under neither name: unzip wrote it under one of its own, which
            // would be installed as it stands.
            if (::lstat(written.constData(), &there) != 0)
                return NameNotRestored { QString::fromUtf8(part), ENOENT };
            if (::rename(written.constData(), wanted.constData()) != 0)
                return NameNotRestored { QString::fromUtf8(part), errno };
        }
    }
    return std::nullopt;
}
