// The support report: its archive's layout, the cap on each log, what the
// copy of the logs refuses to touch, "system.txt", the failures that leave
// no archive, and saving a report into Downloads.

#include "tests/support/SupportFixture.h"

#include "Brand.h"
#include "Clock.h"
#include "Engine/Engine.h"
#include "Engine/FreezeWatch.h"
#include "Engine/SupportReport.h"
#include "Settings.h"
#include "common/Sha256.h"
#include "platform/Hardware.h"
#include "platform/SystemInfo.h"
#include "tests/kit/Coro.h"
#include "tests/kit/Kit.h"
#include "tests/kit/Printers.h"
#include "tests/kit/ScopedEnv.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QCoreApplication>
#include <QProcess>
#include <QRegularExpression>

#include <cerrno>
#include <csignal>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

using namespace supporttest;
using apptest::logMessages;
using apptest::root;
using apptest::support;

namespace {

// Tests in this fixture run Engine::makeSupportZip against a logs folder they fill themselves,
// then read the finished archive back entry by entry. report() drives the engine's coroutine to
// its end and passes on the archive's path, which the test later hands to
// supportreport::discardArchive. The engine's own account of a run is read from the log through
// reportLines(). The temporary folder is shared by a test's reports, so a leftover from one would
// show up in the next check of leftInTemp().
class Report : public SupportTest {
protected:
    // The inner optional is the engine's answer, empty when it made no archive; the outer one
    // stays empty when no answer came within 120000 ms. Both end as nullopt here, so a test that
    // expects a failure must also check the log line to tell it from a timeout.
    std::optional<QString> report(std::optional<qint64> cap)
    {
        std::optional<std::optional<QString>> result;
        if (!kit::await(Engine::shared().makeSupportZip(cap), &result, 120000) || !result)
            return std::nullopt;
        return *result;
    }
    // The one top folder of an archive ("<name>/"), when all entries lie in it.
    static QString topFolder(const QStringList& names)
    {
        if (names.isEmpty())
            return {};
        // The slash is put back so that whole folder names are compared: with "a/" as the top, an
        // entry "ab/x" does not count as lying inside. One entry elsewhere gives an empty result.
        const QString top = names.first().section(QLatin1Char('/'), 0, 0) + QLatin1Char('/');
        for (const QString& n : names)
            if (!n.startsWith(top))
                return {};
        return top;
    }
    // The lines gather over the whole test. A test that makes several reports and compares the
    // full list has to remove apptest::logFile() in between, or the earlier lines are counted
    // again.
    QList<QString> reportLines() const
    {
        QList<QString> out;
        for (const QString& m : logMessages())
            if (m.startsWith(QLatin1String("support report: ")))
                out << m;
        return out;
    }
};

QString sha(const QString& path)
{
    return common::Sha256::ofFile(path);
}

} // namespace

TEST_F(Report, CappedReportKeepsTheEndOfLargeLogsOnly)
{
    // One log lies above the cap and one exactly on it. The 5,000,000 bytes lose their first
    // 2,000,000, while the 3,000,000 bytes must pass whole and without a header, so only a log
    // larger than the cap may be shortened.
    const QByteArray big = numbered(5'000'000);
    const QByteArray exact = numbered(3'000'000);
    writeLog(QStringLiteral("mtgo.log"), big);
    writeLog(QStringLiteral("exact.log"), exact);
    writeLog(QStringLiteral("older/install.log"), big);
    writeLog(QStringLiteral("launcher.log"), "started\n");
    // Taken before the report is made, so that the comparison further down would notice a log
    // shortened in place instead of in its copy.
    const QString bigSum = sha(logs() + QStringLiteral("/mtgo.log"));

    const std::optional<QString> archive = report(supportreport::kSenderCap);
    ASSERT_TRUE(archive);
    // In a private folder of the temporary folder, named after the report.
    const QFileInfo info(*archive);
    EXPECT_EQ(QFileInfo(info.path()).path(), temp());
    // Qt keeps its permission flags as hexadecimal digits, not octal: 0x0070 is the group and
    // 0x0007 is everyone else. The mask is therefore 0x0077, and a result of 0 means neither has
    // any right to the folder.
    EXPECT_EQ(QFileInfo(info.path()).permissions() & 0x0077, 0) << "others may not look in";
    const QRegularExpression name(QRegularExpression::anchoredPattern(QStringLiteral("Corvelle-report-\\d{8}-\\d{6}\\.zip")));
    EXPECT_TRUE(name.match(info.fileName()).hasMatch()) << info.fileName().toStdString();

    const QStringList names = entries(*archive);
    const QString top = topFolder(names);
    EXPECT_EQ(top, info.completeBaseName() + QLatin1Char('/')) << names.join(' ').toStdString();
    for (const char* wanted : {"logs/mtgo.log", "logs/exact.log", "logs/older/install.log", "logs/launcher.log", "system.txt"})
        EXPECT_TRUE(names.contains(top + QLatin1String(wanted))) << wanted;

    // The three escaped bytes are the UTF-8 form of the ellipsis. The header comes on top of the
    // cap: a shortened log holds the full 3,000,000 bytes from its end plus this line.
    const QByteArray header = "[\xE2\x80\xA6 only the last 3 MB of this log \xE2\x80\xA6]\n";
    EXPECT_EQ(member(*archive, top + QStringLiteral("logs/mtgo.log")), header + big.right(3'000'000));
    EXPECT_EQ(member(*archive, top + QStringLiteral("logs/older/install.log")), header + big.right(3'000'000));
    EXPECT_EQ(member(*archive, top + QStringLiteral("logs/exact.log")), exact);
    // The originals stay as they were.
    EXPECT_EQ(sha(logs() + QStringLiteral("/mtgo.log")), bigSum);
    EXPECT_EQ(kit::readFile(logs() + QStringLiteral("/exact.log")), exact);

    // The report folder is gone; the archive and its folder go with the caller.
    EXPECT_EQ(leftInTemp(), (QStringList{QDir(temp()).relativeFilePath(info.path()), QDir(temp()).relativeFilePath(*archive)}));
    supportreport::discardArchive(*archive);
    EXPECT_TRUE(leftInTemp().isEmpty());
}

TEST_F(Report, AnOversizedWineTraceIsCutBeforeItIsCopied)
{
    // A sparse trace just over the limit, with its last line at the end.
    const QString trace = Engine::traceLog();
    {
        QFile f(trace);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // The hole ends 3 bytes before the limit and the 4 bytes of "end\n" follow, which makes
        // the file exactly one byte larger than traceLogMaxBytes. The zeros before them need not
        // be written, so the test stays quick.
        ASSERT_TRUE(f.resize(Engine::traceLogMaxBytes - 3));
        ASSERT_TRUE(f.seek(Engine::traceLogMaxBytes - 3));
        f.write("end\n");
    }
    const std::optional<QString> archive = report(supportreport::kSenderCap);
    ASSERT_TRUE(archive);
    // The kept end, up to a block more where the file system drops the head
    // in blocks.
    EXPECT_GE(QFileInfo(trace).size(), FreezeWatch::trimMarker.size() + FreezeWatch::traceLogKeepBytes);
    EXPECT_LT(QFileInfo(trace).size(), FreezeWatch::trimMarker.size() + FreezeWatch::traceLogKeepBytes + 65536);
    const QByteArray copied = member(*archive, QFileInfo(*archive).completeBaseName() + QStringLiteral("/logs/wine-trace.log"));
    // The trace is shortened twice: first the original down to its kept end, then the copy down to
    // the sender's cap, with the report's own header in front. The exact size holds only while
    // traceLogKeepBytes and the marker together exceed kSenderCap.
    EXPECT_EQ(copied.size(), supportreport::shortenedHeader(supportreport::kSenderCap).size() + supportreport::kSenderCap);
    EXPECT_TRUE(copied.endsWith("\0\0end\n"));
    supportreport::discardArchive(*archive);
}

TEST_F(Report, WithoutACapLogsStayWholeAndASmallCapSaysZero)
{
    const QByteArray big = numbered(5'000'000);
    writeLog(QStringLiteral("mtgo.log"), big);
    std::optional<QString> archive = report(std::nullopt);
    ASSERT_TRUE(archive);
    const QString top = QFileInfo(*archive).completeBaseName() + QLatin1Char('/');
    EXPECT_EQ(member(*archive, top + QStringLiteral("logs/mtgo.log")), big);
    supportreport::discardArchive(*archive);

    // The header counts whole millions of bytes and drops the rest, so 3,000,000 reads as 3 MB and
    // 999,999 as 0 MB. The bytes kept still follow the exact cap.
    archive = report(999'999);
    ASSERT_TRUE(archive);
    // A second later, the second report has a name of its own.
    const QString secondTop = QFileInfo(*archive).completeBaseName() + QLatin1Char('/');
    EXPECT_EQ(member(*archive, secondTop + QStringLiteral("logs/mtgo.log")),
              "[\xE2\x80\xA6 only the last 0 MB of this log \xE2\x80\xA6]\n" + big.right(999'999));
    supportreport::discardArchive(*archive);
}

// A sparse log is copied as it is: its holes take no room in the copy.
TEST_F(Report, HolesInALogStayHolesInTheCopy)
{
    const QString log = logs() + QStringLiteral("/sparse.log");
    constexpr qint64 kSize = 256LL << 20;
    {
        QFile f(log);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("first\n");
        // Five bytes are left for "last\n", so the file ends at exactly kSize, 268,435,456 bytes,
        // with nearly all of it a hole.
        ASSERT_TRUE(f.resize(kSize - 5));
        ASSERT_TRUE(f.seek(kSize - 5));
        f.write("last\n");
    }
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(log).constData(), &st), 0);
    // st_blocks counts units of 512 bytes whatever the file system's block size is. More than 1
    // MiB in use for a dozen written bytes means the holes were filled in, and then the copy could
    // not show anything either.
    if (st.st_blocks * 512 > (1 << 20))
        GTEST_SKIP() << "this file system keeps no holes";

    const QString copy = root() + QStringLiteral("/logs-copy");
    // Called directly rather than through report(), because the copied folder itself must still be
    // on the disk for its blocks to be counted.
    const supportreport::CopyOutcome outcome = supportreport::copyLogs(logs(), copy, std::nullopt);
    EXPECT_TRUE(outcome.copied);
    EXPECT_EQ(outcome.leftOut, 0);
    const QString copied = copy + QStringLiteral("/sparse.log");
    ASSERT_EQ(::stat(QFile::encodeName(copied).constData(), &st), 0);
    EXPECT_EQ(st.st_size, kSize);
    EXPECT_LE(st.st_blocks * 512, 1 << 20);
    QFile f(copied);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.read(6), "first\n");
    ASSERT_TRUE(f.seek(kSize - 4096));
    // The last 4096 bytes are 4091 zeros from the hole and the 5 bytes of "last\n". This proves
    // that the data after the hole landed at its right offset and not just that the size matches.
    EXPECT_EQ(f.read(4096), QByteArray(4091, '\0') + "last\n");
    f.close();
    QDir(copy).removeRecursively();
    QFile::remove(log);
}

// Links, pipes, sockets and devices in the logs folder are never opened or
// followed; a file that keeps growing is taken up to its size when opened.
TEST_F(Report, StrangeEntriesInTheLogsAreLeftOutUntouched)
{
    writeLog(QStringLiteral("mtgo.log"), "game\n");
    writeLog(QStringLiteral("launcher.log"), "started\n");
    const QString secret = root() + QStringLiteral("/secret.txt");
    kit::writeFile(secret, "outside the logs\n");
    const QString outsideFolder = root() + QStringLiteral("/outside");
    kit::writeFile(outsideFolder + QStringLiteral("/other.log"), "outside\n");
    ASSERT_TRUE(QFile::link(secret, logs() + QStringLiteral("/link.log")));
    ASSERT_TRUE(QFile::link(outsideFolder, logs() + QStringLiteral("/linked-folder")));
    // Opening a pipe for reading normally waits until someone writes to it, and nobody does here.
    // A copy that opened it that way would hang, and report() would run into its time limit.
    ASSERT_EQ(::mkfifo(QFile::encodeName(logs() + QStringLiteral("/pipe.log")).constData(), 0600), 0);
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray socketPath = QFile::encodeName(logs() + QStringLiteral("/s.sock"));
    // A socket's path has to fit the fixed array in sockaddr_un. The strict comparison leaves room
    // for the closing zero, which is already there because the structure starts zeroed. A long
    // path to the test's root would stop the test here.
    ASSERT_LT(socketPath.size(), static_cast<qsizetype>(sizeof(address.sun_path)));
    std::memcpy(address.sun_path, socketPath.constData(), static_cast<size_t>(socketPath.size()));
    // Binding alone creates the entry in the file system; nothing needs to listen on it.
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    // Only root may create a device node, and even root can be refused. The outcome is remembered
    // because it changes the number of entries the report has to leave out.
    const bool device = ::geteuid() == 0 &&
        ::mknod(QFile::encodeName(logs() + QStringLiteral("/null.log")).constData(), S_IFCHR | 0600, makedev(1, 3)) == 0;
    // A log that a program keeps writing while the report is made.
    writeLog(QStringLiteral("growing.log"), "start\n");
    QProcess writer;
    // The path is handed over as $0, so the shell needs no quoting for it. The redirection stands
    // after "done", so the file is opened once for appending and the loop writes without a pause.
    writer.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"),
                                             QStringLiteral("while :; do echo more; done >> \"$0\""),
                                             logs() + QStringLiteral("/growing.log")});
    ASSERT_TRUE(writer.waitForStarted());
    // Waits until the log is visibly growing, so that the report cannot be finished before the
    // writer has really begun. The writer is killed only after the report has returned.
    ASSERT_TRUE(kit::waitUntil([&] { return QFileInfo(logs() + QStringLiteral("/growing.log")).size() > 100000; }, 60000));

    const std::optional<QString> archive = report(supportreport::kSenderCap);
    writer.kill();
    writer.waitForFinished();
    ::close(sock);
    ASSERT_TRUE(archive);
    const QStringList names = entries(*archive);
    const QString top = QFileInfo(*archive).completeBaseName() + QLatin1Char('/');
    QStringList logEntries;
    for (const QString& n : names)
        if (n.startsWith(top + QStringLiteral("logs/")))
            logEntries << n.mid(top.size());
    logEntries.sort();
    // The whole list is compared, so an entry that slipped in under any name fails. "logs/" is the
    // folder's own entry in the archive.
    EXPECT_EQ(logEntries, (QStringList{QStringLiteral("logs/"), QStringLiteral("logs/growing.log"),
                                       QStringLiteral("logs/launcher.log"), QStringLiteral("logs/mtgo.log")}));
    // No entry of the archive is a link.
    const kit::RunResult listing = kit::run(QStringLiteral("/usr/bin/unzip"), {QStringLiteral("-Z"), *archive});
    // With -Z, unzip lists each entry with its type and permissions first, as ls does, so a stored
    // link would begin with "l".
    for (const QByteArray& line : listing.out.split('\n'))
        EXPECT_FALSE(line.startsWith('l')) << line.constData();
    // The growing log ends with a whole "more" line it had when opened.
    const QByteArray grown = member(*archive, top + QStringLiteral("logs/growing.log"));
    EXPECT_TRUE(grown.startsWith("start\n"));
    EXPECT_LE(grown.size(), QFileInfo(logs() + QStringLiteral("/growing.log")).size());

    EXPECT_EQ(kit::readFile(secret), "outside the logs\n");
    EXPECT_EQ(kit::readFile(outsideFolder + QStringLiteral("/other.log")), "outside\n");
    EXPECT_TRUE(QFileInfo(logs() + QStringLiteral("/link.log")).isSymLink());
    // Four entries can always be made: the two links, the pipe and the socket. With the device
    // node it is five. A linked folder counts as one entry, since its contents are not visited.
    const int leftOut = 4 + (device ? 1 : 0);
    EXPECT_TRUE(reportLines().contains(QStringLiteral("support report: %1 entries of the logs left out (links, pipes, "
                                                      "sockets, devices or unreadable files)").arg(leftOut)))
        << logMessages().join('\n').toStdString();
    supportreport::discardArchive(*archive);
}

TEST_F(Report, NoArchiveWithoutZipOrWhenZipFailsOrTheTemporaryFolderIsFull)
{
    writeLog(QStringLiteral("mtgo.log"), "game\n");
    const QString noArchive = QStringLiteral("support report: no archive: ");

    useZip(false);
    EXPECT_EQ(report(std::nullopt), std::nullopt);
    EXPECT_EQ(reportLines(), QList<QString>{noArchive + QStringLiteral("zip could not be started")});
    EXPECT_TRUE(leftInTemp().isEmpty()) << leftInTemp().join(' ').toStdString();

    // A zip that fails after leaving a part behind.
    QFile::remove(apptest::logFile());
    apptest::tools().add(QStringLiteral("zip"));
    apptest::tools().script(QStringLiteral("zip"), QStringLiteral("exit 15\n"));
    EXPECT_EQ(report(std::nullopt), std::nullopt);
    EXPECT_EQ(reportLines(), QList<QString>{noArchive + QStringLiteral("zip ended with status 15")});
    EXPECT_TRUE(leftInTemp().isEmpty()) << leftInTemp().join(' ').toStdString();
    useZip(true);

    // A temporary folder too small for the logs.
    const QString small = root() + QStringLiteral("/small-tmp");
    QDir().mkpath(small);
    // Mounting needs root and may be refused even then. The two cases above have been checked by
    // this point, so the skip gives up only the full temporary folder.
    if (::geteuid() != 0 || ::mount("tmpfs", QFile::encodeName(small).constData(), "tmpfs", 0, "size=256k") != 0)
        GTEST_SKIP() << "mounting a small tmpfs is not permitted here";
    // Unmounts on every way out of the test, a failed assertion included; MNT_DETACH lets go of
    // the mount even while something still uses it. It is declared before the TMPDIR override, so
    // that is undone first and the variable no longer names the folder when it is unmounted.
    struct Unmount {
        QString path;
        ~Unmount() { ::umount2(QFile::encodeName(path).constData(), MNT_DETACH); }
    } unmount{small};
    kit::ScopedEnv tmp("TMPDIR", QFile::encodeName(small));
    // 1 MiB of log against 256 KiB of space, so the report must run out of room.
    writeLog(QStringLiteral("big.log"), noise(1 << 20));
    QFile::remove(apptest::logFile());
    EXPECT_EQ(report(std::nullopt), std::nullopt);
    const QList<QString> lines = reportLines();
    // Only the start of the line is compared and counted, since the reason is not fixed here.
    // Exactly one such line is allowed, even if other report lines stand beside it.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [&](const QString& l) { return l.startsWith(noArchive); }), 1)
        << lines.join('\n').toStdString();
    EXPECT_TRUE(QDir(small).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).isEmpty());
}

TEST_F(Report, SavedWindowLineTakesOnlyASmallUtf8File)
{
    Engine& engine = Engine::shared();
    const QString file = Engine::toolsFolder() + QStringLiteral("/window-px.txt");
    const QString target = root() + QStringLiteral("/window-target.txt");
    kit::writeFile(target, "linked 1 2 3 4\n");
    struct Case {
        const char* name;
        std::function<void()> make;
        QString expected;
    };
    const std::vector<Case> cases{
        {"absent", [] {}, QStringLiteral("-")},
        {"a line", [&] { kit::writeFile(file, "10 20 1280 800 @2"); }, QStringLiteral("10 20 1280 800 @2")},
        {"a link", [&] { QFile::link(target, file); }, QStringLiteral("-")},
        {"a folder", [&] { QDir().mkpath(file); }, QStringLiteral("-")},
        {"10 MiB", [&] { kit::writeFile(file, QByteArray(10 << 20, 'x')); }, QStringLiteral("-")},
        {"not UTF-8", [&] { kit::writeFile(file, "10 20 \xff\xfe"); }, QStringLiteral("-")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The case before may have left a file, a link or a folder at this path. The first call
        // clears a folder, the second a file or the link itself, without touching the link's
        // target.
        QDir(file).removeRecursively();
        QFile::remove(file);
        QDir().mkpath(Engine::toolsFolder());
        c.make();
        const std::optional<QString> archive = report(std::nullopt);
        ASSERT_TRUE(archive);
        const QString top = QFileInfo(*archive).completeBaseName() + QLatin1Char('/');
        const QStringList lines = QString::fromUtf8(member(*archive, top + QStringLiteral("system.txt"))).split('\n');
        // The saved window is the fifth line of system.txt, and this check protects the index 4
        // below. A new line put in above it moves the index here and changes the golden file too.
        ASSERT_GE(lines.size(), 5);
        EXPECT_TRUE(lines[4].endsWith(QStringLiteral(" saved window: ") + c.expected)) << lines[4].toStdString();
        supportreport::discardArchive(*archive);
    }
    Q_UNUSED(engine)
}

TEST_F(Report, SystemTextMatchesTheGoldenFile)
{
    Settings& s = Settings::shared();
    s.setEnginePreference(WineEngine::rosetta);
    s.setDisplay(DisplayMode::sharp);
    s.setRender(RenderMode::vulkan);
    s.setSound(false);
    s.setAutoConfirmInstall(true);
    s.setAutoRestartOnFreeze(false);
    s.setRememberWindow(true);
    s.setDetailedLogs(true);
    kit::writeFile(Engine::toolsFolder() + QStringLiteral("/window-px.txt"), "-8 25 1440 900 @2");
    // Support-folder entries in code-point order, hidden ones too.
    for (const char* entry : {"wine", "Zeta", ".remote-ticket", "\xC3\xA4rger", "prefix-arm64"})
        QDir().mkpath(support() + QLatin1Char('/') + QString::fromUtf8(entry));
    Engine& engine = Engine::shared();
    engine.setPhase(Phase::failed(QStringLiteral("x")));

    const std::optional<QString> archive = report(std::nullopt);
    ASSERT_TRUE(archive);
    const QString top = QFileInfo(*archive).completeBaseName() + QLatin1Char('/');
    const QString text = QString::fromUtf8(member(*archive, top + QStringLiteral("system.txt")));
    QString golden = QString::fromUtf8(kit::readFile(QStringLiteral(SUPPORT_GOLDEN)));
    // The system version and the hardware differ between machines, so the golden file has
    // placeholders that are filled in from the running one. Everything else must match to the
    // letter, including the settings, phase and folder names set up above.
    golden.replace(QStringLiteral("@OS@"), platform::operatingSystemVersionString());
    golden.replace(QStringLiteral("@MAC@"), platform::hardwareDescription().lines().join(QStringLiteral(", ")));
    EXPECT_EQ(text, golden);

    // df was asked about the home folder.
    const QList<kit::ToolCall> df = apptest::tools().calls(QStringLiteral("df"));
    ASSERT_FALSE(df.isEmpty());
    EXPECT_EQ(df.last().argv.mid(1), (QStringList{QStringLiteral("-h"), root() + QStringLiteral("/home")}));
    supportreport::discardArchive(*archive);
}

// A phase without a message is its bare name, while a failure keeps its brackets and quotes even
// when the message is empty. Backslashes, quotes and line ends are escaped, so C:\temp becomes
// C:\\temp and a message always stays on one line.
TEST(ReportText, PhasesAreWrittenWithTheirMessageEscaped)
{
    const struct {
        Phase phase;
        const char* expected;
    } cases[] = {
        {Phase::Kind::ready, "ready"},
        {Phase::Kind::needsInstall, "needsInstall"},
        {Phase::failed(QStringLiteral("x")), "failed(\"x\")"},
        {Phase::failed(QStringLiteral("say \"hi\" to C:\\temp\nthen\rgo")), "failed(\"say \\\"hi\\\" to C:\\\\temp\\nthen\\rgo\")"},
        {Phase::failed(QString()), "failed(\"\")"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(supportreport::phaseText(c.phase), QString::fromUtf8(c.expected));
}

TEST(ReportText, EntriesAreSortedByCodePoint)
{
    QTemporaryDir dir;
    // U+FF5E sorts below U+1F600 by code point, above it in UTF-16 units.
    for (const char* name : {"b", "a", "Z", ".hidden", "\xC3\xA4", "\xF0\x9F\x98\x80", "\xEF\xBD\x9E"})
        QDir().mkpath(dir.path() + QLatin1Char('/') + QString::fromUtf8(name));
    // In UTF-16 the last name begins with the unit D83D, which is lower than FF5E, so a plain
    // QString comparison would swap the last two. A missing folder gives nullopt rather than an
    // empty text, as checked next.
    EXPECT_EQ(supportreport::entryNames(dir.path()),
              QString::fromUtf8(".hidden, Z, a, b, \xC3\xA4, \xEF\xBD\x9E, \xF0\x9F\x98\x80"));
    EXPECT_EQ(supportreport::entryNames(dir.path() + QStringLiteral("/missing")), std::nullopt);
    EXPECT_EQ(supportreport::lastLine(QStringLiteral("a\nb\n\n  \n")), QStringLiteral("b"));
    EXPECT_EQ(supportreport::lastLine(QString()), QString());
}

// Saving for the user: into Downloads (made when missing), replacing an
// older archive of the same name, then shown in the file manager.
TEST_F(Report, SavedReportGoesToDownloadsAndIsShown)
{
    // The name of a report comes from the clock down to the second. With the time held at 5:06:07
    // on 4 March 2026 the name is known beforehand: Corvelle-report-20260304-050607.
    FakeClock clock(QDateTime(QDate(2026, 3, 4), QTime(5, 6, 7), Qt::LocalTime));
    Clock::install(&clock);
    writeLog(QStringLiteral("mtgo.log"), "game\n");
    const QString downloads = root() + QStringLiteral("/home/Downloads");
    ASSERT_FALSE(QFileInfo::exists(downloads));
    Engine& engine = Engine::shared();
    const QString record = root() + QStringLiteral("/desktop.log");
    QFile::remove(record);

    engine.createSupportReport();
    const QString saved = downloads + QStringLiteral("/Corvelle-report-20260304-050607.zip");
    // createSupportReport() returns before the work is done, and the notice is the sign that it
    // has ended.
    ASSERT_TRUE(kit::spinUntil([&] { return engine.notice().has_value(); }));
    EXPECT_EQ(engine.notice(), QStringLiteral("Support report saved to Downloads."));
    EXPECT_TRUE(entries(saved).contains(QStringLiteral("Corvelle-report-20260304-050607/logs/mtgo.log")));
    EXPECT_EQ(kit::readFile(record), "reveal " + saved.toUtf8() + "\n");
    // Here the engine is the archive's caller and has to clear the private folder itself; with
    // makeSupportZip() the tests do that.
    EXPECT_TRUE(leftInTemp().isEmpty()) << leftInTemp().join(' ').toStdString();

    // Again in the same second: the older archive is replaced, and a link
    // standing at the name is replaced, not written through.
    engine.setNotice(std::nullopt);
    QFile::remove(saved);
    const QString victim = root() + QStringLiteral("/victim.zip");
    kit::writeFile(victim, "old");
    ASSERT_TRUE(QFile::link(victim, saved));
    engine.createSupportReport();
    ASSERT_TRUE(kit::spinUntil([&] { return engine.notice().has_value(); }));
    EXPECT_FALSE(QFileInfo(saved).isSymLink());
    EXPECT_TRUE(entries(saved).contains(QStringLiteral("Corvelle-report-20260304-050607/system.txt")));
    EXPECT_EQ(kit::readFile(victim), "old");
    EXPECT_TRUE(leftInTemp().isEmpty());
}

TEST_F(Report, TwoReportsInTheSameSecondKeepApart)
{
    FakeClock clock(QDateTime(QDate(2026, 3, 4), QTime(5, 6, 7), Qt::LocalTime));
    Clock::install(&clock);
    writeLog(QStringLiteral("mtgo.log"), "game\n");
    std::optional<std::optional<QString>> first, second;
    bool firstDone = false, secondDone = false;
    // Both reports are started before the event loop runs on to finish them, and the held clock
    // gives them the same file name. Only a private folder for each keeps one from overwriting the
    // other, which the differing paths below confirm.
    QCoro::connect(Engine::shared().makeSupportZip(std::nullopt), qApp, [&](std::optional<QString> a) {
        first = a;
        firstDone = true;
    });
    QCoro::connect(Engine::shared().makeSupportZip(supportreport::kSenderCap), qApp, [&](std::optional<QString> a) {
        second = a;
        secondDone = true;
    });
    ASSERT_TRUE(kit::spinUntil([&] { return firstDone && secondDone; }));
    ASSERT_TRUE(*first && *second);
    EXPECT_EQ(QFileInfo(**first).fileName(), QFileInfo(**second).fileName());
    EXPECT_NE(QFileInfo(**first).path(), QFileInfo(**second).path());
    for (const QString& archive : {**first, **second}) {
        EXPECT_TRUE(entries(archive).contains(QStringLiteral("Corvelle-report-20260304-050607/logs/mtgo.log")));
        supportreport::discardArchive(archive);
    }
    EXPECT_TRUE(leftInTemp().isEmpty()) << leftInTemp().join(' ').toStdString();
}

TEST_F(Report, OpeningTheLogsOpensTheirFolder)
{
    const QString record = root() + QStringLiteral("/desktop.log");
    QFile::remove(record);
    Engine::shared().openLogs();
    // Read without waiting: when a desktop record is set, openLogs() has written its line by the
    // time it returns. The folder is recorded as a fully encoded file URL.
    EXPECT_EQ(kit::readFile(record), "open " + QUrl::fromLocalFile(logs()).toString(QUrl::FullyEncoded).toUtf8() + "\n");
}

// Without the desktop's record: xdg-open with the folder as its one
// argument. Where it is missing or fails, one log line and the notice say
// where the logs are; where it opens the folder, nothing is said.
TEST_F(Report, LogsThatNoProgramCanOpenAreNamedInTheNotice)
{
    kit::ScopedEnv noRecord("CORVELLE_DESKTOP_RECORD", QByteArray());
    Engine& engine = Engine::shared();
    const QString notice = QStringLiteral("No program could open the logs folder. The logs are in ") + logs() + QLatin1Char('.');
    const struct {
        const char* name;
        const char* script;   // the stand-in's, or none: no xdg-open at all
        const char* reason;
    } cases[] = {
        {"missing", nullptr, "could not be started: No such file or directory"},
        {"failing", "exit 3", "ended with status 3"},
    };
    // The folder opened: the opener had it as its one argument. (Its answer
    // says nothing; one that came late would add nothing to what the cases
    // below count.)
    apptest::tools().add(QStringLiteral("xdg-open"));
    apptest::tools().script(QStringLiteral("xdg-open"), QStringLiteral("exit 0"));
    engine.openLogs();
    ASSERT_TRUE(kit::spinUntil([&] { return !apptest::tools().calls(QStringLiteral("xdg-open")).isEmpty(); }));
    EXPECT_EQ(apptest::tools().calls(QStringLiteral("xdg-open")).constFirst().argv.mid(1), QStringList{logs()});

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        engine.setNotice(std::nullopt);
        QFile::remove(apptest::tools().path() + QStringLiteral("/xdg-open"));
        if (c.script) {
            apptest::tools().add(QStringLiteral("xdg-open"));
            apptest::tools().script(QStringLiteral("xdg-open"), QString::fromLatin1(c.script));
        }
        // Remembers how long the log is, so that mid(lines) below yields just what this case
        // added. The notice is cleared for the same reason: one from the previous case would end
        // the wait too early.
        const qsizetype lines = logMessages().size();
        engine.openLogs();
        ASSERT_TRUE(kit::spinUntil([&] { return engine.notice().has_value(); }));
        EXPECT_EQ(engine.notice(), notice);
        const QStringList added = logMessages().mid(lines);
        ASSERT_EQ(added.size(), 1) << added.join('\n').toStdString();
        EXPECT_TRUE(added[0].startsWith(QStringLiteral("logs: could not open ") + logs() + QStringLiteral(": ")));
        EXPECT_TRUE(added[0].endsWith(QLatin1String(c.reason))) << added[0].toStdString();
    }
}

// An opener that does not answer is given 30 s, then ended with what it
// started, and the notice says where the logs are.
TEST_F(Report, AnOpenerThatHangsIsEndedAfterThirtySeconds)
{
    kit::ScopedEnv noRecord("CORVELLE_DESKTOP_RECORD", QByteArray());
    Engine& engine = Engine::shared();
    engine.setNotice(std::nullopt);
    apptest::tools().add(QStringLiteral("xdg-open"));
    apptest::tools().script(QStringLiteral("xdg-open"), QStringLiteral("sleep 600000"));
    QElapsedTimer timer;
    timer.start();
    engine.openLogs();
    ASSERT_TRUE(kit::spinUntil([&] { return engine.notice().has_value(); }));
    // The timer starts before the opener does, so it cannot measure less than the real wait. One
    // second of slack below the 30 allows for timers that fire slightly early.
    EXPECT_GE(timer.elapsed(), 29000);
    EXPECT_EQ(engine.notice(), QStringLiteral("No program could open the logs folder. The logs are in ") + logs() + QLatin1Char('.'));
    EXPECT_TRUE(logMessages().constLast().endsWith(QStringLiteral("xdg-open had not answered after 30 s")))
        << logMessages().constLast().toStdString();
    const QList<kit::ToolCall> calls = apptest::tools().calls(QStringLiteral("xdg-open"));
    ASSERT_EQ(calls.size(), 1);
    const pid_t opener = static_cast<pid_t>(calls.first().pid);
    ASSERT_GT(opener, 0);
    // Ended and collected: no such process any more.
    EXPECT_TRUE(kit::spinUntil([&] { return ::kill(opener, 0) != 0 && errno == ESRCH; }));
}
