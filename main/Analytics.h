#pragma once
// Anonymous usage events, queued in memory and in "analytics-queue.json" and
// sent in batches to the makers' web service while the user allows it. The
// queue is discarded whenever usage sharing is turned off (the setting's
// change signal).

#include "Clock.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QVariant>
#include <QCoroTask>

#include <memory>

class QNetworkAccessManager;

// Event properties: String, Bool, Int or Double values.
using Props = QVariantMap;

class Analytics : public QObject {
    Q_OBJECT
public:
    static Analytics& shared();

    void start();
    void track(const QString& name, const Props& props = {});
    QCoro::Task<> flush(QPointer<CancelToken> cancel = {});
    void discardQueue();
    QString installID();

    // For tests and the quit path.
    int queued() const;
    bool sending() const;
    static void resetForTests();

    // The property cleaning rules (at most 20, texts cut to 100 characters,
    // decimals rounded to 2 places, other types left out).
    static QJsonObject cleanProps(const Props& props);

private:
    Analytics();
    bool enabled() const;
    void save();
    void dailySettingsSnapshot();
    // Reads the queue file once, on the first start, event or send: an
    // event recorded before the start joins the queue an earlier run left
    // instead of replacing it.
    void loadQueue();

    QJsonArray m_queue;
    bool m_queueLoaded = false;
    std::unique_ptr<RepeatingTimer> m_timer;
    bool m_sending = false;
    int m_maxQueued = 500;
    QString m_installID;
    // Counts discards: a batch in flight no longer heads a discarded queue.
    quint64 m_discards = 0;
    QNetworkAccessManager* m_network = nullptr;
};
