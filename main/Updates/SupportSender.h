#pragma once
// The support form's model: the typed text and reply address, where the
// user's last report stands, and the sending of a report (the text, a few
// facts about the machine and the launcher, and the logs as a zip) to the
// makers' web service. Remote Play's device problem reports go out through
// it too, without the form: they never change the form's state, its flags
// or the remembered reply address, and their outcome is a log line.

#include "WebService.h"

#include <QObject>
#include <QString>
#include <QUrl>
#include <QCoroTask>

#include <chrono>

class SupportSender : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString state READ stateName NOTIFY changed)
    Q_PROPERTY(QString failure READ failureText NOTIFY changed)
    Q_PROPERTY(bool shown READ shown WRITE setShown NOTIFY changed)
    Q_PROPERTY(bool shownFromRemote READ shownFromRemote WRITE setShownFromRemote NOTIFY changed)
    Q_PROPERTY(QString message READ message WRITE setMessage NOTIFY changed)
    Q_PROPERTY(QString email READ email WRITE setEmail NOTIFY changed)
    Q_PROPERTY(bool canSend READ canSend NOTIFY changed)
public:
    // Where the user's last report stands.
    using Phase = WebService::SendState;
    // Who a report comes from: the user's form, or a Remote Play device.
    enum class Origin { user, device };

    // The zip is left out of a report above this size.
    static constexpr qint64 maxZipBytes = 8'500'000;
    static constexpr int maxMessageCharacters = 5000;

    static SupportSender& shared();

    // Prepares and shows the form from the maintenance panel or the Remote
    // Play card.
    Q_INVOKABLE void open();
    Q_INVOKABLE void openForRemote();

    // The remembered reply address, else the account's address (may be
    // empty).
    static QString savedEmail();
    // A whole-text match of something@something.something without blanks
    // (Unicode ones too), a second at sign, < > , ; or ".
    static bool validEmail(const QString& text);

    // Validates, remembers the address (user reports) and starts the
    // report; returns whether a request was started. A user report while
    // one is in flight starts nothing.
    bool send(const QString& email, const QString& message, Origin origin = Origin::user);
    // The form's Send: the typed address and text.
    Q_INVOKABLE bool sendForm() { return send(m_email, m_message, Origin::user); }

    const Phase& state() const { return m_state; }
    QString stateName() const { return m_state.name(); }
    QString failureText() const { return m_state.message; }
    bool shown() const { return m_shown; }
    void setShown(bool v);
    bool shownFromRemote() const { return m_shownFromRemote; }
    void setShownFromRemote(bool v);
    QString message() const { return m_message; }
    void setMessage(const QString& v);
    QString email() const { return m_email; }
    void setEmail(const QString& v);
    bool canSend() const;

    // Tests: a shorter transfer time-out (nothing moving for this long
    // fails a request); the default is 120 s.
    static void setTimeoutForTests(std::chrono::milliseconds timeout);
    static void resetForTests();

Q_SIGNALS:
    void changed();

private:
    SupportSender() = default;
    // Sets a published field; changed() when its value is new.
    template <typename T>
    void assign(T& field, const T& value);
    void setState(const Phase& v);
    void prepare();
    QCoro::Task<> report(QString email, QString text, QUrl endpoint, Origin origin);

    Phase m_state;
    bool m_shown = false;
    bool m_shownFromRemote = false;
    QString m_message;
    QString m_email;
};
