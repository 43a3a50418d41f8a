// Runs "--render-slides", "--render-review" and "--render-path" of the real
// launcher, each in a fresh temporary support folder, home and settings
// store, pinned to processor cores 0 and 1 (as "taskset -c 0,1" would), and
// prints when each picture took its name (inotify on the output folder:
// the renderer writes a staging file and renames it), the whole run's time
// and the peak resident memory of the process (wait4's rusage). The path
// set runs from a copy of the bundle whose bundle identifier is
// "local.bench". Never part of the tests.
//
// Usage: bench_render_sets [launcher]

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QTemporaryDir>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Each flag gets one run in a temporary folder that holds the child's home, its output and, for
// the path set, the bundle copy. main hands that folder to runOnce, which builds a private
// environment, starts watching the output folder, spawns the launcher, then alternates between
// draining rename events and asking whether the child has ended. The findings come back in a
// Result, and main prints them and weighs them against the goals. The watch has to exist before
// the spawn, or early pictures would go unseen.
extern char** environ;

namespace {

using SteadyClock = std::chrono::steady_clock;

struct Goal {
    const char* flag;
    double seconds;   // 0: reported only
    // Looked at only when seconds is above 0.
    double mib;
};

struct Result {
    // Stays false when the watch or the spawn fails; a launcher that ran but exited with an error
    // still counts as ok.
    bool ok = false;
    // Also -1 when a signal ended the process.
    int status = -1;
    double seconds = 0;
    double peakMiB = 0;
    std::vector<std::pair<std::string, double>> pictures;   // name, seconds from the start
};

// Inherited variables that could steer the launcher are dropped before the new ones are appended,
// because a lookup commonly takes the first of two equal names.
std::vector<std::string> environmentFor(const QString& root)
{
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string s(*e);
        if (s.rfind("MTGO_", 0) == 0 || s.rfind("CORVELLE_", 0) == 0 || s.rfind("HOME=", 0) == 0 ||
            s.rfind("XDG_", 0) == 0 || s.rfind("TMPDIR=", 0) == 0 || s.rfind("QT_QPA_PLATFORM=", 0) == 0 ||
            s.rfind("QT_SCALE_FACTOR=", 0) == 0 || s.rfind("DBUS_", 0) == 0)
            continue;
        env.push_back(s);
    }
    const auto at = [&root](const char* sub) {
        const QString p = root + QLatin1Char('/') + QLatin1String(sub);
        QDir().mkpath(p);
        return p.toStdString();
    };
    env.push_back("MTGO_SUPPORT=" + at("support"));
    env.push_back("HOME=" + at("home"));
    env.push_back("XDG_CONFIG_HOME=" + at("config"));
    env.push_back("XDG_DATA_HOME=" + at("data"));
    env.push_back("XDG_CACHE_HOME=" + at("cache"));
    env.push_back("TMPDIR=" + at("tmp"));
    // Kept in a variable since the path is needed twice: a runtime directory must be open to its
    // owner alone, hence the mode 0700.
    const std::string runtime = at("runtime");
    ::chmod(runtime.c_str(), 0700);
    env.push_back("XDG_RUNTIME_DIR=" + runtime);
    // No system or session bus of the machine: a render asks neither.
    env.push_back("DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (root + QStringLiteral("/no-bus")).toStdString());
    return env;
}

Result runOnce(const QString& executable, const char* flag, const QString& root)
{
    Result result;
    const QString out = root + QStringLiteral("/out");
    QDir().mkpath(out);
    // Non-blocking, so that the read loop below ends once the queue is empty instead of hanging;
    // close-on-exec keeps the descriptor out of the launcher.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch < 0 || ::inotify_add_watch(watch, QFile::encodeName(out).constData(), IN_MOVED_TO) < 0)
        return result;

    // envp and argv only point into these strings, so env, exe and folder must stay alive and
    // unchanged until the spawn has returned.
    const std::vector<std::string> env = environmentFor(root);
    std::vector<char*> envp;
    for (const std::string& s : env)
        envp.push_back(const_cast<char*>(s.c_str()));
    envp.push_back(nullptr);
    const std::string exe = executable.toStdString();
    const std::string folder = out.toStdString();
    std::vector<char*> argv = {const_cast<char*>(exe.c_str()), const_cast<char*>(flag),
                               const_cast<char*>(folder.c_str()), nullptr};

    // Two cores for the child, as taskset -c 0,1 gives them.
    cpu_set_t cores;
    CPU_ZERO(&cores);
    CPU_SET(0, &cores);
    CPU_SET(1, &cores);
    // A child inherits the processor mask of the thread that spawns it. This thread therefore
    // takes the two cores just before the spawn and puts its own mask back right after, even if
    // the spawn failed.
    cpu_set_t mine;
    ::sched_getaffinity(0, sizeof mine, &mine);
    ::sched_setaffinity(0, sizeof cores, &cores);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Discards the launcher's standard output, keeping this program's report readable; standard
    // error still comes through.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // Taken before the spawn, so process start-up counts in every time.
    const auto start = SteadyClock::now();
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::sched_setaffinity(0, sizeof mine, &mine);
    if (spawned != 0) {
        ::close(watch);
        return result;
    }

    const auto seconds = [&start] { return std::chrono::duration<double>(SteadyClock::now() - start).count(); };
    bool ended = false;
    int status = 0;
    rusage usage {};
    // A rename wakes the poll at once, but the child's end does not, so the total time can come
    // out about 20 ms long.
    while (!ended) {
        pollfd p{watch, POLLIN, 0};
        ::poll(&p, 1, 20);
        alignas(inotify_event) char buffer[8192];
        for (ssize_t n; (n = ::read(watch, buffer, sizeof buffer)) > 0;) {
            for (char* at = buffer; at < buffer + n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(at);
                const std::string name = event->len ? event->name : "";
                // The size check comes first because the compare counts back four characters from
                // the end. Names starting with a dot are passed over.
                if (name.size() > 4 && name.compare(name.size() - 4, 4, ".png") == 0 && name[0] != '.')
                    result.pictures.emplace_back(name, seconds());
                // Records vary in length, and len includes the name's padding: a 16-byte header
                // with len 16 moves on by 32.
                at += sizeof(inotify_event) + event->len;
            }
        }
        // Returns 0 while the child runs. The usage belongs to this child, so a larger earlier run
        // cannot raise its peak.
        ended = ::wait4(pid, &status, WNOHANG, &usage) == pid;
    }
    result.seconds = seconds();
    ::close(watch);
    result.ok = true;
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // 102400 becomes 100.0, which is not under a goal of 100.
    result.peakMiB = usage.ru_maxrss / 1024.0;   // kilobytes on Linux
    return result;
}

// Gives the path of the copied program, or an empty string if the plist cannot be read, lacks the
// identifier or cannot be written. An empty path makes the spawn fail, which main reports as
// "could not run".
QString bundleCopy(const QString& executable, const QString& into)
{
    // The bundle's folders: <bundle>/Contents/MacOS/Corvelle.
    const QString bundle = QFileInfo(executable).absoluteDir().absolutePath() + QStringLiteral("/../..");
    const QString copy = into + QStringLiteral("/Corvelle.app");
    QDir().mkpath(copy + QStringLiteral("/Contents/MacOS"));
    QFile::copy(executable, copy + QStringLiteral("/Contents/MacOS/Corvelle"));
    // Resources are linked rather than copied, so the original bundle must stay in place during
    // the run.
    QFile::link(QDir(bundle).absoluteFilePath(QStringLiteral("Contents/Resources")),
                copy + QStringLiteral("/Contents/Resources"));
    QFile plist(QDir(bundle).absoluteFilePath(QStringLiteral("Contents/Info.plist")));
    if (!plist.open(QIODevice::ReadOnly))
        return QString();
    QString text = QString::fromUtf8(plist.readAll());
    const int key = text.indexOf(QStringLiteral("<key>CFBundleIdentifier</key>"));
    // The 8 is the length of "<string>". A failed search gives -1 + 8 = 7, which is why the check
    // below tests for less than 8.
    const int from = text.indexOf(QStringLiteral("<string>"), key) + 8;
    const int to = text.indexOf(QStringLiteral("</string>"), from);
    if (key < 0 || from < 8 || to < 0)
        return QString();
    text.replace(from, to - from, QStringLiteral("local.bench"));
    QFile copied(copy + QStringLiteral("/Contents/Info.plist"));
    if (!copied.open(QIODevice::WriteOnly) || copied.write(text.toUtf8()) < 0)
        return QString();
    return copy + QStringLiteral("/Contents/MacOS/Corvelle");
}

} // namespace

int main(int argc, char** argv)
{
    const QString launcher = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(CORVELLE_BUNDLE_EXE);
    const Goal goals[] = {
        {"--render-slides", 8.0, 100.0},
        {"--render-review", 0, 0},
        {"--render-path", 0, 0},
    };
    bool met = true;
    for (const Goal& goal : goals) {
        // Declared inside the loop, so the folder is removed after each run and no settings or
        // pictures carry over to the next.
        QTemporaryDir root;
        QString executable = launcher;
        if (std::strcmp(goal.flag, "--render-path") == 0)
            executable = bundleCopy(launcher, root.path());
        const Result r = runOnce(executable, goal.flag, root.path());
        if (!r.ok) {
            std::printf("%s: could not run %s\n", goal.flag, qPrintable(executable));
            met = false;
            continue;
        }
        std::printf("%s (exit %d)\n", goal.flag, r.status);
        double previous = 0;
        // The second figure is the time since the previous picture: pictures at 1.50 s and 2.25 s
        // show 1.50 and 0.75.
        for (const auto& [name, at] : r.pictures) {
            std::printf("  %-42s at %6.2f s  (%5.2f s)\n", name.c_str(), at, at - previous);
            previous = at;
        }
        std::printf("  %zu pictures in %.2f s, peak resident memory %.1f MiB", r.pictures.size(), r.seconds, r.peakMiB);
        if (goal.seconds > 0) {
            // The exit status counts too, since a launcher that fails early would otherwise pass
            // for a fast one.
            const bool ok = r.status == 0 && r.seconds < goal.seconds && r.peakMiB < goal.mib;
            met = met && ok;
            std::printf("  (goal: under %.0f s and %.0f MiB: %s)", goal.seconds, goal.mib, ok ? "met" : "NOT MET");
        }
        std::printf("\n");
    }
    return met ? 0 : 1;
}
