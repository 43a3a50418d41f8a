// This desktop's stand-in for the Dock: the launcher window's quit shortcut
// and the status icon's menu go through the delegate's quit and reopen
// requests.

#include "tests/app/AppFixture.h"

#include "App/AppDelegate.h"
#include "App/DockStandIn.h"
#include "Engine/Engine.h"

#include <QAction>
#include <QMenu>
#include <QTest>
#include <QWindow>

using namespace apptest;

namespace {

class DockStandInTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        freshStart();
        delegate = std::make_unique<AppDelegate>(QStringList{QStringLiteral("Corvelle")});
        delegate->setTerminateHandler([this](int) { ++ended; });
    }

    QAction* action(DockStandIn& dock, const QString& text) const
    {
        for (QAction* a : dock.menu()->actions())
            if (a->text() == text)
                return a;
        return nullptr;
    }

    std::unique_ptr<AppDelegate> delegate;
    int ended = 0;
};

} // namespace

TEST_F(DockStandInTest, CtrlQInTheWindowIsAQuitRequest)
{
    QWindow window;
    window.setObjectName(QStringLiteral("launcher"));
    DockStandIn::addQuitShortcut(&window, delegate.get());
    window.show();
    window.requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));

    // The quit request decides: while the game runs it answers at once.
    Engine::shared().setPhase(Phase::Kind::running);
    QTest::keyClick(&window, Qt::Key_Q, Qt::ControlModifier);
    EXPECT_EQ(ended, 1);
}

TEST_F(DockStandInTest, TheMenuShowsTheWindowAndQuits)
{
    Engine::shared().setPhase(Phase::Kind::running);
    DockStandIn dock(delegate.get());
    QAction* show = action(dock, QStringLiteral("Show Corvelle"));
    QAction* quit = action(dock, QStringLiteral("Quit"));
    ASSERT_TRUE(show && quit);

    // The launcher window, closed while the game runs, comes back.
    QWindow window;
    window.setObjectName(QStringLiteral("launcher"));
    show->trigger();
    EXPECT_TRUE(window.isVisible());

    // While the game runs the launcher quits at once; the game goes on.
    quit->trigger();
    EXPECT_EQ(ended, 1);
}
