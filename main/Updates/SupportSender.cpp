/*
 * Sends a support report, made of a message, a reply address, facts about the machine and a zip
 * from the engine, to the service as JSON. send() checks the input and starts report(), which
 * awaits the archive, then the upload. A report of the user's own drives m_state, which the form
 * shows; one of another origin leaves the form alone and writes its outcome to the log. Two flags
 * say where the form is open, and both places share one draft.
 */
#include "Updates/SupportSender.h"

#include "Analytics.h"
#include "Brand.h"
#include "Engine/Engine.h"
#include "Engine/SupportReport.h"
#include "Localisation.h"
#include "Paths.h"
#include "Settings.h"
#include "Shell.h"
#include "Text.h"
#include "WebService.h"
#include "common/Threads.h"
#include "platform/Hardware.h"
#include "platform/SystemInfo.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QRegularExpression>

#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

SupportSender* g_sender = nullptr;
std::chrono::milliseconds g_timeout = std::chrono::seconds(120);
const QString kEmailKey = QStringLiteral("supportEmail");

// The machine's model, asked once.
const QString& macModel()
{
    // A function-local static is initialised on the first call, so later reports reuse the answer.
    static const QString model = platform::hardwareDescription().model;
    return model;
}

// A text that ends by naming the support address: the sentence with "%@"
// when the build has one, else the same advice without it.
QString naming(const char* withAddress, const char* withoutAddress)
{
    if (const std::optional<QString> address = Brand::supportEmail())
        return L(QString::fromUtf8(withAddress), {*address});
    return L(QString::fromUtf8(withoutAddress));
}

QString noConnectionText()
{
    return naming("No connection to the server. Check the internet and try again, or save the report to Downloads "
                  "and e-mail it to %@.",
                  "No connection to the server. Check the internet and try again, or save the report to Downloads.");
}

QString rateLimitedText()
{
    return naming("Too many reports today. Save the report to Downloads and e-mail it to %@.",
                  "Too many reports today. Save the report to Downloads and try again tomorrow.");
}

QString notSentText()
{
    return naming("Could not send the report. Try again in a minute, or save it to Downloads and e-mail it to %@.",
                  "Could not send the report. Try again in a minute.");
}

// The zip's bytes when it is a regular file of at most maxZipBytes, looked
// at before it is read; none otherwise.
std::optional<QByteArray> readZip(const QString& path)
{
    // O_NOFOLLOW refuses a symbolic link in the last part of the path.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    struct stat st {};
    std::optional<QByteArray> bytes;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= SupportSender::maxZipBytes) {
        QFile file;
        if (file.open(fd, QIODevice::ReadOnly, QFile::DontCloseHandle)) {
            // Asks for one byte over the limit, so a file that grew after the size check shows
            // itself: data.size() then exceeds maxZipBytes and the result stays empty.
            // DontCloseHandle leaves the descriptor to the close() below, which runs on all the
            // paths from here.
            QByteArray data = file.read(SupportSender::maxZipBytes + 1);
            if (file.error() == QFileDevice::NoError && data.size() <= SupportSender::maxZipBytes)
                bytes = std::move(data);
        }
    }
    ::close(fd);
    return bytes;
}

void logDevice(const QString& what)
{
    Shell::log(QStringLiteral("support: device report ") + what);
}

} // namespace

SupportSender& SupportSender::shared()
{
    if (!g_sender)
        g_sender = new SupportSender();
    return *g_sender;
}

void SupportSender::resetForTests()
{
    // A report still under way finds its guarded pointer null after the next wait and stops there.
    delete g_sender;
    g_sender = nullptr;
    g_timeout = std::chrono::seconds(120);
}

void SupportSender::setTimeoutForTests(std::chrono::milliseconds timeout)
{
    g_timeout = timeout;
}

// The setters go through here, so changed() is emitted only for a real change and a binding that
// writes back the same value does not loop.
template <typename T>
void SupportSender::assign(T& field, const T& value)
{
    if (value == field)
        return;
    field = value;
    Q_EMIT changed();
}

void SupportSender::setState(const Phase& v)
{
    assign(m_state, v);
}

void SupportSender::setShown(bool v)
{
    assign(m_shown, v);
}

void SupportSender::setShownFromRemote(bool v)
{
    assign(m_shownFromRemote, v);
}

void SupportSender::setMessage(const QString& v)
{
    assign(m_message, v);
}

void SupportSender::setEmail(const QString& v)
{
    assign(m_email, v);
}

// The same conditions that send() tests for the user, offered to the form so that its button can
// follow them. Both trim first, so a message of spaces counts as empty.
bool SupportSender::canSend() const
{
    return validEmail(m_email.trimmed()) && !m_message.trimmed().isEmpty() && !m_state.is(Phase::Kind::sending);
}

// The address last used for a report comes first; the engine's account address is the fallback
// when none is stored or the stored one is empty.
QString SupportSender::savedEmail()
{
    const QVariant stored = userDefaults().value(kEmailKey);
    if (stored.isValid() && !stored.toString().isEmpty())
        return stored.toString();
    return Engine::shared().accountEmail();
}

// Checks the shape only: one "@", no spaces, and a dot with text on both sides in the domain.
// Commas, semicolons and angle brackets are refused, so a list of addresses or a name with an
// address does not pass.
bool SupportSender::validEmail(const QString& text)
{
    // Anchored as a whole: a plain "$" would let a trailing line feed pass.
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral(R"([^\s@<>,;"]+@[^\s@<>,;"]+\.[^\s@<>,;"]+)")),
        QRegularExpression::UseUnicodePropertiesOption);
    return pattern.match(text).hasMatch();
}

// Starts a new draft only after a report was sent. After a failure, or while one is being sent,
// message and state stay, so reopening the form loses nothing. It changes fields without a signal;
// the callers emit changed() once when they have finished.
void SupportSender::prepare()
{
    if (m_state.is(Phase::Kind::sent)) {
        m_message.clear();
        m_state = {};
    }
    if (m_email.isEmpty())
        m_email = savedEmail();
}

void SupportSender::open()
{
    prepare();
    m_shown = true;
    Q_EMIT changed();
}

void SupportSender::openForRemote()
{
    prepare();
    // The prefix is put in only when there is no draft, so text already written is kept.
    if (m_message.isEmpty())
        m_message = QStringLiteral("Remote Play: ");
    m_shownFromRemote = true;
    Q_EMIT changed();
}

// True means that the report was started, not that it arrived; the outcome comes later through the
// state or the log. False means that nothing was started, and for the user the state tells the
// reason only when the service address is missing.
bool SupportSender::send(const QString& email, const QString& message, Origin origin)
{
    const bool user = origin == Origin::user;
    // One report of the user's at a time; the form's Send is disabled then.
    if (user && m_state.is(Phase::Kind::sending))
        return false;
    const QString address = email.trimmed();
    const QString text = message.trimmed();
    if (!validEmail(address) || text.isEmpty()) {
        if (!user)
            logDevice(QStringLiteral("not sent: no valid reply address or an empty text"));
        return false;
    }
    const std::optional<QUrl> endpoint = Brand::serviceEndpoint(QStringLiteral("support"));
    if (!endpoint) {
        if (user)
            setState({Phase::Kind::failed, L(QStringLiteral("Sending is not available in this build."))});
        else
            logDevice(QStringLiteral("not sent: this build has no service address"));
        return false;
    }
    // Only an address the user typed is remembered; a report of another origin must not replace
    // it.
    if (user)
        userDefaults().setValue(kEmailKey, address);
    Analytics::shared().track(QStringLiteral("support_sent"));
    // Must come before report(), since this state is what turns away a second Send.
    if (user)
        setState({Phase::Kind::sending, {}});
    report(address, text, *endpoint, origin);
    return true;
}

// The parameters are copies because the coroutine goes on after send() has returned. A missing or
// unreadable archive does not stop the report: it goes out without the "zip" field.
QCoro::Task<> SupportSender::report(QString email, QString text, QUrl endpoint, Origin origin)
{
    QPointer<SupportSender> self(this);
    const std::optional<QString> zip = co_await Engine::shared().makeSupportZip(supportreport::kSenderCap);
    std::optional<QByteArray> zipBytes;
    if (zip) {
        // Off the main thread: removing a large archive may take a while.
        const QString path = *zip;
        // Captures the path by value and uses no member, because it runs on another thread and the
        // sender may be gone by then. The archive is discarded even when reading it failed.
        const auto take = [path] {
            std::optional<QByteArray> bytes = readZip(path);
            supportreport::discardArchive(path);
            return bytes;
        };
        zipBytes = co_await common::inThreadPool(take);
    }
    // Tested only after the archive has been dealt with, so a sender deleted meanwhile leaves no
    // archive behind.
    if (!self)
        co_return;

    QJsonObject body{
        {QStringLiteral("id"), Analytics::shared().installID()},
        {QStringLiteral("email"), email},
        {QStringLiteral("message"), text::firstCharacters(text, maxMessageCharacters)},
        {QStringLiteral("version"), Brand::version()},
        {QStringLiteral("os"), platform::operatingSystemVersionString()},
        {QStringLiteral("mac"), macModel()},
        {QStringLiteral("engine"), WineEngines::rawValue(Paths::engine())},
        {QStringLiteral("lang"), QLocale::system().uiLanguages().value(0)},
    };
    if (zipBytes)
        body.insert(QStringLiteral("zip"), QString::fromLatin1(zipBytes->toBase64()));
    const QByteArray json = QJsonDocument(body).toJson(QJsonDocument::Compact);
    const WebService::Answer answer = co_await WebService::postJson(endpoint, json, g_timeout);
    if (!self)
        co_return;

    // Starts as sent and is replaced on failure. No status means that no answer came; a status
    // other than 200 is a refusal, and the error name in the body, not the number, chooses between
    // the daily-limit text and the general one.
    Phase outcome{Phase::Kind::sent, {}};
    if (!answer.status)
        outcome = {Phase::Kind::failed, noConnectionText()};
    else if (*answer.status != 200)
        outcome = {Phase::Kind::failed, WebService::errorIs(answer.body, QStringLiteral("rate_limited"))
                                            ? rateLimitedText()
                                            : notSentText()};
    // The user's outcome goes to the form and ends here; what follows only writes to the log, so a
    // report of another origin cannot overwrite what the form shows.
    if (origin == Origin::user) {
        setState(outcome);
        co_return;
    }
    if (outcome.is(Phase::Kind::sent))
        logDevice(QStringLiteral("sent"));
    else if (answer.status)
        logDevice(QStringLiteral("not sent: the service answered ") + QString::number(*answer.status));
    else
        logDevice(QStringLiteral("not sent: no answer from the service"));
}
