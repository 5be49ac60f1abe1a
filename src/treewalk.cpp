#include "treewalk.h"

#include "deferredrelease.h"
#include "filedescriptor.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// Folders below the root that keep their descriptor while the walk is
// deeper: enough that most trees are walked without a single re-open, few
// enough to stay far below a soft limit of 1,024 open files.
constexpr std::size_t OpenFolders = 16;

constexpr int FolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Fills in what the kernel says of an entry; leaves it as it was on failure.
// Whether it is a mount point is the kernel's own word (Linux 5.8 and later
// say it of every entry); a device number of its own is not one, since
// overlayfs gives the files of each layer on another disk a device number of
// their own. Where the kernel does not say, a folder on another device than
// folderDevice stands for one, and a file bind-mounted in the tree is left
// to the mount table.
int examine(int dirfd, const char *name, TreeEntry &entry, dev_t folderDevice)
{
    struct statx info
    {
    };
    if (::statx(dirfd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT,
            STATX_TYPE | STATX_MODE | STATX_NLINK | STATX_UID | STATX_INO | STATX_BLOCKS | STATX_SIZE, &info)
        != 0)
        return errno;
    entry.mode = info.stx_mode;
    entry.owner = info.stx_uid;
    entry.device = makedev(info.stx_dev_major, info.stx_dev_minor);
    entry.inode = info.stx_ino;
    entry.blocks = blkcnt_t(info.stx_blocks);
    entry.size = off_t(info.stx_size);
    entry.links = nlink_t(info.stx_nlink);
    if (info.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT)
        entry.mounted = info.stx_attributes & STATX_ATTR_MOUNT_ROOT;
    else
        entry.mounted = S_ISDIR(entry.mode) && entry.device != folderDevice;
    return 0;
}

// Whether a descriptor is the folder that was examined: between the look and
// the open, or on the way back up, another may have taken its place.
bool isFolder(int fd, const TreeEntry &entry)
{
    struct stat info
    {
    };
    return ::fstat(fd, &info) == 0 && info.st_dev == entry.device && info.st_ino == entry.inode;
}

// A folder's names, read to the end, so that no listing stays open while the
// walk goes deeper.
int listNames(int fd, std::vector<std::string> &names)
{
    FileDescriptor own(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!own.isOpen())
        return errno;
    const FolderListing listing(std::move(own));
    if (!listing.isOpen())
        return listing.error();
    for (;;) {
        errno = 0;
        const dirent *const item = ::readdir(listing.get());
        if (!item)
            return errno;
        if (std::strcmp(item->d_name, ".") != 0 && std::strcmp(item->d_name, "..") != 0)
            names.emplace_back(item->d_name);
    }
}

class Walk
{
public:
    explicit Walk(TreeVisitor &visitor)
        : visitor(visitor)
    {
    }
    Walk(const Walk &) = delete;
    Walk &operator=(const Walk &) = delete;

    bool run(int dirfd, const std::string &name);

private:
    // A folder the walk is in: the root, or one on the way down to the entry
    // at hand.
    struct Folder
    {
        std::string name;
        TreeEntry entry; // as examined before it was entered
        FileDescriptor fd; // closed while it is too far above the entry at hand
        std::size_t pathSize = 0; // of the path that names it
        std::vector<std::string> names;
        std::size_t next = 0; // the first name not yet visited
    };

    int enter(int dirfd, const std::string &name, const TreeEntry &entry);
    int reopenAbove(const Folder &left);
    TreeEntry entryOf(const Folder &folder, int dirfd);

    TreeVisitor &visitor;
    std::vector<Folder> folders;
    std::string path; // of the entry at hand, below the root
    dev_t device = 0; // the root's
};

// Opens and lists a folder that was examined as `entry`, and makes it the one
// the walk is in.
int Walk::enter(int dirfd, const std::string &name, const TreeEntry &entry)
{
    // Only the root and the folders nearest the entry at hand keep their
    // descriptors; one further up is opened again on the way back.
    if (folders.size() > OpenFolders) {
        folders[folders.size() - OpenFolders].fd.reset();
    }
    FileDescriptor fd(::openat(dirfd, name.c_str(), FolderFlags));
    if (!fd.isOpen())
        return errno;
    Folder folder;
    if (const int error = isFolder(fd.get(), entry) ? listNames(fd.get(), folder.names) : ESTALE)
        return error;
    folder.name = name;
    folder.entry = entry;
    folder.fd = std::move(fd);
    folder.pathSize = path.size();
    folders.push_back(std::move(folder));
    return 0;
}

// Opens the folder above the one just left again: through its "..", or,
// where that cannot be looked up, down from the nearest folder still open.
// Either way it has to be the folder the walk came from.
int Walk::reopenAbove(const Folder &left)
{
    Folder &above = folders.back();
    FileDescriptor up(::openat(left.fd.get(), "..", FolderFlags));
    if (up.isOpen()) {
        if (!isFolder(up.get(), above.entry))
            return ESTALE;
        above.fd = std::move(up);
        return 0;
    }
    std::size_t open = folders.size() - 1;
    while (!folders[open].fd.isOpen())
        --open; // the root's stays open
    // The way down holds one descriptor, let go once the next is open.
    FileDescriptor at;
    for (std::size_t i = open + 1; i < folders.size(); ++i) {
        const int from = at.isOpen() ? at.get() : folders[open].fd.get();
        FileDescriptor next(::openat(from, folders[i].name.c_str(), FolderFlags));
        if (!next.isOpen())
            return errno;
        if (!isFolder(next.get(), folders[i].entry))
            return ESTALE;
        at = std::move(next);
    }
    above.fd = std::move(at);
    return 0;
}

TreeEntry Walk::entryOf(const Folder &folder, int dirfd)
{
    path.resize(folder.pathSize);
    TreeEntry entry = folder.entry;
    entry.dirfd = dirfd;
    entry.name = folder.name.c_str();
    entry.path = path;
    return entry;
}

bool Walk::run(int dirfd, const std::string &name)
{
    TreeEntry root;
    root.dirfd = dirfd;
    root.name = name.c_str();
    struct stat above
    {
    };
    if (::fstatat(dirfd, "", &above, AT_EMPTY_PATH) != 0) {
        const int error = errno;
        return visitor.failed(root, error);
    }
    if (const int error = examine(dirfd, name.c_str(), root, above.st_dev))
        return visitor.failed(root, error);
    device = root.device;
    const TreeVisitor::Next next = visitor.visit(root);
    if (next == TreeVisitor::Next::Stop)
        return false;
    if (next == TreeVisitor::Next::Skip || !S_ISDIR(root.mode) || root.mounted)
        return true;
    if (const int error = enter(dirfd, name, root))
        return visitor.failed(root, error);

    while (!folders.empty()) {
        Folder &in = folders.back();
        if (in.next < in.names.size()) {
            // A copy: entering a folder below moves the folders and their names.
            const std::string child = std::move(in.names[in.next++]);
            const int fd = in.fd.get();
            path.resize(in.pathSize);
            if (!path.empty())
                path += '/';
            path += child;
            TreeEntry entry { fd, child.c_str(), path, int(folders.size()) };
            if (const int error = examine(fd, child.c_str(), entry, device)) {
                if (!visitor.failed(entry, error))
                    return false;
                continue;
            }
            const TreeVisitor::Next next = visitor.visit(entry);
            if (next == TreeVisitor::Next::Stop)
                return false;
            if (next == TreeVisitor::Next::Enter && S_ISDIR(entry.mode) && !entry.mounted) {
                if (const int error = enter(fd, child, entry)) {
                    if (!visitor.failed(entry, error))
                        return false;
                }
            }
            continue;
        }

        // Everything in it seen: back to the folder above, which leave()
        // gets as the one that holds it.
        Folder left = std::move(folders.back());
        folders.pop_back();
        int above = dirfd;
        if (!folders.empty()) {
            if (!folders.back().fd.isOpen()) {
                if (const int error = reopenAbove(left)) {
                    left.fd.reset();
                    visitor.failed(entryOf(folders.back(), -1), error);
                    return false;
                }
            }
            above = folders.back().fd.get();
        }
        left.fd.reset();
        if (!visitor.leave(entryOf(left, above)))
            return false;
    }
    return true;
}

} // namespace

std::optional<Stuck> walkTree(const std::string &path, TreeVisitor &visitor)
{
    std::string folder = path;
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    const std::size_t slash = folder.rfind('/');
    const std::string name = slash == std::string::npos ? folder : folder.substr(slash + 1);
    folder = slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : folder.substr(0, slash);
    if (name.empty() || name == "/" || name == "." || name == "..")
        return Stuck { folder, EINVAL };
    const FileDescriptor fd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fd.isOpen())
        return Stuck { folder, errno };
    Walk walk(visitor);
    (void)walk.run(fd.get(), name);
    return std::nullopt;
}

bool isMountPoint(const std::string &path)
{
    struct stat above
    {
    };
    if (::stat((path + "/..").c_str(), &above) != 0)
        return false;
    TreeEntry entry;
    return examine(AT_FDCWD, path.c_str(), entry, above.st_dev) == 0 && entry.mounted;
}

void giveMode(const TreeEntry &entry, mode_t mode)
{
    if ((entry.mode & 07777) != mode)
        ::fchmodat(entry.dirfd, entry.name, mode, AT_SYMLINK_NOFOLLOW);
}

namespace {

// Remembers the first entry that stays and why.
class TreeRemover : public TreeVisitor
{
public:
    TreeRemover(std::string root, bool keepRoot, DeferredRelease *release)
        : root(std::move(root))
        , keepRoot(keepRoot)
        , release(release)
    {
    }

    std::optional<Stuck> stuck;

    Next visit(const TreeEntry &entry) override
    {
        if (!S_ISDIR(entry.mode)) {
            if (keepRoot && entry.depth == 0) {
                note(entry, ENOTDIR);
                return Next::Stop;
            }
            // A file with another name somewhere keeps its blocks anyway.
            const bool last = S_ISREG(entry.mode) && entry.links == 1 && entry.blocks > 0;
            int error = 0;
            if (release && last)
                error = release->unlink(entry.dirfd, entry.name, entry.device);
            else if (::unlinkat(entry.dirfd, entry.name, 0) != 0)
                error = errno;
            if (error != 0 && error != ENOENT)
                note(entry, error);
            return Next::Skip;
        }
        if (entry.mounted) {
            note(entry, EBUSY);
            return Next::Skip;
        }
        if (entry.owner == ::geteuid())
            giveMode(entry, (entry.mode & 07777) | S_IRWXU);
        return Next::Enter;
    }

    bool leave(const TreeEntry &folder) override
    {
        if (keepRoot && folder.depth == 0)
            return true;
        if (::unlinkat(folder.dirfd, folder.name, AT_REMOVEDIR) != 0 && errno != ENOENT)
            note(folder, errno);
        return true;
    }

    bool failed(const TreeEntry &entry, int error) override
    {
        if (error != ENOENT)
            note(entry, error);
        return true;
    }

private:
    void note(const TreeEntry &entry, int error)
    {
        if (!stuck)
            stuck = Stuck { entry.path.empty() ? root : root + '/' + std::string(entry.path), error };
    }

    std::string root;
    bool keepRoot;
    DeferredRelease *release;
};

std::optional<Stuck> remove(std::string path, bool keepRoot, DeferredRelease *release = nullptr)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    TreeRemover remover(path, keepRoot, release);
    if (std::optional<Stuck> stuck = walkTree(path, remover)) {
        if (stuck->error == ENOENT && !keepRoot)
            return std::nullopt;
        return stuck;
    }
    return remover.stuck;
}

} // namespace

std::optional<Stuck> removeTree(const std::string &path, DeferredRelease *release)
{
    return remove(path, false, release);
}

std::optional<Stuck> emptyTree(const std::string &path)
{
    return remove(path, true);
}
