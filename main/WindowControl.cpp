#include "WindowControl.h"
#include "Render/RenderRun.h"

#include "platform/Applications.h"
#include "Brand.h"
#include "platform/Dock.h"
#include "Notifier.h"
#include "Paths.h"
#include "Protected/Sandbox.h"
#include "Shell.h"
#include "platform/Windows.h"

#include <QGuiApplication>
#include <QSet>
#include <QWindow>

#include <algorithm>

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

namespace {

// The folders of the system's Wine programs that a runtime made from them
// leads to, each followed by "/". A process that runs a program from there
// is any Wine program of the machine: it counts as the game's only when it
// is this launcher's (its user and its prefix, Shell::isOurs).
QStringList systemWinePrefixes()
{
    QStringList out;
    for (const QString& folder : Paths::systemWineFolders())
        out << folder + QLatin1Char('/');
    return out;
}

bool startsWithAny(const QString& path, const QStringList& prefixes)
{
    return std::any_of(prefixes.begin(), prefixes.end(), [&path](const QString& p) { return path.startsWith(p); });
}

} // namespace

std::optional<pid_t> focusGame()
{
    // Only the support folder as given: a link to it is not followed here.
    const QString prefix = Paths::support() + QLatin1Char('/');
    const QStringList system = systemWinePrefixes();
    const platform::RunningApplication* last = nullptr;
    const auto apps = platform::runningApplications();
    for (const auto& app : apps) {
        if (!app.regular)
            continue;
        if (app.executable.startsWith(prefix) || (startsWithAny(app.executable, system) && Shell::isOurs(app.pid)))
            last = &app;
    }
    if (!last) {
        Shell::log(QStringLiteral("show game: no window of the game to bring forward"));
        return std::nullopt;
    }
    if (!platform::activateWindowsOf(last->pid)) {
        Shell::log(QStringLiteral("show game: the game's windows (process %1) could not be brought forward").arg(last->pid));
        return std::nullopt;
    }
    return last->pid;
}

void checkGameInFront(pid_t pid)
{
    // Not known (no answer in time): nothing is said.
    if (platform::windowOfInFront(pid) == false)
        Shell::log(QStringLiteral("show game: the game's windows (process %1) did not come forward").arg(pid));
}

bool gameWindowOnScreen()
{
    const QString support = Paths::support();
    const QStringList prefixes{support + QLatin1Char('/'), Sandbox::realPath(support) + QLatin1Char('/'),
                               Sandbox::realPath(Paths::wineBin()) + QLatin1Char('/')};
    const QStringList system = systemWinePrefixes();
    // One read of the window list serves both the applications and the
    // windows: this runs on every tick of the game monitor.
    const auto list = platform::windows();
    QSet<pid_t> pids;
    for (const auto& app : platform::runningApplications(list)) {
        if (startsWithAny(app.executable, prefixes) || (startsWithAny(app.executable, system) && Shell::isOurs(app.pid)))
            pids.insert(app.windowPid);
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
