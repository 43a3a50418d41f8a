/*
 * Decodes the launcher icon and hands it to Qt Quick. A decode started ahead by prepare() leaves
 * its future in one mutex-guarded slot; requestImage() empties that slot, uses the picture if file
 * and size still match, and otherwise decodes on the calling thread.
 */
#include "Views/Launcher/AppIconImage.h"

#include "Brand.h"

#include <QImageReader>

#include <future>
#include <mutex>

namespace {

struct Prepared {
    std::mutex mutex;
    QString file;
    QSize size;
    std::future<QImage> image;
};

Prepared& prepared()
{
    static Prepared p;
    return p;
}

} // namespace

QUrl AppIconImage::address()
{
    return QUrl(QStringLiteral("image://%1/icon").arg(QLatin1String(kProvider)));
}

AppIconImage::AppIconImage() : QQuickImageProvider(QQuickImageProvider::Image) {}

QImage AppIconImage::decode(const QString& file, const QSize& size)
{
    QImageReader reader(file, "png");
    reader.setAutoDetectImageFormat(false);
    if (size.isValid())
        reader.setScaledSize(size);
    return reader.read();
}

void AppIconImage::prepare(const QSize& size)
{
    Prepared& p = prepared();
    const std::lock_guard lock(p.mutex);
    // One decode is pending at a time: while its future is unclaimed, a further call changes
    // nothing, even with another size. Once requestImage() has called get(), the future is no
    // longer valid and a new decode can start.
    if (p.image.valid())
        return;
    const QString icon = Brand::iconFile();
    p.file = icon;
    p.size = size;
    p.image = std::async(std::launch::async, [icon, size] { return decode(icon, size); });
}

QImage AppIconImage::requestImage(const QString&, QSize* size, const QSize& requestedSize)
{
    QImage image;
    {
        Prepared& p = prepared();
        const std::lock_guard lock(p.mutex);
        // The prepared picture serves the one request it was made for.
        if (p.image.valid() && p.file == Brand::iconFile() && p.size == requestedSize)
            image = p.image.get();
        else if (p.image.valid())
            p.image.get();
    }
    if (image.isNull())
        image = decode(Brand::iconFile(), requestedSize);
    if (size)
        *size = image.size();
    return image;
}
