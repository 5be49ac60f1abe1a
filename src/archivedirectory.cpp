#include "archivedirectory.h"

#include "filedescriptor.h"

#include <QFile>
#include <QFileInfo>

#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct Discard
{
    void operator()(zip_t *archive) const
    {
        // Read only: nothing to write back, so nothing to close with.
        zip_discard(archive);
    }
};

QString errorText(zip_error_t *error)
{
    return QString::fromLocal8Bit(zip_error_strerror(error));
}

QString errorText(int code)
{
    zip_error_t error;
    // Takes errno for the codes that carry a system error: call it at once.
    zip_error_init_with_code(&error, code);
    const QString text = errorText(&error);
    zip_error_fini(&error);
    return text;
}

bool beyondAscii(const QByteArray &name)
{
    return std::any_of(name.cbegin(), name.cend(), [](char c) { return c & 0x80; });
}

// Hosts whose archivers write "\" between folders: FAT (DOS, Windows), HPFS
// (OS/2), NTFS and VFAT.
bool separatesWithBackslash(int host)
{
    return host == ZIP_OPSYS_DOS || host == ZIP_OPSYS_OS_2 || host == ZIP_OPSYS_WINDOWS_NTFS || host == ZIP_OPSYS_VFAT;
}

ArchiveEntry::Type typeOf(const QByteArray &name, int host, quint32 unixType)
{
    if (unixType == S_IFLNK)
        return ArchiveEntry::Type::Link;
    if (unixType == S_IFDIR || name.endsWith('/') || (separatesWithBackslash(host) && name.endsWith('\\')))
        return ArchiveEntry::Type::Folder;
    if (unixType == 0 || unixType == S_IFREG)
        return ArchiveEntry::Type::File;
    return ArchiveEntry::Type::Other;
}

// What unzip 6.0 makes of an entry's attributes, its umask aside. An entry
// made on Unix has the mode stored in the upper half of the attributes. One
// made on DOS, OS/2 or Windows is readable by all, writable by all unless
// marked read-only, and searchable (executable) by all where it is marked a
// folder; one made on FAT whose upper half holds a mode whose owner part
// agrees with that, as PKZip for Unix writes, keeps that mode instead (a
// link's too: unzip then makes a link). An entry marked as the volume's
// label on FAT or HPFS is not written at all. Checked against unzip with
// archives of each kind.
std::optional<quint32> unzipModeOf(const QByteArray &name, int host, quint32 attributes)
{
    const quint32 upper = attributes >> 16;
    if (host == ZIP_OPSYS_UNIX) {
        if (upper == 0 || (upper & S_IFMT) == S_IFLNK)
            return std::nullopt;
        return upper & 0777;
    }
    if (!separatesWithBackslash(host))
        return std::nullopt;
    if ((host == ZIP_OPSYS_DOS || host == ZIP_OPSYS_OS_2) && (attributes & 0x08) != 0)
        return std::nullopt;
    const bool folder = (attributes & 0x10) != 0 || name.endsWith('/');
    const quint32 bits = ((attributes & 0x01) != 0 ? 0 : 2) | (folder ? 1 : 0);
    if (host == ZIP_OPSYS_DOS && (upper & 0700) == (0400 | bits << 6)) {
        if ((upper & S_IFMT) == S_IFLNK)
            return std::nullopt;
        return upper & 0777;
    }
    return 0444 | bits << 6 | bits << 3 | bits;
}

ArchiveEntry entryAt(zip_t *archive, zip_uint64_t index, QString *error)
{
    ArchiveEntry entry;
    const char *raw = zip_get_name(archive, index, ZIP_FL_ENC_RAW);
    if (!raw) {
        *error = errorText(zip_get_error(archive));
        return entry;
    }
    entry.name = QByteArray(raw);
    // libzip keeps general-purpose bit 11 to itself. What it does show: read
    // strictly, a name that is not marked as UTF-8 is taken as code page 437
    // and converted, which changes every byte beyond ASCII; a marked name
    // comes back as stored.
    if (beyondAscii(entry.name)) {
        const char *strict = zip_get_name(archive, index, ZIP_FL_ENC_STRICT);
        entry.utf8 = strict && entry.name == strict;
    }

    zip_uint8_t host = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive, index, 0, &host, &attributes) != 0) {
        *error = errorText(zip_get_error(archive));
        return entry;
    }
    entry.host = host;
    // Some Unix archivers leave the upper half empty: no mode at all, not 0000.
    const quint32 unixMode = host == ZIP_OPSYS_UNIX ? attributes >> 16 : 0;
    if (unixMode != 0)
        entry.mode = unixMode & 07777;
    entry.type = typeOf(entry.name, host, unixMode & S_IFMT);
    entry.unzipMode = unzipModeOf(entry.name, host, attributes);
    entry.label
        = (host == ZIP_OPSYS_DOS || host == ZIP_OPSYS_OS_2 || host == ZIP_OPSYS_MVS) && (attributes & 0x08) != 0;

    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive, index, 0, &stat) != 0) {
        *error = errorText(zip_get_error(archive));
        return entry;
    }
    if (stat.valid & ZIP_STAT_SIZE)
        entry.size = stat.size;
    if (stat.valid & ZIP_STAT_COMP_SIZE)
        entry.compressedSize = stat.comp_size;
    if (stat.valid & ZIP_STAT_COMP_METHOD)
        entry.method = stat.comp_method;
    if (stat.valid & ZIP_STAT_ENCRYPTION_METHOD) {
        entry.encrypted = stat.encryption_method != ZIP_EM_NONE;
        // libzip reports the method inside WinZip's AES layer; the archive
        // stores 99, and that is what unzip stops at.
        if (stat.encryption_method == ZIP_EM_AES_128 || stat.encryption_method == ZIP_EM_AES_192
            || stat.encryption_method == ZIP_EM_AES_256)
            entry.method = 99;
    }
    return entry;
}

// The records that place the entries in the file, as the format fixes them.
constexpr quint64 LocalHeaderSignature = 0x04034b50;
constexpr quint64 CentralHeaderSignature = 0x02014b50;
constexpr quint64 EndSignature = 0x06054b50;
constexpr quint64 Zip64EndSignature = 0x06064b50;
constexpr quint64 Zip64LocatorSignature = 0x07064b50;
constexpr quint64 LocalHeaderSize = 30;
constexpr qsizetype CentralHeaderSize = 46;
constexpr quint64 EndSize = 22;
constexpr quint64 Zip64EndSize = 56;
constexpr quint64 Zip64LocatorSize = 20;
constexpr quint64 MaxCommentSize = 0xFFFF;
// What a 32-bit field holds where the Zip64 extra field has the value.
constexpr quint64 SeeZip64 = 0xFFFFFFFF;

quint64 little(const char *at, int bytes)
{
    quint64 value = 0;
    for (int i = bytes - 1; i >= 0; --i)
        value = (value << 8) | static_cast<unsigned char>(at[i]);
    return value;
}

// The archive opened a second time, read at given offsets only: libzip
// keeps the local headers' offsets to itself.
class ArchiveFile
{
public:
    explicit ArchiveFile(const QString &path)
        : fd(::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC))
    {
        struct stat status
        {
        };
        if (!fd.isOpen())
            error = errno;
        else if (::fstat(fd.get(), &status) != 0)
            error = errno;
        else
            length = quint64(status.st_size);
    }

    int error = 0;
    quint64 length = 0;

    // Exactly size bytes at offset, all within the file; false otherwise.
    [[nodiscard]] bool read(quint64 offset, quint64 size, QByteArray &into)
    {
        if (error || offset > length || size > length - offset)
            return false;
        into.resize(qsizetype(size));
        quint64 done = 0;
        while (done < size) {
            const ssize_t got = ::pread(fd.get(), into.data() + done, size_t(size - done), off_t(offset + done));
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0) {
                error = got < 0 ? errno : EIO;
                return false;
            }
            done += quint64(got);
        }
        return true;
    }

    // The same for a few bytes, read from a block that holds what follows
    // too: in a pack of many small files the next entry's header is near.
    [[nodiscard]] bool readNear(quint64 offset, quint64 size, QByteArray &into)
    {
        if (offset < blockStart || offset - blockStart > quint64(block.size())
            || size > quint64(block.size()) - (offset - blockStart)) {
            if (offset > length || size > length - offset)
                return false;
            if (!read(offset, std::max(size, std::min<quint64>(BlockSize, length - offset)), block)) {
                block.clear();
                return false;
            }
            blockStart = offset;
        }
        into = block.mid(qsizetype(offset - blockStart), qsizetype(size));
        return true;
    }

private:
    static constexpr quint64 BlockSize = 8192;
    FileDescriptor fd;
    QByteArray block;
    quint64 blockStart = 0;
};

struct CentralDirectory
{
    quint64 offset = 0;
    quint64 size = 0;
    quint64 count = 0;
};

// The central directory that libzip read: the one end record in the last
// 64 KiB of the file that counts as many entries and whose directory lies
// before it; Zip64's figures where the classic record says to look there.
// Empty when found; otherwise why not. A comment may hold the bytes of a
// second such record and of a directory it points to: unzip takes the record
// nearest the end, libzip may take the other, and each then reads other
// data under the same names. So a second record that could be the directory's
// is a doubt. Others are not: a jar stored as it is ends in an end record of
// its own, which counts the jar's entries.
QString findCentralDirectory(ArchiveFile &file, quint64 count, CentralDirectory &central)
{
    const quint64 tailSize = std::min(file.length, EndSize + MaxCommentSize);
    const quint64 tailStart = file.length - tailSize;
    QByteArray tail;
    if (tailSize < EndSize || !file.read(tailStart, tailSize, tail))
        return QStringLiteral("the end of the archive cannot be read again");
    std::optional<CentralDirectory> chosen;
    for (qsizetype at = qsizetype(tailSize - EndSize); at >= 0; --at) {
        const char *const end = tail.constData() + at;
        if (little(end, 4) != EndSignature)
            continue;
        const quint64 endAt = tailStart + quint64(at);
        CentralDirectory found { little(end + 16, 4), little(end + 12, 4), little(end + 10, 2) };
        quint64 before = endAt; // where the directory has to end
        QByteArray locator, zip64;
        if ((found.offset == SeeZip64 || found.size == SeeZip64 || found.count == 0xFFFF) && endAt >= Zip64LocatorSize
            && file.read(endAt - Zip64LocatorSize, Zip64LocatorSize, locator)
            && little(locator.constData(), 4) == Zip64LocatorSignature) {
            const quint64 zip64At = little(locator.constData() + 8, 8);
            const quint64 locatorAt = endAt - Zip64LocatorSize;
            if (zip64At <= locatorAt && Zip64EndSize <= locatorAt - zip64At && file.read(zip64At, Zip64EndSize, zip64)
                && little(zip64.constData(), 4) == Zip64EndSignature) {
                found = { little(zip64.constData() + 48, 8), little(zip64.constData() + 40, 8),
                    little(zip64.constData() + 32, 8) };
                before = zip64At;
            }
        }
        if (found.count == count && found.offset <= before && found.size <= before - found.offset) {
            if (chosen)
                return QStringLiteral("the end of the archive holds more than one end record");
            chosen = found;
        }
    }
    if (!chosen)
        return QStringLiteral("no end record counts the entries that libzip read");
    central = *chosen;
    return {};
}

// Puts the Zip64 extra field's figures in place of the 32-bit fields that
// point there; the field holds them in this order, and only those.
bool widenFromZip64(const char *extra, qsizetype length, quint64 &size, quint64 &compressed, quint64 &offset)
{
    if (size != SeeZip64 && compressed != SeeZip64 && offset != SeeZip64)
        return true;
    for (qsizetype at = 0; length - at >= 4;) {
        const quint64 id = little(extra + at, 2);
        const qsizetype fieldLength = qsizetype(little(extra + at + 2, 2));
        if (fieldLength > length - at - 4)
            return false;
        if (id == 0x0001) {
            const char *value = extra + at + 4;
            qsizetype left = fieldLength;
            for (quint64 *field : { &size, &compressed, &offset }) {
                if (*field != SeeZip64)
                    continue;
                if (left < 8)
                    return false;
                *field = little(value, 8);
                value += 8;
                left -= 8;
            }
            return true;
        }
        at += 4 + fieldLength;
    }
    return false;
}

// Whether the local header (its name, flags, method, and CRC-32 and sizes
// where it holds them) says what the central record does: unzip reads an
// entry by its local header, and checks its bytes against that CRC-32.
bool localAgrees(const char *central, const char *local, quint64 size, quint64 compressed)
{
    const qsizetype nameLength = qsizetype(little(central + 28, 2));
    if (qsizetype(little(local + 26, 2)) != nameLength
        || std::memcmp(central + CentralHeaderSize, local + LocalHeaderSize, size_t(nameLength)) != 0)
        return false;
    const quint64 flags = little(local + 6, 2);
    if ((flags & 1) != (little(central + 8, 2) & 1) || little(local + 8, 2) != little(central + 10, 2))
        return false;
    // With a data descriptor unzip takes these from the central record.
    if (flags & 8)
        return true;
    return little(local + 14, 4) == little(central + 16, 4) && little(local + 18, 4) == compressed
        && little(local + 22, 4) == size;
}

// The time unzip gives a file from its local header: the Unix time field
// ("UT") where the header has one with the modification time, else the DOS
// time and date in the local time zone. The NTFS times that archivers on
// Windows add are read by unzip on Windows only. A header with a field from
// which unzip may read a time otherwise (older Unix fields, and any not
// named here), or with a time unzip would not keep as it stands, has none
// that can be told in advance.
std::optional<qint64> modifiedTime(const char *header, qsizetype nameLength, qsizetype extraLength)
{
    const char *extra = header + LocalHeaderSize + nameLength;
    std::optional<qint64> unixTime;
    bool seenUnixTime = false;
    for (qsizetype at = 0; at < extraLength;) {
        if (extraLength - at < 4)
            return std::nullopt;
        const quint64 id = little(extra + at, 2);
        const qsizetype length = qsizetype(little(extra + at + 2, 2));
        if (length > extraLength - at - 4)
            return std::nullopt;
        const char *value = extra + at + 4;
        switch (id) {
        case 0x0001: // Zip64 sizes
        case 0x000a: // NTFS times
        case 0x7875: // owner ("ux"), no times
        case 0xcafe: // a jar's marker, empty
            break;
        case 0x5455: // extended timestamp ("UT")
            if (seenUnixTime || length < 1)
                return std::nullopt;
            seenUnixTime = true;
            if ((value[0] & 1) != 0) {
                if (length < 5)
                    return std::nullopt;
                const quint64 seconds = little(value + 1, 4);
                // unzip reads the upper half of the range as before 1970 or
                // after 2038 by the DOS date: not told in advance.
                if (seconds >= 0x80000000u)
                    return std::nullopt;
                unixTime = qint64(seconds);
            }
            break;
        default:
            return std::nullopt;
        }
        at += 4 + length;
    }
    if (unixTime)
        return unixTime;

    const unsigned time = unsigned(little(header + 10, 2));
    const unsigned date = unsigned(little(header + 12, 2));
    struct tm local
    {
    };
    local.tm_year = int(date >> 9) + 80;
    local.tm_mon = int((date >> 5) & 15) - 1;
    local.tm_mday = int(date & 31);
    local.tm_hour = int(time >> 11);
    local.tm_min = int((time >> 5) & 63);
    local.tm_sec = int(time & 31) * 2;
    local.tm_isdst = -1;
    // A field out of its range would be carried over otherwise than unzip
    // carries it.
    if (local.tm_mon < 0 || local.tm_mon > 11 || local.tm_mday < 1 || local.tm_hour > 23 || local.tm_min > 59
        || local.tm_sec > 59)
        return std::nullopt;
    struct tm asUtc = local;
    const struct tm asked = local;
    const time_t seconds = std::mktime(&local);
    // Nor one that does not exist in this zone (the hour skipped for summer
    // time), or that mktime moved.
    if (seconds == time_t(-1) || local.tm_mday != asked.tm_mday || local.tm_hour != asked.tm_hour
        || local.tm_min != asked.tm_min)
        return std::nullopt;
    // unzip does not ask mktime: it reads the time in the zone's standard
    // offset and takes an hour off where that falls in summer time, which
    // is another time where summer time is not one hour ahead or the
    // zone's offset has changed over the years. Told in advance only
    // where both agree.
    ::tzset();
    time_t unzipTime = ::timegm(&asUtc) + ::timezone;
    struct tm there
    {
    };
    if (::localtime_r(&unzipTime, &there) && there.tm_isdst > 0)
        unzipTime -= 60 * 60;
    if (unzipTime != seconds)
        return std::nullopt;
    return qint64(seconds);
}

// Gives each entry its offset and stored size, from the central directory
// read again as libzip found it and from each entry's local header, every
// read bounded by the file. Empty when every entry is placed; otherwise why
// not.
QString placeEntries(const QString &archivePath, ArchiveDirectory &directory)
{
    ArchiveFile file(archivePath);
    if (file.error)
        return QStringLiteral("the archive cannot be opened again: ")
            + QString::fromLocal8Bit(std::strerror(file.error));
    CentralDirectory central;
    if (const QString doubt = findCentralDirectory(file, quint64(directory.entries.size()), central); !doubt.isEmpty())
        return doubt;
    QByteArray records;
    if (!file.read(central.offset, central.size, records))
        return QStringLiteral("the central directory cannot be read again");

    qsizetype at = 0;
    for (ArchiveEntry &entry : directory.entries) {
        const char *const header = records.constData() + at;
        if (records.size() - at < CentralHeaderSize || little(header, 4) != CentralHeaderSignature)
            return QStringLiteral("the central directory's record of %1 is not where libzip read it")
                .arg(quotedName(entry.name));
        quint64 compressed = little(header + 20, 4);
        quint64 size = little(header + 24, 4);
        quint64 offset = little(header + 42, 4);
        const qsizetype nameLength = qsizetype(little(header + 28, 2));
        const qsizetype extraLength = qsizetype(little(header + 30, 2));
        const qsizetype commentLength = qsizetype(little(header + 32, 2));
        if (records.size() - at - CentralHeaderSize < nameLength + extraLength + commentLength)
            return QStringLiteral("the central directory's record of %1 runs past its end").arg(quotedName(entry.name));
        if (!widenFromZip64(header + CentralHeaderSize + nameLength, extraLength, size, compressed, offset))
            return QStringLiteral("%1 lacks the Zip64 figures its record points to").arg(quotedName(entry.name));
        if (compressed != entry.compressedSize || size != entry.size)
            return QStringLiteral("the central directory's record of %1 reads otherwise than libzip read it")
                .arg(quotedName(entry.name));

        QByteArray local;
        if (!file.readNear(offset, LocalHeaderSize, local) || little(local.constData(), 4) != LocalHeaderSignature)
            return QStringLiteral("no local header where the central directory places %1").arg(quotedName(entry.name));
        const qsizetype localNameLength = qsizetype(little(local.constData() + 26, 2));
        const qsizetype localExtraLength = qsizetype(little(local.constData() + 28, 2));
        const quint64 headerSize = LocalHeaderSize + quint64(localNameLength) + quint64(localExtraLength);
        if (headerSize > file.length - offset || compressed > file.length - offset - headerSize)
            return QStringLiteral("the data of %1 would run past the end of the file").arg(quotedName(entry.name));
        if (file.readNear(offset, headerSize, local)) {
            entry.localAgrees = localAgrees(header, local.constData(), size, compressed);
            entry.modified = modifiedTime(local.constData(), localNameLength, localExtraLength);
        }
        entry.offset = offset;
        entry.storedSize = headerSize + compressed;
        at += CentralHeaderSize + nameLength + extraLength + commentLength;
    }
    directory.directoryOffset = central.offset;
    return {};
}

} // namespace

qint64 ArchiveDirectory::declaredSize() const
{
    constexpr quint64 largest = quint64(std::numeric_limits<qint64>::max());
    quint64 total = 0;
    for (const ArchiveEntry &entry : entries) {
        if (entry.size >= largest - total)
            return qint64(largest);
        total += entry.size;
    }
    return qint64(total);
}

qint64 ArchiveDirectory::fileCount() const
{
    return std::count_if(entries.cbegin(), entries.cend(),
        [](const ArchiveEntry &entry) { return entry.type == ArchiveEntry::Type::File && !entry.label; });
}

// A name as long as unzip allows would bury the sentence around it.
QString shownName(const QString &name)
{
    return name.size() > 100 ? name.left(60) + QStringLiteral("…") + name.right(30) : name;
}

QString quotedName(const QByteArray &name)
{
    return QLatin1Char('"') + shownName(QString::fromUtf8(name)) + QLatin1Char('"');
}

QByteArray withoutVersionNumber(const QByteArray &fileName)
{
    const qsizetype semicolon = fileName.lastIndexOf(';');
    if (semicolon < 0 || !std::all_of(fileName.cbegin() + semicolon + 1, fileName.cend(), [](char c) {
            return c >= '0' && c <= '9';
        }))
        return fileName;
    return fileName.left(semicolon);
}

QByteArray slashedName(const ArchiveEntry &entry)
{
    if (!separatesWithBackslash(entry.host))
        return entry.name;
    QByteArray name = entry.name;
    return name.replace('\\', '/');
}

namespace {

ArchiveFileStart startOf(const QString &archivePath)
{
    ArchiveFileStart start;
    QFile file(archivePath);
    start.opened = file.open(QIODevice::ReadOnly);
    if (start.opened) {
        start.size = file.size();
        start.bytes = file.read(512);
    }
    return start;
}

ArchiveDirectory readDirectory(const QString &archivePath)
{
    ArchiveDirectory directory;
    // Some versions of libzip take an empty file for an archive without
    // entries; unzip does not, nor does the installer.
    const QFileInfo file(archivePath);
    if (file.isFile() && file.size() == 0) {
        directory.error = errorText(ZIP_ER_NOZIP);
        return directory;
    }

    int code = ZIP_ER_OK;
    const std::unique_ptr<zip_t, Discard> archive(
        zip_open(QFile::encodeName(archivePath).constData(), ZIP_RDONLY, &code));
    if (!archive) {
        directory.error = errorText(code);
        return directory;
    }
    const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    if (count < 0) {
        directory.error = errorText(zip_get_error(archive.get()));
        return directory;
    }
    int commentLength = 0;
    if (const char *comment = zip_get_archive_comment(archive.get(), &commentLength, ZIP_FL_ENC_RAW))
        directory.comment = QByteArray(comment, commentLength);
    directory.entries.reserve(qsizetype(count));
    for (zip_int64_t index = 0; index < count; ++index) {
        directory.entries.append(entryAt(archive.get(), zip_uint64_t(index), &directory.error));
        if (!directory.error.isEmpty()) {
            directory.entries.clear();
            return directory;
        }
    }
    directory.unplaced = placeEntries(archivePath, directory);
    if (!directory.unplaced.isEmpty()) {
        for (ArchiveEntry &entry : directory.entries)
            entry.offset = entry.storedSize = 0;
        directory.directoryOffset = 0;
    }
    return directory;
}

} // namespace

ArchiveDirectory readArchiveDirectory(const QString &archivePath)
{
    ArchiveDirectory directory = readDirectory(archivePath);
    directory.start = startOf(archivePath);
    return directory;
}
