// The Play button's Remote Play side button on a machine that can run
// Remote Play (Apple silicon, a sandbox profile, the helper stand-in): where
// it shows, and what a click does to the switch and the helper, with the
// button drawn.

#include "tests/remote/RemoteFixture.h"

#include "Engine/Engine.h"
#include "RemoteBeta/RemoteHelper.h"
#include "Render/Previews.h"
#include "Settings.h"
#include "Views/Launcher/LauncherScreen.h"
#include "Views/ViewModels.h"
#include "tests/kit/Coro.h"
#include "tests/kit/Kit.h"
#include "tests/kit/ScopedEnv.h"

#include <QFile>
#include <QQuickItem>
#include <QQuickView>
#include <QTest>

using namespace remotetest;

namespace {

// Each test draws the button's QML in a real window, 512 px wide, and drives it by mouse clicks or
// by changing the settings behind it, then reads the result from the named items, the settings and
// the shared helper. SetUp begins with the switch off and a sandbox available, so the side button
// shows. Changes reach the QML through signals, so a test calls settle() before it looks, and
// waits longer for the sliding knob or a started process. TearDown drops the view before the Views
// it was built on are reset, and clears the static marketing flag for the next test.
class PlayButton : public RemoteTest {
protected:
    void SetUp() override
    {
        RemoteTest::SetUp();
        Views::resetForTests();
        SandboxBridge::shared().setAvailableForTests(true);
        Settings::shared().setProtectedMode(false);
        view = std::make_unique<QQuickView>(Views::engine(), nullptr);
        view->setSource(QUrl(QStringLiteral("qrc:/Corvelle/Views/Launcher/PlayButton.qml")));
        // A QML error ends SetUp here with its text. The test body is then skipped, which matters
        // because rootObject() would be null.
        ASSERT_EQ(view->status(), QQuickView::Ready) << view->errors().value(0).toString().toStdString();
        view->rootObject()->setWidth(512);
        view->resize(512, 80);
        view->show();
        settle();
    }
    void TearDown() override
    {
        view.reset();
        Views::resetForTests();
        Previews::marketing = false;
        PreviewsBridge::shared().announce();
        RemoteTest::TearDown();
    }

    // Finds an item by its objectName and gives null for an unknown name. The callers use the
    // result unchecked, so a name changed in the QML must be changed here too.
    QQuickItem* item(const char* name) const { return view->rootObject()->findChild<QQuickItem*>(QLatin1String(name)); }
    bool sideShown() const { return item("remotePlayButton")->isVisible(); }
    // The click goes to the window at the button's place in the scene, not to the item directly,
    // so it also fails when something else covers the button.
    void clickSide()
    {
        QQuickItem* side = item("remotePlayButton");
        const QPointF centre = side->mapToScene(QPointF(side->width() / 2, side->height() / 2));
        QTest::mouseClick(view.get(), Qt::LeftButton, Qt::NoModifier, centre.toPoint());
        settle();
    }
    QString track() const { return item("remotePlayTrack")->property("state").toString(); }
    // The knob's place: at the trailing end of the 38-px track when on.
    bool knobTrailing() const
    {
        QQuickItem* knob = item("remotePlayKnob");
        return knob->x() + knob->property("shadowExtent").toReal() > 10;
    }

    std::unique_ptr<QQuickView> view;
};

} // namespace

// Each condition is broken alone and then mended before the next one, so a hidden button can have
// only one cause.
TEST_F(PlayButton, TheSideButtonShowsOnlyWhereRemotePlayCanRun)
{
    EXPECT_TRUE(sideShown());
    // Narrower than the button, and the Play part still spans it all.
    EXPECT_LT(item("remotePlayButton")->width(), 200);
    EXPECT_EQ(item("playButton")->width(), 512);

    {
        // 14.1 here and 14.2 below are the two sides of the lowest macOS version that shows the
        // button. The variable sends no signal, so a change must be announced by hand.
        kit::ScopedEnv old("CORVELLE_MACOS_VERSION", QByteArray("14.1"));
        PreviewsBridge::shared().announce();   // any change redraws it
        settle();
        EXPECT_FALSE(sideShown());
    }
    {
        kit::ScopedEnv justEnough("CORVELLE_MACOS_VERSION", QByteArray("14.2"));
        PreviewsBridge::shared().announce();
        settle();
        EXPECT_TRUE(sideShown());
    }
    Settings::shared().setEnginePreference(WineEngine::rosetta);
    settle();
    EXPECT_FALSE(sideShown());
    Settings::shared().setEnginePreference(WineEngine::arm64);
    settle();
    EXPECT_TRUE(sideShown());

    SandboxBridge::shared().setAvailableForTests(false);
    settle();
    EXPECT_FALSE(sideShown());
    SandboxBridge::shared().setAvailableForTests(true);
    settle();
    EXPECT_TRUE(sideShown());

    // A plain static flag: without the announcement the button would stay as it was drawn.
    Previews::marketing = true;
    PreviewsBridge::shared().announce();
    settle();
    EXPECT_FALSE(sideShown());
}

TEST_F(PlayButton, AClickTurnsTheSwitchOnForThePlayerAndASecondOneOffWithThePlayersReason)
{
    EXPECT_EQ(track(), QStringLiteral("off"));
    EXPECT_FALSE(knobTrailing());
    userDefaults().setValue(QStringLiteral("remoteApproved"), true);

    clickSide();
    EXPECT_TRUE(Settings::shared().protectedMode());
    EXPECT_EQ(track(), QStringLiteral("on"));
    // The click returns before the process is up, so the start is waited for. Turning off has no
    // such wait below: the helper must have stopped by the time the click is handled.
    ASSERT_TRUE(waitFor([this] { return RemoteHelper::shared().running() && starts() == 1; }));
    ASSERT_TRUE(waitFor([this] { return knobTrailing(); }));

    clickSide();
    EXPECT_FALSE(Settings::shared().protectedMode());
    EXPECT_FALSE(RemoteHelper::shared().running());
    // The reason is left in a file, and it must name the player, as it was the player's click that
    // stopped the helper.
    EXPECT_EQ(kit::readFile(RemoteHelper::stopReasonFile()), "player");
    EXPECT_EQ(track(), QStringLiteral("off"));
    ASSERT_TRUE(waitFor([this] { return !knobTrailing(); }));
}

TEST_F(PlayButton, AStartByTheSideButtonIsThePlayersOwnAndMayOfferTheIntro)
{
    // Screen recording refused: only a start for the player offers the
    // intro sheet, so the side button's start is one.
    setAccess("7");
    clickSide();
    EXPECT_TRUE(Settings::shared().protectedMode());
    ASSERT_TRUE(waitFor([] { return RemoteHelper::shared().showAccessIntro(); }));
    EXPECT_TRUE(RemoteHelper::shared().needsScreenAccess());
    // Without access no helper process is started, even though the switch is on.
    EXPECT_EQ(starts(), 0);
}

TEST_F(PlayButton, WhileAccessIsMissingTheTrackIsGreyAndAClickOpensThePermissionFlow)
{
    tools().add(QStringLiteral("gnome-control-center"));
    setAccess("7");
    // A start that is not the player's own finds out that access is missing. It comes before the
    // switch is turned on, so the track below goes straight to "access".
    ASSERT_TRUE(kit::await(RemoteHelper::shared().start(false)));
    Settings::shared().setProtectedMode(true);
    settle();
    ASSERT_TRUE(RemoteHelper::shared().needsScreenAccess());
    EXPECT_EQ(track(), QStringLiteral("access"));
    // The switch counts as on while access is missing, so the knob lies where it does for "on" and
    // only the track's state differs.
    ASSERT_TRUE(waitFor([this] { return knobTrailing(); }));
    EXPECT_TRUE(item("remotePlayTip")->property("text").toString().startsWith(QStringLiteral("Remote Play shows the MTGO window")));

    clickSide();
    // The switch stays on; the system's privacy settings open.
    EXPECT_TRUE(Settings::shared().protectedMode());
    ASSERT_TRUE(waitFor([] { return !tools().calls(QStringLiteral("gnome-control-center")).isEmpty(); }));
    EXPECT_EQ(tools().calls(QStringLiteral("gnome-control-center")).first().argv.value(1), QStringLiteral("privacy"));
    EXPECT_EQ(track(), QStringLiteral("access"));

    // Turned off elsewhere: the safety tooltip again.
    RemoteHelper::shared().stop(QStringLiteral("player"));
    Settings::shared().setProtectedMode(false);
    settle();
    EXPECT_EQ(track(), QStringLiteral("off"));
    EXPECT_TRUE(item("remotePlayTip")->property("text").toString().startsWith(QStringLiteral("For safety")));
    QFile::remove(tools().path() + QStringLiteral("/gnome-control-center"));
}

TEST_F(PlayButton, PlayStartsTheGameWithTheSwitchAsItIs)
{
    QQuickItem* play = item("playButton");
    // 40 px from the left edge: the Play part spans the whole width, and a click towards the
    // trailing end would meet the side button that lies over it.
    const QPointF left = play->mapToScene(QPointF(40, play->height() / 2));
    QTest::mouseClick(view.get(), Qt::LeftButton, Qt::NoModifier, left.toPoint());
    settle();
    // The launch began (and ends here: nothing is installed).
    EXPECT_TRUE(logMessages().contains(QStringLiteral("phase → launching")))
        << logMessages().join(QLatin1Char('|')).toStdString();
    EXPECT_FALSE(Settings::shared().protectedMode());
    // Waits for the launch to end, so that it doesn't run on into the teardown.
    ASSERT_TRUE(waitFor([] { return Engine::shared().phase().is(Phase::Kind::failed); }));
}

TEST_F(PlayButton, TheTrackIsDrawnInItsColour)
{
    // With this variable set, each state is also saved as a picture in that folder; the checks are
    // the same without it.
    const QString shots = qEnvironmentVariable("CORVELLE_VIEW_SHOTS");
    // A window that is not on screen yet may give an empty picture, and the colours below would
    // mean nothing.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    // A point of the track that the knob never covers: its middle, above
    // the knob (which lies 2 px inside the track).
    const auto trackPixel = [this] {
        QQuickItem* t = item("remotePlayTrack");
        const QPointF p = t->mapToScene(QPointF(t->width() / 2, 1.2));
        return view->grabWindow().pixelColor(p.toPoint());
    };
    const auto keep = [&](const char* name) {
        if (!shots.isEmpty())
            view->grabWindow().save(shots + QStringLiteral("/playbutton-%1.png").arg(QLatin1String(name)));
    };
    const QColor off = trackPixel();
    keep("off");
    // Off is a dark track with more red than green. The bounds are loose, so a small change of
    // shade passes but a mix-up with "on" or "access" does not.
    EXPECT_LT(off.value(), 110) << off.name().toStdString();
    EXPECT_LT(off.green(), off.red()) << off.name().toStdString();

    Settings::shared().setProtectedMode(true);
    settle();
    const QColor on = trackPixel();
    keep("on");
    // On is clearly green: at least 61 levels above both red and blue.
    EXPECT_GT(on.green(), on.red() + 60) << on.name().toStdString();
    EXPECT_GT(on.green(), on.blue() + 60) << on.name().toStdString();

    setAccess("7");
    ASSERT_TRUE(kit::await(RemoteHelper::shared().start(false)));
    settle();
    ASSERT_TRUE(RemoteHelper::shared().needsScreenAccess());
    const QColor grey = trackPixel();
    keep("access");
    // Access is a neutral grey: red and green lie within 8 levels of each other, and red between
    // 146 and 170, which is also well above the dark track of "off".
    EXPECT_LE(std::abs(grey.red() - grey.green()), 8) << grey.name().toStdString();
    EXPECT_NEAR(grey.red(), 158, 12) << grey.name().toStdString();
}
