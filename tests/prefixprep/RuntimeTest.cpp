/*
 * Checks a Wine runtime from manifest to prepared prefix, mostly on real files in temporary
 * directories. Tests of loading have FakeRuntime build a tree, change one entry in it, call
 * WineRuntime::load and compare the resolved paths or the error text. Tests of the environment and
 * the prefix skip loading: runtimeIn builds the object straight from fixed paths, and PrefixTest
 * supplies the user folders it works on. Table rows that change files rebuild their starting state
 * first, so no row depends on what the one before it left behind.
 */
#include "tests/kit/Printers.h"
#include "tests/kit/Coro.h"
#include "prefixprep/Errors.h"
#include "tests/kit/FakeRuntime.h"
#include "prefixprep/Files.h"
#include "tests/kit/Kit.h"
#include "prefixprep/RuntimeManifest.h"
#include "prefixprep/WineRegistry.h"
#include "prefixprep/WineRuntime.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace prefixprep;

namespace {

// The base manifest that the failure cases edit as text, so its spacing matters: a search such as
// "wine": "bin/wine" must match byte for byte. The unknown key "extra" shows that extra keys are
// ignored, and it is also the place before which optional keys are inserted.
const char* const kValid = R"({"schemaVersion": 2, "dockProtocolVersion": 5, "architecture": "x86_64",
  "wine": "bin/wine", "wineLoader": "bin/wineloader", "wineserver": "bin/wineserver",
  "macDriver": "lib/d.so", "windowsRuntime": "lib/n.dll", "extra": [1, 2]})";

// Takes the name from the password database by user id, not from an environment variable.
// PrefixTest builds drive_c/users/<name> from it, and that has to be the folder preparePrefix
// works on. The user id must have an entry there.
QString login()
{
    return QString::fromLocal8Bit(::getpwuid(::getuid())->pw_name);
}

// Bypasses load, so no manifest is read and nothing has to exist under /rt. Leaving d3d9 out gives
// a runtime without DXVK, which the environment and graphics tests use as their plain case.
WineRuntime runtimeIn(const QString& prefix, const QString& wine = QStringLiteral("/rt/bin/wine"),
                      std::optional<QString> d3d9 = std::nullopt)
{
    return WineRuntime(RuntimeArchitecture::native(), prefix, wine, QStringLiteral("/rt/bin/wineloader"),
                       QStringLiteral("/rt/bin/wineserver"), QStringLiteral("/rt/bin/7zz"), d3d9);
}

} // namespace

// The three optional keys are not in kValid, so this also fixes their defaults: no minimum
// version, no Direct3D library and no Apple GPU demand.
TEST(RuntimeManifest, ReadsTheKeysAndIgnoresOthers)
{
    const RuntimeManifest m = RuntimeManifest::decode(kValid);
    EXPECT_EQ(m.schemaVersion, 2);
    EXPECT_EQ(m.dockProtocolVersion, 5);
    EXPECT_EQ(m.architecture, RuntimeArchitecture::x86_64);
    EXPECT_FALSE(m.minimumMacOSVersion);
    EXPECT_EQ(m.wine, QStringLiteral("bin/wine"));
    EXPECT_EQ(m.windowsRuntime, QStringLiteral("lib/n.dll"));
    EXPECT_FALSE(m.direct3D9);
    EXPECT_FALSE(m.dxvkRequiresAppleGPU);
}

TEST(RuntimeManifest, WrongTypesFailTheReadingItself)
{
    // The number rows mark the edges of "integer": 2.5 has a fraction and 1e300 is whole but far
    // too large for an int. A null required key is reported as missing, not as a wrong type. In
    // the last row the added bracket is never closed, so the parser itself refuses the text.
    const struct {
        const char* replace;
        const char* with;
        const char* expected;  // part of the description
    } cases[] = {
        {"\"schemaVersion\": 2", "\"schemaVersion\": \"2\"", "key \"schemaVersion\" must be an integer"},
        {"\"schemaVersion\": 2", "\"schemaVersion\": 2.5", "key \"schemaVersion\" must be an integer"},
        {"\"schemaVersion\": 2", "\"schemaVersion\": 1e300", "key \"schemaVersion\" must be an integer"},
        {"\"schemaVersion\": 2", "\"schemaVersion\": null", "key \"schemaVersion\" is missing"},
        {"\"schemaVersion\": 2,", "", "key \"schemaVersion\" is missing"},
        {"\"dockProtocolVersion\": 5", "\"dockProtocolVersion\": true", "key \"dockProtocolVersion\" must be an integer"},
        {"\"architecture\": \"x86_64\"", "\"architecture\": \"mips\"", "unknown architecture \"mips\""},
        {"\"architecture\": \"x86_64\"", "\"architecture\": 64", "key \"architecture\" must be a string"},
        {"\"wine\": \"bin/wine\"", "\"wine\": [\"bin/wine\"]", "key \"wine\" must be a string"},
        {"\"wine\": \"bin/wine\",", "", "key \"wine\" is missing"},
        {"\"extra\"", "\"dxvkRequiresAppleGPU\": 1, \"extra\"", "key \"dxvkRequiresAppleGPU\" must be true or false"},
        {"\"extra\"", "\"direct3D9\": 9, \"extra\"", "key \"direct3D9\" must be a string"},
        {"\"extra\"", "\"minimumMacOSVersion\": 13, \"extra\"", "key \"minimumMacOSVersion\" must be a string"},
        {"{", "[{", "not valid JSON"},
    };
    for (const auto& c : cases) {
        QByteArray json(kValid);
        // QByteArray::replace changes every match, so each search text must occur exactly once in
        // kValid. One that matched nothing would leave a valid manifest, and the row would then
        // show up as "accepted".
        json.replace(c.replace, c.with);
        try {
            RuntimeManifest::decode(json);
            ADD_FAILURE() << "accepted: " << json.constData();
        } catch (const SystemError& e) {
            // Only a part is compared, so the rest of the description may change freely. An
            // exception of another type is not caught here and fails the test.
            EXPECT_TRUE(e.description().contains(QString::fromUtf8(c.expected))) << e.description().toStdString();
        }
    }
    // Null optional keys count as absent; a whole number written as 2.0 is 2.
    QByteArray json(kValid);
    json.replace("\"extra\"", "\"direct3D9\": null, \"dxvkRequiresAppleGPU\": null, \"extra\"");
    json.replace("\"schemaVersion\": 2", "\"schemaVersion\": 2.0");
    const RuntimeManifest m = RuntimeManifest::decode(json);
    EXPECT_EQ(m.schemaVersion, 2);
    EXPECT_FALSE(m.direct3D9);
    // Well-formed JSON, unlike the "[{" row, but an array where an object is needed.
    EXPECT_THROW(RuntimeManifest::decode("[]"), SystemError);
}

TEST(WineRuntimeLoad, AcceptsTheFakeRuntimeAndNamesLinkTargets)
{
    QTemporaryDir dir;
    auto rt = kit::FakeRuntime::create(dir.filePath(QStringLiteral("rt")), {.graphics = true});
    // A manifest entry that links to another file inside the runtime.
    QFile::link(QStringLiteral("wine"), rt.bin + QStringLiteral("/wine-link"));
    QJsonObject m = rt.defaultManifest();
    // Two things to resolve at once: the dot segments reduce to bin/wine-link, and that link leads
    // to wine in the same folder. The path stays inside the root throughout, so it is accepted,
    // and wine() gives the file at the end of the chain.
    m.insert(QStringLiteral("wine"), QStringLiteral("./bin/../bin/wine-link"));
    rt.writeManifest(m);
    const WineRuntime runtime = WineRuntime::load(rt.root, dir.filePath(QStringLiteral("pfx")));
    EXPECT_EQ(runtime.wine(), files::realPath(rt.wine));
    // The expected folder goes through realPath because the temporary directory may itself be
    // reached through a link. The prefix below is compared as it was passed in, since load keeps
    // it unresolved.
    EXPECT_EQ(runtime.archiver(), *files::realPath(rt.bin) + QStringLiteral("/7zz"));
    EXPECT_EQ(runtime.prefix(), dir.filePath(QStringLiteral("pfx")));
    ASSERT_TRUE(runtime.direct3D9());
    EXPECT_TRUE(runtime.direct3D9()->endsWith(QStringLiteral("/lib/dxvk/d3d9.dll")));
}

// Containment follows a link by its text, so a link whose target is missing
// is judged by where it leads, not accepted as a name inside the folder.
TEST(WineRuntimeLoad, LinksAreJudgedByWhereTheyLeadEvenWhenDangling)
{
    QTemporaryDir dir;
    const QString outside = QStringLiteral("Runtime manifest paths must stay inside the runtime directory.");
    // Links start in rt/lib/wine/unix, so three ".." reach the runtime's root and a fourth leaves
    // it: ../../../../outside/missing.so means a file beside rt. By contrast ../missing.so is
    // lib/wine/missing.so, and sub/../../unix/gone.so comes back to the driver's own folder
    // although sub does not exist. Those two pass the containment check and fail only when the
    // file is read.
    const struct {
        const char* what;
        QStringList links;  // "name -> text" in lib/wine/unix, the first one is the Mac driver
        QString error;      // the start of the error
    } cases[] = {
        {"absolute, missing target", {QStringLiteral("winemac.drv.so -> /nonexistent-corvelle/winemac.drv.so")}, outside},
        {"relative, climbing out", {QStringLiteral("winemac.drv.so -> ../../../../outside/missing.so")}, outside},
        {"through a second dangling link", {QStringLiteral("winemac.drv.so -> hop"), QStringLiteral("hop -> ../../../../hop2/x.so")}, outside},
        {"through a linked folder that climbs out",
         {QStringLiteral("winemac.drv.so -> up/missing.so"), QStringLiteral("up -> ../../../..")}, outside},
        {"a loop", {QStringLiteral("winemac.drv.so -> a"), QStringLiteral("a -> winemac.drv.so")}, outside},
        {"missing, but inside", {QStringLiteral("winemac.drv.so -> ../missing.so")}, QStringLiteral("Could not read ")},
        {"dangling into a folder inside", {QStringLiteral("winemac.drv.so -> sub/../../unix/gone.so")}, QStringLiteral("Could not read ")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const QString root = dir.filePath(QStringLiteral("rt"));
        // A fresh tree for each row, otherwise helper links such as hop, up or a would still be
        // there for the next one.
        QDir(root).removeRecursively();
        const auto rt = kit::FakeRuntime::create(root);
        const QString folder = rt.root + QStringLiteral("/lib/wine/unix");
        // The fake driver has to go first, because QFile::link does not replace an existing name.
        QFile::remove(folder + QStringLiteral("/winemac.drv.so"));
        for (const QString& link : c.links) {
            // parts[0] is the link's name and parts[1] its text. The text is stored as given, so a
            // relative one is resolved from the link's own folder and not from the test's working
            // directory.
            const QStringList parts = link.split(QStringLiteral(" -> "));
            ASSERT_TRUE(QFile::link(parts[1], folder + QLatin1Char('/') + parts[0]));
        }
        try {
            WineRuntime::load(rt.root, dir.filePath(QStringLiteral("pfx")));
            ADD_FAILURE() << "accepted";
        } catch (const ApplicationError& e) {
            // The containment error must match in full. A read error is matched only by its
            // beginning, which is enough to tell the two outcomes apart.
            EXPECT_EQ(e.message(), c.error);
        } catch (const SystemError& e) {
            EXPECT_TRUE(e.description().startsWith(c.error)) << e.description().toStdString();
        }
    }
}

// A runtime the install script makes of links to the system's Wine may lead
// out of its folder, but only into what the system owns: root's files in
// root's folders that nobody else can change, every link on the way
// included. A downloaded runtime's links never lead out.
TEST(WineRuntimeLoad, ASystemRuntimeLeadsOutOnlyIntoWhatTheSystemOwns)
{
    const QString systemProgram = QStringLiteral("/usr/bin/sh");  // itself a link to a program on Debian
    ASSERT_TRUE(QFileInfo(systemProgram).isExecutable());
    QTemporaryDir dir;
    const QString outside = QStringLiteral("Runtime manifest paths must stay inside the runtime directory.");
    // Fixtures beside the runtime: an open folder (anyone may add or swap
    // entries), a file anyone may write, a file of another user.
    const QString open = dir.filePath(QStringLiteral("open"));
    ASSERT_TRUE(QDir().mkpath(open));
    ::chmod(open.toLocal8Bit().constData(), 0777);
    // The target is the same program that the first row accepts. What must get this row refused is
    // the folder holding the link, where anyone could point hop somewhere else.
    ASSERT_TRUE(QFile::link(systemProgram, open + QStringLiteral("/hop")));
    const QString writable = dir.filePath(QStringLiteral("writable.so"));
    QFile::copy(systemProgram, writable);
    ::chmod(writable.toLocal8Bit().constData(), 0666);
    const QString foreign = dir.filePath(QStringLiteral("foreign.so"));
    QFile::copy(systemProgram, foreign);
    ::chmod(foreign.toLocal8Bit().constData(), 0755);
    // (Run by anyone but root, the file is that user's own: as foreign.)
    if (::getuid() == 0) {
        // As root the copy would belong to root and look like a system file, so it is given away
        // to another id. Its mode stays 0755, which leaves the owner as the only thing wrong with
        // it.
        ASSERT_EQ(::chown(foreign.toLocal8Bit().constData(), 65534, 65534), 0);
    }
    // Each row sets either link or manifest. The last two show that a system runtime's freedom
    // covers links only: a manifest path that is absolute or climbs out is refused even when it
    // names the very program accepted in the first row. The long run of ".." works at any depth of
    // the temporary directory, because ".." at the file system's root stays there.
    const struct {
        const char* what;
        WineRuntime::Origin origin;
        QString link;      // the Mac driver's link target, when it is a link
        QString manifest;  // the manifest's Mac driver path, when not the usual one
        bool accepted;
    } cases[] = {
        {"a system program", WineRuntime::Origin::system, systemProgram, {}, true},
        {"a system program, from a downloaded runtime", WineRuntime::Origin::downloaded, systemProgram, {}, false},
        {"a missing system file", WineRuntime::Origin::system, QStringLiteral("/usr/bin/corvelle-missing.so"), {}, false},
        {"a file anyone may write", WineRuntime::Origin::system, writable, {}, false},
        {"a file of another user", WineRuntime::Origin::system, foreign, {}, false},
        {"through a link in a folder anyone may change", WineRuntime::Origin::system, open + QStringLiteral("/hop"), {}, false},
        {"a manifest path that is absolute", WineRuntime::Origin::system, {}, systemProgram, false},
        {"a manifest path that climbs out", WineRuntime::Origin::system, {},
         QStringLiteral("lib/wine/unix/../../../../../../../../../../../../../../..") + systemProgram, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const QString root = dir.filePath(QStringLiteral("rt"));
        QDir(root).removeRecursively();
        auto rt = kit::FakeRuntime::create(root);
        const QString driver = rt.root + QStringLiteral("/lib/wine/unix/winemac.drv.so");
        if (!c.link.isEmpty()) {
            QFile::remove(driver);
            ASSERT_TRUE(QFile::link(c.link, driver));
        }
        if (!c.manifest.isEmpty()) {
            QJsonObject m = rt.defaultManifest();
            m.insert(QStringLiteral("macDriver"), c.manifest);
            rt.writeManifest(m);
        }
        try {
            WineRuntime::load(rt.root, dir.filePath(QStringLiteral("pfx")), c.origin);
            // Reached only when load returned, so it fails for rows that should be refused; the
            // handler below fails for the opposite case. The missing system file must also give
            // the containment error, not the read error a missing file inside the runtime gives.
            EXPECT_TRUE(c.accepted) << "accepted";
        } catch (const ApplicationError& e) {
            EXPECT_FALSE(c.accepted) << e.message().toStdString();
            EXPECT_EQ(e.message(), outside);
        }
    }

    // The install script declares the origin for the one folder it made.
    const QString root = dir.filePath(QStringLiteral("rt"));
    // The declared value is compared as a path, not as text, so root with "/./" appended still
    // names this runtime. A variable that is unset, empty or names another folder leaves the
    // stricter downloaded origin.
    const struct {
        const char* what;
        std::optional<QString> declared;
        WineRuntime::Origin origin;
    } declarations[] = {
        {"nothing declared", std::nullopt, WineRuntime::Origin::downloaded},
        {"empty", QString(), WineRuntime::Origin::downloaded},
        {"this folder", root, WineRuntime::Origin::system},
        {"this folder, written another way", root + QStringLiteral("/./"), WineRuntime::Origin::system},
        {"another folder", dir.filePath(QStringLiteral("other")), WineRuntime::Origin::downloaded},
    };
    for (const auto& d : declarations) {
        SCOPED_TRACE(d.what);
        // The variables are handed in as a map, so the test process's own environment is not
        // changed and no cleanup is needed.
        platform::Environment environment{{QStringLiteral("PATH"), QStringLiteral("/usr/bin")}};
        if (d.declared)
            environment[QStringLiteral("PREFIXPREP_SYSTEM_RUNTIME")] = *d.declared;
        EXPECT_EQ(WineRuntime::declaredOrigin(root, environment), d.origin);
    }
}

// A runtime of links to the system's Wine, whose wine leads to a program
// of the system's (not a script): the archiver is the runtime's own, in the
// folder of its wine, not one beside the system's program.
TEST(WineRuntimeLoad, ASystemRuntimesArchiverIsInItsOwnFolder)
{
    // The folder called system below is made by the test. It counts as the system's only if root
    // owns it, so for another user load would refuse the link to wine.
    if (::getuid() != 0)
        GTEST_SKIP() << "the system's folders are root's: run as root";
    QTemporaryDir dir;
    const auto rt = kit::FakeRuntime::create(dir.filePath(QStringLiteral("rt")));
    const QString system = dir.filePath(QStringLiteral("system"));
    ASSERT_TRUE(QDir().mkpath(system));
    ASSERT_TRUE(QFile::copy(rt.wine, system + QStringLiteral("/wine")));
    ::chmod(QFile::encodeName(system + QStringLiteral("/wine")).constData(), 0755);
    // From here the runtime's wine is a link whose real file lies in the system folder. An
    // archiver looked up beside that real file would be found in the wrong place, which the
    // following steps tell apart.
    QFile::remove(rt.wine);
    ASSERT_TRUE(QFile::link(system + QStringLiteral("/wine"), rt.wine));

    // The runtime's archiver a program of its own, then a link to one of
    // the system's: taken where it leads.
    const QString own = rt.bin + QStringLiteral("/7zz");
    const QString seven = system + QStringLiteral("/7zz");
    // Copied from the real file, so seven is a plain program even if the fake runtime's 7zz is a
    // link. It is then copied back over the removed name, which makes the runtime's own 7zz a
    // separate file with the same content.
    ASSERT_TRUE(QFile::copy(*files::realPath(own), seven));
    ::chmod(QFile::encodeName(seven).constData(), 0755);
    QFile::remove(own);
    ASSERT_TRUE(QFile::copy(seven, own));
    const WineRuntime runtime = WineRuntime::load(rt.root, dir.filePath(QStringLiteral("pfx")), WineRuntime::Origin::system);
    // The two results come from different folders: wine is followed out to the system folder,
    // while the archiver stays in the runtime's bin although an identical 7zz lies beside the real
    // wine.
    EXPECT_EQ(runtime.wine(), system + QStringLiteral("/wine"));
    EXPECT_EQ(runtime.archiver(), *files::realPath(own));
    QFile::remove(own);
    ASSERT_TRUE(QFile::link(seven, own));
    EXPECT_EQ(WineRuntime::load(rt.root, dir.filePath(QStringLiteral("pfx")), WineRuntime::Origin::system).archiver(), seven);

    // None in the runtime's folder: missing, whatever lies beside the
    // system's program.
    QFile::remove(rt.bin + QStringLiteral("/7zz"));
    // Removing the name took away only the link, so seven is still in the system folder. The error
    // therefore proves that load does not fall back to it.
    try {
        WineRuntime::load(rt.root, dir.filePath(QStringLiteral("pfx")), WineRuntime::Origin::system);
        ADD_FAILURE() << "accepted";
    } catch (const ApplicationError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("Runtime executable is missing or not executable: 7zz"));
    }
}

TEST(WineRuntimeLoad, AppleGpuRuleDropsDxvkWithoutAnAppleFamilyDevice)
{
    QTemporaryDir dir;
    auto rt = kit::FakeRuntime::create(dir.filePath(QStringLiteral("rt")), {.graphics = true});
    QJsonObject m = rt.defaultManifest();
    m.insert(QStringLiteral("dxvkRequiresAppleGPU"), true);
    rt.writeManifest(m);
    // One matching entry anywhere in the list is enough, and a space after the comma does no harm:
    // "2002, 1001" keeps DXVK. An empty list drops it, and so does "1007,2002", which holds no
    // accepted entry.
    const struct {
        const char* families;
        bool kept;
    } cases[] = {{"", false}, {"1007,2002", false}, {"1001", true}, {"2002, 1001", true}};
    for (const auto& c : cases) {
        // Set before load, because direct3D9() is already decided in the object that load returns.
        qputenv("CORVELLE_APPLE_GPU_FAMILIES", c.families);
        const WineRuntime runtime = WineRuntime::load(rt.root, dir.path());
        EXPECT_EQ(runtime.direct3D9().has_value(), c.kept) << c.families;
        // The decision must also reach Wine. In this variable n asks for the native library, here
        // DXVK's, and b for Wine's built-in one. An empty value, as for winemenubuilder.exe,
        // disables that program.
        EXPECT_EQ(runtime.environment()[QStringLiteral("WINEDLLOVERRIDES")],
                  c.kept ? QStringLiteral("winemenubuilder.exe=;d3d9=n") : QStringLiteral("winemenubuilder.exe=;d3d9=b"));
    }
    // The variable belongs to the whole process, so tests that run later would otherwise still see
    // the last row's list.
    qunsetenv("CORVELLE_APPLE_GPU_FAMILIES");
}

TEST(WineEnvironment, OnlyTheListedChanges)
{
    const WineRuntime runtime = runtimeIn(QStringLiteral("/p/pfx"));
    // One sample of each treatment: the display and HODLL variables must disappear,
    // WINEDLLOVERRIDES and WINEPREFIX must be overwritten, PATH is extended and HOME passes
    // through untouched.
    platform::Environment inherited{{QStringLiteral("PATH"), QStringLiteral("/usr/local/bin:/usr/bin")},
                                    {QStringLiteral("DISPLAY"), QStringLiteral(":0")},
                                    {QStringLiteral("WAYLAND_DISPLAY"), QStringLiteral("wayland-0")},
                                    {QStringLiteral("HODLL"), QStringLiteral("x")},
                                    {QStringLiteral("HODLL64"), QStringLiteral("y")},
                                    {QStringLiteral("WINEDLLOVERRIDES"), QStringLiteral("old")},
                                    {QStringLiteral("WINEPREFIX"), QStringLiteral("/elsewhere")},
                                    {QStringLiteral("HOME"), QStringLiteral("/home/u")}};
    // The whole map is compared, so a variable that is added, or left in by mistake, fails the
    // test too. /rt/bin goes in front of the inherited PATH, which lets the runtime's programs win
    // over others of the same name. The owner is the calling process, here the test itself.
    const platform::Environment expected{
        {QStringLiteral("HOME"), QStringLiteral("/home/u")},
        {QStringLiteral("WINEPREFIX"), QStringLiteral("/p/pfx")},
        {QStringLiteral("WINE_DOCK_OWNER_PID"), QString::number(::getpid())},
        {QStringLiteral("WINE_DOCK_STARTUP_TRANSITION"), QStringLiteral("1")},
        {QStringLiteral("WINEARCH"), QStringLiteral("win64")},
        {QStringLiteral("WINEDEBUG"), QStringLiteral("-all")},
        {QStringLiteral("DYLD_FALLBACK_LIBRARY_PATH"), QStringLiteral("/rt/lib:/usr/lib")},
        {QStringLiteral("WINEDLLOVERRIDES"), QStringLiteral("winemenubuilder.exe=;d3d9=b")},
        {QStringLiteral("PATH"), QStringLiteral("/rt/bin:/usr/local/bin:/usr/bin")},
    };
    EXPECT_EQ(runtime.environment(inherited), expected);

    // An MTGO_WINEDEBUG that is set but empty still replaces the default -all: what counts is that
    // it is present, not that it has a value. With no PATH inherited, /usr/bin:/bin stands in
    // after the runtime's folder.
    inherited = {{QStringLiteral("MTGO_WINEDEBUG"), QString()}};
    const auto env = runtime.environment(inherited);
    EXPECT_EQ(env.at(QStringLiteral("WINEDEBUG")), QString());
    EXPECT_EQ(env.at(QStringLiteral("PATH")), QStringLiteral("/rt/bin:/usr/bin:/bin"));
    EXPECT_EQ(env.at(QStringLiteral("MTGO_WINEDEBUG")), QString());
    inherited = {{QStringLiteral("MTGO_WINEDEBUG"), QStringLiteral("+reg")}};
    EXPECT_EQ(runtime.environment(inherited).at(QStringLiteral("WINEDEBUG")), QStringLiteral("+reg"));
    EXPECT_EQ(runtimeIn(QStringLiteral("/p"), QStringLiteral("/rt/bin/wine"), QStringLiteral("/rt/d3d9.dll"))
                  .environment(inherited).at(QStringLiteral("WINEDLLOVERRIDES")),
              QStringLiteral("winemenubuilder.exe=;d3d9=n"));
}

TEST(StartupRegistry, TheBootstrapFileOfTheRun)
{
    // Compared as a whole, so the order of the sections, the CRLF line ends and the leading byte
    // order mark are all fixed.
    const QString expected = QStringLiteral(
        "\uFEFFWindows Registry Editor Version 5.00\r\n\r\n"
        "[HKEY_CURRENT_USER\\Software\\Wine\\Drivers]\r\n\"Graphics\"=\"mac\"\r\n\r\n"
        "[HKEY_CURRENT_USER\\Software\\Microsoft\\Avalon.Graphics]\r\n\"DisableHWAcceleration\"=dword:00000001\r\n\r\n"
        "[HKEY_CURRENT_USER\\Software\\Wine\\Fonts\\Replacements]\r\n\"Calibri\"=\"Arial\"\r\n\r\n"
        "[HKEY_CURRENT_USER\\Software\\Wine\\AppDefaults\\MTGO.exe\\Mac Driver]\r\n"
        "\"NativeFilePanels\"=\"Y\"\r\n\"LeftCommandIsCtrl\"=\"Y\"\r\n\"RightCommandIsCtrl\"=\"Y\"\r\n"
        "\"LeftOptionIsAlt\"=\"Y\"\r\n\"SkipWindowTitle\"=\"KickerWindow\"\r\n"
        "\"MainWindowTitle\"=\"Magic: The Gathering Online\"\r\n");
    const QByteArray data = WineRuntime::startupRegistry(true);
    EXPECT_EQ(data, WineRegistry::utf16(expected));
    // Decodes the bytes without help from WineRegistry::utf16, whose own mistakes would cancel out
    // in the comparison above. The mark takes two bytes, so the text starts at offset 2 and is one
    // unit shorter than size / 2; mid(1) drops the mark from the expected side.
    EXPECT_EQ(QString::fromUtf16(reinterpret_cast<const char16_t*>(data.constData() + 2), data.size() / 2 - 1), expected.mid(1));
    // The other half of the choices: acceleration is not disabled, and an icon adds a section at
    // the very end. The quotes in the path test the escaping, since a bare quote would end the
    // registry string early.
    const QByteArray iconData = WineRuntime::startupRegistry(false, QStringLiteral("/a \"b\"/i.icns"));
    const QString withIcon = QString::fromUtf16(reinterpret_cast<const char16_t*>(iconData.constData()), iconData.size() / 2);
    EXPECT_TRUE(withIcon.contains(QStringLiteral("dword:00000000")));
    EXPECT_TRUE(withIcon.endsWith(QStringLiteral("[HKEY_CURRENT_USER\\Software\\Wine\\Mac Driver]\r\n"
                                                 "\"ApplicationIcon\"=\"/a \\\"b\\\"/i.icns\"\r\n")));
}

// Gives each test an empty Wine home and a separate folder playing the Mac desktop. SetUp only
// names the Wine desktop and the start-menu shortcut and creates neither, because each test
// decides whether the desktop is a link, a folder or a file, and whether a shortcut exists.
class PrefixTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        prefix = dir.filePath(QStringLiteral("pfx"));
        home = prefix + QStringLiteral("/drive_c/users/") + login();
        desktop = home + QStringLiteral("/Desktop");
        macDesktop = dir.filePath(QStringLiteral("mac/Desktop"));
        startMenu = home + QStringLiteral("/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Daybreak Game Company LLC/")
            + WineRuntime::shortcutName;
        QDir().mkpath(home);
        QDir().mkpath(macDesktop);
    }
    QTemporaryDir dir;
    QString prefix, home, desktop, macDesktop, startMenu;
};

TEST_F(PrefixTest, LinkedDesktopBecomesAFolderAndTheShortcutMovesIn)
{
    kit::writeFile(startMenu, "shortcut");
    // Same bytes as the start-menu shortcut, which is what allows preparePrefix to take it off the
    // Mac desktop. other.txt shows that the user's remaining files stay where they are.
    kit::writeFile(macDesktop + QLatin1Char('/') + WineRuntime::shortcutName, "shortcut");
    kit::writeFile(macDesktop + QStringLiteral("/other.txt"), "keep");
    ASSERT_TRUE(QFile::link(macDesktop, desktop));
    runtimeIn(prefix).preparePrefix();
    // Needed besides isDir, which follows links and would also be true for the link the test began
    // with.
    EXPECT_FALSE(QFileInfo(desktop).isSymLink());
    EXPECT_TRUE(QFileInfo(desktop).isDir());
    EXPECT_EQ(kit::readFile(desktop + QLatin1Char('/') + WineRuntime::shortcutName), "shortcut");
    EXPECT_FALSE(QFile::exists(macDesktop + QLatin1Char('/') + WineRuntime::shortcutName));
    EXPECT_TRUE(QFile::exists(macDesktop + QStringLiteral("/other.txt")));
    // Again: the real folder stays, nothing else happens.
    runtimeIn(prefix).preparePrefix();
    EXPECT_TRUE(QFile::exists(desktop + QLatin1Char('/') + WineRuntime::shortcutName));
}

TEST_F(PrefixTest, ShortcutStaysUnlessItIsAnExactCopyOfTheStartMenusOne)
{
    const QString macCopy = macDesktop + QLatin1Char('/') + WineRuntime::shortcutName;
    // "shortcuT" has the same eight bytes of length as "shortcut", so comparing sizes would not be
    // enough. The last two rows differ in that one has no start-menu file and the other an empty
    // one; two empty files are equal, yet that is not taken as proof that the shortcut is ours.
    const struct {
        const char* what;
        std::optional<QByteArray> startMenuShortcut;
        QByteArray onMac;
    } cases[] = {
        {"differs by one byte", QByteArray("shortcut"), "shortcuT"},
        {"no start-menu shortcut", std::nullopt, "shortcut"},
        {"empty start-menu shortcut", QByteArray(), ""},
    };
    for (const auto& c : cases) {
        // The previous row left a real folder at desktop, and the link could not be made over it.
        QDir(prefix).removeRecursively();
        QDir().mkpath(home);
        if (c.startMenuShortcut)
            kit::writeFile(startMenu, *c.startMenuShortcut);
        kit::writeFile(macCopy, c.onMac);
        ASSERT_TRUE(QFile::link(macDesktop, desktop));
        runtimeIn(prefix).preparePrefix();
        // The link is replaced by a folder even when the shortcut stays behind: the two steps do
        // not depend on each other.
        EXPECT_TRUE(QFileInfo(desktop).isDir() && !QFileInfo(desktop).isSymLink()) << c.what;
        EXPECT_EQ(kit::readFile(macCopy), c.onMac) << c.what;
        EXPECT_FALSE(QFile::exists(desktop + QLatin1Char('/') + WineRuntime::shortcutName)) << c.what;
    }
}

TEST_F(PrefixTest, RealDesktopFolderIsLeftAloneAndAFileInTheWayFails)
{
    QDir().mkpath(desktop);
    kit::writeFile(desktop + QStringLiteral("/note.txt"), "x");
    runtimeIn(prefix).preparePrefix();
    EXPECT_EQ(kit::readFile(desktop + QStringLiteral("/note.txt")), "x");
    QDir(desktop).removeRecursively();
    kit::writeFile(desktop, "a file");
    // A plain file called Desktop is neither a link to replace nor a folder to use, so preparation
    // stops with an error instead of deleting it.
    EXPECT_THROW(runtimeIn(prefix).preparePrefix(), SystemError);
}

TEST_F(PrefixTest, ValidateFrameworkChecksInitialisationThenBothClrLibraries)
{
    const WineRuntime runtime = runtimeIn(prefix);
    const QString raw = RuntimeArchitecture::native().rawValue();
    // Turns each outcome into text so the steps below can be compared in a row. The same runtime
    // object is asked every time, so validateFramework has to look at the disk again on each call.
    auto message = [&] {
        try {
            runtime.validateFramework();
            return QStringLiteral("ok");
        } catch (const ApplicationError& e) {
            return e.message();
        } catch (const SystemError&) {
            return QStringLiteral("system error");
        }
    };
    EXPECT_EQ(message(), QStringLiteral("The Wine prefix has not been initialized."));
    kit::writeFile(prefix + QStringLiteral("/system.reg"), "WINE REGISTRY Version 2\n");
    // A missing library comes out as a SystemError, while one that is present but unsuitable gets
    // the message naming the architecture.
    EXPECT_EQ(message(), QStringLiteral("system error"));  // clr.dll missing
    const QString fw = runtime.frameworkDirectory();
    EXPECT_EQ(fw, prefix + QStringLiteral("/drive_c/windows/Microsoft.NET/") + RuntimeArchitecture::native().frameworkFolder()
                  + QStringLiteral("/v4.0.30319"));
    // The PE machine code of the architecture the test is not running on: x86-64 is 0x8664 and
    // ARM64 is 0xAA64, so a native 0x8664 gives 0xAA64 here.
    const quint16 other = kit::nativePeMachine() == 0x8664 ? 0xAA64 : 0x8664;
    kit::writeFile(fw + QStringLiteral("/clr.dll"), kit::peImage(other));
    // clrjit.dll does not exist yet either, but the message names clr.dll, which shows that it is
    // checked first.
    EXPECT_EQ(message(), QStringLiteral("The prefix needs %1 .NET Framework 4.8.1 (clr.dll).").arg(raw));
    kit::writeFile(fw + QStringLiteral("/clr.dll"), kit::peImage(kit::nativePeMachine()));
    // A file that is no PE image is reported like one for the wrong machine, not as a read
    // failure.
    kit::writeFile(fw + QStringLiteral("/clrjit.dll"), "not a PE file");
    EXPECT_EQ(message(), QStringLiteral("The prefix needs %1 .NET Framework 4.8.1 (clrjit.dll).").arg(raw));
    kit::writeFile(fw + QStringLiteral("/clrjit.dll"), kit::peImage(kit::nativePeMachine()));
    EXPECT_EQ(message(), QStringLiteral("ok"));
    // The same folder as Windows programs see it: drive_c becomes C: and the separators become
    // backslashes.
    EXPECT_EQ(runtime.windowsFrameworkDirectory(),
              QStringLiteral("C:\\windows\\Microsoft.NET\\") + RuntimeArchitecture::native().frameworkFolder() + QStringLiteral("\\v4.0.30319"));
}

TEST_F(PrefixTest, GraphicsLibraryIsPlacedOnceAndNoStagingFileRemains)
{
    const QString dxvk = dir.filePath(QStringLiteral("d3d9.dll"));
    // The added bytes give the file content of its own, so a finished placement cannot be confused
    // with the library that was there before.
    kit::writeFile(dxvk, kit::peImage(kit::nativePeMachine()) + "dxvk");
    const QString system32 = prefix + QStringLiteral("/drive_c/windows/system32");
    QDir().mkpath(system32);
    kit::writeFile(system32 + QStringLiteral("/d3d9.dll"), "wine's own");
    const WineRuntime runtime = runtimeIn(prefix, QStringLiteral("/rt/bin/wine"), dxvk);
    ASSERT_TRUE(kit::await(runtime.prepareGraphics()));
    EXPECT_EQ(kit::readFile(system32 + QStringLiteral("/d3d9.dll")), kit::readFile(dxvk));
    // Hidden is needed because a staging name that starts with a dot would otherwise be left out
    // of the list and go unnoticed.
    EXPECT_EQ(QDir(system32).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("d3d9.dll")});
    // Already identical: not touched (same inode).
    struct stat before, after;
    ::stat(QFile::encodeName(system32 + QStringLiteral("/d3d9.dll")).constData(), &before);
    // Placing the file again by rename would bring in a new inode. An unchanged one shows that the
    // second call compared the contents and left the file alone.
    ASSERT_TRUE(kit::await(runtime.prepareGraphics()));
    ::stat(QFile::encodeName(system32 + QStringLiteral("/d3d9.dll")).constData(), &after);
    EXPECT_EQ(before.st_ino, after.st_ino);
    // No DXVK: nothing at all.
    QFile::remove(system32 + QStringLiteral("/d3d9.dll"));
    ASSERT_TRUE(kit::await(runtimeIn(prefix).prepareGraphics()));
    EXPECT_FALSE(QFile::exists(system32 + QStringLiteral("/d3d9.dll")));
}

TEST_F(PrefixTest, PlacementRetriesMissingOrExistingFileErrorsOnly)
{
    const QString source = dir.filePath(QStringLiteral("src.dll"));
    kit::writeFile(source, "new");
    const QString target = dir.filePath(QStringLiteral("t.dll"));
    const QString staging = dir.filePath(QStringLiteral(".d3d9-X.dll"));
    // Five attempts are the limit. In the last row a sixth rename would be a real one and succeed,
    // so both the count of 5 and the failure show that no further attempt is made. EACCES is not
    // worth repeating and ends the work after one.
    const struct {
        const char* what;
        QList<int> failures;  // errors of the first renames
        bool succeeds;
        int renames;
    } cases[] = {
        {"two EEXIST, then success", {EEXIST, EEXIST}, true, 3},
        {"ENOENT after the staging file vanished", {ENOENT}, true, 2},
        {"EACCES at once", {EACCES}, false, 1},
        {"five failures", {EEXIST, EEXIST, EEXIST, EEXIST, EEXIST}, false, 5},
    };
    for (const auto& c : cases) {
        kit::writeFile(target, "old");
        int calls = 0;
        StagedPlacement placement;
        // Shortens the wait between attempts so the rows with retries stay quick.
        placement.pause = std::chrono::milliseconds(1);
        // Returns 0 or an errno value. It plays back the scripted errors first and then does the
        // real rename: with two EEXIST, calls 1 and 2 fail and call 3 moves the file, which gives
        // 3 renames.
        placement.rename = [&](const QString& from, const QString& to) {
            if (calls < c.failures.size()) {
                const int e = c.failures[calls++];
                // Makes the error true: the staging file really is gone, so a retry that only
                // renamed again would fail for good.
                if (e == ENOENT)
                    QFile::remove(from);  // the retry copies it again
                return e;
            }
            ++calls;
            return ::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0 ? 0 : errno;
        };
        bool threw = false;
        // The exception is caught inside the coroutine, so kit::await sees a normal end and its
        // result can be asserted separately. The lambda is kept in a named variable because the
        // coroutine uses its captures after being suspended, and they must live until await
        // returns.
        auto task = [&]() -> QCoro::Task<> {
            try {
                co_await placement.place(source, staging, target);
            } catch (const SystemError&) {
                threw = true;
            }
        };
        ASSERT_TRUE(kit::await(task()));
        EXPECT_EQ(!threw, c.succeeds) << c.what;
        EXPECT_EQ(calls, c.renames) << c.what;
        // A failed placement leaves the old library whole, since the target is only ever replaced
        // by the rename. The staging file must be gone in both cases: moved on success, deleted on
        // failure.
        EXPECT_EQ(kit::readFile(target), c.succeeds ? QByteArray("new") : QByteArray("old")) << c.what;
        EXPECT_FALSE(QFile::exists(staging)) << c.what;
    }
}
