// The whole preparation, end to end: the test build of prefixprep on a fresh
// prefix with the fake runtime, the fixture package of the framework and the
// shim libraries served from a loopback server. The progress lines, the
// files in drive C, the registry as the fake Wine stored it, the markers,
// the cache, and every failure the payload can meet.
#include "tests/kit/Printers.h"
#include "tests/kit/FrameworkPackage.h"
#include "tests/prefixprep/ToolRun.h"
#include "prefixprep/WineRegistry.h"

#include <QDirIterator>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QStandardPaths>

#include <functional>
#include <memory>

namespace {

using namespace tooltest;
using kit::FrameworkPackage;

// The fixture package, built once for the whole program (and variants on
// demand).
const FrameworkPackage& package(const QString& variant = QString(), const FrameworkPackage::Options& options = {})
{
    // Both statics live until the program ends, and the folder is deleted with them. The tests
    // read installer, shim and source files of a package long after build() has returned, so the
    // folder must not go out of scope earlier.
    static QTemporaryDir folder;
    static QMap<QString, FrameworkPackage> built;
    // The name alone decides whether a package is built: options count in the first call for a
    // name and are ignored in later ones. A new set of options therefore needs a new name, or the
    // caller gets the package built from the old set.
    if (!built.contains(variant))
        built.insert(variant, FrameworkPackage::build(folder.filePath(variant.isEmpty() ? QStringLiteral("standard") : variant), options));
    // The reference points into the map, and FrameworkRun::current keeps its address. Inserting
    // further variants does not move the entries of a QMap, so the address stays valid when
    // another package is built later.
    return built[variant];
}

// Output lines with each run of "transferring" reports checked and folded
// into its last report: the counts rise and end at the total.
QStringList folded(const QByteArray& out)
{
    // The number of reports in a transfer is not fixed, so an expected list can only name the last
    // one. The reports (0, 90), (40, 90) and (90, 90) come out as the single line "PROGRESS
    // transferring(90, 90)".
    QStringList lines;
    // -1 means that the line before was not a report. The first report of a run then passes the
    // check below even with a count of 0, and no line is removed for it.
    qint64 last = -1;
    for (const QString& line : QString::fromUtf8(out).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        static const QString head = QStringLiteral("PROGRESS transferring(");
        if (!line.startsWith(head)) {
            lines << line;
            last = -1;
            continue;
        }
        // "40, 90)" loses its bracket and splits into "40" and "90". The total is not looked at
        // here: that the last report reaches it shows when the caller compares the line with
        // transferred().
        const QStringList numbers = line.mid(head.size()).chopped(1).split(QStringLiteral(", "));
        const qint64 written = numbers.value(0).toLongLong();
        EXPECT_GE(written, last) << line.toStdString();
        // The last entry is then an earlier report of the same run, since a different line would
        // have reset the count. Two transfers with "PROGRESS downloading" between them keep one
        // report each.
        if (last >= 0)
            lines.removeLast();
        lines << line;
        last = written;
    }
    return lines;
}

// The hex form of a text in UTF-16LE followed by NUL characters.
QString utf16Hex(const QString& text, int nuls)
{
    // An expandable string, hex(2), ends in one NUL; a multi-string, hex(7), ends in two, one for
    // its last string and one for the list. "AB" with one NUL gives the bytes 41 00 42 00 00 00.
    return prefixprep::WineRegistry::Value::hex(prefixprep::WineRegistry::utf16(text) + QByteArray(2 * nuls, '\0'));
}

// The one line folded() leaves of a transfer that ran to its end: a size of 5000 gives "PROGRESS
// transferring(5000, 5000)".
QString transferred(qint64 size)
{
    return QStringLiteral("PROGRESS transferring(%1, %1)").arg(size);
}

// Fixture that ties a run of the tool to one package. use() serves the package and points the tool
// at a catalogue for it; the functions that build expected progress read the same package through
// current, so a test must call use() before it asks them for lines.
class FrameworkRun : public ToolRun {
protected:
    void SetUp() override
    {
        // The base class goes first, because use() works with the server, the folder and the
        // environment inherited from it.
        ToolRun::SetUp();
        use(package());
    }

    // May be called again within a test: the catalogue is rewritten under the same path and
    // current moves to the new package. Routes that a test replaces by hand must be set after this
    // call, since serve() registers the package's own.
    void use(const FrameworkPackage& p)
    {
        // Only the address is kept, so p must outlive the test. Packages from package() do; a
        // temporary would leave current dangling.
        current = &p;
        p.serve(server);
        // A package of the other processor still comes with this one's
        // shim libraries (the tool wants their digests before it starts).
        QJsonObject catalogue = p.catalogue(server);
        // The entry is borrowed from the standard package, and only when the package has none of
        // its own. Its addresses are made for the same server, as catalogue() takes that as its
        // argument.
        if (!catalogue.contains(kRaw))
            catalogue.insert(kRaw, package().catalogue(server).value(kRaw));
        const QString path = dir.filePath(QStringLiteral("catalogue.json"));
        kit::writeFile(path, QJsonDocument(catalogue).toJson());
        env.insert(QStringLiteral("PREFIXPREP_TEST_CATALOGUE"), path);
    }

    kit::RunResult runTool() { return run(true); }

    // The progress of a payload installation, from "unpacking" to
    // "installed"; transfers only where the files are not cached.
    QStringList payloadLines(int manifests, bool cached) const
    {
        QStringList lines{QStringLiteral("PROGRESS unpacking"), QStringLiteral("PROGRESS installing")};
        // The count starts at 0 and includes the total, so 4 manifests give five lines, from
        // components(0, 4) to components(4, 4).
        for (int i = 0; i <= manifests; ++i)
            lines << QStringLiteral("PROGRESS components(%1, %2)").arg(i).arg(manifests);
        // "downloading" is announced for a cached library too; the cache only removes the transfer
        // line after it. The order is that of current->shims, which the tool has to follow.
        for (const auto& shim : current->shims) {
            lines << QStringLiteral("PROGRESS downloading");
            if (!cached)
                lines << transferred(shim.size);
        }
        lines << QStringLiteral("PROGRESS configuring") << QStringLiteral("PROGRESS installed");
        return lines;
    }
    // The two cache flags are separate because installer and shim libraries are cached as separate
    // files. nativeImages is false where the compilation is skipped, or where the caller adds its
    // differing lines itself. The 4 and the two assembly names fit the standard package, so this
    // list is not for other variants.
    QStringList fullRunLines(bool installerCached, bool shimsCached, bool nativeImages = true) const
    {
        QStringList lines{QStringLiteral("PROGRESS preparing"), QStringLiteral("PROGRESS downloading")};
        if (!installerCached)
            lines << transferred(current->installerSize);
        lines += payloadLines(4, shimsCached);
        if (nativeImages)
            lines << QStringLiteral("PROGRESS optimizing") << QStringLiteral("PROGRESS assembly(\"System.Xaml\")")
                  << QStringLiteral("PROGRESS assembly(\"PresentationFramework\")") << QStringLiteral("PROGRESS optimized");
        lines << QStringLiteral("DONE");
        return lines;
    }

    // What a failed run must leave: its last line, status 1, no marker, no
    // work folder.
    void expectFailure(const kit::RunResult& r, const QString& lastLine, const char* what)
    {
        // lastLine must carry its line end. The split drops the line ends, so one is added again
        // before comparing. With no output at all the index is -1, for which value() returns an
        // empty string, and the comparison fails instead of reading outside the list.
        const QStringList lines = QString::fromUtf8(r.out).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        EXPECT_EQ(lines.value(lines.size() - 1) + QLatin1Char('\n'), lastLine) << what;
        EXPECT_EQ(r.exitCode, 1) << what;
        // This holds only if the prefix had no markers before the run, so callers clear the prefix
        // first. A marker after a failure would make the next run take the framework for
        // installed.
        EXPECT_FALSE(QFileInfo::exists(frameworkMarker())) << what;
        EXPECT_FALSE(QFileInfo::exists(nativeImagesMarker())) << what;
        // Just the names beginning with "framework-" count as work folders. The installer and shim
        // libraries may stay in the cache after a failure.
        for (const QString& name : entries(cache))
            EXPECT_FALSE(name.startsWith(QStringLiteral("framework-"))) << what << ": " << name.toStdString();
    }

    // Not owned. Null until SetUp() has called use().
    const FrameworkPackage* current = nullptr;
};

} // namespace

// The steps build on each other: the first run fills prefix, cache, registry and call record, the
// checks in the middle read them, and the second run needs the prefix just as the first one left
// it.
TEST_F(FrameworkRun, FreshPrefixGetsTheWholeFrameworkAndASecondRunOnlySaysDone)
{
    // Prefix and cache are both empty here, so the expected list has a transfer for the installer
    // and one for each shim library.
    const auto r = runTool();
    EXPECT_EQ(folded(r.out), fullRunLines(false, false)) << r.err.toStdString();
    EXPECT_EQ(r.exitCode, 0);
    // The marker holds the installer's digest, without a line end.
    EXPECT_EQ(kit::readFile(frameworkMarker()), current->installerSha256.toUtf8());
    // The same digest ties the native images to this installer. A later run compares it to decide
    // whether to compile again, independently of the framework's own marker.
    EXPECT_EQ(kit::readFile(nativeImagesMarker()), current->installerSha256.toUtf8());

    // Files of the applied manifests, in folders spelt as first created.
    const QString c = prefix + QStringLiteral("/drive_c/");
    const QString fw = QStringLiteral("windows/Microsoft.NET/Framework64/v4.0.30319/");
    const QString source = current->componentsSource + QLatin1Char('/');
    const struct {
        // Relative to drive C and spelt as the file must appear there. One source may serve
        // several targets: web.config also becomes web.config.default, and System.Xaml.dll goes to
        // the framework folder and to GAC_64.
        QString target;
        QString from;  // relative to the component sources
    } copied[] = {
        {fw + QStringLiteral("clr.dll"), QStringLiteral("amd64_netfx4-clr_dll_b03f5f7f11d50a3a_4.0.15912.0_none_5a7c1e0d3b2f4e11/clr.dll")},
        {fw + QStringLiteral("clrjit.dll"), QStringLiteral("amd64_netfx4-clr_dll_b03f5f7f11d50a3a_4.0.15912.0_none_5a7c1e0d3b2f4e11/clrjit.dll")},
        {fw + QStringLiteral("mscoree.tlb"), QStringLiteral("amd64_netfx4-clr_dll_b03f5f7f11d50a3a_4.0.15912.0_none_5a7c1e0d3b2f4e11/mscoree.tlb")},
        {fw + QStringLiteral("Config/web.config"), QStringLiteral("amd64_netfx4-machine_config_b03f5f7f11d50a3a_4.0.15912.0_none_0c3e91f2a8d6b774/web.config")},
        {fw + QStringLiteral("Config/web.config.default"), QStringLiteral("amd64_netfx4-machine_config_b03f5f7f11d50a3a_4.0.15912.0_none_0c3e91f2a8d6b774/web.config")},
        {QStringLiteral("windows/system32/mscoreei.dll"), QStringLiteral("amd64_netfx4-mscoreei_dll_b03f5f7f11d50a3a_4.0.15912.0_none_77d1c2a0f0e5b3c9/mscoreei.dll")},
        {fw + QStringLiteral("mscoreei.dll"), QStringLiteral("amd64_netfx4-mscoreei_dll_b03f5f7f11d50a3a_4.0.15912.0_none_77d1c2a0f0e5b3c9/mscoreei.dll")},
        {QStringLiteral("windows/system32/msvcr120_clr0400.dll"), QStringLiteral("amd64_netfx4-mscoreei_dll_b03f5f7f11d50a3a_4.0.15912.0_none_77d1c2a0f0e5b3c9/amd64_msvcr120_clr0400.dll")},
        {fw + QStringLiteral("System.Xaml.dll"), QStringLiteral("amd64_system.xaml_b77a5c561934e089_4.0.15912.0_none_2f9b3d58e1a4c6d0/System.Xaml.dll")},
        {QStringLiteral("windows/Microsoft.NET/assembly/GAC_64/System.Xaml/v4.0_4.0.0.0__b77a5c561934e089/System.Xaml.dll"),
         QStringLiteral("amd64_system.xaml_b77a5c561934e089_4.0.15912.0_none_2f9b3d58e1a4c6d0/System.Xaml.dll")},
        {fw + QStringLiteral("WPF/PresentationFramework.dll"), QStringLiteral("amd64_system.xaml_b77a5c561934e089_4.0.15912.0_none_2f9b3d58e1a4c6d0/wpf/presentationframework.DLL")},
        {QStringLiteral("windows/Microsoft.NET/assembly/GAC_64/PresentationFramework/v4.0_4.0.0.0__b77a5c561934e089/PresentationFramework.dll"),
         QStringLiteral("amd64_system.xaml_b77a5c561934e089_4.0.15912.0_none_2f9b3d58e1a4c6d0/wpf/presentationframework.DLL")},
        {QStringLiteral("windows/system32/mscoree.dll"), QString()},
        {QStringLiteral("windows/system32/dfshim.dll"), QString()},
    };
    // The skip leaves the test at this point. On another processor the progress lines, the exit
    // status and the markers above have been checked, while files, registry, Wine calls and the
    // second run have not.
    if (kRaw != QLatin1String("x86_64"))
        GTEST_SKIP() << "the file table is written for the x86_64 package";
    for (const auto& f : copied) {
        // An empty source stands for a shim library, which comes from the server and not from the
        // component sources. Index 0 is mscoree.dll and index 1 dfshim.dll, so the order of shims
        // in the package matters here.
        const QByteArray expected = f.from.isEmpty() ? kit::readFile(current->shims[f.target.contains(QStringLiteral("dfshim")) ? 1 : 0].path)
                                                     : kit::readFile(source + f.from);
        // Without this, an empty expectation would match an empty target and the comparison below
        // would prove nothing.
        EXPECT_FALSE(expected.isEmpty()) << f.from.toStdString();
        EXPECT_EQ(kit::readFile(c + f.target), expected) << f.target.toStdString();
    }
    // One folder per name whatever the spelling; nothing skipped was copied.
    EXPECT_EQ(entries(c + QStringLiteral("windows")).filter(QStringLiteral("microsoft.net"), Qt::CaseInsensitive),
              QStringList{QStringLiteral("Microsoft.NET")});
    // The whole list is compared, so a further folder fails the test even if nobody thought of its
    // name.
    EXPECT_EQ(entries(c + QStringLiteral("windows/Microsoft.NET")), (QStringList{QStringLiteral("assembly"), QStringLiteral("Framework64")}));
    // The filter ignores letter case, so a second folder "config" beside "Config" would show up as
    // another entry.
    EXPECT_EQ(entries(c + fw).filter(QStringLiteral("config"), Qt::CaseInsensitive), QStringList{QStringLiteral("Config")});
    for (const char* absent : {"windows/assembly", "Program Files/Reference Assemblies", "windows/Microsoft.NET/Framework"})
        EXPECT_FALSE(QFileInfo::exists(c + QLatin1String(absent))) << absent;
    // The package's "machine.config" (found under its name in other letter
    // cases) got the SHA-256 mapping.
    EXPECT_TRUE(kit::readFile(c + fw + QStringLiteral("Config/machine.config")).contains("MTGOSHA256"));

    // The registry as Wine's reg stored it: the framework's values, the
    // activation keys, the Windows version.
    const auto registry = kit::fakeRegistry(prefix);
    // Both prefixes end in a backslash because the value name is appended directly: the fake
    // registry is looked up by key path and value name in one string, with "@" for the default
    // value of a key.
    const QString full = QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\NET Framework Setup\\NDP\\v4\\Full\\");
    const QString netfx = QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\.NETFramework\\");
    const struct {
        QString value;
        // Written as in a .reg file: strings quoted with backslashes and quotes escaped, numbers
        // as eight hex digits, so dword:00000010 is 16. C++ escapes come on top: four backslashes
        // in the source are two in the stored text and one in the value.
        QString data;
    } values[] = {
        {full + QStringLiteral("Version"), QStringLiteral("\"4.8.09032\"")},
        {full + QStringLiteral("Release"), QStringLiteral("dword:00082348")},
        {full + QStringLiteral("Install"), QStringLiteral("dword:00000001")},
        {full + QStringLiteral("InstallPath"), QStringLiteral("\"C:\\\\windows\\\\Microsoft.NET\\\\Framework64\\\\v4.0.30319\\\\\"")},
        {full + QStringLiteral("TargetVersion"), QStringLiteral("\"4.0.0\"")},
        {netfx + QStringLiteral("DbgJITDebugLaunchSetting"), QStringLiteral("dword:00000010")},
        {netfx + QStringLiteral("DbgManagedDebugger"),
         QStringLiteral("\"\\\"C:\\\\windows\\\\system32\\\\vsjitdebugger.exe\\\" PID %d APPDOM %d EXTEXT \\\"%s\\\" EVTHDL %d\"")},
        {QStringLiteral("HKEY_CLASSES_ROOT\\CLSID\\{E5CB7A31-7512-11D2-89CE-0080C792E5D8}\\InprocServer32\\@"),
         QStringLiteral("hex(2):") + utf16Hex(QStringLiteral("%SystemRoot%\\System32\\mscoree.dll"), 1)},
        {netfx + QStringLiteral("Policy\\v4.0\\30319"), QStringLiteral("\"30319-30319\"")},
        {netfx + QStringLiteral("Security\\Policy\\Extensions\\NamedPermissionSets\\Internet\\Xml"),
         QStringLiteral("hex:3c,50,65,72,6d,69,73,73,69,6f,6e,3e")},
        {netfx + QStringLiteral("Security\\Policy\\Extensions\\NamedPermissionSets\\Internet\\Empty"), QStringLiteral("hex:")},
        {netfx + QStringLiteral("v4.0.30319\\SKUs\\Client\\SupportedRuntimes"),
         QStringLiteral("hex(7):") + utf16Hex(QStringLiteral("v4.0.30319,Profile=Client") + QChar(0) + QStringLiteral("v4.0.30319"), 2)},
        {netfx + QStringLiteral("v4.0.30319\\SKUs\\Client\\CLRPath"), QStringLiteral("hex(2):") + utf16Hex(QStringLiteral("C:\\windows\\system32\\mscoree.dll"), 1)},
        {netfx + QStringLiteral("AssemblyFolders\\v4.0\\Framework"),
         QStringLiteral("\"$(Registry:HKEY_LOCAL_MACHINE\\\\SOFTWARE\\\\Microsoft\\\\.NETFramework@InstallRoot)v4.0.30319\"")},
        {QStringLiteral("HKEY_LOCAL_MACHINE\\Software\\Microsoft\\.NETFramework\\InstallRoot"),
         QStringLiteral("\"C:\\\\windows\\\\Microsoft.NET\\\\Framework64\\\\\"")},
        {QStringLiteral("HKEY_CURRENT_USER\\Software\\Wine\\DllOverrides\\mscoree"), QStringLiteral("\"native\"")},
        {QStringLiteral("HKEY_CURRENT_USER\\Software\\Wine\\DllOverrides\\dfshim"), QStringLiteral("\"native\"")},
        {QStringLiteral("HKEY_CURRENT_USER\\Software\\Wine\\Version"), QStringLiteral("\"win11\"")},
    };
    // The default differs from every expected text, so an absent value cannot pass for an empty
    // one such as "hex:".
    for (const auto& v : values)
        EXPECT_EQ(registry.value(v.value, QStringLiteral("<missing>")), v.data) << v.value.toStdString();
    // A key without values still came in.
    EXPECT_TRUE(kit::readFile(prefix + QStringLiteral("/system.reg"))
                    .contains("\n[SOFTWARE\\\\Microsoft\\\\.NETFramework\\\\v4.0.30319\\\\SKUs\\\\.NETFramework,Version=v4.8.1] 0\n"));

    // The Wine runs, in order.
    QStringList runs;
    for (const auto& call : rt.calls()) {
        // A copy, so that the path can be shortened. The files imported lie in places that change
        // from run to run, and the bootstrap file even varies in its name, hence the fixed word
        // for it.
        QStringList args = call.args;
        if (args.value(0) == QLatin1String("reg") && args.value(1) == QLatin1String("import"))
            args[2] = QFileInfo(args[2]).fileName().startsWith(QStringLiteral(".mtgo-bootstrap-")) ? QStringLiteral("<bootstrap>")
                                                                                                  : QFileInfo(args[2]).fileName();
        runs << call.program + QLatin1Char(' ') + args.join(QLatin1Char(' '));
    }
    const QString w = QStringLiteral("C:\\windows\\Microsoft.NET\\Framework64\\v4.0.30319");
    // The complete list is compared, so an extra, missing or moved call fails. The server is
    // stopped with -k and waited for with -w before framework.reg is imported; the overrides
    // follow the import; the last two calls are the native-image compilation and the wait after
    // it.
    EXPECT_EQ(runs, (QStringList{
                        QStringLiteral("wine reg import <bootstrap>"),
                        QStringLiteral("wineserver -k"),
                        QStringLiteral("wineserver -w"),
                        QStringLiteral("wine reg import framework.reg"),
                        QStringLiteral("wine reg add HKLM\\Software\\Microsoft\\.NETFramework /v InstallRoot /t REG_SZ /d C:\\windows\\Microsoft.NET\\Framework64\\ /f"),
                        QStringLiteral("wine reg add HKCU\\Software\\Wine\\DllOverrides /v mscoree /t REG_SZ /d native /f"),
                        QStringLiteral("wine reg add HKCU\\Software\\Wine\\DllOverrides /v dfshim /t REG_SZ /d native /f"),
                        QStringLiteral("wine winecfg -v win11"),
                        QStringLiteral("wineserver -w"),
                        QStringLiteral("wine %1\\ngen.exe install %1\\WPF\\PresentationFramework.dll /nologo").arg(w),
                        QStringLiteral("wineserver -w"),
                    }));
    // The bootstrap import at index 0 is left out. In the expected text the empty part after
    // "winemenubuilder.exe=" disables that program, and "n" selects the native d3d9.
    for (const auto& call : rt.calls().mid(1))
        EXPECT_EQ(call.env.value(QStringLiteral("WINEDLLOVERRIDES")), QStringLiteral("winemenubuilder.exe=;d3d9=n"));

    // The cache keeps the installer and the shim libraries, nothing else.
    EXPECT_EQ(entries(cache), (QStringList{QStringLiteral("NDP481.exe"), QStringLiteral("x86_64")}));
    // The shim libraries lie under the processor's name, so those for different processors do not
    // overwrite each other.
    EXPECT_EQ(entries(cache + QStringLiteral("/x86_64")), (QStringList{QStringLiteral("dfshim.dll"), QStringLiteral("mscoree.dll")}));
    EXPECT_FALSE(entries(prefix).join(QLatin1Char(' ')).contains(QStringLiteral(".mtgo-bootstrap-")));

    // The second run: prepared, nothing to report, nothing fetched.
    server.clearRequests();
    // The record goes on across runs. Removed here, it holds only the calls of the second run when
    // they are counted below.
    QFile::remove(rt.recordPath());
    const auto again = runTool();
    // The bytes are compared unfolded: a prepared prefix does not even report "preparing".
    EXPECT_EQ(again.out, QByteArray("DONE\n"));
    EXPECT_EQ(again.exitCode, 0);
    EXPECT_TRUE(server.requests().isEmpty());
    EXPECT_EQ(rt.calls().size(), 2);  // the bootstrap import and the wait for the server
}

// Each case spoils one thing the tool looks at to decide that the framework is installed. The
// expected result is a full reinstallation without a single request, as installer and shim
// libraries are in the cache by then.
TEST_F(FrameworkRun, AnUnpreparedPrefixReinstallsFromTheCache)
{
    // Fatal, because the cases need both the finished prefix and the filled cache.
    ASSERT_EQ(runTool().exitCode, 0);
    const struct {
        const char* what;
        std::function<void()> arrange;
    } cases[] = {
        {"marker with a line end", [&] { kit::writeFile(frameworkMarker(), current->installerSha256.toUtf8() + '\n'); }},
        {"type library deleted", [&] { QFile::remove(prefix + QStringLiteral("/drive_c/windows/Microsoft.NET/Framework64/v4.0.30319/mscoree.tlb")); }},
        {"marker of another installer", [&] { kit::writeFile(frameworkMarker(), QByteArray(64, '0')); }},
    };
    // The cases share one prefix. Each run repairs what its case spoiled, so the next case again
    // starts from a prepared prefix. With the line end, for instance, the marker has 65 bytes
    // instead of the 64 of the digest, and the run must write it back to 64.
    for (const auto& c : cases) {
        c.arrange();
        server.clearRequests();
        const auto r = runTool();
        // The native images were done for this installer already.
        EXPECT_EQ(folded(r.out), fullRunLines(true, true, false)) << c.what;
        EXPECT_TRUE(server.requests().isEmpty()) << c.what;
        EXPECT_EQ(kit::readFile(frameworkMarker()), current->installerSha256.toUtf8()) << c.what;
    }
}

TEST_F(FrameworkRun, ShimLibrariesAreFetchedAgainWhenTheCacheHoldsOtherFiles)
{
    // A truncated mscoree.dll in the cache and a dfshim.dll of another build
    // in the prefix: both are replaced.
    kit::writeFile(cache + QStringLiteral("/x86_64/mscoree.dll"), kit::readFile(current->shims[0].path).left(100));
    // Put there before the first run, so the tool meets an existing file where its own library
    // belongs and has to overwrite it.
    kit::writeFile(prefix + QStringLiteral("/drive_c/windows/system32/dfshim.dll"), "another build");
    const auto r = runTool();
    ASSERT_EQ(r.exitCode, 0) << r.out.toStdString();
    // Exactly one request: the 100 bytes in the cache are not accepted, and the fetched file is
    // accepted at once.
    EXPECT_EQ(server.count(current->shims[0].urlPath.toUtf8()), 1);
    EXPECT_EQ(kit::readFile(cache + QStringLiteral("/x86_64/mscoree.dll")), kit::readFile(current->shims[0].path));
    EXPECT_EQ(kit::readFile(prefix + QStringLiteral("/drive_c/windows/system32/dfshim.dll")), kit::readFile(current->shims[1].path));
}

TEST_F(FrameworkRun, NativeImageFailureFallsBackToJitAndStillSaysDone)
{
    // Three lines imitate the compiler's output. The first yields the name up to the comma,
    // PresentationCore. The second has "3a" where a job number belongs and the third names no
    // assembly; neither may produce a progress line, and the expected list has none for them.
    rt.setScript(QJsonObject{{QStringLiteral("rules"), QJsonArray{QJsonObject{
        {QStringLiteral("program"), QStringLiteral("wine")}, {QStringLiteral("contains"), QStringLiteral("ngen.exe")},
        {QStringLiteral("stdout"), QStringLiteral("2>Compiling assembly PresentationCore, Version=4.0.0.0 (CLR v4.0.30319) ...\r\n"
                                                  "3a>Compiling assembly Foo\r\nCompiling assembly\r\n")},
        {QStringLiteral("exit"), 1}}}}});
    const auto r = runTool();
    QStringList expected = fullRunLines(false, false, false);
    // Each insertion goes just before the final "DONE". The index is computed anew every time, so
    // the three lines end up in the order in which they are added.
    expected.insert(expected.size() - 1, QStringLiteral("PROGRESS optimizing"));
    expected.insert(expected.size() - 1, QStringLiteral("PROGRESS assembly(\"PresentationCore\")"));
    expected.insert(expected.size() - 1, QStringLiteral("PROGRESS optimizationFailed(\"Native-image compilation failed; MTGO will use JIT compilation.\")"));
    EXPECT_EQ(folded(r.out), expected);
    // A failed compilation is not a failed preparation: the framework works without native images,
    // so the status stays 0.
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_TRUE(r.err.contains("Native-image compilation failed; MTGO will use JIT compilation: wine exited with status 1. See the session log.\n"))
        << r.err.toStdString();
    // Attempted once for this installer: the marker is there, the next run
    // does not try again.
    EXPECT_EQ(kit::readFile(nativeImagesMarker()), current->installerSha256.toUtf8());
    // The script still makes ngen.exe fail. Were it run again, its progress lines would appear
    // before "DONE".
    EXPECT_EQ(runTool().out, QByteArray("DONE\n"));

    // A marker with a line end: compiled again, on its own.
    kit::writeFile(nativeImagesMarker(), current->installerSha256.toUtf8() + '\n');
    // Clearing the script lets the compilation succeed this time. The framework marker is
    // untouched, so the list below has neither "preparing" nor payload lines.
    rt.setScript({});
    EXPECT_EQ(folded(runTool().out),
              (QStringList{QStringLiteral("PROGRESS optimizing"), QStringLiteral("PROGRESS assembly(\"System.Xaml\")"),
                           QStringLiteral("PROGRESS assembly(\"PresentationFramework\")"), QStringLiteral("PROGRESS optimized"), QStringLiteral("DONE")}));
}

// One table of failures, each run on a new prefix. A case gives the last line it expects and
// whatever brings the failure about: a script for the fake runtime, a change to cache or server,
// or a package of its own.
TEST_F(FrameworkRun, PayloadFailuresLeaveNoMarker)
{
    // Makes wine exit with status 5 when its arguments begin with args. An occurrence picks one of
    // the matching calls, counted from 1: the first "reg import" is the bootstrap file, so 2 hits
    // framework.reg, and 3 among the "reg add" calls hits the dfshim override.
    auto wineFails = [](const QJsonArray& args, int occurrence = 0) {
        QJsonObject rule{{QStringLiteral("program"), QStringLiteral("wine")}, {QStringLiteral("args"), args},
                         {QStringLiteral("stderr"), QStringLiteral("scripted failure\n")}, {QStringLiteral("exit"), 5}};
        if (occurrence)
            rule.insert(QStringLiteral("occurrence"), occurrence);
        return QJsonObject{{QStringLiteral("rules"), QJsonArray{rule}}};
    };
    // From windows\Microsoft.NET\Framework64 the four ".." lead to Microsoft.NET, windows, drive C
    // and then the prefix, so the file would land beside drive_c as escaped.dll.
    const QString climbing = QStringLiteral("$(runtime.windows)\\Microsoft.NET\\Framework64\\..\\..\\..\\..\\escaped.dll");
    // The path sits in destinationName while destinationPath is empty, so checking the folder
    // attribute alone would not stop it.
    const FrameworkPackage::Options escaping{
        .decoy = false,
        .extra = {{QStringLiteral("amd64_zz_escape_31bf3856ad364e35_1.0.0.0_none_0000000000000001.manifest"),
                   FrameworkPackage::manifestXml(QStringLiteral("amd64"),
                                                 QStringLiteral("\n  <file name=\"e.dll\" destinationPath=\"\" destinationName=\"%1\" />").arg(climbing)),
                   {{QStringLiteral("e.dll"), "escape"}}}}};
    const struct {
        const char* what;
        // The exact last line of output, line end included, as expectFailure() compares it.
        QString line;
        QJsonObject script = {};
        // Runs after use(), so it can replace routes of the package that has just been served.
        std::function<void()> arrange = {};
        // Empty for the standard package. Each set of options below has its own name, since
        // package() tells variants apart by name alone.
        QString variant = {};
        FrameworkPackage::Options options = {};
        // Runs after expectFailure(), while the record still holds the calls of this case.
        std::function<void()> check = {};
    } cases[] = {
        {"framework.reg import fails", appError(QStringLiteral("wine exited with status 5. See the session log.")),
         wineFails({QStringLiteral("reg"), QStringLiteral("import")}, 2)},
        {"the third reg add fails", appError(QStringLiteral("wine exited with status 5. See the session log.")),
         wineFails({QStringLiteral("reg"), QStringLiteral("add")}, 3), {}, {}, {}, [&] {
             // winecfg comes after the registry additions, so a call to it would mean that the
             // tool went on after the failure.
             for (const auto& call : rt.calls())
                 EXPECT_NE(call.args.value(0), QStringLiteral("winecfg"));
         }},
        {"winecfg fails", appError(QStringLiteral("wine exited with status 5. See the session log.")), wineFails({QStringLiteral("winecfg")})},
        {"drive C gone after unpacking", appError(QStringLiteral("Wine did not initialize the prefix.")),
         QJsonObject{{QStringLiteral("rules"), QJsonArray{QJsonObject{{QStringLiteral("program"), QStringLiteral("wineserver")},
                                                                       {QStringLiteral("args"), QJsonArray{QStringLiteral("-k")}},
                                                                       {QStringLiteral("remove"), QStringLiteral("drive_c")}}}}}},
        {"prefix never initialised by Wine", appError(QStringLiteral("The Wine prefix has not been initialized.")),
         QJsonObject{{QStringLiteral("autoInit"), false}}},
        {"shim library missing on the server", appError(QStringLiteral("Download failed: mscoree.dll")), {},
         [&] {
             // An earlier case may have left the libraries in the cache, which outlives the
             // prefix. From there they would be used without a request, and the 404 would have no
             // effect.
             QDir(cache + QStringLiteral("/x86_64")).removeRecursively();
             server.route(current->shims[0].urlPath.toUtf8(), {.status = 404});
         }},
        {"shim library changed on the server", appError(QStringLiteral("SHA-256 mismatch for dfshim.dll.")), {},
         [&] {
             QDir(cache + QStringLiteral("/x86_64")).removeRecursively();
             // use() wrote the catalogue before this, so it still names the digest of the real
             // dfshim.dll, which the new body does not have.
             server.route(current->shims[1].urlPath.toUtf8(), {.body = "changed"});
         }},
        {"installer without the package of this processor", appError(QStringLiteral("7zz exited with status 2. See the session log.")), {}, {},
         QStringLiteral("other-only"), {.architecture = kRaw == QLatin1String("arm64") ? QStringLiteral("x86_64") : QStringLiteral("arm64"), .decoy = false}},
        {"package without manifests of this processor",
         appError(QStringLiteral("The Framework package contains no %1 component manifests.").arg(kRaw)), {}, {},
         QStringLiteral("no-manifests"), {.realistic = false, .decoy = false}},
        {"package without the CLR", QStringLiteral("ERROR Could not open %1/clr.dll: No such file or directory\n").arg(frameworkDirectory()), {}, {},
         QStringLiteral("no-clr"), {.realistic = false, .decoy = false, .extra = {{QStringLiteral("amd64_tlb_31bf3856ad364e35_1.0.0.0_none_0000000000000002.manifest"),
             FrameworkPackage::manifestXml(QStringLiteral("amd64"), QStringLiteral("\n  <file name=\"mscoree.tlb\" destinationPath=\"$(runtime.windows)\\Microsoft.NET\\Framework64\\v4.0.30319\\\" />")),
             {{QStringLiteral("mscoree.tlb"), "tlb"}}}}}},
        {"destination climbing out of drive C", appError(QStringLiteral("Unsupported component destination: ") + QString(climbing).replace(QLatin1Char('\\'), QStringLiteral("\\\\"))),
         {}, {}, QStringLiteral("escaping"), escaping},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Removes markers and half-finished files of the case before. The cache stays, which is
        // why the cases about shim libraries empty their part of it themselves.
        QDir(prefix).removeRecursively();
        QFile::remove(rt.recordPath());
        // The counts behind "occurrence" start from one again. Left over from an earlier case,
        // they would let a rule hit the wrong call or none.
        QFile::remove(rt.recordPath() + QStringLiteral(".counts"));
        use(package(c.variant, c.options));
        rt.setScript(c.script);
        // Most cases have no such step, and calling an empty std::function throws.
        if (c.arrange)
            c.arrange();
        const auto r = runTool();
        expectFailure(r, c.line, c.what);
        if (c.check)
            c.check();
        EXPECT_FALSE(QFileInfo::exists(dir.filePath(QStringLiteral("escaped.dll"))));
        EXPECT_FALSE(QFileInfo::exists(prefix + QStringLiteral("/escaped.dll")));
        // Back to the standard package, so that current and the catalogue do not stay with the
        // variant of this case.
        use(package());
    }
}

// The marker says the framework is there, so what the installation put in
// drive C must be on disk before it: each of those files and folders is
// flushed (and the flush has returned) before the marker is renamed into
// place. Only they are flushed, never the whole file system. Seen through
// strace: every flush with the path of its descriptor, every rename.
TEST_F(FrameworkRun, WhatWentIntoDriveCIsOnDiskBeforeTheMarker)
{
    const QString strace = QStandardPaths::findExecutable(QStringLiteral("strace"));
    ASSERT_FALSE(strace.isEmpty()) << "strace is one of the test packages";
    const QString trace = dir.filePath(QStringLiteral("trace.txt"));
    // -f follows threads and child processes and puts the pid at the start of each line; -y adds
    // the path to each descriptor, as in fsync(9</path>). With -o the trace goes to its own file
    // and does not mix with the tool's output.
    const auto r = kit::run(strace,
                            {QStringLiteral("-f"), QStringLiteral("-qq"), QStringLiteral("-y"), QStringLiteral("-o"), trace,
                             QStringLiteral("-e"), QStringLiteral("trace=fsync,fdatasync,syncfs,sync,rename,renameat,renameat2"),
                             kit::buildDir() + QStringLiteral("/tests/prefixprep/prefixprep_testbuild"), rt.root, prefix, cache, log},
                            env, 120000, dir.path());
    ASSERT_EQ(r.exitCode, 0) << r.out.toStdString() << r.err.toStdString();

    // When each path's flush returned (a call that another thread
    // interrupted ends on its own "resumed" line), and when the marker
    // took its name.
    QMap<QString, qsizetype> flushed;
    QMap<QString, QString> pending;  // pid → path of its unfinished flush
    // -1 until the rename is seen. Line numbers of the trace serve as the clock for both this and
    // the flushes.
    qsizetype markerAt = -1;
    const QStringList lines = QString::fromUtf8(kit::readFile(trace)).split(QLatin1Char('\n'));
    // Captures pid, path and ending. "4711 fsync(9</a/b>) = 0" gives 4711, /a/b and ") = 0"; a
    // call cut short ends in " <unfinished" instead. A flush that returned an error matches
    // neither form and so does not count.
    static const QRegularExpression flush(QStringLiteral("^(\\d+) +f(?:data)?sync\\(\\d+<(.*)>(\\) += 0| <unfinished)"));
    static const QRegularExpression resumed(QStringLiteral("^(\\d+) +<\\.\\.\\. f(?:data)?sync resumed>\\) += 0"));
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QString& line = lines[i];
        // The space before the name matters: without it "sync(" would also match within "fsync("
        // and "fdatasync(".
        EXPECT_FALSE(line.contains(QStringLiteral(" syncfs(")) || line.contains(QStringLiteral(" sync("))) << line.toStdString();
        if (const auto m = flush.match(line); m.hasMatch()) {
            // A later flush of the same path replaces the earlier line number, so it is the last
            // flush that must come before the marker.
            if (m.captured(3).startsWith(QLatin1Char(')')))
                flushed.insert(m.captured(2), i);
            else
                pending.insert(m.captured(1), m.captured(2));
        } else if (const auto m = resumed.match(line); m.hasMatch() && pending.contains(m.captured(1))) {
            // The resumed line has no path, so it is found through the pid. Its own number is
            // stored, being the moment the flush returned and not the one at which it began.
            // take() also clears the entry for the next flush of that thread.
            flushed.insert(pending.take(m.captured(1)), i);
        } else if (line.contains(QStringLiteral("/.mtgo-framework.sha256\")")) && line.contains(QStringLiteral("rename"))) {
            // The quote and bracket after the name make it the last argument, which is the new
            // name of the file and not the temporary one.
            markerAt = i;
        }
    }
    ASSERT_GE(markerAt, 0) << "no rename of the marker in the trace";

    // Everything under the framework's folders came from the installation,
    // and so did the shim and activation libraries in system32.
    const QString c = prefix + QStringLiteral("/drive_c/windows");
    // The folders are listed as well, because flushing a file does not by itself put its entry in
    // the folder on disk.
    QStringList expected{c + QStringLiteral("/Microsoft.NET"), c + QStringLiteral("/system32")};
    for (const char* name : {"mscoree.dll", "dfshim.dll", "msvcr120_clr0400.dll"})
        expected << c + QStringLiteral("/system32/") + QLatin1String(name);
    // Hidden entries are included, so a temporary file left behind with a leading dot would also
    // have to be flushed.
    QDirIterator it(c + QStringLiteral("/Microsoft.NET"), QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        expected << it.next();
    // Five entries are fixed above, so at least 16 must come from the folder. An empty or missing
    // folder would otherwise let the loop pass with next to nothing checked.
    ASSERT_GT(expected.size(), 20);
    for (const QString& path : expected) {
        if (path.endsWith(QStringLiteral("/Config/machine.config")))
            continue;  // rewritten after the marker, in its own atomic write
        // Must come before the comparison: for a missing path value() returns 0, which would pass
        // as a line before the marker.
        ASSERT_TRUE(flushed.contains(path)) << "never flushed: " << path.toStdString();
        EXPECT_LT(flushed.value(path), markerAt) << "flushed after the marker: " << path.toStdString();
    }
}
