/*
 * Launches a helper through a double fork and lets it, once running, shed the descriptors it
 * inherited but does not need.
 */
#include "sandbox/Detached.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace sandbox::detached {

bool start(const char* self, std::vector<std::string> args)
{
    // Built before the fork, so the children only call fork, execv and _exit.
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t middle = ::fork();
    if (middle == 0) {
        const pid_t helper = ::fork();
        if (helper == 0) {
            ::execv(self, argv.data());
            ::_exit(127);
        }
        ::_exit(helper > 0 ? 0 : 1);
    }
    int status = 0;
    while (middle > 0 && ::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    // True means the second fork worked; a failed execv ends the helper with 127, unseen here.
    return middle > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void keepOnly(std::vector<int> keep)
{
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int fd = 0; fd < 3; ++fd) {
        if (fd == null)
            continue;
        if (null >= 0)
            ::dup2(null, fd);
        else
            ::close(fd);
    }
    if (null > 2)
        ::close(null);
    // Ascending order lets one pass close the gaps: keeping 7 and 5 closes 3-4, then 6, then 8
    // upwards.
    std::sort(keep.begin(), keep.end());
    unsigned from = 3;
    for (int fd : keep) {
        if (fd < 3)
            continue;
        if (static_cast<unsigned>(fd) > from)
            ::close_range(from, static_cast<unsigned>(fd) - 1, 0);
        from = static_cast<unsigned>(fd) + 1;
    }
    ::close_range(from, ~0U, 0);
}

} // namespace sandbox::detached
