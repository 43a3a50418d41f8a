// Component manifests applied to a drive C in a temporary folder, for both
// architectures: which manifests and destinations count, in what order,
// case-insensitive paths, the registry collected, and every error.
#include "tests/kit/Printers.h"
#include "prefixprep/Errors.h"
#include "prefixprep/FrameworkComponents.h"
#include "prefixprep/FrameworkInstaller.h"
#include "tests/kit/FrameworkPackage.h"
#include "tests/kit/Kit.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <sys/stat.h>

using prefixprep::ApplicationError;
using prefixprep::FrameworkComponents;
using prefixprep::RuntimeArchitecture;
using prefixprep::SystemError;
using prefixprep::WineRegistry;

namespace {

// Ends in a backslash on purpose: the file name is put straight behind the path, with no separator
// in between.
const QString kFramework64 = QStringLiteral("$(runtime.windows)\\Microsoft.NET\\Framework64\\v4.0.30319\\");

// Gives a test a folder of components and an empty drive C. A test writes manifests with add or
// addRaw, runs install or installError, and compares tree, the file contents or the returned
// registry with what it expects.
class Components : public ::testing::Test {
protected:
    QString components() const { return dir.filePath(QStringLiteral("components")); }
    QString driveC() const { return dir.filePath(QStringLiteral("drive_c")); }
    // Takes a path relative to drive C, written with forward slashes.
    QString c(const QString& path) const { return driveC() + QLatin1Char('/') + path; }

    // A manifest with the given body (inside <assembly> after the identity)
    // and the files of its folder.
    void add(const QString& name, const QString& body, const QMap<QString, QByteArray>& files = {},
             const QString& component = QStringLiteral("amd64"))
    {
        // Wraps the body into a full manifest with an identity for the given component
        // architecture. That architecture is independent of the file name, so a test for arm64 has
        // to set both.
        addRaw(name, kit::FrameworkPackage::manifestXml(component, body), files);
    }
    // Writes the manifest as given, for tests that need a broken one or one with its own header.
    void addRaw(const QString& name, const QByteArray& xml, const QMap<QString, QByteArray>& files = {})
    {
        kit::writeFile(components() + QLatin1Char('/') + name, xml);
        // The files of a component lie in a folder named like the manifest without its last
        // extension: amd64_gac.manifest has its files in amd64_gac.
        const QString folder = components() + QLatin1Char('/') + name.left(name.lastIndexOf(QLatin1Char('.')));
        for (auto it = files.begin(); it != files.end(); ++it)
            kit::writeFile(folder + QLatin1Char('/') + it.key(), it.value());
    }

    // Runs the installation with copied sources and returns the registry it collected. Errors pass
    // through to the caller.
    WineRegistry install(RuntimeArchitecture architecture = RuntimeArchitecture::x86_64)
    {
        // Making a folder that exists is no error, so tests may prepare drive C before calling
        // this.
        QDir().mkpath(driveC());
        QDir().mkpath(components());
        // reports is not cleared here, so a second run in the same test adds to the first one's
        // entries.
        return FrameworkComponents(components(), driveC(), architecture).install([this](qint64 done, qint64 total) {
            reports << QStringLiteral("%1/%2").arg(done).arg(total);
        });
    }
    // Turns the outcome into text so that a test can compare it. "system: " marks a SystemError,
    // and a run without an error gives a text that matches no expected message.
    QString installError(RuntimeArchitecture architecture = RuntimeArchitecture::x86_64)
    {
        try {
            install(architecture);
        } catch (const ApplicationError& e) {
            return e.message();
        } catch (const SystemError& e) {
            return QStringLiteral("system: ") + e.description();
        }
        return QStringLiteral("<no error>");
    }

    // Every file under drive C, relative, sorted.
    QStringList tree() const
    {
        QStringList list;
        // A std::function, because the lambda has to call itself by name.
        std::function<void(const QString&)> walk = [&](const QString& folder) {
            // Hidden and System are included so that dot files and broken links show up as well; a
            // leftover of that kind would otherwise go unseen.
            for (const QFileInfo& info : QDir(folder).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System)) {
                // A link to a folder is listed like a file and not entered, so the walk stays
                // inside drive C and cannot run in a circle.
                if (info.isDir() && !info.isSymLink())
                    walk(info.filePath());
                else
                    list << info.filePath().mid(driveC().size() + 1);
            }
        };
        walk(driveC());
        // Sorts by character value, capitals before small letters; expected lists have to be
        // written in that order.
        list.sort();
        return list;
    }

    // The texts go into the XML unescaped, so a caller must escape &, < and quotes itself. Giving
    // all three to one arg call keeps a %1 inside one of them from being replaced again.
    static QString file(const QString& name, const QString& destinationPath, const QString& children = {})
    {
        return QStringLiteral("\n  <file name=\"%1\" destinationPath=\"%2\">%3</file>").arg(name, destinationPath, children);
    }
    // Builds one key; the values are ready-made registryValue elements.
    static QString key(const QString& keyName, const QString& values)
    {
        return QStringLiteral("\n  <registryKeys><registryKey keyName=\"%1\">%2</registryKey></registryKeys>").arg(keyName, values);
    }

    QTemporaryDir dir;
    // The progress calls as "done/total", in the order they came.
    QStringList reports;
};

} // namespace

// A manifest counts when its name starts with the architecture and an underscore and ends in
// ".manifest", both in this exact case.
TEST_F(Components, ManifestsOfTheArchitectureInByteOrder)
{
    // Three of the eight names qualify. The others fail by the capital in .Manifest, the capitals
    // in ARM64, the other architecture, the extra .txt, and the x before the underscore. The key
    // in each manifest carries the file's name, so the registry shows which were read and when.
    for (const char* name : {"arm64_b.manifest", "arm64_B.manifest", "arm64_a.manifest", "arm64_x.Manifest", "ARM64_y.manifest",
                             "amd64_z.manifest", "arm64_c.manifest.txt", "arm64x_d.manifest"})
        add(QString::fromLatin1(name), key(QStringLiteral("HKEY_LOCAL_MACHINE\\Software\\Order\\") + QString::fromLatin1(name), {}), {},
            QStringLiteral("arm64"));
    const WineRegistry registry = install(RuntimeArchitecture::arm64);
    // Keeps the key lines alone. The order is by bytes: "B" (0x42) comes before "a" (0x61), and
    // "b" is last, whatever order the folder lists them in.
    EXPECT_EQ(registry.lines().filter(QStringLiteral("[")),
              (QStringList{QStringLiteral("[HKEY_LOCAL_MACHINE\\Software\\Order\\arm64_B.manifest]"),
                           QStringLiteral("[HKEY_LOCAL_MACHINE\\Software\\Order\\arm64_a.manifest]"),
                           QStringLiteral("[HKEY_LOCAL_MACHINE\\Software\\Order\\arm64_b.manifest]")}));
    // Progress starts with 0 before any work and ends with done equal to total, so three manifests
    // give four reports.
    EXPECT_EQ(reports, (QStringList{QStringLiteral("0/3"), QStringLiteral("1/3"), QStringLiteral("2/3"), QStringLiteral("3/3")}));
}

// A package for the other architecture is an error and not an empty installation.
TEST_F(Components, APackageWithoutManifestsOfTheArchitectureNamesIt)
{
    add(QStringLiteral("amd64_only.manifest"), {});
    EXPECT_EQ(installError(RuntimeArchitecture::arm64), QStringLiteral("The Framework package contains no arm64 component manifests."));
    // The same file under the other prefix turns the case around. The message says x86_64, while
    // the file names use amd64.
    QFile::rename(components() + QStringLiteral("/amd64_only.manifest"), components() + QStringLiteral("/arm64_only.manifest"));
    EXPECT_EQ(installError(RuntimeArchitecture::x86_64), QStringLiteral("The Framework package contains no x86_64 component manifests."));
    // The check comes before the first progress report, in both runs.
    EXPECT_TRUE(reports.isEmpty());
}

// One manifest with the same files is installed for each architecture, and the whole tree is
// compared, so a file too many is found as well as one missing.
TEST_F(Components, DestinationsAcceptedPerArchitecture)
{
    // The last two columns tell where a file is accepted. For arm64 a library below Framework64 is
    // skipped, yet the type library t.TLB there is taken, with its extension in capitals;
    // FrameworkArm64 is taken by both. Program files and windows\assembly are taken by neither.
    // The n.dll row ends up beside the Framework64 folder and not in it, as Framework64n.dll.
    const struct {
        QString name;
        QString destinationPath;
        QString target;  // under drive C, or empty when skipped
        bool onX64;
        bool onArm64;
    } cases[] = {
        {QStringLiteral("a.dll"), kFramework64, QStringLiteral("windows/Microsoft.NET/Framework64/v4.0.30319/a.dll"), true, false},
        {QStringLiteral("t.TLB"), kFramework64, QStringLiteral("windows/Microsoft.NET/Framework64/v4.0.30319/t.TLB"), true, true},
        {QStringLiteral("s.dll"), QStringLiteral("$(runtime.system32)\\"), QStringLiteral("windows/system32/s.dll"), true, false},
        {QStringLiteral("p.dll"), QStringLiteral("$(runtime.programFiles)\\Reference Assemblies\\"), QString(), false, false},
        {QStringLiteral("w.dll"), QStringLiteral("$(runtime.windows)\\assembly\\"), QString(), false, false},
        {QStringLiteral("b.dll"), QStringLiteral("$(runtime.windows)/Microsoft.NET/FrameworkArm64/v4.0.30319/"),
         QStringLiteral("windows/Microsoft.NET/FrameworkArm64/v4.0.30319/b.dll"), true, true},
        // No separator is added: the path names a folder only with one.
        {QStringLiteral("n.dll"), QStringLiteral("$(runtime.windows)\\Microsoft.NET\\Framework64"),
         QStringLiteral("windows/Microsoft.NET/Framework64n.dll"), true, true},
    };
    QString body;
    QMap<QString, QByteArray> files;
    for (const auto& c : cases) {
        body += file(c.name, c.destinationPath);
        // A file holds its own name, so the content later proves which source was copied to a
        // target.
        files.insert(c.name, c.name.toUtf8());
    }
    for (const RuntimeArchitecture architecture : {RuntimeArchitecture::x86_64, RuntimeArchitecture::arm64}) {
        // Gives the prefix used in manifest names, amd64 or arm64, which differs from the raw
        // value for x86_64.
        const QString component = architecture.componentName();
        // Both folders are emptied first, or the files of the first round would show up in the
        // tree of the second.
        QDir(components()).removeRecursively();
        QDir(driveC()).removeRecursively();
        add(component + QStringLiteral("_files.manifest"), body, files, component);
        install(architecture);
        QStringList expected;
        for (const auto& c : cases)
            if (architecture == RuntimeArchitecture::x86_64 ? c.onX64 : c.onArm64)
                expected << c.target;
        expected.sort();
        EXPECT_EQ(tree(), expected) << architecture.rawValue().toStdString();
        // The loop variable is called t because c would hide the fixture's c(), which is needed
        // here.
        for (const auto& t : cases)
            if (!t.target.isEmpty() && expected.contains(t.target)) {
                EXPECT_EQ(kit::readFile(c(t.target)), t.name.toUtf8());
            }
    }
}

// One source can end up in several places: at its destination, at its links, and in the global
// assembly cache.
TEST_F(Components, LinksGlobalAssemblyCacheAndActivationFiles)
{
    // The link without a destination is ignored, and so are the gac entries for another processor
    // or with none named. The remaining two each make a cache entry: one takes its name from the
    // file, the other from its name attribute. Sub\Deep.dll also has to find its source
    // sub/DEEP.dll in another case, and is stored under its destinationName.
    add(QStringLiteral("amd64_gac.manifest"),
        file(QStringLiteral("Sys.Thing.dll"), kFramework64,
             QStringLiteral("<link destination=\"$(runtime.windows)\\Microsoft.NET\\Framework64\\v4.0.30319\\Extra\\Copy.dll\" />"
                            "<link />"
                            "<gac clrarch=\"arm64\" />"
                            "<gac managedversion=\"1.0\" />"
                            "<gac clrarch=\"amd64\" managedversion=\"4.0.0.0\" />"
                            "<gac clrarch=\"amd64\" name=\"Named\" managedversion=\"2.0.0.0\" />"))
            + QStringLiteral("\n  <file name=\"Sub\\Deep.dll\" destinationName=\"Renamed.dll\" destinationPath=\"%1\"><gac clrarch=\"amd64\" managedversion=\"4.0.0.0\" /></file>").arg(kFramework64),
        {{QStringLiteral("Sys.Thing.dll"), "thing"}, {QStringLiteral("sub/DEEP.dll"), "deep"},
         {QStringLiteral("amd64_Foo_CLR0400.DLL"), "activation"}, {QStringLiteral("arm64_bar_clr0400.dll"), "other"},
         {QStringLiteral("readme_clr0400.dll"), "no prefix"}, {QStringLiteral("amd64_clr0400.txt"), "no library"}});
    install();
    const QString gac = QStringLiteral("windows/Microsoft.NET/assembly/GAC_64/");
    const QString token = QStringLiteral("__31bf3856ad364e35/");
    // The assembly name comes from the source name without its extension, so Sub\Deep stays a
    // two-part path although the file in it is called Renamed.dll. Of the four loose files, just
    // amd64_Foo_CLR0400.DLL goes to system32, without its prefix: it has the right architecture
    // and ends in _clr0400.dll in any letter case.
    EXPECT_EQ(tree(), (QStringList{
                          QStringLiteral("windows/Microsoft.NET/Framework64/v4.0.30319/Extra/Copy.dll"),
                          QStringLiteral("windows/Microsoft.NET/Framework64/v4.0.30319/Renamed.dll"),
                          QStringLiteral("windows/Microsoft.NET/Framework64/v4.0.30319/Sys.Thing.dll"),
                          gac + QStringLiteral("Named/v4.0_2.0.0.0") + token + QStringLiteral("Sys.Thing.dll"),
                          gac + QStringLiteral("Sub\\Deep/v4.0_4.0.0.0").replace(QLatin1Char('\\'), QLatin1Char('/')) + token + QStringLiteral("Renamed.dll"),
                          gac + QStringLiteral("Sys.Thing/v4.0_4.0.0.0") + token + QStringLiteral("Sys.Thing.dll"),
                          QStringLiteral("windows/system32/Foo_CLR0400.DLL"),
                      }));
    EXPECT_EQ(kit::readFile(c(QStringLiteral("windows/Microsoft.NET/Framework64/v4.0.30319/Renamed.dll"))), QByteArray("deep"));
    EXPECT_EQ(kit::readFile(c(QStringLiteral("windows/system32/Foo_CLR0400.DLL"))), QByteArray("activation"));
}

TEST_F(Components, PathsMatchWithoutRegardToCaseDeterministically)
{
    // Needs a file system that tells capitals from small letters, since WPF and wpf have to exist
    // side by side.
    const QString fw = QStringLiteral("windows/Microsoft.NET/Framework64/v4.0.30319/");
    // Two folders differing only in case: the exact spelling wins, otherwise
    // the smallest name. A file in another case is replaced where it is.
    QDir().mkpath(c(fw + QStringLiteral("WPF")));
    QDir().mkpath(c(fw + QStringLiteral("wpf")));
    kit::writeFile(c(fw + QStringLiteral("Clr.dll")), "old");
    // Wpf has no exact match, so a.dll goes to WPF, whose "W" sorts before "w"; wpf matches
    // exactly. Fresh does not exist until New.dll creates it, and FRESH must then find it, so
    // folders made during the run have to be known to the lookup.
    add(QStringLiteral("amd64_case.manifest"),
        file(QStringLiteral("a.dll"), QStringLiteral("$(runtime.windows)\\MICROSOFT.NET\\framework64\\V4.0.30319\\Wpf\\"))
            + file(QStringLiteral("b.dll"), QStringLiteral("$(runtime.windows)\\microsoft.net\\Framework64\\v4.0.30319\\wpf\\"))
            + file(QStringLiteral("clr.dll"), kFramework64)
            + file(QStringLiteral("New.dll"), QStringLiteral("$(runtime.windows)\\Microsoft.NET\\Framework64\\v4.0.30319\\Fresh\\"))
            + file(QStringLiteral("new2.dll"), QStringLiteral("$(runtime.windows)\\Microsoft.NET\\Framework64\\v4.0.30319\\FRESH\\")),
        {{QStringLiteral("A.DLL"), "a"}, {QStringLiteral("b.dll"), "b"}, {QStringLiteral("clr.dll"), "new"},
         {QStringLiteral("New.dll"), "n"}, {QStringLiteral("new2.dll"), "n2"}});
    install();
    // Clr.dll keeps its old spelling although the manifest says clr.dll, and there is no second
    // file beside it.
    EXPECT_EQ(tree(), (QStringList{fw + QStringLiteral("Clr.dll"), fw + QStringLiteral("Fresh/New.dll"), fw + QStringLiteral("Fresh/new2.dll"),
                                   fw + QStringLiteral("WPF/a.dll"), fw + QStringLiteral("wpf/b.dll")}));
    // The name is the old one, but the content is new.
    EXPECT_EQ(kit::readFile(c(fw + QStringLiteral("Clr.dll"))), QByteArray("new"));
    EXPECT_EQ(kit::readFile(c(fw + QStringLiteral("WPF/a.dll"))), QByteArray("a"));
}

// Destinations that would lead out of drive C are refused before anything is written, while links
// that stay inside remain usable.
TEST_F(Components, NothingIsWrittenOutsideDriveC)
{
    const QString outside = dir.filePath(QStringLiteral("outside"));
    QDir().mkpath(outside);
    // This file must stay as it is; it is checked after every case below.
    kit::writeFile(outside + QStringLiteral("/victim.dll"), "victim");
    QDir().mkpath(c(QStringLiteral("windows")));
    QDir().mkpath(c(QStringLiteral("elsewhere/Microsoft.NET")));
    // arrange prepares drive C for one case. An expected error repeats the destination as the
    // manifest wrote it, with its variables not replaced.
    const struct {
        const char* what;
        std::function<void()> arrange;
        QString destination;
        QString error;  // empty: copied
    } cases[] = {
        {"a folder link leading out", [&] { QFile::link(outside, c(QStringLiteral("windows/Microsoft.NET"))); },
         QStringLiteral("$(runtime.windows)\\Microsoft.NET\\x.dll"), QStringLiteral("Unsupported component destination: $(runtime.windows)\\Microsoft.NET\\x.dll")},
        {"a folder link staying inside", [&] { QFile::link(c(QStringLiteral("elsewhere/Microsoft.NET")), c(QStringLiteral("windows/Microsoft.NET"))); },
         QStringLiteral("$(runtime.windows)\\Microsoft.NET\\x.dll"), QString()},
        {"a file link at the target is replaced, not followed", [&] {
             // Here the parent is a real folder and the link is the target file itself. Writing
             // through it would change victim.dll.
             QDir().mkpath(c(QStringLiteral("windows/Microsoft.NET")));
             QFile::link(outside + QStringLiteral("/victim.dll"), c(QStringLiteral("windows/Microsoft.NET/x.dll")));
         },
         QStringLiteral("$(runtime.windows)\\Microsoft.NET\\x.dll"), QString()},
        {"climbing with ..", [] {}, QStringLiteral("$(runtime.windows)\\Microsoft.NET\\..\\..\\..\\outside\\victim.dll"),
         QStringLiteral("Unsupported component destination: $(runtime.windows)\\Microsoft.NET\\..\\..\\..\\outside\\victim.dll")},
        {"a . piece", [] {}, QStringLiteral("$(runtime.windows)/Microsoft.NET/./x.dll"),
         QStringLiteral("Unsupported component destination: $(runtime.windows)/Microsoft.NET/./x.dll")},
        {"another variable inside", [] {}, QStringLiteral("$(runtime.windows)\\Microsoft.NET\\$(runtime.programFiles)\\x.dll"),
         QStringLiteral("Unsupported component destination: $(runtime.windows)\\Microsoft.NET\\$(runtime.programFiles)\\x.dll")},
        {"a drive letter inside", [] {}, QStringLiteral("$(runtime.windows)\\Microsoft.NET\\D:\\x.dll"),
         QStringLiteral("Unsupported component destination: $(runtime.windows)\\Microsoft.NET\\D:\\x.dll")},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.what);
        // The order matters. QFile::remove takes away a link itself and fails on a real folder,
        // which the next line clears. The other way round, the files behind a link to the outside
        // would be deleted.
        QFile::remove(c(QStringLiteral("windows/Microsoft.NET")));
        QDir(c(QStringLiteral("windows/Microsoft.NET"))).removeRecursively();
        QDir(components()).removeRecursively();
        t.arrange();
        // The whole path is in destinationName and destinationPath is empty, so the two joined
        // give exactly the text under test.
        add(QStringLiteral("amd64_links.manifest"),
            QStringLiteral("\n  <file name=\"x.dll\" destinationPath=\"\" destinationName=\"%1\" />").arg(t.destination), {{QStringLiteral("x.dll"), "x"}});
        if (t.error.isEmpty()) {
            install();
            // Reads through the folder link in the second case, so the file may lie in elsewhere
            // and still be found here.
            EXPECT_EQ(kit::readFile(c(QStringLiteral("windows/Microsoft.NET/x.dll"))), QByteArray("x"));
            // Shows that the link at the target made way for a regular file.
            EXPECT_FALSE(QFileInfo(c(QStringLiteral("windows/Microsoft.NET/x.dll"))).isSymLink());
        } else {
            EXPECT_EQ(installError(), t.error);
        }
        // Runs for refused and accepted cases alike: no file more and none less outside.
        EXPECT_EQ(QDir(outside).entryList(QDir::Files), QStringList{QStringLiteral("victim.dll")});
        EXPECT_EQ(kit::readFile(outside + QStringLiteral("/victim.dll")), QByteArray("victim"));
    }
    // A source name that climbs out of the component's folder.
    QDir(components()).removeRecursively();
    // From components/amd64_source two steps up lead to the temporary folder, so the name points
    // at a file that exists. The error is therefore a refusal and not a missing source. It uses
    // the same wording as for destinations.
    add(QStringLiteral("amd64_source.manifest"), file(QStringLiteral("..\\..\\outside\\victim.dll"), kFramework64));
    EXPECT_EQ(installError(), QStringLiteral("Unsupported component destination: ..\\..\\outside\\victim.dll"));
}

// Keys are found at any depth and with a namespace prefix, but a value belongs to a key only as
// its direct child.
TEST_F(Components, RegistryKeysAnywhereWithSubstitutions)
{
    // The first key tests the replacements: the Windows folders are filled in, $(assembly.empty)
    // disappears, and a $(Registry:...) reference stays as text. The second has a variable in its
    // name, a key nested between its values, and data with mixed spacing and quoting.
    add(QStringLiteral("amd64_registry.manifest"), QStringLiteral(R"x(
  <registryKey keyName="HKEY_LOCAL_MACHINE\Software\Top">
    <registryValue name="Win" valueType="REG_SZ" value="$(runtime.windows)\x" />
    <registryValue name="Sys" valueType="REG_EXPAND_SZ" value="$(runtime.system32)\y.dll" />
    <registryValue valueType="REG_SZ" value="default$(assembly.empty)" />
    <registryValue name="Ref" valueType="REG_SZ" value="$(Registry:HKEY_LOCAL_MACHINE\Software\X@Path)z" />
    <registryValue name="NoValue" valueType="REG_SZ" />
    <nested><registryValue name="Ignored" valueType="REG_SZ" value="not a direct child" /></nested>
  </registryKey>
  <deep xmlns:v3="urn:schemas-microsoft-com:asm.v3"><v3:registryKey keyName="HKEY_LOCAL_MACHINE\Software\Paths\$(runtime.system32)">
    <v3:registryValue name="D" valueType="REG_DWORD" value="0x1F" />
    <v3:registryKey keyName="HKEY_CURRENT_USER\Software\Inner" />
    <v3:registryValue name="B" valueType="REG_BINARY" value="01 ab&#10;FF" />
    <v3:registryValue name="M" valueType="REG_MULTI_SZ" value="&quot;a,b&quot;,c" />
  </v3:registryKey></deep>)x"));
    const WineRegistry registry = install();
    // Inner comes after the whole outer key, so B and M, which follow it in the XML, still belong
    // to the outer one. A value without a name becomes @, and one without data an empty string.
    // 0x1F is written as 0000001f, and the blank and the line break in the binary data are
    // dropped. In the list, quotes protect the comma: "a,b",c gives the two strings a,b and c. The
    // four zero bytes at the end close the last string and the list.
    EXPECT_EQ(registry.lines(), (QStringList{
                                    QStringLiteral("Windows Registry Editor Version 5.00"), QString(),
                                    QStringLiteral("[HKEY_LOCAL_MACHINE\\Software\\Top]"),
                                    QStringLiteral("\"Win\"=\"C:\\\\windows\\\\x\""),
                                    QStringLiteral("\"Sys\"=hex(2):") + WineRegistry::Value::hex(WineRegistry::utf16(QStringLiteral("C:\\windows\\system32\\y.dll")) + QByteArray(2, '\0')),
                                    QStringLiteral("@=\"default\""),
                                    QStringLiteral("\"Ref\"=\"$(Registry:HKEY_LOCAL_MACHINE\\\\Software\\\\X@Path)z\""),
                                    QStringLiteral("\"NoValue\"=\"\""),
                                    QString(),
                                    QStringLiteral("[HKEY_LOCAL_MACHINE\\Software\\Paths\\C:\\windows\\system32]"),
                                    QStringLiteral("\"D\"=dword:0000001f"),
                                    QStringLiteral("\"B\"=hex:01,ab,ff"),
                                    QStringLiteral("\"M\"=hex(7):") + WineRegistry::Value::hex(WineRegistry::utf16(QStringLiteral("a,b")) + QByteArray(2, '\0')
                                                                                               + WineRegistry::utf16(QStringLiteral("c")) + QByteArray(4, '\0')),
                                    QString(),
                                    QStringLiteral("[HKEY_CURRENT_USER\\Software\\Inner]"),
                                    QString(),
                                }));
}

// Faults in a manifest end the installation with a message that names the missing or unknown part.
TEST_F(Components, BrokenManifestsStopTheInstallation)
{
    const QString fileDll = file(QStringLiteral("f.dll"), kFramework64);
    // Two rows also fix the order of work. Values are read before the key's name is asked for, so
    // the bad DWORD is reported and not the missing keyName. Known variables are replaced before
    // the check for unknown ones, so that message already shows C:\windows.
    const struct {
        const char* what;
        QByteArray xml;
        QString error;
    } cases[] = {
        {"no identity", "<assembly xmlns=\"urn:schemas-microsoft-com:asm.v3\"><file name=\"f.dll\"/></assembly>",
         QStringLiteral("Component identity missing in amd64_x.manifest.")},
        {"identity not a direct child", "<assembly><inner><assemblyIdentity publicKeyToken=\"1\"/></inner></assembly>",
         QStringLiteral("Component identity missing in amd64_x.manifest.")},
        {"file without a name", kit::FrameworkPackage::manifestXml(QStringLiteral("amd64"), QStringLiteral("<file name=\"\" destinationPath=\"x\"/>")),
         QStringLiteral("Component file is missing name.")},
        {"gac of this processor without a version",
         kit::FrameworkPackage::manifestXml(QStringLiteral("amd64"), file(QStringLiteral("f.dll"), kFramework64, QStringLiteral("<gac clrarch=\"amd64\"/>"))),
         QStringLiteral("Component gac is missing managedversion.")},
        {"gac without a public key token",
         QStringLiteral("<assembly><assemblyIdentity name=\"x\"/>%1</assembly>")
             .arg(file(QStringLiteral("f.dll"), kFramework64, QStringLiteral("<gac clrarch=\"amd64\" managedversion=\"4.0.0.0\"/>"))).toUtf8(),
         QStringLiteral("Component assemblyIdentity is missing publicKeyToken.")},
        {"value without a type", kit::FrameworkPackage::manifestXml(QStringLiteral("amd64"), key(QStringLiteral("HKEY_LOCAL_MACHINE\\X"), QStringLiteral("<registryValue name=\"a\" value=\"1\"/>"))),
         QStringLiteral("Component registryValue is missing valueType.")},
        {"a broken value before a missing key name",
         kit::FrameworkPackage::manifestXml(QStringLiteral("amd64"), QStringLiteral("<registryKey><registryValue name=\"a\" valueType=\"REG_DWORD\" value=\"x\"/></registryKey>")),
         QStringLiteral("Invalid DWORD value: x")},
        {"key without a name", kit::FrameworkPackage::manifestXml(QStringLiteral("amd64"), QStringLiteral("<registryKey/>")),
         QStringLiteral("Component registryKey is missing keyName.")},
        {"other variable in a value", kit::FrameworkPackage::manifestXml(QStringLiteral("amd64"), key(QStringLiteral("HKEY_LOCAL_MACHINE\\X"),
             QStringLiteral("<registryValue name=\"a\" valueType=\"REG_SZ\" value=\"$(runtime.windows)\\$(runtime.programFiles)\"/>"))),
         QStringLiteral("Unresolved registry substitution: C:\\windows\\$(runtime.programFiles)")},
        {"unknown type", kit::FrameworkPackage::manifestXml(QStringLiteral("amd64"), key(QStringLiteral("HKEY_LOCAL_MACHINE\\X"),
             QStringLiteral("<registryValue name=\"a\" valueType=\"REG_QWORD\" value=\"1\"/>"))),
         QStringLiteral("Unsupported registry type: REG_QWORD")},
        {"malformed XML", "<assembly><assemblyIdentity/>", QStringLiteral("system: Could not parse")},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.what);
        // Removes the previous manifest together with its files, so a case is judged by its own
        // manifest.
        QDir(components()).removeRecursively();
        addRaw(QStringLiteral("amd64_x.manifest"), t.xml, {{QStringLiteral("f.dll"), "f"}});
        const QString error = installError();
        // Compares the beginning alone, because the text after "Could not parse" comes from the
        // XML parser.
        EXPECT_TRUE(error.startsWith(t.error)) << error.toStdString();
    }
    // A gac entry of another processor needs nothing.
    QDir(components()).removeRecursively();
    // The same gac element without a version is an error for amd64 above. With another processor
    // it is passed over before its attributes are asked for.
    add(QStringLiteral("amd64_x.manifest"), file(QStringLiteral("f.dll"), kFramework64, QStringLiteral("<gac clrarch=\"arm64\"/>")), {{QStringLiteral("f.dll"), "f"}});
    EXPECT_NO_THROW(install());
}

// An entity that points to a file must not bring that file's text into the registry or into an
// error message.
TEST_F(Components, ExternalEntitiesAreNeverLoaded)
{
    const QString secret = dir.filePath(QStringLiteral("secret.txt"));
    kit::writeFile(secret, "TOP-SECRET");
    // Declares the entity x with the address of the file written above.
    const QString doctype = QStringLiteral("<?xml version=\"1.0\"?>\n<!DOCTYPE assembly [<!ENTITY x SYSTEM \"file://%1\">]>\n").arg(secret);
    // Uses the entity in both places where text can stand: inside an attribute, where XML does not
    // allow external entities, and as the content of an element.
    const QString body = QStringLiteral("<assembly><assemblyIdentity publicKeyToken=\"1\"/>"
                                        "<registryKey keyName=\"HKEY_LOCAL_MACHINE\\X\">"
                                        "<registryValue name=\"a\" valueType=\"REG_SZ\" value=\"&x;\"/>"
                                        "<registryValue name=\"b\" valueType=\"REG_SZ\" value=\"plain\">&x;</registryValue>"
                                        "</registryKey></assembly>");
    addRaw(QStringLiteral("amd64_x.manifest"), (doctype + body).toUtf8());
    // Either outcome is accepted: the parser may reject the document or go on without the entity.
    // What counts in both is that the file's text does not appear.
    try {
        const WineRegistry registry = install();
        EXPECT_FALSE(registry.lines().join(QLatin1Char('\n')).contains(QStringLiteral("TOP-SECRET")));
    } catch (const SystemError& e) {
        EXPECT_FALSE(e.description().contains(QStringLiteral("TOP-SECRET")));
    }
}

// Reads the name of an assembly out of one line of the native image compiler's output.
TEST(NativeImageOutput, AssemblyNames)
{
    // No value means that the line names no assembly, which differs from an empty name: the last
    // row has a name part, but nothing before its comma. Blanks and a number with > in front are
    // skipped, while 3a> is no number. A compile line is cut at the comma or the parenthesis; an
    // install line gives the last piece of its path without .dll in any case. The match on
    // "Compiling" minds the letter case.
    const struct {
        const char* line;
        std::optional<QString> name;
    } cases[] = {
        {"Compiling assembly System.Xaml, Version=4.0.0.0, Culture=neutral (CLR v4.0.30319)", QStringLiteral("System.Xaml")},
        {"   Compiling assembly System.Xaml (CLR v4.0.30319) ...\r", QStringLiteral("System.Xaml")},
        {"3>Compiling assembly Foo", QStringLiteral("Foo")},
        {"12>\t Compiling assembly Foo", QStringLiteral("Foo")},
        {"3a>Compiling assembly Foo", std::nullopt},
        {"\xd9\xa3>Compiling assembly Arabic", QStringLiteral("Arabic")},  // an Arabic-Indic three is a number too
        {"Installed native image for assembly C:\\windows\\Microsoft.NET\\Framework64\\v4.0.30319\\WPF\\PresentationCore.dll", QStringLiteral("PresentationCore")},
        {"Installed native image for assembly \"C:\\Program Files\\WPF\\PresentationCore.dll\"", QStringLiteral("PresentationCore")},
        {"Installed native image for assembly C:\\x\\UPPER.DLL", QStringLiteral("UPPER")},
        {"Installed native image for assembly C:\\x\\folder\\", QStringLiteral("folder")},
        {"Installed native image for assembly \\", QStringLiteral("/")},
        {"Compiling assembly ", std::nullopt},
        {"Compiling assembly", std::nullopt},
        {"compiling assembly Foo", std::nullopt},
        {"", std::nullopt},
        {"Microsoft (R) CLR Native Image Generator - Version 4.8.9032.0", std::nullopt},
        {"Compiling assembly  , Version=1", QString()},
    };
    for (const auto& c : cases)
        EXPECT_EQ(prefixprep::FrameworkInstaller::assemblyName(QString::fromUtf8(c.line)), c.name) << c.line;
}

// Moving must give the same tree as copying, so a source used more than once may be moved at its
// last use and has to be copied before that.
TEST_F(Components, MovedSourcesGiveTheSameResult)
{
    // One source used by two file elements (with a link and a cache entry),
    // an activation library that is also a file of the component.
    const QString body = file(QStringLiteral("twice.dll"), kFramework64,
                              QStringLiteral("<link destination=\"$(runtime.system32)\\twice-link.dll\" />"
                                             "<gac clrarch=\"amd64\" managedversion=\"4.0.0.0\" />"))
        + file(QStringLiteral("TWICE.dll"), QStringLiteral("$(runtime.windows)\\Microsoft.NET\\Framework64\\v4.0.30319\\Again\\"))
        + file(QStringLiteral("amd64_x_clr0400.dll"), kFramework64)
        + file(QStringLiteral("skipped.dll"), QStringLiteral("$(runtime.programFiles)\\"));
    add(QStringLiteral("amd64_move.manifest"), body,
        {{QStringLiteral("twice.dll"), "twice"}, {QStringLiteral("amd64_x_clr0400.dll"), "activation"}, {QStringLiteral("skipped.dll"), "skipped"}});
    // The folder of the component's files, looked at after the second run to see what is left.
    const QString source = components() + QStringLiteral("/amd64_move");

    // The copying run comes first and leaves the sources in place; the moving run needs them and
    // uses most of them up.
    install();
    const QStringList kept = tree();
    QMap<QString, QByteArray> contents;
    for (const QString& path : kept)
        contents.insert(path, kit::readFile(c(path)));
    // Three places for the first element (destination, link and cache), one for TWICE.dll, and two
    // for the activation library: its own destination and system32. skipped.dll adds none.
    EXPECT_EQ(kept.size(), 6) << kept.join(QLatin1Char(' ')).toStdString();

    // Starts again with an empty drive C, so files left by the first run cannot pass for results
    // of the second.
    QDir(driveC()).removeRecursively();
    QDir().mkpath(driveC());
    // Called without a progress function, which is optional.
    FrameworkComponents(components(), driveC(), RuntimeArchitecture::x86_64, FrameworkComponents::Sources::move).install();
    // Had a source been moved at its first use, the later places would be missing here or the run
    // would have failed.
    EXPECT_EQ(tree(), kept);
    for (const QString& path : kept)
        EXPECT_EQ(kit::readFile(c(path)), contents.value(path)) << path.toStdString();
    // Moved away at their last use; the file without an accepted
    // destination stays.
    EXPECT_EQ(QDir(source).entryList(QDir::Files), QStringList{QStringLiteral("skipped.dll")});
}

// Looks up folders without regard to case after so many others that a remembered listing of the
// first can no longer be counted on.
TEST_F(Components, FoldersListedLongAgoAreReadAgain)
{
    // Far more folders than listings are kept: a folder made at the start is
    // still found in other letter cases at the end, with its file.
    add(QStringLiteral("amd64_0000.manifest"), file(QStringLiteral("a.dll"), kFramework64 + QStringLiteral("Early\\")), {{QStringLiteral("a.dll"), "first"}});
    // The number in the name is padded to four digits, so byte order equals number order: 0000
    // comes first, then 0001 to 0600, and 9999 last.
    for (int i = 1; i <= 600; ++i)
        add(QStringLiteral("amd64_%1.manifest").arg(i, 4, 10, QLatin1Char('0')),
            file(QStringLiteral("x.dll"), kFramework64 + QStringLiteral("Folder%1\\Sub\\").arg(i)), {{QStringLiteral("x.dll"), "x"}});
    // Names the first folder and its file in capitals throughout, so both must be found by a
    // lookup that ignores case, and the file replaced.
    add(QStringLiteral("amd64_9999.manifest"), file(QStringLiteral("A.DLL"), QStringLiteral("$(runtime.windows)\\MICROSOFT.NET\\FRAMEWORK64\\V4.0.30319\\EARLY\\")),
        {{QStringLiteral("A.DLL"), "last"}});
    install();
    const QString early = c(QStringLiteral("windows/Microsoft.NET/Framework64/v4.0.30319/Early"));
    // One file under its first spelling; its content, checked next, comes from the last manifest.
    EXPECT_EQ(QDir(early).entryList(QDir::Files), QStringList{QStringLiteral("a.dll")});
    EXPECT_EQ(kit::readFile(early + QStringLiteral("/a.dll")), QByteArray("last"));
    // 600 numbered folders and Early. A second folder named EARLY would make it 602.
    EXPECT_EQ(QDir(c(QStringLiteral("windows/Microsoft.NET/Framework64/v4.0.30319"))).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size(), 601);
}

TEST_F(Components, MovingAcrossFileSystemsCopies)
{
    // The components on another file system than drive C: rename cannot
    // work, the files are copied.
    QTemporaryDir other(QStringLiteral("/dev/shm/corvelle-components-XXXXXX"));
    struct stat a, b;
    // The device numbers are compared last, after both stat calls have succeeded, since a and b
    // hold nothing usable before that. Where both folders share a device a rename would work, and
    // the test would say nothing about copying.
    if (!other.isValid() || ::stat("/dev/shm", &a) != 0 || ::stat(QFile::encodeName(dir.path()).constData(), &b) != 0 || a.st_dev == b.st_dev)
        GTEST_SKIP() << "no second file system at /dev/shm";
    // Written by hand because add puts its manifests below the fixture's own folder, which is on
    // the wrong file system for this.
    kit::writeFile(other.filePath(QStringLiteral("amd64_far.manifest")), kit::FrameworkPackage::manifestXml(QStringLiteral("amd64"), file(QStringLiteral("far.dll"), kFramework64)));
    kit::writeFile(other.filePath(QStringLiteral("amd64_far/far.dll")), "far");
    QDir().mkpath(driveC());
    // Asks for moving, so the fallback to a copy has to happen inside the installation, without an
    // error for the caller.
    FrameworkComponents(other.path(), driveC(), RuntimeArchitecture::x86_64, FrameworkComponents::Sources::move).install();
    EXPECT_EQ(kit::readFile(c(QStringLiteral("windows/Microsoft.NET/Framework64/v4.0.30319/far.dll"))), QByteArray("far"));
}

// Replacing a file at its destination must not turn into removing a folder of that name.
TEST_F(Components, AFolderAtAFileDestinationIsNeverDeleted)
{
    // A destination that names an existing folder fails; the folder and
    // what it holds stay.
    const QString fw = QStringLiteral("windows/Microsoft.NET/Framework64/v4.0.30319/");
    // Creates the folder v4.0.30319 with a file in it, as an earlier installation would have left
    // it.
    kit::writeFile(c(fw + QStringLiteral("clr.dll")), "installed");
    // Path and name joined end in V4.0.30319, which matches the existing folder when letter case
    // is ignored. The target of the file is thus a folder that is not empty.
    add(QStringLiteral("amd64_folder.manifest"),
        QStringLiteral("\n  <file name=\"x.dll\" destinationPath=\"$(runtime.windows)\\Microsoft.NET\\Framework64\\\" destinationName=\"V4.0.30319\" />"),
        {{QStringLiteral("x.dll"), "x"}});
    // The failure is a SystemError from the attempt to remove what is at the target, and not a
    // refusal of the destination.
    const QString error = installError();
    EXPECT_TRUE(error.startsWith(QStringLiteral("system: Could not remove"))) << error.toStdString();
    // The file inside is still there, so the attempt did not clear the folder first.
    EXPECT_EQ(kit::readFile(c(fw + QStringLiteral("clr.dll"))), QByteArray("installed"));
}
