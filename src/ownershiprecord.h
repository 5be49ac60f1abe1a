#pragma once

#include <QString>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

// The installer's written record of what it made in one folder, kept in that
// folder, so that the next run can tell its own leftovers from the player's
// files however the run before it ended.
//
// What makes an object the installer's: its exact name, its kind and an
// identity taken from the object itself right after it was made. Device and
// inode alone are no identity (a file system hands a freed inode number to
// the next file at once), so the identity also holds the birth time where the
// file system keeps one (statx), and otherwise the owner. An entry is written,
// and flushed, before the call that makes its object; it gets the identity
// right after. An entry without an identity proves only that the installer
// meant to make that name: it allows at most rmdir of an empty folder of that
// exact name, never the removal of a file or a tree. A run after the one
// that wrote an entry does not ask for the device number, which the kernel
// may give the disk anew at each mount.

enum class ObjectKind { File, Folder, Link };

struct Identity
{
    dev_t device = 0;
    ino_t inode = 0;
    uid_t owner = 0;
    ObjectKind kind = ObjectKind::File;
    bool hasBirth = false;
    qint64 birthSeconds = 0;
    quint32 birthNanoseconds = 0;
};

// The identity of what stands at name in the folder dirfd (AT_FDCWD for a
// path), not following a link; of dirfd itself for an empty name; nothing
// for a missing name or anything that is neither a file, a folder nor a
// link.
std::optional<Identity> identityAt(int dirfd, const char *name, bool throughLinks = false);
// Whether now is the very object that was recorded: a recorded birth time
// must be there and equal.
bool sameObject(const Identity &recorded, const Identity &now);
// The same for an object that a run before this one recorded, whatever
// device number its file system has now: the kernel numbers btrfs, an
// overlay, a FUSE file system or an NVMe partition as they are mounted, so
// after a reboot or a remount a killed run's leftovers carry another number.
// Within one run the number stays, and there sameObject holds to it.
bool sameObjectSinceAnotherRun(const Identity &recorded, const Identity &now);

// What an entry stands for.
enum class Role {
    Download, // the folder the download is saved into, beside the archive
    Archive, // the archive path, a second name of the downloaded file
    Staging, // the folder the pack is extracted into, beside the mods
    Copy, // a copy of the old mods being made (the mods cannot be moved)
    Aside, // the old mods, or a whole copy of them, under the staging name + "-old"
    Swap, // the mods path is being replaced by the staging folder
};

// How the mods path is being replaced, for a Swap entry.
enum class SwapMethod {
    Exchange, // one atomic exchange: the old mods end under the staging name
    Renames, // the old mods to "-old", then the staging folder to the mods path
    InPlace, // a whole copy at "-old", the mods folder emptied, then the rename
};

struct RecordEntry
{
    Role role = Role::Staging;
    std::string name; // a name in the record's folder; for Swap the staging folder's
    std::optional<Identity> identity; // for Swap: the old mods' identity
    SwapMethod method = SwapMethod::Exchange; // Swap only
};

// How an operation on the record ended: one value for the whole unit.
struct RecordStatus
{
    enum class Outcome {
        Done,
        NotARecord, // something else stands at the record's name: what is in detail
        Failed, // with the errno in error, or only its words in detail
    };
    Outcome outcome = Outcome::Done;
    int error = 0;
    QString detail;

    bool ok() const
    {
        return outcome == Outcome::Done;
    }
};

// The record of one folder. It is read afresh before each change, under the
// folder's lock (the archive's folder and the install location may be one
// folder with one record), written whole through QSaveFile and flushed; the
// file goes once it has no entry left. What stands at its name is taken for
// the record only as a regular file of at most MaxSize bytes, opened without
// following a link and without blocking: a named pipe, a folder, a link or a
// large file there is not the installer's, and nothing is written over it.
class OwnershipRecord
{
public:
    static constexpr qint64 MaxSize = 64 * 1024;
    static constexpr char FileName[] = ".quorvane-installer-made";

    explicit OwnershipRecord(const std::string &folder);

    [[nodiscard]] RecordStatus read(std::vector<RecordEntry> &entries) const;
    // Adds an entry, or replaces the one of the same role and name.
    [[nodiscard]] RecordStatus put(const RecordEntry &entry);
    [[nodiscard]] RecordStatus drop(Role role, const std::string &name);
    // Both in one write: the entries put, those of the roles and names
    // dropped.
    [[nodiscard]] RecordStatus change(
        const std::vector<RecordEntry> &puts, const std::vector<std::pair<Role, std::string>> &drops);
    // Writes the record and then flushes its folder too, so that after a
    // power cut the entries are on the disk before anything they guard.
    [[nodiscard]] RecordStatus putDurably(const std::vector<RecordEntry> &puts);

    // QSaveFile writes beside the record under "NAME.XXXXXX" and renames that
    // over it; a run killed in between leaves it. Removes such a file where
    // it is a regular file of this user's that holds a record of this
    // version, or nothing at all.
    void removeInterruptedWrites() const;

    std::string path() const
    {
        return file;
    }
    std::string folder() const
    {
        return place;
    }

private:
    [[nodiscard]] RecordStatus write(const std::vector<RecordEntry> &entries);

    std::string place;
    std::string file;
};
