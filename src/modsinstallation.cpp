#include "modsinstallation.h"

#include "diskspace.h"
#include "ownershiprecord.h"
#include "parallelextraction.h"
#include "playertexts.h"
#include "treewalk.h"

#include <QRandomGenerator>
#include <QStandardPaths>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <libmount.h>

namespace fs = std::filesystem;

ExchangePathsFunction exchangePaths
    = [](const char *from, const char *to) { return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_EXCHANGE); };

namespace {

// Everything the installer creates beside the mods folder, and beside the
// archive, carries one of these prefixes and 16 hex digits. A name alone
// proves nothing (a file manager's "(copy)" or a player's backup may look
// alike): what it made is written down in the folder's OwnershipRecord.
constexpr char StagingPrefix[] = ".quorvane-staging-";
constexpr char DownloadPrefix[] = ".quorvane-download-";
constexpr int TokenDigits = 16;

fs::path toPath(const QString &path)
{
    return fs::path(path.toStdString());
}

QString fromPath(const fs::path &path)
{
    return QString::fromStdString(path.string());
}

// A reason to stop, for the player.
struct Refusal
{
    Failure failure;
    // Set only where the mods folder was left otherwise than it was.
    bool modsChanged = false;
};

bool startsWith(const fs::path &entry, const char *prefix)
{
    return entry.filename().string().rfind(prefix, 0) == 0;
}

Failure describe(const fs::filesystem_error &error)
{
    const int code = error.code().value();
    if (error.path1().empty())
        return Texts::fileOperationFailed(code);
    // The player knows the folder, not the installer's hidden working names in it.
    fs::path path = error.path1();
    while (startsWith(path, StagingPrefix) || startsWith(path, DownloadPrefix))
        path = path.parent_path();
    return Texts::systemError(code, fromPath(path), diskSpaceAt(fromPath(path)));
}

[[noreturn]] void throwErrno(const char *operation, const fs::path &path, int error)
{
    throw fs::filesystem_error(operation, path, std::error_code(error, std::generic_category()));
}

QString token()
{
    return QStringLiteral("%1").arg(QRandomGenerator::global()->generate64(), TokenDigits, 16, QLatin1Char('0'));
}

// A record that cannot be read or written stops the step it guards.
void check(const RecordStatus &status, const OwnershipRecord &record, bool modsChanged = false)
{
    if (status.ok())
        return;
    const QString path = QString::fromStdString(record.path());
    if (status.outcome == RecordStatus::Outcome::NotARecord)
        throw Refusal { Texts::notTheInstallersRecord(path, status.detail), modsChanged };
    throw Refusal { Texts::recordNotWritten(
                        path, status.error, status.detail, diskSpaceAt(QString::fromStdString(record.folder()))),
        modsChanged };
}

std::optional<Identity> identityOf(const fs::path &path)
{
    return identityAt(AT_FDCWD, path.c_str());
}

// Whether the object at path is the one an entry recorded.
bool holds(const fs::path &path, const std::optional<Identity> &recorded)
{
    const std::optional<Identity> now = identityOf(path);
    return recorded && now && sameObject(*recorded, *now);
}

bool standsAt(const fs::path &path)
{
    struct stat there
    {
    };
    return ::lstat(path.c_str(), &there) == 0;
}

const RecordEntry *findEntry(const std::vector<RecordEntry> &entries, Role role, const std::string &name)
{
    for (const RecordEntry &entry : entries) {
        if (entry.role == role && entry.name == name)
            return &entry;
    }
    return nullptr;
}

std::string asideName(const std::string &staging)
{
    return staging + "-old";
}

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

// Puts a killed run's old mods back at the mods path, which holds nothing
// now or an empty folder (the game makes one when it starts), which the
// rename replaces: nothing is lost by it. A folder with files in it, or
// anything else there, stays, and so do the old mods. A failure says where
// they are kept instead of "unchanged".
void putBack(const fs::path &aside, const fs::path &mods)
{
    if (::rename(aside.c_str(), mods.c_str()) == 0)
        return;
    const int error = errno;
    if (error == ENOTEMPTY || error == EEXIST || error == ENOTDIR)
        throw Refusal { Texts::interruptedSwapModsRemade(fromPath(mods), fromPath(aside)), true };
    throw Refusal { Texts::interruptedSwapNotUndone(fromPath(mods), error, fromPath(aside)), true };
}

// The next run's answer to a Swap entry that a killed run left (the states
// are listed in modsinstallation.h). The swap did not finish exactly while
// the new tree still stands under the staging name with the identity it was
// made with: only then do the old mods go back to the mods path, and only
// where nothing else stands there. Once it finished, whatever stays of the
// old mods is only removed, even if the player has removed the mods since.
void resolveSwap(const fs::path &location, const fs::path &mods, const RecordEntry &swap, OwnershipRecord &record)
{
    std::vector<RecordEntry> entries;
    check(record.read(entries), record);
    const RecordEntry *const made = findEntry(entries, Role::Staging, swap.name);
    const bool unfinished = made && holds(location / swap.name, made->identity);
    const fs::path aside = location / asideName(swap.name);

    if (swap.method == SwapMethod::Exchange) {
        // One step: the staging name holds the new tree (not exchanged) or
        // the old mods (exchanged); either way it goes.
        if (!unfinished && holds(location / swap.name, swap.identity))
            check(record.put({ Role::Aside, swap.name, swap.identity }), record);
    } else if (unfinished) {
        const RecordEntry *const kept = findEntry(entries, Role::Aside, aside.filename().string());
        if (!kept || !holds(aside, kept->identity)) {
            // The old mods never left the mods path.
        } else {
            if (swap.method == SwapMethod::InPlace && holds(mods, swap.identity)) {
                // The old folder, perhaps partly emptied; its whole copy goes back.
                if (const std::optional<Stuck> stuck = removeTree(mods.string())) {
                    throw Refusal { Texts::overlayKeptAside(fromPath(mods), QString::fromStdString(stuck->path),
                                        stuck->error, fromPath(aside)),
                        true };
                }
            }
            // Whatever took the mods path meanwhile is not the installer's
            // to remove; the entries stay until the old mods can go back.
            putBack(aside, mods);
            check(record.drop(Role::Aside, aside.filename().string()), record);
        }
    }
    check(record.drop(Role::Swap, swap.name), record);
}

// Removes what an entry proves the installer's and drops the entry once
// nothing of it stays; an object that is not the one recorded is left alone
// and its entry dropped. What cannot be removed keeps its entry, to be tried
// again next time; it never stops an installation.
void removeRecorded(const fs::path &folder, const RecordEntry &entry, OwnershipRecord &record)
{
    const fs::path path = folder / entry.name;
    if (!standsAt(path)) {
        check(record.drop(entry.role, entry.name), record);
        return;
    }
    bool gone = false;
    if (!entry.identity) {
        // Recorded before it was made, killed before its identity was: only
        // an empty folder of that exact name can be the installer's.
        gone = ::rmdir(path.c_str()) == 0 || errno == ENOTEMPTY || errno == EEXIST || errno == ENOTDIR
            || errno == ENOENT;
    } else if (!holds(path, entry.identity)) {
        gone = true;
    } else if (entry.identity->kind != ObjectKind::Folder) {
        gone = ::unlink(path.c_str()) == 0 || errno == ENOENT;
    } else {
        gone = !removeTree(path.string());
    }
    if (gone)
        check(record.drop(entry.role, entry.name), record);
}

// What killed runs left beside the mods. The location's lock is held, so
// none of it belongs to a live run. Swaps are answered first: their old
// mods may have to go back before anything else is removed.
void recoverLocation(const fs::path &location, const fs::path &mods)
{
    OwnershipRecord record(location.string());
    std::vector<RecordEntry> entries;
    check(record.read(entries), record);
    record.removeInterruptedWrites();
    for (const RecordEntry &entry : entries) {
        if (entry.role == Role::Swap)
            resolveSwap(location, mods, entry, record);
    }
    check(record.read(entries), record);
    for (const RecordEntry &entry : entries) {
        if (entry.role == Role::Staging || entry.role == Role::Copy || entry.role == Role::Aside)
            removeRecorded(location, entry, record);
    }
}

// What killed runs left beside the archive: a download folder, and the
// archive placed from it. The archive is removed only under the name its
// entry was made for, and only as the very file recorded; where the file
// system keeps no birth time, only while the download folder still holds
// that same file (a live file's inode cannot have been reused). Anything
// else at the archive path is the player's.
void recoverArchiveFolder(const fs::path &folder, const fs::path &archive, bool removeArchive)
{
    OwnershipRecord record(folder.string());
    std::vector<RecordEntry> entries;
    check(record.read(entries), record);
    record.removeInterruptedWrites();
    for (const RecordEntry &entry : entries) {
        if (entry.role != Role::Archive)
            continue;
        // A handed-over archive is this run's to extract.
        if (!removeArchive && entry.name == archive.filename().string())
            continue;
        const fs::path placed = folder / entry.name;
        bool proven = entry.identity && entry.identity->hasBirth && holds(placed, entry.identity);
        for (const RecordEntry &download : entries) {
            if (download.role == Role::Download && holds(folder / download.name, download.identity)) {
                const std::optional<Identity> inside = identityOf(folder / download.name / archive.filename());
                const std::optional<Identity> there = identityOf(placed);
                proven = proven
                    || (inside && there && entry.identity && sameObject(*entry.identity, *inside)
                        && sameObject(*inside, *there));
            }
        }
        if (!standsAt(placed) || !proven || ::unlink(placed.c_str()) == 0)
            check(record.drop(Role::Archive, entry.name), record);
    }
    check(record.read(entries), record);
    for (const RecordEntry &entry : entries) {
        if (entry.role == Role::Download)
            removeRecorded(folder, entry, record);
    }
}

int lockFolder(const QString &folder)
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
        throw Refusal { Texts::otherInstallationRunning(folder) };
    // A file system without locks (some network file systems) must not
    // stop the player; the installation goes on unlocked there.
    return -1;
}

// While unzip writes, asks the disk every so often to start writing what
// it has written into the staging folder so far. A disk with memory to
// spare holds the new files back until the flush before the swap and then
// writes the whole pack while the player waits; written alongside the
// extraction, that flush waits only for the last of it. Only the new files
// are asked for: a flush of the whole file system (syncfs) would also write
// the archive, which is removed unwritten right after the extraction.
//
// Each round walks the folder and asks for what each file gained since the
// round before (sync_file_range, which starts the writing and does not wait
// for it). The first error one of them returned is kept for the
// installation to fail on; write-back errors themselves are told to the
// final flush, whose descriptor was opened before unzip wrote.
class FlushAlongside
{
public:
    explicit FlushAlongside(const fs::path &folder)
        : folder(folder.string())
    {
        try {
            worker = std::thread([this] { run(); });
        } catch (const std::system_error &) {
            // No thread to spare: the flush after the extraction does it all.
        }
    }
    ~FlushAlongside()
    {
        finish();
    }
    FlushAlongside(const FlushAlongside &) = delete;
    FlushAlongside &operator=(const FlushAlongside &) = delete;

    // Stops and waits for the round under way; the first error.
    int finish()
    {
        if (worker.joinable()) {
            {
                const std::lock_guard<std::mutex> lock(mutex);
                done = true;
            }
            wake.notify_one();
            worker.join();
        }
        return error;
    }

private:
    class Round : public TreeVisitor
    {
    public:
        Round(FlushAlongside &owner)
            : owner(owner)
        {
        }

        Next visit(const TreeEntry &entry) override
        {
            if (owner.stopping())
                return Next::Stop;
            if (S_ISDIR(entry.mode))
                return Next::Enter;
            if (!S_ISREG(entry.mode))
                return Next::Skip;
            off_t &asked = owner.asked[entry.inode];
            if (entry.size <= asked)
                return Next::Skip;
            // A file unzip made unreadable is left to the final flush.
            const int fd = ::openat(entry.dirfd, entry.name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0)
                return Next::Skip;
            if (::sync_file_range(fd, asked, entry.size - asked, SYNC_FILE_RANGE_WRITE) != 0) {
                if (owner.error == 0 && errno != EINVAL && errno != ESPIPE && errno != ENOSYS)
                    owner.error = errno;
            } else {
                asked = entry.size;
            }
            ::close(fd);
            return Next::Skip;
        }

        bool failed(const TreeEntry &, int) override
        {
            // unzip is still making the tree: what cannot be walked now is
            // flushed at the end.
            return true;
        }

    private:
        FlushAlongside &owner;
    };

    bool stopping()
    {
        const std::lock_guard<std::mutex> lock(mutex);
        return done;
    }

    void run()
    {
        std::unique_lock<std::mutex> lock(mutex);
        // A small pack is extracted before the first round.
        while (!wake.wait_for(lock, std::chrono::milliseconds(100), [this] { return done; })) {
            lock.unlock();
            Round round(*this);
            (void)walkTree(folder, round);
            lock.lock();
        }
    }

    const std::string folder;
    std::unordered_map<ino_t, off_t> asked; // the worker's only
    std::mutex mutex;
    std::condition_variable wake;
    bool done = false;
    int error = 0; // the worker's until it has been joined
    std::thread worker;
};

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
            refusal = Refusal { Texts::linkInPack(named(entry)) };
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
        refusal = Refusal { Texts::extractedFolderUnreadable(
            named(entry), error, fromPath(tree.parent_path()), diskSpaceAt(fromPath(tree.parent_path()))) };
        return false;
    }

private:
    QString named(const TreeEntry &entry) const
    {
        return Texts::shownName(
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

// What a folder of the old mods holds, for their copy: a folder that cannot
// be listed whole throws, since a copy that silently missed it would be
// taken for the whole old mods once the folder is emptied.
std::vector<std::string> namesIn(int dirfd, const fs::path &shown)
{
    std::vector<std::string> names;
    const int own = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (own < 0)
        throwErrno("open", shown, errno);
    DIR *const dir = ::fdopendir(own);
    if (!dir) {
        const int error = errno;
        ::close(own);
        throwErrno("open", shown, error);
    }
    for (;;) {
        errno = 0;
        const dirent *const item = ::readdir(dir);
        if (!item) {
            const int error = errno;
            ::closedir(dir);
            if (error != 0)
                throwErrno("read", shown, error);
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
        throwErrno("stat", shown, errno);
    const timespec times[2] = { entry.st_atim, entry.st_mtim };
    if (S_ISLNK(entry.st_mode)) {
        std::vector<char> target(std::size_t(entry.st_size) + 1);
        const ssize_t length = ::readlinkat(fromDir, name.c_str(), target.data(), target.size());
        if (length < 0)
            throwErrno("readlink", shown, errno);
        if (::symlinkat(std::string(target.data(), std::size_t(length)).c_str(), toDir, name.c_str()) != 0)
            throwErrno("symlink", shown, errno);
        ::utimensat(toDir, name.c_str(), times, AT_SYMLINK_NOFOLLOW);
        return;
    }
    if (S_ISDIR(entry.st_mode)) {
        if (::mkdirat(toDir, name.c_str(), S_IRWXU) != 0)
            throwErrno("mkdir", shown, errno);
        const int from = ::openat(fromDir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (from < 0)
            throwErrno("open", shown, errno);
        const int to = ::openat(toDir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (to < 0) {
            const int error = errno;
            ::close(from);
            throwErrno("open", shown, error);
        }
        try {
            for (const std::string &child : namesIn(from, shown))
                copyEntry(from, to, child, shown / child);
        } catch (...) {
            ::close(from);
            ::close(to);
            throw;
        }
        ::fchmod(to, entry.st_mode & 07777);
        ::futimens(to, times);
        ::close(from);
        ::close(to);
        return;
    }
    if (!S_ISREG(entry.st_mode))
        throwErrno("copy", shown, EOPNOTSUPP);
    const int from = ::openat(fromDir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (from < 0)
        throwErrno("open", shown, errno);
    const int to
        = ::openat(toDir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (to < 0) {
        const int error = errno;
        ::close(from);
        throwErrno("open", shown, error);
    }
    int error = 0;
    std::vector<char> buffer(1 << 20);
    for (;;) {
        const ssize_t got = ::read(from, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            error = got < 0 ? errno : 0;
            break;
        }
        ssize_t done = 0;
        while (done < got) {
            const ssize_t put = ::write(to, buffer.data() + done, std::size_t(got - done));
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
    if (!error && (::fchmod(to, entry.st_mode & 07777) != 0 || ::futimens(to, times) != 0))
        error = errno;
    ::close(from);
    if (::close(to) != 0 && !error)
        error = errno;
    if (error)
        throwErrno("write", shown, error);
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
    const int place = ::open(location.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (place < 0)
        throwErrno("open", location, errno);
    try {
        if (::mkdirat(place, copy.filename().c_str(), S_IRWXU) != 0)
            throwErrno("mkdir", copy, errno);
        copyRecord.identity = identityOf(copy);
        check(record.put(copyRecord), record);
        const int from = ::openat(place, mods.filename().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (from < 0)
            throwErrno("open", mods, errno);
        const int to = ::openat(place, copy.filename().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        try {
            if (to < 0)
                throwErrno("open", copy, errno);
            for (const std::string &child : namesIn(from, mods))
                copyEntry(from, to, child, mods / child);
            // The copy is all that is left of the old mods once the folder
            // is emptied: it must survive a power cut first.
            if (::syncfs(to) != 0)
                throwErrno("syncfs", copy, errno);
        } catch (...) {
            ::close(from);
            if (to >= 0)
                ::close(to);
            throw;
        }
        ::close(from);
        ::close(to);
        // Recorded under its next name first: a rename keeps the identity.
        check(record.put({ Role::Aside, aside.filename().string(), copyRecord.identity }), record);
        if (::renameat(place, copy.filename().c_str(), place, aside.filename().c_str()) != 0)
            throwErrno("rename", copy, errno);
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
        ::close(place);
        if (!removeTree(copy.string()))
            (void)record.drop(Role::Copy, copyRecord.name);
        if (!removeTree(aside.string()))
            (void)record.drop(Role::Aside, aside.filename().string());
        (void)record.drop(Role::Swap, name);
        throw;
    }
    ::close(place);

    if (const std::optional<Stuck> stuck = removeTree(mods.string())) {
        // The whole copy and the Swap entry stay: the next run puts the copy
        // back once the folder can be emptied. Copying back only what went
        // here could miss what went from folders that stay.
        throw Refusal { Texts::overlayKeptAside(
                            fromPath(mods), QString::fromStdString(stuck->path), stuck->error, fromPath(aside)),
            true };
    }
    if (::rename(staging.c_str(), mods.c_str()) != 0) {
        const int error = errno;
        if (::rename(aside.c_str(), mods.c_str()) != 0) {
            // The copy and the Swap entry stay for the next run to put back.
            const int putBack = errno;
            throw Refusal { Texts::oldModsKeptAside(fromPath(mods), error, putBack, fromPath(aside)), true };
        }
        (void)record.change({}, { { Role::Aside, aside.filename().string() }, { Role::Swap, name } });
        throwErrno("rename", mods, error);
    }
    // The Swap entry stays until the copy is gone: with the staging name
    // gone too it says that the swap finished.
    return aside;
}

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
            fs::rename(staging, mods);
            return {};
        }
    }
    if (old) {
        // Not flushed with its folder: the exchange cannot lose the old
        // mods, so a power cut that kept the exchange and lost this entry
        // (where a file system does not keep the order of two renames in
        // one folder) leaves at worst the old tree unrecorded.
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
            throwErrno("rename", mods, error);
        }
        check(record.drop(Role::Swap, name), record);
    }

    // The file system cannot exchange: two renames, with a moment in between.
    const fs::path aside = mods.parent_path() / asideName(name);
    // Flushed with its folder: between the renames only the record tells
    // where the old mods are.
    check(record.putDurably(
              { { Role::Aside, aside.filename().string(), old }, { Role::Swap, name, old, SwapMethod::Renames } }),
        record);
    if (::rename(mods.c_str(), aside.c_str()) != 0) {
        const int error = errno;
        (void)record.change({}, { { Role::Swap, name }, { Role::Aside, aside.filename().string() } });
        throwErrno("rename", mods, error);
    }
    if (::rename(staging.c_str(), mods.c_str()) != 0) {
        const int error = errno;
        if (::rename(aside.c_str(), mods.c_str()) != 0) {
            // The Swap entry stays: the next run puts the old tree back at
            // the mods path before anything else.
            const int putBack = errno;
            throw Refusal { Texts::oldModsKeptAside(fromPath(mods), error, putBack, fromPath(aside)), true };
        }
        (void)record.change({}, { { Role::Swap, name }, { Role::Aside, aside.filename().string() } });
        throwErrno("rename", mods, error);
    }
    // The Swap entry stays until the old tree is gone: with the staging name
    // gone it says that the swap finished.
    return aside;
}

} // namespace

ModsInstallation::ModsInstallation(const QString &installLocation, const QString &archive)
    : location(installLocation)
    , mods(installLocation + QStringLiteral("mods"))
    , archivePath(archive)
{
    const fs::path archiveFile = toPath(archivePath);
    const QString folder = QString::fromStdString(archiveFile.parent_path().string());
    downloadFolder
        = (folder.isEmpty() ? QString() : folder + QLatin1Char('/')) + QString::fromLatin1(DownloadPrefix) + token();
    download = downloadFolder + QLatin1Char('/') + QString::fromStdString(archiveFile.filename().string());
    staging = location + QString::fromLatin1(StagingPrefix) + token();
}

// Nothing here may throw: each step is a system call whose result is only
// looked at, and what cannot be removed stays recorded for the next run.
ModsInstallation::~ModsInstallation()
{
    if (stagingMade) {
        const fs::path path = toPath(staging);
        if (!removeTree(path.string()))
            (void)OwnershipRecord(path.parent_path().string()).drop(Role::Staging, path.filename().string());
    }
    if (archivePlaced)
        (void)removeArchive();
    if (downloadMade) {
        const fs::path path = toPath(downloadFolder);
        if (!removeTree(path.string()))
            (void)OwnershipRecord(path.parent_path().string()).drop(Role::Download, path.filename().string());
    }
    unlock();
}

Failure ModsInstallation::begin(Archive archive)
{
    try {
        const fs::path place = toPath(location);
        const fs::path archiveFile = toPath(archivePath);
        const fs::path archiveFolder = archiveFile.has_parent_path() ? archiveFile.parent_path() : fs::path(".");
        if (!fs::is_directory(archiveFolder))
            throw Refusal { Texts::archiveFolderMissing(fromPath(archiveFolder)) };

        // The locks come first: everything after them reads or removes what
        // another run might be changing.
        locks[0] = lockFolder(fromPath(archiveFolder));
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
            if (::stat(archiveFolder.c_str(), &a) == 0 && ::stat(place.c_str(), &b) == 0 && a.st_dev == b.st_dev
                && a.st_ino == b.st_ino) {
                locationLocked = archiveFolderLocked;
            } else {
                locks[1] = lockFolder(location);
                locationLocked = locks[1] >= 0;
            }
        }
        // Where the file system has no locks, another run may own what looks
        // left over: it stays.
        if (locationLocked)
            recoverLocation(place, toPath(mods));
        if (archiveFolderLocked)
            recoverArchiveFolder(archiveFolder, archiveFile, archive == Archive::Downloads);
        // The mods path is checked once in each phase after which it may have
        // changed: here, after what killed runs left has been dealt with
        // (old mods put back); after the download; and after the extraction,
        // right before the swap. Each check walks the mods tree for mounts.
        checkTargets(place, toPath(mods));

        if (archive == Archive::Downloads && ::lstat(archiveFile.c_str(), &there) == 0)
            throw Refusal { Texts::archiveNameTaken(archivePath) };

        if (QStandardPaths::findExecutable(QStringLiteral("unzip")).isEmpty())
            throw Refusal { Texts::unzipNotInstalled() };

        if (archive == Archive::Downloads) {
            // The download goes into a folder of its own: a folder recorded
            // before it is made can be removed even where the kill came
            // before its identity was written (it is empty then), and what
            // is inside is the installer's with it.
            const fs::path folder = toPath(downloadFolder);
            OwnershipRecord record(archiveFolder.string());
            RecordEntry entry { Role::Download, folder.filename().string(), std::nullopt };
            check(record.put(entry), record);
            if (::mkdir(folder.c_str(), S_IRWXU) != 0)
                throwErrno("mkdir", folder, errno);
            downloadMade = true;
            entry.identity = identityOf(folder);
            check(record.put(entry), record);
        }
    } catch (const Refusal &refusal) {
        unlock();
        modsChanged = refusal.modsChanged;
        return refusal.failure;
    } catch (const fs::filesystem_error &error) {
        unlock();
        return describe(error);
    }
    return {};
}

QString ModsInstallation::downloadPath() const
{
    return download;
}

Failure ModsInstallation::placeDownload()
{
    const fs::path from = toPath(download);
    const fs::path to = toPath(archivePath);
    const std::optional<Identity> saved = identityOf(from);
    if (!saved)
        return Texts::downloadNotPlaced(
            archivePath, ENOENT, fromPath(to.parent_path()), diskSpaceAt(fromPath(to.parent_path())));
    OwnershipRecord record(to.has_parent_path() ? to.parent_path().string() : std::string("."));
    const RecordEntry entry { Role::Archive, to.filename().string(), saved };
    try {
        check(record.put(entry), record);
    } catch (const Refusal &refusal) {
        return refusal.failure;
    }
    // A second name for the downloaded file: it never replaces what stands at
    // the archive path, and the file in the download folder proves it the
    // installer's for as long as both names stand.
    int result = ::link(from.c_str(), to.c_str());
    if (result != 0 && errno != EEXIST) {
        // No hard links here (FAT, exFAT): a rename that does not replace.
        result = ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
        if (result != 0 && (errno == EINVAL || errno == ENOSYS)) {
            if (standsAt(to))
                errno = EEXIST;
            else
                result = ::rename(from.c_str(), to.c_str());
        }
    }
    if (result != 0) {
        const int error = errno;
        (void)record.drop(Role::Archive, entry.name);
        if (error == EEXIST)
            return Texts::archiveNameTaken(archivePath);
        return Texts::downloadNotPlaced(
            archivePath, error, fromPath(to.parent_path()), diskSpaceAt(fromPath(to.parent_path())));
    }
    archivePlaced = true;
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

Failure ModsInstallation::prepare()
{
    try {
        const fs::path place = toPath(location);
        checkTargets(place, toPath(mods));

        // An archive that cannot be read is left to the extraction to judge.
        directory = readArchiveDirectory(archivePath);
        const DiskSpace space = diskSpaceAt(location);
        if (directory.readable() && space.known) {
            const Footprint needed = footprintOf(directory, space.blockSize);
            if (space.filesTotal > 0 && needed.entries > space.filesFree)
                throw Refusal { Texts::tooManyEntriesForDisk(
                    needed.entries, location, space.filesFree, space.bytesFree) };
            if (needed.bytes > space.bytesFree)
                throw Refusal { Texts::tooLargeForDisk(needed.bytes, directory.declaredSize(), needed.entries,
                    space.blockSize, location, space.bytesFree) };
        }

        const fs::path folder = toPath(staging);
        OwnershipRecord record(place.string());
        RecordEntry entry { Role::Staging, folder.filename().string(), std::nullopt };
        check(record.put(entry), record);
        if (::mkdir(folder.c_str(), 0777) != 0)
            throwErrno("mkdir", folder, errno);
        stagingMade = true;
        entry.identity = identityOf(folder);
        check(record.put(entry), record);
    } catch (const Refusal &refusal) {
        return refusal.failure;
    } catch (const fs::filesystem_error &error) {
        return describe(error);
    }
    return {};
}

Failure ModsInstallation::extract(const UnzipCommand &command)
{
    // The flushes of the new tree all go through one descriptor, opened
    // before unzip writes: a write-back error is told to each descriptor
    // of the file system opened before it, so one opened afterwards would
    // never hear of it.
    const fs::path folder = toPath(staging);
    const int flushFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (flushFd < 0)
        return describe(fs::filesystem_error("open", folder, std::error_code(errno, std::generic_category())));
    struct Closer
    {
        int fd;
        ~Closer()
        {
            ::close(fd);
        }
    } closer { flushFd };

    // A plain pack goes in parts, several runs of the same command at once;
    // anything else, and any doubt about the parts, takes the one command.
    int flushError = 0;
    const Extraction extraction = [&] {
        FlushAlongside alongside(folder);
        Extraction done = extractArchive(directory, archivePath, staging, command);
        flushError = alongside.finish();
        return done;
    }();
    if (!extraction.succeeded())
        return Texts::forCause(diagnose(extraction, directory, location));
    if (const std::optional<NameNotRestored> wrong = restoreUtf8Names(directory, staging))
        return Texts::nameNotRestored(*wrong);
    try {
        inspectTree(folder);
        if (flushError != 0)
            throwErrno("sync_file_range", folder, flushError);
        // The archive is used up. Removed before the flush, its pages, which
        // nothing needs on the disk, are dropped instead of written.
        archiveRemoval = removeArchive();
        // What the player is told is installed has to survive a power cut:
        // the extracted files are flushed with their whole file system (one
        // call instead of one per file).
        if (::syncfs(flushFd) != 0)
            throwErrno("syncfs", folder, errno);
        // syncfs may flush nothing on a FUSE file system (ntfs-3g on an image
        // file flushes only when asked for a file's or a folder's fsync);
        // elsewhere this finds nothing left to write. A file system that
        // cannot flush a folder says so with EINVAL: its syncfs has done it.
        if (::fsync(flushFd) != 0 && errno != EINVAL && errno != EOPNOTSUPP)
            throwErrno("fsync", folder, errno);
    } catch (const Refusal &refusal) {
        return refusal.failure;
    } catch (const fs::filesystem_error &error) {
        return describe(error);
    }
    return {};
}

Failure ModsInstallation::swap()
{
    fs::path old;
    const fs::path place = toPath(location);
    OwnershipRecord record(place.string());
    try {
        checkTargets(place, toPath(mods));
        old = swapIntoPlace(toPath(staging), toPath(mods), record);
        stagingMade = false;
    } catch (const Refusal &refusal) {
        modsChanged = refusal.modsChanged;
        // The old mods are aside and the Swap entry stays: the new tree must
        // stay under the staging name too, for that is how the next run
        // knows the swap did not finish and puts the old mods back.
        if (modsChanged)
            stagingMade = false;
        return refusal.failure;
    } catch (const fs::filesystem_error &error) {
        return describe(error);
    }

    // From here on the new mods are in place: nothing may turn the outcome
    // into a failure that claims they were not changed. What cannot be
    // removed stays recorded, and the next run removes it; it is never put
    // back, since the swap has finished.
    const std::string stagingName = toPath(staging).filename().string();
    std::optional<Stuck> stuck;
    if (!old.empty())
        stuck = removeTree(old.string());
    if (stuck) {
        // The entries stay as they are; they tell the next run that the
        // swap finished and what to remove.
        oldTreeLeft = Texts::oldModsLeft(QString::fromStdString(stuck->path), stuck->error, fromPath(old));
    } else {
        (void)record.change({},
            { { Role::Staging, stagingName }, { Role::Swap, stagingName },
                { Role::Aside, old.empty() ? std::string() : old.filename().string() } });
    }
    // The renames have to survive a power cut too, once "Completed" is shown.
    const int fd = ::open(place.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        (void)::fsync(fd);
        ::close(fd);
    }
    return {};
}

bool ModsInstallation::removeArchive()
{
    if (archiveRemoval)
        return *archiveRemoval;
    const fs::path path = toPath(archivePath);
    bool removed = true;
    struct stat there
    {
    };
    if (::lstat(path.c_str(), &there) != 0) {
        removed = errno == ENOENT;
    } else if (archiveKnown && there.st_dev == archiveDevice && there.st_ino == archiveInode) {
        // The download folder still holds the file under its other name, so
        // its inode cannot have gone to another file meanwhile.
        removed = ::unlink(path.c_str()) == 0 || errno == ENOENT;
    }
    const fs::path folder = toPath(downloadFolder);
    std::vector<std::pair<Role, std::string>> done;
    if (removed && archivePlaced) {
        archivePlaced = false;
        done.emplace_back(Role::Archive, path.filename().string());
    }
    if (removed && downloadMade && !removeTree(folder.string())) {
        downloadMade = false;
        done.emplace_back(Role::Download, folder.filename().string());
    }
    // One write for both: a run killed before it leaves entries whose
    // objects are gone, which the next run only drops.
    if (!done.empty())
        (void)OwnershipRecord(folder.parent_path().string()).change({}, done);
    archiveRemoval = removed;
    return removed;
}

void ModsInstallation::unlock()
{
    for (int &fd : locks) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
}
