#pragma once
// The Remote Play controller: starts and stops the outside streaming helper
// and holds the state the Remote Play views show. The helper itself is not
// driven yet: a start leaves the note that explains it and starts nothing.

#include <QObject>
#include <QString>
#include <QCoroTask>

#include <functional>
#include <optional>

class RemoteHelper : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool running READ running NOTIFY changed)
    Q_PROPERTY(QString pairNumber READ pairNumberText NOTIFY changed)
    Q_PROPERTY(bool approved READ approved NOTIFY changed)
    Q_PROPERTY(bool ipadConnected READ ipadConnected NOTIFY changed)
    Q_PROPERTY(QString note READ noteText NOTIFY changed)
    Q_PROPERTY(bool needsScreenAccess READ needsScreenAccess NOTIFY changed)
    Q_PROPERTY(bool showAccessIntro READ showAccessIntro NOTIFY changed)
    Q_PROPERTY(bool approvedBefore READ approvedBefore NOTIFY changed)
public:
    static RemoteHelper& shared();

    // The "remoteApproved" user setting: this computer was approved for
    // Remote Play at some time.
    bool approvedBefore() const;

    QCoro::Task<> start(bool byPlayer);
    void stop(const std::optional<QString>& why = std::nullopt);
    bool showOnMac();
    // Requests screen-capture access, then asks for the on-screen windows;
    // done gets "windows=<count>" or "error=<domain> <code>", on a worker
    // thread.
    static void askScreenAccess(std::function<void(const QString&)> done = {});
    void preview(bool running, const std::optional<QString>& pair, bool needsAccess, bool approved, bool ipad);

    bool running() const { return m_running; }
    std::optional<QString> pairNumber() const { return m_pairNumber; }
    QString pairNumberText() const { return m_pairNumber.value_or(QString()); }
    bool approved() const { return m_approved; }
    bool ipadConnected() const { return m_ipadConnected; }
    std::optional<QString> note() const { return m_note; }
    QString noteText() const { return m_note.value_or(QString()); }
    bool needsScreenAccess() const { return m_needsScreenAccess; }
    bool showAccessIntro() const { return m_showAccessIntro; }

    // The files the helper shares with the launcher.
    static QString ticketFile();        // <support>/.remote-ticket
    static QString stopReasonFile();    // <support>/remote/stop-reason

    static void resetForTests();

Q_SIGNALS:
    void changed();

private:
    RemoteHelper() = default;
    void setRunning(bool on);

    bool m_running = false;
    std::optional<QString> m_pairNumber;
    bool m_approved = false;
    bool m_ipadConnected = false;
    std::optional<QString> m_note;
    bool m_needsScreenAccess = false;
    bool m_showAccessIntro = false;
    bool m_accessAsked = false;
};
