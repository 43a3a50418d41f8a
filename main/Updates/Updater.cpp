#include "Updates/Updater.h"

#include "Brand.h"
#include "Settings.h"
#include "Shell.h"

#include <QGuiApplication>

namespace {
Updater* g_updater = nullptr;
const QString kMinVersionKey = QStringLiteral("requiredMinVersion");
constexpr auto kCheckEvery = std::chrono::seconds(3600);
constexpr auto kCheckTolerance = std::chrono::seconds(300);
constexpr qint64 kUnforcedGapSeconds = 600;

bool isDigit(QChar c)
{
    return c >= QLatin1Char('0') && c <= QLatin1Char('9');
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
    if (!feedURL())
        co_return;
    const QDateTime now = Clock::get().now();
    if (!force && m_lastCheck.isValid() && m_lastCheck.secsTo(now) <= kUnforcedGapSeconds)
        co_return;
    m_lastCheck = now;
    Shell::log(QStringLiteral("update: reading the update feed is not built yet"));
}

QCoro::Task<> Updater::simulate(Simulation simulation)
{
    const bool mustBefore = mustUpdate();
    m_simulation = simulation;
    if (simulation == Simulation::none && m_available) {
        m_available.reset();
        Q_EMIT availableChanged();
    }
    if (mustUpdate() != mustBefore)
        Q_EMIT mustUpdateChanged();
    co_await check(true);
}

void Updater::install()
{
    if (!m_available)
        return;
    Shell::log(QStringLiteral("update: installing a release is not built yet"));
}
