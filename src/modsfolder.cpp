#include "modsfolder.h"

#include "treewalk.h"

#include <libmount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include <sys/stat.h>

namespace Steps {

namespace {

// A mount at or below the mods folder in the kernel's list, named as the
// player knows the folder: the removal of the old mods would otherwise reach
// into whatever is mounted there. Where one mount hides another below it,
// the list still holds both: the one nearest the mods folder is the one the
// player sees and can unmount. The list holds mounts below folders
// nobody may read and bind mounts of the same file system alike; a live
// system's overlay, whose files have device numbers of their own, mounts
// nothing there. libmount reads the list and undoes its octal escapes of
// blanks, tabs, line breaks and backslashes in mount points.
std::optional<std::string> mountIn(const fs::path &location, const fs::path &mods)
{
    std::error_code error;
    const fs::path real = fs::canonical(location, error) / mods.filename();
    if (error)
        throwErrno(location, error.value());
    // Without the list no mount below an unreadable folder can be told, nor
    // where a mount is hidden by another: the installation stops.
    static constexpr char List[] = "/proc/self/mountinfo";
    errno = 0;
    libmnt_table *const table = ::mnt_new_table_from_file(List);
    if (!table)
        throw StepFailure { Texts::mountsUnknown(QString::fromLatin1(List), errno ? errno : EIO, fromPath(mods)) };
    libmnt_iter *const iterator = ::mnt_new_iter(MNT_ITER_FORWARD);
    if (!iterator) {
        ::mnt_unref_table(table);
        throw StepFailure { Texts::mountsUnknown(QString::fromLatin1(List), ENOMEM, fromPath(mods)) };
    }
    std::optional<std::string> found;
    const std::string inside = real.string() + '/';
    libmnt_fs *mount = nullptr;
    while (::mnt_table_next_fs(table, iterator, &mount) == 0) {
        const char *const target = ::mnt_fs_get_target(mount);
        if (!target)
            continue;
        const std::string point = target;
        if (point != real.string() && point.rfind(inside, 0) != 0)
            continue;
        // What hides a mount is nearer the mods folder than the mount it hides.
        const std::string shown = mods.string() + point.substr(real.string().size());
        if (!found || shown.size() < found->size())
            found = shown;
    }
    ::mnt_free_iter(iterator);
    ::mnt_unref_table(table);
    return found;
}

// Looks for one folder in a tree as the removal of the old mods walks it:
// through no link and into no mount.
class FolderFinder : public TreeVisitor
{
public:
    explicit FolderFinder(const struct stat &folder)
        : device(folder.st_dev)
        , inode(folder.st_ino)
    {
    }

    Next visit(const TreeEntry &entry) override
    {
        if (!S_ISDIR(entry.mode))
            return Next::Skip;
        if (entry.device == device && entry.inode == inode) {
            found = true;
            return Next::Stop;
        }
        return Next::Enter;
    }

    bool found = false;

private:
    dev_t device;
    ino_t inode;
};

} // namespace

void checkTargets(const fs::path &location, const fs::path &mods)
{
    if (!isFolder(location))
        throw StepFailure { Texts::locationMissing(fromPath(location)) };
    if (!standsAt(mods))
        return;
    // A link to a folder is fine: the link is swapped, its target is left alone.
    if (!isFolder(mods)) {
        // A link to a folder that is not there is most likely a mods folder
        // shared from a disk that is not mounted: moving the link out of the
        // way would end the sharing, so the box names where it leads.
        struct stat target
        {
        };
        std::error_code error;
        const fs::path linked = fs::read_symlink(mods, error);
        if (!error && ::stat(mods.c_str(), &target) != 0 && errno == ENOENT)
            throw StepFailure { Texts::modsLinkBroken(fromPath(mods), fromPath(linked)) };
        throw StepFailure { Texts::modsNotAFolder(fromPath(mods)) };
    }
    struct stat there
    {
    };
    if (::lstat(mods.c_str(), &there) != 0)
        throwErrno(mods, errno);
    if (S_ISLNK(there.st_mode))
        return;
    if (const std::optional<std::string> mount = mountIn(location, mods)) {
        if (*mount == mods.string())
            throw StepFailure { Texts::modsIsMountPoint(fromPath(mods)) };
        throw StepFailure { Texts::mountInsideMods(QString::fromStdString(*mount), fromPath(mods)) };
    }
}

void checkArchiveFolderOutside(const fs::path &archiveFolder, const fs::path &mods)
{
    // A link at the mods path is swapped and its target left alone, and
    // nothing at all there leaves nothing to remove.
    struct stat there
    {
    };
    if (::lstat(mods.c_str(), &there) != 0 || !S_ISDIR(there.st_mode))
        return;
    // The real path, so that a home reached through links is found too.
    std::error_code error;
    const fs::path real = fs::canonical(archiveFolder, error);
    if (error)
        return;
    for (fs::path folder = real;; folder = folder.parent_path()) {
        struct stat above
        {
        };
        if (::stat(folder.c_str(), &above) == 0 && above.st_dev == there.st_dev && above.st_ino == there.st_ino)
            throw StepFailure { Texts::archiveFolderInMods(fromPath(mods), fromPath(archiveFolder), folder == real) };
        if (!folder.has_relative_path())
            break;
    }
    // A home bind-mounted from a folder inside the mods folder has none of
    // its folders above it: the removal would still empty it.
    struct stat home
    {
    };
    if (::stat(real.c_str(), &home) != 0)
        return;
    FolderFinder finder(home);
    // A folder the walk cannot enter, the removal cannot empty either.
    (void)walkTree(mods.string(), finder);
    if (finder.found)
        throw StepFailure { Texts::archiveFolderInMods(fromPath(mods), fromPath(archiveFolder), false) };
}

} // namespace Steps
