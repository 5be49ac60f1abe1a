#pragma once

// Puts the extracted tree at the mods path in one step where the file system can
// (an exchange), in two renames where it cannot, or in place where the mods
// folder cannot move (an overlay's lower layer), the Swap entry written first.

#include "installsteps.h"

// Exchanges two paths in one step (renameat2 with RENAME_EXCHANGE); returns
// 0 or -1 with errno set. A variable so that tests can stand in a file
// system that refuses the exchange.
using ExchangePathsFunction = int (*)(const char *from, const char *to);
extern ExchangePathsFunction exchangePaths;

namespace Steps {

// The old mods' identity, as the Swap entry records it.
std::optional<Identity> oldModsIdentity(const fs::path &mods);

// Returns where the old tree now stands, to be removed, or an empty path.
// Throws a StepFailure, with modsChanged where the old mods stand aside now.
fs::path swapIntoPlace(const fs::path &staging, const fs::path &mods, OwnershipRecord &record);

} // namespace Steps
