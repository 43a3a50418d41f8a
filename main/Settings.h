#pragma once
// The user's choices: the three value enumerations and the one preferences
// object, each value persisted in the user settings store under its key.

#include <QObject>
#include <QSettings>
#include <QString>
#include <QVariantList>

#include <array>
#include <memory>
#include <optional>

enum class WineEngine { arm64, rosetta };
enum class DisplayMode { standard, sharp, large };
enum class RenderMode { software, gl, vulkan };

namespace WineEngines {
inline constexpr std::array<WineEngine, 2> allCases{WineEngine::arm64, WineEngine::rosetta};
QString rawValue(WineEngine e);
std::optional<WineEngine> fromRaw(const QString& raw);   // exact, case-sensitive
QString title(WineEngine e);                              // localised
// Whether this Mac is Apple silicon; worked out once per process.
bool hostIsAppleSilicon();
} // namespace WineEngines

namespace DisplayModes {
inline constexpr std::array<DisplayMode, 3> allCases{DisplayMode::standard, DisplayMode::sharp, DisplayMode::large};
QString rawValue(DisplayMode m);
std::optional<DisplayMode> fromRaw(const QString& raw);
QString title(DisplayMode m);
QString detail(DisplayMode m);
int dpi(DisplayMode m);
bool retina(DisplayMode m);
} // namespace DisplayModes

namespace RenderModes {
inline constexpr std::array<RenderMode, 3> allCases{RenderMode::software, RenderMode::gl, RenderMode::vulkan};
QString rawValue(RenderMode m);
std::optional<RenderMode> fromRaw(const QString& raw);
QString title(RenderMode m);
bool hwAccel(RenderMode m);
QString wineRenderer(RenderMode m);
} // namespace RenderModes

namespace Defaults {
inline constexpr DisplayMode display = DisplayMode::large;
inline constexpr RenderMode render = RenderMode::software;
} // namespace Defaults

// The user settings store: "<bundle identifier>.conf" in XDG_CONFIG_HOME
// (~/.config when unset), in Qt's INI form. Tests point it elsewhere through
// XDG_CONFIG_HOME. Main thread.
QSettings& userDefaults();

// Every assignment emits the value's change signal, also when the value
// stays the same; what a change does to other parts (the keep-awake hold,
// the usage-event queue) follows these signals.
class Settings : public QObject {
    Q_OBJECT
    // Enumerations are exposed to the views by raw value.
    Q_PROPERTY(QString display READ displayRaw WRITE setDisplayRaw NOTIFY displayChanged)
    Q_PROPERTY(QString render READ renderRaw WRITE setRenderRaw NOTIFY renderChanged)
    Q_PROPERTY(QString enginePreference READ enginePreferenceRaw WRITE setEnginePreferenceRaw NOTIFY enginePreferenceChanged)
    Q_PROPERTY(QString engine READ engineRaw NOTIFY enginePreferenceChanged)
    Q_PROPERTY(bool sound READ sound WRITE setSound NOTIFY soundChanged)
    Q_PROPERTY(bool cmdAsCtrl READ cmdAsCtrl WRITE setCmdAsCtrl NOTIFY cmdAsCtrlChanged)
    Q_PROPERTY(bool showLauncher READ showLauncher WRITE setShowLauncher NOTIFY showLauncherChanged)
    Q_PROPERTY(bool quitWithGame READ quitWithGame WRITE setQuitWithGame NOTIFY quitWithGameChanged)
    Q_PROPERTY(bool protectedMode READ protectedMode WRITE setProtectedMode NOTIFY protectedModeChanged)
    Q_PROPERTY(bool keepRemoteOn READ keepRemoteOn WRITE setKeepRemoteOn NOTIFY keepRemoteOnChanged)
    Q_PROPERTY(bool remoteModeChosen READ remoteModeChosen WRITE setRemoteModeChosen NOTIFY remoteModeChosenChanged)
    Q_PROPERTY(bool remoteOffWithGame READ remoteOffWithGame WRITE setRemoteOffWithGame NOTIFY remoteOffWithGameChanged)
    Q_PROPERTY(bool askedKeepRemoteOn READ askedKeepRemoteOn WRITE setAskedKeepRemoteOn NOTIFY askedKeepRemoteOnChanged)
    Q_PROPERTY(bool autoRestartOnFreeze READ autoRestartOnFreeze WRITE setAutoRestartOnFreeze NOTIFY autoRestartOnFreezeChanged)
    Q_PROPERTY(bool showAdvanced READ showAdvanced WRITE setShowAdvanced NOTIFY showAdvancedChanged)
    Q_PROPERTY(bool autoConfirmInstall READ autoConfirmInstall WRITE setAutoConfirmInstall NOTIFY autoConfirmInstallChanged)
    Q_PROPERTY(bool longSessionWarning READ longSessionWarning WRITE setLongSessionWarning NOTIFY longSessionWarningChanged)
    Q_PROPERTY(bool showPlayTime READ showPlayTime WRITE setShowPlayTime NOTIFY showPlayTimeChanged)
    Q_PROPERTY(bool rememberWindow READ rememberWindow WRITE setRememberWindow NOTIFY rememberWindowChanged)
    Q_PROPERTY(bool keepAwake READ keepAwake WRITE setKeepAwake NOTIFY keepAwakeChanged)
    Q_PROPERTY(bool lowMemoryWarning READ lowMemoryWarning WRITE setLowMemoryWarning NOTIFY lowMemoryWarningChanged)
    Q_PROPERTY(bool shareUsage READ shareUsage WRITE setShareUsage NOTIFY shareUsageChanged)
    Q_PROPERTY(bool allowClientFileFixes READ allowClientFileFixes WRITE setAllowClientFileFixes NOTIFY allowClientFileFixesChanged)
    Q_PROPERTY(bool detailedLogs READ detailedLogs WRITE setDetailedLogs NOTIFY detailedLogsChanged)
    Q_PROPERTY(bool playTimeWanted READ playTimeWanted NOTIFY showPlayTimeChanged)
    Q_PROPERTY(bool showsPlayTime READ showsPlayTime NOTIFY showPlayTimeChanged)
public:
    static Settings& shared();
    ~Settings() override;

    DisplayMode display() const;
    void setDisplay(DisplayMode v);
    RenderMode render() const;
    void setRender(RenderMode v);
    WineEngine enginePreference() const;
    void setEnginePreference(WineEngine v);
    // enginePreference on Apple silicon, otherwise always rosetta.
    WineEngine engine() const;

    bool sound() const;
    void setSound(bool v);
    bool cmdAsCtrl() const;
    void setCmdAsCtrl(bool v);
    bool showLauncher() const;
    void setShowLauncher(bool v);
    bool quitWithGame() const;
    void setQuitWithGame(bool v);
    bool protectedMode() const;
    void setProtectedMode(bool v);
    bool keepRemoteOn() const;
    void setKeepRemoteOn(bool v);
    bool remoteModeChosen() const;
    void setRemoteModeChosen(bool v);
    bool remoteOffWithGame() const;
    void setRemoteOffWithGame(bool v);
    bool askedKeepRemoteOn() const;
    void setAskedKeepRemoteOn(bool v);
    bool autoRestartOnFreeze() const;
    void setAutoRestartOnFreeze(bool v);
    bool showAdvanced() const;
    void setShowAdvanced(bool v);
    bool autoConfirmInstall() const;
    void setAutoConfirmInstall(bool v);
    bool longSessionWarning() const;
    void setLongSessionWarning(bool v);
    bool showPlayTime() const;
    void setShowPlayTime(bool v);
    bool rememberWindow() const;
    void setRememberWindow(bool v);
    bool keepAwake() const;
    void setKeepAwake(bool v);
    bool lowMemoryWarning() const;
    void setLowMemoryWarning(bool v);
    bool shareUsage() const;
    void setShareUsage(bool v);
    bool allowClientFileFixes() const;
    void setAllowClientFileFixes(bool v);
    bool detailedLogs() const;
    void setDetailedLogs(bool v);

    bool playTimeWanted() const;
    bool showsPlayTime() const { return playTimeWanted(); }

    // Raw-value forms for the views.
    QString displayRaw() const;
    void setDisplayRaw(const QString& v);
    QString renderRaw() const;
    void setRenderRaw(const QString& v);
    QString enginePreferenceRaw() const;
    void setEnginePreferenceRaw(const QString& v);
    QString engineRaw() const;
    // The choices of the three enumerations for the views, in their order:
    // [{value: raw value, title: localised title, detail: localised detail
    // (display modes only)}]. Read at each call, so they follow the language.
    Q_INVOKABLE QVariantList displayChoices() const;
    Q_INVOKABLE QVariantList renderChoices() const;
    Q_INVOKABLE QVariantList engineChoices() const;

    // Tests: forget the instance (and the store) so the next shared() reads
    // the store anew, e.g. after XDG_CONFIG_HOME changed.
    static void resetForTests();

Q_SIGNALS:
    void displayChanged();
    void renderChanged();
    void enginePreferenceChanged();
    void soundChanged();
    void cmdAsCtrlChanged();
    void showLauncherChanged();
    void quitWithGameChanged();
    void protectedModeChanged();
    void keepRemoteOnChanged();
    void remoteModeChosenChanged();
    void remoteOffWithGameChanged();
    void askedKeepRemoteOnChanged();
    void autoRestartOnFreezeChanged();
    void showAdvancedChanged();
    void autoConfirmInstallChanged();
    void longSessionWarningChanged();
    void showPlayTimeChanged();
    void rememberWindowChanged();
    void keepAwakeChanged();
    void lowMemoryWarningChanged();
    void shareUsageChanged();
    void allowClientFileFixesChanged();
    void detailedLogsChanged();

private:
    Settings();
    struct Values;
    std::unique_ptr<Values> m;
};
