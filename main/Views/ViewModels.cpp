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
#include "Views/Launcher/AppIconImage.h"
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
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QScreen>
#include <QThreadPool>
#include <QTimer>

#include <algorithm>
#include <memory>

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
    return QUrl::fromLocalFile(Brand::iconFile());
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

namespace {

const QUrl& launcherViewURL()
{
    static const QUrl url(QStringLiteral("qrc:/Corvelle/Views/Launcher/LauncherView.qml"));
    return url;
}

// The engine with the models registered but without the look: the launcher
// window's views start loading on it while the fonts are still prepared.
QQmlEngine* unstyledEngine()
{
    if (!g_engine) {
        registerModels();
        g_engine = new QQmlEngine();
        // The views are one module, "Corvelle", at the resources' root; a
        // view uses the types of another folder through `import Corvelle`.
        g_engine->addImportPath(QStringLiteral("qrc:/"));
        g_engine->addImageProvider(QLatin1String(AppIconImage::kProvider), new AppIconImage());
    }
    return g_engine;
}

// The launcher window while it is prepared ahead: its views loading on the
// QML loader's thread from the start on; once the first refresh has given
// the phase, its screen too, and the fonts, the style and the font engines
// its screens draw with made on the main thread meanwhile, a step per turn
// of the event loop.
struct LauncherPreload {
    QPointer<QQmlComponent> views;
    // The screen of the phase the first refresh found, read once the
    // views are.
    QPointer<QQmlComponent> screen;
    QList<QFont> fonts;
    qsizetype fontsDone = 0;
    bool styled = false;
    // The screen, the fonts and the icon have been started (after the
    // first refresh, which gives the phase).
    bool windowPrepared = false;
    // The fonts' step waits for the font database's thread.
    bool waitingForFonts = false;
    Phase::Kind phase = Phase::Kind::checking;
    bool fontsReady() const { return styled && fontsDone >= fonts.size(); }
    // Who takes the window once both are done.
    QPointer<QObject> context;
    std::function<void(QQuickView*)> ready;
};
LauncherPreload* g_launcherPreload = nullptr;
bool g_launcherPreloaded = false;
// The font database is being filled on a thread that says when it is done.
bool g_fontsFilledLater = false;

// The fonts, the style and the palette come with the first window, not
// before: the modes without a window and the first phase do without them.
void styleOnce()
{
    static const bool styled = (Fonts::applyStyle(), true);
    Q_UNUSED(styled);
}

QQuickView* newLauncherView()
{
    auto* view = new QQuickView(engine(), nullptr);
    view->setObjectName(QStringLiteral("launcher"));
    view->setTitle(Brand::name());
    view->setColor(Theme::bg());
    Fonts::applyPalette(view);
    view->setResizeMode(QQuickView::SizeRootObjectToView);
    return view;
}

void followLauncherContent(QQuickView* view)
{
    followContentHeight(view, kLauncherWidth);
    // Work that may be slow waits until the window has been drawn once.
    QObject::connect(
        view, &QQuickWindow::frameSwapped, &SandboxBridge::shared(), [] { SandboxBridge::shared().checkAvailable(); },
        static_cast<Qt::ConnectionType>(Qt::QueuedConnection | Qt::SingleShotConnection));
}

} // namespace

QQmlEngine* engine()
{
    QQmlEngine* e = unstyledEngine();
    styleOnce();
    return e;
}

void shutDown()
{
    if (g_launcherPreload) {
        delete g_launcherPreload->views;
        delete g_launcherPreload->screen;
        delete g_launcherPreload;
        g_launcherPreload = nullptr;
    }
    g_launcherPreloaded = false;
    SettingsWindow::shared().drop();
    // The engine ends its loader thread, which may still be reading views.
    delete g_engine;
    g_engine = nullptr;
    Fonts::waitForPreparation();
    g_fontsFilledLater = false;
}

void resetForTests()
{
    shutDown();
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
    QQuickView* view = newLauncherView();
    view->setSource(launcherViewURL());
    followLauncherContent(view);
    return view;
}

namespace {

// Makes the window once the views are loaded, the fonts prepared and the
// window asked for; until then each call does nothing.
void finishLauncherWindow()
{
    LauncherPreload* p = g_launcherPreload;
    if (!p || !p->ready || !p->views || p->views->isLoading() || !p->screen || p->screen->isLoading() ||
        !p->fontsReady())
        return;
    g_launcherPreload = nullptr;
    const std::unique_ptr<LauncherPreload> done(p);
    // Read ahead, the screen's file is ready when the view loads it. This
    // may run in a component's own signal: it goes once that is over.
    p->screen->deleteLater();
    if (!p->context) {
        p->views->deleteLater();
        return;
    }
    QQmlComponent* component = p->views;
    QQuickView* view = newLauncherView();
    component->setParent(view);
    // Views that failed to load give a window without content and their
    // errors as warnings, as a view given its source would.
    QObject* root = component->isReady() ? component->create(view->rootContext()) : nullptr;
    view->setContent(launcherViewURL(), component, root);
    followLauncherContent(view);
    p->ready(view);
}

// One step of the preparation; the next is queued when it is done, so
// that what the loader asks of the main thread meanwhile comes first.
void prepareStep()
{
    LauncherPreload* p = g_launcherPreload;
    if (!p || p->fontsReady())
        return;
    if (!p->styled) {
        switch (Fonts::loadPart()) {
        case Fonts::LoadPart::waiting:
            // The font database's thread says when it is done; without one,
            // nothing would: the fonts are taken now.
            if (g_fontsFilledLater) {
                p->waitingForFonts = true;
                return;
            }
            Fonts::families();
            break;
        case Fonts::LoadPart::more:
            QTimer::singleShot(0, p->views, &prepareStep);
            return;
        case Fonts::LoadPart::done:
            break;
        }
        styleOnce();
        p->styled = true;
        p->fonts = LauncherScreens::fonts(p->phase);
    } else {
        Fonts::prepareEngines({p->fonts.at(p->fontsDone)});
        ++p->fontsDone;
    }
    if (p->fontsReady())
        finishLauncherWindow();
    else
        QTimer::singleShot(0, p->views, &prepareStep);
}

// The screen of the phase the first refresh found. Asked for while the
// loader reads the window's views, it would hold the main thread until the
// loader is done: it is asked for once they are loaded.
void startLoadingScreen()
{
    LauncherPreload* p = g_launcherPreload;
    if (!p || !p->windowPrepared || p->screen || !p->views || p->views->isLoading())
        return;
    p->screen = new QQmlComponent(unstyledEngine(), LauncherScreens::screenView(p->phase),
                                  QQmlComponent::Asynchronous, QCoreApplication::instance());
    QObject::connect(p->screen, &QQmlComponent::statusChanged, p->screen, [] { finishLauncherWindow(); });
}

void startLoadingViews()
{
    g_launcherPreloaded = true;
    auto* p = new LauncherPreload();
    g_launcherPreload = p;
    p->views = new QQmlComponent(unstyledEngine(), launcherViewURL(), QQmlComponent::Asynchronous,
                                 QCoreApplication::instance());
    QObject::connect(p->views, &QQmlComponent::statusChanged, p->views, [] {
        startLoadingScreen();
        finishLauncherWindow();
    });
}

void startPreparingWindow()
{
    LauncherPreload* p = g_launcherPreload;
    p->windowPrepared = true;
    p->phase = Engine::shared().phase().kind();
    startLoadingScreen();
    QTimer::singleShot(0, p->views, &prepareStep);
    // The header's icon, at the size the header asks for.
    AppIconImage::prepare(QSize(144, 144));
}

} // namespace

void prepareFonts()
{
    g_fontsFilledLater = Fonts::prepareDatabase([] {
        g_fontsFilledLater = false;
        LauncherPreload* p = g_launcherPreload;
        if (p && p->waitingForFonts) {
            p->waitingForFonts = false;
            prepareStep();
        }
    });
}

void preloadLauncherViews()
{
    // Once: the window, once made, stays.
    if (!g_launcherPreload && !g_launcherPreloaded)
        startLoadingViews();
}

void preloadLauncherWindow()
{
    preloadLauncherViews();
    if (g_launcherPreload && !g_launcherPreload->windowPrepared)
        startPreparingWindow();
}

void makeLauncherWindow(QObject* context, std::function<void(QQuickView*)> ready)
{
    if (!g_launcherPreload)
        startLoadingViews();
    if (!g_launcherPreload->windowPrepared)
        startPreparingWindow();
    g_launcherPreload->context = context;
    g_launcherPreload->ready = std::move(ready);
    QTimer::singleShot(0, context, [] { finishLauncherWindow(); });
}

} // namespace Views
