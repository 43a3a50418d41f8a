// The feed-signer command: the key it makes and the feeds it signs are the
// ones the launcher accepts; its overrides and removals are not signed.

#include "tests/updates/UpdatesFixture.h"

#include "Brand.h"
#include "tests/kit/BundleCopy.h"
#include "tests/kit/Kit.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

using namespace updatestest;

namespace {
// The command runs as a separate program from the build folder, so its arguments, exit code and
// printed output are tested along with the signing.
QString feedSigner()
{
    return kit::buildDir() + QStringLiteral("/tests/kit/feedsigner/feed-signer");
}
} // namespace

TEST_F(UpdaterTest, TheFeedSignerCommandSignsWhatTheLauncherAccepts)
{
    const QString key = apptest::root() + QStringLiteral("/feed-key.pem");
    const kit::RunResult made = kit::run(feedSigner(), {QStringLiteral("key"), key});
    ASSERT_EQ(made.exitCode, 0) << made.err.toStdString();
    const QString publicKey = QString::fromLatin1(made.out.trimmed());
    EXPECT_EQ(publicKey.size(), 44);
    // The mask keeps the two read bits of group and others, so 0600 and 0400 both pass and any bit
    // left over fails.
    EXPECT_EQ(QFile::permissions(key) & (QFileDevice::ReadGroup | QFileDevice::ReadOther), QFileDevice::Permissions());
    EXPECT_EQ(kit::run(feedSigner(), {QStringLiteral("public"), key}).out.trimmed(), made.out.trimmed());
    // The new public key has to be in the bundle's Info.plist, and Brand reset after that, before
    // the first call of verified(); the feeds below are signed with this key.
    kit::setInfoString(testBundle() + QStringLiteral("/Contents/Info.plist"), QStringLiteral("MTGOUpdatePublicKey"), publicKey);
    Brand::resetForTests();

    const QString image = makeFile(QStringLiteral("Release.zip"), QByteArray(1500000, 'z'));
    const QString url = server->url(QStringLiteral("/Release.zip"), QStringLiteral("localhost"));
    // The extra arguments follow the five fixed ones. The exit code is tested with EXPECT because
    // ASSERT cannot be used in a function that returns a value.
    const auto feedOf = [&](const QStringList& extra) {
        const kit::RunResult r = kit::run(feedSigner(), QStringList{QStringLiteral("feed"), key, QStringLiteral("1.0.1"), url, image} + extra);
        EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
        return QJsonDocument::fromJson(r.out).object();
    };
    const QJsonObject feed = feedOf({QStringLiteral("--min"), QStringLiteral("1.0.0"), QStringLiteral("--notes"), QStringLiteral("Hi")});
    const auto release = Updater::verified(feed);
    ASSERT_TRUE(release.has_value());
    EXPECT_EQ(release->size, 1500000);
    EXPECT_EQ(release->notes.value_or(QString()), QStringLiteral("Hi"));
    EXPECT_EQ(Updater::verifiedMinimum(feed, *release).value_or(QString()), QStringLiteral("1.0.0"));

    // An override is written as given and not signed; a removal takes the
    // field away.
    EXPECT_FALSE(Updater::verified(feedOf({QStringLiteral("size=1500001")})).has_value());
    // The missing field is tested first, so the refusal after it comes from an absent signature
    // and not from a wrong one.
    const QJsonObject unsignedFeed = feedOf({QStringLiteral("-sig")});
    EXPECT_FALSE(unsignedFeed.contains(QStringLiteral("sig")));
    EXPECT_FALSE(Updater::verified(unsignedFeed).has_value());
    // The value after "=" is read as JSON: a string "[1,2]" would give an empty array here, with
    // size 0 instead of 2.
    EXPECT_EQ(feedOf({QStringLiteral("notes=[1,2]")}).value(QStringLiteral("notes")).toArray().size(), 2);
}
