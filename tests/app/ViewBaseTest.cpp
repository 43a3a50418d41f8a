// The base every view stands on: the theme's colours and text styles, the
// bundled fonts and the symbol table (every glyph there, a missing font or
// an unknown symbol logged, never a crash), the painted shape (gradient
// ends, shadows only where asked, blurs made once), BigButton and
// AccentSwitch as pixels, the marking mode of L, the models the views
// reach, and under Xvfb the windows: the launcher's height following its
// content, a sheet transient for its window and cleared by the window
// manager's close.

#include "tests/app/AppFixture.h"
#include "tests/app/WindowManager.h"

#include "Brand.h"
#include "Engine/Engine.h"
#include "Localisation.h"
#include "Protected/Sandbox.h"
#include "Updates/Updater.h"
#include "Views/Settings/SettingsWindow.h"
#include "Views/Style/Fonts.h"
#include "Views/Style/PaintedShape.h"
#include "Views/Style/Sheet.h"
#include "Views/Style/Symbols.h"
#include "Views/Style/Theme.h"
#include "Views/ViewModels.h"
#include "Watchers/MemoryWatch.h"
#include "tests/kit/Coro.h"
#include "tests/kit/Kit.h"
#include "tests/kit/PidNamespace.h"
#include "tests/kit/ScopedEnv.h"
#include "bench/MainThread.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QFontDatabase>
#include <QFontInfo>
#include <QGuiApplication>
#include <QProcess>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickView>
#include <QQuickWindow>
#include <QRawFont>
#include <QRegularExpression>
#include <QSet>
#include <QSGRendererInterface>
#include <QTemporaryDir>
#include <QTest>

#include <fontconfig/fontconfig.h>
#include <xcb/xcb.h>

#include <memory>

using namespace apptest;

namespace {

// Handed to APPTEST_UNDER_X11 by the one test that talks to a window manager; the other tests here
// do without it.
constexpr char kInner[] = "CORVELLE_VIEWBASE_INNER";

// The path has no slash at its end: callers add one before a file name, and the font configuration
// test adds one before comparing prefixes.
QString fontsDir()
{
    return kit::bundleDir() + QStringLiteral("/Contents/Resources/fonts");
}

// Within ±tolerance on every channel.
::testing::AssertionResult near(QColor actual, QColor expected, int tolerance)
{
    // The channel that is furthest off decides, and alpha is not compared. #14121a against #15121d
    // differs by 1, 0 and 3, so d is 3: it passes with a tolerance of 3 and fails with 2.
    const int d = std::max({std::abs(actual.red() - expected.red()), std::abs(actual.green() - expected.green()),
                            std::abs(actual.blue() - expected.blue())});
    if (d <= tolerance)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << actual.name().toStdString() << " is not within " << tolerance << " of "
                                         << expected.name().toStdString();
}

// One window with a piece of QML in it; the views' types come with
// `import Corvelle`, a relative source is named from the views' folder.
class Harness {
public:
    // When the QML does not load, root and window both stay null and only errors is filled.
    // find(), grab() and at() use those pointers unchecked, so a test has to assert root before it
    // calls them.
    explicit Harness(const QByteArray& qml, QSize size = QSize(420, 260))
    {
        // The engine comes from Views, not from a new QQmlEngine, so the snippet sees the same
        // singletons as the views. TheViewsReachTheSharedModelsAndTheirEnums compares their
        // addresses with the C++ instances.
        QQmlComponent component(Views::engine());
        component.setData("import QtQuick\nimport Corvelle\nimport Corvelle.Models\n" + qml,
                          QUrl(QStringLiteral("qrc:/Corvelle/Views/Harness.qml")));
        // The cast also gives null when the snippet's outermost object is not an Item, so that
        // case ends in the same early return as a syntax error.
        root.reset(qobject_cast<QQuickItem*>(component.create()));
        if (!root) {
            errors = component.errorString();
            return;
        }
        window = std::make_unique<QQuickWindow>();
        // The pixel tests compare with Theme::bg() wherever nothing is drawn, and work out
        // translucent colours as blends over it.
        window->setColor(Theme::bg());
        window->resize(size);
        // This sets only the visual parent. The item is still owned by the root pointer, which is
        // why the destructor has to care about the order.
        root->setParentItem(window->contentItem());
        window->show();
        // A constructor cannot use the ASSERT_ macros, since they return a value-less result from
        // a void function; the outcome is kept in a member instead.
        exposed = QTest::qWaitForWindowExposed(window.get());
    }
    // The item goes while the window it sits in is still alive. Left to themselves the members
    // would be destroyed in reverse order of declaration, the window first.
    ~Harness()
    {
        root.reset();
        window.reset();
    }
    // Looks for an objectName at any depth below root, but not at root itself, and returns null
    // when there is none. T has to be a QObject class.
    template <typename T = QQuickItem>
    T* find(const char* name) const
    {
        return root->findChild<T*>(QLatin1String(name));
    }
    // Renders the scene anew on each call, so pending changes are in the picture. The blur and
    // memory tests use it to force a paint.
    QImage grab() const { return window->grabWindow(); }
    // Each call renders the whole window for one pixel. To read several points of the same frame,
    // take one image from grab() and read from that.
    QColor at(int x, int y) const { return grab().pixelColor(x, y); }

    std::unique_ptr<QQuickItem> root;
    std::unique_ptr<QQuickWindow> window;
    // Stays empty when the snippet loaded; otherwise it is the text the tests print beside a
    // failed assertion on root.
    QString errors;
    bool exposed = false;
};

// Gives each test a fresh start with the bundle's fonts and undoes the process-wide switches
// afterwards. The font configuration test stays outside it, because there the loading of the fonts
// is itself under test.
class ViewBase : public ::testing::Test {
protected:
    // Qt wants the graphics API chosen before the first QQuickWindow exists, hence once for the
    // suite and not in each test. The software renderer needs no GPU, which suits tests that
    // compare pixels.
    static void SetUpTestSuite() { QQuickWindow::setGraphicsApi(QSGRendererInterface::Software); }
    void SetUp() override
    {
        freshStart();
        Fonts::useFolder(fontsDir());
    }
    void TearDown() override
    {
        // Marking is process-wide. Switching it off here also covers a test that left early
        // through a failed ASSERT, where its own last lines never ran.
        Localisation::setMarking(false);
        // The locals of a test body, a Harness among them, are destroyed before TearDown runs, so
        // no item of the test is alive at this point.
        Views::resetForTests();
    }
};

// The fixed texts' characters: the English keys and the German texts of the
// bundle's table, and every key the views pass to L.
QString fixedTexts()
{
    // Only a bag of characters: texts are joined without separators and may repeat, which does no
    // harm as the caller looks at single characters.
    QString all;
    const auto de = Localisation::parseStrings(kit::readFile(kit::bundleDir() + QStringLiteral("/Contents/Resources/de.lproj/Localizable.strings")));
    for (auto it = de.begin(); it != de.end(); ++it)
        all += it.key() + it.value();
    // Every QML file of the module, in every folder.
    QDirIterator files(QStringLiteral(":/Corvelle"), {QStringLiteral("*.qml")}, QDir::Files, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString source = QString::fromUtf8(kit::readFile(files.next()));
        // Takes the first argument of L.t("...") and L.f("...") when it is a double-quoted
        // literal, stepping over escaped characters: L.t("Install") gives Install. The backslash
        // before the last quote is needed by C++, not by the pattern: a bracket directly followed
        // by a quote would end the raw string there.
        const QRegularExpression call(QStringLiteral(R"(L\.[tf]\("((?:[^"\\]|\\.)*)\")"));
        for (auto m = call.globalMatch(source); m.hasNext();)
            all += m.next().captured(1);
    }
    // Escapes come through as written, so a \n in the QML adds a backslash and an n rather than a
    // line break. For a glyph check that only adds ordinary characters.
    return all;
}

} // namespace

TEST_F(ViewBase, ThemeColoursAndTextStyles)
{
    const struct {
        QColor colour;
        const char* hex;
    } colours[] = {
        {Theme::bg(), "#14121a"},     {Theme::accent(), "#f26b1a"}, {Theme::accentEnd(), "#cc331a"},
        {Theme::orange(), "#ff9f0a"}, {Theme::yellow(), "#ffd60a"}, {Theme::red(), "#ff453a"},
        {Theme::green(), "#33c759"},
    };
    for (const auto& c : colours)
        EXPECT_EQ(c.colour.name(), QLatin1String(c.hex));
    // These two are translucent, and name() leaves the alpha out, so the alpha is compared by
    // itself.
    EXPECT_NEAR(Theme::secondary().alphaF(), 0.55, 0.01);
    EXPECT_NEAR(Theme::tertiary().alphaF(), 0.25, 0.01);

    using S = Theme::TextStyle;
    // Size alone does not tell the styles apart: headline and body are both 13 pixels and differ
    // only in weight, and the two captions are the same here.
    const struct {
        S style;
        int px;
        bool bold;
    } styles[] = {{S::title2, 17, false}, {S::title3, 15, false}, {S::headline, 13, true}, {S::body, 13, false},
                  {S::callout, 12, false}, {S::subheadline, 11, false}, {S::caption, 10, false}, {S::caption2, 10, false}};
    for (const auto& s : styles) {
        const QFont f = Theme::font(s.style);
        EXPECT_EQ(f.pixelSize(), s.px) << static_cast<int>(s.style);
        // Checked both ways: a row with bold false fails when the font turns bold, but any other
        // weight is accepted for it.
        EXPECT_EQ(f.weight() == QFont::Bold, s.bold) << static_cast<int>(s.style);
        EXPECT_EQ(f.family(), QStringLiteral("Inter"));
    }
}

TEST_F(ViewBase, TheStyleIsFusionOnADarkPalette)
{
    Fonts::applyStyle();
    EXPECT_EQ(QQuickStyle::name(), QStringLiteral("Fusion"));
    const QPalette p = QGuiApplication::palette();
    EXPECT_EQ(p.color(QPalette::Window), Theme::bg());
    EXPECT_EQ(p.color(QPalette::WindowText), QColor(Qt::white));
    EXPECT_EQ(p.color(QPalette::Highlight), Theme::accent());
    // lightness() runs from 0 to 255. Base and Button have no exact value to hold to here, only
    // that they stay dark enough for the white text.
    EXPECT_LT(p.color(QPalette::Base).lightness(), 80);
    EXPECT_LT(p.color(QPalette::Button).lightness(), 80);
    EXPECT_EQ(QGuiApplication::font().family(), QStringLiteral("Inter"));
}

// The families the bundle brings are drawn from the bundle: a copy the
// system has of them (this machine's Inter and its compressed web-font
// Material Icons) is left out of the process's font list when the font
// configuration was read ahead, as the launcher's start reads it.
TEST(FontConfiguration, TheBundlesFontsComeWithTheConfigurationReadAheadAndTheSystemsCopiesAreLeftOut)
{
    // A plain TEST gets nothing from the ViewBase fixture, so the renderer and the fresh start are
    // set here. Fonts::useFolder is left out on purpose: the fonts have to arrive by the start's
    // own route.
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    freshStart();
    // The build's bundle, whose fonts the start reads ahead.
    kit::ScopedEnv bundle("CORVELLE_BUNDLE", QFile::encodeName(kit::bundleDir()));
    Brand::resetForTests();
    // As the start does it: read ahead, then loaded a part at a time.
    Fonts::prepare();
    // The callback sets this by reference, and the wait below keeps the variable in scope until it
    // has been called.
    bool filled = false;
    ASSERT_TRUE(Fonts::prepareDatabase([&filled] { filled = true; }));
    ASSERT_TRUE(kit::waitForEvents([&filled] { return filled; }));
    // Once the database's thread said so, nothing is left to wait for.
    int parts = 0;
    // Each result other than done counts as one loaded part. A waiting result fails at once, and
    // the bound of 20 ends the test if done never comes.
    for (Fonts::LoadPart part = Fonts::loadPart(); part != Fonts::LoadPart::done; part = Fonts::loadPart()) {
        ASSERT_NE(part, Fonts::LoadPart::waiting);
        ASSERT_LT(++parts, 20);
    }
    const Fonts::Families& families = Fonts::families();
    EXPECT_EQ(families.system, QStringLiteral("Inter"));
    EXPECT_EQ(families.digits, QStringLiteral("DejaVu Sans"));
    EXPECT_EQ(families.mono, QStringLiteral("DejaVu Sans Mono"));
    EXPECT_EQ(families.symbols, QStringLiteral("Material Icons"));
    // They came with the configuration: none had to be added on the main
    // thread afterwards.
    EXPECT_TRUE(QFontDatabase::applicationFontFamilies(0).isEmpty());
    EXPECT_TRUE(logMessages().filter(QStringLiteral("fonts: ")).isEmpty());
    // Asks fontconfig itself, past Qt. The null configuration means the process's current one, so
    // a system copy still listed there would show up by its path.
    for (const char* family : {"Inter", "Material Icons"}) {
        // The argument list ends with a null. The object set asks for the file property alone, the
        // only one read below.
        FcPattern* pattern = FcPatternBuild(nullptr, FC_FAMILY, FcTypeString, family, nullptr);
        FcObjectSet* objects = FcObjectSetBuild(FC_FILE, nullptr);
        FcFontSet* fonts = FcFontList(nullptr, pattern, objects);
        QStringList files;
        // A null font set simply leaves the list empty, and the check after the clean-up reports
        // it.
        for (int i = 0; fonts && i < fonts->nfont; ++i) {
            // The string belongs to the pattern inside the font set, so it is copied into a
            // QString before FcFontSetDestroy frees it.
            FcChar8* file = nullptr;
            if (FcPatternGetString(fonts->fonts[i], FC_FILE, 0, &file) == FcResultMatch)
                files << QString::fromUtf8(reinterpret_cast<const char*>(file));
        }
        FcFontSetDestroy(fonts);
        FcObjectSetDestroy(objects);
        FcPatternDestroy(pattern);
        // Without this an unlisted family would pass, as the loop over its files would have
        // nothing to check.
        EXPECT_FALSE(files.isEmpty()) << family;
        // The slash added to the folder matters: without it a neighbour such as fonts2 would count
        // as the bundle's folder.
        for (const QString& file : files)
            EXPECT_TRUE(file.startsWith(fontsDir() + QLatin1Char('/'))) << family << ": " << file.toStdString();
    }
    // What the views draw with: the bundle's families.
    EXPECT_EQ(QFontInfo(Theme::font(Theme::TextStyle::body)).family(), QStringLiteral("Inter"));
    // No fixture's TearDown does this here, so the test clears up for those that follow.
    Views::resetForTests();
}

TEST_F(ViewBase, BundledFontsLoadAndAMissingOneIsLoggedNotFatal)
{
    const Fonts::Families all = Fonts::load(fontsDir());
    EXPECT_EQ(all.system, QStringLiteral("Inter"));
    EXPECT_EQ(all.digits, QStringLiteral("DejaVu Sans"));
    EXPECT_EQ(all.mono, QStringLiteral("DejaVu Sans Mono"));
    EXPECT_EQ(all.symbols, QStringLiteral("Material Icons"));
    EXPECT_TRUE(logMessages().filter(QStringLiteral("fonts: ")).isEmpty());

    // One font missing, then none at all: a line each, families fall back.
    QTemporaryDir some;
    // Copies all of the bundle's fonts but the icon font, so exactly one line is due in the log.
    for (const QString& f : Fonts::files())
        if (f != QLatin1String("MaterialIcons-Regular.ttf"))
            QFile::copy(fontsDir() + QLatin1Char('/') + f, some.path() + QLatin1Char('/') + f);
    const Fonts::Families partial = Fonts::load(some.path());
    EXPECT_EQ(partial.system, QStringLiteral("Inter"));
    EXPECT_TRUE(partial.symbols.isEmpty());
    EXPECT_EQ(logMessages().filter(QStringLiteral("fonts: ")).size(), 1);
    EXPECT_TRUE(logMessages().filter(QStringLiteral("fonts: ")).value(0).contains(QStringLiteral("MaterialIcons-Regular.ttf")));

    QTemporaryDir none;
    // A file that is there but holds no font has to be treated like a missing one, with a single
    // line of its own.
    kit::writeFile(none.path() + QStringLiteral("/Inter-Regular.otf"), "not a font");
    const Fonts::Families fallback = Fonts::load(none.path());
    EXPECT_FALSE(fallback.system.isEmpty());
    EXPECT_FALSE(fallback.mono.isEmpty());
    // The log keeps growing through the test: one line from the partial load, then one for each
    // bundled file, the broken Inter included. With four files that makes 1 + 4 = 5.
    EXPECT_EQ(logMessages().filter(QStringLiteral("fonts: ")).size(), 1 + Fonts::files().size());
}

TEST_F(ViewBase, EverySymbolAndEveryCharacterOfTheFixedTextsHasAGlyph)
{
    // The symbol table against the icon font's own list of names and codepoints.
    const QString list = QString::fromUtf8(kit::readFile(QStringLiteral(CORVELLE_SYMBOL_CODEPOINTS)));
    // Stops here when the list could not be read; otherwise the first table row would fail to
    // match and point at the wrong cause.
    ASSERT_FALSE(list.isEmpty()) << "the icon font's codepoint list is missing";
    // QRawFont reads this very file and never substitutes another font, which QFont may do. The
    // size of 24 plays no part in which characters it supports.
    const QRawFont icons(fontsDir() + QStringLiteral("/MaterialIcons-Regular.ttf"), 24);
    ASSERT_TRUE(icons.isValid());
    QHash<QString, QString> byName;
    for (const auto& e : Symbols::table()) {
        // The quotes around the name make the match exact, so star does not find star_border. A
        // line such as "abc": e01f, yields the hexadecimal digits e01f, read in base 16 below.
        const QRegularExpression line(QStringLiteral("\"%1\": ([0-9a-f]+),").arg(QLatin1String(e.material)));
        const auto m = line.match(list);
        ASSERT_TRUE(m.hasMatch()) << e.material;
        EXPECT_EQ(m.captured(1).toUInt(nullptr, 16), static_cast<uint>(e.codepoint)) << e.symbol;
        EXPECT_TRUE(icons.supportsCharacter(static_cast<uint>(e.codepoint))) << e.symbol;
        // Keeps the glyph as the views receive it, under the symbol's own name, for the comparison
        // of filled and plain forms.
        byName.insert(QLatin1String(e.symbol), Symbols::glyph(QLatin1String(e.symbol)));
    }
    // A name and its filled form are two icons.
    for (auto it = byName.begin(); it != byName.end(); ++it) {
        // ".fill" is five characters long, so star.fill is compared with star. A filled symbol
        // whose plain name is not in the table has no partner and is passed over.
        if (it.key().endsWith(QLatin1String(".fill")) && byName.contains(it.key().chopped(5))) {
            EXPECT_NE(it.value(), byName.value(it.key().chopped(5))) << it.key().toStdString();
        }
    }
    // The symbols the views name are all in the table.
    for (const char* name : {"exclamationmark.triangle.fill", "gearshape", "play.fill", "ipad.landscape", "star",
                             "star.fill", "cpu", "cpu.fill", "memorychip", "largecircle.fill.circle", "circle"})
        EXPECT_FALSE(Symbols::glyph(QLatin1String(name)).isEmpty()) << name;

    // Inter, with DejaVu Sans behind it, draws every character of the texts.
    const QRawFont inter(fontsDir() + QStringLiteral("/Inter-Regular.otf"), 13);
    const QRawFont dejavu(fontsDir() + QStringLiteral("/DejaVuSans.ttf"), 13);
    // An unreadable font would support nothing, and the long list of missing characters would hide
    // the real reason.
    ASSERT_TRUE(inter.isValid() && dejavu.isValid());
    QString missing;
    const QString texts = fixedTexts();
    // Guards against an empty pass: had neither the table nor the QML files been read, there would
    // be no characters to miss.
    ASSERT_GT(texts.size(), 500);
    // Works on whole code points, so a character stored as a surrogate pair is looked up once as
    // itself and not as two halves.
    for (const uint c : texts.toUcs4()) {
        // Characters below 0x20, such as a line break, are not drawn and need no glyph. Having one
        // in either font is enough.
        if (c >= 0x20 && !inter.supportsCharacter(c) && !dejavu.supportsCharacter(c) && !missing.contains(QChar(c)))
            missing += QString::fromUcs4(reinterpret_cast<const char32_t*>(&c), 1);
    }
    EXPECT_TRUE(missing.isEmpty()) << missing.toStdString();
}

TEST_F(ViewBase, AnUnknownSymbolIsAnEmptyGlyphAndOneLogLine)
{
    EXPECT_TRUE(Symbols::glyph(QStringLiteral("no.such.symbol")).isEmpty());
    EXPECT_TRUE(Symbols::glyph(QStringLiteral("no.such.symbol")).isEmpty());
    // Two lookups leave one line: a name is logged the first time only, so a view that keeps
    // asking for it does not fill the log. The count is taken before the QML below asks a third
    // time.
    EXPECT_EQ(logMessages().filter(QStringLiteral("symbols: no icon for \"no.such.symbol\"")).size(), 1);
    Harness h("Symbol { name: \"no.such.symbol\" }");
    ASSERT_TRUE(h.root) << h.errors.toStdString();
    EXPECT_EQ(h.root->property("text").toString(), QString());
}

TEST_F(ViewBase, TheGradientRunsFromTheAccentAtTheTopToItsEndAtTheBottom)
{
    // The shape covers rows 20 to 79, so the first and last rows are sampled, at x 70, the middle
    // of its width.
    Harness h("PaintedShape { x: 20; y: 20; width: 100; height: 60; radius: 0; gradient: true }");
    ASSERT_TRUE(h.root) << h.errors.toStdString();
    const QImage img = h.grab();
    // The tolerance of 2 is for the sampling: the centre of the first row lies half a pixel into
    // the 60, where green has already moved by about 0.5 on its way from 107 to 51.
    EXPECT_TRUE(near(img.pixelColor(70, 20), Theme::accent(), 2));
    EXPECT_TRUE(near(img.pixelColor(70, 79), Theme::accentEnd(), 2));
    EXPECT_TRUE(near(img.pixelColor(70, 81), Theme::bg(), 1));   // nothing beyond the shape
}

TEST_F(ViewBase, PrimaryCastsAnOrangeShadowSecondaryNoneAndAPressedButtonIsAt75Percent)
{
    // The buttons stand far apart so that the glow of the first does not reach the strip examined
    // below the second.
    Harness h(R"(Item {
        BigButton { objectName: "primary"; x: 60; y: 40; text: "Install" }
        BigButton { objectName: "secondary"; x: 60; y: 150; text: "Install"; secondary: true }
    })");
    ASSERT_TRUE(h.root) << h.errors.toStdString();
    auto* primary = h.find("primary");
    auto* secondary = h.find("secondary");
    ASSERT_TRUE(primary && secondary);
    EXPECT_EQ(primary->height(), secondary->height());
    const QImage img = h.grab();
    const int cx = 60 + static_cast<int>(primary->width() / 2);
    // Five pixels under the bottom edge: outside the button's face but still within the reach of
    // its shadow.
    const int below = static_cast<int>(primary->height()) + 5;
    // Below the primary button: the accent's glow over the background.
    const QColor glow = img.pixelColor(cx, 40 + below);
    // The background's red is 20, so the glow needs more than 30.
    EXPECT_GT(glow.red(), Theme::bg().red() + 10) << glow.name().toStdString();
    // Checks the tint and not just the brightness. The background's red minus blue is 20 - 26 =
    // -6, so the glow needs more than 2; a white or grey glow would brighten the spot and still
    // fail.
    EXPECT_GT(glow.red() - glow.blue(), Theme::bg().red() - Theme::bg().blue() + 8) << glow.name().toStdString();
    // Around the secondary one: the background, untouched.
    for (int dy = 1; dy <= 20; ++dy) {
        // Seven columns, from -30 to 30, on each of 20 rows make 140 points under the button.
        for (int dx = -30; dx <= 30; dx += 10) {
            // ASSERT rather than EXPECT, as one stray shadow would otherwise be reported at up to
            // 140 points.
            ASSERT_TRUE(near(img.pixelColor(cx + dx, 150 + static_cast<int>(secondary->height()) + dy), Theme::bg(), 1))
                << dx << "," << dy;
        }
    }
    // Its face is white at 10 % over the background.
    const QColor face = img.pixelColor(60 + 6, 150 + static_cast<int>(secondary->height() / 2));
    // The numbers are the background's channels as fractions. For red, 0.08 * 0.9 + 0.1 = 0.172,
    // which is 44 of 255; green comes to 42 and blue to 48.
    EXPECT_TRUE(near(face, QColor::fromRgbF(0.08f * 0.9f + 0.1f, 0.07f * 0.9f + 0.1f, 0.10f * 0.9f + 0.1f), 2));

    // Pressed: the whole at 75 % over the background; released: as before.
    const QPoint spot(60 + 6, 40 + static_cast<int>(primary->height() / 2));
    // The unpressed colour is measured, not taken from the theme, because it depends on how far
    // down the gradient the spot lies.
    const QColor up = img.pixelColor(spot);
    QTest::mousePress(h.window.get(), Qt::LeftButton, {}, QPoint(cx, 40 + 10));
    ASSERT_TRUE(kit::waitForEvents([&] { return primary->property("pressed").toBool(); }));
    // Read straight after pressed turns true, with no wait, so the opacity has to change together
    // with it and not fade.
    EXPECT_DOUBLE_EQ(primary->opacity(), 0.75);
    const QColor down = h.at(spot.x(), spot.y());
    // The blend that 75 % opacity should give, channel by channel. A red of 242 over the
    // background's 20 becomes 181.5 + 5 = 186.5, rounded to 187.
    const auto mix = [](QColor a, QColor b) {
        return QColor(qRound(a.red() * 0.75 + b.red() * 0.25), qRound(a.green() * 0.75 + b.green() * 0.25),
                      qRound(a.blue() * 0.75 + b.blue() * 0.25));
    };
    EXPECT_TRUE(near(down, mix(up, Theme::bg()), 2));
    QTest::mouseRelease(h.window.get(), Qt::LeftButton, {}, QPoint(cx, 40 + 10));
    ASSERT_TRUE(kit::waitForEvents([&] { return !primary->property("pressed").toBool(); }));
    // Compared with the colour measured before the press, so the release has to bring back the
    // same picture, not merely the property.
    EXPECT_TRUE(near(h.at(spot.x(), spot.y()), up, 1));
}

TEST_F(ViewBase, ReturnPressesTheDefaultButtonAndEscapeTheCancelOne)
{
    Harness h(R"(Item {
        id: model
        property string last
        property bool offerDefault: true
        BigButton { x: 20; y: 20; text: "Install"; isDefault: true; visible: model.offerDefault; onClicked: model.last = "default" }
        BigButton { x: 20; y: 100; text: "Cancel"; secondary: true; isCancel: true; onClicked: model.last = "cancel" }
    })");
    ASSERT_TRUE(h.root) << h.errors.toStdString();
    // Shortcuts match only in the active window, so a key sent too early would do nothing and look
    // like a fault of the button.
    h.window->requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(h.window.get()));
    const struct {
        Qt::Key key;
        bool offerDefault;
        const char* pressed;
    } cases[] = {{Qt::Key_Return, true, "default"}, {Qt::Key_Enter, true, "default"}, {Qt::Key_Escape, true, "cancel"},
                 {Qt::Key_Return, false, ""}};
    // The last case hides the default button: Return must then do nothing, and in particular must
    // not fall through to Cancel.
    for (const auto& c : cases) {
        // Cleared before each key; otherwise Enter could pass on the "default" that Return left
        // behind.
        h.root->setProperty("last", QString());
        h.root->setProperty("offerDefault", c.offerDefault);
        QTest::keyClick(h.window.get(), c.key);
        // That nothing happens cannot be waited for, so each case gets the same short spell of
        // event handling before the result is read.
        kit::spin(10);
        EXPECT_EQ(h.root->property("last").toString(), QLatin1String(c.pressed)) << c.key << " " << c.offerDefault;
    }
}

TEST_F(ViewBase, AShadowIsBlurredOncePerLookNeverAgainForAnUnchangedItem)
{
    Harness h(R"(Item {
        BigButton { x: 40; y: 40; text: "Same look, once" }
        BigButton { x: 40; y: 140; text: "Same look, once" }
    })");
    ASSERT_TRUE(h.root) << h.errors.toStdString();
    // The window is already on show here and may have painted, in which case the blur is part of
    // this count. That is why the next check allows for 0 as well as 1.
    const int before = PaintedShape::blurCount();
    h.grab();
    const int afterFirst = PaintedShape::blurCount();
    EXPECT_LE(afterFirst - before, 1);   // both share one blur (or an earlier test's)
    // update() asks for a repaint without changing the look, so the two grabs that follow really
    // paint and still have to find the stored blur.
    for (PaintedShape* s : h.root->findChildren<PaintedShape*>())
        s->update();
    h.grab();
    h.grab();
    EXPECT_EQ(PaintedShape::blurCount(), afterFirst);
}

TEST_F(ViewBase, AHiddenShapeIsPaintedOnlyOnceItShows)
{
    // A look no other test has: its blur is computed here or not at all.
    Harness h(R"(Item {
        BigButton { objectName: "button"; x: 40; y: 40; width: 173; text: "Hidden at first"; visible: false }
    })");
    ASSERT_TRUE(h.root) << h.errors.toStdString();
    auto* button = h.find("button");
    ASSERT_TRUE(button);
    const int before = PaintedShape::blurCount();
    QImage img = h.grab();
    EXPECT_EQ(PaintedShape::blurCount(), before);
    // 86 is half of the button's width of 173; the point lies five pixels under its bottom edge,
    // where the shadow falls once the button shows.
    const QPoint belowIt(40 + 86, 40 + static_cast<int>(button->height()) + 5);
    EXPECT_TRUE(near(img.pixelColor(belowIt), Theme::bg(), 1));

    button->setVisible(true);
    img = h.grab();
    // Exactly one more. This holds only while no other test in the same process paints a button
    // with this look, so keep the width of 173 out of them.
    EXPECT_EQ(PaintedShape::blurCount(), before + 1);
    EXPECT_GT(img.pixelColor(belowIt).red(), Theme::bg().red() + 10) << img.pixelColor(belowIt).name().toStdString();
}

TEST_F(ViewBase, AShapePaintedAgainAndAgainShowsItsLastLookAndKeepsOnePicture)
{
    // Each picture is 4 MB: kept, sixty of them would be 240 MB.
    Harness h("PaintedShape { width: 1000; height: 1000; radius: 0; color: \"#102030\" }");
    ASSERT_TRUE(h.root) << h.errors.toStdString();
    // The first picture and the renderer's own buffers are allocated before the baseline is read,
    // leaving only growth to be measured.
    h.grab();
    const long before = bench::residentKiB();
    for (int i = 0; i < 60; ++i) {
        // Red runs from 40 to 99, a new colour each round. A picture left from the round before is
        // off by one in red, which the tolerance of 0 catches.
        const QColor c(40 + i, 80, 120);
        h.root->setProperty("color", c);
        ASSERT_TRUE(near(h.at(50, 50), c, 0)) << i;
    }
    // The limit is 60 MB in KiB, a quarter of what sixty kept pictures would take: room for the
    // allocator's noise, none for a leak of each picture.
    EXPECT_LT(bench::residentKiB() - before, 60 * 1024);
}

TEST_F(ViewBase, TheSwitchShowsItsValueAndOnlyTheSwitchTakesTaps)
{
    // The switch is bound to model.on and reports a tap through onToggled, which writes the value
    // back. The tests can thus drive it from outside and count its reports.
    Harness h(R"(Item {
        id: model
        property bool on: false
        property int toggles: 0
        AccentSwitch {
            objectName: "toggle"; x: 20; y: 20; width: 300
            text: "Sound"; checked: model.on
            onToggled: (value) => { model.toggles += 1; model.on = value }
        }
    })");
    ASSERT_TRUE(h.root) << h.errors.toStdString();
    auto* toggle = h.find("toggle");
    auto* knob = h.find("knob");
    ASSERT_TRUE(toggle && knob);
    const int sx = 20 + 300 - 40;   // the switch's left edge
    // Centres the switch, 24 pixels high, in a row that may be taller.
    const int sy = 20 + static_cast<int>(toggle->height() - 24) / 2;
    // White at 16 % over the background. For red, 20 * 0.84 + 40.8 = 57.6, rounded to 58; green
    // and blue come to 56 and 63.
    const QColor faint(qRound(Theme::bg().red() * 0.84 + 255 * 0.16), qRound(Theme::bg().green() * 0.84 + 255 * 0.16),
                       qRound(Theme::bg().blue() * 0.84 + 255 * 0.16));
    const struct {
        bool on;
        int knobX;   // the knob's centre from the switch's left edge
        int trackX;  // a point of the track the knob leaves free
    } cases[] = {{false, 12, 32}, {true, 28, 6}};
    // Both columns follow from a disc 20 wide. Off, it covers 2 to 22, so its centre is 12 and 32
    // is bare track; on, it covers 18 to 38, so its centre is 28 and 6 is bare.
    for (const auto& c : cases) {
        h.root->setProperty("on", c.on);
        // The knob's item begins inset pixels to the left of the disc it draws, so its x is the
        // disc's left edge, 2 or 18, less that inset.
        const qreal endX = (c.on ? 18 : 2) - knob->property("inset").toReal();
        // Waits for the resting place, so that the picture is not taken with the knob on its way.
        ASSERT_TRUE(kit::waitForEvents([&] { return knob->x() == endX; })) << c.on;
        const QImage img = h.grab();
        EXPECT_TRUE(near(img.pixelColor(sx + c.knobX, sy + 12), Qt::white, 3)) << c.on;
        const QColor track = img.pixelColor(sx + c.trackX, sy + 12);
        // The track is read on its middle row. Switched on, that is the mean of the gradient's two
        // ends: (242 + 204) / 2 = 223 for red, (107 + 51) / 2 = 79 for green, and 26 for blue at
        // both ends.
        if (c.on) {
            // Half-way down the gradient.
            EXPECT_TRUE(near(track, QColor(qRound((242 + 204) / 2.0), qRound((107 + 51) / 2.0), 26), 6)) << track.name().toStdString();
        } else {
            EXPECT_TRUE(near(track, faint, 3)) << track.name().toStdString();
        }
    }

    // The label takes no taps; the switch does, once per tap.
    h.root->setProperty("on", false);
    ASSERT_TRUE(kit::waitForEvents([&] { return knob->x() == 2 - knob->property("inset").toReal(); }));
    // x 30 and x 200 lie in the row but left of 280, where the switch begins: one near the label's
    // start, one in the stretch between.
    QTest::mouseClick(h.window.get(), Qt::LeftButton, {}, QPoint(30, sy + 12));
    QTest::mouseClick(h.window.get(), Qt::LeftButton, {}, QPoint(200, sy + 12));
    kit::spin(20);
    // Zero also shows that the value set from outside in the loop above was not reported as a
    // toggle.
    EXPECT_EQ(h.root->property("toggles").toInt(), 0);
    EXPECT_FALSE(h.root->property("on").toBool());
    QTest::mouseClick(h.window.get(), Qt::LeftButton, {}, QPoint(sx + 20, sy + 12));
    ASSERT_TRUE(kit::waitForEvents([&] { return h.root->property("toggles").toInt() == 1; }));
    EXPECT_TRUE(h.root->property("on").toBool());

    // One accessible element: the switch, a button with an empty label.
    auto* sw = h.find("switch");
    ASSERT_NE(sw, nullptr);
    QObject* accessible = nullptr;
    // The attached object's class is private to Qt, so it is recognised by its class name among
    // the item's direct children.
    for (QObject* child : sw->children())
        if (child->inherits("QQuickAccessibleAttached"))
            accessible = child;
    ASSERT_NE(accessible, nullptr);
    EXPECT_EQ(accessible->property("role").toInt(), static_cast<int>(QAccessible::Button));
    EXPECT_EQ(accessible->property("name").toString(), QString());
}

TEST_F(ViewBase, MarkingShowsEveryLookupFromQmlAndFromCpp)
{
    Localisation::setMarking(true);
    EXPECT_EQ(L(QStringLiteral("Install")), Localisation::kMark + QStringLiteral("Install"));
    // The mark stands once, before the finished text; the value put in for %@ gets none of its
    // own.
    EXPECT_EQ(L(QStringLiteral("Version %@"), {QStringLiteral("2.1")}), Localisation::kMark + QStringLiteral("Version 2.1"));
    // Texts filled in C++ (the settings' choices) carry the mark too.
    for (const QVariant& choice : Settings::shared().displayChoices()) {
        EXPECT_TRUE(choice.toMap().value(QStringLiteral("title")).toString().startsWith(Localisation::kMark));
        EXPECT_TRUE(choice.toMap().value(QStringLiteral("detail")).toString().startsWith(Localisation::kMark));
    }
    Localisation::setMarking(true, true);
    const QString longer = L(QStringLiteral("Play"));
    EXPECT_TRUE(longer.startsWith(Localisation::kMark + QStringLiteral("Play")));
    // The second argument asks for longer texts. For "Play" the bound is (4 + 1) * 1.4 = 7, so at
    // least seven characters have to come back.
    EXPECT_GE(longer.size(), qCeil((QStringLiteral("Play").size() + 1) * 1.4));
    Localisation::setMarking(false);
    EXPECT_EQ(L(QStringLiteral("Install")), QStringLiteral("Install"));
}

TEST_F(ViewBase, TheViewsReachTheSharedModelsAndTheirEnums)
{
    // Every name is resolved while the component is created, so the properties hold what QML saw;
    // the checks below compare them with the C++ side.
    Harness h(R"(Item {
        property bool same: MemoryWatch.lowMemory === false
        property string gb: MemoryWatch.gb(2.25)
        property bool failedKind: Updater.stateKind === Updater.StateKind.idle
        property int headline: Theme.TextStyle.headline
        property bool marketing: Previews.marketing
        property bool sandboxActive: Sandbox.active
        property bool appleSilicon: Platform.appleSilicon
        property bool newSystem: Platform.isOperatingSystemAtLeast(99)
        property bool oldSystem: Platform.isOperatingSystemAtLeast(10, 15)
        property var displays: Settings.displayChoices()
        property bool battery: StayAwake.onBattery()
        property string accent: Theme.accent
        property var settingsWindow: SettingsWindow
        property var memoryWatch: MemoryWatch
    })");
    ASSERT_TRUE(h.root) << h.errors.toStdString();
    EXPECT_TRUE(h.root->property("same").toBool());
    // Compared with the C++ function's own result, so the test does not depend on how the number
    // is written out.
    EXPECT_EQ(h.root->property("gb").toString(), MemoryWatch::gb(2.25));
    EXPECT_TRUE(h.root->property("failedKind").toBool());
    EXPECT_EQ(h.root->property("headline").toInt(), static_cast<int>(Theme::TextStyle::headline));
    // Version 99 is out of reach and 10.15 is met, which also tries the call from QML with one
    // argument and with two.
    EXPECT_FALSE(h.root->property("newSystem").toBool());
    EXPECT_TRUE(h.root->property("oldSystem").toBool());
    EXPECT_EQ(h.root->property("displays").toList().size(), 3);
    // The colour crosses as a string and is parsed again, so both sides are compared in the same
    // #rrggbb form.
    EXPECT_EQ(h.root->property("accent").value<QColor>().name(), Theme::accent().name());
    // The singletons are the shared instances, not copies.
    EXPECT_EQ(h.root->property("settingsWindow").value<QObject*>(), &SettingsWindow::shared());
    EXPECT_EQ(h.root->property("memoryWatch").value<QObject*>(), &MemoryWatch::shared());

    // Sandbox.active follows a change made anywhere.
    EXPECT_FALSE(h.root->property("sandboxActive").toBool());
    // The change is made from C++, past the QML property, so the binding follows only if a change
    // signal reaches it. Going back again tests the other direction and leaves the process-wide
    // flag off.
    Sandbox::setActive(true);
    EXPECT_TRUE(kit::waitForEvents([&] { return h.root->property("sandboxActive").toBool(); }));
    Sandbox::setActive(false);
    EXPECT_TRUE(kit::waitForEvents([&] { return !h.root->property("sandboxActive").toBool(); }));
}

TEST_F(ViewBase, LinksOpenThroughTheDesktopAndOnlyWebAddresses)
{
    const QString record = root() + QStringLiteral("/desktop.log");
    // An address recorded earlier must not satisfy the check below.
    QFile::remove(record);
    EXPECT_TRUE(LauncherBridge::shared().openURL(QStringLiteral("https://example.org/help")));
    EXPECT_FALSE(LauncherBridge::shared().openURL(QStringLiteral("file:///etc/passwd")));
    // Not an address at all: handed to a command, it would be read as an option.
    EXPECT_FALSE(LauncherBridge::shared().openURL(QStringLiteral("--help")));
    const QString recorded = readText(record);
    EXPECT_TRUE(recorded.contains(QStringLiteral("https://example.org/help"))) << recorded.toStdString();
    // A false result is not enough by itself; the refused address must not have been handed on
    // either.
    EXPECT_FALSE(recorded.contains(QStringLiteral("passwd")));
}

// ---- under Xvfb: the window manager's side ----


TEST_F(ViewBase, UnderX11TheLauncherFollowsItsContentAndASheetBelongsToItsWindow)
{
    // Stands before any window is made, since the rest needs real X11 window ids for xprop and for
    // the close message.
    APPTEST_UNDER_X11(kInner, "/usr/bin/xprop");

    // The launcher: 560 wide, as tall as its content at every change.
    Engine::shared().setPhase(Phase::Kind::ready);
    // Made after the phase is set to ready, so the height measured next belongs to that phase and
    // can be expected again later.
    std::unique_ptr<QQuickView> launcher(Views::makeLauncherWindow());
    launcher->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(launcher.get()));
    EXPECT_EQ(launcher->width(), Views::kLauncherWidth);
    const int short_ = launcher->height();
    // The content's height is a real number and the window's an integer. Rounding up, 300.5 to
    // 301, keeps the last row from being cut off.
    EXPECT_EQ(short_, qCeil(launcher->rootObject()->implicitHeight()));
    Engine::shared().setPhase(Phase::failed(QStringLiteral("The disk is full.")));
    Engine::shared().setLogTail(QStringList(12, QStringLiteral("a line of the install log")));
    Engine::shared().setShowInstallLog(true);
    // Both halves are needed: before the layout has reacted, window and content still agree on the
    // old height, and the second condition alone would be met too soon.
    ASSERT_TRUE(kit::waitForEvents([&] {
        return launcher->height() != short_ && launcher->height() == qCeil(launcher->rootObject()->implicitHeight());
    })) << launcher->height() << " " << short_;
    EXPECT_EQ(launcher->minimumHeight(), launcher->height());   // not resizable by hand
    Engine::shared().setShowInstallLog(false);
    Engine::shared().setPhase(Phase::Kind::ready);
    // The way back has to work as well, so a window that only ever grows fails here.
    ASSERT_TRUE(kit::waitForEvents([&] { return launcher->height() == short_; })) << launcher->height();

    // A sheet over it: transient for it, cleared by the window manager's close.
    QTemporaryDir dir;
    // Host.qml below exists only as a base address in this folder; the relative source
    // "Content.qml" resolves against it and finds this file.
    kit::writeFile(dir.path() + QStringLiteral("/Content.qml"),
                   "import QtQuick\nRectangle { implicitWidth: 320; implicitHeight: 180; color: \"#333\" }\n");
    QQmlComponent component(Views::engine());
    component.setData("import QtQuick\nimport Corvelle\nimport Corvelle.Models\n"
                      "Item { id: model; property bool flag: true\n"
                      "  Sheet { objectName: \"sheet\"; shown: model.flag; source: \"Content.qml\"; onDismissed: model.flag = false } }",
                      QUrl::fromLocalFile(dir.path() + QStringLiteral("/Host.qml")));
    std::unique_ptr<QQuickItem> host(qobject_cast<QQuickItem*>(component.create()));
    ASSERT_TRUE(host) << component.errorString().toStdString();
    // Places the host in the launcher's scene, which is how the sheet comes to have the launcher
    // as its window.
    host->setParentItem(launcher->contentItem());
    auto* sheet = host->findChild<Sheet*>(QStringLiteral("sheet"));
    // sheetWindow() is null while no sheet is up, so it is tested before its exposure on each
    // pass.
    ASSERT_TRUE(kit::waitForEvents([&] { return sheet->sheetWindow() && sheet->sheetWindow()->isExposed(); }));
    QQuickView* sheetWindow = sheet->sheetWindow();
    // The size is the content's implicit size; neither the host nor the sheet names one.
    EXPECT_EQ(sheetWindow->size(), QSize(320, 180));
    EXPECT_EQ(sheetWindow->modality(), Qt::WindowModal);
    const QString transient = xprop(sheetWindow->winId(), "WM_TRANSIENT_FOR");
    // Written the way xprop prints a window id, as lower-case hexadecimal: 4194311 becomes
    // 0x400007.
    const QString parentId = QStringLiteral("0x%1").arg(static_cast<qulonglong>(launcher->winId()), 0, 16);
    EXPECT_TRUE(transient.contains(parentId)) << transient.toStdString();

    // The close has to travel through onDismissed into model.flag, which the sheet's shown
    // property is bound to.
    sendDelete(sheetWindow->winId());
    ASSERT_TRUE(kit::waitForEvents([&] { return !host->property("flag").toBool(); }));
    // The window is gone once the flag is false, so the sheetWindow pointer taken above must not
    // be used from here on; later lines ask the sheet again.
    EXPECT_EQ(sheet->sheetWindow(), nullptr);

    // Shown again, then Escape closes it the same way.
    host->setProperty("flag", true);
    // Setting the flag brings the sheet back only if the first close left the binding on shown in
    // place.
    ASSERT_TRUE(kit::waitForEvents([&] { return sheet->sheetWindow() && sheet->sheetWindow()->isExposed(); }));
    QTest::keyClick(sheet->sheetWindow(), Qt::Key_Escape);
    ASSERT_TRUE(kit::waitForEvents([&] { return !host->property("flag").toBool(); }));
    // The host sits in the launcher's scene, so it goes first, with the window still there.
    host.reset();
    launcher.reset();
}

// Every view and the component gallery, drawn in English and in German: never
// blank, the launcher as tall as its content. With CORVELLE_VIEW_SHOTS naming
// a folder the pictures are kept there for a person to look at.
TEST_F(ViewBase, EveryViewRendersInEnglishAndGerman)
{
    const QString shots = qEnvironmentVariable("CORVELLE_VIEW_SHOTS");
    const QString tables = root() + QStringLiteral("/Test.app/Contents/Resources/de.lproj");
    QDir().mkpath(tables);
    // QFile::copy does not overwrite, so a table left in place would make the copy below fail.
    QFile::remove(tables + QStringLiteral("/Localizable.strings"));
    ASSERT_TRUE(QFile::copy(kit::bundleDir() + QStringLiteral("/Contents/Resources/de.lproj/Localizable.strings"),
                            tables + QStringLiteral("/Localizable.strings")));
    // Looks at every third pixel in both directions, a ninth of the picture. A blank one gives a
    // single colour, far below the limits of 20 and 40.
    const auto distinctColours = [](const QImage& img) {
        QSet<QRgb> seen;
        for (int y = 0; y < img.height(); y += 3)
            for (int x = 0; x < img.width(); x += 3)
                seen.insert(img.pixel(x, y));
        return seen.size();
    };
    // Does nothing when the variable is unset, so an ordinary run writes no pictures.
    const auto keep = [&](const QImage& img, const QString& name) {
        if (!shots.isEmpty())
            img.save(shots + QLatin1Char('/') + name + QStringLiteral(".png"));
    };
    const Phase phases[] = {Phase::Kind::checking, Phase::Kind::needsRosetta, Phase::Kind::needsInstall,
                            Phase::Kind::installing, Phase::Kind::ready, Phase::Kind::launching,
                            Phase::Kind::running, Phase::failed(QStringLiteral("The disk is full."))};
    for (const QString& language : {QStringLiteral("en"), QStringLiteral("de")}) {
        // Loaded before the windows are built, and the windows are built anew for each language,
        // so no text of the previous one lingers.
        Localisation::load(language);
        std::unique_ptr<QQuickView> launcher(Views::makeLauncherWindow());
        launcher->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(launcher.get()));
        for (const Phase& phase : phases) {
            Engine::shared().setPhase(phase);
            // Progress, step text, log and its visibility are set again for every phase, so each
            // picture is independent of the order of the list.
            Engine::shared().setProgress(0.4);
            Engine::shared().setStepText(phase == Phase::Kind::installing ? QStringLiteral("Unpacking Wine…") : QString());
            Engine::shared().setShowInstallLog(phase.kind() == Phase::Kind::failed);
            Engine::shared().setLogTail({QStringLiteral("wine: created the configuration directory"), QStringLiteral("done")});
            // The wait that follows may be true already for the phase before; these few events let
            // the content take up the new one first.
            kit::spin(10);
            ASSERT_TRUE(kit::waitForEvents([&] { return launcher->height() == qCeil(launcher->rootObject()->implicitHeight()); }));
            const QImage img = launcher->grabWindow();
            EXPECT_GT(distinctColours(img), 20) << language.toStdString() << " " << phase.logName().toStdString();
            // The file name takes only what stands before the first bracket, so a phase name that
            // carries a message in brackets does not bring it along.
            keep(img, QStringLiteral("launcher-%1-%2").arg(phase.logName().section(QLatin1Char('('), 0, 0), language));
        }
        launcher.reset();

        SettingsWindow::shared().show();
        // The window belongs to SettingsWindow, so the pointer is used only until close().
        QQuickView* settings = SettingsWindow::shared().window();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(settings));
        keep(settings->grabWindow(), QStringLiteral("settings-") + language);
        SettingsWindow::shared().close();

        // The components in one picture, with their texts looked up through L so that they change
        // with the language. The rectangle is as large as the window and has the theme's
        // background.
        Harness gallery(R"(Rectangle {
            width: 560; height: 420; color: Theme.bg
            Column {
                x: 24; y: 24; spacing: 16; width: 512
                Row { spacing: 12
                    BigButton { text: L.t("Install") }
                    BigButton { text: L.t("Open logs"); secondary: true }
                    BigButton { text: L.t("Play"); symbolName: "play.fill" }
                }
                AccentSwitch { width: 512; text: L.t("Sound"); checked: true }
                AccentSwitch { width: 512; text: L.t("Show the launcher at start"); checked: false }
                SymbolLabel { symbolName: "exclamationmark.triangle.fill"; color: Theme.orange; text: L.t("Internet connection required") }
                Row { spacing: 10
                    Repeater {
                        model: ["gearshape", "ipad.landscape", "checkmark.circle.fill", "star", "star.fill", "cpu", "cpu.fill",
                                "memorychip", "wifi", "internaldrive", "hand.tap", "heart.fill", "chevron.down", "globe"]
                        Symbol { name: modelData; size: 22; color: Theme.accent }
                    }
                }
                Row { spacing: 12
                    PaintedShape { width: 56; height: 56; radius: 14; gradient: true }
                    PaintedShape { width: 120; height: 30; radius: -1; color: Qt.rgba(1, 1, 1, 0.06) }
                    PaintedShape { width: 120; height: 40; radius: 9; borderColor: Theme.accent; borderWidth: 1.5 }
                }
                Text { text: L.t("Why players choose %@").replace("%@", "Corvelle"); color: Theme.secondary; font: Theme.font(Theme.TextStyle.caption) }
            }
        })",
                        QSize(560, 420));
        ASSERT_TRUE(gallery.root) << gallery.errors.toStdString();
        const QImage img = gallery.grab();
        EXPECT_GT(distinctColours(img), 40);
        keep(img, QStringLiteral("components-") + language);
    }
    // The language is process-wide, and other tests expect the English texts, such as "Install" in
    // the marking test.
    Localisation::load(QStringLiteral("en"));
}
