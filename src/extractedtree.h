#pragma once

// The rules for the extracted tree before it becomes the mods: no links, every
// folder readable, and the modes the player's umask gives a new file.

#include "installsteps.h"

namespace Steps {

// Gives every file and folder its mode; throws a StepFailure for a link, a
// folder that cannot be read, or a system call that fails.
void inspectTree(const fs::path &tree);

} // namespace Steps
