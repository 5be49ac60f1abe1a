#include "unchangedfiles.h"

#include "filedescriptor.h"

#include <QFile>
#include <QList>

#include <zip.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

struct Discard
{
    void operator()(zip_t *archive) const
    {
        zip_discard(archive);
    }
};

struct Close
{
    void operator()(zip_file_t *file) const
    {
        zip_fclose(file);
    }
};

constexpr size_t ChunkSize = 256 << 10;

// The folder that holds name below folder, where no link stands on the
// way, and the name's last component.
struct Below
{
    FileDescriptor held; // the folder, where it is not folder itself
    int at = -1;
    QByteArray leaf;
};

std::optional<Below> parentBelow(int folder, const QByteArray &name)
{
    const QList<QByteArray> components = name.split('/');
    Below below;
    below.at = folder;
    for (qsizetype i = 0; i + 1 < components.size(); ++i) {
        FileDescriptor next(
            ::openat(below.at, components.at(i).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next.isOpen())
            return std::nullopt;
        below.held = std::move(next);
        below.at = below.held.get();
    }
    below.leaf = components.constLast();
    return below;
}

// What the status of a file shows of one that can be taken for entry, all
// but its mode: a regular file of this user's, with no other name, on the
// staging folder's disk, of the entry's size and with the time unzip gives
// it.
bool looksTakeable(const struct stat &status, const ArchiveEntry &entry, dev_t stagingDevice)
{
    return S_ISREG(status.st_mode) && status.st_uid == ::geteuid() && status.st_nlink == 1
        && status.st_dev == stagingDevice && quint64(status.st_size) == entry.size
        && status.st_mtim.tv_sec == *entry.modified && status.st_mtim.tv_nsec == 0;
}

// The entries whose file may be taken: what unzip writes of it can be told
// in advance.
bool isCandidate(const ArchiveEntry &entry)
{
    return entry.type == ArchiveEntry::Type::File && !entry.encrypted && entry.unzipMode && entry.modified
        && entry.localAgrees;
}

// The file at name below folder, where it is a regular file and no link
// stands on the way; its status beside it. A file that is not (a link, a
// pipe, a device), or whose status its name gives is not worth a look, is
// never opened: on a FUSE disk each open, look and close is a round trip
// to its one daemon.
template <typename Worth> FileDescriptor openBelow(int folder, const QByteArray &name, struct stat &status, Worth worth)
{
    const std::optional<Below> below = parentBelow(folder, name);
    if (!below)
        return {};
    const char *leaf = below->leaf.constData();
    if (::fstatat(below->at, leaf, &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode)
        || status.st_uid != ::geteuid() || !worth(status))
        return {};
    // Read without a new access time, which would be a write of its own.
    FileDescriptor file(::openat(below->at, leaf, O_RDONLY | O_NOFOLLOW | O_NOATIME | O_CLOEXEC));
    if (!file.isOpen() && errno == EPERM)
        file.reset(::openat(below->at, leaf, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!file.isOpen() || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode))
        return {};
    // An access list gives the file more than its mode tells, which a file
    // unzip writes would not have.
    if (::fgetxattr(file.get(), "system.posix_acl_access", nullptr, 0) >= 0)
        return {};
    return file;
}

bool readFully(int fd, char *into, size_t size, off_t offset)
{
    size_t done = 0;
    while (done < size) {
        const ssize_t got = ::pread(fd, into + done, size - done, offset + off_t(done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        done += size_t(got);
    }
    return true;
}

// Whether the file holds exactly the entry's bytes. libzip checks them
// against the entry's CRC-32 as the last are read, and fails the read
// where they differ.
bool holdsEntry(
    zip_t *archive, zip_uint64_t index, int fd, quint64 size, std::vector<char> &ours, std::vector<char> &theirs)
{
    const std::unique_ptr<zip_file_t, Close> entry(zip_fopen_index(archive, index, 0));
    if (!entry)
        return false;
    quint64 done = 0;
    for (;;) {
        const zip_int64_t got = zip_fread(entry.get(), theirs.data(), theirs.size());
        if (got < 0)
            return false;
        if (got == 0)
            return done == size;
        if (quint64(got) > size - done || !readFully(fd, ours.data(), size_t(got), off_t(done))
            || std::memcmp(ours.data(), theirs.data(), size_t(got)) != 0)
            return false;
        done += quint64(got);
    }
}

// Whether nothing wrote to the file between the two: a write moves its
// time of change, and a new name moves that too, but not its times of
// modification.
bool unchanged(const struct stat &a, const struct stat &b, bool named)
{
    const bool sameChange = a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size
        && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && (named || sameChange);
}

// Windows' attributes of a file on ntfs-3g (read-only, hidden, system and
// the rest), which its mode does not show; nullopt elsewhere.
std::optional<quint32> windowsAttributes(int fd)
{
    unsigned char value[4];
    if (::fgetxattr(fd, "system.ntfs_attrib_be", value, sizeof value) != ssize_t(sizeof value))
        return std::nullopt;
    return quint32(value[0]) << 24 | quint32(value[1]) << 16 | quint32(value[2]) << 8 | quint32(value[3]);
}

// What a new file in the folder looks like: the mode each mode given to it
// leaves it with, and its Windows attributes. Most file systems keep the
// mode they are given, but one may decide modes itself: ntfs-3g, mounted
// without permissions, shows every file with the mount's mode and takes a
// chmod without a word. There a file unzip writes ends with the very mode
// the old one has, and compared with the mode asked for, no old file would
// ever be taken; a file marked read-only there shows that same mode, and
// is taken only where its attributes are a new file's. So a file made in
// the staging folder (the installation's own, removed with it) is given
// each mode and looked at; where that fails, the mode asked for counts.
class NewFileOnDisk
{
public:
    NewFileOnDisk(int folder, const std::vector<mode_t> &asked)
    {
        static const char probe[] = ".quorvane-mode-probe";
        FileDescriptor file(::openat(folder, probe, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!file.isOpen())
            return;
        for (const mode_t mode : asked) {
            struct stat status
            {
            };
            if (::fchmod(file.get(), mode) == 0 && ::fstat(file.get(), &status) == 0)
                kept[mode] = status.st_mode & 07777;
        }
        attributes = windowsAttributes(file.get());
        // Closed before its name goes: FUSE and NFS keep a file removed
        // while it is open under another name in the folder until it is
        // closed, which the extracted tree must not hold.
        file.reset();
        ::unlinkat(folder, probe, 0);
    }

    mode_t modeGiven(mode_t asked) const
    {
        const auto found = kept.find(asked);
        return found == kept.end() ? asked : found->second;
    }

    bool hasItsAttributes(int fd) const
    {
        return !attributes || windowsAttributes(fd) == attributes;
    }

private:
    std::map<mode_t, mode_t> kept;
    std::optional<quint32> attributes;
};

class Linker
{
public:
    Linker(const ArchiveDirectory &directory, const QString &archivePath, int oldFolder, int staging,
        dev_t stagingDevice, const OldMods &old, const NewFileOnDisk &newFile)
        : directory(directory)
        , archivePath(QFile::encodeName(archivePath))
        , oldFolder(oldFolder)
        , staging(staging)
        , stagingDevice(stagingDevice)
        , old(old)
        , newFile(newFile)
    {
    }

    // Each thread takes the next entry until none is left; it opens the
    // archive once it meets a file worth comparing.
    void work(const std::vector<qsizetype> &candidates, std::atomic<size_t> &next, std::vector<char> &linked)
    {
        std::unique_ptr<zip_t, Discard> archive;
        bool opened = false;
        std::vector<char> ours, theirs;
        auto open = [&]() -> zip_t * {
            if (!opened) {
                opened = true;
                int code = 0;
                archive.reset(zip_open(this->archivePath.constData(), ZIP_RDONLY, &code));
                if (archive && zip_get_num_entries(archive.get(), 0) != directory.entries.size())
                    archive.reset();
                ours.resize(ChunkSize);
                theirs.resize(ChunkSize);
            }
            return archive.get();
        };
        for (size_t at = next++; at < candidates.size(); at = next++)
            linked[at] = link(candidates[at], open, ours, theirs);
    }

private:
    template <typename Open> bool link(qsizetype index, Open &open, std::vector<char> &ours, std::vector<char> &theirs)
    {
        const ArchiveEntry &entry = directory.entries.at(index);
        struct stat before
        {
        };
        // One name only: a file with another would share what it holds with
        // it, and the new tree with whatever keeps that name.
        const auto takeable = [&](const struct stat &status) {
            return looksTakeable(status, entry, stagingDevice)
                && (status.st_mode & 07777) == newFile.modeGiven(old.installedMode(mode_t(*entry.unzipMode)));
        };
        // Looked at by its name first, then as the file opened.
        const FileDescriptor file = openBelow(oldFolder, entry.name, before, takeable);
        if (!file.isOpen() || !takeable(before) || !newFile.hasItsAttributes(file.get()))
            return false;
        zip_t *const archive = open();
        if (!archive || !holdsEntry(archive, zip_uint64_t(index), file.get(), entry.size, ours, theirs))
            return false;
        struct stat compared
        {
        };
        if (::fstat(file.get(), &compared) != 0 || !unchanged(before, compared, false))
            return false;
        // The file compared, not whatever its name holds by now.
        const QByteArray self = "/proc/self/fd/" + QByteArray::number(file.get());
        if (::linkat(AT_FDCWD, self.constData(), staging, entry.name.constData(), AT_SYMLINK_FOLLOW) != 0)
            return false;
        struct stat after
        {
        };
        // And no other name came or went in the meantime.
        if (::fstat(file.get(), &after) == 0 && after.st_nlink == 2 && unchanged(compared, after, true))
            return true;
        ::unlinkat(staging, entry.name.constData(), 0);
        return false;
    }

    const ArchiveDirectory &directory;
    const QByteArray archivePath;
    const int oldFolder;
    const int staging;
    const dev_t stagingDevice;
    const OldMods &old;
    const NewFileOnDisk &newFile;
};

} // namespace

QSet<QByteArray> linkUnchangedFiles(const ArchiveDirectory &directory, const QString &archivePath,
    const QString &stagingPath, const OldMods &old, int threads)
{
    QSet<QByteArray> names;
    if (!directory.readable() || old.folder.isEmpty() || !old.installedMode)
        return names;
    // Never through a link (see OldMods::folder).
    const FileDescriptor oldFolder(
        ::open(QFile::encodeName(old.folder).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    const FileDescriptor staging(
        ::open(QFile::encodeName(stagingPath).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat stagingStatus
    {
    };
    struct statfs place
    {
    };
    if (!oldFolder.isOpen() || !staging.isOpen() || ::fstat(staging.get(), &stagingStatus) != 0
        || ::fstatfs(staging.get(), &place) != 0)
        return names;
    // An overlay copies a lower layer's file up whole to give it a second
    // name: a write of the file after all, into the old mods' place.
    if (place.f_type == OVERLAYFS_SUPER_MAGIC)
        return names;

    std::vector<qsizetype> candidates;
    for (qsizetype i = 0; i < directory.entries.size(); ++i) {
        if (isCandidate(directory.entries.at(i)))
            candidates.push_back(i);
    }
    if (candidates.empty())
        return names;
    // Largest first, so that the threads finish close together: a large
    // jar taken last would leave one thread inflating it alone.
    std::stable_sort(candidates.begin(), candidates.end(),
        [&](qsizetype a, qsizetype b) { return directory.entries.at(a).size > directory.entries.at(b).size; });

    std::vector<mode_t> asked;
    for (const qsizetype i : candidates) {
        const mode_t mode = old.installedMode(mode_t(*directory.entries.at(i).unzipMode));
        if (std::find(asked.cbegin(), asked.cend(), mode) == asked.cend())
            asked.push_back(mode);
    }
    const NewFileOnDisk newFile(staging.get(), asked);
    Linker linker(directory, archivePath, oldFolder.get(), staging.get(), stagingStatus.st_dev, old, newFile);
    std::atomic<size_t> next { 0 };
    std::vector<char> linked(candidates.size(), 0);
    std::vector<std::thread> workers;
    const size_t count = std::clamp<size_t>(size_t(threads), 1, candidates.size());
    try {
        for (size_t i = 0; i < count; ++i)
            workers.emplace_back([&] { linker.work(candidates, next, linked); });
    } catch (const std::system_error &) {
        // Out of threads for this user: those started do the work.
    }
    if (workers.empty())
        linker.work(candidates, next, linked);
    for (std::thread &worker : workers)
        worker.join();
    for (size_t i = 0; i < candidates.size(); ++i) {
        if (linked[i])
            names.insert(directory.entries.at(candidates[i]).name);
    }
    return names;
}

QList<qsizetype> filesLikelyKept(const ArchiveDirectory &directory, const QString &oldFolder, const QString &onDisk)
{
    QList<qsizetype> kept;
    if (!directory.readable() || oldFolder.isEmpty())
        return kept;
    const FileDescriptor old(
        ::open(QFile::encodeName(oldFolder).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat disk
    {
    };
    struct statfs place
    {
    };
    if (!old.isOpen() || ::stat(QFile::encodeName(onDisk).constData(), &disk) != 0 || ::fstatfs(old.get(), &place) != 0
        || place.f_type == OVERLAYFS_SUPER_MAGIC)
        return kept;
    for (qsizetype i = 0; i < directory.entries.size(); ++i) {
        const ArchiveEntry &entry = directory.entries.at(i);
        if (!isCandidate(entry))
            continue;
        const std::optional<Below> below = parentBelow(old.get(), entry.name);
        struct stat status
        {
        };
        if (below && ::fstatat(below->at, below->leaf.constData(), &status, AT_SYMLINK_NOFOLLOW) == 0
            && looksTakeable(status, entry, disk.st_dev))
            kept.append(i);
    }
    return kept;
}
