#pragma once
// The application's icon in the launcher window's header,
// "image://appicon/icon". Its file is decoded and scaled on a thread of its
// own while the window's views load (prepare()); without that, on the first
// request. The PNG decoder is asked for by name, so no image plug-in is
// loaded to guess the format.

#include <QImage>
#include <QQuickImageProvider>
#include <QSize>
#include <QString>
#include <QUrl>

class AppIconImage : public QQuickImageProvider {
public:
    // The provider's name in the engine and the icon's address.
    static constexpr const char* kProvider = "appicon";
    static QUrl address();

    AppIconImage();
    QImage requestImage(const QString& id, QSize* size, const QSize& requestedSize) override;

    // Starts decoding the bundle's icon file (Brand::iconFile()) at this
    // size (the size the header asks for).
    static void prepare(const QSize& size);
    // Decodes the file, scaled to `size` when it is valid; a null image when
    // it can't be read.
    static QImage decode(const QString& file, const QSize& size);
};
