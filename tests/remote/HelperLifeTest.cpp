// The helper's life as the launcher leads it, with the stand-in as the
// helper: what it is given, the checks before a start, the ticket and its
// renewal, the end and the restarts, the stop, and the device-link watch.

#include "tests/remote/RemoteFixture.h"

#include "Analytics.h"
#include "Paths.h"
#include "RemoteBeta/RemoteHelper.h"
#include "Settings.h"
#include "Watchers/LinkDoor.h"
#include "tests/kit/BundleCopy.h"
#include "tests/kit/Coro.h"
#include "tests/kit/Kit.h"
#include "common/Files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>

#include <algorithm>
#include <csignal>
#include <sys/stat.h>
#include <sys/time.h>

using namespace remotetest;
using namespace std::chrono_literals;

namespace {

class HelperLife : public RemoteTest {};

RemoteHelper& helper()
{
    return RemoteHelper::shared();
}

// The latest start the helper recorded. With none it is an empty object, since last() may not be
// called on an empty list; the comparisons then fail instead of the test crashing.
QJsonObject lastStart()
{
    const auto all = helperCalls(QStringLiteral("start"));
    return all.isEmpty() ? QJsonObject() : all.last();
}

// Filtered by pid, because an old helper and its successor can both have entries in the same
// record. The names come without the SIG prefix, as in "TERM", and in the order recorded.
QStringList signalsOf(qint64 pid)
{
    QStringList out;
    for (const QJsonObject& o : helperCalls(QStringLiteral("signal")))
        if (o.value(QStringLiteral("pid")).toInteger() == pid)
            out << o.value(QStringLiteral("name")).toString();
    return out;
}

// Read from the disk at each call, so it can be polled while a renewal is under way.
QString ticketText()
{
    return QString::fromUtf8(kit::readFile(RemoteHelper::ticketFile()));
}

} // namespace

TEST_F(HelperLife, TheCopyStartsWithExactlyWhatTheContractGives)
{
    // With a umask of 0 a file gets exactly the mode its creator asks for, so a loose mode is not
    // hidden by the tester's own umask. The old value is put back before the first ASSERT, which
    // could otherwise leave the test with the process still at 0.
    const mode_t old = ::umask(0);
    const bool started = startHelper();
    ::umask(old);
    ASSERT_TRUE(started);
    const QString copy = support() + QStringLiteral("/remote/quorrin");
    const QJsonObject start = lastStart();
    // The path of the copy is the whole argument list; settings travel in the environment and the
    // ticket in a file.
    EXPECT_EQ(start.value(QStringLiteral("argv")).toArray(), QJsonArray{copy});
    EXPECT_EQ(start.value(QStringLiteral("cwd")).toString(), support() + QStringLiteral("/remote"));
    // Compared as a whole, so a variable too many fails just as a missing one does. IPAD_EMAIL has
    // to be present though empty, and IPAD_HIDDEN has to be absent.
    const QJsonObject expected{
        {QStringLiteral("IPAD_SIG"), QStringLiteral("wss://remote.example.test/sig")},
        {QStringLiteral("IPAD_EMAIL"), QString()},
        {QStringLiteral("IPAD_TICKET_FILE"), support() + QStringLiteral("/.remote-ticket")},
        {QStringLiteral("IPAD_SANDBOX"), root() + QStringLiteral("/wine.sb")},
        {QStringLiteral("IPAD_PREFIX"), Paths::prefix()},
        {QStringLiteral("IPAD_SUPPORT"), support()},
        {QStringLiteral("IPAD_RTC"), QStringLiteral("1")},
        {QStringLiteral("IPAD_NOMUTE"), QStringLiteral("1")},
    };
    EXPECT_EQ(start.value(QStringLiteral("env")).toObject(), expected);
    // The ticket as it came, owner-only even under umask 000.
    EXPECT_EQ(start.value(QStringLiteral("ticket")).toString(), QStringLiteral("T-1"));
    EXPECT_EQ(start.value(QStringLiteral("ticketMode")).toString(), QStringLiteral("600"));
    // Null input, one pipe for both outputs and nothing else inherited, a
    // session of its own.
    EXPECT_EQ(start.value(QStringLiteral("stdin")).toString(), QStringLiteral("/dev/null"));
    EXPECT_TRUE(start.value(QStringLiteral("stdout")).toString().startsWith(QStringLiteral("pipe:")));
    EXPECT_EQ(start.value(QStringLiteral("stdout")), start.value(QStringLiteral("stderr")));
    EXPECT_EQ(start.value(QStringLiteral("fds")).toArray(), (QJsonArray{0, 1, 2}));
    // A session's id is the pid of the process that created it, so equal numbers mean that the
    // helper leads its own session.
    EXPECT_EQ(start.value(QStringLiteral("sid")), start.value(QStringLiteral("pid")));
    // No staging file is left beside the ticket.
    EXPECT_EQ(QDir(support()).entryList(QStringList{QStringLiteral(".remote-ticket*")}, QDir::Files | QDir::Hidden),
              QStringList{QStringLiteral(".remote-ticket")});

    // The pid held by the launcher must be the one the helper recorded for itself, because later
    // signals and checks go by it.
    EXPECT_EQ(helper().helperPid(), start.value(QStringLiteral("pid")).toInteger());
    EXPECT_EQ(helperCalls(QStringLiteral("probe")).size(), 1);
    const auto started_ = events(QStringLiteral("remote_started"));
    ASSERT_EQ(started_.size(), 1);
    EXPECT_EQ(started_[0].value(QStringLiteral("props")).toObject(),
              (QJsonObject{{QStringLiteral("keep_on"), false},
                           {QStringLiteral("paired_before"), false},
                           {QStringLiteral("game_running"), false}}));
    EXPECT_FALSE(helper().note().has_value());
    // A second start while it runs does nothing.
    const int asked = gate.asked;
    RemoteHelper::shared().start(true);
    settle();
    EXPECT_EQ(gate.asked, asked);
    EXPECT_EQ(starts(), 1);
}

TEST_F(HelperLife, TheEnvironmentFollowsTheSettingsAndTheOverrides)
{
    // For sig, nullopt leaves the variable unset and an empty value sets it to nothing. The two
    // differ: unset gives the usual address, while empty gives an empty IPAD_SIG.
    const struct {
        const char* name;
        bool hidden;
        std::optional<QByteArray> sig;
        std::optional<QString> ipadSig;   // none: not asked
        bool expectHidden;
    } cases[] = {
        {"hidden display", true, std::nullopt, QStringLiteral("wss://remote.example.test/sig"), true},
        {"signalling address set empty", false, QByteArray(), QString(), false},
        {"signalling address set", false, QByteArray("wss://127.0.0.1:9/x"), QStringLiteral("wss://127.0.0.1:9/x"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        userDefaults().setValue(QStringLiteral("remoteHiddenDisplay"), c.hidden);
        // Lives until the end of the turn, so the override is in place during the start and gone
        // before the next case.
        kit::ScopedEnv sig("CORVELLE_REMOTE_SIG", c.sig);
        ASSERT_TRUE(startHelper());
        const QJsonObject env = lastStart().value(QStringLiteral("env")).toObject();
        EXPECT_EQ(env.value(QStringLiteral("IPAD_SIG")).toString(), *c.ipadSig);
        // Asks whether the name is there at all, since value() gives an empty string both for a
        // missing variable and for an empty one.
        EXPECT_EQ(env.contains(QStringLiteral("IPAD_HIDDEN")), c.expectHidden);
        if (c.expectHidden) {
            EXPECT_EQ(env.value(QStringLiteral("IPAD_HIDDEN")).toString(), QStringLiteral("1"));
        }
        // Without this the next turn's start would find a helper running and do nothing, and
        // lastStart() would still show the old environment.
        helper().stop();
    }
}

TEST_F(HelperLife, AHelperNamedByTheEnvironmentStartsFromItsOwnFolderUncopiedAndUnprobed)
{
    setAccess("1");   // a probe would refuse
    kit::ScopedEnv named("CORVELLE_REMOTE_HELPER", QFile::encodeName(kit::fakeHelperPath()));
    ASSERT_TRUE(startHelper(true));
    // The named file itself is started, where the other way would show the path of the copy under
    // support().
    EXPECT_EQ(lastStart().value(QStringLiteral("argv")).toArray(), QJsonArray{kit::fakeHelperPath()});
    EXPECT_EQ(lastStart().value(QStringLiteral("cwd")).toString(), QFileInfo(kit::fakeHelperPath()).absolutePath());
    EXPECT_FALSE(QFileInfo::exists(support() + QStringLiteral("/remote")));
    EXPECT_TRUE(helperCalls(QStringLiteral("probe")).isEmpty());
    EXPECT_FALSE(helper().showAccessIntro());
}

TEST_F(HelperLife, EveryCheckThatFailsLeavesItsNoteAndStartsNothing)
{
    // The file passes a test for the execute bit, but the system cannot start it because its
    // interpreter does not exist. So the failure comes only at the launch, after the ticket has
    // been written.
    const QString broken = root() + QStringLiteral("/broken-helper");
    const QString sandbox = QFileInfo(shippedHelper()).absolutePath() + QStringLiteral("/../sandbox");
    // Executable, but nothing can run it.
    kit::writeFile(broken, "#!/nonexistent/interpreter\n", true);
    // Each case breaks one condition and names the note expected for it; some causes share a note.
    // The overrides go into the caller's vector, because a ScopedEnv local to the lambda would be
    // undone before the start.
    const struct {
        const char* name;
        std::function<void(std::vector<std::unique_ptr<kit::ScopedEnv>>&)> arrange;
        QString note;
    } cases[] = {
        {"system too old",
         [](auto& env) { env.push_back(std::make_unique<kit::ScopedEnv>("CORVELLE_MACOS_VERSION", QByteArray("14.1"))); },
         QStringLiteral("Remote Play needs macOS 14.2 or later.")},
        {"no helper shipped",
         [](auto& env) {
             // The file stays in place and only loses its execute bit, which is enough for it to
             // count as not included.
             QFile::setPermissions(shippedHelper(), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
         },
         QStringLiteral("Remote Play isn't included in this build.")},
        {"the rosetta engine chosen",
         [](auto& env) { Settings::shared().setEnginePreference(WineEngine::rosetta); },
         QStringLiteral("Remote Play works only with the Apple silicon engine.")},
        {"no sandbox profile",
         [&sandbox](auto& env) {
             // The variable is taken away as well as the folder renamed; a profile named by the
             // variable could otherwise still be found.
             env.push_back(std::make_unique<kit::ScopedEnv>("CORVELLE_SANDBOX_PROFILE", std::nullopt));
             ASSERT_TRUE(QFile::rename(sandbox, sandbox + QStringLiteral(".off")));
         },
         QStringLiteral("Remote Play works only with the Apple silicon engine.")},
        {"no ticket", [this](auto& env) { gate.value.reset(); }, QStringLiteral("Remote Play couldn't start.")},
        {"the launch fails",
         [&broken](auto& env) {
             // Naming the helper by the environment leads the start past the copy and the probe,
             // straight to the file that cannot run.
             env.push_back(std::make_unique<kit::ScopedEnv>("CORVELLE_REMOTE_HELPER", QFile::encodeName(broken)));
         },
         QStringLiteral("Remote Play couldn't start.")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::unique_ptr<kit::ScopedEnv>> env;
        // The ticket and the engine are set afresh in each turn, because the "no ticket" and
        // "rosetta" cases change them and nothing else puts them back.
        gate.value = QStringLiteral("T-1");
        Settings::shared().setEnginePreference(WineEngine::arm64);
        c.arrange(env);
        // Waits for the start to finish, so the note and the missing ticket can be checked at
        // once, without polling.
        ASSERT_TRUE(kit::await(RemoteHelper::shared().start(true)));
        EXPECT_EQ(helper().noteText(), c.note);
        EXPECT_FALSE(helper().running());
        EXPECT_EQ(starts(), 0);
        // A ticket written for a launch that failed does not stay.
        EXPECT_FALSE(QFileInfo::exists(RemoteHelper::ticketFile()));
        // Undoes the "no helper shipped" case, so that later turns get past that check.
        QFile::setPermissions(shippedHelper(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        // Undoes the "no sandbox profile" case. In the other turns there is no ".off" folder and
        // the rename simply fails, so its result is not checked.
        QFile::rename(sandbox + QStringLiteral(".off"), sandbox);
        helper().stop();
    }
    // The start writes nothing into the launcher log.
    EXPECT_TRUE(logMessages().filter(QStringLiteral("remote play")).isEmpty());
}

TEST_F(HelperLife, OverlappingStartsGiveOneHelper)
{
    // hold keeps ticket requests unanswered until open(), so the first start is still waiting when
    // the second comes in.
    gate.hold = true;
    helper().start(false);
    helper().start(true);
    settle();
    EXPECT_EQ(gate.asked, 1);
    gate.open();
    // Both conditions are needed: running() can be true before the helper has written its own
    // start record. The settle() that follows gives a second helper the time to show itself.
    ASSERT_TRUE(waitFor([this] { return RemoteHelper::shared().running() && starts() >= 1; }));
    settle();
    EXPECT_EQ(starts(), 1);
}

TEST_F(HelperLife, AStopDuringTheTicketWaitStartsNothingAndAStaleStartNeverBlocksANewOne)
{
    // The stop comes while the ticket request is open. Once the ticket arrives, the start must
    // notice that it has been stopped and neither launch nor report a running helper.
    gate.hold = true;
    helper().start(false);
    settle();
    helper().stop();
    gate.open();
    settle();
    EXPECT_FALSE(helper().running());
    EXPECT_EQ(starts(), 0);

    // A start left waiting by a stop does not hold up the next one, and
    // only the new one launches.
    helper().start(false);
    settle();
    helper().stop();
    helper().start(true);
    settle();
    // One request from the first start, one from the start that was stopped and one from the new
    // start. A new start that leaned on the stale request would leave the count at 2.
    EXPECT_EQ(gate.asked, 3);
    gate.open();
    ASSERT_TRUE(waitFor([this] { return RemoteHelper::shared().running() && starts() >= 1; }));
    settle();
    EXPECT_EQ(starts(), 1);
}

TEST_F(HelperLife, AStopWhileTheReaperReportsEndsWhatTheStartBeganAndLeavesNoNote)
{
    // A reaper that gives the helper's id, then holds its report open until
    // the test lets it go; the screen-access probe goes to the real one.
    const QString reaper = root() + QStringLiteral("/Test.app/Contents/MacOS/reaper");
    // In the test bundle the reaper is a link. Its target is kept, both for the script to hand the
    // probe to and for putting the link back at the end.
    const QString real = QFileInfo(reaper).symLinkTarget();
    ASSERT_FALSE(real.isEmpty());
    const QString pidFile = helperDir() + QStringLiteral("/reaper.pid");
    const QString go = helperDir() + QStringLiteral("/reaper.go");
    // The link has to go first, because writing to its path would follow it and overwrite the real
    // reaper.
    ASSERT_TRUE(QFile::remove(reaper));
    // Descriptor 3 carries the report: the pid goes out at once, but the report ends only when the
    // descriptor is closed. The pid file is written under another name and then moved, so the test
    // never reads it half written. The last exec keeps the shell's pid, and its 60 seconds leave a
    // live process for the start to end.
    ASSERT_TRUE(kit::writeFile(reaper,
                               "#!/bin/sh\n"
                               "case \"$*\" in *--screen-access*) exec '" + QFile::encodeName(real) + "' \"$@\" ;; esac\n"
                               "echo $$ >&3\n"
                               "echo $$ > '" + QFile::encodeName(pidFile) + ".part'\n"
                               "mv '" + QFile::encodeName(pidFile) + ".part' '" + QFile::encodeName(pidFile) + "'\n"
                               "while [ ! -e '" + QFile::encodeName(go) + "' ]; do sleep 0.02; done\n"
                               "exec 3>&-\n"
                               "exec sleep 60\n",
                               true));

    helper().start(false);
    // The window's loop goes on while the report is awaited.
    ASSERT_TRUE(waitFor([&] { return QFileInfo::exists(pidFile); }));
    const qint64 pid = kit::readFile(pidFile).trimmed().toLongLong();
    // toLongLong() gives 0 for text that is not a number, so this also catches an unreadable pid
    // file.
    ASSERT_GT(pid, 0);
    // The pid is already out, yet the helper does not count as running until the report is
    // complete.
    EXPECT_FALSE(helper().running());
    helper().stop();
    // Released only after the stop, so that the start meets the stop when it goes on.
    kit::writeFile(go, {});
    // The start sees the stop once the report is in, and ends what it began.
    EXPECT_TRUE(waitFor([&] { return !alive(pid); }));
    settle();
    EXPECT_FALSE(helper().running());
    EXPECT_FALSE(helper().note().has_value());
    EXPECT_FALSE(QFileInfo::exists(RemoteHelper::ticketFile()));
    EXPECT_EQ(starts(), 0);

    // The next start, with the real reaper, is not held up by it.
    ASSERT_TRUE(QFile::remove(reaper));
    // Put back as a link, as it was, so that the start below goes through the real reaper.
    ASSERT_TRUE(QFile::link(real, reaper));
    EXPECT_TRUE(startHelper());
    helper().stop();
}

TEST_F(HelperLife, TheTicketIsRenewedEverySixHoursAndALateRenewalAfterAStopWritesNothing)
{
    ASSERT_TRUE(startHelper());
    const qint64 pid = helper().helperPid();
    gate.value = QStringLiteral("T-2");
    // Only the test's clock moves; six hours pass at once. The renewal still has to fetch and
    // write the ticket, hence the wait.
    clock->advance(std::chrono::seconds(RemoteHelper::renewalSeconds));
    ASSERT_TRUE(waitFor([] { return ticketText() == QLatin1String("T-2"); }));
    struct stat st{};
    // Renewal must leave the file at 0600 too, so the mode is checked on the new ticket and not
    // only on the first.
    ASSERT_EQ(::stat(QFile::encodeName(RemoteHelper::ticketFile()).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // None available: the old one stays.
    gate.value.reset();
    clock->advance(std::chrono::seconds(RemoteHelper::renewalSeconds));
    settle();
    EXPECT_EQ(ticketText(), QStringLiteral("T-2"));
    // The helper is neither restarted nor signalled.
    EXPECT_EQ(helper().helperPid(), pid);
    EXPECT_TRUE(signalsOf(pid).isEmpty());

    gate.value = QStringLiteral("T-3");
    // Holds the third renewal open across the stop. The stop removes the ticket and T-3 arrives
    // afterwards; writing it then would leave a ticket on the disk with no helper to use it.
    gate.hold = true;
    clock->advance(std::chrono::seconds(RemoteHelper::renewalSeconds));
    settle();
    helper().stop();
    gate.open();
    settle();
    EXPECT_FALSE(QFileInfo::exists(RemoteHelper::ticketFile()));
}

TEST_F(HelperLife, AHelperThatKeepsEndingIsRestartedFiveTimesASecondApartThenLeftOffWithANote)
{
    // The helper ends right after it starts, so start() is called directly: a wait for it to be
    // seen running could miss it.
    writeScript("exit 3\n");
    helper().start(false);
    // In turn n the helper has been started n times and has ended n times. The pause then brings
    // start n + 1, so the fifth turn leaves six starts.
    for (int n = 1; n <= 5; ++n) {
        SCOPED_TRACE(n);
        const QString line = QStringLiteral("remote play: the helper ended (3), starting it again");
        // Counts whole lines equal to this one, so turn n waits for the nth ending itself and is
        // not satisfied by an earlier one.
        ASSERT_TRUE(waitFor([&] { return logMessages().count(line) == n; }));
        EXPECT_FALSE(helper().running());
        // Nothing starts before the second has passed.
        clock->advance(999ms);
        EXPECT_EQ(starts(), n);
        clock->advance(1ms);
        ASSERT_TRUE(waitFor([&] { return starts() == n + 1; }));
    }
    ASSERT_TRUE(waitFor([] {
        return logMessages().contains(QStringLiteral("remote play: the helper ended (3) too often, not starting it again"));
    }));
    EXPECT_EQ(helper().noteText(),
              QStringLiteral("Remote Play stopped because its helper kept closing. Turn it off and on to try again."));
    clock->advance(10s);
    // The first start and five restarts. Ten more seconds bring no seventh.
    EXPECT_EQ(starts(), 6);
    EXPECT_FALSE(helper().running());
    // The ticket went with the helper that ended by itself.
    EXPECT_FALSE(QFileInfo::exists(RemoteHelper::ticketFile()));
    // The event belongs to a stop that was asked for; a helper given up after too many endings
    // does not send it.
    EXPECT_TRUE(events(QStringLiteral("remote_stopped")).isEmpty());
}

TEST_F(HelperLife, AStopOrTheSwitchTurnedOffDuringTheRestartPauseStartsNothing)
{
    const struct {
        const char* name;
        std::function<void()> act;
    } cases[] = {
        {"stop", [] { RemoteHelper::shared().stop(); }},
        {"switch off", [] { Settings::shared().setProtectedMode(false); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The call record and the log are emptied for each turn. Otherwise starts() would include
        // the turn before, and its "ended (4)" line would satisfy the wait below at once.
        QFile::remove(helperDir() + QStringLiteral("/helper.calls"));
        QFile::remove(support() + QStringLiteral("/logs/launcher.log"));
        // Switched on before each start, so that the second case has something to switch off.
        Settings::shared().setProtectedMode(true);
        writeScript("exit 4\n");
        helper().start(false);
        ASSERT_TRUE(waitFor([] {
            return logMessages().contains(QStringLiteral("remote play: the helper ended (4), starting it again"));
        }));
        c.act();
        // Two seconds are well past the one-second pause, so a restart that was still pending
        // would show up as a second start.
        clock->advance(2s);
        settle();
        EXPECT_EQ(starts(), 1);
        EXPECT_FALSE(helper().running());
    }
}

TEST_F(HelperLife, AnOldHelpersEndLeavesTheNewOneRunningAndReachable)
{
    writeScript("ignore-term\n", 1);
    // This helper ignores SIGTERM, so it outlives its stop and overlaps with the next one. The
    // clock stands still here, so the kill after the grace period does not come in between.
    ASSERT_TRUE(startHelper());
    const qint64 old = startPid(1);
    helper().stop();
    ASSERT_TRUE(waitFor([&] { return signalsOf(old).contains(QStringLiteral("TERM")); }));
    ASSERT_TRUE(alive(old));
    ASSERT_TRUE(startHelper());
    const qint64 current = startPid(2);
    ASSERT_NE(current, old);

    // The old helper ends only now, with the new one already in place. Its end must be matched to
    // its own pid: taken for the new one's, it would clear the running state, remove the ticket or
    // set off a restart.
    ASSERT_EQ(::kill(static_cast<pid_t>(old), SIGKILL), 0);
    ASSERT_TRUE(waitFor([&] { return !alive(old); }));
    settle();
    EXPECT_TRUE(helper().running());
    EXPECT_EQ(helper().helperPid(), current);
    // Shows that requests still reach the current helper: the result is true and the USR1 turns up
    // under the new pid.
    EXPECT_TRUE(helper().showOnMac());
    ASSERT_TRUE(waitFor([&] { return signalsOf(current).contains(QStringLiteral("USR1")); }));
    // Both helpers use the same ticket path, so the old one's end must not take away the file the
    // new one reads.
    EXPECT_TRUE(QFileInfo::exists(RemoteHelper::ticketFile()));
    EXPECT_TRUE(logMessages().filter(QStringLiteral("ended")).isEmpty());
}

TEST_F(HelperLife, AHelperStillAliveFiveSecondsAfterSigtermIsKilled)
{
    writeScript("ignore-term\n");
    ASSERT_TRUE(startHelper());
    const qint64 pid = startPid(1);
    helper().stop();
    // Waits for the helper's own record of the signal, so its survival below comes from ignoring
    // SIGTERM and not from the signal being late.
    ASSERT_TRUE(waitFor([&] { return signalsOf(pid).contains(QStringLiteral("TERM")); }));
    // 4900 ms and then 100 ms make exactly the five seconds. The settle() gives a kill that came
    // too early the time to take effect before the check.
    clock->advance(4900ms);
    settle();
    EXPECT_TRUE(alive(pid));
    clock->advance(100ms);
    ASSERT_TRUE(waitFor([&] { return !alive(pid); }));
    EXPECT_TRUE(logMessages().contains(QStringLiteral("remote play: the helper did not end within 5 s of SIGTERM, killing it")));
}

TEST_F(HelperLife, AStopLeavesItsReasonOnlyForARunningHelperAndAlwaysTakesTheTicket)
{
    // The first three cases stop a running helper with and without a reason. The last gives a
    // reason with nothing running, and then no reason may be written.
    const struct {
        const char* name;
        bool running;
        std::optional<QString> why;
        std::optional<QByteArray> reasonFile;
    } cases[] = {
        {"player, running", true, QStringLiteral("player"), QByteArray("player")},
        {"game, running", true, QStringLiteral("game"), QByteArray("game")},
        {"no reason, running", true, std::nullopt, std::nullopt},
        {"a reason, nothing running", false, QStringLiteral("player"), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both the stored queue and the state in memory are cleared, so that each turn counts its
        // own remote_stopped events and finds exactly one or none.
        QFile::remove(support() + QStringLiteral("/analytics-queue.json"));
        Analytics::resetForTests();
        qint64 pid = 0;
        if (c.running) {
            ASSERT_TRUE(startHelper());
            pid = helper().helperPid();
            // Two and a half minutes, which the event reports as 2: only whole minutes count.
            clock->advance(150s);
        } else {
            QDir().mkpath(support() + QStringLiteral("/remote"));
            // Plants files as an earlier run could have left them. A stop with nothing running
            // still has to remove both, even though it is given a reason.
            kit::writeFile(RemoteHelper::stopReasonFile(), "player");
            kit::writeFile(RemoteHelper::ticketFile(), "T-old");
            EXPECT_FALSE(helper().showOnMac());
        }
        helper().stop(c.why);
        EXPECT_FALSE(helper().running());
        EXPECT_EQ(helper().helperPid(), 0);
        EXPECT_FALSE(QFileInfo::exists(RemoteHelper::ticketFile()));
        if (c.reasonFile)
            EXPECT_EQ(kit::readFile(RemoteHelper::stopReasonFile()), *c.reasonFile);
        else
            EXPECT_FALSE(QFileInfo::exists(RemoteHelper::stopReasonFile()));
        const auto stopped = events(QStringLiteral("remote_stopped"));
        if (c.running) {
            ASSERT_EQ(stopped.size(), 1);
            // A stop without a reason is reported as "other" but leaves no reason file, so the two
            // are checked separately.
            EXPECT_EQ(stopped[0].value(QStringLiteral("props")).toObject(),
                      (QJsonObject{{QStringLiteral("why"), c.why.value_or(QStringLiteral("other"))},
                                   {QStringLiteral("minutes"), 2}}));
            ASSERT_TRUE(waitFor([&] { return signalsOf(pid).contains(QStringLiteral("TERM")); }));
            // The helper must be gone before the next turn, so that its late end does not mix with
            // what that turn starts.
            ASSERT_TRUE(waitFor([&] { return !alive(pid); }));
        } else {
            EXPECT_TRUE(stopped.isEmpty());
        }
        EXPECT_FALSE(helper().showOnMac());
    }
}

TEST_F(HelperLife, TheLinkWatchCountsAFlagUnderFiveSecondsOldAsAConnectedDevice)
{
    ASSERT_TRUE(startHelper());
    // The order matters: connected and not connected take turns, so each of the six cases is a
    // change and gives an event. Two alike in a row would upset the counts below.
    const struct {
        const char* name;
        std::optional<qint64> ageMs;   // none: no flag file
        bool connected;
    } cases[] = {
        {"4 s old", 4000, true}, {"5 s old", 5000, false},   {"in the future", -60000, true},
        {"missing", std::nullopt, false}, {"0.5 s old", 500, true}, {"a minute old", 60000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(LinkDoor::ipadFlag());
        if (c.ageMs) {
            // Set just before the watch looks, relative to that moment.
            clock->advance(999ms);
            // The watch looks once a second, and 1 ms is still to pass before it does. An age of
            // 5000 is therefore set as 4999 and is exactly 5000 when looked at, which no longer
            // counts; 4000 is set as 3999 and does.
            touchFlag(*c.ageMs - 1);
            clock->advance(1ms);
        } else {
            // Moves by the same full second as the other branch, so the next case again begins
            // right after a look.
            clock->advance(1s);
        }
        settle();
        EXPECT_EQ(helper().ipadConnected(), c.connected);
    }
    // Each change was an event: connected at 4 s, dropped at 5 s, connected
    // again (future), dropped (missing), connected (0.5 s), dropped.
    EXPECT_EQ(events(QStringLiteral("remote_ipad_connected")).size(), 3);
    const auto dropped = events(QStringLiteral("remote_ipad_disconnected"));
    ASSERT_EQ(dropped.size(), 3);
    // The first connection lasted a single second, from the 4 s case to the 5 s case, so its whole
    // minutes are 0.
    EXPECT_EQ(dropped[0].value(QStringLiteral("props")).toObject(),
              (QJsonObject{{QStringLiteral("minutes"), 0}, {QStringLiteral("why"), QStringLiteral("dropped")}}));

    // A device connected when the helper stops: the connection ends
    // "stopped", with its whole minutes.
    for (int i = 0; i < 130; ++i) {
        touchFlag(0);
        clock->advance(1s);
    }
    ASSERT_TRUE(helper().ipadConnected());
    helper().stop();
    // Three endings came before this one, hence last().
    const auto last = events(QStringLiteral("remote_ipad_disconnected")).last();
    EXPECT_EQ(last.value(QStringLiteral("props")).toObject(),
              (QJsonObject{{QStringLiteral("minutes"), 2}, {QStringLiteral("why"), QStringLiteral("stopped")}}));
    EXPECT_FALSE(helper().ipadConnected());
}

TEST_F(HelperLife, TheLinkWatchResolvesThePrefixOncePerStart)
{
    // The prefix is a link; where it leads is looked up when the helper
    // starts, not at every tick of the watch.
    const QString a = support() + QStringLiteral("/place-a");
    // Each place has a prefix folder, and the flag lies beside that folder. Which place the watch
    // reads therefore depends on where the prefix link led when it was resolved.
    const QString b = support() + QStringLiteral("/place-b");
    QDir().mkpath(a + QStringLiteral("/prefix"));
    QDir().mkpath(b + QStringLiteral("/prefix"));
    ASSERT_TRUE(QFile::link(a + QStringLiteral("/prefix"), Paths::prefix()));
    // Dates the flag by the test's clock, because its age is measured against that and not against
    // real time. utimes() takes seconds and microseconds, so 1234 ms becomes 1 s and 234000 µs.
    const auto fresh = [&](const QString& place) {
        kit::writeFile(place + QStringLiteral("/ipad-connected"), {});
        const qint64 ms = clock->nowMs();
        const timeval time{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
        const timeval times[2] = {time, time};
        EXPECT_EQ(::utimes(QFile::encodeName(place + QStringLiteral("/ipad-connected")).constData(), times), 0);
    };
    ASSERT_TRUE(startHelper());
    // The link is turned to the other place while the helper runs. Only place-b has a flag at
    // first, so a watch that resolved the link again would report a device.
    ASSERT_TRUE(QFile::remove(Paths::prefix()));
    ASSERT_TRUE(QFile::link(b + QStringLiteral("/prefix"), Paths::prefix()));
    fresh(b);
    clock->advance(1s);
    settle();
    EXPECT_FALSE(helper().ipadConnected());
    // Now the place found at the start has a fresh flag, which shows that the watch was still
    // looking there and had not merely stopped.
    fresh(a);
    clock->advance(1s);
    settle();
    EXPECT_TRUE(helper().ipadConnected());

    // The next start looks where the link leads then.
    helper().stop();
    ASSERT_TRUE(startHelper());
    fresh(b);
    clock->advance(1s);
    settle();
    EXPECT_TRUE(helper().ipadConnected());
}

TEST_F(HelperLife, EverythingTheHelperStartedEndsWithIt)
{
    // Children in its process group and an orphan in a session of its own,
    // all deaf to SIGTERM and SIGHUP.
    const auto childrenOf = [] {
        QList<qint64> out;
        for (const QJsonObject& o : helperCalls(QStringLiteral("child")))
            out << o.value(QStringLiteral("pid")).toInteger();
        return out;
    };
    const auto allGone = [](const QList<qint64>& pids) {
        return std::none_of(pids.begin(), pids.end(), [](qint64 pid) { return alive(pid); });
    };
    // A signal to the helper's process group would not reach the orphan, which sits in another
    // session. So ending the group is not enough, and both cases have to clear the whole tree.
    const struct {
        const char* name;
        QByteArray script;
        std::function<void()> end;
    } cases[] = {
        // A stop: SIGTERM to the helper, which ignores it; after the grace
        // it goes with everything it started.
        {"stopped", "ignore-term\nfork-children 2\nfork-orphan\n",
         [this] {
             const qint64 pid = startPid(1);
             helper().stop();
             ASSERT_TRUE(waitFor([&] { return signalsOf(pid).contains(QStringLiteral("TERM")); }));
             // The helper ignores SIGTERM, so nothing ends until the clock reaches the grace
             // period.
             clock->advance(std::chrono::seconds(RemoteHelper::killAfterSeconds));
         }},
        // It ends by itself (and is started again): what it left goes.
        {"ended", "fork-children 2\nfork-orphan\nexit 3\n", [] {}},
    };
    // In a PID namespace of its own, and as the reaper's subreaper tree where
    // the kernel refuses namespaces.
    for (const bool withNamespace : {true, false})
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SCOPED_TRACE(withNamespace ? "namespace" : "subreaper");
        // Set before the start and kept until the end of the turn. Unset leaves the namespace in
        // use, "1" chooses the subreaper.
        kit::ScopedEnv way("CORVELLE_REAPER_NO_NAMESPACE",
                           withNamespace ? std::nullopt : std::optional<QByteArray>(QByteArray("1")));
        // Removed so that startPid(1) and the count of children speak of this turn alone.
        QFile::remove(helperDir() + QStringLiteral("/helper.calls"));
        writeScript(c.script);
        // Not startHelper(): the one that ends may be gone before the test
        // sees it run.
        helper().start(false);
        // Two children and one orphan. All three have to be on record before anything is ended, or
        // a late one would be missing from the list checked below.
        ASSERT_TRUE(waitFor([&] { return childrenOf().size() == 3; }));
        const QList<qint64> pids = QList<qint64>{startPid(1)} + childrenOf();
        // In the "ended" case the helper exits by itself, and its tree may be gone before this
        // line runs, so being alive is required only in the other case.
        for (const qint64 pid : pids)
            EXPECT_TRUE(alive(pid) || std::string(c.name) == "ended");
        c.end();
        EXPECT_TRUE(waitFor([&] { return allGone(pids); }));
        EXPECT_TRUE(waitFor([] { return !helper().running(); }));
        // In the "ended" case a restart is waiting for its one-second pause, which does not pass
        // while the clock stands still. The stop calls it off before the next turn.
        helper().stop();
        Settings::shared().setProtectedMode(true);
    }
    // The one that ended did so with its own status, as the restart says.
    EXPECT_TRUE(logMessages().contains(QStringLiteral("remote play: the helper ended (3), starting it again")));
}

TEST_F(HelperLife, UnderUmaskZeroNothingIsOpenToOthersAndTheLogIsNeverWrittenThroughALink)
{
    // The destructor puts the umask back however the test is left, including by a failed ASSERT.
    struct Umask {
        mode_t old = ::umask(0);
        ~Umask() { ::umask(old); }
    } umaskZero;
    const QString logs = Paths::logs();
    const QString log = RemoteHelper::logFile();
    const QString remote = support() + QStringLiteral("/remote");
    // Both folders are removed so that the launcher has to make them itself while the umask is 0;
    // existing ones would only show the modes they already had.
    ASSERT_TRUE(common::removePath(logs));
    ASSERT_TRUE(common::removePath(remote));
    writeScript("out [1] hello\n");
    // Gives the whole lstat result, for the link itself where there is one. On failure it is all
    // zeros, which is neither a folder nor a regular file, so a missing path fails the type check.
    const auto mode = [](const QString& path) {
        struct stat st {};
        if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
            st = {};
        return st;
    };
    // Waits for the number of "hello" lines to grow rather than for the word to appear, so that
    // output from an earlier run is not taken for this one's.
    const auto runOnce = [&] {
        const qsizetype before = kit::readFile(log).count("hello");
        ASSERT_TRUE(startHelper());
        ASSERT_TRUE(waitFor([&] { return kit::readFile(log).count("hello") > before; }));
        helper().stop();
    };
    runOnce();
    // The folders it made and the helper's copy, where the helper runs.
    for (const QString& path : {logs, remote, remote + QStringLiteral("/quorrin"), log}) {
        SCOPED_TRACE(path.toStdString());
        const struct stat st = mode(path);
        EXPECT_TRUE(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode));
        // 022 is the write permission of group and others: 0755 passes with 0, while 0775 would
        // leave 020.
        EXPECT_EQ(st.st_mode & 022, 0u) << std::oct << (st.st_mode & 07777);
    }

    const QString target = root() + QStringLiteral("/elsewhere.txt");
    const struct {
        const char* name;
        std::function<bool()> plant;
    } cases[] = {
        {"symbolic link", [&] { return QFile::link(target, log); }},
        {"dangling symbolic link", [&] { return QFile::link(root() + QStringLiteral("/nothing"), log); }},
        {"second name of another file", [&] {
             return ::link(QFile::encodeName(target).constData(), QFile::encodeName(log).constData()) == 0;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kit::writeFile(target, "keep");
        // The log of the run before has to go, since neither kind of link can be made under a name
        // that exists. Where it is itself a link, only the link is removed.
        ASSERT_TRUE(QFile::remove(log));
        ASSERT_TRUE(c.plant());
        runOnce();
        EXPECT_EQ(kit::readFile(target), QByteArray("keep"));
        // Opening the log for creation through the dangling link would make this file, so its
        // absence shows that the link was not followed.
        EXPECT_FALSE(QFileInfo::exists(root() + QStringLiteral("/nothing")));
        const struct stat st = mode(log);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        // One name only: the log is a file of its own and no longer shares its contents with the
        // target.
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_EQ(st.st_mode & 022, 0u) << std::oct << (st.st_mode & 07777);
        // Leaving the target alone is not enough; the output must still arrive, in the log that
        // took the link's place.
        EXPECT_TRUE(kit::readFile(log).contains("[1] hello"));
    }
}
