// The launcher's processor time while a game runs: 10 minutes of game time
// (300 monitor passes, driven by the fake clock) with the monitor's real
// passes (the native-image service ended, the game looked for, its health
// report read, play time counted, the memory check every 5th pass, the
// long-session check every 30th) plus one window-list query per pass, as
// the ClickOnce idle test makes it. Measured twice: with the process table
// read from /proc, and with every process query starting "pgrep -f" (the
// plain design that starts one child per query). The result is the
// launcher's processor time (its own plus its waited children's) as a share
// of one core over those 10 minutes, and the ratio of the two.
//
// Then the whole launcher as a process: the real Corvelle of the build,
// started with --play on a fake Wine runtime at real time, its game running
// and the window trace sampling the X server four times a second; its
// processor time (its own and its waited children's, from /proc) over 5
// minutes of the game, as a share of one core, beside the pgrep design's
// figure from the passes above.
//
// The program runs itself again inside a PID namespace of its own, filled
// up to 300 processes, next to an Xvfb (abstract socket only, no lock
// file): the figures do not depend on what else the machine runs.

#include "Clock.h"
#include "Engine/ClickOnceWatch.h"
#include "Engine/Engine.h"
#include "Engine/GameMonitor.h"
#include "Localisation.h"
#include "Paths.h"
#include "bench/Machine.h"
#include "platform/ChildProcess.h"
#include "platform/ProcessTable.h"
#include "tests/kit/BundleCopy.h"
#include "tests/kit/FakeInstall.h"
#include "tests/kit/FakeRuntime.h"
#include "tests/kit/Kit.h"
#include "tests/kit/PidNamespace.h"
#include "tests/kit/ToolStandIns.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <algorithm>
#include <csignal>
#include <optional>
#include <cstdio>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

constexpr char kInner[] = "CORVELLE_MONITOR_BENCH_INNER";
constexpr int kPasses = 300;   // 10 minutes of 2-second passes
constexpr int kRounds = 3;
const QString kGamePath = QStringLiteral("C:\\users\\me\\AppData\\Local\\Apps\\2.0\\X\\mtgo..tion_1\\MTGO.exe");

// The queries of the process table, each answered by "pgrep -f PATTERN";
// the rest (memory, processor time, a signal) through system calls,
// without a child.
class PgrepTable final : public platform::ProcessTable {
public:
    explicit PgrepTable(platform::ProcessTable& proc) : m_proc(proc) {}

    std::vector<pid_t> find(const QString& pattern) override
    {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0)
            return {};
        platform::SpawnOptions o;
        o.program = QStringLiteral("/usr/bin/pgrep");
        o.arguments = {QStringLiteral("-f"), pattern};
        o.stdoutFd = out[1];
        auto child = platform::ChildProcess::start(o);
        ::close(out[1]);
        QByteArray text;
        char buf[4096];
        for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
            text.append(buf, n);
        ::close(out[0]);
        child->waitBlocking();
        ++queries;
        std::vector<pid_t> pids;
        for (const QByteArray& line : text.split('\n')) {
            bool ok = false;
            const int pid = line.toInt(&ok);
            if (ok && pid != ::getpid())
                pids.push_back(pid);
        }
        std::sort(pids.begin(), pids.end());
        return pids;
    }
    std::vector<platform::ProcessInfo> list() override { return m_proc.list(); }
    std::optional<qint64> residentBytes(pid_t pid) override { return m_proc.residentBytes(pid); }
    std::optional<quint64> cpuTimeNs(pid_t pid) override { return m_proc.cpuTimeNs(pid); }
    bool kill(pid_t pid, int signo) override { return m_proc.kill(pid, signo); }
    bool exists(pid_t pid) override { return m_proc.exists(pid); }

    int queries = 0;

private:
    platform::ProcessTable& m_proc;
};

// Processor time of this process and of its children that were waited for.
double cpuSeconds()
{
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    rusage self{};
    rusage children{};
    ::getrusage(RUSAGE_SELF, &self);
    ::getrusage(RUSAGE_CHILDREN, &children);
    return seconds(self.ru_utime) + seconds(self.ru_stime) + seconds(children.ru_utime) + seconds(children.ru_stime);
}

struct Round {
    double cpu = 0;        // seconds
    int children = 0;
    bool sound = false;    // the passes did what they should
};

// 10 minutes of passes with the table in force.
Round tenMinutes(FakeClock& clock, pid_t game)
{
    Engine& engine = Engine::shared();
    const double played = engine.playSeconds();
    bench::childSignals = 0;
    const double before = cpuSeconds();
    bool windowsSeen = true;
    for (int i = 0; i < kPasses; ++i) {
        clock.advance(GameMonitor::passInterval);
        // The window check: the window list, searched for the process.
        windowsSeen = !ClickOnceWatch::hasWindow(game) && windowsSeen;
    }
    Round r;
    r.cpu = cpuSeconds() - before;
    r.children = bench::childSignals.load();
    r.sound = windowsSeen && engine.playSeconds() - played == 2.0 * kPasses && engine.phase().is(Phase::Kind::running) &&
              engine.monitorRunning();
    return r;
}

// Processor time of a process and of its waited children, in seconds
// (/proc/PID/stat fields 14 to 17); none when it cannot be read.
std::optional<double> processCpuSeconds(pid_t pid)
{
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray text = f.readAll();
    const qsizetype close = text.lastIndexOf(')');
    if (close < 0)
        return std::nullopt;
    const QList<QByteArray> fields = text.mid(close + 2).split(' ');   // from field 3
    if (fields.size() < 15)
        return std::nullopt;
    double ticks = 0;
    for (int field = 14; field <= 17; ++field)
        ticks += fields[field - 3].toDouble();
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct WholeLauncher {
    bool ran = false;
    double cpu = 0;       // seconds over the measured span
    double seconds = 0;   // the span
    QString why;          // when it did not run
};

// The real launcher following a game for kWholeSeconds, the window trace
// on, measured from /proc.
constexpr int kWholeSeconds = 300;
WholeLauncher wholeLauncher()
{
    WholeLauncher out;
    QTemporaryDir root;
    kit::BundleCopy bundle;
    if (!bundle.ok()) {
        out.why = QStringLiteral("no launcher bundle at ") + kit::bundleDir();
        return out;
    }
    bundle.setInfo(QStringLiteral("MTGOManifestURL"), QStringLiteral("https://patch.invalid/patch/mtg/live/client/MTGO.application"));
    bundle.setInfo(QStringLiteral("MTGOServiceURL"), QStringLiteral("http://127.0.0.1:9/"));
    kit::ToolStandIns tools;
    QProcessEnvironment env = kit::launcherEnv(root.path(), tools.path());
    env.remove(QStringLiteral("CORVELLE_WINDOWS"));   // the X server's window list
    const QString support = root.path() + QStringLiteral("/support");
    kit::FakeRuntime runtime = kit::installPlayable(support, false);
    kit::writeFile(root.path() + QStringLiteral("/config/com.corvelle.launcher.conf"), "[General]\nautoConfirmInstall=true\n");

    platform::SpawnOptions o;
    o.program = bundle.executable();
    o.arguments = {QStringLiteral("--play")};
    platform::Environment vars;
    for (const QString& key : env.keys())
        vars[key] = env.value(key);
    o.environment = vars;
    auto launcher = platform::ChildProcess::start(o);
    if (!launcher->started()) {
        out.why = QStringLiteral("the launcher did not start");
        return out;
    }
    const QString log = support + QStringLiteral("/logs/launcher.log");
    const bool following = kit::waitUntil([&] {
        return kit::readFile(support + QStringLiteral("/game-phase")) == "running"
            && kit::readFile(log).contains("screens: ");
    }, 600000);
    if (!following) {
        out.why = QStringLiteral("the game was not followed: ") + kit::launcherLogMessages(support).join(QStringLiteral(" | "));
    } else {
        // A moment for the start's own work to end.
        ::sleep(10);
        const std::optional<double> before = processCpuSeconds(launcher->pid());
        QElapsedTimer span;
        span.start();
        ::sleep(kWholeSeconds);
        const std::optional<double> after = processCpuSeconds(launcher->pid());
        out.seconds = static_cast<double>(span.elapsed()) / 1000.0;
        const bool stillFollowing = kit::readFile(support + QStringLiteral("/game-phase")) == "running"
            && !kit::readFile(log).contains("MTGO window trace stopped");
        if (before && after && stillFollowing) {
            out.ran = true;
            out.cpu = *after - *before;
        } else {
            out.why = QStringLiteral("the launcher stopped following the game meanwhile");
        }
    }
    launcher->sendSignal(SIGTERM);
    launcher->waitBlocking();
    for (const pid_t pid : platform::ProcessTable::current().find(QStringLiteral("MTGO\\.exe|wineserver|fakewine")))
        ::kill(pid, SIGKILL);
    return out;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

int inner(int argc, char** argv)
{
    QTemporaryDir dir;
    for (const char* sub : {"support/logs", "home", "config", "Corvelle.app/Contents/Resources"})
        QDir().mkpath(dir.path() + QLatin1Char('/') + QLatin1String(sub));
    qputenv("MTGO_SUPPORT", QFile::encodeName(dir.path() + QStringLiteral("/support")));
    qputenv("HOME", QFile::encodeName(dir.path() + QStringLiteral("/home")));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(dir.path() + QStringLiteral("/config")));
    qputenv("CORVELLE_BUNDLE", QFile::encodeName(dir.path() + QStringLiteral("/Corvelle.app")));
    // Memory pressure as a quiet machine has it, in the kernel's own form:
    // the check reads and weighs it every fifth pass and finds no warning.
    const QString pressure = dir.path() + QStringLiteral("/pressure");
    QFile p(pressure);
    if (!p.open(QIODevice::WriteOnly))
        return 1;
    p.write("some avg10=0.00 avg60=0.00 avg300=0.00 total=0\nfull avg10=0.00 avg60=0.00 avg300=0.00 total=0\n");
    p.close();
    qputenv("CORVELLE_MEMORY_PRESSURE", QFile::encodeName(pressure));

    QCoreApplication app(argc, argv);
    Localisation::load(QStringLiteral("en"));
    bench::countChildSignals();
    bench::Machine machine;

    // The game: a sleeping process whose command line reads like Wine's
    // game process once it has exec'ed.
    platform::SpawnOptions o;
    o.program = QStringLiteral("/bin/bash");
    // (In the launcher's prefix: a game of another prefix is not the game.)
    o.arguments = {QStringLiteral("-c"), QStringLiteral("WINEPREFIX=\"$MTGO_SUPPORT/prefix\" exec -a \"$0\" /bin/sleep 600"), kGamePath};
    auto gameProcess = platform::ChildProcess::start(o);
    platform::ProcessTable& proc = platform::ProcessTable::current();
    for (int i = 0; i < 5000 && proc.first(Paths::gameProcess) != gameProcess->pid(); ++i)
        ::usleep(1000);
    if (proc.first(Paths::gameProcess) != gameProcess->pid()) {
        std::fprintf(stderr, "the game stand-in did not start\n");
        return 1;
    }
    const pid_t game = gameProcess->pid();

    // The launcher that found the game running at its start: the monitor
    // in its running branch.
    FakeClock clock(QDateTime::currentDateTimeUtc());
    Clock::install(&clock);
    Engine& engine = Engine::shared();
    engine.monitor().setGameSeen(true);
    engine.setPhase(Phase::Kind::running);
    engine.startMonitor();

    PgrepTable pgrep(proc);
    std::vector<double> procCpu, pgrepCpu;
    int procChildren = 0, pgrepChildren = 0;
    bool sound = true;
    for (int round = 0; round < kRounds; ++round) {
        platform::ProcessTable::install(nullptr);
        const Round a = tenMinutes(clock, game);
        procCpu.push_back(a.cpu);
        procChildren = std::max(procChildren, a.children);
        platform::ProcessTable::install(&pgrep);
        const Round b = tenMinutes(clock, game);
        pgrepCpu.push_back(b.cpu);
        pgrepChildren = std::max(pgrepChildren, b.children);
        sound = sound && a.sound && b.sound;
    }
    platform::ProcessTable::install(nullptr);
    Engine::resetForTests();
    Clock::install(nullptr);
    gameProcess->sendSignal(SIGKILL);
    gameProcess->waitBlocking();

    const WholeLauncher whole = wholeLauncher();

    const double gameSeconds = 2.0 * kPasses;
    const double a = median(procCpu);
    const double b = median(pgrepCpu);
    const double ratio = a > 0 ? b / a : 0;
    std::printf("monitor during a game: %d passes (%.0f s of game time) per round, %d rounds, medians\n", kPasses, gameSeconds, kRounds);
    std::printf("processes in the namespace: %d; window list from Xvfb: %s\n", bench::processCount(),
                qEnvironmentVariableIsSet("DISPLAY") ? "yes" : "no");
    std::printf("%-22s %10s %16s %18s\n", "process queries", "cpu (ms)", "% of one core", "children started");
    std::printf("%-22s %10.1f %16.4f %18d\n", "/proc", a * 1000, 100 * a / gameSeconds, procChildren);
    std::printf("%-22s %10.1f %16.4f %18d\n", "pgrep -f per query", b * 1000, 100 * b / gameSeconds, pgrepChildren);
    std::printf("ratio (pgrep / /proc): %.1fx; pgrep queries per round: %d\n", ratio, pgrep.queries / kRounds);
    std::printf("\nthe whole launcher during a game, window trace on (real Corvelle, real time, /proc of its process):\n");
    double wholeShare = 0;
    if (whole.ran) {
        wholeShare = 100 * whole.cpu / whole.seconds;
        std::printf("%-22s %10.1f %16.4f   over %.0f s\n", "whole launcher", whole.cpu * 1000, wholeShare, whole.seconds);
        std::printf("%-22s %10s %16.4f   (its monitor passes alone, above)\n", "pgrep design", "", 100 * b / gameSeconds);
    } else {
        std::printf("not measured: %s\n", qPrintable(whole.why));
    }
    const bool met = whole.ran && wholeShare < 0.3 && ratio >= 10;
    std::printf("goal (the whole launcher under 0.3 %% of one core, its passes at least 10x below pgrep): %s\n",
                met ? "met" : "NOT met");
    if (!sound)
        std::printf("the passes did not count play time as they should: the figures do not hold\n");
    return sound && whole.ran ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariable(kInner) == QLatin1String("1"))
        return inner(argc, argv);
    if (!kit::pidNamespaceAvailable() || !QFileInfo(QStringLiteral("/usr/bin/Xvfb")).isExecutable()) {
        std::fprintf(stderr, "needs PID namespaces (unshare -fp --mount-proc) and Xvfb\n");
        return 1;
    }
    QCoreApplication app(argc, argv);
    QTemporaryDir work;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QString::fromLatin1(kInner), QStringLiteral("1"));
    env.insert(QStringLiteral("WORK"), work.path());
    env.insert(QStringLiteral("SELF"), QCoreApplication::applicationFilePath());
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    const QString script = kit::withXvfb(QStringLiteral("export TMPDIR=\"$WORK\"\n\"$SELF\"\nstatus=$?\n"));
    const kit::RunResult r = kit::runInPidNamespace(script, env, 3600000);
    std::fputs(r.out.constData(), stdout);
    std::fputs(r.err.constData(), stderr);
    return r.exitCode;
}