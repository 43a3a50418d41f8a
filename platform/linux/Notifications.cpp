#include "platform/Notifications.h"
#include "platform/linux/DesktopRecord.h"
#include "platform/TestSwitches.h"
#include "common/Files.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>

#include <mutex>

namespace platform {

namespace {

// Runs fn on the main thread after the current call has returned.
void answerLater(std::function<void()> fn)
{
    // Without an application object there is no event loop to run fn, so it is dropped and its
    // callback gets no answer.
    QCoreApplication* app = QCoreApplication::instance();
    if (!app)
        return;
    QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
}

// ---- org.freedesktop.Notifications ---------------------------------------

class Freedesktop final : public NotificationCenter {
public:
    void settings(std::function<void(NotificationSettings)> done) override
    {
        NotificationSettings s;
        s.status = NotificationAuthorization::authorized;
        s.alertStyle = 1;
        s.alertSetting = 2;
        s.notificationCenterSetting = 2;
        answerLater([done = std::move(done), s] { done(s); });
    }

    void requestAuthorization(std::function<void(bool, QString)> done) override
    {
        // Nobody is asked: the answer is yes, in line with the status settings() reports.
        answerLater([done = std::move(done)] { done(true, QString()); });
    }

    void add(const QString& identifier, const QString& title, const QString& body,
             std::function<void(QString)> done) override
    {
        // The identifier is not sent on, so adding the same one twice shows two notifications.
        Q_UNUSED(identifier);
        if (!sessionBusAvailable()) {
            answerLater([done = std::move(done)] { done(QStringLiteral("no session bus")); });
            return;
        }
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (!bus.isConnected()) {
            const QString why = bus.lastError().message();
            // The bus error may have no text, and passing that on would read as success, so a
            // fixed reason takes its place.
            answerLater([done = std::move(done), why] { done(why.isEmpty() ? QStringLiteral("no session bus") : why); });
            return;
        }
        // The body is plain text; a server that reads markup gets it escaped.
        QDBusMessage caps = QDBusMessage::createMethodCall(service(), path(), service(), QStringLiteral("GetCapabilities"));
        // Both watchers belong to the application and delete themselves when answered, so the
        // request does not depend on the caller's objects. After 5000 ms without an answer the
        // call finishes with an error, which still reaches done.
        auto* capsWatch = new QDBusPendingCallWatcher(bus.asyncCall(caps, 5000), QCoreApplication::instance());
        QObject::connect(capsWatch, &QDBusPendingCallWatcher::finished, capsWatch,
                         [bus, title, body, done = std::move(done)](QDBusPendingCallWatcher* w) mutable {
                             w->deleteLater();
                             QDBusPendingReply<QStringList> reply = *w;
                             if (reply.isError()) {
                                 done(reply.error().message());
                                 return;
                             }
                             const bool markup = reply.value().contains(QStringLiteral("body-markup"));
                             QDBusMessage notify = QDBusMessage::createMethodCall(service(), path(), service(),
                                                                                  QStringLiteral("Notify"));
                             // The order is Notify's own: application name, id to replace, icon,
                             // summary, body, actions, hints, timeout. The title serves as name
                             // and summary, 0 replaces nothing, and -1 leaves the display time to
                             // the server. The id must be a quint32 to match the unsigned type in
                             // the D-Bus signature.
                             notify << title << quint32(0) << QString() << title
                                    << (markup ? body.toHtmlEscaped() : body) << QStringList() << QVariantMap()
                                    << qint32(-1);
                             auto* sent = new QDBusPendingCallWatcher(bus.asyncCall(notify, 5000),
                                                                      QCoreApplication::instance());
                             // done was moved on to this handler, so it is called once: above when
                             // GetCapabilities fails, otherwise here.
                             QObject::connect(sent, &QDBusPendingCallWatcher::finished, sent,
                                              [done = std::move(done)](QDBusPendingCallWatcher* s) {
                                                  s->deleteLater();
                                                  QDBusPendingReply<quint32> r = *s;
                                                  done(r.isError() ? r.error().message() : QString());
                                              });
                         });
    }

private:
    static QString service() { return QStringLiteral("org.freedesktop.Notifications"); }
    static QString path() { return QStringLiteral("/org/freedesktop/Notifications"); }
};

// ---- the scripted stand-in --------------------------------------------------

class Scripted final : public NotificationCenter {
public:
    void settings(std::function<void(NotificationSettings)> done) override
    {
        const Script s = read();
        // Recorded before the silent check, so the log also shows calls that get no answer.
        record(QJsonObject{{QStringLiteral("op"), QStringLiteral("settings")}});
        if (s.silent)
            return;
        NotificationSettings out;
        // read() has clamped the status to 0 to 4 before this cast.
        out.status = static_cast<NotificationAuthorization>(s.status);
        out.alertStyle = s.alertStyle;
        out.alertSetting = s.alertSetting;
        out.notificationCenterSetting = s.centerSetting;
        answerLater([done = std::move(done), out] { done(out); });
    }

    void requestAuthorization(std::function<void(bool, QString)> done) override
    {
        const Script s = read();
        record(QJsonObject{{QStringLiteral("op"), QStringLiteral("request")}});
        if (s.silent)
            return;
        // The first answer is kept, as the system keeps it.
        if (s.status == 0)
            setStatus(s.grant ? 2 : 1);
        // s still holds the status from before setStatus(). With status 0 and grant true the file
        // now says 2 and the answer is true; the next request finds 2 and answers true whatever
        // grant says. 1 and 4 answer false.
        const bool granted = s.status == 0 ? s.grant : (s.status == 2 || s.status == 3);
        answerLater([done = std::move(done), granted, error = s.grantError] { done(granted, error); });
    }

    void add(const QString& identifier, const QString& title, const QString& body,
             std::function<void(QString)> done) override
    {
        const Script s = read();
        record(QJsonObject{{QStringLiteral("op"), QStringLiteral("add")},
                           {QStringLiteral("id"), identifier},
                           {QStringLiteral("title"), title},
                           {QStringLiteral("body"), body}});
        if (s.silent)
            return;
        answerLater([done = std::move(done), error = s.addError] { done(error); });
    }

private:
    struct Script {
        int status = 0;
        bool grant = false;
        QString grantError;
        QString addError;
        int alertStyle = 1;
        int alertSetting = 2;
        int centerSetting = 2;
        bool silent = false;
    };

    static QString path() { return switches::value(switches::notifyStandIn); }

    // A file that cannot be opened gives the defaults above. Unknown keys are skipped, and of a
    // repeated key the last one counts.
    Script read()
    {
        std::lock_guard lock(m_mutex);
        Script s;
        QFile f(path());
        if (!f.open(QIODevice::ReadOnly))
            return s;
        for (const QByteArray& line : f.read(64 * 1024).split('\n')) {
            // Only the first equals sign divides, so "addError=a=b" gives the text "a=b". Lines
            // without one are ignored.
            const qsizetype eq = line.indexOf('=');
            if (eq < 0)
                continue;
            const QByteArray key = line.left(eq).trimmed();
            const QString value = QString::fromUtf8(line.mid(eq + 1)).trimmed();
            // Text that is not a number becomes 0; "status=9" ends up as 4 through the clamp.
            const int number = value.toInt();
            if (key == "status") s.status = std::clamp(number, 0, 4);
            else if (key == "grant") s.grant = value == QLatin1String("true") || value == QLatin1String("1");
            else if (key == "grantError") s.grantError = value;
            else if (key == "addError") s.addError = value;
            else if (key == "alertStyle") s.alertStyle = number;
            else if (key == "alertSetting") s.alertSetting = number;
            else if (key == "centerSetting") s.centerSetting = number;
            else if (key == "silent") s.silent = value == QLatin1String("true") || value == QLatin1String("1");
        }
        return s;
    }

    void setStatus(int status)
    {
        std::lock_guard lock(m_mutex);
        QFile in(path());
        QByteArray text;
        if (in.open(QIODevice::ReadOnly))
            text = in.read(64 * 1024);
        QList<QByteArray> lines;
        // The old status goes and the other settings keep their order: "status=0", "grant=1"
        // becomes "grant=1", "status=2".
        for (const QByteArray& line : text.split('\n'))
            if (!line.trimmed().startsWith("status") && !line.isEmpty())
                lines.append(line);
        lines.append("status=" + QByteArray::number(status));
        common::writeAtomically(path(), lines.join('\n') + '\n');
    }

    void record(const QJsonObject& entry)
    {
        std::lock_guard lock(m_mutex);
        QFile f(path() + QStringLiteral(".log"));
        // Compact JSON escapes line breaks inside a title or body, so each call takes exactly one
        // line of the log.
        if (f.open(QIODevice::WriteOnly | QIODevice::Append))
            f.write(QJsonDocument(entry).toJson(QJsonDocument::Compact) + '\n');
    }

    // Guards the script and its log between threads. read(), setStatus() and record() each lock it
    // themselves and it is not recursive, so none of them may call another.
    std::mutex m_mutex;
};

} // namespace

NotificationCenter& NotificationCenter::current()
{
    // Both objects are made on the first call and last until the program exits, so the reference
    // may be kept. The switch is asked at each call, so a kept reference does not follow a later
    // change.
    static Freedesktop freedesktop;
    static Scripted scripted;
    if (!switches::value(switches::notifyStandIn).isEmpty())
        return scripted;
    return freedesktop;
}

} // namespace platform
