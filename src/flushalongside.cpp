#include "flushalongside.h"

#include "treewalk.h"

#include <cerrno>
#include <chrono>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

class FlushAlongside::Round : public TreeVisitor
{
public:
    explicit Round(FlushAlongside &owner)
        : owner(owner)
    {
    }

    Next visit(const TreeEntry &entry) override
    {
        if (owner.stopping())
            return Next::Stop;
        if (S_ISDIR(entry.mode))
            return Next::Enter;
        if (!S_ISREG(entry.mode))
            return Next::Skip;
        off_t &asked = owner.asked[entry.inode];
        if (entry.size <= asked)
            return Next::Skip;
        // A file unzip made unreadable is left to the final flush.
        const int fd = ::openat(entry.dirfd, entry.name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            return Next::Skip;
        if (::sync_file_range(fd, asked, entry.size - asked, SYNC_FILE_RANGE_WRITE) != 0) {
            if (owner.error == 0 && errno != EINVAL && errno != ESPIPE && errno != ENOSYS)
                owner.error = errno;
        } else {
            asked = entry.size;
        }
        ::close(fd);
        return Next::Skip;
    }

    bool failed(const TreeEntry &, int) override
    {
        // unzip is still making the tree: what cannot be walked now is
        // flushed at the end.
        return true;
    }

private:
    FlushAlongside &owner;
};

FlushAlongside::FlushAlongside(const std::filesystem::path &folder)
    : folder(folder.string())
{
    try {
        worker = std::thread([this] { run(); });
    } catch (const std::system_error &) {
        // No thread to spare: the flush after the extraction does it all.
    }
}

FlushAlongside::~FlushAlongside()
{
    (void)finish();
}

int FlushAlongside::finish()
{
    if (worker.joinable()) {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            done = true;
        }
        wake.notify_one();
        worker.join();
    }
    return error;
}

bool FlushAlongside::stopping()
{
    const std::lock_guard<std::mutex> lock(mutex);
    return done;
}

void FlushAlongside::run()
{
    std::unique_lock<std::mutex> lock(mutex);
    // A small pack is extracted before the first round.
    while (!wake.wait_for(lock, std::chrono::milliseconds(100), [this] { return done; })) {
        lock.unlock();
        Round round(*this);
        (void)walkTree(folder, round);
        lock.lock();
    }
}
