#pragma once

// Reads a ZIP archive's central directory, once, into what every decision
// about the archive before or after unzip asks.

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

// One entry of a ZIP archive's central directory, as the archive stores it.
struct ArchiveEntry
{
    enum class Type { File, Folder, Link, Other };

    // The name's bytes, undecoded: a pack made on Windows may hold
    // backslashes, and names beyond ASCII in UTF-8 or in a DOS code page.
    // Where the entry carries an Info-ZIP Unicode path field that matches
    // them, the UTF-8 name from that field (unzip extracts under it too).
    QByteArray name;
    // General-purpose flag bit 11: the name is UTF-8 (also set for a name
    // from a Unicode path field). Told only for names beyond ASCII, the
    // ones it changes; an ASCII name reads false either way.
    bool utf8 = false;
    int host = 0; // high byte of "version made by": 0 FAT, 3 Unix, 6 HPFS, 10 NTFS, 19 macOS, ...
    int method = 0; // 0 stored, 8 deflate, 9 deflate64, 12 bzip2, 14 LZMA, 93 Zstandard, 99 AES, ...
    quint64 compressedSize = 0; // Zip64 sizes included
    quint64 size = 0;
    bool encrypted = false;
    // Marked as the label of a disk (attribute 0x08) by FAT, HPFS or MVS:
    // unzip skips such an entry and writes nothing for it.
    bool label = false;
    Type type = Type::File;
    // Permission bits (07777) where the archive holds Unix attributes;
    // nullopt for entries made on systems without them.
    std::optional<quint32> mode;
    // The permission bits (0777) unzip gives the file it writes, in a
    // process whose umask is 0: a Unix host's mode without its setuid,
    // setgid and sticky bits, or what unzip makes of the attributes of
    // entries made on DOS, OS/2 and Windows (see unzipModeOf); nullopt for
    // other hosts, where the entry becomes a link or no mode is stored, and
    // for a volume's label, which unzip skips.
    std::optional<quint32> unzipMode;
    // The modification time unzip gives the file it writes, in seconds since
    // 1970: the local header's Unix time field where it has one, else its
    // DOS time read in the local time zone. nullopt where the header holds
    // another field unzip may take a time from, or a time out of range.
    std::optional<qint64> modified;
    // The local header names the entry, and tells its flags, method, CRC-32
    // and sizes, as the central directory does (sizes of 4 GiB and more
    // read as disagreeing). unzip reads the entry by that header.
    bool localAgrees = false;
    // Where the file stores it: the offset of its local header, and the
    // bytes from there to the end of its compressed data (the header with
    // the name and extra field it holds itself, then the data). Both 0
    // where the directory's unplaced says why they are not known.
    quint64 offset = 0;
    quint64 storedSize = 0;
};

// The entry's name with "/" between folders, as unzip writes it: archivers
// on DOS, OS/2 and Windows hosts write "\" there, and only theirs.
[[nodiscard]] QByteArray slashedName(const ArchiveEntry &entry);
// A file's name as unzip writes it: a last ";" with nothing but digits
// after it is a version number, which it drops ("v.json;1" as "v.json").
[[nodiscard]] QByteArray withoutVersionNumber(const QByteArray &fileName);

// A name or a path as a sentence can hold it: a long one keeps its start
// and its end.
[[nodiscard]] QString shownName(const QString &name);
// A stored name so shown, in quotes, as the reasons for the one command give it.
[[nodiscard]] QString quotedName(const QByteArray &name);

// What the file holds at its start, for telling what a file that is no ZIP
// archive is instead (a web page, a cut transfer).
struct ArchiveFileStart
{
    bool opened = false;
    qint64 size = 0;
    QByteArray bytes; // at most the first 512
};

// The archive's whole directory, read in one pass. An archive that cannot
// be read has no entries and says why in error; the extraction then decides
// what the player is told.
struct ArchiveDirectory
{
    QList<ArchiveEntry> entries;
    QString error;
    // The archive's comment, as stored; unzip prints it before it extracts.
    QByteArray comment;
    // Where the central directory starts: in a sound archive every entry's
    // stored bytes lie before it, each apart from the others'.
    quint64 directoryOffset = 0;
    // Why not every entry's place in the file is known, where the archive
    // is otherwise readable: a local header missing where the directory
    // points, or a directory that reads otherwise than libzip read it.
    // Empty when every entry has its offset and stored size.
    QString unplaced;
    ArchiveFileStart start;

    bool readable() const
    {
        return error.isEmpty();
    }
    // The sum of the entries' uncompressed sizes, saturated at the largest
    // qint64 (too large for any disk).
    qint64 declaredSize() const;
    // Its files that unzip writes: not a disk's label, which it skips.
    qint64 fileCount() const;
};

[[nodiscard]] ArchiveDirectory readArchiveDirectory(const QString &archivePath);
