#pragma once
// The review sheet's rules, for ReviewPromptView: the page shown by the
// prompt's step and upload state, what Escape and Return do on each page,
// how many stars are lit, the play-time line, and the star buttons' pointer
// tracking. The sheet itself only draws what this says and calls it.

#include "Updates/ReviewPrompt.h"

#include <QObject>
#include <QString>
#include <QUrl>

#include <optional>

namespace reviewsheet {

// ask: the rating question; happy: the invitation to the review site; form:
// the written review; thanks: the form's page after the review was sent.
enum class Page { ask, happy, form, thanks };
Page page(ReviewPrompt::Step step, ReviewPrompt::Sending::Kind sending);
QString pageName(Page page);

// What a key does on a page.
enum class Action { none, notNow, close, openTrustpilot, send };
Action escapeAction(Page page);
Action returnAction(Page page);
QString actionName(Action action);

// The number of lit stars (stars 1 to n are lit): on the question the star
// under the pointer; on the form the larger of it and the rating.
int litStars(Page page, int hover, int stars);

// The whole hours of the play time (seconds / 3600, cut toward zero),
// clamped to what an int holds; none for a time that is not a number,
// infinite or negative.
std::optional<int> wholeHours(double seconds);

} // namespace reviewsheet

// "ReviewSheet" for the views.
class ReviewSheet : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString page READ pageName NOTIFY changed)
    Q_PROPERTY(int litStars READ litStars NOTIFY changed)
    Q_PROPERTY(QString escapeAction READ escapeActionName NOTIFY changed)
    Q_PROPERTY(QString heading READ heading NOTIFY changed)
    Q_PROPERTY(QString playTimeText READ playTimeText NOTIFY changed)
    Q_PROPERTY(QString sendTitle READ sendTitle NOTIFY changed)
    Q_PROPERTY(bool sendEnabled READ sendEnabled NOTIFY changed)
    Q_PROPERTY(bool failureShown READ failureShown NOTIFY changed)
    Q_PROPERTY(QUrl appIcon READ appIcon CONSTANT)
public:
    static ReviewSheet& shared();
    static void resetForTests();

    reviewsheet::Page page() const;
    QString pageName() const { return reviewsheet::pageName(page()); }
    int litStars() const;
    QString escapeActionName() const { return reviewsheet::actionName(reviewsheet::escapeAction(page())); }
    QString heading() const;
    // The question's second line; empty when the play time is unusable.
    QString playTimeText() const;
    QString sendTitle() const;
    bool sendEnabled() const;
    bool failureShown() const;
    QUrl appIcon() const;

    // The pointer over star i, and leaving it (hover goes back to 0 only
    // when it is still i).
    Q_INVOKABLE void hoverEnter(int i);
    Q_INVOKABLE void hoverLeave(int i);
    // A star pressed: the rating on the question, a new rating on the form.
    Q_INVOKABLE void pressStar(int i);
    // The form's fields, cut to what a review sends.
    Q_INVOKABLE void typeReview(const QString& text);
    Q_INVOKABLE void typeName(const QString& text);
    // A paste into the review's editor (see SupportForm.pasteMessage).
    Q_INVOKABLE int pasteReview(int start, int end, bool selection = false);
    // Escape, as the page says.
    Q_INVOKABLE void escape();
    // The form's Send: a blank review sends nothing and answers true (the
    // editor takes the focus); otherwise the review is sent.
    Q_INVOKABLE bool send();

Q_SIGNALS:
    void changed();

private:
    ReviewSheet();
};
