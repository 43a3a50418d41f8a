// One sample of the window trace as it is taken four times a second while
// the game runs: the game's windows and the pointer from the X server, among
// 50 top-level windows on an Xvfb of its own, and the check that the game's
// process is still the same program. Reports the time, the processor time
// and the round trips to the X server per sample; the whole list of windows
// with their owners is there for comparison.

#include "platform/ChildProcess.h"
#include "platform/ProcessTable.h"
#include "platform/Windows.h"

#include <benchmark/benchmark.h>

#include <xcb/xcb.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <unistd.h>

namespace {

constexpr uint32_t kGame = 4242;

// Xvfb on a free display with 50 mapped top-level windows: two of the game,
// 48 of other programs.
struct Server {
    std::shared_ptr<platform::ChildProcess> xvfb;
    xcb_connection_t* conn = nullptr;

    Server()
    {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return;
        platform::SpawnOptions o;
        o.program = QStringLiteral("/usr/bin/Xvfb");
        // Only the abstract socket: a socket folder in /tmp would stay.
        o.arguments = {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-nolisten"),
                       QStringLiteral("tcp"), QStringLiteral("-nolisten"), QStringLiteral("unix"),
                       QStringLiteral("-screen"), QStringLiteral("0"), QStringLiteral("2304x800x24")};
        o.stdoutFd = fds[1];
        xvfb = platform::ChildProcess::start(o);
        ::close(fds[1]);
        QByteArray number;
        pollfd p{fds[0], POLLIN, 0};
        char c = 0;
        while (!number.endsWith('\n') && ::poll(&p, 1, 10000) > 0 && ::read(fds[0], &c, 1) == 1)
            number.append(c);
        ::close(fds[0]);
        if (number.trimmed().isEmpty())
            return;
        const QByteArray display = ":" + number.trimmed();
        ::setenv("DISPLAY", display.constData(), 1);
        conn = xcb_connect(display.constData(), nullptr);
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn)).data;
        const char* name = "_NET_WM_PID";
        auto* r = xcb_intern_atom_reply(conn, xcb_intern_atom(conn, 0, static_cast<uint16_t>(std::strlen(name)), name),
                                        nullptr);
        const xcb_atom_t pidAtom = r->atom;
        std::free(r);
        for (int i = 0; i < 50; ++i) {
            const xcb_window_t w = xcb_generate_id(conn);
            xcb_create_window(conn, XCB_COPY_FROM_PARENT, w, screen->root, static_cast<int16_t>(20 * i),
                              static_cast<int16_t>(10 * i), 800, 600, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                              screen->root_visual, 0, nullptr);
            const uint32_t pid = i < 2 ? kGame : 5000 + static_cast<uint32_t>(i);
            xcb_change_property(conn, XCB_PROP_MODE_REPLACE, w, pidAtom, XCB_ATOM_CARDINAL, 32, 1, &pid);
            xcb_map_window(conn, w);
        }
        std::free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr));
    }
    ~Server()
    {
        if (conn)
            xcb_disconnect(conn);
        if (xvfb && xvfb->started()) {
            xvfb->sendSignal(SIGTERM);
            xvfb->waitBlocking();
        }
    }
};

Server* g_server = nullptr;

bool serverUp(benchmark::State& state)
{
    if (g_server && g_server->conn)
        return true;
    state.SkipWithError("no Xvfb");
    return false;
}

void perSample(benchmark::State& state, quint64 tripsBefore)
{
    state.counters["round_trips"] = benchmark::Counter(
        static_cast<double>(platform::windowServerRoundTrips() - tripsBefore), benchmark::Counter::kAvgIterations);
    state.counters["windows"] = 50;
}

// What the trace asks the server on every sample.
void BM_TraceSample(benchmark::State& state)
{
    if (!serverUp(state))
        return;
    benchmark::DoNotOptimize(platform::sampleWindowsOf(kGame));   // the first look learns the windows
    const quint64 before = platform::windowServerRoundTrips();
    for (auto _ : state) {
        auto sample = platform::sampleWindowsOf(kGame);
        if (!sample || sample->windows.size() != 2)
            state.SkipWithError("the game's windows were not found");
        benchmark::DoNotOptimize(sample);
    }
    perSample(state, before);
}
BENCHMARK(BM_TraceSample)->Unit(benchmark::kMicrosecond);

// The same and the check of the game's process (its processor time), which
// together are one tick of the trace.
void BM_TraceTick(benchmark::State& state)
{
    if (!serverUp(state))
        return;
    auto& table = platform::ProcessTable::current();
    const pid_t self = ::getpid();
    const quint64 before = platform::windowServerRoundTrips();
    for (auto _ : state) {
        benchmark::DoNotOptimize(table.cpuTimeNs(self));
        benchmark::DoNotOptimize(platform::sampleWindowsOf(kGame));
    }
    perSample(state, before);
}
BENCHMARK(BM_TraceTick)->Unit(benchmark::kMicrosecond);

// For comparison: every top-level window with its owner and place.
void BM_WholeWindowList(benchmark::State& state)
{
    if (!serverUp(state))
        return;
    const quint64 before = platform::windowServerRoundTrips();
    for (auto _ : state)
        benchmark::DoNotOptimize(platform::windows());
    perSample(state, before);
}
BENCHMARK(BM_WholeWindowList)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    {
        Server server;
        g_server = &server;
        benchmark::RunSpecifiedBenchmarks();
        g_server = nullptr;
    }
    benchmark::Shutdown();
    return 0;
}
