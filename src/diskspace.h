#pragma once

#include <QString>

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
