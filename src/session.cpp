#include "session.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

namespace {

// Started with a standard stream closed, the program would get its number
// for the next file it opens, the display's connection say, and the debug
// line and unzip's output would be written into that.
void openClosedStandardStreams()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // The lowest number free, which is this one.
        const int opened = ::open("/dev/null", O_RDWR);
        if (opened >= 0 && opened != fd)
            ::close(opened);
    }
}

// Without HOME, Qt takes the root folder for the home: the default Minecraft
// folder and the download would then be /.minecraft/ and /mods.zip. The
// user's own home from the user database is what the player means.
void setHomeIfMissing()
{
    const char *home = std::getenv("HOME");
    if (home && *home)
        return;
    const passwd *user = ::getpwuid(::geteuid());
    if (user && user->pw_dir && *user->pw_dir)
        ::setenv("HOME", user->pw_dir, 1);
}

void writeRefused(int) { }

// A write beyond the session's limit on a file's size ends the program
// without a word to the player; with a handler the write fails (EFBIG)
// instead, and the download says why. A handler does not outlast an exec,
// so unzip keeps the default, by which its failure is told.
void refuseWritesBeyondTheLimit()
{
    struct sigaction action
    {
    };
    action.sa_handler = writeRefused;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGXFSZ, &action, nullptr);
}

} // namespace

void prepareSession()
{
    openClosedStandardStreams();
    setHomeIfMissing();
    refuseWritesBeyondTheLimit();
}
