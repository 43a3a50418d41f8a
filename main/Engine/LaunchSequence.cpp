/*
 * Takes a launch from Play to startGame() and startMonitor() in one coroutine: run() awaits the
 * preparation steps in turn and ends early when a step fails or the token is cancelled.
 * enterSession() is its middle part and settles whether the session is plain or protected, with
 * the Wine session stopped before the copy is left or entered. m_token ties the parts together:
 * begin() must make it before run() is started with it, and stop() cancels through it.
 * checkProtectedStart() and leaveProtected() work later, on the clock in m_protectedSince, and can
 * end a protected start that shows no window.
 */
#include "Engine/LaunchSequence.h"

#include "Analytics.h"
#include "Clock.h"
#include "Engine/Engine.h"
#include "Engine/GameMonitor.h"
#include "Localisation.h"
#include "Paths.h"
#include "Protected/Sandbox.h"
#include "RemoteBeta/RemoteHelper.h"
#include "Settings.h"
#include "Shell.h"
#include "Text.h"
#include "Updates/Updater.h"
#include "Watchers/LinkDoor.h"
#include "Watchers/WindowTrace.h"
#include "WindowControl.h"

#include <QScopeGuard>

namespace {

// The limit is repeated as "120 s" in the reason text of checkProtectedStart(), so both have to
// change together.
constexpr qint64 kWindowWaitMs = 120'000;
// Both reasons passed to leaveProtected() fit: "the game runs outside the profile" has 33
// characters.
constexpr int kWhyLength = 40;

// The sequence goes on only while its launcher and its launch are there.
bool live(const QPointer<LaunchSequence>& self, const QPointer<CancelToken>& token)
{
    // A QPointer turns null when its object is destroyed, so a destroyed sequence or token counts
    // as cancelled and is never called.
    return self && token && !token->isCancelled();
}

} // namespace

const QString LaunchSequence::protectedFallbackNotice = QStringLiteral(
    "The game couldn't start in the protected mode. Remote Play is off for now. Press Play to start the game the usual way.");

LaunchSequence::LaunchSequence(Engine& engine) : m_engine(engine), m_startedAt(Clock::get().now()) {}

LaunchSequence::~LaunchSequence() = default;

void LaunchSequence::begin()
{
    m_startedAt = Clock::get().now();
    m_confirmationToolBuilt.reset();
    // The older launch is only cancelled here. Its own run() deletes the token, and tells being
    // replaced from being stopped by comparing it with m_token.
    if (m_token)
        m_token->cancel();
    m_token = new CancelToken();
    m_token->setParent(this);
}

bool LaunchSequence::stop()
{
    if (!m_token || m_token->isCancelled())
        return false;
    m_token->cancel();
    return true;
}

// The token is passed by value because a coroutine keeps its own copy of such a parameter; a
// reference could dangle after the first suspension.
QCoro::Task<> LaunchSequence::run(QPointer<CancelToken> token)
{
    QPointer<LaunchSequence> self(this);
    Engine& engine = m_engine;   // used only while self is there
    Settings& settings = engine.m_settings;
    // After every wait: false when the launch is over. A stopped launch
    // ends here, before the game start, and the launcher is ready again.
    const auto goOn = [&self, &token, &engine]() {
        if (live(self, token))
            return true;
        // A launch that a newer one replaced ends without a word.
        if (self && token && self->m_token == token) {
            Shell::log(QStringLiteral("launch: stopped before the game start"));
            engine.setPhase(Phase::Kind::ready);
        }
        return false;
    };
    const auto fail = [&engine](const QString& text) { engine.setPhase(Phase::failed(text)); };
    // The token belongs to this launch alone. Once the launch is over there
    // is none to stop: a Stop from then on is the monitor's.
    const auto release = qScopeGuard([&self, &token] {
        // Runs on every way out of run(). m_token is cleared only while it is still this launch's,
        // so a newer launch keeps the token that stop() needs.
        if (self && self->m_token == token)
            self->m_token.clear();
        if (token)
            token->deleteLater();
    });

    // Leftovers of an earlier protected session.
    if (Sandbox::onCopy() || Sandbox::registryKept()) {
        co_await Shell::stopWineSession();
        if (!goOn())
            co_return;
        co_await engine.leaveSessionCopy();
        // Comes before the cancel check, so a launch stopped during the wait still completes the
        // step that follows leaving the copy.
        Sandbox::trustRegistry();
        if (!goOn())
            co_return;
    }
    if (Sandbox::onCopy()) {
        fail(L(Engine::copyStuck));
        co_return;
    }

    co_await engine.upgradeRuntimeIfNeeded();
    if (!goOn())
        co_return;
    // Without the game's Wine and prefix nothing below can start the game
    // (a Play that came from elsewhere than the ready screen).
    if (!engine.isInstalled()) {
        Shell::log(QStringLiteral("launch: the game is not installed; nothing to start"));
        fail(L(QStringLiteral("Could not start: %@"), {L(QStringLiteral("MTGO is not installed yet."))}));
        co_return;
    }
    engine.setStepText(L(QStringLiteral("Applying settings…")));
    co_await engine.upgradePrefixIfNeeded();
    if (!goOn())
        co_return;
    co_await enterSession(token);
    if (!goOn())
        co_return;
    // For example, a plain session was wanted but leaveSessionCopy() did not get off the copy:
    // enterSession() reports nothing itself, so the state is checked here before the game could
    // start on it.
    if (Sandbox::onCopy() && !Sandbox::active()) {
        fail(L(Engine::copyStuck));
        co_return;
    }

    // The confirmation tool is built before ClickOnce starts, so that it is
    // ready for ClickOnce's first dialog and its compiler does not run
    // beside the game start.
    if (settings.autoConfirmInstall()) {
        const bool built = co_await engine.ensureTool(QStringLiteral("AutoInstall"));
        if (!goOn())
            co_return;
        m_confirmationToolBuilt = built;
    }

    const std::optional<QString> settingsError = co_await engine.applySettings();
    if (!goOn())
        co_return;
    if (settingsError) {
        fail(L(QStringLiteral("Could not start: %@"), {*settingsError}));
        co_return;
    }

    engine.setStepText(L(QStringLiteral("Checking sound…")));
    // An arm64 engine whose runtime is not current falls through to the second branch and is
    // patched like the others, if both settings allow it.
    if (settings.engine() == WineEngine::arm64 && engine.runtimeIsCurrent()) {
        engine.restoreOriginalClient();
    } else if (settings.sound() && settings.allowClientFileFixes()) {
        co_await engine.patchAudio();
        if (!goOn())
            co_return;
    }
    // Nothing is awaited from here to the end, so no cancel check is needed before the game
    // starts.
    if (settings.allowClientFileFixes())
        engine.patchMTGOConfig();

    engine.setStepText(L(QStringLiteral("Checking for MTGO updates…")));
    engine.startGame();
    engine.startMonitor();
}

QCoro::Task<> LaunchSequence::enterSession(QPointer<CancelToken> token)
{
    QPointer<LaunchSequence> self(this);
    Engine& engine = m_engine;
    const bool wanted = Sandbox::wanted();
    // Only a plain launch after a plain session may skip the cleanup. A launch cancelled further
    // down can have set active to false before setDoors(false) ran, and doorsClosed() catches that
    // case.
    if (!wanted && !Sandbox::active() && !Sandbox::doorsClosed() && !Sandbox::onCopy())
        co_return;

    co_await Shell::stopWineSession();
    if (!live(self, token))
        co_return;
    Sandbox::setActive(false);
    co_await engine.leaveSessionCopy();
    Sandbox::trustRegistry();
    if (!live(self, token))
        co_return;

    if (!wanted) {
        Sandbox::setActive(false);
        Sandbox::setDoors(false);
        Shell::log(QStringLiteral("protected mode: off"));
        LinkDoor::shared().stop();
        co_return;
    }

    for (const char* tool : {"LinkDoor", "WinPlace", "HangWatch", "AutoInstall"}) {
        co_await engine.ensureTool(QString::fromLatin1(tool));
        if (!live(self, token))
            co_return;
    }
    const bool update = co_await Engine::clientUpdatePending(Paths::prefix());
    if (!live(self, token))
        co_return;
    // A pending update is dealt with before enterCopy(), so it happens outside the protected
    // session.
    if (update) {
        co_await engine.updateClientOutside(token);
        if (!live(self, token))
            co_return;
    }
    // The session was stopped above, but the steps since then may have started Wine again.
    if (Sandbox::sessionRunning()) {
        co_await Shell::stopWineSession();
        if (!live(self, token))
            co_return;
    }

    const bool ok = Sandbox::enterCopy();
    if (!ok) {
        // Turning the setting off makes later launches plain too. This launch is not failed here:
        // run() goes on unless Sandbox::onCopy() still holds.
        engine.m_settings.setProtectedMode(false);
        RemoteHelper::shared().stop();
        engine.setNotice(L(protectedFallbackNotice));
        Analytics::shared().track(QStringLiteral("protected_fallback"), {{QStringLiteral("why"), QStringLiteral("no copy")}});
    }
    Sandbox::setActive(ok);
    Sandbox::setDoors(ok);
    Shell::log(QStringLiteral("protected mode: ") + (ok ? QStringLiteral("on") : QStringLiteral("off")));
    if (ok)
        LinkDoor::shared().start();
    else
        LinkDoor::shared().stop();
}

// True means that the protected start was given up and the launcher reset; false covers a plain
// session, a start already decided and one still waiting.
QCoro::Task<bool> LaunchSequence::checkProtectedStart()
{
    if (!Sandbox::active() || !m_protectedSince)
        co_return false;
    const QDateTime since = *m_protectedSince;
    // Tested before the window, so a game outside the profile is ended even when its window is
    // already showing. Without a process the clock simply runs on.
    if (const std::optional<pid_t> game = Shell::pid(Paths::gameProcess); game && !Sandbox::isSandboxed(*game)) {
        const QString reason = QStringLiteral("the game runs outside the profile");
        co_return co_await leaveProtected(reason);
    }
    const QDateTime now = Clock::get().now();
    if (WindowControl::gameWindowOnScreen()) {
        m_protectedSince.reset();
        Shell::log(QStringLiteral("protected mode: game window on screen ") + QString::number(since.secsTo(now)) +
                   QStringLiteral(" s after the game process appeared"));
        co_return false;
    }
    // At exactly 120,000 ms the start still waits; the first check after that gives up.
    if (since.msecsTo(now) > kWindowWaitMs) {
        const QString reason = QStringLiteral("no game window after 120 s");
        co_return co_await leaveProtected(reason);
    }
    co_return false;
}

QCoro::Task<bool> LaunchSequence::leaveProtected(QString reason)
{
    QPointer<LaunchSequence> self(this);
    Engine& engine = m_engine;
    Shell::log(QStringLiteral("protected mode: ") + reason + QStringLiteral("; game stopped, the player starts it the usual way"));
    Analytics::shared().track(QStringLiteral("protected_fallback"),
                              {{QStringLiteral("why"), text::firstCharacters(reason, kWhyLength)}});
    // Cleared before the first wait, so that a further checkProtectedStart() returns false instead
    // of starting a second fallback. The waits below check only self, as no launch token is
    // involved any more.
    m_protectedSince.reset();
    engine.m_settings.setProtectedMode(false);
    RemoteHelper::shared().stop();
    co_await Shell::stopWineSession();
    if (!self)
        co_return true;
    engine.m_gameMonitor->setGameSeen(false);
    co_await engine.leaveSessionCopy();
    if (!self)
        co_return true;
    WindowTrace::shared().stop();
    engine.setPhase(Phase::Kind::ready);
    engine.setNotice(L(protectedFallbackNotice));
    WindowControl::showLauncher();
    Updater::shared().gameEnded();
    engine.stopMonitor();
    co_return true;
}
