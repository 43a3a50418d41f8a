// The real prefixprep binary (and its test build, whose downloads go to a
// loopback server) against fake runtimes in temporary folders: every error a
// run can reach, with the exact last line, the exit status and what is left
// on disk.
#include "tests/kit/Printers.h"
#include "tests/prefixprep/ToolRun.h"
#include "BuildSettings.h"
#include "common/Sha256.h"
#include "platform/ChildProcess.h"
#include "prefixprep/WineRegistry.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <gtest/gtest.h>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace {

using namespace tooltest;

// Fixture for the tests below. Its helpers put input on disk or into the environment that the next
// run() passes on, so they have to be called before the run they are meant for. The folders for
// the prefix, cache and log, the fake runtime and the loopback server come from ToolRun.
class EndToEnd : public ToolRun {
protected:
    // Starts from the default manifest on each call, so a second edit replaces the first instead
    // of adding to it. An undefined value takes the key out of the manifest; a JSON null would be
    // stored as a value.
    void edit(const QString& key, const QJsonValue& value)
    {
        QJsonObject m = rt.defaultManifest();
        if (value.isUndefined())
            m.remove(key);
        else
            m.insert(key, value);
        rt.writeManifest(m);
    }

    // A prefix the installer counts as prepared for the given digest, with
    // its native images done (unless nativeImages is false).
    void seedFramework(const std::optional<QString>& marker, bool nativeImages = true)
    {
        // A registry file, framework libraries, a configuration and the markers together make a
        // run end in DONE without a download.
        kit::writeFile(prefix + QStringLiteral("/system.reg"), "WINE REGISTRY Version 2\n");
        const QString fw = frameworkDirectory();
        kit::writeFile(fw + QStringLiteral("/clr.dll"), kit::peImage(kit::nativePeMachine()));
        kit::writeFile(fw + QStringLiteral("/clrjit.dll"), kit::peImage(kit::nativePeMachine()));
        kit::writeFile(fw + QStringLiteral("/Config/machine.config"), "<?xml version=\"1.0\"?>\n<configuration>\n</configuration>\n");
        kit::writeFile(prefix + QStringLiteral("/drive_c/windows/Microsoft.NET/Framework64/v4.0.30319/mscoree.tlb"), "tlb");
        QDir().mkpath(prefix + QStringLiteral("/drive_c/windows/system32"));
        // Without a marker the framework files are there but neither marker is written, whatever
        // nativeImages says.
        if (marker)
            kit::writeFile(frameworkMarker(), marker->toUtf8());
        // Both markers hold the same digest text, so the native images count as belonging to this
        // very framework package.
        if (marker && nativeImages)
            kit::writeFile(nativeImagesMarker(), marker->toUtf8());
    }

    // The test build's catalogue: the installer from the loopback server,
    // shim libraries (never reached here) with the given digest.
    void useServer(const QString& digest, int idleMs = 500, const QString& shimDigest = QString(64, QLatin1Char('0')))
    {
        // Both libraries get the same digest. An empty one still ends up as a JSON string, so the
        // catalogue itself stays well formed and the refusal has to come from the digest check.
        QJsonArray shims;
        for (const char* name : {"mscoree.dll", "dfshim.dll"})
            shims.append(QJsonObject{{QStringLiteral("name"), QString::fromLatin1(name)},
                                     {QStringLiteral("url"), server.url(QStringLiteral("/shims/") + QString::fromLatin1(name))},
                                     {QStringLiteral("sha256"), shimDigest}});
        // The list of shims is keyed by kRaw, the architecture name that also appears in the
        // expected error messages.
        writeCatalogue(QJsonObject{
            {QStringLiteral("package"), QJsonObject{{QStringLiteral("url"), server.url(kPackagePath)}, {QStringLiteral("sha256"), digest}}},
            {kRaw, shims},
            {QStringLiteral("idleTimeoutMs"), idleMs}});
    }
    // For well-formed catalogues. Tests that need broken JSON call writeCatalogueText directly.
    void writeCatalogue(const QJsonObject& catalogue)
    {
        writeCatalogueText(QJsonDocument(catalogue).toJson());
    }
    void writeCatalogueText(const QByteArray& text)
    {
        // The file name is fixed, so each call replaces the catalogue of the call before it, and
        // the variable set below stays in env for later runs of the same test.
        const QString path = dir.filePath(QStringLiteral("catalogue.json"));
        kit::writeFile(path, text);
        env.insert(QStringLiteral("PREFIXPREP_TEST_CATALOGUE"), path);
    }
    // Nothing of the run is on disk and no Wine program ran.
    void expectNothingDone(const char* what)
    {
        // These are EXPECT checks, so a table-driven test goes on to its next case after a
        // failure; the text in what tells which case it was.
        EXPECT_FALSE(QFileInfo::exists(prefix)) << what;
        EXPECT_FALSE(QFileInfo::exists(cache)) << what;
        EXPECT_FALSE(QFileInfo::exists(log)) << what;
        // Looks at the calls recorded by the fake runtime, which would show a Wine program that
        // ran without leaving a file behind.
        EXPECT_TRUE(rt.calls().isEmpty()) << what;
    }
};

QString kernel()
{
    // The version message ends with the system name and release of the machine running the test,
    // so the expected text is built at run time, for example "Linux 6.1.0".
    utsname u{};
    ::uname(&u);
    return QStringLiteral("%1 %2").arg(QString::fromLocal8Bit(u.sysname), QString::fromLocal8Bit(u.release));
}

} // namespace

TEST_F(EndToEnd, WrongArgumentCountPrintsTheUsageOnly)
{
    // The tool takes exactly four arguments. No arguments at all and the two neighbouring counts,
    // three and five, have to be refused alike.
    for (const QStringList& args : {QStringList{}, QStringList{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")},
                                    QStringList{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c"), QStringLiteral("d"), QStringLiteral("e")}}) {
        const auto r = run(args);
        // Status 2 sets a usage error apart from a failed run, which exits with 1. The text goes
        // to standard error, so a reader of standard output sees no line at all.
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_EQ(r.err, QByteArray("usage: prefixprep runtimeRoot prefix cache log\n"));
        EXPECT_EQ(r.out, QByteArray());
    }
}

TEST_F(EndToEnd, RuntimeErrorsEndTheRunBeforeAnythingIsWritten)
{
    // Each case damages a complete, working runtime in one way. The expected lines are built once,
    // while the table is filled; they stay right because the loop creates every runtime again in
    // the same root folder.
    const struct Case {
        const char* what;
        // Called after the runtime has been created anew. The lambdas capture by reference, so
        // they work on the current rt and not on the one that existed when the table was built.
        std::function<void()> arrange;
        QString line;
        // The macOS version the tool is told to assume; empty leaves the variable unset. With
        // 13.5.1 a runtime asking for 14.0 is refused. With the variable unset the tool reports
        // 15.0, so it takes a requirement of 15.0.1 to fail.
        QByteArray env = {};
    } cases[] = {
        {"no runtime.json", [&] { QFile::remove(rt.root + QStringLiteral("/runtime.json")); },
         QStringLiteral("ERROR Could not open %1/runtime.json: No such file or directory\n").arg(rt.root)},
        {"malformed JSON", [&] { rt.writeManifestText("{\"schemaVersion\": 2,"); },
         QStringLiteral("ERROR The data in runtime.json is not valid JSON: unterminated object at offset 20.\n")},
        {"wrong type", [&] { edit(QStringLiteral("wine"), 7); },
         QStringLiteral("ERROR The data in runtime.json is not valid: key \"wine\" must be a string.\n")},
        {"unknown architecture", [&] { edit(QStringLiteral("architecture"), QStringLiteral("ppc")); },
         QStringLiteral("ERROR The data in runtime.json is not valid: key \"architecture\" names an unknown architecture \"ppc\".\n")},
        {"schema version 1", [&] { edit(QStringLiteral("schemaVersion"), 1); },
         appError(QStringLiteral("This build requires a %1 macOS runtime (manifest version 2).").arg(kRaw))},
        {"other architecture", [&] { edit(QStringLiteral("architecture"), kRaw == QLatin1String("arm64") ? QStringLiteral("x86_64") : QStringLiteral("arm64")); },
         appError(QStringLiteral("This build requires a %1 macOS runtime (manifest version 2).").arg(kRaw))},
        {"no dock protocol", [&] { edit(QStringLiteral("dockProtocolVersion"), QJsonValue::Undefined); },
         appError(QStringLiteral("The selected Wine runtime is incompatible with this launcher. Use the automatic runtime in Settings."))},
        {"dock protocol 4", [&] { edit(QStringLiteral("dockProtocolVersion"), 4); },
         appError(QStringLiteral("The selected Wine runtime is incompatible with this launcher. Use the automatic runtime in Settings."))},
        {"dock protocol 6", [&] { edit(QStringLiteral("dockProtocolVersion"), 6); },
         appError(QStringLiteral("The selected Wine runtime is incompatible with this launcher. Use the automatic runtime in Settings."))},
        {"runtime too new for this machine", [&] { edit(QStringLiteral("minimumMacOSVersion"), QStringLiteral("14.0")); },
         appError(QStringLiteral("The selected runtime requires macOS 14.0 or later. This Mac runs macOS Version 13.5.1 (%1).").arg(kernel())),
         "13.5.1"},
        {"stand-in version is 15.0", [&] { edit(QStringLiteral("minimumMacOSVersion"), QStringLiteral("15.0.1")); },
         appError(QStringLiteral("The selected runtime requires macOS 15.0.1 or later. This Mac runs macOS Version 15.0 (%1).").arg(kernel()))},
        {"quoting of the message", [&] { edit(QStringLiteral("minimumMacOSVersion"), QStringLiteral("1\"3\\.0\t\n\x01'")); },
         QStringLiteral("ERROR ApplicationError(message: \"Invalid runtime minimumMacOSVersion: 1\\\"3\\\\.0\\t\\n\\u{01}\\'. "
                        "Use major.minor or major.minor.patch.\")\n")},
        {"absolute path", [&] { edit(QStringLiteral("wineserver"), QStringLiteral("/usr/bin/true")); },
         appError(QStringLiteral("Runtime manifest paths must stay inside the runtime directory."))},
        {"climbing out", [&] { edit(QStringLiteral("wine"), QStringLiteral("bin/../../rt/../outside/wine")); },
         appError(QStringLiteral("Runtime manifest paths must stay inside the runtime directory."))},
        {"the runtime folder itself", [&] { edit(QStringLiteral("macDriver"), QStringLiteral(".")); },
         appError(QStringLiteral("Runtime manifest paths must stay inside the runtime directory."))},
        {"a link leading outside", [&] {
             // The manifest still names a path inside the runtime; only following the link shows
             // that it leaves the folder. The old file has to go first, because QFile::link does
             // not replace an existing one.
             QFile::remove(rt.wineloader);
             QFile::link(QStringLiteral("/usr/bin/true"), rt.wineloader);
         },
         appError(QStringLiteral("Runtime manifest paths must stay inside the runtime directory."))},
        {"a dangling link leading outside", [&] {
             // Here the target does not exist, so a check that relies on a canonical path would
             // get an empty string from Qt. The link still has to be recognised as leading
             // outside, not reported as a missing file.
             QFile::remove(rt.wineloader);
             QFile::link(QStringLiteral("../../outside/wineloader"), rt.wineloader);
         },
         appError(QStringLiteral("Runtime manifest paths must stay inside the runtime directory."))},
        {"only DXVK", [&] { edit(QStringLiteral("vulkanLibrary"), QJsonValue::Undefined); },
         appError(QStringLiteral("The Metal runtime needs both DXVK and MoltenVK."))},
        {"only MoltenVK", [&] { edit(QStringLiteral("direct3D9"), QJsonValue::Undefined); },
         appError(QStringLiteral("The Metal runtime needs both DXVK and MoltenVK."))},
        {"DXVK of the other processor", [&] { kit::writeFile(rt.root + QStringLiteral("/lib/dxvk/d3d9.dll"), kit::peImage(kit::nativePeMachine() == 0x8664 ? 0xAA64 : 0x8664)); },
         appError(QStringLiteral("The Metal runtime must contain native %1 graphics libraries.").arg(kRaw))},
        {"MoltenVK not a native library", [&] { kit::writeFile(rt.root + QStringLiteral("/lib/libMoltenVK.so"), kit::peImage(kit::nativePeMachine())); },
         appError(QStringLiteral("The Metal runtime must contain native %1 graphics libraries.").arg(kRaw))},
        {"no 7zz beside wine", [&] { QFile::remove(rt.bin + QStringLiteral("/7zz")); },
         appError(QStringLiteral("Runtime executable is missing or not executable: 7zz"))},
        {"wine not executable", [&] { QFile(rt.wine).setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner); },
         appError(QStringLiteral("Runtime executable is missing or not executable: wine"))},
        {"wine missing", [&] { QFile::remove(rt.wine); },
         appError(QStringLiteral("Runtime executable is missing or not executable: wine"))},
        {"wine a script", [&] { kit::writeFile(rt.wine, "#!/bin/sh\nexit 0\n", true); },
         appError(QStringLiteral("wine must contain %1 macOS code.").arg(kRaw))},
        {"Mac driver a PE file", [&] { kit::writeFile(rt.root + QStringLiteral("/lib/wine/unix/winemac.drv.so"), kit::peImage(kit::nativePeMachine())); },
         appError(QStringLiteral("winemac.drv.so must contain %1 macOS code.").arg(kRaw))},
        {"Mac driver missing", [&] { QFile::remove(rt.root + QStringLiteral("/lib/wine/unix/winemac.drv.so")); },
         QStringLiteral("ERROR Could not read %1/lib/wine/unix/winemac.drv.so: No such file or directory\n").arg(QFileInfo(rt.root).canonicalFilePath())},
        {"Windows library of the other processor", [&] { kit::writeFile(rt.root + QStringLiteral("/lib/wine/windows/ntdll.dll"), kit::peImage(kit::nativePeMachine() == 0x8664 ? 0xAA64 : 0x8664)); },
         appError(QStringLiteral("ntdll.dll must be a %1 Windows binary.").arg(kRaw))},
        {"Windows library not a PE file", [&] { kit::writeFile(rt.root + QStringLiteral("/lib/wine/windows/ntdll.dll"), "MZ"); },
         appError(QStringLiteral("ntdll.dll must be a %1 Windows binary.").arg(kRaw))},
    };
    for (const auto& c : cases) {
        // Keeps the path apart from rt, which is replaced two lines further down.
        const QString root = rt.root;
        // Clears away the damage of the previous case, including links and changed permissions, so
        // that cases do not depend on their order.
        QDir(root).removeRecursively();
        // The graphics files are needed by the DXVK and MoltenVK cases, which remove or spoil one
        // half of a complete pair.
        rt = kit::FakeRuntime::create(root, {.graphics = true});
        // The override of one case must not reach the next: the case with 13.5.1 is followed
        // directly by the one that expects 15.0.
        env.remove(QStringLiteral("CORVELLE_MACOS_VERSION"));
        if (!c.env.isEmpty())
            env.insert(QStringLiteral("CORVELLE_MACOS_VERSION"), QString::fromLatin1(c.env));
        c.arrange();
        const auto r = run();
        // Compares the whole output, so a PROGRESS line before the error would fail the case as
        // well.
        EXPECT_EQ(QString::fromUtf8(r.out), c.line) << c.what;
        EXPECT_EQ(r.exitCode, 1) << c.what;
        // The log is among the things that must not exist, so the runtime has to be checked before
        // the session log is opened.
        expectNothingDone(c.what);
    }
}

TEST_F(EndToEnd, InvalidMinimumVersionsRepeatTheText)
{
    // Covers too few and too many parts, empty parts, a sign, a major version of zero, a letter,
    // an empty text, a number too large for an integer, and full-width digits, which Unicode
    // counts as digits but the tool must not accept.
    for (const char* version : {"13", "13.0.1.2", "13.", "13..1", "+13.0", "0.1", "13.a", "", "99999999999999999999.0", "１３.0"}) {
        edit(QStringLiteral("minimumMacOSVersion"), QString::fromUtf8(version));
        const auto r = run();
        EXPECT_EQ(QString::fromUtf8(r.out),
                  appError(QStringLiteral("Invalid runtime minimumMacOSVersion: %1. Use major.minor or major.minor.patch.").arg(QString::fromUtf8(version))))
            << version;
        EXPECT_EQ(r.exitCode, 1);
    }
    // The accepted counterparts: two or three parts, and zeros after the first part, as in 1.0.0.
    // A minimum of 15.0 also covers equality, since that is the version reported in the runtime
    // error cases when no override is set.
    for (const char* version : {"13.0", "1.0.0", "13.4.1", "15.0"}) {
        edit(QStringLiteral("minimumMacOSVersion"), QString::fromUtf8(version));
        // With a prepared prefix a valid version leads straight to DONE. Otherwise the run would
        // go on to fetch the framework, and the result would no longer depend on the version
        // alone.
        seedFramework(kBuiltInDigest);
        EXPECT_EQ(run().out, QByteArray("DONE\n")) << version;
    }
}

TEST_F(EndToEnd, PreparedPrefixRunsTheRepeatableStepsAndSaysDone)
{
    // The marker has to carry the digest built into the real binary, because run() without true
    // starts that binary and not the test build.
    seedFramework(kBuiltInDigest);
    const auto r = run();
    EXPECT_EQ(r.out, QByteArray("DONE\n"));
    EXPECT_EQ(r.exitCode, 0);
    // The bootstrap registry went through Wine's own reg import, then the
    // server wait; the staging file is gone.
    const auto calls = rt.calls();
    // Stops the test here if the number differs, since the lines below index into the list.
    ASSERT_EQ(calls.size(), 2);
    EXPECT_EQ(calls[0].program, QStringLiteral("wine"));
    EXPECT_EQ(calls[0].args.mid(0, 2), (QStringList{QStringLiteral("reg"), QStringLiteral("import")}));
    // The third argument is the staging file, whose name varies after this beginning. value(2)
    // yields an empty string if the argument is missing, so the check fails instead of reading
    // past the list.
    EXPECT_TRUE(QFileInfo(calls[0].args.value(2)).fileName().startsWith(QStringLiteral(".mtgo-bootstrap-")));
    // In Wine's syntax a name list with nothing after the equals sign disables those libraries.
    // Without mscoree and mshtml, Wine does not offer to install Mono and Gecko while it sets up
    // the prefix.
    EXPECT_EQ(calls[0].env.value(QStringLiteral("WINEDLLOVERRIDES")), QStringLiteral("mscoree,mshtml,winemenubuilder.exe="));
    EXPECT_EQ(calls[0].env.value(QStringLiteral("WINEPREFIX")), prefix);
    EXPECT_EQ(calls[1].program, QStringLiteral("wineserver"));
    // With -w wineserver returns once the running server has ended, and the server saves the
    // registry when it ends.
    EXPECT_EQ(calls[1].args, QStringList{QStringLiteral("-w")});
    // d3d9=n tells Wine to load the native library, which is the DXVK file in system32, and not
    // its own. The import before this ran without that override.
    EXPECT_EQ(calls[1].env.value(QStringLiteral("WINEDLLOVERRIDES")), QStringLiteral("winemenubuilder.exe=;d3d9=n"));
    EXPECT_EQ(calls[1].env.value(QStringLiteral("WINEDEBUG")), QStringLiteral("-all"));
    const auto registry = kit::fakeRegistry(prefix);
    EXPECT_EQ(registry.value(QStringLiteral("HKEY_CURRENT_USER\\Software\\Microsoft\\Avalon.Graphics\\DisableHWAcceleration")),
              QStringLiteral("dword:00000001"));
    // Strings keep the quotes of the .reg format, hence the quotes inside the expected value; the
    // dword above has none.
    EXPECT_EQ(registry.value(QStringLiteral("HKEY_CURRENT_USER\\Software\\Wine\\AppDefaults\\MTGO.exe\\Mac Driver\\MainWindowTitle")),
              QStringLiteral("\"Magic: The Gathering Online\""));
    EXPECT_FALSE(entries(prefix).join(QLatin1Char(' ')).contains(QStringLiteral(".mtgo-bootstrap-")));
    // DXVK in place, machine.config mapped, the desktop a real folder.
    EXPECT_EQ(kit::readFile(prefix + QStringLiteral("/drive_c/windows/system32/d3d9.dll")), kit::readFile(rt.root + QStringLiteral("/lib/dxvk/d3d9.dll")));
    // seedFramework wrote a configuration with an empty root element, so this text can only have
    // been added by the run.
    EXPECT_TRUE(kit::readFile(prefix + QStringLiteral("/drive_c/windows/Microsoft.NET/") + frameworkFolder()
                              + QStringLiteral("/v4.0.30319/Config/machine.config")).contains("MTGOSHA256"));
    EXPECT_TRUE(QFileInfo(prefix + QStringLiteral("/drive_c/users/") + qEnvironmentVariable("USER", QStringLiteral("root")) + QStringLiteral("/Desktop")).isDir());
    EXPECT_TRUE(QFileInfo(cache).isDir());
    struct stat st;
    // Must succeed before st is read, as the structure is not initialised.
    ASSERT_EQ(::stat(QFile::encodeName(log).constData(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: the log may be read and
    // written by its owner and by nobody else.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(EndToEnd, FailuresOnAPreparedPrefix)
{
    // The three blocks share one prefix and build on each other in this order. Only the first one
    // seeds it; the later ones rely on the markers still being there after a failed run.
    const QString config = prefix + QStringLiteral("/drive_c/windows/Microsoft.NET/") + frameworkFolder() + QStringLiteral("/v4.0.30319/Config/machine.config");
    {
        SCOPED_TRACE("reg import fails");
        seedFramework(kBuiltInDigest);
        // The rule lists two arguments although the real call has a third, the staging file with
        // its varying name.
        rt.setScript(QJsonObject{{QStringLiteral("rules"), QJsonArray{QJsonObject{
            {QStringLiteral("args"), QJsonArray{QStringLiteral("reg"), QStringLiteral("import")}},
            {QStringLiteral("stderr"), QStringLiteral("reg: scripted import failure\n")},
            {QStringLiteral("exit"), 3}}}}});
        const auto r = run();
        // Wine's status 3 appears in the message only; the tool itself still exits with 1.
        EXPECT_EQ(QString::fromUtf8(r.out), appError(QStringLiteral("wine exited with status 3. See the session log.")));
        EXPECT_EQ(r.exitCode, 1);
        // What the Wine program writes to standard error belongs in the session log, the place the
        // message points to.
        EXPECT_TRUE(kit::readFile(log).contains("reg: scripted import failure\n"));
        // The staging file has to be removed on the failing path too, or each failed attempt would
        // leave one more in the prefix.
        EXPECT_FALSE(entries(prefix).join(QLatin1Char(' ')).contains(QStringLiteral(".mtgo-bootstrap-")));
        // Takes the rule away again. Otherwise the next block would fail at the import and never
        // reach machine.config.
        rt.setScript({});
    }
    {
        SCOPED_TRACE("machine.config with another root");
        // XML names are case-sensitive, so this root differs from the expected "configuration" by
        // its capital letter alone.
        kit::writeFile(config, "<Configuration/>");
        const auto r = run();
        EXPECT_EQ(QString::fromUtf8(r.out), appError(QStringLiteral("The .NET Framework configuration is invalid.")));
        // A file the tool does not understand is left as it was, not overwritten or repaired.
        EXPECT_EQ(kit::readFile(config), QByteArray("<Configuration/>"));
    }
    {
        SCOPED_TRACE("log folder missing");
        // machine.config is still the invalid one from the block above, so getting the log error
        // here shows that the log is opened before the configuration is looked at.
        const auto r = run({rt.root, prefix, cache, dir.filePath(QStringLiteral("no/folder/session.log"))});
        EXPECT_EQ(QString::fromUtf8(r.out),
                  QStringLiteral("ERROR Could not open the session log %1: No such file or directory\n").arg(dir.filePath(QStringLiteral("no/folder/session.log"))));
        EXPECT_EQ(r.exitCode, 1);
    }
}

TEST_F(EndToEnd, DownloadFailuresLeaveNothingInTheCache)
{
    const QByteArray body(256 * 1024, 'n');
    // The digest of the unchanged body. The case with an extra "!" is served under the same
    // digest, so its transfer completes and only the comparison fails.
    const QString digest = common::Sha256::of(body);
    const struct {
        const char* what;
        kit::Response response;
        QString digest;
        QString line;
    } cases[] = {
        {"status 404", {.status = 404, .body = "missing"}, digest, appError(QStringLiteral("Download failed: NDP481-x86-x64-AllOS-ENU.exe"))},
        {"changed file", {.body = body + "!"}, digest, appError(QStringLiteral("SHA-256 mismatch for NDP481-x86-x64-AllOS-ENU.exe."))},
        {"stalled server", {.body = body, .stallAfter = 1000}, digest,
         QStringLiteral("ERROR The transfer of NDP481-x86-x64-AllOS-ENU.exe stalled: nothing arrived for 0.5 seconds.\n")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Uses the default idle time-out of 500 ms, which is where the "0.5 seconds" in the stall
        // message comes from.
        useServer(c.digest);
        server.route(kPackagePath.toUtf8(), c.response);
        const auto r = run(true);
        // Skipping empty parts drops the piece after the final newline, so last() is the error
        // line.
        const QStringList lines = QString::fromUtf8(r.out).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        // Two fixed PROGRESS lines and the error are the minimum. The indexing below depends on
        // it, and so does the length given to mid(), which must not become negative.
        ASSERT_GE(lines.size(), 3);
        EXPECT_EQ(lines[0], QStringLiteral("PROGRESS preparing"));
        EXPECT_EQ(lines[1], QStringLiteral("PROGRESS downloading"));
        // Takes what lies between the first two lines and the last one. With five lines that is
        // lines[2] and lines[3]; with three lines the length is 0 and nothing is checked, as no
        // transfer line is required.
        for (const QString& line : lines.mid(2, lines.size() - 3))
            EXPECT_TRUE(line.startsWith(QStringLiteral("PROGRESS transferring("))) << line.toStdString();
        // The split removed the newline, while c.line still has it.
        EXPECT_EQ(lines.last() + QLatin1Char('\n'), c.line);
        EXPECT_EQ(r.exitCode, 1);
        // Nothing from Qt on standard error (a refused reply is not aborted
        // after it has failed).
        EXPECT_EQ(r.err, QByteArray());
        // The cache folder itself may exist, but neither a partial download nor a file with the
        // wrong digest may stay in it.
        EXPECT_TRUE(entries(cache).isEmpty()) << entries(cache).join(QLatin1Char(' ')).toStdString();
        // Without this marker a later run cannot take the half-prepared prefix for a finished one.
        EXPECT_FALSE(QFileInfo::exists(prefix + QStringLiteral("/.mtgo-framework.sha256")));
        // The old server was stopped before the payload: -k, then -w.
        const auto calls = rt.calls();
        // calls[0] is left unchecked; what matters is the pair that follows it.
        ASSERT_GE(calls.size(), 3);
        EXPECT_EQ(calls[1].args, QStringList{QStringLiteral("-k")});
        EXPECT_EQ(calls[2].args, QStringList{QStringLiteral("-w")});
        // The record would otherwise grow from case to case, and the indexes above would point at
        // the calls of an earlier run.
        QFile::remove(rt.recordPath());
    }
}

// Standard output is the reader's descriptor, which may be non-blocking: a
// line that meets a full pipe is written once there is room, never lost.
TEST_F(EndToEnd, ALineArrivesWholeOnANonBlockingPipeThatDrainsSlowly)
{
    int fds[2];
    // Close-on-exec keeps the child from inheriting the two descriptors as they are. A stray copy
    // of the write end would hold the pipe open, and a stray read end would hide that the reader
    // is gone.
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
    // The flag belongs to the open file description, not to the descriptor, so the child's
    // standard output shares it. The read end used by this test stays blocking.
    ASSERT_EQ(::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK), 0);
    // The pipe is full before the tool starts, and its one line (the error
    // about a runtime folder with a very long name) is many pipes long.
    QByteArray filled;
    // Writes blocks of 512 bytes until one is refused. A pipe of 4096 bytes takes eight of them.
    // The bytes are kept in filled so that they can be told apart from the tool's own output
    // later.
    for (char chunk[512] = {}; ::write(fds[1], chunk, sizeof chunk) > 0;)
        filled.append(chunk, sizeof chunk);
    // Shows that the loop ended because the pipe is full and not because of another error. The
    // refused write is the last call before this, so errno is still its own.
    ASSERT_EQ(errno, EAGAIN);
    // A file name may have 255 bytes on common Linux file systems, so opening a path with this one
    // fails. The line repeats the name and is therefore over 100000 bytes long, more than 24 times
    // the pipe's 4096. It still fits Linux's usual limit of 128 KiB for one argument.
    const QString root = dir.filePath(QString(100000, QLatin1Char('r')));
    platform::SpawnOptions options;
    // Started directly and not through run(), because standard output has to be the prepared pipe.
    options.program = kit::buildDir() + QStringLiteral("/prefixprep");
    options.arguments = {root, prefix, cache, log};
    options.stdoutFd = fds[1];
    platform::Environment environment;
    // Copies the fixture's variables into the map type that SpawnOptions takes.
    for (const QString& name : env.keys())
        environment[name] = env.value(name);
    options.environment = std::move(environment);
    const auto child = platform::ChildProcess::start(options);
    ::close(fds[1]);
    ASSERT_TRUE(child->started());
    // Nothing is read until the tool has met the full pipe: it waits for
    // room, or it has ended (the line lost).
    ASSERT_TRUE(kit::waitUntil([&] { return !child->isRunning() || kit::waitsToWrite(child->pid(), 1); }, 60000));
    QByteArray out;
    char piece[64];
    // A read of 0 means that no write end is open any more; the test closed its own right after
    // the start, so this happens when the tool ends. Errors are simply tried again. Pieces of 64
    // bytes empty the pipe slowly, so the tool has to wait for room many times.
    for (ssize_t n; (n = ::read(fds[0], piece, sizeof piece)) != 0;)
        if (n > 0)
            out.append(piece, n);
    ::close(fds[0]);
    // Has to come after the reading: the tool cannot end while its line is still waiting for room,
    // so waiting first would block both sides.
    EXPECT_EQ(child->waitBlocking(), 1);
    // The filling comes out first and unchanged, and the error line follows it without a gap, a
    // repetition or a missing part.
    EXPECT_EQ(out.left(filled.size()), filled);
    EXPECT_EQ(out.mid(filled.size()), QStringLiteral("ERROR Could not open %1/runtime.json: File name too long\n").arg(root).toUtf8());
}

// The digests of the shim libraries are build settings; a build without them
// could fetch the libraries but never accept them, so it refuses to prepare
// a prefix before anything is fetched or changed. A prepared prefix needs
// none of it.
TEST_F(EndToEnd, ABuildWithoutTheShimDigestsRefusesBeforeAnything)
{
    const bool arm64 = kRaw == QLatin1String("arm64");
    // Tests the first character of the setting, which is the terminator when the setting is empty.
    // With a digest built in, the refusal cannot be provoked, so the test is skipped.
    if (*(arm64 ? prefixprep::build::arm64MscoreeSha256 : prefixprep::build::x64MscoreeSha256))
        GTEST_SKIP() << "this build has the shim digests";
    const auto r = run();
    // The quotes are written already escaped, as the tool prints them inside the quoted message.
    EXPECT_EQ(QString::fromUtf8(r.out), appError(QStringLiteral("This build cannot verify mscoree.dll: the build setting PREFIXPREP_%1_MSCOREE_SHA256 is empty. "
                                                                    "See \\\"What a default build installs\\\" in the README.")
                                                     .arg(arm64 ? QStringLiteral("ARM64") : QStringLiteral("X64"))));
    EXPECT_EQ(r.exitCode, 1);
    expectNothingDone("no digests");

    // The same binary now succeeds, so the digests are asked for only when the framework still has
    // to be installed.
    seedFramework(kBuiltInDigest);
    EXPECT_EQ(run().out, QByteArray("DONE\n"));
}

TEST_F(EndToEnd, AShimWithoutADigestIsRefusedBeforeAnyRequest)
{
    // The package has a digest and the shims have an empty one. The catalogue is accepted, so the
    // run ends with an ERROR line and status 1, unlike the unusable catalogues of the next test,
    // which give status 3.
    useServer(kBuiltInDigest, 500, QString());
    const auto r = run(true);
    EXPECT_EQ(QString::fromUtf8(r.out), appError(QStringLiteral("This build cannot verify mscoree.dll: it has no SHA-256 for it.")));
    EXPECT_EQ(r.exitCode, 1);
    // Not even the package is fetched, although its own digest is known: the shims are checked
    // before the first request.
    EXPECT_TRUE(server.requests().isEmpty());
    expectNothingDone("empty digest");
}

// The test build never falls back to the real download addresses: a
// catalogue it cannot take whole stops it before it does anything.
TEST_F(EndToEnd, TheTestBuildStopsOnACatalogueItCannotTake)
{
    // A valid package and a valid shim. Each case below uses them with one thing wrong, so the
    // message can only be about that one thing.
    const QJsonObject package{{QStringLiteral("url"), server.url(kPackagePath)}, {QStringLiteral("sha256"), kBuiltInDigest}};
    const QJsonObject shim{{QStringLiteral("name"), QStringLiteral("mscoree.dll")}, {QStringLiteral("url"), server.url(QStringLiteral("/m"))},
                           {QStringLiteral("sha256"), kBuiltInDigest}};
    // Both helpers take the object by value and return the changed copy, so package and shim stay
    // valid for the other cases.
    auto without = [](QJsonObject o, const char* key) {
        o.remove(QString::fromLatin1(key));
        return o;
    };
    auto with = [](QJsonObject o, const char* key, const QJsonValue& value) {
        o.insert(QString::fromLatin1(key), value);
        return o;
    };
    const struct {
        const char* what;
        QByteArray text;
        const char* error;  // part of the message
    } cases[] = {
        {"not JSON", "{\"package\": ", "is not valid JSON"},
        {"a list", "[]", "is not a JSON object"},
        {"no package", QJsonDocument(QJsonObject{{kRaw, QJsonArray{shim}}}).toJson(), "needs the object \"package\""},
        {"package without an address", QJsonDocument(QJsonObject{{QStringLiteral("package"), without(package, "url")}}).toJson(),
         "\"package\" needs the string \"url\""},
        {"package address not an address", QJsonDocument(QJsonObject{{QStringLiteral("package"), with(package, "url", QStringLiteral("::"))}}).toJson(),
         "\"package\" has no valid \"url\""},
        {"package digest a number", QJsonDocument(QJsonObject{{QStringLiteral("package"), with(package, "sha256", 7)}}).toJson(),
         "\"package\" needs the string \"sha256\""},
        {"shim without a digest", QJsonDocument(QJsonObject{{QStringLiteral("package"), package}, {kRaw, QJsonArray{without(shim, "sha256")}}}).toJson(),
         "needs the string \"sha256\""},
        {"shims not a list", QJsonDocument(QJsonObject{{QStringLiteral("package"), package}, {kRaw, shim}}).toJson(), "must be a list"},
        {"a misspelt key", QJsonDocument(QJsonObject{{QStringLiteral("package"), package}, {QStringLiteral("x64"), QJsonArray{shim}}}).toJson(),
         "unknown key \"x64\""},
        {"time-out as text", QJsonDocument(QJsonObject{{QStringLiteral("package"), package}, {QStringLiteral("idleTimeoutMs"), QStringLiteral("500")}}).toJson(),
         "\"idleTimeoutMs\" must be a positive integer"},
    };
    for (const auto& c : cases) {
        // Raw text, because the first cases are no JSON object at all.
        writeCatalogueText(c.text);
        const auto r = run(true);
        // Status 3 is kept for an unusable catalogue, apart from 1 for a failed run and 2 for
        // wrong usage. The message goes to standard error, and standard output stays empty.
        EXPECT_EQ(r.exitCode, 3) << c.what;
        EXPECT_TRUE(r.out.isEmpty()) << c.what;
        EXPECT_TRUE(r.err.contains(c.error)) << c.what << ": " << r.err.toStdString();
        expectNothingDone(c.what);
    }
    // The variable is set but its file does not exist; after that the variable is missing
    // altogether. Both have to stop the tool as firmly as a broken catalogue does.
    env.insert(QStringLiteral("PREFIXPREP_TEST_CATALOGUE"), dir.filePath(QStringLiteral("missing.json")));
    EXPECT_EQ(run(true).exitCode, 3);
    env.remove(QStringLiteral("PREFIXPREP_TEST_CATALOGUE"));
    const auto unset = run(true);
    EXPECT_EQ(unset.exitCode, 3);
    EXPECT_EQ(unset.err, QByteArray("PREFIXPREP_TEST_CATALOGUE does not name the test catalogue\n"));
    expectNothingDone("no catalogue");
    // Checked once at the end, for the runs of the whole test together.
    EXPECT_TRUE(server.requests().isEmpty());
}

TEST_F(EndToEnd, ATransferLineReachesTheReaderWhileTheDownloadStalls)
{
    // 1 << 20 is 1048576, the total in the transfer line expected below.
    const QByteArray body(1 << 20, 's');
    // The server sends a part and then nothing; the idle time-out is far
    // beyond the test, so the download is still stalled when the line is read.
    server.route(kPackagePath.toUtf8(), {.body = body, .stallAfter = 300000});
    // 600000 ms is ten minutes, while the loop below gives up after one.
    useServer(common::Sha256::of(body), 600000);
    // run() hands back its result with an exit status, so it is of no use for a tool that has to
    // be observed while it is still running.
    QProcess tool;
    tool.setProcessEnvironment(env);
    tool.setWorkingDirectory(dir.path());
    tool.start(kit::buildDir() + QStringLiteral("/tests/prefixprep/prefixprep_testbuild"), {rt.root, prefix, cache, log});
    ASSERT_TRUE(tool.waitForStarted());
    // The exact count matters: 300000 is everything the server sends, so the line for the last
    // bytes received must not be held back until more data arrives.
    const QByteArray expected = QByteArrayLiteral("PROGRESS transferring(300000, 1048576)\n");
    QByteArray out;
    QElapsedTimer waited;
    waited.start();
    // Output is collected because a line may arrive in several pieces. The loop ends when the line
    // is there, when the tool has ended or after a minute; a single wait of one second without
    // data does not end it.
    while (!out.contains(expected) && tool.state() == QProcess::Running && waited.elapsed() < 60000) {
        tool.waitForReadyRead(1000);
        out += tool.readAllStandardOutput();
    }
    EXPECT_TRUE(out.contains(expected)) << out.constData();
    // Still running means the line was written during the stall and not flushed when the tool
    // ended.
    EXPECT_EQ(tool.state(), QProcess::Running);
    EXPECT_EQ(server.count(kPackagePath.toUtf8()), 1);
    // The tool would otherwise sit in the stalled download until its ten minutes are over. It is
    // ended and waited for before the server is stopped.
    tool.kill();
    tool.waitForFinished();
    server.stop();
}
