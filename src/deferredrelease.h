#pragma once

// Removes files so that the disk frees their blocks afterwards, on threads of
// their own, instead of in the removal the player waits for.

#include "filedescriptor.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include <sys/types.h>

// ext4 frees a file's blocks in the call that drops its last reference, and
// on a disk mounted with `discard` it has the device discard them there and
// then: about a second for each 1.5 GB of old mods on a virtual disk, all of
// it before "Completed". A file held open while its last name goes keeps its
// blocks until it is closed, while the name is gone at once: whatever can
// fail in a removal has failed or not when the name is removed, and closing
// a file opened only to hold it reports nothing. So the names go in the
// removal, and the files are closed on threads while the outcome is shown.
//
// Only on ext4. Over NFS or SMB a file removed while open is renamed
// instead (.nfs…), and the folder that held it could not be removed.
class DeferredRelease
{
public:
    // At most budget files are open at once, those held and those the
    // threads are still closing: once that many are open, the next removal
    // waits until one is closed, and hands what it holds to the threads
    // where that is half the budget or more. By default the soft limit of
    // open files less what the rest of the program may need meanwhile.
    explicit DeferredRelease(std::size_t budget = defaultBudget());
    // Waits until every file is closed: an image's file system cannot be
    // unmounted while one is open.
    ~DeferredRelease();
    DeferredRelease(const DeferredRelease &) = delete;
    DeferredRelease &operator=(const DeferredRelease &) = delete;

    // Removes the file name in the folder dirfd, on the device it was seen
    // on: unlinkat(2)'s 0 or errno.
    [[nodiscard]] int unlink(int dirfd, const char *name, dev_t device);

    // Has the files held so far closed on threads; returns at once.
    void letGo();
    // Lets go of what is held and waits until every file is closed.
    void wait();

    [[nodiscard]] static std::size_t defaultBudget();

private:
    [[nodiscard]] bool holdsOn(int dirfd, dev_t device);
    void makeRoom();
    void joinClosers(std::size_t count);

    const std::size_t budget;
    std::vector<FileDescriptor> held;
    std::deque<std::thread> closers;
    std::mutex mutex;
    std::condition_variable closed;
    std::size_t closing = 0; // handed to the threads and not yet closed; guarded by mutex
    std::unordered_map<dev_t, bool> ext4;
};
