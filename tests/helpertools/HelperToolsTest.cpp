// The Windows helper tools' C# sources, as the bundle ships them in its
// payload folder: compiled with mono's mcs held to what the prefix's .NET 4
// compiler takes (C# 5, one source file, no references beyond mscorlib, no
// warnings), their portable parts checked under mono, and LinkDoor's link drop
// run for real under mono in a tools folder of its own.

#include "tests/kit/Kit.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

const QString kMcs = QStringLiteral(HELPERTOOLS_MCS);
const QString kMono = QStringLiteral(HELPERTOOLS_MONO);
const QString kChecks = QStringLiteral(HELPERTOOLS_CHECKS);

QString payloadSource(const QString& tool)
{
    return kit::bundleDir() + QStringLiteral("/Contents/Resources/payload/") + tool + QStringLiteral(".cs");
}

// mono and mcs keep what they cache in the home folder: the test's own.
QProcessEnvironment monoEnv(const QString& home)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home);
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/.config"));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), home + QStringLiteral("/.cache"));
    env.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/.local/share"));
    return env;
}

// The flags that hold mcs to the prefix's compiler: C# 5, mscorlib alone
// (-noconfig: the compiler in the prefix may run without its response file of
// default references), a console program (csc's default target) and no
// warnings.
QStringList prefixCompilerFlags(const QString& out)
{
    return {QStringLiteral("-noconfig"), QStringLiteral("-langversion:5"), QStringLiteral("-warn:4"),
            QStringLiteral("-warnaserror+"), QStringLiteral("-target:exe"), QStringLiteral("-out:") + out};
}

std::string text(const kit::RunResult& r)
{
    return (r.out + r.err).toStdString();
}

class HelperTools : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        ASSERT_TRUE(QFileInfo(kMcs).isExecutable()) << "mcs is missing (Debian package mono-mcs)";
        ASSERT_TRUE(QFileInfo(kMono).isExecutable()) << "mono is missing (Debian package mono-runtime)";
        home = path(QStringLiteral("home"));
        ASSERT_TRUE(QDir().mkpath(home));
    }

    QString path(const QString& name) const { return dir.filePath(name); }

    kit::RunResult mcs(const QStringList& args) const
    {
        return kit::run(kMcs, args, monoEnv(home), 120000, dir.path());
    }

    kit::RunResult mono(const QString& exe, const QStringList& args, const QString& workingDir) const
    {
        return kit::run(kMono, QStringList{exe} + args, monoEnv(home), 60000, workingDir);
    }

    // Compiles the bundle's source of a tool into folder/<tool>.exe.
    QString build(const QString& tool, const QString& folder) const
    {
        EXPECT_TRUE(QDir().mkpath(folder));
        const QString exe = folder + QLatin1Char('/') + tool + QStringLiteral(".exe");
        const kit::RunResult r = mcs(prefixCompilerFlags(exe) << payloadSource(tool));
        EXPECT_EQ(r.exitCode, 0) << text(r);
        return exe;
    }

    QTemporaryDir dir;
    QString home;
};

// --- the compile check -----------------------------------------------------

class HelperToolCompile : public HelperTools, public ::testing::WithParamInterface<const char*> {};

TEST_P(HelperToolCompile, BuildsAtThePrefixCompilersLevelWithoutWarnings)
{
    const QString tool = QString::fromLatin1(GetParam());
    ASSERT_TRUE(QFileInfo::exists(payloadSource(tool))) << "not in the bundle's payload folder: " << tool.toStdString();
    const QString exe = path(tool + QStringLiteral(".exe"));
    const kit::RunResult r = mcs(prefixCompilerFlags(exe) << payloadSource(tool));
    EXPECT_EQ(r.exitCode, 0) << text(r);
    EXPECT_EQ(text(r), "");
    EXPECT_TRUE(QFileInfo(exe).isFile());
}

INSTANTIATE_TEST_SUITE_P(All, HelperToolCompile, ::testing::Values("LinkDoor", "WinPlace", "HangWatch", "AutoInstall"));

// The same flags refuse what the prefix's compiler would refuse, so a source
// that passes the check builds there.
class HelperToolFlags : public HelperTools {};

TEST_F(HelperToolFlags, RefuseLaterLanguageAndOtherAssemblies)
{
    struct Case {
        const char* what;
        const char* member;
        const char* error;
    };
    const Case cases[] = {
        {"string interpolation", "static string F(int a) { return $\"{a}\"; }", "CS1644"},
        {"null-conditional access", "static int? F(string s) { return s?.Length; }", "CS1644"},
        {"nameof", "static string F(int a) { return nameof(a); }", "CS1644"},
        {"expression-bodied member", "static int F() => 1;", "CS1644"},
        {"auto-property initialiser", "static int P { get; set; } = 1;", "CS1644"},
        {"exception filter", "static void F() { try { } catch (System.Exception e) when (e != null) { } }", "CS1644"},
        {"System.dll (Uri)", "static object F() { return new System.Uri(\"http://a.example\"); }", "CS0234"},
        {"System.Core.dll (HashSet)", "static object F() { return new System.Collections.Generic.HashSet<int>(); }", "CS0234"},
    };
    const auto source = [](const char* member) {
        return QByteArray("class Program {\n    ") + member + "\n    static int Main() { return 0; }\n}\n";
    };
    ASSERT_TRUE(kit::writeFile(path("plain.cs"), source("static int F() { return 1; }")));
    const kit::RunResult plain = mcs(prefixCompilerFlags(path("plain.exe")) << path("plain.cs"));
    ASSERT_EQ(plain.exitCode, 0) << "a plain C# 5 program does not build: " << text(plain);

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(kit::writeFile(path("later.cs"), source(c.member)));
        const kit::RunResult r = mcs(prefixCompilerFlags(path("later.exe")) << path("later.cs"));
        EXPECT_NE(r.exitCode, 0);
        EXPECT_NE(text(r).find(c.error), std::string::npos) << text(r);
    }
    // using static is a C# 6 directive.
    ASSERT_TRUE(kit::writeFile(path("using.cs"), "using static System.Math;\n" + source("static double F() { return Abs(-1.0); }")));
    const kit::RunResult r = mcs(prefixCompilerFlags(path("using.exe")) << path("using.cs"));
    EXPECT_NE(r.exitCode, 0);
    EXPECT_NE(text(r).find("CS1644"), std::string::npos) << text(r);
}

// --- the tools' portable parts under mono ------------------------------------

class HelperToolChecks : public HelperTools, public ::testing::WithParamInterface<const char*> {};

TEST_P(HelperToolChecks, HoldUnderMono)
{
    const QString tool = QString::fromLatin1(GetParam());
    const QString folder = path(QStringLiteral("bin"));
    const QString exe = build(tool, folder);
    ASSERT_FALSE(HasFailure());
    const QString checks = folder + QStringLiteral("/ToolChecks.exe");
    const kit::RunResult c = mcs({QStringLiteral("-noconfig"), QStringLiteral("-warnaserror+"), QStringLiteral("-r:") + exe,
                                  QStringLiteral("-out:") + checks, kChecks + QStringLiteral("/Checks.cs"),
                                  kChecks + QLatin1Char('/') + tool + QStringLiteral("Checks.cs")});
    ASSERT_EQ(c.exitCode, 0) << text(c);
    const QString scratch = path(QStringLiteral("scratch"));
    ASSERT_TRUE(QDir().mkpath(scratch));

    const kit::RunResult r = mono(checks, {scratch}, dir.path());
    EXPECT_EQ(r.exitCode, 0) << text(r);
    EXPECT_TRUE(r.out.contains(" passed, 0 failed")) << text(r);
}

INSTANTIATE_TEST_SUITE_P(All, HelperToolChecks, ::testing::Values("LinkDoor", "WinPlace", "HangWatch", "AutoInstall"));

// --- LinkDoor's link drop ------------------------------------------------------

// LinkDoor.exe in a tools folder of its own (as C:\mtgo-tools), with the links
// folder beside it as the launcher's relay makes it; run from another folder.
class HelperToolLinkDoor : public HelperTools {
protected:
    void SetUp() override
    {
        HelperTools::SetUp();
        if (HasFatalFailure())
            return;
        tools = path(QStringLiteral("prefix/drive_c/mtgo-tools"));
        links = tools + QStringLiteral("/links");
        elsewhere = path(QStringLiteral("elsewhere"));
        exe = build(QStringLiteral("LinkDoor"), tools);
        ASSERT_FALSE(HasFailure());
        ASSERT_TRUE(QDir().mkpath(links));
        ASSERT_TRUE(QDir().mkpath(elsewhere));
    }

    kit::RunResult linkDoor(const QStringList& args) const { return mono(exe, args, elsewhere); }

    static QStringList entries(const QString& folder)
    {
        return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    }

    QStringList toolsEntries() const { return entries(tools); }

    void emptyLinks() const
    {
        for (const QString& name : entries(links))
            QFile::remove(links + QLatin1Char('/') + name);
    }

    QString tools, links, elsewhere, exe;
};

TEST_F(HelperToolLinkDoor, DropsEachAddressAsTheWholeTextOfANewUrlFile)
{
    const QRegularExpression name(QStringLiteral("^[0-9]{19}-[0-9a-f]{32}\\.url$"));
    const QByteArray longest = "https://www.example.com/" + QByteArray(2000 - 24, 'a');
    const QByteArray addresses[] = {
        "https://www.example.com/store?id=0f1e2d3c&x=1#top",
        "http://example.com",
        "https://example.com:8443/a/b",
        longest,
    };
    const QStringList toolsBefore = toolsEntries();
    for (const QByteArray& address : addresses) {
        SCOPED_TRACE(address.left(60).toStdString());
        emptyLinks();
        const kit::RunResult r = linkDoor({QString::fromLatin1(address)});
        EXPECT_EQ(r.exitCode, 0) << text(r);
        const QStringList dropped = entries(links);
        ASSERT_EQ(dropped.size(), 1) << dropped.join(QLatin1Char(' ')).toStdString();
        EXPECT_TRUE(name.match(dropped.first()).hasMatch()) << dropped.first().toStdString();
        const QFileInfo file(links + QLatin1Char('/') + dropped.first());
        EXPECT_TRUE(file.isFile() && !file.isSymLink());
        EXPECT_EQ(kit::readFile(file.filePath()), address);
    }
    EXPECT_EQ(toolsEntries(), toolsBefore);
    EXPECT_EQ(entries(elsewhere), QStringList());
}

TEST_F(HelperToolLinkDoor, RefusedAddressesLeaveNothingBehind)
{
    const QString longest = QStringLiteral("https://www.example.com/") + QString(2000 - 24, QLatin1Char('a'));
    const struct {
        const char* what;
        QStringList args;
    } cases[] = {
        {"user name and password", {QStringLiteral("https://player:secret@www.example.com/deck")}},
        {"backtick", {QStringLiteral("http://www.example.com/a`id`")}},
        {"file scheme", {QStringLiteral("file:///etc/passwd")}},
        {"user name alone", {QStringLiteral("https://player@www.example.com/")}},
        {"other scheme", {QStringLiteral("javascript:alert(1)")}},
        {"no scheme", {QStringLiteral("www.example.com/deck")}},
        {"2001 characters", {longest + QLatin1Char('a')}},
        {"empty", {QString()}},
        {"line feed", {QStringLiteral("https://www.example.com/a\nhttps://www.example.org/")}},
        {"blank", {QStringLiteral("https://www.example.com/a b")}},
        {"non-ASCII", {QStringLiteral("https://www.ex\u00e4mple.com/")}},
        {"double quote", {QStringLiteral("https://www.example.com/\"a")}},
        {"no argument", {}},
        {"two arguments", {QStringLiteral("https://www.example.com/"), QStringLiteral("https://www.example.org/")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const kit::RunResult r = linkDoor(c.args);
        EXPECT_EQ(r.exitCode, 1) << text(r);
        EXPECT_EQ(entries(links), QStringList());
    }
}

TEST_F(HelperToolLinkDoor, NamesSortInArrivalOrder)
{
    const QByteArray addresses[] = {"https://c.example.com/1", "https://a.example.com/2", "https://b.example.com/3"};
    for (const QByteArray& address : addresses)
        ASSERT_EQ(linkDoor({QString::fromLatin1(address)}).exitCode, 0);
    const QStringList dropped = entries(links); // sorted by name
    ASSERT_EQ(dropped.size(), 3);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(kit::readFile(links + QLatin1Char('/') + dropped[i]), addresses[i]);
}

TEST_F(HelperToolLinkDoor, WritesNothingWithoutALinksFolder)
{
    const QString address = QStringLiteral("https://www.example.com/");
    ASSERT_TRUE(QDir(links).removeRecursively());
    const QStringList before = toolsEntries();
    kit::RunResult r = linkDoor({address});
    EXPECT_EQ(r.exitCode, 2) << text(r);
    EXPECT_EQ(toolsEntries(), before);

    // A file in its place is not a folder either, and stays as it is.
    ASSERT_TRUE(kit::writeFile(links, "keep"));
    r = linkDoor({address});
    EXPECT_EQ(r.exitCode, 2) << text(r);
    EXPECT_EQ(kit::readFile(links), "keep");
    EXPECT_EQ(toolsEntries(), before + QStringList{QStringLiteral("links")});
}

} // namespace
