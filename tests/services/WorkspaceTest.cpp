// Showing a file in the file manager: through the session bus (a private
// dbus-daemon) to a file-manager service of our own, or recorded.

#include "tests/services/ServicesFixture.h"

#include "platform/Workspace.h"
#include "tests/kit/Kit.h"

#include <QDBusConnection>
#include <QFile>
#include <QUrl>

using namespace services;

namespace {

// Checks both ways a file is shown: platform::reveal calls a file manager on a private session
// bus, or only writes a line when CORVELLE_DESKTOP_RECORD names a file. The fake manager keeps the
// addresses it receives, and the test waits for them before comparing.
class FakeFileManager : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")
public:
    QList<QStringList> shown;

public Q_SLOTS:
    void ShowItems(const QStringList& uris, const QString&) { shown.append(uris); }
};

} // namespace

TEST(Workspace, RevealAsksTheFileManagerToShowTheFile)
{
    PrivateSessionBus bus;
    if (!bus.ok())
        GTEST_SKIP() << "no dbus-daemon";
    // Unset, because a record file would take the request before it reached the bus.
    ScopedEnv record("CORVELLE_DESKTOP_RECORD", std::nullopt);

    FakeFileManager manager;
    QDBusConnection serverSide = QDBusConnection::connectToBus(bus.address(), QStringLiteral("fake-fm"));
    ASSERT_TRUE(serverSide.isConnected());
    ASSERT_TRUE(serverSide.registerObject(QStringLiteral("/org/freedesktop/FileManager1"), &manager,
                                          QDBusConnection::ExportAllSlots));
    // The name is taken after the object is registered, so whoever finds the service finds the
    // object too.
    ASSERT_TRUE(serverSide.registerService(QStringLiteral("org.freedesktop.FileManager1")));

    // The space and "#" must arrive encoded, as "a%20report%20%231.zip"; a bare "#" would start a
    // fragment.
    const QString file = root() + QStringLiteral("/Downloads/a report #1.zip");
    EXPECT_TRUE(platform::reveal(file));
    ASSERT_TRUE(waitFor([&] { return !manager.shown.isEmpty(); }));
    EXPECT_EQ(manager.shown.first(), QStringList{QUrl::fromLocalFile(file).toString(QUrl::FullyEncoded)});
    QDBusConnection::disconnectFromBus(QStringLiteral("fake-fm"));
}

TEST(Workspace, RecordingShowsNothing)
{
    const QString log = root() + QStringLiteral("/desktop-record.log");
    ScopedEnv record("CORVELLE_DESKTOP_RECORD", QFile::encodeName(log));
    EXPECT_TRUE(platform::reveal(QStringLiteral("/x/report.zip")));
    EXPECT_TRUE(platform::openURL(QUrl(QStringLiteral("https://example.org/a b"))));
    // Paths are recorded as given, URLs in encoded form.
    EXPECT_EQ(kit::readFile(log), "reveal /x/report.zip\nopen https://example.org/a%20b\n");
    QFile::remove(log);
}

#include "WorkspaceTest.moc"
