#include "modsinstallation.h"

#include "diskspace.h"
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
#include <regex>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <dirent.h>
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
// archive, carries one of these prefixes and 16 hex digits. A name alone
// proves nothing (a file manager's "(copy)" or a player's backup may look
// alike), so what it made is also written down, by device and inode, in a
// record in the same folder; only an object that is both is removed.
constexpr char StagingPrefix[] = ".quorvane-staging-";
constexpr char DownloadPrefix[] = ".quorvane-download-";
constexpr char RecordName[] = ".quorvane-installer-made";
constexpr int TokenDigits = 16;

fs::path toPath(const QString &path)
{
    return fs::path(path.toStdString());
}

QString fromPath(const fs::path &path)
{
    return QString::fromStdString(path.string());
}

// A reason to stop before the mods folder is touched, for the player.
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
    if (startsWith(path, StagingPrefix) || startsWith(path, DownloadPrefix))
        path = path.parent_path();
    return Texts::systemError(code, fromPath(path));
}

[[noreturn]] void throwErrno(const char *operation, const fs::path &path, int error)
{
    throw fs::filesystem_error(operation, path, std::error_code(error, std::generic_category()));
}

QString token()
{
    return QStringLiteral("%1").arg(QRandomGenerator::global()->generate64(), TokenDigits, 16, QLatin1Char('0'));
}

// The exact names the installer gives what it makes: the prefix, its hex
// digits and its suffix, nothing more.
bool isStagingName(const std::string &name)
{
    static const std::regex exact(R"(^\.quorvane-staging-[0-9a-f]{16}(-old|-copy)?$)");
    return std::regex_match(name, exact);
}

// The record's mark that the mods folder is being emptied in place while a
// whole copy of it stands aside; it names no object of its own.
constexpr char ReplacingSuffix[] = "-replacing";
constexpr std::size_t TokenNameSize = sizeof(StagingPrefix) - 1 + TokenDigits;

bool isReplacingMarker(const std::string &name)
{
    static const std::regex exact(R"(^\.quorvane-staging-[0-9a-f]{16}-replacing$)");
    return std::regex_match(name, exact);
}

// QSaveFile writes to a named temporary "NAME.XXXXXX" where the file system
// has no anonymous files.
bool isDownloadName(const std::string &name)
{
    static const std::regex exact(R"(^\.quorvane-download-[0-9a-f]{16}\.zip(\.[A-Za-z0-9]{6})?$)");
    return std::regex_match(name, exact);
}

struct Identity
{
    dev_t device = 0;
    ino_t inode = 0;
};

// What the installer made in one folder and has not removed yet: a name and
// the object it gave that name. The folder's lock is held whenever it is
// changed; it is read afresh each time, since the archive's folder and the
// install location may be one folder with one record.
class MadeHere
{
public:
    explicit MadeHere(const fs::path &folder)
        : file(folder / RecordName)
    {
    }

    struct Item
    {
        std::string name;
        Identity identity;
    };

    std::vector<Item> items() const
    {
        std::vector<Item> found;
        std::FILE *const in = std::fopen(file.c_str(), "re");
        if (!in)
            return found;
        char name[256];
        unsigned long long device = 0, inode = 0;
        while (std::fscanf(in, "%255s %llu %llu", name, &device, &inode) == 3)
            found.push_back({ name, { dev_t(device), ino_t(inode) } });
        std::fclose(in);
        return found;
    }

    // True when the object now at name is one that the installer made there.
    bool owns(const std::string &name, const struct stat &there) const
    {
        for (const Item &item : items()) {
            if (item.name == name && item.identity.device == there.st_dev && item.identity.inode == there.st_ino)
                return true;
        }
        return false;
    }

    // 0, or the error with which the record could not be written.
    int add(const std::string &name, Identity identity)
    {
        std::vector<Item> all = items();
        all.push_back({ name, identity });
        return save(all);
    }

    void drop(const std::string &name)
    {
        std::vector<Item> all = items();
        const auto end = std::remove_if(all.begin(), all.end(), [&](const Item &item) { return item.name == name; });
        if (end == all.end())
            return;
        all.erase(end, all.end());
        save(all);
    }

    fs::path path() const
    {
        return file;
    }

private:
    // Written beside and renamed over, so that a crash leaves the old record
    // or the new one; flushed, since the next run acts on it.
    int save(const std::vector<Item> &all) const
    {
        if (all.empty()) {
            ::unlink(file.c_str());
            return 0;
        }
        fs::path next = file;
        next += ".new";
        const int fd = ::open(next.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0)
            return errno;
        std::string text;
        for (const Item &item : all) {
            text += item.name + ' ' + std::to_string(item.identity.device) + ' ' + std::to_string(item.identity.inode)
                + '\n';
        }
        const ssize_t put = ::write(fd, text.data(), text.size());
        int error = put == ssize_t(text.size()) ? 0 : put < 0 ? errno : ENOSPC;
        if (!error && ::fsync(fd) != 0)
            error = errno;
        ::close(fd);
        if (!error && ::rename(next.c_str(), file.c_str()) != 0)
            error = errno;
        if (error)
            ::unlink(next.c_str());
        return error;
    }

    fs::path file;
};

std::optional<Identity> identityOf(const fs::path &path)
{
    struct stat there
    {
    };
    if (::lstat(path.c_str(), &there) != 0)
        return std::nullopt;
    return Identity { there.st_dev, there.st_ino };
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
// now: a failure says where they are kept instead of "unchanged".
void putBack(const fs::path &aside, const fs::path &mods)
{
    if (::rename(aside.c_str(), mods.c_str()) != 0)
        throw Refusal { Texts::interruptedSwapNotUndone(fromPath(mods), errno, fromPath(aside)), true };
}

// Where the file system cannot exchange, the old mods stand aside for a
// moment under a "-old" name; a run killed just then left no mods at all.
// Where the mods folder cannot be moved at all (an overlay's lower layer),
// a whole copy of it stands aside under that name while the folder is
// emptied in place, and a marker says so; a run killed then left a mods
// folder that is partly gone. Either way the old mods are put back before
// anything else happens, where the installer's record proves that they are
// what stood at the mods path.
void restoreInterruptedSwap(const fs::path &location, const fs::path &mods)
{
    MadeHere record(location);
    for (const MadeHere::Item &item : record.items()) {
        if (!isReplacingMarker(item.name))
            continue;
        const std::string staging = item.name.substr(0, item.name.size() - std::strlen(ReplacingSuffix));
        const fs::path aside = location / (staging + "-old");
        struct stat there
        {
        };
        if (::lstat(aside.c_str(), &there) != 0 || !record.owns(aside.filename().string(), there))
            continue;
        if (::lstat(mods.c_str(), &there) == 0) {
            // The old folder, partly emptied, still carries its identity
            // (which the record also gave the staging name for the swap):
            // it is asked first.
            if (there.st_dev != item.identity.device || there.st_ino != item.identity.inode) {
                // The new tree had taken the mods path; anything else is
                // not the installer's to remove.
                if (record.owns(staging, there))
                    record.drop(item.name);
                continue;
            }
            if (removeTree(mods))
                continue;
        }
        putBack(aside, mods);
        record.drop(item.name);
    }

    if (fs::exists(fs::symlink_status(mods)))
        return;
    for (const MadeHere::Item &item : record.items()) {
        const std::string &name = item.name;
        if (!isStagingName(name) || name.size() < 4 || name.compare(name.size() - 4, 4, "-old") != 0)
            continue;
        struct stat there
        {
        };
        const fs::path aside = location / name;
        if (::lstat(aside.c_str(), &there) == 0 && record.owns(name, there)) {
            putBack(aside, mods);
            return;
        }
    }
}

// What killed runs left beside the mods. The location's lock is held, so
// none of it belongs to a live run. What cannot be removed stays and is
// tried again next time; it never stops an installation; nor is the copy
// of old mods that a marker still needs removed.
void removeStagingLeftovers(const fs::path &location)
{
    MadeHere record(location);
    const std::vector<MadeHere::Item> made = record.items();
    auto stillNeeded = [&](const std::string &name) {
        return std::any_of(made.begin(), made.end(), [&](const MadeHere::Item &item) {
            return isReplacingMarker(item.name) && name.rfind(item.name.substr(0, TokenNameSize), 0) == 0;
        });
    };
    for (const MadeHere::Item &item : made) {
        if (isReplacingMarker(item.name) || stillNeeded(item.name))
            continue;
        const fs::path path = location / item.name;
        struct stat there
        {
        };
        if (::lstat(path.c_str(), &there) != 0) {
            record.drop(item.name);
            continue;
        }
        if (!isStagingName(item.name) || !record.owns(item.name, there))
            continue;
        if (!removeTree(path))
            record.drop(item.name);
    }
}

// A killed download leaves its file under the installer's name (a named
// temporary one where the file system has no anonymous files), and one
// killed after placing the archive leaves the archive as a second name of
// that file, or as that file itself where it was renamed. Only such an
// archive is removed; anything else at the archive path is the player's.
void removeDownloadLeftovers(const fs::path &folder, const fs::path &archive, bool removeArchive)
{
    MadeHere record(folder);
    const std::vector<MadeHere::Item> made = record.items();
    if (made.empty())
        return;
    auto madeHere = [&](const struct stat &there) {
        return std::any_of(made.begin(), made.end(), [&](const MadeHere::Item &item) {
            return isDownloadName(item.name) && item.identity.device == there.st_dev
                && item.identity.inode == there.st_ino;
        });
    };
    struct stat placed
    {
    };
    if (removeArchive && ::lstat(archive.c_str(), &placed) == 0 && S_ISREG(placed.st_mode) && madeHere(placed))
        ::unlink(archive.c_str());
    for (const fs::directory_entry &entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        struct stat there
        {
        };
        if (isDownloadName(name) && ::lstat(entry.path().c_str(), &there) == 0 && S_ISREG(there.st_mode)
            && madeHere(there))
            ::unlink(entry.path().c_str());
    }
    for (const MadeHere::Item &item : made) {
        if (isDownloadName(item.name))
            record.drop(item.name);
    }
}

bool sameFile(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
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

// While unzip writes, asks the disk every so often to write what has been
// written so far. A disk with memory to spare holds the new files back
// until the flush before the swap and then writes the whole pack while the
// player waits; written alongside the extraction, that flush waits only
// for the last of it. Where syncfs flushes nothing (some FUSE file
// systems), this costs one call every tenth of a second.
//
// A write-back error is told to one syncfs only: a later call, on any
// descriptor, returns 0. The first error is kept for the installation to
// fail on.
class FlushAlongside
{
public:
    explicit FlushAlongside(const fs::path &folder)
        : fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))
    {
        if (fd < 0)
            return;
        try {
            worker = std::thread([this] { run(); });
        } catch (const std::system_error &) {
            // No thread to spare: the flush after the extraction does it all.
        }
    }
    ~FlushAlongside()
    {
        finish();
        if (fd >= 0)
            ::close(fd);
    }
    FlushAlongside(const FlushAlongside &) = delete;
    FlushAlongside &operator=(const FlushAlongside &) = delete;

    // Stops and waits for the calls; the first error one of them returned.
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
    void run()
    {
        std::unique_lock<std::mutex> lock(mutex);
        // A small pack is extracted before the first call.
        while (!wake.wait_for(lock, std::chrono::milliseconds(100), [this] { return done; })) {
            lock.unlock();
            const int result = ::syncfs(fd);
            const int failure = errno;
            lock.lock();
            if (result != 0 && error == 0)
                error = failure;
        }
    }

    const int fd;
    std::mutex mutex;
    std::condition_variable wake;
    bool done = false;
    int error = 0; // guarded by mutex until the worker has been joined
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
        refusal = Refusal { Texts::extractedFolderUnreadable(named(entry), error, fromPath(tree.parent_path())) };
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

std::vector<std::string> namesIn(int dirfd)
{
    std::vector<std::string> names;
    const int own = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (own < 0)
        return names;
    DIR *const dir = ::fdopendir(own);
    if (!dir) {
        ::close(own);
        return names;
    }
    while (const dirent *item = ::readdir(dir)) {
        if (std::strcmp(item->d_name, ".") != 0 && std::strcmp(item->d_name, "..") != 0)
            names.emplace_back(item->d_name);
    }
    ::closedir(dir);
    return names;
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
            for (const std::string &child : namesIn(from))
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
// its place; the record tells the next run, should this one be killed, that
// the copy is the old mods and where the new tree stands.
fs::path replaceInPlace(const fs::path &staging, const fs::path &mods, Identity old, MadeHere &record)
{
    const std::string name = staging.filename().string();
    fs::path copy = staging;
    copy += "-copy";
    fs::path aside = staging;
    aside += "-old";
    const fs::path location = mods.parent_path();
    const int place = ::open(location.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (place < 0)
        throwErrno("open", location, errno);
    try {
        if (::mkdirat(place, copy.filename().c_str(), S_IRWXU) != 0)
            throwErrno("mkdir", copy, errno);
        if (const std::optional<Identity> made = identityOf(copy))
            record.add(copy.filename().string(), *made);
        const int from = ::openat(place, mods.filename().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (from < 0)
            throwErrno("open", mods, errno);
        const int to = ::openat(place, copy.filename().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        try {
            if (to < 0)
                throwErrno("open", copy, errno);
            for (const std::string &child : namesIn(from))
                copyEntry(from, to, child, mods / child);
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
        if (const std::optional<Identity> made = identityOf(copy)) {
            if (const int error = record.add(aside.filename().string(), *made))
                throwErrno("write", record.path(), error);
        }
        if (::renameat(place, copy.filename().c_str(), place, aside.filename().c_str()) != 0)
            throwErrno("rename", copy, errno);
    } catch (const fs::filesystem_error &) {
        ::close(place);
        if (!removeTree(copy))
            record.drop(copy.filename().string());
        throw;
    }
    ::close(place);
    record.drop(copy.filename().string());

    const std::string marker = name + ReplacingSuffix;
    if (const int error = record.add(marker, old)) {
        if (!removeTree(aside))
            record.drop(aside.filename().string());
        throwErrno("write", record.path(), error);
    }
    if (const std::optional<Stuck> stuck = removeTree(mods)) {
        // The whole copy and the marker stay: the next run puts the copy
        // back once the folder can be emptied. Copying back only what went
        // here could miss what went from folders that stay.
        throw Refusal { Texts::overlayKeptAside(
                            fromPath(mods), QString::fromStdString(stuck->path), stuck->error, fromPath(aside)),
            true };
    }
    if (::rename(staging.c_str(), mods.c_str()) != 0) {
        const int error = errno;
        if (::rename(aside.c_str(), mods.c_str()) != 0) {
            // The copy and the marker stay for the next run to put back.
            const int putBack = errno;
            throw Refusal { Texts::oldModsKeptAside(fromPath(mods), error, putBack, fromPath(aside)), true };
        }
        record.drop(marker);
        throwErrno("rename", mods, error);
    }
    record.drop(marker);
    return aside;
}

// Puts the extracted tree at the mods path. Whatever stood there (a folder or
// a link, never a link's target) goes only once the new tree is in place; if
// a step fails, what was moved is put back. Returns where the old tree now
// stands, to be removed, or an empty path. Each name the old tree may take
// is recorded with the old tree's identity before it takes it.
fs::path swapIntoPlace(const fs::path &staging, const fs::path &mods, MadeHere &record)
{
    const std::optional<Identity> old = identityOf(mods);
    if (!old) {
        fs::rename(staging, mods);
        return {};
    }
    if (const int error = record.add(staging.filename().string(), *old))
        throwErrno("write", record.path(), error);
    if (exchangePaths(staging.c_str(), mods.c_str()) == 0)
        return staging;
    const int error = errno;
    if (error == EXDEV)
        return replaceInPlace(staging, mods, *old, record);
    if (error != EINVAL && error != ENOSYS)
        throwErrno("rename", mods, error);

    // The file system cannot exchange: two renames, with a moment in between.
    fs::path aside = staging;
    aside += "-old";
    if (const int error = record.add(aside.filename().string(), *old))
        throwErrno("write", record.path(), error);
    fs::rename(mods, aside);
    if (::rename(staging.c_str(), mods.c_str()) != 0) {
        const int error = errno;
        if (::rename(aside.c_str(), mods.c_str()) != 0) {
            // The old tree stays recorded under its name, which the next
            // run puts back at the mods path before anything else.
            const int putBack = errno;
            throw Refusal { Texts::oldModsKeptAside(fromPath(mods), error, putBack, fromPath(aside)), true };
        }
        throwErrno("rename", mods, error);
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
    if (stagingMade) {
        const fs::path path = toPath(staging);
        if (!removeTree(path))
            MadeHere(path.parent_path()).drop(path.filename().string());
    }
    if (downloadNoted) {
        const fs::path path = toPath(download);
        if (!fs::exists(fs::symlink_status(path)))
            MadeHere(path.parent_path()).drop(path.filename().string());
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
            if (::stat(archiveFolder.c_str(), &a) == 0 && ::stat(place.c_str(), &b) == 0 && sameFile(a, b)) {
                locationLocked = archiveFolderLocked;
            } else {
                locks[1] = lockFolder(location);
                locationLocked = locks[1] >= 0;
            }
        }
        // Where the file system has no locks, another run may own what looks
        // left over: it stays.
        if (locationLocked) {
            restoreInterruptedSwap(place, toPath(mods));
            removeStagingLeftovers(place);
        }
        if (archiveFolderLocked)
            removeDownloadLeftovers(archiveFolder, archiveFile, archive == Archive::Downloads);
        // The mods path is checked once in each phase after which it may have
        // changed: here, after what killed runs left has been dealt with
        // (old mods put back); after the download; and after the extraction,
        // right before the swap. Each check walks the mods tree for mounts.
        checkTargets(place, toPath(mods));

        if (archive == Archive::Downloads && ::lstat(archiveFile.c_str(), &there) == 0)
            throw Refusal { Texts::archiveNameTaken(archivePath) };

        if (QStandardPaths::findExecutable(QStringLiteral("unzip")).isEmpty())
            throw Refusal { Texts::unzipNotInstalled() };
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
            return Texts::archiveNameTaken(archivePath);
        return Texts::downloadNotPlaced(archivePath, error, fromPath(to.parent_path()));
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
        if (!fs::create_directory(folder))
            throwErrno("mkdir", folder, EEXIST);
        stagingMade = true;
        if (const std::optional<Identity> made = identityOf(folder))
            MadeHere(folder.parent_path()).add(folder.filename().string(), *made);
    } catch (const Refusal &refusal) {
        return refusal.failure;
    } catch (const fs::filesystem_error &error) {
        return describe(error);
    }
    return {};
}

Failure ModsInstallation::extract(const UnzipCommand &command)
{
    // A plain pack goes in parts, several runs of the same command at once;
    // anything else, and any doubt about the parts, takes the one command.
    int flushError = 0;
    const UnzipRun run = [&] {
        FlushAlongside alongside(toPath(staging));
        UnzipRun done = extractInParts(directory, command);
        flushError = alongside.finish();
        return done;
    }();
    if (!extractionSucceeded(run))
        return Texts::explainUnzipFailure(run, archivePath, location);
    if (const std::optional<NameNotRestored> wrong = restoreUtf8Names(directory, staging))
        return Texts::nameNotRestored(*wrong);
    try {
        inspectTree(toPath(staging));
        if (flushError != 0)
            throwErrno("syncfs", toPath(staging), flushError);
        flush(toPath(staging), ::syncfs, "syncfs");
        // syncfs may flush nothing on a FUSE file system (ntfs-3g on an image
        // file flushes only when asked for a file's or a folder's fsync);
        // elsewhere this finds nothing left to write. A file system that
        // cannot flush a folder says so with EINVAL: its syncfs has done it.
        try {
            flush(toPath(staging), ::fsync, "fsync");
        } catch (const fs::filesystem_error &error) {
            if (error.code().value() != EINVAL && error.code().value() != EOPNOTSUPP)
                throw;
        }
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
    MadeHere record(place);
    try {
        checkTargets(place, toPath(mods));
        old = swapIntoPlace(toPath(staging), toPath(mods), record);
        stagingMade = false;
    } catch (const Refusal &refusal) {
        modsChanged = refusal.modsChanged;
        return refusal.failure;
    } catch (const fs::filesystem_error &error) {
        return describe(error);
    }

    // From here on the new mods are in place: nothing may turn the outcome
    // into a failure that claims they were not changed.
    const std::string stagingName = toPath(staging).filename().string();
    if (!old.empty()) {
        if (const std::optional<Stuck> stuck = removeTree(old)) {
            oldTreeLeft = Texts::oldModsLeft(QString::fromStdString(stuck->path), stuck->error, fromPath(old));
        } else {
            record.drop(old.filename().string());
        }
    }
    // The staging name now holds the new mods, or what stays of the old ones.
    if (old.filename().string() != stagingName)
        record.drop(stagingName);
    try {
        flush(place, ::fsync, "fsync");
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

void ModsInstallation::noteDownload(int fd)
{
    struct stat made
    {
    };
    if (fd < 0 || ::fstat(fd, &made) != 0)
        return;
    const fs::path path = toPath(download);
    MadeHere(path.parent_path()).add(path.filename().string(), { made.st_dev, made.st_ino });
    downloadNoted = true;
}

void ModsInstallation::unlock()
{
    for (int &fd : locks) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
}
