/*
 * Decides when to ask the player for a rating and carries the answer through to a sent review or
 * the review site. The engine reports starts and ends of games; gameEnded() checks the stored
 * counters and opens the sheet through show(). From there rate() picks the next step, and
 * sendReview() posts the text through upload(). Counters and the "done" mark live in the user
 * defaults and survive a restart, while the sheet's state lives in the shared object and is
 * announced by the single signal changed().
 */
#include "Updates/ReviewPrompt.h"

#include "Analytics.h"
#include "Brand.h"
#include "Engine/Engine.h"
#include "Localisation.h"
#include "Settings.h"
#include "Shell.h"
#include "Text.h"
#include "WebService.h"
#include "platform/Workspace.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QRegularExpression>

#include <cmath>

namespace {
ReviewPrompt* g_prompt = nullptr;
// Read when an upload starts, so a change does not affect a transfer already under way.
std::chrono::milliseconds g_timeout = std::chrono::seconds(30);
const QString kLaunches = QStringLiteral("reviewLaunches");
const QString kDone = QStringLiteral("reviewDone");
const QString kNextLaunch = QStringLiteral("reviewNextLaunch");
const QString kAsks = QStringLiteral("reviewAsks");

// An absent or unreadable counter reads 0.
int readInt(const QString& key)
{
    bool ok = false;
    const qlonglong v = userDefaults().value(key).toLongLong(&ok);
    if (!ok || v < 0)
        return 0;
    // The ceiling keeps the value inside an int and leaves room for the + 1 and + 5 that callers
    // add.
    return static_cast<int>(std::min<qlonglong>(v, 1'000'000'000));
}

bool readBool(const QString& key)
{
    return userDefaults().value(key, false).toBool();
}
} // namespace

ReviewPrompt& ReviewPrompt::shared()
{
    if (!g_prompt)
        g_prompt = new ReviewPrompt();
    return *g_prompt;
}

void ReviewPrompt::resetForTests()
{
    delete g_prompt;
    g_prompt = nullptr;
    g_timeout = std::chrono::seconds(30);
}

QString ReviewPrompt::stepName() const
{
    switch (m_step) {
    case Step::ask: return QStringLiteral("ask");
    case Step::happy: return QStringLiteral("happy");
    case Step::unhappy: return QStringLiteral("unhappy");
    }
    return QStringLiteral("ask");
}

QString ReviewPrompt::sendingName() const
{
    return m_sending.name();
}

// One signal serves all the properties, so each emission makes the view read them all again. The
// setters therefore stay silent when the value is unchanged, which also ends a two-way binding
// that writes back what it has just read.
void ReviewPrompt::setHover(int v)
{
    if (v == m_hover)
        return;
    m_hover = v;
    Q_EMIT changed();
}

void ReviewPrompt::setReviewText(const QString& v)
{
    if (v == m_reviewText)
        return;
    m_reviewText = v;
    Q_EMIT changed();
}

void ReviewPrompt::setReviewName(const QString& v)
{
    if (v == m_reviewName)
        return;
    m_reviewName = v;
    Q_EMIT changed();
}

void ReviewPrompt::setReviewPublish(bool v)
{
    if (v == m_reviewPublish)
        return;
    m_reviewPublish = v;
    Q_EMIT changed();
}

void ReviewPrompt::setSending(const Sending& v)
{
    if (v == m_sending)
        return;
    m_sending = v;
    Q_EMIT changed();
}

void ReviewPrompt::noteGameStarted()
{
    userDefaults().setValue(kLaunches, readInt(kLaunches) + 1);
}

// The ask needs a long enough session, enough total play time and enough launches. With the
// present limits that is a session of 600 s, 5 * 3600 = 18000 s played and 5 launches, and the
// launch count must also have reached the number stored by notNow(). The environment variable set
// to "1" skips all of these, even the "done" mark.
void ReviewPrompt::gameEnded(double sessionSeconds)
{
    if (qEnvironmentVariable("MTGO_REVIEW_PROMPT") == QLatin1String("1")) {
        show();
        return;
    }
    if (readBool(kDone))
        return;
    // A value that is not a number fails this test too.
    if (!(sessionSeconds >= minSessionSeconds))
        return;
    if (Engine::shared().playSeconds() < minPlayHours * 3600.0)
        return;
    const int launches = readInt(kLaunches);
    if (launches < minLaunches || launches < readInt(kNextLaunch))
        return;
    show();
}

void ReviewPrompt::show()
{
    m_step = Step::ask;
    m_stars = 0;
    m_hover = 0;
    // Must be cleared for each showing, or sheetDismissed() would take a sheet closed without an
    // answer as already dealt with and would not postpone.
    m_handled = false;
    m_shown = true;
    Q_EMIT changed();
    // Whole hours are reported, so 5.9 hours gives 5. The clamp comes before the cast because
    // converting a double outside the range of int is undefined.
    const double hours = std::trunc(Engine::shared().playSeconds() / 3600.0);
    Analytics::shared().track(QStringLiteral("review_prompt_shown"),
                              {{QStringLiteral("hours"), static_cast<int>(std::clamp(hours, 0.0, 1e9))},
                               {QStringLiteral("launches"), readInt(kLaunches)}});
}

// The first refusal postpones and the second ends the asking. Refused at launch 7, the prompt may
// return from launch 12; refused again then, asks becomes 2 and the "done" mark is stored.
void ReviewPrompt::notNow()
{
    m_handled = true;
    const int asks = readInt(kAsks) + 1;
    userDefaults().setValue(kAsks, asks);
    if (asks < 2)
        userDefaults().setValue(kNextLaunch, readInt(kLaunches) + 5);
    else
        userDefaults().setValue(kDone, true);
    Analytics::shared().track(QStringLiteral("review_later"), {{QStringLiteral("asks"), asks}});
    m_shown = false;
    Q_EMIT changed();
}

void ReviewPrompt::rate(int n)
{
    m_stars = n;
    // Stored as soon as a star is chosen, so a player who rates and then closes the sheet without
    // writing is not asked again.
    userDefaults().setValue(kDone, true);
    Analytics::shared().track(QStringLiteral("review_rated"), {{QStringLiteral("stars"), n}});
    m_step = n >= 4 ? Step::happy : Step::unhappy;
    // The unhappy step starts with a fresh sending state, without an error left by an earlier
    // attempt.
    if (n <= 3)
        m_sending = {};
    Q_EMIT changed();
}

// Corrects a rating already given. The same number does nothing, so no event is tracked for it;
// going from 2 to 5 tracks both numbers and moves to the happy step.
void ReviewPrompt::rerate(int n)
{
    if (n == m_stars)
        return;
    Analytics::shared().track(QStringLiteral("review_rerated"),
                              {{QStringLiteral("from"), m_stars}, {QStringLiteral("stars"), n}});
    m_stars = n;
    m_hover = 0;
    if (n >= 4)
        m_step = Step::happy;
    Q_EMIT changed();
}

void ReviewPrompt::sendReview()
{
    const QString text = m_reviewText.trimmed();
    if (text.isEmpty())
        return;
    // A second press while an upload is running must not post the review twice. The state is set
    // to sending before upload() starts, which makes this test work.
    if (m_sending.kind == Sending::Kind::sending)
        return;
    const std::optional<QUrl> endpoint = Brand::serviceEndpoint(QStringLiteral("review"));
    if (!endpoint) {
        setSending({Sending::Kind::failed, L(QStringLiteral("Sending is not available in this build."))});
        return;
    }
    setSending({Sending::Kind::sending, {}});
    const QJsonObject body{
        {QStringLiteral("id"), Analytics::shared().installID()},
        {QStringLiteral("stars"), m_stars},
        {QStringLiteral("text"), text::firstCharacters(text, maxTextCharacters)},
        {QStringLiteral("name"), text::firstCharacters(m_reviewName.trimmed(), maxNameCharacters)},
        {QStringLiteral("publish"), m_reviewPublish},
        {QStringLiteral("version"), Brand::version()},
        {QStringLiteral("lang"), QLocale::system().uiLanguages().value(0)},
    };
    upload(*endpoint, QJsonDocument(body).toJson(QJsonDocument::Compact));
}

// Takes its arguments by value because the coroutine outlives the call in sendReview(). After a
// failure the written text stays in place, so the user can try again; it is cleared only after
// status 200.
QCoro::Task<> ReviewPrompt::upload(QUrl endpoint, QByteArray body)
{
    // The object may be deleted while the request is under way, as resetForTests() does. The
    // guarded pointer then reads null and the coroutine ends without touching a member.
    QPointer<ReviewPrompt> self(this);
    const WebService::Answer answer = co_await WebService::postJson(endpoint, body, g_timeout);
    if (!self)
        co_return;
    if (!answer.status) {
        setSending({Sending::Kind::failed, L(QStringLiteral("No connection to the server. Check the internet and try again."))});
        co_return;
    }
    if (*answer.status != 200) {
        setSending({Sending::Kind::failed, L(QStringLiteral("Could not send. Try again in a minute."))});
        co_return;
    }
    // Assigned directly rather than through setSending(), so that one changed() below covers both
    // the new state and the emptied text.
    m_sending = {Sending::Kind::sent, {}};
    m_handled = true;
    Analytics::shared().track(QStringLiteral("review_sent"),
                              {{QStringLiteral("stars"), m_stars}, {QStringLiteral("publish"), m_reviewPublish}});
    m_reviewText.clear();
    Q_EMIT changed();
}

std::optional<QUrl> ReviewPrompt::trustpilot()
{
    // Both are build settings: a host name and a web domain, nothing else.
    static const QRegularExpression name(QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9.-]+")));
    const QString host = Brand::infoString(QStringLiteral("MTGOReviewHost")).trimmed();
    const QString domain = Brand::infoString(QStringLiteral("MTGOWebDomain")).trimmed();
    // The pattern needs at least one character, so a missing setting fails here as well. It also
    // keeps out slashes, colons and "@", which would change the meaning of the address put
    // together below.
    if (!name.match(host).hasMatch() || !name.match(domain).hasMatch())
        return std::nullopt;
    const QUrl url(QStringLiteral("https://") + host + QStringLiteral("/evaluate/") + domain, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty())
        return std::nullopt;
    return url;
}

void ReviewPrompt::setTimeoutForTests(std::chrono::milliseconds timeout)
{
    g_timeout = timeout;
}

void ReviewPrompt::never()
{
    m_handled = true;
    userDefaults().setValue(kDone, true);
    Analytics::shared().track(QStringLiteral("review_never"));
    m_shown = false;
    Q_EMIT changed();
}

void ReviewPrompt::openTrustpilot()
{
    m_handled = true;
    Analytics::shared().track(QStringLiteral("review_trustpilot"), {{QStringLiteral("stars"), m_stars}});
    if (const std::optional<QUrl> site = trustpilot())
        platform::openURL(*site);
    else
        Shell::log(QStringLiteral("review: this build names no review site"));
    // The sheet closes even when no site is configured; the log line is then the sole trace.
    m_shown = false;
    Q_EMIT changed();
}

void ReviewPrompt::close()
{
    m_handled = true;
    m_shown = false;
    Q_EMIT changed();
}

void ReviewPrompt::sheetDismissed()
{
    // Closed on the question without an answer: "not now". Decided before
    // anything changes, since the change reaches the view, which may call
    // here again.
    const bool postpone = !m_handled && m_step == Step::ask;
    // Set before notNow() emits changed(): a view that answers by calling here again finds the
    // sheet handled. Otherwise one dismissal would count as two refusals and end the asking for
    // good.
    m_handled = true;
    if (postpone) {
        notNow();
        return;
    }
    // The sheet is gone, however it went: a sheet the user closed on any
    // step is not shown any more (else the next prompt could not show it).
    if (m_shown) {
        m_shown = false;
        Q_EMIT changed();
    }
}

// Sets the look of the sheet alone: nothing is stored or tracked, and m_shown stays as it was.
void ReviewPrompt::preview(Step step, int stars)
{
    m_step = step;
    m_stars = stars;
    m_hover = stars;
    Q_EMIT changed();
}
