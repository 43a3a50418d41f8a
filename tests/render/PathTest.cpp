// "--render-path" run as a user runs it: the real launcher from a copy of
// the bundle. A local copy draws the Remote Play path (names, sizes, the
// page's QR code exactly where the card shows it) and keeps the settings
// it wrote in its own store; any other copy refuses and writes nothing.

#include "tests/render/RenderKit.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>

#include <unistd.h>

namespace {

using renderkit::RenderRig;

constexpr char kHost[] = "remote.example.test";
const QString kRefusal = QStringLiteral("run from a copy with a local.* bundle id");

// In the order they are drawn, with their width in points and whether the
// Remote Play card shows the page's QR code on them.
struct Picture {
    const char* name;
    int points;
    bool qr;
};
const Picture kPath[] = {
    {"3-switch-off.png", 560, false},
    {"3a-before-the-request.png", 460, false},
    {"4-needs-screen-access.png", 560, true},
    {"5-set-up.png", 560, true},
    {"4a-starting-first-time.png", 560, true},
    {"5a-ready.png", 560, true},
    {"5b-ready-always.png", 560, true},
    {"5c-ready-always-on-battery.png", 560, true},
    {"5d-access-taken-away-later.png", 560, true},
    {"6-playing-ready.png", 560, true},
    {"7-playing-ipad-connected.png", 560, false},
    {"8-needs-restart.png", 560, false},
    {"9-playing-started-without-remote.png", 560, false},
    {"9a-off-with-the-game-ask.png", 560, false},
    {"9b-off-with-the-game.png", 560, false},
    {"10-settings-keep-off.png", 560, false},
    {"10a-settings-keep-on.png", 560, false},
};

QStringList pathNames()
{
    QStringList out;
    for (const Picture& p : kPath)
        out << QLatin1String(p.name);
    return out;
}

QStringList sorted(QStringList list)
{
    list.sort();
    return list;
}

// Every entry of the folder, hidden ones too.
QStringList entries(const QString& folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

class RenderPath : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(rig.ok()) << "no launcher bundle to copy at " << kit::bundleDir().toStdString();
        rig.bundle().setInfo(QStringLiteral("MTGORemoteHost"), QLatin1String(kHost));
        // Protected mode can run here: the side button shows where the
        // engine is the native one.
        rig.tools().add(QStringLiteral("sandbox-exec"));
    }

    QString out(const QString& name = QStringLiteral("out")) const { return rig.path(name); }

    RenderRig rig;
};

} // namespace

TEST_F(RenderPath, ALocalCopyDrawsThePathOnEachHostAndKeepsItsSettings)
{
    const QString id = QStringLiteral("local.test");
    rig.setBundleIdentifier(id);
    // The store holds the opposite of what the path begins with, and a
    // phase a running game left for outside programs.
    {
        QSettings store(rig.settingsFile(id), QSettings::IniFormat);
        for (const char* key : {"protectedMode", "keepRemoteOn", "remoteModeChosen", "remoteOffWithGame",
                                "askedKeepRemoteOn", "remoteApproved"})
            store.setValue(QLatin1String(key), true);
    }
    kit::writeFile(rig.phaseFile(), "running");
    // A link planted at one picture's name, pointing at a file of the
    // user's.
    const QString target = rig.path(QStringLiteral("precious.txt"));
    kit::writeFile(target, "keep me");

    // Run again, the copy draws the same pictures: the road begins with a
    // computer never approved whether the store says so (the first arm64
    // run) or the run before left it approved (the second).
    const struct {
        const char* folder;
        const char* arch;
        bool neverApproved;
    } runs[] = {{"x86_64", "x86_64", false}, {"arm64", "arm64", true}, {"arm64-again", "arm64", false}};
    for (const auto& run : runs) {
        SCOPED_TRACE(run.folder);
        if (run.neverApproved)
            QSettings(rig.settingsFile(id), QSettings::IniFormat).remove(QStringLiteral("remoteApproved"));
        rig.extraEnv[QStringLiteral("CORVELLE_HOST_ARCH")] = QLatin1String(run.arch);
        const QString folder = out(QLatin1String(run.folder));
        QDir().mkpath(folder);
        ASSERT_TRUE(QFile::link(target, folder + QStringLiteral("/5-set-up.png")));

        const kit::RunResult r = rig.run({QStringLiteral("--render-path"), folder});
        ASSERT_FALSE(r.timedOut);
        EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
        EXPECT_EQ(r.out, "rendered to " + QFile::encodeName(folder) + "\n");
        EXPECT_EQ(entries(folder), sorted(pathNames())) << "the pictures and nothing else";

        for (const Picture& p : kPath) {
            SCOPED_TRACE(p.name);
            const QString file = folder + QLatin1Char('/') + QLatin1String(p.name);
            EXPECT_FALSE(QFileInfo(file).isSymLink());
            const QSize size = renderkit::pixelSize(file);
            EXPECT_EQ(size.width(), p.points * 2);
            EXPECT_GT(size.height(), 100);
            // zbarimg: status 0 and the page's address when it finds the
            // code, status 4 when the picture holds none.
            const kit::RunResult zbar =
                kit::run(QStringLiteral("zbarimg"), {QStringLiteral("-q"), QStringLiteral("--raw"), file});
            if (p.qr) {
                EXPECT_EQ(zbar.exitCode, 0);
                EXPECT_EQ(zbar.out, QByteArray("https://") + kHost + "\n");
            } else {
                EXPECT_EQ(zbar.exitCode, 4) << zbar.out.toStdString();
            }
        }
        EXPECT_EQ(kit::readFile(target), "keep me");

        // Written for good into this copy's own store; the default store
        // is never made.
        QSettings store(rig.settingsFile(id), QSettings::IniFormat);
        EXPECT_EQ(store.value(QStringLiteral("keepRemoteOn")).toString(), QStringLiteral("true"));
        EXPECT_EQ(store.value(QStringLiteral("protectedMode")).toString(), QStringLiteral("false"));
        EXPECT_EQ(store.value(QStringLiteral("remoteApproved")).toString(), QStringLiteral("true"));
        EXPECT_FALSE(QFileInfo::exists(rig.settingsFile()));

        // The made-up phases are logged, never told to outside programs.
        const QStringList phases = rig.logMessages().filter(QStringLiteral("phase → "));
        for (const char* phase : {"ready", "running"})
            EXPECT_TRUE(phases.contains(QStringLiteral("phase → ") + QLatin1String(phase))) << phase;
        EXPECT_EQ(kit::readFile(rig.phaseFile()), "running");
        EXPECT_TRUE(rig.nothingOutside());
    }
    for (const QString& name : pathNames()) {
        EXPECT_TRUE(kit::readFile(out(QStringLiteral("arm64/")) + name) ==
                    kit::readFile(out(QStringLiteral("arm64-again/")) + name))
            << name.toStdString() << " differs between the two runs";
    }
}

TEST_F(RenderPath, AnyOtherCopyRefusesAndWritesNothing)
{
    const struct {
        const char* what;
        QString id;   // empty: no identifier
    } cases[] = {
        {"no identifier", QString()},
        {"the release identifier", QStringLiteral("com.corvelle.launcher")},
        {"local without the dot", QStringLiteral("local")},
        {"Local in capitals", QStringLiteral("Local.x")},
        {"a local name that keys no store of its own", QStringLiteral("local./x")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        rig.setBundleIdentifier(c.id);
        const QString folder = out(QStringLiteral("refused/out"));
        const kit::RunResult r = rig.run({QStringLiteral("--render-path"), folder});
        ASSERT_FALSE(r.timedOut);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.out, kRefusal.toUtf8() + "\n");
        EXPECT_FALSE(QFileInfo::exists(out(QStringLiteral("refused")))) << "no folder is made";
        EXPECT_EQ(entries(rig.path(QStringLiteral("config"))), QStringList()) << "no settings are written";
        EXPECT_TRUE(rig.logMessages().filter(QStringLiteral("phase → ")).isEmpty());
    }
    EXPECT_TRUE(rig.nothingOutside());
}

TEST_F(RenderPath, AFolderThatCannotBeMadeIsOneLineAndNoPicture)
{
    rig.setBundleIdentifier(QStringLiteral("local.test"));
    const QString folder = out(QStringLiteral("in-the-way"));
    kit::writeFile(folder, "not a folder");
    const kit::RunResult r = rig.run({QStringLiteral("--render-path"), folder});
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(RenderRig::lines(r.out), QStringList{QStringLiteral("cannot create the folder ") + folder + QStringLiteral(": Not a directory")});
    EXPECT_EQ(kit::readFile(folder), "not a folder");
    EXPECT_TRUE(rig.nothingOutside());
}
