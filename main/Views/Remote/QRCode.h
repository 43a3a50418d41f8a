#pragma once
// The QR code of a text (the Remote Play page's address): error correction
// level M, one module of light margin, on a white rounded square (radius 6)
// with 5 points of padding. The modules stay sharp at every size and scale:
// the picture is made at the item's size in device pixels, each pixel taking
// the colour of the module it falls in, and drawn without scaling. It is
// made once per text and size (a small cache shared by every item), never
// per frame. A text that cannot be encoded (an empty one, one too long for
// a QR code) draws nothing at all.

#include <QImage>
#include <QQuickPaintedItem>
#include <QString>

#include <optional>
#include <vector>

class QRCode : public QQuickPaintedItem {
    Q_OBJECT
    Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged)
    Q_PROPERTY(bool encoded READ encoded NOTIFY textChanged)
public:
    explicit QRCode(QQuickItem* parent = nullptr);

    QString text() const { return m_text; }
    void setText(const QString& text);
    // The text could be encoded: the item draws a code.
    bool encoded() const { return m_modules.has_value(); }

    void paint(QPainter* painter) override;

    // The modules of a text's code, row by row (true: dark), without a
    // margin; none when the text cannot be encoded.
    struct Modules {
        int width = 0;
        std::vector<bool> dark;
    };
    static std::optional<Modules> encode(const QString& text);
    // The whole picture at a side in device pixels (the white square, its
    // padding and the code); a null image when the text cannot be encoded.
    static QImage picture(const QString& text, int sidePixels, qreal devicePixelRatio);
    // How many pictures have been made since the process started (the
    // cache's misses).
    static int picturesMade();

    static constexpr qreal kPadding = 5;
    static constexpr qreal kRadius = 6;

Q_SIGNALS:
    void textChanged();

private:
    QString m_text;
    std::optional<Modules> m_modules;
};
