// The sandbox's start cost: the probe program ("probe env HOME") started
// plainly and through sandbox-exec with the normal profile (bubblewrap,
// Landlock), each run to its end, 20 times each. Prints the medians and the
// added cost. The folders the profile names are made in a temporary folder
// and removed afterwards.

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace {

constexpr int kRuns = 20;

// Runs the command to its end; the time in milliseconds, or -1 on failure.
double timed(const std::vector<std::string>& command)
{
    std::vector<char*> argv;
    for (const auto& a : command)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

} // namespace

int main()
{
    namespace fs = std::filesystem;
    char pattern[] = "/tmp/bench-sandbox-XXXXXX";
    if (!mkdtemp(pattern)) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path root(pattern);
    const fs::path support = root / "home/.local/share/Velmora";
    for (const char* d : {"prefix", "exchange", "tmp", "bin", "wine"})
        fs::create_directories(support / d);
    fs::create_directories(root / "home/.cache");
    fs::create_directories(root / "wine-0");
    fs::permissions(root / "wine-0", fs::perms::owner_all);
    const fs::path probe = support / "wine/probe";
    fs::copy_file(SANDBOX_PROBE, probe);
    setenv("HOME", (root / "home").c_str(), 1);

    const std::vector<std::string> plain{probe.string(), "env", "HOME"};
    std::vector<std::string> sandboxed{SANDBOX_EXEC, "-f", SANDBOX_PROFILE};
    const std::string server = (root / "wine-0/server-1-2").string();
    for (const std::string& p : {"CACHE=" + (root / "home/.cache").string(), "EXCHANGE=" + (support / "exchange").string(),
                                 "PREFIX=" + (support / "prefix").string(), "RUNTIME=" + (support / "wine").string(),
                                 "TMP=" + (support / "tmp").string(), "TOOLS=" + (support / "bin").string(),
                                 "WINEPORT=" + server, "WINETMP=" + server}) {
        sandboxed.push_back("-D");
        sandboxed.push_back(p);
    }
    sandboxed.insert(sandboxed.end(), plain.begin(), plain.end());

    std::vector<double> plainTimes, sandboxTimes;
    bool ok = true;
    for (int i = 0; i < kRuns && ok; ++i) {
        const double a = timed(plain), b = timed(sandboxed);
        ok = a >= 0 && b >= 0;
        plainTimes.push_back(a);
        sandboxTimes.push_back(b);
    }
    fs::remove_all(root);
    if (!ok) {
        std::fprintf(stderr, "a run failed\n");
        return 1;
    }
    const double p = median(plainTimes), s = median(sandboxTimes);
    std::printf("plain start:     median %.2f ms (%d runs)\n", p, kRuns);
    std::printf("sandboxed start: median %.2f ms (%d runs)\n", s, kRuns);
    std::printf("added by the sandbox: %.2f ms\n", s - p);
    return 0;
}
