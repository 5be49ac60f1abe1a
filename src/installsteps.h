#pragma once

// What the installation's steps share: the names the installer gives what it
// makes, the one way a step stops (a StepFailure, thrown, with the player's
// text), and how an object is told to be the one its record entry stands for.

#include "ownershiprecord.h"
#include "playertexts.h"

#include <QString>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace Steps {

namespace fs = std::filesystem;

// Everything the installer creates beside the mods folder, and beside the
// archive, carries one of these prefixes and 16 hex digits. A name alone
// proves nothing (a file manager's "(copy)" or a player's backup may look
// alike): what it made is written down in the folder's OwnershipRecord.
inline constexpr char StagingPrefix[] = ".quorvane-staging-";
inline constexpr char DownloadPrefix[] = ".quorvane-download-";
inline constexpr int TokenDigits = 16;

fs::path toPath(const QString &path);
QString fromPath(const fs::path &path);

// Why a step stopped, for the player. The steps throw nothing else; no
// std::filesystem call that throws is used in them.
struct StepFailure
{
    Failure failure;
    // Set only where the mods folder was left otherwise than it was.
    bool modsChanged = false;
};

// A system call's failure on path as the player is told it, naming the
// folder the player knows rather than the installer's hidden working names
// in it; throwErrno stops the step with it.
[[nodiscard]] Failure describe(const fs::path &path, int error);
[[noreturn]] void throwErrno(const fs::path &path, int error);

// Whether a folder stands at path (through a link); false where nothing or
// something else does. Any other failure to look stops the step.
[[nodiscard]] bool isFolder(const fs::path &path);

// 16 random hex digits.
QString token();

// A record that cannot be read or written stops the step it guards.
void check(const RecordStatus &status, const OwnershipRecord &record, bool modsChanged = false);

// The object at path itself, a link and not its target.
[[nodiscard]] std::optional<Identity> identityOf(const fs::path &path);
// Whether the object at path is the one an entry recorded.
[[nodiscard]] bool holds(const fs::path &path, const std::optional<Identity> &recorded);
// The same for an entry that a run before this one wrote, on whatever device
// number its disk was mounted since.
[[nodiscard]] bool stillHolds(const fs::path &path, const std::optional<Identity> &recorded);
// Whether two paths lead to the same object, through links.
[[nodiscard]] bool sameTarget(const fs::path &a, const fs::path &b);
[[nodiscard]] bool standsAt(const fs::path &path);
const RecordEntry *findEntry(const std::vector<RecordEntry> &entries, Role role, const std::string &name);
// Where the old mods stand aside during a swap.
std::string asideName(const std::string &staging);

} // namespace Steps
