#include "unzipdiagnosis.h"

#include "archivedirectory.h"
#include "diskspace.h"
#include "filedescriptor.h"
#include "parallelextraction.h"
#include "unzipprocess.h"

#include <QByteArrayList>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>

#include <fcntl.h>

using Kind = UnzipCause::Kind;

namespace {

// What every cause is told with: the places and unzip's own last words.
struct Context
{
    const UnzipRun &run;
    const ArchiveDirectory &directory;
    QString archivePath;
    QString staging;
    QString location;

    UnzipCause cause(Kind kind) const
    {
        UnzipCause cause;
        cause.kind = kind;
        cause.archivePath = archivePath;
        cause.location = location;
        cause.where = location;
        cause.program = run.command.program;
        cause.arguments = run.command.arguments;
        cause.startError = run.startError;
        cause.number = run.exitCode;
        saidBy(cause);
        return cause;
    }

    // unzip's messages without the harmless warning, each message's wrapped
    // lines joined.
    void saidBy(UnzipCause &cause) const
    {
        // An indented line continues the message above unless it starts one.
        // A folder unzip could not make is told over three lines, the entry
        // it gave up last: apart, a long name cut short in the middle still
        // shows the reason at its end.
        static const QRegularExpression head(QStringLiteral("^(?:[a-z]+:|bad CRC|unable to process )"));
        QStringList said;
        for (const QByteArray &raw : run.messages) {
            if (isBackslashWarning(raw))
                continue;
            const QString line = messageText(raw).simplified();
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
        cause.earlier = said.size() > 3 || run.messageCount > run.messages.size();
        cause.said = said.mid(qMax(0, int(said.size()) - 3));
    }
};

// unzip's own words for an entry it could not decrypt: "password" alone
// may be part of a file's name.
bool askedForPassword(const UnzipRun &run)
{
    return said(run, QLatin1String("unable to get password")) || said(run, QLatin1String("incorrect password"));
}

// Characters that FAT, exFAT and NTFS (as Windows and Linux's drivers for
// them see it) refuse in a name, and the end that they refuse.
bool windowsRefuses(const QString &name)
{
    static const QRegularExpression forbidden(QStringLiteral("[:*?\"<>|\\\\\\x01-\\x1f]|[ .](/|$)"));
    return forbidden.match(name).hasMatch();
}

int bytesOf(const QString &path)
{
    return int(QFile::encodeName(path).size());
}

UnzipCause notStarted(const Context &c)
{
    // unzip is there: the system made no process to run it in.
    switch (c.run.forkError) {
    case EAGAIN:
        return c.cause(Kind::NoProcessLeft);
    case ENOMEM:
        return c.cause(Kind::NoMemoryToStart);
    default:
        return c.cause(Kind::NotInstalled);
    }
}

UnzipCause crash(const Context &c)
{
    switch (c.run.exitCode) {
    case SIGKILL:
        return c.cause(Kind::Killed);
    case SIGXFSZ:
        return c.cause(Kind::FileSizeSignal);
    case SIGSEGV:
    case SIGBUS:
    case SIGILL:
    case SIGFPE:
    case SIGABRT:
        return c.cause(Kind::Crashed);
    default:
        return c.cause(Kind::Stopped);
    }
}

UnzipCause diskProblem(const Context &c)
{
    const QList<CreateFailure> failures = createFailures(c.run, c.staging);
    // A cause told by the entry unzip could not create, and the system's reason.
    const auto causedBy = [&c](Kind kind, const CreateFailure &failure) {
        UnzipCause cause = c.cause(kind);
        cause.name = failure.name;
        cause.folder = failure.folder;
        cause.reason = failure.reason;
        return cause;
    };
    for (const CreateFailure &failure : failures) {
        if (failure.reason == QLatin1String("Permission denied")
            || failure.reason == QLatin1String("Operation not permitted"))
            return causedBy(Kind::CreateRefused, failure);
    }
    for (const CreateFailure &failure : failures) {
        if (failure.reason != QLatin1String("File name too long"))
            continue;
        QString longest;
        for (const QString &part : failure.name.split(QLatin1Char('/'))) {
            if (bytesOf(part) > bytesOf(longest))
                longest = part;
        }
        // Linux's file systems take 255 bytes in a name and 4096 in a path.
        UnzipCause cause
            = causedBy(bytesOf(longest) > 255 ? Kind::NameTooLongForDisk : Kind::PathTooLongForDisk, failure);
        cause.bytes = longest.size();
        if (cause.kind == Kind::NameTooLongForDisk) {
            cause.bytes = longest.toUcs4().size();
            cause.nameBytes = bytesOf(longest);
        }
        return cause;
    }
    const auto noRoom = [](const CreateFailure &failure) {
        return failure.reason == QLatin1String("No space left on device")
            || failure.reason == QLatin1String("Disk quota exceeded");
    };
    for (const CreateFailure &failure : failures) {
        // Such a name on a full disk fails for the disk's fullness.
        if (failure.reason == QLatin1String("Invalid argument") || (windowsRefuses(failure.name) && !noRoom(failure)))
            return causedBy(Kind::NameDiskCannotStore, failure);
    }

    const bool noSpace = said(c.run, QLatin1String("write error (disk full?)"))
        || std::any_of(failures.begin(), failures.end(), noRoom);
    if (!noSpace && !failures.isEmpty())
        return causedBy(Kind::CannotCreate, failures.constFirst());

    if (std::any_of(failures.begin(), failures.end(),
            [](const CreateFailure &failure) { return failure.reason == QLatin1String("Disk quota exceeded"); }))
        return c.cause(Kind::QuotaUsed);

    // The figures as the player gets them once the caller has removed what
    // the failed run wrote.
    const DiskFigures disk = diskFiguresAfter(c.location, c.staging);
    const DiskSpace &space = disk.space;
    const qint64 free = space.known ? space.bytesFree + disk.givenBack.bytes : -1;
    const qint64 filesFree = space.filesFree + disk.givenBack.entries;
    const Footprint needed = c.directory.readable() ? footprintOf(c.directory, space.blockSize) : Footprint { -1, -1 };
    const auto figured = [&](Kind kind) {
        UnzipCause cause = c.cause(kind);
        if (!disk.mountPoint.isEmpty())
            cause.where = QStringLiteral("%1 (mounted at %2)").arg(c.location, disk.mountPoint);
        cause.needed = needed.bytes;
        cause.entries = needed.entries;
        cause.declared = c.directory.declaredSize();
        cause.blockSize = space.blockSize;
        cause.bytesFree = free;
        cause.filesFree = filesFree;
        cause.filesCounted = space.filesTotal > 0;
        return cause;
    };
    // A sound archive's files hold no more than it declares for them: this
    // one grew past that until the disk was full, as a pack built to fill
    // a disk does, and would fill any other disk too.
    if (c.directory.readable() && disk.givenBack.fileBytes > c.directory.declaredSize()) {
        UnzipCause cause = figured(Kind::LargerThanDeclared);
        cause.bytes = disk.givenBack.fileBytes;
        return cause;
    }
    if (space.known && space.filesTotal > 0 && needed.entries > filesFree)
        return figured(Kind::OutOfInodes);
    if (needed.bytes >= 0 && free >= 0 && needed.bytes > free)
        return figured(Kind::Full);
    if (needed.bytes >= 0 && free >= 0) {
        // The session may limit the size of a file, and unzip inherits it:
        // a file past the limit stops unzip however much the disk spares.
        quint64 largest = 0;
        for (const ArchiveEntry &entry : c.directory.entries)
            largest = std::max(largest, entry.size);
        if (disk.fileSizeLimit && largest > *disk.fileSizeLimit) {
            UnzipCause cause = figured(Kind::FileTooLarge);
            cause.bytes = qint64(largest);
            cause.limit = qint64(*disk.fileSizeLimit);
            return cause;
        }
        // What a file system keeps beside the files (folders' indexes, the
        // extents of large files, its journal's reserve) is guessed, not
        // known: a disk with less to spare than that was full, whatever the
        // guess says.
        if (free - needed.bytes < std::max(needed.bytes / 50, 64 * space.blockSize))
            return figured(Kind::NearlyFull);
        return figured(Kind::TookForFull);
    }
    return figured(Kind::FullUnknown);
}

// unzip builds each path it writes whole, the "-d" folder's included, in a
// buffer as long as the longest path Linux takes (4096 bytes with its end):
// a folder that does not fit stops it ("checkdir error:  path too long:
// PATH", exit 2); a file name that does not fit is cut, and the file written
// under the cut name ("checkdir warning:  path too long; truncating" over the
// entry and where it went, exit 0 or 1); an entry's name longer than that is
// cut as it is read ("filename too long--truncating.").
std::optional<UnzipCause> pathTooLong(const Context &c)
{
    static const QLatin1String cutName("checkdir warning:  path too long; truncating");
    static const QLatin1String refusedFolder("checkdir error:  path too long: ");
    // What unzip names: the entry, or as much of its path as it could build.
    QString named;
    qsizetype index = -1;
    if (firstAfter(c.run, cutName, &index)) {
        if (index + 1 < c.run.messages.size())
            named = messageText(c.run.messages.at(index + 1)).trimmed();
    } else if (const auto folder = firstAfter(c.run, refusedFolder)) {
        named = entryName(c.staging, *folder);
    } else if (c.run.cutPaths == 0) {
        return std::nullopt;
    }
    // The listing holds the whole name, up to the 4095 bytes unzip reads of it.
    QString entry = named;
    for (const ArchiveEntry &listed : c.directory.entries) {
        const QString name = QString::fromLocal8Bit(slashedName(listed));
        if (name.startsWith(named) && bytesOf(name) > bytesOf(entry))
            entry = name;
    }
    if (entry.isEmpty())
        return std::nullopt;

    // Linux takes 4095 bytes and the end of a path: the Minecraft folder, the
    // staging folder in it, a slash and the entry.
    const QString &folder = c.staging;
    const int staging = folder.startsWith(c.location) ? bytesOf(folder) - bytesOf(c.location)
                                                      : bytesOf(QFileInfo(folder).fileName()) + 1;
    UnzipCause cause = c.cause(Kind::PathTooLong);
    cause.name = entry;
    cause.bytes = bytesOf(entry);
    cause.room = 4095 - cause.bytes - 1 - staging;
    cause.locationBytes = bytesOf(c.location);
    return cause;
}

// The path unzip writes an entry to, as far as it changes the name on its
// own: it leaves out control characters and "", "." and ".." folders (so
// "./a.jar", "x//a.jar" and "a.jar" are one file), and a file's version
// number (";1"); a file named "." or ".." it writes as "_" or "__".
QString writtenName(const ArchiveEntry &entry)
{
    QByteArray kept;
    for (const char c : slashedName(entry)) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte != 0x7f && byte != 0xff)
            kept.append(c);
    }
    QByteArrayList components = kept.split('/');
    QByteArray last = withoutVersionNumber(components.takeLast());
    if (last == "." || last == "..")
        last.fill('_');
    components.removeIf([](const QByteArray &folder) { return folder.isEmpty() || folder == "." || folder == ".."; });
    components.append(last);
    return QString::fromLocal8Bit(components.join('/'));
}

UnzipCause replacePrompt(const Context &c, const QString &path)
{
    const QString name = entryName(c.staging, path);
    QStringList same;
    QStringList caseOnly;
    for (const ArchiveEntry &entry : c.directory.entries) {
        // As unzip names them: a pack made on Windows holds "libs\x.jar",
        // one made by a script "./x.jar".
        const QString listed = writtenName(entry);
        if (listed == name)
            same.append(listed);
        else if (listed.compare(name, Qt::CaseInsensitive) == 0)
            caseOnly.append(listed);
    }
    // unzip takes the name of the entry before for an entry without one.
    if (same.size() < 2 && caseOnly.isEmpty()
        && std::any_of(c.directory.entries.cbegin(), c.directory.entries.cend(),
            [](const ArchiveEntry &entry) { return entry.name.isEmpty(); }))
        return c.cause(Kind::Damaged);
    if (same.size() < 2 && !caseOnly.isEmpty()) {
        UnzipCause cause = c.cause(Kind::CaseOnly);
        cause.names = QStringList { name } + caseOnly;
        return cause;
    }
    // A folder made for the entries below it, then a file or a link of its
    // name: the other order fails at the folder instead of asking.
    const QString below = name + QLatin1Char('/');
    const bool folderToo = std::any_of(c.directory.entries.cbegin(), c.directory.entries.cend(),
        [&below](const ArchiveEntry &entry) { return writtenName(entry).startsWith(below); });
    UnzipCause cause = c.cause(same.size() >= 2 ? Kind::Duplicate : folderToo ? Kind::FileAndFolder : Kind::SameFile);
    cause.name = name;
    return cause;
}

UnzipCause warnings(const Context &c)
{
    if (auto tooLong = pathTooLong(c))
        return *tooLong;
    if (const auto prompt = firstAfter(c.run, QLatin1String("replace "))) {
        const qsizetype end = prompt->lastIndexOf(QLatin1String("? [y]es"));
        if (end >= 0)
            return replacePrompt(c, prompt->left(end));
    }
    QStringList outside;
    for (const QByteArray &raw : c.run.messages) {
        const QString line = messageText(raw);
        // unzip's own warnings for a name that climbs out of the folder, in
        // its words, which must match as it prints them.
        static const QRegularExpression escape(
            QStringLiteral("^warning:  (?:skipped \"\\.\\./\" path component\\(s\\) in|stripped absolute path spec "
                           "from) (.*)$"));
        const QRegularExpressionMatch match = escape.match(line);
        if (match.hasMatch() && outside.size() < 3)
            outside.append(match.captured(1));
    }
    if (!outside.isEmpty()) {
        UnzipCause cause = c.cause(Kind::Outside);
        cause.names = outside;
        return cause;
    }
    if (said(c.run, QLatin1String("zipfile is empty")))
        return c.cause(Kind::EmptyZip);
    if (askedForPassword(c.run))
        return c.cause(Kind::SomeEncrypted);
    if (said(c.run, QLatin1String("extra bytes at beginning or within zipfile")))
        return c.cause(Kind::ExtraBytes);
    return c.cause(Kind::Warnings);
}

UnzipCause method(const Context &c)
{
    static const QRegularExpression skipped(QStringLiteral("^\\s*skipping: (.*?)\\s{2,}\\S"));
    UnzipCause cause = c.cause(Kind::Method);
    for (const QByteArray &raw : c.run.messages) {
        const QRegularExpressionMatch match = skipped.match(messageText(raw));
        if (match.hasMatch()) {
            cause.name = match.captured(1);
            break;
        }
    }
    if (!cause.name.isEmpty()) {
        for (const ArchiveEntry &entry : c.directory.entries) {
            if (messageText(entry.name) == cause.name) {
                cause.method = entry.method;
                cause.encrypted = entry.encrypted;
                break;
            }
        }
    }
    return cause;
}

// The kind of archive or compressed file a start marks, in words; empty for
// none known. Packs are sometimes published as these instead of a ZIP.
QString otherFormat(const QByteArray &start)
{
    static const QList<std::pair<QByteArray, const char *>> marks {
        { QByteArrayLiteral("7z\xBC\xAF\x27\x1C"), "a 7-Zip archive" },
        { QByteArrayLiteral("Rar!\x1A\x07"), "a RAR archive" },
        { QByteArrayLiteral("\x1F\x8B"), "a gzip-compressed file (as a .tar.gz is)" },
        { QByteArrayLiteral("\xFD"
                            "7zXZ\x00"),
            "an XZ-compressed file (as a .tar.xz is)" },
        { QByteArrayLiteral("BZh"), "a bzip2-compressed file (as a .tar.bz2 is)" },
        { QByteArrayLiteral("\x28\xB5\x2F\xFD"), "a Zstandard-compressed file (as a .tar.zst is)" },
    };
    for (const auto &[mark, words] : marks) {
        if (start.startsWith(mark))
            return QLatin1String(words);
    }
    if (start.mid(257, 5) == "ustar")
        return QStringLiteral("a tar archive");
    return {};
}

// What the file is, from what the directory's reader found at its start.
UnzipCause notAZip(const Context &c)
{
    const ArchiveFileStart &file = c.directory.start;
    if (said(c.run, QLatin1String("cannot find or open")) || !file.opened) {
        UnzipCause cause = c.cause(Kind::NotOpened);
        // unzip gives no reason: what stops the archive's opening now tells
        // a file gone from a disk that failed under it.
        const FileDescriptor archive(
            ::open(QFile::encodeName(c.archivePath).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        if (!archive.isOpen())
            cause.reason = QString::fromLocal8Bit(std::strerror(errno));
        return cause;
    }
    const QByteArray start = file.bytes.trimmed().toLower();
    UnzipCause cause = c.cause(Kind::NotAZip);
    cause.bytes = file.size;
    cause.reason = otherFormat(file.bytes);
    if (file.size == 0)
        cause.kind = Kind::EmptyFile;
    else if (start.startsWith('<') || start.contains("<html"))
        cause.kind = Kind::WebPage;
    // zip -s marks the first of its parts so. A pack it wrote in one part
    // starts so too, but holds its directory: without one, this is the
    // first of several.
    else if (file.bytes.startsWith(QByteArrayLiteral("PK\x07\x08PK\x03\x04")))
        cause.kind = Kind::SplitPart;
    else if (start.startsWith("pk"))
        cause.kind = Kind::Truncated;
    return cause;
}

UnzipCause formatError(const Context &c)
{
    if (auto tooLong = pathTooLong(c))
        return *tooLong;
    qsizetype index = -1;
    if (const auto folder = firstAfter(c.run, QLatin1String("cannot create extraction directory: "), &index)) {
        UnzipCause cause = c.cause(Kind::NoExtractionFolder);
        cause.name = *folder;
        cause.reason = reasonAfter(c.run, index);
        return cause;
    }
    if (const auto conflict = firstAfter(c.run, QLatin1String("checkdir error:  "))) {
        static const QRegularExpression notDirectory(QStringLiteral("^(.*) exists but is not directory"));
        const QRegularExpressionMatch match = notDirectory.match(*conflict);
        if (match.hasMatch()) {
            UnzipCause cause = c.cause(Kind::FileAndFolder);
            cause.name = entryName(c.staging, match.captured(1));
            return cause;
        }
        // A folder the disk would not make ("checkdir error:  cannot create
        // FOLDER" over the system's reason) stops unzip as a fault in the
        // archive would, where a file of that name is a write error: the
        // same disk's refusal either way, and the archive is sound.
        if (conflict->startsWith(QLatin1String("cannot create ")))
            return diskProblem(c);
    }
    // zip -s writes the directory into the last of its parts and counts
    // every offset from the start of the part that holds it: unzip given
    // that part alone finds none of the files there. Parts joined by hand
    // put bytes before the first one, which unzip tells of as well.
    if (said(c.run, QLatin1String("last disk of a multi-part archive"))
        && !said(c.run, QLatin1String("extra bytes at beginning or within zipfile")))
        return c.cause(Kind::SplitPart);
    if (said(c.run, QLatin1String("bad CRC")) || said(c.run, QLatin1String("invalid compressed data")))
        return c.cause(Kind::BadCrc);
    return c.cause(Kind::Damaged);
}

UnzipCause causeOf(const Context &c)
{
    const UnzipRun &run = c.run;
    if (!run.started)
        return notStarted(c);
    if (run.exitStatus == QProcess::CrashExit)
        return crash(c);

    switch (run.exitCode) {
    case 0: // unzip cut a path that was too long and went on
        if (auto tooLong = pathTooLong(c))
            return *tooLong;
        return c.cause(Kind::Unconfirmed);
    case 1:
        return warnings(c);
    case 12: // Debian's unzip: entries that overlap, the mark of a zip bomb
        return c.cause(Kind::Overlap);
    case 2:
    case 3:
        if (said(run, QLatin1String("overlapped components")))
            return c.cause(Kind::Overlap);
        return formatError(c);
    case 5: // a password it could not ask for, or memory
        if (askedForPassword(run))
            return c.cause(Kind::Encrypted);
        return c.cause(Kind::OutOfMemory);
    case 4:
    case 6:
    case 7:
        return c.cause(Kind::OutOfMemory);
    case 82:
        return c.cause(Kind::Encrypted);
    case 51:
        return c.cause(Kind::CutShort);
    case 9:
        return notAZip(c);
    case 10:
        return c.cause(Kind::BadOptions);
    case 11:
        return c.cause(Kind::NoneFound);
    case 50:
        return diskProblem(c);
    case 80:
        return c.cause(Kind::Interrupted);
    case 81:
        return method(c);
    default:
        return c.cause(Kind::ExitCode);
    }
}

} // namespace

UnzipCause diagnose(const Extraction &extraction, const ArchiveDirectory &directory, const QString &location)
{
    // The parts' tree is kept only when it holds: no run to judge.
    static const UnzipRun none;
    const UnzipRun &run = extraction.run ? *extraction.run : none;
    const Context context { run, directory, extraction.archivePath, extraction.stagingPath, location };
    if (!extraction.run) {
        UnzipCause cause = context.cause(Kind::Unconfirmed);
        return cause;
    }
    return causeOf(context);
}
