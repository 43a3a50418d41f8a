/*
 * Drives Notifier against a scripted notification centre and reads back what it did. A test writes
 * key=value answers to the script file, calls Notifier, then looks at two traces: the JSON lines
 * in the ".log" file beside the script, one per request to the centre, and the ".args" file left
 * by a recording osascript, which is the fallback. Requests are answered asynchronously, so a test
 * first waits for an expected trace and then often spins a little longer to show that nothing else
 * follows.
 */
#include "tests/services/ServicesFixture.h"

#include "tests/kit/Coro.h"
#include "tests/kit/Kit.h"
#include "Notifier.h"

#include <QDir>
#include <QFile>
#include <QJsonObject>

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

using namespace services;

namespace {

class NotifierTest : public ServicesTest {
protected:
    void SetUp() override
    {
        // The folder has the same path for each test of this fixture, so it is emptied first: an
        // old log or ".args" file would count as calls of the next test.
        ServicesTest::SetUp();
        dir = root() + QStringLiteral("/notify");
        QDir(dir).removeRecursively();
        QDir().mkpath(dir);
        script = dir + QStringLiteral("/center");
        standIn.emplace("CORVELLE_NOTIFY_STANDIN", script.toLocal8Bit());
        tools.emplace("CORVELLE_TOOLS_DIR", dir.toLocal8Bit());
        osascript = recordingTool(dir, QStringLiteral("osascript"));
    }
    void TearDown() override
    {
        standIn.reset();
        tools.reset();
        ServicesTest::TearDown();
    }

    // Replaces the centre's answers but leaves its log alone, so ops() keeps growing over several
    // scripts unless the test removes the log.
    void scriptCenter(const QByteArray& lines) { kit::writeFile(script, lines); }

    QList<QJsonObject> calls() const { return kit::readJsonLines(script + QStringLiteral(".log")); }
    QStringList ops() const
    {
        QStringList out;
        for (const QJsonObject& c : calls())
            out.append(c.value(QStringLiteral("op")).toString());
        return out;
    }
    // Holds one line per argument and a closing "--" for each run. The tests take empty bytes to
    // mean that osascript was not started.
    QByteArray fallbackArgs() const { return kit::readFile(osascript + QStringLiteral(".args")); }

    QString dir, script, osascript;
    // Optional because the values depend on paths first known in SetUp, and because TearDown must
    // end the overrides at a chosen moment.
    std::optional<ScopedEnv> standIn, tools;
};

} // namespace

TEST(NotifierScript, QuotesCannotBreakOut)
{
    // This test has no fixture, so it writes the bundle name it expects as the title itself.
    writeDefaultInfoPlist();
    // Inner double quotes turn into single ones, so the text cannot end the AppleScript string
    // early.
    EXPECT_EQ(Notifier::fallbackScript(QStringLiteral("Game \"ended\"")),
              QStringLiteral("display notification \"Game 'ended'\" with title \"Corvelle\""));
    // A backslash cannot swallow the closing quote.
    EXPECT_EQ(Notifier::fallbackScript(QStringLiteral("path C:\\")),
              QStringLiteral("display notification \"path C:\\\\\" with title \"Corvelle\""));
}

TEST_F(NotifierTest, AllowedPostsAreDelivered)
{
    for (const char* status : {"2", "3"}) {
        // Without this, the "add" of the first round would satisfy the wait of the second at once.
        QFile::remove(script + QStringLiteral(".log"));
        scriptCenter(QByteArray("status=") + status + "\n");
        Notifier::post(QStringLiteral("Memory is low"));
        ASSERT_TRUE(waitFor([&] { return ops().contains(QStringLiteral("add")); }));
        const QJsonObject add = calls().last();
        EXPECT_EQ(add.value(QStringLiteral("title")).toString(), QStringLiteral("Corvelle"));
        EXPECT_EQ(add.value(QStringLiteral("body")).toString(), QStringLiteral("Memory is low"));
        EXPECT_EQ(add.value(QStringLiteral("id")).toString().size(), 36);
        EXPECT_EQ(ops(), (QStringList{"settings", "add"}));
    }
    // The fallback is a separate process, so an unwanted one needs a moment to leave its trace.
    kit::spin(100);
    EXPECT_TRUE(fallbackArgs().isEmpty());
}

TEST_F(NotifierTest, DeniedShowsNothingAndStartsNothing)
{
    for (const char* status : {"1", "4"}) {
        QFile::remove(script + QStringLiteral(".log"));
        scriptCenter(QByteArray("status=") + status + "\n");
        Notifier::post(QStringLiteral("hidden"));
        ASSERT_TRUE(waitFor([&] { return ops().contains(QStringLiteral("settings")); }));
        // The settings request is logged before its answer has had any effect; the extra time lets
        // a wrong "add" or fallback show up.
        kit::spin(150);
        EXPECT_EQ(ops(), QStringList{QStringLiteral("settings")});
    }
    EXPECT_TRUE(fallbackArgs().isEmpty());
}

TEST_F(NotifierTest, AFirstRefusalStillShowsItsTextThroughTheFallbackOnce)
{
    scriptCenter("status=0\ngrant=false\n");
    Notifier::post(QStringLiteral("Say \"hello\""));
    ASSERT_TRUE(waitFor([&] { return !fallbackArgs().isEmpty(); }));
    // The exact comparison covers the number of runs too: a second run would have appended another
    // "-e" block after the "--".
    EXPECT_EQ(fallbackArgs(), QByteArray("-e\ndisplay notification \"Say 'hello'\" with title \"Corvelle\"\n--\n"));
    EXPECT_EQ(ops(), (QStringList{"settings", "request"}));

    // From now on the state is "denied": nothing more.
    QFile::remove(osascript + QStringLiteral(".args"));
    // The script is not rewritten here. The refusal itself has to have changed the stored state,
    // which is why the log gains "settings" but no second "request".
    Notifier::post(QStringLiteral("second"));
    kit::spin(200);
    EXPECT_TRUE(fallbackArgs().isEmpty());
    EXPECT_EQ(ops(), (QStringList{"settings", "request", "settings"}));
}

TEST_F(NotifierTest, AFirstGrantDeliversAndAFailedDeliveryFallsBack)
{
    scriptCenter("status=0\ngrant=true\n");
    Notifier::post(QStringLiteral("granted"));
    ASSERT_TRUE(waitFor([&] { return ops().contains(QStringLiteral("add")); }));
    EXPECT_EQ(ops(), (QStringList{"settings", "request", "add"}));

    // Permission is now given but the add reports an error, so the text has to arrive through
    // osascript instead.
    scriptCenter("status=2\naddError=The operation couldn't be completed.\n");
    Notifier::post(QStringLiteral("lost"));
    ASSERT_TRUE(waitFor([&] { return !fallbackArgs().isEmpty(); }));
    EXPECT_TRUE(fallbackArgs().contains("display notification \"lost\""));
}

TEST_F(NotifierTest, PermissionIsAskedOnlyWhileUndecided)
{
    scriptCenter("status=2\n");
    Notifier::requestPermissionIfNeeded();
    kit::spin(100);
    EXPECT_EQ(ops(), QStringList{QStringLiteral("settings")});
    scriptCenter("status=0\ngrant=true\n");
    Notifier::requestPermissionIfNeeded();
    ASSERT_TRUE(waitFor([&] { return ops().contains(QStringLiteral("request")); }));
    kit::spin(50);
    // The script was last written with status=0, so finding status=2 shows that the grant was
    // stored back into it.
    EXPECT_TRUE(kit::readFile(script).contains("status=2"));
    EXPECT_TRUE(fallbackArgs().isEmpty());
}

TEST_F(NotifierTest, SelfTestPrintsItsFourLines)
{
    scriptCenter("status=0\ngrant=false\ngrantError=Notifications are not allowed\nalertStyle=2\nalertSetting=2\ncenterSetting=1\naddError=\n");
    // Catch what goes to standard output.
    const QString outPath = dir + QStringLiteral("/stdout");
    // Text still in the stdio buffer must leave before descriptor 1 is redirected, or it would end
    // up in the captured file.
    std::fflush(stdout);
    const int saved = ::dup(1);
    const int fd = ::open(outPath.toLocal8Bit().constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    ::close(fd);
    bool finished = false;
    Notifier::selfTest([&] { finished = true; });
    // Kept in a variable instead of asserted here, because a failing ASSERT returns at once and
    // would leave standard output redirected.
    const bool added = waitFor([&] { return kit::readFile(outPath).contains("add: "); });
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);
    ASSERT_TRUE(added);
    EXPECT_EQ(kit::readFile(outPath), QByteArray("authorization: 0 (0 not asked, 1 denied, 2 allowed, 3 provisional)\n"
                                                 "alert style: 2 (0 none, 1 banner, 2 alert), alerts: 2, center: 1\n"
                                                 "requestAuthorization: false Notifications are not allowed\n"
                                                 "add: ok\n"));
    // The last line is already printed, yet the callback must not have run: it comes after a
    // delay.
    EXPECT_FALSE(finished);
    EXPECT_TRUE(waitFor([&] { return finished; }));   // one second after the answer
    const QList<QJsonObject> c = calls();
    // The calls are settings, request and add, so c[2] is the add. It is sent even though the
    // request was refused.
    ASSERT_EQ(c.size(), 3);
    EXPECT_EQ(c[2].value(QStringLiteral("body")).toString(), QStringLiteral("Test notification"));
}

TEST_F(NotifierTest, ACentreThatNeverAnswersShowsNothing)
{
    // Status 2 would allow the post, so the missing answer alone is what keeps it from being
    // shown.
    scriptCenter("silent=1\nstatus=2\n");
    Notifier::post(QStringLiteral("into the void"));
    kit::spin(150);
    EXPECT_EQ(ops(), QStringList{QStringLiteral("settings")});
    EXPECT_TRUE(fallbackArgs().isEmpty());
}
