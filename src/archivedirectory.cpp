#include "archivedirectory.h"

#include <QFile>
#include <QFileInfo>

#include <zip.h>

#include <algorithm>
#include <limits>
#include <memory>

#include <sys/stat.h>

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

ArchiveDirectory readArchiveDirectory(const QString &archivePath)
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
    directory.entries.reserve(qsizetype(count));
    for (zip_int64_t index = 0; index < count; ++index) {
        directory.entries.append(entryAt(archive.get(), zip_uint64_t(index), &directory.error));
        if (!directory.error.isEmpty()) {
            directory.entries.clear();
            break;
        }
    }
    return directory;
}
