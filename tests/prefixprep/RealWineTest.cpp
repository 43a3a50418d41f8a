// Registry files written by the tool, imported into a real prefix with
// Debian's Wine and read back with Wine's own `reg query`: they must come
// back exactly; and the whole preparation against Debian's Wine. Skipped
// when Wine is not installed.
#include "tests/kit/Printers.h"
#include "tests/kit/FakeRuntime.h"
#include "tests/kit/FrameworkPackage.h"
#include "tests/kit/HttpTestServer.h"
#include "tests/kit/Kit.h"
#include "tests/kit/WineFolders.h"
#include "prefixprep/Errors.h"
#include "prefixprep/WineRegistry.h"
#include "prefixprep/WineRuntime.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <iterator>

using prefixprep::WineRegistry;
using Value = WineRegistry::Value;

namespace {

// What Wine's `reg query KEY /v NAME` (or /ve for the default value) prints
// for the value: "TYPE    DATA", or "<missing>" when reg finds no such
// value. Any other failure of reg is shown with its status and output.
QString regQuery(const QString& wine, const QProcessEnvironment& env, const QString& key, const QString& name)
{
    QStringList args{QStringLiteral("reg"), QStringLiteral("query"), key};
    if (name.isEmpty())
        args << QStringLiteral("/ve");
    else
        args << QStringLiteral("/v") << name;
    const auto r = kit::run(wine, args, env, 120000);
    if (r.exitCode == 1 && (r.out + r.err).contains("Unable to find the specified registry"))
        return QStringLiteral("<missing>");
    if (r.exitCode != 0 || r.crashed || r.timedOut)
        return QStringLiteral("<reg failed: status %1%2: %3 %4>")
            .arg(r.exitCode)
            .arg(r.timedOut ? QStringLiteral(", timed out") : r.crashed ? QStringLiteral(", crashed") : QString(),
                 QString::fromUtf8(r.out), QString::fromUtf8(r.err));
    const QString head = QStringLiteral("    ") + (name.isEmpty() ? QStringLiteral("(Default)") : name) + QStringLiteral("    ");
    for (const QString& line : QString::fromUtf8(r.out).split(QStringLiteral("\r\n")))
        if (line.startsWith(head))
            return line.mid(head.size());
    return QStringLiteral("<unparsed: %1>").arg(QString::fromUtf8(r.out));
}

class RealWine : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        wine = QStandardPaths::findExecutable(QStringLiteral("wine"));
        wineserver = QStandardPaths::findExecutable(QStringLiteral("wineserver"));
        if (wine.isEmpty() || wineserver.isEmpty())
            return;
        dir = new QTemporaryDir;
        env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), dir->filePath(QStringLiteral("home")));
        env.insert(QStringLiteral("WINEPREFIX"), dir->filePath(QStringLiteral("prefix")));
        env.insert(QStringLiteral("WINEDEBUG"), QStringLiteral("-all"));
        env.insert(QStringLiteral("WINEDLLOVERRIDES"), QStringLiteral("mscoree,mshtml,winemenubuilder.exe="));
        env.insert(QStringLiteral("LANG"), QStringLiteral("C.UTF-8"));
        env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
        env.remove(QStringLiteral("DISPLAY"));
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        QDir().mkpath(dir->filePath(QStringLiteral("home")));
        // The first start builds the prefix; it can take a minute.
        const kit::RunResult boot = kit::bootPrefix(wine, wineserver, env, 240000);
        booted = boot.exitCode == 0;
        bootOutput = boot.out + boot.err;
        // One server for the whole suite: a server that ends after its idle
        // time while the next client connects fails that client now and then.
        persistent = kit::startPersistentServer(wineserver, env);
    }
    static void TearDownTestSuite()
    {
        if (dir) {
            kit::endServer(wineserver, env);
            kit::removeWineServerFolder(dir->filePath(QStringLiteral("prefix")));
        }
        delete dir;
        dir = nullptr;
    }
    void SetUp() override
    {
        if (wine.isEmpty())
            GTEST_SKIP() << "Wine is not installed";
        ASSERT_TRUE(booted) << "wineboot failed: " << bootOutput.constData();
        ASSERT_TRUE(persistent) << "no persistent Wine server";
    }

    static int import(const QByteArray& data)
    {
        const QString file = dir->filePath(QStringLiteral("import %1.reg").arg(++imports));
        kit::writeFile(file, data);
        return kit::run(wine, {QStringLiteral("reg"), QStringLiteral("import"), file}, env, 120000).exitCode;
    }
    static QString query(const QString& key, const QString& name) { return regQuery(wine, env, key, name); }

    // The value lines of the key as Wine exports them, continuation lines
    // joined.
    static QStringList exportKey(const QString& key)
    {
        const QString file = dir->filePath(QStringLiteral("export %1.reg").arg(++imports));
        const auto r = kit::run(wine, {QStringLiteral("reg"), QStringLiteral("export"), key, file, QStringLiteral("/y")}, env, 120000);
        EXPECT_EQ(r.exitCode, 0) << r.out.toStdString() << r.err.toStdString();
        const QByteArray data = kit::readFile(file);
        EXPECT_TRUE(data.startsWith("\xFF\xFE"));
        QString text = QString::fromUtf16(reinterpret_cast<const char16_t*>(data.constData() + 2), (data.size() - 2) / 2);
        text.replace(QStringLiteral("\\\r\n  "), QString());
        QStringList lines;
        for (const QString& line : text.split(QStringLiteral("\r\n")))
            if (line.startsWith(QLatin1Char('"')) || line.startsWith(QLatin1Char('@')))
                lines << line;
        return lines;
    }

    static inline QString wine, wineserver;
    static inline QTemporaryDir* dir = nullptr;
    static inline QProcessEnvironment env;
    static inline bool booted = false;
    static inline bool persistent = false;
    static inline QByteArray bootOutput;
    static inline int imports = 0;
};

} // namespace

TEST_F(RealWine, BootstrapRegistryReadsBackExactly)
{
    const QString icon = QStringLiteral("/Applications/Cor velle.app/Contents/Resources/\"x\" \\ y.icns");
    ASSERT_EQ(import(prefixprep::WineRuntime::startupRegistry(true, icon)), 0);
    const struct {
        const char* key;
        const char* name;
        QString shown;
    } values[] = {
        {"HKEY_CURRENT_USER\\Software\\Wine\\Drivers", "Graphics", QStringLiteral("REG_SZ    mac")},
        {"HKEY_CURRENT_USER\\Software\\Microsoft\\Avalon.Graphics", "DisableHWAcceleration", QStringLiteral("REG_DWORD    0x1")},
        {"HKEY_CURRENT_USER\\Software\\Wine\\Fonts\\Replacements", "Calibri", QStringLiteral("REG_SZ    Arial")},
        {"HKEY_CURRENT_USER\\Software\\Wine\\AppDefaults\\MTGO.exe\\Mac Driver", "NativeFilePanels", QStringLiteral("REG_SZ    Y")},
        {"HKEY_CURRENT_USER\\Software\\Wine\\AppDefaults\\MTGO.exe\\Mac Driver", "LeftCommandIsCtrl", QStringLiteral("REG_SZ    Y")},
        {"HKEY_CURRENT_USER\\Software\\Wine\\AppDefaults\\MTGO.exe\\Mac Driver", "RightCommandIsCtrl", QStringLiteral("REG_SZ    Y")},
        {"HKEY_CURRENT_USER\\Software\\Wine\\AppDefaults\\MTGO.exe\\Mac Driver", "LeftOptionIsAlt", QStringLiteral("REG_SZ    Y")},
        {"HKEY_CURRENT_USER\\Software\\Wine\\AppDefaults\\MTGO.exe\\Mac Driver", "SkipWindowTitle", QStringLiteral("REG_SZ    KickerWindow")},
        {"HKEY_CURRENT_USER\\Software\\Wine\\AppDefaults\\MTGO.exe\\Mac Driver", "MainWindowTitle", QStringLiteral("REG_SZ    Magic: The Gathering Online")},
        {"HKEY_CURRENT_USER\\Software\\Wine\\Mac Driver", "ApplicationIcon", QStringLiteral("REG_SZ    ") + icon},
    };
    for (const auto& v : values)
        EXPECT_EQ(query(QString::fromLatin1(v.key), QString::fromLatin1(v.name)), v.shown) << v.name;
}

TEST_F(RealWine, EveryValueTypeReadsBackExactly)
{
    const QString key = QStringLiteral("HKEY_CURRENT_USER\\Software\\Corvelle Test\\Types [1]");
    const struct {
        QString name;
        Value value;
        QString shown;
    } values[] = {
        {QString(), Value::string(QStringLiteral("default")), QStringLiteral("REG_SZ    default")},
        {QStringLiteral("plain"), Value::string(QStringLiteral("mac")), QStringLiteral("REG_SZ    mac")},
        {QStringLiteral("escapes"), Value::string(QStringLiteral("a\\b \"q\" \\\\server\\share\\")),
         QStringLiteral("REG_SZ    a\\b \"q\" \\\\server\\share\\")},
        {QStringLiteral("backslash n"), Value::string(QStringLiteral("C:\\new\\table")), QStringLiteral("REG_SZ    C:\\new\\table")},
        {QStringLiteral("unicode"), Value::string(QStringLiteral("Gr\u00fc\u00dfe \u2013 \u65e5\u672c \U0001F600")), QString()},
        {QStringLiteral("empty"), Value::string(QString()), QStringLiteral("REG_SZ    ")},
        {QStringLiteral("na\"me\\x"), Value::string(QStringLiteral("odd name")), QStringLiteral("REG_SZ    odd name")},
        {QStringLiteral("d0"), Value::dword(0), QStringLiteral("REG_DWORD    0x0")},
        {QStringLiteral("d255"), Value::dword(255), QStringLiteral("REG_DWORD    0xff")},
        {QStringLiteral("dmax"), Value::dword(0xFFFFFFFF), QStringLiteral("REG_DWORD    0xffffffff")},
        {QStringLiteral("parsed dword"), Value::fromComponent(QStringLiteral("REG_DWORD"), QStringLiteral("0x1F")), QStringLiteral("REG_DWORD    0x1f")},
        {QStringLiteral("bin"), Value::binary(QByteArray("\x01\xab\xff\x00", 4)), QStringLiteral("REG_BINARY    01ABFF00")},
        {QStringLiteral("no bin"), Value::binary({}), QStringLiteral("REG_BINARY    ")},
        {QStringLiteral("parsed bin"), Value::fromComponent(QStringLiteral("REG_BINARY"), QStringLiteral("de ad\nbe ef")), QStringLiteral("REG_BINARY    DEADBEEF")},
        {QStringLiteral("expand"), Value::expandableString(QStringLiteral("%SystemRoot%\\x")), QStringLiteral("REG_EXPAND_SZ    %SystemRoot%\\x")},
        {QStringLiteral("expand unicode"), Value::expandableString(QStringLiteral("%TEMP%\\\u00e9\U0001F600")), QString()},
        {QStringLiteral("multi"), Value::strings({QStringLiteral("a"), QStringLiteral("b c")}), QStringLiteral("REG_MULTI_SZ    a\\0b c")},
        {QStringLiteral("multi unicode"), Value::strings({QStringLiteral("\u00e9"), QStringLiteral("\u65e5")}), QString()},
        {QStringLiteral("no strings"), Value::strings({}), QStringLiteral("REG_MULTI_SZ    ")},
        {QStringLiteral("parsed multi"), Value::fromComponent(QStringLiteral("REG_MULTI_SZ"), QStringLiteral("\"x,y\",z")),
         QStringLiteral("REG_MULTI_SZ    x,y\\0z")},
        {QStringLiteral("long hex"), Value::binary(QByteArray(600, '\x5a')), QStringLiteral("REG_BINARY    ") + QString(1200, QLatin1Char('5')).replace(QStringLiteral("55"), QStringLiteral("5A"))},
    };
    QList<WineRegistry::Entry> entries;
    for (const auto& v : values)
        entries.append({v.name, v.value});
    WineRegistry registry;
    registry.addKey(key, entries);
    ASSERT_EQ(import(registry.data()), 0);
    // reg query prints through the console code page, so only ASCII texts
    // can be compared there; Wine's own export gives every value back in
    // the file syntax, which must match the line the tool wrote.
    for (const auto& v : values) {
        if (!v.shown.isNull()) {
            EXPECT_EQ(query(key, v.name), v.shown) << v.name.toStdString();
        }
    }
    const QStringList written = registry.lines();
    const QStringList exported = exportKey(key);
    for (qsizetype i = 3; i < written.size() - 1; ++i)
        EXPECT_TRUE(exported.contains(written[i])) << written[i].toStdString();
    EXPECT_EQ(exported.size(), written.size() - 4) << exported.join(QLatin1Char('\n')).toStdString();
}

// The full run below hands Wine "win10" where the tool asks for "win11",
// because Debian's Wine refuses the name: a limit of this machine's Wine,
// which this test shows (and flags once it is gone).
TEST_F(RealWine, DebiansWineKnowsNoWindows11)
{
    const auto before = kit::run(wine, {QStringLiteral("winecfg"), QStringLiteral("-v")}, env, 120000);
    const auto win11 = kit::run(wine, {QStringLiteral("winecfg"), QStringLiteral("-v"), QStringLiteral("win11")}, env, 120000);
    EXPECT_NE(win11.exitCode, 0) << "Debian's Wine now knows win11: the realwine run no longer needs its win10 stand-in";
    const auto after = kit::run(wine, {QStringLiteral("winecfg"), QStringLiteral("-v")}, env, 120000);
    EXPECT_EQ(after.out, before.out);
    RecordProperty("limit", "Debian's Wine 8.0 winecfg has no win11; the realwine run maps win11 to win10");
}

// Why nothing may break a line: Wine's importer skips a line it cannot
// parse and still reports success, so the value would silently be missing.
TEST_F(RealWine, ImporterSkipsABrokenLineAndStillSucceeds)
{
    const QString text = QStringLiteral("Windows Registry Editor Version 5.00\r\n\r\n"
                                        "[HKEY_CURRENT_USER\\Software\\Corvelle Test\\Broken]\r\n"
                                        "\"before\"=\"1\"\r\n"
                                        "\"broken\"=\"first\r\nsecond\"\r\n"
                                        "\"after\"=\"2\"\r\n");
    ASSERT_EQ(import(QByteArray("\xFF\xFE", 2) + WineRegistry::utf16(text)), 0);
    const QString key = QStringLiteral("HKEY_CURRENT_USER\\Software\\Corvelle Test\\Broken");
    EXPECT_EQ(query(key, QStringLiteral("before")), QStringLiteral("REG_SZ    1"));
    EXPECT_EQ(query(key, QStringLiteral("broken")), QStringLiteral("<missing>"));
    EXPECT_EQ(query(key, QStringLiteral("after")), QStringLiteral("REG_SZ    2"));
}

// Strings holding line breaks go in the hex form of REG_SZ and come back
// whole, with the values around them. Wine's export writes such a string
// with escapes (\r, \n), its values sorted by name. Expandable strings and
// string lists, always in their hex forms, come back as they were written.
TEST_F(RealWine, StringsWithLineBreaksReadBackExactly)
{
    const QString key = QStringLiteral("HKEY_CURRENT_USER\\Software\\Corvelle Test\\Line breaks");
    const struct {
        QString name;
        Value value;
        QString exported;  // the value's line in Wine's export; null: the line written
    } values[] = {
        {QStringLiteral("before"), Value::string(QStringLiteral("1")), QStringLiteral("\"before\"=\"1\"")},
        {QStringLiteral("crlf"), Value::string(QStringLiteral("first\r\nsecond")), QStringLiteral("\"crlf\"=\"first\\r\\nsecond\"")},
        {QStringLiteral("lf"), Value::string(QStringLiteral("a\nb \"q\" \\")), QStringLiteral("\"lf\"=\"a\\nb \\\"q\\\" \\\\\"")},
        {QStringLiteral("cr at the end"), Value::string(QStringLiteral("x\r")), QStringLiteral("\"cr at the end\"=\"x\\r\"")},
        {QStringLiteral("unicode"), Value::string(QStringLiteral("\u00e9\n\U0001F600")), QStringLiteral("\"unicode\"=\"\u00e9\\n\U0001F600\"")},
        {QStringLiteral("expand"), Value::expandableString(QStringLiteral("%TEMP%\r\n\\x\n")), QString()},
        {QStringLiteral("list"), Value::strings({QStringLiteral("a\nb"), QStringLiteral("\r\n"), QStringLiteral("c")}), QString()},
        {QStringLiteral("after"), Value::string(QStringLiteral("2")), QStringLiteral("\"after\"=\"2\"")},
    };
    QList<WineRegistry::Entry> entries;
    for (const auto& v : values)
        entries.append({v.name, v.value});
    WineRegistry registry;
    registry.addKey(key, entries);
    ASSERT_EQ(import(registry.data()), 0);
    // The key's block: a blank line, the header, a line a value, a blank line.
    const QStringList written = registry.lines().mid(registry.lines().size() - qsizetype(std::size(values)) - 1, qsizetype(std::size(values)));
    QStringList expected;
    for (qsizetype i = 0; i < qsizetype(std::size(values)); ++i)
        expected << (values[i].exported.isNull() ? written[i] : values[i].exported);
    expected.sort();
    EXPECT_EQ(exportKey(key), expected);
    EXPECT_EQ(query(key, QStringLiteral("after")), QStringLiteral("REG_SZ    2"));
}

namespace {

// The whole preparation with a runtime folder whose programs hand every call
// to Debian's Wine: the fixture package, then Wine's own reg reads back what
// the manifests and the activation step define.
class RealWineRun : public ::testing::Test {
protected:
    static constexpr char kWine[] = "/usr/lib/wine/wine64";
    static constexpr char kWineserver[] = "/usr/lib/wine/wineserver64";

    void SetUp() override
    {
        if (!QFileInfo(QString::fromLatin1(kWine)).isExecutable() || !QFileInfo(QString::fromLatin1(kWineserver)).isExecutable())
            GTEST_SKIP() << "Wine is not installed";
        rt = kit::FakeRuntime::create(dir.filePath(QStringLiteral("rt")));
        // A limit of Debian's Wine, not of the tool: its winecfg (Wine 8.0)
        // knows no "win11" (RealWine.DebiansWineKnowsNoWindows11 shows it),
        // so this runtime hands Wine "win10", its newest version, instead.
        // The record still shows that the tool asked for win11.
        rt.setScript(QJsonObject{
            {QStringLiteral("passthrough"), QJsonObject{{QStringLiteral("wine"), QString::fromLatin1(kWine)},
                                                        {QStringLiteral("wineserver"), QString::fromLatin1(kWineserver)}}},
            {QStringLiteral("rules"), QJsonArray{QJsonObject{
                 {QStringLiteral("program"), QStringLiteral("wine")},
                 {QStringLiteral("args"), QJsonArray{QStringLiteral("winecfg"), QStringLiteral("-v"), QStringLiteral("win11")}},
                 {QStringLiteral("replaceArgs"), QJsonArray{QStringLiteral("winecfg"), QStringLiteral("-v"), QStringLiteral("win10")}}}}}});
        package = kit::FrameworkPackage::build(dir.filePath(QStringLiteral("package")), {});
        package.serve(server);
        package.writeCatalogue(dir.filePath(QStringLiteral("catalogue.json")), server, 30000);
        prefix = dir.filePath(QStringLiteral("prefix"));
        QDir().mkpath(dir.filePath(QStringLiteral("home")));
        env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), dir.filePath(QStringLiteral("home")));
        env.insert(QStringLiteral("PREFIXPREP_TEST_CATALOGUE"), dir.filePath(QStringLiteral("catalogue.json")));
        env.insert(QStringLiteral("LANG"), QStringLiteral("C.UTF-8"));
        env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
        for (const char* name : {"WINEPREFIX", "MTGO_WINEDEBUG", "DISPLAY", "WAYLAND_DISPLAY", "WINEDLLOVERRIDES"})
            env.remove(QString::fromLatin1(name));
        wineEnv = env;
        wineEnv.insert(QStringLiteral("WINEPREFIX"), prefix);
        wineEnv.insert(QStringLiteral("WINEDEBUG"), QStringLiteral("-all"));
    }
    void TearDown() override
    {
        if (!prefix.isEmpty() && QFileInfo::exists(prefix)) {
            kit::endServer(QString::fromLatin1(kWineserver), wineEnv);
            kit::removeWineServerFolder(prefix);
        }
    }

    kit::RunResult runTool()
    {
        return kit::run(kit::buildDir() + QStringLiteral("/tests/prefixprep/prefixprep_testbuild"),
                        {rt.root, prefix, dir.filePath(QStringLiteral("cache")), dir.filePath(QStringLiteral("session.log"))}, env, 300000,
                        dir.path());
    }

    QString query(const QString& key, const QString& name) { return regQuery(QString::fromLatin1(kWine), wineEnv, key, name); }

    QTemporaryDir dir;
    kit::FakeRuntime rt;
    kit::FrameworkPackage package;
    kit::HttpTestServer server;
    QString prefix;
    QProcessEnvironment env, wineEnv;
};

} // namespace

TEST_F(RealWineRun, FrameworkRegistryReadsBackAsTheManifestsDefineIt)
{
    const auto r = runTool();
    ASSERT_FALSE(r.timedOut);
    const QStringList lines = QString::fromUtf8(r.out).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QStringList kinds;  // the progress cases without their payloads, runs of transfers folded
    for (const QString& line : lines) {
        const QString kind = line.section(QLatin1Char('('), 0, 0);
        if (kinds.isEmpty() || kind != kinds.last() || !kind.endsWith(QStringLiteral("transferring")))
            kinds << kind;
    }
    QStringList expected{QStringLiteral("PROGRESS preparing"), QStringLiteral("PROGRESS downloading"), QStringLiteral("PROGRESS transferring"),
                         QStringLiteral("PROGRESS unpacking"), QStringLiteral("PROGRESS installing")};
    for (int i = 0; i <= 4; ++i)
        expected << QStringLiteral("PROGRESS components");
    expected << QStringLiteral("PROGRESS downloading") << QStringLiteral("PROGRESS transferring") << QStringLiteral("PROGRESS downloading")
             << QStringLiteral("PROGRESS transferring") << QStringLiteral("PROGRESS configuring") << QStringLiteral("PROGRESS installed")
             << QStringLiteral("PROGRESS optimizing");
    // The fixture has no ngen.exe: Wine cannot start it, so the game would
    // compile just in time.
    expected << QStringLiteral("PROGRESS optimizationFailed") << QStringLiteral("DONE");
    EXPECT_EQ(kinds, expected) << r.out.toStdString() << r.err.toStdString() << kit::readFile(dir.filePath(QStringLiteral("session.log"))).right(4000).toStdString();
    ASSERT_EQ(r.exitCode, 0);
    EXPECT_EQ(kit::readFile(prefix + QStringLiteral("/.mtgo-framework.sha256")), package.installerSha256.toUtf8());
    // One server for the queries below (see the suite above); it is ended
    // before the next run of the tool.
    ASSERT_TRUE(kit::startPersistentServer(QString::fromLatin1(kWineserver), wineEnv));

    const QString full = QStringLiteral("HKLM\\SOFTWARE\\Microsoft\\NET Framework Setup\\NDP\\v4\\Full");
    const QString netfx = QStringLiteral("HKLM\\SOFTWARE\\Microsoft\\.NETFramework");
    const struct {
        QString key, name, shown;
    } values[] = {
        {full, QStringLiteral("Version"), QStringLiteral("REG_SZ    4.8.09032")},
        {full, QStringLiteral("Release"), QStringLiteral("REG_DWORD    0x82348")},
        {full, QStringLiteral("Install"), QStringLiteral("REG_DWORD    0x1")},
        {full, QStringLiteral("InstallPath"), QStringLiteral("REG_SZ    C:\\windows\\Microsoft.NET\\Framework64\\v4.0.30319\\")},
        {full, QStringLiteral("TargetVersion"), QStringLiteral("REG_SZ    4.0.0")},
        {netfx, QStringLiteral("DbgJITDebugLaunchSetting"), QStringLiteral("REG_DWORD    0x10")},
        {netfx, QStringLiteral("DbgManagedDebugger"),
         QStringLiteral("REG_SZ    \"C:\\windows\\system32\\vsjitdebugger.exe\" PID %d APPDOM %d EXTEXT \"%s\" EVTHDL %d")},
        {netfx + QStringLiteral("\\Policy\\v4.0"), QStringLiteral("30319"), QStringLiteral("REG_SZ    30319-30319")},
        {netfx + QStringLiteral("\\Security\\Policy\\Extensions\\NamedPermissionSets\\Internet"), QStringLiteral("Xml"),
         QStringLiteral("REG_BINARY    3C5065726D697373696F6E3E")},
        {netfx + QStringLiteral("\\v4.0.30319\\SKUs\\Client"), QStringLiteral("SupportedRuntimes"),
         QStringLiteral("REG_MULTI_SZ    v4.0.30319,Profile=Client\\0v4.0.30319")},
        {netfx + QStringLiteral("\\v4.0.30319\\SKUs\\Client"), QStringLiteral("CLRPath"), QStringLiteral("REG_EXPAND_SZ    C:\\windows\\system32\\mscoree.dll")},
        {netfx + QStringLiteral("\\AssemblyFolders\\v4.0"), QStringLiteral("Framework"),
         QStringLiteral("REG_SZ    $(Registry:HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\.NETFramework@InstallRoot)v4.0.30319")},
        {QStringLiteral("HKCR\\CLSID\\{E5CB7A31-7512-11D2-89CE-0080C792E5D8}\\InprocServer32"), QString(),
         QStringLiteral("REG_EXPAND_SZ    %SystemRoot%\\System32\\mscoree.dll")},
        {netfx, QStringLiteral("InstallRoot"), QStringLiteral("REG_SZ    C:\\windows\\Microsoft.NET\\Framework64\\")},
        {QStringLiteral("HKCU\\Software\\Wine\\DllOverrides"), QStringLiteral("mscoree"), QStringLiteral("REG_SZ    native")},
        {QStringLiteral("HKCU\\Software\\Wine\\DllOverrides"), QStringLiteral("dfshim"), QStringLiteral("REG_SZ    native")},
        // From the bootstrap registry.
        {QStringLiteral("HKCU\\Software\\Microsoft\\Avalon.Graphics"), QStringLiteral("DisableHWAcceleration"), QStringLiteral("REG_DWORD    0x1")},
    };
    if (package.architecture != QLatin1String("x86_64"))
        GTEST_SKIP() << "the values are written for the x86_64 package";
    for (const auto& v : values)
        EXPECT_EQ(query(v.key, v.name), v.shown) << v.key.toStdString() << " " << v.name.toStdString();

    // The Windows version went through winecfg.
    bool versionCall = false;
    for (const auto& call : rt.calls())
        versionCall |= call.args == QStringList{QStringLiteral("winecfg"), QStringLiteral("-v"), QStringLiteral("win11")};
    EXPECT_TRUE(versionCall);
    // Windows 10: the stand-in for win11 that Debian's Wine needs (above).
    const auto version = kit::run(QString::fromLatin1(kWine), {QStringLiteral("winecfg"), QStringLiteral("-v")}, wineEnv, 120000);
    EXPECT_EQ(version.out.trimmed(), QByteArray("win10"));
    EXPECT_EQ(query(QStringLiteral("HKLM\\Software\\Microsoft\\Windows NT\\CurrentVersion"), QStringLiteral("ProductName")),
              QStringLiteral("REG_SZ    Microsoft Windows 10"));

    // Prepared now: the second run only says so (its wait for the Wine
    // server needs the persistent one gone).
    kit::endServer(QString::fromLatin1(kWineserver), wineEnv);
    const auto again = runTool();
    EXPECT_EQ(again.out, QByteArray("DONE\n"));
    EXPECT_EQ(again.exitCode, 0);
}
