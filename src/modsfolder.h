#pragma once

// What may stand at the mods path: a folder, or a link to one, in a Minecraft folder
// that exists, with no file system mounted at it or anywhere inside it.

#include "installsteps.h"

namespace Steps {

// Throws a StepFailure that says what stands in the way.
void checkTargets(const fs::path &location, const fs::path &mods);

} // namespace Steps
