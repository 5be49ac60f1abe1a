#include "modsfolder.h"

#include "treewalk.h"

#include <libmount.h>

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

namespace Steps {

namespace {

// The first mount point at or below a folder; the removal of the old mods
// would otherwise reach into whatever is mounted there. Folders it cannot
// read are left to the kernel's list of mounts. A mount point is what the
// kernel calls one: on a live system's overlay the old mods have device
// numbers of their own, and are the player's files all the same.
class MountSearch : public TreeVisitor
{
public:
    explicit MountSearch(std::string root)
        : root(std::move(root))
    {
    }

    std::optional<std::string> found;

    Next visit(const TreeEntry &entry) override
    {
        // A file can be bind-mounted as well as a folder.
        if (entry.mounted) {
            found = entry.path.empty() ? root : root + '/' + std::string(entry.path);
            return Next::Stop;
        }
        return Next::Enter;
    }

private:
    std::string root;
};

// A mount at or below the mods folder in the kernel's list, named as the
// player knows the folder. libmount reads the list and undoes its octal
// escapes of blanks, tabs, line breaks and backslashes in mount points.
std::optional<std::string> listedMountIn(const fs::path &location, const fs::path &mods)
{
    std::error_code error;
    const fs::path real = fs::canonical(location, error) / mods.filename();
    if (error)
        return std::nullopt;
    libmnt_table *const table = ::mnt_new_table_from_file("/proc/self/mountinfo");
    if (!table)
        return std::nullopt;
    libmnt_iter *const iterator = ::mnt_new_iter(MNT_ITER_FORWARD);
    std::optional<std::string> found;
    const std::string inside = real.string() + '/';
    libmnt_fs *mount = nullptr;
    while (!found && iterator && ::mnt_table_next_fs(table, iterator, &mount) == 0) {
        const char *const target = ::mnt_fs_get_target(mount);
        if (!target)
            continue;
        const std::string point = target;
        if (point == real.string())
            found = mods.string();
        else if (point.rfind(inside, 0) == 0)
            found = mods.string() + point.substr(real.string().size());
    }
    if (iterator)
        ::mnt_free_iter(iterator);
    ::mnt_unref_table(table);
    return found;
}

void checkNoMount(const fs::path &location, const fs::path &mods)
{
    const int fd = ::open(location.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        throwErrno("open", location, error);
    }
    MountSearch search(mods.string());
    walkTree(fd, mods.filename().string(), search);
    ::close(fd);
    std::optional<std::string> mount = search.found;
    // The kernel's own list also holds mounts below folders that cannot be read.
    if (!mount)
        mount = listedMountIn(location, mods);
    if (!mount)
        return;
    if (*mount == mods.string())
        throw Refusal { Texts::modsIsMountPoint(fromPath(mods)) };
    throw Refusal { Texts::mountInsideMods(QString::fromStdString(*mount), fromPath(mods)) };
}

} // namespace

void checkTargets(const fs::path &location, const fs::path &mods)
{
    if (!fs::is_directory(location))
        throw Refusal { Texts::locationMissing(fromPath(location)) };
    const fs::file_status status = fs::symlink_status(mods);
    if (!fs::exists(status))
        return;
    // A link to a folder is fine: the link is swapped, its target is left alone.
    if (!fs::is_directory(fs::status(mods)))
        throw Refusal { Texts::modsNotAFolder(fromPath(mods)) };
    if (!fs::is_symlink(status))
        checkNoMount(location, mods);
}

} // namespace Steps
