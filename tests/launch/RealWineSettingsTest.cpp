// settings.reg and links.reg as the launcher writes them, imported by
// Debian's real Wine through a runtime folder whose wine hands every call
// to it, and read back with Wine's own reg.

#include "tests/launch/LaunchFixture.h"
#include "tests/kit/WineFolders.h"

#include "Engine/Engine.h"
#include "Watchers/LinkDoor.h"
#include "tests/kit/Kit.h"

#include <QFileInfo>

using namespace apptest;
using namespace launchtest;

namespace {

// Both paths serve the launcher's passthrough runtime and the direct reg queries, so import and
// read-back go through the same Wine build.
constexpr char kWine[] = "/usr/lib/wine/wine64";
constexpr char kWineserver[] = "/usr/lib/wine/wineserver64";

// SetUp boots a real prefix and starts one server, the test has the launcher import through
// `runtime`, and query() then asks Wine directly with wineEnv. Both sides must use the same
// prefix, or the queries would read a registry the launcher did not write.
class RealWineSettings : public LaunchTest {
protected:
    void SetUp() override
    {
        // Checked before the base SetUp, so a machine without Wine skips with no runtime made;
        // TearDown relies on that.
        if (!QFileInfo(QString::fromLatin1(kWine)).isExecutable() || !QFileInfo(QString::fromLatin1(kWineserver)).isExecutable())
            GTEST_SKIP() << "Wine is not installed";
        LaunchTest::SetUp();
        runtime = kit::FakeRuntime::create(support() + QStringLiteral("/wine/Wine Staging.app/Contents/Resources/wine"));
        runtime->setScript({{QStringLiteral("passthrough"), QJsonObject{{QStringLiteral("wine"), QString::fromLatin1(kWine)},
                                                                        {QStringLiteral("wineserver"), QString::fromLatin1(kWineserver)}}}});
        wineEnv = QProcessEnvironment::systemEnvironment();
        // Dropped so that the outcome does not depend on the desktop or shell the tests are
        // started from.
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "WINEDLLOVERRIDES", "MTGO_WINEDEBUG"})
            wineEnv.remove(QString::fromLatin1(name));
        wineEnv.insert(QStringLiteral("WINEPREFIX"), prefix());
        wineEnv.insert(QStringLiteral("WINEDEBUG"), QStringLiteral("-all"));
        // query() decodes reg's output as UTF-8 and looks for the English "(Default)", so the
        // locale is fixed here.
        wineEnv.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
        // A plain prefix, without Wine's Mono and Gecko installers.
        wineEnv.insert(QStringLiteral("WINEDLLOVERRIDES"), QStringLiteral("mscoree,mshtml,winemenubuilder.exe="));
        const kit::RunResult booted = kit::bootPrefix(QString::fromLatin1(kWine), QString::fromLatin1(kWineserver), wineEnv);
        ASSERT_EQ(booted.exitCode, 0) << booted.err.constData();
        // The overrides are for the boot alone; the server and the queries run without them.
        wineEnv.remove(QStringLiteral("WINEDLLOVERRIDES"));
        ASSERT_TRUE(QFileInfo::exists(prefix() + QStringLiteral("/system.reg")));
        // One server for the launcher's import and the queries after it.
        ASSERT_TRUE(kit::startPersistentServer(QString::fromLatin1(kWineserver), wineEnv));
    }
    void TearDown() override
    {
        // GoogleTest calls TearDown after a skipped SetUp too, and then `runtime` is unset and
        // there is no server to end.
        if (runtime) {
            kit::endServer(QString::fromLatin1(kWineserver), wineEnv);
            kit::removeWineServerFolder(prefix());
        }
        LaunchTest::TearDown();
    }

    // The data reg prints for a value, none when reg finds no such value.
    std::optional<QString> query(const QString& key, const QString& name, const QString& type) const
    {
        // An empty name stands for the key's default value, which reg takes as /ve instead of /v
        // with a name.
        const QStringList args = name.isEmpty() ? QStringList{QStringLiteral("reg"), QStringLiteral("query"), key, QStringLiteral("/ve")}
                                                : QStringList{QStringLiteral("reg"), QStringLiteral("query"), key, QStringLiteral("/v"), name};
        const kit::RunResult r = kit::run(QString::fromLatin1(kWine), args, wineEnv, 120000);
        // Any failure of reg ends here, so a missing key and a missing value look the same to the
        // caller.
        if (r.exitCode != 0)
            return std::nullopt;
        const QString shownName = name.isEmpty() ? QStringLiteral("(Default)") : name;
        // The carriage return is taken off each line, otherwise it would stay at the end of the
        // returned data.
        for (QString line : QString::fromUtf8(r.out).split(QLatin1Char('\n'))) {
            line.remove(QLatin1Char('\r'));
            // For LogPixels the line is "    LogPixels    REG_DWORD    0x90", and what follows the
            // head is "0x90". The type is part of the head, so a value stored with another type is
            // not found.
            const QString head = QStringLiteral("    ") + shownName + QStringLiteral("    ") + type + QStringLiteral("    ");
            if (line.startsWith(head))
                return line.mid(head.size());
            // The head without its last four spaces matches a line that stops after the type. The
            // result is an empty string, which stays distinct from nullopt for a missing value.
            if (line == head.chopped(4))   // an empty text
                return QString();
        }
        return std::nullopt;
    }

    QProcessEnvironment wineEnv;
};

} // namespace

TEST_F(RealWineSettings, ImportedValuesReadBack)
{
    Settings& s = Settings::shared();
    s.setDisplay(DisplayMode::sharp);
    s.setRender(RenderMode::gl);
    s.setCmdAsCtrl(true);
    s.setSound(false);
    // The outer optional tells whether the task finished, the inner one holds applySettings' error
    // text, none on success.
    std::optional<std::optional<QString>> error;
    ASSERT_TRUE(kit::await(Engine::shared().applySettings(), &error, 180000));
    ASSERT_EQ(*error, std::nullopt);

    const QString sz = QStringLiteral("REG_SZ");
    const QString dword = QStringLiteral("REG_DWORD");
    EXPECT_EQ(query(QStringLiteral("HKCU\\Software\\Wine\\Mac Driver"), QStringLiteral("RetinaMode"), sz), QStringLiteral("y"));
    // One setting drives two values, so the left and the right Command key are both checked.
    EXPECT_EQ(query(QStringLiteral("HKCU\\Software\\Wine\\Mac Driver"), QStringLiteral("LeftCommandIsCtrl"), sz), QStringLiteral("y"));
    EXPECT_EQ(query(QStringLiteral("HKCU\\Software\\Wine\\Mac Driver"), QStringLiteral("RightCommandIsCtrl"), sz), QStringLiteral("y"));
    // reg prints a dword in hex without leading zeros: 00000090 in the file comes back as 0x90,
    // which is 144.
    EXPECT_EQ(query(QStringLiteral("HKCU\\Control Panel\\Desktop"), QStringLiteral("LogPixels"), dword), QStringLiteral("0x90"));
    EXPECT_EQ(query(QStringLiteral("HKLM\\System\\CurrentControlSet\\Hardware Profiles\\Current\\Software\\Fonts"),
                    QStringLiteral("LogPixels"), dword),
              QStringLiteral("0x90"));
    EXPECT_EQ(query(QStringLiteral("HKCU\\Software\\Microsoft\\Avalon.Graphics"), QStringLiteral("DisableHWAcceleration"), dword),
              QStringLiteral("0x0"));
    EXPECT_EQ(query(QStringLiteral("HKCU\\Software\\Wine\\Direct3D"), QStringLiteral("renderer"), sz), QStringLiteral("gl"));
    // Sound off: the value is there, empty.
    EXPECT_EQ(query(QStringLiteral("HKCU\\Software\\Wine\\Drivers"), QStringLiteral("Audio"), sz), QString());
}

TEST_F(RealWineSettings, WebLinksGoBackToWinesBrowserBridge)
{
    // A protected session pointed the links elsewhere: the marker says so.
    kit::writeFile(LinkDoor::marker(), "");
    std::optional<std::optional<QString>> error;
    // Protected mode is off here, so the marker alone makes the launcher import links.reg.
    ASSERT_TRUE(kit::await(Engine::shared().applySettings(), &error, 180000));
    ASSERT_EQ(*error, std::nullopt);
    // reg prints the plain text of the value, so the backslashes are single and the quotes
    // unescaped, unlike in a registry file.
    const QString bridge = QStringLiteral("\"C:\\windows\\system32\\winebrowser.exe\" \"%1\"");
    EXPECT_EQ(query(QStringLiteral("HKCR\\http\\shell\\open\\command"), QString(), QStringLiteral("REG_SZ")), bridge);
    EXPECT_EQ(query(QStringLiteral("HKCR\\https\\shell\\open\\command"), QString(), QStringLiteral("REG_SZ")), bridge);
    EXPECT_FALSE(QFileInfo::exists(LinkDoor::marker()));
}
