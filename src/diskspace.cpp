#include "diskspace.h"

#include "archivedirectory.h"

#include <QFile>
#include <QSet>

#include <cerrno>
#include <limits>

#include <sys/statvfs.h>

DiskSpace diskSpaceAt(const QString &folder)
{
    DiskSpace space;
    QByteArray path = QFile::encodeName(folder);
    struct statvfs info
    {
    };
    while (::statvfs(path.constData(), &info) != 0) {
        const qsizetype slash = path.lastIndexOf('/', path.endsWith('/') ? path.size() - 2 : -1);
        if (errno != ENOENT || slash <= 0)
            return space;
        path.truncate(slash);
    }
    space.known = true;
    space.blockSize = qint64(info.f_frsize ? info.f_frsize : info.f_bsize);
    space.bytesFree = qint64(info.f_bavail) * space.blockSize;
    space.filesFree = qint64(info.f_favail);
    space.filesTotal = qint64(info.f_files);
    return space;
}

Footprint footprintOf(const ArchiveDirectory &directory, qint64 blockSize)
{
    const qint64 block = blockSize > 0 ? blockSize : 4096;
    constexpr qint64 most = std::numeric_limits<qint64>::max();
    Footprint footprint;
    // unzip makes the folders that only names imply, too.
    QSet<QByteArray> folders;
    for (const ArchiveEntry &entry : directory.entries) {
        QByteArray name = entry.name;
        name.replace('\\', '/');
        for (qsizetype slash = name.indexOf('/'); slash > 0; slash = name.indexOf('/', slash + 1))
            folders.insert(name.left(slash));
        if (entry.type == ArchiveEntry::Type::Folder) {
            folders.insert(name.endsWith('/') ? name.chopped(1) : name);
            continue;
        }
        ++footprint.entries;
        const quint64 blocks = entry.size / quint64(block) + (entry.size % quint64(block) ? 1 : 0);
        const qint64 bytes = blocks > quint64(most / block) ? most : qint64(blocks) * block;
        footprint.bytes = bytes > most - footprint.bytes ? most : footprint.bytes + bytes;
    }
    footprint.entries += folders.size();
    footprint.bytes = qint64(folders.size()) > (most - footprint.bytes) / block
        ? most
        : footprint.bytes + qint64(folders.size()) * block;
    return footprint;
}
