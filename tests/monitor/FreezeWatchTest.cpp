// The freeze watch: HangWatch's report (read capped, never through a link,
// numbers without exceptions), the grace period while the game loads, the
// limit of automatic restarts, the warnings; long sessions and memory; the
// trace-log trim in place (its sizes, a link, a writer appending meanwhile,
// someone else cutting the log, on file systems that drop a head of blocks
// and on one that does not); the helper tools' start.

#include "tests/monitor/MonitorFixture.h"

#include "Paths.h"
#include "Settings.h"
#include "platform/ChildProcess.h"
#include "tests/kit/Kit.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QTemporaryDir>

#include <csignal>
#include <cstring>
#include <iostream>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace apptest;
using namespace launchtest;
using namespace monitortest;
using namespace std::chrono_literals;

namespace {

constexpr qint64 kGiB = 1073741824;
const QString kAskToQuit = QStringLiteral("MTGO has stopped responding. Press Quit MTGO in this window and start it again.");
const QString kRestarted = QStringLiteral("MTGO stopped responding, so we restarted it. Log in again to keep playing.");

class FreezeWatchTest : public MonitorTest {
protected:
    // A game seen 242 seconds ago: past the grace period.
    pid_t gameBeyondGrace()
    {
        startLaunch();
        const pid_t game = seeGame();
        passes(121);
        effects.clear();
        events.clear();
        return game;
    }
    static void report(const QByteArray& text) { kit::writeFile(FreezeWatch::healthFile(), text); }
    static bool reportThere() { return QFileInfo(FreezeWatch::healthFile()).exists() || QFileInfo(FreezeWatch::healthFile()).isSymLink(); }
    FreezeWatch& freeze() { return monitor().freeze(); }
};

// The trace logs of these tests: 16-byte numbered lines ("%015d\n").
QByteArray pattern(qint64 from, qint64 size)
{
    QByteArray out;
    out.reserve(size);
    const qint64 end = from + size;
    char text[16];
    for (qint64 line = from / 16; line * 16 < end; ++line) {
        qint64 n = line;
        for (int i = 14; i >= 0; --i, n /= 10)
            text[i] = static_cast<char>('0' + n % 10);
        text[15] = '\n';
        const qint64 start = std::max(from, line * 16);
        const qint64 stop = std::min(end, line * 16 + 16);
        out.append(text + (start - line * 16), stop - start);
    }
    return out;
}

// A file of that many bytes of the pattern.
// The largest file-system block a trim may keep beyond what it was asked to.
constexpr qint64 kMaxBlock = 65536;

bool writePattern(const QString& path, qint64 size);

// A trimmed pattern log of oldSize bytes: the marker, then the old file's
// last bytes: keep of them, or up to a block more where the file system
// dropped the head in blocks. exact: keep and not a byte more.
void expectMarkerAndTail(const QString& log, qint64 oldSize, qint64 keep, bool exact = false)
{
    const qint64 size = QFileInfo(log).size();
    if (exact) {
        EXPECT_EQ(size, keep + 22);
    }
    EXPECT_GE(size, keep + 22);
    EXPECT_LT(size, keep + 22 + kMaxBlock);
    QFile f(log);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.read(22), QByteArray("[older lines removed]\n"));
    // The rest, piece by piece, is the old file's end.
    const qint64 tail = size - 22;
    constexpr qint64 piece = 16 * 1024 * 1024;
    for (qint64 at = 0; at < tail; at += piece) {
        const qint64 n = std::min(piece, tail - at);
        ASSERT_EQ(f.read(n), pattern(oldSize - tail + at, n)) << "at " << at;
    }
    EXPECT_TRUE(f.atEnd());
}

bool writePattern(const QString& path, qint64 size)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    constexpr qint64 chunk = 16 * 65536;
    for (qint64 at = 0; at < size; at += chunk) {
        if (f.write(pattern(at, std::min(chunk, size - at))) < 0)
            return false;
    }
    return true;
}

} // namespace

TEST(FreezeReport, SecondsOfAReport)
{
    const struct {
        const char* text;
        std::optional<qint64> seconds;
    } cases[] = {
        {"hung 29", 29},
        {"hung 30", 30},
        {"hung  45\n", 45},
        {"hung \t45\r\n", 45},
        {"hung +45", 45},
        {"hung -5", -5},
        {"hung 0", 0},
        {"hung 9223372036854775807", 9223372036854775807LL},
        {"hung 99999999999999999999", std::nullopt},
        {"hung nan", std::nullopt},
        {"hung inf", std::nullopt},
        {"hung 1e3", std::nullopt},
        {"hung 4 5", std::nullopt},
        {"hung 45s", std::nullopt},
        {"hung 0x1F", std::nullopt},
        {"hung +-5", std::nullopt},
        {"hung +", std::nullopt},
        {"hung ", std::nullopt},
        {"hung", std::nullopt},
        {"hung\t45", std::nullopt},
        {" hung 45", std::nullopt},
        {"HUNG 45", std::nullopt},
        {"sick 45", std::nullopt},
        {"hung \xd9\xa4\xd9\xa5", std::nullopt},   // Arabic-Indic digits
    };
    for (const auto& c : cases)
        EXPECT_EQ(FreezeWatch::hungSeconds(QString::fromUtf8(c.text)), c.seconds) << '"' << c.text << '"';
}

TEST_F(FreezeWatchTest, WhatCountsAsAFreezeReport)
{
    Settings::shared().setAutoRestartOnFreeze(false);
    const pid_t game = gameBeyondGrace();
    QTemporaryDir elsewhere;
    const QString target = elsewhere.path() + QStringLiteral("/health.txt");
    kit::writeFile(target, "hung 45");
    const struct {
        const char* name;
        std::function<void()> make;
        bool freeze;
    } cases[] = {
        {"29 seconds", [] { report("hung 29"); }, false},
        {"30 seconds", [] { report("hung 30"); }, true},
        {"45 with blanks and a line end", [] { report("hung  45\n"); }, true},
        {"letters", [] { report("hung abc"); }, false},
        {"another word", [] { report("fine 45"); }, false},
        {"not a number", [] { report("hung nan"); }, false},
        {"negative", [] { report("hung -300"); }, false},
        {"too large for a number", [] { report("hung 99999999999999999999"); }, false},
        {"half written", [] { report("hung "); }, false},
        {"not UTF-8", [] { report("hung 45\xff\xfe"); }, false},
        {"huge", [] { report("hung 45" + QByteArray(8192, ' ')); }, false},
        {"a link", [&] { QFile::link(target, FreezeWatch::healthFile()); }, false},
        {"a folder", [] { QDir().mkpath(FreezeWatch::healthFile()); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        effects.clear();
        c.make();
        passes(1);
        EXPECT_EQ(effects.filter(QStringLiteral("warn ")), c.freeze ? QStringList{QStringLiteral("warn ") + kAskToQuit} : QStringList());
        // A report acted on goes; any other file stays for HangWatch.
        EXPECT_EQ(reportThere(), !c.freeze);
        QFile::remove(FreezeWatch::healthFile());
        QDir().rmdir(FreezeWatch::healthFile());
    }
    EXPECT_EQ(kit::readFile(target), "hung 45");
    // The player is asked to quit; the game is left alone.
    EXPECT_EQ(killsOf(game), 0);
    EXPECT_EQ(engine().notice(), kAskToQuit);
    EXPECT_EQ(freeze().gameNotice(), kAskToQuit);
    EXPECT_EQ(eventNames(), QStringList(2, QStringLiteral("freeze_detected")));
    EXPECT_EQ(lastEvent(QStringLiteral("freeze_detected")), (Props{{QStringLiteral("seconds"), 45}}));
    EXPECT_TRUE(engine().phase().is(Phase::Kind::running));
}

TEST_F(FreezeWatchTest, UnresponsiveWhileLoadingIsNoFreeze)
{
    startLaunch();
    seeGame();
    passes(100);
    ASSERT_EQ(engine().gameStartedAt().secsTo(clock.now()), 200);
    report("hung 300");
    passes(1);   // read at 202 s
    EXPECT_TRUE(logMessages().contains(QStringLiteral("MTGO windows unresponsive for 300s while loading, not a freeze")));
    EXPECT_FALSE(reportThere());
    EXPECT_EQ(eventNames(), QStringList{QStringLiteral("game_started")});
    // At 240 s still loading; the next pass (242 s) is past the grace period.
    passes(18);
    report("hung 300");
    passes(1);
    ASSERT_EQ(engine().gameStartedAt().secsTo(clock.now()), 240);
    EXPECT_EQ(logMessages().filter(QStringLiteral("while loading")).size(), 2);
    report("hung 300");
    passes(1);
    EXPECT_TRUE(logMessages().contains(QStringLiteral("freeze detected: MTGO windows unresponsive for 300s")));
}

TEST_F(FreezeWatchTest, AutomaticRestartsAreLimitedToThreeInHalfAnHour)
{
    pid_t game = gameBeyondGrace();
    const QDateTime first = clock.now().addSecs(2);
    for (int restart = 1; restart <= 3; ++restart) {
        SCOPED_TRACE(restart);
        report("hung 60");
        passes(1);
        EXPECT_FALSE(engine().gameSeen());
        EXPECT_TRUE(engine().phase().is(Phase::Kind::launching));
        EXPECT_EQ(engine().stepText(), QStringLiteral("Restarting MTGO…"));
        EXPECT_EQ(engine().notice(), kRestarted);
        EXPECT_EQ(killsOf(game), 1);
        ASSERT_TRUE(kit::spinUntil([&] { return wineserverKills() == restart; }));
        pauseEnds();
        ASSERT_TRUE(kit::spinUntil([&] { return wineCalls().filter(QStringLiteral("rundll32.exe")).size() == restart; }));
        // The game comes back: a first sight again, with its tools.
        game = seeGame();
        EXPECT_TRUE(engine().phase().is(Phase::Kind::running));
        passes(121);
    }
    EXPECT_EQ(freeze().freezeRestarts().size(), 3);
    EXPECT_LT(first.secsTo(clock.now()), 1800);
    // A fourth within half an hour of the three: the player is asked.
    effects.clear();
    report("hung 60");
    passes(1);
    EXPECT_EQ(effects.filter(QStringLiteral("warn ")), QStringList{QStringLiteral("warn ") + kAskToQuit});
    EXPECT_EQ(killsOf(game), 0);
    EXPECT_TRUE(engine().gameSeen());
    EXPECT_EQ(freeze().gameNotice(), kAskToQuit);
    // Once the first restart is half an hour old, a freeze restarts the game again.
    passes(static_cast<int>((1800 - first.secsTo(clock.now())) / 2 + 1));
    report("hung 60");
    passes(1);
    EXPECT_EQ(killsOf(game), 1);
    EXPECT_EQ(freeze().freezeRestarts().size(), 3);
    EXPECT_EQ(eventNames().count(QStringLiteral("freeze_detected")), 5);
    EXPECT_EQ(eventNames().count(QStringLiteral("freeze_restarted")), 4);
    ASSERT_TRUE(kit::spinUntil([&] { return wineserverKills() == 4; }));
    pauseEnds();
    ASSERT_TRUE(kit::spinUntil([&] { return wineCalls().filter(QStringLiteral("rundll32.exe")).size() == 4; }));
}

TEST_F(FreezeWatchTest, LongSessionsAndMemory)
{
    startLaunch();
    const pid_t game = seeGame();
    engine().stopMonitor();
    const QDateTime start = engine().gameStartedAt();
    const auto at = [&](int minutes) {
        effects.clear();
        clock.setNow(start.addSecs(minutes * 60LL));
        freeze().checkLongSession();
        return effects.filter(QStringLiteral("warn "));
    };
    const auto hours = [](int n) {
        return QStringList{QStringLiteral("warn MTGO has been running for %1 hours. The longer it runs, the more memory it uses, so "
                                          "restart it between events to avoid slowdowns and crashes.")
                               .arg(n)};
    };
    EXPECT_EQ(at(179), QStringList());
    EXPECT_EQ(at(180), hours(3));
    EXPECT_EQ(at(181), QStringList());
    EXPECT_EQ(at(359), QStringList());
    EXPECT_EQ(at(360), hours(6));
    EXPECT_EQ(freeze().warnedHours(), 2);
    EXPECT_TRUE(logMessages().contains(QStringLiteral("long-session warning shown")));

    // 4.0 GiB: the memory warning once a session, in place of an hours
    // warning due in the same check, which follows at the next one.
    table.setResident(game, 4 * kGiB);
    EXPECT_EQ(at(540), QStringList{QStringLiteral(
                           "warn MTGO is using 4.0 GB of memory. Restart it between matches to avoid slowdowns and crashes.")});
    EXPECT_EQ(lastEvent(QStringLiteral("long_session_warning")), (Props{{QStringLiteral("hours"), 9}}));
    EXPECT_EQ(at(541), hours(9));
    EXPECT_EQ(at(542), QStringList());
    EXPECT_EQ(freeze().gameNotice(), hours(9).first().mid(5));
    // Just below 4 GiB, or a game whose size cannot be read: no memory warning.
    freeze().sessionStarted();
    table.setResident(game, 4 * kGiB - 1);
    EXPECT_EQ(at(542), hours(9));
    table.remove(game);
    freeze().sessionStarted();
    EXPECT_EQ(at(542), hours(9));
    // Turned off: nothing.
    freeze().sessionStarted();
    Settings::shared().setLongSessionWarning(false);
    EXPECT_EQ(at(600), QStringList());
}

TEST_F(FreezeWatchTest, TraceLogTrimKeepsTheMarkerAndTheExactTail)
{
    QTemporaryDir dir;
    const QString log = dir.path() + QStringLiteral("/wine-trace.log");
    constexpr qint64 max = 314572800;
    constexpr qint64 keep = FreezeWatch::traceLogKeepBytes;

    {
        QFile exact(log);
        ASSERT_TRUE(exact.open(QIODevice::WriteOnly));
        ASSERT_TRUE(exact.resize(max));   // sparse
    }
    EXPECT_FALSE(FreezeWatch::trimLog(log, max, keep));
    EXPECT_EQ(QFileInfo(log).size(), max);

    ASSERT_TRUE(writePattern(log, max + 1));
    ASSERT_TRUE(FreezeWatch::trimLog(log, max, keep));
    expectMarkerAndTail(log, max + 1, keep);
}

TEST_F(FreezeWatchTest, TraceLogThatIsNoPlainFileIsLeftAlone)
{
    QTemporaryDir dir;
    const QString big = dir.path() + QStringLiteral("/big.log");
    QFile f(big);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    ASSERT_TRUE(f.resize(Engine::traceLogMaxBytes + 1));
    f.close();
    const QString link = dir.path() + QStringLiteral("/wine-trace.log");
    ASSERT_TRUE(QFile::link(big, link));
    EXPECT_FALSE(FreezeWatch::trimLog(link, Engine::traceLogMaxBytes, FreezeWatch::traceLogKeepBytes));
    EXPECT_EQ(QFileInfo(big).size(), Engine::traceLogMaxBytes + 1);
    const QString fifo = dir.path() + QStringLiteral("/fifo.log");
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    EXPECT_FALSE(FreezeWatch::trimLog(fifo, 0, 0));
    EXPECT_FALSE(FreezeWatch::trimLog(dir.path() + QStringLiteral("/missing.log"), 0, 0));

    // The support report's trim of the trace log itself.
    QFile trace(Engine::traceLog());
    ASSERT_TRUE(trace.open(QIODevice::WriteOnly));
    ASSERT_TRUE(trace.resize(Engine::traceLogMaxBytes + 1));
    trace.close();
    Engine::trimTraceLog();
    EXPECT_GE(QFileInfo(Engine::traceLog()).size(), FreezeWatch::traceLogKeepBytes + 22);
    EXPECT_LT(QFileInfo(Engine::traceLog()).size(), FreezeWatch::traceLogKeepBytes + 22 + kMaxBlock);
}

TEST_F(FreezeWatchTest, TraceLogTrimWhileAnotherProcessAppends)
{
    QTemporaryDir dir;
    const QString log = dir.path() + QStringLiteral("/wine-trace.log");
    const QString stop = dir.path() + QStringLiteral("/stop");
    constexpr qint64 max = Engine::traceLogMaxBytes;
    constexpr qint64 keep = FreezeWatch::traceLogKeepBytes;
    ASSERT_TRUE(writePattern(log, max + 4096));
    // The writer opens the log for appending, as Wine's log is opened.
    platform::SpawnOptions o;
    o.program = QStringLiteral("/bin/sh");
    o.arguments = {QStringLiteral("-c"), QStringLiteral("i=0; while [ ! -e \"$1\" ]; do i=$((i+1)); echo \"appended line $i\"; done; "
                                                         "echo 'the last line'"),
                   QStringLiteral("sh"), stop};
    const int fd = ::open(QFile::encodeName(log).constData(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    o.stdoutFd = fd;
    auto writer = platform::ChildProcess::start(o);
    ::close(fd);
    ASSERT_TRUE(writer->started());
    ASSERT_TRUE(kit::waitUntil([&] { return QFileInfo(log).size() > max + 4096 + 100000; }, 60000));

    ASSERT_TRUE(FreezeWatch::trimLog(log, max, keep));
    const qint64 trimmed = QFileInfo(log).size();
    EXPECT_LT(trimmed, max);
    // The writer goes on at the new end.
    ASSERT_TRUE(kit::waitUntil([&] { return QFileInfo(log).size() > trimmed + 100000; }, 60000));
    kit::writeFile(stop, "");
    writer->waitBlocking();

    const QByteArray content = kit::readFile(log);
    EXPECT_TRUE(content.startsWith("[older lines removed]\n"));
    EXPECT_FALSE(content.contains('\0'));
    EXPECT_TRUE(content.endsWith("\nthe last line\n"));
    // What it appended before the trim and right after its read is there
    // in order: its numbers never go back.
    long long last = 0;
    int seen = 0;
    for (const QByteArray& line : content.split('\n')) {
        if (!line.startsWith("appended line "))
            continue;
        const long long n = line.mid(14).toLongLong();
        EXPECT_GT(n, last) << line.constData();
        last = n;
        ++seen;
    }
    EXPECT_GT(seen, 1000);
}

namespace {

// A writer appending numbered lines to the log as fast as a shell can, as
// Wine writes its trace; it ends with "the last line" once stop exists.
std::shared_ptr<platform::ChildProcess> startWriter(const QString& log, const QString& stop)
{
    platform::SpawnOptions o;
    o.program = QStringLiteral("/bin/sh");
    o.arguments = {QStringLiteral("-c"), QStringLiteral("i=0; while [ ! -e \"$1\" ]; do i=$((i+1)); echo \"appended line $i\"; done; "
                                                         "echo 'the last line'"),
                   QStringLiteral("sh"), stop};
    const int fd = ::open(QFile::encodeName(log).constData(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    o.stdoutFd = fd;
    auto writer = platform::ChildProcess::start(o);
    ::close(fd);
    return writer;
}

// The numbers of the writer's lines in the log, in file order.
QList<long long> appendedLines(const QByteArray& content)
{
    QList<long long> out;
    for (const QByteArray& line : content.split('\n')) {
        if (line.startsWith("appended line "))
            out << line.mid(14).toLongLong();
    }
    return out;
}

bool inTrimChild()
{
    return !qEnvironmentVariableIsEmpty("TRIM_FILESYSTEMS");
}

// The rows, run beside the file systems the parent mounted: each
// "name=folder" of TRIM_FILESYSTEMS. tmpfs cannot drop a range of blocks:
// its trim copies the end down.
void trimOnEachFileSystem()
{
    const QStringList rows = qEnvironmentVariable("TRIM_FILESYSTEMS").split(QLatin1Char(' '), Qt::SkipEmptyParts);
    for (const QString& row : rows) {
        const QString name = row.section(QLatin1Char('='), 0, 0);
        const QString folder = row.section(QLatin1Char('='), 1);
        const bool dropsBlocks = name != QLatin1String("tmpfs");
        SCOPED_TRACE(name.toStdString());
        const QString log = folder + QStringLiteral("/wine-trace.log");
        constexpr qint64 max = 4 * 1024 * 1024;
        constexpr qint64 keep = 1024 * 1024;

        // The marker and the tail.
        ASSERT_TRUE(writePattern(log, max + 1));
        ASSERT_TRUE(FreezeWatch::trimLog(log, max, keep));
        expectMarkerAndTail(log, max + 1, keep, !dropsBlocks);

        // Someone else cuts the log short at each point of the trim: no
        // success is reported and no zeros are left.
        for (const char* point : {"sized", "ending"}) {
            SCOPED_TRACE(point);
            ASSERT_TRUE(writePattern(log, max + 1));
            FreezeWatch::setTrimHookForTests([&log, point](const char* reached) {
                if (std::strcmp(reached, point) == 0) {
                    ASSERT_EQ(::truncate(QFile::encodeName(log).constData(), 0), 0);
                }
            });
            EXPECT_FALSE(FreezeWatch::trimLog(log, max, keep));
            FreezeWatch::setTrimHookForTests({});
            const QByteArray content = kit::readFile(log);
            EXPECT_LE(content.size(), 22);
            EXPECT_FALSE(content.contains('\0'));
        }

        // A fast writer appends all the while: its lines stay in order and,
        // where the head goes in one kernel call, not one is lost.
        ASSERT_TRUE(writePattern(log, max + 4096));
        const QString stop = folder + QStringLiteral("/stop");
        QFile::remove(stop);
        auto writer = startWriter(log, stop);
        ASSERT_TRUE(writer && writer->started());
        ASSERT_TRUE(kit::waitUntil([&] { return QFileInfo(log).size() > max + 4096 + 200000; }, 60000));
        ASSERT_TRUE(FreezeWatch::trimLog(log, max, keep));
        const qint64 trimmed = QFileInfo(log).size();
        ASSERT_TRUE(kit::waitUntil([&] { return QFileInfo(log).size() > trimmed + 100000; }, 60000));
        kit::writeFile(stop, "");
        writer->waitBlocking();
        const QByteArray content = kit::readFile(log);
        EXPECT_TRUE(content.startsWith("[older lines removed]\n"));
        EXPECT_FALSE(content.contains('\0'));
        EXPECT_TRUE(content.endsWith("\nthe last line\n"));
        const QList<long long> lines = appendedLines(content);
        ASSERT_GT(lines.size(), 1000);
        int lost = 0;
        for (qsizetype i = 1; i < lines.size(); ++i) {
            EXPECT_GT(lines[i], lines[i - 1]);
            lost += static_cast<int>(lines[i] - lines[i - 1] - 1);
        }
        if (dropsBlocks) {
            EXPECT_EQ(lost, 0);
        }
        QFile::remove(log);
        QFile::remove(stop);
    }
}

} // namespace

TEST(TraceLogTrim, OnFileSystemsThatDropBlocksAndOnOneThatDoesNot)
{
    if (inTrimChild()) {
        trimOnEachFileSystem();
        return;
    }
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root for its mounts";
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("T"), dir.path());
    env.insert(QStringLiteral("SELF"), QCoreApplication::applicationFilePath());
    env.insert(QStringLiteral("FILTER"), QStringLiteral("TraceLogTrim.OnFileSystemsThatDropBlocksAndOnOneThatDoesNot"));
    // The mounts live in a mount namespace of the script's own.
    const kit::RunResult r = kit::run(QStringLiteral("unshare"), {QStringLiteral("-m"), QStringLiteral("/bin/bash"), QStringLiteral("-c"), QStringLiteral(R"sh(
export PATH="$PATH:/usr/sbin:/sbin"
mkdir -p "$T/tmpfs" "$T/xfs" "$T/ext4"
mount -t tmpfs -o size=64m tmpfs "$T/tmpfs" || { echo "no tmpfs"; exit 1; }
rows="tmpfs=$T/tmpfs"
truncate -s 320m "$T/xfs.img" && mkfs.xfs -q "$T/xfs.img" && mount -o loop "$T/xfs.img" "$T/xfs" && rows="$rows xfs=$T/xfs"
truncate -s 64m "$T/ext4.img" && mkfs.ext4 -q -F "$T/ext4.img" && mount -o loop "$T/ext4.img" "$T/ext4" && rows="$rows ext4=$T/ext4"
echo "rows: $rows"
TRIM_FILESYSTEMS="$rows" "$SELF" --gtest_filter="$FILTER"
status=$?
for fs in tmpfs xfs ext4; do mountpoint -q "$T/$fs" && umount "$T/$fs"; done
exit $status
)sh")}, env, 600000);
    EXPECT_EQ(r.exitCode, 0) << r.out.toStdString() << r.err.toStdString();
    EXPECT_TRUE(r.out.contains("[  PASSED  ] 1 test")) << r.out.toStdString();
    if (!r.out.contains(" xfs=") || !r.out.contains(" ext4="))
        std::cout << "[  NOTE    ] a file system could not be made here: " << r.out.left(r.out.indexOf('\n', r.out.indexOf("rows:"))).toStdString() << "\n";
}

TEST_F(FreezeWatchTest, HelperToolsStartAtFirstSight)
{
    script({{QStringLiteral("rules"),
             QJsonArray{QJsonObject{{QStringLiteral("args"), QJsonArray{QStringLiteral("C:\\mtgo-tools\\HangWatch.exe")}},
                                    {QStringLiteral("exit"), 0}},
                        QJsonObject{{QStringLiteral("args"), QJsonArray{QStringLiteral("C:\\mtgo-tools\\WinPlace.exe")}},
                                    {QStringLiteral("exit"), 0}}}}});
    const QString hangWatchBuild = QStringLiteral("csc.exe /nologo /out:C:\\mtgo-tools\\HangWatch.exe C:\\mtgo-tools\\HangWatch.cs");
    const QString winPlaceBuild = QStringLiteral("csc.exe /nologo /out:C:\\mtgo-tools\\WinPlace.exe C:\\mtgo-tools\\WinPlace.cs");
    const struct {
        const char* name;
        bool rememberWindow;
        QStringList calls;
    } cases[] = {
        {"with the window remembered", true,
         {hangWatchBuild, winPlaceBuild, QStringLiteral("HangWatch.exe"), QStringLiteral("WinPlace.exe")}},
        {"without", false, {hangWatchBuild, QStringLiteral("HangWatch.exe")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clearCalls();
        QFile::remove(toolsFolder() + QStringLiteral("/HangWatch.exe"));
        QFile::remove(toolsFolder() + QStringLiteral("/WinPlace.exe"));
        Settings::shared().setRememberWindow(c.rememberWindow);
        report("hung 100");   // from the last session: gone before HangWatch starts
        // The real starts, in place of the recorders.
        const GameMonitor::Neighbours real = monitor().realNeighbours();
        GameMonitor::Neighbours n = monitor().neighbours();
        n.startHangWatch = real.startHangWatch;
        n.startWindowPlace = real.startWindowPlace;
        monitor().setNeighboursForTests(n);
        startLaunch();
        seeGame();
        ASSERT_TRUE(kit::spinUntil([&] { return wineCalls().size() == c.calls.size(); })) << wineCalls().join('\n').toStdString();
        QStringList seen = wineCalls();
        seen.sort();
        QStringList expected = c.calls;
        expected.sort();
        EXPECT_EQ(seen, expected);
        EXPECT_FALSE(reportThere());
        engine().stopMonitor();
        table.remove(*table.first(Paths::gameProcess));
    }
    // A tool that cannot be built is not started; the last report stays.
    clearCalls();
    QFile::remove(toolsFolder() + QStringLiteral("/HangWatch.exe"));
    script({{QStringLiteral("rules"), QJsonArray{QJsonObject{{QStringLiteral("contains"), QStringLiteral("HangWatch.cs")}, {QStringLiteral("exit"), 1}}}}});
    report("hung 100");
    monitor().freeze().startHangWatch();
    ASSERT_TRUE(kit::spinUntil([&] { return logMessages().contains(QStringLiteral("HangWatch: helper could not be built")); }))
        << logMessages().join('\n').toStdString();
    kit::spin(100);
    EXPECT_EQ(wineCalls(), QStringList{hangWatchBuild});
    EXPECT_TRUE(reportThere());
}
