#pragma once

// What may stand at the mods path: a folder, or a link to one, in a Minecraft folder
// that exists, with no file system mounted at it or anywhere inside it.

#include "installsteps.h"

namespace Steps {

// Throws a StepFailure that says what stands in the way.
void checkTargets(const fs::path &location, const fs::path &mods);

// Throws a StepFailure where the mods folder is the archive's folder or one
// above it: the old mods go as a whole, and that folder would go with them.
void checkArchiveFolderOutside(const fs::path &archiveFolder, const fs::path &mods);

} // namespace Steps
