#include "App/AppDelegate.h"

#include "Analytics.h"
#include "Clock.h"
#include "Engine/Engine.h"
#include "App/Modes.h"
#include "Notifier.h"
#include "Paths.h"
#include "RemoteBeta/RemoteHelper.h"
#include "Protected/Sandbox.h"
#include "Settings.h"
#include "Shell.h"
#include "App/SingleInstance.h"
#include "Updates/Updater.h"
#include "WindowControl.h"

#include <QCoreApplication>
#include <QDir>
#include <QPointer>
#include <QTimer>

#include <cstdio>

namespace {

constexpr auto kFlushBound = std::chrono::seconds(3);
// A send that ignores its cancellation still may not hold the quit for ever.
constexpr auto kFlushGrace = std::chrono::seconds(2);

// Cancels the flush when its time is up; does nothing when itself cancelled.
QCoro::Task<> cancelAfter(std::chrono::milliseconds bound, QPointer<CancelToken> target, QPointer<CancelToken> self)
{
    const bool timeIsUp = co_await Clock::get().sleep(bound, self);
    if (timeIsUp && target)
        target->cancel();
}

// Past the bound and a grace period the quit goes on without the send.
QCoro::Task<> terminateAfter(std::chrono::milliseconds bound, QPointer<AppDelegate> delegate, QPointer<CancelToken> self)
{
    const bool timeIsUp = co_await Clock::get().sleep(bound, self);
    if (timeIsUp && delegate) {
        Shell::log(QStringLiteral("quit: the event upload did not stop in time; quitting without it"));
        delegate->forceTerminate();
    }
}

void defaultProcessEnd(int status)
{
    userDefaults().sync();
    std::fflush(nullptr);
    QCoreApplication::exit(status);
}

} // namespace

AppDelegate::AppDelegate(QStringList args, QObject* parent)
    : QObject(parent), m_args(std::move(args)), m_launchedAt(Clock::get().now()), m_terminate(defaultProcessEnd)
{
    // The installation reads "--auto" from the same list.
    Engine::setArguments(m_args);
}

void AppDelegate::applicationDidFinishLaunching()
{
    QDir().mkpath(Paths::logs());   // a failure is ignored
    if (runModes()) {
        if (!m_terminated)
            wantWindowSoon();
        return;
    }
    // A launcher for this support folder already runs: it shows itself,
    // this one ends.
    if (SingleInstance::handOver()) {
        Shell::log(QStringLiteral("start: the launcher already runs; showing its window"));
        m_terminated = true;
        m_terminate(0);
        return;
    }
    SingleInstance::listen(this, [this] {
        Shell::log(QStringLiteral("start: another start asked for the window"));
        applicationShouldHandleReopen(false);
    });
    if (Sandbox::onCopy() && !Shell::pid(Paths::gameProcess))
        Sandbox::leaveCopy();
    else
        Sandbox::removeDiscarded();
    // The normal start runs after the start-up has returned.
    QTimer::singleShot(0, this, [this] { normalStart(); });
}

bool AppDelegate::runModes()
{
    struct Mode {
        const char* flag;
        bool takesArgument;
        // Runs the mode; true when the start-up ends here. Empty for modes
        // that are not built yet: their flag falls through.
        std::function<bool(const QString& argument)> run;
    };
    const auto exitWith = [this](int status) {
        m_terminated = true;   // no window, no termination handling: the mode ends the process
        m_terminate(status);
    };
    const std::vector<Mode> modes{
        {"--render-slides", true, {}},
        {"--render-path", true, {}},
        {"--render-review", true, {}},
        {"--notify-test", false,
         [](const QString&) {
             Notifier::selfTest();
             return true;
         }},
        {"--analytics-test", false,
         [exitWith](const QString&) {
             Modes::analyticsTest(exitWith);
             return true;
         }},
        {"--update-now", false,
         [this](const QString&) {
             Modes::updateNow(m_args);
             return false;
         }},
        {"--memory-report", false,
         [exitWith](const QString&) {
             Modes::memoryReport();
             exitWith(0);
             return true;
         }},
        {"--screen-access-test", true, {}},
        {"--client-update-check", false, {}},
        {"--carryback-test", true,
         [exitWith](const QString& folder) {
             exitWith(Sandbox::carryBackTest(folder) ? 0 : 1);
             return true;
         }},
        {"--sandbox-selftest", false, {}},
    };
    for (const Mode& mode : modes) {
        const QString flag = QString::fromLatin1(mode.flag);
        if (!Modes::has(m_args, flag))
            continue;
        QString argument;
        if (mode.takesArgument) {
            const auto arg = Modes::argumentOf(m_args, flag);
            if (!arg)
                continue;
            argument = *arg;
        }
        if (!mode.run) {
            Shell::log(QStringLiteral("start: ") + flag + QStringLiteral(" is not built yet; starting normally"));
            continue;
        }
        if (mode.run(argument))
            return true;
    }
    return false;
}

QCoro::Task<> AppDelegate::normalStart()
{
    Settings& settings = Settings::shared();
    // The Remote Play switch does not outlast the launcher unless it is kept
    // on or the game still runs.
    if (settings.protectedMode() && !settings.keepRemoteOn() && !Shell::pid(Paths::gameProcess)) {
        settings.setRemoteOffWithGame(RemoteHelper::shared().approvedBefore());
        settings.setProtectedMode(false);
    }
    if (settings.protectedMode())
        RemoteHelper::shared().start(false);   // not awaited
    Analytics::shared().start();
    Engine& engine = Engine::shared();
    engine.refresh();
    Updater::shared().start();
    Notifier::requestPermissionIfNeeded();
    const bool autoPlay = !settings.showLauncher() || Modes::has(m_args, QStringLiteral("--play")) ||
                          Modes::has(m_args, QStringLiteral("--auto"));
    if (autoPlay && engine.phase().is(Phase::Kind::ready))
        engine.play();
    if (engine.phase().is(Phase::Kind::needsInstall) && Modes::has(m_args, QStringLiteral("--auto")))
        engine.install();
    wantWindowSoon();
    co_return;
}

void AppDelegate::wantWindowSoon()
{
    // Queued behind the game-phase write of the first refresh.
    QMetaObject::invokeMethod(this, [this] { Q_EMIT windowWanted(); }, Qt::QueuedConnection);
}

AppDelegate::TerminateReply AppDelegate::applicationShouldTerminate()
{
    Engine& engine = Engine::shared();
    const Phase& phase = engine.phase();
    if (phase.is(Phase::Kind::launching)) {
        Analytics::shared().track(QStringLiteral("launch_abandoned"), engine.launchReport());
    } else if (phase.is(Phase::Kind::needsInstall) || phase.is(Phase::Kind::needsRosetta)) {
        const qint64 ms = std::max<qint64>(m_launchedAt.msecsTo(Clock::get().now()), 0);
        Analytics::shared().track(QStringLiteral("install_screen_closed"),
                                  {{QStringLiteral("seconds"), static_cast<int>(ms / 1000)},
                                   {QStringLiteral("phase"), phase.logName()}});
    } else {
        return TerminateReply::now;
    }
    flushThenTerminate();
    return TerminateReply::later;
}

QCoro::Task<> AppDelegate::flushThenTerminate()
{
    QPointer<CancelToken> flushCancel = new CancelToken();
    QPointer<CancelToken> timerCancel = new CancelToken();
    QPointer<CancelToken> graceCancel = new CancelToken();
    flushCancel->setParent(this);
    timerCancel->setParent(this);
    graceCancel->setParent(this);
    cancelAfter(kFlushBound, flushCancel, timerCancel);
    terminateAfter(kFlushBound + kFlushGrace, this, graceCancel);
    co_await Analytics::shared().flush(flushCancel);
    if (timerCancel)
        timerCancel->cancel();
    if (graceCancel)
        graceCancel->cancel();
    terminate();
}

void AppDelegate::requestQuit()
{
    if (m_quitPending || m_terminated)
        return;
    if (applicationShouldTerminate() == TerminateReply::now)
        terminate();
    else
        m_quitPending = true;
}

void AppDelegate::terminate()
{
    if (m_terminated)
        return;
    m_terminated = true;
    applicationWillTerminate();
    Q_EMIT terminated();
    m_terminate(0);
}

void AppDelegate::applicationWillTerminate()
{
    RemoteHelper::shared().stop();
    Engine::shared().stopInstaller();
}

bool AppDelegate::applicationShouldTerminateAfterLastWindowClosed() const
{
    const Phase& phase = Engine::shared().phase();
    return !phase.is(Phase::Kind::running) && !phase.is(Phase::Kind::launching);
}

bool AppDelegate::applicationShouldHandleReopen(bool hasVisibleWindows)
{
    Q_UNUSED(hasVisibleWindows)
    WindowControl::showLauncher();
    return false;
}
