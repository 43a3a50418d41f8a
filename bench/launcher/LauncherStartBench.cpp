// Starts the real launcher ten times with an empty support folder and
// measures the time from the spawn to the moment "game-phase" appears (the
// first phase) and to the first frame its window has drawn (Qt Quick's
// render loop reports each frame on its logging category); starts the bare
// Qt Quick window (bench_bare_window, a program of its own: the software
// renderer, the launcher's size, one text and one rectangle, nothing but
// Qt Quick linked) alternately with it, ten times the same way, as the
// yardstick of the first frame; then starts the launcher once more on a
// ready installation and reads its resident memory with the window open,
// and once on the same installation with a stand-in of the game running
// (its running screen). All of that twice: on the offscreen platform and
// on an X server of its own (Xvfb, when it is installed). Then the
// processor time the launcher uses over 60 idle seconds (on the X server
// when there is one); last, the install carousel on its own ("--carousel",
// in a child on a temporary environment): the frame times of its steps and
// whether a step blurs anything again (the painted shapes' cache must
// hold). Prints the figures against their goals; never part of the tests.
//
// Usage: bench_launcher_start [launcher] [runs] [--start-only]
// ("--start-only": the first frames and the memory, neither the idle time
// nor the carousel)

#include "Views/Launcher/Benefits.h"
#include "Views/Style/PaintedShape.h"
#include "Views/Style/Theme.h"
#include "Views/ViewModels.h"

#include "bench/Processes.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QGuiApplication>
#include <QTimer>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QSGRendererInterface>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// The X display the launcher and the yardstick are started on; empty for
// the offscreen platform.
std::string g_display;

struct Run {
    pid_t pid = -1;
    double msToPhase = -1;
    double msToFrame = -1;
};

// What Qt Quick's render loop writes for every frame it has drawn.
constexpr char kFrameLine[] = "Frame rendered with";

std::vector<std::string> environmentFor(const QString& root)
{
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string s(*e);
        if (s.rfind("MTGO_", 0) == 0 || s.rfind("CORVELLE_", 0) == 0 || s.rfind("HOME=", 0) == 0 ||
            s.rfind("XDG_", 0) == 0 || s.rfind("DISPLAY=", 0) == 0 || s.rfind("WAYLAND_DISPLAY=", 0) == 0 ||
            s.rfind("QT_QPA_PLATFORM=", 0) == 0)
            continue;
        env.push_back(s);
    }
    const std::string r = root.toStdString();
    env.push_back("MTGO_SUPPORT=" + r + "/support");
    env.push_back("HOME=" + r + "/home");
    env.push_back("XDG_CONFIG_HOME=" + r + "/config");
    env.push_back("XDG_DATA_HOME=" + r + "/data");
    env.push_back("XDG_CACHE_HOME=" + r + "/cache");
    env.push_back("XDG_RUNTIME_DIR=" + r + "/runtime");
    // Tools and notifications answer from stand-ins: nothing outside runs.
    env.push_back("CORVELLE_TOOLS_DIR=" + r + "/tools");
    env.push_back("CORVELLE_NOTIFY_STANDIN=" + r + "/notify");
    if (g_display.empty()) {
        env.push_back("QT_QPA_PLATFORM=offscreen");
    } else {
        env.push_back("DISPLAY=" + g_display);
        env.push_back("QT_QPA_PLATFORM=xcb");
    }
    // Only the render loop's frame lines on standard error.
    env.push_back("QT_LOGGING_RULES=*.debug=false;qt.scenegraph.time.renderloop.debug=true");
    return env;
}

// Starts the launcher and waits until "game-phase" has been put in place and
// the window has drawn its first frame.
Run startAndWaitForPhase(const QString& exe, const QString& root, bool bare = false, bool ownPids = false,
                         bool withGame = false)
{
    for (const char* sub : {"support", "home", "config", "data", "cache", "runtime", "tools"})
        QDir().mkpath(root + QLatin1Char('/') + QLatin1String(sub));
    QFile::setPermissions(root + QStringLiteral("/runtime"), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                                  QFileDevice::ExeOwner);
    QFile notify(root + QStringLiteral("/notify"));
    if (notify.open(QIODevice::WriteOnly))
        notify.write("status=2\n");
    notify.close();

    const int in = ::inotify_init1(IN_CLOEXEC);
    const QByteArray support = QFile::encodeName(root + QStringLiteral("/support"));
    ::inotify_add_watch(in, support.constData(), IN_MOVED_TO | IN_CLOSE_WRITE);

    const std::vector<std::string> env = environmentFor(root);
    std::vector<char*> envp;
    for (const auto& s : env)
        envp.push_back(const_cast<char*>(s.c_str()));
    envp.push_back(nullptr);
    const QByteArray exeBytes = QFile::encodeName(exe);
    char unshare[] = "/usr/bin/unshare";
    char fork[] = "-fp";
    char mountProc[] = "--mount-proc";
    char killChild[] = "--kill-child=SIGTERM";
    char* plainArgv[] = {const_cast<char*>(exeBytes.constData()), nullptr};
    // In a PID namespace of its own the launcher sees no other program's
    // processes (a test's fake game running alongside would count as the game).
    char* wrappedArgv[] = {unshare, fork, mountProc, killChild, const_cast<char*>(exeBytes.constData()), nullptr};
    // With a game: a stand-in process whose command line is the game's
    // runs beside it in the namespace, and the launcher adopts it.
    char bash[] = "/bin/bash";
    char dashC[] = "-c";
    // (In the launcher's prefix: a game of another prefix is not adopted.)
    char script[] = "WINEPREFIX=\"$MTGO_SUPPORT/prefix\" exec -a 'C:\\MTGO\\MTGO.exe' sleep 3600 & exec \"$0\"";
    char* gameArgv[] = {unshare, fork, mountProc, killChild, bash, dashC, script,
                        const_cast<char*>(exeBytes.constData()), nullptr};
    char** argv = ownPids ? (withGame ? gameArgv : wrappedArgv) : plainArgv;

    int frames[2];
    if (::pipe2(frames, O_CLOEXEC) != 0) {
        ::close(in);
        return {};
    }
    Run run;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, frames[1], 2);
    const auto start = Clock::now();
    const int spawned = posix_spawn(&run.pid, argv[0], &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(frames[1]);
    if (spawned != 0) {
        ::close(in);
        ::close(frames[0]);
        return run;
    }
    const QString phaseFile = root + QStringLiteral("/support/game-phase");
    const auto since = [&start] { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); };
    QByteArray errors;
    bool errorsOpen = true;
    if (bare)
        run.msToPhase = 0;
    while (Clock::now() - start < std::chrono::seconds(20) && (run.msToPhase < 0 || run.msToFrame < 0)) {
        if (run.msToPhase < 0 && QFile::exists(phaseFile))
            run.msToPhase = since();
        pollfd p[2] = {{in, POLLIN, 0}, {errorsOpen ? frames[0] : -1, POLLIN, 0}};
        if (::poll(p, 2, 50) <= 0)
            continue;
        char buf[4096];
        if (p[0].revents & POLLIN)
            [[maybe_unused]] const ssize_t n = ::read(in, buf, sizeof buf);
        if (p[1].revents & (POLLIN | POLLHUP)) {
            const ssize_t n = ::read(frames[0], buf, sizeof buf);
            if (n <= 0)
                errorsOpen = false;
            else
                errors.append(buf, n);
            if (run.msToFrame < 0 && errors.contains(kFrameLine))
                run.msToFrame = since();
        }
    }
    ::close(in);
    ::close(frames[0]);   // later lines find no reader; the launcher ignores that
    return run;
}

long residentKiB(pid_t pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    }
    return -1;
}

// The processor time (user and system) the process has used, in seconds.
double cpuSeconds(pid_t pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray text = stat.readAll();
    // The fields after the command name, which ends at the last ')'.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return -1;
    return (fields[11].toDouble() + fields[12].toDouble()) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A support folder the launcher counts as installed (the Rosetta engine's
// Wine program and prefix marker), so that it opens on its ready screen.
void makeReady(const QString& root)
{
    const QString bin = root + QStringLiteral("/support/wine/Wine Staging.app/Contents/Resources/wine/bin");
    QDir().mkpath(bin);
    QDir().mkpath(root + QStringLiteral("/support/prefix"));
    QFile wine(bin + QStringLiteral("/wine"));
    if (wine.open(QIODevice::WriteOnly))
        wine.write("#!/bin/sh\nexit 0\n");
    wine.close();
    wine.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QFile marker(root + QStringLiteral("/support/prefix/.mtgo-dotnet48"));
    if (marker.open(QIODevice::WriteOnly))
        marker.close();
}

// The install carousel alone, as the installing screen shows it: ten steps
// (each a 0.35 s fade), the time each frame took from synchronising to the
// buffer swap, and the blurs computed meanwhile (goal: none; the painted
// shapes' cache holds).
int carouselSteps(int argc, char** argv)
{
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    QGuiApplication app(argc, argv);
    QQuickView view(Views::engine(), nullptr);
    view.setColor(Theme::bg());
    view.setResizeMode(QQuickView::SizeRootObjectToView);
    QQmlComponent component(Views::engine());
    component.setData("import QtQuick\nimport Corvelle\nimport Corvelle.Models\nRectangle { color: Theme.bg; width: 512; height: card.implicitHeight\n"
                      "  BenefitsCarousel { id: card; width: parent.width } }",
                      QUrl(QStringLiteral("qrc:/Corvelle/Views/BenchCarousel.qml")));
    auto* root = qobject_cast<QQuickItem*>(component.create());
    if (!root) {
        std::fprintf(stderr, "carousel: %s\n", qPrintable(component.errorString()));
        return 1;
    }
    view.setContent(QUrl(), &component, root);
    view.resize(512, static_cast<int>(root->height()));
    view.show();

    const auto run = [](int ms) {
        QEventLoop loop;
        QTimer::singleShot(ms, &loop, &QEventLoop::quit);
        loop.exec();
    };
    run(500);   // the first frames and the first slide's picture
    std::vector<double> frameMs;
    QElapsedTimer frame;
    QObject::connect(&view, &QQuickWindow::beforeSynchronizing, &view, [&frame] { frame.start(); }, Qt::DirectConnection);
    QObject::connect(&view, &QQuickWindow::frameSwapped, &view, [&frame, &frameMs] {
        if (frame.isValid())
            frameMs.push_back(frame.nsecsElapsed() / 1e6);
    }, Qt::DirectConnection);
    BenefitsModel& model = BenefitsModel::shared();
    const int blursBefore = PaintedShape::blurCount();
    constexpr int kSteps = 10;
    for (int i = 0; i < kSteps; ++i) {
        model.go(1);
        run(BenefitsModel::kFadeMs + 150);
    }
    const int blurs = PaintedShape::blurCount() - blursBefore;
    if (frameMs.empty()) {
        std::printf("carousel step: no frames drawn\n");
        return 1;
    }
    std::sort(frameMs.begin(), frameMs.end());
    std::printf("carousel step (%d steps, %d slides): %zu frames, frame time median %.2f ms, 95th %.2f ms, max %.2f ms; "
                "blurs during the steps: %d (goal 0)\n",
                kSteps, model.count(), frameMs.size(), frameMs[frameMs.size() / 2],
                frameMs[std::min(frameMs.size() - 1, frameMs.size() * 95 / 100)], frameMs.back(), blurs);
    return blurs == 0 ? 0 : 1;
}

// The bundle of a launcher executable: <bundle>/Contents/MacOS/<executable>.
QString bundlePath(const QString& exe)
{
    return QDir::cleanPath(QFileInfo(exe).dir().absoluteFilePath(QStringLiteral("../..")));
}

// Runs "--carousel" in a child on a temporary environment of its own, its
// report on this program's standard output.
int runCarouselBench(const QString& self, const QString& bundle)
{
    QTemporaryDir dir;
    for (const char* sub : {"support", "home", "config", "data", "cache", "runtime"})
        QDir().mkpath(dir.path() + QLatin1Char('/') + QLatin1String(sub));
    QFile::setPermissions(dir.path() + QStringLiteral("/runtime"),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    std::vector<std::string> env = environmentFor(dir.path());
    env.erase(std::remove_if(env.begin(), env.end(), [](const std::string& s) { return s.rfind("QT_LOGGING_RULES=", 0) == 0; }),
              env.end());
    env.push_back("CORVELLE_BUNDLE=" + bundle.toStdString());
    std::vector<char*> envp;
    for (const auto& s : env)
        envp.push_back(const_cast<char*>(s.c_str()));
    envp.push_back(nullptr);
    const QByteArray exe = QFile::encodeName(self);
    char flag[] = "--carousel";
    char* argv[] = {const_cast<char*>(exe.constData()), flag, nullptr};
    pid_t pid = -1;
    std::fflush(stdout);
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv, envp.data()) != 0)
        return 1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

// Starts an X server of its own on a free display and sets g_display; the
// server's pid, or -1 when there is none.
pid_t startXvfb()
{
    const char* xvfb = "/usr/bin/Xvfb";
    if (::access(xvfb, X_OK) != 0)
        return -1;
    int fd[2];
    if (::pipe2(fd, O_CLOEXEC) != 0)
        return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fd[1], 3);
    std::vector<std::string> args = {xvfb, "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "1280x1024x24"};
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, xvfb, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fd[1]);
    if (spawned != 0) {
        ::close(fd[0]);
        return -1;
    }
    std::string number;
    pollfd p{fd[0], POLLIN, 0};
    const auto start = Clock::now();
    while (Clock::now() - start < std::chrono::seconds(20) && number.find('\n') == std::string::npos) {
        if (::poll(&p, 1, 200) <= 0)
            continue;
        char buf[32];
        const ssize_t n = ::read(fd[0], buf, sizeof buf);
        if (n <= 0)
            break;
        number.append(buf, static_cast<size_t>(n));
    }
    ::close(fd[0]);
    if (number.find('\n') == std::string::npos) {
        bench::stop(pid);
        return -1;
    }
    g_display = ":" + number.substr(0, number.find('\n'));
    return pid;
}

double medianOf(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// The launcher's own process: under unshare it is unshare's one child.
pid_t launcherOf(pid_t pid, bool ownPids)
{
    if (!ownPids)
        return pid;
    QFile children(QStringLiteral("/proc/%1/task/%1/children").arg(pid));
    if (children.open(QIODevice::ReadOnly))
        return children.readAll().trimmed().split(' ').value(0).toInt();
    return -1;
}

// Ends a launcher started under unshare: the launcher first, so that it
// quits as it does for a user before its folders go, then unshare.
void stopIsolated(pid_t unsharePid, pid_t launcher)
{
    if (launcher > 0)
        ::kill(launcher, SIGTERM);
    int status = 0;
    for (int i = 0; i < 200; ++i) {
        if (::waitpid(unsharePid, &status, WNOHANG) == unsharePid)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    bench::stop(unsharePid);
}

QByteArray phaseIn(const QString& root)
{
    QFile f(root + QStringLiteral("/support/game-phase"));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("?");
}

// The first frame against the yardstick, taking turns, and the resident
// memory on the ready and the running screen, on the current display.
bool measureStart(const QString& exe, const QString& bareExe, int runs, const char* where)
{
    std::vector<double> phases;
    std::vector<double> frames;
    std::vector<double> bareFrames;
    std::vector<double> ratios;
    for (int i = 0; i < runs; ++i) {
        QTemporaryDir dir;
        const Run run = startAndWaitForPhase(exe, dir.path());
        bench::stop(run.pid);
        if (run.msToPhase < 0 || run.msToFrame < 0) {
            std::fprintf(stderr, "%s run %d: no %s within 20 s\n", where, i + 1,
                         run.msToPhase < 0 ? "game-phase" : "first frame");
            return false;
        }
        phases.push_back(run.msToPhase);
        frames.push_back(run.msToFrame);
        QTemporaryDir bareDir;
        const Run bare = startAndWaitForPhase(bareExe, bareDir.path(), true);
        bench::stop(bare.pid);
        if (bare.msToFrame < 0) {
            std::fprintf(stderr, "%s: bare window run %d: no first frame within 20 s\n", where, i + 1);
            return false;
        }
        bareFrames.push_back(bare.msToFrame);
        ratios.push_back(run.msToFrame / bare.msToFrame);
    }
    const auto report = [runs, where](const char* what, std::vector<double> times) {
        std::sort(times.begin(), times.end());
        std::printf("%s: start to %s: median %.1f ms over %d runs (min %.1f, max %.1f)\n", where, what, medianOf(times),
                    runs, times.front(), times.back());
    };
    report("first phase", phases);
    report("first frame", frames);
    report("first frame of the bare Qt Quick window", bareFrames);
    std::printf("%s: first-frame ratio, launcher to bare window: %.2fx of the medians (pairwise median %.2fx; goal <= 1.20x)\n",
                where, medianOf(frames) / medianOf(bareFrames), medianOf(ratios));

    const bool ownPids = ::geteuid() == 0 && QFile::exists(QStringLiteral("/usr/bin/unshare"));
    QTemporaryDir dir;
    makeReady(dir.path());
    const Run ready = startAndWaitForPhase(exe, dir.path(), false, ownPids);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const pid_t readyLauncher = launcherOf(ready.pid, ownPids);
    std::printf("%s: resident memory, window open on \"%s\": %.1f MiB (goal < 60 MiB)\n", where,
                phaseIn(dir.path()).constData(), residentKiB(readyLauncher) / 1024.0);
    if (ownPids)
        stopIsolated(ready.pid, readyLauncher);
    else
        bench::stop(ready.pid);

    // The same installation with the game running: the launcher adopts it
    // and shows its running screen.
    if (!ownPids) {
        std::printf("%s: resident memory on \"running\": not measured (needs a PID namespace of its own: run as root)\n",
                    where);
        return true;
    }
    QTemporaryDir gameDir;
    makeReady(gameDir.path());
    const Run running = startAndWaitForPhase(exe, gameDir.path(), false, true, true);
    QByteArray gamePhase;
    for (int i = 0; i < 200 && gamePhase != "running"; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        gamePhase = phaseIn(gameDir.path());
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const pid_t runningLauncher = launcherOf(running.pid, true);
    std::printf("%s: resident memory, window open on \"%s\": %.1f MiB (goal < 60 MiB)\n", where, gamePhase.constData(),
                residentKiB(runningLauncher) / 1024.0);
    stopIsolated(running.pid, runningLauncher);
    return true;
}

// The processor time of the launcher on its ready screen over 60 seconds.
void measureIdle(const QString& exe, const char* where)
{
    const bool ownPids = ::geteuid() == 0 && QFile::exists(QStringLiteral("/usr/bin/unshare"));
    QTemporaryDir dir;
    makeReady(dir.path());
    const Run idle = startAndWaitForPhase(exe, dir.path(), false, ownPids);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const pid_t launcher = launcherOf(idle.pid, ownPids);
    const double cpuBefore = cpuSeconds(launcher);
    std::this_thread::sleep_for(std::chrono::seconds(60));
    const double cpuAfter = cpuSeconds(launcher);
    if (ownPids)
        stopIsolated(idle.pid, launcher);
    else
        bench::stop(idle.pid);
    std::printf("%s: processor time over 60 idle seconds on \"%s\": %.3f %% of a core (goal < 0.1 %%)\n", where,
                phaseIn(dir.path()).constData(), (cpuAfter - cpuBefore) / 60.0 * 100.0);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && std::strcmp(argv[1], "--carousel") == 0)
        return carouselSteps(argc, argv);
    const QString exe = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(CORVELLE_BUNDLE_EXE);
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10;
    const bool startOnly = argc > 3 && std::strcmp(argv[3], "--start-only") == 0;
    const QString self = QString::fromLocal8Bit(argv[0]);
    const QString bareExe = QFileInfo(self).dir().absoluteFilePath(QStringLiteral("bench_bare_window"));
    if (!QFileInfo(bareExe).isExecutable()) {
        std::fprintf(stderr, "no yardstick at %s\n", qPrintable(bareExe));
        return 1;
    }

    g_display.clear();
    if (!measureStart(exe, bareExe, runs, "offscreen"))
        return 1;
    const pid_t xvfb = startXvfb();
    if (xvfb > 0) {
        const bool ok = measureStart(exe, bareExe, runs, "Xvfb");
        if (ok && !startOnly)
            measureIdle(exe, "Xvfb");
        bench::stop(xvfb);
        if (!ok)
            return 1;
    } else {
        std::printf("Xvfb: not measured (no /usr/bin/Xvfb, or it did not start)\n");
        if (!startOnly)
            measureIdle(exe, "offscreen");
    }
    g_display.clear();
    return startOnly ? 0 : runCarouselBench(self, bundlePath(exe));
}
