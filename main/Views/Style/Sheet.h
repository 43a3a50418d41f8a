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
// which clears the flag behind `shown`. Its size follows its content's
// implicit size.

#include <QPointer>
#include <QQuickItem>
#include <QUrl>

#include <QQuickView>

class Sheet : public QQuickItem {
    Q_OBJECT
    Q_PROPERTY(bool shown READ shown WRITE setShown NOTIFY shownChanged)
    Q_PROPERTY(QUrl source READ source WRITE setSource NOTIFY sourceChanged)
    Q_PROPERTY(QString title READ title WRITE setTitle NOTIFY titleChanged)
public:
    explicit Sheet(QQuickItem* parent = nullptr);
    ~Sheet() override;

    bool shown() const { return m_shown; }
    void setShown(bool v);
    QUrl source() const { return m_source; }
    void setSource(const QUrl& v);
    QString title() const { return m_title; }
    void setTitle(const QString& v);
    // The sheet's window while it is shown (tests).
    QQuickView* sheetWindow() const { return m_view; }

Q_SIGNALS:
    void shownChanged();
    void sourceChanged();
    void titleChanged();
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
    QPointer<QQuickView> m_view;
};
