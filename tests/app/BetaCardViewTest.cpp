// The Remote Play card, its QR code and the screen-access intro as drawn:
// every state with only localised texts (and 40 % longer ones) inside the
// card's width, outside texts shown literally, the QR code read back with
// zbarimg from grabs at both sides and scales and made once per address and
// size, no code and no link without a host, and the intro at 460 wide with
// its buttons, Escape, Return and the window manager's close under Xvfb.

#include "tests/app/AppFixture.h"
#include "tests/app/WindowManager.h"

#include "Brand.h"
#include "Engine/Engine.h"
#include "Localisation.h"
#include "Protected/Sandbox.h"
#include "RemoteBeta/RemoteHelper.h"
#include "RemoteBeta/StayAwake.h"
#include "Settings.h"
#include "Updates/SupportSender.h"
#include "Views/Remote/BetaCard.h"
#include "Views/Remote/QRCode.h"
#include "Views/Style/Fonts.h"
#include "Views/Style/Sheet.h"
#include "Views/Style/Theme.h"
#include "Views/ViewModels.h"
#include "tests/kit/Coro.h"
#include "tests/kit/Kit.h"
#include "tests/kit/PidNamespace.h"
#include "tests/kit/ScopedEnv.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickView>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QTemporaryDir>
#include <QTest>

#include <xcb/xcb.h>

#include <functional>
#include <memory>

using namespace apptest;

namespace {

constexpr char kHost[] = "remote.example.test";
// Set only in the environment of the child process that the scan test starts. Its presence tells
// the child to expect scale 2 and not to start a child of its own.
constexpr char kScaleInner[] = "CORVELLE_QR_SCALE_INNER";
constexpr char kX11Inner[] = "CORVELLE_INTRO_X11_INNER";

// Rewrites the whole Info.plist of the test bundle, so a call drops whatever host an earlier call
// wrote. Brand is reset after the file is written, so that what it gives from then on comes from
// the new contents.
void writeInfo(const QString& host)
{
    QByteArray plist = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
                       "<key>CFBundleDisplayName</key><string>Corvelle</string>"
                       "<key>CFBundleShortVersionString</key><string>1.0.0</string>"
                       "<key>CFBundleIdentifier</key><string>local.corvelle.tests</string>";
    // An empty host leaves the key out altogether instead of writing an empty string. The name
    // goes into the XML as it stands, so it must hold no & or <.
    if (!host.isEmpty())
        plist += "<key>MTGORemoteHost</key><string>" + host.toUtf8() + "</string>";
    plist += "</dict></plist>";
    kit::writeFile(root() + QStringLiteral("/Test.app/Contents/Info.plist"), plist);
    Brand::resetForTests();
}

// Every item below this one, through the visual tree (a repeater's items
// too).
QList<QQuickItem*> allItems(QQuickItem* root)
{
    // Depth first, each item ahead of its own children: a root holding A (with child A1) and B
    // gives A, A1, B. The root itself is not in the list.
    QList<QQuickItem*> out;
    for (QQuickItem* child : root->childItems()) {
        out << child;
        out << allItems(child);
    }
    return out;
}

// Visibility alone is not enough: an item keeps its own opacity of 1 inside a parent faded to 0,
// so every ancestor is asked for both. A null pointer gives true because the loop never runs, so
// check the pointer first where a missing item matters.
bool shown(const QQuickItem* item)
{
    for (; item; item = item->parentItem())
        if (!item->isVisible() || item->opacity() == 0)
            return false;
    return true;
}

// A window with the card on the launcher's background, 480 wide as on the
// launcher's screens.
class CardWindow {
public:
    CardWindow()
    {
        QQmlComponent component(Views::engine());
        // The height follows the card, with 20 above and 20 below, and 560 leaves 40 on each side
        // of the 480. The URL given with the source is the base against which relative names are
        // resolved, so the harness behaves like a file in the Views folder.
        component.setData("import QtQuick\nimport Corvelle\nimport Corvelle.Models\n"
                          "Rectangle { width: 560; height: card.height + 40; color: Theme.bg\n"
                          "  BetaCard { id: card; objectName: \"card\"; x: 40; y: 20; width: 480 } }",
                          QUrl(QStringLiteral("qrc:/Corvelle/Views/CardHarness.qml")));
        root.reset(qobject_cast<QQuickItem*>(component.create()));
        // A QML error leaves root, window and card null and only errors filled. Tests therefore
        // assert root before they use anything else here.
        if (!root) {
            errors = component.errorString();
            return;
        }
        card = root->findChild<QQuickItem*>(QStringLiteral("card"));
        window = std::make_unique<QQuickWindow>();
        window->setColor(Theme::bg());
        window->resize(560, static_cast<int>(root->height()));
        // This sets the visual parent only. The root item still belongs to the unique_ptr, not to
        // the window.
        root->setParentItem(window->contentItem());
        // The card changes height with its state, and a window left at the first height would cut
        // the taller states off in grabs. The window is the connection's context, so the
        // connection ends with it.
        QObject::connect(root.get(), &QQuickItem::heightChanged, window.get(),
                         [this] { window->resize(560, static_cast<int>(root->height())); });
        window->show();
        // Kept in a field for the test to assert, since Google Test's ASSERT macros return from
        // the function and cannot be used in a constructor.
        exposed = QTest::qWaitForWindowExposed(window.get());
    }
    ~CardWindow()
    {
        // The items go before the window that shows them. Left to member order it would be the
        // other way round, because root is declared first and so would be destroyed last.
        root.reset();
        window.reset();
    }
    QImage grab()
    {
        // Pending events run first, so that bindings and resizes caused by the last change are in
        // the picture. The image is in device pixels: at scale 2 the 560 wide window gives 1120
        // columns.
        kit::spin(10);
        return window->grabWindow();
    }
    // By object name, through the visual tree (a repeater's items too).
    template <typename T = QQuickItem>
    T* find(const char* name) const
    {
        // findChild follows QObject ownership, which can miss items a repeater made, so the visual
        // tree is searched next. An item with the right name but another type is passed over and
        // the search goes on; null means neither way found one.
        if (T* found = root->findChild<T*>(QLatin1String(name)))
            return found;
        for (QQuickItem* item : allItems(root.get()))
            if (item->objectName() == QLatin1String(name))
                if (T* typed = qobject_cast<T*>(item))
                    return typed;
        return nullptr;
    }
    // Texts on screen that did not pass through L (outside texts and the
    // feature's name aside).
    QStringList unwrappedTexts() const
    {
        // Works only while Localisation marking is on, when texts from L start with kMark. Without
        // marking nearly every text on the card would be listed, so the callers ask for this in
        // marked passes only.
        QStringList out;
        for (QQuickItem* item : allItems(card)) {
            // An item without an outsideText or symbol property gives an invalid QVariant, which
            // reads as false, so a plain Text is checked like the rest. The type is compared by
            // class name because QQuickText is not a public class.
            if (!item->inherits("QQuickText") || !shown(item) || item->property("outsideText").toBool() ||
                item->property("symbol").toBool())
                continue;
            const QString text = item->property("text").toString();
            if (!text.isEmpty() && !text.startsWith(Localisation::kMark))
                out << text;
        }
        return out;
    }
    // Shown items that reach past the card's sides.
    QStringList overflowing() const
    {
        QStringList out;
        for (QQuickItem* item : allItems(card)) {
            if (!shown(item) || item->width() <= 0 || item->inherits("Sheet"))
                continue;
            // Positions are taken in the card's own coordinates, however deeply the item is
            // nested. Half a unit is allowed for rounding: at card width 480, an item at 400 that
            // is 80 wide ends at 480 and passes, while one 81 wide ends at 481 and is listed.
            const QPointF at = item->mapToItem(card, QPointF(0, 0));
            if (at.x() < -0.5 || at.x() + item->width() > card->width() + 0.5)
                out << QStringLiteral("%1 %2 at %3 width %4")
                           .arg(QString::fromLatin1(item->metaObject()->className()), item->objectName())
                           .arg(at.x())
                           .arg(item->width());
        }
        return out;
    }

    std::unique_ptr<QQuickItem> root;
    std::unique_ptr<QQuickWindow> window;
    // Borrowed from root, which owns it; not valid once root is reset.
    QQuickItem* card = nullptr;
    QString errors;
    bool exposed = false;
};

// One way to each of the card's states (and a few variants), set through
// the shared models as the launcher would have them.
struct Scene {
    // Tells the scene apart in failure messages and picture file names. Several scenes may share a
    // state, as "off" and "off-keep-question" do.
    const char* name;
    // What BetaCard::stateText() must give once set has run and the card has settled.
    const char* state;
    // Must begin with resetScene, so that a scene does not depend on the one before it.
    std::function<void()> set;
};

void neverApproved()
{
    // Written straight to the stored defaults. The ready scenes call this after preview, to which
    // they pass true for approved, so the stored value is false by the time the card is read.
    userDefaults().setValue(QStringLiteral("remoteApproved"), false);
    RemoteHelper::shared().previewNote(RemoteHelper::shared().note());   // the change, told
}

void resetScene()
{
    // Undoes whatever any scene changes: the system version, the battery override, the settings,
    // the sandbox flag, the phase and the helper. A scene that touches something new needs it put
    // back here as well, or it leaks into the scenes after it.
    qunsetenv("CORVELLE_MACOS_VERSION");
    StayAwake::previewOnBattery.reset();
    Settings& s = Settings::shared();
    s.setProtectedMode(true);
    s.setKeepRemoteOn(false);
    s.setRemoteModeChosen(false);
    s.setRemoteOffWithGame(false);
    s.setAskedKeepRemoteOn(false);
    Sandbox::setActive(false);
    Engine::shared().setPhase(Phase::Kind::ready);
    // With protected mode on, the engine ready and nothing reported by the helper, the card is in
    // "starting". That is why the "starting" scene adds nothing to this function.
    RemoteHelper::shared().preview(false, std::nullopt, false, false, false);
}

std::vector<Scene> scenes()
{
    // The lambdas capture nothing and are copied into the scenes by [=], so the returned functions
    // stay valid after this function ends. The shared objects are looked up when a scene runs, not
    // when the list is built.
    const auto helper = [] { return &RemoteHelper::shared(); };
    const auto settings = [] { return &Settings::shared(); };
    // Three scenes have a game running and differ in two flags: protected mode off gives
    // "offThisGame", protected mode on without an active sandbox gives "needsRestart", and with
    // the sandbox active and the helper connected it is "connected".
    return {
        {"oldSystem", "oldSystem", [] { resetScene(); qputenv("CORVELLE_MACOS_VERSION", "13.6"); }},
        {"off", "off", [=] { resetScene(); settings()->setProtectedMode(false); }},
        {"off-keep-question", "off",
         [=] { resetScene(); settings()->setProtectedMode(false); settings()->setRemoteOffWithGame(true); }},
        {"offThisGame", "offThisGame",
         [=] { resetScene(); settings()->setProtectedMode(false); Engine::shared().setPhase(Phase::Kind::running); }},
        {"needsAccess", "needsAccess", [=] { resetScene(); helper()->preview(false, std::nullopt, true, false, false); }},
        {"needsRestart", "needsRestart", [] { resetScene(); Engine::shared().setPhase(Phase::Kind::running); }},
        {"problem", "problem",
         [=] { resetScene(); helper()->previewNote(L(QStringLiteral("Remote Play isn't included in this build."))); }},
        {"starting", "starting", [] { resetScene(); }},
        {"setUp", "setUp", [=] { resetScene(); helper()->preview(true, std::nullopt, false, false, false); }},
        {"setUp-number", "setUp",
         [=] { resetScene(); helper()->preview(true, QStringLiteral("482913"), false, false, false); }},
        {"ready", "ready", [=] { resetScene(); helper()->preview(true, std::nullopt, false, true, false); neverApproved(); }},
        {"ready-always-battery", "ready",
         [=] {
             // The reset has to come first, since it clears the very mode flags and battery
             // override that are set below it.
             resetScene();
             settings()->setRemoteModeChosen(true);
             settings()->setKeepRemoteOn(true);
             StayAwake::previewOnBattery = true;
             helper()->preview(true, std::nullopt, false, true, false);
             neverApproved();
         }},
        {"connected-running", "connected",
         [=] {
             resetScene();
             Engine::shared().setPhase(Phase::Kind::running);
             Sandbox::setActive(true);
             helper()->preview(true, std::nullopt, false, true, true);
         }},
    };
}

class RemoteCardView : public ::testing::Test {
protected:
    // Qt wants the graphics API chosen before the first QQuickWindow exists, hence once for the
    // suite and not in SetUp. The software renderer needs no GPU.
    static void SetUpTestSuite() { QQuickWindow::setGraphicsApi(QSGRendererInterface::Software); }
    void SetUp() override
    {
        // Each test starts with a host in the plist, an account address and a helper that counts
        // as available. A test that wants it otherwise changes this before it makes its
        // CardWindow.
        freshStart();
        Fonts::useFolder(kit::bundleDir() + QStringLiteral("/Contents/Resources/fonts"));
        writeInfo(QLatin1String(kHost));
        // The German table and the icon, as the bundle has them.
        const QString resources = root() + QStringLiteral("/Test.app/Contents/Resources");
        QDir().mkpath(resources + QStringLiteral("/de.lproj"));
        for (const char* file : {"de.lproj/Localizable.strings", "AppIcon.png"}) {
            // QFile::copy does not overwrite and fails when the target exists, so a file left by
            // an earlier test has to go first.
            QFile::remove(resources + QLatin1Char('/') + QLatin1String(file));
            QFile::copy(kit::bundleDir() + QStringLiteral("/Contents/Resources/") + QLatin1String(file),
                        resources + QLatin1Char('/') + QLatin1String(file));
        }
        Engine::shared().setAccountEmail(QStringLiteral("player@example.org"));
        // The card as a build with the helper shows it.
        RemoteHelper::previewAvailable = true;
        BetaCard::resetForTests();
    }
    void TearDown() override
    {
        // These overrides are global to the process, so a later test in the same program would
        // inherit them. Marking goes off and English is loaded again, and the plist is written
        // back without a host.
        qunsetenv("CORVELLE_MACOS_VERSION");
        StayAwake::previewOnBattery.reset();
        RemoteHelper::previewAvailable.reset();
        Sandbox::setActive(false);
        Localisation::setMarking(false);
        Localisation::load(QStringLiteral("en"));
        Views::resetForTests();
        writeInfo(QString());
    }
    void settle(CardWindow& w)
    {
        // Call this after changing the models and before reading the card: it invalidates the
        // card's model, then lets events run so that the items take up the new values.
        BetaCard::shared().invalidate();
        kit::spin(10);
        Q_UNUSED(w);
    }
};

// zbarimg's reading of a picture; empty when it finds no code. Skips the
// test when zbarimg is not installed.
QString zbar(const QImage& image, const QString& name)
{
    // The caller's name keeps the pictures of different sizes and scales apart; the file is
    // removed again once it has been read.
    const QString file = root() + QLatin1Char('/') + name + QStringLiteral(".png");
    image.save(file);
    // With --raw the output is the decoded text without its type prefix, and -q drops the
    // statistics, so trimming the line end leaves just the address. Whether the program is
    // installed is checked by the calling test, not here.
    const kit::RunResult r = kit::run(QStringLiteral("/usr/bin/zbarimg"), {QStringLiteral("--raw"), QStringLiteral("-q"), file});
    QFile::remove(file);
    return QString::fromUtf8(r.out).trimmed();
}

// The code's square out of a grab, with a margin of the card around it.
QImage codeArea(const QImage& grab, QQuickItem* qr, qreal dpr)
{
    // Item positions are in logical units and the grab is in device pixels, so everything is
    // multiplied by dpr. A side of 132 at scale 2 gives (132 + 24) * 2 = 312 pixels each way.
    const QPointF at = qr->mapToScene(QPointF(0, 0));
    const int margin = 12;
    return grab.copy(QRect(QPoint(qRound((at.x() - margin) * dpr), qRound((at.y() - margin) * dpr)),
                           QSize(qRound((qr->width() + 2 * margin) * dpr), qRound((qr->height() + 2 * margin) * dpr))));
}

// Inside the white square every pixel is black or white: no smoothing.
int greyPixels(const QImage& grab, QQuickItem* qr, qreal dpr)
{
    const QPointF at = qr->mapToScene(QPointF(0, 0));
    // The padding is left out on all four sides, so that only the area of the code's modules is
    // counted.
    const int x0 = qRound((at.x() + QRCode::kPadding) * dpr), y0 = qRound((at.y() + QRCode::kPadding) * dpr);
    const int side = qRound((qr->width() - 2 * QRCode::kPadding) * dpr);
    int grey = 0;
    for (int y = y0; y < y0 + side; ++y)
        for (int x = x0; x < x0 + side; ++x) {
            const QColor c = grab.pixelColor(x, y);
            // Smoothed module edges would have values in between: lightness 128 counts as grey,
            // while 0 and 255 do not. The margins at both ends allow for slight deviations from
            // pure black and white.
            if (c.lightness() > 8 && c.lightness() < 247)
                ++grey;
        }
    return grey;
}

} // namespace

TEST_F(RemoteCardView, EveryStateShowsOnlyLocalisedTextsInsideTheCard)
{
    // Names a folder to save pictures in. When it is unset or empty nothing is saved and the
    // checks are the same.
    const QString shots = qEnvironmentVariable("CORVELLE_VIEW_SHOTS");
    // The marked passes find texts that bypass L, the second of them with longer German texts.
    // Marks and added length change the widths, so the last two passes measure the texts as they
    // really appear. With 13 scenes that makes 52 combinations.
    const struct {
        const char* language;
        bool marking;
        bool pseudo;
    } passes[] = {{"en", true, false}, {"de", true, true}, {"en", false, false}, {"de", false, false}};
    // Throws away what was noted as missing before this point, so that the check at the end speaks
    // for this test alone.
    Localisation::takeMissing();
    for (const auto& pass : passes) {
        // The texts are looked up when the view is made: one view per pass.
        Localisation::load(QLatin1String(pass.language));
        Localisation::setMarking(pass.marking, pass.pseudo);
        CardWindow w;
        ASSERT_TRUE(w.root) << w.errors.toStdString();
        ASSERT_TRUE(w.exposed);
        for (const Scene& scene : scenes()) {
            scene.set();
            settle(w);
            const std::string name = std::string(scene.name) + " " + pass.language + (pass.pseudo ? " pseudo" : "");
            EXPECT_EQ(BetaCard::shared().stateText(), QLatin1String(scene.state)) << name;
            auto* qr = w.find("qrCode");
            ASSERT_NE(qr, nullptr);
            // A side of 0 is the model's way of saying that the state has no code; any other side
            // must be the drawn item's width.
            EXPECT_EQ(shown(qr), BetaCard::shared().qrSide() > 0) << name;
            if (shown(qr)) {
                EXPECT_EQ(qr->width(), BetaCard::shared().qrSide()) << name;
            }
            EXPECT_EQ(w.overflowing(), QStringList()) << name;
            if (pass.marking) {
                EXPECT_EQ(w.unwrappedTexts(), QStringList()) << name;
            }
            // The switch only while the game runs; the report link but on
            // an old system.
            EXPECT_EQ(shown(w.find("headerSwitch")), BetaCard::shared().headerSwitch()) << name;
            EXPECT_EQ(shown(w.find("reportLink")), QLatin1String(scene.state) != QLatin1String("oldSystem")) << name;
            if (!shots.isEmpty())
                w.grab().save(QStringLiteral("%1/card-%2-%3%4.png")
                                  .arg(shots, QLatin1String(scene.name), QLatin1String(pass.language),
                                       pass.pseudo ? QStringLiteral("-pseudo") : pass.marking ? QStringLiteral("-marked") : QString()));
        }
    }
    // Every text the card's model showed in German was in the table.
    EXPECT_EQ(Localisation::takeMissing(), QStringList());
}

TEST_F(RemoteCardView, OutsideTextsShowLiterallyAndAHugeNoteKeepsTheCardInShape)
{
    const QString shots = qEnvironmentVariable("CORVELLE_VIEW_SHOTS");
    for (const QString& language : {QStringLiteral("en"), QStringLiteral("de")}) {
        Localisation::load(language);
        CardWindow w;
        ASSERT_TRUE(w.root) << w.errors.toStdString();
        Settings::shared().setProtectedMode(true);
        // Replaces the address from SetUp with an empty one, for the check of the sign-in sentence
        // further down.
        Engine::shared().setAccountEmail(QString());
        RemoteHelper::shared().preview(true, QStringLiteral("<b>1</b>"), false, false, false);
        settle(w);
        QList<QQuickItem*> steps;
        for (QQuickItem* item : allItems(w.card))
            if (item->objectName() == QLatin1String("stepText") && shown(item))
                steps << item;
        ASSERT_EQ(steps.size(), 3);
        // The order in the visual tree need not be the order on screen, and the checks below go by
        // position: steps[1] is the sign-in step and steps[2] the one with the number.
        std::sort(steps.begin(), steps.end(), [](QQuickItem* a, QQuickItem* b) {
            return a->mapToScene(QPointF()).y() < b->mapToScene(QPointF()).y();
        });
        // The number as its eight characters: as wide as the same text drawn
        // plain, never bold.
        QQmlComponent plainText(Views::engine());
        plainText.setData("import QtQuick\nimport Corvelle\nimport Corvelle.Models\nText { textFormat: Text.PlainText; "
                          "font: Theme.systemFont(12, Font.DemiBold) }",
                          QUrl(QStringLiteral("qrc:/Corvelle/Views/PlainHarness.qml")));
        std::unique_ptr<QQuickItem> literal(qobject_cast<QQuickItem*>(plainText.create()));
        ASSERT_TRUE(literal) << plainText.errorString().toStdString();
        // Made by the same L call, so the comparison text is in the language of the pass.
        literal->setProperty("text", L(QStringLiteral("Enter this Mac's number there: %@"), {QStringLiteral("<b>1</b>")}));
        // The plain text has no padding, so the step's is taken off. Read as markup, "<b>1</b>"
        // would lose seven of its eight characters and the step would come out far narrower than
        // the one unit allowed.
        EXPECT_NEAR(steps[2]->implicitWidth() - steps[2]->property("leftPadding").toReal() -
                        steps[2]->property("rightPadding").toReal(),
                    literal->implicitWidth(), 1.0);
        EXPECT_TRUE(steps[2]->property("strong").toBool());
        // An empty address: the sentence goes on without one.
        const QString signIn = steps[1]->property("text").toString();
        // An empty argument must leave neither a placeholder word nor the two spaces that stood
        // around the address.
        EXPECT_FALSE(signIn.contains(QStringLiteral("(null)")));
        EXPECT_FALSE(signIn.contains(QStringLiteral("  "))) << signIn.toStdString();
        if (!shots.isEmpty())
            w.grab().save(QStringLiteral("%1/card-markup-number-%2.png").arg(shots, language));

        // A note of 10,000 characters: cut, orange, inside the card.
        RemoteHelper::shared().preview(false, std::nullopt, false, true, false);
        // The replacement swaps seven characters for seven, so the length stays 10,000: 1428 times
        // "note x " is 9996, and four x remain. The spaces give the text places to wrap.
        RemoteHelper::shared().previewNote(
            QString(10000, QLatin1Char('x')).replace(QStringLiteral("xxxxxxx"), QStringLiteral("note x ")));
        settle(w);
        ASSERT_EQ(BetaCard::shared().stateText(), QStringLiteral("problem"));
        auto* callout = w.find("callout");
        ASSERT_TRUE(callout && shown(callout));
        EXPECT_TRUE(callout->property("outsideText").toBool());
        EXPECT_EQ(callout->property("textFormat").toInt(), 0);   // Text.PlainText
        EXPECT_LE(callout->property("lineCount").toInt(), 8);
        EXPECT_LT(w.card->height(), 400);
        EXPECT_EQ(w.overflowing(), QStringList());
        if (!shots.isEmpty())
            w.grab().save(QStringLiteral("%1/card-long-note-%2.png").arg(shots, language));
    }
}

TEST_F(RemoteCardView, TheCardsControlsReachTheirOperations)
{
    CardWindow w;
    ASSERT_TRUE(w.root) << w.errors.toStdString();
    Settings& s = Settings::shared();
    // Clicks the middle of the item through the window, so the event takes the same path as a
    // user's click. It gives false for a missing or hidden item, which the callers assert, so a
    // click on nothing cannot pass unnoticed.
    const auto click = [&](const char* name) {
        QQuickItem* item = w.find(name);
        if (!item || !shown(item))
            return false;
        const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
        QTest::mouseClick(w.window.get(), Qt::LeftButton, {}, centre.toPoint());
        kit::spin(10);
        return true;
    };

    // The keep-it-on question: "No, thanks".
    s.setProtectedMode(false);
    // The question needs both: protected mode off and the note that Remote Play went off with a
    // game. The answer clears that note and records that the question was asked.
    s.setRemoteOffWithGame(true);
    settle(w);
    ASSERT_TRUE(click("noThanksButton"));
    EXPECT_TRUE(s.askedKeepRemoteOn());
    EXPECT_FALSE(s.remoteOffWithGame());

    // Starting: the mode rows.
    s.setProtectedMode(true);
    RemoteHelper::shared().preview(false, std::nullopt, false, false, false);
    settle(w);
    ASSERT_TRUE(click("alwaysModeRow"));
    EXPECT_TRUE(s.keepRemoteOn());
    EXPECT_TRUE(s.remoteModeChosen());

    // Screen access: "Turn off".
    RemoteHelper::shared().preview(false, std::nullopt, true, false, false);
    settle(w);
    ASSERT_TRUE(click("turnOffLink"));
    EXPECT_FALSE(s.protectedMode());

    // While a protected game runs: the switch in the title row.
    s.setProtectedMode(true);
    Engine::shared().setPhase(Phase::Kind::running);
    Sandbox::setActive(true);
    RemoteHelper::shared().preview(true, std::nullopt, false, true, true);
    // There is no settle here, so nothing invalidates the card by hand: the switch has to appear
    // through the changes the models announce themselves.
    ASSERT_TRUE(kit::waitForEvents([&] { return shown(w.find("headerSwitch")); }));
    ASSERT_TRUE(click("headerSwitch"));
    EXPECT_FALSE(s.protectedMode());

    // The page link opens the page.
    s.setProtectedMode(true);
    RemoteHelper::shared().preview(false, std::nullopt, false, false, false);
    Engine::shared().setPhase(Phase::Kind::ready);
    settle(w);
    // Removed first, so that an address found in the log below can only come from this link.
    QFile::remove(root() + QStringLiteral("/desktop.log"));
    auto* link = w.find("pageLink");
    ASSERT_TRUE(link && shown(link));
    // The signal is sent directly with the address as its argument. This tests what the card does
    // with an activated link, not whether a click hits the link's words.
    QMetaObject::invokeMethod(link, "linkActivated", Q_ARG(QString, QStringLiteral("https://remote.example.test")));
    EXPECT_TRUE(readText(root() + QStringLiteral("/desktop.log")).contains(QStringLiteral("https://remote.example.test")));

    // "Report a problem": the support form for Remote Play, on the card's sheet.
    ASSERT_TRUE(click("reportLink"));
    EXPECT_TRUE(SupportSender::shared().shownFromRemote());
    auto* sheet = w.find<Sheet>("supportSheet");
    ASSERT_NE(sheet, nullptr);
    EXPECT_TRUE(sheet->shown());
    EXPECT_TRUE(sheet->source().toString().endsWith(QStringLiteral("SupportReportView.qml")));
    // The sheet follows this flag, so clearing it must close the sheet without any call on the
    // sheet itself.
    SupportSender::shared().setShownFromRemote(false);
    EXPECT_FALSE(sheet->shown());
}

TEST_F(RemoteCardView, TheCodeReadsBackAsThePageAddressAndIsMadeOncePerSize)
{
    if (!QFileInfo::exists(QStringLiteral("/usr/bin/zbarimg")))
        GTEST_SKIP() << "no zbarimg (Debian's zbar-tools) to read the code back";
    // The test covers both scales in two processes: the outer one starts a child at scale 2 and
    // then goes through the same checks itself at scale 1.
    const bool inner = qEnvironmentVariableIsSet(kScaleInner);
    if (!inner) {
        // Scale 2: this test again in a program of its own at twice the size.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QLatin1String(kScaleInner), QStringLiteral("1"));
        // Qt reads the scale factor when the application starts, so it cannot be changed within
        // the running program.
        env.insert(QStringLiteral("QT_SCALE_FACTOR"), QStringLiteral("2"));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        const kit::RunResult r = kit::run(QCoreApplication::applicationFilePath(),
                                          {QStringLiteral("--gtest_filter=RemoteCardView.TheCodeReadsBackAsThePageAddressAndIsMadeOncePerSize")},
                                          env);
        EXPECT_EQ(r.exitCode, 0) << r.out.toStdString() << r.err.toStdString();
        // The exit code is not enough. A filter that matches nothing also ends with 0, so if the
        // test is renamed without changing the filter above, only this line notices that no test
        // ran.
        EXPECT_TRUE(r.out.contains("[  PASSED  ] 1 test")) << r.out.toStdString();
    }
    CardWindow w;
    ASSERT_TRUE(w.root) << w.errors.toStdString();
    const qreal dpr = w.window->effectiveDevicePixelRatio();
    EXPECT_EQ(dpr, inner ? 2.0 : 1.0);
    const QString page = QStringLiteral("https://") + QLatin1String(kHost);
    Settings::shared().setProtectedMode(true);
    // The first case is the set-up state with its large code, the second is "starting" with the
    // small one. Together they have both sides drawn before the pictures are counted below.
    const struct {
        bool running, approved;
        int side;
    } cases[] = {{true, false, 132}, {false, false, 96}};
    for (const auto& c : cases) {
        RemoteHelper::shared().preview(c.running, std::nullopt, false, c.approved, false);
        settle(w);
        auto* qr = w.find("qrCode");
        ASSERT_TRUE(qr && shown(qr));
        ASSERT_EQ(qr->width(), c.side);
        const QImage grab = w.grab();
        EXPECT_EQ(zbar(codeArea(grab, qr, dpr), QStringLiteral("qr-%1-%2").arg(c.side).arg(dpr)), page) << c.side << " at " << dpr;
        EXPECT_EQ(greyPixels(grab, qr, dpr), 0) << c.side << " at " << dpr;
        const QString shots = qEnvironmentVariable("CORVELLE_VIEW_SHOTS");
        if (!shots.isEmpty())
            codeArea(grab, qr, dpr).save(QStringLiteral("%1/qr-%2-scale%3.png").arg(shots).arg(c.side).arg(dpr));
    }

    // Once per address and size: other states and repaints at a side seen
    // before make no new picture.
    const int made = QRCode::picturesMade();
    for (int i = 0; i < 3; ++i) {
        RemoteHelper::shared().preview(false, std::nullopt, true, false, false);   // needs access: 132
        settle(w);
        w.grab();
        RemoteHelper::shared().preview(false, std::nullopt, false, false, false);  // starting: 96
        settle(w);
        w.grab();
    }
    EXPECT_EQ(QRCode::picturesMade(), made);
}

TEST_F(RemoteCardView, NoHostNoCodeNoLinkAndATextTooLongForACodeDrawsNothing)
{
    // Has to come before the CardWindow is made, because SetUp has written a host.
    writeInfo(QString());
    CardWindow w;
    ASSERT_TRUE(w.root) << w.errors.toStdString();
    Settings::shared().setProtectedMode(true);
    RemoteHelper::shared().preview(false, std::nullopt, false, false, false);
    settle(w);
    ASSERT_EQ(BetaCard::shared().stateText(), QStringLiteral("starting"));
    EXPECT_FALSE(shown(w.find("qrCode")));
    auto* link = w.find("pageLink");
    ASSERT_NE(link, nullptr);
    // The text item stays on the card; only the anchor in its text is gone.
    EXPECT_FALSE(link->property("text").toString().contains(QStringLiteral("<a")));

    // A code of more than a QR code holds: nothing drawn, not even the
    // white square.
    QQmlComponent component(Views::engine());
    component.setData("import QtQuick\nimport Corvelle\nimport Corvelle.Models\n"
                      "Rectangle { width: 200; height: 200; color: Theme.bg\n"
                      "  QRCode { objectName: \"code\"; x: 20; y: 20; width: 132; height: 132 } }",
                      QUrl(QStringLiteral("qrc:/Corvelle/Views/QRHarness.qml")));
    std::unique_ptr<QQuickItem> host(qobject_cast<QQuickItem*>(component.create()));
    ASSERT_TRUE(host) << component.errorString().toStdString();
    QQuickWindow window;
    window.setColor(Theme::bg());
    window.resize(200, 200);
    host->setParentItem(window.contentItem());
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    auto* code = host->findChild<QQuickItem*>(QStringLiteral("code"));
    // The largest QR code holds 2953 bytes, and lower-case letters need byte mode, so 5000 of them
    // cannot fit at any error correction level.
    code->setProperty("text", QString(5000, QLatin1Char('a')));
    EXPECT_FALSE(code->property("encoded").toBool());
    kit::spin(10);
    QImage img = window.grabWindow();
    // The item covers 20 to 152 both ways, so (86, 86) is its centre and (24, 24) lies just inside
    // its corner. Both must still show the background. Comparing names looks at the colour values
    // alone.
    EXPECT_EQ(img.pixelColor(86, 86).name(), Theme::bg().name());
    EXPECT_EQ(img.pixelColor(24, 24).name(), Theme::bg().name());
    // The same item with a text it can encode: the white square.
    code->setProperty("text", QStringLiteral("https://example.org"));
    EXPECT_TRUE(code->property("encoded").toBool());
    kit::spin(10);
    img = window.grabWindow();
    // Three pixels inside the left edge, halfway down: this falls in the white border around the
    // modules, so the result does not depend on the encoded text.
    EXPECT_EQ(img.pixelColor(23, 86), QColor(Qt::white));
    // The item goes while its window still exists. The window is declared later and would
    // otherwise be destroyed first.
    host.reset();
}

TEST_F(RemoteCardView, TheIntroIs460WideInEveryLanguageAndItsButtonsAnswer)
{
    const QString shots = qEnvironmentVariable("CORVELLE_VIEW_SHOTS");
    const struct {
        const char* language;
        bool pseudo;
    } passes[] = {{"en", false}, {"de", false}, {"de", true}};
    for (const auto& pass : passes) {
        Localisation::load(QLatin1String(pass.language));
        Localisation::setMarking(pass.pseudo, pass.pseudo);
        // A new view for each pass, since the texts are looked up when the view is made and would
        // not follow a change of language.
        QQuickView view(Views::engine(), nullptr);
        view.setResizeMode(QQuickView::SizeViewToRootObject);
        view.setSource(QUrl(QStringLiteral("qrc:/Corvelle/Views/Remote/ScreenAccessIntro.qml")));
        ASSERT_EQ(view.status(), QQuickView::Ready) << view.errors().value(0).toString().toStdString();
        QQuickItem* intro = view.rootObject();
        // The view takes its size from the root object, so giving the root its implicit size sizes
        // the window too.
        intro->setSize(QSizeF(intro->implicitWidth(), intro->implicitHeight()));
        view.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
        EXPECT_EQ(intro->implicitWidth(), 460) << pass.language;
        for (QQuickItem* item : allItems(intro)) {
            if (!shown(item) || item->width() <= 0)
                continue;
            const QPointF at = item->mapToItem(intro, QPointF(0, 0));
            EXPECT_LE(at.x() + item->width(), 460.5) << pass.language << " " << item->metaObject()->className();
            if (item->inherits("QQuickText") && pass.pseudo && !item->property("outsideText").toBool() &&
                !item->property("symbol").toBool()) {
                EXPECT_TRUE(item->property("text").toString().startsWith(Localisation::kMark))
                    << item->property("text").toString().toStdString();
            }
        }
        kit::spin(10);
        if (!shots.isEmpty() && !pass.pseudo)
            view.grabWindow().save(QStringLiteral("%1/intro-%2.png").arg(shots, QLatin1String(pass.language)));

        // The buttons.
        Settings::shared().setProtectedMode(true);
        // Each button clears this flag, so it is set again, together with protected mode, before
        // the next one is tried.
        RemoteHelper::shared().setShowAccessIntro(true);
        // Sends the button's signal directly. "Not now" must switch protected mode off, while
        // "Continue" leaves it on and stores that access was asked for; both close the intro.
        QMetaObject::invokeMethod(intro->findChild<QQuickItem*>(QStringLiteral("notNowButton")), "clicked");
        EXPECT_FALSE(Settings::shared().protectedMode());
        EXPECT_FALSE(RemoteHelper::shared().showAccessIntro());
        Settings::shared().setProtectedMode(true);
        RemoteHelper::shared().setShowAccessIntro(true);
        QMetaObject::invokeMethod(intro->findChild<QQuickItem*>(QStringLiteral("continueButton")), "clicked");
        EXPECT_TRUE(Settings::shared().protectedMode());
        EXPECT_FALSE(RemoteHelper::shared().showAccessIntro());
        EXPECT_TRUE(userDefaults().value(QStringLiteral("screenAccessAsked")).toBool());
    }
}

// ---- under Xvfb: the sheet over the launcher window ----


TEST_F(RemoteCardView, UnderX11EscapeReturnAndTheWindowManagersCloseAnswerTheIntro)
{
    APPTEST_UNDER_X11(kX11Inner);
    // The launcher window's declaration of the intro.
    apptest::SheetHost launcher = apptest::hostSheet(
        "Sheet { objectName: \"intro\"; shown: RemoteHelper.showAccessIntro; source: \"Remote/ScreenAccessIntro.qml\";\n"
        "        onDismissed: RemoteHelper.declineAccess() }",
        QStringLiteral("intro"));
    ASSERT_NE(launcher.sheet, nullptr) << launcher.error;
    Sheet* sheet = launcher.sheet;

    // Opens the intro the way the launcher does, by the helper's flag, to which the sheet's shown
    // is bound. The window is fetched from the sheet each time because it is gone between
    // openings. It must be active as well as exposed, or key presses might not reach the intro.
    const auto openIntro = [&] {
        Settings::shared().setProtectedMode(true);
        RemoteHelper::shared().setShowAccessIntro(true);
        return kit::waitForEvents([&] { return sheet->sheetWindow() && sheet->sheetWindow()->isExposed(); }) &&
               QTest::qWaitForWindowActive(sheet->sheetWindow());
    };

    // Escape: not now, the switch goes off.
    ASSERT_TRUE(openIntro());
    EXPECT_EQ(sheet->sheetWindow()->width(), 460);
    QTest::keyClick(sheet->sheetWindow(), Qt::Key_Escape);
    ASSERT_TRUE(kit::waitForEvents([&] { return !Settings::shared().protectedMode(); }));
    EXPECT_FALSE(RemoteHelper::shared().showAccessIntro());
    // Wait until the old window is gone: otherwise the next openIntro could find it still exposed
    // and send its keys to a window that is closing.
    ASSERT_TRUE(kit::waitForEvents([&] { return sheet->sheetWindow() == nullptr; }));

    // Return: continue, the switch stays on.
    ASSERT_TRUE(openIntro());
    QTest::keyClick(sheet->sheetWindow(), Qt::Key_Return);
    // Waits for the flag here, not for protected mode, because continuing leaves protected mode as
    // it was and there would be no change to wait for.
    ASSERT_TRUE(kit::waitForEvents([&] { return !RemoteHelper::shared().showAccessIntro(); }));
    EXPECT_TRUE(Settings::shared().protectedMode());
    EXPECT_TRUE(userDefaults().value(QStringLiteral("screenAccessAsked")).toBool());
    ASSERT_TRUE(kit::waitForEvents([&] { return sheet->sheetWindow() == nullptr; }));

    // The window manager's close: as "Not now".
    ASSERT_TRUE(openIntro());
    // Asks the window to close by its X11 id, as a window manager does, so the request arrives
    // from the X server and not through a call on the sheet.
    sendDelete(sheet->sheetWindow()->winId());
    ASSERT_TRUE(kit::waitForEvents([&] { return !Settings::shared().protectedMode(); }));
    EXPECT_FALSE(RemoteHelper::shared().showAccessIntro());
    launcher.host.reset();
}
