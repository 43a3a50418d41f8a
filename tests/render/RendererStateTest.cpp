// The renderer's parts inside this test program: reading the install log's
// tail, which argument lists make a render process, and the shared models'
// state after each set (what a render restores, what it leaves, what it
// never writes).

#include "App/Modes.h"
#include "Engine/Engine.h"
#include "Render/Previews.h"
#include "Render/RenderRun.h"
#include "Settings.h"
#include "Updates/ReviewPrompt.h"
#include "Views/Launcher/Benefits.h"
#include "Watchers/MemoryWatch.h"
#include "WindowControl.h"
#include "tests/app/AppFixture.h"
#include "tests/kit/Coro.h"
#include "tests/kit/Kit.h"
#include "tests/kit/ScopedEnv.h"
#include "tests/render/RenderKit.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>

#include <optional>

namespace {

const QByteArray kMarker = "Installing .NET Framework 4.8.1";

// Exactly `bytes` bytes of lines "line" (a shorter first line makes up the
// rest).
QByteArray fill(qint64 bytes)
{
    const QByteArray line = "line\n";
    const qint64 rest = bytes % line.size();
    QByteArray out = rest == 0 ? QByteArray() : QByteArray(rest - 1, 'z') + '\n';
    out.reserve(bytes);
    while (out.size() < bytes)
        out += line;
    return out;
}

// The shared models of a render process: nothing reaches outside.
class InProcessRender : public ::testing::Test {
protected:
    void SetUp() override
    {
        apptest::freshStart();
        RenderRun::setActive(true);
    }
    void TearDown() override
    {
        RenderRun::setActive(false);
        Previews::setMarketing(false);
        MemoryWatch::shared().clear();
        BenefitsModel::resetForTests();
    }
    QTemporaryDir dir;
};

} // namespace

TEST(InstallLogTail, KeepsTheLastMentionOfTheFrameworkWithUpToFiveLinesBefore)
{
    QTemporaryDir dir;
    const QString log = dir.filePath(QStringLiteral("install.log"));
    const struct {
        const char* what;
        QByteArray content;
        std::optional<QStringList> tail;
    } cases[] = {
        {"the mention is the third kept line; blank lines and lines of spaces and tabs do not count",
         "one\n\n   \n\t \ntwo\n" + kMarker + " (a minute or two)\n\nafter\n",
         QStringList{"one", "two", QString::fromUtf8(kMarker) + " (a minute or two)"}},
        {"more than five lines before: the last five and the mention",
         "1\n2\n3\n4\n5\n6\n7\n" + kMarker + "\n", QStringList{"3", "4", "5", "6", "7", QString::fromUtf8(kMarker)}},
        {"of two mentions the last; lines kept as they are, untrimmed",
         kMarker + " first\n  spaced  \n" + kMarker + " second", QStringList{QString::fromUtf8(kMarker) + " first", "  spaced  ", QString::fromUtf8(kMarker) + " second"}},
        {"no mention", "one\ntwo\n", std::nullopt},
        {"empty", "", std::nullopt},
        {"not UTF-8", "one\n" + kMarker + " \xff\xfe\n", std::nullopt},
        {"a sequence cut in the middle of the file is not UTF-8", "\xc3" "one\n" + kMarker + "\n", std::nullopt},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(kit::writeFile(log, c.content));
        EXPECT_EQ(Previews::installLogTail(log), c.tail) << c.what;
    }
}

TEST(InstallLogTail, NothingFromALinkAFolderOrAMissingFile)
{
    QTemporaryDir dir;
    const QString real = dir.filePath(QStringLiteral("real.log"));
    kit::writeFile(real, kMarker + "\n");
    ASSERT_TRUE(Previews::installLogTail(real).has_value());
    const QString link = dir.filePath(QStringLiteral("link.log"));
    ASSERT_TRUE(QFile::link(real, link));
    const QString folder = dir.filePath(QStringLiteral("folder.log"));
    QDir().mkpath(folder);
    for (const QString& path : {link, folder, dir.filePath(QStringLiteral("missing.log"))})
        EXPECT_EQ(Previews::installLogTail(path), std::nullopt) << path.toStdString();
}

TEST(InstallLogTail, ALargeFileIsReadFromItsLastWindowOnly)
{
    QTemporaryDir dir;
    const QString log = dir.filePath(QStringLiteral("install.log"));
    const qint64 window = Previews::kInstallLogWindow;
    const QByteArray last = kMarker + " last\n";
    const QByteArray cutLine = "\xa9 rest of the cut line\n";
    const QByteArray first = kMarker + " first\n";
    const QStringList fillerTail = {"line", "line", "line", "line", "line", QString::fromUtf8(last).trimmed()};
    const struct {
        const char* what;
        QByteArray before;   // what lies before the window
        QByteArray window;   // exactly the window's bytes
        std::optional<QStringList> tail;
    } cases[] = {
        // Before the window a mention; in it, a character cut in two and the
        // rest of its line: the cut line goes, the text is UTF-8.
        {"a character cut at the window's start",
         kMarker + " before \xc3",
         cutLine + fill(window - cutLine.size() - last.size()) + last, fillerTail},
        // The window starts right after a line feed: its first line is whole
        // and counts.
        {"a whole first line", "earlier\n",
         first + fill(window - first.size()),
         QStringList{QString::fromUtf8(kMarker) + " first"}},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(c.window.size(), window) << c.what;
        ASSERT_TRUE(kit::writeFile(log, c.before + c.window));
        EXPECT_EQ(Previews::installLogTail(log), c.tail) << c.what;
    }

    // 2 GiB, nearly all of it a hole: the end is read, nothing more.
    QFile big(log);
    ASSERT_TRUE(big.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_TRUE(big.resize(qint64(2) << 30));
    ASSERT_TRUE(big.seek(big.size()));
    big.write("\n" + last);
    big.close();
    EXPECT_EQ(Previews::installLogTail(log), QStringList{QString::fromUtf8(last).trimmed()});
}

TEST(RenderModes, WhichArgumentListsMakeARenderProcess)
{
    const struct {
        QStringList args;
        bool renders;
    } cases[] = {
        {{"Corvelle", "--render-slides", "out"}, true},
        {{"Corvelle", "--render-path", "out"}, true},
        {{"Corvelle", "--render-review", "out"}, true},
        // Without its folder the flag is skipped; the next mode runs.
        {{"Corvelle", "--render-slides"}, false},
        {{"Corvelle", "--memory-report", "--render-slides"}, false},
        // Render modes are tried first.
        {{"Corvelle", "--memory-report", "--render-review", "out"}, true},
        // The item after the flag is its folder, whatever it looks like.
        {{"Corvelle", "--render-path", "--render-slides"}, true},
        {{"Corvelle", "--notify-test"}, false},
        {{"Corvelle"}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Modes::renders(c.args), c.renders) << c.args.join(' ').toStdString();
        for (const Modes::Request& r : Modes::requested(c.args))
            EXPECT_TRUE(Modes::built(r.mode)) << r.flag.toStdString();
    }
}

TEST(RenderModes, TheFolderIsTheNextItemMadeAbsolute)
{
    const QString here = QDir::currentPath();
    const struct {
        QStringList args;
        std::optional<QString> folder;
    } cases[] = {
        {{"Corvelle", "--render-slides", "out"}, here + "/out"},
        {{"Corvelle", "--render-slides", "/somewhere/shots"}, QString("/somewhere/shots")},
        // An empty item names the working folder (never "rendered to " and
        // nothing).
        {{"Corvelle", "--render-slides", ""}, here},
        {{"Corvelle", "--render-slides", "a", "--render-slides", "b"}, here + "/a"},
        {{"Corvelle", "out", "--render-slides"}, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Modes::argumentOf(c.args, QStringLiteral("--render-slides")), c.folder) << c.args.join(' ').toStdString();
}

TEST_F(InProcessRender, SlidesLeaveTheModelsAsTheSetSaysAndWriteNoPhaseFile)
{
    kit::writeFile(apptest::support() + QStringLiteral("/logs/install.log"),
                   "Downloading\n" + kMarker + " (a minute or two)\nDone\n");
    for (const bool showAdvanced : {false, true}) {
        SCOPED_TRACE(showAdvanced);
        Settings::shared().setShowAdvanced(showAdvanced);
        const QString folder = dir.filePath(showAdvanced ? QStringLiteral("on") : QStringLiteral("off"));
        EXPECT_EQ(Previews::render(folder), 0);

        EXPECT_EQ(Settings::shared().showAdvanced(), showAdvanced);
        EXPECT_TRUE(Previews::marketing);
        EXPECT_EQ(BenefitsModel::shared().index(), 0);
        Engine& engine = Engine::shared();
        EXPECT_EQ(engine.phase(), Phase(Phase::Kind::ready));
        EXPECT_EQ(engine.notice(), std::nullopt);
        EXPECT_EQ(engine.clientProgress(), std::nullopt);
        EXPECT_EQ(engine.logTail(), (QStringList{"Downloading", QString::fromUtf8(kMarker) + " (a minute or two)"}));
        const MemoryWatch& memory = MemoryWatch::shared();
        EXPECT_FALSE(memory.lowMemory());
        EXPECT_TRUE(memory.heavyAppList().empty());
        EXPECT_FALSE(memory.detailsExpanded());

        // At this program's scale of 1: the slides 544 points wide, the
        // window pictures 560.
        const QStringList files = renderkit::pngFiles(folder);
        EXPECT_EQ(files.size(), BenefitsModel::shared().count() + 14);
        for (const QString& name : files) {
            const int width = name.startsWith(QLatin1String("slide-")) ? 544 : 560;
            EXPECT_EQ(QImage(folder + QLatin1Char('/') + name).width(), width) << name.toStdString();
        }
    }
    EXPECT_FALSE(apptest::logMessages().filter(QStringLiteral("phase → ")).isEmpty());
    // The phase file is written on the next turn of the event loop, if at all.
    QCoreApplication::processEvents();
    EXPECT_FALSE(QFile::exists(apptest::support() + QStringLiteral("/game-phase")));
}

TEST_F(InProcessRender, ReviewEndsIdleWithTheFormCleared)
{
    EXPECT_EQ(Previews::renderReview(dir.filePath(QStringLiteral("review"))), 0);
    const ReviewPrompt& review = ReviewPrompt::shared();
    EXPECT_TRUE(review.sending().is(ReviewPrompt::Sending::Kind::idle));
    EXPECT_TRUE(review.reviewText().isEmpty());
    EXPECT_TRUE(review.reviewName().isEmpty());
    EXPECT_FALSE(review.reviewPublish());
    // The last preview's page and stars stay.
    EXPECT_EQ(review.step(), ReviewPrompt::Step::unhappy);
    EXPECT_EQ(review.stars(), 2);
    EXPECT_FALSE(Previews::marketing);
    EXPECT_EQ(renderkit::pngFiles(dir.filePath(QStringLiteral("review"))).size(), 6);
}

TEST_F(InProcessRender, WhileRenderingNoServiceActsOnTheMadeUpStates)
{
    const QString phaseFile = apptest::support() + QStringLiteral("/game-phase");
    const QString desktop = apptest::root() + QStringLiteral("/desktop.log");
    // A scripted notification service that records every call.
    const QString notify = apptest::root() + QStringLiteral("/notify");
    const kit::ScopedEnv standIn("CORVELLE_NOTIFY_STANDIN", QFile::encodeName(notify));
    kit::writeFile(notify, "status=2\n");
    // The same calls outside a render act, which shows what the render
    // holds back (that case last: its notice is delivered later).
    for (const bool rendering : {true, false}) {
        SCOPED_TRACE(rendering ? "rendering" : "not rendering");
        apptest::freshStart();
        BenefitsModel::resetForTests();
        QFile::remove(desktop);
        QFile::remove(notify + QStringLiteral(".log"));
        RenderRun::setActive(rendering);

        Engine::shared().setPhase(Phase::Kind::running);
        QCoreApplication::processEvents();   // the phase file is written on the next turn
        EXPECT_TRUE(apptest::logMessages().contains(QStringLiteral("phase → running")));
        EXPECT_EQ(QFile::exists(phaseFile), !rendering);

        BenefitsModel::shared().start();
        EXPECT_EQ(BenefitsModel::shared().running(), !rendering);
        BenefitsModel::shared().stop();

        WindowControl::warn(QStringLiteral("low on memory"));
        EXPECT_EQ(kit::readFile(desktop).contains("badge !"), !rendering) << kit::readFile(desktop).toStdString();
        // The notice is asked for at once (the service's settings first).
        EXPECT_EQ(kit::readFile(notify + QStringLiteral(".log")).isEmpty(), rendering);
        if (!rendering) {
            // Its delivery follows on the event loop: nothing is left pending.
            EXPECT_TRUE(kit::spinUntil([&] { return kit::readFile(notify + QStringLiteral(".log")).contains("\"add\""); }));
        }
    }
}
