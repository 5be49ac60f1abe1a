#include "unzipprocess.h"

#include <QStandardPaths>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <vector>

#include <csignal>
#include <langinfo.h>
#include <locale.h>
#include <pthread.h>
#include <sys/prctl.h>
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

namespace {

// The installer's pid while this thread starts unzip, 0 at any other time:
// the forked child reads its copy of it before anything else runs there.
thread_local pid_t startingFor = 0;

// Arms the child's death with the installer's. The signal is armed only from
// here on: an installer that died before has left this child to another
// parent already, and the child ends by itself.
void followInstaller(pid_t installer)
{
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != installer)
        ::_exit(127);
}

// Where Qt forks (rather than vforks) the child with a modifier to run, the
// child waits for a word from the parent before it runs the modifier. An
// installer killed in between would leave the child waiting for ever,
// holding every descriptor of the installer's, the lock on the Minecraft
// folder too: close-on-exec acts only at an exec it never reaches. Handlers
// of fork run in the child before that wait.
void followInstallerAfterFork()
{
    if (startingFor != 0)
        followInstaller(startingFor);
}

// The locale a program started with this environment takes its character
// type from, as the C library picks it.
QByteArray characterTypeOf(const QProcessEnvironment &environment)
{
    for (const char *name : { "LC_ALL", "LC_CTYPE", "LANG" }) {
        const QString value = environment.value(QLatin1String(name));
        if (!value.isEmpty())
            return value.toLocal8Bit();
    }
    return QByteArrayLiteral("C");
}

// A locale that is not installed counts as C, as the C library falls back.
bool isUtf8(const QByteArray &locale)
{
    const locale_t loaded = ::newlocale(LC_CTYPE_MASK, locale.constData(), locale_t(nullptr));
    if (loaded == locale_t(nullptr))
        return false;
    const bool utf8 = std::strcmp(::nl_langinfo_l(CODESET, loaded), "UTF-8") == 0;
    ::freelocale(loaded);
    return utf8;
}

// What every run of unzip needs; see UnzipProcess.
void prepare(QProcess &unzip)
{
    unzip.setStandardInputFile(QProcess::nullDevice());
    // Its reasons ("Permission denied", "File name too long") are read here,
    // so its messages are English on every desktop; its character type,
    // which decides how it writes names, stays the player's where it is
    // UTF-8. LC_ALL would override both.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    const QString all = environment.value(QStringLiteral("LC_ALL"));
    if (!all.isEmpty())
        environment.insert(QStringLiteral("LC_CTYPE"), all);
    environment.remove(QStringLiteral("LC_ALL"));
    // In any other (C, POSIX, ISO-8859-1) unzip writes a name beyond ASCII
    // from an archiver that records it in UTF-8 as "#U00f6" escapes or in
    // that character set, where the installer and the game read UTF-8.
    if (!isUtf8(characterTypeOf(environment)))
        environment.insert(QStringLiteral("LC_CTYPE"), QStringLiteral("C.UTF-8"));
    environment.remove(QStringLiteral("LANGUAGE"));
    environment.insert(QStringLiteral("LC_MESSAGES"), QStringLiteral("C"));
    unzip.setProcessEnvironment(environment);
    // Recorded before the fork: after it, getppid() in the child names
    // whoever adopted it if the installer has died already.
    const pid_t installer = ::getpid();
    unzip.setChildProcessModifier([installer] {
        // Its own session keeps it from dying with the installer's; an unzip
        // that outlived a killed installer would go on writing into a
        // staging folder that the next run is removing.
        ::setsid();
        followInstaller(installer);
    });
}

} // namespace

QString entryName(const QString &staging, const QString &path)
{
    QString folder = staging;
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

QList<CreateFailure> createFailures(const UnzipRun &run, const QString &staging)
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
        failures.append({ entryName(staging, line.mid(at + marker.size())), reason,
            line.startsWith(QLatin1String("checkdir error:")) });
    }
    return failures;
}

QString unzipArchiveArgument(const QString &archivePath)
{
    // unzip would read a relative path that starts with "-" as options.
    return archivePath.startsWith(QLatin1Char('-')) ? QStringLiteral("./") + archivePath : archivePath;
}

struct UnzipProcess::Channels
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

QString findProgram(const QString &name)
{
    if (name.contains(QLatin1Char('/')))
        return name;
    // Without PATH, the C library's own search path, as execvp and Qt take
    // it.
    QByteArray path = qgetenv("PATH");
    if (path.isNull()) {
        path = QByteArray(qsizetype(::confstr(_CS_PATH, nullptr, 0)), '\0');
        if (!path.isEmpty())
            path.resize(qsizetype(::confstr(_CS_PATH, path.data(), size_t(path.size()))) - 1);
    }
    QStringList folders;
    for (const QString &folder : QString::fromLocal8Bit(path).split(QLatin1Char(':'), Qt::SkipEmptyParts)) {
        if (folder.startsWith(QLatin1Char('/')))
            folders.append(folder);
    }
    return folders.isEmpty() ? QString() : QStandardPaths::findExecutable(name, folders);
}

UnzipProcess::UnzipProcess(const UnzipCommand &command, const QByteArray &archiveComment)
{
    facts.command = command;
    facts.archiveComment = archiveComment;
    channels = std::make_unique<Channels>(unzip, facts);
    // Given the bare name, QProcess would look in the relative folders too,
    // and at last in the working folder. Where nothing is found, the start
    // fails as for a program that is not there.
    unzip.setProgram(findProgram(command.program));
    unzip.setArguments(command.arguments);
    prepare(unzip);
    // Apart: unzip writes warnings on stderr in the middle of an unfinished
    // progress line on stdout, which a merged pipe would splice together.
    unzip.setProcessChannelMode(QProcess::SeparateChannels);
    Channels *c = channels.get();
    c->connections[0]
        = QObject::connect(&unzip, &QProcess::readyReadStandardOutput, [c] { c->take(QProcess::StandardOutput); });
    c->connections[1]
        = QObject::connect(&unzip, &QProcess::readyReadStandardError, [c] { c->take(QProcess::StandardError); });
}

UnzipProcess::~UnzipProcess()
{
    // A process destroyed while it runs still reads on the way out; the
    // channels it would read into go first.
    for (const QMetaObject::Connection &connection : channels->connections)
        QObject::disconnect(connection);
}

bool UnzipProcess::start()
{
    static const bool followsAfterFork = ::pthread_atfork(nullptr, nullptr, followInstallerAfterFork) == 0;
    startingFor = followsAfterFork ? ::getpid() : 0;
    unzip.start();
    startingFor = 0;
    if (!unzip.waitForStarted(-1)) {
        facts.startError = unzip.errorString();
        facts.forkError = forkErrorOf(unzip);
        return false;
    }
    facts.started = true;
    return true;
}

QProcess &UnzipProcess::process()
{
    return unzip;
}

const UnzipRun &UnzipProcess::run() const
{
    return facts;
}

void UnzipProcess::finish()
{
    Channels &c = *channels;
    c.take(QProcess::StandardOutput);
    c.take(QProcess::StandardError);
    std::fflush(stderr);
    c.outLines.finish();
    c.errorLines.finish();

    if (facts.output.size() > OutputLimit)
        facts.output.remove(0, facts.output.size() - OutputLimit);
    for (QByteArray &line : c.tail)
        facts.messages.append(std::move(line));
    c.tail.clear();
    facts.exitStatus = unzip.exitStatus();
    facts.exitCode = unzip.exitCode();
}

UnzipRun runUnzip(const UnzipCommand &command, const QByteArray &archiveComment)
{
    UnzipProcess unzip(command, archiveComment);
    if (unzip.start()) {
        unzip.process().waitForFinished(-1);
        unzip.finish();
    }
    return unzip.run();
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
