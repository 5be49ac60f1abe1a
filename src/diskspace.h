#pragma once

// The disk's figures, asked of the system here and nowhere else: free space
// and inodes, what a pack or a tree takes, where a file system is mounted and
// the session's limit on a file's size.

#include <QString>

#include <optional>

struct ArchiveDirectory;

// What the kernel says of the file system that holds a folder, asked of the
// folder itself (statvfs): the mount table may not list it (a chroot), and a
// link may lead to another disk. Asked of the nearest folder that exists, so
// that a folder not made yet has the figures of the disk it will be on.
// known is false where the system could not be asked: the figures are then
// zero and say nothing.
struct DiskSpace
{
    bool known = false;
    qint64 bytesFree = 0; // for an ordinary user
    qint64 blockSize = 0;
    qint64 filesFree = 0;
    qint64 filesTotal = 0; // 0 where the file system has no fixed number of inodes
};
[[nodiscard]] DiskSpace diskSpaceAt(const QString &folder);

// The blocks XFS holds beyond the end of the open file fd, where it is on
// the disk that holds folder; 0 elsewhere. XFS gives a file being written
// room ahead, about as much again as it holds, and keeps it while the file
// stays open; it takes those blocks back as the disk fills, and at the last
// close, so they are free for what is written next.
[[nodiscard]] qint64 spareBeyondEnd(int fd, const QString &folder);

// What a pack takes once extracted on a disk: its files rounded up to whole
// blocks, its folders' blocks (the one extracted into too) as their entries
// fill them, and one inode for each entry.
struct Footprint
{
    qint64 bytes = 0;
    qint64 entries = 0;
};
[[nodiscard]] Footprint footprintOf(const ArchiveDirectory &directory, qint64 blockSize);
// What a file of size bytes takes there, in whole blocks.
[[nodiscard]] qint64 fileFootprint(quint64 size, qint64 blockSize);

// What a tree takes on one disk, links not followed and other file systems
// not entered: bytes in whole blocks, and entries (inodes); and what its
// files hold, their lengths.
struct TreeUse
{
    qint64 bytes = 0;
    qint64 entries = 0;
    qint64 fileBytes = 0;
};

// The disk's figures that explain a failed extraction: those of the disk
// that holds location (at its nearest folder that exists), what the staging
// folder takes on it (given back once the caller removes it), where that
// file system is mounted (empty for the root's own), and the session's limit
// on the size of a file (RLIMIT_FSIZE; nullopt where there is none). What
// the system would not tell reads as nothing to add: space not known, no
// more given back than could be counted, no mount point, no limit.
struct DiskFigures
{
    DiskSpace space;
    TreeUse givenBack;
    QString mountPoint;
    std::optional<quint64> fileSizeLimit;
};
[[nodiscard]] DiskFigures diskFiguresAfter(const QString &location, const QString &staging);
// The session's limit on the size of a file this process and unzip write
// (RLIMIT_FSIZE); nullopt where there is none.
[[nodiscard]] std::optional<quint64> fileSizeLimit();
