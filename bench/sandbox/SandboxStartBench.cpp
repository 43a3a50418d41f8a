// What the sandbox costs.
//
// Start: the probe program ("probe env HOME") started plainly, through
// sandbox-exec with the normal profile (bubblewrap, Landlock) and with the
// read-only variant (which also starts the helper of its tools folder and
// puts the seccomp filter in force), each run to its end, 20 times each.
// Prints the medians and what each profile adds.
//
// Files: the probe makes, writes, closes and removes 2000 files in a row
// ("probe creates", timed inside the probe, so without the start) plainly,
// under the normal profile and under the read-only variant, 5 runs each;
// prints the median time per file. Under the read-only variant every one of
// those opens and removals is a call the helper sees: in the exchange folder
// with a name of another ending (the helper only reads the name), with a
// text name (it also resolves the folder before letting the call go on),
// and in the tools folder (it makes and removes the file itself).
//
// The folders the profiles name are made in a temporary folder and removed
// afterwards.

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
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace {

constexpr int kStarts = 20;
constexpr int kLoops = 5;
constexpr int kFiles = 2000;

// Runs the command to its end with its standard output in a pipe. The
// output, or nothing when it could not run or failed.
std::optional<std::string> run(const std::vector<std::string>& command)
{
    std::vector<char*> argv;
    for (const auto& a : command)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string text;
    char buffer[4096];
    ssize_t n;
    while (spawned == 0 && (n = read(out[0], buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    if (spawned != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    return text;
}

// The command's whole run in milliseconds, or -1 on failure.
double timed(const std::vector<std::string>& command)
{
    const auto start = std::chrono::steady_clock::now();
    if (!run(command))
        return -1;
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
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
    for (const char* d : {"prefix/drive_c/mtgo-tools", "exchange", "tmp", "bin", "wine"})
        fs::create_directories(support / d);
    fs::create_directories(root / "home/.cache");
    fs::create_directories(root / "wine-0");
    fs::permissions(root / "wine-0", fs::perms::owner_all);
    const fs::path probe = support / "wine/probe";
    fs::copy_file(SANDBOX_PROBE, probe);
    setenv("HOME", (root / "home").c_str(), 1);

    const std::string server = (root / "wine-0/server-1-2").string();
    auto through = [&](const char* profile, const std::vector<std::string>& command) {
        std::vector<std::string> c{SANDBOX_EXEC, "-f", std::string(SANDBOX_PROFILES) + "/" + profile};
        for (const std::string& p : {"CACHE=" + (root / "home/.cache").string(), "EXCHANGE=" + (support / "exchange").string(),
                                     "PREFIX=" + (support / "prefix").string(), "RUNTIME=" + (support / "wine").string(),
                                     "TMP=" + (support / "tmp").string(), "TOOLS=" + (support / "bin").string(),
                                     "WINEPORT=" + server, "WINETMP=" + server}) {
            c.push_back("-D");
            c.push_back(p);
        }
        c.insert(c.end(), command.begin(), command.end());
        return c;
    };

    bool ok = true;
    // Start.
    const std::vector<std::string> plain{probe.string(), "env", "HOME"};
    const std::vector<std::string> normal = through("wine.sb", plain);
    const std::vector<std::string> readOnly = through("wine-readonly.sb", plain);
    std::vector<double> plainTimes, normalTimes, readOnlyTimes;
    for (int i = 0; i < kStarts && ok; ++i) {
        const double a = timed(plain), b = timed(normal), c = timed(readOnly);
        ok = a >= 0 && b >= 0 && c >= 0;
        plainTimes.push_back(a);
        normalTimes.push_back(b);
        readOnlyTimes.push_back(c);
    }

    // Files.
    struct Loop {
        const char* what;
        std::vector<std::string> command;
        std::vector<double> perFile;   // microseconds
    };
    auto creates = [&](const fs::path& folder, const char* ending) {
        return std::vector<std::string>{probe.string(), "creates", folder.string(), std::to_string(kFiles), ending};
    };
    const fs::path exchange = support / "exchange", tools = support / "prefix/drive_c/mtgo-tools";
    std::vector<Loop> loops{
        {"plain, exchange folder, .dat", creates(exchange, ".dat"), {}},
        {"normal profile, exchange folder, .dat", through("wine.sb", creates(exchange, ".dat")), {}},
        {"read-only variant, exchange folder, .dat", through("wine-readonly.sb", creates(exchange, ".dat")), {}},
        {"read-only variant, exchange folder, .txt", through("wine-readonly.sb", creates(exchange, ".txt")), {}},
        {"normal profile, tools folder, .txt", through("wine.sb", creates(tools, ".txt")), {}},
        {"read-only variant, tools folder, .txt", through("wine-readonly.sb", creates(tools, ".txt")), {}},
    };
    for (int i = 0; i < kLoops && ok; ++i) {
        for (Loop& l : loops) {
            const std::optional<std::string> out = run(l.command);
            ok = ok && out && !out->empty();
            if (ok)
                l.perFile.push_back(std::strtod(out->c_str(), nullptr) / 1000.0 / kFiles);
        }
    }
    fs::remove_all(root);
    if (!ok) {
        std::fprintf(stderr, "a run failed\n");
        return 1;
    }
    const double p = median(plainTimes), n = median(normalTimes), r = median(readOnlyTimes);
    std::printf("start, median of %d runs:\n", kStarts);
    std::printf("  plain:                     %7.2f ms\n", p);
    std::printf("  normal profile:            %7.2f ms  (+%.2f ms)\n", n, n - p);
    std::printf("  read-only variant:         %7.2f ms  (+%.2f ms; +%.2f ms over the normal profile)\n", r, r - p, r - n);
    std::printf("make, write, close and remove a file, median of %d runs of %d files:\n", kLoops, kFiles);
    for (const Loop& l : loops)
        std::printf("  %-42s %6.2f us per file\n", l.what, median(l.perFile));
    return 0;
}
