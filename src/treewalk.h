#pragma once

// Walks a tree through descriptors, never through a link nor into a mount,
// with a few files open whatever its depth; the removal of a tree is a walk.

#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

class DeferredRelease;

// One entry of a tree as the kernel sees it, never through a link.
struct TreeEntry
{
    int dirfd = -1; // the folder that holds it, open during the call
    const char *name = nullptr; // its name in that folder
    std::string_view path; // below the walk's root, "a/b"; empty for the root itself
    int depth = 0; // 0 for the root
    mode_t mode = 0;
    uid_t owner = 0;
    dev_t device = 0;
    ino_t inode = 0;
    blkcnt_t blocks = 0; // 512-byte blocks allocated to it
    off_t size = 0; // its length in bytes
    nlink_t links = 0; // its names
    // A mount point, as the kernel tells it (statx, also for bind mounts of
    // the same file system, which the device number cannot tell). Not an
    // entry whose device number differs from its folder's: overlayfs gives
    // the files of a layer on another disk numbers of their own. Where the
    // kernel cannot tell (before Linux 5.8), a folder on another device
    // than the root's, or than the folder above the root. The walk never
    // enters such a folder.
    bool mounted = false;
};

// What a walk does at each entry. Folders come before what they hold and,
// when they were entered, once more after it.
class TreeVisitor
{
public:
    enum class Next {
        Enter, // go into this entry if it is a folder, else go on
        Skip, // go on without entering it
        Stop, // end the walk
    };

    virtual ~TreeVisitor() = default;
    virtual Next visit(const TreeEntry &entry) = 0;
    // A folder that was entered, after everything in it; false ends the walk.
    virtual bool leave(const TreeEntry &)
    {
        return true;
    }
    // An entry that could not be examined (the fields past its depth are
    // zero), a folder that could not be entered or read, or one that could
    // not be returned to (its dirfd is -1 then, and the walk ends whatever
    // this returns). ESTALE means that a folder was not the one the walk had
    // seen: the tree changed under it. false ends the walk.
    virtual bool failed(const TreeEntry &, int /*error*/)
    {
        return true;
    }
};

// Where a walk or a removal had to stop, and why.
struct Stuck
{
    std::string path;
    int error = 0;
};

// Walks the tree at path (the root first, also when it is no folder)
// depth-first, in the order the folders list their entries.
// Everything goes through descriptors relative to the folder above, which
// is opened first, so any depth and any path length work, and never through
// a link. At most 18 descriptors of its own are open at once however deep the
// tree: the folder above, the 16 folders nearest the entry at hand, and one
// to list a folder or to climb back to a folder above them, which is checked
// to be the one it left. What the walk meets inside is the visitor's to
// judge (a folder it cannot enter is visited as such); nullopt unless the
// folder above could not be opened: then that folder and the error.
[[nodiscard]] std::optional<Stuck> walkTree(const std::string &path, TreeVisitor &visitor);

// Whether the folder at path (with no link in it) is a mount point, by the
// walk's own rule.
[[nodiscard]] bool isMountPoint(const std::string &path);

// Gives a walked entry a mode, without following a link. A disk without Unix
// modes (FAT, exFAT) refuses the change; what it shows then is its mount's
// choice, and a folder that stays unusable fails where it is entered.
void giveMode(const TreeEntry &entry, mode_t mode);

// Removes the tree at path as far as it can, without following a link and
// without entering another file system or a mount. The whole tree is going,
// so a folder of the player's that lacks the owner's permissions gets them
// first. nullopt when nothing stays, also when nothing was there. Given a
// release, files whose blocks would be freed in their removal are held
// until it lets them go.
[[nodiscard]] std::optional<Stuck> removeTree(const std::string &path, DeferredRelease *release = nullptr);

// The same for what the folder at path holds; the folder itself stays, with
// its identity.
[[nodiscard]] std::optional<Stuck> emptyTree(const std::string &path);
