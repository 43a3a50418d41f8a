/*
 * Carries termination signals out of the handler to a callback on the event loop, over a pipe both
 * sides share. watch() does nothing unless install() has made the pipe.
 */
#include "App/QuitSignals.h"

#include <QObject>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {
int g_pipe[2] = {-1, -1};

void onSignal(int signo)
{
    // The interrupted code may still be about to read errno.
    const int saved = errno;
    const char byte = static_cast<char>(signo);
    [[maybe_unused]] const ssize_t n = ::write(g_pipe[1], &byte, 1);
    errno = saved;
}
} // namespace

namespace QuitSignals {

void install()
{
    if (g_pipe[0] >= 0)
        return;
    if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
}

void watch(QObject* owner, std::function<void()> onSignal)
{
    if (g_pipe[0] < 0)
        return;
    auto* notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, owner);
    QObject::connect(notifier, &QSocketNotifier::activated, owner, [onSignal = std::move(onSignal)] {
        // Empties the pipe first, so signals that piled up cause one call.
        char buf[64];
        while (::read(g_pipe[0], buf, sizeof buf) > 0) {
        }
        onSignal();
    });
}

} // namespace QuitSignals
