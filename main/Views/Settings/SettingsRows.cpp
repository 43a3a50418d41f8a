/*
 * Works out what the settings panels show and carries out what their controls ask for. The free
 * functions in settingsrows are rules that depend on their arguments, and the SettingsRows object
 * feeds them the present engine phase, settings and update simulation. Changes in those three
 * sources all end in the one changed() signal, on which the views read the values again. The
 * operations that depend on the phase check it again themselves before acting, whatever the view
 * last showed.
 */
#include "Views/Settings/SettingsRows.h"

#include "Analytics.h"
#include "Engine/Engine.h"
#include "Localisation.h"
#include "Paths.h"
#include "Updates/Updater.h"
#include "Views/Settings/SettingsWindow.h"
#include "WindowControl.h"

#include <QCoroTask>
#include <QFileInfo>

#include <optional>

namespace settingsrows {

// The two inputs act separately: appleSilicon adds the "engine" row, while the engine picks the
// rendering row. Apple silicon with an engine other than rosetta gives "display", "displayDetail",
// "engine", "renderFixed", "divider1" and so on; without Apple silicon but with rosetta,
// "displayDetail" is followed directly by "renderPicker".
QStringList rows(const Inputs& in)
{
    QStringList out{QStringLiteral("display"), QStringLiteral("displayDetail")};
    if (in.appleSilicon)
        out << QStringLiteral("engine");
    out << (in.engine == WineEngine::rosetta ? QStringLiteral("renderPicker") : QStringLiteral("renderFixed"));
    out << QStringLiteral("divider1") << QStringLiteral("playTime") << QStringLiteral("sound")
        << QStringLiteral("cmdAsCtrl") << QStringLiteral("autoConfirmInstall") << QStringLiteral("autoRestartOnFreeze")
        << QStringLiteral("keepAwake") << QStringLiteral("rememberWindow") << QStringLiteral("longSessionWarning")
        << QStringLiteral("lowMemoryWarning") << QStringLiteral("shareUsage") << QStringLiteral("showLauncher")
        << QStringLiteral("quitWithGame") << QStringLiteral("keepRemoteOn") << QStringLiteral("divider2")
        << QStringLiteral("allowClientFileFixes") << QStringLiteral("fixesNote") << QStringLiteral("applyNote");
    return out;
}

// The installing phase falls under the default, so no note shows then even though the picker is
// locked.
EngineNote engineNote(const Phase& phase)
{
    switch (phase.kind()) {
    case Phase::Kind::running:
    case Phase::Kind::launching: return EngineNote::restart;
    case Phase::Kind::needsInstall:
    case Phase::Kind::needsRosetta: return EngineNote::install;
    default: return EngineNote::none;
    }
}

QString engineNoteName(EngineNote note)
{
    switch (note) {
    case EngineNote::restart: return QStringLiteral("restart");
    case EngineNote::install: return QStringLiteral("install");
    case EngineNote::none: break;
    }
    return QStringLiteral("none");
}

// Phases that still need an install leave the picker open, so another engine can be chosen instead
// of installing this one.
bool enginePickerEnabled(const Phase& phase)
{
    return !phase.is(Phase::Kind::installing) && !phase.is(Phase::Kind::launching) && !phase.is(Phase::Kind::running);
}

QString installNoteText(WineEngine engine)
{
    if (engine == WineEngine::rosetta)
        return L(QStringLiteral("This engine isn't on your Mac yet: it needs an extra download (about 230 MB) and 15 to "
                                "30 minutes to set up."));
    return L(QStringLiteral("This engine isn't set up on your Mac yet. Setting it up takes a few minutes."));
}

QString fixesNoteText(WineEngine engine)
{
    if (engine == WineEngine::rosetta)
        return L(QStringLiteral("Off by default: MTGO's rules don't allow unauthorized changes to the game, so we never "
                                "touch its files unless you turn this on. On the Intel engine, sound needs this."));
    return L(QStringLiteral("Off by default: MTGO's rules don't allow unauthorized changes to the game, so we never "
                            "touch its files unless you turn this on. Not needed on Apple Silicon."));
}

// "value" is the raw form of the mode and stays the same in every language; only "title" is for
// reading. The suffix is translated apart from the title, and its leading space is part of the
// text to translate.
QVariantList renderItems()
{
    QVariantList out;
    for (RenderMode m : RenderModes::allCases) {
        QString title = RenderModes::title(m);
        if (m == Defaults::render)
            title += L(QStringLiteral(" (recommended)"));
        out.append(QVariantMap{{QStringLiteral("value"), RenderModes::rawValue(m)}, {QStringLiteral("title"), title}});
    }
    return out;
}

bool repairEnabled(const Phase& phase)
{
    return phase.is(Phase::Kind::ready);
}

// Takes a plain int, so the header needs no Updater type. A number that matches no simulation
// reads as "Nothing simulated".
QString simulationStatus(int simulation)
{
    switch (static_cast<Updater::Simulation>(simulation)) {
    case Updater::Simulation::optional: return QStringLiteral("Simulating: update available");
    case Updater::Simulation::required: return QStringLiteral("Simulating: required update");
    case Updater::Simulation::none: break;
    }
    return QStringLiteral("Nothing simulated");
}

} // namespace settingsrows

namespace DevToolsMarker {
namespace {
// Empty means not looked at yet, which is different from false.
std::optional<bool> g_enabled;
}

bool enabled()
{
    // A missing marker is remembered as well: creating or deleting the file later changes nothing
    // until the next run. The devTools property is declared CONSTANT and relies on this.
    if (!g_enabled)
        g_enabled = QFileInfo::exists(Paths::support() + QStringLiteral("/.dev-tools"));
    return *g_enabled;
}

void resetForTests()
{
    g_enabled.reset();
}
} // namespace DevToolsMarker

namespace {
// The launcher comes forward only once simulate() has finished. The parameters are taken by value
// because they are read after the suspension, when the caller has already returned; simulate()
// below doesn't wait for the task.
QCoro::Task<> simulateThenShow(Updater::Simulation simulation, bool showLauncher)
{
    co_await Updater::shared().simulate(simulation);
    if (showLauncher)
        WindowControl::showLauncher();
}
} // namespace

namespace {
SettingsRows* g_rows = nullptr;
}

// Made on first use and kept until resetForTests(), so the constructor's connections are made once
// per instance.
SettingsRows& SettingsRows::shared()
{
    if (!g_rows)
        g_rows = new SettingsRows();
    return *g_rows;
}

// Deleting the object also ends its connections, but references obtained earlier from shared() are
// dead after this.
void SettingsRows::resetForTests()
{
    delete g_rows;
    g_rows = nullptr;
}

// Every property with a NOTIFY shares changed(), so a single event refreshes them all. A new value
// added to the panels from another source needs its own connection here, or the views keep showing
// the old one.
SettingsRows::SettingsRows()
{
    connect(&Engine::shared(), &Engine::phaseChanged, this, &SettingsRows::changed);
    connect(&Settings::shared(), &Settings::enginePreferenceChanged, this, &SettingsRows::changed);
    connect(&Updater::shared(), &Updater::simulationChanged, this, &SettingsRows::changed);
}

QStringList SettingsRows::rows() const
{
    return settingsrows::rows({WineEngines::hostIsAppleSilicon(), Settings::shared().engine()});
}

bool SettingsRows::enginePickerEnabled() const
{
    return settingsrows::enginePickerEnabled(Engine::shared().phase());
}

QString SettingsRows::engineNote() const
{
    return settingsrows::engineNoteName(settingsrows::engineNote(Engine::shared().phase()));
}

QString SettingsRows::installNote() const
{
    return settingsrows::installNoteText(Settings::shared().engine());
}

QString SettingsRows::fixesNote() const
{
    return settingsrows::fixesNoteText(Settings::shared().engine());
}

// The title is the software mode's, whatever rendering mode is stored in the settings.
QString SettingsRows::renderFixedTitle() const
{
    return RenderModes::title(RenderMode::software);
}

bool SettingsRows::repairEnabled() const
{
    return settingsrows::repairEnabled(Engine::shared().phase());
}

QString SettingsRows::simulationStatus() const
{
    return settingsrows::simulationStatus(static_cast<int>(Updater::shared().simulation()));
}

void SettingsRows::setPlayTime(bool on)
{
    Settings::shared().setShowPlayTime(on);
}

void SettingsRows::setKeepRemoteOn(bool on)
{
    // Recorded on every call, even when the value stays the same: on is sent as "always", off as
    // "game".
    Analytics::shared().track(QStringLiteral("remote_mode_chosen"),
                              {{QStringLiteral("mode"), on ? QStringLiteral("always") : QStringLiteral("game")},
                               {QStringLiteral("from"), QStringLiteral("settings")}});
    Settings::shared().setKeepRemoteOn(on);
    Settings::shared().setRemoteModeChosen(true);
}

void SettingsRows::chooseEngine(const QString& raw)
{
    if (!settingsrows::enginePickerEnabled(Engine::shared().phase()))
        return;
    const std::optional<WineEngine> engine = WineEngines::fromRaw(raw);
    // Compared with the stored preference, not with engine(), which the rows and notes read. A raw
    // value that names no engine, or the one already stored, ends here without a refresh.
    if (!engine || *engine == Settings::shared().enginePreference())
        return;
    // Stored before the refresh, so the engine looks at its state with the new choice in place.
    Settings::shared().setEnginePreference(*engine);
    Engine::shared().refresh();
}

// The window closes and the launcher shows in any phase, but the install starts only in
// needsInstall. In needsRosetta, which has the same note under the picker, this just brings the
// launcher forward.
void SettingsRows::installEngine()
{
    SettingsWindow::shared().close();
    WindowControl::showLauncher();
    if (Engine::shared().phase().is(Phase::Kind::needsInstall))
        Engine::shared().install();
}

void SettingsRows::repair()
{
    // Checked before anything closes, so a refused call leaves the settings window as it was.
    if (!settingsrows::repairEnabled(Engine::shared().phase()))
        return;
    SettingsWindow::shared().close();
    WindowControl::showLauncher();
    Engine::shared().repair();
}

// Any other name does nothing. "none" ends the simulation without bringing the launcher forward.
void SettingsRows::simulate(const QString& which)
{
    if (which == QLatin1String("optional"))
        simulateThenShow(Updater::Simulation::optional, true);
    else if (which == QLatin1String("required"))
        simulateThenShow(Updater::Simulation::required, true);
    else if (which == QLatin1String("none"))
        simulateThenShow(Updater::Simulation::none, false);
}
