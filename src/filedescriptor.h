#pragma once

// Owns one open descriptor or folder listing, so that none is closed by hand
// and none leaks on an early return: trees are walked and copied under a soft
// limit of 1,024 open files.

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

class FileDescriptor
{
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd)
        : fd(fd)
    {
    }
    ~FileDescriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
    FileDescriptor(FileDescriptor &&other) noexcept
        : fd(other.release())
    {
    }
    FileDescriptor &operator=(FileDescriptor &&other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    FileDescriptor(const FileDescriptor &) = delete;
    FileDescriptor &operator=(const FileDescriptor &) = delete;

    [[nodiscard]] int get() const
    {
        return fd;
    }
    [[nodiscard]] bool isOpen() const
    {
        return fd >= 0;
    }
    // Gives up ownership, for a caller that closes it its own way.
    [[nodiscard]] int release()
    {
        return std::exchange(fd, -1);
    }
    void reset(int other = -1)
    {
        if (fd >= 0)
            ::close(fd);
        fd = other;
    }
    // Closes it now, where the result matters: a file's write-back error
    // can first show at its close. 0 or the errno.
    [[nodiscard]] int close()
    {
        if (fd < 0)
            return 0;
        return ::close(std::exchange(fd, -1)) == 0 ? 0 : errno;
    }

private:
    int fd = -1;
};

// A folder's listing (fdopendir), which owns the descriptor it was opened on.
class FolderListing
{
public:
    FolderListing() = default;
    // Takes fd over, also when the listing cannot be opened: then fd is
    // closed and error() tells why.
    explicit FolderListing(FileDescriptor fd)
        : dir(::fdopendir(fd.get()))
        , openError(dir ? 0 : errno)
    {
        if (dir)
            (void)fd.release();
    }
    ~FolderListing()
    {
        if (dir)
            ::closedir(dir);
    }
    FolderListing(const FolderListing &) = delete;
    FolderListing &operator=(const FolderListing &) = delete;

    [[nodiscard]] bool isOpen() const
    {
        return dir != nullptr;
    }
    [[nodiscard]] int error() const
    {
        return openError;
    }
    [[nodiscard]] DIR *get() const
    {
        return dir;
    }

private:
    DIR *dir = nullptr;
    int openError = EBADF;
};
