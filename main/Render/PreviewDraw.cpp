#include "Render/PreviewDraw.h"

#include "Text.h"
#include "Views/Style/Fonts.h"
#include "Views/Style/Theme.h"
#include "Views/ViewModels.h"
#include "common/Files.h"

#include <QBuffer>
#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QImage>
#include <QImageWriter>
#include <QQuickItem>
#include <QQuickView>
#include <QTimer>

#include <cmath>
#include <memory>

namespace Previews {

namespace {

// How each view is framed: its QML file (below qrc:/Corvelle/), the padding
// on every side and the picture's width in points (0: the view's own width
// plus the padding).
struct Frame {
    Shot shot;
    const char* view;
    int padding;
    int width;
};

constexpr Frame kFrames[] = {
    {Shot::launcher, "Views/Launcher/LauncherView.qml", 0, Views::kLauncherWidth},
    {Shot::settingsPanel, "Views/Settings/SettingsPanel.qml", 20, 560},
    {Shot::notificationMock, "Render/NotificationMock.qml", 28, 560},
    {Shot::lowMemoryBanner, "Views/Launcher/MemoryBanner.qml", 20, 560},
    {Shot::reviewPrompt, "Views/Launcher/ReviewPromptView.qml", 0, 0},
    {Shot::screenAccessIntro, "Views/Remote/ScreenAccessIntro.qml", 0, 0},
    {Shot::carouselSlide, "Views/Launcher/BenefitsCarousel.qml", 16, 512 + 2 * 16},
};

const Frame& frameOf(Shot shot)
{
    for (const Frame& f : kFrames) {
        if (f.shot == shot)
            return f;
    }
    return kFrames[0];
}

// A window picture settles this long before it is taken.
constexpr int kSettleMs = 300;
// Activation is asked of the window system; an answer that never comes
// does not hold the render for ever.
constexpr int kActivationDeadlineMs = 5000;
// A grab lays the content out; the window follows the content's size until
// it stays the same (a text that wraps differently at its final width).
constexpr int kLayoutRounds = 4;

// The window of one picture, made for it and destroyed after it.
std::unique_ptr<QQuickView> makeWindow(Shot shot, const QVariantMap& properties)
{
    const Frame& frame = frameOf(shot);
    auto view = std::make_unique<QQuickView>(Views::engine(), nullptr);
    view->setFlags(Qt::FramelessWindowHint);
    view->setColor(Theme::bg());
    Fonts::applyPalette(view.get());
    view->setResizeMode(QQuickView::SizeRootObjectToView);
    view->setInitialProperties({
        {QStringLiteral("view"), QUrl(QStringLiteral("qrc:/Corvelle/") + QLatin1String(frame.view))},
        {QStringLiteral("padding"), frame.padding},
        {QStringLiteral("frameWidth"), frame.width},
        {QStringLiteral("viewProperties"), properties},
    });
    view->setSource(QUrl(QStringLiteral("qrc:/Corvelle/Render/PreviewFrame.qml")));
    QQuickItem* root = view->rootObject();
    QQuickItem* content = root ? root->findChild<QQuickItem*>(QStringLiteral("previewContent")) : nullptr;
    if (view->status() != QQuickView::Ready || !content || content->childItems().isEmpty())
        return nullptr;
    return view;
}

// Sizes the window to its content; true when the size was already right.
bool fitToContent(QQuickView* view)
{
    QQuickItem* root = view->rootObject();
    const int width = std::max(1, static_cast<int>(std::ceil(root->implicitWidth())));
    if (root->width() != width)
        root->setWidth(width);
    const int height = std::max(1, static_cast<int>(std::ceil(root->implicitHeight())));
    const QSize size(width, height);
    if (view->size() == size)
        return true;
    view->resize(size);
    return false;
}

QImage grab(QQuickView* view)
{
    QImage image;
    for (int round = 0; round < kLayoutRounds; ++round) {
        const bool fitted = fitToContent(view);
        image = view->grabWindow();
        // The grab polished the layout; a size still right means the
        // picture shows the content as laid out at that size.
        if (fitted && fitToContent(view))
            break;
    }
    return image;
}

void settle(QQuickView* view, bool active)
{
    if (active && !view->isActive()) {
        QEventLoop loop;
        QObject::connect(view, &QQuickWindow::activeChanged, &loop, [&loop, view] {
            if (view->isActive())
                loop.quit();
        });
        QTimer::singleShot(kActivationDeadlineMs, &loop, &QEventLoop::quit);
        view->requestActivate();
        if (!view->isActive())
            loop.exec();
    }
    QEventLoop loop;
    QTimer::singleShot(kSettleMs, &loop, &QEventLoop::quit);
    loop.exec();
}

bool write(const QImage& image, const QString& folder, const QString& name)
{
    if (image.isNull())
        return false;
    // The pixels alone: no scale or text of the window goes into the file.
    QImage plain = image;
    plain.setDevicePixelRatio(1);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "png");
    if (!writer.write(plain))
        return false;
    // Never in place: a failed or cut write leaves no partial picture under
    // the name, and a link standing at the name is replaced, not followed.
    return common::writeAtomically(QDir(folder).filePath(name), png);
}

bool draw(Shot shot, const QVariantMap& properties, const QString& folder, const QString& name, bool show,
          bool active)
{
    bool written = false;
    if (auto view = makeWindow(shot, properties)) {
        fitToContent(view.get());
        if (show) {
            view->setPosition(-20000, -20000);
            view->show();
            settle(view.get(), active);
        }
        written = write(grab(view.get()), folder, name);
        if (show)
            view->hide();
    }
    if (!written)
        text::printLine(QStringLiteral("failed: ") + name);
    return written;
}

} // namespace

bool makeFolder(const QString& folder)
{
    return QDir().mkpath(folder) && QFileInfo(folder).isDir();
}

bool snapshot(Shot shot, const QString& folder, const QString& name, bool active)
{
    return draw(shot, {}, folder, name, true, active);
}

bool snapshot(Shot shot, const QVariantMap& properties, const QString& folder, const QString& name, bool active)
{
    return draw(shot, properties, folder, name, true, active);
}

bool save(Shot shot, const QString& folder, const QString& name)
{
    return draw(shot, {}, folder, name, false, false);
}

int finish(const QString& folder, bool allWritten)
{
    if (!allWritten)
        return 1;
    text::printLine(QStringLiteral("rendered to ") + QFileInfo(folder).absoluteFilePath());
    return 0;
}

} // namespace Previews
