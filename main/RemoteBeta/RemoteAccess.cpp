// Screen-recording access: whether the helper may record the screen, the
// intro and the settings page that ask for it, and the 3-second re-check
// that starts Remote Play once it is allowed.

#include "RemoteBeta/RemoteHelper.h"

#include "Analytics.h"
#include "Localisation.h"
#include "Settings.h"
#include "Shell.h"
#include "RemoteBeta/HelperKeeper.h"
#include "platform/ChildProcess.h"
#include "platform/ScreenCapture.h"
#include "platform/SettingsPanes.h"

#include <QCoroSignal>
#include <QFileInfo>

#include <csignal>

using namespace std::chrono_literals;

namespace {
const char kHelperVariable[] = "CORVELLE_REMOTE_HELPER";
const QString kAskedKey = QStringLiteral("screenAccessAsked");

QString accessText()
{
    return L(QStringLiteral("Remote Play shows the MTGO window on your device. For that, allow Corvelle to record the "
                            "screen in System Settings, then open Corvelle again."));
}

void requestAccess()
{
    platform::requestScreenCapture();
    platform::requestShareableContent({});
}
} // namespace

QCoro::Task<bool> RemoteHelper::screenAllowedNow(QString helper)
{
    if (platform::screenCapturePreflight())
        co_return true;
    QPointer<RemoteHelper> self(this);
    // One probe at a time: a second asker takes the first one's answer.
    if (m_probing) {
        const bool answer = co_await qCoro(this, &RemoteHelper::probeFinished);
        co_return answer;
    }
    const QFileInfo info(helper);
    if (!info.isFile() || !info.isExecutable())
        co_return false;
    platform::SpawnOptions o;
    o.program = helper;
    o.arguments = QStringList{QStringLiteral("--screen-access")};
    o.closeOtherDescriptors = true;
    // Under the reaper, in a session and process group of its own: a probe
    // cut off takes everything it started with it.
    // One probe from here on, while the reaper reports too.
    m_probing = true;
    auto starting = helperkeeper::start(o);
    const helperkeeper::Kept kept = co_await std::move(starting);
    if (!self) {
        helperkeeper::endAll(kept);
        co_return false;
    }
    if (!kept.started()) {
        m_probing = false;
        Q_EMIT probeFinished(false);
        co_return false;
    }
    const std::shared_ptr<platform::ChildProcess> probe = kept.process;
    // Awaited on its descriptor, never on the main thread's time: the
    // window stays alive while the helper thinks, and a probe that does not
    // answer in time counts as a refusal.
    QPointer<CancelToken> ended = new CancelToken();
    connect(probe.get(), &platform::ChildProcess::finished, ended.data(), &CancelToken::cancel);
    if (probe->isRunning()) {
        auto limit = Clock::get().sleep(std::chrono::milliseconds(probeLimitMs), ended);
        co_await std::move(limit);
    }
    bool allowed = false;
    if (probe->isRunning()) {
        helperkeeper::endAll(kept);
        Shell::log(QStringLiteral("remote play: the screen-access probe gave no answer within %1 s; counted as refused")
                       .arg(probeLimitMs / 1000));
        auto end = probe->wait();
        co_await std::move(end);
    } else {
        allowed = !probe->endedBySignal() && probe->exitStatus() == 0;
    }
    if (ended)
        ended->deleteLater();
    if (self) {
        m_probing = false;
        Q_EMIT probeFinished(allowed);
    }
    co_return allowed;
}

QCoro::Task<bool> RemoteHelper::screenAccess(bool byPlayer)
{
    QPointer<RemoteHelper> self(this);
    const quint64 generation = m_generation;
    bool allowed = true;
    if (!qEnvironmentVariableIsSet(kHelperVariable)) {
        auto probe = screenAllowedNow(remoteFolder() + QStringLiteral("/quorrin"));
        allowed = co_await std::move(probe);
        // Stopped while the probe ran: the stop's state stands.
        if (!self || m_generation != generation)
            co_return false;
    }
    if (!allowed) {
        if (byPlayer && !m_accessAsked)
            m_showAccessIntro = true;
        if (!m_needsScreenAccess)
            Analytics::shared().track(QStringLiteral("remote_screen_access"),
                                      Props{{QStringLiteral("granted"), false},
                                            {QStringLiteral("paired_before"), approvedBefore()}});
        m_needsScreenAccess = true;
        m_note = accessText();
        startAccessTimer();
        Q_EMIT changed();
        co_return false;
    }
    m_accessTimer.reset();
    if (m_needsScreenAccess) {
        m_needsScreenAccess = false;
        m_note.reset();
        Analytics::shared().track(QStringLiteral("remote_screen_access"), Props{{QStringLiteral("granted"), true}});
    }
    m_showAccessIntro = false;
    Q_EMIT changed();
    co_return true;
}

void RemoteHelper::startAccessTimer()
{
    if (m_accessTimer)
        return;
    m_accessTimer = Clock::get().every(3s, [this] { accessTick(); });
}

void RemoteHelper::accessTick()
{
    // The check may stop the timer: it runs after the timer's call.
    QMetaObject::invokeMethod(this, [this] { recheckAccess(); }, Qt::QueuedConnection);
}

QCoro::Task<> RemoteHelper::recheckAccess()
{
    if (!m_accessTimer)
        co_return;
    if (!Settings::shared().protectedMode() || m_running) {
        m_accessTimer.reset();
        co_return;
    }
    if (m_probing || m_startingGeneration)
        co_return;   // the answer under way decides
    QPointer<RemoteHelper> self(this);
    const quint64 generation = m_generation;
    auto probe = screenAllowedNow(remoteFolder() + QStringLiteral("/quorrin"));
    const bool allowed = co_await std::move(probe);
    if (!self || m_generation != generation || !allowed || m_running)
        co_return;
    auto task = start(false);
    co_await std::move(task);
}

void RemoteHelper::showScreenAccess()
{
    m_accessAsked = true;
    userDefaults().setValue(kAskedKey, true);
    requestAccess();
    if (!platform::openScreenRecordingSettings())
        Shell::log(QStringLiteral("remote play: no privacy settings to open on this desktop"));
}

void RemoteHelper::continueAccess()
{
    setShowAccessIntro(false);
    m_accessAsked = true;
    if (userDefaults().value(kAskedKey, false).toBool()) {
        showScreenAccess();
        return;
    }
    userDefaults().setValue(kAskedKey, true);
    requestAccess();
}

void RemoteHelper::declineAccess()
{
    setShowAccessIntro(false);
    Settings::shared().setProtectedMode(false);
    stop();
}

void RemoteHelper::askScreenAccess(std::function<void(const QString&)> done)
{
    platform::requestScreenCapture();
    platform::requestShareableContent([done = std::move(done)](const platform::ShareableContent& content) {
        if (!done)
            return;
        if (content.windows)
            done(QStringLiteral("windows=") + QString::number(*content.windows));
        else
            done(QStringLiteral("error=") + content.errorDomain + QLatin1Char(' ') + QString::number(content.errorCode));
    });
}
