/*
 * Keeps a separate top-level window in step with the shown flag. Changes of the flag or the scene
 * go through sync(), which opens or closes the window; m_view is set only while one is open. A
 * close by the user arrives through eventFilter(), which takes the window down and emits
 * dismissed() but leaves m_shown as it is. The flag must therefore go to false before setting it
 * to true can open the sheet again.
 */
#include "Views/Style/Sheet.h"

#include "Shell/Log.h"
#include "Views/Style/Fonts.h"
#include "Views/Style/Theme.h"
#include "Views/ViewModels.h"

#include <QKeyEvent>
#include <QtMath>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickView>

Sheet::Sheet(QQuickItem* parent) : QQuickItem(parent)
{
    setFlag(ItemHasContents, false);
}

Sheet::~Sheet()
{
    // The view has no parent object to delete it, so it must be let go here.
    closeWindow();
}

void Sheet::setShown(bool v)
{
    if (m_shown == v)
        return;
    m_shown = v;
    Q_EMIT shownChanged();
    sync();
}

void Sheet::setSource(const QUrl& v)
{
    if (m_source == v)
        return;
    m_source = v;
    Q_EMIT sourceChanged();
    // An open window is rebuilt with the new content; otherwise the address waits for the next
    // open().
    if (m_view) {
        closeWindow();
        sync();
    }
}

void Sheet::setTitle(const QString& v)
{
    if (m_title == v)
        return;
    m_title = v;
    Q_EMIT titleChanged();
    if (m_view)
        m_view->setTitle(v);
}

void Sheet::setEscapeCloses(bool v)
{
    if (m_escapeCloses == v)
        return;
    m_escapeCloses = v;
    Q_EMIT escapeClosesChanged();
}

void Sheet::itemChange(ItemChange change, const ItemChangeData& value)
{
    QQuickItem::itemChange(change, value);
    // shown may be set before the item is in a window; this opens the sheet once it joins one.
    if (change == ItemSceneChange)
        sync();
}

void Sheet::sync()
{
    if (m_shown && window())
        open();
    else if (!m_shown)
        closeWindow();
}

void Sheet::open()
{
    if (m_view)
        return;
    // A relative source names a file beside the view that declares the sheet.
    QUrl url = m_source;
    if (QQmlContext* context = qmlContext(this); context && url.isRelative())
        url = context->resolvedUrl(url);
    QQmlEngine* engine = qmlEngine(this) ? qmlEngine(this) : Views::engine();
    auto* view = new QQuickView(engine, nullptr);
    view->setObjectName(QStringLiteral("sheet"));
    view->setFlags(Qt::Dialog);
    view->setTransientParent(window());
    view->setModality(Qt::WindowModal);
    view->setColor(Theme::bg());
    Fonts::applyPalette(view);
    view->setTitle(m_title);
    view->setResizeMode(QQuickView::SizeViewToRootObject);
    view->setSource(url);
    // m_view is still unset here, so a failed load leaves no half-open sheet and a later sync()
    // can try again.
    if (view->status() != QQuickView::Ready) {
        Shell::log(QStringLiteral("sheet: %1 could not be shown").arg(url.toString()));
        delete view;
        return;
    }
    if (QQuickItem* root = view->rootObject()) {
        // The content's own size, the sheet's size, and fixed: the window
        // manager offers no resizing (a larger sheet would show nothing more,
        // a smaller one would cut its content).
        const auto fit = [view, root] {
            const QSize size(qCeil(root->implicitWidth()), qCeil(root->implicitHeight()));
            if (size.isEmpty())
                return;
            // The old limits pin the window to its old size, so they are opened before the resize
            // and closed on the new size after it. An implicit width of 320.2 becomes 321, so no
            // content is cut.
            view->setMinimumSize(QSize(0, 0));
            view->setMaximumSize(QSize((1 << 24) - 1, (1 << 24) - 1));
            root->setSize(size);
            view->resize(size);
            view->setMinimumSize(size);
            view->setMaximumSize(size);
        };
        // With the view as context object, the connections end when it is destroyed.
        connect(root, &QQuickItem::implicitWidthChanged, view, fit);
        connect(root, &QQuickItem::implicitHeightChanged, view, fit);
        fit();
    }
    const QRect parent = window()->geometry();
    view->setPosition(parent.center().x() - view->width() / 2, parent.top() + 28);
    view->installEventFilter(this);
    m_view = view;
    view->show();
    view->requestActivate();
}

void Sheet::closeWindow()
{
    if (!m_view)
        return;
    QQuickView* view = m_view;
    // Cleared before hiding, so anything that comes back here meanwhile finds no window to close.
    m_view = nullptr;
    view->removeEventFilter(this);
    view->hide();
    // Deletion waits for the event loop because eventFilter() calls this while the view's own
    // event is being delivered.
    view->deleteLater();
}

bool Sheet::eventFilter(QObject* watched, QEvent* event)
{
    if (watched != m_view)
        return false;
    const bool escape = m_escapeCloses && event->type() == QEvent::KeyPress &&
                        static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape &&
                        static_cast<QKeyEvent*>(event)->modifiers() == Qt::NoModifier;
    if (event->type() == QEvent::Close || escape) {
        // The user closed it: the window goes, the model is told.
        closeWindow();
        Q_EMIT dismissed();
        // Consumes the event, so neither the close nor the key press reaches the view that was
        // just hidden.
        return true;
    }
    return false;
}
