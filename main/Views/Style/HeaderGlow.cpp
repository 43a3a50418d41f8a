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

HeaderGlow::HeaderGlow(QQuickItem* parent) : QQuickPaintedItem(parent)
{
    setAntialiasing(true);
}

void HeaderGlow::paint(QPainter* painter)
{
    const QRectF r(0, 0, width(), height());
    if (r.isEmpty())
        return;
    QLinearGradient linear(r.topLeft(), r.bottomRight());
    linear.setColorAt(0, accentAt(0.42));
    linear.setColorAt(0.5, accentAt(0.10));
    linear.setColorAt(1, Qt::transparent);
    painter->fillRect(r, linear);
    QRadialGradient radial(r.topLeft(), 260);
    radial.setColorAt(0, accentAt(0.28));
    radial.setColorAt(1, Qt::transparent);
    painter->fillRect(r, radial);
}
