#include "WindowControl.h"
#include "Render/RenderRun.h"

#include "platform/Applications.h"
#include "Brand.h"
#include "platform/Dock.h"
#include "Notifier.h"
#include "Paths.h"
#include "Protected/Sandbox.h"
#include "platform/Windows.h"

#include <QGuiApplication>
#include <QSet>
#include <QWindow>

namespace WindowControl {

QWindow* launcherWindow()
{
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        return nullptr;
    const QString title = Brand::name();
    for (QWindow* w : QGuiApplication::topLevelWindows()) {
        if (w->objectName() == QLatin1String("launcher") || w->title() == title)
            return w;
    }
    return nullptr;
}

void showLauncher()
{
    if (RenderRun::active())
        return;
    platform::setDockBadge(QString());
    if (QWindow* w = launcherWindow()) {
        w->show();
        w->raise();
        w->requestActivate();
    }
}

void gameStarted()
{
    if (QWindow* w = launcherWindow())
        w->hide();
}

void warn(const QString& text)
{
    if (RenderRun::active())
        return;
    platform::setDockBadge(QStringLiteral("!"));
    platform::requestAttention(launcherWindow(), false);
    Notifier::post(text);
}

void focusGame()
{
    // Only the support folder as given: a link to it is not followed here.
    const QString prefix = Paths::support() + QLatin1Char('/');
    const platform::RunningApplication* last = nullptr;
    const auto apps = platform::runningApplications();
    for (const auto& app : apps)
        if (app.regular && app.executable.startsWith(prefix))
            last = &app;
    if (last)
        platform::activateWindowsOf(last->pid);
}

bool gameWindowOnScreen()
{
    const QString support = Paths::support();
    const QStringList prefixes{support + QLatin1Char('/'), Sandbox::realPath(support) + QLatin1Char('/'),
                               Sandbox::realPath(Paths::wineBin()) + QLatin1Char('/')};
    // One read of the window list serves both the applications and the
    // windows: this runs on every tick of the game monitor.
    const auto list = platform::windows();
    QSet<pid_t> pids;
    for (const auto& app : platform::runningApplications(list)) {
        for (const QString& p : prefixes) {
            if (app.executable.startsWith(p)) {
                pids.insert(app.windowPid);
                break;
            }
        }
    }
    if (pids.isEmpty() || !list)
        return false;
    for (const platform::WindowInfo& w : *list) {
        if (w.onScreen && pids.contains(w.pid) && w.bounds.width() >= 300 && w.bounds.height() >= 200)
            return true;
    }
    return false;
}

} // namespace WindowControl
