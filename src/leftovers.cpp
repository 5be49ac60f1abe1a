#include "leftovers.h"

#include "treewalk.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <dirent.h>
#include <unistd.h>

namespace Steps {

namespace {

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
        throw StepFailure { Texts::interruptedSwapModsRemade(fromPath(mods), fromPath(aside)), true };
    throw StepFailure { Texts::interruptedSwapNotUndone(fromPath(mods), error, fromPath(aside)), true };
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
    const bool unfinished = made && stillHolds(location / swap.name, made->identity);
    const fs::path aside = location / asideName(swap.name);

    if (swap.method == SwapMethod::Exchange) {
        // One step: the staging name holds the new tree (not exchanged) or
        // the old mods (exchanged); either way it goes.
        if (!unfinished && stillHolds(location / swap.name, swap.identity))
            check(record.put({ Role::Aside, swap.name, swap.identity }), record);
    } else if (unfinished) {
        const RecordEntry *const kept = findEntry(entries, Role::Aside, aside.filename().string());
        if (!kept || !stillHolds(aside, kept->identity)) {
            // The old mods never left the mods path.
        } else {
            if (swap.method == SwapMethod::InPlace && stillHolds(mods, swap.identity)) {
                // The old folder, perhaps partly emptied; its whole copy goes back.
                if (const std::optional<Stuck> stuck = removeTree(mods.string())) {
                    throw StepFailure { Texts::overlayKeptAside(fromPath(mods), QString::fromStdString(stuck->path),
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
    } else if (!stillHolds(path, entry.identity)) {
        gone = true;
    } else if (entry.identity->kind != ObjectKind::Folder) {
        gone = ::unlink(path.c_str()) == 0 || errno == ENOENT;
    } else {
        gone = !removeTree(path.string());
    }
    if (gone)
        check(record.drop(entry.role, entry.name), record);
}

} // namespace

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
bool recoverArchiveFolder(const fs::path &folder, const fs::path &archive, bool removeArchive)
{
    bool unproven = false;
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
        bool proven = entry.identity && entry.identity->hasBirth && stillHolds(placed, entry.identity);
        for (const RecordEntry &download : entries) {
            if (download.role == Role::Download && stillHolds(folder / download.name, download.identity)) {
                const std::optional<Identity> inside = identityOf(folder / download.name / entry.name);
                const std::optional<Identity> there = identityOf(placed);
                proven = proven
                    || (inside && there && entry.identity && sameObjectSinceAnotherRun(*entry.identity, *inside)
                        && sameObject(*inside, *there));
            }
        }
        if (!proven && entry.name == archive.filename().string() && entry.identity && !entry.identity->hasBirth) {
            // Without a birth time a matching inode proves nothing, but it is
            // all the player can be told about whose file it may be.
            const std::optional<Identity> there = identityOf(placed);
            unproven = there && sameObjectSinceAnotherRun(*entry.identity, *there);
        }
        if (!standsAt(placed) || !proven || ::unlink(placed.c_str()) == 0)
            check(record.drop(Role::Archive, entry.name), record);
    }
    check(record.read(entries), record);
    for (const RecordEntry &entry : entries) {
        if (entry.role == Role::Download)
            removeRecorded(folder, entry, record);
    }
    return unproven;
}

} // namespace Steps
