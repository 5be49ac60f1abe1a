#include "parallelextraction.h"

#include "treewalk.h"

#include <QEventLoop>
#include <QFile>
#include <QHash>
#include <QMap>
#include <QPair>
#include <QProcess>
#include <QSet>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <numeric>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

extern char **environ;

namespace {

// One entry costs unzip about as much as 8 KiB of compressed data: in one
// run, 40,000 entries of a few hundred bytes took one unzip 3.1 s (77 us
// each), and a 1.6 GB pack of jars 15.7 s (10 ns a byte).
constexpr qint64 EntryWork = 8 << 10;

// The methods this unzip reads; another one would fail in every part.
constexpr int Stored = 0, Deflated = 8, Deflate64 = 9, Bzip2 = 12;

// Linux takes no single argument longer than 32 pages.
constexpr qint64 MaxArgumentLength = 32 * 4096;

// unzip builds every path below its "-d" folder in a buffer of PATH_MAX
// and cuts or refuses longer ones; a file system takes 255 bytes a name.
constexpr qsizetype MaxNameLength = 3 * 1024;
constexpr qsizetype MaxComponentLength = 255;
// So a pattern, at most three bytes for each of a name's and a '*', always
// fits in one argument.
static_assert(3 * MaxNameLength + 2 < MaxArgumentLength);

QString errnoText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

bool isAscii(const QByteArray &name)
{
    return std::all_of(name.cbegin(), name.cend(), [](char c) { return (static_cast<unsigned char>(c) & 0x80) == 0; });
}

bool isValidUtf8(const QByteArray &name)
{
    const QString decoded = QString::fromUtf8(name);
    return !decoded.contains(QChar::ReplacementCharacter) && decoded.toUtf8() == name;
}

// Why unzip would not take this name as it stands, or empty. Conservative:
// what it may warn about, map or read as an option stays with the one command.
QString unusualName(const ArchiveEntry &entry)
{
    const QByteArray &name = entry.name;
    if (name.isEmpty())
        return QStringLiteral("an entry without a name");
    if (name.startsWith('/'))
        return QStringLiteral("an absolute name, %1").arg(quotedName(name));
    if (name.contains('\\'))
        return QStringLiteral("a name with a backslash, %1").arg(quotedName(name));
    if (name.size() > MaxNameLength)
        return QStringLiteral("a name of %1 bytes").arg(name.size());
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f)
            return QStringLiteral("a name with a control character, %1").arg(quotedName(name));
    }
    if (!isAscii(name)) {
        // unzip writes names beyond ASCII through a code page unless they
        // are marked as UTF-8 and were made on a Unix system.
        if (!entry.utf8 || entry.host != 3 || !isValidUtf8(name))
            return QStringLiteral("a name beyond ASCII that is not Unix UTF-8, %1").arg(quotedName(name));
    }
    const bool folder = entry.type == ArchiveEntry::Type::Folder;
    if (folder != name.endsWith('/'))
        return QStringLiteral("an entry whose name and type disagree, %1").arg(quotedName(name));
    const QByteArray path = folder ? name.chopped(1) : name;
    for (const QByteArray &component : path.split('/')) {
        if (component.isEmpty() || component == "." || component == "..")
            return QStringLiteral("a name with an empty, \".\" or \"..\" component, %1").arg(quotedName(name));
        if (component.size() > MaxComponentLength)
            return QStringLiteral("a name with a component of %1 bytes").arg(component.size());
    }
    // unzip takes a file name's last ";" with nothing but digits after it
    // for a version number, and writes the file without it: the tree would
    // not hold the stored name, and a file of the old mods under that name
    // would be taken for one unzip does not write.
    if (!folder) {
        const QByteArray last = path.mid(path.lastIndexOf('/') + 1);
        if (withoutVersionNumber(last) != last)
            return QStringLiteral("a name that ends in a version number unzip drops, %1").arg(quotedName(name));
    }
    return {};
}

QString unusualEntry(const ArchiveEntry &entry)
{
    if (entry.encrypted)
        return QStringLiteral("an encrypted entry, %1").arg(quotedName(entry.name));
    if (entry.type == ArchiveEntry::Type::Link)
        return QStringLiteral("a link, %1").arg(quotedName(entry.name));
    if (entry.type == ArchiveEntry::Type::Other)
        return QStringLiteral("an entry that is neither a file nor a folder, %1").arg(quotedName(entry.name));
    if (entry.method != Stored && entry.method != Deflated && entry.method != Deflate64 && entry.method != Bzip2)
        return QStringLiteral("compression method %1 in %2").arg(entry.method).arg(quotedName(entry.name));
    if (entry.type == ArchiveEntry::Type::Folder && entry.size != 0)
        return QStringLiteral("a folder with contents, %1").arg(quotedName(entry.name));
    return unusualName(entry);
}

// Why the entries' stored bytes are not those of a sound archive, or empty.
// There each entry's local header and data lie apart from every other's,
// before the central directory. Entries that share their data expand a small
// archive into a huge tree (a zip bomb); unzip refuses them only where it
// meets both in one run, which the parts would never give it.
QString overlappingEntries(const ArchiveDirectory &directory)
{
    if (!directory.unplaced.isEmpty())
        return QStringLiteral("entries whose place in the file is not known: ") + directory.unplaced;
    std::vector<const ArchiveEntry *> byOffset;
    byOffset.reserve(size_t(directory.entries.size()));
    for (const ArchiveEntry &entry : directory.entries)
        byOffset.push_back(&entry);
    std::stable_sort(byOffset.begin(), byOffset.end(),
        [](const ArchiveEntry *a, const ArchiveEntry *b) { return a->offset < b->offset; });
    const ArchiveEntry *previous = nullptr;
    for (const ArchiveEntry *entry : byOffset) {
        // Placed within the file, so no sum overflows.
        if (previous && entry->offset < previous->offset + previous->storedSize)
            return QStringLiteral("entries whose stored data overlap, %1 and %2 (a possible zip bomb)")
                .arg(quotedName(previous->name), quotedName(entry->name));
        previous = entry;
    }
    if (previous && previous->offset + previous->storedSize > directory.directoryOffset)
        return QStringLiteral("an entry whose stored data runs into the central directory, %1")
            .arg(quotedName(previous->name));
    return {};
}

// The path below the staging folder, without a folder's closing slash.
QByteArray pathOf(const ArchiveEntry &entry)
{
    return entry.type == ArchiveEntry::Type::Folder && entry.name.endsWith('/') ? entry.name.chopped(1) : entry.name;
}

QByteArray caseFolded(const QByteArray &path)
{
    return QString::fromUtf8(path).toCaseFolded().toUtf8();
}

// Length of the longest common prefix of a and b that ends between two
// characters.
qsizetype commonPrefix(const QByteArray &a, const QByteArray &b, qsizetype from)
{
    qsizetype length = from;
    const qsizetype limit = std::min(a.size(), b.size());
    while (length < limit && a.at(length) == b.at(length))
        ++length;
    while (length > from && length < a.size() && (static_cast<unsigned char>(a.at(length)) & 0xC0) == 0x80)
        --length;
    return length;
}

qsizetype characterLength(const QByteArray &name, qsizetype at)
{
    const auto lead = static_cast<unsigned char>(name.at(at));
    const qsizetype length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    return std::min(length, name.size() - at);
}

struct Unit
{
    QByteArray pattern;
    qint64 work = 0;
};

// Splits the names (sorted, each with its work) into units of at most grain
// work each, where it can: one unit per name, or a prefix shared by many
// small ones. unzip matches every entry of the archive against every
// pattern of a run in turn, so 40,000 names as 5,000 patterns a run cost
// each run 5.6 s before it wrote a byte; prefixes keep the patterns
// few however many entries there are. A placed name gets no unit, and no
// prefix covers it: unzip would find the file in its way.
QList<Unit> makeUnits(
    const QList<QByteArray> &names, const std::vector<qint64> &work, const std::vector<bool> &placed, qint64 grain)
{
    std::vector<qint64> before(size_t(names.size()) + 1, 0);
    std::vector<qsizetype> placedBefore(size_t(names.size()) + 1, 0);
    for (qsizetype i = 0; i < names.size(); ++i) {
        before[size_t(i) + 1] = before[size_t(i)] + work[size_t(i)];
        placedBefore[size_t(i) + 1] = placedBefore[size_t(i)] + (placed[size_t(i)] ? 1 : 0);
    }

    QList<Unit> units;
    struct Range
    {
        qsizetype begin, end, shared; // names [begin, end) share their first `shared` bytes
    };
    std::vector<Range> pending { { 0, names.size(), 0 } };
    while (!pending.empty()) {
        const Range range = pending.back();
        pending.pop_back();
        const qint64 total = before[size_t(range.end)] - before[size_t(range.begin)];
        const qsizetype placedHere = placedBefore[size_t(range.end)] - placedBefore[size_t(range.begin)];
        if (placedHere == range.end - range.begin)
            continue;
        if (range.end - range.begin == 1) {
            units.append({ unzipPattern(names.at(range.begin)), total });
            continue;
        }
        const qsizetype shared = commonPrefix(names.at(range.begin), names.at(range.end - 1), range.shared);
        if (total <= grain && shared > 0 && placedHere == 0) {
            units.append({ unzipPattern(names.at(range.begin).left(shared), true), total });
            continue;
        }
        // Sorted, so a name that is the prefix itself comes first, and the
        // names that go on with the same character follow one another.
        qsizetype at = range.begin;
        if (names.at(at).size() == shared) {
            if (!placed[size_t(at)])
                units.append({ unzipPattern(names.at(at)), work[size_t(at)] });
            ++at;
        }
        while (at < range.end) {
            const QByteArray next = names.at(at).mid(shared, characterLength(names.at(at), shared));
            qsizetype end = at + 1;
            while (end < range.end && names.at(end).mid(shared, next.size()) == next)
                ++end;
            pending.push_back({ at, end, shared + next.size() });
            at = end;
        }
    }
    return units;
}

qint64 environmentSize()
{
    qint64 size = sizeof(char *);
    for (char **variable = environ; variable && *variable; ++variable)
        size += qint64(std::strlen(*variable)) + 1 + qint64(sizeof(char *));
    return size;
}

qint64 argumentSize(const QString &argument)
{
    return QFile::encodeName(argument).size() + 1 + qint64(sizeof(char *));
}

// The cores this process may run on, as Qt counts them (a taskset narrows
// them), at most cap.
int coresUpTo(int cap)
{
    return std::clamp(QThread::idealThreadCount(), 1, cap);
}

} // namespace

int PartsLimits::defaultPartsConcurrency()
{
    return coresUpTo(MaxConcurrency);
}

int PartsLimits::defaultComparisons()
{
    return coresUpTo(MaxComparisons);
}

qint64 PartsLimits::partsCommandLineBudget()
{
    // Linux takes arguments and environment up to a quarter of the stack
    // limit (sysconf reports it), never more than 6 MiB; an eighth of that
    // stays free for the program's path, which it copies too, and rounding.
    long limit = ::sysconf(_SC_ARG_MAX);
    if (limit <= 0)
        limit = 128 * 1024;
    const qint64 usable = std::min<qint64>(limit, 6 << 20);
    return usable - usable / 8;
}

QByteArray unzipPattern(const QByteArray &name, bool group)
{
    // unzip reads * ? and [...] as wildcards; in brackets each stands for
    // itself. A leading "-" in brackets cannot be taken for an option.
    QByteArray pattern;
    pattern.reserve(name.size() + 8);
    for (qsizetype i = 0; i < name.size(); ++i) {
        const char c = name.at(i);
        if (c == '*' || c == '?' || c == '[' || (c == '-' && i == 0)) {
            pattern += '[';
            pattern += c;
            pattern += ']';
        } else {
            pattern += c;
        }
    }
    if (group)
        pattern += '*';
    return pattern;
}

qint64 commandLineSize(const UnzipCommand &command)
{
    qint64 size = argumentSize(command.program) + qint64(sizeof(char *)) + environmentSize();
    for (const QString &argument : command.arguments)
        size += argumentSize(argument);
    return size;
}

ExtractionPlan planExtraction(const ArchiveDirectory &directory, const UnzipCommand &one, const QString &stagingPath,
    const PartsLimits &limits, const QSet<QByteArray> &placed)
{
    ExtractionPlan plan;
    auto refuse = [&plan](const QString &reason) {
        plan = ExtractionPlan();
        plan.oneCommandReason = reason;
        return plan;
    };
    if (!directory.readable())
        return refuse(QStringLiteral("the archive's directory cannot be read: ") + directory.error);
    if (directory.entries.isEmpty())
        return refuse(QStringLiteral("the archive holds no entries"));
    if (const QString overlap = overlappingEntries(directory); !overlap.isEmpty())
        return refuse(QStringLiteral("the archive holds ") + overlap);
    if (limits.concurrency < 2)
        return refuse(QStringLiteral("one core"));
    if (stagingPath.isEmpty())
        return refuse(QStringLiteral("no folder to extract into"));

    // Every path the tree will hold, entries and the folders above them:
    // two that are equal, or equal but for case, or a file where a folder
    // must be, stay with the one command.
    QHash<QByteArray, bool> isFolder; // path -> folder
    QHash<QByteArray, QByteArray> folded; // case-folded path -> path
    auto claim = [&](const QByteArray &path, bool folder) -> QString {
        const auto there = isFolder.constFind(path);
        if (there != isFolder.constEnd()) {
            if (*there != folder)
                return QStringLiteral("a file and a folder of one name, %1").arg(quotedName(path));
            if (!folder)
                return QStringLiteral("a name held twice, %1").arg(quotedName(path));
            return {}; // a folder met again, above another entry or as its own entry
        }
        const QByteArray key = caseFolded(path);
        const auto other = folded.constFind(key);
        if (other != folded.constEnd())
            return QStringLiteral("names that differ only in case, %1 and %2")
                .arg(quotedName(*other), quotedName(path));
        folded.insert(key, path);
        isFolder.insert(path, folder);
        return {};
    };

    QSet<QByteArray> folderEntries;
    QList<QByteArray> files;
    std::vector<qint64> fileWork;
    std::vector<bool> filePlaced;
    qint64 total = 0;
    qint64 toWrite = 0; // of the files not placed
    for (const ArchiveEntry &entry : directory.entries) {
        QString reason = unusualEntry(entry);
        if (!reason.isEmpty())
            return refuse(QStringLiteral("the archive holds ") + reason);
        const QByteArray path = pathOf(entry);
        const bool folder = entry.type == ArchiveEntry::Type::Folder;
        if (folder && folderEntries.contains(path))
            return refuse(QStringLiteral("the archive holds a name held twice, %1").arg(quotedName(path)));
        for (qsizetype slash = path.indexOf('/'); slash >= 0 && reason.isEmpty(); slash = path.indexOf('/', slash + 1))
            reason = claim(path.left(slash), true);
        if (reason.isEmpty())
            reason = claim(path, folder);
        if (!reason.isEmpty())
            return refuse(QStringLiteral("the archive holds ") + reason);

        const qint64 work = qint64(std::min<quint64>(entry.compressedSize, quint64(1) << 40)) + EntryWork;
        total += work;
        if (folder) {
            folderEntries.insert(path);
        } else {
            const bool there = placed.contains(entry.name);
            files.append(entry.name);
            fileWork.push_back(there ? 0 : work);
            filePlaced.push_back(there);
            toWrite += there ? 0 : work;
        }
    }
    if (total < limits.minimumWork)
        return refuse(QStringLiteral("a small pack (%1 KiB of work, parts pay from %2 KiB)")
                          .arg(total >> 10)
                          .arg(limits.minimumWork >> 10));
    if (files.size() < 2)
        return refuse(QStringLiteral("fewer than two files"));

    for (auto it = isFolder.cbegin(); it != isFolder.cend(); ++it) {
        if (*it)
            plan.folders.append(it.key());
    }
    // A folder sorts before the paths below it.
    std::sort(plan.folders.begin(), plan.folders.end());

    std::vector<qsizetype> order(size_t(files.size()));
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&files](qsizetype a, qsizetype b) { return files.at(a) < files.at(b); });
    QList<QByteArray> sorted;
    std::vector<qint64> sortedWork;
    std::vector<bool> sortedPlaced;
    sorted.reserve(files.size());
    for (const qsizetype i : order) {
        sorted.append(files.at(i));
        sortedWork.push_back(fileWork[size_t(i)]);
        sortedPlaced.push_back(filePlaced[size_t(i)]);
    }
    const int runs = limits.workPerRun > 0
        ? int(std::clamp<qint64>((toWrite + limits.workPerRun - 1) / limits.workPerRun, 2, limits.concurrency))
        : limits.concurrency;
    const qint64 grain = std::max<qint64>(1, toWrite / (qint64(runs) * std::max(1, limits.unitsPerPart)));
    QList<Unit> units = makeUnits(sorted, sortedWork, sortedPlaced, grain);

    // The heaviest unit first, each into the lightest part whose command
    // line has room for it; a new part when none has.
    std::stable_sort(units.begin(), units.end(), [](const Unit &a, const Unit &b) { return a.work > b.work; });
    const qint64 base = commandLineSize(one);
    struct Part
    {
        QStringList patterns;
        qint64 work = 0;
        qint64 commandLine = 0;
    };
    std::vector<Part> parts(static_cast<size_t>(runs));
    for (Part &part : parts)
        part.commandLine = base;
    for (const Unit &unit : units) {
        const QString pattern = QString::fromUtf8(unit.pattern);
        const qint64 size = unit.pattern.size() + 1 + qint64(sizeof(char *));
        Part *lightest = nullptr;
        for (Part &part : parts) {
            if (part.commandLine + size <= limits.commandLineBytes && (!lightest || part.work < lightest->work))
                lightest = &part;
        }
        if (!lightest) {
            if (base + size > limits.commandLineBytes)
                return refuse(QStringLiteral("a command line longer than the system takes"));
            parts.emplace_back();
            lightest = &parts.back();
            lightest->commandLine = base;
        }
        lightest->patterns.append(pattern);
        lightest->work += unit.work;
        lightest->commandLine += size;
    }
    for (const Part &part : parts) {
        if (!part.patterns.isEmpty())
            plan.parts.append({ one.program, one.arguments + part.patterns });
    }
    // With files placed already, whatever is left goes in parts, even one or
    // none: the one command would find the placed ones in its way.
    if (plan.parts.size() < 2 && placed.isEmpty())
        return refuse(QStringLiteral("one part"));
    return plan;
}

namespace {

// Compares each entry of the tree with what the archive's directory expects
// at its path; depth-first through descriptors, so that a pack as deep as
// Linux allows is checked within the player's limit of open files.
class TreeCheck : public TreeVisitor
{
public:
    explicit TreeCheck(const ArchiveDirectory &directory)
    {
        for (const ArchiveEntry &entry : directory.entries) {
            const QByteArray path = pathOf(entry);
            for (qsizetype slash = path.indexOf('/'); slash >= 0; slash = path.indexOf('/', slash + 1))
                expect(path.left(slash), true, 0);
            expect(path, entry.type == ArchiveEntry::Type::Folder, entry.size);
        }
        seen.assign(size_t(inOrder.size()), false);
    }

    ExtractionFault mismatch;

    Next visit(const TreeEntry &entry) override
    {
        if (entry.depth == 0)
            return S_ISDIR(entry.mode) ? Next::Enter : stop(QStringLiteral("the folder is not a folder"), {});
        const QByteArray path(entry.path.data(), qsizetype(entry.path.size()));
        const auto there = expected.constFind(path);
        if (there == expected.constEnd())
            return stop(QStringLiteral("%1 is not in the archive").arg(quotedName(path)), path);
        seen[size_t(there->order)] = true;
        if (S_ISLNK(entry.mode))
            return stop(QStringLiteral("%1 is a link").arg(quotedName(path)), path);
        if (there->folder) {
            if (!S_ISDIR(entry.mode) || entry.mounted)
                return stop(QStringLiteral("%1 is not a folder, as in the archive").arg(quotedName(path)), path);
            return Next::Enter;
        }
        if (!S_ISREG(entry.mode))
            return stop(QStringLiteral("%1 is not a file, as in the archive").arg(quotedName(path)), path);
        if (quint64(entry.size) != there->size)
            return stop(QStringLiteral("%1 holds %2 bytes, the archive declares %3")
                            .arg(quotedName(path))
                            .arg(quint64(entry.size))
                            .arg(there->size),
                path);
        return Next::Skip;
    }

    bool failed(const TreeEntry &entry, int error) override
    {
        const QByteArray path(entry.path.data(), qsizetype(entry.path.size()));
        stop(QStringLiteral("cannot examine %1: %2")
                 .arg(path.isEmpty() ? QStringLiteral("the folder") : quotedName(path), errnoText(error)),
            path, error);
        return false;
    }

    // After the walk: what the archive holds that the tree does not.
    ExtractionFault missing() const
    {
        for (qsizetype i = 0; i < inOrder.size(); ++i) {
            if (!seen[size_t(i)])
                return { QStringLiteral("%1 is missing").arg(quotedName(inOrder.at(i))),
                    QString::fromUtf8(inOrder.at(i)) };
        }
        return {};
    }

private:
    struct Expected
    {
        bool folder;
        quint64 size;
        qsizetype order;
    };

    void expect(const QByteArray &path, bool folder, quint64 size)
    {
        if (!expected.contains(path)) {
            expected.insert(path, { folder, size, inOrder.size() });
            inOrder.append(path);
        }
    }

    Next stop(const QString &why, const QByteArray &path, int error = 0)
    {
        if (!mismatch)
            mismatch = { why, QString::fromUtf8(path), error };
        return Next::Stop;
    }

    QHash<QByteArray, Expected> expected;
    QList<QByteArray> inOrder;
    std::vector<bool> seen;
};

} // namespace

ExtractionFault checkExtractedTree(const ArchiveDirectory &directory, const QString &root)
{
    TreeCheck check(directory);
    if (const std::optional<Stuck> stuck = walkTree(QFile::encodeName(root).toStdString(), check))
        return { QStringLiteral("cannot open the folder above %1: %2").arg(root, errnoText(stuck->error)), root,
            stuck->error };
    if (check.mismatch)
        return check.mismatch;
    return check.missing();
}

namespace {

// The last lines a run wrote, which name the entry it failed on.
QString lastWords(const UnzipRun &run)
{
    QList<QByteArray> lines = run.output.trimmed().split('\n');
    lines = lines.mid(std::max<qsizetype>(0, lines.size() - 2));
    QStringList words;
    for (const QByteArray &line : lines)
        words.append(QString::fromLocal8Bit(line).simplified());
    return words.join(QStringLiteral(" / "));
}

// Every part's run, with at most `concurrency` at once; the next starts as
// one ends, and the first that fails stops the others. Runs on a thread of
// its own, whose event loop serves only these processes.
class PartRunner
{
public:
    PartRunner(const QList<UnzipCommand> &commands, int concurrency, const QByteArray &comment)
        : commands(commands)
        , concurrency(concurrency)
        , comment(comment)
    {
    }

    // Which part failed and how, where one did.
    ExtractionFault run()
    {
        QEventLoop loop;
        events = &loop;
        while (started < commands.size() && active < concurrency && !failure)
            startNext();
        if (active > 0)
            loop.exec();
        events = nullptr;
        processes.clear();
        return failure;
    }

private:
    void startNext()
    {
        const qsizetype index = started++;
        processes.push_back(std::make_unique<UnzipProcess>(commands.at(index), comment));
        UnzipProcess *unzip = processes.back().get();
        QObject::connect(&unzip->process(), &QProcess::finished, [this, index, unzip] { finished(index, *unzip); });
        if (!unzip->start()) {
            fail(index, QStringLiteral("could not start: ") + unzip->run().startError, unzip->run().forkError);
            return;
        }
        ++active;
    }

    void finished(qsizetype index, UnzipProcess &unzip)
    {
        unzip.finish();
        --active;
        const UnzipRun &run = unzip.run();
        // A plain archive gives unzip nothing to warn about: any warning
        // (exit code 1) or a path it cut to fit is a doubt.
        if (run.exitStatus != QProcess::NormalExit)
            fail(index, QStringLiteral("ended by signal %1").arg(run.exitCode));
        else if (run.exitCode != 0 || run.cutPaths > 0)
            fail(index,
                QStringLiteral("exit code %1 with %2 cut paths, after: %3")
                    .arg(QString::number(run.exitCode), QString::number(run.cutPaths), lastWords(run)));
        while (!failure && started < commands.size() && active < concurrency)
            startNext();
        if (active == 0 && events)
            events->quit();
    }

    void fail(qsizetype index, const QString &why, int error = 0)
    {
        if (failure)
            return;
        failure = { QStringLiteral("part %1 of %2: %3").arg(index + 1).arg(commands.size()).arg(why), {}, error };
        // What the others write is removed anyway.
        for (const std::unique_ptr<UnzipProcess> &unzip : processes) {
            if (unzip->process().state() != QProcess::NotRunning)
                unzip->process().kill();
        }
    }

    const QList<UnzipCommand> &commands;
    const int concurrency;
    const QByteArray comment;
    std::vector<std::unique_ptr<UnzipProcess>> processes;
    QEventLoop *events = nullptr;
    qsizetype started = 0;
    int active = 0;
    ExtractionFault failure;
};

ExtractionFault runParts(const QList<UnzipCommand> &commands, int concurrency, const QByteArray &comment)
{
    ExtractionFault failure;
    // The installation runs on the window's thread. A nested event loop
    // there would run whatever else is due (the title bar's close, timers,
    // deferred deletions) in the middle of it, and queue the player's keys
    // for the next box; the parts are watched on a thread of their own
    // instead, and the window waits as it does for one run. unzip dies with
    // the thread that started it, which ends only after the last part.
    std::unique_ptr<QThread> thread(
        QThread::create([&] { failure = PartRunner(commands, concurrency, comment).run(); }));
    thread->start();
    thread->wait();
    return failure;
}

ExtractionFault makeFolders(const QByteArray &root, const QList<QByteArray> &folders)
{
    for (const QByteArray &folder : folders) {
        const QByteArray path = root + '/' + folder;
        if (::mkdir(path.constData(), 0777) != 0 && errno != EEXIST) {
            const int error = errno;
            return { QStringLiteral("cannot make the folder %1: %2").arg(quotedName(folder), errnoText(error)),
                QString::fromUtf8(folder), error };
        }
    }
    return {};
}

// Removes what the parts wrote, leaving the folder itself, which the
// installation has recorded as its own.
ExtractionFault emptyFolder(const QString &root)
{
    if (const std::optional<Stuck> stuck = emptyTree(QFile::encodeName(root).toStdString())) {
        const QString path = QFile::decodeName(stuck->path.c_str());
        return { QStringLiteral("cannot remove %1: %2").arg(path, errnoText(stuck->error)), path, stuck->error };
    }
    return {};
}

qsizetype patternCount(const ExtractionPlan &plan, const UnzipCommand &one)
{
    qsizetype count = 0;
    for (const UnzipCommand &part : plan.parts)
        count += part.arguments.size() - one.arguments.size();
    return count;
}

} // namespace

Extraction extractArchive(const ArchiveDirectory &directory, const QString &archivePath, const QString &stagingPath,
    const UnzipCommand &one, const PartsLimits &limits, const OldMods *old)
{
    Extraction outcome;
    outcome.archivePath = archivePath;
    outcome.stagingPath = stagingPath;

    ExtractionPlan plan = planExtraction(directory, one, stagingPath, limits);
    if (!plan.inParts()) {
        outcome.reason = plan.oneCommandReason;
        outcome.run = runUnzip(one, directory.comment);
    } else {
        ExtractionFault failure = makeFolders(QFile::encodeName(stagingPath), plan.folders);
        // Only a plain archive's files are taken from the old mods: its
        // names are its paths, and each of its files is written by one
        // part or taken, never both.
        if (!failure && old) {
            const QSet<QByteArray> kept
                = linkUnchangedFiles(directory, archivePath, stagingPath, *old, limits.comparisons);
            if (!kept.isEmpty()) {
                ExtractionPlan rest = planExtraction(directory, one, stagingPath, limits, kept);
                // Taken files among written ones split the prefixes into
                // single names, and unzip tries every pattern of a run on
                // every entry: where that gives it far more patterns than
                // writing everything, the taken files are given back.
                const qsizetype all = patternCount(plan, one);
                if (rest.inParts() && patternCount(rest, one) <= std::max(2 * all, all + limits.addedPatterns)) {
                    plan = std::move(rest);
                    outcome.kept = int(kept.size());
                } else {
                    failure = emptyFolder(stagingPath);
                    if (!failure)
                        failure = makeFolders(QFile::encodeName(stagingPath), plan.folders);
                }
            }
        }
        outcome.parts = int(plan.parts.size());
        if (!failure)
            failure = runParts(plan.parts, limits.concurrency, directory.comment);
        if (!failure)
            failure = checkExtractedTree(directory, stagingPath);
        if (!failure) {
            outcome.way = Extraction::Way::Parts;
        } else {
            outcome.way = Extraction::Way::FellBack;
            outcome.reason = failure.reason;
            // Should the folder not empty, the one command finds files in
            // its way, refuses to replace them and fails; the caller then
            // removes it all.
            if (const ExtractionFault left = emptyFolder(stagingPath))
                outcome.reason += QStringLiteral("; ") + left.reason;
            outcome.run = runUnzip(one, directory.comment);
        }
    }
    // A tree unzip did not finish is explained by its run, not by its names.
    if (outcome.succeeded())
        outcome.nameNotRestored = restoreUtf8Names(directory, stagingPath);
    return outcome;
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

// The entries whose names unzip may garble: made on FAT (0) or HPFS (6),
// with a byte beyond ASCII. Whether it does is unzip's choice entry by
// entry (one with an extra field keeps its name, as the folders Java's jar
// tool and Windows' archivers write do), so the tree is looked at, not
// foretold. Empty where the archive's directory cannot be read (unzip has
// judged the archive already).
QList<const ArchiveEntry *> garbledEntries(const ArchiveDirectory &directory)
{
    QList<const ArchiveEntry *> entries;
    for (const ArchiveEntry &entry : directory.entries) {
        const bool beyondAscii = std::any_of(entry.name.cbegin(), entry.name.cend(), [](char c) { return c & 0x80; });
        if ((entry.host == 0 || entry.host == 6) && beyondAscii)
            entries << &entry;
    }
    return entries;
}

// Whether an entry's name is installed as it stands: UTF-8, flagged so or
// not. A name in a DOS code page (older archivers on Windows write them
// unflagged) is not, and a whole name of such bytes is hardly ever valid
// UTF-8 by chance.
bool keepsItsBytes(const ArchiveEntry &entry)
{
    return entry.utf8 || QString::fromUtf8(entry.name).toUtf8() == entry.name;
}

// The name a part of such an entry's path is installed under: a DOS code
// page's as unzip reads it, in UTF-8, since the desktop and the game read
// names as UTF-8.
QByteArray rightName(const QByteArray &part, bool keepBytes)
{
    return keepBytes ? part : QString::fromLatin1(asUnzipWritesIt(part)).toUtf8();
}

// lstat of path below root, where every folder on the way below root is a
// folder: a link unzip made from the pack (refused later, with the pack)
// must not lead anything here out of the tree.
std::optional<struct stat> statBelow(const QByteArray &root, const QByteArray &path)
{
    struct stat status
    {
    };
    for (qsizetype slash = path.indexOf('/', root.size() + 1); slash >= 0; slash = path.indexOf('/', slash + 1)) {
        if (::lstat(path.left(slash).constData(), &status) != 0)
            return std::nullopt;
        if (!S_ISDIR(status.st_mode))
            return std::nullopt;
    }
    if (::lstat(path.constData(), &status) != 0)
        return std::nullopt;
    return status;
}

// Makes the folders of path below root (its first count parts) that do not
// stand yet; 0 or the error. One that stands as anything but a folder stops
// it: mkdir would go through a link.
int makeFoldersOf(const QByteArray &root, const QList<QByteArray> &parts, qsizetype count)
{
    QByteArray path = root;
    for (qsizetype i = 0; i < count; ++i) {
        path += '/' + parts.at(i);
        struct stat status
        {
        };
        if (::lstat(path.constData(), &status) == 0) {
            if (!S_ISDIR(status.st_mode))
                return ENOTDIR;
        } else if (::mkdir(path.constData(), 0777) != 0 && errno != EEXIST) {
            return errno;
        }
    }
    return 0;
}

} // namespace

ExtractionFault restoreUtf8Names(const ArchiveDirectory &directory, const QString &extractDir)
{
    // A pack with links is refused once its tree is checked; what unzip
    // wrote is left as it stands until then, and nothing here may follow
    // one of them out of the tree.
    if (std::any_of(directory.entries.cbegin(), directory.entries.cend(),
            [](const ArchiveEntry &entry) { return entry.type == ArchiveEntry::Type::Link; }))
        return {};
    const QByteArray root = QFile::encodeName(extractDir);
    auto fault = [](const QByteArray &name, const QByteArray &part, int error) {
        return ExtractionFault {
            QStringLiteral("cannot give %1 the name the archive holds: %2").arg(quotedName(name), errnoText(error)),
            QString::fromUtf8(part), error
        };
    };
    // unzip writes an entry it garbles under the whole name garbled, and
    // one it leaves under the bytes the archive holds, so a folder may stand
    // under two names, each holding some of its files. Each file moves on
    // its own into the folders of its right name; the others go once they
    // are empty. By path: the right name of each, for the name to report.
    QMap<QByteArray, QByteArray> garbledFolders;
    for (const ArchiveEntry *entry : garbledEntries(directory)) {
        QList<QByteArray> parts;
        for (const QByteArray &part : slashedName(*entry).split('/')) {
            if (!part.isEmpty() && part != "." && part != "..")
                parts << part;
        }
        if (parts.isEmpty())
            continue;
        const bool folder = entry->type == ArchiveEntry::Type::Folder;
        const bool keepBytes = keepsItsBytes(*entry);
        QList<QByteArray> right;
        QByteArray wanted = root;
        QByteArray garbled = root;
        QByteArray stored = root;
        for (qsizetype i = 0; i < parts.size(); ++i) {
            right << rightName(parts.at(i), keepBytes);
            wanted += '/' + right.last();
            garbled += '/' + asUnzipWritesIt(parts.at(i));
            stored += '/' + parts.at(i);
            if (folder || i + 1 < parts.size()) {
                for (const QByteArray &other : { garbled, stored }) {
                    if (other != wanted)
                        garbledFolders.insert(other, wanted.mid(root.size() + 1));
                }
            }
        }
        // A file under another of these names as well is a second entry
        // that comes to the same name: one of them would stay garbled.
        std::optional<QByteArray> written;
        bool twice = false;
        for (const QByteArray &other : { garbled, stored }) {
            if (other == wanted)
                continue;
            if (const std::optional<struct stat> there = statBelow(root, other)) {
                twice = twice || !S_ISDIR(there->st_mode);
                if (!written)
                    written = other;
            }
        }
        if (const std::optional<struct stat> there = statBelow(root, wanted)) {
            if (!folder && (twice || S_ISDIR(there->st_mode)))
                return fault(wanted.mid(root.size() + 1), right.last(), EEXIST);
            continue;
        }
        int error = 0;
        if (folder)
            error = makeFoldersOf(root, right, right.size());
        else if (!written)
            // Under no name of these: unzip wrote it under one of its own,
            // which would be installed as it stands.
            error = ENOENT;
        else if ((error = makeFoldersOf(root, right, right.size() - 1)) == 0
            && ::rename(written->constData(), wanted.constData()) != 0)
            error = errno;
        if (error)
            return fault(wanted.mid(root.size() + 1), right.last(), error);
    }
    // A folder's path is longer than those of the folders it stands in:
    // the longest go first.
    QList<QByteArray> folders = garbledFolders.keys();
    std::sort(
        folders.begin(), folders.end(), [](const QByteArray &a, const QByteArray &b) { return a.size() > b.size(); });
    for (const QByteArray &folder : std::as_const(folders)) {
        const std::optional<struct stat> there = statBelow(root, folder);
        if (!there)
            continue;
        // Still holding something, or no folder: that is under a name of
        // unzip's own.
        const int error = !S_ISDIR(there->st_mode) ? ENOTDIR : ::rmdir(folder.constData()) == 0 ? 0 : errno;
        if (error != 0) {
            const QByteArray name = garbledFolders.value(folder);
            return fault(name, name.mid(name.lastIndexOf('/') + 1), error);
        }
    }
    return {};
}
