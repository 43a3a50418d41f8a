#include "App/MTGOApp.h"

#include "App/AppDelegate.h"
#include "App/DockStandIn.h"
#include "Engine/Engine.h"
#include "Brand.h"
#include "Localisation.h"
#include "App/Modes.h"
#include "App/QuitSignals.h"
#include "platform/Display.h"
#include "platform/Memory.h"
#include "platform/SessionBus.h"
#include "Render/RenderRun.h"
#include "Views/Style/Fonts.h"
#include "Views/ViewModels.h"

#include <QAnimationDriver>
#include <QStyleHints>

#include <QEvent>
#include <QIcon>
#include <QFile>
#include <QGuiApplication>
#include <QQuickView>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <vector>

namespace {

// Activation of the application while it shows no window is this desktop's
// counterpart of a click on the Dock icon.
class ReopenFilter : public QObject {
public:
    explicit ReopenFilter(AppDelegate* delegate) : QObject(delegate), m_delegate(delegate) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::ApplicationActivate && watched == QCoreApplication::instance()) {
            bool visible = false;
            for (QWindow* w : QGuiApplication::topLevelWindows())
                visible = visible || w->isVisible();
            if (!visible)
                m_delegate->applicationShouldHandleReopen(false);
        }
        return false;
    }

private:
    AppDelegate* m_delegate;
};

// Time stands still for the animations of a render: every animation stays
// at its start (a spinner at its first angle) and no view timer fires, so
// two renders draw the same pixels.
class FrozenAnimationDriver : public QAnimationDriver {
public:
    explicit FrozenAnimationDriver(QObject* parent) : QAnimationDriver(parent) { install(); }
    qint64 elapsed() const override { return 0; }
};

} // namespace

namespace MTGOApp {

int main(int argc, char** argv)
{
    QuitSignals::install();
    QStringList args;
    for (int i = 0; i < argc; ++i)
        args << QFile::decodeName(argv[i]);

    // A screenshot render draws the same pictures wherever it runs: on the
    // offscreen platform at scale 2, unless the caller chose otherwise, with
    // every animation held and nothing of its made-up states reaching
    // outside the process.
    const bool rendering = Modes::renders(args);
    if (rendering) {
        RenderRun::setActive(true);
        if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
            qputenv("QT_QPA_PLATFORM", "offscreen");
        if (!qEnvironmentVariableIsSet("QT_SCALE_FACTOR"))
            qputenv("QT_SCALE_FACTOR", "2");
    }

    // The font configuration is read meanwhile; the first window takes it.
    const bool normalStart = !rendering && Modes::reachesNormalStart(args);
    // Until the first frame, the threads of the start build up their heaps
    // in large steps.
    if (normalStart)
        platform::growHeapsInLargeSteps(true);
    if (rendering || normalStart)
        Fonts::prepare();

    // Without a window system the application object would end the
    // process. A mode that ends the start-up shows no window of its own:
    // it runs on the offscreen platform. The normal start needs one.
    std::vector<char*> appArgv(argv, argv + argc);
    char platformFlag[] = "-platform";
    char offscreen[] = "offscreen";
    if (!rendering && !platform::windowSystemReachable()) {
        if (Modes::reachesNormalStart(args)) {
            const QByteArray line =
                L(QStringLiteral("%@ needs a display: start it in a desktop session, or with "
                                 "QT_QPA_PLATFORM=offscreen to run it without a window."),
                  {Brand::name()})
                    .toLocal8Bit();
            std::fprintf(stderr, "%s\n", line.constData());
            return 1;
        }
        appArgv.insert(appArgv.begin() + 1, {platformFlag, offscreen});
    }
    int appArgc = static_cast<int>(appArgv.size());
    appArgv.push_back(nullptr);

    // The launcher's screens are a few flat panels: Qt Quick's software
    // renderer draws them without a GPU context, which on a machine without
    // GPU drivers would be a software OpenGL costing some 90 MB of memory.
    // QT_QUICK_BACKEND still chooses another.
    if (!qEnvironmentVariableIsSet("QT_QUICK_BACKEND"))
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    // No widgets: the windows are Qt Quick ones, the status icon and its
    // menu the platform's own.
    QGuiApplication app(appArgc, appArgv.data());
    app.setQuitOnLastWindowClosed(false);
    app.setApplicationDisplayName(Brand::name());
    std::future<void> sessionBus;
    if (normalStart)
        sessionBus = platform::connectSessionBusAhead();
    Views::prepareFonts();
    // The window's views start loading on the QML loader's thread while the
    // start goes on (the rest of the window waits for the first refresh).
    if (normalStart)
        Views::preloadLauncherViews();
    Localisation::load(Localisation::userLanguage());
    if (rendering) {
        app.styleHints()->setCursorFlashTime(0);
        new FrozenAnimationDriver(&app);
        // The bundled fonts, Fusion and the dark palette before the first
        // picture.
        Views::engine();
    }

    auto* delegate = new AppDelegate(args, &app);
    QuitSignals::watch(delegate, [delegate] { delegate->requestQuit(); });
    QObject::connect(&Engine::shared(), &Engine::quitRequested, delegate, &AppDelegate::requestQuit);
    QObject::connect(&app, &QGuiApplication::lastWindowClosed, delegate, [delegate] {
        if (delegate->applicationShouldTerminateAfterLastWindowClosed())
            delegate->requestQuit();
    });
    app.installEventFilter(new ReopenFilter(delegate));

    // Start-up runs once the event loop turns. The window follows the first
    // refresh, so it opens on the phase that refresh found; its views have
    // been loading since the start, its screen since that refresh. What its
    // first frame does not draw (the window icon, the status icon and its
    // menu) and the rest of the start come after that frame, or a few
    // seconds after the window was asked for should it never draw.
    QQuickView* window = nullptr;
    bool windowAsked = false;
    QObject::connect(delegate, &AppDelegate::windowWanted, &app, [&window, &windowAsked, &app, delegate] {
        if (windowAsked)
            return;
        windowAsked = true;
        auto drawn = std::make_shared<bool>(false);
        const auto afterFirstFrame = [&app, delegate, drawn] {
            if (*drawn)
                return;
            *drawn = true;
            platform::growHeapsInLargeSteps(false);
            app.setWindowIcon(QIcon(Brand::iconFile()));
            new DockStandIn(delegate);
            delegate->windowDrawn();
        };
        QTimer::singleShot(std::chrono::seconds(3), delegate, afterFirstFrame);
        Views::makeLauncherWindow(delegate, [&window, delegate, afterFirstFrame](QQuickView* made) {
            window = made;
            QObject::connect(window, &QQuickWindow::frameSwapped, delegate, afterFirstFrame,
                             static_cast<Qt::ConnectionType>(Qt::QueuedConnection | Qt::SingleShotConnection));
            DockStandIn::addQuitShortcut(window, delegate);
            window->show();
        });
    });
    // Once the first refresh has put its phase in "game-phase", the rest of
    // the window is prepared, ahead of the window being asked for.
    QObject::connect(delegate, &AppDelegate::firstRefreshDone, &app, [] { Views::preloadLauncherWindow(); });
    QTimer::singleShot(0, delegate, [delegate] { delegate->applicationDidFinishLaunching(); });
    const int status = app.exec();
    delete window;
    Views::shutDown();
    return status;
}

} // namespace MTGOApp
