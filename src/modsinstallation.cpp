#include "modsinstallation.h"

#include "diskspace.h"
#include "extractedtree.h"
#include "filedescriptor.h"
#include "flushalongside.h"
#include "installsteps.h"
#include "leftovers.h"
#include "modsfolder.h"
#include "modsswap.h"
#include "ownershiprecord.h"
#include "parallelextraction.h"
#include "playertexts.h"
#include "treewalk.h"
#include "unchangedfiles.h"
#include "unzipprocess.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace Steps;

namespace {

// Invalid where the file system has no locks (some network file systems):
// that must not stop the player, and the installation goes on unlocked there.
FileDescriptor lockFolder(const fs::path &folder)
{
    FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.isOpen())
        throwErrno(folder, errno);
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0)
        return fd;
    if (errno == EWOULDBLOCK)
        throw StepFailure { Texts::otherInstallationRunning(fromPath(folder)) };
    return {};
}

// What an installation makes beside the mods that stands while the pack is
// extracted: the staging folder and the record. The record's next version
// takes a third inode while it is written, before the pack takes its first.
constexpr qint64 OwnEntries = 2;

// Runs a step: the layers below stop one only by throwing a StepFailure.
template <typename Step> Failure attempt(bool &modsChanged, Step &&step)
{
    try {
        step();
    } catch (const StepFailure &stopped) {
        modsChanged = modsChanged || stopped.modsChanged;
        return stopped.failure;
    }
    return {};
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
        const std::string name = path.filename().string();
        if (!removeTree(path.string()))
            (void)OwnershipRecord(path.parent_path().string())
                .change({}, { { Role::Staging, name }, { Role::Swap, name } });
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
    const Failure failure = attempt(modsChanged, [&] {
        const fs::path place = toPath(location);
        const fs::path archiveFile = toPath(archivePath);
        const fs::path archiveFolder = archiveFile.has_parent_path() ? archiveFile.parent_path() : fs::path(".");
        if (!isFolder(archiveFolder)) {
            // Qt reads every path as UTF-8: a home whose name is in another
            // encoding cannot be named, and is no folder missing.
            const QByteArray home = qgetenv("HOME");
            if (!home.isEmpty() && QString::fromUtf8(home).toUtf8() != home)
                throw StepFailure { Texts::homeNameNotUtf8(QString::fromLatin1(home)) };
            throw StepFailure { Texts::archiveFolderMissing(fromPath(archiveFolder)) };
        }

        // The locks come first: everything after them reads or removes what
        // another run might be changing.
        locks[0] = lockFolder(archiveFolder);
        const bool archiveFolderLocked = locks[0].isOpen();
        // A handed-over archive is this installation's to remove, also when
        // it stops below.
        if (archive == Archive::HandedOver) {
            archiveHeld.reset(::open(archiveFile.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
            if (archiveHeld.isOpen())
                archiveIdentity = identityAt(archiveHeld.get(), "");
        }
        bool locationLocked = false;
        if (isFolder(place)) {
            // A second lock on the same folder would stand in the first one's way.
            if (sameTarget(archiveFolder, place)) {
                locationLocked = archiveFolderLocked;
            } else {
                locks[1] = lockFolder(place);
                locationLocked = locks[1].isOpen();
            }
        }
        // Where the file system has no locks, another run may own what looks
        // left over: it stays.
        if (locationLocked)
            recoverLocation(place, toPath(mods));
        const bool archiveUnproven
            = archiveFolderLocked && recoverArchiveFolder(archiveFolder, archiveFile, archive == Archive::Downloads);
        // The mods path is checked once in each phase after which it may have
        // changed: here, after what killed runs left has been dealt with
        // (old mods put back); after the download; and after the extraction,
        // right before the swap. Each check walks the mods tree for mounts.
        checkTargets(place, toPath(mods));
        checkArchiveFolderOutside(archiveFolder, toPath(mods));
        // The staging folder and the swap change the Minecraft folder: one
        // the player may not change is told now, not after a download that
        // may take minutes. The kernel's own answer, ACLs and read-only
        // mounts included; a file system that cannot tell says yes, and
        // then the staging folder's mkdir tells.
        if (::faccessat(AT_FDCWD, place.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
            throwErrno(place, errno);

        if (archive == Archive::Downloads && standsAt(archiveFile))
            throw StepFailure { archiveUnproven ? Texts::archiveMaybeLeftByKilledRun(archivePath)
                                                : Texts::archiveNameTaken(archivePath) };

        if (findProgram(QStringLiteral("unzip")).isEmpty())
            throw StepFailure { Texts::unzipNotInstalled() };

        if (archive == Archive::Downloads) {
            // The download goes into a file without a name where the file
            // system has them: a kill frees it, so nothing needs recording
            // until it is given the archive path. Only where it has a birth
            // time, though: once it has that path, nothing else would tell
            // it after a kill from a file of the player's (ext4 with small
            // inodes makes such files and keeps no birth times).
            anonymousFile.reset(::open(archiveFolder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666));
            if (anonymousFile.isOpen()) {
                const std::optional<Identity> made = identityAt(anonymousFile.get(), "");
                if (made && made->hasBirth)
                    return;
                anonymousFile.reset();
            }
            // Elsewhere it goes into a folder of its own: a folder recorded
            // before it is made can be removed even where the kill came
            // before its identity was written (it is empty then), and what
            // is inside is the installer's with it.
            const fs::path folder = toPath(downloadFolder);
            OwnershipRecord record(archiveFolder.string());
            RecordEntry entry { Role::Download, folder.filename().string(), std::nullopt };
            check(record.put(entry), record);
            if (::mkdir(folder.c_str(), S_IRWXU) != 0)
                throwErrno(folder, errno);
            downloadMade = true;
            entry.identity = identityOf(folder);
            check(record.put(entry), record);
        }
    });
    if (!failure.isEmpty())
        unlock();
    return failure;
}

bool ModsInstallation::openDownload(QFile &file) const
{
    // Unbuffered: QFile's own buffer, flushed onto a disk that fills in the
    // middle of it, reports a full disk as an unknown write error, and
    // then takes the file for empty.
    const QIODevice::OpenMode mode = QIODevice::WriteOnly | QIODevice::Unbuffered;
    if (!anonymousFile.isOpen()) {
        file.setFileName(download);
        return file.open(mode | QIODevice::NewOnly);
    }
    // The descriptor stays the installation's: it gives the file its name.
    return file.open(anonymousFile.get(), mode, QFileDevice::DontCloseHandle);
}

Failure ModsInstallation::placeDownload()
{
    const fs::path from = toPath(download);
    const fs::path to = toPath(archivePath);
    const QString folder = fromPath(to.parent_path());
    const bool anonymous = anonymousFile.isOpen();
    FileDescriptor held
        = anonymous ? std::move(anonymousFile) : FileDescriptor(::open(from.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    const std::optional<Identity> saved = held.isOpen() ? identityAt(held.get(), "") : std::nullopt;
    if (!saved)
        return Texts::downloadVanished(archivePath);
    OwnershipRecord record(to.has_parent_path() ? to.parent_path().string() : std::string("."));
    const RecordEntry entry { Role::Archive, to.filename().string(), saved };
    if (const Failure failure = attempt(modsChanged, [&] { check(record.put(entry), record); }); !failure.isEmpty())
        return failure;
    int result = 0;
    if (anonymous) {
        // The file without a name gets the archive path as its only name;
        // its birth time proves it the installer's. linkat() with
        // AT_EMPTY_PATH needs a privilege, the descriptor's name under /proc
        // does not; neither replaces what stands at the path.
        const std::string self = "/proc/self/fd/" + std::to_string(held.get());
        result = ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, to.c_str(), AT_SYMLINK_FOLLOW);
    } else {
        // A second name for the downloaded file: it never replaces what
        // stands at the archive path, and the file in the download folder
        // proves it the installer's for as long as both names stand.
        result = ::link(from.c_str(), to.c_str());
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
    }
    if (result != 0) {
        const int error = errno;
        (void)record.drop(Role::Archive, entry.name);
        if (error == EEXIST)
            return Texts::archiveNameTaken(archivePath);
        return Texts::downloadNotPlaced(archivePath, error, folder, diskSpaceAt(folder));
    }
    archivePlaced = true;
    archiveIdentity = saved;
    archiveHeld = std::move(held);
    return {};
}

QString ModsInstallation::stagingPath() const
{
    return staging;
}

Failure ModsInstallation::prepare()
{
    return attempt(modsChanged, [&] {
        const fs::path place = toPath(location);
        checkTargets(place, toPath(mods));

        // An archive that cannot be read is left to the extraction to judge.
        directory = readArchiveDirectory(archivePath);
        // unzip extracts such a pack without a word, and the player's mods
        // would be replaced by empty folders.
        if (directory.readable() && !directory.entries.isEmpty()
            && std::all_of(directory.entries.cbegin(), directory.entries.cend(),
                [](const ArchiveEntry &entry) { return entry.type == ArchiveEntry::Type::Folder; }))
            throw StepFailure { Texts::archiveHoldsOnlyFolders(archivePath) };
        // A real label holds no data; a file so marked would be left out
        // without a word, and the pack installed without it.
        for (const ArchiveEntry &entry : directory.entries) {
            if (entry.label && entry.size > 0)
                throw StepFailure { Texts::fileMarkedAsLabel(archivePath, messageText(entry.name), entry.size) };
        }
        DiskSpace space = diskSpaceAt(location);
        if (archiveHeld.isOpen())
            space.bytesFree += spareBeyondEnd(archiveHeld.get(), location);
        if (directory.readable() && space.known) {
            const Footprint needed = footprintOf(directory, space.blockSize);
            // The pack has what the installer's own objects leave.
            const qint64 room = std::max<qint64>(0, space.filesFree - OwnEntries);
            if (space.filesTotal > 0 && needed.entries > room)
                throw StepFailure { Texts::tooManyEntriesForDisk(needed.entries, location, room, space.bytesFree) };
            // The record takes a block beside the pack, which the player
            // gets back with the installation's end.
            const qint64 bytes = needed.bytes + space.blockSize;
            if (bytes > space.bytesFree) {
                // A pack installed again mostly finds its files in the old
                // mods, which the new tree takes as second names: they need
                // no room, and on a disk that held the pack once there is
                // none for a second copy. Looked for only here, since it
                // costs a look at each file.
                qint64 kept = 0;
                for (const qsizetype index : filesLikelyKept(directory, mods, location))
                    kept += fileFootprint(directory.entries.at(index).size, space.blockSize);
                if (bytes - kept > space.bytesFree)
                    throw StepFailure { Texts::tooLargeForDisk(bytes, directory.declaredSize(), needed.entries,
                        space.blockSize, location, space.bytesFree, kept) };
            }
        }

        const fs::path folder = toPath(staging);
        OwnershipRecord record(place.string());
        RecordEntry entry { Role::Staging, folder.filename().string(), std::nullopt };
        check(record.put(entry), record);
        if (::mkdir(folder.c_str(), 0777) != 0)
            throwErrno(folder, errno);
        stagingMade = true;
        entry.identity = identityOf(folder);
        // The exchange's Swap entry goes with the identity, in one write:
        // until the exchange the staging folder holds the new tree, and the
        // next run only removes it.
        std::vector<RecordEntry> entries { entry };
        if (const std::optional<Identity> old = oldModsIdentity(toPath(mods)))
            entries.push_back({ Role::Swap, entry.name, old, SwapMethod::Exchange });
        check(record.change(entries, {}), record);
    });
}

Failure ModsInstallation::extract(const UnzipCommand &command)
{
    // The flushes of the new tree all go through one descriptor, opened
    // before unzip writes: a write-back error is told to each descriptor
    // of the file system opened before it, so one opened afterwards would
    // never hear of it.
    const fs::path folder = toPath(staging);
    const FileDescriptor flushFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!flushFd.isOpen())
        return describe(folder, errno);

    // A plain pack goes in parts, several runs of the same command at once;
    // anything else, and any doubt about the parts, takes the one command.
    int flushError = 0;
    const Extraction extraction = [&] {
        FlushAlongside alongside(folder);
        const mode_t mask = playerUmask();
        const OldMods old { mods, [mask](mode_t extracted) { return installedFileMode(extracted, mask); } };
        Extraction done = extractArchive(directory, archivePath, staging, command, {}, &old);
        flushError = alongside.finish();
        return done;
    }();
    if (!extraction.succeeded()) {
        UnzipCause cause = diagnose(extraction, directory, location);
        cause.confirmedLength = confirmedLength;
        return Texts::forCause(cause);
    }
    if (extraction.nameNotRestored)
        return Texts::nameNotRestored(extraction.nameNotRestored);
    return attempt(modsChanged, [&] {
        // unzip writes what the data holds, not what the archive declares,
        // and checks only the CRC-32: a pack built to fill a disk passes
        // the check of its declared size and then grows past it.
        const TreeFiles written = inspectTree(folder);
        if (directory.readable() && written.bytes > directory.declaredSize())
            throw StepFailure { Texts::largerThanDeclared(archivePath, directory.declaredSize(), written.bytes) };
        // unzip writes each file of the archive or fails (two that come to
        // one name make it ask, and fail): a program that ends with 0 and
        // leaves files out is no unzip to trust, and the mods would lose
        // them. Their lengths tell nothing: unzip writes what the data
        // holds, which an archive may declare wrongly.
        if (directory.readable() && written.count < directory.fileCount())
            throw StepFailure { Texts::treeLacksFiles(
                archivePath, directory.fileCount(), written.count, findProgram(QStringLiteral("unzip"))) };
        if (flushError != 0)
            throwErrno(folder, flushError);
        // The archive is used up. Removed before the flush, its pages, which
        // nothing needs on the disk, are dropped instead of written.
        archiveRemoval = removeArchive();
        // What the player is told is installed has to survive a power cut:
        // the extracted files are flushed with their whole file system (one
        // call instead of one per file).
        if (::syncfs(flushFd.get()) != 0)
            throwErrno(folder, errno);
        // syncfs may flush nothing on a FUSE file system (ntfs-3g on an image
        // file flushes only when asked for a file's or a folder's fsync);
        // elsewhere this finds nothing left to write. A file system that
        // cannot flush a folder says so with EINVAL: its syncfs has done it.
        if (::fsync(flushFd.get()) != 0 && errno != EINVAL && errno != EOPNOTSUPP)
            throwErrno(folder, errno);
    });
}

Failure ModsInstallation::swap(DeferredRelease *oldMods)
{
    fs::path old;
    const fs::path place = toPath(location);
    OwnershipRecord record(place.string());
    const Failure failure = attempt(modsChanged, [&] {
        checkTargets(place, toPath(mods));
        old = swapIntoPlace(toPath(staging), toPath(mods), record);
        stagingMade = false;
    });
    if (!failure.isEmpty()) {
        // The old mods are aside and the Swap entry stays: the new tree must
        // stay under the staging name too, for that is how the next run
        // knows the swap did not finish and puts the old mods back.
        if (modsChanged)
            stagingMade = false;
        return failure;
    }

    // From here on the new mods are in place: nothing may turn the outcome
    // into a failure that claims they were not changed. What cannot be
    // removed stays recorded, and the next run removes it; it is never put
    // back, since the swap has finished.
    const std::string stagingName = toPath(staging).filename().string();
    std::optional<Stuck> stuck;
    if (!old.empty())
        stuck = removeTree(old.string(), oldMods);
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
    const FileDescriptor fd(::open(place.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.isOpen())
        (void)::fsync(fd.get());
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
    } else if (holds(path, archiveIdentity)) {
        // No file the player saves there after removing it takes its inode
        // number: the archive is held open from its placing or handing over,
        // and a download also keeps its other name in the download folder
        // (a FUSE file system is not told of a file held open unread, and
        // there only that name keeps the number taken).
        removed = ::unlink(path.c_str()) == 0 || errno == ENOENT;
    }
    // Closed before the flush that follows, which would otherwise write the
    // pages of a file still open, and before its other name goes with the
    // download folder: NFS keeps a name removed while it is open under
    // another, and the folder could not go.
    archiveHeld.reset();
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
    for (FileDescriptor &lock : locks)
        lock.reset();
}
