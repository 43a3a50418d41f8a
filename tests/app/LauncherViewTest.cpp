// The launcher window: for every phase its capsule (text and dot), its screen
// and exactly its buttons, each button reaching its model; the install
// screen's details and log box; the bars; the footer's site link and
// version; the review sheet; Return on the ready screen; every text of its
// own through the localisation lookup (checked with L's marking mode, which
// marks texts filled in C++ as well, and with texts 40 % longer, which must
// fit); outside text shown literally and cut.

#include "tests/app/AppFixture.h"
#include "tests/app/WindowManager.h"

#include "Brand.h"
#include "Engine/Engine.h"
#include "Localisation.h"
#include "Paths.h"
#include "Render/Previews.h"
#include "Updates/ReviewPrompt.h"
#include "Updates/Updater.h"
#include "Views/Launcher/AppIconImage.h"
#include "Views/Launcher/LauncherScreen.h"
#include "Views/Launcher/ReviewSheet.h"
#include "Views/Settings/SettingsWindow.h"
#include "Views/Style/Fonts.h"
#include "Views/Style/Sheet.h"
#include "Views/ViewModels.h"
#include "tests/kit/Coro.h"
#include "tests/kit/FakeInstall.h"
#include "tests/kit/Kit.h"
#include "tests/kit/ScopedEnv.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QQuickItem>
#include <QQuickView>
#include <QRegularExpression>
#include <QSet>
#include <QtMath>
#include <QTest>

#include <cmath>
#include <limits>

using namespace apptest;

namespace {

const QString kOpen = QStringLiteral("⟦");

// Every key the views' sources pass to L.t or L.f.
QStringList viewKeys()
{
    QStringList keys;
    for (const char* file : {":/Corvelle/Views/Launcher/LauncherView.qml", ":/Corvelle/Views/Settings/SettingsView.qml"}) {
        const QString source = QString::fromUtf8(kit::readFile(QLatin1String(file)));
        const QRegularExpression call(QStringLiteral(R"(L\.[tf]\("((?:[^"\\]|\\.)*)\")"));
        for (auto it = call.globalMatch(source); it.hasNext();)
            keys << it.next().captured(1);
    }
    keys.removeDuplicates();
    return keys;
}

void loadPseudoTable()
{
    ASSERT_EQ(Localisation::kMark, kOpen);
    ASSERT_FALSE(viewKeys().isEmpty());
    Localisation::setMarking(true);
}

bool shown(const QQuickItem* item)
{
    for (; item; item = item->parentItem()) {
        if (!item->isVisible() || item->opacity() == 0)
            return false;
    }
    return true;
}

QString marked(const char* text)
{
    return kOpen + QString::fromUtf8(text);
}

// Every item below the root, by the item tree (a repeater's items are not
// QObject children of the view).
QList<QQuickItem*> itemsBelow(QQuickItem* root)
{
    QList<QQuickItem*> out;
    for (QQuickItem* child : root->childItems()) {
        out << child;
        out += itemsBelow(child);
    }
    return out;
}

QList<QQuickItem*> named(QQuickItem* root, const QString& name)
{
    QList<QQuickItem*> out;
    for (QQuickItem* item : itemsBelow(root))
        if (item->objectName() == name)
            out << item;
    return out;
}

// The German table where Localisation::load finds it.
void installGermanTable()
{
    const QString tables = root() + QStringLiteral("/Test.app/Contents/Resources/de.lproj");
    QDir().mkpath(tables);
    QFile::remove(tables + QStringLiteral("/Localizable.strings"));
    ASSERT_TRUE(QFile::copy(kit::bundleDir() + QStringLiteral("/Contents/Resources/de.lproj/Localizable.strings"),
                            tables + QStringLiteral("/Localizable.strings")));
}

class LauncherViewScreens : public ::testing::Test {
protected:
    void SetUp() override
    {
        freshStart();
        // The bundle's fonts, as the launcher draws with them.
        Fonts::useFolder(kit::bundleDir() + QStringLiteral("/Contents/Resources/fonts"));
        QFile::remove(desktopRecord());
        loadPseudoTable();
        view = std::make_unique<QQuickView>(Views::engine(), nullptr);
        view->setSource(QUrl(QStringLiteral("qrc:/Corvelle/Views/Launcher/LauncherView.qml")));
        ASSERT_EQ(view->status(), QQuickView::Ready) << view->errors().value(0).toString().toStdString();
        view->setResizeMode(QQuickView::SizeRootObjectToView);
        view->resize(Views::kLauncherWidth, 700);
        view->show();
    }
    void TearDown() override
    {
        view.reset();
        Previews::marketing = false;
        PreviewsBridge::shared().announce();
        Localisation::setMarking(false);
        Localisation::load(QStringLiteral("en"));
        writeInfo({});
    }

    static QString desktopRecord() { return root() + QStringLiteral("/desktop.log"); }
    static QStringList recorded()
    {
        return QString::fromUtf8(kit::readFile(desktopRecord())).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    // The test bundle's Info.plist with further keys.
    static void writeInfo(const QByteArray& extra)
    {
        kit::writeFile(root() + QStringLiteral("/Test.app/Contents/Info.plist"),
                       "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
                       "<key>CFBundleDisplayName</key><string>Corvelle</string>"
                       "<key>CFBundleShortVersionString</key><string>1.0.0</string>"
                       "<key>CFBundleIdentifier</key><string>local.corvelle.tests</string>" +
                           extra + "</dict></plist>");
        Brand::resetForTests();
    }
    // A view made anew (after the bundle's settings changed).
    void reload()
    {
        view.reset();
        Views::resetForTests();
        view = std::make_unique<QQuickView>(Views::engine(), nullptr);
        view->setSource(QUrl(QStringLiteral("qrc:/Corvelle/Views/Launcher/LauncherView.qml")));
        ASSERT_EQ(view->status(), QQuickView::Ready);
        view->resize(Views::kLauncherWidth, 700);
        view->show();
    }

    void setPhase(const Phase& phase)
    {
        Engine::shared().setPhase(phase);
        kit::spin(10);
    }

    QQuickItem* rootItem() const { return view->rootObject(); }
    QQuickItem* find(const QString& name) const { return named(rootItem(), name).value(0); }
    QQuickItem* findShown(const QString& name) const
    {
        for (QQuickItem* item : named(rootItem(), name))
            if (shown(item))
                return item;
        return nullptr;
    }
    QList<QQuickItem*> allShown(const QString& name) const
    {
        QList<QQuickItem*> out;
        for (QQuickItem* item : named(rootItem(), name))
            if (shown(item))
                out << item;
        return out;
    }
    // Clicks the middle of a shown item.
    void click(const QString& name)
    {
        QQuickItem* item = findShown(name);
        ASSERT_NE(item, nullptr) << name.toStdString();
        const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
        QTest::mouseClick(view.get(), Qt::LeftButton, Qt::NoModifier, centre.toPoint());
        kit::spin(5);
    }

    // The phase screen's buttons on screen (object names ending in
    // "Button", without it); the Remote Play card's own controls are the
    // card's tests' business.
    static bool insideCard(const QQuickItem* item)
    {
        for (const QQuickItem* p = item; p; p = p->parentItem()) {
            if (p->objectName() == QLatin1String("betaCard"))
                return true;
        }
        return false;
    }
    QStringList visibleButtons() const
    {
        QStringList out;
        for (QQuickItem* item : itemsBelow(rootItem())) {
            if (item->objectName().endsWith(QLatin1String("Button")) && shown(item) && !insideCard(item))
                out << item->objectName().chopped(6);
        }
        out.sort();
        return out;
    }

    // Texts on screen that did not pass through the lookup.
    QStringList unwrappedTexts() const
    {
        QStringList out;
        for (QQuickItem* item : itemsBelow(rootItem())) {
            if (!item->inherits("QQuickText") || !shown(item) || item->property("outsideText").toBool() ||
                item->property("symbol").toBool())
                continue;
            const QString text = item->property("text").toString();
            if (!text.isEmpty() && !text.startsWith(kOpen))
                out << text;
        }
        return out;
    }

    std::unique_ptr<QQuickView> view;
};

const Phase kPhases[] = {Phase::Kind::checking, Phase::Kind::needsRosetta, Phase::Kind::needsInstall,
                         Phase::Kind::installing, Phase::Kind::ready,        Phase::Kind::launching,
                         Phase::Kind::running,    Phase::failed(QStringLiteral("The disk is full."))};

} // namespace

TEST_F(LauncherViewScreens, EveryPhaseShowsItsCapsuleItsScreenAndExactlyItsButtons)
{
    for (const Phase& phase : kPhases) {
        setPhase(phase);
        const LauncherScreens::PhaseLook& look = LauncherScreens::look(phase.kind());
        const std::string name = phase.logName().toStdString();
        QQuickItem* capsule = find(QStringLiteral("phaseText"));
        ASSERT_NE(capsule, nullptr);
        EXPECT_EQ(capsule->property("text").toString(), kOpen + QString::fromUtf8(look.capsule)) << name;
        EXPECT_EQ(find(QStringLiteral("phaseDot"))->property("color").value<QColor>(),
                  LauncherScreens::dotColor(look.dot))
            << name;
        EXPECT_NE(rootItem()->findChild<QObject*>(phase.logName() + QStringLiteral("Screen")), nullptr) << name;
        QStringList buttons;
        for (LauncherScreens::Button b : look.buttons)
            buttons << LauncherScreens::buttonName(b);
        buttons.sort();
        EXPECT_EQ(visibleButtons(), buttons) << name;
        EXPECT_EQ(unwrappedTexts(), QStringList()) << name;
        // The header's gear and the footer's version line on every screen.
        EXPECT_TRUE(shown(find(QStringLiteral("settingsGear")))) << name;
        EXPECT_TRUE(find(QStringLiteral("affiliation"))->property("text").toString().endsWith(QStringLiteral(" v1.0.0")));
        EXPECT_GE(find(QStringLiteral("phaseScreen"))->height(), 170) << name;
    }
    // A failure shows its message on the screen; the capsule says "Error".
    setPhase(Phase::failed(QStringLiteral("The disk is full.")));
    EXPECT_EQ(findShown(QStringLiteral("noticeText"))->property("text").toString(), QStringLiteral("The disk is full."));
}

TEST_F(LauncherViewScreens, EachButtonReachesItsModel)
{
    // Install Rosetta 2: the engine's step says so at once.
    setPhase(Phase::Kind::needsRosetta);
    click(QStringLiteral("installRosettaButton"));
    EXPECT_EQ(Engine::shared().stepText(), marked("Installing Rosetta 2…"));
    // Its administrator run ends (through the tool stand-in) before the
    // next screen is tried.
    ASSERT_TRUE(kit::waitForEvents([] { return !Engine::shared().phase().is(Phase::Kind::needsRosetta); }));

    // Install: the test bundle holds no install script (the message came
    // through L, so it carries L's mark).
    setPhase(Phase::Kind::needsInstall);
    click(QStringLiteral("installButton"));
    EXPECT_EQ(Engine::shared().phase(),
              Phase::failed(kOpen + QStringLiteral("The installer is missing from this copy of Corvelle.")));

    // Show details / Hide details flip the engine's flag.
    setPhase(Phase::Kind::installing);
    EXPECT_FALSE(Engine::shared().showInstallLog());
    click(QStringLiteral("detailsButton"));
    EXPECT_TRUE(Engine::shared().showInstallLog());
    click(QStringLiteral("detailsButton"));
    EXPECT_FALSE(Engine::shared().showInstallLog());

    // Open logs: the logs folder, through the desktop.
    setPhase(Phase::failed(QStringLiteral("x")));
    click(QStringLiteral("openLogsButton"));
    EXPECT_TRUE(recorded().contains(QStringLiteral("open ") + QUrl::fromLocalFile(Paths::logs()).toString()))
        << recorded().join(QLatin1Char('|')).toStdString();

    // Show game and Quit MTGO, with a game running that has a window.
    kit::FakeProcessTable table;
    table.install();
    const pid_t game = table.add("C:\\MTGO\\MTGO.exe", Paths::support() + QStringLiteral("/wine/bin/wine64-preloader"));
    kit::writeFile(root() + QStringLiteral("/windows"), QByteArray::number(game) + " 0 0 800 600\n");
    setPhase(Phase::Kind::running);
    click(QStringLiteral("showGameButton"));
    EXPECT_TRUE(recorded().contains(QStringLiteral("activate %1").arg(game)))
        << recorded().join(QLatin1Char('|')).toStdString();
    click(QStringLiteral("quitGameButton"));
    ASSERT_TRUE(kit::waitForEvents([&] {
        for (const auto& k : table.kills())
            if (k.pid == game)
                return true;
        return false;
    }));
    QFile::remove(root() + QStringLiteral("/windows"));

    // The gear: the settings window.
    click(QStringLiteral("settingsGear"));
    ASSERT_NE(SettingsWindow::shared().window(), nullptr);
    EXPECT_TRUE(SettingsWindow::shared().window()->isVisible());
    SettingsWindow::shared().close();
}

TEST_F(LauncherViewScreens, RetryRefreshesAndInstallsOnlyWhenTheGameIsNotInstalled)
{
    // Not installed: the refresh finds needsInstall and the installation
    // starts at once (and fails here, without an install script).
    setPhase(Phase::failed(QStringLiteral("The disk is full.")));
    click(QStringLiteral("retryButton"));
    EXPECT_EQ(Engine::shared().phase(),
              Phase::failed(kOpen + QStringLiteral("The installer is missing from this copy of Corvelle.")));
    EXPECT_TRUE(logMessages().contains(QStringLiteral("phase → needsInstall")));

    // Installed: the refresh finds ready and nothing else happens.
    kit::installFakeRosettaRuntime(support());
    setPhase(Phase::failed(QStringLiteral("The disk is full.")));
    click(QStringLiteral("retryButton"));
    EXPECT_EQ(Engine::shared().phase(), Phase(Phase::Kind::ready));
    EXPECT_EQ(visibleButtons(), QStringList{QStringLiteral("play")});
}

TEST_F(LauncherViewScreens, ReturnOnTheReadyScreenPlaysAndARequiredUpdateTakesPlaysPlace)
{
    setPhase(Phase::Kind::ready);
    view->requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(view.get()));
    QTest::keyClick(view.get(), Qt::Key_Return);
    // The launch starts (and ends here: nothing is installed).
    EXPECT_FALSE(Engine::shared().phase().is(Phase::Kind::ready));
    ASSERT_TRUE(kit::waitForEvents([] { return Engine::shared().phase().is(Phase::Kind::failed); }));
    EXPECT_TRUE(logMessages().contains(QStringLiteral("phase → launching")));

    // On other screens Return plays nothing.
    setPhase(Phase::Kind::needsInstall);
    QTest::keyClick(view.get(), Qt::Key_Return);
    EXPECT_EQ(Engine::shared().phase(), Phase(Phase::Kind::needsInstall));

    // A required launcher update: no Play button, so no Return either.
    Updater::shared().startSimulation(Updater::Simulation::required);
    ASSERT_TRUE(Updater::shared().mustUpdate());
    setPhase(Phase::Kind::ready);
    EXPECT_EQ(findShown(QStringLiteral("playButton")), nullptr);
    QTest::keyClick(view.get(), Qt::Key_Return);
    EXPECT_EQ(Engine::shared().phase(), Phase(Phase::Kind::ready));
}

// On every screen Tab reaches each control and draws its focus; Return and
// Space press the control that has it (Return there, not Play).
TEST_F(LauncherViewScreens, TabReachesEveryControlOfEachScreenAndTheFocusIsDrawn)
{
    view->requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(view.get()));
    for (const Phase& phase : kPhases) {
        setPhase(phase);
        QList<QQuickItem*> controls;
        for (QQuickItem* item : itemsBelow(rootItem()))
            if (shown(item) && item->activeFocusOnTab())
                controls << item;
        ASSERT_FALSE(controls.isEmpty()) << phase.logName().toStdString();
        EXPECT_TRUE(controls.contains(findShown(QStringLiteral("settingsGear")))) << phase.logName().toStdString();
        QSet<QQuickItem*> reached;
        for (int i = 0; i < 3 * controls.size() && reached.size() < controls.size(); ++i) {
            QTest::keyClick(view.get(), Qt::Key_Tab);
            QQuickItem* focused = view->activeFocusItem();
            ASSERT_NE(focused, nullptr);
            if (!controls.contains(focused))
                continue;
            reached.insert(focused);
            // The ring of a control of our own shows; the standard controls
            // draw their own.
            for (QQuickItem* child : focused->childItems())
                if (child->objectName() == QLatin1String("focusRing"))
                    EXPECT_TRUE(child->isVisible()) << focused->objectName().toStdString();
        }
        QStringList missed;
        for (QQuickItem* item : controls)
            if (!reached.contains(item))
                missed << item->objectName();
        EXPECT_TRUE(missed.isEmpty()) << phase.logName().toStdString() << ": " << missed.join(QLatin1Char(' ')).toStdString();
    }

    // Return on the focused gear opens the settings; the ready screen's
    // Return does not play.
    setPhase(Phase::Kind::ready);
    QQuickItem* gear = findShown(QStringLiteral("settingsGear"));
    gear->forceActiveFocus(Qt::TabFocusReason);
    QTest::keyClick(view.get(), Qt::Key_Return);
    EXPECT_TRUE(Engine::shared().phase().is(Phase::Kind::ready));
    ASSERT_NE(SettingsWindow::shared().window(), nullptr);
    EXPECT_TRUE(SettingsWindow::shared().window()->isVisible());
    SettingsWindow::shared().close();
    // Space on the focused Play plays.
    view->requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(view.get()));
    findShown(QStringLiteral("playButton"))->forceActiveFocus(Qt::TabFocusReason);
    QTest::keyClick(view.get(), Qt::Key_Space);
    EXPECT_FALSE(Engine::shared().phase().is(Phase::Kind::ready));
    ASSERT_TRUE(kit::waitForEvents([] { return Engine::shared().phase().is(Phase::Kind::failed); }));
}

// The window the start makes: its views load while the start goes on, and
// it comes with its content, on the phase of the moment, and the header's
// icon, decoded ahead as the plain file would be (no image plug-in loaded
// to guess the format).
TEST_F(LauncherViewScreens, TheWindowMadeWithoutBlockingComesWithItsContentAndItsIcon)
{
    const QString icon = root() + QStringLiteral("/Test.app/Contents/Resources/AppIcon.png");
    QDir().mkpath(QFileInfo(icon).path());
    ASSERT_TRUE(QFile::copy(kit::bundleDir() + QStringLiteral("/Contents/Resources/AppIcon.png"), icon));
    view.reset();
    Views::resetForTests();
    // As the start does it: the views load from the start on, the rest of
    // the window once the first refresh has given the phase.
    Engine::shared().setPhase(Phase::Kind::checking);
    Views::preloadLauncherViews();
    Engine::shared().setPhase(Phase::Kind::needsInstall);
    Views::preloadLauncherWindow();
    QObject context;
    QQuickView* made = nullptr;
    int calls = 0;
    Views::makeLauncherWindow(&context, [&](QQuickView* window) {
        made = window;
        ++calls;
    });
    EXPECT_EQ(calls, 0) << "the window is made later, in a turn of its own";
    ASSERT_TRUE(kit::waitForEvents([&] { return made != nullptr; }));
    std::unique_ptr<QQuickView> launcher(made);
    ASSERT_NE(launcher->rootObject(), nullptr) << launcher->errors().value(0).toString().toStdString();
    EXPECT_EQ(launcher->objectName(), QStringLiteral("launcher"));
    EXPECT_EQ(launcher->source(), QUrl(QStringLiteral("qrc:/Corvelle/Views/Launcher/LauncherView.qml")));
    EXPECT_EQ(named(launcher->rootObject(), QStringLiteral("needsInstallScreen")).size(), 1);
    launcher->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(launcher.get()));

    auto* image = named(launcher->rootObject(), QStringLiteral("appIcon")).value(0);
    ASSERT_NE(image, nullptr);
    ASSERT_TRUE(kit::waitForEvents([&] { return image->property("status").toInt() == 1; }));   // Image.Ready
    EXPECT_FALSE(kit::readFile(QStringLiteral("/proc/self/maps")).contains("/imageformats/"));
    // The pixels an image element given the file would have shown.
    QImageReader plain(icon);
    plain.setScaledSize(QSize(144, 144));
    const QImage expected = plain.read();
    ASSERT_FALSE(expected.isNull());
    EXPECT_EQ(AppIconImage::decode(icon, QSize(144, 144)), expected);
    EXPECT_EQ(calls, 1);
}

// Under X11 with a window manager, on a screen too short for the content:
// the launcher window stays inside the screen's available area, shown again
// too, and its content scrolls so that the footer can be reached.
TEST_F(LauncherViewScreens, UnderAWindowManagerTheWindowStaysOnTheScreenAndItsContentScrolls)
{
    APPTEST_UNDER_X11("CORVELLE_LAUNCHER_X11_INNER", "/usr/bin/openbox");
    RunningWindowManager wm;
    ASSERT_TRUE(wm.error.empty()) << wm.error;
    view.reset();
    std::unique_ptr<QQuickView> launcher(Views::makeLauncherWindow());
    Engine& engine = Engine::shared();
    engine.setPhase(Phase::Kind::installing);
    engine.setShowInstallLog(true);
    QStringList lines;
    for (int i = 0; i < 60; ++i)
        lines << QStringLiteral("line %1").arg(i);
    engine.setLogTail(lines);
    launcher->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(launcher.get()));
    const QRect area = launcher->screen()->availableGeometry();
    QQuickItem* root = launcher->rootObject();
    // Taller than the area: held to it, and the content scrolls.
    ASSERT_TRUE(kit::waitForEvents([&] { return root->implicitHeight() > area.height(); }))
        << root->implicitHeight() << " " << area.height();
    const auto inside = [&] {
        const QRect frame = launcher->frameGeometry();
        return frame.top() >= area.top() && frame.bottom() <= area.bottom() && frame.height() <= area.height() &&
               qFuzzyCompare(root->height(), qreal(launcher->height()));
    };
    ASSERT_TRUE(kit::waitForEvents(inside)) << launcher->frameGeometry().y() << "+" << launcher->frameGeometry().height();
    auto* scroller = named(root, QStringLiteral("launcherScroller")).value(0);
    ASSERT_NE(scroller, nullptr);
    EXPECT_TRUE(scroller->property("interactive").toBool())
        << scroller->height() << " " << scroller->property("contentHeight").toReal() << " " << root->height() << " "
        << launcher->height() << " " << root->implicitHeight();
    scroller->setProperty("contentY", scroller->property("contentHeight").toReal() - scroller->height());
    auto* footer = named(root, QStringLiteral("affiliation")).value(0);
    ASSERT_NE(footer, nullptr);
    const QPointF bottom = footer->mapToItem(root, QPointF(0, footer->height()));
    EXPECT_LE(bottom.y(), root->height() + 0.5);
    EXPECT_GE(footer->mapToItem(root, QPointF(0, 0)).y(), 0);

    // Short again, moved low, hidden; shown with the tall content: it moves up.
    engine.setShowInstallLog(false);
    ASSERT_TRUE(kit::waitForEvents([&] { return launcher->height() < area.height() - 200; }));
    EXPECT_FALSE(scroller->property("interactive").toBool());
    launcher->setPosition(launcher->x(), area.bottom() - launcher->height() - 40);
    ASSERT_TRUE(kit::waitForEvents([&] { return launcher->y() > area.top() + 200; }));
    launcher->hide();
    engine.setShowInstallLog(true);
    kit::spin(10);
    launcher->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(launcher.get()));
    EXPECT_TRUE(kit::waitForEvents(inside)) << launcher->frameGeometry().y() << "+" << launcher->frameGeometry().height();
    launcher.reset();
}

TEST_F(LauncherViewScreens, TheInstallScreensDetailsShowTheStepAndEveryLogLine)
{
    Engine& engine = Engine::shared();
    setPhase(Phase::Kind::installing);
    engine.setStepText(QStringLiteral("<i>Unpacking Wine...</i>"));
    engine.setLogTail({QStringLiteral("<b>same</b>"), QStringLiteral("same"), QStringLiteral("<b>same</b>")});
    kit::spin(10);
    // Hidden details: neither the step nor the log box.
    EXPECT_EQ(findShown(QStringLiteral("stepText")), nullptr);
    EXPECT_EQ(findShown(QStringLiteral("logBox")), nullptr);
    EXPECT_EQ(findShown(QStringLiteral("detailsButton"))->property("text").toString(), marked("Show details"));

    click(QStringLiteral("detailsButton"));
    QQuickItem* step = findShown(QStringLiteral("stepText"));
    ASSERT_NE(step, nullptr);
    EXPECT_EQ(step->property("text").toString(), engine.stepText());
    EXPECT_EQ(step->property("textFormat").toInt(), 0);   // Text.PlainText
    EXPECT_NE(findShown(QStringLiteral("logBox")), nullptr);
    EXPECT_EQ(findShown(QStringLiteral("detailsButton"))->property("text").toString(), marked("Hide details"));
    // Equal lines are all shown, in order, literally.
    QStringList lines;
    for (QQuickItem* line : allShown(QStringLiteral("logLine"))) {
        lines << line->property("text").toString();
        EXPECT_EQ(line->property("textFormat").toInt(), 0);
    }
    EXPECT_EQ(lines, engine.logTail());
    EXPECT_EQ(unwrappedTexts(), QStringList());

    // An empty log still gives a box 90 px tall.
    engine.setLogTail({});
    kit::spin(10);
    EXPECT_EQ(findShown(QStringLiteral("logBox"))->height(), 90);

    // In the marketing look: no step, no details button.
    Previews::marketing = true;
    PreviewsBridge::shared().announce();
    kit::spin(10);
    EXPECT_EQ(findShown(QStringLiteral("stepText")), nullptr);
    EXPECT_EQ(findShown(QStringLiteral("detailsButton")), nullptr);
}

TEST_F(LauncherViewScreens, TheBarsShowFiniteClampedFractionsAndAnUnknownClientProgressMoves)
{
    const double nan = std::nan("");
    const double inf = std::numeric_limits<double>::infinity();
    setPhase(Phase::Kind::installing);
    QQuickItem* bar = findShown(QStringLiteral("installBar"));
    ASSERT_NE(bar, nullptr);
    // (The engine keeps no non-finite progress: the bar stays where it was.)
    const struct {
        double progress;
        double filled;
    } cases[] = {{0.5, 0.5}, {nan, 0.5}, {-inf, 0.5}, {-1, 0}, {inf, 0}, {3, 1}, {1, 1}, {0.999, 0.999}};
    for (const auto& c : cases) {
        Engine::shared().setProgress(c.progress);
        kit::spin(5);
        QQuickItem* fill = bar->findChild<QQuickItem*>(QStringLiteral("barFill"));
        EXPECT_EQ(fill->width(), std::round(bar->width() * c.filled)) << c.progress;
    }

    setPhase(Phase::Kind::launching);
    bar = findShown(QStringLiteral("clientBar"));
    ASSERT_NE(bar, nullptr);
    Engine::shared().setClientProgress(std::nullopt);
    kit::spin(5);
    EXPECT_TRUE(bar->property("indeterminate").toBool());
    EXPECT_TRUE(shown(bar->findChild<QQuickItem*>(QStringLiteral("barRunner"))));
    Engine::shared().setClientProgress(0.25);
    kit::spin(5);
    EXPECT_FALSE(bar->property("indeterminate").toBool());
    EXPECT_EQ(bar->findChild<QQuickItem*>(QStringLiteral("barFill"))->width(), std::round(bar->width() * 0.25));
    Engine::shared().setClientProgress(-3);
    kit::spin(5);
    EXPECT_EQ(bar->findChild<QQuickItem*>(QStringLiteral("barFill"))->width(), 0);
    Engine::shared().setClientProgress(nan);
    kit::spin(5);
    EXPECT_TRUE(bar->property("indeterminate").toBool());
}

TEST_F(LauncherViewScreens, TheSecurityHintShowsOnlyWithoutAutomaticConfirmation)
{
    setPhase(Phase::Kind::launching);
    Settings::shared().setAutoConfirmInstall(true);
    kit::spin(5);
    EXPECT_EQ(findShown(QStringLiteral("securityHint")), nullptr);
    Settings::shared().setAutoConfirmInstall(false);
    kit::spin(5);
    EXPECT_NE(findShown(QStringLiteral("securityHint")), nullptr);
}

TEST_F(LauncherViewScreens, NoticesShowOnTheirScreensWithTheirSymbols)
{
    Engine::shared().setNotice(QStringLiteral("<b>Support report saved.</b>"));
    const struct {
        Phase phase;
        const char* name;
        const char* symbol;
    } cases[] = {{Phase::Kind::ready, "readyNotice", "info.circle.fill"},
                 {Phase::Kind::launching, "launchingNotice", "exclamationmark.triangle.fill"},
                 {Phase::Kind::running, "runningNotice", "exclamationmark.triangle.fill"}};
    for (const auto& c : cases) {
        setPhase(c.phase);
        QQuickItem* notice = findShown(QLatin1String(c.name));
        ASSERT_NE(notice, nullptr) << c.name;
        EXPECT_EQ(notice->property("symbolName").toString(), QLatin1String(c.symbol));
        EXPECT_EQ(notice->findChild<QQuickItem*>(QStringLiteral("noticeText"))->property("text").toString(),
                  QStringLiteral("<b>Support report saved.</b>"));
    }
    Engine::shared().setNotice(std::nullopt);
    kit::spin(5);
    EXPECT_EQ(findShown(QStringLiteral("runningNotice")), nullptr);
}

TEST_F(LauncherViewScreens, TheSiteLinkOpensTheSiteInTheDisplayLanguageAndAnEmptyAddressGivesNoLink)
{
    // No address: no link at all.
    EXPECT_EQ(findShown(QStringLiteral("siteLink")), nullptr);

    writeInfo("<key>MTGOSiteURL</key><string>https://corvelle.example/</string>"
              "<key>MTGOSiteLanguages</key><string>de,fr</string>");
    installGermanTable();
    for (const char* language : {"en", "de"}) {
        Localisation::load(QLatin1String(language));
        Localisation::setMarking(true);
        reload();
        QFile::remove(desktopRecord());
        QQuickItem* link = findShown(QStringLiteral("siteLink"));
        ASSERT_NE(link, nullptr);
        EXPECT_EQ(link->property("text").toString(), QStringLiteral("corvelle.example"));
        click(QStringLiteral("siteLink"));
        const QString expected = QLatin1String(language) == QLatin1String("en") ? QStringLiteral("https://corvelle.example/")
                                                                                 : QStringLiteral("https://corvelle.example/de/");
        EXPECT_EQ(recorded(), QStringList{QStringLiteral("open ") + expected}) << language;
    }
}

TEST_F(LauncherViewScreens, TheReviewSheetShowsWhileThePromptIsShownAndItsModelHearsOfEveryClose)
{
    ReviewPrompt& prompt = ReviewPrompt::shared();
    for (int i = 0; i < 7; ++i)
        prompt.noteGameStarted();
    Engine::shared().setPlaySeconds(20000);
    prompt.gameEnded(700);
    ASSERT_TRUE(prompt.shown());
    auto* sheet = rootItem()->findChild<Sheet*>(QStringLiteral("reviewSheet"));
    ASSERT_NE(sheet, nullptr);
    ASSERT_TRUE(kit::waitForEvents([&] { return sheet->sheetWindow() != nullptr; }));

    // Closed with Escape on the question: "not now" for the prompt (the
    // page's key, in the sheet that has the keyboard).
    ASSERT_TRUE(QTest::qWaitForWindowActive(sheet->sheetWindow()));
    QTest::keyClick(sheet->sheetWindow(), Qt::Key_Escape);
    ASSERT_TRUE(kit::waitForEvents([&] { return !prompt.shown(); }));
    EXPECT_EQ(sheet->sheetWindow(), nullptr);
    EXPECT_EQ(userDefaults().value(QStringLiteral("reviewAsks")).toInt(), 1);

    // Shown again and rated, then closed: the sheet goes and the prompt
    // is not left shown, so a later prompt can show it again.
    for (int i = 0; i < 5; ++i)
        prompt.noteGameStarted();
    prompt.gameEnded(700);
    ASSERT_TRUE(prompt.shown());
    ASSERT_TRUE(kit::waitForEvents([&] { return sheet->sheetWindow() != nullptr; }));
    prompt.rate(5);
    ASSERT_TRUE(QTest::qWaitForWindowActive(sheet->sheetWindow()));
    QTest::keyClick(sheet->sheetWindow(), Qt::Key_Escape);
    ASSERT_TRUE(kit::waitForEvents([&] { return !prompt.shown(); }));
    EXPECT_EQ(sheet->sheetWindow(), nullptr);

    // Ended by the model itself: the window goes as well.
    qputenv("MTGO_REVIEW_PROMPT", "1");
    prompt.gameEnded(700);
    qunsetenv("MTGO_REVIEW_PROMPT");
    ASSERT_TRUE(prompt.shown());
    ASSERT_TRUE(kit::waitForEvents([&] { return sheet->sheetWindow() != nullptr; }));
    prompt.close();
    ASSERT_TRUE(kit::waitForEvents([&] { return sheet->sheetWindow() == nullptr; }));

    // The thanks after a sent review: Escape leaves it as it is; Return
    // (Done) closes it.
    qputenv("MTGO_REVIEW_PROMPT", "1");
    prompt.gameEnded(700);
    qunsetenv("MTGO_REVIEW_PROMPT");
    ASSERT_TRUE(kit::waitForEvents([&] { return sheet->sheetWindow() != nullptr; }));
    prompt.preview(ReviewPrompt::Step::unhappy, 2);
    prompt.setSending({ReviewPrompt::Sending::Kind::sent, {}});
    ASSERT_EQ(ReviewSheet::shared().pageName(), QStringLiteral("thanks"));
    ASSERT_TRUE(QTest::qWaitForWindowActive(sheet->sheetWindow()));
    QTest::keyClick(sheet->sheetWindow(), Qt::Key_Escape);
    kit::spin(10);
    EXPECT_TRUE(prompt.shown());
    EXPECT_NE(sheet->sheetWindow(), nullptr);
    QTest::keyClick(sheet->sheetWindow(), Qt::Key_Return);
    ASSERT_TRUE(kit::waitForEvents([&] { return sheet->sheetWindow() == nullptr; }));
    EXPECT_FALSE(prompt.shown());
}

TEST_F(LauncherViewScreens, SettingsWindowIsMadeOnceWithItsTitleAndSize)
{
    SettingsWindow::shared().show();
    QQuickView* w = SettingsWindow::shared().window();
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->title(), kOpen + QStringLiteral("Settings"));
    EXPECT_EQ(w->size(), QSize(560, 680));
    EXPECT_EQ(w->status(), QQuickView::Ready);
    SettingsWindow::shared().close();
    EXPECT_FALSE(w->isVisible());
    SettingsWindow::shared().show();
    EXPECT_EQ(SettingsWindow::shared().window(), w);
    EXPECT_TRUE(w->isVisible());
    SettingsWindow::shared().close();
}

TEST_F(LauncherViewScreens, CtrlCommaOpensTheSettingsWindow)
{
    view->requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(view.get()));
    QTest::keyClick(view.get(), Qt::Key_Comma, Qt::ControlModifier);
    QQuickView* w = SettingsWindow::shared().window();
    ASSERT_NE(w, nullptr);
    EXPECT_TRUE(w->isVisible());
    SettingsWindow::shared().close();
}

TEST_F(LauncherViewScreens, TextsFortyPercentLongerStillFitInEveryPhase)
{
    Localisation::setMarking(true, true);
    reload();
    Engine::shared().setNotice(QStringLiteral("A notice."));
    Engine::shared().setShowInstallLog(true);
    Engine::shared().setLogTail({QStringLiteral("one line")});
    Settings::shared().setAutoConfirmInstall(false);
    for (const Phase& phase : kPhases) {
        setPhase(phase);
        for (QQuickItem* item : itemsBelow(rootItem())) {
            if (!item->inherits("QQuickText") || !shown(item))
                continue;
            const QString text = item->property("text").toString();
            EXPECT_FALSE(item->property("truncated").toBool()) << text.toStdString();
            EXPECT_LE(item->property("contentWidth").toReal(), item->width() + 0.5) << text.toStdString();
            const QRectF r = item->mapRectToItem(rootItem(), QRectF(0, 0, item->width(), item->height()));
            EXPECT_GE(r.left(), 0) << text.toStdString();
            EXPECT_LE(r.right(), rootItem()->width()) << text.toStdString();
            EXPECT_LE(r.bottom(), rootItem()->implicitHeight()) << text.toStdString();
        }
        EXPECT_EQ(unwrappedTexts(), QStringList()) << phase.logName().toStdString();
    }
}

TEST_F(LauncherViewScreens, OutsideTextIsShownLiterallyAndALongOneIsCut)
{
    const QString tricky = QStringLiteral("<b>x</b> &amp; \u202Eabc\u202C done");
    const QString huge = QString(1 << 20, QLatin1Char('w'));
    Engine::shared().setShowInstallLog(true);
    for (const QString& text : {tricky, huge}) {
        Engine::shared().setLogTail({text, text});
        Engine::shared().setNotice(text);
        for (const Phase& phase : {Phase::failed(text), Phase(Phase::Kind::running)}) {
            setPhase(phase);
            QQuickItem* message = findShown(QStringLiteral("noticeText"));
            ASSERT_NE(message, nullptr);
            EXPECT_EQ(message->property("textFormat").toInt(), 0);   // Text.PlainText
            EXPECT_TRUE(text.startsWith(message->property("text").toString()));
            // A short window whatever the text's length.
            EXPECT_LT(rootItem()->implicitHeight(), 700);
            if (text == huge) {
                EXPECT_TRUE(message->property("truncated").toBool());
            }
        }
        setPhase(Phase::failed(QStringLiteral("x")));
        for (QQuickItem* line : allShown(QStringLiteral("logLine"))) {
            EXPECT_TRUE(text.startsWith(line->property("text").toString()));
            EXPECT_LE(line->height(), 20);
            if (text == huge) {
                EXPECT_TRUE(line->property("truncated").toBool());
            }
        }
    }
    EXPECT_EQ(findShown(QStringLiteral("noticeText"))->property("text").toString(), QStringLiteral("x"));
}

TEST_F(LauncherViewScreens, TheSettingsWindowsTextsPassThroughTheLookup)
{
    SettingsWindow::shared().show();
    QQuickView* w = SettingsWindow::shared().window();
    ASSERT_NE(w, nullptr);
    ASSERT_NE(w->rootObject(), nullptr);
    int texts = 0;
    for (QQuickItem* item : w->rootObject()->findChildren<QQuickItem*>()) {
        if (!item->inherits("QQuickText") || !shown(item) || item->property("outsideText").toBool() ||
            item->property("symbol").toBool())
            continue;
        ++texts;
        EXPECT_TRUE(item->property("text").toString().startsWith(kOpen)) << item->property("text").toString().toStdString();
    }
    EXPECT_GT(texts, 0);
    SettingsWindow::shared().close();
}

// Every screen drawn in English and in German, with ordinary and with
// absurdly long outside texts: never blank, as tall as its content. With
// CORVELLE_VIEW_SHOTS naming a folder the pictures are kept there for a
// person to look at.
TEST_F(LauncherViewScreens, EveryScreenDrawsInEnglishAndGerman)
{
    Localisation::setMarking(false);
    const QString shots = qEnvironmentVariable("CORVELLE_VIEW_SHOTS");
    installGermanTable();
    QFile::copy(kit::bundleDir() + QStringLiteral("/Contents/Resources/AppIcon.png"),
                root() + QStringLiteral("/Test.app/Contents/Resources/AppIcon.png"));
    writeInfo("<key>MTGOSiteURL</key><string>https://corvelle.example/</string>"
              "<key>MTGOSiteLanguages</key><string>de</string>");
    const QString longWord = QString(600, QLatin1Char('W'));
    const QString longText = QStringLiteral("<b>Could not write</b> &amp; \u202Eevil\u202C ") +
                             QStringLiteral("the file C:\\users\\crossover\\AppData\\Local\\Apps\\2.0\\ ").repeated(40);
    const struct {
        const char* name;
        Phase phase;
        bool details;
        bool outsideLong;
    } states[] = {
        {"checking", Phase::Kind::checking, false, false},
        {"needsRosetta", Phase::Kind::needsRosetta, false, false},
        {"needsInstall", Phase::Kind::needsInstall, false, false},
        {"installing", Phase::Kind::installing, false, false},
        {"installing-details", Phase::Kind::installing, true, false},
        {"installing-details-long", Phase::Kind::installing, true, true},
        {"ready", Phase::Kind::ready, false, false},
        {"ready-notice-long", Phase::Kind::ready, false, true},
        {"launching", Phase::Kind::launching, false, false},
        {"launching-long", Phase::Kind::launching, false, true},
        {"running", Phase::Kind::running, false, false},
        {"running-notice-long", Phase::Kind::running, false, true},
        {"failed", Phase::failed(QStringLiteral("The installer quit unexpectedly. See install.log for details.")), false, false},
        {"failed-long", Phase::failed(longText), false, true},
    };
    const auto distinctColours = [](const QImage& img) {
        QSet<QRgb> seen;
        for (int y = 0; y < img.height(); y += 3)
            for (int x = 0; x < img.width(); x += 3)
                seen.insert(img.pixel(x, y));
        return seen.size();
    };
    Localisation::takeMissing();
    for (const QString& language : {QStringLiteral("en"), QStringLiteral("de")}) {
        Localisation::load(language);
        view.reset();
        Views::resetForTests();
        std::unique_ptr<QQuickView> launcher(Views::makeLauncherWindow());
        launcher->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(launcher.get()));
        for (const auto& s : states) {
            Engine& engine = Engine::shared();
            engine.setPhase(s.phase);
            engine.setProgress(0.4);
            engine.setClientProgress(s.outsideLong ? std::optional<double>(0.7) : std::nullopt);
            engine.setShowInstallLog(s.details);
            engine.setStepText(s.outsideLong ? longText : L(QStringLiteral("Unpacking Wine...")));
            engine.setNotice(s.outsideLong ? std::optional<QString>(longText) : std::nullopt);
            engine.setLogTail(s.outsideLong ? QStringList{longWord, longText, QStringLiteral("same"), QStringLiteral("same")}
                                            : QStringList{QStringLiteral("wine: created the configuration directory"),
                                                          QStringLiteral("done"), QStringLiteral("done")});
            Settings::shared().setAutoConfirmInstall(!s.outsideLong);
            kit::spin(10);
            ASSERT_TRUE(kit::waitForEvents(
                [&] { return launcher->height() == qCeil(launcher->rootObject()->implicitHeight()); }));
            const QImage img = launcher->grabWindow();
            EXPECT_GT(distinctColours(img), 20) << language.toStdString() << " " << s.name;
            EXPECT_LT(launcher->height(), 900) << language.toStdString() << " " << s.name;
            if (!shots.isEmpty())
                img.save(shots + QStringLiteral("/launcher-%1-%2.png").arg(QLatin1String(s.name), language));
        }
        launcher.reset();
    }
    Localisation::load(QStringLiteral("en"));
    // Every text the models showed in German was in the table (but the
    // step text this test made up).
    QStringList missing = Localisation::takeMissing();
    missing.removeAll(QStringLiteral("Unpacking Wine..."));
    EXPECT_EQ(missing, QStringList());
}

// The fonts made ahead for a phase are the ones its window's texts and
// symbols are made with: none missing (it would be made while the window
// is), none too many (made for nothing before the first frame).
TEST_F(LauncherViewScreens, TheFontsMadeAheadForAPhaseAreThoseItsWindowIsMadeWith)
{
    const auto key = [](const QFont& f) {
        return QStringLiteral("%1 %2 px %3").arg(f.family()).arg(f.pixelSize()).arg(f.weight());
    };
    for (Phase::Kind kind : {Phase::Kind::checking, Phase::Kind::needsRosetta, Phase::Kind::needsInstall,
                             Phase::Kind::installing, Phase::Kind::ready, Phase::Kind::launching,
                             Phase::Kind::running, Phase::Kind::failed}) {
        view.reset();
        Views::resetForTests();
        Engine::shared().setPhase(kind == Phase::Kind::failed ? Phase::failed(QStringLiteral("It failed.")) : Phase(kind));
        std::unique_ptr<QQuickView> launcher(Views::makeLauncherWindow());
        QSet<QString> made;
        std::function<void(QQuickItem*)> walk = [&](QQuickItem* item) {
            if (item->inherits("QQuickText"))
                made.insert(key(item->property("font").value<QFont>()));
            for (QQuickItem* child : item->childItems())
                walk(child);
        };
        walk(launcher->contentItem());
        QSet<QString> ahead;
        for (const QFont& f : LauncherScreens::fonts(kind))
            ahead.insert(key(f));
        QStringList missing(made.begin(), made.end()), extra(ahead.begin(), ahead.end());
        missing.removeIf([&](const QString& k) { return ahead.contains(k); });
        extra.removeIf([&](const QString& k) { return made.contains(k); });
        missing.sort();
        extra.sort();
        EXPECT_TRUE(missing.isEmpty()) << Phase::logName(kind).toStdString() << ": not made ahead: "
                                       << missing.join(QStringLiteral(", ")).toStdString();
        EXPECT_TRUE(extra.isEmpty()) << Phase::logName(kind).toStdString() << ": made ahead for nothing: "
                                     << extra.join(QStringLiteral(", ")).toStdString();
    }
}
