/*
 * Builds a test package shaped like the .NET Framework installer and offers it over HTTP. build()
 * writes components to disk, each a manifest with a folder of files, packs them into one cabinet
 * per architecture with gcab, and packs the cabinets into a 7z archive with 7zz, so both tools
 * must be installed. It also writes two shim libraries and records digests and sizes. serve() and
 * catalogue() work from those results: the first routes the files, the second states their
 * addresses and digests, so build() comes first and both need the same server.
 */
#include "tests/kit/FrameworkPackage.h"
#include "tests/kit/FakeRuntime.h"
#include "tests/kit/HttpTestServer.h"
#include "tests/kit/Kit.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

#include <stdexcept>

namespace kit {

namespace {

QString sha256Of(const QByteArray& data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex());
}

// Feeds the open file to the hash instead of loading it whole, as the installer can grow large
// with many generated components. An unreadable file throws rather than giving the digest of
// nothing.
QString sha256OfFile(const QString& path)
{
    QFile file(path);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!file.open(QIODevice::ReadOnly) || !hash.addData(&file))
        throw std::runtime_error("cannot hash " + path.toStdString());
    return QString::fromLatin1(hash.result().toHex());
}

// Turns a non-zero exit code into an exception, so a failed packing step stops the build at once.
// The message holds the first four arguments and the last 2000 characters of output, because the
// member list can run to thousands of names.
void mustRun(const QString& program, const QStringList& args, const QString& workingDir)
{
    const RunResult r = run(program, args, QProcessEnvironment::systemEnvironment(), 300000, workingDir);
    if (r.exitCode != 0)
        throw std::runtime_error((program + QLatin1Char(' ') + args.mid(0, 4).join(QLatin1Char(' ')) + QStringLiteral(" failed: ")).toStdString()
                                 + r.err.toStdString() + r.out.right(2000).toStdString());
}

// A file of the component with recognisable bytes.
QByteArray content(const QString& what, int size = 0)
{
    // With size 0 the line is returned as it is. Otherwise it is doubled and cut: "fixture a.txt"
    // with its newline is 14 bytes, so size 50 grows it to 28, then 56, and keeps 50. A size below
    // the line's length cuts the line itself.
    QByteArray data = "fixture " + what.toUtf8() + "\n";
    while (data.size() < size)
        data += data;
    return size > 0 ? data.left(size) : data;
}

QString fill(QString text, const QString& architecture)
{
    const QString other = architecture == QLatin1String("arm64") ? QStringLiteral("amd64") : QStringLiteral("arm64");
    // Plain replacement instead of arg(), because the texts hold other percent signs, such as
    // %SystemRoot% and %d, that must survive. Matching is by letter case and no replacement holds
    // a percent sign, so one step cannot disturb the next.
    text.replace(QStringLiteral("%A"), FrameworkPackage::componentName(architecture));
    text.replace(QStringLiteral("%O"), other);
    // Must come before %F, which would otherwise match the start of %FU and leave a stray U. For
    // arm64 the two give FRAMEWORKARM64 and FrameworkArm64.
    text.replace(QStringLiteral("%FU"), FrameworkPackage::frameworkFolder(architecture).toUpper());
    text.replace(QStringLiteral("%F"), FrameworkPackage::frameworkFolder(architecture));
    return text;
}

const char kHash[] =
    R"x(<asmv2:hash xmlns:asmv2="urn:schemas-microsoft-com:asm.v2" xmlns:dsig="http://www.w3.org/2000/09/xmldsig#">)x"
    R"x(<dsig:Transforms><dsig:Transform Algorithm="urn:schemas-microsoft-com:HashTransforms.Identity" /></dsig:Transforms>)x"
    R"x(<dsig:DigestMethod Algorithm="http://www.w3.org/2000/09/xmldsig#sha256" /><dsig:DigestValue>q0zP3Yv0tJ8=</dsig:DigestValue></asmv2:hash>)x";

// The hand-written components of one architecture.
QList<FrameworkPackage::Component> realisticComponents(const QString& architecture)
{
    // The manifest spelling of the architecture: amd64 where the rest of the kit says x86_64.
    const QString a = FrameworkPackage::componentName(architecture);
    // Put in front of most library contents, so their PE header names the right processor. The
    // entries mscoree.tlb, sos.dll and Culture.dll are plain text without it.
    const QByteArray pe = peImage(FrameworkPackage::peMachine(architecture));
    const QString hash = QString::fromLatin1(kHash);
    // Each entry holds a manifest name, its XML and its files, whose paths are relative to the
    // component's folder. The cases differ on purpose in form: Release is hexadecimal, 0x00082348
    // or 533320, while Install is decimal; a REG_BINARY value spans two lines; the first
    // REG_MULTI_SZ item is quoted because it holds a comma. Two files of the mscoreei component
    // have no file entry in its manifest, and one source name uses a backslash where the path on
    // disk has a slash.
    QList<FrameworkPackage::Component> list;

    // The CLR. "InstallPath" and "DbgManagedDebugger" use the folder
    // variables; a key without values still gets its block.
    list.append({fill(QStringLiteral("%A_netfx4-clr_dll_b03f5f7f11d50a3a_4.0.15912.0_none_5a7c1e0d3b2f4e11.manifest"), architecture),
                 FrameworkPackage::manifestXml(a, fill(QStringLiteral(R"x(
  <file name="clr.dll" destinationPath="$(runtime.windows)\Microsoft.NET\%F\v4.0.30319\" sourceName="clr.dll" importPath="$(build.nttree)\">
    <securityDescriptor name="WRP_FILE_DEFAULT_SDDL" />
    )x") + hash + QStringLiteral(R"x(
  </file>
  <file name="clrjit.dll" destinationPath="$(runtime.windows)\Microsoft.NET\%F\v4.0.30319\" sourceName="clrjit.dll" />
  <file name="mscoree.tlb" destinationPath="$(runtime.windows)\Microsoft.NET\Framework64\v4.0.30319\" />
  <file name="sos.dll" destinationPath="$(runtime.programFiles)\Reference Assemblies\Microsoft\Framework\" />
  <file name="Culture.dll" destinationPath="$(runtime.windows)\assembly\" />
  <registryKeys>
    <registryKey keyName="HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\NET Framework Setup\NDP\v4\Full">
      <registryValue name="Version" valueType="REG_SZ" value="4.8.09032" />
      <registryValue name="Release" valueType="REG_DWORD" value="0x00082348" />
      <registryValue name="Install" valueType="REG_DWORD" value="1" />
      <registryValue name="InstallPath" valueType="REG_SZ" value="$(runtime.windows)\Microsoft.NET\%F\v4.0.30319\" />
      <registryValue name="TargetVersion" valueType="REG_SZ" value="4.0.0$(assembly.empty)" />
    </registryKey>
    <registryKey keyName="HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\.NETFramework\v4.0.30319\SKUs\.NETFramework,Version=v4.8.1" />
    <registryKey keyName="HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\.NETFramework">
      <registryValue name="DbgJITDebugLaunchSetting" valueType="REG_DWORD" value="16" />
      <registryValue name="DbgManagedDebugger" valueType="REG_SZ" value="&quot;$(runtime.system32)\vsjitdebugger.exe&quot; PID %d APPDOM %d EXTEXT &quot;%s&quot; EVTHDL %d" />
    </registryKey>
  </registryKeys>)x"), architecture), QStringLiteral("b03f5f7f11d50a3a")),
                 {{QStringLiteral("clr.dll"), pe + content(QStringLiteral("clr.dll ") + architecture)},
                  {QStringLiteral("clrjit.dll"), pe + content(QStringLiteral("clrjit.dll ") + architecture)},
                  {QStringLiteral("mscoree.tlb"), content(QStringLiteral("mscoree.tlb"))},
                  {QStringLiteral("sos.dll"), content(QStringLiteral("sos.dll"))},
                  {QStringLiteral("Culture.dll"), content(QStringLiteral("Culture.dll"))}}});

    // machine.config: the destination is spelt in other letter cases and
    // the file on disk differs in case from its name in the manifest.
    list.append({fill(QStringLiteral("%A_netfx4-machine_config_b03f5f7f11d50a3a_4.0.15912.0_none_0c3e91f2a8d6b774.manifest"), architecture),
                 FrameworkPackage::manifestXml(a, fill(QStringLiteral(R"x(
  <file name="machine.config" destinationPath="$(runtime.windows)\microsoft.net\%FU\V4.0.30319\Config\" />
  <file name="web.config" destinationPath="$(runtime.windows)\MICROSOFT.NET\%F\v4.0.30319\Config\">
    <link destination="$(runtime.windows)\Microsoft.NET\%F\v4.0.30319\Config\web.config.default" />
  </file>)x"), architecture), QStringLiteral("b03f5f7f11d50a3a")),
                 {{QStringLiteral("Machine.Config"),
                   "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<configuration>\n  <configSections>\n"
                   "    <section name=\"appSettings\" type=\"System.Configuration.AppSettingsSection, System.Configuration\" />\n"
                   "  </configSections>\n</configuration>\n"},
                  {QStringLiteral("web.config"), "<configuration/>\n"}}});

    // The shim helpers: a system-folder destination (x86_64 only), a link
    // into the framework, an activation library, and values of every other
    // type, one under a namespace prefix, one holding a registry reference.
    list.append({fill(QStringLiteral("%A_netfx4-mscoreei_dll_b03f5f7f11d50a3a_4.0.15912.0_none_77d1c2a0f0e5b3c9.manifest"), architecture),
                 FrameworkPackage::manifestXml(a, fill(QStringLiteral(R"x(
  <file name="mscoreei.dll" destinationPath="$(runtime.system32)\">
    <link destination="$(runtime.windows)\Microsoft.NET\%F\v4.0.30319\mscoreei.dll" />
    <link />
  </file>
  <registryKeys xmlns:asmv3="urn:schemas-microsoft-com:asm.v3">
    <registryKey keyName="HKEY_CLASSES_ROOT\CLSID\{E5CB7A31-7512-11D2-89CE-0080C792E5D8}\InprocServer32">
      <registryValue valueType="REG_EXPAND_SZ" value="%SystemRoot%\System32\mscoree.dll" />
      <registryValue name="ThreadingModel" valueType="REG_SZ" value="Both" />
    </registryKey>
    <asmv3:registryKey keyName="HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\.NETFramework\Policy\v4.0">
      <asmv3:registryValue name="30319" valueType="REG_SZ" value="30319-30319" />
    </asmv3:registryKey>
    <registryKey keyName="HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\.NETFramework\Security\Policy\Extensions\NamedPermissionSets\Internet">
      <registryValue name="Xml" valueType="REG_BINARY" value="3C 50 65 72 6D 69
 73 73 69 6F 6E 3E" />
      <registryValue name="Empty" valueType="REG_BINARY" value="" />
    </registryKey>
    <registryKey keyName="HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\.NETFramework\v4.0.30319\SKUs\Client">
      <registryValue name="SupportedRuntimes" valueType="REG_MULTI_SZ" value="&quot;v4.0.30319,Profile=Client&quot;,v4.0.30319" />
      <registryValue name="CLRPath" valueType="REG_EXPAND_SZ" value="$(runtime.system32)\mscoree.dll" />
    </registryKey>
    <registryKey keyName="HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\.NETFramework\AssemblyFolders\v4.0">
      <registryValue name="Framework" valueType="REG_SZ" value="$(Registry:HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\.NETFramework@InstallRoot)v4.0.30319" />
    </registryKey>
  </registryKeys>)x"), architecture), QStringLiteral("b03f5f7f11d50a3a")),
                 {{QStringLiteral("mscoreei.dll"), pe + content(QStringLiteral("mscoreei.dll"))},
                  {fill(QStringLiteral("%A_msvcr120_clr0400.dll"), architecture), pe + content(QStringLiteral("msvcr120_clr0400.dll"))},
                  {QStringLiteral("readme_clr0400.txt"), content(QStringLiteral("not a library"))}}});

    // Assemblies in the global assembly cache: an entry of another
    // processor is ignored, a named one takes its name, a source name with
    // a folder and different letter case on disk.
    list.append({fill(QStringLiteral("%A_system.xaml_b77a5c561934e089_4.0.15912.0_none_2f9b3d58e1a4c6d0.manifest"), architecture),
                 FrameworkPackage::manifestXml(a, fill(QStringLiteral(R"x(
  <file name="System.Xaml.dll" destinationPath="$(runtime.windows)\Microsoft.NET\%F\v4.0.30319\">
    <gac clrarch="%A" managedversion="4.0.0.0" />
    <gac clrarch="%O" managedversion="4.0.0.0" />
    <gac managedversion="4.0.0.0" />
  </file>
  <file name="WPF\PresentationFramework.dll" destinationName="PresentationFramework.dll" destinationPath="$(runtime.windows)\Microsoft.NET\%F\v4.0.30319\WPF\">
    <gac clrarch="%A" name="PresentationFramework" managedversion="4.0.0.0" />
  </file>)x"), architecture), QStringLiteral("b77a5c561934e089")),
                 {{QStringLiteral("System.Xaml.dll"), pe + content(QStringLiteral("System.Xaml.dll"))},
                  {QStringLiteral("wpf/presentationframework.DLL"), pe + content(QStringLiteral("PresentationFramework.dll"))}}});

    // Never applied: another processor's manifest and a capital-M
    // extension (its text is not even XML).
    list.append({fill(QStringLiteral("x86_netfx4-clr_dll_b03f5f7f11d50a3a_4.0.15912.0_none_fb8c23a9c7e5f0a2.manifest"), architecture),
                 FrameworkPackage::manifestXml(QStringLiteral("x86"), QStringLiteral(R"x(
  <file name="clr.dll" destinationPath="$(runtime.windows)\Microsoft.NET\Framework\v4.0.30319\" />)x")),
                 {{QStringLiteral("clr.dll"), content(QStringLiteral("x86 clr.dll"))}}});
    // It has no files, so packComponents() writes the manifest alone, without a folder. Parsing it
    // would fail, which shows up any reader that takes it for a component.
    list.append({fill(QStringLiteral("%A_netfx4-broken_b03f5f7f11d50a3a_4.0.15912.0_none_0000000000000000.Manifest"), architecture),
                 "<not xml", {}});
    return list;
}

// Generated components: files in a folder of their own under the framework,
// the first one also in the global assembly cache, and two registry values.
QList<FrameworkPackage::Component> syntheticComponents(const QString& architecture, int count, int filesEach, int size)
{
    const QString a = FrameworkPackage::componentName(architecture);
    QList<FrameworkPackage::Component> list;
    for (int i = 0; i < count; ++i) {
        // Padded to four digits, so component 7 is Synthetic.Component0007 and the names sort in
        // order up to 9999.
        const QString name = QStringLiteral("Synthetic.Component%1").arg(i, 4, 10, QLatin1Char('0'));
        FrameworkPackage::Component c;
        // The last part is the index as 16 hexadecimal digits, so 26 ends in 000000000000001a. The
        // name is in lower case here but keeps its capitals in the file names and registry keys
        // below.
        c.manifest = QStringLiteral("%1_%2_b77a5c561934e089_4.0.15912.0_none_%3.manifest").arg(a, name.toLower()).arg(i, 16, 16, QLatin1Char('0'));
        QString body;
        for (int j = 0; j < filesEach; ++j) {
            // Part numbers start at 0, as in Synthetic.Component0007.Part0.dll. The component's
            // name is part of it, so no two components share a file name.
            const QString file = QStringLiteral("%1.Part%2.dll").arg(name).arg(j);
            body += QStringLiteral("\n  <file name=\"%1\" destinationPath=\"$(runtime.windows)\\Microsoft.NET\\%2\\v4.0.30319\\Synthetic\\%3\\\">")
                        .arg(file, FrameworkPackage::frameworkFolder(architecture), name);
            // Only the first file gets a cache entry, so a package has one per generated component
            // however many files each has. With filesEach 0 there is none, and the component
            // carries registry values alone.
            if (j == 0)
                body += QStringLiteral("\n    <gac clrarch=\"%1\" managedversion=\"4.0.0.0\" />").arg(a);
            body += QStringLiteral("\n  </file>");
            // A size of 0 leaves the file at its one line of text; any larger size is met exactly.
            c.files.insert(file, content(file, size));
        }
        // The component's name fills %1 in both the key and the path, so each component writes a
        // key of its own. The index is a decimal REG_DWORD, which lets a test tell which component
        // a key came from.
        body += QStringLiteral(R"x(
  <registryKeys>
    <registryKey keyName="HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\.NETFramework\Synthetic\%1">
      <registryValue name="Path" valueType="REG_SZ" value="$(runtime.windows)\Microsoft.NET\%2\v4.0.30319\Synthetic\%1\" />
      <registryValue name="Index" valueType="REG_DWORD" value="%3" />
    </registryKey>
  </registryKeys>)x").arg(name, FrameworkPackage::frameworkFolder(architecture)).arg(i);
        // The public key token is the one in the manifest's file name above; keep the two alike.
        c.xml = FrameworkPackage::manifestXml(a, body, QStringLiteral("b77a5c561934e089"));
        list.append(c);
    }
    return list;
}

// Writes the components under folder and packs them into cab with gcab.
void packComponents(const QString& folder, const QList<FrameworkPackage::Component>& components, const QString& cab)
{
    // The update's own description, as in every update package.
    writeFile(folder + QStringLiteral("/update.mum"), content(QStringLiteral("update.mum")));
    // Members are listed by name relative to the folder, in the order they are packed. Files lying
    // there without being listed do not get into the cabinet.
    QStringList members{QStringLiteral("update.mum")};
    for (const auto& c : components) {
        writeFile(folder + QLatin1Char('/') + c.manifest, c.xml);
        members << c.manifest;
        // Cuts at the last dot only, since the names hold many, as in 4.0.15912.0. What remains is
        // the folder of the component's files, so a manifest and its folder always share a name.
        const QString dir = c.manifest.left(c.manifest.lastIndexOf(QLatin1Char('.')));
        for (auto it = c.files.begin(); it != c.files.end(); ++it) {
            writeFile(folder + QLatin1Char('/') + dir + QLatin1Char('/') + it.key(), it.value());
            members << dir + QLatin1Char('/') + it.key();
        }
    }
    // Runs in the folder because the member names are relative to it, and these paths with their
    // subfolders become the names in the cabinet. The -z option compresses it.
    mustRun(QStringLiteral("gcab"), QStringList{QStringLiteral("-c"), QStringLiteral("-z"), cab} + members, folder);
}

} // namespace

// Decided when the tests are compiled: each processor other than 64-bit ARM counts as x86_64.
QString FrameworkPackage::nativeArchitecture()
{
#if defined(__aarch64__)
    return QStringLiteral("arm64");
#else
    return QStringLiteral("x86_64");
#endif
}

// The processor name used in manifests and their file names. As in the functions below, any text
// but arm64 is taken as x86_64, so a misspelt architecture is not reported.
QString FrameworkPackage::componentName(const QString& architecture)
{
    return architecture == QLatin1String("arm64") ? QStringLiteral("arm64") : QStringLiteral("amd64");
}

QString FrameworkPackage::frameworkFolder(const QString& architecture)
{
    return architecture == QLatin1String("arm64") ? QStringLiteral("FrameworkArm64") : QStringLiteral("Framework64");
}

QString FrameworkPackage::updatePackageName(const QString& architecture)
{
    return architecture == QLatin1String("arm64") ? QStringLiteral("xarm64-Windows10.0-KB5011048-arm64.cab")
                                                  : QStringLiteral("x64-Windows10.0-KB5011048-x64.cab");
}

quint16 FrameworkPackage::peMachine(const QString& architecture)
{
    return architecture == QLatin1String("arm64") ? 0xAA64 : 0x8664;
}

// The path alone, without a host. serve() routes it and catalogue() puts the server's address in
// front, so the two cannot drift apart.
QString FrameworkPackage::installerPath()
{
    return QStringLiteral("/download/4/b/2/cd00d4ed-ebdd-49ee-8a33-eabc3d1030e3/NDP481-x86-x64-AllOS-ENU.exe");
}

QByteArray FrameworkPackage::manifestXml(const QString& componentName, const QString& body, const QString& publicKeyToken)
{
    // All three texts go into one arg() call, which replaces the markers in a single pass. With
    // one call after another, a marker such as %1 inside the body would be filled in by mistake.
    return QStringLiteral(R"x(<?xml version="1.0" encoding="utf-8" standalone="yes"?>
<assembly xmlns="urn:schemas-microsoft-com:asm.v3" manifestVersion="1.0" copyright="Copyright (c) Microsoft Corporation. All Rights Reserved.">
  <assemblyIdentity name="NetFx4-Component" version="4.0.15912.0" processorArchitecture="%1" language="neutral" buildType="release" publicKeyToken="%2" versionScope="nonSxS" />%3
</assembly>
)x")
        .arg(componentName, publicKeyToken, body)
        .toUtf8();
}

FrameworkPackage FrameworkPackage::build(const QString& folder, const Options& options)
{
    FrameworkPackage p;
    // An empty option means the architecture the tests were built for. The digests, shims and
    // catalogue key below all follow this choice.
    p.architecture = options.architecture.isEmpty() ? nativeArchitecture() : options.architecture;
    // Give an absolute folder: its path is handed to gcab and 7zz, which run in other working
    // directories.
    QDir().mkpath(folder);

    // The update package of the architecture and, as a decoy, the other's.
    QList<Component> components;
    if (options.realistic)
        components += realisticComponents(p.architecture);
    // Added to the hand-written components, not instead of them, and the caller's extra ones come
    // last.
    components += syntheticComponents(p.architecture, options.syntheticManifests, options.filesPerManifest, options.syntheticFileSize);
    components += options.extra;
    p.componentsSource = folder + QStringLiteral("/components-") + p.architecture;
    // An earlier build in the same folder may have left other components. They would not be
    // packed, but componentsSource is handed to the caller and must match the cabinet.
    QDir(p.componentsSource).removeRecursively();
    const QString cab = updatePackageName(p.architecture);
    // The cabinet goes beside the components folder, not into it, so that 7zz can pick it up below
    // by its bare name.
    packComponents(p.componentsSource, components, folder + QLatin1Char('/') + cab);
    QStringList members{cab};
    // The decoy holds only the hand-written components, without generated or extra ones. Its
    // clr.dll differs in both the PE machine and the text, so an installation from the wrong
    // cabinet can be told by its bytes.
    if (options.decoy) {
        const QString other = p.architecture == QLatin1String("arm64") ? QStringLiteral("x86_64") : QStringLiteral("arm64");
        const QString decoyFolder = folder + QStringLiteral("/components-") + other;
        QDir(decoyFolder).removeRecursively();
        packComponents(decoyFolder, realisticComponents(other), folder + QLatin1Char('/') + updatePackageName(other));
        members << updatePackageName(other);
    }
    members << QStringLiteral("setup.exe");
    // 0x14c is the PE machine of 32-bit x86, so this program matches neither architecture of the
    // package.
    writeFile(folder + QStringLiteral("/setup.exe"), peImage(0x14c) + content(QStringLiteral("setup.exe")));

    p.installer = folder + QStringLiteral("/NDP481-x86-x64-AllOS-ENU.exe");
    // 7zz adds to an archive that exists already, so an old one would keep its former members.
    QFile::remove(p.installer);
    // The format is named outright because the file name ends in .exe: the result is a bare 7z
    // archive, not a program that runs. The lowest compression level keeps the build quick.
    mustRun(QStringLiteral("7zz"), QStringList{QStringLiteral("a"), QStringLiteral("-t7z"), QStringLiteral("-mx=1"), QStringLiteral("-bd"), p.installer} + members, folder);
    // Taken from the finished archive, so nothing may change the file after this point without a
    // new digest and size.
    p.installerSha256 = sha256OfFile(p.installer);
    p.installerSize = QFileInfo(p.installer).size();

    // The shim libraries, at their symbol-server paths.
    const bool arm = p.architecture == QLatin1String("arm64");
    const struct {
        const char* name;
        const char* key;
    } shims[] = {{"mscoree.dll", arm ? "3E10D7C2cd000" : "51BD878B65000"}, {"dfshim.dll", arm ? "3576AA6935e000" : "2E2B80CD188000"}};
    for (const auto& s : shims) {
        Shim shim;
        shim.name = QString::fromLatin1(s.name);
        shim.path = folder + QStringLiteral("/shims/") + shim.name;
        // 128 bytes of PE image and 2048 of text, 2176 in all. The text names the library and the
        // architecture, so each shim has a digest of its own.
        const QByteArray data = peImage(peMachine(p.architecture)) + content(shim.name + QLatin1Char(' ') + p.architecture, 2048);
        writeFile(shim.path, data);
        shim.sha256 = sha256Of(data);
        shim.size = data.size();
        // The name appears twice, as folder and as file: for x86_64 the first is
        // /download/symbols/mscoree.dll/51BD878B65000/mscoree.dll.
        shim.urlPath = QStringLiteral("/download/symbols/%1/%2/%1").arg(shim.name, QString::fromLatin1(s.key));
        p.shims.append(shim);
    }
    return p;
}

// The routes name the files by path, so leave the built folder in place while the server is in
// use.
void FrameworkPackage::serve(HttpTestServer& server) const
{
    server.route(installerPath().toUtf8(), Response{.bodyFile = installer});
    for (const Shim& shim : shims)
        server.route(shim.urlPath.toUtf8(), Response{.bodyFile = shim.path});
}

QJsonObject FrameworkPackage::catalogue(const HttpTestServer& server, int idleTimeoutMs) const
{
    QJsonArray libraries;
    // Listed in the order of the shims, each with the digest of the bytes written by build(), so
    // changing a shim on disk makes its entry disagree with the file.
    for (const Shim& shim : shims)
        libraries.append(QJsonObject{{QStringLiteral("name"), shim.name},
                                     {QStringLiteral("url"), server.url(shim.urlPath)},
                                     {QStringLiteral("sha256"), shim.sha256}});
    // The libraries stand under a key that is the architecture itself, x86_64 or arm64. Only the
    // built architecture gets one, even when the installer also holds the decoy cabinet.
    return QJsonObject{
        {QStringLiteral("package"), QJsonObject{{QStringLiteral("url"), server.url(installerPath())}, {QStringLiteral("sha256"), installerSha256}}},
        {architecture, libraries},
        {QStringLiteral("idleTimeoutMs"), idleTimeoutMs}};
}

// The addresses are those of the given server, so write the catalogue again when a test moves to
// another one.
void FrameworkPackage::writeCatalogue(const QString& path, const HttpTestServer& server, int idleTimeoutMs) const
{
    writeFile(path, QJsonDocument(catalogue(server, idleTimeoutMs)).toJson());
}

} // namespace kit
