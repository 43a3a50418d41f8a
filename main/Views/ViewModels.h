#pragma once
// What the QML views see: the shared models as singletons of the module
// "Corvelle.Models" (each one the model's shared instance, never a second
// one), the localisation lookup `L`, the look (`Theme`, `Symbols`), small
// bridges to services that are not objects of their own (`Launcher`,
// `Sandbox`, `Previews`, `StayAwake`, `WindowControl`, `Platform`), the
// banners' tables (`Banners`), the install carousel's rotation
// (`BenefitsModel`) and the view types made in C++ (`PaintedShape`, `Sheet`).

#include <QObject>
#include <QString>
#include <QUrl>
#include <QVariantList>

#include <functional>

// L.t("English text") and L.f("Format %@ %d", [args]) for the views.
class LocalisationBridge : public QObject {
    Q_OBJECT
public:
    static LocalisationBridge& shared();
    Q_INVOKABLE QString t(const QString& key) const;
    Q_INVOKABLE QString f(const QString& key, const QVariantList& args) const;

private:
    LocalisationBridge() = default;
};

// Application-level actions and values the views need.
class LauncherBridge : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString brandName READ brandName CONSTANT)
    Q_PROPERTY(QString version READ version CONSTANT)
    Q_PROPERTY(QUrl iconURL READ iconURL CONSTANT)
public:
    static LauncherBridge& shared();
    QString brandName() const;
    QString version() const;
    // The application's icon (Resources/AppIcon.png).
    QUrl iconURL() const;
    Q_INVOKABLE void openSettings() const;
    // Opens a web address in the user's browser; false when it could not.
    Q_INVOKABLE bool openURL(const QString& url) const;

private:
    LauncherBridge() = default;
};

// Sandbox.active (follows every change) and Sandbox.available (worked out
// once, on a worker thread after the first frame; false until then).
class SandboxBridge : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool active READ active NOTIFY activeChanged)
    Q_PROPERTY(bool available READ available NOTIFY availableChanged)
public:
    static SandboxBridge& shared();
    bool active() const;
    bool available() const { return m_available; }
    // Starts the availability check off the main thread (once).
    void checkAvailable();
    // Works the answer out before it returns, on the calling thread: for
    // pictures drawn without a first frame to start the check from.
    void checkAvailableNow();
    // Tests: sets the answer of the availability check.
    void setAvailableForTests(bool available) { setAvailable(available); }

Q_SIGNALS:
    void activeChanged();
    void availableChanged();

private:
    SandboxBridge();
    void setAvailable(bool available);
    bool m_available = false;
    bool m_checking = false;
};

// Previews.marketing: the screenshot renderer's marketing look.
class PreviewsBridge : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool marketing READ marketing NOTIFY marketingChanged)
public:
    static PreviewsBridge& shared();
    bool marketing() const;
    // Called by the renderer after it changed Previews::marketing.
    void announce() { Q_EMIT marketingChanged(); }

Q_SIGNALS:
    void marketingChanged();

private:
    PreviewsBridge() = default;
};

// StayAwake.onBattery(): whether the computer runs on battery now.
class StayAwakeBridge : public QObject {
    Q_OBJECT
public:
    static StayAwakeBridge& shared();
    Q_INVOKABLE bool onBattery() const;

private:
    StayAwakeBridge() = default;
};

// WindowControl.showLauncher().
class WindowControlBridge : public QObject {
    Q_OBJECT
public:
    static WindowControlBridge& shared();
    Q_INVOKABLE void showLauncher() const;

private:
    WindowControlBridge() = default;
};

// Platform.appleSilicon and Platform.isOperatingSystemAtLeast(major, minor,
// patch) (CORVELLE_HOST_ARCH and CORVELLE_MACOS_VERSION switch them in tests).
class PlatformBridge : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool appleSilicon READ appleSilicon CONSTANT)
public:
    static PlatformBridge& shared();
    bool appleSilicon() const;
    Q_INVOKABLE bool isOperatingSystemAtLeast(int major, int minor = 0, int patch = 0) const;

private:
    PlatformBridge() = default;
};

class QQmlEngine;
class QQuickView;

namespace Views {
// Registers the singletons and types; once, before the first view is loaded.
void registerModels();
// The one QML engine every window of the launcher shares (the models are
// singletons of it), created on first use.
QQmlEngine* engine();
// Ends the windows made with the engine, then the engine and its loader
// thread (a quit can come while it still reads the launcher's views), and
// waits for the fonts' preparation; before the application object goes.
void shutDown();
// Tests: drops the engine (and the windows made with it) so the next views
// see the shared models made after a reset.
void resetForTests();
// The launcher window: 560 wide, its height that of its content at every
// change, never taller than its screen's available area and kept inside it
// (moved up when it grows or shows again past the area's bottom).
QQuickView* makeLauncherWindow();
// Starts loading the launcher window's views (making the engine for them)
// while the start goes on; the window made next takes them. Once: a later
// call does nothing.
void preloadLauncherViews();
// The same, and, for the phase of the moment, its screen's view, the fonts
// and the style: what remains of the window is made when it is asked for.
void preloadLauncherWindow();
// Fills the font database from the font configuration read ahead
// (Fonts::prepare()) on a thread of its own; the window prepared ahead
// takes the fonts as soon as it is done.
void prepareFonts();
// The same window made without blocking the start: its views load on the
// QML loader's thread while the main thread prepares the fonts, and `ready`
// gets the window, not yet shown, once its content is made (in the turn of
// the event loop that finished it). Nothing happens once `context` is gone.
void makeLauncherWindow(QObject* context, std::function<void(QQuickView*)> ready);
// Makes a window follow its content's height (and keep `width`).
void followContentHeight(QQuickView* view, int width);
inline constexpr int kLauncherWidth = 560;
} // namespace Views
