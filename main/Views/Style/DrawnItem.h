#pragma once
// An item drawn with QPainter into a picture of its own, shown by one image
// node. The base of the views' painted looks (the shapes, the header's
// glow): the launcher draws with Qt Quick's software renderer, where shader
// effects draw nothing.
//
// Unlike QQuickPaintedItem, whose software node fills a pixmap, copies it
// when the painter begins and fills it again, the picture is made once per
// change: one clear picture, painted, handed to the renderer. The picture is
// made at the window's device pixel ratio, so it is drawn unscaled.

#include <QImage>
#include <QQuickItem>

class DrawnItem : public QQuickItem {
    Q_OBJECT
public:
    explicit DrawnItem(QQuickItem* parent = nullptr);

    // Paints the item in its own coordinates (0, 0, width, height) onto a
    // clear picture.
    virtual void paint(QPainter* painter) = 0;

protected:
    // The picture paint() makes at a device pixel ratio, as the renderer is
    // given it.
    QImage picture(qreal devicePixelRatio);

    // Asks for a new picture at the next frame.
    void repaint();

    QSGNode* updatePaintNode(QSGNode* old, UpdatePaintNodeData* data) override;
    void geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) override;
    void itemChange(ItemChange change, const ItemChangeData& value) override;

private:
    bool m_dirty = true;
};
