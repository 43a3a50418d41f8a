// The engine's state: its published values, the phase change handling, the
// installation check and the refresh that adopts a running game.

#include "Engine/Engine.h"

#include "Clock.h"
#include "Engine/GameMonitor.h"
#include "Engine/LaunchSequence.h"
#include "Watchers/LinkDoor.h"
#include "Localisation.h"
#include "Paths.h"
#include "Protected/Sandbox.h"
#include "Settings.h"
#include "Watchers/WindowTrace.h"

#include <QFileInfo>
#include <QPointer>

#include <cmath>
#include <sys/stat.h>

namespace {
Engine* g_engine = nullptr;
const QString kPlaySecondsKey = QStringLiteral("playSeconds");
// Counted play time is stored once this much of it is waiting: a launcher
// that is killed loses less than a minute of it, and the settings file is
// written once a minute while a game runs.
constexpr double kPlayStoreSeconds = 60.0;
} // namespace

Engine& Engine::shared()
{
    if (!g_engine)
        g_engine = new Engine();
    return *g_engine;
}

void Engine::resetForTests()
{
    delete g_engine;
    g_engine = nullptr;
}

Engine::Engine()
    : m_settings(Settings::shared()), m_launch(std::make_unique<LaunchSequence>(*this)),
      m_gameMonitor(std::make_unique<GameMonitor>(*this))
{
    m_installStartedAt = Clock::get().now();
    bool ok = false;
    const double stored = userDefaults().value(kPlaySecondsKey).toDouble(&ok);
    if (ok && std::isfinite(stored) && stored >= 0)
        m_playSeconds = stored;
}

Engine::~Engine()
{
    m_gameMonitor->stop();
    storePlayTime();
}

void Engine::setPhase(const Phase& phase)
{
    if (phase == m_phase)
        return;
    m_phase = phase;
    Q_EMIT phaseChanged();
    phaseDidChange();
}

void Engine::phaseDidChange()
{
    const QString name = m_phase.logName();
    Shell::log(QStringLiteral("phase → ") + name);
    LinkDoor::notePhase(name);
}

void Engine::setProgress(double v)
{
    if (!std::isfinite(v))
        return;
    v = std::clamp(v, 0.0, 1.0);
    if (v == m_progress)
        return;
    m_progress = v;
    Q_EMIT progressChanged();
}

void Engine::setStepText(const QString& v)
{
    if (v == m_stepText)
        return;
    m_stepText = v;
    Q_EMIT stepTextChanged();
}

QCoro::Task<> Engine::leaveSessionCopy()
{
    QPointer<Engine> self(this);
    const QString before = m_stepText;
    setStepText(L(QStringLiteral("Saving MTGO's data from the protected session…")));
    std::function<void(int)> show = [self](int looked) {
        if (self)
            self->setStepText(L(QStringLiteral("Saving MTGO's data from the protected session… %d files"), {looked}));
    };
    co_await Sandbox::leaveCopyInBackground(std::move(show));
    if (self)
        setStepText(before);
}

void Engine::setShowInstallLog(bool v)
{
    if (v == m_showInstallLog)
        return;
    m_showInstallLog = v;
    Q_EMIT showInstallLogChanged();
}

void Engine::setLogTail(const QStringList& v)
{
    if (v == m_logTail)
        return;
    m_logTail = v;
    Q_EMIT logTailChanged();
}

void Engine::setClientProgress(std::optional<double> v)
{
    if (v && !std::isfinite(*v))
        v.reset();
    if (v == m_clientProgress)
        return;
    m_clientProgress = v;
    Q_EMIT clientProgressChanged();
}

void Engine::setNotice(std::optional<QString> v)
{
    if (v == m_notice)
        return;
    m_notice = std::move(v);
    Q_EMIT noticeChanged();
}

void Engine::setPlaySeconds(double seconds)
{
    if (!std::isfinite(seconds) || seconds < 0 || seconds == m_playSeconds)
        return;
    m_playSeconds = seconds;
    m_playUnstored = seconds;   // anything but 0: stored now
    storePlayTime();
    Q_EMIT playSecondsChanged();
}

void Engine::countPlayTime(double seconds)
{
    if (!std::isfinite(seconds) || seconds <= 0)
        return;
    m_playSeconds += seconds;
    m_playUnstored += seconds;
    if (m_playUnstored >= kPlayStoreSeconds)
        storePlayTime();
    Q_EMIT playSecondsChanged();
}

void Engine::storePlayTime()
{
    if (m_playUnstored == 0)
        return;
    QSettings& store = userDefaults();
    store.setValue(kPlaySecondsKey, m_playSeconds);
    // On disk now: a launcher that is killed keeps what was stored.
    store.sync();
    m_playUnstored = 0;
}

bool Engine::isInstalled() const
{
    const bool arm64 = m_settings.engine() == WineEngine::arm64;
    const QString marker = arm64 ? QStringLiteral(".mtgo-arm64-ready") : QStringLiteral(".mtgo-dotnet48");
    const QFileInfo wine(Paths::gameWine());
    if (!wine.isFile() || !wine.isExecutable())
        return false;
    // The marker counts whatever kind of entry it is, a dangling link too.
    struct stat st {};
    if (::lstat(QFile::encodeName(Paths::prefix() + QLatin1Char('/') + marker).constData(), &st) != 0)
        return false;
    // The sound fix's tool belongs to the installation when the build ships
    // one.
    if (!arm64 && buildShipsAudioPatch() && !QFileInfo::exists(Paths::bin() + QStringLiteral("/AudioPatch.exe")))
        return false;
    return true;
}

void Engine::refresh()
{
    if (m_settings.engine() == WineEngine::rosetta && !Shell::hasRosetta()) {
        setPhase(Phase::Kind::needsRosetta);
        return;
    }
    setPhase(isInstalled() ? Phase::Kind::ready : Phase::Kind::needsInstall);
    if (!m_phase.is(Phase::Kind::ready))
        return;
    // One walk of the process table answers both whether the game runs and
    // which process it is.
    if (const auto pid = Shell::pid(Paths::gameProcess))
        adoptRunningGame(*pid);
}

void Engine::adoptRunningGame(pid_t pid)
{
    Sandbox::setActive(Sandbox::isSandboxed(pid) && Sandbox::available());
    if (Sandbox::active())
        LinkDoor::shared().start();
    m_gameMonitor->setGameSeen(true);
    setPhase(Phase::Kind::running);
    startMonitor();
    WindowTrace::shared().start();
}

Props Engine::launchReport() const
{
    Props report;
    const qint64 ms = m_launch->startedAt().msecsTo(Clock::get().now());
    report.insert(QStringLiteral("seconds"), static_cast<int>(std::max<qint64>(ms, 0) / 1000));
    report.insert(QStringLiteral("clickonce"), Shell::isRunning(GameMonitor::clickOnceService));
    if (m_clientProgress && std::isfinite(*m_clientProgress)) {
        const double percent = std::clamp(*m_clientProgress * 100.0, -1e6, 1e6);
        report.insert(QStringLiteral("client_progress"), static_cast<int>(std::trunc(percent)));
    }
    return report;
}
