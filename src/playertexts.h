#pragma once

#include "archivedirectory.h"
#include "diskspace.h"
#include "parallelextraction.h"
#include "unzipdiagnosis.h"

#include <QCoreApplication>
#include <QString>

// Every text the player reads, in one place, built from shared parts so
// that each piece of advice is worded once; the units that find a fault
// decide what happened and pass the paths and figures, and nothing here
// reads the disk.

// A failure as the player is told it: what happened, to which path, and
// what to do. Where the advice is to try again, the text stops short of
// it (awaitsRetry) and the window ends it with what it offers next, since
// only the window knows whether its button is still there.
struct Failure
{
    QString text;
    bool awaitsRetry = false;

    bool isEmpty() const
    {
        return text.isEmpty();
    }
};

// What the window offers after a failure: its button again (while it is in
// its pre-install mode, right after Yes), or only Close Installer.
enum class Retry { PressAgain, StartAgain };

namespace Texts {

// The failure with the window's retry ending, when it awaits one.
QString withRetry(const Failure &failure, Retry retry);
// That, and "Your mods have not been changed." where they were not.
QString forBox(const Failure &failure, Retry retry, bool modsUnchanged);

// A byte count for a player: "1.5 GB", "312 MB", "900 bytes".
QString describeSize(qint64 bytes);
// A name or a path as a sentence can hold it (the one rule, below).
using ::shownName;

// The window.
QString windowTitle();
QString installButton();
QString unzippingButton();
// Through the window's translation function, as the form's texts go
// through Qt's lookup: the source text stays a literal for it.
inline constexpr const char *ChooserTitle = QT_TRANSLATE_NOOP("MainWindow", "Find Files");
QString confirmationTitle();
QString confirmation(const QString &installPath, const QString &shownUrl);
QString failedTitle(); // a failure of the installation, with the mods' fate
QString errorTitle(); // a failure of the download
QString completedTitle();
QString completed();
QString leftBehindTitle();
QString cleanupTitle();
QString archiveNotRemoved(const QString &archivePath);
QString wrongFormatTitle();
QString wrongFormat();

// Why the file a file:// URL names cannot be installed from.
enum class LocalFileFault {
    Missing,
    Unreadable, // with the error
    Folder,
    NotRegular,
    Empty,
    MadeUp, // below /proc or /sys: contents the system makes up as it is read
    InsideMods, // inside the mods folder being replaced
};
Failure localFileRefused(LocalFileFault fault, const QString &path, int error, const QString &modsPath);
// The download URL cannot be read as an address (QUrl's reason).
Failure urlNotValid(const QString &qtError);
// The file a file:// URL names is the one the download is saved as.
Failure localFileIsArchive(const QString &path, const QString &archivePath);
Failure localFileNotRead(const QString &path, const QString &qtError);
Failure localFileCutShort(const QString &path, qint64 read, qint64 size);

// Why a transfer failed, as the window sorts Qt's error codes.
enum class TransferFault {
    Stalled, // nothing arrived for a while
    Unreachable,
    Untrusted, // TLS
    NotHttps, // a TLS handshake answered in plain HTTP
    NotAWebAddress,
    PasswordRefused,
    NotFound,
    Refused,
    ServerFault,
    Damaged,
};
Failure transferFailed(TransferFault fault, const QString &server, const QString &qtError, double stallSeconds = 0);
// The connection was lost after part of the modpack had arrived (total is
// -1 where the server did not say the size).
Failure transferBrokeOff(const QString &server, const QString &qtError, qint64 arrived, qint64 total);
// The server asks for a password that the URL does not hold; the example
// is the URL with a placeholder name and password in it.
Failure passwordWanted(const QString &server, const QString &qtError, const QString &shownExample);
Failure insecureRedirect(const QString &server, const QString &shownTarget);
// Redirected to an address that is no web address (file:, data:, ftp:), or,
// with no shownTarget, to one that is not valid.
Failure redirectNotFollowed(const QString &server, const QString &shownTarget);
// Redirected to another address, which asks for the password that stayed
// with the address in the URL.
Failure passwordNotPassedOn(const QString &server, const QString &shownTarget, const QString &qtError);
Failure httpStatusNotOk(const QString &server, const QString &status); // empty: none came
Failure downloadNotSaved(const QString &folder, const QString &reason);
// The download reached the session's limit on a file's size (limit bytes).
Failure downloadBeyondFileSizeLimit(const QString &folder, qint64 packSize, qint64 limit);
// The disk of the download's folder filled up: the pack's size where the
// server announced it (-1 otherwise) and what the disk had free for it.
Failure downloadNoRoom(const QString &folder, qint64 packSize, qint64 hadFree);
Failure downloadUnreadable(const QString &archivePath, const QString &reason);

// The installation. space: the figures of the disk that holds the folder
// named, which a full disk's text gives.
Failure systemError(int error, const QString &where, const DiskSpace &space);
Failure fileOperationFailed(int error);
// HOME names a folder in another encoding than UTF-8 (shown as Latin-1).
Failure homeNameNotUtf8(const QString &shown);
Failure archiveFolderMissing(const QString &folder);
// The mods folder is the folder the download is saved in, or holds it.
Failure archiveFolderInMods(const QString &mods, const QString &archiveFolder, bool same);
Failure otherInstallationRunning(const QString &folder);
Failure unzipNotInstalled();
Failure archiveNameTaken(const QString &archivePath);
// The same, where an installation that was stopped had placed its download
// there and this disk keeps nothing that tells that file from another.
Failure archiveMaybeLeftByKilledRun(const QString &archivePath);
// What stands at the name of the installer's record is something else
// (what: "a named pipe", "a folder", ...).
Failure notTheInstallersRecord(const QString &path, const QString &what);
// The record could not be written: the errno, or else the reason in words.
Failure recordNotWritten(const QString &path, int error, const QString &reason, const DiskSpace &space);
// The downloaded file itself was gone before it got the archive's name.
Failure downloadVanished(const QString &archivePath);
Failure downloadNotPlaced(const QString &archivePath, int error, const QString &folder, const DiskSpace &space);
Failure locationMissing(const QString &location);
Failure modsNotAFolder(const QString &mods);
// mods is a link to linked (as the link holds it), and nothing stands there.
Failure modsLinkBroken(const QString &mods, const QString &linked);
Failure modsIsMountPoint(const QString &mods);
Failure mountInsideMods(const QString &mount, const QString &mods);
// The kernel's list of mounts (list) could not be read.
Failure mountsUnknown(const QString &list, int error, const QString &mods);
Failure tooManyEntriesForDisk(qint64 entries, const QString &location, qint64 filesFree, qint64 bytesFree);
// needed bytes of the pack, kept of them in files the old mods hold already.
Failure tooLargeForDisk(qint64 needed, qint64 declared, qint64 entries, qint64 blockSize, const QString &location,
    qint64 bytesFree, qint64 kept = 0);
Failure linkInPack(const QString &name);
// The extracted files hold more (written) than the archive declares for them.
Failure largerThanDeclared(const QString &archivePath, qint64 declared, qint64 written);
// unzip ended as if done, but wrote fewer files than the archive holds.
Failure treeLacksFiles(const QString &archivePath, qint64 files, qint64 written, const QString &program);
// An archive of folders alone: installed, it would leave the mods empty.
Failure archiveHoldsOnlyFolders(const QString &archivePath);
// A file of size bytes in the archive is marked as a disk's label.
Failure fileMarkedAsLabel(const QString &archivePath, const QString &name, quint64 size);
Failure extractedFolderUnreadable(const QString &name, int error, const QString &where, const DiskSpace &space);
Failure nameNotRestored(const ExtractionFault &failure);
// The mods folder of an overlay's lower layer, emptied in place, where an
// entry could not be removed; whether what was removed could be put back.
Failure overlayKeptAside(const QString &mods, const QString &stuck, int stuckError, const QString &kept);
QString oldModsLeft(const QString &stuck, int error, const QString &keptIn);
// The new tree could not take the mods path, nor the old mods go back to it.
Failure oldModsKeptAside(const QString &mods, int error, int putBackError, const QString &kept);
// A killed run's old mods could not be put back at the empty mods path.
Failure interruptedSwapNotUndone(const QString &mods, int error, const QString &kept);
// A killed run's old mods are aside, and a mods folder with files in it has
// been made since: both stay as they are.
Failure interruptedSwapModsRemade(const QString &mods, const QString &kept);

// Why an extraction failed, in words: what happened, what to do, and
// unzip's own last error lines.
Failure forCause(const UnzipCause &cause);

} // namespace Texts
