#pragma once
// A sheet: a window of its own over the window of the view that declares it,
// transient for it (the window manager keeps it above and centred on it) and
// modal to it, drawn dark on the theme's background. A window rather than a
// popup, which the short launcher window would cut off.
//
//   Sheet {
//       shown: ReviewPrompt.shown
//       source: "ReviewSheet.qml"
//       onDismissed: ReviewPrompt.sheetDismissed()
//   }
//
// The sheet's window is made when `shown` turns true and goes when it turns
// false. When the user closes it through the window manager or with Escape,
// the sheet hides and says `dismissed()`: the view hands that to its model,
// which clears the flag behind `shown`. A content that gives Escape a
// meaning of its own (or none) sets `escapeCloses: false` and handles it.
// Its size follows its content's implicit size and the window manager cannot
// change it.

#include <QPointer>
#include <QQuickItem>
#include <QUrl>

#include <QQuickView>

class Sheet : public QQuickItem {
    Q_OBJECT
    Q_PROPERTY(bool shown READ shown WRITE setShown NOTIFY shownChanged)
    Q_PROPERTY(QUrl source READ source WRITE setSource NOTIFY sourceChanged)
    Q_PROPERTY(QString title READ title WRITE setTitle NOTIFY titleChanged)
    Q_PROPERTY(bool escapeCloses READ escapeCloses WRITE setEscapeCloses NOTIFY escapeClosesChanged)
public:
    explicit Sheet(QQuickItem* parent = nullptr);
    ~Sheet() override;

    bool shown() const { return m_shown; }
    void setShown(bool v);
    QUrl source() const { return m_source; }
    void setSource(const QUrl& v);
    QString title() const { return m_title; }
    void setTitle(const QString& v);
    bool escapeCloses() const { return m_escapeCloses; }
    void setEscapeCloses(bool v);
    // The sheet's window while it is shown (tests).
    QQuickView* sheetWindow() const { return m_view; }

Q_SIGNALS:
    void shownChanged();
    void sourceChanged();
    void titleChanged();
    void escapeClosesChanged();
    void dismissed();

protected:
    void itemChange(ItemChange change, const ItemChangeData& value) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void sync();
    void open();
    void closeWindow();

    bool m_shown = false;
    QUrl m_source;
    QString m_title;
    bool m_escapeCloses = true;
    QPointer<QQuickView> m_view;
};
