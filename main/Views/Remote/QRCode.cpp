/*
 * Turns a text into a cached QR picture and paints it into a Qt Quick item. setText() encodes at
 * once and keeps the modules, which paint() uses only to decide whether to draw. The pixels come
 * from picture(), which looks in the shared cache first and encodes again on a miss. Both paths
 * reach the encoder library through encoder(), so when it can't be loaded encode() gives nothing
 * and the item stays blank.
 */
#include "Views/Remote/QRCode.h"

#include <QCache>
#include <QPainter>
#include <QPainterPath>
#include <QQuickWindow>

#include <qrencode.h>

#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <mutex>

namespace {

// A few pictures are enough: one address at one or two sizes.
constexpr int kCacheEntries = 8;
// The light margin around the code, in modules.
constexpr int kMargin = 1;

// Goes up only when a picture is really drawn: cache hits and texts that can't be encoded leave it
// alone.
int g_made = 0;

QCache<QString, QImage>& cache()
{
    // Entries are inserted at the default cost of 1, so the limit counts pictures, not bytes.
    static QCache<QString, QImage> c(kCacheEntries);
    return c;
}

// libqrencode, opened when the first code is made rather than when the
// launcher starts; null when it can't be opened (no code is drawn).
struct Encoder {
    decltype(&QRcode_encodeData) encodeData = nullptr;
    decltype(&QRcode_free) free = nullptr;
};

// Tries to load once per process and keeps the outcome, so a failed load isn't tried again. Both
// functions must be found, as a code made without a way to free it would leak. The library is
// never closed, which keeps the two pointers valid.
const Encoder* encoder()
{
    static std::once_flag once;
    static Encoder e;
    static bool found = false;
    std::call_once(once, [] {
        void* library = ::dlopen(CORVELLE_QRENCODE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        if (!library)
            return;
        e.encodeData = reinterpret_cast<decltype(e.encodeData)>(::dlsym(library, "QRcode_encodeData"));
        e.free = reinterpret_cast<decltype(e.free)>(::dlsym(library, "QRcode_free"));
        found = e.encodeData && e.free;
    });
    return found ? &e : nullptr;
}

} // namespace

QRCode::QRCode(QQuickItem* parent) : QQuickPaintedItem(parent)
{
    setAntialiasing(false);
    setMipmap(false);
    setSmooth(false);
    connect(this, &QQuickItem::widthChanged, this, [this] { update(); });
    connect(this, &QQuickItem::heightChanged, this, [this] { update(); });
}

void QRCode::setText(const QString& text)
{
    if (text == m_text)
        return;
    m_text = text;
    // Encoded before the signal, because encoded() is announced by textChanged too and must
    // already match the new text.
    m_modules = encode(text);
    Q_EMIT textChanged();
    update();
}

std::optional<QRCode::Modules> QRCode::encode(const QString& text)
{
    const QByteArray bytes = text.toUtf8();
    const Encoder* qr = encoder();
    if (bytes.isEmpty() || !qr)
        return std::nullopt;
    // The size is passed separately, so the bytes needn't end at a zero. Version 0 lets the
    // library pick the smallest code that fits.
    QRcode* code = qr->encodeData(static_cast<int>(bytes.size()), reinterpret_cast<const unsigned char*>(bytes.constData()),
                                     0, QR_ECLEVEL_M);
    if (!code)
        return std::nullopt;
    Modules m;
    m.width = code->width;
    m.dark.resize(static_cast<size_t>(code->width) * static_cast<size_t>(code->width));
    // Only the lowest bit of each byte tells dark from light; the other bits describe the module's
    // role.
    for (size_t i = 0; i < m.dark.size(); ++i)
        m.dark[i] = (code->data[i] & 1) != 0;
    qr->free(code);
    return m;
}

QImage QRCode::picture(const QString& text, int sidePixels, qreal devicePixelRatio)
{
    if (sidePixels <= 0)
        return QImage();
    // The text goes in last, so a "%1" inside it isn't taken for a placeholder.
    const QString key = QStringLiteral("%1|%2|%3").arg(sidePixels).arg(devicePixelRatio).arg(text);
    if (const QImage* hit = cache().object(key))
        return *hit;
    const std::optional<Modules> modules = encode(text);
    if (!modules)
        return QImage();
    ++g_made;
    QImage image(sidePixels, sidePixels, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        // The image still has a ratio of 1 here, so the radius is scaled by hand: 6 points at a
        // ratio of 2 are 12 pixels. The block ends the painter before the pixels are written
        // directly.
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing, true);
        QPainterPath square;
        const qreal r = kRadius * devicePixelRatio;
        square.addRoundedRect(QRectF(0, 0, sidePixels, sidePixels), r, r);
        p.fillPath(square, Qt::white);
    }
    // Every pixel of the inside takes its module's colour: sharp edges at
    // any size, no smoothing.
    const int pad = static_cast<int>(std::lround(kPadding * devicePixelRatio));
    const int inside = sidePixels - 2 * pad;
    const int n = modules->width + 2 * kMargin;
    // With less than one pixel per module the code is left out and only the white square remains.
    // This also keeps a negative size away from the vector below.
    if (inside >= n) {
        std::vector<int> moduleAt(static_cast<size_t>(inside));
        // Maps each pixel to a module, with the margin falling outside 0 to width - 1. For 25
        // modules n is 27; with 110 pixels inside, pixels 0 to 4 give -1 (margin), pixel 5 gives
        // module 0 and pixel 109 gives 25 (margin again).
        for (int i = 0; i < inside; ++i)
            moduleAt[static_cast<size_t>(i)] = static_cast<int>(static_cast<qint64>(i) * n / inside) - kMargin;
        const QRgb black = qRgb(0, 0, 0);
        for (int y = 0; y < inside; ++y) {
            const int my = moduleAt[static_cast<size_t>(y)];
            if (my < 0 || my >= modules->width)
                continue;
            auto* line = reinterpret_cast<QRgb*>(image.scanLine(y + pad));
            for (int x = 0; x < inside; ++x) {
                const int mx = moduleAt[static_cast<size_t>(x)];
                if (mx >= 0 && mx < modules->width &&
                    modules->dark[static_cast<size_t>(my) * static_cast<size_t>(modules->width) + static_cast<size_t>(mx)])
                    line[x + pad] = black;
            }
        }
    }
    image.setDevicePixelRatio(devicePixelRatio);
    // The cache owns this copy and deletes it on eviction; the caller's image shares the pixels
    // and stays valid.
    cache().insert(key, new QImage(image));
    return image;
}

int QRCode::picturesMade()
{
    return g_made;
}

void QRCode::paint(QPainter* painter)
{
    if (!m_modules)
        return;
    const qreal dpr = window() ? window()->effectiveDevicePixelRatio() : 1.0;
    // The largest centred square: an item of 100 by 80 at a ratio of 2 gets a picture of 160
    // pixels, drawn 10 points from the left.
    const qreal side = std::min(width(), height());
    const int pixels = static_cast<int>(std::lround(side * dpr));
    const QImage image = picture(m_text, pixels, dpr);
    if (image.isNull())
        return;
    painter->setRenderHint(QPainter::SmoothPixmapTransform, false);
    painter->drawImage(QPointF((width() - side) / 2, (height() - side) / 2), image);
}
