/*
 * Checks what Brand reads from a bundle's Info.plist and which folders Paths derives from the
 * environment. The Brand tests put a plist into the fixture's bundle and compare the getters with
 * the values in it or with their fallbacks. The Paths tests compare against the fixture's support
 * and bundle folders. Paths keeps the support folder after the first read, so a test that needs
 * other variables runs its checks in a child process, where nothing has been read yet.
 */
#include "tests/services/ServicesFixture.h"

#include "Brand.h"
#include "tests/kit/Kit.h"
#include "Paths.h"
#include "Settings.h"

#include <QDir>
#include <QFile>

#include <pwd.h>
#include <unistd.h>

using namespace services;

using BrandTest = ServicesTest;

TEST_F(BrandTest, ValuesComeFromTheInfoPlistWithTheirFallbacks)
{
    struct Case {
        QMap<QString, QString> plist;
        QString name, version, fileName;
        std::optional<QString> email;
        std::optional<QString> service;
    };
    // Without a usable entry the name is "Corvelle", the version "0", and the e-mail and service
    // are nullopt. The file name follows from the name, one hyphen for each space with no
    // collapsing: "A  B C" has two spaces and then one, which gives "A--B-C".
    const Case cases[] = {
        {{{"CFBundleDisplayName", "Corvelle Beta"}, {"CFBundleShortVersionString", "2.0.1"},
          {"MTGOSupportEmail", "help@example.org"}, {"MTGOServiceURL", "https://svc.example.org/api"}},
         "Corvelle Beta", "2.0.1", "Corvelle-Beta", "help@example.org", "https://svc.example.org/api"},
        // Empty e-mail and service: absent.
        {{{"MTGOSupportEmail", ""}, {"MTGOServiceURL", ""}}, "Corvelle", "0", "Corvelle", std::nullopt, std::nullopt},
        // A key holding something other than a string counts as absent.
        {{{"CFBundleDisplayName", "<integer>7</integer>"}, {"CFBundleShortVersionString", "<true/>"},
          {"MTGOSupportEmail", "<array><string>a@b.c</string></array>"}},
         "Corvelle", "0", "Corvelle", std::nullopt, std::nullopt},
        // Not a web address of the service kind.
        {{{"MTGOServiceURL", "file:///etc/passwd"}}, "Corvelle", "0", "Corvelle", std::nullopt, std::nullopt},
        {{{"MTGOServiceURL", "not a url"}}, "Corvelle", "0", "Corvelle", std::nullopt, std::nullopt},
        {{{"CFBundleDisplayName", "A  B C"}}, "A  B C", "0", "A--B-C", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        writeInfoPlist(c.plist);
        EXPECT_EQ(Brand::name(), c.name);
        EXPECT_EQ(Brand::version(), c.version);
        EXPECT_EQ(Brand::fileName(), c.fileName);
        EXPECT_EQ(Brand::supportEmail(), c.email);
        const auto url = Brand::serviceURL();
        // Compared as text; a missing address stays nullopt instead of becoming an empty string,
        // so the two can't be mixed up.
        EXPECT_EQ(url ? std::optional<QString>(url->toString()) : std::nullopt, c.service);
    }
}

TEST_F(BrandTest, MissingOrBrokenPlistGivesTheFallbacks)
{
    // The second content breaks off inside the display name. The "X" already read must not leak
    // out as a name: a plist that doesn't parse to its end counts as no plist at all.
    for (const QByteArray& content : {QByteArray(), QByteArray("<plist><dict><key>CFBundleDisplayName</key><string>X"),
                                      QByteArray("\x00\x01\x02 binary plist", 18)}) {
        kit::writeFile(bundleDir() + QStringLiteral("/Contents/Info.plist"), content);
        // The reset has to come after the write and before the first getter, so that nothing kept
        // from the previous round can answer for the new content.
        Brand::resetForTests();
        EXPECT_EQ(Brand::name(), QStringLiteral("Corvelle"));
        EXPECT_EQ(Brand::version(), QStringLiteral("0"));
        EXPECT_EQ(Brand::supportEmail(), std::nullopt);
    }
    QFile::remove(bundleDir() + QStringLiteral("/Contents/Info.plist"));
    Brand::resetForTests();
    EXPECT_EQ(Brand::name(), QStringLiteral("Corvelle"));
    // The resources folder follows from the bundle's place alone, so it is known even with no
    // plist.
    EXPECT_EQ(Brand::resourcesPath(), bundleDir() + QStringLiteral("/Contents/Resources"));
}

TEST_F(BrandTest, TheBuildsBundleCarriesItsSettings)
{
    // The Info.plist the build makes parses and names the product.
    {
        // The override lasts as long as this block. The reset below it runs once the fixture's
        // bundle is back in force, so later tests don't see values of the build's bundle.
        ScopedEnv bundle("CORVELLE_BUNDLE", kit::bundleDir().toLocal8Bit());
        Brand::resetForTests();
        EXPECT_FALSE(Brand::name().isEmpty());
        EXPECT_FALSE(Brand::bundleIdentifier().isEmpty());
        // "0" is the fallback, so any other version must have come from the plist.
        EXPECT_NE(Brand::version(), QStringLiteral("0"));
    }
    Brand::resetForTests();
}

using PathsTest = ServicesTest;

TEST_F(PathsTest, EverythingLivesUnderTheSupportFolder)
{
    const QString s = supportDir();
    EXPECT_EQ(Paths::support(), s);
    EXPECT_EQ(Paths::logs(), s + QStringLiteral("/logs"));
    EXPECT_EQ(Paths::bin(), s + QStringLiteral("/bin"));
    EXPECT_EQ(Paths::status(), s + QStringLiteral("/status"));
    EXPECT_EQ(Paths::arm64Runtime(), s + QStringLiteral("/wine-arm64"));
    EXPECT_EQ(Paths::payload(), bundleDir() + QStringLiteral("/Contents/Resources/payload"));
    // This machine is not Apple silicon: always the rosetta engine.
    EXPECT_EQ(Paths::engine(), WineEngine::rosetta);
    EXPECT_EQ(Paths::prefix(), s + QStringLiteral("/prefix"));
    // The folder below users carries the login name, taken from the password database by user id
    // and not from a variable such as USER.
    const QString login = QString::fromLocal8Bit(::getpwuid(::getuid())->pw_name);
    EXPECT_EQ(Paths::apps20(), s + QStringLiteral("/prefix/drive_c/users/") + login + QStringLiteral("/AppData/Local/Apps/2.0"));
    // The C++ literal doubles its backslashes. The text itself is \\MTGO\.exe, 11 characters,
    // which as a regular expression matches a backslash followed by MTGO.exe.
    EXPECT_EQ(Paths::gameProcess, QStringLiteral("\\\\MTGO\\.exe"));
    EXPECT_EQ(Paths::gameProcess.size(), 11);

    // The whole map is compared, so a variable added to or dropped from scriptEnv() fails here
    // too.
    const std::map<QString, QString> expected{
        {"MTGO_SUPPORT", s},
        {"MTGO_PREFIX", s + "/prefix"},
        {"MTGO_WINEBIN", s + "/wine/Wine Staging.app/Contents/Resources/wine/bin"},
        {"WINE", s + "/wine/Wine Staging.app/Contents/Resources/wine/bin/wine"},
        {"WINESERVER", s + "/wine/Wine Staging.app/Contents/Resources/wine/bin/wineserver"},
    };
    EXPECT_EQ(Paths::scriptEnv(), expected);
}

TEST_F(PathsTest, DefaultSupportFolderFollowsXdgDataHome)
{
    inChildProcess({{"MTGO_SUPPORT", "<unset>"}, {"XDG_DATA_HOME", "/srv/data"}},
                   [] { EXPECT_EQ(Paths::support(), QStringLiteral("/srv/data/Velmora")); });
}

TEST_F(PathsTest, DefaultSupportFolderWithoutXdgDataHomeIsInTheHome)
{
    inChildProcess({{"MTGO_SUPPORT", "<unset>"}, {"XDG_DATA_HOME", "<unset>"}, {"HOME", "/home/someone"}},
                   [] { EXPECT_EQ(Paths::support(), QStringLiteral("/home/someone/.local/share/Velmora")); });
}

TEST_F(PathsTest, EmptyOrRelativeOverridesAreMadeSafe)
{
    // An empty MTGO_SUPPORT counts as not set, and a relative XDG_DATA_HOME is passed over, which
    // leaves the default below HOME.
    inChildProcess({{"MTGO_SUPPORT", ""}, {"XDG_DATA_HOME", "relative/data"}, {"HOME", "/home/x"}},
                   [] { EXPECT_EQ(Paths::support(), QStringLiteral("/home/x/.local/share/Velmora")); });
}

TEST_F(PathsTest, SupportOverrideIsReadOnceAndCleaned)
{
    // The doubled and the trailing slash disappear. Changing the variable after the first call has
    // no effect, so support(), logs() and scriptEnv() keep agreeing on one folder for the life of
    // the process.
    inChildProcess({{"MTGO_SUPPORT", "/srv/games//Velmora/"}}, [] {
        EXPECT_EQ(Paths::support(), QStringLiteral("/srv/games/Velmora"));
        qputenv("MTGO_SUPPORT", "/elsewhere");
        EXPECT_EQ(Paths::support(), QStringLiteral("/srv/games/Velmora"));
        EXPECT_EQ(Paths::logs(), QStringLiteral("/srv/games/Velmora/logs"));
        EXPECT_EQ(Paths::scriptEnv().at(QStringLiteral("MTGO_SUPPORT")), QStringLiteral("/srv/games/Velmora"));
    });
}
