#pragma once

#include "archivedirectory.h"
#include "playertexts.h"
#include "unzipprocess.h"

#include <QString>

#include <sys/types.h>

// Exchanges two paths in one step (renameat2 with RENAME_EXCHANGE); returns
// 0 or -1 with errno set. A variable so that tests can stand in a file
// system that refuses the exchange.
using ExchangePathsFunction = int (*)(const char *from, const char *to);
extern ExchangePathsFunction exchangePaths;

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
    Failure begin(Archive archive);

    // The file the download is saved to; placeDownload() then gives it the
    // archive path. noteDownload() records the file opened there (its
    // descriptor), so that a killed run's download is known as the
    // installer's own by more than its name.
    QString downloadPath() const;
    void noteDownload(int fd);
    Failure placeDownload();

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
    Failure prepare();
    Failure extract(const UnzipCommand &command);
    Failure swap();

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
    // installation placed or was handed; false when that failed. It touches
    // nothing of the mods, so it may run on another thread beside swap().
    bool removeArchive();

private:
    void unlock();

    QString location; // ends in "/"
    QString mods;
    QString archivePath;
    QString download;
    QString staging;
    bool stagingMade = false;
    int locks[2] = { -1, -1 };
    dev_t archiveDevice = 0;
    ino_t archiveInode = 0;
    bool archiveKnown = false;
    bool downloadLinked = false;
    bool downloadNoted = false;
    QString oldTreeLeft;
    bool modsChanged = false;
    // Read once the archive has arrived, for the checks before extraction.
    ArchiveDirectory directory;
};
