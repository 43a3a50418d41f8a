#pragma once
// The one drawn shape of the views: a rounded rectangle or capsule with
// continuous (smooth) corners, filled with a colour or a vertical gradient
// (the accent gradient by default), optionally showing an image clipped to
// the shape, with an inside border and a blurred shadow or glow.
//
// All of it is painted with QPainter into the item's picture (a DrawnItem).
// The shadow's blur is the only costly step: it is kept per item
// and in a cache shared by all items, keyed by size, corner radius, blur
// radius and colour, so it is computed once per look, never for an item
// that did not change.
//
// The item's own rectangle holds the shadow too: the shape is drawn `inset`
// pixels inside it. A view that wants the shape to fill a parent sets
// `anchors.margins: -shadowExtent` and `inset: shadowExtent`.

#include <QColor>
#include <QImage>
#include <QPainterPath>
#include <QUrl>

#include "Views/Style/DrawnItem.h"

class PaintedShape : public DrawnItem {
    Q_OBJECT
    // Corner radius; negative: a capsule (half the shorter side).
    Q_PROPERTY(qreal radius READ radius WRITE setRadius NOTIFY lookChanged)
    Q_PROPERTY(bool continuous READ continuous WRITE setContinuous NOTIFY lookChanged)
    Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY lookChanged)
    // A vertical gradient from gradientTop to gradientBottom instead of color.
    Q_PROPERTY(bool gradient READ gradient WRITE setGradient NOTIFY lookChanged)
    Q_PROPERTY(QColor gradientTop READ gradientTop WRITE setGradientTop NOTIFY lookChanged)
    Q_PROPERTY(QColor gradientBottom READ gradientBottom WRITE setGradientBottom NOTIFY lookChanged)
    Q_PROPERTY(QColor borderColor READ borderColor WRITE setBorderColor NOTIFY lookChanged)
    Q_PROPERTY(qreal borderWidth READ borderWidth WRITE setBorderWidth NOTIFY lookChanged)
    // An image (file or qrc address) drawn into the shape, filling it.
    Q_PROPERTY(QUrl source READ source WRITE setSource NOTIFY lookChanged)
    // The shadow: transparent for none. Offset 0, 0 makes a glow.
    Q_PROPERTY(QColor shadowColor READ shadowColor WRITE setShadowColor NOTIFY lookChanged)
    Q_PROPERTY(qreal shadowRadius READ shadowRadius WRITE setShadowRadius NOTIFY lookChanged)
    Q_PROPERTY(qreal shadowOffsetX READ shadowOffsetX WRITE setShadowOffsetX NOTIFY lookChanged)
    Q_PROPERTY(qreal shadowOffsetY READ shadowOffsetY WRITE setShadowOffsetY NOTIFY lookChanged)
    // The room the shadow needs around the shape.
    Q_PROPERTY(qreal shadowExtent READ shadowExtent NOTIFY shadowExtentChanged)
    Q_PROPERTY(qreal inset READ inset WRITE setInset NOTIFY lookChanged)
public:
    explicit PaintedShape(QQuickItem* parent = nullptr);

    void paint(QPainter* painter) override;

    qreal radius() const { return m_radius; }
    void setRadius(qreal v) { set(m_radius, v); }
    bool continuous() const { return m_continuous; }
    void setContinuous(bool v) { set(m_continuous, v); }
    QColor color() const { return m_color; }
    void setColor(const QColor& v) { set(m_color, v); }
    bool gradient() const { return m_gradient; }
    void setGradient(bool v) { set(m_gradient, v); }
    QColor gradientTop() const { return m_gradientTop; }
    void setGradientTop(const QColor& v) { set(m_gradientTop, v); }
    QColor gradientBottom() const { return m_gradientBottom; }
    void setGradientBottom(const QColor& v) { set(m_gradientBottom, v); }
    QColor borderColor() const { return m_borderColor; }
    void setBorderColor(const QColor& v) { set(m_borderColor, v); }
    qreal borderWidth() const { return m_borderWidth; }
    void setBorderWidth(qreal v) { set(m_borderWidth, v); }
    QUrl source() const { return m_source; }
    void setSource(const QUrl& v);
    QColor shadowColor() const { return m_shadowColor; }
    void setShadowColor(const QColor& v) { setShadow(m_shadowColor, v); }
    qreal shadowRadius() const { return m_shadowRadius; }
    void setShadowRadius(qreal v) { setShadow(m_shadowRadius, v); }
    qreal shadowOffsetX() const { return m_shadowOffsetX; }
    void setShadowOffsetX(qreal v) { setShadow(m_shadowOffsetX, v); }
    qreal shadowOffsetY() const { return m_shadowOffsetY; }
    void setShadowOffsetY(qreal v) { setShadow(m_shadowOffsetY, v); }
    qreal shadowExtent() const;
    qreal inset() const { return m_inset; }
    void setInset(qreal v) { set(m_inset, v); }

    // The outline of a rounded rectangle; continuous corners start their
    // curve earlier and meet the sides without a jump in curvature.
    static QPainterPath outline(const QRectF& rect, qreal radius, bool continuous);
    // The blurred shape in a colour, with `pad` pixels of room on each side.
    static QImage blurredShape(const QSizeF& size, qreal cornerRadius, bool continuous, qreal blurRadius,
                               const QColor& color, int* pad);
    // Tests: how many blurs were computed since the process started.
    static int blurCount();

Q_SIGNALS:
    void lookChanged();
    void shadowExtentChanged();

private:
    template <typename T>
    void set(T& field, const T& value)
    {
        if (field == value)
            return;
        field = value;
        Q_EMIT lookChanged();
        repaint();
    }
    template <typename T>
    void setShadow(T& field, const T& value)
    {
        const qreal before = shadowExtent();
        set(field, value);
        if (shadowExtent() != before)
            Q_EMIT shadowExtentChanged();
    }
    QRectF shapeRect() const;
    qreal cornerRadius(const QRectF& r) const;

    qreal m_radius = 12;
    bool m_continuous = true;
    QColor m_color = Qt::transparent;
    bool m_gradient = false;
    QColor m_gradientTop;
    QColor m_gradientBottom;
    QColor m_borderColor = Qt::transparent;
    qreal m_borderWidth = 0;
    QUrl m_source;
    QImage m_image;
    QColor m_shadowColor = Qt::transparent;
    qreal m_shadowRadius = 0;
    qreal m_shadowOffsetX = 0;
    qreal m_shadowOffsetY = 0;
    qreal m_inset = 0;
    // This item's last shadow and what it was made for.
    QImage m_shadow;
    QString m_shadowKey;
    int m_shadowPad = 0;
};
