#include "RemoteBeta/RemoteHelper.h"

#include "Localisation.h"
#include "Paths.h"
#include "Settings.h"
#include "Shell.h"
#include "RemoteBeta/StayAwake.h"
#include "platform/ScreenCapture.h"

#include <QFile>

namespace {
RemoteHelper* g_helper = nullptr;
const QString kApprovedKey = QStringLiteral("remoteApproved");
} // namespace

RemoteHelper& RemoteHelper::shared()
{
    if (!g_helper)
        g_helper = new RemoteHelper();
    return *g_helper;
}

void RemoteHelper::resetForTests()
{
    delete g_helper;
    g_helper = nullptr;
}

bool RemoteHelper::approvedBefore() const
{
    return userDefaults().value(kApprovedKey, false).toBool();
}

QString RemoteHelper::ticketFile()
{
    return Paths::support() + QStringLiteral("/.remote-ticket");
}

QString RemoteHelper::stopReasonFile()
{
    return Paths::support() + QStringLiteral("/remote/stop-reason");
}

void RemoteHelper::setRunning(bool on)
{
    m_running = on;
    StayAwake::update();
}

QCoro::Task<> RemoteHelper::start(bool byPlayer)
{
    Q_UNUSED(byPlayer)
    if (m_running)
        co_return;
    // Driving the helper program is not built yet: nothing starts, and the
    // note says why.
    m_note = L(QStringLiteral("Remote Play isn't included in this build."));
    Q_EMIT changed();
    Shell::log(QStringLiteral("remote play: not started: this build has no helper control yet"));
}

void RemoteHelper::stop(const std::optional<QString>& why)
{
    Q_UNUSED(why)
    // No helper process is ever ours yet, so there is no event to record
    // and no stop reason to leave for it.
    QFile::remove(stopReasonFile());
    if (m_needsScreenAccess) {
        m_needsScreenAccess = false;
        m_note.reset();
    }
    m_ipadConnected = false;
    setRunning(false);
    m_pairNumber.reset();
    m_approved = false;
    QFile::remove(ticketFile());
    Q_EMIT changed();
}

bool RemoteHelper::showOnMac()
{
    return false;   // no helper runs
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

void RemoteHelper::preview(bool running, const std::optional<QString>& pair, bool needsAccess, bool approved, bool ipad)
{
    m_approved = approved;
    m_ipadConnected = ipad;
    userDefaults().setValue(kApprovedKey, approved);
    m_accessAsked = needsAccess;
    setRunning(running);
    m_pairNumber = pair;
    m_needsScreenAccess = needsAccess;
    if (needsAccess)
        m_note = L(QStringLiteral("Remote Play shows the MTGO window on your device. For that, allow Corvelle to "
                                  "record the screen in System Settings, then open Corvelle again."));
    else
        m_note.reset();
    Q_EMIT changed();
}
