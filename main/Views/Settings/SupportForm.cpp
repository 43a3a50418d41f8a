/*
 * Joins the support form to the sender and the engine. Typed or pasted text is cut to its limit
 * and stored in the sender, whose change signal is passed on as the form's own, so that the view
 * reads the properties again, worked out afresh from the sender's state. Only the outcome of a
 * save is kept here.
 */
#include "Views/Settings/SupportForm.h"

#include "Engine/Engine.h"
#include "Localisation.h"
#include "Text.h"

#include <QClipboard>
#include <QGuiApplication>

#include <algorithm>

namespace supportform {

Layout layout(const SupportSender::Phase& state, bool canSend)
{
    using Kind = SupportSender::Phase::Kind;
    Layout out;
    out.confirmation = state.is(Kind::sent);
    out.failureShown = state.is(Kind::failed);
    out.spinnerShown = state.is(Kind::sending);
    out.sendTitle = state.is(Kind::sending) ? L(QStringLiteral("Sending…")) : L(QStringLiteral("Send"));
    // A failed send leaves the button usable, so the user can try again; a sent one does not.
    out.sendEnabled = canSend && !state.is(Kind::sending) && !state.is(Kind::sent);
    return out;
}

QString cutField(const QString& text, int characters)
{
    // Leading blanks don't use up the limit: with a limit of 5, two spaces and "abcdefg" keep both
    // spaces and "abcde". Blanks past the first 1000 count as characters.
    qsizetype lead = 0;
    while (lead < text.size() && lead < kMaxLeadingBlanks && text.at(lead).isSpace())
        ++lead;
    // Cheap check first: a text with fewer code units than the limit has
    // fewer characters too.
    if (text.size() - lead <= characters)
        return text;
    return text.left(lead) + text::firstCharacters(text.mid(lead), characters);
}

QString cutMessage(const QString& text)
{
    return cutField(text, SupportSender::maxMessageCharacters);
}

Pasted pasteInto(const QString& text, int start, int end, const QString& pasted, int characters)
{
    const int size = static_cast<int>(text.size());
    // start is settled first because it is the lower bound for end: a reversed range becomes an
    // empty selection at start.
    start = std::clamp(start, 0, size);
    end = std::clamp(end, start, size);
    const QString before = text.left(start);
    const QString inserted = pasted.size() > characters ? text::firstCharacters(pasted, characters) : pasted;
    const QString joined = before + inserted;
    // The cut falls at the end, so old text after the paste goes first: "XY" over 1..3 of "hello"
    // with a limit of 4 gives "hXYl", cursor 3.
    const QString kept = cutField(joined + text.mid(end), characters);
    Pasted out;
    out.text = kept;
    // Where the text before it leaves too little room, the paste itself is cut, and the cursor
    // stops at the end.
    out.cursor = static_cast<int>(std::min(joined.size(), kept.size()));
    return out;
}

QString clipboardText(bool selection, int characters)
{
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (!clipboard)
        return {};
    const QClipboard::Mode mode = selection && clipboard->supportsSelection() ? QClipboard::Selection : QClipboard::Clipboard;
    const QString text = clipboard->text(mode);
    return text.size() > characters ? text::firstCharacters(text, characters) : text;
}

QString cutEmail(const QString& text)
{
    if (text.size() <= kMaxEmailCharacters)
        return text;
    return text::firstCharacters(text, kMaxEmailCharacters);
}

} // namespace supportform

namespace {
SupportForm* g_form = nullptr;
}

SupportForm& SupportForm::shared()
{
    if (!g_form)
        g_form = new SupportForm();
    return *g_form;
}

void SupportForm::resetForTests()
{
    delete g_form;
    g_form = nullptr;
}

SupportForm::SupportForm()
{
    connect(&SupportSender::shared(), &SupportSender::changed, this, &SupportForm::changed);
    connect(&Engine::shared(), &Engine::supportReportFinished, this, &SupportForm::saved);
}

supportform::Layout SupportForm::layout() const
{
    const SupportSender& sender = SupportSender::shared();
    return supportform::layout(sender.state(), sender.canSend());
}

QString SupportForm::sentText() const
{
    return L(QStringLiteral("Sent. We'll reply to %@."), {SupportSender::shared().email().trimmed()});
}

void SupportForm::typeMessage(const QString& text)
{
    SupportSender::shared().setMessage(supportform::cutMessage(text));
}

void SupportForm::typeEmail(const QString& text)
{
    SupportSender::shared().setEmail(supportform::cutEmail(text));
}

int SupportForm::pasteMessage(int start, int end, bool selection)
{
    const int limit = SupportSender::maxMessageCharacters;
    // start and end count in the sender's message, so it must match the text the view shows.
    const supportform::Pasted pasted = supportform::pasteInto(SupportSender::shared().message(), start, end,
                                                              supportform::clipboardText(selection, limit), limit);
    SupportSender::shared().setMessage(pasted.text);
    return pasted.cursor;
}

bool SupportForm::send()
{
    if (!sendEnabled())
        return false;
    return SupportSender::shared().sendForm();
}

void SupportForm::saveToDownloads()
{
    // Cleared before the engine is asked, so that an earlier outcome doesn't linger and an
    // immediate answer isn't wiped.
    m_saveNote.clear();
    m_saveFailed = false;
    Q_EMIT changed();
    Engine::shared().createSupportReport();
}

void SupportForm::saved(bool ok)
{
    m_saveFailed = !ok;
    m_saveNote = ok ? L(QStringLiteral("Support report saved to Downloads."))
                    : L(QStringLiteral("The report could not be saved to Downloads."));
    Q_EMIT changed();
}
