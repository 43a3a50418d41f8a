/*
 * Keeps a painted picture of the item as the texture of one image node. Changes of size, scene or
 * pixel ratio mark the picture out of date and ask for an update; updatePaintNode() then paints a
 * new one, or reuses the old texture when nothing changed.
 */
#include "Views/Style/DrawnItem.h"

#include <QPainter>
#include <QQuickWindow>
#include <QSGImageNode>
#include <QSGTexture>

#include <cmath>

DrawnItem::DrawnItem(QQuickItem* parent) : QQuickItem(parent)
{
    setFlag(ItemHasContents, true);
}

void DrawnItem::repaint()
{
    m_dirty = true;
    update();
}

QImage DrawnItem::picture(qreal devicePixelRatio)
{
    // Rounded up so that a fractional size loses no edge: 10.5 wide at a ratio of 1.5 is 15.75, so
    // 16 pixels.
    const QSize pixels(static_cast<int>(std::ceil(width() * devicePixelRatio)),
                       static_cast<int>(std::ceil(height() * devicePixelRatio)));
    if (pixels.isEmpty())
        return {};
    QImage image(pixels, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(devicePixelRatio);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    paint(&painter);
    painter.end();
    return image;
}

QSGNode* DrawnItem::updatePaintNode(QSGNode* old, UpdatePaintNodeData*)
{
    auto* node = static_cast<QSGImageNode*>(old);
    QQuickWindow* w = window();
    const QRectF rect = boundingRect();
    if (!w || rect.isEmpty()) {
        delete node;
        return nullptr;
    }
    // A new node has no texture, so it needs a picture even if the last one was up to date.
    if (!node)
        m_dirty = true;
    // A hidden item (a focus ring while its control has no focus) keeps
    // what it had: it is painted when it shows.
    if (m_dirty && !isVisible())
        return node;
    if (!node) {
        node = w->createImageNode();
        node->setOwnsTexture(true);
        node->setFiltering(QSGTexture::Linear);
    }
    if (m_dirty) {
        m_dirty = false;
        const QImage image = picture(w->effectiveDevicePixelRatio());
        if (image.isNull()) {
            delete node;
            return nullptr;
        }
        // The node owns its texture: setting a new one deletes the old.
        node->setTexture(w->createTextureFromImage(image));
    }
    // Sized from the texture, not the item, to keep pixels one to one: 16 pixels at 1.5 cover
    // about 10.67, not 10.5.
    node->setRect(QRectF(rect.topLeft(), QSizeF(node->texture()->textureSize()) / w->effectiveDevicePixelRatio()));
    return node;
}

void DrawnItem::geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry)
{
    QQuickItem::geometryChange(newGeometry, oldGeometry);
    if (newGeometry.size() != oldGeometry.size())
        repaint();
}

void DrawnItem::itemChange(ItemChange change, const ItemChangeData& value)
{
    QQuickItem::itemChange(change, value);
    // Another window may have another ratio. An item that went out of date while hidden was
    // skipped, so showing it has to ask again.
    if (change == ItemDevicePixelRatioHasChanged || change == ItemSceneChange)
        repaint();
    else if (change == ItemVisibleHasChanged && value.boolValue && m_dirty)
        update();
}
