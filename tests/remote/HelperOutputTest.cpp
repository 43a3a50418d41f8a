// What the helper prints: cut into lines whatever way the pipe delivers
// it, logged raw, and read as pairing, approval, start requests, device
// notices, problem reports and connection paths.

#include "tests/remote/RemoteFixture.h"

#include "Engine/Engine.h"
#include "RemoteBeta/HelperLines.h"
#include "RemoteBeta/RemoteHelper.h"
#include "Settings.h"
#include "Updates/SupportSender.h"
#include "Watchers/LinkDoor.h"
#include "bench/MainThread.h"
#include "tests/kit/Kit.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>

#include <cstring>
#include <iostream>

#include <sys/stat.h>
#include <unistd.h>

using namespace remotetest;
using namespace std::chrono_literals;

namespace {

class HelperOutput : public RemoteTest {};

RemoteHelper& helper()
{
    return RemoteHelper::shared();
}

} // namespace

TEST(HelperLinesTest, LinesAreCutAtLineFeedsWhateverWayTheBytesCome)
{
    // A cut inside a character must heal too: the first chunk of the UTF-8 row ends in \xc3 and
    // the next begins with \xa9, and together they give é. So bytes are joined up to the line feed
    // before they are decoded, while a truly bad byte such as \xff becomes U+FFFD in its own line
    // only.
    const struct {
        const char* name;
        // Each element is one feed() call, so a boundary between two elements stands for a
        // boundary between two reads of the pipe.
        QList<QByteArray> chunks;
        QStringList lines;   // finish() included
        // How many lines were dropped for their length, not how many chunks they came in: 40000 +
        // 40000 + 4 bytes before the line feed count as one.
        int overlong = 0;
    } cases[] = {
        {"three lines and a blank one", {"a\nb\n\nc\n"}, {"a", "b", "c"}},
        {"a line in two writes", {"enter this Mac's number there: 12", "3456\r\n"}, {"enter this Mac's number there: 123456"}},
        {"CRLF", {"one\r\ntwo\r\n"}, {"one", "two"}},
        {"a lone CR stays inside", {"a\rb\n"}, {"a\rb"}},
        {"only CR", {"\r\n"}, {}},
        {"byte by byte", {"h", "i", "\r", "\n", "!"}, {"hi", "!"}},
        {"invalid UTF-8 replaced per line", {"ok \xff\n\xc3", "\xa9t\xc3\xa9\n"}, {"ok \xef\xbf\xbd", "\xc3\xa9t\xc3\xa9"}},
        {"NUL kept", {QByteArray("a\0b\n", 4)}, {QString::fromUtf8("a\0b", 3)}},
        {"an unfinished rest at the end", {"x\ny"}, {"x", "y"}},
        {"the longest line", {QByteArray(HelperLines::maxLine, 'x') + "\nnext\n"},
         {QString(HelperLines::maxLine, QLatin1Char('x')), "next"}},
        {"one byte too long in one go", {QByteArray(HelperLines::maxLine + 1, 'x') + "\nnext\n"}, {"next"}, 1},
        {"too long in pieces", {QByteArray(40000, 'x'), QByteArray(40000, 'x'), "tail\nnext\n"}, {"next"}, 1},
        {"a 1 MiB line, then a pairing line", {QByteArray(1 << 20, 'y') + "\n[t] this Mac is approved\n"},
         {"[t] this Mac is approved"}, 1},
        {"too long and unfinished", {QByteArray(70000, 'z')}, {}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh cutter for each row, so that a rest or an overlong count left by one row can't
        // leak into the next.
        HelperLines lines;
        QStringList got;
        for (const QByteArray& chunk : c.chunks)
            got += lines.feed(chunk);
        // The rest without a line feed comes out here: "x\ny" gives x and then y. A rest that is
        // already too long gives no line but is still counted, as the row of 70000 bytes shows.
        got += lines.finish();
        EXPECT_EQ(got, c.lines);
        EXPECT_EQ(lines.takeOverlong(), c.overlong);
    }
}

TEST_F(HelperOutput, LinesSetThePairingNumberAndTheApproval)
{
    // The number ends after six characters, counted by code point: "7😀89012" gives 7, 😀, 8, 9, 0,
    // 1, which is seven UTF-16 units in the QString. That literal is written in two pieces because
    // a \x escape takes in all hex digits that follow, so \x80 would swallow the 89012.
    const struct {
        const char* line;
        // No value means that no pairing is asked for; an empty string means that the prompt came
        // with nothing after it, which still counts as a prompt.
        std::optional<QString> pair;
        bool approved;
        // The approval kept in the store, which outlives the run. A pairing prompt clears both
        // this and the run's own approval.
        bool storedApproved;
    } cases[] = {
        {"[12:00] open the page and enter this Mac's number there: 123456 (valid 10 min)", QStringLiteral("123456"), false,
         false},
        {"[12:00] this Mac is approved", std::nullopt, true, true},
        {"enter this Mac's number there: 12", QStringLiteral("12"), false, false},
        {"enter this Mac's number there: ", QString(), false, false},
        {"this Mac is approved, again", std::nullopt, true, true},
        // Device text inside a notice is never a pairing or approval line.
        {"[12:00] remote device: enter this Mac's number there: 999999|x", std::nullopt, true, true},
        {"[12:00] remote device: this Mac is approved|x", std::nullopt, true, true},
        {"enter this Mac's number there: 7\xf0\x9f\x98\x80" "89012", QString::fromUtf8("7\xf0\x9f\x98\x80" "8901"), false,
         false},
    };
    // The rows build on each other: the two device notices expect exactly the state that the
    // approval before them left, which shows that they changed nothing.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        helper().read(QString::fromUtf8(c.line));
        EXPECT_EQ(helper().pairNumber(), c.pair);
        EXPECT_EQ(helper().approved(), c.approved);
        EXPECT_EQ(helper().approvedBefore(), c.storedApproved);
    }
    // "remote_paired" only when neither the run nor the store knew it.
    // (A pairing prompt clears the stored approval: the second approval
    // counts again.)
    EXPECT_EQ(events(QStringLiteral("remote_paired")).size(), 2);
}

TEST_F(HelperOutput, AStartRequestPlaysOnlyWhenReadyWithTheSwitchOn)
{
    const struct {
        const char* name;
        const char* line;
        bool switchOn;
        Phase::Kind phase;
        // Null means that no line about remote play may be logged at all, so the text was not even
        // taken for a request that is then refused.
        const char* log;
    } cases[] = {
        {"running", "[12:00] iPad asks to start MTGO", true, Phase::Kind::running,
         "remote play: start asked, ignored (phase running)"},
        {"switch off", "[12:00] iPad asks to start MTGO", false, Phase::Kind::ready,
         "remote play: start asked, ignored (phase ready)"},
        {"in the middle of a line", "[12:00] iPad asks to start MTGO now", true, Phase::Kind::ready, nullptr},
        {"inside a device notice", "[12:00] remote device: x|] iPad asks to start MTGO", true, Phase::Kind::ready, nullptr},
        {"ready", "[12:00] iPad asks to start MTGO", true, Phase::Kind::ready,
         "remote play: the device asked to start MTGO"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this the filter below would also find the lines of earlier rows, and value(0)
        // would compare the wrong one.
        QFile::remove(support() + QStringLiteral("/logs/launcher.log"));
        // A request needs both the switch and the ready phase. The log line names just the phase,
        // so with the switch off it reads "ignored (phase ready)".
        Settings::shared().setProtectedMode(c.switchOn);
        Engine::shared().setPhase(c.phase);
        helper().read(QString::fromUtf8(c.line));
        const QStringList lines = logMessages().filter(QStringLiteral("remote play"));
        if (c.log)
            EXPECT_EQ(lines.value(0), QLatin1String(c.log));
        else
            EXPECT_TRUE(lines.isEmpty());
    }
    // Only the accepted request counts as a usage event; the two refused ones are logged but not
    // counted.
    EXPECT_EQ(events(QStringLiteral("remote_start_game")).size(), 1);
}

TEST_F(HelperOutput, DeviceNoticesNameThePlaceOnceInTenMinutes)
{
    const QString from = QStringLiteral(
        "A device connected to this Mac through Remote Play from %1. If it wasn't you, turn off Remote Play in Corvelle.");
    const QString local = QStringLiteral("A device on your network (%1) connected to this Mac through Remote Play. If it "
                                         "wasn't you, turn off Remote Play in Corvelle.");
    // The fields are address, place, one that is never shown, country code and kind. Blanks around
    // them are dropped, so the first two rows are the same device. PT becomes Portugal, while the
    // unknown code ZZ is shown as it is. An unknown address drops the place and the country from
    // the text.
    const struct {
        const char* name;
        const char* line;
        std::optional<QString> posted;   // none: nothing posted
        // How far the clock moves before the line is read. 599 s and then 1 s put the third row
        // exactly 600 s after the first, so the notice held back in between did not start the ten
        // minutes again. From there on the clock stands still, and the eight notices posted fall
        // into one minute, which matters to the limit per minute.
        std::chrono::seconds after = 0s;
    } cases[] = {
        {"all fields", "[12:00] remote device: 203.0.113.9 | Lisbon | x | PT | remote",
         from.arg(QStringLiteral("203.0.113.9 (Lisbon, Portugal)"))},
        {"the same within 600 s", "[12:00] remote device: 203.0.113.9|Lisbon|x|PT|remote", std::nullopt, 599s},
        {"the same after 600 s", "[12:00] remote device: 203.0.113.9|Lisbon|x|PT|remote",
         from.arg(QStringLiteral("203.0.113.9 (Lisbon, Portugal)")), 1s},
        {"local", "[1] remote device: 192.168.1.4|iPad||DE|local", local.arg(QStringLiteral("192.168.1.4 (iPad, Germany)"))},
        {"unknown address", "[1] remote device: unknown|Lisbon|x|PT|local",
         local.arg(QStringLiteral("an unknown address"))},
        {"four fields never local", "[1] remote device: 10.0.0.1|local||", from.arg(QStringLiteral("10.0.0.1 (local)"))},
        {"one field", "[1] remote device: 10.0.0.2", from.arg(QStringLiteral("10.0.0.2"))},
        {"no fields", "[1] remote device: ", from.arg(QString())},
        {"six fields", "[1] remote device: 10.0.0.3|d||ZZ|local|more", local.arg(QStringLiteral("10.0.0.3 (d, ZZ)"))},
        {"controls and bidi overrides go",
         "[1] remote device: 10.0.0.4\u202e\u0007|Lis\u2066bon\u200f|x|PT\x01|local",
         local.arg(QStringLiteral("10.0.0.4 (Lisbon, Portugal)"))},
        {"another ] first", "[1]] remote device: 10.0.0.5", std::nullopt},
        {"no opening bracket", "x] remote device: 10.0.0.6", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row must see its own notification alone, since the comparison is with the whole
        // list.
        QFile::remove(root() + QStringLiteral("/notify.log"));
        clock->advance(c.after);
        helper().read(QString::fromUtf8(c.line));
        settle();
        if (c.posted)
            EXPECT_EQ(notifications(), QStringList{*c.posted});
        else
            EXPECT_TRUE(notifications().isEmpty());
    }
}

TEST_F(HelperOutput, APathLineCountsOncePerConnection)
{
    ASSERT_TRUE(startHelper());
    const QString path = QStringLiteral("[1] webrtc: path: relay over tcp");
    helper().read(path);   // no connection yet
    EXPECT_TRUE(events(QStringLiteral("remote_path")).isEmpty());
    // The flag and one second of the test clock together make the helper see a connection. The
    // ASSERT below makes sure of it, because a path line without a connection is ignored.
    touchFlag(0);
    clock->advance(1s);
    ASSERT_TRUE(helper().ipadConnected());
    // The first path line within the connection is the one that counts. The relay line after it
    // changes nothing, and the relay line read before the connection has not used up the count
    // either.
    helper().read(QStringLiteral("[1] webrtc: path: direct udp"));
    helper().read(path);
    const auto counted = events(QStringLiteral("remote_path"));
    ASSERT_EQ(counted.size(), 1);
    EXPECT_EQ(counted[0].value(QStringLiteral("props")).toObject(),
              (QJsonObject{{QStringLiteral("path"), QStringLiteral("direct")}, {QStringLiteral("tcp"), false}}));
}

TEST_F(HelperOutput, AProblemReportIsSentOnceFromARegularFileUpToItsCap)
{
    // The service answers locally, so each report sent can be counted and its body read back.
    service().route("/api/support", kit::Response{200, "{}"});
    SupportSender::setTimeoutForTests(std::chrono::milliseconds(kit::safetyNetMs));
    userDefaults().setValue(QStringLiteral("supportEmail"), QStringLiteral("me@example.org"));
    QDir().mkpath(RemoteHelper::remoteFolder());
    const QString report = RemoteHelper::reportFile();
    // One byte first, so the cap falls inside a character.
    QByteArray cyrillic = "a";
    while (cyrillic.size() < 20000)
        cyrillic += "\xd0\x96";   // Ж, two bytes
    // The target of the link in the first row. Its text must stay as it is, whatever happens to
    // the link.
    const QString outside = root() + QStringLiteral("/outside.txt");
    kit::writeFile(outside, "secret");
    const struct {
        const char* name;
        // These return void because ASSERT_* needs that. A failed ASSERT leaves the lambda only,
        // and the row goes on.
        std::function<void()> make;
        bool sent;
        // Whether something still lies at the report's path after the line was read: a report that
        // was sent is removed, one that was refused stays.
        bool kept;
        QString begins;   // the text sent, after the heading
        // Checked for reports that are sent; the other rows leave it at -1.
        qsizetype characters = -1;
    } cases[] = {
        {"a link", [&] { ASSERT_TRUE(QFile::link(outside, report)); }, false, true, {}},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(QFile::encodeName(report).constData(), 0600), 0); }, false, true, {}},
        {"a folder", [&] { ASSERT_TRUE(QDir().mkpath(report)); }, false, true, {}},
        {"empty", [&] { kit::writeFile(report, {}); }, false, true, {}},
        {"not UTF-8", [&] { kit::writeFile(report, "bad \xff"); }, false, true, {}},
        {"20000 bytes of Cyrillic", [&] { kit::writeFile(report, cyrillic); }, true, false, QStringLiteral("a\u0416"), 3000},
        {"short", [&] { kit::writeFile(report, "It froze"); }, true, false, QStringLiteral("It froze"), 8},
    };
    int sends = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.make();
        helper().read(QStringLiteral("[12:00:01] device problem report saved"));
        if (c.sent) {
            ++sends;
            // The report is sent in the background, so the request may come after read() has
            // returned. A row that should send nothing has no wait of its own: a stray request
            // would show in the total of 2 at the end.
            ASSERT_TRUE(waitFor([&] { return service().count("/api/support") >= sends; }));
            const auto requests = service().requests();
            const QJsonObject body = QJsonDocument::fromJson(requests.last().body).object();
            const QString message = body.value(QStringLiteral("message")).toString();
            ASSERT_TRUE(message.startsWith(QStringLiteral("Remote Play (sent from the device):\n"))) << message.toStdString();
            // 36 is the length of the heading with its line feed. The two must change together, or
            // the text below starts in the wrong place.
            const QString text = message.mid(36);
            EXPECT_TRUE(text.startsWith(c.begins));
            EXPECT_EQ(text.size(), c.characters);
        }
        // exists() follows a link and is false when the target is gone, so the link itself is
        // asked about as well.
        EXPECT_EQ(QFileInfo::exists(report) || QFileInfo(report).isSymLink(), c.kept);
        EXPECT_EQ(kit::readFile(outside), "secret");
        // remove() takes a file, a FIFO or a link (never its target) and rmdir() takes the folder.
        // The one that doesn't fit simply fails, and the next row finds the path free.
        QFile::remove(report);
        QDir().rmdir(report);
    }
    EXPECT_EQ(events(QStringLiteral("remote_problem_report")).size(), 2);

    // A report the sender does not take (no reply address to give) stays
    // for the next report line, said once in the log.
    userDefaults().remove(QStringLiteral("supportEmail"));
    kit::writeFile(report, "It froze again");
    helper().read(QStringLiteral("[12:00:02] device problem report saved"));
    EXPECT_EQ(kit::readFile(report), "It froze again");
    EXPECT_EQ(logMessages().filter(QStringLiteral("remote play: the device's problem report was not sent")).size(), 1);
    EXPECT_EQ(events(QStringLiteral("remote_problem_report")).size(), 2);
    settle();
    EXPECT_EQ(service().count("/api/support"), 2);
    // The timeout is a static setting that outlives this test, so a long one is put back for the
    // tests after it.
    SupportSender::setTimeoutForTests(std::chrono::milliseconds(120000));
}

TEST_F(HelperOutput, TheStandInsOutputIsLoggedInOrderAndReadWhole)
{
    writeScript("out [1] hello\n"
                "rawerr [2] to stderr\\n\n"
                "drip 2 [3] please enter this Mac's number there: 123\n"
                "raw 456 and more\\r\\n\n"
                "raw bad \\xff\\x00 bytes\\n\n"
                "repeat 1048576 y\n"
                "out \n"
                "out [4] this Mac is approved\n");
    ASSERT_TRUE(startHelper());
    ASSERT_TRUE(waitFor([] { return RemoteHelper::shared().approved(); }));
    // The approval is in the helper's state, but the log is a file of its own, so its size is
    // waited for as well before it is compared.
    ASSERT_TRUE(waitFor([] { return QFileInfo(RemoteHelper::logFile()).size() > (1 << 20); }));
    const QByteArray log = kit::readFile(RemoteHelper::logFile());
    // Both output streams land in one log in the order they were written, with CR, NUL and invalid
    // bytes untouched. The second part has an explicit length because a plain literal would end at
    // its NUL.
    const QByteArray begins = QByteArray("[1] hello\n[2] to stderr\n[3] please enter this Mac's number there: 123456 and "
                                         "more\r\n") +
                              QByteArray("bad \xff\0 bytes\n", 12);
    EXPECT_TRUE(log.startsWith(begins)) << log.left(200).toStdString();
    EXPECT_TRUE(log.endsWith("\n[4] this Mac is approved\n"));
    EXPECT_TRUE(logMessages().contains(QStringLiteral("remote play: 1 line(s) of the helper over 65536 bytes left unread")));
}

TEST_F(HelperOutput, APairingLineInTwoWritesWithCrlfGivesTheNumber)
{
    // The pause keeps the two writes apart, so the first arrives as an unfinished line. Taking the
    // number from it would give 123, and the wait below would end on that wrong value.
    writeScript("raw [1] enter this Mac's number there: 123\n"
                "sleep 50\n"
                "raw 456\\r\\n\n");
    ASSERT_TRUE(startHelper());
    ASSERT_TRUE(waitFor([] { return RemoteHelper::shared().pairNumber().has_value(); }));
    EXPECT_EQ(helper().pairNumber(), QStringLiteral("123456"));
}

TEST_F(HelperOutput, WhatAHelperPrintsAsItEndsIsStillRead)
{
    // "raw" leaves the line without a line feed, so it can be read only once the output has ended.
    writeScript("raw [1] this Mac is approved\nexit 0\n", 1);
    Settings::shared().setProtectedMode(false);   // no restart
    helper().start(false);
    ASSERT_TRUE(waitFor([this] { return starts() == 1 && !helperCalls(QStringLiteral("exit")).isEmpty(); }));
    ASSERT_TRUE(waitFor([] { return !RemoteHelper::shared().running(); }));
    // The end resets the run's approval, but the last line, unfinished, was
    // read before it.
    EXPECT_FALSE(helper().approved());
    EXPECT_TRUE(helper().approvedBefore());
    EXPECT_EQ(kit::readFile(RemoteHelper::logFile()), "[1] this Mac is approved");
}

namespace {

// The most processor time the main thread spent between two turns of its
// event loop while the test waited: the work it did in one go. A loaded
// machine (a wait for a processor or for the disk) stretches the gaps, not
// that figure; the gaps are printed beside it.
class LongestBlock {
public:
    // The watch begins with the object, so where it is declared decides what is measured.
    LongestBlock() { m_watch.start(); }
    double ms() const { return m_watch.longestBusyMs(); }
    double gapMs() const { return m_watch.longestOwnGapMs(); }

private:
    bench::MainThreadWatch m_watch;
};

} // namespace

TEST_F(HelperOutput, AFloodOfDistinctDeviceNoticesShowsAFewAndSumsUpTheRestWithoutBlocking)
{
    // About 1.3 MiB of notices, each from another address, then a pairing
    // line that shows when all of them have been read.
    constexpr int count = 24000;
    // The pause leaves time to set up the watch before the flood begins. %n counts up from 1, so
    // no address comes twice: the ten-minute rule for repeats holds nothing back, and only the
    // limit per minute is at work.
    writeScript("sleep 300\n"
                "numbered 24000 [12:00:00] remote device: 198.51.%n|Lisbon|x|PT|remote\n"
                "out [12:00:01] enter this Mac's number there: 654321\n");
    ASSERT_TRUE(startHelper());
    // Only the reading is watched (the start writes a usage event to the
    // disk).
    LongestBlock block;
    ASSERT_TRUE(waitFor([] { return RemoteHelper::shared().pairNumber() == QStringLiteral("654321"); }));
    // Everything reached the helper's log.
    EXPECT_EQ(kit::readFile(RemoteHelper::logFile()).count('\n'), count + 1);
    // A generous bound for a loaded machine: handled all at once, such a
    // flood held the main thread for seconds.
    EXPECT_LT(block.ms(), 250.0);
    std::cout << "longest main-thread block: " << block.ms() << " ms (longest gap " << block.gapMs() << " ms)\n";

    const QString from = QStringLiteral(
        "A device connected to this Mac through Remote Play from 198.51.%1 (Lisbon, Portugal). If it wasn't you, turn "
        "off Remote Play in Corvelle.");
    QStringList first;
    for (int i = 1; i <= RemoteHelper::noticesPerMinute; ++i)
        first << from.arg(i);
    EXPECT_EQ(notifications(), first);
    // When the minute is over, one notice and one log line for the rest.
    clock->advance(60s);
    settle();
    const int rest = count - RemoteHelper::noticesPerMinute;
    EXPECT_EQ(notifications(),
              first + QStringList{QStringLiteral("%1 more devices connected to this Mac through Remote Play. If it "
                                                 "wasn't you, turn off Remote Play in Corvelle.")
                                      .arg(rest)});
    EXPECT_EQ(logMessages().filter(QStringLiteral("device notice")),
              QStringList{QStringLiteral("remote play: %1 more device notice(s) not shown (at most %2 a minute)")
                              .arg(rest)
                              .arg(RemoteHelper::noticesPerMinute)});
    // The next minute shows notices again.
    helper().read(QStringLiteral("[12:02:00] remote device: 192.0.2.1"));
    settle();
    // The first few, the summary and the new one: the limit plus two.
    EXPECT_EQ(notifications().size(), RemoteHelper::noticesPerMinute + 2);
}

TEST_F(HelperOutput, AFloodOfStartRequestsLogsAFewLinesAndSumsUpTheRest)
{
    // About 1 MiB of start requests while no game can start.
    constexpr int count = 38000;
    // In this phase each request is refused with a log line, which is what makes the flood reach
    // the launcher's log.
    Engine::shared().setPhase(Phase::Kind::running);
    // The launcher's log is there already, as in a running launcher (its
    // first line makes it with a flush to the disk).
    kit::writeFile(support() + QStringLiteral("/logs/launcher.log"), {});
    // "repeat" adds no line feed of its own, so the text carries one; without it the whole flood
    // would be a single overlong line.
    writeScript("sleep 300\n"
                "repeat 38000 [12:00:00] iPad asks to start MTGO\\n\n"
                "out [12:00:01] enter this Mac's number there: 654321\n");
    ASSERT_TRUE(startHelper());
    LongestBlock block;
    ASSERT_TRUE(waitFor([] { return RemoteHelper::shared().pairNumber() == QStringLiteral("654321"); }));
    // The limit holds for the launcher's log alone: the helper's own log still has each request
    // and the pairing line.
    EXPECT_EQ(kit::readFile(RemoteHelper::logFile()).count('\n'), count + 1);
    EXPECT_LT(block.ms(), 250.0);
    std::cout << "longest main-thread block: " << block.ms() << " ms (longest gap " << block.gapMs() << " ms)\n";

    const QString ignored = QStringLiteral("remote play: start asked, ignored (phase running)");
    EXPECT_EQ(logMessages().filter(QStringLiteral("start asked")),
              QStringList(RemoteHelper::outputLogLinesPerMinute, ignored));
    clock->advance(60s);
    settle();
    EXPECT_EQ(logMessages().filter(QStringLiteral("left out")),
              QStringList{QStringLiteral("remote play: %1 more log line(s) caused by the helper's output left out (at "
                                         "most %2 a minute)")
                              .arg(count - RemoteHelper::outputLogLinesPerMinute)
                              .arg(RemoteHelper::outputLogLinesPerMinute)});
    // Nothing more to sum up: no second line a minute later.
    clock->advance(60s);
    settle();
    EXPECT_EQ(logMessages().filter(QStringLiteral("left out")).size(), 1);
}

TEST_F(HelperOutput, AHelperThatEndsRightAfterAFloodHasAllOfItReadBeforeItsEndCounts)
{
    writeScript("sleep 300\n"
                "flood 1048576 [t] chatter\n"
                "out [12:00:01] this Mac is approved\n"
                "exit 3\n",
                1);
    Settings::shared().setProtectedMode(false);   // no restart
    ASSERT_TRUE(startHelper());
    // Declared outside the block because the watch ends with it, and the figure is checked only
    // after the helper's end.
    std::optional<double> longest;
    // Watched until the end is taken in (which writes to the disk itself).
    {
        LongestBlock block;
        ASSERT_TRUE(waitFor([this] { return !helperCalls(QStringLiteral("exit")).isEmpty(); }));
        // The stored approval is waited for, not the run's own: the end of the run resets that
        // one, and the wait could miss the short time in which it is true.
        ASSERT_TRUE(waitFor([] { return RemoteHelper::shared().approvedBefore(); }));
        longest = block.ms();
    }
    ASSERT_TRUE(waitFor([] { return !RemoteHelper::shared().running(); }));
    EXPECT_TRUE(helper().approvedBefore());
    // The exact size shows that no byte was lost or cut when the process ended: 1048576 bytes of
    // flood and then the whole last line.
    EXPECT_EQ(QFileInfo(RemoteHelper::logFile()).size(), (1 << 20) + qsizetype(strlen("[12:00:01] this Mac is approved\n")));
    EXPECT_LT(*longest, 250.0);
}
