// The helper tools' builds in the prefix (reuse, rebuild, failures, the
// engine's compiler) and the prefix settings: settings.reg byte for byte for
// a table of settings, its write failure, and links.reg with its marker as
// protected mode comes and goes.

#include "tests/launch/LaunchFixture.h"

#include "Engine/Engine.h"
#include "Protected/Sandbox.h"
#include "Watchers/LinkDoor.h"
#include "tests/kit/Kit.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>

using namespace apptest;
using namespace launchtest;

namespace {

// The registry byte form of an ASCII text: FF FE, then each character as a
// UTF-16 little-endian unit.
QByteArray utf16le(const QByteArray& ascii)
{
    // "A\n" becomes FF FE 41 00 0A 00. The high byte is a fixed zero, so a character outside ASCII
    // would come out wrong.
    QByteArray out("\xFF\xFE", 2);
    for (const char c : ascii) {
        out += c;
        out += '\0';
    }
    return out;
}

// The expected settings.reg for large display, software rendering, Command not as Ctrl and sound
// on, with plain LF line ends. SettingsRegistryFollowsEachSetting also uses it as a template and
// swaps values by matching its text, so a changed line here needs the matching replace pattern
// changed as well; a pattern that matches nothing leaves the text as it is without any error.
const char kLargeSoftwareSound[] =
    "Windows Registry Editor Version 5.00\n"
    "\n"
    "[HKEY_CURRENT_USER\\Software\\Wine\\Mac Driver]\n"
    "\"RetinaMode\"=\"y\"\n"
    "\"LeftCommandIsCtrl\"=\"n\"\n"
    "\"RightCommandIsCtrl\"=\"n\"\n"
    "\n"
    "[HKEY_CURRENT_USER\\Control Panel\\Desktop]\n"
    "\"LogPixels\"=dword:000000c0\n"
    "\n"
    "[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Hardware Profiles\\Current\\Software\\Fonts]\n"
    "\"LogPixels\"=dword:000000c0\n"
    "\n"
    "[HKEY_CURRENT_USER\\Software\\Microsoft\\Avalon.Graphics]\n"
    "\"DisableHWAcceleration\"=dword:00000001\n"
    "\n"
    "[HKEY_CURRENT_USER\\Software\\Wine\\Direct3D]\n"
    "\"renderer\"=\"gdi\"\n"
    "\n"
    "[HKEY_CURRENT_USER\\Software\\Wine\\Drivers]\n"
    "\"Audio\"=\"coreaudio\"\n";

// Runs the launcher's own ensureTool and applySettings to their end and turns the results into
// plain values. The tests then compare the recorded Wine calls, the files in the tools folder and
// the log.
class Tools : public LaunchTest {
protected:
    QString payloadSource(const QString& name) const { return resources() + QStringLiteral("/payload/") + name + QStringLiteral(".cs"); }
    // A task that does not finish fails the test and counts as not built, so a caller expecting
    // false still sees a failure.
    bool ensure(const QString& name)
    {
        const std::optional<bool> built = result(Engine::shared().ensureTool(name));
        EXPECT_TRUE(built.has_value()) << "ensureTool did not finish";
        return built.value_or(false);
    }
    // Returns the error text, or none on success. A task that does not finish also returns none,
    // so it is the EXPECT inside that tells it from a success.
    std::optional<QString> applySettings()
    {
        const std::optional<std::optional<QString>> r = result(Engine::shared().applySettings());
        EXPECT_TRUE(r.has_value()) << "applySettings did not finish";
        return r.value_or(std::nullopt);
    }
    // The full compiler paths in the order of the calls. wineCalls() shows only the bare csc.exe,
    // which cannot tell the engines' compilers apart.
    QStringList compilers() const
    {
        QStringList out;
        for (const kit::FakeWineCall& call : calls()) {
            // value(0) gives an empty string for a call without arguments, so such a call is
            // passed over instead of read out of range.
            if (call.program == QLatin1String("wine") && call.args.value(0).endsWith(QLatin1String("csc.exe")))
                out << call.args.value(0);
        }
        return out;
    }
};

} // namespace

TEST_F(Tools, BuildIsReusedUntilTheSourceChangesOrTheProgramIsGone)
{
    playable();
    const QString program = toolsFolder() + QStringLiteral("/HangWatch.exe");
    const QString copy = toolsFolder() + QStringLiteral("/HangWatch.cs");
    // The form in which wineCalls() reports a build: the program's bare name, then Windows paths
    // inside the prefix.
    const QString compile = QStringLiteral("csc.exe /nologo /out:C:\\mtgo-tools\\HangWatch.exe C:\\mtgo-tools\\HangWatch.cs");

    EXPECT_TRUE(ensure(QStringLiteral("HangWatch")));
    EXPECT_EQ(wineCalls(), QStringList{compile});
    EXPECT_TRUE(QFileInfo::exists(program));
    // The copy beside the program is what a later call compares with the payload, so it has to
    // match byte for byte.
    EXPECT_EQ(kit::readFile(copy), kit::readFile(payloadSource(QStringLiteral("HangWatch"))));

    // Program there, copy identical: nothing runs, nothing is logged.
    clearCalls();
    // With the old log gone, a line written by the second call would be the only one and would
    // show up.
    QFile::remove(logFile());
    EXPECT_TRUE(ensure(QStringLiteral("HangWatch")));
    EXPECT_EQ(wineCalls(), QStringList());
    EXPECT_EQ(logMessages(), QStringList());

    // A changed payload source: the old program and copy go, the new source
    // is compiled.
    const QByteArray original = kit::readFile(payloadSource(QStringLiteral("HangWatch")));
    kit::writeFile(payloadSource(QStringLiteral("HangWatch")), original + "\n// changed\n");
    // A known content in the old program lets the check below tell a fresh build from a file left
    // in place.
    kit::writeFile(program, "stale");
    EXPECT_TRUE(ensure(QStringLiteral("HangWatch")));
    EXPECT_EQ(wineCalls(), QStringList{compile});
    EXPECT_TRUE(kit::readFile(copy).endsWith("// changed\n"));
    EXPECT_NE(kit::readFile(program), "stale");
    // The payload is put back, but the copy in the tools folder still has the changed text, so the
    // next call compiles once more.
    kit::writeFile(payloadSource(QStringLiteral("HangWatch")), original);

    // The program is missing while the copy is current: built again.
    EXPECT_TRUE(ensure(QStringLiteral("HangWatch")));   // back to the shipped source
    // Forgets the compile that brought back the shipped source, so the list below holds just the
    // one caused by the missing program.
    clearCalls();
    QFile::remove(program);
    EXPECT_TRUE(ensure(QStringLiteral("HangWatch")));
    EXPECT_EQ(wineCalls(), QStringList{compile});
}

TEST_F(Tools, EachEngineUsesItsOwnCompiler)
{
    const struct {
        WineEngine engine;
        const char* compiler;
    } cases[] = {
        {WineEngine::rosetta, "C:\\windows\\Microsoft.NET\\Framework64\\v4.0.30319\\csc.exe"},
        {WineEngine::arm64, "C:\\windows\\Microsoft.NET\\FrameworkArm64\\v4.0.30319\\csc.exe"},
    };
    for (const auto& c : cases) {
        playable(c.engine);
        EXPECT_TRUE(ensure(QStringLiteral("WinPlace")));
        // Exactly one compile is expected per round, so the second round relies on playable() to
        // leave neither recorded calls nor a finished WinPlace from the first.
        EXPECT_EQ(compilers(), QStringList{QLatin1String(c.compiler)});
        EXPECT_TRUE(QFileInfo::exists(Engine::toolsFolder() + QStringLiteral("/WinPlace.exe")));
    }
}

TEST_F(Tools, BuildFailuresAreLoggedAndReportedFalse)
{
    playable();
    // No payload source: the copy fails, the compiler finds no source.
    EXPECT_FALSE(ensure(QStringLiteral("NoSuchTool")));
    // The log line carries the tool's name, and each of the three failures uses another tool, so
    // an earlier line cannot satisfy a later check.
    EXPECT_TRUE(logMessages().contains(QStringLiteral("NoSuchTool: helper could not be built")));

    // A compile error.
    script({{QStringLiteral("rules"),
             QJsonArray{QJsonObject{{QStringLiteral("contains"), QStringLiteral("AutoInstall.cs")},
                                    {QStringLiteral("stdout"), QStringLiteral("AutoInstall.cs(3,1): error CS1002: ; expected\r\n")},
                                    {QStringLiteral("exit"), 1}}}}});
    EXPECT_FALSE(ensure(QStringLiteral("AutoInstall")));
    EXPECT_TRUE(logMessages().contains(QStringLiteral("AutoInstall: helper could not be built")));
    // The compiler's messages are not kept.
    EXPECT_FALSE(logMessages().join('\n').contains(QStringLiteral("CS1002")));

    // No compiler in the prefix.
    script({});
    // The scripted error was cleared just before, so the missing compiler is the only cause left
    // for this failure. Framework64 is the folder the rosetta engine compiles from.
    QFile::remove(prefix() + QStringLiteral("/drive_c/windows/Microsoft.NET/Framework64/v4.0.30319/csc.exe"));
    EXPECT_FALSE(ensure(QStringLiteral("LinkDoor")));
    EXPECT_TRUE(logMessages().contains(QStringLiteral("LinkDoor: helper could not be built")));
}

TEST_F(Tools, SettingsRegistryIsByteExact)
{
    playable();
    Settings& s = Settings::shared();
    // These four values are the ones kLargeSoftwareSound stands for and must change together with
    // it.
    s.setDisplay(DisplayMode::large);
    s.setRender(RenderMode::software);
    s.setCmdAsCtrl(false);
    s.setSound(true);
    EXPECT_EQ(applySettings(), std::nullopt);
    const QByteArray bytes = kit::readFile(toolsFolder() + QStringLiteral("/settings.reg"));
    EXPECT_EQ(bytes, utf16le(kLargeSoftwareSound));
    EXPECT_TRUE(bytes.startsWith("\xFF\xFE"));
    // The length is given because the unit holds a zero byte, at which a plain literal would end.
    // No carriage return may appear: settings.reg uses bare line feeds, while links.reg uses CR
    // LF.
    EXPECT_FALSE(bytes.contains(QByteArray("\r\0", 2)));
    EXPECT_TRUE(bytes.endsWith(QByteArray("\n\0", 2)));
    EXPECT_EQ(wineCalls(), QStringList{QStringLiteral("regedit /S C:\\mtgo-tools\\settings.reg")});
    // What the registry editor made of it.
    const kit::FakeRegistry reg = kit::fakeRegistry(prefix());
    // The fake registry joins key and value name with a backslash and keeps the data as the file
    // spells it, so strings still have their quotes.
    EXPECT_EQ(reg.value(QStringLiteral("HKEY_CURRENT_USER\\Control Panel\\Desktop\\LogPixels")), QStringLiteral("dword:000000c0"));
    EXPECT_EQ(reg.value(QStringLiteral("HKEY_CURRENT_USER\\Software\\Wine\\Drivers\\Audio")), QStringLiteral("\"coreaudio\""));
}

TEST_F(Tools, SettingsRegistryFollowsEachSetting)
{
    // The six texts are what stands right of the equals sign in the file, quotes included. Across
    // the rows the display alone decides RetinaMode and LogPixels: standard gives n and 0x60 (96),
    // sharp y and 0x90 (144), large y and 0xc0 (192).
    const struct {
        WineEngine engine;
        DisplayMode display;
        RenderMode render;
        bool cmd;
        bool sound;
        const char* retina;
        const char* dpi;
        const char* disable;
        const char* renderer;
        const char* command;
        const char* audio;
    } cases[] = {
        {WineEngine::rosetta, DisplayMode::standard, RenderMode::gl, true, false, "\"n\"", "dword:00000060", "dword:00000000", "\"gl\"", "\"y\"", "\"\""},
        {WineEngine::rosetta, DisplayMode::sharp, RenderMode::vulkan, false, true, "\"y\"", "dword:00000090", "dword:00000000", "\"vulkan\"", "\"n\"", "\"coreaudio\""},
        {WineEngine::rosetta, DisplayMode::large, RenderMode::software, true, true, "\"y\"", "dword:000000c0", "dword:00000001", "\"gdi\"", "\"y\"", "\"coreaudio\""},
        // The arm64 engine always renders in software.
        {WineEngine::arm64, DisplayMode::standard, RenderMode::vulkan, false, false, "\"n\"", "dword:00000060", "dword:00000001", "\"gdi\"", "\"n\"", "\"\""},
        {WineEngine::arm64, DisplayMode::large, RenderMode::gl, true, true, "\"y\"", "dword:000000c0", "dword:00000001", "\"gdi\"", "\"y\"", "\"coreaudio\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.dpi) + " " + c.renderer);
        playable(c.engine);
        Settings& s = Settings::shared();
        s.setDisplay(c.display);
        s.setRender(c.render);
        s.setCmdAsCtrl(c.cmd);
        s.setSound(c.sound);
        EXPECT_EQ(applySettings(), std::nullopt);
        // Each round starts from a fresh copy of the template. For the third row, large with
        // software rendering and sound, only the Command values end up different.
        QByteArray expected = kLargeSoftwareSound;
        expected.replace("\"RetinaMode\"=\"y\"", "\"RetinaMode\"=" + QByteArray(c.retina));
        // replace() changes every match, so this covers LogPixels under both Desktop and Fonts.
        expected.replace("\"LogPixels\"=dword:000000c0", "\"LogPixels\"=" + QByteArray(c.dpi));
        expected.replace("\"DisableHWAcceleration\"=dword:00000001", "\"DisableHWAcceleration\"=" + QByteArray(c.disable));
        expected.replace("\"renderer\"=\"gdi\"", "\"renderer\"=" + QByteArray(c.renderer));
        // The pattern starts in the middle of the name on purpose: it fits LeftCommandIsCtrl and
        // RightCommandIsCtrl alike, so one replace sets both.
        expected.replace("CommandIsCtrl\"=\"n\"", "CommandIsCtrl\"=" + QByteArray(c.command));
        expected.replace("\"Audio\"=\"coreaudio\"", "\"Audio\"=" + QByteArray(c.audio));
        EXPECT_EQ(kit::readFile(Engine::toolsFolder() + QStringLiteral("/settings.reg")), utf16le(expected));
    }
}

TEST_F(Tools, SettingsThatCannotBeWrittenAreNeverImported)
{
    playable();
    // A folder stands where settings.reg belongs.
    QDir().mkpath(toolsFolder() + QStringLiteral("/settings.reg/inside"));
    const std::optional<QString> error = applySettings();
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(*error, QStringLiteral("The file “settings.reg” couldn’t be saved in the folder “mtgo-tools”. (Is a directory)"));
    // A failed write has to end the call before regedit, otherwise an older or partial file could
    // be imported.
    EXPECT_EQ(wineCalls(), QStringList());
    EXPECT_TRUE(QFileInfo(toolsFolder() + QStringLiteral("/settings.reg/inside")).isDir());
    // No temporary file is left beside it.
    EXPECT_EQ(QDir(toolsFolder()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{QStringLiteral("settings.reg")});
}

TEST_F(Tools, WebLinksFollowProtectedMode)
{
    playable();
    const QString links = toolsFolder() + QStringLiteral("/links.reg");
    // The "@" stands for the key's default value, as in a registry file.
    const QString key = QStringLiteral("HKEY_CLASSES_ROOT\\http\\shell\\open\\command\\@");

    // Plain, never protected: no links.reg and one registry import.
    EXPECT_EQ(applySettings(), std::nullopt);
    EXPECT_EQ(wineCalls(), QStringList{QStringLiteral("regedit /S C:\\mtgo-tools\\settings.reg")});
    EXPECT_FALSE(QFileInfo::exists(links));

    // Protected: LinkDoor is built, web links go to it, the marker is set.
    clearCalls();
    Sandbox::setActive(true);
    EXPECT_EQ(applySettings(), std::nullopt);
    // The order matters: the settings are imported first, and LinkDoor is built before links.reg
    // sends web links to it, so the registry does not name a program that is missing.
    EXPECT_EQ(wineCalls(), (QStringList{QStringLiteral("regedit /S C:\\mtgo-tools\\settings.reg"),
                                        QStringLiteral("csc.exe /nologo /out:C:\\mtgo-tools\\LinkDoor.exe C:\\mtgo-tools\\LinkDoor.cs"),
                                        QStringLiteral("regedit /S C:\\mtgo-tools\\links.reg")}));
    const QByteArray on = kit::readFile(links);
    EXPECT_EQ(on, Engine::registryFileBytes(QStringLiteral("Windows Registry Editor Version 5.00\r\n\r\n") + LinkDoor::registry(true)));
    EXPECT_TRUE(on.startsWith("\xFF\xFE"));
    // As many line feeds as CR LF pairs means that no line ends in a bare line feed.
    EXPECT_EQ(on.count(QByteArray("\n\0", 2)), on.count(QByteArray("\r\0\n\0", 4)));
    EXPECT_TRUE(QFileInfo::exists(LinkDoor::marker()));
    // This is the registry file spelling, with quotes and backslashes escaped. The value itself
    // reads "C:\mtgo-tools\LinkDoor.exe" "%1".
    EXPECT_EQ(kit::fakeRegistry(prefix()).value(key), QStringLiteral("\"\\\"C:\\\\mtgo-tools\\\\LinkDoor.exe\\\" \\\"%1\\\"\""));

    // The first plain launch after it puts Wine's browser bridge back.
    clearCalls();
    Sandbox::setActive(false);
    EXPECT_EQ(applySettings(), std::nullopt);
    // Going back needs no compile: the bridge is Wine's own program, so only the two imports run.
    EXPECT_EQ(wineCalls(), (QStringList{QStringLiteral("regedit /S C:\\mtgo-tools\\settings.reg"),
                                        QStringLiteral("regedit /S C:\\mtgo-tools\\links.reg")}));
    // The marker has to go once the bridge is restored, because it is what makes a plain launch
    // import links.reg.
    EXPECT_FALSE(QFileInfo::exists(LinkDoor::marker()));
    EXPECT_EQ(kit::fakeRegistry(prefix()).value(key),
              QStringLiteral("\"\\\"C:\\\\windows\\\\system32\\\\winebrowser.exe\\\" \\\"%1\\\"\""));

    // And later plain launches write nothing.
    clearCalls();
    EXPECT_EQ(applySettings(), std::nullopt);
    EXPECT_EQ(wineCalls(), QStringList{QStringLiteral("regedit /S C:\\mtgo-tools\\settings.reg")});
}

TEST_F(Tools, ProtectedLinksStayWhenLinkDoorCannotBeBuilt)
{
    playable();
    // The rule fails only calls that mention LinkDoor.cs, so the settings import before it still
    // succeeds.
    script({{QStringLiteral("rules"),
             QJsonArray{QJsonObject{{QStringLiteral("contains"), QStringLiteral("LinkDoor.cs")}, {QStringLiteral("exit"), 1}}}}});
    Sandbox::setActive(true);
    // A helper that cannot be built is logged but not returned as an error, so applySettings still
    // reports success.
    EXPECT_EQ(applySettings(), std::nullopt);
    EXPECT_FALSE(QFileInfo::exists(toolsFolder() + QStringLiteral("/links.reg")));
    // No marker without an import: the links were not changed, so a later plain launch has nothing
    // to put back.
    EXPECT_FALSE(QFileInfo::exists(LinkDoor::marker()));
    EXPECT_FALSE(wineCalls().contains(QStringLiteral("regedit /S C:\\mtgo-tools\\links.reg")));
    EXPECT_TRUE(logMessages().contains(QStringLiteral("LinkDoor: helper could not be built")));
}

namespace {

// What a folder holds, links as links: each entry's path below it with its
// content, "folder" or where the link leads.
QStringList snapshot(const QString& folder)
{
    QStringList out;
    // Hidden and System bring in dot files and broken links as well. Subdirectories without
    // FollowSymlinks lists a link but does not go down into it, so a link leading back up cannot
    // cause a loop.
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo entry(it.next());
        // The link test comes first because isDir() follows a link and would report a linked
        // folder as a plain one.
        const QString what = entry.isSymLink() ? QStringLiteral("link to ") + entry.symLinkTarget()
                             : entry.isDir()   ? QStringLiteral("folder")
                                               : QString::fromUtf8(kit::readFile(entry.filePath()));
        // An entry reads like "/health.txt: the player's health.txt", so a changed content shows
        // as clearly as an added or missing file.
        out << entry.filePath().mid(folder.size()) + QStringLiteral(": ") + what;
    }
    // QDirIterator promises no order, and two snapshots are compared as lists.
    out.sort();
    return out;
}

} // namespace

TEST_F(Tools, ALinkPlantedOnTheWayToTheToolsFolderIsNeverFollowed)
{
    const QString outside = root() + QStringLiteral("/outside");
    // `built` is the expected answer of ensureTool. A wrong tools folder is replaced and the build
    // goes on, but a drive_c that is a link stops everything, since whatever is made below it
    // would land outside the prefix.
    const struct {
        const char* name;
        bool driveIsLink;   // else the tools folder's own name is
        bool toolsIsFile;   // a plain file stands at the tools folder's name
        bool built;
        const char* logLine;
    } cases[] = {
        {"the tools folder is a link", false, false, true, "helper tools: mtgo-tools was not a plain folder, made anew"},
        {"the tools folder is a file", false, true, true, "helper tools: mtgo-tools was not a plain folder, made anew"},
        {"drive_c is a link", true, false, false,
         "helper tools: drive_c is not a plain folder of the prefix; nothing is built or written there"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        playable();
        QDir(outside).removeRecursively();
        // The first two cases expect the same log line, so a line left from the first would
        // satisfy the second.
        QFile::remove(logFile());
        // The player's own folder, with files named like the tools'.
        kit::writeFile(outside + QStringLiteral("/WinPlace.exe"), "the player's WinPlace.exe");
        kit::writeFile(outside + QStringLiteral("/HangWatch.exe"), "the player's HangWatch.exe");
        kit::writeFile(outside + QStringLiteral("/health.txt"), "the player's health.txt");
        const QString drive = prefix() + QStringLiteral("/drive_c");
        if (c.driveIsLink) {
            // The real drive is moved and linked back, so every path below it still resolves. Only
            // a check of drive_c itself can notice the difference.
            ASSERT_TRUE(QDir().rename(drive, outside + QStringLiteral("/drive_c")));
            ASSERT_TRUE(QFile::link(outside + QStringLiteral("/drive_c"), drive));
        } else if (c.toolsIsFile) {
            QDir(toolsFolder()).removeRecursively();
            kit::writeFile(toolsFolder(), "a file");
        } else {
            // The folder has to go first, since a link cannot be made at a name already taken.
            QDir(toolsFolder()).removeRecursively();
            ASSERT_TRUE(QFile::link(outside, toolsFolder()));
        }
        // Taken once the link is in place, because in the drive_c case the moved drive is part of
        // the outside folder.
        const QStringList before = snapshot(outside);

        EXPECT_EQ(ensure(QStringLiteral("WinPlace")), c.built);
        EXPECT_EQ(ensure(QStringLiteral("HangWatch")), c.built);
        // A value here is an error text, so the settings must fail exactly where the tools are not
        // built.
        EXPECT_EQ(applySettings().has_value(), !c.built);
        EXPECT_EQ(snapshot(outside), before) << "something was changed through the link";
        EXPECT_TRUE(logMessages().contains(QLatin1String(c.logLine))) << logMessages().join('\n').toStdString();
        if (c.built) {
            const QFileInfo tools(toolsFolder());
            // isDir() is also true for a link to a folder, so both tests are needed to show a
            // plain one.
            EXPECT_TRUE(tools.isDir() && !tools.isSymLink());
            for (const char* file : {"WinPlace.exe", "WinPlace.cs", "HangWatch.exe", "HangWatch.cs", "settings.reg"})
                EXPECT_TRUE(QFileInfo(toolsFolder() + QLatin1Char('/') + QLatin1String(file)).isFile()) << file;
        } else {
            EXPECT_EQ(compilers(), QStringList());
            EXPECT_FALSE(wineCalls().contains(QStringLiteral("regedit /S C:\\mtgo-tools\\settings.reg")));
        }
        // remove() deletes a link itself, not what it leads to, and fails on a folder. So a
        // planted link goes, while a real drive_c stays for the next round.
        QFile::remove(drive);
        QFile::remove(toolsFolder());
    }
}

TEST_F(Tools, AToolsFolderSwappedForALinkDuringTheBuildIsNotTakenAsBuilt)
{
    playable();
    const QString outside = root() + QStringLiteral("/outside");
    QDir(outside).removeRecursively();
    QDir().mkpath(outside);
    const QString release = root() + QStringLiteral("/release");
    // The fake compiler waits for this file, so one left over would let it finish before the swap.
    QFile::remove(release);
    script({{QStringLiteral("rules"), QJsonArray{QJsonObject{{QStringLiteral("contains"), QStringLiteral("WinPlace.cs")},
                                                             {QStringLiteral("waitFor"), release}}}}});
    // The task is started but not awaited, so the test can act while the compiler is still
    // running.
    QCoro::Task<bool> build = Engine::shared().ensureTool(QStringLiteral("WinPlace"));
    // Once the compiler's call is recorded, the checks made before the build are past, so the swap
    // falls in the middle of it.
    ASSERT_TRUE(kit::spinUntil([&] { return !compilers().isEmpty(); }));
    // While the compiler runs, the session puts a link in the folder's place.
    ASSERT_TRUE(QDir().rename(toolsFolder(), root() + QStringLiteral("/tools-aside")));
    ASSERT_TRUE(QFile::link(outside, toolsFolder()));
    kit::writeFile(release, "");
    // A QCoro task can be moved but not copied, so it is handed over here and `build` must not be
    // used afterwards.
    const std::optional<bool> built = result(std::move(build));
    ASSERT_TRUE(built.has_value());
    // The rule sets no failing exit code, so the false has to come from the swapped folder and not
    // from a compile error.
    EXPECT_FALSE(*built);
    EXPECT_TRUE(logMessages().contains(QStringLiteral("WinPlace: helper could not be built"))) << logMessages().join('\n').toStdString();
    // The link is removed before the folders, and this leaves `outside` itself for its own removal
    // below.
    QFile::remove(toolsFolder());
    QDir(root() + QStringLiteral("/tools-aside")).removeRecursively();
    QDir(outside).removeRecursively();
    QFile::remove(release);
}
