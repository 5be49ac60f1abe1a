#pragma once

// Finds the files of the old mods that a pack would write again as they
// are, and gives them to the new tree as second names instead.

#include "archivedirectory.h"

#include <QByteArray>
#include <QList>
#include <QSet>
#include <QString>

#include <functional>

#include <sys/types.h>

// An update of a pack mostly brings the mods the player has already, and
// rewriting them costs the time of writing, flushing and then discarding
// the whole pack again; a second name for the old file costs nothing, and
// the old mods' removal after the swap then frees nothing of it.
//
// A file of the old mods is taken for an entry only when it is, byte for
// byte and in what the installation keeps, what unzip would write:
// - a regular file at the entry's path below the old mods, no link on the
//   way, of this user's, with no other name and no access list, on the
//   staging folder's file system (a second name needs both), which is no
//   overlay;
// - of the entry's size, with the time unzip gives it (see
//   ArchiveEntry::modified) and the mode the installation would give the
//   file unzip writes (see ArchiveEntry::unzipMode; an entry made on
//   Windows has one too), as the staging folder's file system keeps it (one
//   that decides modes itself gives every file the same);
// - holding the bytes the archive holds, read through libzip, which checks
//   them against their CRC-32, where the entry's local header, by which
//   unzip reads it, agrees with the central directory: a damaged entry is
//   left to unzip to report.
// No file of the old mods is changed: the new name is in the staging
// folder, and the old file keeps its time and mode. The old file must not
// change while it is read; one that does is not taken.
struct OldMods
{
    // The mods the swap puts aside and removes. Where it is a link, nothing
    // is taken: the folder it points to stays the player's, and must not
    // share its files with the new mods.
    QString folder;
    // The mode the installation gives a file that unzip wrote with this one.
    std::function<mode_t(mode_t)> installedMode;
};

// Links into stagingPath, below the folders that must stand there already,
// each file of old that holds an entry of the archive at archivePath, and
// returns the names linked. An entry that cannot be compared or linked is
// left out, for unzip to write; a part of it linked is removed again. The
// archive must be plain (its names are its paths) and its files, at most
// threads at once, are compared on threads of their own.
[[nodiscard]] QSet<QByteArray> linkUnchangedFiles(const ArchiveDirectory &directory, const QString &archivePath,
    const QString &stagingPath, const OldMods &old, int threads);

// The entries whose files old most likely holds as linkUnchangedFiles would
// take them, where the staging folder is to be made on the disk of the
// folder onDisk: by what each file's status shows, all of the tests above
// but its mode, its access list, its attributes and its bytes. A look at
// each file where comparing reads it; for the disk check before the
// extraction, since a file taken needs no room of its own. An entry counted
// that is written after all takes room the check did not see; a disk it
// fills fails the extraction as any full disk does, before the mods change.
[[nodiscard]] QList<qsizetype> filesLikelyKept(
    const ArchiveDirectory &directory, const QString &oldFolder, const QString &onDisk);
