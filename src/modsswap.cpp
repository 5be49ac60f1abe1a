#include "modsswap.h"

#include "filedescriptor.h"
#include "treewalk.h"

#include <linux/magic.h>
#include <sys/vfs.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

ExchangePathsFunction exchangePaths
    = [](const char *from, const char *to) { return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_EXCHANGE); };

namespace Steps {

namespace {

// What a folder of the old mods holds, for their copy: a folder that cannot
// be listed whole throws, since a copy that silently missed it would be
// taken for the whole old mods once the folder is emptied.
std::vector<std::string> namesIn(int dirfd, const fs::path &shown)
{
    std::vector<std::string> names;
    FileDescriptor own(::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!own.isOpen())
        throwErrno(shown, errno);
    const FolderListing listing(std::move(own));
    if (!listing.isOpen())
        throwErrno(shown, listing.error());
    for (;;) {
        errno = 0;
        const dirent *const item = ::readdir(listing.get());
        if (!item) {
            if (errno != 0)
                throwErrno(shown, errno);
            return names;
        }
        if (std::strcmp(item->d_name, ".") != 0 && std::strcmp(item->d_name, "..") != 0)
            names.emplace_back(item->d_name);
    }
}

// Copies one entry, a folder with all it holds, as it is: the same modes and
// times, links as links. Throws on the first failure.
void copyEntry(int fromDir, int toDir, const std::string &name, const fs::path &shown)
{
    struct stat entry
    {
    };
    if (::fstatat(fromDir, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0)
        throwErrno(shown, errno);
    const timespec times[2] = { entry.st_atim, entry.st_mtim };
    if (S_ISLNK(entry.st_mode)) {
        std::vector<char> target(std::size_t(entry.st_size) + 1);
        const ssize_t length = ::readlinkat(fromDir, name.c_str(), target.data(), target.size());
        if (length < 0)
            throwErrno(shown, errno);
        if (::symlinkat(std::string(target.data(), std::size_t(length)).c_str(), toDir, name.c_str()) != 0)
            throwErrno(shown, errno);
        ::utimensat(toDir, name.c_str(), times, AT_SYMLINK_NOFOLLOW);
        return;
    }
    if (S_ISDIR(entry.st_mode)) {
        if (::mkdirat(toDir, name.c_str(), S_IRWXU) != 0)
            throwErrno(shown, errno);
        const FileDescriptor from(::openat(fromDir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!from.isOpen())
            throwErrno(shown, errno);
        const FileDescriptor to(::openat(toDir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!to.isOpen())
            throwErrno(shown, errno);
        for (const std::string &child : namesIn(from.get(), shown))
            copyEntry(from.get(), to.get(), child, shown / child);
        ::fchmod(to.get(), entry.st_mode & 07777);
        ::futimens(to.get(), times);
        return;
    }
    if (!S_ISREG(entry.st_mode))
        throwErrno(shown, EOPNOTSUPP);
    const FileDescriptor from(::openat(fromDir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!from.isOpen())
        throwErrno(shown, errno);
    FileDescriptor to(
        ::openat(toDir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR));
    if (!to.isOpen())
        throwErrno(shown, errno);
    int error = 0;
    std::vector<char> buffer(1 << 20);
    for (;;) {
        const ssize_t got = ::read(from.get(), buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            error = got < 0 ? errno : 0;
            break;
        }
        ssize_t done = 0;
        while (done < got) {
            const ssize_t put = ::write(to.get(), buffer.data() + done, std::size_t(got - done));
            if (put < 0 && errno == EINTR)
                continue;
            if (put <= 0) {
                error = put < 0 ? errno : ENOSPC;
                break;
            }
            done += put;
        }
        if (error)
            break;
    }
    if (!error && (::fchmod(to.get(), entry.st_mode & 07777) != 0 || ::futimens(to.get(), times) != 0))
        error = errno;
    if (const int closed = to.close(); closed != 0 && !error)
        error = closed;
    if (error)
        throwErrno(shown, error);
}

// The last step of a swap that moved the old mods aside: the new tree to
// the mods path, or, where that fails, the old mods back to it and the
// failure told. Where neither can move, the Swap entry stays and the next
// run puts the old mods back before anything else.
void moveInOrPutBack(const fs::path &staging, const fs::path &mods, const fs::path &aside, OwnershipRecord &record)
{
    if (::rename(staging.c_str(), mods.c_str()) == 0)
        return;
    const int error = errno;
    if (::rename(aside.c_str(), mods.c_str()) != 0) {
        const int putBack = errno;
        throw StepFailure { Texts::oldModsKeptAside(fromPath(mods), error, putBack, fromPath(aside)), true };
    }
    (void)record.change(
        {}, { { Role::Swap, staging.filename().string() }, { Role::Aside, aside.filename().string() } });
    throwErrno(mods, error);
}

// For a mods folder that cannot be moved: one in the lower, read-only layer
// of an overlay (a live system's persistence, a container), which the kernel
// refuses to rename. A whole copy of the old mods is made beside it in the
// upper layer, the folder is emptied in place and the new tree renamed into
// its place. Returns where the copy stands, to be removed.
fs::path replaceInPlace(const fs::path &staging, const fs::path &mods, const Identity &old, OwnershipRecord &record)
{
    const std::string name = staging.filename().string();
    const fs::path location = mods.parent_path();
    const fs::path copy = location / (name + "-copy");
    const fs::path aside = location / asideName(name);
    RecordEntry copyRecord { Role::Copy, copy.filename().string(), std::nullopt };
    check(record.put(copyRecord), record);
    try {
        const FileDescriptor place(::open(location.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!place.isOpen())
            throwErrno(location, errno);
        if (::mkdirat(place.get(), copy.filename().c_str(), S_IRWXU) != 0)
            throwErrno(copy, errno);
        copyRecord.identity = identityOf(copy);
        check(record.put(copyRecord), record);
        {
            const FileDescriptor from(
                ::openat(place.get(), mods.filename().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (!from.isOpen())
                throwErrno(mods, errno);
            const FileDescriptor to(
                ::openat(place.get(), copy.filename().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!to.isOpen())
                throwErrno(copy, errno);
            for (const std::string &child : namesIn(from.get(), mods))
                copyEntry(from.get(), to.get(), child, mods / child);
            // Should the copy go back, it is the old mods folder itself: its
            // mode and times too, not those of a folder made for copying.
            struct stat folder
            {
            };
            if (::fstat(from.get(), &folder) != 0)
                throwErrno(mods, errno);
            const timespec times[2] = { folder.st_atim, folder.st_mtim };
            if (::fchmod(to.get(), folder.st_mode & 07777) != 0 || ::futimens(to.get(), times) != 0)
                throwErrno(copy, errno);
            // The copy is all that is left of the old mods once the folder
            // is emptied: it must survive a power cut first.
            if (::syncfs(to.get()) != 0)
                throwErrno(copy, errno);
        }
        // Recorded under its next name first: a rename keeps the identity.
        check(record.put({ Role::Aside, aside.filename().string(), copyRecord.identity }), record);
        if (::renameat(place.get(), copy.filename().c_str(), place.get(), aside.filename().c_str()) != 0)
            throwErrno(copy, errno);
        check(record.drop(Role::Copy, copyRecord.name), record);
        // From here on the next run must know that the mods folder may be
        // partly emptied and the copy is the old mods: durable before it is.
        // overlayfs gives a lower-layer folder a new birth time when it is
        // copied up to be emptied; its inode number stays.
        Identity emptied = old;
        emptied.hasBirth = false;
        check(record.putDurably({ { Role::Swap, name, emptied, SwapMethod::InPlace } }), record);
    } catch (...) {
        // The old mods are still whole at the mods path.
        if (!removeTree(copy.string()))
            (void)record.drop(Role::Copy, copyRecord.name);
        if (!removeTree(aside.string()))
            (void)record.drop(Role::Aside, aside.filename().string());
        (void)record.drop(Role::Swap, name);
        throw;
    }

    if (const std::optional<Stuck> stuck = removeTree(mods.string())) {
        // The whole copy and the Swap entry stay: the next run puts the copy
        // back once the folder can be emptied. Copying back only what went
        // here could miss what went from folders that stay.
        throw StepFailure { Texts::overlayKeptAside(
                                fromPath(mods), QString::fromStdString(stuck->path), stuck->error, fromPath(aside)),
            true };
    }
    moveInOrPutBack(staging, mods, aside, record);
    // The Swap entry stays until the copy is gone: with the staging name
    // gone too it says that the swap finished.
    return aside;
}

} // namespace

// The old mods' identity as it stays while they are moved. An overlay
// mounted to move lower folders (redirect_dir) copies the folder up on its
// first rename or exchange, and the copy gets a birth time of its own; its
// inode number stays. Compared by its birth time, the old mods would pass
// for another object after a kill: neither put back nor removed.
std::optional<Identity> oldModsIdentity(const fs::path &mods)
{
    std::optional<Identity> identity = identityOf(mods);
    struct statfs system
    {
    };
    // The location's file system holds the mods' own entry, also a link's.
    if (identity && ::statfs(mods.parent_path().c_str(), &system) == 0
        && static_cast<unsigned long>(system.f_type) == OVERLAYFS_SUPER_MAGIC)
        identity->hasBirth = false;
    return identity;
}

// Puts the extracted tree at the mods path. Whatever stood there (a folder or
// a link, never a link's target) goes only once the new tree is in place; if
// a step fails, what was moved is put back. Returns where the old tree now
// stands, to be removed, or an empty path. The Swap entry, with the old
// tree's identity, is on the disk before the first call that moves it.
fs::path swapIntoPlace(const fs::path &staging, const fs::path &mods, OwnershipRecord &record)
{
    const std::string name = staging.filename().string();
    const std::optional<Identity> old = oldModsIdentity(mods);
    if (!old) {
        // A link at the mods path has no identity of its own here, and is
        // swapped by the renames, which never follow it.
        if (!standsAt(mods)) {
            if (::rename(staging.c_str(), mods.c_str()) != 0)
                throwErrno(mods, errno);
            return {};
        }
    }
    if (old) {
        // Not flushed with its folder: the exchange cannot lose the old
        // mods, so a power cut that kept the exchange and lost this entry
        // (where a file system does not keep the order of two renames in
        // one folder) leaves at worst the old tree unrecorded. Mostly it was
        // written with the staging folder's identity already.
        std::vector<RecordEntry> entries;
        check(record.read(entries), record);
        const RecordEntry *const written = findEntry(entries, Role::Swap, name);
        if (!written || written->method != SwapMethod::Exchange || !written->identity
            || !sameObject(*written->identity, *old) || written->identity->hasBirth != old->hasBirth)
            check(record.put({ Role::Swap, name, old, SwapMethod::Exchange }), record);
        if (exchangePaths(staging.c_str(), mods.c_str()) == 0) {
            // The Swap entry stays until the old tree is gone: the staging
            // name holding the old mods says that the exchange happened.
            return staging;
        }
        const int error = errno;
        if (error == EXDEV) {
            check(record.drop(Role::Swap, name), record);
            return replaceInPlace(staging, mods, *old, record);
        }
        if (error != EINVAL && error != ENOSYS) {
            (void)record.drop(Role::Swap, name);
            throwErrno(mods, error);
        }
    }

    // The file system cannot exchange: two renames, with a moment in between.
    const fs::path aside = mods.parent_path() / asideName(name);
    // Flushed with its folder: between the renames only the record tells
    // where the old mods are. The exchange's Swap entry is replaced in the
    // same write: until then it says what is so, that nothing was moved.
    check(record.putDurably(
              { { Role::Aside, aside.filename().string(), old }, { Role::Swap, name, old, SwapMethod::Renames } }),
        record);
    if (::rename(mods.c_str(), aside.c_str()) != 0) {
        const int error = errno;
        (void)record.change({}, { { Role::Swap, name }, { Role::Aside, aside.filename().string() } });
        // A folder that cannot be moved, where the disk cannot exchange
        // either: as for the exchange, it is copied and emptied in place.
        if (error == EXDEV && old)
            return replaceInPlace(staging, mods, *old, record);
        throwErrno(mods, error);
    }
    moveInOrPutBack(staging, mods, aside, record);
    // The Swap entry stays until the old tree is gone: with the staging name
    // gone it says that the swap finished.
    return aside;
}

} // namespace Steps
