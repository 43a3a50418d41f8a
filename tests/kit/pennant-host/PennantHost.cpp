// A small host process for the dock-name library's tests: it lives a given
// number of seconds (or until a given point), plays the outside events a
// test asks for at given moments, and reports its thread count at start and
// at end.
//
//   pennant-host SECONDS [--app-after MS] [--reset-after MS]
//                [--load-after MS LIBRARY] [--signal-probe]
//                [--until stopped|alone]
//
// --app-after    makes the application object appear (the fake's hook)
// --reset-after  something outside clears the display name (the fake's hook)
// --load-after   loads LIBRARY into the global scope, as a late framework load
// --signal-probe blocks SIGUSR2 on the main thread, sends it to the process
//                after 1.5 s, unblocks it 0.5 s later and reports which
//                thread handled it ("signal-thread main" or "... other")
// --until        once the events are played, ends as soon as the library's
//                worker is held at the stand-ins' stop point ("stopped", see
//                PENNANT_FAKE_STOP_AT) or has ended ("alone"); SECONDS is
//                then only the longest wait, after which the host says so on
//                standard error and exits with status 1
//
// Output: "threads-start N" first, "threads-end N" last.

#include <algorithm>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <string>
#include <string_view>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

volatile sig_atomic_t handledOn = 0;

void onSignal(int)
{
    handledOn = static_cast<sig_atomic_t>(gettid());
}

int threadCount()
{
    FILE* f = std::fopen("/proc/self/status", "re");
    if (!f)
        return -1;
    char line[256];
    int count = -1;
    while (std::fgets(line, sizeof line, f)) {
        std::string_view s(line);
        if (!s.starts_with("Threads:"))
            continue;
        s.remove_prefix(8);
        while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
            s.remove_prefix(1);
        int value = 0;
        const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
        if (ec == std::errc() && ptr != s.data())
            count = value;
        break;
    }
    std::fclose(f);
    return count;
}

bool parseMs(const char* text, long long max, long long& out)
{
    const char* end = text + std::strlen(text);
    const auto [ptr, ec] = std::from_chars(text, end, out);
    return ec == std::errc() && ptr == end && ptr != text && out >= 0 && out <= max;
}

timespec at(const timespec& start, long long ms)
{
    timespec t = start;
    t.tv_sec += static_cast<time_t>(ms / 1000);
    t.tv_nsec += static_cast<long>((ms % 1000) * 1000000);
    if (t.tv_nsec >= 1000000000) {
        t.tv_sec += 1;
        t.tv_nsec -= 1000000000;
    }
    return t;
}

void sleepUntil(const timespec& when)
{
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &when, nullptr) != 0) {
    }
}

template <typename F>
F hook(const char* name)
{
    void* sym = dlsym(RTLD_DEFAULT, name);
    if (!sym) {
        std::fprintf(stderr, "pennant-host: %s not found\n", name);
        std::exit(3);
    }
    return reinterpret_cast<F>(sym);
}

struct Event {
    long long ms;
    enum Kind { App, Reset, Load, Signal, Unblock } kind;
    std::string library;
};

int usage()
{
    std::fprintf(stderr, "usage: pennant-host SECONDS [--app-after MS] [--reset-after MS] "
                         "[--load-after MS LIBRARY] [--signal-probe] [--until stopped|alone]\n");
    return 2;
}

timespec now()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t;
}

bool before(const timespec& a, const timespec& b)
{
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

} // namespace

int main(int argc, char** argv)
{
    std::printf("threads-start %d\n", threadCount());
    std::fflush(stdout);

    constexpr long long kMaxMs = 600000;
    long long seconds = 0;
    if (argc < 2 || !parseMs(argv[1], kMaxMs / 1000, seconds))
        return usage();
    std::vector<Event> events;
    bool probe = false;
    std::string_view until;
    for (int i = 2; i < argc; ++i) {
        const std::string_view a(argv[i]);
        long long ms = 0;
        if (a == "--signal-probe") {
            probe = true;
            events.push_back({1500, Event::Signal, {}});
            events.push_back({2000, Event::Unblock, {}});
        } else if ((a == "--app-after" || a == "--reset-after") && i + 1 < argc && parseMs(argv[i + 1], kMaxMs, ms)) {
            events.push_back({ms, a == "--app-after" ? Event::App : Event::Reset, {}});
            ++i;
        } else if (a == "--load-after" && i + 2 < argc && parseMs(argv[i + 1], kMaxMs, ms)) {
            events.push_back({ms, Event::Load, argv[i + 2]});
            i += 2;
        } else if (a == "--until" && i + 1 < argc
                   && (std::string_view(argv[i + 1]) == "stopped" || std::string_view(argv[i + 1]) == "alone")) {
            until = argv[++i];
        } else {
            return usage();
        }
    }
    std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.ms < b.ms; });

    sigset_t usr2;
    sigemptyset(&usr2);
    sigaddset(&usr2, SIGUSR2);
    if (probe) {
        struct sigaction sa {};
        sa.sa_handler = onSignal;
        sigaction(SIGUSR2, &sa, nullptr);
        pthread_sigmask(SIG_BLOCK, &usr2, nullptr);
    }

    const timespec start = now();
    for (const Event& e : events) {
        sleepUntil(at(start, e.ms));
        switch (e.kind) {
        case Event::App:
            hook<void (*)()>("pennant_fake_create_app")();
            break;
        case Event::Reset:
            hook<void (*)()>("pennant_fake_reset_name")();
            break;
        case Event::Load:
            if (!dlopen(e.library.c_str(), RTLD_NOW | RTLD_GLOBAL)) {
                std::fprintf(stderr, "pennant-host: %s\n", dlerror());
                return 3;
            }
            hook<void (*)(const char*)>("pennant_fake_record")("load");
            break;
        case Event::Signal:
            kill(getpid(), SIGUSR2);
            break;
        case Event::Unblock:
            pthread_sigmask(SIG_UNBLOCK, &usr2, nullptr);
            std::printf("signal-thread %s\n", handledOn == getpid() ? "main" : handledOn ? "other" : "none");
            break;
        }
    }
    const timespec end = at(start, seconds * 1000);
    if (until.empty()) {
        sleepUntil(end);
    } else {
        const auto stopped = until == "stopped" ? hook<int (*)()>("pennant_fake_stopped") : nullptr;
        const auto reached = [&] { return stopped ? stopped() != 0 : threadCount() == 1; };
        while (!reached() && before(now(), end))
            sleepUntil(at(now(), 10));
        if (!reached()) {
            std::fprintf(stderr, "pennant-host: the worker was not %s within %lld s\n",
                         stopped ? "held at the stop point" : "gone", seconds);
            std::printf("threads-end %d\n", threadCount());
            return 1;
        }
    }
    std::printf("threads-end %d\n", threadCount());
    std::fflush(stdout);
    return 0;
}
