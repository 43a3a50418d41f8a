/*
 * Keeps the user's choices in an INI file and a copy of them in memory. The Settings constructor
 * reads each key once, falling back on registered() for absent ones, and the plain getters then
 * read only the atomics. A setter changes the atomic, emits its signal and writes the file, in
 * that order, so a directly connected slot sees the new value in memory but not yet in the file.
 * Choices are stored as short raw texts, which the enumeration helpers at the top turn into values
 * and back. The settings object and the store are each made on first use, under a mutex of their
 * own.
 */
#include "Settings.h"

#include "Brand.h"
#include "platform/Host.h"
#include "Localisation.h"
#include "common/User.h"

#include <QDir>

#include <atomic>
#include <charconv>
#include <cmath>
#include <mutex>

// ---- the value enumerations ---------------------------------------------

namespace WineEngines {
// This text is what the settings file holds, so changing it would make fromRaw() reject choices
// already saved.
QString rawValue(WineEngine e)
{
    return e == WineEngine::arm64 ? QStringLiteral("arm64") : QStringLiteral("rosetta");
}
std::optional<WineEngine> fromRaw(const QString& raw)
{
    if (raw == QLatin1String("arm64"))
        return WineEngine::arm64;
    if (raw == QLatin1String("rosetta"))
        return WineEngine::rosetta;
    return std::nullopt;
}
QString title(WineEngine e)
{
    return e == WineEngine::arm64 ? L(QStringLiteral("ARM64 (native, recommended)"))
                                  : L(QStringLiteral("x86_64 (Rosetta, previous engine)"));
}
bool hostIsAppleSilicon()
{
    return platform::hostIsAppleSilicon();
}
} // namespace WineEngines

namespace DisplayModes {
QString rawValue(DisplayMode m)
{
    switch (m) {
    case DisplayMode::standard: return QStringLiteral("standard");
    case DisplayMode::sharp: return QStringLiteral("sharp");
    case DisplayMode::large: break;
    }
    return QStringLiteral("large");
}
// Derives the reverse mapping from rawValue(), so the two cannot drift apart. The match is exact:
// "Sharp" or an empty text gives none, and the caller picks the fallback.
std::optional<DisplayMode> fromRaw(const QString& raw)
{
    for (DisplayMode m : allCases)
        if (rawValue(m) == raw)
            return m;
    return std::nullopt;
}
QString title(DisplayMode m)
{
    switch (m) {
    case DisplayMode::standard: return L(QStringLiteral("Standard"));
    case DisplayMode::sharp: return L(QStringLiteral("Sharp"));
    case DisplayMode::large: break;
    }
    return L(QStringLiteral("Large"));
}
QString detail(DisplayMode m)
{
    switch (m) {
    case DisplayMode::standard: return L(QStringLiteral("Retina off. Fastest, text slightly softer."));
    case DisplayMode::sharp: return L(QStringLiteral("Retina on, interface ~75%. Crisp text, higher load."));
    case DisplayMode::large: break;
    }
    return L(QStringLiteral("Retina on, normal size. Crispest and heaviest."));
}
int dpi(DisplayMode m)
{
    // Computed from the enumerator's number: 0, 1 and 2 give 96, 144 and 192. Reordering the
    // enumeration would change the result without any error here.
    return 96 + 48 * static_cast<int>(m);
}
bool retina(DisplayMode m)
{
    return m != DisplayMode::standard;
}
} // namespace DisplayModes

namespace RenderModes {
QString rawValue(RenderMode m)
{
    switch (m) {
    case RenderMode::gl: return QStringLiteral("gl");
    case RenderMode::vulkan: return QStringLiteral("vulkan");
    case RenderMode::software: break;
    }
    return QStringLiteral("software");
}
std::optional<RenderMode> fromRaw(const QString& raw)
{
    for (RenderMode m : allCases)
        if (rawValue(m) == raw)
            return m;
    return std::nullopt;
}
QString title(RenderMode m)
{
    switch (m) {
    case RenderMode::gl: return L(QStringLiteral("OpenGL (GPU, experimental)"));
    case RenderMode::vulkan: return L(QStringLiteral("Vulkan → Metal (GPU, experimental)"));
    case RenderMode::software: break;
    }
    return L(QStringLiteral("Software (CPU)"));
}
bool hwAccel(RenderMode m)
{
    return m != RenderMode::software;
}
QString wineRenderer(RenderMode m)
{
    // The two GPU modes use their stored raw text as the renderer name too, so renaming a raw
    // value would also change what this returns. Only software needs a name of its own.
    return m == RenderMode::software ? QStringLiteral("gdi") : rawValue(m);
}
} // namespace RenderModes

// ---- the store ----------------------------------------------------------

namespace {

std::mutex g_storeMutex;
std::unique_ptr<QSettings> g_store;

QString storePath()
{
    QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME is ignored like an unset one; otherwise the file's place would
    // depend on the working directory.
    if (config.isEmpty() || !QDir::isAbsolutePath(config))
        config = common::user::homeFolder() + QStringLiteral("/.config");
    QString id = Brand::bundleIdentifier();
    // The identifier becomes a file name: a "/" would point into another folder and a leading dot
    // would hide the file. Such an identifier, or an empty one, is replaced by the built-in one.
    // An identifier of local.test, for example, gives local.test.conf.
    if (id.isEmpty() || id.contains(QLatin1Char('/')) || id.startsWith(QLatin1Char('.')))
        id = QStringLiteral("com.corvelle.launcher");
    return config + QLatin1Char('/') + id + QStringLiteral(".conf");
}

// Reads a value the way the Mac's user defaults read a Bool: a Bool as it
// is, a number as "not zero", a text "YES"/"true" or a non-zero number as
// true; anything else (a list, other words, nothing) as false.
bool boolOf(const QVariant& v)
{
    switch (v.metaType().id()) {
    case QMetaType::Bool:
        return v.toBool();
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
        return v.toLongLong() != 0 || v.toULongLong() != 0;
    case QMetaType::Double:
    case QMetaType::Float: {
        const double d = v.toDouble();
        return !std::isnan(d) && d != 0.0;
    }
    case QMetaType::QString:
    // This is the usual case after a restart, since the INI format keeps no types and a stored
    // Bool comes back as the text "true" or "false".
    case QMetaType::QByteArray: {
        const QByteArray text = v.toString().trimmed().toLower().toUtf8();
        if (text == "yes" || text == "true")
            return true;
        const char* b = text.constData();
        const char* e = b + text.size();
        // std::from_chars does not accept a leading plus sign, so it is stepped over first.
        if (b != e && *b == '+')
            ++b;
        long long i = 0;
        // The whole text must be a number, hence the test that parsing stopped at the end. "0.5"
        // stops at the point, fails here and is read as true by the floating-point attempt below;
        // so is an integer too large for long long. "12 apples" fails both and gives false.
        if (auto r = std::from_chars(b, e, i); r.ec == std::errc() && r.ptr == e)
            return i != 0;
        double d = 0;
        if (auto r = std::from_chars(b, e, d); r.ec == std::errc() && r.ptr == e)
            return !std::isnan(d) && d != 0.0;
        return false;
    }
    default:
        return false;
    }
}

QString stringOf(const QVariant& v)
{
    // A value of another type, such as the list that an unquoted comma in an INI file produces,
    // becomes an empty text. No raw value is empty, so the constructor then uses its fallback.
    return v.metaType().id() == QMetaType::QString ? v.toString() : QString();
}

// The fallbacks registered for this run; never written to the store.
const QVariantMap& registered()
{
    // Keys left out of this map, such as protectedMode, keepRemoteOn and showAdvanced, have no
    // fallback: they read as an invalid value, which boolOf() turns into false.
    static const QVariantMap map{
        {QStringLiteral("display"), QStringLiteral("large")},
        {QStringLiteral("render"), QStringLiteral("software")},
        {QStringLiteral("engine"), QStringLiteral("arm64")},
        {QStringLiteral("sound"), true},
        {QStringLiteral("cmdAsCtrl"), true},
        {QStringLiteral("showLauncher"), true},
        {QStringLiteral("quitWithGame"), false},
        {QStringLiteral("longSessionWarning"), true},
        {QStringLiteral("keepAwake"), true},
        {QStringLiteral("showPlayTime"), true},
        {QStringLiteral("rememberWindow"), true},
        {QStringLiteral("autoConfirmInstall"), true},
        {QStringLiteral("autoRestartOnFreeze"), true},
        {QStringLiteral("lowMemoryWarning"), true},
        {QStringLiteral("allowClientFileFixes"), false},
        {QStringLiteral("shareUsage"), true},
        {QStringLiteral("detailedLogs"), false},
    };
    return map;
}

QVariant read(QSettings& d, const QString& key)
{
    const QVariant v = d.value(key);
    // The fallback covers only an absent key. A stored value that makes no sense is still valid
    // here: "maybe" under sound gives false, although the fallback for sound is true.
    if (v.isValid())
        return v;
    return registered().value(key);
}

} // namespace

QSettings& userDefaults()
{
    // The lock covers the making of the store. The returned reference outlives it and stays good
    // until resetForTests() destroys the store.
    std::lock_guard lock(g_storeMutex);
    if (!g_store)
        g_store = std::make_unique<QSettings>(storePath(), QSettings::IniFormat);
    return *g_store;
}

// ---- Settings -----------------------------------------------------------

namespace {
// Each number is an index into both kBoolNames and Values::flags, so a new key must go in the same
// place in this list and in the names, before kBoolCount. The file is keyed by name, so the order
// itself can change without losing saved values.
enum BoolKey {
    kSound, kCmdAsCtrl, kShowLauncher, kQuitWithGame, kProtectedMode, kKeepRemoteOn, kRemoteModeChosen,
    kRemoteOffWithGame, kAskedKeepRemoteOn, kAutoRestartOnFreeze, kShowAdvanced, kAutoConfirmInstall,
    kLongSessionWarning, kShowPlayTime, kRememberWindow, kKeepAwake, kLowMemoryWarning, kShareUsage,
    kAllowClientFileFixes, kDetailedLogs, kBoolCount
};
const char* const kBoolNames[kBoolCount] = {
    "sound", "cmdAsCtrl", "showLauncher", "quitWithGame", "protectedMode", "keepRemoteOn", "remoteModeChosen",
    "remoteOffWithGame", "askedKeepRemoteOn", "autoRestartOnFreeze", "showAdvanced", "autoConfirmInstall",
    "longSessionWarning", "showPlayTime", "rememberWindow", "keepAwake", "lowMemoryWarning", "shareUsage",
    "allowClientFileFixes", "detailedLogs",
};

std::mutex g_sharedMutex;
Settings* g_shared = nullptr;
} // namespace

// Values are read from worker threads (the engine, through the Wine
// environment), so each is an atomic.
struct Settings::Values {
    std::atomic<int> display{static_cast<int>(DisplayMode::large)};
    std::atomic<int> render{static_cast<int>(RenderMode::software)};
    std::atomic<int> engine{static_cast<int>(WineEngine::arm64)};
    std::atomic<bool> flags[kBoolCount];
};

Settings& Settings::shared()
{
    // The constructor runs under this lock and takes the store's lock inside it through
    // userDefaults(). Calling shared() from the constructor would therefore lock the same mutex
    // twice.
    std::lock_guard lock(g_sharedMutex);
    if (!g_shared)
        g_shared = new Settings;
    return *g_shared;
}

void Settings::resetForTests()
{
    {
        // Drops the settings object first and the store second, each under its own lock.
        // References obtained earlier are dangling afterwards, and the next shared() reads the
        // file anew.
        std::lock_guard lock(g_sharedMutex);
        delete g_shared;
        g_shared = nullptr;
    }
    std::lock_guard lock(g_storeMutex);
    g_store.reset();
}

Settings::Settings() : m(std::make_unique<Values>())
{
    QSettings& d = userDefaults();
    // Exact raw values; anything else is the fallback.
    m->display = static_cast<int>(
        DisplayModes::fromRaw(stringOf(read(d, QStringLiteral("display")))).value_or(Defaults::display));
    m->render = static_cast<int>(
        RenderModes::fromRaw(stringOf(read(d, QStringLiteral("render")))).value_or(Defaults::render));
    m->engine = static_cast<int>(
        WineEngines::fromRaw(stringOf(read(d, QStringLiteral("engine")))).value_or(WineEngine::arm64));
    // Writes the atomics directly instead of calling the setters, so loading emits no signals,
    // writes nothing back and does not run afterSet().
    for (int i = 0; i < kBoolCount; ++i)
        m->flags[i] = boolOf(read(d, QLatin1String(kBoolNames[i])));
}

Settings::~Settings() = default;

namespace {
void store(const char* key, const QVariant& value)
{
    QSettings& d = userDefaults();
    d.setValue(QLatin1String(key), value);
    // Writes the change out at once instead of leaving it to a later event loop pass or the
    // destructor, so it does not depend on an orderly exit.
    d.sync();
}
} // namespace

DisplayMode Settings::display() const { return static_cast<DisplayMode>(m->display.load()); }
void Settings::setDisplay(DisplayMode v)
{
    // Changed before the signal, so that a slot calling display() gets the new mode. There is no
    // test for an equal value: setting the same mode again emits and writes again. The other
    // setters work the same way.
    m->display = static_cast<int>(v);
    Q_EMIT displayChanged();
    store("display", DisplayModes::rawValue(v));
}
RenderMode Settings::render() const { return static_cast<RenderMode>(m->render.load()); }
void Settings::setRender(RenderMode v)
{
    m->render = static_cast<int>(v);
    Q_EMIT renderChanged();
    store("render", RenderModes::rawValue(v));
}
WineEngine Settings::enginePreference() const { return static_cast<WineEngine>(m->engine.load()); }
void Settings::setEnginePreference(WineEngine v)
{
    m->engine = static_cast<int>(v);
    Q_EMIT enginePreferenceChanged();
    store("engine", WineEngines::rawValue(v));
}
WineEngine Settings::engine() const
{
    // The preference is left untouched on other hosts: with arm64 stored, enginePreference() still
    // says arm64 there while this returns rosetta.
    return WineEngines::hostIsAppleSilicon() ? enginePreference() : WineEngine::rosetta;
}

// Each Bool: published (signal), then stored, then its own effect. The
// effects on other parts (the keep-awake hold, the usage-event queue) follow
// the signals: whoever owns them connects there.
#define CORVELLE_BOOL(getter, setter, index)                                                                   \
    bool Settings::getter() const { return m->flags[index].load(); }                                          \
    void Settings::setter(bool v)                                                                              \
    {                                                                                                          \
        m->flags[index] = v;                                                                                   \
        Q_EMIT getter##Changed();                                                                              \
        store(kBoolNames[index], v);                                                                           \
        afterSet(index, v);                                                                                    \
    }

namespace {
void afterSet(int index, bool v)
{
    switch (index) {
    case kProtectedMode:
        // Goes through the public setter, so this switch is announced and stored too. It happens
        // only when protected mode is turned on; turning it off leaves remoteOffWithGame as it is.
        // The nested call reaches the default case, so it ends there.
        if (v)
            Settings::shared().setRemoteOffWithGame(false);
        break;
    case kShowPlayTime:
        // The first choice also changes playTimeWanted, which is read
        // through the same signal: it is said again once the marker is in.
        if (!boolOf(userDefaults().value(QStringLiteral("showPlayTimeChosen")))) {
            // Stored before the second signal because playTimeWanted() reads the marker from the
            // store. The marker is set by the first call of the setter, whichever value was given,
            // so switching play time off counts as a choice as well.
            store("showPlayTimeChosen", true);
            Q_EMIT Settings::shared().showPlayTimeChanged();
        }
        break;
    default:
        break;
    }
}
} // namespace

// The first name also forms the signal's name, and the index picks both the atomic and the stored
// key. A wrong index would compile and quietly share another switch's value.
CORVELLE_BOOL(sound, setSound, kSound)
CORVELLE_BOOL(cmdAsCtrl, setCmdAsCtrl, kCmdAsCtrl)
CORVELLE_BOOL(showLauncher, setShowLauncher, kShowLauncher)
CORVELLE_BOOL(quitWithGame, setQuitWithGame, kQuitWithGame)
CORVELLE_BOOL(protectedMode, setProtectedMode, kProtectedMode)
CORVELLE_BOOL(keepRemoteOn, setKeepRemoteOn, kKeepRemoteOn)
CORVELLE_BOOL(remoteModeChosen, setRemoteModeChosen, kRemoteModeChosen)
CORVELLE_BOOL(remoteOffWithGame, setRemoteOffWithGame, kRemoteOffWithGame)
CORVELLE_BOOL(askedKeepRemoteOn, setAskedKeepRemoteOn, kAskedKeepRemoteOn)
CORVELLE_BOOL(autoRestartOnFreeze, setAutoRestartOnFreeze, kAutoRestartOnFreeze)
CORVELLE_BOOL(showAdvanced, setShowAdvanced, kShowAdvanced)
CORVELLE_BOOL(autoConfirmInstall, setAutoConfirmInstall, kAutoConfirmInstall)
CORVELLE_BOOL(longSessionWarning, setLongSessionWarning, kLongSessionWarning)
CORVELLE_BOOL(showPlayTime, setShowPlayTime, kShowPlayTime)
CORVELLE_BOOL(rememberWindow, setRememberWindow, kRememberWindow)
CORVELLE_BOOL(keepAwake, setKeepAwake, kKeepAwake)
CORVELLE_BOOL(lowMemoryWarning, setLowMemoryWarning, kLowMemoryWarning)
CORVELLE_BOOL(shareUsage, setShareUsage, kShareUsage)
CORVELLE_BOOL(allowClientFileFixes, setAllowClientFileFixes, kAllowClientFileFixes)
CORVELLE_BOOL(detailedLogs, setDetailedLogs, kDetailedLogs)
#undef CORVELLE_BOOL

bool Settings::playTimeWanted() const
{
    // The marker is read without registered(), and a missing one counts as false. So on a fresh
    // store showPlayTime() is true by its fallback while this is false until a choice has been
    // made.
    return boolOf(userDefaults().value(QStringLiteral("showPlayTimeChosen"))) && showPlayTime();
}

QString Settings::displayRaw() const { return DisplayModes::rawValue(display()); }
void Settings::setDisplayRaw(const QString& v)
{
    // An unknown text is dropped without a signal or a write, and the current mode stays.
    if (auto mode = DisplayModes::fromRaw(v))
        setDisplay(*mode);
}
QString Settings::renderRaw() const { return RenderModes::rawValue(render()); }
void Settings::setRenderRaw(const QString& v)
{
    if (auto mode = RenderModes::fromRaw(v))
        setRender(*mode);
}
QString Settings::enginePreferenceRaw() const { return WineEngines::rawValue(enginePreference()); }
void Settings::setEnginePreferenceRaw(const QString& v)
{
    if (auto e = WineEngines::fromRaw(v))
        setEnginePreference(*e);
}
QString Settings::engineRaw() const { return WineEngines::rawValue(engine()); }

QVariantList Settings::displayChoices() const
{
    QVariantList out;
    // Each "value" is the raw text that setDisplayRaw() accepts, so a picked entry can be handed
    // straight back.
    for (DisplayMode m : DisplayModes::allCases)
        out.append(QVariantMap{{QStringLiteral("value"), DisplayModes::rawValue(m)},
                               {QStringLiteral("title"), DisplayModes::title(m)},
                               {QStringLiteral("detail"), DisplayModes::detail(m)}});
    return out;
}

QVariantList Settings::renderChoices() const
{
    QVariantList out;
    for (RenderMode m : RenderModes::allCases)
        out.append(QVariantMap{{QStringLiteral("value"), RenderModes::rawValue(m)},
                               {QStringLiteral("title"), RenderModes::title(m)}});
    return out;
}

QVariantList Settings::engineChoices() const
{
    QVariantList out;
    // Both engines are listed whatever the host is. Where engine() forces rosetta, picking arm64
    // changes only the stored preference.
    for (WineEngine e : WineEngines::allCases)
        out.append(QVariantMap{{QStringLiteral("value"), WineEngines::rawValue(e)},
                               {QStringLiteral("title"), WineEngines::title(e)}});
    return out;
}
