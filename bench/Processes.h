#pragma once
// What the benchmarks that time whole processes share: running one to its
// end with its wall time, peak resident memory and standard output, ending
// one, and the median of a few rounds.

#include <QElapsedTimer>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace bench {

struct Sample {
    double seconds = 0;
    long maxRssKiB = 0;
    int status = -1;   // the exit status; -1 when it did not exit normally
    std::string out;   // what it printed
};

// Runs the program (looked up in PATH) with the arguments, argv[0] first.
inline Sample runProcess(const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int output[2];
    if (::pipe(output) != 0)
        return {};
    QElapsedTimer timer;
    timer.start();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(output[1], 1);
        ::close(output[0]);
        ::close(output[1]);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(output[1]);
    Sample sample;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(output[0], buffer, sizeof buffer)) > 0)
        sample.out.append(buffer, size_t(n));
    ::close(output[0]);
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    sample.seconds = timer.nsecsElapsed() / 1e9;
    sample.maxRssKiB = usage.ru_maxrss;
    sample.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return sample;
}

inline double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Ends a process it started: TERM, up to 5 s for it to go, then KILL.
inline void stop(pid_t pid)
{
    if (pid <= 0)
        return;
    ::kill(pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < 100; ++i) {
        if (::waitpid(pid, &status, WNOHANG) == pid)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
}

} // namespace bench
