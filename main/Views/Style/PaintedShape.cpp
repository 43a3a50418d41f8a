/*
 * Paints a shape in layers, from the bottom up: shadow, fill, image, border. Setters only store a
 * value and ask for a repaint; paint() then derives the rectangle, the corner radius and the path
 * from the current fields. The same outline() shapes the fill, the image's clip, the border and
 * the shadow's mask, so their corners agree. A shadow is looked up first in the item, then in the
 * shared cache, and blurred only when both miss.
 */
#include "Views/Style/PaintedShape.h"

#include "Views/Style/Theme.h"

#include <QCache>
#include <QFile>
#include <QPainter>
#include <QQmlFile>

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

// Raised once per blurredShape() call; a shadow found in the cache leaves it alone.
int g_blurs = 0;

// A continuous corner reaches this far along each side (in radii).
constexpr qreal kReach = 1.52866483;

// One corner: c is the corner point, u the direction of the side that leads
// into it, v the direction of the side that leaves it.
void addCorner(QPainterPath& p, QPointF c, QPointF u, QPointF v, qreal r)
{
    // Steps a radii back from the corner along the incoming side and b radii on along the outgoing
    // one. For a top right corner at (100, 0) with r = 10 the curve starts near (84.7, 0) and ends
    // near (100, 15.3).
    const auto at = [&](qreal a, qreal b) { return c - a * r * u + b * r * v; };
    // This line is also the straight side from the end of the previous corner.
    p.lineTo(at(kReach, 0));
    p.cubicTo(at(1.08849296, 0), at(0.86840694, 0.02777940), at(0.63149399, 0.07491100));
    p.cubicTo(at(0.37282392, 0.16906473), at(0.16906473, 0.37282392), at(0.07491100, 0.63149399));
    p.cubicTo(at(0.02777940, 0.86840694), at(0, 1.08849296), at(0, kReach));
}

// Three passes of a box blur along one line of alpha values approach a
// Gaussian of the given standard deviation.
void boxBlurLine(uchar* line, int count, int stride, int box, std::vector<int>& tmp)
{
    if (box < 1 || count < 2)
        return;
    tmp.resize(static_cast<size_t>(count));
    for (int pass = 0; pass < 3; ++pass) {
        // The pass reads from a copy because it overwrites the line as it goes.
        for (int i = 0; i < count; ++i)
            tmp[static_cast<size_t>(i)] = line[i * stride];
        const int window = 2 * box + 1;
        int sum = 0;
        // Sums the window around pixel 0; positions outside the line count as its edge pixel.
        for (int i = -box; i <= box; ++i)
            sum += tmp[static_cast<size_t>(std::clamp(i, 0, count - 1))];
        for (int i = 0; i < count; ++i) {
            line[i * stride] = static_cast<uchar>(sum / window);
            // Sliding the window costs one addition and one subtraction per pixel, whatever its
            // width. With box = 1, the values 0 0 255 0 0 become 0 85 85 85 0 after one pass.
            const int out = std::clamp(i - box, 0, count - 1);
            const int in = std::clamp(i + box + 1, 0, count - 1);
            sum += tmp[static_cast<size_t>(in)] - tmp[static_cast<size_t>(out)];
        }
    }
}

QCache<QString, QImage>& shadowCache()
{
    // About 16 MB of shadows; the views need a handful.
    static QCache<QString, QImage> cache(16 * 1024 * 1024);
    return cache;
}

// The offset is left out because it only moves the finished image. A 100 by 40 shape with
// continuous corners of 12, blur 8 and opaque black gives "100.00x40.00 r12.00c b8.00 ff000000".
QString shadowKey(const QSizeF& size, qreal corner, bool continuous, qreal blur, const QColor& color)
{
    return QStringLiteral("%1x%2 r%3%4 b%5 %6")
        .arg(size.width(), 0, 'f', 2)
        .arg(size.height(), 0, 'f', 2)
        .arg(corner, 0, 'f', 2)
        .arg(continuous ? QLatin1String("c") : QLatin1String(""))
        .arg(blur, 0, 'f', 2)
        .arg(color.rgba64().toArgb32(), 8, 16);
}

} // namespace

PaintedShape::PaintedShape(QQuickItem* parent) : DrawnItem(parent)
{
    m_gradientTop = Theme::accent();
    m_gradientBottom = Theme::accentEnd();
}

void PaintedShape::setSource(const QUrl& v)
{
    if (m_source == v)
        return;
    m_source = v;
    // Cleared first, so an address that is neither a file nor a qrc one leaves a null image, which
    // paint() skips.
    m_image = QImage();
    const QString path = QQmlFile::urlToLocalFileOrQrc(v);
    if (!path.isEmpty())
        m_image.load(path);
    Q_EMIT lookChanged();
    repaint();
}

qreal PaintedShape::shadowExtent() const
{
    if (m_shadowColor.alpha() == 0)
        return 0;
    // The first two terms match the room blurredShape() adds. The larger offset counts for all
    // sides: radius 10 with offsets 0 and 4 gives 15 + 1 + 4 = 20.
    return std::ceil(m_shadowRadius * 1.5) + 1 + std::max(std::abs(m_shadowOffsetX), std::abs(m_shadowOffsetY));
}

QRectF PaintedShape::shapeRect() const
{
    return QRectF(0, 0, width(), height()).adjusted(m_inset, m_inset, -m_inset, -m_inset);
}

qreal PaintedShape::cornerRadius(const QRectF& r) const
{
    // Half the shorter side is the upper limit: in a 100 by 40 shape both -1 and 30 give 20.
    const qreal half = std::min(r.width(), r.height()) / 2;
    return m_radius < 0 ? half : std::min(m_radius, half);
}

QPainterPath PaintedShape::outline(const QRectF& rect, qreal radius, bool continuous)
{
    QPainterPath p;
    if (rect.isEmpty())
        return p;
    const qreal half = std::min(rect.width(), rect.height()) / 2;
    radius = std::clamp(radius, 0.0, half);
    // Two smooth corners need kReach radii each on the shorter side, or their curves would
    // overlap. On a 100 by 40 rectangle radius 13 still fits (19.9 of 20), while 14 (21.4) falls
    // back to circular corners.
    if (!continuous || radius <= 0 || radius * kReach > half) {
        // Too round for the smooth form (a capsule): circular corners.
        p.addRoundedRect(rect, radius, radius);
        return p;
    }
    // Starts where the top left corner ends, then goes clockwise, so the last corner closes on
    // this point.
    p.moveTo(rect.left() + kReach * radius, rect.top());
    addCorner(p, rect.topRight(), {1, 0}, {0, 1}, radius);
    addCorner(p, rect.bottomRight(), {0, 1}, {-1, 0}, radius);
    addCorner(p, rect.bottomLeft(), {-1, 0}, {0, -1}, radius);
    addCorner(p, rect.topLeft(), {0, -1}, {1, 0}, radius);
    p.closeSubpath();
    return p;
}

QImage PaintedShape::blurredShape(const QSizeF& size, qreal cornerRadius, bool continuous, qreal blurRadius,
                                  const QColor& color, int* pad)
{
    ++g_blurs;
    // The blur radius is twice the deviation of the Gaussian it stands for.
    const qreal sigma = std::max<qreal>(blurRadius / 2, 0.0);
    // Three deviations and a spare pixel: blur 8 gives sigma 4 and room 13, so a 100 by 40 shape
    // needs a 126 by 66 image.
    const int room = static_cast<int>(std::ceil(sigma * 3)) + 1;
    *pad = room;
    const QSize full(static_cast<int>(std::ceil(size.width())) + 2 * room,
                     static_cast<int>(std::ceil(size.height())) + 2 * room);
    QImage alpha(full, QImage::Format_Alpha8);
    // A new QImage holds uninitialised pixels.
    alpha.fill(0);
    {
        // The scope ends the painter before the blur works on the pixels directly.
        QPainter p(&alpha);
        p.setRenderHint(QPainter::Antialiasing);
        p.fillPath(outline(QRectF(QPointF(room, room), size), cornerRadius, continuous), QColor(0, 0, 0, 255));
    }
    // Box width for three passes (the usual approximation of a Gaussian).
    const int box = static_cast<int>(std::floor(std::sqrt(4 * sigma * sigma + 1) / 2));
    std::vector<int> tmp;
    for (int y = 0; y < full.height(); ++y)
        boxBlurLine(alpha.scanLine(y), full.width(), 1, box, tmp);
    // Rows are padded to 32 bits, so the step down a column can exceed the width: 128 bytes for
    // 126 pixels.
    const int stride = static_cast<int>(alpha.bytesPerLine());
    for (int x = 0; x < full.width(); ++x)
        boxBlurLine(alpha.bits() + x, full.height(), stride, box, tmp);

    QImage out(full, QImage::Format_ARGB32_Premultiplied);
    out.fill(color);
    QPainter p(&out);
    // Keeps the flat colour in proportion to the mask's alpha, so the colour's own alpha still
    // counts.
    p.setCompositionMode(QPainter::CompositionMode_DestinationIn);
    p.drawImage(0, 0, alpha);
    return out;
}

int PaintedShape::blurCount()
{
    return g_blurs;
}

void PaintedShape::paint(QPainter* painter)
{
    const QRectF rect = shapeRect();
    if (rect.isEmpty())
        return;
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setRenderHint(QPainter::SmoothPixmapTransform);
    const qreal corner = cornerRadius(rect);

    if (m_shadowColor.alpha() > 0) {
        const QString key = shadowKey(rect.size(), corner, m_continuous, m_shadowRadius, m_shadowColor);
        if (key != m_shadowKey) {
            if (const QImage* cached = shadowCache().object(key)) {
                m_shadow = *cached;
                // The cache holds no pad, so it is worked back from the widths: (126 - 100) / 2 =
                // 13.
                m_shadowPad = (m_shadow.width() - static_cast<int>(std::ceil(rect.width()))) / 2;
            } else {
                m_shadow = blurredShape(rect.size(), corner, m_continuous, m_shadowRadius, m_shadowColor, &m_shadowPad);
                // The cache owns its own QImage and may drop it at any time, at once if it exceeds
                // the whole budget; m_shadow keeps the pixels for this item.
                shadowCache().insert(key, new QImage(m_shadow), static_cast<int>(m_shadow.sizeInBytes()));
            }
            m_shadowKey = key;
        }
        painter->drawImage(rect.topLeft() + QPointF(m_shadowOffsetX - m_shadowPad, m_shadowOffsetY - m_shadowPad),
                           m_shadow);
    }

    const QPainterPath path = outline(rect, corner, m_continuous);
    if (m_gradient) {
        QLinearGradient g(rect.topLeft(), rect.bottomLeft());
        g.setColorAt(0, m_gradientTop);
        g.setColorAt(1, m_gradientBottom);
        painter->fillPath(path, g);
    } else if (m_color.alpha() > 0) {
        painter->fillPath(path, m_color);
    }
    if (!m_image.isNull()) {
        painter->save();
        painter->setClipPath(path);
        // Fill the shape, cutting what overhangs (centred).
        const QSizeF scaled = QSizeF(m_image.size()).scaled(rect.size(), Qt::KeepAspectRatioByExpanding);
        const QRectF target(rect.center() - QPointF(scaled.width() / 2, scaled.height() / 2), scaled);
        painter->drawImage(target, m_image);
        painter->restore();
    }
    if (m_borderWidth > 0 && m_borderColor.alpha() > 0) {
        // Inside the shape: the stroke's centre line runs half a width in.
        const qreal h = m_borderWidth / 2;
        // A border of 2 on a corner of 12 is stroked along a path 1 pixel in with radius 11, so
        // its outer edge meets the shape's. If the border leaves no inner rectangle, the path is
        // empty and nothing is stroked.
        const QRectF inner = rect.adjusted(h, h, -h, -h);
        painter->strokePath(outline(inner, std::max<qreal>(0, corner - h), m_continuous), QPen(m_borderColor, m_borderWidth));
    }
}
