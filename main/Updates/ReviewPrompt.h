#pragma once
// The review prompt's model: counts game launches, decides after a session
// whether to ask for a rating, and holds the sheet's state.

#include "WebService.h"

#include <QObject>
#include <QString>
#include <QUrl>
#include <QCoroTask>

#include <chrono>
#include <optional>

class ReviewPrompt : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool shown READ shown NOTIFY changed)
    Q_PROPERTY(QString step READ stepName NOTIFY changed)
    Q_PROPERTY(int hover READ hover WRITE setHover NOTIFY changed)
    Q_PROPERTY(int stars READ stars NOTIFY changed)
    Q_PROPERTY(QString reviewText READ reviewText WRITE setReviewText NOTIFY changed)
    Q_PROPERTY(QString reviewName READ reviewName WRITE setReviewName NOTIFY changed)
    Q_PROPERTY(bool reviewPublish READ reviewPublish WRITE setReviewPublish NOTIFY changed)
    Q_PROPERTY(QString sending READ sendingName NOTIFY changed)
    Q_PROPERTY(QString sendingMessage READ sendingMessage NOTIFY changed)
public:
    enum class Step { ask, happy, unhappy };
    using Sending = WebService::SendState;

    static constexpr double minPlayHours = 5.0;
    static constexpr int minLaunches = 5;
    static constexpr double minSessionSeconds = 600.0;
    static constexpr int maxTextCharacters = 3000;
    static constexpr int maxNameCharacters = 60;
    // The review site's evaluation page: "https://" + the build setting
    // MTGOReviewHost + "/evaluate/" + the build setting MTGOWebDomain; none
    // when either is missing or not a plain host name.
    static std::optional<QUrl> trustpilot();

    static ReviewPrompt& shared();

    // From the engine.
    void noteGameStarted();
    void gameEnded(double sessionSeconds);

    // From the sheet.
    Q_INVOKABLE void rate(int n);
    Q_INVOKABLE void rerate(int n);
    Q_INVOKABLE void sendReview();
    Q_INVOKABLE void notNow();
    Q_INVOKABLE void never();
    Q_INVOKABLE void openTrustpilot();
    Q_INVOKABLE void close();
    Q_INVOKABLE void sheetDismissed();

    // The screenshot renderer.
    void preview(Step step, int stars);

    bool shown() const { return m_shown; }
    Step step() const { return m_step; }
    QString stepName() const;
    int hover() const { return m_hover; }
    void setHover(int v);
    int stars() const { return m_stars; }
    QString reviewText() const { return m_reviewText; }
    void setReviewText(const QString& v);
    QString reviewName() const { return m_reviewName; }
    void setReviewName(const QString& v);
    bool reviewPublish() const { return m_reviewPublish; }
    void setReviewPublish(bool v);
    const Sending& sending() const { return m_sending; }
    void setSending(const Sending& v);
    QString sendingName() const;
    QString sendingMessage() const { return m_sending.message; }
    bool handled() const { return m_handled; }

    // Tests: a shorter transfer time-out (nothing moving for this long
    // fails the upload); the default is 30 s.
    static void setTimeoutForTests(std::chrono::milliseconds timeout);
    static void resetForTests();

Q_SIGNALS:
    void changed();

private:
    ReviewPrompt() = default;
    void show();
    QCoro::Task<> upload(QUrl endpoint, QByteArray body);

    bool m_shown = false;
    Step m_step = Step::ask;
    int m_hover = 0;
    int m_stars = 0;
    QString m_reviewText;
    QString m_reviewName;
    bool m_reviewPublish = false;
    Sending m_sending;
    bool m_handled = false;
};
