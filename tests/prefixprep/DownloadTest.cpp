/*
 * Tests a download that is checked by SHA-256 before it takes its place, against a local HTTP
 * server whose routes can redirect, stall, slow down or refuse. The fixture supplies a body, its
 * digest and a destination; the fetch helper runs the coroutine to its end and returns the error
 * text and the progress reports. Tests then compare the destination, the files left in the folder
 * and the requests the server saw. The idle timeout is one setting shared by all downloads, so
 * tests that shorten it put it back. The final test drives the progress rules alone, with a clock
 * it moves by hand.
 */
#include "tests/kit/Printers.h"
#include "tests/kit/Coro.h"
#include "prefixprep/Errors.h"
#include "tests/kit/HttpTestServer.h"
#include "tests/kit/Kit.h"
#include "common/Sha256.h"
#include "common/VerifiedDownload.h"

#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace common;
using namespace prefixprep;

namespace {

// The same bytes on every run. The shifted term makes neighbouring 256-byte blocks differ: byte 0
// is 0 and byte 256 is 1. Without it the pattern would repeat every 256 bytes, and a lost or
// swapped block could go unnoticed.
QByteArray payload(qsizetype size)
{
    QByteArray data(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        data[i] = char((i * 131 + (i >> 8)) & 0xFF);
    return data;
}

// Qt's warnings while it lives (they would go to standard error).
class QtMessages {
public:
    // Empties the shared list before the handler goes in, so each object starts without the
    // messages of the one before.
    QtMessages() { s_messages.clear(); m_previous = qInstallMessageHandler(&QtMessages::record); }
    // Puts back the handler found at construction, so objects of this class must end in the
    // reverse order of their creation.
    ~QtMessages() { qInstallMessageHandler(m_previous); }
    QStringList all() const { return s_messages; }

private:
    static void record(QtMsgType type, const QMessageLogContext&, const QString& text)
    {
        if (type != QtDebugMsg && type != QtInfoMsg)
            s_messages.append(text);
    }
    // Static because Qt takes a plain function as handler, which has no object to store into.
    static inline QStringList s_messages;
    QtMessageHandler m_previous;
};

// What every series of reports must be: nothing negative, no "(0, 0)",
// never the same report twice in a row, counts that never go back.
void expectRealProgress(const QList<QPair<qint64, qint64>>& reports)
{
    for (qsizetype i = 0; i < reports.size(); ++i) {
        const auto [written, expected] = reports[i];
        EXPECT_GE(written, 0) << i;
        EXPECT_GE(expected, 0) << i;
        // A report of nothing written is allowed as long as the expected size is known, such as
        // (0, 100).
        EXPECT_TRUE(written > 0 || expected > 0) << i;
        if (i > 0) {
            // The whole pair is compared: (3, 0) followed by (3, 3) is a new report, because the
            // size has become known.
            EXPECT_NE(reports[i], reports[i - 1]) << i;
            EXPECT_GE(written, reports[i - 1].first) << i;
        }
    }
}

// An empty error means that the download succeeded.
struct Fetch {
    QString error;
    QList<QPair<qint64, qint64>> reports;
};

// Turns any exception into its text, so tests compare strings and a failed download does not end
// the test. A wait that runs out fails the test but still returns what was collected.
Fetch fetch(const VerifiedDownload& download, const QString& destination, bool withProgress = true, int timeoutMs = 20000)
{
    Fetch result;
    // The lambda needs a name: a coroutine reaches its captures through the lambda object, which
    // therefore has to outlive the wait.
    auto task = [&]() -> QCoro::Task<> {
        try {
            // Stays empty when no progress is wanted, which also exercises a download without a
            // callback.
            TransferCallback cb;
            if (withProgress)
                cb = [&](qint64 a, qint64 b) { result.reports.append({a, b}); };
            co_await download.fetch(destination, cb);
        } catch (...) {
            result.error = errorLine(std::current_exception());
        }
    };
    EXPECT_TRUE(kit::await(task(), timeoutMs));
    return result;
}

class DownloadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // 3 MiB, large enough to arrive in many pieces and to make the speed limits below
        // measurable.
        body = payload(3 << 20);
        digest = Sha256::of(body);
        destination = dir.filePath(QStringLiteral("NDP481.exe"));
    }
    // Hidden files are included so that a staging file with a leading dot is seen too. Folders are
    // not listed.
    QStringList leftovers() const
    {
        return QDir(dir.path()).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
    }
    VerifiedDownload at(const QString& path, const QString& sha) const { return {QUrl(server.url(path)), sha}; }

    kit::HttpTestServer server;
    QTemporaryDir dir;
    QByteArray body;
    QString digest;
    QString destination;
};

} // namespace

TEST(Sha256, KnownDigestsAndFiles)
{
    EXPECT_EQ(Sha256::of({}), QStringLiteral("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
    EXPECT_EQ(Sha256::of("abc"), QStringLiteral("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
    QTemporaryDir dir;
    // The odd length means that no slice of an even size divides it, so the last read is a short
    // one.
    const QByteArray data = payload((9 << 20) + 17);  // more than one slice
    kit::writeFile(dir.filePath(QStringLiteral("f")), data);
    kit::writeFile(dir.filePath(QStringLiteral("empty")), {});
    EXPECT_EQ(Sha256::ofFile(dir.filePath(QStringLiteral("f"))), Sha256::of(data));
    EXPECT_EQ(Sha256::ofFile(dir.filePath(QStringLiteral("empty"))), Sha256::of({}));
    EXPECT_THROW(Sha256::ofFile(dir.filePath(QStringLiteral("missing"))), SystemError);
}

TEST_F(DownloadTest, ARedirectIsFollowedToTheFile)
{
    // Microsoft's download links answer with a redirect first.
    kit::Response moved;
    moved.status = 302;
    // An absolute address here; the redirect among the failure cases uses a relative one.
    moved.headers.append(qMakePair(QByteArray("Location"), server.url(QStringLiteral("/files/NDP481.exe")).toUtf8()));
    server.route("/fwlink", moved);
    server.route("/files/NDP481.exe", {.body = body});
    const Fetch f = fetch(at(QStringLiteral("/fwlink"), digest), destination);
    EXPECT_EQ(f.error, QString());
    EXPECT_EQ(kit::readFile(destination), body);
    EXPECT_EQ(server.count("/files/NDP481.exe"), 1);
}

TEST_F(DownloadTest, DownloadsVerifiesAndPlacesTheFile)
{
    server.route("/d/NDP481-x86-x64-AllOS-ENU.exe", {.body = body});
    const Fetch f = fetch(at(QStringLiteral("/d/NDP481-x86-x64-AllOS-ENU.exe"), digest), destination);
    EXPECT_EQ(f.error, QString());
    EXPECT_EQ(kit::readFile(destination), body);
    EXPECT_EQ(leftovers(), QStringList{QStringLiteral("NDP481.exe")});
    ASSERT_FALSE(f.reports.isEmpty());
    // The final report has both counts equal to the full size.
    EXPECT_EQ(f.reports.last(), (QPair<qint64, qint64>(body.size(), body.size())));
    // Reused by digest: no request, no report.
    server.clearRequests();
    // The file now at the destination already matches the digest, so the server is not asked at
    // all.
    const Fetch again = fetch(at(QStringLiteral("/d/NDP481-x86-x64-AllOS-ENU.exe"), digest), destination);
    EXPECT_EQ(again.error, QString());
    EXPECT_TRUE(again.reports.isEmpty());
    EXPECT_EQ(server.requests().size(), 0);
}

TEST_F(DownloadTest, TruncatedCopyIsReplacedOnlyByAVerifiedOne)
{
    server.route("/f.exe", {.body = body});
    // A file that exists but has the wrong digest must count as absent, not as finished.
    kit::writeFile(destination, body.left(1000));
    struct stat before, after;
    ASSERT_EQ(::stat(QFile::encodeName(destination).constData(), &before), 0);
    EXPECT_EQ(fetch(at(QStringLiteral("/f.exe"), digest), destination, false).error, QString());
    EXPECT_EQ(kit::readFile(destination), body);
    // Replaced by a rename of the verified file, never written in place.
    ASSERT_EQ(::stat(QFile::encodeName(destination).constData(), &after), 0);
    // The old file still holds its inode while the new one is being written, so a different number
    // shows that another file took its place.
    EXPECT_NE(after.st_ino, before.st_ino);
    EXPECT_EQ(leftovers(), QStringList{QStringLiteral("NDP481.exe")});
}

TEST_F(DownloadTest, ALinkAtTheDestinationIsReplacedNeverFollowed)
{
    server.route("/f.exe", {.body = body});
    // A dangling link, and a link to a file with the right content elsewhere.
    const QString elsewhere = destination + QStringLiteral(".elsewhere");
    for (bool dangling : {true, false}) {
        SCOPED_TRACE(dangling ? "dangling" : "to a matching file");
        // Removing a link deletes the link and not its target, so each round starts with neither
        // file.
        QFile::remove(destination);
        QFile::remove(elsewhere);
        if (!dangling)
            kit::writeFile(elsewhere, body);
        ASSERT_EQ(::symlink(QFile::encodeName(elsewhere).constData(), QFile::encodeName(destination).constData()), 0);
        server.clearRequests();
        EXPECT_EQ(fetch(at(QStringLiteral("/f.exe"), digest), destination, false).error, QString());
        // One request even where the link leads to the right content: a link is not accepted as a
        // finished download.
        EXPECT_EQ(server.requests().size(), 1);
        EXPECT_FALSE(QFileInfo(destination).isSymLink());
        EXPECT_EQ(kit::readFile(destination), body);
        // In the dangling round the target must not have been created through the link; in the
        // other round it must still be there.
        EXPECT_EQ(QFileInfo::exists(elsewhere), !dangling);
    }
    QFile::remove(elsewhere);
}

TEST_F(DownloadTest, FailuresLeaveTheDestinationAndNoStagingFile)
{
    const QByteArray old("old content");
    server.route("/404.exe", {.status = 404, .body = "gone"});
    server.route("/500.exe", {.status = 500});
    // The body is the right one, so only the status can cause the refusal.
    server.route("/206.exe", {.status = 206, .body = body});
    // One byte too many: the transfer itself succeeds and the digest rejects it.
    server.route("/changed.exe", {.body = body + "x"});
    server.route("/closed.exe", {.closeAtOnce = true});
    server.route("/short.exe", {.body = body, .stallAfter = 1000});
    server.route("/hang.exe", {.hang = true});
    // The expected message says "moved", the name that was asked for, not the one the redirect led
    // to.
    server.route("/moved", {.status = 302, .headers = {{"Location", "/404.exe"}}});
    const struct {
        const char* path;
        QString error;
    } cases[] = {
        {"/404.exe", QStringLiteral("ApplicationError(message: \"Download failed: 404.exe\")")},
        {"/500.exe", QStringLiteral("ApplicationError(message: \"Download failed: 500.exe\")")},
        {"/206.exe", QStringLiteral("ApplicationError(message: \"Download failed: 206.exe\")")},
        {"/moved", QStringLiteral("ApplicationError(message: \"Download failed: moved\")")},
        {"/changed.exe", QStringLiteral("ApplicationError(message: \"SHA-256 mismatch for changed.exe.\")")},
        {"/short.exe", QStringLiteral("The transfer of short.exe stalled: nothing arrived for 0.5 seconds.")},
        {"/hang.exe", QStringLiteral("The transfer of hang.exe stalled: nothing arrived for 0.5 seconds.")},
    };
    const auto saved = VerifiedDownload::idleTimeout();
    // Half a second keeps the stalled cases short and is the "0.5 seconds" in their messages.
    VerifiedDownload::setIdleTimeout(std::chrono::milliseconds(500));
    for (const auto& c : cases) {
        // Written anew for each case, so a case that damaged it cannot affect the next.
        kit::writeFile(destination, old);
        // Lives for one round, so its messages belong to one case and the previous handler returns
        // before the next.
        const QtMessages messages;
        const Fetch f = fetch(at(QString::fromLatin1(c.path), digest), destination);
        EXPECT_EQ(f.error, c.error) << c.path;
        EXPECT_EQ(kit::readFile(destination), old) << c.path;
        EXPECT_EQ(leftovers(), QStringList{QStringLiteral("NDP481.exe")}) << c.path;
        // Refused answers are not "progress" of the file.
        if (f.error.startsWith(QStringLiteral("ApplicationError(message: \"Download failed"))) {
            EXPECT_TRUE(f.reports.isEmpty()) << c.path;
        }
        // Qt has nothing to complain about on standard error.
        EXPECT_EQ(messages.all(), QStringList()) << c.path;
    }
    VerifiedDownload::setIdleTimeout(saved);
    // A connection closed without an answer and a refused connection are
    // the transfer's own errors.
    const Fetch closed = fetch(at(QStringLiteral("/closed.exe"), digest), destination);
    EXPECT_FALSE(closed.error.isEmpty());
    EXPECT_FALSE(closed.error.startsWith(QStringLiteral("ApplicationError"))) << closed.error.toStdString();
    quint16 port = 0;
    {
        // The server exists just long enough to obtain a port; once it is gone, nothing listens
        // there and the connection is refused.
        kit::HttpTestServer gone;
        port = gone.port();
    }
    const Fetch refused = fetch({QUrl(QStringLiteral("http://127.0.0.1:%1/x.exe").arg(port)), digest}, destination);
    EXPECT_TRUE(refused.error.contains(QStringLiteral("refused"), Qt::CaseInsensitive)) << refused.error.toStdString();
    EXPECT_TRUE(refused.reports.isEmpty());  // nothing arrived: no "(0, 0)"
    EXPECT_EQ(leftovers(), QStringList{QStringLiteral("NDP481.exe")});
}

TEST_F(DownloadTest, DigestComparisonIsCaseSensitiveAndNoFileAppears)
{
    server.route("/f.exe", {.body = body});
    // The content is right and only the letter case of the expected digest differs, which still
    // counts as a mismatch.
    const Fetch f = fetch(at(QStringLiteral("/f.exe"), digest.toUpper()), destination, false);
    EXPECT_EQ(f.error, QStringLiteral("ApplicationError(message: \"SHA-256 mismatch for f.exe.\")"));
    EXPECT_TRUE(leftovers().isEmpty());
}

TEST_F(DownloadTest, ProgressIsThinnedToATenthOfASecond)
{
    // 3 MiB at 6 MiB a second, long enough for several tenths to pass.
    server.route("/slow.exe", {.body = body, .bytesPerSecond = 6 << 20});  // about half a second
    QElapsedTimer t;
    t.start();
    const Fetch f = fetch(at(QStringLiteral("/slow.exe"), digest), destination);
    // At most one report a tenth of a second besides the first and the last,
    // however long a loaded machine made the transfer.
    const qint64 tenths = t.elapsed() / 100;
    EXPECT_EQ(f.error, QString());
    ASSERT_GE(f.reports.size(), 2);
    // A transfer of 500 ms spans 5 tenths and so allows up to 7 reports.
    EXPECT_LE(f.reports.size(), tenths + 2);
    EXPECT_EQ(f.reports.last(), (QPair<qint64, qint64>(body.size(), body.size())));
    for (qsizetype i = 1; i < f.reports.size(); ++i)
        EXPECT_GE(f.reports[i].first, f.reports[i - 1].first);
}

TEST_F(DownloadTest, ProgressWithAndWithoutAStatedSize)
{
    // A chunked answer carries no Content-Length, so the size is unknown until the end; the
    // full-speed case has little time for reports in between.
    const struct {
        const char* what;
        kit::Response response;
    } cases[] = {
        {"Content-Length", {.body = body, .bytesPerSecond = 12 << 20}},
        {"chunked", {.body = body, .bytesPerSecond = 12 << 20, .chunked = true}},
        {"chunked at full speed", {.body = body, .chunked = true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QFile::remove(destination);
        server.route("/f.exe", c.response);
        const Fetch f = fetch(at(QStringLiteral("/f.exe"), digest), destination);
        EXPECT_EQ(f.error, QString());
        ASSERT_FALSE(f.reports.isEmpty());
        expectRealProgress(f.reports);
        // The last report is the whole file, stated or not; once.
        EXPECT_EQ(f.reports.last(), (QPair<qint64, qint64>(body.size(), body.size())));
        // The completing report must not be repeated when the transfer finishes.
        EXPECT_EQ(f.reports.count(f.reports.last()), 1);
    }
}

TEST_F(DownloadTest, AStalledTransferReportsWhatArrived)
{
    server.route("/stall.exe", {.body = body, .stallAfter = 100000, .chunked = true});
    const auto saved = VerifiedDownload::idleTimeout();
    VerifiedDownload::setIdleTimeout(std::chrono::milliseconds(500));
    const Fetch f = fetch(at(QStringLiteral("/stall.exe"), digest), destination);
    // Restored before the checks, because a failing ASSERT leaves the test at once and would pass
    // the short timeout on to later tests.
    VerifiedDownload::setIdleTimeout(saved);
    EXPECT_EQ(f.error, QStringLiteral("The transfer of stall.exe stalled: nothing arrived for 0.5 seconds."));
    ASSERT_FALSE(f.reports.isEmpty());
    expectRealProgress(f.reports);
    // The size was never stated: 0, not a negative number.
    EXPECT_EQ(f.reports.last(), (QPair<qint64, qint64>(100000, 0)));
}

TEST_F(DownloadTest, FileErrorsNameTheDestination)
{
    server.route("/f.exe", {.body = body});
    // The destination's folder is missing: the staging file cannot be made.
    const QString missing = dir.filePath(QStringLiteral("no/such/NDP481.exe"));
    const Fetch f = fetch(at(QStringLiteral("/f.exe"), digest), missing);
    // The message names the destination the caller gave, not the staging file that could not be
    // made.
    EXPECT_EQ(f.error, QStringLiteral("Could not create %1: No such file or directory").arg(missing));
    // A folder at the destination cannot be replaced by the file.
    ASSERT_TRUE(QDir().mkpath(destination));
    const Fetch g = fetch(at(QStringLiteral("/f.exe"), digest), destination);
    EXPECT_EQ(g.error, QStringLiteral("Could not put the download in place at %1: Is a directory").arg(destination));
    // The folder at the destination is not listed by leftovers(), so an empty list means that the
    // staging file was removed.
    EXPECT_EQ(leftovers(), QStringList());
}

TEST(DownloadProgress, FirstEventTimeRuleAndCompletion)
{
    // The clock counts in seconds and is captured by reference, so the test moves time forward
    // without sleeping.
    double now = 1000.0;
    QList<QPair<qint64, qint64>> reports;
    DownloadProgress p([&](qint64 a, qint64 b) { reports.append({a, b}); }, [&] { return now; });
    // Ten events within 50 ms, the last one completing the expected size.
    for (int i = 1; i <= 10; ++i) {
        p.event(i * 10, 100);
        now += 0.005;
    }
    // The first event goes out at once. Those from 20 to 90 fall within 45 ms of it and are held
    // back. The last reaches the expected 100 and goes out without waiting for the tenth to pass.
    EXPECT_EQ(reports, (QList<QPair<qint64, qint64>>{{10, 100}, {100, 100}}));
    // An event held back by the time rule goes out when flushed, once.
    reports.clear();
    DownloadProgress held([&](qint64 a, qint64 b) { reports.append({a, b}); }, [&] { return now; });
    // The first event of a new object passes immediately, and the one after it comes at the same
    // moment and is held.
    held.event(10, 100);
    held.event(20, 100);
    EXPECT_TRUE(held.holding());
    // A timer that fires early (a coarse one can, by 5 %) finds the tenth
    // not yet over: the report waits for the rest of it.
    now += 0.095;
    // The result is the number of milliseconds still to wait: 100 - 95 = 5. A caller can set its
    // timer again with it.
    EXPECT_EQ(held.flush(), 5);
    EXPECT_TRUE(held.holding());
    EXPECT_EQ(reports.size(), 1);
    now += 0.005;
    // Zero means that there is nothing left to wait for. This call sends the held report, and the
    // next finds none and sends nothing.
    EXPECT_EQ(held.flush(), 0);
    EXPECT_EQ(held.flush(), 0);
    EXPECT_FALSE(held.holding());
    EXPECT_EQ(reports, (QList<QPair<qint64, qint64>>{{10, 100}, {20, 100}}));
    // Unknown total: only the time rule, the total given as 0.
    reports.clear();
    DownloadProgress unknown([&](qint64 a, qint64 b) { reports.append({a, b}); }, [&] { return now; });
    unknown.event(0, -1);  // nothing yet: no report
    // Sent at once as (1, 0), the unknown total of -1 being given as 0. The 2 comes 50 ms later
    // and is held, and the 3 at 110 ms takes its place and goes out as (3, 0).
    unknown.event(1, -1);
    now += 0.05;
    unknown.event(2, -1);
    now += 0.06;
    unknown.event(3, -1);
    now += 0.2;
    unknown.event(3, -1);  // the same again: no report
    unknown.event(3, 3);   // the end, with the size known
    unknown.event(3, 3);
    // The 2 never appears, since a newer count overtook it before the tenth was over, and the
    // repeated (3, 3) is dropped.
    EXPECT_EQ(reports, (QList<QPair<qint64, qint64>>{{1, 0}, {3, 0}, {3, 3}}));
}
