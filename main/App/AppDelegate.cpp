#include "App/AppDelegate.h"

#include "Analytics.h"
#include "Clock.h"
#include "Engine/Engine.h"
#include "App/Modes.h"
#include "Notifier.h"
#include "Paths.h"
#include "common/Files.h"
#include "RemoteBeta/RemoteHelper.h"
#include "Protected/Sandbox.h"
#include "RemoteBeta/StayAwake.h"
#include "Settings.h"
#include "Shell.h"
#include "Text.h"
#include "App/SingleInstance.h"
#include "App/UserActions.h"
#include "Updates/Updater.h"
#include "Render/Previews.h"
#include "WindowControl.h"

#include <QCoreApplication>
#include <QDir>
#include <QPointer>
#include <QTimer>

#include <cstdio>

namespace {

constexpr auto kFlushBound = std::chrono::seconds(3);
// A window that never draws (never mapped) holds the rest of the start no
// longer than this.
constexpr auto kFirstFrameBound = std::chrono::seconds(3);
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

AppDelegate* g_current = nullptr;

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
    g_current = this;
    followSettings();
}

void AppDelegate::followSettings()
{
    // The effects run after the assignment has returned, on the main thread.
    Settings& settings = Settings::shared();
    const auto stayAwake = [] { StayAwake::update(); };
    connect(&settings, &Settings::protectedModeChanged, this, stayAwake, Qt::QueuedConnection);
    connect(&settings, &Settings::keepRemoteOnChanged, this, stayAwake, Qt::QueuedConnection);
    // The usage events follow the sharing setting themselves, from now on.
    Analytics::shared();
}

AppDelegate::~AppDelegate()
{
    if (g_current == this)
        g_current = nullptr;
}

AppDelegate* AppDelegate::current()
{
    return g_current;
}

void AppDelegate::applicationDidFinishLaunching()
{
    common::makeFolders(Paths::logs(), 0755);   // a failure is ignored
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
    UserActions::watch();
    // Before a copy left in place is ended (in the normal start).
    Sandbox::sweepSelfTestLeftovers();
    // The normal start runs after the start-up has returned.
    QTimer::singleShot(0, this, [this] { normalStart(); });
}

bool AppDelegate::runModes()
{
    const auto exitWith = [this](int status) {
        m_terminated = true;   // no window, no termination handling: the mode ends the process
        m_terminate(status);
    };
    for (const Modes::Request& request : Modes::requested(m_args)) {
        if (!Modes::built(request.mode)) {
            Shell::log(QStringLiteral("start: ") + request.flag + QStringLiteral(" is not built yet; starting normally"));
            continue;
        }
        if (!request.missing.isEmpty()) {
            text::printLine(request.missing);
            exitWith(1);
            return true;
        }
        switch (request.mode) {
        case Modes::Mode::renderSlides:
            exitWith(Previews::render(request.argument));
            break;
        case Modes::Mode::renderPath:
            exitWith(Previews::renderPath(request.argument));
            break;
        case Modes::Mode::renderReview:
            exitWith(Previews::renderReview(request.argument));
            break;
        case Modes::Mode::notifyTest:
            Notifier::selfTest();   // it ends the process itself
            break;
        case Modes::Mode::analyticsTest:
            Modes::analyticsTest(exitWith);
            break;
        case Modes::Mode::updateNow:
            Modes::updateNow(m_args);
            break;
        case Modes::Mode::memoryReport:
            Modes::memoryReport();
            exitWith(0);
            break;
        case Modes::Mode::screenAccessTest:
            Modes::screenAccessTest(request.argument, exitWith);
            break;
        case Modes::Mode::clientUpdateCheck:
            Modes::clientUpdateCheck(exitWith);
            break;
        case Modes::Mode::carrybackTest:
            exitWith(Sandbox::carryBackTest(request.argument) ? 0 : 1);
            break;
        case Modes::Mode::sandboxSelftest:
            Modes::sandboxSelftest(exitWith);
            break;
        default:
            break;
        }
        if (Modes::endsStartUp(request.mode))
            return true;
    }
    return false;
}

QCoro::Task<> AppDelegate::normalStart()
{
    // A session copy that an earlier launcher left in place: its data comes
    // back before anything else starts, off the main thread, while the
    // window shows how far it got.
    if (Sandbox::onCopy() && !Shell::pid(Paths::gameProcess)) {
        QPointer<AppDelegate> self(this);
        wantWindowSoon();
        co_await Engine::shared().leaveSessionCopy();
        if (!self)
            co_return;
    } else {
        Sandbox::removeDiscarded();
    }
    Settings& settings = Settings::shared();
    // The Remote Play switch does not outlast the launcher unless it is kept
    // on or the game still runs.
    if (settings.protectedMode() && !settings.keepRemoteOn() && !Shell::pid(Paths::gameProcess)) {
        settings.setRemoteOffWithGame(RemoteHelper::shared().approvedBefore());
        settings.setProtectedMode(false);
    }
    if (settings.protectedMode())
        RemoteHelper::shared().start(false);   // not awaited
    // The window is asked for first, on the phase of the first refresh (in
    // "game-phase" before the window comes); what its first frame does not
    // need waits for that frame, in its own order.
    Engine::shared().refresh();
    Q_EMIT firstRefreshDone();
    m_finishPending = true;
    wantWindowSoon();
    if (m_windowDrawn)
        QMetaObject::invokeMethod(this, &AppDelegate::finishStart, Qt::QueuedConnection);
    else
        QTimer::singleShot(kFirstFrameBound, this, &AppDelegate::finishStart);
    co_return;
}

void AppDelegate::windowDrawn()
{
    if (m_windowDrawn)
        return;
    m_windowDrawn = true;
    finishStart();
}

void AppDelegate::finishStart()
{
    if (!m_finishPending || m_terminated || m_quitPending)
        return;
    m_finishPending = false;
    Settings& settings = Settings::shared();
    Analytics::shared().start();
    Engine& engine = Engine::shared();
    Updater::shared().start();
    Notifier::requestPermissionIfNeeded();
    const bool autoPlay = !settings.showLauncher() || Modes::has(m_args, QStringLiteral("--play")) ||
                          Modes::has(m_args, QStringLiteral("--auto"));
    if (autoPlay && engine.phase().is(Phase::Kind::ready))
        engine.play();
    if (engine.phase().is(Phase::Kind::needsInstall) && Modes::has(m_args, QStringLiteral("--auto")))
        engine.install();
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
    Engine::shared().storePlayTime();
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
