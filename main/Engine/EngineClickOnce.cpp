// The game start through ClickOnce: Wine opens the deployment manifest's
// address with the Windows shell's ClickOnce launcher, the confirmation tool
// answers ClickOnce's dialogs and reports the download progress; the test
// whether the publisher offers a client version the prefix lacks; and the
// client update a protected launch lets run outside the sandbox.

#include "Engine/Engine.h"

#include "Brand.h"
#include "Clock.h"
#include "Engine/ClientStore.h"
#include "Engine/GameMonitor.h"
#include "Engine/LaunchSequence.h"
#include "Localisation.h"
#include "Paths.h"
#include "Settings.h"
#include "Text.h"
#include "common/Transfer.h"
#include "platform/DockName.h"

#include <QCoroNetworkReply>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QTimer>

#include <charconv>
#include <cmath>
#include <unistd.h>

namespace {

constexpr auto kProgressInterval = std::chrono::milliseconds(400);
// The progress file holds one number.
constexpr qint64 kProgressCap = 4096;
// The manifest request: the whole exchange within 8 seconds; a deployment
// manifest is a few kilobytes.
constexpr int kManifestTimeoutMs = 8000;
constexpr qint64 kManifestBodyCap = 4'000'000;
constexpr auto kOutsideLimit = std::chrono::seconds(1800);
constexpr auto kOutsideNoService = std::chrono::seconds(60);
// The game deployment's identity as installed manifests carry it.
const QByteArray kIdentityOpening = QByteArrayLiteral("name=\"MTGO.application\" version=\"");

constexpr char kProgressName[] = "progress.txt";

QNetworkAccessManager& network()
{
    static QNetworkAccessManager* manager = new QNetworkAccessManager();
    return *manager;
}

// A manifest request's answer: its body and status, or none when the
// request failed, took too long or brought more than a manifest's worth.
struct Fetched {
    QByteArray body;
    int status = 0;
};

// The status is not looked at here: an error page simply carries no game
// identity.
QCoro::Task<std::optional<Fetched>> fetchManifest(const QUrl& url)
{
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    request.setTransferTimeout(kManifestTimeoutMs);
    QNetworkReply* reply = network().get(request);
    // Taken in as it arrives: an answer larger than the cap is cut off the
    // moment it passes it, not after Qt has buffered it whole.
    const std::shared_ptr<common::CappedBody> body = common::collectBody(reply, kManifestBodyCap);
    // A server that keeps dripping bytes is cut off as well.
    QTimer::singleShot(kManifestTimeoutMs, reply, [reply] { reply->abort(); });
    co_await reply;
    std::optional<Fetched> fetched;
    // A whole answer, whatever its status; a transport failure, a time-out
    // or a cut-off answer gives none.
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const QNetworkReply::NetworkError error = reply->error();
    if (status.isValid() && !body->cut && error != QNetworkReply::OperationCanceledError && error != QNetworkReply::TimeoutError)
        fetched = Fetched{body->bytes, status.toInt()};
    reply->deleteLater();
    co_return fetched;
}

} // namespace

QString Engine::traceLog()
{
    return Paths::logs() + QStringLiteral("/wine-trace.log");
}

void Engine::startGame()
{
    Shell::Env env = Shell::wineEnv();
    if (m_settings.engine() == WineEngine::rosetta) {
        const QString resources = Brand::resourcesPath();
        const QString library = resources + QLatin1Char('/') + platform::dockNameLibraryFile();
        if (!resources.isEmpty() && QFileInfo(library).isFile()) {
            env[platform::loaderInsertVariable()] = library;
            env[QStringLiteral("MTGO_DOCK_NAME")] = gamePennant;
        }
    }
    QString log = Paths::logs() + QStringLiteral("/mtgo.log");
    if (m_settings.detailedLogs()) {
        env[QStringLiteral("WINEDEBUG")] = detailedWineDebug;
        log = traceLog();
        QFile::remove(log);   // a fresh trace for every detailed start
        Shell::log(QStringLiteral("detailed logging on: ") + detailedWineDebug);
    }
    const QStringList args{QStringLiteral("C:\\windows\\system32\\rundll32.exe"),
                           QStringLiteral("dfshim.dll,ShOpenVerbApplication"), Paths::mtgoURL()};
    Shell::spawnWine(args, env, log);
    if (m_settings.autoConfirmInstall())
        runAutoInstall();
}

QCoro::Task<> Engine::runAutoInstall()
{
    QPointer<Engine> self(this);
    // Built by the launch just before, or built now.
    const std::optional<bool> known = m_launch->takeConfirmationToolBuild();
    bool built = false;
    if (known) {
        built = *known;
    } else {
        built = co_await ensureTool(QStringLiteral("AutoInstall"));
    }
    if (!built || !self)
        co_return;
    {
        const ToolsFolder tools(false);
        if (tools)
            ::unlinkat(tools.fd(), kProgressName, 0);
    }
    setClientProgress(std::nullopt);
    // The poll's token belongs to the engine: it goes with it.
    QPointer<CancelToken> poll = new CancelToken();
    poll->setParent(this);
    progressPoll(poll);
    const QStringList args{QStringLiteral("C:\\mtgo-tools\\AutoInstall.exe"), QStringLiteral("900")};
    const QString output = co_await Shell::wine(args);
    if (poll) {
        poll->cancel();
        poll->deleteLater();
    }
    if (!self)
        co_return;
    self->setClientProgress(std::nullopt);
    Shell::log(text::oneLine(output));
}

QCoro::Task<> Engine::progressPoll(QPointer<CancelToken> token)
{
    QPointer<Engine> self(this);
    for (;;) {
        co_await Clock::get().sleep(kProgressInterval, token);
        if (!token || token->isCancelled())
            co_return;
        if (!self || !self->m_phase.is(Phase::Kind::launching))
            continue;
        const ToolsFolder tools(false);
        const std::optional<QByteArray> content =
            tools ? text::readSmallFileAt(tools.fd(), kProgressName, kProgressCap) : std::nullopt;
        const std::optional<double> percent = content ? progressPercent(*content) : std::nullopt;
        if (!percent)
            continue;
        // Held to 0..100 for the bar and for the shown number alike.
        const double held = std::clamp(*percent, 0.0, 100.0);
        self->setClientProgress(held / 100.0);
        self->setStepText(L(QStringLiteral("Downloading MTGO… %d%%"), {static_cast<int>(std::trunc(held))}));
    }
}

std::optional<double> Engine::progressPercent(const QByteArray& content)
{
    const QByteArray number = content.trimmed();
    if (number.isEmpty())
        return std::nullopt;
    // Strict UTF-8 text: anything else is no number anyway; from_chars
    // reads digits, a point and an exponent in the C locale, and "nan",
    // "inf" and numbers beyond a double are turned away below.
    double value = 0;
    const char* begin = number.constData();
    const char* end = begin + number.size();
    const auto [ptr, ec] = std::from_chars(begin, end, value, std::chars_format::general);
    if (ec != std::errc() || ptr != end || !std::isfinite(value))
        return std::nullopt;
    return value;
}

QCoro::Task<bool> Engine::clientUpdatePending(const QString& prefix)
{
    const ClientUpdateCheck check = co_await checkClientUpdate(prefix);
    co_return check.pending.value_or(false);
}

bool Engine::clientUpdatePending(const QString& manifest, const QString& prefix)
{
    return compareClient(manifest, prefix).pending.value_or(false);
}

QCoro::Task<Engine::ClientUpdateCheck> Engine::checkClientUpdate(const QString& prefix)
{
    const QString address = Paths::mtgoURL();
    if (address.trimmed().isEmpty())
        co_return ClientUpdateCheck{std::nullopt, QStringLiteral("this build has no manifest address")};
    const QUrl url(address, QUrl::StrictMode);
    const QString scheme = url.scheme();
    if (!url.isValid() || url.host().isEmpty() || (scheme != QLatin1String("https") && scheme != QLatin1String("http")))
        co_return ClientUpdateCheck{std::nullopt, QStringLiteral("the manifest address is not an http(s) address")};
    const std::optional<Fetched> fetched = co_await fetchManifest(url);
    if (!fetched)
        co_return ClientUpdateCheck{std::nullopt, QStringLiteral("the manifest could not be fetched")};
    ClientUpdateCheck check = compareClient(QString::fromUtf8(fetched->body), prefix);
    if (!check.pending && fetched->status != 200)
        check.failure += QStringLiteral(" (HTTP ") + QString::number(fetched->status) + QLatin1Char(')');
    co_return check;
}

Engine::ClientUpdateCheck Engine::compareClient(const QString& manifest, const QString& prefix)
{
    static const QRegularExpression identity(QStringLiteral("name=\"MTGO\\.application\" version=\"[0-9.]+\""));
    const QRegularExpressionMatch match = identity.match(manifest);
    if (!match.hasMatch())
        return {std::nullopt, QStringLiteral("no game identity in the manifest")};
    const clientstore::ManifestScan scan =
        clientstore::scanManifests(Paths::apps20(prefix), kIdentityOpening, match.captured(0).toUtf8());
    if (!scan.storeReadable)
        return {std::nullopt, QStringLiteral("the prefix's client store cannot be read")};
    if (!scan.anyInstalled)
        return {std::nullopt, QStringLiteral("no installed client in the prefix")};
    return {!scan.wantedInstalled, {}};
}

QCoro::Task<> Engine::updateClientOutside(QPointer<CancelToken> cancel)
{
    QPointer<Engine> self(this);
    Shell::log(QStringLiteral("protected mode: MTGO has an update, installing it outside the profile first"));
    Analytics::shared().track(QStringLiteral("protected_update_outside"));
    setStepText(L(QStringLiteral("Checking for MTGO updates…")));
    startGame();
    const QDateTime started = Clock::get().now();
    const auto elapsed = [&started] { return std::chrono::milliseconds(started.msecsTo(Clock::get().now())); };
    while (elapsed() < kOutsideLimit) {
        const bool slept = co_await Clock::get().sleep(std::chrono::seconds(1), cancel);
        if (!slept || !self)
            break;
        // ClickOnce finished its update and started the client.
        if (Shell::pid(Paths::gameProcess))
            break;
        if (elapsed() > kOutsideNoService && !Shell::isRunning(GameMonitor::clickOnceService))
            break;
    }
    Shell::pkill(Paths::gameProcess);
    co_await Shell::stopWineSession();
    Shell::log(QStringLiteral("protected mode: update step took ") +
               QString::number(started.secsTo(Clock::get().now())) + QStringLiteral(" s"));
}
