#include "Views/Style/Fonts.h"

#include "Brand.h"
#include "Shell/Log.h"
#include "Views/Style/Theme.h"

#include <QApplication>
#include <QFile>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QMetaEnum>
#include <QQuickWindow>
#include <QGuiApplication>
#include <QStyleFactory>

#include <cctype>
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

// fontconfig's configuration, read on a thread of its own while the start
// goes on (prepare()); load() makes it the current one.
std::future<FcConfig*>& prepared()
{
    static std::future<FcConfig*> config;
    return config;
}

FcConfig* readConfiguration()
{
    FcConfig* config = FcInitLoadConfig();
    if (!config)
        return nullptr;
    // The bundle's families are drawn from the bundle: a copy the system has
    // of them (another version, or another format, such as a compressed web
    // font) stays out of the process's font list.
    static const char rules[] = "<?xml version=\"1.0\"?><fontconfig><selectfont><rejectfont>"
                                "<pattern><patelt name=\"family\"><string>Inter</string></patelt></pattern>"
                                "<pattern><patelt name=\"family\"><string>Material Icons</string></patelt></pattern>"
                                "</rejectfont></selectfont></fontconfig>";
    FcConfigParseAndLoadFromMemory(config, reinterpret_cast<const FcChar8*>(rules), FcFalse);
    if (!FcConfigBuildFonts(config)) {
        FcConfigDestroy(config);
        return nullptr;
    }
    return config;
}

void adoptPrepared()
{
    if (!prepared().valid())
        return;
    if (FcConfig* config = prepared().get()) {
        FcConfigSetCurrent(config);
        FcConfigDestroy(config);
    }
}

} // namespace

void prepare()
{
    if (prepared().valid() || loaded())
        return;
    prepared() = std::async(std::launch::async, readConfiguration);
}

QStringList files()
{
    QStringList out;
    for (const FontFile& f : kFiles)
        out << QLatin1String(f.file);
    return out;
}

Families load(const QString& folder)
{
    adoptPrepared();
    Families found;
    for (const FontFile& f : kFiles) {
        const QString path = folder + QLatin1Char('/') + QLatin1String(f.file);
        const int id = QFile::exists(path) ? QFontDatabase::addApplicationFont(path) : -1;
        const QStringList names = id >= 0 ? QFontDatabase::applicationFontFamilies(id) : QStringList();
        if (names.isEmpty()) {
            Shell::log(QStringLiteral("fonts: %1 could not be loaded, using the system font").arg(path));
            continue;
        }
        if ((found.*f.role).isEmpty())
            found.*f.role = names.first();
    }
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

const Families& families()
{
    auto& f = loaded();
    if (!f)
        f = load(Brand::resourcesPath() + QStringLiteral("/fonts"));
    return *f;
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
    if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance()))
        app->setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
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
    loaded() = load(folder);
}

void resetForTests()
{
    loaded().reset();
}

} // namespace Fonts
