#include "Views/Style/Fonts.h"

#include "Brand.h"
#include "Shell/Log.h"
#include "Views/Style/Theme.h"

#include <QFile>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QMetaEnum>
#include <QQuickWindow>
#include <QGuiApplication>

#include <array>
#include <cctype>
#include <chrono>
#include <future>
#include <optional>

#include <fontconfig/fontconfig.h>

namespace Fonts {
namespace {

struct FontFile {
    const char* file;
    QString Families::*role;
};

constexpr FontFile kFiles[] = {
    {"Inter-Regular.otf", &Families::system},
    {"Inter-Medium.otf", &Families::system},
    {"Inter-SemiBold.otf", &Families::system},
    {"Inter-Bold.otf", &Families::system},
    {"DejaVuSans.ttf", &Families::digits},
    {"DejaVuSans-Bold.ttf", &Families::digits},
    {"DejaVuSansMono.ttf", &Families::mono},
    {"MaterialIcons-Regular.ttf", &Families::symbols},
};

std::optional<Families>& loaded()
{
    static std::optional<Families> families;
    return families;
}

constexpr std::size_t kFileCount = std::size(kFiles);

// fontconfig's configuration, read on a thread of its own while the start
// goes on (prepare()), with the bundle's fonts in it as the application's;
// load() makes it the current one.
struct Prepared {
    FcConfig* config = nullptr;
    QString folder;
    // Made the current one already, and the font database filled from it.
    bool adopted = false;
    // Each file's family (in kFiles' order); empty where the file is not in
    // the configuration.
    std::array<QString, kFileCount> families;
};

std::future<Prepared>& prepared()
{
    static std::future<Prepared> config;
    return config;
}

// The bundle's fonts folder.
QString bundledFolder()
{
    return Brand::resourcesPath() + QStringLiteral("/fonts");
}

// One font file as fontconfig describes it (its first face), read with
// FreeType; null when it can't be read.
FcPattern* queryFile(const QString& path)
{
    const QByteArray name = QFile::encodeName(path);
    int count = 0;
    return FcFreeTypeQuery(reinterpret_cast<const FcChar8*>(name.constData()), 0, nullptr, &count);
}

// The bundle's font files as fontconfig describes them (null where one
// can't be read), and their folder; none without a bundle.
struct Scanned {
    QString folder;
    std::array<FcPattern*, kFileCount> patterns{};
};

Scanned scanBundledFiles()
{
    Scanned out;
    // Where the bundle is (its description is read with it).
    if (Brand::resourcesPath().isEmpty())
        return out;
    out.folder = bundledFolder();
    for (std::size_t i = 0; i < kFileCount; ++i)
        out.patterns[i] = queryFile(out.folder + QLatin1Char('/') + QLatin1String(kFiles[i].file));
    return out;
}

Prepared readConfiguration()
{
    Prepared out;
    // The bundle's files are read meanwhile, on a thread of their own.
    std::future<Scanned> scanned = std::async(std::launch::async, scanBundledFiles);
    FcConfig* config = FcInitLoadConfig();
    // The bundle's families are drawn from the bundle: a copy the system has
    // of them (another version, or another format, such as a compressed web
    // font) stays out of the process's font list.
    static const char rules[] = "<?xml version=\"1.0\"?><fontconfig><selectfont><rejectfont>"
                                "<pattern><patelt name=\"family\"><string>Inter</string></patelt></pattern>"
                                "<pattern><patelt name=\"family\"><string>Material Icons</string></patelt></pattern>"
                                "</rejectfont></selectfont></fontconfig>";
    if (config)
        FcConfigParseAndLoadFromMemory(config, reinterpret_cast<const FcChar8*>(rules), FcFalse);
    if (config && !FcConfigBuildFonts(config)) {
        FcConfigDestroy(config);
        config = nullptr;
    }
    // The bundle's own fonts join as the application's (which those rules
    // do not filter), edited by the configuration's scan rules as a font it
    // found itself would be.
    const Scanned files = scanned.get();
    out.folder = files.folder;
    const std::array<FcPattern*, kFileCount>& patterns = files.patterns;
    FcFontSet* application = config ? FcConfigGetFonts(config, FcSetApplication) : nullptr;
    if (config && !application) {
        // Made by the first font file added, even one that holds no font.
        FcConfigAppFontAddFile(config, reinterpret_cast<const FcChar8*>("/dev/null"));
        application = FcConfigGetFonts(config, FcSetApplication);
    }
    for (std::size_t i = 0; i < kFileCount; ++i) {
        FcPattern* font = patterns[i];
        if (!font)
            continue;
        FcChar8* family = nullptr;
        if (application && FcPatternGetString(font, FC_FAMILY, 0, &family) == FcResultMatch &&
            FcConfigSubstitute(config, font, FcMatchScan) && FcFontSetAdd(application, font)) {
            out.families[i] = QString::fromUtf8(reinterpret_cast<const char*>(family));
            continue;
        }
        FcPatternDestroy(font);
    }
    out.config = config;
    return out;
}

// Makes the configuration read ahead the current one.
void makeCurrent(Prepared& p)
{
    if (!p.config)
        return;
    FcConfigSetCurrent(p.config);
    FcConfigDestroy(p.config);
    p.config = nullptr;
    p.adopted = true;
}

// The configuration read ahead, made the current one; the families of the
// bundle's files it holds, or nothing when none was read ahead.
std::optional<Prepared> adoptPrepared()
{
    if (!prepared().valid())
        return std::nullopt;
    Prepared p = prepared().get();
    makeCurrent(p);
    if (!p.adopted)
        return std::nullopt;
    return p;
}

} // namespace

void prepare()
{
    if (prepared().valid() || loaded())
        return;
    prepared() = std::async(std::launch::async, readConfiguration);
}

bool prepareDatabase(std::function<void()> filled)
{
    if (!prepared().valid())
        return false;
    // The font database is filled under its own lock: until it is, a thread
    // that uses it waits.
    prepared() = std::async(std::launch::async, [read = std::move(prepared()), filled = std::move(filled)]() mutable {
        Prepared p = read.get();
        makeCurrent(p);
        if (p.adopted)
            QFontDatabase::families();
        // Posted just before this returns: the main thread takes what it
        // returns first, so that the fonts are there when it is told.
        if (filled)
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [filled = std::move(filled)] {
                    waitForPreparation();
                    filled();
                },
                Qt::QueuedConnection);
        return p;
    });
    return true;
}

void waitForPreparation()
{
    if (prepared().valid())
        prepared().wait();
}

QStringList files()
{
    QStringList out;
    for (const FontFile& f : kFiles)
        out << QLatin1String(f.file);
    return out;
}

namespace {

// A load of a folder's fonts, done at once (load()) or in parts (loadPart()).
struct Loading {
    QString folder;
    Families found;
    std::size_t next = 0;
    // The files the configuration read ahead holds already.
    std::array<bool, kFileCount> inConfiguration{};
    bool adopted = false;
};

void takeFamily(Loading& l, std::size_t i, const QString& family)
{
    if ((l.found.*kFiles[i].role).isEmpty())
        l.found.*kFiles[i].role = family;
}

// Makes the configuration read ahead the current one, and takes the
// families of the bundle's files in it when they are this load's.
void adopt(Loading& l)
{
    l.adopted = true;
    const std::optional<Prepared> p = adoptPrepared();
    if (!p || p->folder != l.folder)
        return;
    // In the font database too: it lists the current configuration's fonts
    // when first asked.
    const QStringList known = QFontDatabase::families();
    for (std::size_t i = 0; i < kFileCount; ++i) {
        if (p->families[i].isEmpty() || !known.contains(p->families[i]))
            continue;
        l.inConfiguration[i] = true;
        takeFamily(l, i, p->families[i]);
    }
}

// The next file not loaded yet, past those in the configuration.
void skipLoaded(Loading& l)
{
    while (l.next < kFileCount && l.inConfiguration[l.next])
        ++l.next;
}

std::optional<Loading>& loadingAhead()
{
    static std::optional<Loading> loading;
    return loading;
}

void addNextFile(Loading& l)
{
    const std::size_t i = l.next++;
    const QString path = l.folder + QLatin1Char('/') + QLatin1String(kFiles[i].file);
    const int id = QFile::exists(path) ? QFontDatabase::addApplicationFont(path) : -1;
    const QStringList names = id >= 0 ? QFontDatabase::applicationFontFamilies(id) : QStringList();
    if (names.isEmpty()) {
        Shell::log(QStringLiteral("fonts: %1 could not be loaded, using the system font").arg(path));
        return;
    }
    takeFamily(l, i, names.first());
}

Families finishLoading(Loading& l)
{
    if (!l.adopted)
        adopt(l);
    for (skipLoaded(l); l.next < kFileCount; skipLoaded(l))
        addNextFile(l);
    Families found = l.found;
    if (found.system.isEmpty())
        found.system = QFontDatabase::systemFont(QFontDatabase::GeneralFont).family();
    if (found.digits.isEmpty())
        found.digits = found.system;
    if (found.mono.isEmpty())
        found.mono = QFontDatabase::systemFont(QFontDatabase::FixedFont).family();
    // A character the system font lacks (an arrow, a symbol of the texts)
    // comes from DejaVu Sans, which has most of them.
    if (found.digits != found.system)
        QFont::insertSubstitution(found.system, found.digits);
    return found;
}

} // namespace

Families load(const QString& folder)
{
    Loading l;
    l.folder = folder;
    return finishLoading(l);
}

const Families& families()
{
    auto& f = loaded();
    if (!f) {
        auto& ahead = loadingAhead();
        if (!ahead)
            ahead.emplace().folder = bundledFolder();
        f = finishLoading(*ahead);
        ahead.reset();
    }
    return *f;
}

LoadPart loadPart()
{
    if (loaded())
        return LoadPart::done;
    auto& ahead = loadingAhead();
    if (!ahead)
        ahead.emplace().folder = bundledFolder();
    if (!ahead->adopted) {
        // The configuration's thread is still reading: nothing to do yet.
        if (prepared().valid() && prepared().wait_for(std::chrono::seconds(0)) != std::future_status::ready)
            return LoadPart::waiting;
        adopt(*ahead);
        return LoadPart::more;
    }
    skipLoaded(*ahead);
    if (ahead->next < kFileCount) {
        addNextFile(*ahead);
        return LoadPart::more;
    }
    families();
    return LoadPart::done;
}

void prepareEngines(const QList<QFont>& fonts)
{
    // A text's layout asks for the font's height (the engine of common
    // characters) and shapes with the engine of its script; a symbol font
    // has no letters, and shaping them would look through the fallbacks.
    for (const QFont& font : fonts) {
        const QFontMetricsF metrics(font);
        metrics.height();
        if (font.family() != families().symbols)
            metrics.horizontalAdvance(QStringLiteral("Aa"));
    }
}

QPalette darkPalette()
{
    const QColor bg = Theme::bg();
    const QColor base = bg.lighter(135);
    const QColor button = QColor::fromRgbF(0.17f, 0.16f, 0.20f);
    const QColor text = Qt::white;
    const QColor dim = QColor::fromRgbF(1, 1, 1, 0.35f);
    QPalette p;
    p.setColor(QPalette::Window, bg);
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Base, base);
    p.setColor(QPalette::AlternateBase, button);
    p.setColor(QPalette::ToolTipBase, button);
    p.setColor(QPalette::ToolTipText, text);
    p.setColor(QPalette::PlaceholderText, dim);
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::Button, button);
    p.setColor(QPalette::ButtonText, text);
    p.setColor(QPalette::BrightText, Theme::red());
    p.setColor(QPalette::Light, button.lighter(150));
    p.setColor(QPalette::Midlight, button.lighter(125));
    p.setColor(QPalette::Mid, button.darker(120));
    p.setColor(QPalette::Dark, button.darker(150));
    p.setColor(QPalette::Shadow, Qt::black);
    p.setColor(QPalette::Highlight, Theme::accent());
    p.setColor(QPalette::HighlightedText, Qt::white);
    p.setColor(QPalette::Link, Theme::accent());
    p.setColor(QPalette::LinkVisited, Theme::accentEnd());
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        p.setColor(QPalette::Disabled, role, dim);
    p.setColor(QPalette::Disabled, QPalette::Highlight, button.lighter(130));
    return p;
}

void applyStyle()
{
    // The fonts first: they take over the font configuration read ahead,
    // whose thread reads the environment, before the environment changes.
    const QFont body = Theme::font(Theme::TextStyle::body);
    // Qt Quick Controls (only the settings window loads them) read their
    // style when first imported; the launcher itself does not link them.
    qputenv("QT_QUICK_CONTROLS_STYLE", "Fusion");
    QGuiApplication::setPalette(darkPalette());
    QGuiApplication::setFont(body);
}

void applyPalette(QQuickWindow* window)
{
    if (!window)
        return;
    // The window's palette object has one colour property per role, for all
    // colour groups at once, and one object per group.
    QObject* palette = window->property("palette").value<QObject*>();
    if (!palette)
        return;
    const QPalette dark = darkPalette();
    const QMetaEnum roles = QMetaEnum::fromType<QPalette::ColorRole>();
    QObject* disabled = palette->property("disabled").value<QObject*>();
    for (int i = 0; i < roles.keyCount(); ++i) {
        const auto role = static_cast<QPalette::ColorRole>(roles.value(i));
        if (role >= QPalette::NColorRoles || role == QPalette::NoRole)
            continue;
        QByteArray name(roles.key(i));
        name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
        palette->setProperty(name.constData(), dark.color(QPalette::Active, role));
        if (disabled)
            disabled->setProperty(name.constData(), dark.color(QPalette::Disabled, role));
    }
}

void useFolder(const QString& folder)
{
    loadingAhead().reset();
    loaded() = load(folder);
}

void resetForTests()
{
    loadingAhead().reset();
    loaded().reset();
}

} // namespace Fonts
