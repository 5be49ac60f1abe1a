#include "deferredrelease.h"

#include <algorithm>
#include <system_error>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/resource.h>
#include <sys/vfs.h>

namespace {

// Discards of one device overlap only so far: a few threads close a pack's
// files in about half the time one takes, more gain nothing. That many per
// hand-over; those of one before may still be closing its last files.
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
    // The window, its boxes, the walk and the record's writes take a few
    // dozen; a player's session gives 1,024, of which 768 are then held.
    constexpr rlim_t Reserve = 256;
    constexpr rlim_t Most = 4096;
    struct rlimit limit
    {
    };
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 0;
    if (limit.rlim_cur == RLIM_INFINITY)
        return Most;
    return limit.rlim_cur > Reserve ? std::size_t(std::min(limit.rlim_cur - Reserve, Most)) : 0;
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
    // O_PATH opens nothing on the disk: a FUSE file system is not told, and
    // so does not keep the removed file under a hidden name.
    FileDescriptor file;
    if (budget > 0 && holdsOn(dirfd, device)) {
        makeRoom();
        file.reset(::openat(dirfd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    }
    if (::unlinkat(dirfd, name, 0) != 0)
        return errno;
    if (file.isOpen())
        held.push_back(std::move(file));
    return 0;
}

void DeferredRelease::makeRoom()
{
    std::unique_lock<std::mutex> lock(mutex);
    if (held.size() + closing < budget)
        return;
    // The budget is full. What is held goes to the threads once it is half
    // the budget or more; fewer would start threads for a handful of files,
    // so then the removal only waits for the threads to close one.
    if (held.size() >= budget / 2) {
        lock.unlock();
        letGo();
        lock.lock();
    }
    closed.wait(lock, [this] { return held.size() + closing < budget; });
}

void DeferredRelease::letGo()
{
    if (held.empty())
        return;
    std::vector<FileDescriptor> files = std::move(held);
    held.clear();
    {
        const std::lock_guard<std::mutex> lock(mutex);
        closing += files.size();
    }
    // Threads of hand-overs long done are joined, so that a removal of many
    // files does not gather threads.
    if (closers.size() >= 4 * MaxClosers)
        joinClosers(MaxClosers);
    const std::size_t parts = std::min(MaxClosers, files.size());
    std::vector<std::vector<FileDescriptor>> batches(parts);
    for (std::size_t i = 0; i < files.size(); ++i)
        batches[i % parts].push_back(std::move(files[i]));
    for (std::vector<FileDescriptor> &batch : batches) {
        const std::size_t count = batch.size();
        try {
            closers.emplace_back([this, files = std::move(batch)]() mutable {
                for (FileDescriptor &file : files) {
                    file.reset();
                    {
                        const std::lock_guard<std::mutex> lock(mutex);
                        --closing;
                    }
                    closed.notify_one();
                }
            });
        } catch (const std::system_error &) {
            // Out of threads for this user: the batch was closed here, as
            // the removal without holding would have done.
            const std::lock_guard<std::mutex> lock(mutex);
            closing -= count;
        }
    }
}

void DeferredRelease::joinClosers(std::size_t count)
{
    for (; count > 0 && !closers.empty(); --count) {
        closers.front().join();
        closers.pop_front();
    }
}

void DeferredRelease::wait()
{
    letGo();
    joinClosers(closers.size());
}
