#include "ViewModels.h"

#include "Brand.h"
#include "Engine.h"
#include "Localisation.h"
#include "LowPowerWatch.h"
#include "RemoteHelper.h"
#include "ReviewPrompt.h"
#include "Settings.h"
#include "SettingsWindow.h"
#include "Updater.h"

#include <QQmlEngine>

QString LocalisationBridge::t(const QString& key) const
{
    return L(key);
}

QString LocalisationBridge::f(const QString& key, const QVariantList& args) const
{
    return Localisation::format(L(key), args);
}

QString LauncherBridge::brandName() const
{
    return Brand::name();
}

QString LauncherBridge::version() const
{
    return Brand::version();
}

void LauncherBridge::openSettings() const
{
    SettingsWindow::shared().show();
}

namespace Views {

void registerModels()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    constexpr const char* uri = "Corvelle.Models";
    qmlRegisterSingletonInstance(uri, 1, 0, "L", new LocalisationBridge());
    qmlRegisterSingletonInstance(uri, 1, 0, "Launcher", new LauncherBridge());
    qmlRegisterSingletonInstance(uri, 1, 0, "Engine", &Engine::shared());
    qmlRegisterSingletonInstance(uri, 1, 0, "Settings", &Settings::shared());
    qmlRegisterSingletonInstance(uri, 1, 0, "Updater", &Updater::shared());
    qmlRegisterSingletonInstance(uri, 1, 0, "ReviewPrompt", &ReviewPrompt::shared());
    qmlRegisterSingletonInstance(uri, 1, 0, "RemoteHelper", &RemoteHelper::shared());
    qmlRegisterSingletonInstance(uri, 1, 0, "LowPowerWatch", &LowPowerWatch::shared());
}

} // namespace Views
