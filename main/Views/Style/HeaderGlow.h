#pragma once
// The glow behind the launcher window's header: a linear gradient from the
// top-leading to the bottom-trailing corner (the accent at 42 %, the accent
// at 10 %, clear) and over it a radial one centred on the top-leading corner
// (the accent at 28 % to clear over 260 px). Painted with QPainter: the
// software renderer draws no diagonal or radial gradients of its own.

#include "Views/Style/DrawnItem.h"

class HeaderGlow : public DrawnItem {
    Q_OBJECT
public:
    explicit HeaderGlow(QQuickItem* parent = nullptr);
    void paint(QPainter* painter) override;
};
