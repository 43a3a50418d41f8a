/*
 * Washes the item's rectangle with two gradients in turn, both taking their colour from the
 * theme's accent and varying its alpha alone.
 */
#include "Views/Style/HeaderGlow.h"

#include "Views/Style/Theme.h"

#include <QLinearGradient>
#include <QPainter>
#include <QRadialGradient>

namespace {
QColor accentAt(double opacity)
{
    QColor c = Theme::accent();
    c.setAlphaF(static_cast<float>(opacity));
    return c;
}
} // namespace

HeaderGlow::HeaderGlow(QQuickItem* parent) : DrawnItem(parent) {}

void HeaderGlow::paint(QPainter* painter)
{
    const QRectF r(0, 0, width(), height());
    if (r.isEmpty())
        return;
    QLinearGradient linear(r.topLeft(), r.bottomRight());
    linear.setColorAt(0, accentAt(0.42));
    linear.setColorAt(0.5, accentAt(0.10));
    // Qt blends gradient stops premultiplied by default, so running to transparent black fades the
    // accent out without darkening it.
    linear.setColorAt(1, Qt::transparent);
    painter->fillRect(r, linear);
    // An 800 by 100 item gets a radial fill of 260 by 100.
    constexpr qreal reach = 260;
    QRadialGradient radial(r.topLeft(), reach);
    radial.setColorAt(0, accentAt(0.28));
    radial.setColorAt(1, Qt::transparent);
    // Beyond its reach it is clear: only the square it can touch is filled.
    painter->fillRect(r & QRectF(r.topLeft(), QSizeF(reach, reach)), radial);
}
