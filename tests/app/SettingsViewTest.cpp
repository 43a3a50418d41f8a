// The settings window and what hangs off it: the preferences' rows and their
// conditions, the engine picker, the Help panel's Repair, the developer panel
// behind ".dev-tools", the support form in each of its states against a
// loopback web service, and the review sheet's pages, stars, focus and keys.
// The rules are tables in C++ (checked as tables here); the views are
// checked for following them, for passing every text through L and for
// texts 40 % longer still fitting. Under Xvfb: the fixed window size, the
// sheets over their windows and the window manager's close.

#include "tests/app/AppFixture.h"
#include "tests/app/WindowManager.h"

#include "Analytics.h"
#include "Brand.h"
#include "Engine/Engine.h"
#include "Localisation.h"
#include "RemoteBeta/RemoteHelper.h"
#include "Settings.h"
#include "Updates/ReviewPrompt.h"
#include "Updates/SupportSender.h"
#include "Updates/Updater.h"
#include "Views/Launcher/ReviewSheet.h"
#include "Views/Settings/SettingsRows.h"
#include "Views/Settings/SettingsWindow.h"
#include "Views/Settings/SupportForm.h"
#include "Views/Style/Fonts.h"
#include "Views/Style/Sheet.h"
#include "Views/ViewModels.h"
#include "tests/kit/BundleCopy.h"
#include "tests/kit/Coro.h"
#include "tests/kit/HttpTestServer.h"
#include "tests/kit/Kit.h"
#include "tests/kit/PidNamespace.h"
#include "tests/kit/ScopedEnv.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickView>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QClipboard>
#include <QSet>
#include <QTest>
#include <QtMath>

#include <xcb/xcb.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>

using namespace apptest;

namespace {

// Checks the rules first as plain functions and then the QML views that follow them. The view
// tests act on process-wide objects such as Engine, Settings, SupportSender and ReviewPrompt, find
// items by objectName and read their properties back. Because those objects outlive a test, the
// fixture resets them around each one, and a test that needs a second set of views resets them
// itself before making new ones. Views come either from the real settings window or from Harness,
// which puts a piece of QML in a window of its own. Signals are invoked directly where only the
// handler matters, while real key and mouse events are used for focus, hover and hit testing.
const QString kOpen = QStringLiteral("⟦");
// Marks the child process that the Apple silicon test starts from this same binary. Without the
// mark the child would take the outer branch too and start another child, without end.
constexpr char kInnerArm[] = "CORVELLE_SETTINGS_ARM_INNER";
constexpr char kInnerX11[] = "CORVELLE_SETTINGS_X11_INNER";

// Walks from the item up to the top of its tree. The walk is needed for opacity: isVisible already
// takes the parents into account, but opacity gives the item's own value, so a text with opacity 1
// inside a panel with opacity 0 is found hidden only at the panel. Pass an item that was really
// found, since for null the loop does not run and the result is true.
bool shown(const QQuickItem* item)
{
    for (; item; item = item->parentItem()) {
        if (!item->isVisible() || item->opacity() == 0)
            return false;
    }
    return true;
}

// By object name, through the item tree too (a Repeater's items are not
// QObject children of anything in the view).
template <typename T = QQuickItem>
T* findIn(QQuickItem* root, const QString& name)
{
    // Null is accepted so that a lookup can be chained on a root that may not be there.
    if (!root)
        return nullptr;
    // A root with the right name ends the search even when it is of another type; the cast then
    // gives null.
    if (root->objectName() == name)
        return qobject_cast<T*>(root);
    // The QObject tree is searched first, at any depth. Only when that finds nothing does the
    // search go down through childItems, repeating both steps at each child, so the first match in
    // depth-first order wins. Names should be unique within a view for the result to be definite.
    if (T* found = root->findChild<T*>(name))
        return found;
    for (QQuickItem* child : root->childItems())
        if (T* found = findIn<T>(child, name))
            return found;
    return nullptr;
}

// Presses a control the way its own click would.
void press(QQuickItem* item)
{
    // A failed ASSERT leaves only this helper. The failure is recorded, but the calling test goes
    // on with its next line.
    ASSERT_NE(item, nullptr);
    ASSERT_TRUE(item->isEnabled()) << item->objectName().toStdString();
    // This emits the signal, so the handlers in QML run before the call returns, but no pointer
    // event is made. Whether the control can be hit with the mouse is not covered by it.
    QMetaObject::invokeMethod(item, "clicked");
}

// The texts shown that did not pass through L (marking on).
QStringList unwrappedTexts(QQuickItem* root)
{
    QStringList out;
    for (QQuickItem* item : root->findChildren<QQuickItem*>()) {
        // Texts marked "outsideText" or "symbol" are excused from the lookup. An item without
        // these properties returns an invalid QVariant, which reads as false, so a plain text is
        // checked by default.
        if (!item->inherits("QQuickText") || !shown(item) || item->property("outsideText").toBool() ||
            item->property("symbol").toBool())
            continue;
        // A text of a control (a button's label) belongs to the control; the
        // control's own text is what the view set.
        const QString text = item->property("text").toString();
        // With marking on, a text that came through L begins with the opening bracket in kOpen.
        // Whatever is shown without it was set around the lookup and is returned by its content,
        // which makes the failure message name the culprit.
        if (!text.isEmpty() && !text.startsWith(kOpen))
            out << text;
    }
    return out;
}

// Texts cut or running out of the root's width or height.
QStringList overflowingTexts(QQuickItem* root, qreal width, qreal height)
{
    QStringList out;
    for (QQuickItem* item : root->findChildren<QQuickItem*>()) {
        if (!item->inherits("QQuickText") || !shown(item) || item->property("symbol").toBool())
            continue;
        const QString text = item->property("text").toString();
        if (text.isEmpty())
            continue;
        // The text's box is mapped to the root's coordinates, so a text deep inside nested columns
        // is measured against the edges of the whole view and not against its parent.
        const QRectF r = item->mapRectToItem(root, QRectF(0, 0, item->width(), item->height()));
        // A text is reported when it was elided, when its painted width is larger than its own
        // item, or when its box leaves the root at the left, right or bottom. The half pixel
        // allows for fractional layout: with a width of 460 a right edge at 460.4 passes and one
        // at 460.6 is reported.
        if (item->property("truncated").toBool() || item->property("contentWidth").toReal() > item->width() + 0.5 ||
            r.left() < -0.5 || r.right() > width + 0.5 || r.bottom() > height + 0.5)
            out << text;
    }
    return out;
}

// The names of the shown rows of the preferences, top to bottom.
QStringList shownRows(QQuickItem* root)
{
    // Each row is kept with its vertical position in the root, because the order of findChildren
    // is the order of the object tree and need not be the order on screen. Sorting the pairs goes
    // by position, and by name where two positions are equal. The first four characters are the
    // prefix, so "row_sound" becomes "sound", the name the table uses.
    QList<QPair<qreal, QString>> rows;
    for (QQuickItem* item : root->findChildren<QQuickItem*>()) {
        if (item->objectName().startsWith(QLatin1String("row_")) && shown(item))
            rows.append({item->mapToItem(root, QPointF(0, 0)).y(), item->objectName().mid(4)});
    }
    std::sort(rows.begin(), rows.end());
    QStringList out;
    for (const auto& r : rows)
        out << r.second;
    return out;
}

QList<QJsonObject> queuedEvents(const QString& name)
{
    Analytics::shared();
    QList<QJsonObject> out;
    // The events are read from the queue's file, so an event counts only once it has been written
    // there. Their order in the file is kept, which lets a test compare the first and second
    // event. If the content is not a JSON array the document's array is empty, and so is the
    // result.
    const QJsonDocument doc = QJsonDocument::fromJson(kit::readFile(support() + QStringLiteral("/analytics-queue.json")));
    for (const auto& v : doc.array())
        if (v.toObject().value(QStringLiteral("name")).toString() == name)
            out << v.toObject();
    return out;
}

// The test bundle's property list, which service() changes. The fixture therefore keeps its bytes
// in SetUp and writes them back in TearDown.
QString plist()
{
    return root() + QStringLiteral("/Test.app/Contents/Info.plist");
}

// A QML item made from source, in a window of its own (the review sheet and
// the support form outside their hosts' sheets).
class Harness {
public:
    Harness(const QByteArray& qml, QSize size)
    {
        QQmlComponent component(Views::engine());
        component.setData("import QtQuick\nimport Corvelle\nimport Corvelle.Models\n" + qml,
                          QUrl(QStringLiteral("qrc:/Corvelle/Views/SettingsHarness.qml")));
        root.reset(qobject_cast<QQuickItem*>(component.create()));
        // When the QML does not load, the reason is kept in errors and no window is made. A test
        // must therefore assert root before it uses view() or window.
        if (!root) {
            errors = component.errorString();
            return;
        }
        window = std::make_unique<QQuickWindow>();
        window->setColor(QColor::fromRgbF(0.08f, 0.07f, 0.10f));
        Fonts::applyPalette(window.get());
        window->resize(size);
        // A created component has no visual parent, so without this the item would never be drawn
        // or get events. It sets the parent in the scene only; the unique_ptr still owns the item.
        root->setParentItem(window->contentItem());
        window->show();
        window->requestActivate();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    }
    // The item goes before the window that shows it. Left to the members' own order, the window,
    // declared later, would be destroyed first, under an item still in its scene. A Harness is a
    // local of the test body, so it is gone before TearDown resets the views.
    ~Harness()
    {
        root.reset();
        window.reset();
    }
    // Looks below the wrapper item, the wrapper included, and returns null when nothing has the
    // name.
    QQuickItem* find(const QString& name) const { return findIn(root.get(), name); }
    // The view's own root (the first child of the wrapper).
    QQuickItem* view() const { return root->childItems().value(0); }

    // Owns the wrapper item, although the item is also a child in the window's scene.
    std::unique_ptr<QQuickItem> root;
    std::unique_ptr<QQuickWindow> window;
    // Empty unless the QML failed to give an item.
    QString errors;
};

// Gives each view test a fresh start with known fonts, texts and tools, and puts back what the
// test may have changed. There is no web service unless the test calls service(), and several
// tests rely on that to make sending fail at once.
class SettingsViews : public ::testing::Test {
protected:
    // The renderer has to be chosen before the first window of the process exists, which is why it
    // is done once for the suite and not in SetUp. Software rendering also lets windows be grabbed
    // as pictures without a GPU.
    static void SetUpTestSuite() { QQuickWindow::setGraphicsApi(QSGRendererInterface::Software); }
    void SetUp() override
    {
        // Taken before service() can write a service URL or a support address into the file.
        m_plainPlist = kit::readFile(plist());
        SupportSender::resetForTests();
        freshStart();
        // Reports are made in a temporary folder of the test's own, with
        // Debian's zip and a df that answers at once.
        m_temp = root() + QStringLiteral("/tmp");
        QDir(m_temp).removeRecursively();
        QDir().mkpath(m_temp);
        m_tmpdir = std::make_unique<kit::ScopedEnv>("TMPDIR", QFile::encodeName(m_temp));
        // QFile::link does not replace an existing file, so whatever stands under this name must
        // go first for the link to be made.
        QFile::remove(tools().path() + QStringLiteral("/zip"));
        QFile::link(QStringLiteral("/usr/bin/zip"), tools().path() + QStringLiteral("/zip"));
        tools().add(QStringLiteral("df"));
        tools().script(QStringLiteral("df"), QStringLiteral("out Filesystem Size Used Avail Use% Mounted on\nout /dev/vda1 98G 41G 52G 45% /\n"));
        // The marker's answer is remembered from its first look, so it has to be forgotten here
        // for a test to decide by itself whether the marker is there.
        DevToolsMarker::resetForTests();
        Fonts::useFolder(kit::bundleDir() + QStringLiteral("/Contents/Resources/fonts"));
        // The icon the review sheet shows, and the German table.
        const QString resources = root() + QStringLiteral("/Test.app/Contents/Resources");
        QFile::copy(kit::bundleDir() + QStringLiteral("/Contents/Resources/AppIcon.png"), resources + QStringLiteral("/AppIcon.png"));
        QDir().mkpath(resources + QStringLiteral("/de.lproj"));
        // QFile::copy does not overwrite. Removing the old table first makes sure that the
        // bundle's present one is used. The icon above needs no such step: if an earlier test has
        // already copied it, the copy fails and the file that is there serves.
        QFile::remove(resources + QStringLiteral("/de.lproj/Localizable.strings"));
        QFile::copy(kit::bundleDir() + QStringLiteral("/Contents/Resources/de.lproj/Localizable.strings"),
                    resources + QStringLiteral("/de.lproj/Localizable.strings"));
        Localisation::load(QStringLiteral("en"));
    }
    // The views go before the sender and the engine whose state they show, so that nothing is
    // drawn from objects being reset. The server is dropped after the sender that talks to it. The
    // plain property list is written before Brand is reset, so that the next reading of Brand
    // finds the plain values. TMPDIR is given back before its folder is removed.
    void TearDown() override
    {
        Localisation::setMarking(false);
        Localisation::load(QStringLiteral("en"));
        Views::resetForTests();
        SupportSender::resetForTests();
        Engine::resetForTests();
        m_service.reset();
        kit::writeFile(plist(), m_plainPlist);
        Brand::resetForTests();
        m_tmpdir.reset();
        QDir(m_temp).removeRecursively();
    }

    // The web service: a loopback server behind "MTGOServiceURL".
    kit::HttpTestServer& service()
    {
        // The server is made on the first call and shared by later calls in the same test. Its URL
        // is known only once it runs, so it is written into the property list then, and Brand is
        // reset after the writing so that it reads the new values. Call this before anything that
        // needs the service's address.
        if (!m_service) {
            m_service = std::make_unique<kit::HttpTestServer>();
            kit::setInfoString(plist(), QStringLiteral("MTGOServiceURL"), m_service->url());
            kit::setInfoString(plist(), QStringLiteral("MTGOSupportEmail"), QStringLiteral("help@corvelle.test"));
            Brand::resetForTests();
        }
        return *m_service;
    }

    // Shows the one settings window and waits until it is on screen. The window belongs to
    // SettingsWindow, so callers must not delete it, and they check the result for null before
    // using it.
    QQuickView* openSettings()
    {
        SettingsWindow::shared().show();
        QQuickView* w = SettingsWindow::shared().window();
        if (w) {
            EXPECT_TRUE(QTest::qWaitForWindowExposed(w));
        }
        return w;
    }

    std::unique_ptr<kit::HttpTestServer> m_service;
    // The property list's bytes from before the test, written back in TearDown.
    QByteArray m_plainPlist;
    QString m_temp;
    // Holds TMPDIR on the test's folder for as long as the object lives; resetting it ends the
    // change.
    std::unique_ptr<kit::ScopedEnv> m_tmpdir;
};

} // namespace

// ---- the rules as tables ----

namespace {
// The rules return texts as well as names, so English has to be loaded for the comparisons with
// literals. Nothing else is set up, as these tests make no window.
class SettingsRules : public ::testing::Test {
protected:
    void SetUp() override { Localisation::load(QStringLiteral("en")); }
};
} // namespace

TEST_F(SettingsRules, RowsFollowTheHostAndTheEngineInEffect)
{
    // The 18 rows that do not depend on the host or the engine, in the order shown. They are the
    // same in each case below, so a row added to the table has to be added here at its place.
    const QStringList tail{QStringLiteral("divider1"),
                           QStringLiteral("playTime"),
                           QStringLiteral("sound"),
                           QStringLiteral("cmdAsCtrl"),
                           QStringLiteral("autoConfirmInstall"),
                           QStringLiteral("autoRestartOnFreeze"),
                           QStringLiteral("keepAwake"),
                           QStringLiteral("rememberWindow"),
                           QStringLiteral("longSessionWarning"),
                           QStringLiteral("lowMemoryWarning"),
                           QStringLiteral("shareUsage"),
                           QStringLiteral("showLauncher"),
                           QStringLiteral("quitWithGame"),
                           QStringLiteral("keepRemoteOn"),
                           QStringLiteral("divider2"),
                           QStringLiteral("allowClientFileFixes"),
                           QStringLiteral("fixesNote"),
                           QStringLiteral("applyNote")};
    const QStringList head{QStringLiteral("display"), QStringLiteral("displayDetail")};
    // Only the middle of the list varies. On Apple silicon with the arm64 engine it is the engine
    // row and the fixed renderer, which makes 2 + 2 + 18 = 22 rows. On an Intel host it is the
    // picker alone, which makes 21.
    const struct {
        settingsrows::Inputs in;
        QStringList middle;
    } cases[] = {
        // An Intel machine has only the x86_64 engine: no engine row, the picker.
        {{false, WineEngine::rosetta}, {QStringLiteral("renderPicker")}},
        {{true, WineEngine::arm64}, {QStringLiteral("engine"), QStringLiteral("renderFixed")}},
        {{true, WineEngine::rosetta}, {QStringLiteral("engine"), QStringLiteral("renderPicker")}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(settingsrows::rows(c.in), head + c.middle + tail) << c.in.appleSilicon;

    EXPECT_TRUE(settingsrows::fixesNoteText(WineEngine::rosetta).endsWith(QStringLiteral("On the Intel engine, sound needs this.")));
    EXPECT_TRUE(settingsrows::fixesNoteText(WineEngine::arm64).endsWith(QStringLiteral("Not needed on Apple Silicon.")));
    EXPECT_TRUE(settingsrows::installNoteText(WineEngine::rosetta).contains(QStringLiteral("about 230 MB")));
    EXPECT_TRUE(settingsrows::installNoteText(WineEngine::arm64).contains(QStringLiteral("takes a few minutes")));

    // The order matters beyond this test, since the picker works by index: index 0 is the software
    // renderer and index 2 is Vulkan, and the view test activates index 2 on that ground. Values
    // are the raw strings that are stored, titles the texts shown.
    const QVariantList items = settingsrows::renderItems();
    ASSERT_EQ(items.size(), 3);
    const QStringList titles{QStringLiteral("Software (CPU) (recommended)"), QStringLiteral("OpenGL (GPU, experimental)"),
                             QStringLiteral("Vulkan → Metal (GPU, experimental)")};
    const QStringList values{QStringLiteral("software"), QStringLiteral("gl"), QStringLiteral("vulkan")};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(items[i].toMap().value(QStringLiteral("title")).toString(), titles[i]);
        EXPECT_EQ(items[i].toMap().value(QStringLiteral("value")).toString(), values[i]);
    }
}

TEST_F(SettingsRules, ThePhaseDecidesThePickerItsNoteAndRepair)
{
    using K = Phase::Kind;
    using N = settingsrows::EngineNote;
    // The picker is off while installing, launching or running. Launching and running bring the
    // restart note, and the two phases that lack something bring the install note. Repair needs
    // exactly ready: a failed phase leaves the picker usable but offers no repair. The phases are
    // passed in as values, so no engine has to reach them.
    const struct {
        Phase phase;
        bool pickerEnabled;
        N note;
        bool repair;
    } cases[] = {
        {K::checking, true, N::none, false},      {K::needsRosetta, true, N::install, false},
        {K::needsInstall, true, N::install, false}, {K::installing, false, N::none, false},
        {K::ready, true, N::none, true},          {K::launching, false, N::restart, false},
        {K::running, false, N::restart, false},   {Phase::failed(QStringLiteral("x")), true, N::none, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(settingsrows::enginePickerEnabled(c.phase), c.pickerEnabled) << c.phase.logName().toStdString();
        EXPECT_EQ(settingsrows::engineNote(c.phase), c.note) << c.phase.logName().toStdString();
        EXPECT_EQ(settingsrows::repairEnabled(c.phase), c.repair) << c.phase.logName().toStdString();
    }
    // The argument is a plain number: 0 for nothing, 1 for an optional update and 2 for a required
    // one.
    EXPECT_EQ(settingsrows::simulationStatus(0), QStringLiteral("Nothing simulated"));
    EXPECT_EQ(settingsrows::simulationStatus(1), QStringLiteral("Simulating: update available"));
    EXPECT_EQ(settingsrows::simulationStatus(2), QStringLiteral("Simulating: required update"));
}

TEST_F(SettingsRules, TheSupportFormsFaceByState)
{
    using K = SupportSender::Phase::Kind;
    // The layout's fields are, in order, confirmation, failure, spinner, the button's title and
    // whether it is enabled. A complete form is not enough to enable Send: while sending and after
    // sending it stays off even with canSend true. After a failure it depends on canSend again, so
    // the user can retry without changing anything.
    const struct {
        SupportSender::Phase state;
        bool canSend;
        supportform::Layout layout;
    } cases[] = {
        {{K::idle, {}}, false, {false, false, false, QStringLiteral("Send"), false}},
        {{K::idle, {}}, true, {false, false, false, QStringLiteral("Send"), true}},
        {{K::sending, {}}, true, {false, false, true, QStringLiteral("Sending…"), false}},
        {{K::sent, {}}, true, {true, false, false, QStringLiteral("Send"), false}},
        {{K::failed, QStringLiteral("no")}, true, {false, true, false, QStringLiteral("Send"), true}},
        {{K::failed, QStringLiteral("no")}, false, {false, true, false, QStringLiteral("Send"), false}},
    };
    for (const auto& c : cases) {
        const supportform::Layout l = supportform::layout(c.state, c.canSend);
        EXPECT_EQ(l.confirmation, c.layout.confirmation) << c.state.name().toStdString();
        EXPECT_EQ(l.failureShown, c.layout.failureShown) << c.state.name().toStdString();
        EXPECT_EQ(l.spinnerShown, c.layout.spinnerShown) << c.state.name().toStdString();
        EXPECT_EQ(l.sendTitle, c.layout.sendTitle) << c.state.name().toStdString();
        EXPECT_EQ(l.sendEnabled, c.layout.sendEnabled) << c.state.name().toStdString() << c.canSend;
    }
}

TEST_F(SettingsRules, FieldsKeepWhatIsSentAndNoMore)
{
    // Limits count characters as a reader sees them, not UTF-16 code units. Seventy of these are
    // 140 code units, and a limit of 60 keeps 60 whole characters, or 120 units. Cutting by units
    // would keep 30 characters at that limit.
    const QString accent = QStringLiteral("e\u0301");   // one character, two code units
    // Leading blanks do not use up the limit: two spaces, a line break and 5001 letters at a limit
    // of 5000 keep the three blanks and 5000 letters. They are bounded by kMaxLeadingBlanks,
    // though. In the last case the blanks up to that bound are kept, the next blank counts as the
    // one character allowed, and "xy" is dropped.
    const struct {
        QString typed;
        int limit;
        QString kept;
    } cases[] = {
        {QStringLiteral("short"), 5000, QStringLiteral("short")},
        {QString(6000, QLatin1Char('a')), 5000, QString(5000, QLatin1Char('a'))},
        {QStringLiteral("  \n") + QString(5001, QLatin1Char('b')), 5000, QStringLiteral("  \n") + QString(5000, QLatin1Char('b'))},
        {accent.repeated(70), 60, accent.repeated(60)},
        {accent.repeated(60), 60, accent.repeated(60)},
        {QString(3001, QLatin1Char('c')), 3000, QString(3000, QLatin1Char('c'))},
        // Blank runs are kept only so far.
        {QString(5000, QLatin1Char(' ')) + QStringLiteral("xy"), 1, QString(supportform::kMaxLeadingBlanks, QLatin1Char(' ')) + QStringLiteral(" ")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(supportform::cutField(c.typed, c.limit), c.kept) << c.typed.left(20).toStdString();
    // A paste replaces the selection, and what passes the limit goes.
    const struct {
        // The first case replaces positions 2 to 4 of "abcdef", giving "ab" + "XY" + "ef" with the
        // cursor at 2 + 2 = 4. In the second, nine characters are cut to the limit of 8, and the
        // cursor, which would be at 9, stops at 8. In the third the pasted text comes before the
        // old one and pushes all of it past the limit.
        QString text;
        int start, end;
        QString pasted;
        int limit;
        QString kept;
        int cursor;
    } pastes[] = {
        {QStringLiteral("abcdef"), 2, 4, QStringLiteral("XY"), 10, QStringLiteral("abXYef"), 4},
        {QStringLiteral("abcdef"), 6, 6, QStringLiteral("XYZ"), 8, QStringLiteral("abcdefXY"), 8},
        {QStringLiteral("abcdef"), 0, 0, QString(100, QLatin1Char('z')), 8, QStringLiteral("zzzzzzzz"), 8},
        {QStringLiteral("abc"), 9, 1, QStringLiteral("X"), 8, QStringLiteral("abcX"), 4},   // out of range: at the end
    };
    for (const auto& c : pastes) {
        const supportform::Pasted p = supportform::pasteInto(c.text, c.start, c.end, c.pasted, c.limit);
        EXPECT_EQ(p.text, c.kept) << c.text.toStdString();
        EXPECT_EQ(p.cursor, c.cursor) << c.text.toStdString();
    }
    // A pasted megabyte is cut to the report's limit.
    EXPECT_EQ(supportform::cutMessage(QString(1 << 20, QLatin1Char('m'))).size(), SupportSender::maxMessageCharacters);
    // The address has a limit of its own, separate from the message's.
    EXPECT_EQ(supportform::cutEmail(QString(4000, QLatin1Char('x'))).size(), supportform::kMaxEmailCharacters);
}

TEST_F(SettingsRules, TheReviewSheetsPagesKeysAndStars)
{
    using P = reviewsheet::Page;
    using A = reviewsheet::Action;
    using S = ReviewPrompt::Step;
    using K = ReviewPrompt::Sending::Kind;
    // The sending state changes the page only on the unhappy step; a value left at sent does not
    // disturb the question or the happy page. Failed stays on the form, so that the text can be
    // sent again. Keys are derived from the page alone, which is why the step and the sending
    // state are first turned into a page.
    const struct {
        S step;
        K sending;
        P page;
        A escape;
        A enter;
    } pages[] = {
        {S::ask, K::idle, P::ask, A::notNow, A::none},
        {S::ask, K::sent, P::ask, A::notNow, A::none},
        {S::happy, K::idle, P::happy, A::close, A::openTrustpilot},
        {S::happy, K::sent, P::happy, A::close, A::openTrustpilot},
        {S::unhappy, K::idle, P::form, A::close, A::send},
        {S::unhappy, K::sending, P::form, A::close, A::send},
        {S::unhappy, K::failed, P::form, A::close, A::send},
        // The thanks after a sent review: no Escape, only Done on Return.
        {S::unhappy, K::sent, P::thanks, A::none, A::close},
    };
    for (const auto& c : pages) {
        const P p = reviewsheet::page(c.step, c.sending);
        EXPECT_EQ(p, c.page);
        EXPECT_EQ(reviewsheet::escapeAction(p), c.escape) << reviewsheet::pageName(p).toStdString();
        EXPECT_EQ(reviewsheet::returnAction(p), c.enter) << reviewsheet::pageName(p).toStdString();
    }

    // On the question only the pointer lights stars. On the form the larger of pointer and rating
    // wins, so a hover can raise the row but never dim the rating: hover 1 with rating 2 lights 2,
    // and hover 4 lights 4. The result stops at 5, as hover 9 shows.
    const struct {
        P page;
        int hover;
        int stars;
        int lit;
    } stars[] = {
        {P::ask, 0, 0, 0},  // before any pointer movement nothing is lit
        {P::ask, 0, 4, 0},  // the rating plays no part on the question
        {P::ask, 3, 0, 3},  {P::form, 1, 2, 2}, {P::form, 4, 2, 4}, {P::form, 0, 2, 2}, {P::form, 9, 2, 5},
    };
    for (const auto& c : stars)
        EXPECT_EQ(reviewsheet::litStars(c.page, c.hover, c.stars), c.lit) << c.hover << " " << c.stars;

    // Hours are cut, not rounded: 3599 s is 0 and 18000.5 s is 5. Zero hours is a value, distinct
    // from no value. A finite number too large for int gives the largest int, since converting it
    // directly would be undefined in C++. Negative, infinite and NaN input has no answer.
    const struct {
        double seconds;
        std::optional<int> hours;
    } hours[] = {
        {0, 0},
        {3599, 0},
        {3600, 1},
        {18000.5, 5},
        {1e300, std::numeric_limits<int>::max()},
        {-1, std::nullopt},
        {std::nan(""), std::nullopt},
        {std::numeric_limits<double>::infinity(), std::nullopt},
        {-std::numeric_limits<double>::infinity(), std::nullopt},
    };
    for (const auto& c : hours)
        EXPECT_EQ(reviewsheet::wholeHours(c.seconds), c.hours) << c.seconds;
}

// ---- the settings window ----

TEST_F(SettingsViews, TheWindowIsMadeOnceFixedAndShowsTheRowsTheTableGives)
{
    // The pointer is kept to the end of the test, which needs close() to hide the window and not
    // destroy it.
    QQuickView* w = openSettings();
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(w->status(), QQuickView::Ready) << w->errors().value(0).toString().toStdString();
    // Equal minimum and maximum sizes are what make the window fixed; the size alone would not
    // stop a resize.
    EXPECT_EQ(w->size(), QSize(560, 680));
    EXPECT_EQ(w->minimumSize(), QSize(560, 680));
    EXPECT_EQ(w->maximumSize(), QSize(560, 680));
    // The position is moved away from where the first show put it. If show() centred the window
    // each time, the second show would undo the move.
    const QPoint placed = w->position();
    w->setPosition(placed + QPoint(30, 20));
    SettingsWindow::shared().close();
    EXPECT_FALSE(w->isVisible());
    SettingsWindow::shared().show();
    EXPECT_EQ(SettingsWindow::shared().window(), w);
    EXPECT_TRUE(w->isVisible());
    EXPECT_EQ(w->position(), placed + QPoint(30, 20));   // not centred again

    // This host: no engine row, the rendering picker.
    QQuickItem* root = w->rootObject();
    // Rows are laid out while events run, so the view is compared until it agrees with the model's
    // list. Comparing the names in their order on screen catches a missing row, an extra one and
    // two that are swapped.
    ASSERT_TRUE(kit::waitForEvents([&] { return shownRows(root) == SettingsRows::shared().rows(); }))
        << shownRows(root).join(QLatin1Char(' ')).toStdString();
    EXPECT_FALSE(shownRows(root).contains(QStringLiteral("engine")));
    EXPECT_TRUE(shownRows(root).contains(QStringLiteral("renderPicker")));
    EXPECT_EQ(findIn(root, QStringLiteral("devToolsLoader"))->isVisible(), false);
}

TEST_F(SettingsViews, SwitchesWriteTheirSettingsAndTheModeRowRecordsTheChoice)
{
    // Called before the window is made, so that the service's address is in place when the events
    // below are recorded.
    service();
    QQuickView* w = openSettings();
    ASSERT_NE(w, nullptr);
    QQuickItem* root = w->rootObject();

    // On a fresh installation the play-time switch is off.
    auto* playTime = findIn(root, QStringLiteral("row_playTime"));
    ASSERT_NE(playTime, nullptr);
    EXPECT_FALSE(playTime->property("checked").toBool());
    // Emitting the signal does not itself change the switch. That "checked" is true afterwards
    // shows the whole way round: the handler wrote the setting, and the switch follows the
    // setting.
    QMetaObject::invokeMethod(playTime, "toggled", Q_ARG(bool, true));
    EXPECT_TRUE(Settings::shared().showPlayTime());
    // The choice is stored apart from the value, so that a value the user picked can be told from
    // a default.
    EXPECT_TRUE(userDefaults().value(QStringLiteral("showPlayTimeChosen")).toBool());
    EXPECT_TRUE(playTime->property("checked").toBool());

    auto* sound = findIn(root, QStringLiteral("row_sound"));
    QMetaObject::invokeMethod(sound, "toggled", Q_ARG(bool, false));
    EXPECT_FALSE(Settings::shared().sound());
    EXPECT_FALSE(userDefaults().value(QStringLiteral("sound")).toBool());

    // Remote Play's mode: the event first, then the value and the choice.
    auto* keep = findIn(root, QStringLiteral("keepRemoteOnSwitch"));
    ASSERT_NE(keep, nullptr);
    // Turned on and off again, this should leave two events in the queue, "always" first and
    // "game" second. The number is asserted before the list is indexed.
    QMetaObject::invokeMethod(keep, "toggled", Q_ARG(bool, true));
    EXPECT_TRUE(Settings::shared().keepRemoteOn());
    EXPECT_TRUE(Settings::shared().remoteModeChosen());
    QMetaObject::invokeMethod(keep, "toggled", Q_ARG(bool, false));
    EXPECT_FALSE(Settings::shared().keepRemoteOn());
    const QList<QJsonObject> chosen = queuedEvents(QStringLiteral("remote_mode_chosen"));
    ASSERT_EQ(chosen.size(), 2);
    const QJsonObject first = chosen[0].value(QStringLiteral("props")).toObject();
    const QJsonObject second = chosen[1].value(QStringLiteral("props")).toObject();
    EXPECT_EQ(first.value(QStringLiteral("mode")).toString(), QStringLiteral("always")) << QJsonDocument(chosen[0]).toJson().toStdString();
    EXPECT_EQ(first.value(QStringLiteral("from")).toString(), QStringLiteral("settings"));
    EXPECT_EQ(second.value(QStringLiteral("mode")).toString(), QStringLiteral("game"));

    // The rendering picker writes the raw value; the software item is the
    // recommended one.
    auto* picker = findIn(root, QStringLiteral("renderPicker"));
    ASSERT_NE(picker, nullptr);
    EXPECT_EQ(picker->property("currentIndex").toInt(), 0);
    // Index 2 is the third entry of renderItems(). The picker's own index is read after the
    // setting, to show that it follows what was stored.
    QMetaObject::invokeMethod(picker, "activated", Q_ARG(int, 2));
    EXPECT_EQ(Settings::shared().render(), RenderMode::vulkan);
    EXPECT_EQ(picker->property("currentIndex").toInt(), 2);

    auto* large = findIn(root, QStringLiteral("display_sharp"));
    ASSERT_NE(large, nullptr);
    // A real click, unlike the invoked signals above, so it also covers the segment's hit area.
    // The centre is mapped to scene coordinates, which are what mouse events in a window take. The
    // display row heads the list, so it is in view without scrolling.
    const QPointF centre = large->mapToScene(QPointF(large->width() / 2, large->height() / 2));
    QTest::mouseClick(w, Qt::LeftButton, Qt::NoModifier, centre.toPoint());
    EXPECT_EQ(Settings::shared().display(), DisplayMode::sharp);
}

// Tab walks every control of the window, the switches among them; Space and
// Return toggle the switch that has the focus, and the focus is drawn.
TEST_F(SettingsViews, TabReachesEveryControlAndSpaceAndReturnToggleEverySwitch)
{
    service();
    QQuickView* w = openSettings();
    ASSERT_NE(w, nullptr);
    // Key events reach items only through the window's focus, so the window has to be active
    // before the first Tab.
    w->requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(w));
    QQuickItem* root = w->rootObject();
    // The controls are collected once, so all rows must be there by then; one that came later
    // would be missing from the list.
    ASSERT_TRUE(kit::waitForEvents([&] { return shownRows(root) == SettingsRows::shared().rows(); }));

    // What a user can operate: every shown, enabled item that takes Tab.
    QList<QQuickItem*> controls;
    // A hidden item ends the descent, since nothing below it can be operated. A disabled item is
    // left out itself, but its children are still visited.
    const std::function<void(QQuickItem*)> collect = [&](QQuickItem* item) {
        if (!shown(item))
            return;
        if (item->activeFocusOnTab() && item->isEnabled())
            controls << item;
        for (QQuickItem* child : item->childItems())
            collect(child);
    };
    collect(root);
    // A switch is recognised by its shape and not by its name: a toggled signal that takes a bool,
    // and a "checked" property. indexOfSignal compares the full signature, so a button whose
    // toggled has no argument does not count.
    const auto isSwitch = [](QQuickItem* item) {
        return item->metaObject()->indexOfSignal("toggled(bool)") >= 0 && item->property("checked").isValid();
    };
    int switches = 0;
    for (QQuickItem* item : controls)
        switches += isSwitch(item) ? 1 : 0;
    // Every switch of the table's rows, the picker, the modes, the Help
    // panel's buttons.
    EXPECT_GE(switches, 13);
    EXPECT_TRUE(controls.contains(findIn(root, QStringLiteral("renderPicker"))));
    EXPECT_TRUE(controls.contains(findIn(root, QStringLiteral("display_sharp"))));
    EXPECT_TRUE(controls.contains(findIn(root, QStringLiteral("logsButton"))));
    EXPECT_TRUE(controls.contains(findIn(root, QStringLiteral("contactSupportButton"))));

    QSet<QQuickItem*> reached;
    int toggled = 0;
    // One Tab may land on an inner part of a control already reached, so more presses than
    // controls are allowed. The bound keeps the loop finite when a control cannot be reached: with
    // 20 controls it ends after 60 presses, and the missing ones are listed below.
    for (int i = 0; i < 3 * controls.size() && reached.size() < controls.size(); ++i) {
        QTest::keyClick(w, Qt::Key_Tab);
        QQuickItem* focused = w->activeFocusItem();
        ASSERT_NE(focused, nullptr) << i;
        // A control's inner part (the picker's field) counts as the control.
        QQuickItem* control = focused;
        // Climbs from the focused item to the nearest ancestor in the list. The focus may also
        // rest on something that belongs to no collected control; such a stop is passed over and
        // not counted as a failure.
        while (control && !controls.contains(control))
            control = control->parentItem();
        if (!control)
            continue;
        reached.insert(control);
        // The focused control is on screen, inside the scrolled area.
        const QPointF at = control->mapToItem(root, QPointF(0, 0));
        // The position is taken in the root's coordinates, so a control below the visible part
        // passes only if the view scrolled to it as it got the focus.
        EXPECT_GE(at.y(), 0) << control->objectName().toStdString();
        EXPECT_LE(at.y() + control->height(), root->height()) << control->objectName().toStdString();
        if (!isSwitch(control))
            continue;
        // The ring is drawn; Space and Return toggle, through the model.
        auto* ring = findIn(control, QStringLiteral("focusRing"));
        ASSERT_NE(ring, nullptr) << control->objectName().toStdString();
        EXPECT_TRUE(ring->isVisible()) << control->objectName().toStdString();
        // Space and Return are pressed one after the other, so each switch ends where it began and
        // the settings are unchanged for the next one. Both keys are thereby tested, once in each
        // direction.
        const bool was = control->property("checked").toBool();
        QTest::keyClick(w, Qt::Key_Space);
        EXPECT_EQ(control->property("checked").toBool(), !was) << control->objectName().toStdString();
        QTest::keyClick(w, Qt::Key_Return);
        EXPECT_EQ(control->property("checked").toBool(), was) << control->objectName().toStdString();
        // Compared with the focused item itself, not the control found from it: toggling must not
        // send the focus elsewhere, or the next Tab would start from the wrong place.
        EXPECT_EQ(w->activeFocusItem(), focused);
        ++toggled;
    }
    // The controls that Tab never reached are listed by object name and class, because an item
    // without a name could not be told apart otherwise.
    QStringList missed;
    for (QQuickItem* item : controls)
        if (!reached.contains(item))
            missed << item->objectName() + QLatin1Char('/') + QString::fromLatin1(item->metaObject()->className());
    EXPECT_TRUE(missed.isEmpty()) << missed.join(QLatin1Char(' ')).toStdString();
    EXPECT_EQ(toggled, switches);

    // A mode segment: Space chooses it.
    auto* sharp = findIn(root, QStringLiteral("display_sharp"));
    // The reason passed is Tab, so the control takes the focus as it would from the keyboard.
    sharp->forceActiveFocus(Qt::TabFocusReason);
    QTest::keyClick(w, Qt::Key_Space);
    EXPECT_EQ(Settings::shared().display(), DisplayMode::sharp);
    // A standard button: Return presses it ("Contact support" opens the form).
    auto* contact = findIn(root, QStringLiteral("contactSupportButton"));
    contact->forceActiveFocus(Qt::TabFocusReason);
    QTest::keyClick(w, Qt::Key_Return);
    EXPECT_TRUE(SupportSender::shared().shown());
    // The form opened by Return is put away before its parent window closes.
    SupportSender::shared().setShown(false);
    SettingsWindow::shared().close();
}

TEST_F(SettingsViews, RepairIsOfferedOnlyWhenReadyAndHidesTheWindowFirst)
{
    QQuickView* w = openSettings();
    ASSERT_NE(w, nullptr);
    auto* repair = findIn(w->rootObject(), QStringLiteral("repairButton"));
    ASSERT_NE(repair, nullptr);
    // In each of these phases the button must be off. The phase is set directly, so the view has
    // to follow the change at once.
    for (const Phase& phase : {Phase(Phase::Kind::checking), Phase(Phase::Kind::needsInstall), Phase(Phase::Kind::installing),
                               Phase(Phase::Kind::launching), Phase(Phase::Kind::running), Phase::failed(QStringLiteral("x"))}) {
        Engine::shared().setPhase(phase);
        EXPECT_FALSE(repair->isEnabled()) << phase.logName().toStdString();
        // Called all the same, it does nothing.
        SettingsRows::shared().repair();
        EXPECT_TRUE(w->isVisible());
        EXPECT_EQ(Engine::shared().phase(), phase);
    }
    Engine::shared().setPhase(Phase::Kind::ready);
    EXPECT_TRUE(repair->isEnabled());
    press(repair);
    // The window must already be hidden when the click's handler returns, hence no waiting here.
    EXPECT_FALSE(w->isVisible());
    // Either phase shows that the repair has begun. Whether it is still launching or has failed by
    // now depends on how far it got in this test bundle.
    EXPECT_TRUE(Engine::shared().phase().is(Phase::Kind::launching) || Engine::shared().phase().is(Phase::Kind::failed))
        << Engine::shared().phase().logName().toStdString();

    // "Logs" leaves the window open.
    SettingsWindow::shared().show();
    press(findIn(w->rootObject(), QStringLiteral("logsButton")));
    EXPECT_TRUE(w->isVisible());
}

TEST_F(SettingsViews, TheDeveloperPanelFollowsTheMarkerAsItWasAtTheFirstLook)
{
    // No marker at the first look: no panel, and a marker made later changes
    // nothing in this run.
    EXPECT_FALSE(DevToolsMarker::enabled());
    kit::writeFile(support() + QStringLiteral("/.dev-tools"), "");
    // The second call returns the remembered answer; it does not look at the disk again.
    EXPECT_FALSE(DevToolsMarker::enabled());
    QQuickView* w = openSettings();
    ASSERT_NE(w, nullptr);
    EXPECT_FALSE(findIn(w->rootObject(), QStringLiteral("devToolsLoader"))->isVisible());
    // Null and not merely hidden: with no marker the loader does not make the panel's content at
    // all.
    EXPECT_EQ(findIn(w->rootObject(), QStringLiteral("simulateRequiredButton")), nullptr);
}

TEST_F(SettingsViews, TheDeveloperPanelSimulatesUpdates)
{
    // Made before the first call of enabled() in this test, as that call fixes the answer.
    QDir().mkpath(support() + QStringLiteral("/.dev-tools"));   // a folder counts too
    ASSERT_TRUE(DevToolsMarker::enabled());
    QQuickView* w = openSettings();
    ASSERT_NE(w, nullptr);
    QQuickItem* root = w->rootObject();
    auto* status = findIn(root, QStringLiteral("simulationStatus"));
    ASSERT_NE(status, nullptr);
    EXPECT_TRUE(shown(status));
    EXPECT_EQ(status->property("text").toString(), QStringLiteral("Nothing simulated"));

    press(findIn(root, QStringLiteral("simulateRequiredButton")));
    // At once: the launcher's ready screen offers the update instead of Play.
    EXPECT_TRUE(Updater::shared().mustUpdate());
    EXPECT_EQ(status->property("text").toString(), QStringLiteral("Simulating: required update"));
    // One simulation replaces the other without a reset between them. An optional update must also
    // lift mustUpdate, which the required one had set.
    press(findIn(root, QStringLiteral("simulateOptionalButton")));
    EXPECT_EQ(status->property("text").toString(), QStringLiteral("Simulating: update available"));
    EXPECT_FALSE(Updater::shared().mustUpdate());
    press(findIn(root, QStringLiteral("simulateResetButton")));
    EXPECT_EQ(status->property("text").toString(), QStringLiteral("Nothing simulated"));
}

TEST_F(SettingsViews, EveryTextPassesThroughTheLookupAndFitsWhenLonger)
{
    // With the marker in place the developer panel is made too, so its texts are checked along
    // with the others.
    QDir().mkpath(support() + QStringLiteral("/.dev-tools"));
    // Switched on before the window is made, so that texts looked up while the views are created
    // are marked as well. TearDown switches it off for the next test.
    Localisation::setMarking(true, true);
    QQuickView* w = openSettings();
    ASSERT_NE(w, nullptr);
    QQuickItem* root = w->rootObject();
    for (const Phase& phase : {Phase(Phase::Kind::ready), Phase(Phase::Kind::needsInstall)}) {
        Engine::shared().setPhase(phase);
        // Lets the texts and the layout settle after the change of phase before they are measured.
        kit::spin(10);
        EXPECT_EQ(unwrappedTexts(root), QStringList()) << phase.logName().toStdString();
        // The column scrolls: the width is what must hold.
        auto* scroller = findIn(root, QStringLiteral("settingsScroller"));
        // The whole height of the scrolled content is given as the limit, because rows below the
        // visible part are no fault here.
        const qreal height = scroller->property("contentHeight").toReal();
        EXPECT_EQ(overflowingTexts(root, 560, height), QStringList()) << phase.logName().toStdString();
    }
    SettingsWindow::shared().close();

    // The support form in its states and the review sheet's pages.
    {
        // The wrapper takes its height from the form, so the limit used below is the height the
        // form asks for with the longer texts, not the height of the window.
        Harness h("Item { implicitWidth: 460; implicitHeight: form.implicitHeight; SupportReportView { id: form; width: 460 } }",
                  QSize(460, 700));
        ASSERT_TRUE(h.root) << h.errors.toStdString();
        SupportSender& sender = SupportSender::shared();
        sender.setEmail(QStringLiteral("player@example.org"));
        sender.setMessage(QStringLiteral("It froze."));
        // The failure comes before send() returns, which is why the state can be checked on the
        // next line without waiting.
        sender.send(sender.email(), sender.message());   // no web service: failed at once
        EXPECT_TRUE(sender.state().is(SupportSender::Phase::Kind::failed));
        kit::spin(10);
        EXPECT_TRUE(shown(h.find(QStringLiteral("supportFailure"))));
        EXPECT_EQ(unwrappedTexts(h.root.get()), QStringList());
        EXPECT_EQ(overflowingTexts(h.root.get(), 460, h.root->implicitHeight()), QStringList());
    }
    // A new harness is made for each step, so that each page is laid out from its own start.
    for (const auto step : {ReviewPrompt::Step::ask, ReviewPrompt::Step::happy, ReviewPrompt::Step::unhappy}) {
        Harness h("Item { implicitWidth: sheet.implicitWidth; implicitHeight: sheet.implicitHeight\n"
                  "  ReviewPromptView { id: sheet; width: implicitWidth; height: implicitHeight } }",
                  QSize(440, 700));
        ASSERT_TRUE(h.root) << h.errors.toStdString();
        ReviewPrompt::shared().preview(step, step == ReviewPrompt::Step::happy ? 5 : 2);
        // The failure text goes through L here because the sheet shows the model's text as it is;
        // a bare literal would be reported as unwrapped. Setting the state directly brings the
        // failure line into the form without a server.
        ReviewPrompt::shared().setSending({ReviewPrompt::Sending::Kind::failed, L(QStringLiteral("Could not send. Try again in a minute."))});
        kit::spin(10);
        EXPECT_EQ(unwrappedTexts(h.root.get()), QStringList()) << static_cast<int>(step);
        EXPECT_EQ(overflowingTexts(h.root.get(), h.root->implicitWidth(), h.root->implicitHeight()), QStringList())
            << static_cast<int>(step);
    }
}

// On Apple silicon (the switch, in a run of its own: the host is worked out
// once per process): the engine row, the fixed rendering value with its
// note, the stored renderer untouched; the picker and its notes by phase.
TEST_F(SettingsViews, OnAppleSiliconTheEngineRowAndTheFixedRenderer)
{
    // The outer run only starts this binary again with the host architecture set and a filter for
    // this one test. The child inherits the three variables, which are put back when the objects
    // go out of scope. The filter repeats the test's name as a string, so renaming the test means
    // changing it too.
    if (!qEnvironmentVariableIsSet(kInnerArm)) {
        kit::ScopedEnv arch("CORVELLE_HOST_ARCH", QByteArray("arm64"));
        kit::ScopedEnv inner(kInnerArm, QByteArray("1"));
        kit::ScopedEnv offscreen("QT_QPA_PLATFORM", QByteArray("offscreen"));
        const kit::RunResult r = kit::run(QCoreApplication::applicationFilePath(),
                                          {QStringLiteral("--gtest_filter=SettingsViews.OnAppleSiliconTheEngineRowAndTheFixedRenderer")});
        EXPECT_EQ(r.exitCode, 0) << r.out.toStdString() << r.err.toStdString();
        // A filter that matches nothing also ends with exit code 0, so the number of tests that
        // passed is checked as well.
        EXPECT_TRUE(r.out.contains("[  PASSED  ] 1 test")) << r.out.toStdString();
        return;
    }
    // From here on the code runs in the child; if the switch had no effect, the rest would check
    // the wrong host.
    ASSERT_TRUE(WineEngines::hostIsAppleSilicon());
    // A stored value other than the software renderer, so that the fixed value shown below can be
    // told from what is stored.
    Settings::shared().setRender(RenderMode::gl);
    Engine::shared().setPhase(Phase::Kind::ready);
    QQuickView* w = openSettings();
    ASSERT_NE(w, nullptr);
    QQuickItem* root = w->rootObject();
    ASSERT_TRUE(kit::waitForEvents([&] { return shownRows(root) == SettingsRows::shared().rows(); }))
        << shownRows(root).join(QLatin1Char(' ')).toStdString();
    EXPECT_TRUE(shownRows(root).contains(QStringLiteral("engine")));
    EXPECT_TRUE(shownRows(root).contains(QStringLiteral("renderFixed")));
    EXPECT_EQ(findIn(root, QStringLiteral("renderFixedValue"))->property("text").toString(), QStringLiteral("Software (CPU)"));
    // Showing a fixed renderer must not overwrite the user's choice, neither in Settings nor in
    // the stored defaults, since it applies again once the other engine is chosen.
    EXPECT_EQ(Settings::shared().render(), RenderMode::gl);
    EXPECT_EQ(userDefaults().value(QStringLiteral("render")).toString(), QStringLiteral("gl"));

    auto* picker = findIn(root, QStringLiteral("enginePicker"));
    auto* hint = findIn(root, QStringLiteral("engineRestartHint"));
    auto* note = findIn(root, QStringLiteral("engineInstallNote"));
    ASSERT_TRUE(picker && hint && note);
    // The columns are the picker, the restart hint and the install note. They follow the rule
    // table of engineNote() and enginePickerEnabled(); here it is checked that the items on screen
    // obey it. Installing turns the picker off without showing either text.
    const struct {
        Phase phase;
        bool enabled;
        bool hint;
        bool note;
    } cases[] = {
        {Phase::Kind::installing, false, false, false}, {Phase::Kind::launching, false, true, false},
        {Phase::Kind::running, false, true, false},     {Phase::Kind::needsRosetta, true, false, true},
        {Phase::Kind::ready, true, false, false},
    };
    for (const auto& c : cases) {
        Engine::shared().setPhase(c.phase);
        EXPECT_EQ(picker->isEnabled(), c.enabled) << c.phase.logName().toStdString();
        EXPECT_EQ(shown(hint), c.hint) << c.phase.logName().toStdString();
        EXPECT_EQ(shown(note), c.note) << c.phase.logName().toStdString();
    }

    // Choosing the x86_64 engine when only the native one is there: the
    // engine looks again, finds it missing, and the note with Install shows;
    // the renderer picker takes the fixed value's place.
    QMetaObject::invokeMethod(picker, "activated", Q_ARG(int, 1));
    // Index 1 is the x86_64 engine. The preference is written at once, while the search for the
    // engine takes time and is waited for below.
    EXPECT_EQ(Settings::shared().enginePreference(), WineEngine::rosetta);
    ASSERT_TRUE(kit::waitForEvents([&] { return !Engine::shared().phase().is(Phase::Kind::checking); }));
    // Which of the two it is depends on what the machine offers. The note with Install shows in
    // both, so the checks that follow hold either way.
    EXPECT_TRUE(Engine::shared().phase().is(Phase::Kind::needsInstall) || Engine::shared().phase().is(Phase::Kind::needsRosetta))
        << Engine::shared().phase().logName().toStdString();
    EXPECT_TRUE(shown(note));
    EXPECT_TRUE(shownRows(root).contains(QStringLiteral("renderPicker")));
    EXPECT_TRUE(findIn(root, QStringLiteral("row_fixesNote"))->property("text").toString().endsWith(QStringLiteral("sound needs this.")));

    // Install in needsRosetta only brings the launcher forward.
    Engine::shared().setPhase(Phase::Kind::needsRosetta);
    press(findIn(root, QStringLiteral("engineInstallButton")));
    // The settings window steps aside, but the phase stays as it was, so nothing has been started.
    EXPECT_FALSE(w->isVisible());
    EXPECT_TRUE(Engine::shared().phase().is(Phase::Kind::needsRosetta));

    // Install in needsInstall hides the window and installs (this test
    // bundle has no install script: the engine says so as it fails).
    SettingsWindow::shared().show();
    // The window was hidden by the press before, so it is shown again above and the phase is set
    // anew. Otherwise the hiding could not be seen a second time.
    Engine::shared().setPhase(Phase::Kind::needsInstall);
    press(findIn(root, QStringLiteral("engineInstallButton")));
    EXPECT_FALSE(w->isVisible());
    EXPECT_TRUE(Engine::shared().phase().is(Phase::Kind::installing) || Engine::shared().phase().is(Phase::Kind::failed))
        << Engine::shared().phase().logName().toStdString();
}

// ---- the support form ----

TEST_F(SettingsViews, TheSupportFormShowsEachStateAndSendsOnce)
{
    kit::HttpTestServer& web = service();
    Harness h("Item { SupportReportView { } }", QSize(460, 560));
    ASSERT_TRUE(h.root) << h.errors.toStdString();
    SupportSender& sender = SupportSender::shared();
    // Starts the form as the user's opening does, before its items are looked up.
    sender.open();
    auto* sendButton = h.find(QStringLiteral("supportSendButton"));
    auto* failure = h.find(QStringLiteral("supportFailure"));
    auto* spinner = h.find(QStringLiteral("supportSpinner"));
    auto* message = h.find(QStringLiteral("supportMessage"));
    auto* email = h.find(QStringLiteral("supportEmail"));
    ASSERT_TRUE(sendButton && failure && spinner && message && email);

    // Empty: Send is off; blanks keep it off.
    EXPECT_FALSE(sendButton->isEnabled());
    // Only the message is blank at this point, and the address alone must not enable Send. The
    // address is given blanks on both sides on purpose: the request is later expected to carry it
    // trimmed, the field to keep it as typed.
    message->setProperty("text", QStringLiteral("  \n "));
    email->setProperty("text", QStringLiteral("  player@example.org \n"));
    EXPECT_FALSE(sendButton->isEnabled());
    // Typing: what is typed is shown as it is, markup and all.
    message->setProperty("text", QStringLiteral("<b>The game froze</b> &amp; quit"));
    // The tags and the entity must reach the model unchanged, so a user's text is neither
    // interpreted nor altered on its way.
    EXPECT_EQ(sender.message(), QStringLiteral("<b>The game froze</b> &amp; quit"));
    EXPECT_EQ(message->property("textFormat").toInt(), 0);   // plain text
    EXPECT_TRUE(sendButton->isEnabled());

    // A pasted megabyte is cut to what a report sends before the editor
    // lays it out (laid out whole, it would hold the window for seconds).
    ASSERT_TRUE(QTest::qWaitForWindowActive(h.window.get()));
    message->forceActiveFocus();
    // Position 8 is just after "<b>The g". The pasted letters go in there, and all that follows is
    // pushed past the limit, which gives the beginning checked below and exactly the maximum
    // length.
    message->setProperty("cursorPosition", 8);
    QGuiApplication::clipboard()->setText(QString(1 << 20, QLatin1Char('z')));
    QTest::keyClick(h.window.get(), Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(sender.message().size(), SupportSender::maxMessageCharacters);
    EXPECT_TRUE(sender.message().startsWith(QStringLiteral("<b>The gzzz")));
    // The editor and the model must hold the same cut text, or the user would see something other
    // than what is sent.
    EXPECT_EQ(message->property("text").toString(), sender.message());
    // The clipboard belongs to the application, so the megabyte is not left there for later tests.
    QGuiApplication::clipboard()->clear();
    message->setProperty("text", QStringLiteral("The game froze."));

    // 429 with the rate limit's body.
    web.route("/support", {429, R"({"error":"rate_limited"})"});
    press(sendButton);
    // Sending begins inside the press and no events run in between, so the title, the button and
    // the spinner can be read at once, before any answer could be handled.
    EXPECT_EQ(sendButton->property("text").toString(), QStringLiteral("Sending…"));
    EXPECT_FALSE(sendButton->isEnabled());
    EXPECT_TRUE(shown(spinner));
    ASSERT_TRUE(kit::waitForEvents([&] { return sender.state().is(SupportSender::Phase::Kind::failed); }));
    EXPECT_TRUE(shown(failure));
    EXPECT_EQ(failure->property("text").toString(),
              QStringLiteral("Too many reports today. Save the report to Downloads and e-mail it to help@corvelle.test."));
    EXPECT_EQ(sender.message(), QStringLiteral("The game froze."));   // what was typed stays
    EXPECT_EQ(sendButton->property("text").toString(), QStringLiteral("Send"));
    EXPECT_FALSE(shown(spinner));

    // 201 is not 200.
    web.route("/support", {201, {}});
    press(sendButton);
    // The state was already failed from the round before, so the number of requests is waited for
    // too. It makes sure that the failure seen is the answer to the second report.
    ASSERT_TRUE(kit::waitForEvents([&] { return web.count("/support") == 2 && sender.state().is(SupportSender::Phase::Kind::failed); }));
    EXPECT_TRUE(failure->property("text").toString().startsWith(QStringLiteral("Could not send the report.")));

    // 200: the confirmation names the trimmed address; the request carries
    // the keys of a report.
    web.route("/support", {200, "{}"});
    press(sendButton);
    ASSERT_TRUE(kit::waitForEvents([&] { return sender.state().is(SupportSender::Phase::Kind::sent); }));
    EXPECT_TRUE(shown(h.find(QStringLiteral("supportSent"))));
    EXPECT_FALSE(shown(h.find(QStringLiteral("supportForm"))));
    // The last request is the one that succeeded; the two before it carried the same text and were
    // refused.
    const QJsonObject body = QJsonDocument::fromJson(web.requests().last().body).object();
    for (const char* key : {"id", "email", "message", "version", "os", "mac", "engine", "lang"})
        EXPECT_TRUE(body.contains(QLatin1String(key))) << key;
    EXPECT_EQ(body.value(QStringLiteral("email")).toString(), QStringLiteral("player@example.org"));
    EXPECT_EQ(body.value(QStringLiteral("message")).toString(), QStringLiteral("The game froze."));
    // One request for each press, answered 429, 201 and 200: a refused report is not sent again
    // without the user.
    EXPECT_EQ(web.count("/support"), 3);
    // The confirmation is looked for by its full text among the shown items. The address in it is
    // the trimmed one.
    bool named = false;
    for (QQuickItem* item : h.root->findChildren<QQuickItem*>())
        named |= shown(item) && item->property("text").toString() == QStringLiteral("Sent. We'll reply to player@example.org.");
    EXPECT_TRUE(named);

    // Opened again after a sent report: empty text, the address kept.
    sender.open();
    EXPECT_FALSE(shown(h.find(QStringLiteral("supportSent"))));
    EXPECT_EQ(message->property("text").toString(), QString());
    // The field still has its blanks: trimming is done for the request and the confirmation, not
    // in what the user typed.
    EXPECT_EQ(email->property("text").toString(), QStringLiteral("  player@example.org \n"));
}

TEST_F(SettingsViews, AHangingServiceShowsSendingUntilItGivesUp)
{
    kit::HttpTestServer& web = service();
    web.route("/support", kit::Response::hanging());
    // Shortened so that giving up comes within the test's patience. The request itself never gets
    // an answer.
    SupportSender::setTimeoutForTests(std::chrono::milliseconds(1500));
    Harness h("Item { SupportReportView { } }", QSize(460, 560));
    ASSERT_TRUE(h.root) << h.errors.toStdString();
    SupportSender& sender = SupportSender::shared();
    sender.setEmail(QStringLiteral("player@example.org"));
    sender.setMessage(QStringLiteral("It hangs."));
    // The result says whether a report was started. The second call comes while the first is under
    // way and must be refused, which the count of requests confirms at the end.
    EXPECT_TRUE(SupportForm::shared().send());
    EXPECT_FALSE(SupportForm::shared().send());   // one at a time
    auto* sendButton = h.find(QStringLiteral("supportSendButton"));
    EXPECT_EQ(sendButton->property("text").toString(), QStringLiteral("Sending…"));
    EXPECT_TRUE(shown(h.find(QStringLiteral("supportSpinner"))));
    ASSERT_TRUE(kit::waitForEvents([&] { return sender.state().is(SupportSender::Phase::Kind::failed); }));
    EXPECT_TRUE(h.find(QStringLiteral("supportFailure"))->property("text").toString().startsWith(QStringLiteral("No connection to the server.")));
    EXPECT_EQ(web.count("/support"), 1);
    // Ends the connection that is still held open before the fixture is taken down.
    web.stop();
}

TEST_F(SettingsViews, SavingToDownloadsSaysWhetherTheReportIsThere)
{
    Harness h("Item { SupportReportView { } }", QSize(460, 560));
    ASSERT_TRUE(h.root) << h.errors.toStdString();
    auto* note = h.find(QStringLiteral("supportSaveNote"));
    ASSERT_NE(note, nullptr);
    // The note appears only after an attempt, so its mere presence can serve as the signal below.
    EXPECT_FALSE(shown(note));
    const QString downloads = root() + QStringLiteral("/home/Downloads");
    // Downloads is a file here: the report cannot go there.
    QDir(downloads).removeRecursively();
    kit::writeFile(downloads, "in the way");
    // Gives the report a log to collect.
    kit::writeFile(support() + QStringLiteral("/logs/launcher.log"), "a line\n");
    press(h.find(QStringLiteral("supportSaveButton")));
    ASSERT_TRUE(kit::waitForEvents([&] { return shown(note); }));
    EXPECT_TRUE(SupportForm::shared().saveFailed());
    EXPECT_EQ(note->property("text").toString(), QStringLiteral("The report could not be saved to Downloads."));
    QFile::remove(downloads);
    QDir().mkpath(downloads);
    press(h.find(QStringLiteral("supportSaveButton")));
    // The note is still shown from the failed attempt, so waiting for it alone would end at once.
    // The flag turning false is what tells the second result from the first.
    ASSERT_TRUE(kit::waitForEvents([&] { return shown(note) && !SupportForm::shared().saveFailed(); }));
    EXPECT_EQ(note->property("text").toString(), QStringLiteral("Support report saved to Downloads."));
    // Exactly one file: the report is there, with no partial or working file beside it.
    EXPECT_EQ(QDir(downloads).entryList(QDir::Files).size(), 1);
    QDir(downloads).removeRecursively();
}

// ---- the review sheet ----

TEST_F(SettingsViews, TheFormsEditorTakesTheFocusExceptInAPicture)
{
    for (const bool takes : {true, false}) {
        SCOPED_TRACE(takes ? "the sheet" : "a picture of it");
        // The view is made on the question and moved to the form afterwards, so the test covers
        // the form appearing in a sheet that is already open, which is what a low rating does.
        ReviewPrompt::shared().preview(ReviewPrompt::Step::ask, 4);
        Harness h(takes ? "Item { ReviewPromptView { } }" : "Item { ReviewPromptView { takesFocus: false } }", QSize(440, 520));
        ASSERT_TRUE(h.root) << h.errors.toStdString();
        ReviewPrompt::shared().preview(ReviewPrompt::Step::unhappy, 2);
        // The view must have changed page by now without events being run. The check below uses
        // hasFocus(), which does not need the window to be active, so a slow activation cannot
        // disturb it.
        ASSERT_EQ(h.view()->property("page").toString(), QStringLiteral("form"));
        // Focus is given as the form appears, at once.
        EXPECT_EQ(h.find(QStringLiteral("reviewText"))->hasFocus(), takes);
    }
}

TEST_F(SettingsViews, TheReviewSheetsPagesStarsFocusAndKeys)
{
    // That is 10859 s, three whole hours and 59 seconds; the sentence must say 3, as wholeHours()
    // cuts the rest.
    Engine::shared().setPlaySeconds(3 * 3600 + 59);
    Harness h("Item { ReviewPromptView { } }", QSize(440, 520));
    ASSERT_TRUE(h.root) << h.errors.toStdString();
    ReviewPrompt& prompt = ReviewPrompt::shared();
    QQuickItem* view = h.view();
    ASSERT_NE(view, nullptr);
    const auto page = [&] { return view->property("page").toString(); };
    // Turns a row of five stars into a string such as "***..", so that one comparison covers the
    // whole row and a failure shows which star is wrong. A star that is not found reads as unlit.
    const auto lit = [&](const char* prefix) {
        QString out;
        for (int i = 1; i <= 5; ++i) {
            QQuickItem* star = h.find(QLatin1String(prefix) + QString::number(i));
            out += star && star->property("lit").toBool() ? QLatin1Char('*') : QLatin1Char('.');
        }
        return out;
    };
    EXPECT_EQ(page(), QStringLiteral("ask"));
    EXPECT_EQ(h.find(QStringLiteral("reviewPlayTime"))->property("text").toString(),
              QStringLiteral("You've played 3 hours of MTGO with it. Your answer helps make it better."));
    EXPECT_EQ(lit("askStar"), QStringLiteral("....."));
    // The pointer over star 3, then on to star 4 and out of 3 late.
    ReviewSheet::shared().hoverEnter(3);
    EXPECT_EQ(prompt.hover(), 3);
    EXPECT_EQ(lit("askStar"), QStringLiteral("***.."));
    // Enter and leave events of neighbouring stars may arrive in either order. A leave counts only
    // if its star is still the hovered one, so the late leave of 3 must not clear the 4; the leave
    // of 4 then sets 0.
    ReviewSheet::shared().hoverEnter(4);
    ReviewSheet::shared().hoverLeave(3);
    EXPECT_EQ(prompt.hover(), 4);
    ReviewSheet::shared().hoverLeave(4);
    EXPECT_EQ(prompt.hover(), 0);

    // The sentence follows the engine's time while the sheet is open. Ten seconds are 0 hours,
    // which is still a value, so the sentence stays.
    Engine::shared().setPlaySeconds(10);
    EXPECT_TRUE(h.find(QStringLiteral("reviewPlayTime"))->property("text").toString().contains(QStringLiteral("0 hours")));

    // A real pointer over the stars.
    QQuickItem* star2 = h.find(QStringLiteral("askStar2"));
    QTest::mouseMove(h.window.get(), star2->mapToScene(QPointF(20, 20)).toPoint());
    ASSERT_TRUE(kit::waitForEvents([&] { return prompt.hover() == 2; }));
    EXPECT_EQ(lit("askStar"), QStringLiteral("**..."));
    // A point near the corner, away from the stars, so that leaving them is seen as well.
    QTest::mouseMove(h.window.get(), QPoint(2, 2));
    ASSERT_TRUE(kit::waitForEvents([&] { return prompt.hover() == 0; }));

    // Rating 2 from the question: the form, with the editor focused. The
    // star under the pointer goes with the question: its leaving does not
    // loop back into the page change.
    static QStringList loops;
    // The list is static because a message handler is a plain function pointer, and a lambda with
    // a capture cannot be turned into one. Being static it keeps its content from one run of the
    // test to the next, hence the clearing.
    loops.clear();
    const QtMessageHandler previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& m) {
        if (m.contains(QStringLiteral("Binding loop")))
            loops << m;
    });
    QTest::mouseClick(h.window.get(), Qt::LeftButton, Qt::NoModifier, star2->mapToScene(QPointF(20, 20)).toPoint());
    // The click rates by the star's own number, and the page has changed by the time the click
    // returns.
    EXPECT_EQ(prompt.stars(), 2);
    EXPECT_EQ(page(), QStringLiteral("form"));
    QQuickItem* editor = h.find(QStringLiteral("reviewText"));
    ASSERT_TRUE(kit::waitForEvents([&] { return editor->hasActiveFocus(); }));
    // Runs events once more while the handler is still in place, so that a warning that comes late
    // is collected too.
    kit::spin(10);
    qInstallMessageHandler(previous);
    EXPECT_EQ(loops, QStringList());
    EXPECT_EQ(lit("formStar"), QStringLiteral("**..."));
    // A hover below the rating changes nothing, one above it raises the row, and leaving falls
    // back to the rating of 2 and not to an empty row.
    ReviewSheet::shared().hoverEnter(1);
    EXPECT_EQ(lit("formStar"), QStringLiteral("**..."));
    ReviewSheet::shared().hoverEnter(4);
    EXPECT_EQ(lit("formStar"), QStringLiteral("****."));
    ReviewSheet::shared().hoverLeave(4);
    EXPECT_EQ(lit("formStar"), QStringLiteral("**..."));

    // A blank Send sends nothing and moves the focus into the editor.
    prompt.setReviewText(QStringLiteral("   \n"));
    // The focus is taken away from the editor first; otherwise finding it there after Send would
    // prove nothing.
    h.find(QStringLiteral("reviewName"))->forceActiveFocus();
    EXPECT_FALSE(editor->hasActiveFocus());
    press(h.find(QStringLiteral("reviewSendButton")));
    EXPECT_TRUE(editor->hasActiveFocus());
    // Idle and not failed: a blank text is turned back before sending starts.
    EXPECT_EQ(prompt.sending().kind, ReviewPrompt::Sending::Kind::idle);

    // Without a web service the failure stands above Send; the text stays.
    editor->setProperty("text", QStringLiteral("<i>too slow</i>"));
    // Markup typed by the user reaches the model as it is, as in the support form.
    EXPECT_EQ(prompt.reviewText(), QStringLiteral("<i>too slow</i>"));
    press(h.find(QStringLiteral("reviewSendButton")));
    EXPECT_TRUE(shown(h.find(QStringLiteral("reviewFailure"))));
    EXPECT_EQ(h.find(QStringLiteral("reviewFailure"))->property("text").toString(), QStringLiteral("Sending is not available in this build."));
    // The title is back to "Send", so the user can try again with the text that is still there.
    EXPECT_EQ(h.find(QStringLiteral("reviewSendButton"))->property("text").toString(), QStringLiteral("Send"));

}

TEST_F(SettingsViews, EscapePostponesTheQuestionAndClosesTheOtherPages)
{
    // Only Escape on the question counts as an ask, so the case without a rating expects 1. After
    // a rating of 2 or 5 the same key just closes the page, and the count stays 0.
    const struct {
        int rating;   // 0: none, the question
        int asks;
    } cases[] = {{0, 1}, {2, 0}, {5, 0}};
    for (const auto& c : cases) {
        // A new prompt, and new views on it.
        ReviewPrompt::resetForTests();
        Views::resetForTests();
        // The count is stored in the user defaults and would survive both resets above, so it has
        // to be removed for each case to start from zero.
        userDefaults().remove(QStringLiteral("reviewAsks"));
        Harness h("Item { ReviewPromptView { } }", QSize(440, 520));
        ASSERT_TRUE(h.root) << h.errors.toStdString();
        ReviewPrompt& p = ReviewPrompt::shared();
        // The variable is set for this one call, which has to leave the prompt shown, and is
        // removed at once so that nothing later in the process sees it.
        qputenv("MTGO_REVIEW_PROMPT", "1");
        p.gameEnded(1);
        qunsetenv("MTGO_REVIEW_PROMPT");
        ASSERT_TRUE(p.shown());
        if (c.rating > 0)
            p.rate(c.rating);
        // The key goes through the window, so the window must be active or Escape would reach
        // nobody.
        ASSERT_TRUE(QTest::qWaitForWindowActive(h.window.get()));
        QTest::keyClick(h.window.get(), Qt::Key_Escape);
        EXPECT_FALSE(p.shown()) << c.rating;
        EXPECT_EQ(userDefaults().value(QStringLiteral("reviewAsks")).toInt(), c.asks) << c.rating;
        // In each case the question counts as dealt with, whether it was postponed or answered.
        EXPECT_TRUE(p.handled()) << c.rating;
    }
}

TEST_F(SettingsViews, TheThanksAfterASentReviewCloseOnlyWithDone)
{
    kit::HttpTestServer& web = service();
    web.route("/review", {200, {}});
    Harness h("Item { ReviewPromptView { } }", QSize(440, 520));
    ASSERT_TRUE(h.root) << h.errors.toStdString();
    ReviewPrompt& prompt = ReviewPrompt::shared();
    qputenv("MTGO_REVIEW_PROMPT", "1");
    prompt.gameEnded(1);
    qunsetenv("MTGO_REVIEW_PROMPT");
    // A rating of 1 leads to the form, as 2 does; only from there can a review be sent.
    prompt.rate(1);
    prompt.setReviewText(QStringLiteral("Fine."));
    press(h.find(QStringLiteral("reviewSendButton")));
    // Read before any events run, so the answer cannot have moved the sheet on yet.
    EXPECT_EQ(h.find(QStringLiteral("reviewSendButton"))->property("text").toString(), QStringLiteral("Sending…"));
    EXPECT_FALSE(h.find(QStringLiteral("reviewSendButton"))->isEnabled());
    ASSERT_TRUE(kit::waitForEvents([&] { return h.view()->property("page").toString() == QStringLiteral("thanks"); }));
    ASSERT_TRUE(QTest::qWaitForWindowActive(h.window.get()));
    QTest::keyClick(h.window.get(), Qt::Key_Escape);
    // Escape has no action on the thanks page, so the sheet must still be open when Return is
    // pressed. This order matters: the other way round the sheet would already be gone.
    EXPECT_TRUE(prompt.shown());
    QTest::keyClick(h.window.get(), Qt::Key_Return);
    EXPECT_FALSE(prompt.shown());
}

// ---- under Xvfb: the window manager's side ----


TEST_F(SettingsViews, UnderX11TheWindowIsFixedAndItsSheetsCloseThroughTheWindowManager)
{
    // The checks below need an X server and xprop, as they read properties that exist only on X11
    // windows.
    APPTEST_UNDER_X11(kInnerX11, "/usr/bin/xprop");

    QQuickView* w = openSettings();
    ASSERT_NE(w, nullptr);
    // The size hints hold it: its smallest and largest size are its size.
    const QString hints = xprop(w->winId(), "WM_NORMAL_HINTS");
    EXPECT_TRUE(hints.contains(QStringLiteral("minimum size: 560 by 680"))) << hints.toStdString();
    EXPECT_TRUE(hints.contains(QStringLiteral("maximum size: 560 by 680"))) << hints.toStdString();
    // The native id is kept to show that calling show() on a shown window leaves the X11 window
    // itself in place. It is also what the sheet's parent is compared with further down.
    const WId id = w->winId();
    SettingsWindow::shared().show();
    EXPECT_EQ(SettingsWindow::shared().window()->winId(), id);

    // "Contact support": the form as a sheet of the settings window; the
    // window manager's close clears the flag.
    press(findIn(w->rootObject(), QStringLiteral("contactSupportButton")));
    EXPECT_TRUE(SupportSender::shared().shown());
    auto* sheet = findIn<Sheet>(w->rootObject(), QStringLiteral("supportSheet"));
    ASSERT_NE(sheet, nullptr);
    // A sheet has a window only while it is shown, so the pointer is checked for null before it is
    // used.
    ASSERT_TRUE(kit::waitForEvents([&] { return sheet->sheetWindow() && sheet->sheetWindow()->isExposed(); }));
    // The property names the parent by its id in hexadecimal, so the number is formatted the same
    // way: an id of 4194311 is looked for as 0x400007. With this property set, the window manager
    // keeps the sheet above the settings window.
    const QString transient = xprop(sheet->sheetWindow()->winId(), "WM_TRANSIENT_FOR");
    EXPECT_TRUE(transient.contains(QStringLiteral("0x%1").arg(static_cast<qulonglong>(id), 0, 16))) << transient.toStdString();
    EXPECT_EQ(sheet->sheetWindow()->width(), 460);
    // Asks the sheet to close as the window manager's close button does, instead of closing it
    // from within. The flag in the model has to follow, or the sheet could not be opened again.
    sendDelete(sheet->sheetWindow()->winId());
    ASSERT_TRUE(kit::waitForEvents([&] { return !SupportSender::shared().shown(); }));
    EXPECT_EQ(sheet->sheetWindow(), nullptr);

    // Opened again, Cancel closes it the same way.
    SupportSender::shared().open();
    ASSERT_TRUE(kit::waitForEvents([&] { return sheet->sheetWindow() && sheet->sheetWindow()->isExposed(); }));
    // The sheet's content lives in a window of its own, so it is searched from that window's root
    // and not from the settings window's.
    press(findIn(sheet->sheetWindow()->rootObject(), QStringLiteral("supportCancelButton")));
    ASSERT_TRUE(kit::waitForEvents([&] { return !SupportSender::shared().shown(); }));
    SettingsWindow::shared().close();

    // The review sheet as the launcher declares it: the window manager's
    // close on the question counts as "not now" and clears the flag.
    apptest::SheetHost launcher = apptest::hostSheet(
        "Sheet { objectName: \"reviewSheet\"; shown: ReviewPrompt.shown; source: \"Launcher/ReviewPromptView.qml\";"
        "        onDismissed: ReviewPrompt.sheetDismissed() }",
        QStringLiteral("reviewSheet"));
    ASSERT_NE(launcher.sheet, nullptr) << launcher.error;
    Sheet* review = launcher.sheet;
    // The second round shows that the first close left everything ready for another opening. Each
    // close on the question adds one ask, so the stored count is 1 and then 2.
    for (int round = 0; round < 2; ++round) {
        qputenv("MTGO_REVIEW_PROMPT", "1");
        ReviewPrompt::shared().gameEnded(1);
        qunsetenv("MTGO_REVIEW_PROMPT");
        ASSERT_TRUE(kit::waitForEvents([&] { return review->sheetWindow() && review->sheetWindow()->isExposed(); }));
        sendDelete(review->sheetWindow()->winId());
        ASSERT_TRUE(kit::waitForEvents([&] { return !ReviewPrompt::shared().shown(); }));
        EXPECT_EQ(review->sheetWindow(), nullptr);
        EXPECT_EQ(userDefaults().value(QStringLiteral("reviewAsks")).toInt(), round + 1);
    }
    // The host and its sheet are released here, before TearDown resets the views they were made
    // from.
    launcher.host.reset();
}

// Under openbox: each sheet (the support form, the review question, the
// screen-access intro) is as large as its content and the window manager
// neither offers nor grants a resize; a move still goes through.
TEST_F(SettingsViews, UnderAWindowManagerEverySheetKeepsItsContentsSize)
{
    APPTEST_UNDER_X11(kInnerX11, "/usr/bin/xprop", "/usr/bin/openbox");
    // Runs until the end of the test; its error is checked first, since without a window manager
    // the waits below would run out with no useful reason.
    RunningWindowManager wm;
    ASSERT_TRUE(wm.error.empty()) << wm.error;

    // Used for all three sheets. The ASSERTs in it leave only the lambda, so after a failure the
    // test still goes on to the next sheet, and the name in each message tells which one it was.
    const auto checkFixed = [](Sheet* sheet, const char* name) {
        ASSERT_TRUE(kit::waitForEvents([&] { return sheet->sheetWindow() && sheet->sheetWindow()->isExposed(); })) << name;
        QQuickView* view = sheet->sheetWindow();
        QQuickItem* content = view->rootObject();
        // Implicit sizes may be fractional while windows have whole pixels. Rounding up keeps the
        // last part of a pixel: 300.2 needs a window of 301, and 300 would cut the content.
        const QSize size(qCeil(content->implicitWidth()), qCeil(content->implicitHeight()));
        EXPECT_EQ(view->size(), size) << name;
        const QString hints = xprop(view->winId(), "WM_NORMAL_HINTS");
        const QString fixed = QStringLiteral("size: %1 by %2").arg(size.width()).arg(size.height());
        EXPECT_TRUE(hints.contains(QStringLiteral("minimum ") + fixed)) << name << hints.toStdString();
        EXPECT_TRUE(hints.contains(QStringLiteral("maximum ") + fixed)) << name << hints.toStdString();
        // openbox has taken the window and offers no resizing.
        QString actions;
        // The list of allowed actions is written by the window manager once it has taken the
        // window. Waiting for the move action proves that the list is there; without it, the
        // missing resize action below would also be "absent" from an empty answer.
        ASSERT_TRUE(kit::waitForEvents([&] {
            actions = xprop(view->winId(), "_NET_WM_ALLOWED_ACTIONS");
            return actions.contains(QStringLiteral("_NET_WM_ACTION_MOVE"));
        })) << name << actions.toStdString();
        EXPECT_FALSE(actions.contains(QStringLiteral("_NET_WM_ACTION_RESIZE"))) << name << actions.toStdString();
        // Asked for more room, it stays as it is; its content is not cut.
        EXPECT_EQ(askMoveAndResize(view, 12, 10, 150), size) << name;
        // The content still fills exactly the window, so the size was held for the item too and
        // not only for the frame.
        EXPECT_EQ(content->size(), QSizeF(size)) << name;
    };

    // Framed by the window manager first: on a busy machine that takes a while.
    SettingsWindow::shared().show();
    QQuickView* w = SettingsWindow::shared().window();
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(kit::waitForEvents([&] { return w->isExposed(); }));
    press(findIn(w->rootObject(), QStringLiteral("contactSupportButton")));
    auto* support = findIn<Sheet>(w->rootObject(), QStringLiteral("supportSheet"));
    ASSERT_NE(support, nullptr);
    checkFixed(support, "support form");
    // The flag is cleared while the settings window is still open, so the sheet goes before its
    // parent.
    SupportSender::shared().setShown(false);
    SettingsWindow::shared().close();

    // Two sheets stand in one host, each bound to a flag of its own model. They are shown one
    // after the other, the question first.
    apptest::SheetHost launcher = apptest::hostSheet(
        "Sheet { objectName: \"reviewSheet\"; shown: ReviewPrompt.shown; source: \"Launcher/ReviewPromptView.qml\";"
        "        escapeCloses: false; onDismissed: ReviewPrompt.sheetDismissed() }"
        "Sheet { objectName: \"accessSheet\"; shown: RemoteHelper.showAccessIntro; source: \"Remote/ScreenAccessIntro.qml\";"
        "        onDismissed: RemoteHelper.declineAccess() }",
        QStringLiteral("reviewSheet"));
    ASSERT_NE(launcher.sheet, nullptr) << launcher.error;
    qputenv("MTGO_REVIEW_PROMPT", "1");
    ReviewPrompt::shared().gameEnded(1);
    qunsetenv("MTGO_REVIEW_PROMPT");
    checkFixed(launcher.sheet, "review question");
    // The question is put away and its window waited out before the next sheet opens, so that the
    // window manager deals with one sheet at a time.
    ReviewPrompt::shared().notNow();
    ASSERT_TRUE(kit::waitForEvents([&] { return launcher.sheet->sheetWindow() == nullptr; }));

    auto* access = findIn<Sheet>(launcher.host.get(), QStringLiteral("accessSheet"));
    ASSERT_NE(access, nullptr);
    RemoteHelper::shared().setShowAccessIntro(true);
    checkFixed(access, "screen-access intro");
    // Clears the flag in the model, which outlives the host, before the host and its sheets are
    // destroyed.
    RemoteHelper::shared().setShowAccessIntro(false);
    launcher.host.reset();
}

// Every state of the settings window, its panels, the support form and the
// review sheet, drawn in English and in German: never blank. With
// CORVELLE_VIEW_SHOTS naming a folder the pictures are kept there for a
// person to look at (run it once more with CORVELLE_HOST_ARCH=arm64 for the
// engine row).
TEST_F(SettingsViews, EveryStateRendersInEnglishAndGerman)
{
    const QString shots = qEnvironmentVariable("CORVELLE_VIEW_SHOTS");
    const QString host = WineEngines::hostIsAppleSilicon() ? QStringLiteral("arm64") : QStringLiteral("x86_64");
    // Samples each third pixel in both directions, which is enough to tell a drawn view from an
    // empty one and much faster than reading all of them. A picture of 440 by 520 gives 147 × 174
    // = 25578 samples.
    const auto distinctColours = [](const QImage& img) {
        QSet<QRgb> seen;
        for (int y = 0; y < img.height(); y += 3)
            for (int x = 0; x < img.width(); x += 3)
                seen.insert(img.pixel(x, y));
        return seen.size();
    };
    const auto keep = [&](const QImage& img, const QString& name, const QString& language) {
        // A window painted in one colour gives 1 and fails. The picture is saved after the check
        // in either case, so a failing one can be looked at too.
        EXPECT_GT(distinctColours(img), 12) << name.toStdString() << " " << language.toStdString();
        if (!shots.isEmpty())
            img.save(shots + QLatin1Char('/') + name + QLatin1Char('-') + language + QStringLiteral(".png"));
    };
    QDir().mkpath(support() + QStringLiteral("/.dev-tools"));
    kit::HttpTestServer& web = service();
    // 37 hours and two minutes, so the question's sentence is drawn with a number of two digits.
    Engine::shared().setPlaySeconds(37 * 3600 + 120);
    // Empties the list of texts not found, so that what is read at the end comes from this test
    // alone.
    Localisation::takeMissing();
    for (const QString& language : {QStringLiteral("en"), QStringLiteral("de")}) {
        // The language is loaded before the views are reset, so the views made afterwards take all
        // their texts from the new table.
        Localisation::load(language);
        Views::resetForTests();
        SupportSender::resetForTests();
        SupportSender::setTimeoutForTests(std::chrono::milliseconds(1000));
        Views::resetForTests();
        // Each host gets the phase that shows most of its window: with needsInstall the engine row
        // has its note and the Install button.
        Engine::shared().setPhase(WineEngines::hostIsAppleSilicon() ? Phase::Kind::needsInstall : Phase::Kind::ready);

        // The settings window: the top, then scrolled to the panels.
        QQuickView* w = openSettings();
        ASSERT_NE(w, nullptr);
        kit::spin(20);
        keep(w->grabWindow(), QStringLiteral("settings-%1-top").arg(host), language);
        auto* scroller = findIn(w->rootObject(), QStringLiteral("settingsScroller"));
        // The largest scroll position is the content's height less the visible height: content of
        // 1500 in a view of 680 is scrolled to 820, which brings the last panel into view.
        scroller->setProperty("contentY", scroller->property("contentHeight").toReal() - scroller->height());
        kit::spin(20);
        keep(w->grabWindow(), QStringLiteral("settings-%1-panels").arg(host), language);
        Updater::shared().startSimulation(Updater::Simulation::required);
        kit::spin(20);
        keep(w->grabWindow(), QStringLiteral("settings-%1-panels-simulating").arg(host), language);
        // The simulation is ended before the window closes, so that it does not carry over into
        // the next language.
        Updater::shared().startSimulation(Updater::Simulation::none);
        SettingsWindow::shared().close();
        // The pictures below have no host in their names and are the same for both, so the run for
        // Apple silicon stops here.
        if (WineEngines::hostIsAppleSilicon())
            continue;

        // The support form in each state.
        {
            Harness h("Item { implicitWidth: form.implicitWidth; implicitHeight: form.implicitHeight\n"
                      "  SupportReportView { id: form; width: 460 } }",
                      QSize(460, 620));
            ASSERT_TRUE(h.root) << h.errors.toStdString();
            SupportSender& sender = SupportSender::shared();
            // The form's height changes with its state. The first wait lets the new state lay
            // itself out, then the window takes the height asked for, and the second wait lets
            // that size be drawn before the picture is taken.
            const auto snap = [&](const char* state) {
                kit::spin(20);
                h.window->resize(460, qCeil(h.root->implicitHeight()));
                kit::spin(20);
                keep(h.window->grabWindow(), QStringLiteral("support-%1").arg(QLatin1String(state)), language);
            };
            snap("empty");
            sender.setEmail(QStringLiteral("player@example.org"));
            sender.setMessage(QStringLiteral("MTGO froze after the second game of a league match. I clicked Concede and "
                                             "nothing happened for a minute."));
            snap("typing");
            web.route("/support", kit::Response::hanging());
            SupportForm::shared().send();
            snap("sending");
            web.stop();
            ASSERT_TRUE(kit::waitForEvents([&] { return !sender.state().is(SupportSender::Phase::Kind::sending); }));
            m_service.reset();
            kit::HttpTestServer& again = service();
            again.route("/support", {429, R"({"error":"rate_limited"})"});
            SupportForm::shared().send();
            ASSERT_TRUE(kit::waitForEvents([&] { return sender.state().is(SupportSender::Phase::Kind::failed); }));
            snap("failed-429");
            // The failed form sends again without being filled in anew, as its text and address
            // stay after a failure.
            again.route("/support", {200, "{}"});
            SupportForm::shared().send();
            ASSERT_TRUE(kit::waitForEvents([&] { return sender.state().is(SupportSender::Phase::Kind::sent); }));
            snap("sent");
        }

        // The review sheet's pages.
        {
            // Both the prompt and the views are made anew, so that the second language starts from
            // the question again and not from the thanks.
            ReviewPrompt::resetForTests();
            Views::resetForTests();
            Harness h("Item { implicitWidth: sheet.implicitWidth; implicitHeight: sheet.implicitHeight\n"
                      "  ReviewPromptView { id: sheet; width: implicitWidth; height: implicitHeight } }",
                      QSize(440, 560));
            ASSERT_TRUE(h.root) << h.errors.toStdString();
            ReviewPrompt& prompt = ReviewPrompt::shared();
            // As with the support form, but the width follows the page too.
            const auto snap = [&](const QString& name) {
                kit::spin(20);
                h.window->resize(qCeil(h.root->implicitWidth()), qCeil(h.root->implicitHeight()));
                kit::spin(20);
                keep(h.window->grabWindow(), QStringLiteral("review-") + name, language);
            };
            prompt.preview(ReviewPrompt::Step::ask, 0);
            // A hovered star gives the picture a lit row, since the rating alone lights nothing on
            // the question.
            ReviewSheet::shared().hoverEnter(3);
            snap(QStringLiteral("ask"));
            prompt.preview(ReviewPrompt::Step::happy, 5);
            snap(QStringLiteral("happy"));
            prompt.preview(ReviewPrompt::Step::unhappy, 2);
            // The hover of 3 from the first picture is cleared; left in place it would light three
            // stars on a form rated 2.
            prompt.setHover(0);
            prompt.setReviewText(QStringLiteral("The launcher is fine, but the game window forgets its size."));
            prompt.setReviewName(QStringLiteral("Sam"));
            snap(QStringLiteral("form"));
            // The states are set directly, so these pictures need no server and no waiting. The
            // text goes through L so that it appears in the language of the round.
            prompt.setSending({ReviewPrompt::Sending::Kind::failed, L(QStringLiteral("Could not send. Try again in a minute."))});
            snap(QStringLiteral("form-failed"));
            prompt.setSending({ReviewPrompt::Sending::Kind::sent, {}});
            snap(QStringLiteral("thanks"));
        }
    }
    // English is restored first; the missing texts of both rounds are then read together.
    Localisation::load(QStringLiteral("en"));
    // Every text the models showed in German was in the table.
    EXPECT_EQ(Localisation::takeMissing(), QStringList());
}
