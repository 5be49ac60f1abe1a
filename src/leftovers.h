#pragma once

// What killed runs left, answered as their record says: a swap that did not
// finish undone, one that did finished, and the installer's own objects removed.

#include "installsteps.h"

namespace Steps {

// Beside the mods; the location's lock is held. Throws a StepFailure where the
// old mods cannot go back, or the record cannot be read or written.
void recoverLocation(const fs::path &location, const fs::path &mods);
// Beside the archive; the folder's lock is held. removeArchive is false for
// a handed-over archive, which is this run's to extract. True where what
// stands at the archive path may be a killed run's archive that could not be
// proven its own (a file system without birth times or hard links): the
// player is to be told so, not that it may be a backup alone.
[[nodiscard]] bool recoverArchiveFolder(const fs::path &folder, const fs::path &archive, bool removeArchive);

} // namespace Steps
