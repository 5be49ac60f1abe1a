#include "flushalongside.h"

#include "filedescriptor.h"
#include "treewalk.h"

#include <QMutexLocker>

#include <cerrno>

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
        // unzip gives each file one name; a second is a file taken as it
        // stood from the old mods, none of which is to be written.
        if (!S_ISREG(entry.mode) || entry.links > 1)
            return Next::Skip;
        off_t &asked = owner.asked[entry.inode];
        if (entry.size <= asked)
            return Next::Skip;
        // A file unzip made unreadable is left to the final flush.
        const FileDescriptor fd(::openat(entry.dirfd, entry.name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!fd.isOpen())
            return Next::Skip;
        if (::sync_file_range(fd.get(), asked, entry.size - asked, SYNC_FILE_RANGE_WRITE) != 0) {
            if (owner.error == 0 && errno != EINVAL && errno != ESPIPE && errno != ENOSYS)
                owner.error = errno;
        } else {
            owner.askedSinceFlush += entry.size - asked;
            asked = entry.size;
        }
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

FlushAlongside::FlushAlongside(const std::filesystem::path &folder, off_t flushEvery)
    : folder(folder.string())
    , flushEvery(flushEvery)
    , worker(QThread::create([this] { run(); }))
    , flusher(QThread::create([this] { flushDisk(); }))
{
    // Without a thread to spare, start() only warns, and the flush after
    // the extraction does it all.
    worker->start();
    flusher->start();
}

FlushAlongside::~FlushAlongside()
{
    (void)finish();
}

int FlushAlongside::finish()
{
    {
        const QMutexLocker lock(&mutex);
        done = true;
    }
    wake.wakeOne();
    flushWanted.wakeOne();
    // Returns at once for a thread that never started or has ended. A flush
    // under way is waited for; one asked for and not begun is left to the
    // final flush.
    worker->wait();
    flusher->wait();
    return error;
}

bool FlushAlongside::stopping()
{
    const QMutexLocker lock(&mutex);
    return done;
}

void FlushAlongside::run()
{
    QMutexLocker lock(&mutex);
    // A small pack is extracted before the first round.
    while (!done) {
        wake.wait(&mutex, 100);
        if (done)
            break;
        lock.unlock();
        Round round(*this);
        (void)walkTree(folder, round);
        if (askedSinceFlush >= flushEvery)
            askForFlush();
        lock.relock();
    }
}

void FlushAlongside::askForFlush()
{
    askedSinceFlush = 0;
    {
        const QMutexLocker lock(&mutex);
        // Asked for while one is under way, it follows that one: what the
        // rounds asked for meanwhile may have missed it.
        flushAsked = true;
    }
    flushWanted.wakeOne();
}

void FlushAlongside::flushDisk()
{
    QMutexLocker lock(&mutex);
    while (true) {
        while (!flushAsked && !done)
            flushWanted.wait(&mutex);
        // Once the extraction has ended, the final flush does it.
        if (done)
            return;
        flushAsked = false;
        lock.unlock();
        // Its outcome is the final flush's to tell: that one's descriptor,
        // open since before unzip wrote, hears of every write-back error
        // since, this flush or not.
        const FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (fd.isOpen())
            (void)::fdatasync(fd.get());
        lock.relock();
    }
}
