// The first launcher view: one screen per phase with the action that phase
// needs, and every text of its own through the localisation lookup (checked
// with L's marking mode, which marks texts filled in C++ as well, and with
// texts 40 % longer, which must fit).

#include "tests/app/AppFixture.h"

#include "tests/kit/Coro.h"
#include "Engine/Engine.h"
#include "tests/kit/Kit.h"
#include "Localisation.h"
#include "Views/SettingsWindow.h"
#include "Views/ViewModels.h"

#include <QFile>
#include <QQuickItem>
#include <QQuickView>
#include <QRegularExpression>
#include <QTest>

using namespace apptest;

namespace {

const QString kOpen = QStringLiteral("⟦");

// Every key the view's sources pass to L.t or L.f.
QStringList viewKeys()
{
    QStringList keys;
    for (const char* file : {":/Corvelle/Views/LauncherView.qml", ":/Corvelle/Views/SettingsView.qml"}) {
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

class LauncherViewScreens : public ::testing::Test {
protected:
    void SetUp() override
    {
        freshStart();
        loadPseudoTable();
        view = std::make_unique<QQuickView>(Views::engine(), nullptr);
        view->setSource(QUrl(QStringLiteral("qrc:/Corvelle/Views/LauncherView.qml")));
        ASSERT_EQ(view->status(), QQuickView::Ready) << view->errors().value(0).toString().toStdString();
        view->show();
    }
    void TearDown() override
    {
        view.reset();
        Localisation::setMarking(false);
        Localisation::load(QStringLiteral("en"));
    }

    QStringList visibleButtons() const
    {
        QStringList out;
        for (QQuickItem* item : view->rootObject()->findChildren<QQuickItem*>()) {
            if (item->objectName().endsWith(QLatin1String("Button")) && shown(item))
                out << item->objectName();
        }
        out.sort();
        return out;
    }

    // Texts on screen that did not pass through the lookup.
    QStringList unwrappedTexts() const
    {
        QStringList out;
        for (QQuickItem* item : view->rootObject()->findChildren<QQuickItem*>()) {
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

} // namespace

TEST_F(LauncherViewScreens, EachPhaseOffersItsActionAndOnlyLocalisedTexts)
{
    const struct {
        Phase phase;
        QStringList buttons;
    } cases[] = {
        {Phase::Kind::checking, {}},
        {Phase::Kind::needsRosetta, {QStringLiteral("installRosettaButton")}},
        {Phase::Kind::needsInstall, {QStringLiteral("installButton")}},
        {Phase::Kind::installing, {}},
        {Phase::Kind::ready, {QStringLiteral("playButton")}},
        {Phase::Kind::launching, {}},
        {Phase::Kind::running, {QStringLiteral("showButton"), QStringLiteral("stopButton")}},
        {Phase::failed(QStringLiteral("The disk is full.")), {QStringLiteral("retryButton")}},
    };
    for (const auto& c : cases) {
        Engine::shared().setPhase(c.phase);
        kit::spin(10);
        EXPECT_EQ(visibleButtons(), c.buttons) << c.phase.logName().toStdString();
        EXPECT_EQ(unwrappedTexts(), QStringList()) << c.phase.logName().toStdString();
    }
}

TEST_F(LauncherViewScreens, ButtonsCallTheEngineAndOutsideTextIsShownPlain)
{
    Engine::shared().setPhase(Phase::Kind::needsInstall);
    kit::spin(10);
    auto* install = view->rootObject()->findChild<QQuickItem*>(QStringLiteral("installButton"));
    ASSERT_NE(install, nullptr);
    QMetaObject::invokeMethod(install, "clicked");
    // The engine installs; the test bundle holds no install script. (Its
    // message came through L, so it carries L's mark.)
    EXPECT_EQ(Engine::shared().phase(), Phase::failed(kOpen + QStringLiteral("The installer is missing from this copy of Corvelle.")));

    // A failure message with markup is shown as it is, never interpreted.
    Engine::shared().setPhase(Phase::failed(QStringLiteral("<b>bold</b>")));
    kit::spin(10);
    bool found = false;
    for (QQuickItem* item : view->rootObject()->findChildren<QQuickItem*>()) {
        if (item->property("outsideText").toBool() && item->property("text").toString() == QStringLiteral("<b>bold</b>")) {
            found = true;
            EXPECT_EQ(item->property("textFormat").toInt(), 0);   // Text.PlainText
        }
    }
    EXPECT_TRUE(found);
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

TEST_F(LauncherViewScreens, InstallScreenShowsProgressStepAndTheLogTailAsPlainText)
{
    Engine& engine = Engine::shared();
    engine.setPhase(Phase::Kind::installing);
    engine.setProgress(0.425);
    engine.setStepText(QStringLiteral("<i>Unpacking Wine...</i>"));
    engine.setLogTail({QStringLiteral("<b>line one</b>"), QStringLiteral("line two")});
    kit::spin(10);
    auto* tail = view->rootObject()->findChild<QQuickItem*>(QStringLiteral("installLogTail"));
    ASSERT_NE(tail, nullptr);
    EXPECT_FALSE(shown(tail));   // behind the toggle

    auto* toggle = view->rootObject()->findChild<QQuickItem*>(QStringLiteral("installLogToggle"));
    ASSERT_NE(toggle, nullptr);
    engine.setShowInstallLog(true);
    kit::spin(10);
    EXPECT_TRUE(shown(tail));
    EXPECT_EQ(tail->property("text").toString(), QStringLiteral("<b>line one</b>\nline two"));
    EXPECT_EQ(tail->property("textFormat").toInt(), 0);   // Text.PlainText
    EXPECT_EQ(unwrappedTexts(), QStringList());

    bool stepShown = false;
    for (QQuickItem* item : view->rootObject()->findChildren<QQuickItem*>()) {
        if (item->inherits("QQuickText") && shown(item) && item->property("text").toString() == engine.stepText()) {
            stepShown = true;
            EXPECT_EQ(item->property("textFormat").toInt(), 0);
        }
    }
    EXPECT_TRUE(stepShown);
}

TEST_F(LauncherViewScreens, TextsFortyPercentLongerStillFitInEveryPhase)
{
    Localisation::setMarking(true, true);
    const Phase phases[] = {Phase::Kind::checking, Phase::Kind::needsRosetta, Phase::Kind::needsInstall,
                            Phase::Kind::installing, Phase::Kind::ready, Phase::Kind::launching,
                            Phase::Kind::running, Phase::failed(QStringLiteral("The disk is full."))};
    for (const Phase& phase : phases) {
        Engine::shared().setPhase(phase);
        kit::spin(10);
        QQuickItem* rootItem = view->rootObject();
        for (QQuickItem* item : rootItem->findChildren<QQuickItem*>()) {
            if (!item->inherits("QQuickText") || !shown(item))
                continue;
            const QString text = item->property("text").toString();
            EXPECT_FALSE(item->property("truncated").toBool()) << text.toStdString();
            EXPECT_LE(item->property("contentWidth").toReal(), item->width() + 0.5) << text.toStdString();
            const QRectF r = item->mapRectToItem(rootItem, QRectF(0, 0, item->width(), item->height()));
            EXPECT_GE(r.left(), 0) << text.toStdString();
            EXPECT_LE(r.right(), rootItem->width()) << text.toStdString();
            EXPECT_LE(r.bottom(), rootItem->implicitHeight()) << text.toStdString();
        }
        EXPECT_EQ(unwrappedTexts(), QStringList()) << phase.logName().toStdString();
    }
}

TEST_F(LauncherViewScreens, OutsideTextIsShownLiterallyAndALongOneIsCut)
{
    const QString tricky = QStringLiteral("<b>x</b> &amp; \u202Eabc\u202C done");
    const QString huge = QString(1 << 20, QLatin1Char('w'));
    for (const QString& message : {tricky, huge}) {
        Engine::shared().setPhase(Phase::failed(message));
        kit::spin(10);
        QQuickItem* shownText = nullptr;
        for (QQuickItem* item : view->rootObject()->findChildren<QQuickItem*>())
            if (item->property("outsideText").toBool() && item->property("text").toString() == message)
                shownText = item;
        ASSERT_NE(shownText, nullptr);
        EXPECT_EQ(shownText->property("textFormat").toInt(), 0);   // Text.PlainText
        // A short window whatever the message's length.
        EXPECT_LT(view->rootObject()->implicitHeight(), 700);
        if (message == huge) {
            EXPECT_TRUE(shownText->property("truncated").toBool());
        }
    }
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
