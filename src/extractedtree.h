#pragma once

// The rules for the extracted tree before it becomes the mods: no links, every
// folder readable, and the modes the player's umask gives a new file.

#include "installsteps.h"

#include <sys/types.h>

namespace Steps {

// The mask the player's programs create files with.
mode_t playerUmask();

// The mode a file gets in the tree, from the one unzip gave it.
mode_t installedFileMode(mode_t extracted, mode_t umask);

// What a tree's files are: how many, and what they hold, their lengths
// added up.
struct TreeFiles
{
    qint64 count = 0;
    qint64 bytes = 0;
};

// Gives every file and folder its mode; throws a StepFailure for a link, a
// folder that cannot be read, or a system call that fails.
[[nodiscard]] TreeFiles inspectTree(const fs::path &tree);

} // namespace Steps
