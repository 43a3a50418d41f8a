#pragma once
// The support form's rules, for SupportReportView: which of its two faces
// shows (the confirmation or the editable form), the failure text, the
// spinner and the Send button by the sender's state; the fields' limits; the
// "Save to Downloads" outcome. The form reads SupportSender for what the
// user typed; this object only turns the state into what the form shows.

#include "Updates/SupportSender.h"

#include <QObject>
#include <QString>

namespace supportform {

struct Layout {
    bool confirmation = false;   // "Sent. We'll reply to …" instead of the form
    bool failureShown = false;   // the failure text above the buttons
    bool spinnerShown = false;   // the small spinner left of Cancel
    QString sendTitle;           // "Send" or "Sending…"
    bool sendEnabled = false;
    bool operator==(const Layout&) const = default;
};

Layout layout(const SupportSender::Phase& state, bool canSend);

// What a text field keeps of a typed or pasted text: its leading white space
// (at most kMaxLeadingBlanks of it) and then at most `characters` characters
// (as a person counts them), so that the text sent, which is trimmed and cut
// to that many characters, is the same as without the cut.
inline constexpr int kMaxLeadingBlanks = 1000;
QString cutField(const QString& text, int characters);
// The message field: at most the characters a report sends.
QString cutMessage(const QString& text);
// A paste into a text field: the text with the selection (start..end, in
// code units) replaced by the pasted text, cut so that the field keeps at
// most `characters` characters, and the cursor after what was pasted. The
// pasted text is cut before it is put together, so that a pasted megabyte
// never reaches the editor.
struct Pasted {
    QString text;
    int cursor = 0;
};
Pasted pasteInto(const QString& text, int start, int end, const QString& pasted, int characters);
// The clipboard's text (the selection's, on systems that have one, when
// asked), cut to at most `characters` characters.
QString clipboardText(bool selection, int characters);
// The e-mail field keeps at most this many characters.
inline constexpr int kMaxEmailCharacters = 320;
QString cutEmail(const QString& text);

} // namespace supportform

// "SupportForm" for the views.
class SupportForm : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool confirmation READ confirmation NOTIFY changed)
    Q_PROPERTY(bool failureShown READ failureShown NOTIFY changed)
    Q_PROPERTY(bool spinnerShown READ spinnerShown NOTIFY changed)
    Q_PROPERTY(QString sendTitle READ sendTitle NOTIFY changed)
    Q_PROPERTY(bool sendEnabled READ sendEnabled NOTIFY changed)
    Q_PROPERTY(QString sentText READ sentText NOTIFY changed)
    Q_PROPERTY(QString saveNote READ saveNote NOTIFY changed)
    Q_PROPERTY(bool saveFailed READ saveFailed NOTIFY changed)
public:
    static SupportForm& shared();
    static void resetForTests();

    bool confirmation() const { return layout().confirmation; }
    bool failureShown() const { return layout().failureShown; }
    bool spinnerShown() const { return layout().spinnerShown; }
    QString sendTitle() const { return layout().sendTitle; }
    bool sendEnabled() const { return layout().sendEnabled; }
    QString sentText() const;
    // After "Save to Downloads": whether the report was saved, else empty.
    QString saveNote() const { return m_saveNote; }
    bool saveFailed() const { return m_saveFailed; }

    // The fields: the typed text, cut to the field's limit, into the sender.
    Q_INVOKABLE void typeMessage(const QString& text);
    Q_INVOKABLE void typeEmail(const QString& text);
    // A paste into the message field (the keyboard's paste, or the middle
    // button's selection paste with start == end at the pointer): the
    // clipboard's text goes into the sender's message cut to the limit;
    // returns the new cursor position.
    Q_INVOKABLE int pasteMessage(int start, int end, bool selection = false);
    // Send (the button and Return): only while it is enabled.
    Q_INVOKABLE bool send();
    // "Save to Downloads": the engine builds the report; the form stays.
    Q_INVOKABLE void saveToDownloads();

Q_SIGNALS:
    void changed();

private:
    SupportForm();
    supportform::Layout layout() const;
    void saved(bool ok);

    QString m_saveNote;
    bool m_saveFailed = false;
};
