#pragma once

// The installation's flow: its steps in order, each an answer for the window.

#include "archivedirectory.h"
#include "filedescriptor.h"
#include "ownershiprecord.h"
#include "playertexts.h"
#include "unzipprocess.h"

#include <QFile>
#include <QString>

#include <optional>

class DeferredRelease;

// Replaces the mods folder of one install location with the contents of a
// downloaded archive, and promises the player:
// - the mods path holds either the whole old tree or the whole new pack,
//   whatever fails and wherever the process is killed;
// - nothing it does not own is removed or overwritten: not another run's
//   files, not a file of the player's at the archive path, not a file system
//   mounted inside the mods folder, not a link's target;
// - one installation at a time for a user (the archive's folder) and for an
//   install location; the locks are the kernel's, so a killed run releases
//   them and never blocks the next one;
// - what it cannot remove is reported and never blocks a later run, and
//   whatever a killed run left behind is removed by the next one;
// - every installed file and folder gets the modes that the player's umask
//   gives a new one, with the owner's read and write (and search) always,
//   whatever the archive stored; only a file's execute bits come from it;
// - trees of any depth and path length are checked, installed and removed
//   with a few open files, far below a soft limit of 1,024.
// Every failure comes back as a Failure for the player that says what
// happened, to which path, and what to do; the caller ends it with the retry
// it offers and says that the mods are unchanged where modsUnchanged().
//
// The installation as a transaction. Every object it makes is entered in the
// OwnershipRecord of its folder (its exact name, kind and role) before the
// call that makes it, and gets its identity right after; a step that moves
// the player's mods is entered, with their identity, and flushed before the
// first call that moves them. T is the staging name (".quorvane-staging-"
// and 16 hex digits), D the download folder (".quorvane-download-..."), N the
// new tree's identity, O the old mods'. The states the disk can be in, and
// what the next run (holding both locks) does in each:
//
// Beside the archive (the archive's folder):
//  A0 no entries: nothing of the installer's; nothing is done.
//  A1 Download D, no identity: killed before mkdir or before the identity
//     was written. D is removed only as an empty folder (rmdir).
//  A2 Download D with identity: D holds the transfer so far. D is removed
//     with what it holds where D is that very folder.
//  A3 + Archive entry (the archive's name, the downloaded file's identity):
//     being or having been linked (or, without hard links, renamed) to the
//     archive path. The file there is removed only where it is the recorded
//     file: by birth time, or, on file systems that keep none, while D
//     still holds the same file under its other name. Then as A2. Without
//     D (the download was a file without a name, made only where birth
//     times are kept): by birth time alone.
//  A handed-over archive is never the next run's to remove.
//
// Beside the mods (the install location):
//  L0 no entries: nothing of the installer's; nothing is done.
//  L1 Staging T, no identity: T is removed only as an empty folder.
//  L2 Staging T with N: T holds some or all of the pack; removed as N.
//  L3 + Swap T (exchange, O): one atomic exchange. T holds N (not done) or
//     O (done); either way T is removed, as N or as O. Nothing goes back.
//  L4 + Aside T-old (O) + Swap T (renames, O): the mods to T-old, then T to
//     the mods path. Unfinished exactly while T still holds N: then T-old
//     goes back to the mods path if nothing stands there or only an empty
//     folder (the game makes one), and T is removed; if a folder with files
//     in it has been made there since, both stay, the entries too, and the
//     box says where the old mods are. Finished (T is gone): T-old is
//     removed, never put back, even if the player has removed the mods
//     since.
//  L5 Copy T-copy (identity): a copy of old mods that cannot be moved (an
//     overlay's lower layer) is being made: T-copy is removed.
//  L6 + Aside T-old (the copy's identity) + Swap T (in place, O): the mods
//     folder is being emptied in place. Unfinished (T holds N): what is left
//     at the mods path, if it is still O, is removed and T-old goes back to
//     the mods path as in L4; T is removed. Finished: T-old is removed.
//  L7 Aside with no Swap: the swap finished and the old tree could not be
//     removed: it is removed, never put back.
// An object whose identity does not match its entry is not the installer's:
// it stays, and the entry is dropped. What cannot be removed stays recorded,
// to be tried again next time. Something other than the installer's record
// at the record's name stops the installation with a box, untouched.
class ModsInstallation
{
public:
    ModsInstallation(const QString &installLocation, const QString &archivePath);
    // Removes a failed run's staging folder and releases the locks.
    ~ModsInstallation();
    ModsInstallation(const ModsInstallation &) = delete;
    ModsInstallation &operator=(const ModsInstallation &) = delete;

    enum class Archive {
        Downloads, // the archive path must be free: the download goes there
        HandedOver, // the archive already there is this installation's to use up
    };

    // Takes the locks, removes what killed runs left and checks everything
    // that needs no archive. An empty result means the installation may go on.
    [[nodiscard]] Failure begin(Archive archive);

    // Opens file for the download to be saved into: a file without a name
    // where the file system has them and keeps birth times, else one in a
    // folder of the installer's that begin() made; false with file's error.
    // Then placeDownload() gives it the archive path, never replacing what
    // stands there.
    [[nodiscard]] bool openDownload(QFile &file) const;
    [[nodiscard]] Failure placeDownload();
    // The download's length as the server (or the file) announced it, all
    // of which arrived: a pack that is cut short then came so.
    void setConfirmedLength(qint64 bytes)
    {
        confirmedLength = bytes;
    }

    // The mods folder it replaces, and the folder unzip extracts into,
    // beside it.
    QString modsPath() const
    {
        return mods;
    }
    QString stagingPath() const;

    // The steps of the installation proper, each run only after the one
    // before it succeeded: the checks again, the free space and a fresh
    // staging folder; the extraction; the swap.
    [[nodiscard]] Failure prepare();
    [[nodiscard]] Failure extract(const UnzipCommand &command);
    // Given a release, the old mods' files are held in it, their names
    // gone, until the caller lets them go (see DeferredRelease).
    [[nodiscard]] Failure swap(DeferredRelease *oldMods = nullptr);

    // After a failed step: false only where the mods folder could not be
    // left as it was (the failure says where the old mods are kept then).
    bool modsUnchanged() const
    {
        return !modsChanged;
    }

    // After a successful swap: the old mods that could not be removed, or empty.
    QString leftBehind() const
    {
        return oldTreeLeft;
    }

    // Removes the archive if the archive path still holds the one this
    // installation placed or was handed, and the download folder; false
    // when the archive could not be removed. A successful extract() has
    // done it already, before its flush; this then tells how that went.
    [[nodiscard]] bool removeArchive();

private:
    void unlock();

    QString location; // ends in "/"
    QString mods;
    QString archivePath;
    QString downloadFolder;
    QString download;
    QString staging;
    bool stagingMade = false;
    bool downloadMade = false;
    bool archivePlaced = false;
    FileDescriptor locks[2];
    // The archive this installation placed or was handed, to remove.
    std::optional<Identity> archiveIdentity;
    // That archive, held open until it is removed: no other file can take
    // its inode number meanwhile, so its identity tells it apart also on a
    // disk that keeps no birth times.
    FileDescriptor archiveHeld;
    std::optional<bool> archiveRemoval; // once removeArchive() has run
    FileDescriptor anonymousFile; // the download without a name, until it is placed
    QString oldTreeLeft;
    bool modsChanged = false;
    // Read once the archive has arrived, for the checks before extraction.
    ArchiveDirectory directory;
    qint64 confirmedLength = -1;
};
