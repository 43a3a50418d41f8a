#include "Updates/Updater.h"

#include "Analytics.h"
#include "Brand.h"
#include "Settings.h"
#include "Updates/FeedTags.h"

#include "common/Crypto.h"
#include "common/Transfer.h"
#include "platform/SystemWake.h"
#include "platform/TlsTrust.h"

#include <QGuiApplication>
#include <QJsonDocument>
#include <QPointer>
#include <QRegularExpression>

#include <cmath>
#include <memory>

namespace {
Updater* g_updater = nullptr;
const QString kMinVersionKey = QStringLiteral("requiredMinVersion");
constexpr auto kCheckEvery = std::chrono::seconds(3600);
constexpr auto kCheckTolerance = std::chrono::seconds(300);
constexpr qint64 kUnforcedGapSeconds = 600;
// Nothing arriving for this long ends a feed check; and however the bytes
// trickle, no check takes longer than the deadline (a feed is a few hundred
// bytes: twice the idle time-out is plenty for any line that works).
constexpr auto kFeedTimeout = std::chrono::seconds(15);
constexpr auto kFeedDeadline = std::chrono::seconds(30);
std::chrono::milliseconds g_feedDeadline = kFeedDeadline;
constexpr double kMinSize = 1000001;
constexpr double kMaxSize = 1999999999;

bool isDigit(QChar c)
{
    return c >= QLatin1Char('0') && c <= QLatin1Char('9');
}

// A whole-text match: "$" alone would also accept a trailing line feed.
bool matchesWhole(const QString& pattern, const QString& text)
{
    const QRegularExpression re(QRegularExpression::anchoredPattern(pattern));
    return re.match(text).hasMatch();
}

const QString kVersionPattern = QStringLiteral("\\d+(\\.\\d+){1,3}");

std::optional<QString> stringField(const QJsonObject& feed, const QString& key)
{
    const QJsonValue v = feed.value(key);
    if (!v.isString())
        return std::nullopt;
    return v.toString();
}

// Standard Base64 exactly: padded to a multiple of four, nothing outside the
// alphabet (no line breaks). Qt's own decoder also takes unpadded text.
std::optional<QByteArray> strictBase64(const QString& text)
{
    if (text.size() % 4 != 0 || !matchesWhole(QStringLiteral("[A-Za-z0-9+/]*={0,2}"), text))
        return std::nullopt;
    auto decoded = QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return std::nullopt;
    return *decoded;
}

using PublicKey = std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)>;

PublicKey noKey()
{
    return PublicKey(nullptr, [](EVP_PKEY*) {});
}

// The feed key as an Ed25519 key; empty when its bytes do not form one.
PublicKey ed25519Key(const QByteArray& key)
{
    const common::crypto::Functions* crypto = common::crypto::functions();
    if (!crypto)
        return noKey();
    return PublicKey(crypto->newRawPublicKey(EVP_PKEY_ED25519, nullptr,
                                             reinterpret_cast<const unsigned char*>(key.constData()), size_t(key.size())),
                     crypto->keyFree);
}

// Ed25519 (RFC 8032) through OpenSSL: a signature of exactly 64 bytes, and
// only a verified one (a return of 1) passes.
bool verifySignature(const PublicKey& key, const QByteArray& message, const QByteArray& signature)
{
    const common::crypto::Functions* crypto = common::crypto::functions();
    if (!crypto || !key || signature.size() != 64)
        return false;
    EVP_MD_CTX* context = crypto->mdContextNew();
    const bool ok = context && crypto->digestVerifyInit(context, nullptr, nullptr, nullptr, key.get()) == 1
        && crypto->digestVerify(context, reinterpret_cast<const unsigned char*>(signature.constData()), size_t(signature.size()),
                                reinterpret_cast<const unsigned char*>(message.constData()), size_t(message.size())) == 1;
    crypto->mdContextFree(context);
    return ok;
}

// The feed key from the Info.plist: 32 bytes of standard Base64 that form
// an Ed25519 public key; empty otherwise.
PublicKey feedKey()
{
    const auto key = strictBase64(Brand::infoString(QStringLiteral("MTGOUpdatePublicKey")));
    if (!key || key->size() != 32)
        return noKey();
    return ed25519Key(*key);
}

// The feed's field is a signature in standard Base64, the feed key is an
// Ed25519 key, and the signature verifies the message under it; checked in
// that order.
bool signedByFeedKey(const QJsonObject& feed, const QString& field, const QByteArray& message)
{
    const auto text = stringField(feed, field);
    const auto signature = text ? strictBase64(*text) : std::nullopt;
    if (!signature)
        return false;
    const PublicKey key = feedKey();
    return key && verifySignature(key, message, *signature);
}

// The host of an "https://" address as its text writes it: between the
// scheme's slashes and the path, query or fragment, after any user part,
// without the port. Empty for any other text.
QString writtenHost(const QString& address)
{
    const QLatin1String prefix("https://");
    if (!address.startsWith(prefix))
        return {};
    QString authority = address.mid(prefix.size());
    const qsizetype end = authority.indexOf(QRegularExpression(QStringLiteral("[/?#]")));
    if (end >= 0)
        authority.truncate(end);
    QString host = authority.mid(authority.lastIndexOf(QLatin1Char('@')) + 1);
    if (host.startsWith(QLatin1Char('[')))
        return host.left(host.indexOf(QLatin1Char(']')) + 1);
    const qsizetype colon = host.lastIndexOf(QLatin1Char(':'));
    return colon >= 0 ? host.left(colon) : host;
}

// The release's host is the download domain or lies below it.
bool onDownloadDomain(const QString& host)
{
    const QString domain = Brand::infoString(QStringLiteral("MTGOUpdateDownloadDomain"));
    if (domain.isEmpty() || host.isEmpty())
        return false;
    return host == domain || host.endsWith(QLatin1Char('.') + domain);
}

// Fetches the feed: at most kFeedCap bytes of an HTTP 200 answer that is a
// JSON object, within the check's deadline. Every failure gives nothing.
QCoro::Task<std::optional<QJsonObject>> fetchFeed(QUrl url)
{
    QByteArray body;
    const common::TransferSink sink = [&body](const char* data, qint64 size) { body.append(data, size); };
    common::TransferOptions options;
    options.maxBytes = Updater::kFeedCap;
    options.idleTimeout = kFeedTimeout;
    options.totalTimeout = g_feedDeadline;
    options.tls = platform::tlsConfiguration();
    options.userAgent = QByteArrayLiteral("Corvelle/") + Brand::version().toUtf8();
    const common::TransferCallback noProgress;
    bool received = false;
    try {
        co_await common::transfer(url, sink, noProgress, options);
        received = true;
    } catch (const std::exception&) {
    }
    if (!received)
        co_return std::nullopt;
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        co_return std::nullopt;
    co_return document.object();
}

} // namespace

QString Updater::State::text() const
{
    switch (kind) {
    case Kind::idle: return QStringLiteral("idle");
    case Kind::downloading: return QStringLiteral("downloading(%1)").arg(progress);
    case Kind::installing: return QStringLiteral("installing");
    case Kind::failed: return QStringLiteral("failed(%1)").arg(message);
    }
    return QStringLiteral("idle");
}

Updater& Updater::shared()
{
    if (!g_updater)
        g_updater = new Updater();
    return *g_updater;
}

void Updater::setFeedDeadline(std::chrono::milliseconds deadline)
{
    g_feedDeadline = deadline.count() > 0 ? deadline : std::chrono::milliseconds(kFeedDeadline);
}

void Updater::resetForTests()
{
    delete g_updater;
    g_updater = nullptr;
}

Updater::Updater()
{
    const QVariant stored = userDefaults().value(kMinVersionKey);
    if (stored.typeId() == QMetaType::QString && !stored.toString().isEmpty())
        m_minVersion = stored.toString();
}

int Updater::compareVersions(const QString& a, const QString& b)
{
    qsizetype i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (isDigit(a[i]) && isDigit(b[j])) {
            // Compare the digit runs by value: skip leading zeros, then the
            // longer run is larger, else the first differing digit decides.
            while (i < a.size() && a[i] == QLatin1Char('0'))
                ++i;
            while (j < b.size() && b[j] == QLatin1Char('0'))
                ++j;
            qsizetype ei = i, ej = j;
            while (ei < a.size() && isDigit(a[ei]))
                ++ei;
            while (ej < b.size() && isDigit(b[ej]))
                ++ej;
            if (ei - i != ej - j)
                return ei - i < ej - j ? -1 : 1;
            for (; i < ei; ++i, ++j) {
                if (a[i] != b[j])
                    return a[i] < b[j] ? -1 : 1;
            }
            continue;
        }
        if (a[i] != b[j])
            return a[i].unicode() < b[j].unicode() ? -1 : 1;
        ++i;
        ++j;
    }
    const bool aLeft = i < a.size(), bLeft = j < b.size();
    return aLeft == bLeft ? 0 : (aLeft ? 1 : -1);
}

bool Updater::mustUpdate() const
{
    if (m_simulation == Simulation::required)
        return true;
    return m_minVersion && compareVersions(Brand::version(), *m_minVersion) < 0;
}

std::optional<QUrl> Updater::feedURL()
{
    const QString text = Brand::infoString(QStringLiteral("MTGOUpdateFeedURL"));
    if (text.isEmpty())
        return std::nullopt;
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.scheme().isEmpty() || url.host().isEmpty())
        return std::nullopt;
    return url;
}

std::optional<Updater::Release> Updater::verified(const QJsonObject& feed)
{
    const auto version = stringField(feed, QStringLiteral("version"));
    if (!version || !matchesWhole(kVersionPattern, *version))
        return std::nullopt;

    const auto urlText = stringField(feed, QStringLiteral("url"));
    if (!urlText)
        return std::nullopt;
    const QUrl url(*urlText, QUrl::StrictMode);
    // QUrl writes the scheme in lower case and normalises the host (case,
    // invisible characters, percent escapes, international names): the
    // feed's own text must be exact, and the host fetched must be the host
    // written.
    const QString host = writtenHost(*urlText);
    if (!url.isValid() || url.scheme() != QLatin1String("https") || !urlText->startsWith(QLatin1String("https:"))
        || host != url.host(QUrl::FullyEncoded) || !onDownloadDomain(host))
        return std::nullopt;

    const auto sha256 = stringField(feed, QStringLiteral("sha256"));
    if (!sha256 || !matchesWhole(QStringLiteral("[0-9a-f]{64}"), *sha256))
        return std::nullopt;

    // A JSON number; its fraction is dropped, and it is range-checked as a
    // finite double before it becomes an integer.
    const QJsonValue sizeValue = feed.value(QStringLiteral("size"));
    if (!sizeValue.isDouble())
        return std::nullopt;
    const double whole = std::trunc(sizeValue.toDouble());
    if (!std::isfinite(whole) || whole < kMinSize || whole > kMaxSize)
        return std::nullopt;
    const qint64 size = static_cast<qint64>(whole);

    const QByteArray message = (QLatin1String(feedtags::release) + *version + QLatin1Char('|') + *sha256 +
                                QLatin1Char('|') + QString::number(size))
                                   .toUtf8();
    if (!signedByFeedKey(feed, QStringLiteral("sig"), message))
        return std::nullopt;

    Release release;
    release.version = *version;
    release.url = url;
    release.sha256 = *sha256;
    release.size = size;
    release.notes = stringField(feed, QStringLiteral("notes"));
    return release;
}

std::optional<QString> Updater::verifiedMinimum(const QJsonObject& feed, const Release& release)
{
    const auto minimum = stringField(feed, QStringLiteral("min_version"));
    if (!minimum || !matchesWhole(kVersionPattern, *minimum))
        return std::nullopt;
    if (compareVersions(*minimum, release.version) > 0)
        return std::nullopt;
    const QByteArray message = (QLatin1String(feedtags::minimum) + release.version + QLatin1Char('|') + *minimum).toUtf8();
    if (!signedByFeedKey(feed, QStringLiteral("sig_min"), message))
        return std::nullopt;
    return minimum;
}

void Updater::start()
{
    if (m_started)
        return;
    m_started = true;
    checkInBackground(false);
    m_timer = Clock::get().every(kCheckEvery, [] { Updater::shared().checkInBackground(false); }, kCheckTolerance);
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        connect(app, &QGuiApplication::applicationStateChanged, this, [](Qt::ApplicationState state) {
            if (state == Qt::ApplicationActive)
                Updater::shared().checkInBackground(false);
        });
    }
    platform::watchSystemWake([] { Updater::shared().checkInBackground(false); });
}

void Updater::checkInBackground(bool force)
{
    check(force);   // a task that runs on by itself
}

void Updater::gameEnded()
{
    checkInBackground(false);
}

QCoro::Task<> Updater::check(bool force)
{
    if (!force && m_state.kind != State::Kind::idle && m_state.kind != State::Kind::failed)
        co_return;
    const std::optional<QUrl> url = feedURL();
    if (!url)
        co_return;
    const QDateTime now = Clock::get().now();
    if (!force && m_lastCheck.isValid() && m_lastCheck.secsTo(now) <= kUnforcedGapSeconds)
        co_return;
    m_lastCheck = now;
    QPointer<Updater> self(this);
    const std::optional<QJsonObject> feed = co_await fetchFeed(*url);
    if (!self || !feed)
        co_return;
    apply(*feed);
}

void Updater::apply(const QJsonObject& feed)
{
    const std::optional<Release> release = verified(feed);
    if (!release)
        return;   // a rejected feed changes nothing
    setMinVersion(verifiedMinimum(feed, *release));
    if (m_simulation == Simulation::none && compareVersions(release->version, Brand::version()) <= 0)
        return;
    if (m_available == release)
        return;
    m_available = release;
    Q_EMIT availableChanged();
    if (m_state.kind == State::Kind::failed)
        setState({});
    Analytics::shared().track(QStringLiteral("update_available"), {{QStringLiteral("version"), release->version}});
}

void Updater::setMinVersion(const std::optional<QString>& minimum)
{
    if (minimum == m_minVersion)
        return;
    const bool mustBefore = mustUpdate();
    m_minVersion = minimum;
    if (minimum)
        userDefaults().setValue(kMinVersionKey, *minimum);
    else
        userDefaults().remove(kMinVersionKey);
    Q_EMIT minVersionChanged();
    if (mustUpdate() != mustBefore)
        Q_EMIT mustUpdateChanged();
}

void Updater::setState(const State& state)
{
    if (state == m_state)
        return;
    m_state = state;
    Q_EMIT stateChanged();
}

static_assert(static_cast<int>(Updater::State::Kind::failed) == static_cast<int>(Updater::StateKind::failed));

void Updater::preview(std::optional<Release> available, const State& state, Simulation simulation)
{
    const bool mustBefore = mustUpdate();
    if (m_simulation != simulation) {
        m_simulation = simulation;
        Q_EMIT simulationChanged();
    }
    if (m_available != available) {
        m_available = std::move(available);
        Q_EMIT availableChanged();
    }
    setState(state);
    if (mustUpdate() != mustBefore)
        Q_EMIT mustUpdateChanged();
}

void Updater::startSimulation(Simulation simulation)
{
    simulate(simulation);   // a task that runs on by itself
}

QCoro::Task<> Updater::simulate(Simulation simulation)
{
    const bool mustBefore = mustUpdate();
    const bool changed = m_simulation != simulation;
    m_simulation = simulation;
    if (changed)
        Q_EMIT simulationChanged();
    if (simulation == Simulation::none && m_available) {
        m_available.reset();
        Q_EMIT availableChanged();
    }
    if (mustUpdate() != mustBefore)
        Q_EMIT mustUpdateChanged();
    co_await check(true);
}
