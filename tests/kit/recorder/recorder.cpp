// A stand-in for a system tool. Started under a tool's file name from a
// tools folder, it appends one JSON line with its arguments, environment,
// working folder and process id to "<name>.calls" in that folder, then answers from the
// script "<name>.<n>.script" (the n-th call, counted from 1) or
// "<name>.script". Script lines, done in order:
//   out <text>     a line on standard output
//   err <text>     a line on standard error
//   sleep <ms>     wait
//   alloc <MB>     take and touch that much memory (kept until the end)
//   exit <status>  end with that status (default 0)
//   exec           become the command given after the tool's options (from
//                  the first argument not beginning with "-"), as
//                  systemd-inhibit does once it holds its lock
// Without a script it prints nothing and exits 0.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <chrono>
#include <thread>

#include "tests/kit/fakewine/Json.h"

namespace {

std::string folderOf(const std::string& path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

std::string selfPath(const char* argv0)
{
    if (std::strchr(argv0, '/'))
        return argv0;
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string(argv0);
}

// Appends the record under an exclusive lock and returns the call number.
int record(const std::string& callsFile, const std::string& line)
{
    const int fd = ::open(callsFile.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return 1;
    ::flock(fd, LOCK_EX);
    int calls = 1;
    if (std::ifstream in(callsFile); in) {
        std::string l;
        while (std::getline(in, l))
            ++calls;
    }
    fakewine::writeAll(fd, line + "\n");
    ::flock(fd, LOCK_UN);
    ::close(fd);
    return calls;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string self = selfPath(argv[0]);
    const std::string dir = folderOf(self);
    const std::string name = self.substr(self.rfind('/') + 1);

    char cwd[4096];
    const std::string line = "{\"argv\":" + fakewine::stringArray(argc, argv) + ",\"env\":" + fakewine::environmentObject()
        + ",\"cwd\":" + fakewine::quote(::getcwd(cwd, sizeof cwd) ? cwd : "") + ",\"pid\":" + std::to_string(::getpid())
        + "}";
    const int call = record(dir + "/" + name + ".calls", line);

    std::ifstream script(dir + "/" + name + "." + std::to_string(call) + ".script");
    if (!script)
        script = std::ifstream(dir + "/" + name + ".script");
    int status = 0;
    std::string l;
    while (script && std::getline(script, l)) {
        const auto space = l.find(' ');
        const std::string word = l.substr(0, space);
        const std::string rest = space == std::string::npos ? std::string() : l.substr(space + 1);
        if (word == "out") {
            std::fputs((rest + "\n").c_str(), stdout);
            std::fflush(stdout);
        } else if (word == "err") {
            std::fputs((rest + "\n").c_str(), stderr);
        } else if (word == "alloc") {
            const size_t bytes = static_cast<size_t>(std::atoi(rest.c_str())) * 1024 * 1024;
            if (auto* p = static_cast<char*>(std::malloc(bytes)))
                std::memset(p, 1, bytes);   // touched, so it counts as resident
        } else if (word == "sleep") {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(rest.c_str())));
        } else if (word == "exec") {
            int first = 1;
            while (first < argc && argv[first][0] == '-')
                ++first;
            if (first < argc)
                ::execv(argv[first], argv + first);
            return 127;
        } else if (word == "exit") {
            status = std::atoi(rest.c_str());
            break;
        }
    }
    return status;
}
