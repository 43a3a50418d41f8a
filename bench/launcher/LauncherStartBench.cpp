// Starts the real launcher ten times with an empty support folder and
// measures the time from the spawn to the moment "game-phase" appears (the
// first phase) and to the first frame its window has drawn (Qt Quick's
// render loop reports each frame on its logging category); starts a bare
// Qt Quick window (this program with "--bare": the software renderer, the
// launcher's size, one text and one rectangle) ten times the same way, as
// the yardstick of the first frame; then starts the launcher once more on
// a ready installation and reads its resident memory with the window open
// and the processor time it uses over 60 idle seconds, and once on the same
// installation with a stand-in of the game running (its running screen);
// last, the install carousel on its own ("--carousel", in a child on a
// temporary environment): the frame times of its steps and whether a step
// blurs anything again (the painted shapes' cache must hold). Prints the figures
// against their goals; never part of the tests.
//
// Usage: bench_launcher_start [launcher] [runs]
// The window system is the one in the environment; without DISPLAY or
// WAYLAND_DISPLAY the offscreen platform is used.

#include "Views/Benefits.h"
#include "Views/PaintedShape.h"
#include "Views/Theme.h"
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
            s.rfind("XDG_", 0) == 0)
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
    if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY") && !std::getenv("QT_QPA_PLATFORM"))
        env.push_back("QT_QPA_PLATFORM=offscreen");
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
    char bareFlag[] = "--bare";
    char unshare[] = "/usr/bin/unshare";
    char fork[] = "-fp";
    char mountProc[] = "--mount-proc";
    char killChild[] = "--kill-child=SIGTERM";
    char* plainArgv[] = {const_cast<char*>(exeBytes.constData()), bare ? bareFlag : nullptr, nullptr};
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

// The yardstick: a bare Qt Quick window as large as the launcher's, with one
// rectangle and one text, drawn by the same renderer.
int bareWindow(int argc, char** argv)
{
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    QGuiApplication app(argc, argv);
    QQuickView view;
    view.setColor(QColor(20, 18, 26));
    QQmlComponent component(view.engine());
    component.setData("import QtQuick\nRectangle { width: 560; height: 250; color: \"#14121a\"\n"
                      "  Text { anchors.centerIn: parent; text: \"MTGO is ready.\"; color: \"white\"; font.pixelSize: 17 } }",
                      QUrl());
    auto* root = qobject_cast<QQuickItem*>(component.create());
    if (!root)
        return 1;
    view.setContent(QUrl(), &component, root);
    view.resize(560, 250);
    view.show();
    return app.exec();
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
    component.setData("import QtQuick\nimport Corvelle.Models\nRectangle { color: Theme.bg; width: 512; height: card.implicitHeight\n"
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

} // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && std::strcmp(argv[1], "--bare") == 0)
        return bareWindow(argc, argv);
    if (argc > 1 && std::strcmp(argv[1], "--carousel") == 0)
        return carouselSteps(argc, argv);
    const QString exe = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(CORVELLE_BUNDLE_EXE);
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10;

    std::vector<double> phases;
    std::vector<double> frames;
    // The launcher and the bare window take turns, so that a change of the
    // machine's load falls on both alike.
    std::vector<double> bareFrames;
    const QString self = QString::fromLocal8Bit(argv[0]);
    for (int i = 0; i < runs; ++i) {
        QTemporaryDir dir;
        const Run run = startAndWaitForPhase(exe, dir.path());
        bench::stop(run.pid);
        if (run.msToPhase < 0 || run.msToFrame < 0) {
            std::fprintf(stderr, "run %d: no %s within 20 s\n", i + 1, run.msToPhase < 0 ? "game-phase" : "first frame");
            return 1;
        }
        phases.push_back(run.msToPhase);
        frames.push_back(run.msToFrame);
        QTemporaryDir bareDir;
        const Run bare = startAndWaitForPhase(self, bareDir.path(), true);
        bench::stop(bare.pid);
        if (bare.msToFrame < 0) {
            std::fprintf(stderr, "bare window run %d: no first frame within 20 s\n", i + 1);
            return 1;
        }
        bareFrames.push_back(bare.msToFrame);
    }
    const auto report = [runs](const char* what, std::vector<double> times) {
        std::sort(times.begin(), times.end());
        const double median = times.size() % 2 ? times[times.size() / 2]
                                               : (times[times.size() / 2 - 1] + times[times.size() / 2]) / 2;
        std::printf("start to %s: median %.1f ms over %d runs (min %.1f, max %.1f; target < 300 ms)\n", what, median,
                    runs, times.front(), times.back());
    };
    report("first phase", phases);
    report("first frame", frames);

    const auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    };
    const double launcherFrame = median(frames);
    const double bareFrame = median(bareFrames);
    std::printf("first frame of a bare Qt Quick window: median %.1f ms over %d runs; the launcher's is %.2fx of it "
                "(goal <= 1.20x)\n",
                bareFrame, runs, launcherFrame / bareFrame);

    QTemporaryDir dir;
    makeReady(dir.path());
    const bool ownPids = ::geteuid() == 0 && QFile::exists(QStringLiteral("/usr/bin/unshare"));
    const Run idle = startAndWaitForPhase(exe, dir.path(), false, ownPids);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    // Under unshare the launcher is unshare's one child.
    pid_t launcher = idle.pid;
    if (ownPids) {
        QFile children(QStringLiteral("/proc/%1/task/%1/children").arg(idle.pid));
        if (children.open(QIODevice::ReadOnly))
            launcher = children.readAll().trimmed().split(' ').value(0).toInt();
    }
    const long kib = residentKiB(launcher);
    std::printf("resident memory, window open and idle: %.1f MiB (goal < 60 MiB)\n", kib / 1024.0);
    const QByteArray phase = [&] {
        QFile f(dir.path() + QStringLiteral("/support/game-phase"));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("?");
    }();
    const double cpuBefore = cpuSeconds(launcher);
    std::this_thread::sleep_for(std::chrono::seconds(60));
    const double cpuAfter = cpuSeconds(launcher);
    bench::stop(idle.pid);
    std::printf("processor time over 60 idle seconds on \"%s\": %.3f %% of a core (goal < 0.1 %%)\n",
                phase.constData(), (cpuAfter - cpuBefore) / 60.0 * 100.0);

    // The same installation with the game running: the launcher adopts it
    // and shows its running screen.
    if (!ownPids) {
        std::printf("resident memory on \"running\": not measured (needs a PID namespace of its own: run as root)\n");
        return runCarouselBench(self, bundlePath(exe));
    }
    QTemporaryDir gameDir;
    makeReady(gameDir.path());
    const Run running = startAndWaitForPhase(exe, gameDir.path(), false, true, true);
    QByteArray gamePhase;
    for (int i = 0; i < 200 && gamePhase != "running"; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        QFile f(gameDir.path() + QStringLiteral("/support/game-phase"));
        gamePhase = f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));
    pid_t runningLauncher = -1;
    QFile runningChildren(QStringLiteral("/proc/%1/task/%1/children").arg(running.pid));
    if (runningChildren.open(QIODevice::ReadOnly))
        runningLauncher = runningChildren.readAll().trimmed().split(' ').value(0).toInt();
    std::printf("resident memory, window open on \"%s\": %.1f MiB (goal < 60 MiB)\n", gamePhase.constData(),
                residentKiB(runningLauncher) / 1024.0);
    bench::stop(running.pid);

    return runCarouselBench(self, bundlePath(exe));
}
