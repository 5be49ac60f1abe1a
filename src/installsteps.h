#pragma once

// What the installation's steps share: the names the installer gives what it
// makes, the one way a step stops (a Refusal for the player, or a
// filesystem_error that describe() words), and how an object is told to be
// the one its record entry stands for.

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

// A reason to stop, for the player.
struct Refusal
{
    Failure failure;
    // Set only where the mods folder was left otherwise than it was.
    bool modsChanged = false;
};

// A system call's failure as the player is told it, naming the folder the
// player knows rather than the installer's hidden working names in it.
Failure describe(const fs::filesystem_error &error);
[[noreturn]] void throwErrno(const char *operation, const fs::path &path, int error);

// 16 random hex digits.
QString token();

// A record that cannot be read or written stops the step it guards.
void check(const RecordStatus &status, const OwnershipRecord &record, bool modsChanged = false);

std::optional<Identity> identityOf(const fs::path &path);
// Whether the object at path is the one an entry recorded.
bool holds(const fs::path &path, const std::optional<Identity> &recorded);
bool standsAt(const fs::path &path);
const RecordEntry *findEntry(const std::vector<RecordEntry> &entries, Role role, const std::string &name);
// Where the old mods stand aside during a swap.
std::string asideName(const std::string &staging);

} // namespace Steps
