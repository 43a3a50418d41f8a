#include "Views/ViewModels.h"

#include "Brand.h"
#include "Engine/Engine.h"
#include "Localisation.h"
#include "Protected/Sandbox.h"
#include "RemoteBeta/RemoteHelper.h"
#include "RemoteBeta/StayAwake.h"
#include "Settings.h"
#include "Shell/Log.h"
#include "Updates/ReviewPrompt.h"
#include "Updates/SupportSender.h"
#include "Updates/Updater.h"
#include "Views/Launcher/Banners.h"
#include "Views/Launcher/Benefits.h"
#include "Views/Remote/BetaCard.h"
#include "Views/Style/Fonts.h"
#include "Views/Style/HeaderGlow.h"
#include "Views/Launcher/LauncherScreen.h"
#include "Views/Style/PaintedShape.h"
#include "Views/Remote/QRCode.h"
#include "Render/Previews.h"
#include "Views/Launcher/ReviewSheet.h"
#include "Views/Settings/SettingsRows.h"
#include "Views/Settings/SettingsWindow.h"
#include "Views/Settings/SupportForm.h"
#include "Views/Style/Sheet.h"
#include "Views/Style/Symbols.h"
#include "Views/Style/Theme.h"
#include "Watchers/LowPowerWatch.h"
#include "Watchers/MemoryWatch.h"
#include "WindowControl.h"
#include "platform/Host.h"
#include "platform/SystemInfo.h"
#include "platform/Workspace.h"

#include <QGuiApplication>
#include <QPointer>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QScreen>
#include <QThreadPool>

#include <algorithm>

LocalisationBridge& LocalisationBridge::shared()
{
    static LocalisationBridge* bridge = new LocalisationBridge();
    return *bridge;
}

QString LocalisationBridge::t(const QString& key) const
{
    return L(key);
}

QString LocalisationBridge::f(const QString& key, const QVariantList& args) const
{
    return Localisation::format(L(key), args);
}

LauncherBridge& LauncherBridge::shared()
{
    static LauncherBridge* bridge = new LauncherBridge();
    return *bridge;
}

QString LauncherBridge::brandName() const
{
    return Brand::name();
}

QString LauncherBridge::version() const
{
    return Brand::version();
}

QUrl LauncherBridge::iconURL() const
{
    return QUrl::fromLocalFile(Brand::resourcesPath() + QStringLiteral("/AppIcon.png"));
}

void LauncherBridge::openSettings() const
{
    SettingsWindow::shared().show();
}

bool LauncherBridge::openURL(const QString& url) const
{
    const QUrl parsed(url, QUrl::StrictMode);
    if (!parsed.isValid() || (parsed.scheme() != QLatin1String("https") && parsed.scheme() != QLatin1String("http") &&
                              parsed.scheme() != QLatin1String("mailto")))
        return false;
    return platform::openURL(parsed);
}

SandboxBridge& SandboxBridge::shared()
{
    static SandboxBridge* bridge = new SandboxBridge();
    return *bridge;
}

SandboxBridge::SandboxBridge()
{
    Sandbox::setActiveObserver([] {
        QMetaObject::invokeMethod(&SandboxBridge::shared(), &SandboxBridge::activeChanged, Qt::QueuedConnection);
    });
}

bool SandboxBridge::active() const
{
    return Sandbox::active();
}

void SandboxBridge::checkAvailable()
{
    if (m_checking)
        return;
    m_checking = true;
    // The check may start the sandbox program once: never on the main
    // thread, never before the first frame.
    QThreadPool::globalInstance()->start([] {
        const bool available = Sandbox::available();
        QMetaObject::invokeMethod(
            &SandboxBridge::shared(), [available] { SandboxBridge::shared().setAvailable(available); },
            Qt::QueuedConnection);
    });
}

void SandboxBridge::checkAvailableNow()
{
    setAvailable(Sandbox::available());
}

void SandboxBridge::setAvailable(bool available)
{
    m_checking = true;
    if (m_available == available)
        return;
    m_available = available;
    Q_EMIT availableChanged();
}

PreviewsBridge& PreviewsBridge::shared()
{
    static PreviewsBridge* bridge = new PreviewsBridge();
    return *bridge;
}

bool PreviewsBridge::marketing() const
{
    return Previews::marketing;
}

StayAwakeBridge& StayAwakeBridge::shared()
{
    static StayAwakeBridge* bridge = new StayAwakeBridge();
    return *bridge;
}

bool StayAwakeBridge::onBattery() const
{
    return StayAwake::onBattery();
}

WindowControlBridge& WindowControlBridge::shared()
{
    static WindowControlBridge* bridge = new WindowControlBridge();
    return *bridge;
}

void WindowControlBridge::showLauncher() const
{
    WindowControl::showLauncher();
}

PlatformBridge& PlatformBridge::shared()
{
    static PlatformBridge* bridge = new PlatformBridge();
    return *bridge;
}

bool PlatformBridge::appleSilicon() const
{
    return WineEngines::hostIsAppleSilicon();
}

bool PlatformBridge::isOperatingSystemAtLeast(int major, int minor, int patch) const
{
    return platform::isOperatingSystemAtLeast({major, minor, patch});
}

namespace {
QQmlEngine* g_engine = nullptr;

// Every singleton is the object's one shared instance; the engine never
// owns it and never makes a second one.
template <typename T>
void registerShared(const char* name, T& (*shared)())
{
    qmlRegisterSingletonType<T>("Corvelle.Models", 1, 0, name, [shared](QQmlEngine*, QJSEngine*) -> QObject* {
        T* object = &shared();
        QJSEngine::setObjectOwnership(object, QJSEngine::CppOwnership);
        return object;
    });
}
} // namespace

namespace Views {

void registerModels()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    registerShared<LocalisationBridge>("L", &LocalisationBridge::shared);
    registerShared<LauncherBridge>("Launcher", &LauncherBridge::shared);
    registerShared<Theme>("Theme", &Theme::shared);
    registerShared<SymbolsBridge>("Symbols", &SymbolsBridge::shared);
    registerShared<Engine>("Engine", &Engine::shared);
    registerShared<Settings>("Settings", &Settings::shared);
    registerShared<Updater>("Updater", &Updater::shared);
    registerShared<ReviewPrompt>("ReviewPrompt", &ReviewPrompt::shared);
    registerShared<SupportSender>("SupportSender", &SupportSender::shared);
    registerShared<RemoteHelper>("RemoteHelper", &RemoteHelper::shared);
    // The Remote Play card's model and its QR code.
    registerShared<BetaCard>("BetaCardModel", &BetaCard::shared);
    qmlRegisterType<QRCode>("Corvelle.Models", 1, 0, "QRCode");
    registerShared<LowPowerWatch>("LowPowerWatch", &LowPowerWatch::shared);
    registerShared<MemoryWatch>("MemoryWatch", &MemoryWatch::shared);
    registerShared<SettingsWindow>("SettingsWindow", &SettingsWindow::shared);
    registerShared<SandboxBridge>("Sandbox", &SandboxBridge::shared);
    registerShared<PreviewsBridge>("Previews", &PreviewsBridge::shared);
    registerShared<StayAwakeBridge>("StayAwake", &StayAwakeBridge::shared);
    registerShared<WindowControlBridge>("WindowControl", &WindowControlBridge::shared);
    registerShared<PlatformBridge>("Platform", &PlatformBridge::shared);
    registerShared<SettingsRows>("SettingsRows", &SettingsRows::shared);
    registerShared<SupportForm>("SupportForm", &SupportForm::shared);
    registerShared<ReviewSheet>("ReviewSheet", &ReviewSheet::shared);
    registerShared<BannersBridge>("Banners", &BannersBridge::shared);
    registerShared<BenefitsModel>("BenefitsModel", &BenefitsModel::shared);
    qmlRegisterType<PaintedShape>("Corvelle.Models", 1, 0, "PaintedShape");
    qmlRegisterType<Sheet>("Corvelle.Models", 1, 0, "Sheet");
    // The launcher window's rules: one of each per QML engine, following the
    // shared models of its time.
    qmlRegisterSingletonType<LauncherScreen>("Corvelle.Models", 1, 0, "LauncherScreen",
                                             [](QQmlEngine*, QJSEngine*) -> QObject* { return new LauncherScreen(); });
    qmlRegisterSingletonType<PlaySwitch>("Corvelle.Models", 1, 0, "PlaySwitch",
                                         [](QQmlEngine*, QJSEngine*) -> QObject* { return new PlaySwitch(); });
    qmlRegisterType<HeaderGlow>("Corvelle.Models", 1, 0, "HeaderGlow");
}

QQmlEngine* engine()
{
    if (!g_engine) {
        // The fonts, the style and the palette come with the first window,
        // not before: the modes without a window and the first phase do
        // without them.
        static const bool styled = (Fonts::applyStyle(), true);
        Q_UNUSED(styled);
        registerModels();
        g_engine = new QQmlEngine();
        // The views are one module, "Corvelle", at the resources' root; a
        // view uses the types of another folder through `import Corvelle`.
        g_engine->addImportPath(QStringLiteral("qrc:/"));
    }
    return g_engine;
}

void resetForTests()
{
    SettingsWindow::shared().dropForTests();
    delete g_engine;
    g_engine = nullptr;
    SettingsRows::resetForTests();
    SupportForm::resetForTests();
    ReviewSheet::resetForTests();
    BenefitsModel::resetForTests();
}

void followContentHeight(QQuickView* view, int width)
{
    constexpr int kNoLimit = (1 << 24) - 1;
    QQuickItem* root = view->rootObject();
    if (!root)
        return;
    const auto fit = [view, root, width] {
        int height = static_cast<int>(std::ceil(root->implicitHeight()));
        QScreen* screen = view->screen() ? view->screen() : QGuiApplication::primaryScreen();
        // The window with its frame inside the screen's available area; a
        // taller content scrolls in the view.
        const QMargins frame = view->frameMargins();
        QRect area;
        if (screen) {
            area = screen->availableGeometry();
            height = std::min(height, area.height() - frame.top() - frame.bottom());
        }
        height = std::max(height, 1);
        const QSize size(width, height);
        if (view->size() != size || view->minimumSize() != size) {
            // Fixed at every content size: the user cannot resize it.
            view->setMinimumSize(QSize(0, 0));
            view->setMaximumSize(QSize(kNoLimit, kNoLimit));
            view->resize(size);
            view->setMinimumSize(size);
            view->setMaximumSize(size);
        }
        // Grown (or shown again) below the area's bottom: moved up, its top
        // edge never above the area's.
        if (!area.isEmpty() && view->isVisible()) {
            const int bottom = view->y() + height + frame.bottom();
            if (bottom > area.bottom() + 1)
                view->setY(std::max(area.top() + frame.top(), area.bottom() + 1 - frame.bottom() - height));
            else if (view->y() - frame.top() < area.top())
                view->setY(area.top() + frame.top());
        }
    };
    root->setWidth(width);
    QObject::connect(root, &QQuickItem::implicitHeightChanged, view, fit);
    QObject::connect(view, &QWindow::screenChanged, view, fit);
    QObject::connect(view, &QWindow::visibleChanged, view, [view, fit](bool visible) {
        if (!visible)
            return;
        fit();
        // The frame is known by the first frame drawn after showing.
        QObject::connect(view, &QQuickWindow::frameSwapped, view, fit,
                         static_cast<Qt::ConnectionType>(Qt::QueuedConnection | Qt::SingleShotConnection));
    });
    // The window manager's frame is known once it has placed the window:
    // the height and place again with it.
    QObject::connect(view, &QWindow::yChanged, view, fit);
    fit();
}

QQuickView* makeLauncherWindow()
{
    auto* view = new QQuickView(engine(), nullptr);
    view->setObjectName(QStringLiteral("launcher"));
    view->setTitle(Brand::name());
    view->setColor(Theme::bg());
    Fonts::applyPalette(view);
    view->setResizeMode(QQuickView::SizeRootObjectToView);
    view->setSource(QUrl(QStringLiteral("qrc:/Corvelle/Views/Launcher/LauncherView.qml")));
    followContentHeight(view, kLauncherWidth);
    // Work that may be slow waits until the window has been drawn once.
    QObject::connect(
        view, &QQuickWindow::frameSwapped, &SandboxBridge::shared(), [] { SandboxBridge::shared().checkAvailable(); },
        static_cast<Qt::ConnectionType>(Qt::QueuedConnection | Qt::SingleShotConnection));
    return view;
}

} // namespace Views
