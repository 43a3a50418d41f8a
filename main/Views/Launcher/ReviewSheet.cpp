/*
 * Turns the review prompt's step and upload state into what the sheet shows, and hands the sheet's
 * input back to the prompt. The free functions decide from their arguments alone; the shared
 * object feeds them from ReviewPrompt and Engine and keeps no copy of the data. Input changes the
 * prompt, whose change signal is passed on as this object's own, and the views then read the
 * values again.
 */
#include "Views/Launcher/ReviewSheet.h"

#include "Brand.h"
#include "Engine/Engine.h"
#include "Localisation.h"
#include "Views/Settings/SupportForm.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace reviewsheet {

// The upload state counts only on the unhappy step: there, sent gives thanks, while sending and
// failed both stay on the form, so the written review remains in view for another try.
Page page(ReviewPrompt::Step step, ReviewPrompt::Sending::Kind sending)
{
    switch (step) {
    case ReviewPrompt::Step::ask: return Page::ask;
    case ReviewPrompt::Step::happy: return Page::happy;
    case ReviewPrompt::Step::unhappy: break;
    }
    return sending == ReviewPrompt::Sending::Kind::sent ? Page::thanks : Page::form;
}

QString pageName(Page page)
{
    switch (page) {
    case Page::ask: return QStringLiteral("ask");
    case Page::happy: return QStringLiteral("happy");
    case Page::form: return QStringLiteral("form");
    case Page::thanks: return QStringLiteral("thanks");
    }
    return {};
}

// Escape answers the question with "not now" rather than a plain close. On the thanks page it does
// nothing; Return closes that one.
Action escapeAction(Page page)
{
    switch (page) {
    case Page::ask: return Action::notNow;
    case Page::happy:
    case Page::form: return Action::close;
    case Page::thanks: return Action::none;
    }
    return Action::none;
}

Action returnAction(Page page)
{
    switch (page) {
    case Page::ask: return Action::none;
    case Page::happy: return Action::openTrustpilot;
    case Page::form: return Action::send;
    case Page::thanks: return Action::close;
    }
    return Action::none;
}

QString actionName(Action action)
{
    switch (action) {
    case Action::none: return QStringLiteral("none");
    case Action::notNow: return QStringLiteral("notNow");
    case Action::close: return QStringLiteral("close");
    case Action::openTrustpilot: return QStringLiteral("openTrustpilot");
    case Action::send: return QStringLiteral("send");
    }
    return {};
}

int litStars(Page page, int hover, int stars)
{
    // On the form with a rating of 2, hovering star 4 lights 4, hovering star 1 still lights 2,
    // and leaving the stars (hover 0) goes back to 2.
    const int n = page == Page::ask ? hover : std::max(hover, stars);
    return std::clamp(n, 0, 5);
}

std::optional<int> wholeHours(double seconds)
{
    // Must come first: a NaN fails every comparison, so it would pass the upper limit below and
    // reach the cast.
    if (!std::isfinite(seconds) || seconds < 0)
        return std::nullopt;
    const double hours = std::trunc(seconds / 3600.0);
    // Compared as doubles before the cast, because converting a double outside the int range is
    // undefined. An ordinary 7199 seconds is cut to 1 hour.
    if (hours >= static_cast<double>(std::numeric_limits<int>::max()))
        return std::numeric_limits<int>::max();
    return static_cast<int>(hours);
}

} // namespace reviewsheet

namespace {
ReviewSheet* g_sheet = nullptr;
}

ReviewSheet& ReviewSheet::shared()
{
    if (!g_sheet)
        g_sheet = new ReviewSheet();
    return *g_sheet;
}

void ReviewSheet::resetForTests()
{
    // Deleting the object also ends its connections; references taken from shared() before this
    // are dangling afterwards.
    delete g_sheet;
    g_sheet = nullptr;
}

ReviewSheet::ReviewSheet()
{
    connect(&ReviewPrompt::shared(), &ReviewPrompt::changed, this, &ReviewSheet::changed);
    // The play time feeds playTimeText(), so it has to raise the same signal as the prompt.
    connect(&Engine::shared(), &Engine::playSecondsChanged, this, &ReviewSheet::changed);
}

reviewsheet::Page ReviewSheet::page() const
{
    const ReviewPrompt& prompt = ReviewPrompt::shared();
    return reviewsheet::page(prompt.step(), prompt.sending().kind);
}

int ReviewSheet::litStars() const
{
    const ReviewPrompt& prompt = ReviewPrompt::shared();
    return reviewsheet::litStars(page(), prompt.hover(), prompt.stars());
}

QString ReviewSheet::heading() const
{
    return L(QStringLiteral("How do you like %@?"), {Brand::name()});
}

QString ReviewSheet::playTimeText() const
{
    const std::optional<int> hours = reviewsheet::wholeHours(Engine::shared().playSeconds());
    if (!hours)
        return {};
    return L(QStringLiteral("You've played %d hours of MTGO with it. Your answer helps make it better."), {*hours});
}

QString ReviewSheet::sendTitle() const
{
    return ReviewPrompt::shared().sending().is(ReviewPrompt::Sending::Kind::sending) ? L(QStringLiteral("Sending…"))
                                                                                       : L(QStringLiteral("Send"));
}

bool ReviewSheet::sendEnabled() const
{
    return !ReviewPrompt::shared().sending().is(ReviewPrompt::Sending::Kind::sending);
}

bool ReviewSheet::failureShown() const
{
    return ReviewPrompt::shared().sending().is(ReviewPrompt::Sending::Kind::failed);
}

QUrl ReviewSheet::appIcon() const
{
    return QUrl::fromLocalFile(Brand::iconFile());
}

void ReviewSheet::hoverEnter(int i)
{
    ReviewPrompt::shared().setHover(i);
}

void ReviewSheet::hoverLeave(int i)
{
    // When the pointer moves from star 3 to star 4, entering 4 may be reported before leaving 3.
    // The late leave then finds hover at 4 and must not clear it.
    if (ReviewPrompt::shared().hover() == i)
        ReviewPrompt::shared().setHover(0);
}

void ReviewSheet::pressStar(int i)
{
    // Hover uses 0 for "no star", so 0 is not a rating either.
    if (i < 1 || i > 5)
        return;
    switch (page()) {
    case reviewsheet::Page::ask: ReviewPrompt::shared().rate(i); break;
    case reviewsheet::Page::form: ReviewPrompt::shared().rerate(i); break;
    default: break;
    }
}

void ReviewSheet::typeReview(const QString& text)
{
    ReviewPrompt::shared().setReviewText(supportform::cutField(text, ReviewPrompt::maxTextCharacters));
}

void ReviewSheet::typeName(const QString& text)
{
    ReviewPrompt::shared().setReviewName(supportform::cutField(text, ReviewPrompt::maxNameCharacters));
}

int ReviewSheet::pasteReview(int start, int end, bool selection)
{
    const int limit = ReviewPrompt::maxTextCharacters;
    const supportform::Pasted pasted = supportform::pasteInto(ReviewPrompt::shared().reviewText(), start, end,
                                                              supportform::clipboardText(selection, limit), limit);
    ReviewPrompt::shared().setReviewText(pasted.text);
    // The editor needs the new cursor position because the text was put together here, not in the
    // editor.
    return pasted.cursor;
}

void ReviewSheet::escape()
{
    switch (reviewsheet::escapeAction(page())) {
    case reviewsheet::Action::notNow: ReviewPrompt::shared().notNow(); break;
    case reviewsheet::Action::close: ReviewPrompt::shared().close(); break;
    default: break;
    }
}

bool ReviewSheet::send()
{
    // Tested before the upload state, so a review of nothing but spaces answers true even while
    // sending.
    if (ReviewPrompt::shared().reviewText().trimmed().isEmpty())
        return true;
    // A second press during an upload is dropped but still answers false; after a failure sending
    // is enabled again, so a press retries.
    if (sendEnabled())
        ReviewPrompt::shared().sendReview();
    return false;
}
