// The settings window on a warm launcher: starts the real launcher on a
// ready installation (offscreen unless a display is set), waits until it
// has drawn its window and settled, then opens the settings window through
// the user-actions test switch and reads the launcher's own log line for the
// time from show() to the window's first frame; closes and opens it again
// (the same window: one "made" line per process), and reads the resident
// memory with both windows open. Five launcher starts; prints medians
// against the goals. Never part of the tests.
//
// Usage: bench_settings_window [launcher] [runs]

#include "bench/Processes.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QString>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

void writeFile(const QString& path, const QByteArray& data, bool append = false)
{
    QFile f(path);
    if (f.open(append ? QIODevice::Append : QIODevice::WriteOnly))
        f.write(data);
}

QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A support folder the launcher counts as installed, so that it opens on
// its ready screen.
void makeReady(const QString& root)
{
    const QString bin = root + QStringLiteral("/support/wine/Wine Staging.app/Contents/Resources/wine/bin");
    QDir().mkpath(bin);
    QDir().mkpath(root + QStringLiteral("/support/prefix"));
    writeFile(bin + QStringLiteral("/wine"), "#!/bin/sh\nexit 0\n");
    QFile::setPermissions(bin + QStringLiteral("/wine"), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    writeFile(root + QStringLiteral("/support/prefix/.mtgo-dotnet48"), {});
}

pid_t start(const QString& exe, const QString& root)
{
    for (const char* sub : {"support/logs", "home", "config", "data", "cache", "runtime", "tools"})
        QDir().mkpath(root + QLatin1Char('/') + QLatin1String(sub));
    QFile::setPermissions(root + QStringLiteral("/runtime"), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    writeFile(root + QStringLiteral("/notify"), "status=2\n");
    writeFile(root + QStringLiteral("/actions"), {});
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string s(*e);
        if (s.rfind("MTGO_", 0) == 0 || s.rfind("CORVELLE_", 0) == 0 || s.rfind("HOME=", 0) == 0 || s.rfind("XDG_", 0) == 0)
            continue;
        env.push_back(s);
    }
    const std::string r = root.toStdString();
    for (const std::string& s :
         {"MTGO_SUPPORT=" + r + "/support", "HOME=" + r + "/home", "XDG_CONFIG_HOME=" + r + "/config",
          "XDG_DATA_HOME=" + r + "/data", "XDG_CACHE_HOME=" + r + "/cache", "XDG_RUNTIME_DIR=" + r + "/runtime",
          "TMPDIR=" + r, "CORVELLE_TOOLS_DIR=" + r + "/tools", "CORVELLE_NOTIFY_STANDIN=" + r + "/notify",
          "CORVELLE_USER_ACTIONS=" + r + "/actions"})
        env.push_back(s);
    if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY") && !std::getenv("QT_QPA_PLATFORM"))
        env.push_back("QT_QPA_PLATFORM=offscreen");
    std::vector<char*> envp;
    for (auto& s : env)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    const QByteArray exeBytes = QFile::encodeName(exe);
    char* argv[] = {const_cast<char*>(exeBytes.constData()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv, envp.data()) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Waits (up to 20 s) until the log holds `count` lines matching the pattern;
// returns their first numbers.
std::vector<double> waitForLines(const QString& log, const QRegularExpression& pattern, int count)
{
    const auto until = Clock::now() + std::chrono::seconds(20);
    std::vector<double> out;
    while (Clock::now() < until) {
        out.clear();
        for (auto m = pattern.globalMatch(QString::fromUtf8(readFile(log))); m.hasNext();)
            out.push_back(m.next().captured(1).toDouble());
        if (static_cast<int>(out.size()) >= count)
            return out;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return out;
}

long residentKiB(pid_t pid)
{
    for (const QByteArray& line : readFile(QStringLiteral("/proc/%1/status").arg(pid)).split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    return -1;
}

double median(std::vector<double> v)
{
    if (v.empty())
        return -1;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

} // namespace

int main(int argc, char** argv)
{
    const QString exe = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(CORVELLE_BUNDLE_EXE);
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    const QRegularExpression made(QStringLiteral("settings window: made, first frame after (\\d+) ms"));
    const QRegularExpression again(QStringLiteral("settings window: shown again, first frame after (\\d+) ms"));
    const QRegularExpression ready(QStringLiteral("phase → (ready)"));
    std::vector<double> first, second, memory;
    int madeLines = 0;
    for (int i = 0; i < runs; ++i) {
        QTemporaryDir dir;
        makeReady(dir.path());
        const pid_t pid = start(exe, dir.path());
        const QString log = dir.path() + QStringLiteral("/support/logs/launcher.log");
        const QString actions = dir.path() + QStringLiteral("/actions");
        if (pid < 0 || waitForLines(log, ready, 1).empty()) {
            std::fprintf(stderr, "run %d: the launcher did not come to its ready screen\n", i + 1);
            bench::stop(pid);
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::seconds(2));   // warm: the launcher window is up and idle
        writeFile(actions, "settings\n", true);
        const std::vector<double> f = waitForLines(log, made, 1);
        if (f.empty()) {
            std::fprintf(stderr, "run %d: the settings window drew no frame within 20 s\n", i + 1);
            bench::stop(pid);
            return 1;
        }
        first.push_back(f.front());
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        memory.push_back(residentKiB(pid) / 1024.0);
        writeFile(actions, "close-settings\nsettings\n", true);
        const std::vector<double> s = waitForLines(log, again, 1);
        if (!s.empty())
            second.push_back(s.front());
        writeFile(actions, "settings\n", true);   // while shown: raised, nothing new
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        madeLines += static_cast<int>(waitForLines(log, made, 1).size());
        bench::stop(pid);
    }
    std::printf("settings window, show() to first frame on a warm launcher: median %.0f ms over %d runs (min %.0f, "
                "max %.0f; goal < 150 ms)\n",
                median(first), runs, *std::min_element(first.begin(), first.end()),
                *std::max_element(first.begin(), first.end()));
    std::printf("settings window shown again: median %.0f ms; windows made per launcher: %.1f (goal 1)\n", median(second),
                static_cast<double>(madeLines) / runs);
    std::printf("resident memory with the launcher and settings windows open: median %.1f MiB (goal < 70 MiB)\n",
                median(memory));
    return 0;
}
