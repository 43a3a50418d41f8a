#include "Views/ViewModels.h"

#include "Brand.h"
#include "Engine/Engine.h"
#include "Localisation.h"
#include "Watchers/LowPowerWatch.h"
#include "RemoteBeta/RemoteHelper.h"
#include "Updates/ReviewPrompt.h"
#include "Updates/SupportSender.h"
#include "Settings.h"
#include "Views/SettingsWindow.h"
#include "Updates/Updater.h"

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

namespace {
QQmlEngine* g_engine = nullptr;

template <typename T>
void registerShared(const char* name, T& (*shared)())
{
    qmlRegisterSingletonType<T>("Corvelle.Models", 1, 0, name, [shared](QQmlEngine*, QJSEngine*) -> QObject* {
        T* object = &shared();
        QJSEngine::setObjectOwnership(object, QJSEngine::CppOwnership);
        return object;
    });
}

template <typename T>
void registerOwned(const char* name)
{
    qmlRegisterSingletonType<T>("Corvelle.Models", 1, 0, name,
                                [](QQmlEngine* engine, QJSEngine*) -> QObject* { return new T(engine); });
}
} // namespace

namespace Views {

void registerModels()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    registerOwned<LocalisationBridge>("L");
    registerOwned<LauncherBridge>("Launcher");
    registerShared<Engine>("Engine", &Engine::shared);
    registerShared<Settings>("Settings", &Settings::shared);
    registerShared<Updater>("Updater", &Updater::shared);
    registerShared<ReviewPrompt>("ReviewPrompt", &ReviewPrompt::shared);
    registerShared<SupportSender>("SupportSender", &SupportSender::shared);
    registerShared<RemoteHelper>("RemoteHelper", &RemoteHelper::shared);
    registerShared<LowPowerWatch>("LowPowerWatch", &LowPowerWatch::shared);
}

QQmlEngine* engine()
{
    if (!g_engine) {
        registerModels();
        g_engine = new QQmlEngine();
    }
    return g_engine;
}

void resetForTests()
{
    SettingsWindow::shared().dropForTests();
    delete g_engine;
    g_engine = nullptr;
}

} // namespace Views
