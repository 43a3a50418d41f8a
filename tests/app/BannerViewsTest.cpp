// The banners, the required-update button, the facts row and the install
// carousel as views: each loaded on its own in a window, driven through the
// states of its models, its actions reaching the model (recorded), its texts
// through L (marked) and fitting when 40 % longer, outside text shown
// literally and cut, the carousel's fade only on steps and its one timer
// only while on screen. With CORVELLE_VIEW_SHOTS naming a folder, the
// pictures of every state in English and German are kept there.

#include "tests/app/AppFixture.h"

#include "Clock.h"
#include "Engine/Engine.h"
#include "Localisation.h"
#include "Render/Previews.h"
#include "Settings.h"
#include "Updates/Updater.h"
#include "Views/Launcher/Benefits.h"
#include "Views/Style/Fonts.h"
#include "Views/Style/PaintedShape.h"
#include "Views/Style/Theme.h"
#include "Views/ViewModels.h"
#include "Watchers/LowPowerWatch.h"
#include "Watchers/MemoryWatch.h"
#include "tests/kit/Coro.h"
#include "tests/kit/Kit.h"
#include "tests/kit/Printers.h"
#include "tests/kit/ScopedEnv.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QLocale>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QTest>
#include <QtMath>

#include <cmath>
#include <limits>
#include <memory>

using namespace apptest;
using namespace std::chrono_literals;

namespace {

using Kind = Updater::State::Kind;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Every item under this one, by the item tree (a repeater's items are no
// QObject children of anything here).
QList<QQuickItem*> descendants(QQuickItem* item)
{
    // Each child is followed by its own subtree, so the list is in tree order. Tests rely on that
    // when they take the second Quit button or the first fact by index.
    QList<QQuickItem*> out;
    for (QQuickItem* child : item->childItems()) {
        out << child;
        out << descendants(child);
    }
    return out;
}

// Searches below the root and leaves out the root itself. Several items can share a name, as the
// rows of a repeater do, so the result is a list.
QList<QQuickItem*> named(QQuickItem* root, const QString& name)
{
    QList<QQuickItem*> out;
    for (QQuickItem* item : descendants(root))
        if (item->objectName() == name)
            out << item;
    return out;
}

// One component in a window of the launcher's width, as the launcher places
// it: its width from its parent, its height its own.
class Harness {
public:
    // Builds a small QML document around the component, then a window that follows its height. If
    // the QML fails to load, root, view and window stay null and `errors` holds the reason, so
    // each test asserts `root` before it touches anything else.
    explicit Harness(const QByteArray& component, int width = 560)
    {
        QQmlComponent c(Views::engine());
        // The height has a floor of 1 because a hidden banner reports an implicit height of 0. The
        // URL names no real file; it gives the text a place from which relative names are
        // resolved.
        c.setData("import QtQuick\nimport Corvelle\nimport Corvelle.Models\nRectangle {\n color: Theme.bg\n width: " + QByteArray::number(width)
                      + "\n height: Math.max(1, view.implicitHeight)\n " + component
                      + " {\n  id: view\n  objectName: \"view\"\n  width: parent.width\n }\n}\n",
                  QUrl(QStringLiteral("qrc:/Corvelle/Views/Harness.qml")));
        root.reset(qobject_cast<QQuickItem*>(c.create()));
        if (!root) {
            errors = c.errorString();
            return;
        }
        view = named(root.get(), QStringLiteral("view")).value(0);
        window = std::make_unique<QQuickWindow>();
        window->setColor(Theme::bg());
        window->resize(width, 400);
        // This makes the window's content item the visual parent only. The unique_ptr still owns
        // the item, which is why the destructor has an order to keep.
        root->setParentItem(window->contentItem());
        // The window is the connection's context object, so the connection ends with it.
        // Fractional heights are rounded up, so the last row of pixels is not lost.
        QObject::connect(root.get(), &QQuickItem::heightChanged, window.get(),
                         [this] { window->resize(window->width(), std::max(1, qCeil(root->height()))); });
        // The signal reports later changes only, so the height the component already has is
        // applied here by hand.
        window->resize(width, std::max(1, qCeil(root->height())));
        window->show();
        exposed = QTest::qWaitForWindowExposed(window.get());
    }
    // The item goes before its window. Left to themselves, the members would be destroyed in
    // reverse order of declaration, the window first, while the item still sits in its tree.
    ~Harness()
    {
        root.reset();
        window.reset();
    }
    // Returns null when nothing has that name, and the first in tree order when several do.
    QQuickItem* find(const QString& name) const { return named(root.get(), name).value(0); }
    QList<QQuickItem*> all(const QString& name) const { return named(root.get(), name); }
    QImage grab() const { return window->grabWindow(); }

    std::unique_ptr<QQuickItem> root;
    std::unique_ptr<QQuickWindow> window;
    QQuickItem* view = nullptr;
    QString errors;
    bool exposed = false;
};

// Walks up to the top of the tree. isVisible() already takes the parents into account, but opacity
// does not, so a child of a fully transparent parent is found only by this walk. An opacity above
// 0 counts as shown, also in the middle of a fade. A null item gives true.
bool shown(const QQuickItem* item)
{
    for (; item; item = item->parentItem()) {
        if (!item->isVisible() || item->opacity() == 0)
            return false;
    }
    return true;
}

// The names of the shown items among these.
QStringList shownOf(const Harness& h, const QStringList& names)
{
    // The result follows the order of `names`, not of the tree, and holds each name once however
    // many items share it. An expected list must therefore be written in that same order to
    // compare equal.
    QStringList out;
    for (const QString& n : names)
        for (QQuickItem* item : h.all(n))
            if (shown(item) && !out.contains(n))
                out << n;
    return out;
}

// Texts on screen that bypassed L; and texts cut or overflowing.
QStringList unwrappedTexts(QQuickItem* root)
{
    // Works only while marking is on. Hidden items, outside text and symbol glyphs are skipped,
    // since the last two have no translation to look up.
    QStringList out;
    for (QQuickItem* item : descendants(root)) {
        if (!item->inherits("QQuickText") || !shown(item) || item->property("outsideText").toBool()
            || item->property("symbol").toBool())
            continue;
        const QString text = item->property("text").toString();
        if (!text.isEmpty() && !text.startsWith(Localisation::kMark))
            out << text;
    }
    return out;
}

// Lists texts that are elided, wider than their item, or reaching past the left, right or bottom
// edge of the root. Half a pixel is tolerated for rounding. Names in `mayCut` are left out
// altogether, so their position is not checked either.
QStringList overflowingTexts(QQuickItem* root, const QStringList& mayCut = {})
{
    QStringList out;
    for (QQuickItem* item : descendants(root)) {
        if (!item->inherits("QQuickText") || !shown(item) || item->property("symbol").toBool()
            || mayCut.contains(item->objectName()))
            continue;
        const QString text = item->property("text").toString();
        const QRectF r = item->mapRectToItem(root, QRectF(0, 0, item->width(), item->height()));
        // Both tests are needed: an elided text fits its width again and is betrayed only by
        // `truncated`, while a text that does not elide simply grows wider than its item.
        if (item->property("truncated").toBool() || item->property("contentWidth").toReal() > item->width() + 0.5
            || r.left() < -0.5 || r.right() > root->width() + 0.5 || r.bottom() > root->height() + 0.5)
            out << text.left(60);
    }
    return out;
}

// Without notes the banner falls back to its own sentence about restarting, so callers pass notes
// only when they want outside text in the second line.
Updater::Release release(const char* version, std::optional<QString> notes = std::nullopt)
{
    Updater::Release r;
    r.version = QLatin1String(version);
    // Loopback: an install started by a test reaches no other machine.
    r.url = QUrl(QStringLiteral("https://127.0.0.1:9/Corvelle.zip"));
    r.sha256 = QString(64, QLatin1Char('0'));
    r.size = 1;
    r.notes = std::move(notes);
    return r;
}

// The last number is the process to close and differs from the id in front, so a mix-up of the two
// is noticed. The third app has no icon, for the row that has to do without one.
std::vector<MemoryWatch::AppUsage> sampleApps()
{
    return {{501, QStringLiteral("Web browser"), QStringLiteral("globe"), 2.6, 4501},
            {502, QStringLiteral("Video call"), QStringLiteral("video.fill"), 1.4, 4502},
            {503, QStringLiteral("Notes without an icon"), QString(), 0.6, 4503}};
}

// The fixture for the loaded views. The memory and Low Power watchers are not among the models
// freshStart() forgets, so they are reset here, before and after each test. TearDown also brings
// back the English texts, the unmarked lookup and the US locale, which are shared by the whole
// process.
class BannerViews : public ::testing::Test {
protected:
    // Qt wants the graphics API chosen before the first QQuickWindow exists, hence once for the
    // suite and not in SetUp(). The software renderer needs no graphics hardware.
    static void SetUpTestSuite() { QQuickWindow::setGraphicsApi(QSGRendererInterface::Software); }
    void SetUp() override
    {
        freshStart();
        MemoryWatch::resetForTests();
        LowPowerWatch::resetForTests();
        Previews::marketing = false;
        // The temporary test bundle gets no fonts, so they are taken from the built bundle. Text
        // widths, and with them the overflow checks, depend on them.
        Fonts::useFolder(kit::bundleDir() + QStringLiteral("/Contents/Resources/fonts"));
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    }
    void TearDown() override
    {
        Localisation::setMarking(false);
        Localisation::load(QStringLiteral("en"));
        Previews::marketing = false;
        PreviewsBridge::shared().announce();
        Views::resetForTests();
        Clock::install(nullptr);
        MemoryWatch::resetForTests();
        LowPowerWatch::resetForTests();
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    }
    // Flag and announcement belong together: the views are told of the change by announce(), so
    // setting the flag alone would leave open banners as they were.
    static void marketing(bool on)
    {
        Previews::marketing = on;
        PreviewsBridge::shared().announce();
    }
    static void germanTable()
    {
        const QString tables = root() + QStringLiteral("/Test.app/Contents/Resources/de.lproj");
        QDir().mkpath(tables);
        // QFile::copy() refuses to overwrite, so a table left in the test bundle by an earlier run
        // of this function has to go first.
        QFile::remove(tables + QStringLiteral("/Localizable.strings"));
        QFile::copy(kit::bundleDir() + QStringLiteral("/Contents/Resources/de.lproj/Localizable.strings"),
                    tables + QStringLiteral("/Localizable.strings"));
    }
    // This folder outlives a single test, because freshStart() empties the support folder and not
    // the test bundle. Tests that put slides here clear it before they start.
    static QString slidesFolder() { return root() + QStringLiteral("/Test.app/Contents/Resources/slides"); }
};

// The parts that come and go with the updater's state. Their order here is the order in which
// shownOf() returns them, so the `parts` column below has to keep it.
const QStringList kUpdateParts{QStringLiteral("updateProgress"), QStringLiteral("updateLine"),
                               QStringLiteral("updatePercent"), QStringLiteral("updateTryAgain"),
                               QStringLiteral("updateSpinner"), QStringLiteral("updateAction")};

} // namespace

// Drives one loaded banner through all rows without building it again, so leftovers of the
// previous state would show. It then checks the hidden cases and finally presses both buttons to
// see the install start.
TEST_F(BannerViews, TheUpdateBannerShowsEachStateAndItsButtonsReachTheUpdater)
{
    Harness h("UpdateBanner");
    ASSERT_TRUE(h.root) << h.errors.toStdString();
    ASSERT_TRUE(h.exposed);
    Updater& updater = Updater::shared();
    const struct {
        std::optional<Updater::Release> available;
        Updater::State state;
        Updater::Simulation simulation;
        QStringList parts;
        const char* title;
        const char* line;      // the second line, when it is text
        const char* percent;
        // A share of the track, already clamped: progress 7.5 expects "100%" and a fill of 1, NaN
        // expects "0%" and an empty bar.
        double fill;           // the bar's fill, of its width
    } cases[] = {
        {release("2.4.0", QStringLiteral("Faster start.")), {}, Updater::Simulation::none,
         {QStringLiteral("updateLine"), QStringLiteral("updateAction")}, "Version 2.4.0 is available", "Faster start.", "", 0},
        {release("2.4.0"), {}, Updater::Simulation::none, {QStringLiteral("updateLine"), QStringLiteral("updateAction")},
         "Version 2.4.0 is available", "Corvelle restarts by itself. A running game keeps going.", "", 0},
        {release("2.4.0", QStringLiteral("Faster start.")), {}, Updater::Simulation::required,
         {QStringLiteral("updateLine"), QStringLiteral("updateAction")}, "Update required: version 2.4.0",
         "This version no longer works with MTGO. Update to keep playing.", "", 0},
        {release("2.4.0"), {Kind::downloading, 0.999, {}}, Updater::Simulation::none,
         {QStringLiteral("updateProgress"), QStringLiteral("updatePercent")}, "Version 2.4.0 is available", "", "99%", 0.999},
        {release("2.4.0"), {Kind::downloading, kNaN, {}}, Updater::Simulation::none,
         {QStringLiteral("updateProgress"), QStringLiteral("updatePercent")}, "Version 2.4.0 is available", "", "0%", 0},
        {release("2.4.0"), {Kind::downloading, 7.5, {}}, Updater::Simulation::none,
         {QStringLiteral("updateProgress"), QStringLiteral("updatePercent")}, "Version 2.4.0 is available", "", "100%", 1},
        {release("2.4.0"), {Kind::installing, 0, {}}, Updater::Simulation::none,
         {QStringLiteral("updateLine"), QStringLiteral("updateSpinner")}, "Version 2.4.0 is available",
         "Installing the update…", "", 0},
        {release("2.4.0"), {Kind::failed, 0, QStringLiteral("<b>The download stopped.</b>")}, Updater::Simulation::none,
         {QStringLiteral("updateLine"), QStringLiteral("updateTryAgain")}, "Version 2.4.0 is available",
         "<b>The download stopped.</b>", "", 0},
    };
    for (const auto& c : cases) {
        // preview() puts the state straight into the shared updater. The view follows through its
        // bindings and lays itself out from the event loop, hence the short spin before anything
        // is read.
        updater.preview(c.available, c.state, c.simulation);
        kit::spin(5);
        SCOPED_TRACE(c.title + std::string(" ") + c.line + c.percent);
        ASSERT_TRUE(shown(h.view));
        EXPECT_GT(h.view->implicitHeight(), 30);
        // Compares the whole list, so a part that should be hidden fails the row just as a missing
        // one does.
        EXPECT_EQ(shownOf(h, kUpdateParts), c.parts);
        EXPECT_EQ(h.find(QStringLiteral("updateTitle"))->property("text").toString(), QString::fromUtf8(c.title));
        if (*c.line) {
            QQuickItem* line = h.find(QStringLiteral("updateLine"));
            EXPECT_EQ(line->property("text").toString(), QString::fromUtf8(c.line));
            EXPECT_EQ(line->property("textFormat").toInt(), 0);   // Text.PlainText
            // Compares two truths: the line is orange exactly when the state is `failed`, so an
            // orange line in another state fails as well.
            EXPECT_EQ(line->property("color").value<QColor>() == Theme::orange(), c.state.kind == Kind::failed);
        }
        if (*c.percent) {
            EXPECT_EQ(h.find(QStringLiteral("updatePercent"))->property("text").toString(), QString::fromUtf8(c.percent));
            QQuickItem* fill = h.find(QStringLiteral("updateProgressFill"));
            // Measured against its own track, whatever width the layout gave it. The half pixel
            // allows for rounding.
            EXPECT_NEAR(fill->width(), fill->parentItem()->width() * c.fill, 0.5);
            EXPECT_LE(h.find(QStringLiteral("updateProgress"))->width(), 260);
        }
    }

    // No release, or the marketing pictures: nothing, and no room taken.
    updater.preview(std::nullopt, {}, Updater::Simulation::none);
    kit::spin(5);
    EXPECT_FALSE(h.view->isVisible());
    // Invisible is not enough: a banner that kept its height would leave a gap in the column it
    // stands in.
    EXPECT_EQ(h.view->implicitHeight(), 0);
    // The release is put back first, so that in the next step the marketing flag alone can be what
    // hides the banner.
    updater.preview(release("2.4.0"), {}, Updater::Simulation::none);
    marketing(true);
    kit::spin(5);
    EXPECT_FALSE(h.view->isVisible());
    marketing(false);
    kit::spin(5);
    EXPECT_TRUE(h.view->isVisible());

    // "Update" and "Try again" start the install: it downloads at once.
    for (const Updater::State& before : {Updater::State{}, Updater::State{Kind::failed, 0, QStringLiteral("x")}}) {
        // Both starting points lead to the same action, but through different buttons: "Update"
        // when idle, "Try again" after a failure.
        updater.preview(release("2.4.0"), before, Updater::Simulation::none);
        kit::spin(5);
        QQuickItem* button = h.find(before.kind == Kind::idle ? QStringLiteral("updateAction") : QStringLiteral("updateTryAgain"));
        ASSERT_TRUE(button && shown(button));
        QMetaObject::invokeMethod(button, "clicked");
        // Read without spinning in between: the state has to change within the click itself,
        // otherwise a second click could slip in.
        EXPECT_EQ(updater.state().kind, Kind::downloading);
        // Its own end (here: the loopback address refuses) before the next.
        ASSERT_TRUE(kit::waitForEvents([&] { return updater.state().kind != Kind::downloading; }));
    }
}

TEST_F(BannerViews, TheLowPowerBannerIsBusyWhileTurningOffAndItsGearOpensThePowerSettings)
{
    tools().add(QStringLiteral("gnome-control-center"));
    Harness h("LowPowerBanner");
    ASSERT_TRUE(h.root) << h.errors.toStdString();
    LowPowerWatch& w = LowPowerWatch::shared();
    // The arguments are `on` and `busy`.
    w.preview(false, false);
    kit::spin(5);
    EXPECT_FALSE(h.view->isVisible());
    EXPECT_EQ(h.view->implicitHeight(), 0);

    QQuickItem* turnOff = h.find(QStringLiteral("lowPowerTurnOff"));
    QQuickItem* spinner = h.find(QStringLiteral("lowPowerSpinner"));
    QQuickItem* gear = h.find(QStringLiteral("lowPowerSettings"));
    ASSERT_TRUE(turnOff && spinner && gear);
    // The third row goes back to not busy, which shows that the spinner leaves and the button is
    // enabled again.
    const struct {
        bool busy;
    } cases[] = {{false}, {true}, {false}};
    for (const auto& c : cases) {
        w.preview(true, c.busy);
        kit::spin(5);
        EXPECT_TRUE(shown(h.view));
        EXPECT_EQ(shown(spinner), c.busy);
        EXPECT_EQ(turnOff->isEnabled(), !c.busy);
        EXPECT_TRUE(shown(gear) && gear->isEnabled());
    }
    // Hidden in the marketing pictures even while on.
    marketing(true);
    kit::spin(5);
    EXPECT_FALSE(h.view->isVisible());
    marketing(false);
    kit::spin(5);

    // The gear, usable while busy too, opens the power settings.
    w.preview(true, true);
    kit::spin(5);
    const QPointF centre = gear->mapToScene(QPointF(gear->width() / 2, gear->height() / 2));
    // A real click at a position, not an invoked signal: it reaches the gear only if the gear is
    // enabled and nothing lies over it. The banner is busy at this moment, which is the case worth
    // testing.
    QTest::mouseClick(h.window.get(), Qt::LeftButton, {}, centre.toPoint());
    // The program runs as its own process, so its record appears some time after the click.
    ASSERT_TRUE(kit::waitForEvents([] { return tools().calls(QStringLiteral("gnome-control-center")).size() == 1; }));
    // Argument 0 is the program itself. value() gives an empty string for a missing argument, so a
    // wrong call fails the comparison instead of reading past the end.
    EXPECT_EQ(tools().calls(QStringLiteral("gnome-control-center")).value(0).argv.value(1), QStringLiteral("power"));
}

// Follows the disclosure through opening, the banner's disappearance, its return and closing. The
// open state is read from the watcher, as the view has to reflect it and not keep one of its own.
TEST_F(BannerViews, TheMemoryBannersDisclosureLivesInTheWatcherAndQuitAsksThatApp)
{
    FakeClock clock;
    // Installed before the banner and the watcher are used, so that the wait after Quit can be
    // passed by advancing the clock instead of sleeping.
    Clock::install(&clock);
    Harness h("MemoryBanner");
    ASSERT_TRUE(h.root) << h.errors.toStdString();
    MemoryWatch& w = MemoryWatch::shared();
    w.preview({16.0, 0.42, 3.1, 2.3, 3.8}, sampleApps(), true);
    kit::spin(5);
    ASSERT_TRUE(shown(h.view));
    QQuickItem* details = h.find(QStringLiteral("memoryDetails"));
    QQuickItem* header = h.find(QStringLiteral("memoryDisclosure"));
    ASSERT_TRUE(details && header);
    EXPECT_FALSE(shown(details));
    EXPECT_EQ(h.find(QStringLiteral("memoryChevron"))->property("name").toString(), QStringLiteral("chevron.down"));
    EXPECT_EQ(h.find(QStringLiteral("memorySummary"))->property("text").toString(),
              QStringLiteral("0.4 GB free of 16.0 GB, about 2.3 GB missing"));
    // Kept for comparison, since the exact height depends on the fonts; opening has to add more
    // than 80.
    const qreal closedHeight = h.view->implicitHeight();

    // A click anywhere on the header opens the details; the state is the watcher's.
    QTest::mouseClick(h.window.get(), Qt::LeftButton, {}, header->mapToScene(QPointF(header->width() * 0.6, 4)).toPoint());
    ASSERT_TRUE(kit::waitForEvents([&] { return w.detailsExpanded(); }));
    // shown() is already true early in a fade, so full opacity is awaited too. The height and the
    // rows are read only after that.
    ASSERT_TRUE(kit::waitForEvents([&] { return shown(details) && details->opacity() == 1; }));
    EXPECT_GT(h.view->implicitHeight(), closedHeight + 80);
    EXPECT_EQ(h.find(QStringLiteral("memoryChevron"))->property("name").toString(), QStringLiteral("chevron.up"));
    const QList<QQuickItem*> rows = h.all(QStringLiteral("memoryApp"));
    ASSERT_EQ(rows.size(), 3);
    EXPECT_FALSE(shown(h.find(QStringLiteral("memoryNoApps"))));
    // The app without an icon: no 22-point image, its name at the row's start.
    const QList<QQuickItem*> icons = h.all(QStringLiteral("memoryAppIcon"));
    // The icon item exists in each row, also for the app without an icon; there it is hidden,
    // which the third entry checks.
    ASSERT_EQ(icons.size(), 3);
    EXPECT_TRUE(shown(icons[0]));
    EXPECT_EQ(icons[0]->width(), 22);
    EXPECT_FALSE(shown(icons[2]));

    // Gone and back: still open (the model keeps it).
    w.preview(w.numbers(), sampleApps(), false);
    kit::spin(5);
    EXPECT_FALSE(h.view->isVisible());
    w.preview(w.numbers(), sampleApps(), true);
    kit::spin(5);
    EXPECT_TRUE(shown(details));

    // Quit asks that app (its process) to close.
    const QString record = root() + QStringLiteral("/desktop.log");
    // The record lies in the temporary root that the whole test program shares. An older "close"
    // line in it could otherwise make the check below pass.
    QFile::remove(record);
    // The second row belongs to the video call, whose process is 4502 and whose id is 502. The
    // record must name the process.
    QQuickItem* quit = h.all(QStringLiteral("memoryQuit")).value(1);
    ASSERT_TRUE(quit && shown(quit));
    QMetaObject::invokeMethod(quit, "clicked");
    EXPECT_TRUE(readText(record).contains(QStringLiteral("close 4502"))) << readText(record).toStdString();
    clock.advance(3s);   // the watcher looks again

    // Closed again by the header; with no heavy apps, both texts show.
    w.preview({16.0, 0.42, 3.1, 2.3, 3.8}, {}, true);
    // Set on the watcher directly, so the empty list is shown open without depending on the clicks
    // before.
    w.setDetailsExpanded(true);
    kit::spin(5);
    EXPECT_TRUE(shown(h.find(QStringLiteral("memoryNoApps"))));
    EXPECT_TRUE(h.all(QStringLiteral("memoryApp")).isEmpty());
    QTest::mouseClick(h.window.get(), Qt::LeftButton, {}, header->mapToScene(QPointF(20, 4)).toPoint());
    ASSERT_TRUE(kit::waitForEvents([&] { return !w.detailsExpanded(); }));
}

// Three names put the row under different strain: markup and direction characters, 200 wide
// letters that fit the length limit but not the row, and about a million letters. The rows must
// stay one line high and inside the window in each case.
TEST_F(BannerViews, TheMemoryBannerHoldsItsLayoutForLongNamesAndShowsThemLiterally)
{
    Harness h("MemoryBanner");
    ASSERT_TRUE(h.root) << h.errors.toStdString();
    // U+202E turns the text after it right to left until U+202C ends it. Together with the tag and
    // the entity it shows whether the name reaches the screen unchanged.
    const QString tricky = QStringLiteral("<b>x</b> &amp; \u202Eabc\u202C");
    std::vector<MemoryWatch::AppUsage> apps = sampleApps();
    apps[0].name = tricky;
    apps[1].name = QString(200, QLatin1Char('W'));
    apps[2].name = QString(1 << 20, QLatin1Char('m'));
    MemoryWatch::shared().preview({16.0, 0.42, 3.1, 2.3, 3.8}, apps, true);
    MemoryWatch::shared().setDetailsExpanded(true);
    kit::spin(5);
    const QList<QQuickItem*> names = h.all(QStringLiteral("memoryAppName"));
    ASSERT_EQ(names.size(), 3);
    EXPECT_EQ(names[0]->property("text").toString(), tricky);
    EXPECT_EQ(names[0]->property("textFormat").toInt(), 0);
    const QList<QQuickItem*> rows = h.all(QStringLiteral("memoryApp"));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(rows[i]->height(), rows[0]->height()) << i;   // one line each
        EXPECT_LE(names[i]->mapRectToItem(h.root.get(), QRectF(0, 0, names[i]->width(), 1)).right(), 560) << i;
    }
    // This name is short enough to reach the view and is cut there, by eliding.
    EXPECT_TRUE(names[1]->property("truncated").toBool());
    // The `text` property keeps its full value when an item elides, so a short value here means
    // the name was cut before it reached the view.
    EXPECT_LE(names[2]->property("text").toString().size(), 200);
    // The Quit buttons stay inside the window.
    for (QQuickItem* quit : h.all(QStringLiteral("memoryQuit")))
        EXPECT_LE(quit->mapRectToItem(h.root.get(), QRectF(0, 0, quit->width(), quit->height())).right(), 560 - 11);
}

// The button is checked in the states of a required update, then pressed through the keyboard. The
// hint is expected exactly when there is no release, whatever the button looks like.
TEST_F(BannerViews, TheRequiredUpdateButtonIsEnabledOnlyWhenAnInstallCanStartAndReturnPressesIt)
{
    Harness h("RequiredUpdateButton");
    ASSERT_TRUE(h.root) << h.errors.toStdString();
    QQuickItem* button = h.find(QStringLiteral("requiredUpdate"));
    QQuickItem* hint = h.find(QStringLiteral("requiredUpdateHint"));
    ASSERT_TRUE(button && hint);
    EXPECT_EQ(button->width(), 560);   // the full width
    const struct {
        bool release;
        Updater::State state;
        bool enabled;
    } cases[] = {
        {true, {}, true},
        {true, {Kind::failed, 0, QStringLiteral("x")}, true},
        {true, {Kind::downloading, 0.3, {}}, false},
        {true, {Kind::installing, 0, {}}, false},
        {false, {}, false},
    };
    for (const auto& c : cases) {
        Updater::shared().preview(c.release ? std::optional(release("3.0")) : std::nullopt, c.state, Updater::Simulation::required);
        kit::spin(5);
        EXPECT_EQ(button->isEnabled(), c.enabled) << c.release << " " << static_cast<int>(c.state.kind);
        EXPECT_EQ(shown(hint), !c.release) << c.release << " " << static_cast<int>(c.state.kind);
    }

    // Return presses it (it is the window's default button) and starts the install.
    Updater::shared().preview(release("3.0"), {}, Updater::Simulation::required);
    kit::spin(5);
    // Key events and the default button need an active window, and activation comes from the
    // window system with a delay, so it is awaited before the key is sent.
    h.window->requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(h.window.get()));
    QTest::keyClick(h.window.get(), Qt::Key_Return);
    EXPECT_EQ(Updater::shared().state().kind, Kind::downloading);
    // Waits until the started download has ended. It runs on by itself and could otherwise change
    // the state after the next preview() has set it.
    ASSERT_TRUE(kit::waitForEvents([] { return Updater::shared().state().kind != Kind::downloading; }));
    // Disabled, Return does nothing.
    Updater::shared().preview(std::nullopt, {}, Updater::Simulation::required);
    kit::spin(5);
    QTest::keyClick(h.window.get(), Qt::Key_Return);
    // Still idle, so the key did not start an install that has no release to load.
    EXPECT_EQ(Updater::shared().state().kind, Kind::idle);
}

// The test does not choose an engine, so the expected first capsule is worked out from what
// Settings reports. The play-time line is then taken through the setting, the number of seconds
// and the marketing flag.
TEST_F(BannerViews, TheFactsRowNamesTheEngineAndShowsThePlayTimeOnlyWhenWanted)
{
    Harness h("FactsRow");
    ASSERT_TRUE(h.root) << h.errors.toStdString();
    const QList<QQuickItem*> texts = h.all(QStringLiteral("factText"));
    const QList<QQuickItem*> symbols = h.all(QStringLiteral("factSymbol"));
    ASSERT_EQ(texts.size(), 3);
    const bool rosetta = Settings::shared().engine() == WineEngine::rosetta;
    EXPECT_EQ(texts[0]->property("text").toString(),
              rosetta ? QStringLiteral("Compatibility engine") : QStringLiteral("Native on Apple Silicon"));
    EXPECT_EQ(symbols[0]->property("name").toString(), rosetta ? QStringLiteral("cpu") : QStringLiteral("cpu.fill"));
    EXPECT_EQ(texts[1]->property("text").toString(), QStringLiteral("Official MTGO client"));
    EXPECT_EQ(texts[2]->property("text").toString(), QStringLiteral("Game files untouched"));
    for (QQuickItem* t : texts)
        EXPECT_FALSE(t->property("truncated").toBool()) << t->property("text").toString().toStdString();
    // The capsules are centred.
    QQuickItem* row = h.find(QStringLiteral("factCapsules"));
    const QRectF r = row->mapRectToItem(h.root.get(), QRectF(0, 0, row->width(), row->height()));
    // The gap on the left has to equal the gap on the right within one pixel; 560 is the harness's
    // default width.
    EXPECT_NEAR(r.left(), 560 - r.right(), 1);

    QQuickItem* line = h.find(QStringLiteral("playTimeLine"));
    const struct {
        bool wanted;
        double seconds;
        bool marketing;
        const char* text;   // "" hidden
    } cases[] = {
        {false, 36000, false, ""},
        {true, 3599, false, ""},
        {true, 36000, false, "With Corvelle, you have played MTGO for 10 hours."},
        {true, 3600, false, "With Corvelle, you have played MTGO for 1 hour."},
        {true, 36000, true, ""},
        {true, 0, false, ""},
    };
    // Each row sets all three inputs again, so none depends on the row before. 3599 seconds hide
    // the line because they hold no whole hour, 3600 give "1 hour" and 36000 give "10 hours".
    for (const auto& c : cases) {
        Settings::shared().setShowPlayTime(c.wanted);
        Engine::shared().setPlaySeconds(c.seconds);
        marketing(c.marketing);
        kit::spin(5);
        EXPECT_EQ(shown(line), *c.text != 0) << c.wanted << " " << c.seconds << " " << c.marketing;
        if (*c.text) {
            EXPECT_EQ(h.find(QStringLiteral("playTimeText"))->property("text").toString(), QLatin1String(c.text));
        }
    }
}

// Covers the carousel's life in one run: first slide, a step with its fade, stepping back past the
// start, a direct jump, the timer, and hiding by item, by window and by destruction. The fake
// clock's count of pending timers shows whether a timer was left behind or started twice.
TEST_F(BannerViews, TheCarouselFadesOnlyOnStepsAndItsTimerRunsOnlyWhileOnScreen)
{
    // Starts from an empty folder, so the only pictures are the two written below: a real one for
    // the first slide and a file that is no image for the second.
    QDir(slidesFolder()).removeRecursively();
    QDir().mkpath(slidesFolder());
    QImage picture(96, 36, QImage::Format_RGB32);
    picture.fill(QColor(40, 160, 220));
    ASSERT_TRUE(picture.save(slidesFolder() + QStringLiteral("/sound.png")));
    kit::writeFile(slidesFolder() + QStringLiteral("/install.png"), "unreadable");
    Settings::shared().setAllowClientFileFixes(true);   // sound, install, ...
    FakeClock clock;
    // Has to be in place before the carousel loads, because the carousel starts its timer as soon
    // as it is on screen.
    Clock::install(&clock);

    Harness h("BenefitsCarousel");
    ASSERT_TRUE(h.root) << h.errors.toStdString();
    BenefitsModel& model = BenefitsModel::shared();
    EXPECT_TRUE(model.running());
    EXPECT_EQ(clock.pending(), 1);
    EXPECT_EQ(h.all(QStringLiteral("carouselDot")).size(), model.count());
    // Uses isVisible() and not shown(), so a slide in the middle of a fade counts even at opacity
    // 0. Two entries therefore mean that a fade is still running.
    const auto visibleSlides = [&] {
        QList<int> out;
        const QList<QQuickItem*> places = h.all(QStringLiteral("carouselSlide"));
        for (int i = 0; i < places.size(); ++i)
            if (places[i]->isVisible())
                out << i;
        return out;
    };
    const auto currentTitle = [&] {
        for (QQuickItem* t : h.all(QStringLiteral("carouselTitle")))
            if (shown(t))
                return t->property("text").toString();
        return QString();
    };
    EXPECT_EQ(visibleSlides(), QList<int>{0});
    EXPECT_EQ(currentTitle(), QStringLiteral("Sound. Loud and clear."));
    // The first slide has a picture and no tile; the second's is unreadable: its tile.
    EXPECT_EQ(shownOf(h, {QStringLiteral("carouselPicture"), QStringLiteral("carouselIconTile")}),
              QStringList{QStringLiteral("carouselPicture")});
    const QList<QQuickItem*> dots = h.all(QStringLiteral("carouselDot"));
    EXPECT_EQ(dots[0]->property("color").value<QColor>(), Theme::accent());
    EXPECT_NE(dots[1]->property("color").value<QColor>(), Theme::accent());

    // The right chevron: a step that fades from one slide to the next.
    QQuickItem* forward = h.find(QStringLiteral("carouselForward"));
    // The point is given in the chevron's own coordinates and mapped to the window, so it stays
    // right wherever the layout places the button.
    QTest::mouseClick(h.window.get(), Qt::LeftButton, {}, forward->mapToScene(QPointF(11, 11)).toPoint());
    ASSERT_TRUE(kit::waitForEvents([&] { return model.index() == 1; }));
    // The step fades: the new slide starts transparent, the old one is still there.
    const QList<QQuickItem*> places = h.all(QStringLiteral("carouselSlide"));
    // These two checks have to follow the wait directly. Events processed in between would carry
    // the fade on and could finish it.
    EXPECT_LT(places[1]->opacity(), 1.0);
    EXPECT_TRUE(places[0]->isVisible());
    ASSERT_TRUE(kit::waitForEvents([&] { return visibleSlides() == QList<int>{1}; }));
    EXPECT_EQ(currentTitle(), QStringLiteral("One click. That's the setup."));
    EXPECT_EQ(shownOf(h, {QStringLiteral("carouselPicture"), QStringLiteral("carouselIconTile")}),
              QStringList{QStringLiteral("carouselIconTile")});
    EXPECT_EQ(dots[1]->property("color").value<QColor>(), Theme::accent());

    // The left chevron twice: from the first slide to the last.
    QQuickItem* back = h.find(QStringLiteral("carouselBack"));
    // From slide 1 the first click leads to slide 0 and the second wraps round to the last,
    // count() - 1.
    for (int i = 0; i < 2; ++i)
        QTest::mouseClick(h.window.get(), Qt::LeftButton, {}, back->mapToScene(QPointF(11, 11)).toPoint());
    ASSERT_TRUE(kit::waitForEvents([&] { return model.index() == model.count() - 1; }));
    ASSERT_TRUE(kit::waitForEvents([&] { return visibleSlides() == QList<int>{model.count() - 1}; }));

    // A value set directly shows at once: no fade.
    model.setIndex(3);
    // No events are processed after setIndex(), so the old slide must already be gone and the new
    // one fully opaque within that call.
    EXPECT_EQ(visibleSlides(), QList<int>{3});
    EXPECT_EQ(h.all(QStringLiteral("carouselSlide")).value(3)->opacity(), 1.0);

    // The timer: a step 6 s on; hidden and shown again, still one timer.
    clock.advance(6s);
    // The jump to 3 and a single step of the timer give 4. The clock is fake, so the six seconds
    // pass at once.
    EXPECT_EQ(model.index(), 4);
    h.view->setVisible(false);
    EXPECT_FALSE(model.running());
    EXPECT_EQ(clock.pending(), 0);
    // Shown, hidden and shown again in a row: each start needs its matching stop, or the count
    // below would be higher than 1.
    h.view->setVisible(true);
    h.view->setVisible(false);
    h.view->setVisible(true);
    EXPECT_TRUE(model.running());
    EXPECT_EQ(clock.pending(), 1);
    // The window hidden: off screen too.
    h.window->hide();
    // Awaited, unlike the item's own visibility above, which took effect within the call.
    ASSERT_TRUE(kit::waitForEvents([&] { return !model.running(); }));
    h.window->show();
    ASSERT_TRUE(kit::waitForEvents([&] { return model.running(); }));
    EXPECT_EQ(clock.pending(), 1);
    // Gone: the timer stops with it.
    h.root.reset();
    // The item pointers fetched above died with the root. The model is shared and lives on, which
    // is why it can still be asked.
    EXPECT_FALSE(model.running());
    EXPECT_EQ(clock.pending(), 0);
}

// Blurring is costly, so a step may only reuse what has been painted. The counter is compared
// before and after a full round of the carousel.
TEST_F(BannerViews, ACarouselStepBlursNothingAgain)
{
    Settings::shared().setAllowClientFileFixes(false);
    Harness h("BenefitsCarousel");
    ASSERT_TRUE(h.root) << h.errors.toStdString();
    BenefitsModel& model = BenefitsModel::shared();
    // Paints the first slide, so the blurs it needs are done before the count is taken. After that
    // not even a slide seen for the first time may add one.
    h.grab();
    const int blurs = PaintedShape::blurCount();
    // One step more than there are slides, so the round includes each slide and the wrap from the
    // last to the first. Each step is painted twice, once right after go() and once after the
    // index is set directly.
    for (int i = 0; i < model.count() + 1; ++i) {
        model.go(1);
        h.grab();
        model.setIndex(model.index());
        h.grab();
    }
    EXPECT_EQ(PaintedShape::blurCount(), blurs);
}

// All models are filled before the loop, so the components show as many of their texts as they
// can; the rows then vary only the updater. Each row builds a fresh component and looks for
// unmarked texts and for texts that no longer fit.
TEST_F(BannerViews, EveryTextPassesThroughTheLookupAndFitsWhenFortyPercentLonger)
{
    // The first argument marks the texts, the second makes them longer.
    Localisation::setMarking(true, true);
    Settings::shared().setShowPlayTime(true);
    // 7 * 3600 seconds are 7 whole hours, enough for the play-time line to appear and be checked.
    Engine::shared().setPlaySeconds(7 * 3600);
    LowPowerWatch::shared().preview(true, true);
    MemoryWatch::shared().preview({16.0, 0.42, 3.1, 2.3, 3.8}, sampleApps(), true);
    MemoryWatch::shared().setDetailsExpanded(true);
    // The row with "Disk full." passes the lookup check although the message has no mark, because
    // the view flags that line as outside text.
    const struct {
        const char* component;
        std::optional<Updater::Release> available;
        Updater::State state;
        Updater::Simulation simulation;
    } cases[] = {
        {"UpdateBanner", release("2.4.0"), {}, Updater::Simulation::none},
        {"UpdateBanner", release("2.4.0"), {}, Updater::Simulation::required},
        {"UpdateBanner", release("2.4.0"), {Kind::installing, 0, {}}, Updater::Simulation::none},
        {"UpdateBanner", release("2.4.0"), {Kind::failed, 0, QStringLiteral("Disk full.")}, Updater::Simulation::none},
        {"UpdateBanner", release("2.4.0"), {Kind::downloading, 0.42, {}}, Updater::Simulation::none},
        {"LowPowerBanner", std::nullopt, {}, Updater::Simulation::none},
        {"MemoryBanner", std::nullopt, {}, Updater::Simulation::none},
        {"RequiredUpdateButton", std::nullopt, {}, Updater::Simulation::required},
        {"RequiredUpdateButton", release("2.4.0"), {}, Updater::Simulation::required},
        {"FactsRow", std::nullopt, {}, Updater::Simulation::none},
        {"BenefitsCarousel", std::nullopt, {}, Updater::Simulation::none},
    };
    for (const auto& c : cases) {
        Updater::shared().preview(c.available, c.state, c.simulation);
        Harness h(c.component);
        ASSERT_TRUE(h.root) << h.errors.toStdString();
        kit::spin(5);
        SCOPED_TRACE(c.component);
        EXPECT_TRUE(shown(h.view));
        EXPECT_EQ(unwrappedTexts(h.root.get()), QStringList());
        // The capsules' texts may shrink and then be cut; nothing else.
        EXPECT_EQ(overflowingTexts(h.root.get(), {QStringLiteral("factText")}), QStringList());
        // Hidden texts are skipped by both checks, so the slides have to be brought up one after
        // the other. Setting the index directly avoids measuring in the middle of a fade.
        if (qstrcmp(c.component, "BenefitsCarousel") == 0) {
            for (int i = 0; i < BenefitsModel::shared().count(); ++i) {
                BenefitsModel::shared().setIndex(i);
                kit::spin(2);
                EXPECT_EQ(unwrappedTexts(h.root.get()), QStringList()) << i;
                EXPECT_EQ(overflowingTexts(h.root.get()), QStringList()) << i;
            }
        }
    }
}

// Each text is tried on both ways into the second line, as release notes in the idle state and as
// the message of a failure.
TEST_F(BannerViews, OutsideTextIsShownLiterallyCutAtTheEndAndTheBannerStaysShort)
{
    Harness h("UpdateBanner");
    ASSERT_TRUE(h.root) << h.errors.toStdString();
    const QString tricky = QStringLiteral("<b>x</b> &amp; \u202Eabc\u202C done");
    const QString huge(1 << 20, QLatin1Char('w'));
    for (const QString& text : {tricky, huge}) {
        for (const Updater::State& state : {Updater::State{}, Updater::State{Kind::failed, 0, text}}) {
            Updater::shared().preview(release("2.4.0", text), state, Updater::Simulation::none);
            kit::spin(5);
            QQuickItem* line = h.find(QStringLiteral("updateLine"));
            ASSERT_TRUE(shown(line));
            EXPECT_TRUE(line->property("outsideText").toBool());
            EXPECT_EQ(line->property("textFormat").toInt(), 0);
            // This is the string the view was given, before eliding. It shows whether the text was
            // altered or shortened on its way there.
            const QString onScreen = line->property("text").toString();
            if (text == tricky) {
                EXPECT_EQ(onScreen, tricky);
            } else {
                // Two cuts work together: the model shortens a million characters to 2000 at the
                // most, and the view elides what still does not fit in two lines.
                EXPECT_LE(onScreen.size(), 2000);
                EXPECT_TRUE(line->property("truncated").toBool());
            }
            EXPECT_LE(line->property("lineCount").toInt(), 2);
            EXPECT_LT(h.view->implicitHeight(), 100);
        }
    }
}

// Every state of every component, in English and German, for a person to
// look at (CORVELLE_VIEW_SHOTS): never blank, never wider than the window.
TEST_F(BannerViews, EveryStateRendersInEnglishAndGerman)
{
    // Empty when the variable is not set. All states are then still rendered and checked, only no
    // picture is saved.
    const QString shots = qEnvironmentVariable("CORVELLE_VIEW_SHOTS");
    // The table has to lie in the test bundle before the loop below loads German.
    germanTable();
    QDir(slidesFolder()).removeRecursively();
    QDir().mkpath(slidesFolder());
    for (const QString& f : QDir(kit::bundleDir() + QStringLiteral("/Contents/Resources/slides")).entryList(QDir::Files))
        QFile::copy(kit::bundleDir() + QStringLiteral("/Contents/Resources/slides/") + f, slidesFolder() + QLatin1Char('/') + f);
    // Only used in the names of the carousel's pictures, so those made with different engines do
    // not replace each other.
    const QString host = Settings::shared().engine() == WineEngine::arm64 ? QStringLiteral("arm64") : QStringLiteral("x86_64");
    // Counts the colours of every second pixel in both directions. A blank window has a single
    // colour, so more than 8 means that something was drawn.
    const auto keep = [&](const Harness& h, const QString& name) {
        const QImage img = h.grab();
        QSet<QRgb> colours;
        for (int y = 0; y < img.height(); y += 2)
            for (int x = 0; x < img.width(); x += 2)
                colours.insert(img.pixel(x, y));
        EXPECT_GT(colours.size(), 8) << name.toStdString();
        if (!shots.isEmpty())
            img.save(shots + QLatin1Char('/') + name + QStringLiteral(".png"));
    };
    struct State {
        const char* name;
        std::function<void()> set;
    };
    // The states of a component run in the order given, and some build on the one before:
    // "open-disk" only opens the details and keeps the numbers set by "closed", and the states
    // after it stay open for the same reason. In the second language "closed" shuts them again.
    const std::vector<std::pair<const char*, std::vector<State>>> components = {
        {"UpdateBanner",
         {{"available-notes", [] { Updater::shared().preview(release("2.4.0", QStringLiteral("Faster start, fewer freezes and a clearer install screen.")), {}, Updater::Simulation::none); }},
          {"available", [] { Updater::shared().preview(release("2.4.0"), {}, Updater::Simulation::none); }},
          {"required", [] { Updater::shared().preview(release("2.4.0", QStringLiteral("Notes")), {}, Updater::Simulation::required); }},
          {"downloading", [] { Updater::shared().preview(release("2.4.0"), {Kind::downloading, 0.999, {}}, Updater::Simulation::none); }},
          {"installing", [] { Updater::shared().preview(release("2.4.0"), {Kind::installing, 0, {}}, Updater::Simulation::none); }},
          {"failed", [] { Updater::shared().preview(release("2.4.0"), {Kind::failed, 0, QStringLiteral("The update could not be downloaded. Check the internet connection and try again.")}, Updater::Simulation::none); }}}},
        {"LowPowerBanner",
         {{"on", [] { LowPowerWatch::shared().preview(true, false); }},
          {"busy", [] { LowPowerWatch::shared().preview(true, true); }}}},
        {"MemoryBanner",
         {{"closed", [] { MemoryWatch::shared().preview({16.0, 0.42, 3.1, 2.3, 3.8}, sampleApps(), true); MemoryWatch::shared().setDetailsExpanded(false); }},
          {"open-disk", [] { MemoryWatch::shared().setDetailsExpanded(true); }},
          {"open-compressed", [] { MemoryWatch::shared().preview({8.0, 0.5, 2.0, 0.0, 1.3}, sampleApps(), true); }},
          {"open-no-apps", [] { MemoryWatch::shared().preview({8.0, 0.5, 2.0, 0.0, 1.3}, {}, true); }},
          {"open-long-name", [] { auto apps = sampleApps(); apps[1].name = QString(200, QLatin1Char('W')); MemoryWatch::shared().preview({16.0, 0.42, 3.1, 2.3, 3.8}, apps, true); }}}},
        {"RequiredUpdateButton",
         {{"enabled", [] { Updater::shared().preview(release("3.0"), {}, Updater::Simulation::required); }},
          {"downloading", [] { Updater::shared().preview(release("3.0"), {Kind::downloading, 0.3, {}}, Updater::Simulation::required); }},
          {"no-release", [] { Updater::shared().preview(std::nullopt, {}, Updater::Simulation::required); }}}},
        {"FactsRow",
         {{"play-time", [] { Settings::shared().setShowPlayTime(true); Engine::shared().setPlaySeconds(42 * 3600 + 5); }},
          {"no-play-time", [] { Settings::shared().setShowPlayTime(false); }}}},
    };
    // Drops the missing texts noted so far, so the check at the end speaks for this test alone.
    Localisation::takeMissing();
    for (const QString& language : {QStringLiteral("en"), QStringLiteral("de")}) {
        // Texts and number format are switched separately, so both are set for each language.
        Localisation::load(language);
        QLocale::setDefault(language == QLatin1String("de") ? QLocale(QLocale::German, QLocale::Germany)
                                                            : QLocale(QLocale::English, QLocale::UnitedStates));
        for (const auto& [component, states] : components) {
            for (const State& s : states) {
                // The model is set before the component is built, so the picture shows the state
                // itself and not a transition into it.
                s.set();
                Harness h(component);
                ASSERT_TRUE(h.root) << h.errors.toStdString();
                kit::spin(20);
                EXPECT_EQ(overflowingTexts(h.root.get(), {QStringLiteral("factText"), QStringLiteral("memoryAppName")}),
                          QStringList()) << component << " " << s.name;
                // All three values go into one arg() call, which replaces them together; a percent
                // sign in one cannot be taken for a placeholder. The result is a name such as
                // "UpdateBanner-failed-de".
                keep(h, QStringLiteral("%1-%2-%3").arg(QLatin1String(component), QLatin1String(s.name), language));
            }
        }
        // Every slide of the carousel on this host (its texts read anew).
        Views::resetForTests();
        Harness h("BenefitsCarousel");
        ASSERT_TRUE(h.root) << h.errors.toStdString();
        for (int i = 0; i < BenefitsModel::shared().count(); ++i) {
            BenefitsModel::shared().setIndex(i);
            kit::spin(20);
            keep(h, QStringLiteral("BenefitsCarousel-%1-%2-%3-%4")
                        .arg(host)
                        .arg(i)
                        .arg(BenefitsModel::shared().items()[static_cast<size_t>(i)].id, language));
        }
    }
    // Every text the models showed in German was in the table.
    EXPECT_EQ(Localisation::takeMissing(), QStringList());
}
