#include "modsinstallation.h"

#include "treewalk.h"

#include <QRandomGenerator>
#include <QStandardPaths>
#include <QStorageInfo>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libmount.h>

namespace fs = std::filesystem;

ExchangePathsFunction exchangePaths
    = [](const char *from, const char *to) { return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_EXCHANGE); };

namespace {

// Everything the installer creates beside the mods folder, and beside the
// archive, carries one of these prefixes, so that what a killed run left
// behind can be told from the player's own files and removed.
constexpr char StagingPrefix[] = ".quorvane-staging-";
constexpr char DownloadPrefix[] = ".quorvane-download-";

// How a text ends depends on the window: at Yes it stays ready for another
// press; after the download it offers only "Close Installer".
const QString PressAgain = QStringLiteral("then press Update / Install again.");
const QString StartAgain = QStringLiteral("then start the installer again.");

fs::path toPath(const QString &path)
{
    return fs::path(path.toStdString());
}

QString fromPath(const fs::path &path)
{
    return QString::fromStdString(path.string());
}

QString reason(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// A reason to stop before the mods folder is touched, for the player.
struct Refusal
{
    QString message;
};

bool startsWith(const fs::path &entry, const char *prefix)
{
    return entry.filename().string().rfind(prefix, 0) == 0;
}

QString describe(const fs::filesystem_error &error, const QString &retry)
{
    const QString what = QString::fromLocal8Bit(error.code().message().c_str());
    if (error.path1().empty())
        return QStringLiteral("A file operation failed (%1). Check the Minecraft folder and your home folder, %2")
            .arg(what, retry);
    // The player knows the folder, not the installer's hidden working names in it.
    const fs::path path = error.path1();
    if (startsWith(path, StagingPrefix) || startsWith(path, DownloadPrefix))
        return QStringLiteral("The installer could not work in the folder %1: %2. Check that it exists and that you "
                              "may change it, %3")
            .arg(fromPath(path.parent_path()), what, retry);
    return QStringLiteral("The installer could not work with %1: %2. Check that it exists and that you may "
                          "change it, %3")
        .arg(fromPath(path), what, retry);
}

[[noreturn]] void throwErrno(const char *operation, const fs::path &path, int error)
{
    throw fs::filesystem_error(operation, path, std::error_code(error, std::generic_category()));
}

QString token()
{
    return QString::number(QRandomGenerator::global()->generate64(), 16);
}

struct Stuck
{
    std::string path;
    int error = 0;
};

// Gives a walked entry a mode, without following a link. A disk without Unix
// modes (FAT, exFAT) refuses the change; what it shows then is its mount's
// choice, and a folder that stays unusable fails where it is entered.
void giveMode(const TreeEntry &entry, mode_t mode)
{
    if ((entry.mode & 07777) != mode)
        ::fchmodat(entry.dirfd, entry.name, mode, AT_SYMLINK_NOFOLLOW);
}

// Removes a tree as far as it can, without following a link and without
// entering another file system or a mount. The whole tree is going, so a
// folder of the player's that lacks the owner's permissions gets them first.
// Remembers the first entry that stays and why.
class TreeRemover : public TreeVisitor
{
public:
    explicit TreeRemover(std::string root)
        : root(std::move(root))
    {
    }

    std::optional<Stuck> stuck;

    Next visit(const TreeEntry &entry) override
    {
        if (!S_ISDIR(entry.mode)) {
            if (::unlinkat(entry.dirfd, entry.name, 0) != 0 && errno != ENOENT)
                note(entry, errno);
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
};

std::optional<Stuck> removeTree(const fs::path &path)
{
    TreeRemover remover(path.string());
    if (const int error = walkTree(path.string(), remover)) {
        if (error == ENOENT)
            return std::nullopt;
        return Stuck { (path.has_parent_path() ? path.parent_path() : fs::path(".")).string(), error };
    }
    return remover.stuck;
}

// The first mount point at or below a folder; the removal of the old mods
// would otherwise reach into whatever is mounted there. Folders it cannot
// read are left to the kernel's list of mounts.
class MountSearch : public TreeVisitor
{
public:
    MountSearch(std::string root, dev_t device)
        : root(std::move(root))
        , device(device)
    {
    }

    std::optional<std::string> found;

    Next visit(const TreeEntry &entry) override
    {
        // A file can be bind-mounted as well as a folder.
        if (entry.mounted || entry.device != device) {
            found = entry.path.empty() ? root : root + '/' + std::string(entry.path);
            return Next::Stop;
        }
        return Next::Enter;
    }

private:
    std::string root;
    dev_t device;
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

void checkNoMount(const fs::path &location, const fs::path &mods, const QString &retry)
{
    const int fd = ::open(location.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        throwErrno("open", location, error);
    }
    struct stat own
    {
    };
    if (::fstat(fd, &own) != 0) {
        const int error = errno;
        ::close(fd);
        throwErrno("stat", location, error);
    }
    MountSearch search(mods.string(), own.st_dev);
    walkTree(fd, mods.filename().string(), search);
    ::close(fd);
    std::optional<std::string> mount = search.found;
    // The kernel's own list also holds mounts below folders that cannot be read.
    if (!mount)
        mount = listedMountIn(location, mods);
    if (!mount)
        return;
    if (*mount == mods.string())
        throw Refusal { QStringLiteral("The mods folder %1 is a mount point: another disk or a shared folder is "
                                       "mounted there. The installer replaces the mods folder as a whole and never "
                                       "deletes inside a mounted folder, so it has not touched it. Unmount it, %2 "
                                       "To share one mods folder between instances, make mods a link to it instead "
                                       "of a mount.")
                            .arg(fromPath(mods), retry) };
    throw Refusal { QStringLiteral("%1 is a mount point inside your mods folder: another disk or a shared folder is "
                                   "mounted there. The installer replaces the mods folder as a whole and never "
                                   "deletes inside a mounted folder, so it has not touched anything. Unmount it or "
                                   "move it out of %2, %3")
                        .arg(QString::fromStdString(*mount), fromPath(mods), retry) };
}

void checkTargets(const fs::path &location, const fs::path &mods, const QString &retry)
{
    if (!fs::is_directory(location))
        throw Refusal { QStringLiteral("The Minecraft folder %1 does not exist or is not a folder. Choose the folder "
                                       "Minecraft uses with the \"...\" button, %2")
                            .arg(fromPath(location), retry) };
    const fs::file_status status = fs::symlink_status(mods);
    if (!fs::exists(status))
        return;
    // A link to a folder is fine: the link is swapped, its target is left alone.
    if (!fs::is_directory(fs::status(mods)))
        throw Refusal { QStringLiteral("%1 is not a folder, so the new mods cannot be put there. Move it out of the "
                                       "way, %2")
                            .arg(fromPath(mods), retry) };
    if (!fs::is_symlink(status))
        checkNoMount(location, mods, retry);
}

QString occupied(const QString &archivePath, const QString &retry)
{
    return QStringLiteral("%1 already exists, and the installer saves the downloaded modpack under that name. It "
                          "may be yours (a backup of your mods, for example), so the installer leaves it alone. Move "
                          "or rename it, %2 If the installer itself left it there because it could not remove it, "
                          "you may delete it.")
        .arg(archivePath, retry);
}

// Where the file system cannot exchange, the old mods stand aside for a
// moment under a "-old" name; a run killed just then left no mods at all.
// They are put back before anything else happens.
void restoreInterruptedSwap(const fs::path &location, const fs::path &mods)
{
    if (fs::exists(fs::symlink_status(mods)))
        return;
    for (const fs::directory_entry &entry : fs::directory_iterator(location)) {
        const std::string name = entry.path().filename().string();
        if (startsWith(entry.path(), StagingPrefix) && name.size() > 4
            && name.compare(name.size() - 4, 4, "-old") == 0) {
            fs::rename(entry.path(), mods);
            return;
        }
    }
}

// What killed runs left beside the mods. The location's lock is held, so
// none of it belongs to a live run. What cannot be removed stays and is
// tried again next time; it never stops an installation.
void removeStagingLeftovers(const fs::path &location)
{
    std::vector<fs::path> ours;
    for (const fs::directory_entry &entry : fs::directory_iterator(location)) {
        if (startsWith(entry.path(), StagingPrefix))
            ours.push_back(entry.path());
    }
    for (const fs::path &path : ours)
        removeTree(path);
}

bool sameFile(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A killed download leaves its file under the installer's name (a named
// temporary one where the file system has no anonymous files), and one
// killed after placing the archive leaves the archive as a second name of
// that file. Only such an archive is removed; anything else at the archive
// path is the player's.
void removeDownloadLeftovers(const fs::path &folder, const fs::path &archive, bool removeArchive)
{
    std::vector<fs::path> ours;
    for (const fs::directory_entry &entry : fs::directory_iterator(folder)) {
        if (startsWith(entry.path(), DownloadPrefix))
            ours.push_back(entry.path());
    }
    for (const fs::path &path : ours) {
        struct stat leftover
        {
        }, placed {};
        if (::lstat(path.c_str(), &leftover) != 0 || !S_ISREG(leftover.st_mode))
            continue;
        if (removeArchive && ::lstat(archive.c_str(), &placed) == 0 && S_ISREG(placed.st_mode)
            && sameFile(leftover, placed))
            ::unlink(archive.c_str());
        ::unlink(path.c_str());
    }
}

int lockFolder(const QString &folder, const QString &retry)
{
    const int fd = ::open(toPath(folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        throwErrno("open", toPath(folder), error);
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
        return fd;
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK)
        throw Refusal { QStringLiteral("Another installation of the modpack is running (in another window of the "
                                       "installer) and is using %1. Wait until it has finished, %2")
                            .arg(folder, retry) };
    // A file system without locks (some network file systems) must not
    // stop the player; the installation goes on unlocked there.
    return -1;
}

// What the player is told is installed has to survive a power cut: the
// extracted files are flushed with their whole file system (one call instead
// of one per file), the renames with the directory that holds them.
void flush(const fs::path &dir, int (*sync)(int), const char *operation)
{
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        throwErrno("open", dir, error);
    }
    const int result = sync(fd);
    const int error = errno;
    ::close(fd);
    if (result != 0)
        throwErrno(operation, dir, error);
}

// The mask the player's programs create files with. umask(2) reads it only
// by setting it, which another thread would see for that moment; the kernel
// shows it in the process's status, since Linux 4.7.
mode_t playerUmask()
{
    if (std::FILE *const status = std::fopen("/proc/self/status", "re")) {
        char line[256];
        unsigned mask = 0;
        bool found = false;
        while (!found && std::fgets(line, sizeof line, status))
            found = std::sscanf(line, "Umask: %o", &mask) == 1;
        std::fclose(status);
        if (found)
            return mode_t(mask) & 0777;
    }
    const mode_t mask = ::umask(077);
    ::umask(mask);
    return mask;
}

// The extracted tree before it becomes the mods: no links (a modpack never
// needs one, and it could point anywhere), every folder readable, and every
// file and folder with the modes a new one of the player's gets, whatever
// the archive stored: a member of mode 000 or a folder without the search bit
// would be installed unreadable, and one of 0666 writable for every local
// user, who could then replace code the game runs. Of the archive's modes
// only a file's execute bits stay; setuid, setgid and sticky bits are
// dropped. The owner can always read and write, and search a folder, which
// gets its mode before it is entered.
class ExtractedTree : public TreeVisitor
{
public:
    ExtractedTree(const fs::path &tree, mode_t umask)
        : tree(tree)
        , mask(umask)
    {
    }

    std::optional<Refusal> refusal;

    Next visit(const TreeEntry &entry) override
    {
        if (S_ISLNK(entry.mode)) {
            refusal = Refusal { QStringLiteral("The downloaded archive holds a symbolic link (%1). A modpack never "
                                               "needs one, and it could point anywhere on your disk, so nothing was "
                                               "installed. Tell the modpack's publisher.")
                                    .arg(named(entry)) };
            return Next::Stop;
        }
        if (S_ISDIR(entry.mode)) {
            giveMode(entry, (0777 & ~mask) | S_IRWXU);
            return Next::Enter;
        }
        if (S_ISREG(entry.mode))
            giveMode(entry, (0666 & ~mask) | S_IRUSR | S_IWUSR | (entry.mode & 0111 & ~mask));
        return Next::Skip;
    }

    bool failed(const TreeEntry &entry, int error) override
    {
        refusal = Refusal { QStringLiteral("The downloaded archive holds a folder that cannot be read once extracted "
                                           "(%1: %2), so Minecraft could not load it either, and nothing was "
                                           "installed. Tell the modpack's publisher that the archive gives that "
                                           "folder wrong permissions.")
                                .arg(named(entry), reason(error)) };
        return false;
    }

private:
    QString named(const TreeEntry &entry) const
    {
        return shownName(
            entry.path.empty() ? fromPath(tree.filename()) : QString::fromStdString(std::string(entry.path)));
    }

    fs::path tree;
    mode_t mask; // the player's umask
};

void inspectTree(const fs::path &tree)
{
    ExtractedTree check(tree, playerUmask());
    if (const int error = walkTree(tree.string(), check))
        throwErrno("open", tree.has_parent_path() ? tree.parent_path() : fs::path("."), error);
    if (check.refusal)
        throw *check.refusal;
}

// Puts the extracted tree at the mods path. Whatever stood there (a folder or
// a link, never a link's target) goes only once the new tree is in place; if
// a step fails, what was moved is put back. Returns where the old tree now
// stands, to be removed, or an empty path.
fs::path swapIntoPlace(const fs::path &staging, const fs::path &mods)
{
    if (!fs::exists(fs::symlink_status(mods))) {
        fs::rename(staging, mods);
        return {};
    }
    if (exchangePaths(staging.c_str(), mods.c_str()) == 0)
        return staging;
    const int error = errno;
    if (error != EINVAL && error != ENOSYS)
        throwErrno("rename", mods, error);

    // The file system cannot exchange: two renames, with a moment in between.
    fs::path aside = staging;
    aside += "-old";
    fs::rename(mods, aside);
    try {
        fs::rename(staging, mods);
    } catch (const fs::filesystem_error &) {
        std::error_code ignored;
        fs::rename(aside, mods, ignored);
        throw;
    }
    return aside;
}

} // namespace

ModsInstallation::ModsInstallation(const QString &installLocation, const QString &archive)
    : location(installLocation)
    , mods(installLocation + QStringLiteral("mods"))
    , archivePath(archive)
{
    const QString folder = QString::fromStdString(toPath(archivePath).parent_path().string());
    download = (folder.isEmpty() ? QString() : folder + QLatin1Char('/')) + QString::fromLatin1(DownloadPrefix)
        + token() + QStringLiteral(".zip");
    staging = location + QString::fromLatin1(StagingPrefix) + token();
}

ModsInstallation::~ModsInstallation()
{
    if (stagingMade)
        removeTree(toPath(staging));
    unlock();
}

QString ModsInstallation::begin(Archive archive)
{
    const QString &retry = archive == Archive::Downloads ? PressAgain : StartAgain;
    try {
        const fs::path place = toPath(location);
        const fs::path archiveFile = toPath(archivePath);
        const fs::path archiveFolder = archiveFile.has_parent_path() ? archiveFile.parent_path() : fs::path(".");
        if (!fs::is_directory(archiveFolder))
            throw Refusal { QStringLiteral("The folder %1, where the installer saves the downloaded modpack, does "
                                           "not exist. Check that your home folder is there, %2")
                                .arg(fromPath(archiveFolder), retry) };

        // The locks come first: everything after them reads or removes what
        // another run might be changing.
        locks[0] = lockFolder(fromPath(archiveFolder), retry);
        const bool archiveFolderLocked = locks[0] >= 0;
        struct stat there
        {
        };
        // A handed-over archive is this installation's to remove, also when
        // it stops below.
        if (archive == Archive::HandedOver && ::lstat(archiveFile.c_str(), &there) == 0) {
            archiveDevice = there.st_dev;
            archiveInode = there.st_ino;
            archiveKnown = true;
        }
        bool locationLocked = false;
        if (fs::is_directory(place)) {
            struct stat a
            {
            }, b {};
            // A second lock on the same folder would stand in the first one's way.
            if (::stat(archiveFolder.c_str(), &a) == 0 && ::stat(place.c_str(), &b) == 0 && sameFile(a, b)) {
                locationLocked = archiveFolderLocked;
            } else {
                locks[1] = lockFolder(location, retry);
                locationLocked = locks[1] >= 0;
            }
        }
        checkTargets(place, toPath(mods), retry);

        // Where the file system has no locks, another run may own what looks
        // left over: it stays.
        if (locationLocked) {
            restoreInterruptedSwap(place, toPath(mods));
            removeStagingLeftovers(place);
        }
        if (archiveFolderLocked)
            removeDownloadLeftovers(archiveFolder, archiveFile, archive == Archive::Downloads);
        checkTargets(place, toPath(mods), retry);

        if (archive == Archive::Downloads && ::lstat(archiveFile.c_str(), &there) == 0)
            throw Refusal { occupied(archivePath, retry) };

        if (QStandardPaths::findExecutable(QStringLiteral("unzip")).isEmpty())
            throw Refusal { QStringLiteral("The program \"unzip\", which extracts the modpack, could not be started: "
                                           "it is not installed or not on your PATH. Install it (on Debian or "
                                           "Ubuntu: sudo apt install unzip), %1")
                                .arg(retry) };
    } catch (const Refusal &refusal) {
        unlock();
        return refusal.message;
    } catch (const fs::filesystem_error &error) {
        unlock();
        return describe(error, retry);
    }
    return {};
}

QString ModsInstallation::downloadPath() const
{
    return download;
}

QString ModsInstallation::placeDownload()
{
    const fs::path from = toPath(download);
    const fs::path to = toPath(archivePath);
    // A second name for the downloaded file: it never replaces what stands at
    // the archive path, and a killed run's archive can be recognised by it.
    int result = ::link(from.c_str(), to.c_str());
    if (result == 0) {
        downloadLinked = true;
    } else if (errno != EEXIST) {
        // No hard links here (FAT, exFAT): a rename that does not replace.
        result = ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
        if (result != 0 && (errno == EINVAL || errno == ENOSYS)) {
            struct stat there
            {
            };
            if (::lstat(to.c_str(), &there) == 0)
                errno = EEXIST;
            else
                result = ::rename(from.c_str(), to.c_str());
        }
    }
    if (result != 0) {
        const int error = errno;
        ::unlink(from.c_str());
        if (error == EEXIST)
            return occupied(archivePath, StartAgain);
        return QStringLiteral("The downloaded modpack could not be saved as %1: %2. Check that you may write to "
                              "that folder, %3")
            .arg(archivePath, reason(error), StartAgain);
    }
    struct stat placed
    {
    };
    if (::lstat(to.c_str(), &placed) == 0) {
        archiveDevice = placed.st_dev;
        archiveInode = placed.st_ino;
        archiveKnown = true;
    }
    return {};
}

QString ModsInstallation::stagingPath() const
{
    return staging;
}

QString ModsInstallation::prepare()
{
    try {
        const fs::path place = toPath(location);
        checkTargets(place, toPath(mods), StartAgain);

        const qint64 needed = declaredUncompressedSize(archivePath);
        const QStorageInfo disk(location);
        const qint64 available = disk.bytesAvailable();
        if (needed >= 0 && available >= 0 && needed > available)
            throw Refusal { QStringLiteral("The modpack takes %1 once extracted, but the disk that holds %2 has only "
                                           "%3 free. Free up at least %4 on it, or choose a Minecraft folder on "
                                           "another disk, %5")
                                .arg(describeSize(needed), location, describeSize(available),
                                    describeSize(needed - available), StartAgain) };

        if (!fs::create_directory(toPath(staging)))
            throwErrno("mkdir", toPath(staging), EEXIST);
        stagingMade = true;
    } catch (const Refusal &refusal) {
        return refusal.message;
    } catch (const fs::filesystem_error &error) {
        return describe(error, StartAgain);
    }
    return {};
}

QString ModsInstallation::extract(const UnzipCommand &command)
{
    const UnzipRun run = runUnzip(command);
    if (!extractionSucceeded(run))
        return explainUnzipFailure(run, archivePath, location);
    const QString names = restoreUtf8Names(archivePath, staging);
    if (!names.isEmpty())
        return names;
    try {
        inspectTree(toPath(staging));
        flush(toPath(staging), ::syncfs, "syncfs");
    } catch (const Refusal &refusal) {
        return refusal.message;
    } catch (const fs::filesystem_error &error) {
        return describe(error, StartAgain);
    }
    return {};
}

QString ModsInstallation::swap()
{
    fs::path old;
    try {
        const fs::path place = toPath(location);
        checkTargets(place, toPath(mods), StartAgain);
        old = swapIntoPlace(toPath(staging), toPath(mods));
        stagingMade = false;
    } catch (const Refusal &refusal) {
        return refusal.message;
    } catch (const fs::filesystem_error &error) {
        return describe(error, StartAgain);
    }

    // From here on the new mods are in place: nothing may turn the outcome
    // into a failure that claims they were not changed.
    if (!old.empty()) {
        if (const std::optional<Stuck> stuck = removeTree(old)) {
            oldTreeLeft = QStringLiteral("The new mods are in place, but some of the old ones could not be removed: "
                                         "%1 (%2). They are kept in %3, which you may delete; the next installation "
                                         "tries again to remove it.")
                              .arg(QString::fromStdString(stuck->path), reason(stuck->error), fromPath(old));
        }
    }
    try {
        flush(toPath(location), ::fsync, "fsync");
    } catch (const fs::filesystem_error &) {
    }
    return {};
}

bool ModsInstallation::removeArchive()
{
    const fs::path path = toPath(archivePath);
    struct stat there
    {
    };
    if (::lstat(path.c_str(), &there) != 0)
        return errno == ENOENT;
    if (archiveKnown && there.st_dev == archiveDevice && there.st_ino == archiveInode) {
        if (::unlink(path.c_str()) != 0)
            return false;
    }
    if (downloadLinked)
        ::unlink(toPath(download).c_str());
    return true;
}

void ModsInstallation::unlock()
{
    for (int &fd : locks) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
}
