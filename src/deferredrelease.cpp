#include "deferredrelease.h"

#include <algorithm>
#include <system_error>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/resource.h>
#include <sys/vfs.h>

namespace {

// Discards of one device overlap only so far: a few threads close a pack's
// files in about half the time one takes, more gain nothing.
constexpr std::size_t MaxClosers = 4;

} // namespace

DeferredRelease::DeferredRelease(std::size_t budget)
    : budget(budget)
{
}

DeferredRelease::~DeferredRelease()
{
    wait();
}

std::size_t DeferredRelease::defaultBudget()
{
    // The rest is the window's, unzip's and the walks' own; a removal that
    // holds more than this hands them on as it goes.
    struct rlimit limit
    {
    };
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return 512;
    return std::min<std::size_t>(limit.rlim_cur / 2, 4096);
}

bool DeferredRelease::holdsOn(int dirfd, dev_t device)
{
    const auto known = ext4.find(device);
    if (known != ext4.end())
        return known->second;
    struct statfs disk
    {
    };
    const bool holds = ::fstatfs(dirfd, &disk) == 0 && disk.f_type == EXT4_SUPER_MAGIC;
    ext4.emplace(device, holds);
    return holds;
}

int DeferredRelease::unlink(int dirfd, const char *name, dev_t device)
{
    // The files handed on stay open until the threads have closed them: half
    // the budget is held here, the other half may still be closing.
    const std::size_t half = budget / 2;
    if (half > 0 && held.size() >= half)
        letGo();
    // O_PATH opens nothing on the disk: a FUSE file system is not told, and
    // so does not keep the removed file under a hidden name.
    FileDescriptor file;
    if (half > 0 && holdsOn(dirfd, device))
        file.reset(::openat(dirfd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (::unlinkat(dirfd, name, 0) != 0)
        return errno;
    if (file.isOpen())
        held.push_back(std::move(file));
    return 0;
}

void DeferredRelease::letGo()
{
    if (held.empty())
        return;
    // What was handed on before is closed first, so that no more than one
    // hand-over is open besides what is held.
    for (std::thread &closer : closers)
        closer.join();
    closers.clear();
    std::vector<FileDescriptor> files = std::move(held);
    held.clear();
    const std::size_t parts = std::min(MaxClosers, files.size());
    std::vector<std::vector<FileDescriptor>> batches(parts);
    for (std::size_t i = 0; i < files.size(); ++i)
        batches[i % parts].push_back(std::move(files[i]));
    for (std::vector<FileDescriptor> &batch : batches) {
        try {
            closers.emplace_back([files = std::move(batch)]() mutable { files.clear(); });
        } catch (const std::system_error &) {
            // Out of threads for this user: the batch was closed here, as
            // the removal without holding would have done.
        }
    }
}

void DeferredRelease::wait()
{
    letGo();
    for (std::thread &closer : closers)
        closer.join();
    closers.clear();
}
