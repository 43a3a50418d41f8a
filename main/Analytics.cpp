/*
 * Records usage events and uploads them in order, oldest first. An event passes through property
 * cleaning into the queue, and the whole queue is written to disk after each change. A minute
 * timer, or a caller that is quitting, starts a send, which posts the head of the queue and
 * removes it only once the server has answered. Since a send waits for the network while other
 * code runs, a sending flag and a discard counter tell it what changed meanwhile.
 */
#include "Analytics.h"
#include "Render/RenderRun.h"

#include "Brand.h"
#include "Localisation.h"
#include "Watchers/MemoryWatch.h"
#include "Paths.h"
#include "Settings.h"
#include "Text.h"
#include "common/Files.h"

#include <QCoroNetworkReply>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSysInfo>
#include <QUuid>

#include <cmath>

namespace {

Analytics* g_shared = nullptr;

constexpr int kBatch = 50;
constexpr int kMaxProps = 20;
constexpr int kMaxText = 100;
constexpr int kTimeoutMs = 15000;

QString queuePath()
{
    return Paths::support() + QStringLiteral("/analytics-queue.json");
}

} // namespace

Analytics& Analytics::shared()
{
    if (!g_shared)
        g_shared = new Analytics;
    return *g_shared;
}

// Deleting the object also drops its settings connection and its timer; the next use of shared()
// builds a new one that reads the queue file again.
void Analytics::resetForTests()
{
    delete g_shared;
    g_shared = nullptr;
}

Analytics::Analytics()
{
    // Turning usage sharing off discards the queue, after the assignment has
    // returned; the value as it was assigned decides.
    Settings& settings = Settings::shared();
    connect(&settings, &Settings::shareUsageChanged, this, [this, &settings] {
        if (!settings.shareUsage())
            QMetaObject::invokeMethod(this, &Analytics::discardQueue, Qt::QueuedConnection);
    });
}

// Without a service address nothing is recorded either, so no queue builds up that could never be
// sent.
bool Analytics::enabled() const
{
    return Settings::shared().shareUsage() && Brand::serviceURL().has_value();
}

int Analytics::queued() const
{
    return static_cast<int>(m_queue.size());
}

bool Analytics::sending() const
{
    return m_sending;
}

QString Analytics::installID()
{
    if (m_installID.isEmpty()) {
        QSettings& d = userDefaults();
        const QVariant stored = d.value(QStringLiteral("analyticsID"));
        // A stored value of another type or an empty text counts as no ID and is replaced by a new
        // random one, saved at once so that later runs find the same.
        if (stored.metaType().id() == QMetaType::QString && !stored.toString().isEmpty()) {
            m_installID = stored.toString();
        } else {
            m_installID = QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
            d.setValue(QStringLiteral("analyticsID"), m_installID);
            d.sync();
        }
    }
    return m_installID;
}

QJsonObject Analytics::cleanProps(const Props& props)
{
    QJsonObject out;
    // Counts the entries looked at, not those kept, so a left-out value still uses a place. The
    // map is sorted by key: of 25 entries, the last five in key order are dropped.
    int looked = 0;
    for (auto it = props.constBegin(); it != props.constEnd() && looked < kMaxProps; ++it, ++looked) {
        const QVariant& v = it.value();
        switch (v.metaType().id()) {
        case QMetaType::QString:
            out.insert(it.key(), text::firstCharacters(v.toString(), kMaxText));
            break;
        case QMetaType::Bool:
            out.insert(it.key(), v.toBool());
            break;
        case QMetaType::Int:
        case QMetaType::Long:
        case QMetaType::LongLong:
        case QMetaType::Short:
            out.insert(it.key(), v.toLongLong());
            break;
        case QMetaType::UInt:
        case QMetaType::ULong:
        case QMetaType::UShort:
            out.insert(it.key(), static_cast<qint64>(v.toULongLong()));
            break;
        case QMetaType::Double:
        case QMetaType::Float: {
            // For example, 3.14159 becomes 314.159, rounds to 314 and is stored as 3.14; -0.126
            // becomes -12.6, rounds to -13 and is stored as -0.13.
            const double d = v.toDouble();
            // JSON has no NaN or infinity: such a value would spoil the whole
            // queue file and the upload, so it is left out.
            if (!std::isfinite(d))
                break;
            // Half away from zero; values this large have no fraction left.
            out.insert(it.key(), std::fabs(d) < 1e15 ? std::round(d * 100.0) / 100.0 : d);
            break;
        }
        default:
            break;   // dates, lists and the like are left out
        }
    }
    return out;
}

void Analytics::loadQueue()
{
    if (m_queueLoaded)
        return;
    // Set before reading, so a missing or damaged file is tried only once; the queue then starts
    // empty and the next save replaces the file.
    m_queueLoaded = true;
    QFile f(queuePath());
    if (f.open(QIODevice::ReadOnly)) {
        QJsonParseError error{};
        const QJsonDocument doc = QJsonDocument::fromJson(f.read(64 * 1024 * 1024), &error);
        if (error.error == QJsonParseError::NoError && doc.isArray()) {
            const QJsonArray array = doc.array();
            // One entry that is not an object rejects the whole array.
            const bool allObjects = std::all_of(array.begin(), array.end(), [](const QJsonValue& v) { return v.isObject(); });
            if (allObjects)
                m_queue = array;
        }
    }
}

void Analytics::start()
{
    loadQueue();

    m_timer = Clock::get().every(std::chrono::seconds(60), [] { Analytics::shared().flush(); });

    QSettings& d = userDefaults();
    // Must be read before the mark is set below. The mark is set even when track() records
    // nothing, so a later start is then not reported as the first.
    const bool first = !d.contains(QStringLiteral("analyticsStarted"));
    track(QStringLiteral("app_start"), {{QStringLiteral("first"), first}});
    d.setValue(QStringLiteral("analyticsStarted"), true);
    d.sync();

    dailySettingsSnapshot();
}

void Analytics::dailySettingsSnapshot()
{
    // Whole days since 1970 in UTC, so the day changes at midnight UTC: second 1000000 falls in
    // day 11.
    const qint64 day = Clock::get().now().toSecsSinceEpoch() / 86400;
    QSettings& d = userDefaults();
    bool ok = false;
    const qint64 stored = d.value(QStringLiteral("analyticsSettingsDay")).toLongLong(&ok);
    // Only an equal day skips the snapshot; a missing or unreadable value, or a clock set back,
    // lets it through.
    if (ok && stored == day)
        return;
    d.setValue(QStringLiteral("analyticsSettingsDay"), day);
    d.sync();

    const Settings& s = Settings::shared();
    const double total = MemoryWatch::memoryGB().first;
    // "unset" wins over the keep-on value, which says nothing until the user has chosen.
    const QString remoteMode = !s.remoteModeChosen() ? QStringLiteral("unset")
        : s.keepRemoteOn()                            ? QStringLiteral("always")
                                                      : QStringLiteral("game");
    track(QStringLiteral("settings"),
          {
              {QStringLiteral("display"), DisplayModes::rawValue(s.display())},
              {QStringLiteral("render"), RenderModes::rawValue(s.render())},
              {QStringLiteral("sound"), s.sound()},
              {QStringLiteral("auto_restart"), s.autoRestartOnFreeze()},
              {QStringLiteral("low_memory"), s.lowMemoryWarning()},
              {QStringLiteral("client_fixes"), s.allowClientFileFixes()},
              {QStringLiteral("show_launcher"), s.showLauncher()},
              {QStringLiteral("ram_gb"), std::isfinite(total) && total < 1e12 ? qint64(std::llround(total)) : qint64(0)},
              {QStringLiteral("remote"), s.protectedMode()},
              {QStringLiteral("remote_mode"), remoteMode},
          });
}

void Analytics::track(const QString& name, const Props& props)
{
    if (!enabled() || RenderRun::active())
        return;
    loadQueue();
    QJsonObject record;
    record.insert(QStringLiteral("t"), Clock::get().now().toSecsSinceEpoch());
    record.insert(QStringLiteral("name"), name);
    record.insert(QStringLiteral("props"), cleanProps(props));
    record.insert(QStringLiteral("v"), Brand::version());
    // Worked out once per process.
    static const QString os = text::firstCharacters(QSysInfo::prettyProductName(), 40);
    record.insert(QStringLiteral("os"), os);
    record.insert(QStringLiteral("arch"),
                  WineEngines::hostIsAppleSilicon() ? QStringLiteral("arm64") : QStringLiteral("x86_64"));
    record.insert(QStringLiteral("engine"), WineEngines::rawValue(Paths::engine()));
    record.insert(QStringLiteral("lang"), Localisation::language());
    m_queue.append(record);
    // The oldest events go first: with the limit of 500, the 501st pushes out the first.
    while (m_queue.size() > m_maxQueued)
        m_queue.removeFirst();
    save();
}

void Analytics::save()
{
    QDir().mkpath(Paths::support());
    common::writeAtomically(queuePath(), QJsonDocument(m_queue).toJson(QJsonDocument::Compact));
}

void Analytics::discardQueue()
{
    ++m_discards;
    // Marked as loaded so that old events cannot return from the file in this run, even if
    // removing it fails.
    m_queueLoaded = true;
    m_queue = QJsonArray();
    QFile::remove(queuePath());
}

QCoro::Task<> Analytics::flush(QPointer<CancelToken> cancel)
{
    // The flag keeps a second call during a send from posting the same batch twice.
    if (!enabled() || m_sending || RenderRun::active())
        co_return;
    loadQueue();
    if (m_queue.isEmpty())
        co_return;
    const std::optional<QUrl> events = Brand::serviceEndpoint(QStringLiteral("events"));
    if (!events)
        co_return;
    m_sending = true;
    // Becomes null if this object is deleted during the wait, and is checked before any member is
    // touched again.
    QPointer<Analytics> self(this);
    if (!m_network)
        m_network = new QNetworkAccessManager(this);

    for (;;) {
        if (cancel && cancel->isCancelled())
            break;
        // The batch is a copy and the queue keeps its events until the answer, so a failed send
        // loses nothing. A queue of 120 goes out as 50, 50 and 20.
        QJsonArray batch;
        for (qsizetype i = 0; i < m_queue.size() && i < kBatch; ++i)
            batch.append(m_queue.at(i));
        QNetworkRequest request(*events);
        request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
        request.setTransferTimeout(kTimeoutMs);
        const QByteArray body =
            QJsonDocument(QJsonObject{{QStringLiteral("id"), installID()}, {QStringLiteral("events"), batch}})
                .toJson(QJsonDocument::Compact);
        // Taken before the wait and compared after it, to notice a discard in between.
        const quint64 discards = m_discards;
        QNetworkReply* reply = m_network->post(request, body);
        QMetaObject::Connection abort;
        // An abort also finishes the reply, so the wait below ends promptly on cancellation.
        if (cancel)
            abort = connect(cancel.data(), &CancelToken::cancelled, reply, &QNetworkReply::abort);
        co_await reply;
        QObject::disconnect(abort);
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        const bool cancelled = cancel && cancel->isCancelled();
        reply->deleteLater();
        if (!self)
            co_return;
        // No answer (no network, time-out, abandoned): the batch stays.
        if (cancelled || !status.isValid())
            break;
        // A 204 or a 400 removes the batch; a 429 or a 500 leaves it for a later flush.
        const int code = status.toInt();
        if (!((code >= 200 && code <= 299) || code == 400))
            break;
        // The queue was discarded meanwhile: what it holds now was never sent.
        if (m_discards != discards)
            break;
        // Delivered, or refused as malformed: either way it is not sent again.
        const qsizetype k = std::min<qsizetype>(batch.size(), m_queue.size());
        for (qsizetype i = 0; i < k; ++i)
            m_queue.removeFirst();
        // Saved after each batch, so a process that ends before the next one does not send this
        // one again.
        save();
        if (m_queue.isEmpty())
            break;
    }
    // Reached by every break above, so a failed send does not block the next flush.
    m_sending = false;
}
