#pragma once

// Asks the disk, while unzip writes, to start writing the files of the
// staging folder, so that the flush before the swap waits only for the last
// of them.

#include <QMutex>
#include <QThread>
#include <QWaitCondition>

#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>

#include <sys/types.h>

// A disk with memory to spare holds the new files back until the flush
// before the swap and then writes the whole pack while the player waits;
// written alongside the extraction, that flush waits only for the last of
// it. Only the new files are asked for: a flush of the whole file system
// (syncfs) would also write the archive, which is removed unwritten right
// after the extraction.
//
// Each round walks the folder and asks for what each file gained since the
// round before (sync_file_range, which starts the writing and does not wait
// for it). The first error one of them returned is kept for the
// installation to fail on; write-back errors themselves are told to the
// final flush, whose descriptor was opened before unzip wrote.
//
// What the disk has been given is not yet kept: a disk with a cache of its
// own (a drive's write cache, a virtual disk whose host caches it) holds it
// until it is told to flush, and the flush before the swap would then wait
// for the whole pack a second time. Once flushEvery bytes have been asked
// for since the last flush, the folder is flushed, which has the disk flush
// its cache, so that the last flush finds at most that much still to keep.
// A pack smaller than that pays for no flush of its own here.
//
// That flush waits for the disk's cache, up to most of a second, and runs on
// a thread of its own: made by the rounds, it stopped them, and unzip's
// output piled up unasked-for while the disk had nothing new to write (for
// 0.2 to 0.7 s at a time with the 1.6 GB pack on a virtual disk).
class FlushAlongside
{
public:
    static constexpr off_t DefaultFlushEvery = off_t(256) << 20;

    explicit FlushAlongside(const std::filesystem::path &folder, off_t flushEvery = DefaultFlushEvery);
    ~FlushAlongside();
    FlushAlongside(const FlushAlongside &) = delete;
    FlushAlongside &operator=(const FlushAlongside &) = delete;

    // Stops and waits for the round under way; the first error.
    [[nodiscard]] int finish();

private:
    class Round;

    bool stopping();
    void run();
    void flushDisk();
    void askForFlush();

    const std::string folder;
    const off_t flushEvery;
    // The worker's only:
    std::unordered_map<ino_t, off_t> asked;
    off_t askedSinceFlush = 0;
    QMutex mutex;
    QWaitCondition wake;
    QWaitCondition flushWanted;
    bool done = false;
    bool flushAsked = false;
    int error = 0; // the worker's until it has been waited for
    std::unique_ptr<QThread> worker;
    std::unique_ptr<QThread> flusher;
};
