#include "tests/kit/Printers.h"
#include "tests/kit/Coro.h"
#include "prefixprep/Errors.h"
#include "tests/kit/HttpTestServer.h"
#include "tests/kit/Kit.h"
#include "prefixprep/Sha256.h"
#include "prefixprep/VerifiedDownload.h"

#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace prefixprep;

namespace {

QByteArray payload(qsizetype size)
{
    QByteArray data(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        data[i] = char((i * 131 + (i >> 8)) & 0xFF);
    return data;
}

struct Fetch {
    QString error;
    QList<QPair<qint64, qint64>> reports;
};

Fetch fetch(const VerifiedDownload& download, const QString& destination, bool withProgress = true, int timeoutMs = 20000)
{
    Fetch result;
    auto task = [&]() -> QCoro::Task<> {
        try {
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
        body = payload(3 << 20);
        digest = Sha256::of(body);
        destination = dir.filePath(QStringLiteral("NDP481.exe"));
    }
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
    const QByteArray data = payload((9 << 20) + 17);  // more than one slice
    kit::writeFile(dir.filePath(QStringLiteral("f")), data);
    kit::writeFile(dir.filePath(QStringLiteral("empty")), {});
    EXPECT_EQ(Sha256::ofFile(dir.filePath(QStringLiteral("f"))), Sha256::of(data));
    EXPECT_EQ(Sha256::ofFile(dir.filePath(QStringLiteral("empty"))), Sha256::of({}));
    EXPECT_THROW(Sha256::ofFile(dir.filePath(QStringLiteral("missing"))), SystemError);
}

TEST_F(DownloadTest, DownloadsVerifiesAndPlacesTheFile)
{
    server.route("/d/NDP481-x86-x64-AllOS-ENU.exe", {.body = body});
    const Fetch f = fetch(at(QStringLiteral("/d/NDP481-x86-x64-AllOS-ENU.exe"), digest), destination);
    EXPECT_EQ(f.error, QString());
    EXPECT_EQ(kit::readFile(destination), body);
    EXPECT_EQ(leftovers(), QStringList{QStringLiteral("NDP481.exe")});
    ASSERT_FALSE(f.reports.isEmpty());
    EXPECT_EQ(f.reports.last(), (QPair<qint64, qint64>(body.size(), body.size())));
    // Reused by digest: no request, no report.
    server.clearRequests();
    const Fetch again = fetch(at(QStringLiteral("/d/NDP481-x86-x64-AllOS-ENU.exe"), digest), destination);
    EXPECT_EQ(again.error, QString());
    EXPECT_TRUE(again.reports.isEmpty());
    EXPECT_EQ(server.requests().size(), 0);
}

TEST_F(DownloadTest, TruncatedCopyIsReplacedOnlyByAVerifiedOne)
{
    server.route("/f.exe", {.body = body});
    kit::writeFile(destination, body.left(1000));
    struct stat before, after;
    ASSERT_EQ(::stat(QFile::encodeName(destination).constData(), &before), 0);
    EXPECT_EQ(fetch(at(QStringLiteral("/f.exe"), digest), destination, false).error, QString());
    EXPECT_EQ(kit::readFile(destination), body);
    // Replaced by a rename of the verified file, never written in place.
    ASSERT_EQ(::stat(QFile::encodeName(destination).constData(), &after), 0);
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
        QFile::remove(destination);
        QFile::remove(elsewhere);
        if (!dangling)
            kit::writeFile(elsewhere, body);
        ASSERT_EQ(::symlink(QFile::encodeName(elsewhere).constData(), QFile::encodeName(destination).constData()), 0);
        server.clearRequests();
        EXPECT_EQ(fetch(at(QStringLiteral("/f.exe"), digest), destination, false).error, QString());
        EXPECT_EQ(server.requests().size(), 1);
        EXPECT_FALSE(QFileInfo(destination).isSymLink());
        EXPECT_EQ(kit::readFile(destination), body);
        EXPECT_EQ(QFileInfo::exists(elsewhere), !dangling);
    }
    QFile::remove(elsewhere);
}

TEST_F(DownloadTest, FailuresLeaveTheDestinationAndNoStagingFile)
{
    const QByteArray old("old content");
    server.route("/404.exe", {.status = 404, .body = "gone"});
    server.route("/500.exe", {.status = 500});
    server.route("/206.exe", {.status = 206, .body = body});
    server.route("/changed.exe", {.body = body + "x"});
    server.route("/closed.exe", {.closeAtOnce = true});
    server.route("/short.exe", {.body = body, .stallAfter = 1000});
    server.route("/hang.exe", {.hang = true});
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
    VerifiedDownload::setIdleTimeout(std::chrono::milliseconds(500));
    for (const auto& c : cases) {
        kit::writeFile(destination, old);
        const Fetch f = fetch(at(QString::fromLatin1(c.path), digest), destination);
        EXPECT_EQ(f.error, c.error) << c.path;
        EXPECT_EQ(kit::readFile(destination), old) << c.path;
        EXPECT_EQ(leftovers(), QStringList{QStringLiteral("NDP481.exe")}) << c.path;
    }
    VerifiedDownload::setIdleTimeout(saved);
    // A connection closed without an answer and a refused connection are
    // the transfer's own errors.
    const Fetch closed = fetch(at(QStringLiteral("/closed.exe"), digest), destination);
    EXPECT_FALSE(closed.error.isEmpty());
    EXPECT_FALSE(closed.error.startsWith(QStringLiteral("ApplicationError"))) << closed.error.toStdString();
    quint16 port = 0;
    {
        kit::HttpTestServer gone;
        port = gone.port();
    }
    const Fetch refused = fetch({QUrl(QStringLiteral("http://127.0.0.1:%1/x.exe").arg(port)), digest}, destination);
    EXPECT_TRUE(refused.error.contains(QStringLiteral("refused"), Qt::CaseInsensitive)) << refused.error.toStdString();
    EXPECT_EQ(leftovers(), QStringList{QStringLiteral("NDP481.exe")});
}

TEST_F(DownloadTest, DigestComparisonIsCaseSensitiveAndNoFileAppears)
{
    server.route("/f.exe", {.body = body});
    const Fetch f = fetch(at(QStringLiteral("/f.exe"), digest.toUpper()), destination, false);
    EXPECT_EQ(f.error, QStringLiteral("ApplicationError(message: \"SHA-256 mismatch for f.exe.\")"));
    EXPECT_TRUE(leftovers().isEmpty());
}

TEST_F(DownloadTest, ProgressIsThinnedToATenthOfASecond)
{
    server.route("/slow.exe", {.body = body, .bytesPerSecond = 6 << 20});  // about half a second
    QElapsedTimer t;
    t.start();
    const Fetch f = fetch(at(QStringLiteral("/slow.exe"), digest), destination);
    // At most one report a tenth of a second besides the first and the last,
    // however long a loaded machine made the transfer.
    const qint64 tenths = t.elapsed() / 100;
    EXPECT_EQ(f.error, QString());
    ASSERT_GE(f.reports.size(), 2);
    EXPECT_LE(f.reports.size(), tenths + 2);
    EXPECT_EQ(f.reports.last(), (QPair<qint64, qint64>(body.size(), body.size())));
    for (qsizetype i = 1; i < f.reports.size(); ++i)
        EXPECT_GE(f.reports[i].first, f.reports[i - 1].first);
}

TEST(DownloadProgress, FirstEventTimeRuleAndCompletion)
{
    double now = 1000.0;
    QList<QPair<qint64, qint64>> reports;
    DownloadProgress p([&](qint64 a, qint64 b) { reports.append({a, b}); }, [&] { return now; });
    // Ten events within 50 ms, the last one completing the expected size.
    for (int i = 1; i <= 10; ++i) {
        p.event(i * 10, 100);
        now += 0.005;
    }
    EXPECT_EQ(reports, (QList<QPair<qint64, qint64>>{{10, 100}, {100, 100}}));
    // Unknown total: only the time rule, the negative total passed on.
    reports.clear();
    DownloadProgress unknown([&](qint64 a, qint64 b) { reports.append({a, b}); }, [&] { return now; });
    unknown.event(1, -1);
    now += 0.05;
    unknown.event(2, -1);
    now += 0.06;
    unknown.event(3, -1);
    EXPECT_EQ(reports, (QList<QPair<qint64, qint64>>{{1, -1}, {3, -1}}));
}
