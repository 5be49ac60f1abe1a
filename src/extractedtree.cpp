#include "extractedtree.h"

#include "treewalk.h"

#include <cstdio>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include <dirent.h>
#include <sys/stat.h>

namespace Steps {

// umask(2) reads the mask only by setting it, which another thread would
// see for that moment; the kernel shows it in the process's status, since
// Linux 4.7.
mode_t playerUmask()
{
    if (std::FILE *const status = std::fopen("/proc/self/status", "re")) {
        char line[256];
        unsigned mask = 0;
        bool found = false;
        while (!found && std::fgets(line, sizeof line, status))
            found = std::sscanf(line, "Umask: %o", &mask) == 1;
        std::fclose(status);
        if (found)
            return mode_t(mask) & 0777;
    }
    const mode_t mask = ::umask(077);
    ::umask(mask);
    return mask;
}

mode_t installedFileMode(mode_t extracted, mode_t umask)
{
    return (0666 & ~umask) | S_IRUSR | S_IWUSR | (extracted & 0111 & ~umask);
}

namespace {

// The extracted tree before it becomes the mods: no links (a modpack never
// needs one, and it could point anywhere), every folder readable, and every
// file and folder with the modes a new one of the player's gets, whatever
// the archive stored: a member of mode 000 or a folder without the search bit
// would be installed unreadable, and one of 0666 writable for every local
// user, who could then replace code the game runs. Of the archive's modes
// only a file's execute bits stay; setuid, setgid and sticky bits are
// dropped. The owner can always read and write, and search a folder, which
// gets its mode before it is entered.
class ExtractedTree : public TreeVisitor
{
public:
    ExtractedTree(const fs::path &tree, mode_t umask)
        : tree(tree)
        , mask(umask)
    {
    }

    std::optional<StepFailure> refusal;
    TreeFiles files;

    Next visit(const TreeEntry &entry) override
    {
        if (S_ISLNK(entry.mode)) {
            refusal = StepFailure { Texts::linkInPack(named(entry)) };
            return Next::Stop;
        }
        if (S_ISDIR(entry.mode)) {
            giveMode(entry, (0777 & ~mask) | S_IRWXU);
            return Next::Enter;
        }
        if (S_ISREG(entry.mode)) {
            giveMode(entry, installedFileMode(entry.mode, mask));
            ++files.count;
            files.bytes += qint64(entry.size);
        }
        return Next::Skip;
    }

    bool failed(const TreeEntry &entry, int error) override
    {
        refusal = StepFailure { Texts::extractedFolderUnreadable(
            named(entry), error, fromPath(tree.parent_path()), diskSpaceAt(fromPath(tree.parent_path()))) };
        return false;
    }

private:
    QString named(const TreeEntry &entry) const
    {
        return Texts::shownName(
            entry.path.empty() ? fromPath(tree.filename()) : QString::fromStdString(std::string(entry.path)));
    }

    fs::path tree;
    mode_t mask; // the player's umask
};

} // namespace

TreeFiles inspectTree(const fs::path &tree)
{
    ExtractedTree check(tree, playerUmask());
    if (const std::optional<Stuck> stuck = walkTree(tree.string(), check))
        throwErrno(stuck->path, stuck->error);
    if (check.refusal)
        throw *check.refusal;
    return check.files;
}

} // namespace Steps
