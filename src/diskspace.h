#pragma once

#include <QString>

#include <optional>

#include <sys/types.h>

struct ArchiveDirectory;

// What the kernel says of the file system that holds a folder, asked of the
// folder itself (statvfs): the mount table may not list it (a chroot), and a
// link may lead to another disk. Climbs to the nearest folder that exists.
struct DiskSpace
{
    bool known = false;
    qint64 bytesFree = 0; // for an ordinary user
    qint64 blockSize = 0;
    qint64 filesFree = 0;
    qint64 filesTotal = 0; // 0 where the file system has no fixed number of inodes
};
DiskSpace diskSpaceAt(const QString &folder);

// What a pack takes once extracted on a disk: its files rounded up to whole
// blocks, a block for each folder, and one inode for each entry.
struct Footprint
{
    qint64 bytes = 0;
    qint64 entries = 0;
};
Footprint footprintOf(const ArchiveDirectory &directory, qint64 blockSize);

// The uncompressed size the archive declares, from its directory; -1 when
// that cannot be read (the caller lets the extraction decide then).
qint64 declaredUncompressedSize(const QString &archivePath);

// The nearest folder at or above a path that exists: where the figures of a
// folder not made yet are read.
QString existingAncestor(const QString &path);

// The disk a folder is on: links followed, as unzip follows them.
std::optional<dev_t> deviceOf(const QString &path);

// Where the file system that holds a folder is mounted: the highest folder
// above it on the same device. Empty for the root's own.
QString mountPointOf(const QString &folder);

// What a tree takes on one disk, links not followed and other file systems
// not entered: bytes in whole blocks, and entries (inodes). Nothing for an
// empty path.
struct TreeUse
{
    qint64 bytes = 0;
    qint64 entries = 0;
};
TreeUse treeUse(const QString &path, dev_t device);
