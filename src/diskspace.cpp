#include "diskspace.h"

#include "archivedirectory.h"
#include "treewalk.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>

#include <algorithm>
#include <limits>

#include <linux/magic.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>

namespace {

// A folder not made yet has the figures of the disk it will be on: those of
// the nearest folder at or above it that exists.
QString existingAncestor(const QString &path)
{
    QFileInfo info(QDir::cleanPath(QDir(path).absolutePath()));
    while (!info.exists() && !info.isRoot())
        info = QFileInfo(info.absolutePath());
    return info.absoluteFilePath();
}

DiskSpace spaceOfExisting(const QString &existing)
{
    DiskSpace space;
    struct statvfs info
    {
    };
    if (::statvfs(QFile::encodeName(existing).constData(), &info) != 0)
        return space;
    space.known = true;
    space.blockSize = qint64(info.f_frsize ? info.f_frsize : info.f_bsize);
    space.bytesFree = qint64(info.f_bavail) * space.blockSize;
    space.filesFree = qint64(info.f_favail);
    space.filesTotal = qint64(info.f_files);
    return space;
}

// Where the file system that holds a folder is mounted: the nearest folder
// at or above it that the kernel calls a mount point (a btrfs subvolume's
// own device number is none). Empty for the root's own.
QString mountPointOf(const QString &folder)
{
    QString at = QFileInfo(folder).canonicalFilePath();
    while (!at.isEmpty() && at != QLatin1String("/")) {
        if (isMountPoint(QFile::encodeName(at).toStdString()))
            return at;
        at = QFileInfo(at).absolutePath();
    }
    return {};
}

class DiskUse : public TreeVisitor
{
public:
    TreeUse total;

    Next visit(const TreeEntry &entry) override
    {
        // The walk enters no mount; an overlay's files have device numbers
        // of their own, and count.
        if (entry.mounted)
            return Next::Skip;
        total.bytes += qint64(entry.blocks) * 512;
        ++total.entries;
        if (S_ISREG(entry.mode))
            total.fileBytes += qint64(entry.size);
        return Next::Enter;
    }
};

// What a tree takes on the disk given; nothing for an empty path. What the
// walk could not reach is not counted.
TreeUse treeUse(const QString &path)
{
    if (path.isEmpty())
        return {};
    DiskUse use;
    // A staging folder that cannot be opened gives nothing back.
    (void)walkTree(QFile::encodeName(path).toStdString(), use);
    return use.total;
}

// A folder's entries take room in it: ext4 gives each a record of 8 bytes
// and its name rounded up to 4, "." and ".." included. A folder that outgrows
// one block is indexed: an index block, and leaves that splits leave half
// full. A pack of many small files in a few folders needs those blocks, and
// 1 KiB blocks make them many.
qint64 folderBlocks(qint64 recordBytes, qint64 block)
{
    const qint64 bytes = recordBytes + 2 * 12;
    return bytes <= block ? 1 : 1 + (2 * bytes + block - 1) / block;
}

} // namespace

DiskSpace diskSpaceAt(const QString &folder)
{
    return spaceOfExisting(existingAncestor(folder));
}

qint64 spareBeyondEnd(int fd, const QString &folder)
{
    struct stat file
    {
    };
    struct stat place
    {
    };
    struct statfs system
    {
    };
    if (::fstat(fd, &file) != 0 || !S_ISREG(file.st_mode)
        || ::stat(QFile::encodeName(existingAncestor(folder)).constData(), &place) != 0 || place.st_dev != file.st_dev
        || ::fstatfs(fd, &system) != 0 || system.f_type != XFS_SUPER_MAGIC)
        return 0;
    // st_blocks counts 512-byte units, whatever the disk's block.
    const qint64 block = std::max<qint64>(file.st_blksize, 512);
    const qint64 used = (qint64(file.st_size) + block - 1) / block * block;
    return std::max<qint64>(0, qint64(file.st_blocks) * 512 - used);
}

qint64 fileFootprint(quint64 size, qint64 blockSize)
{
    const qint64 block = blockSize > 0 ? blockSize : 4096;
    constexpr qint64 most = std::numeric_limits<qint64>::max();
    const quint64 blocks = size / quint64(block) + (size % quint64(block) ? 1 : 0);
    return blocks > quint64(most / block) ? most : qint64(blocks) * block;
}

Footprint footprintOf(const ArchiveDirectory &directory, qint64 blockSize)
{
    const qint64 block = blockSize > 0 ? blockSize : 4096;
    constexpr qint64 most = std::numeric_limits<qint64>::max();
    const auto add = [](qint64 total, qint64 bytes) { return bytes > most - total ? most : total + bytes; };
    Footprint footprint;
    // Each folder, the one extracted into ("") too, with the bytes of its
    // entries' records; unzip makes the folders that only names imply, too.
    QHash<QByteArray, qint64> folders { { QByteArray(), 0 } };
    const auto enter = [&folders](const QByteArray &path) {
        const qsizetype slash = path.lastIndexOf('/');
        const qint64 name = path.size() - (slash + 1);
        folders[slash < 0 ? QByteArray() : path.left(slash)] += 8 + (name + 3) / 4 * 4;
    };
    for (const ArchiveEntry &entry : directory.entries) {
        QByteArray name = slashedName(entry);
        if (name.endsWith('/'))
            name.chop(1);
        for (qsizetype slash = name.indexOf('/'); slash > 0; slash = name.indexOf('/', slash + 1)) {
            if (!folders.contains(name.left(slash))) {
                folders.insert(name.left(slash), 0);
                enter(name.left(slash));
            }
        }
        if (entry.type == ArchiveEntry::Type::Folder) {
            if (!folders.contains(name)) {
                folders.insert(name, 0);
                enter(name);
            }
            continue;
        }
        enter(name);
        ++footprint.entries;
        footprint.bytes = add(footprint.bytes, fileFootprint(entry.size, block));
    }
    // The folder extracted into is the installer's own, not the pack's.
    footprint.entries += folders.size() - 1;
    for (auto folder = folders.cbegin(); folder != folders.cend(); ++folder)
        footprint.bytes = add(footprint.bytes, folderBlocks(folder.value(), block) * block);
    return footprint;
}

DiskFigures diskFiguresAfter(const QString &location, const QString &staging)
{
    DiskFigures figures;
    const QString existing = existingAncestor(location);
    figures.space = spaceOfExisting(existing);
    figures.givenBack = treeUse(staging);
    figures.mountPoint = mountPointOf(existing);
    // unzip inherits the session's limit on the size of a file.
    figures.fileSizeLimit = fileSizeLimit();
    return figures;
}

std::optional<quint64> fileSizeLimit()
{
    struct rlimit limit
    {
    };
    if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        return quint64(limit.rlim_cur);
    return std::nullopt;
}
