#include "App/MTGOApp.h"

#include "App/AppDelegate.h"
#include "Engine/Engine.h"
#include "Brand.h"
#include "Localisation.h"
#include "App/QuitSignals.h"
#include "Views/ViewModels.h"

#include <QEvent>
#include <QFile>
#include <QGuiApplication>
#include <QQuickView>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QTimer>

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

QQuickView* makeLauncherWindow()
{
    auto* view = new QQuickView(Views::engine(), nullptr);
    view->setObjectName(QStringLiteral("launcher"));
    view->setTitle(Brand::name());
    view->setColor(QColor(QLatin1String(Views::background)));
    view->setResizeMode(QQuickView::SizeViewToRootObject);
    view->setSource(QUrl(QStringLiteral("qrc:/Corvelle/Views/LauncherView.qml")));
    // The window is as large as its content, no larger.
    view->setMinimumSize(view->size());
    view->setMaximumSize(view->size());
    return view;
}

} // namespace

namespace MTGOApp {

int main(int argc, char** argv)
{
    QuitSignals::install();
    QStringList args;
    for (int i = 0; i < argc; ++i)
        args << QFile::decodeName(argv[i]);

    // The launcher's screens are a few flat panels: Qt Quick's software
    // renderer draws them without a GPU context, which on a machine without
    // GPU drivers would be a software OpenGL costing some 90 MB of memory.
    // QT_QUICK_BACKEND still chooses another.
    if (!qEnvironmentVariableIsSet("QT_QUICK_BACKEND"))
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    QGuiApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    app.setApplicationDisplayName(Brand::name());
    Localisation::load(Localisation::userLanguage());

    auto* delegate = new AppDelegate(args, &app);
    QuitSignals::watch(delegate, [delegate] { delegate->requestQuit(); });
    QObject::connect(&Engine::shared(), &Engine::quitRequested, delegate, &AppDelegate::requestQuit);
    QObject::connect(&app, &QGuiApplication::lastWindowClosed, delegate, [delegate] {
        if (delegate->applicationShouldTerminateAfterLastWindowClosed())
            delegate->requestQuit();
    });
    app.installEventFilter(new ReopenFilter(delegate));

    // Start-up runs once the event loop turns. The window follows the first
    // refresh, so it opens on the phase that refresh found.
    QQuickView* window = nullptr;
    QObject::connect(delegate, &AppDelegate::windowWanted, &app, [&window] {
        if (window)
            return;
        window = makeLauncherWindow();
        window->show();
    });
    QTimer::singleShot(0, delegate, [delegate] { delegate->applicationDidFinishLaunching(); });
    const int status = app.exec();
    delete window;
    return status;
}

} // namespace MTGOApp
