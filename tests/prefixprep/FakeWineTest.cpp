// The fake Wine of the test kit, as the tool's tests and the launcher's use it.
#include "tests/kit/Printers.h"
#include "tests/kit/FakeRuntime.h"
#include "tests/kit/Kit.h"
#include "prefixprep/WineRegistry.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <signal.h>

using prefixprep::WineRegistry;

namespace {

// Gives a test its own temporary folder with a fake runtime, a prefix and a home folder. The tests
// change env or the script of rt first, then call wine(), and afterwards look at the result, the
// recorded calls or the files of the prefix.
class FakeWineTest : public ::testing::Test {
protected:
    // Only names the prefix and does not create it; that is left to the first wine command a test
    // runs.
    void SetUp() override
    {
        rt = kit::FakeRuntime::create(dir.filePath(QStringLiteral("rt")));
        prefix = dir.filePath(QStringLiteral("pfx"));
        // Desktop is the one folder made in the home folder. A later test relies on this: Desktop
        // gets a link to its own folder, while Documents, which is missing here, leads to the home
        // folder itself.
        QDir().mkpath(dir.filePath(QStringLiteral("home/Desktop")));
        // WINEPREFIX and HOME both point below the temporary folder, so the commands work on
        // neither the prefix nor the home folder of whoever runs the tests.
        env.insert(QStringLiteral("WINEPREFIX"), prefix);
        env.insert(QStringLiteral("HOME"), dir.filePath(QStringLiteral("home")));
    }
    // A Unix path as Wine's Z: drive shows it.
    static QString onZ(const QString& path) { return QStringLiteral("Z:") + QString(path).replace(QLatin1Char('/'), QLatin1Char('\\')); }
    // Passes env as it is at the time of the call, so a variable must be inserted before the
    // command that should see it. The result carries the exit status, both outputs and whether the
    // time ran out.
    kit::RunResult wine(const QStringList& args, int timeoutMs = kit::safetyNetMs)
    {
        return kit::run(rt.wine, args, env, timeoutMs);
    }
    // Declared first and therefore destroyed last: the folder outlives the other members, which
    // hold paths inside it.
    QTemporaryDir dir;
    kit::FakeRuntime rt;
    QString prefix;
    // Starts from the environment of the test process, so variables such as PATH and USER reach
    // the fake as well.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
};

} // namespace

// A call is recorded with its program role, its arguments and its environment, and the first
// wineboot fills the prefix.
TEST_F(FakeWineTest, RecordsEveryCallAndInitialisesThePrefix)
{
    // The blank in the value shows that the record keeps a variable whole instead of splitting it.
    env.insert(QStringLiteral("MARKER"), QStringLiteral("a b"));
    ASSERT_EQ(wine({QStringLiteral("wineboot"), QStringLiteral("-u")}).exitCode, 0);
    const auto calls = rt.calls();
    // Must stop the test on failure, since calls[0] is read next. One call also means that the
    // fake does not record steps of its own.
    ASSERT_EQ(calls.size(), 1);
    EXPECT_EQ(calls[0].program, QStringLiteral("wine"));
    EXPECT_EQ(calls[0].args, (QStringList{QStringLiteral("wineboot"), QStringLiteral("-u")}));
    EXPECT_EQ(calls[0].env.value(QStringLiteral("MARKER")), QStringLiteral("a b"));
    // Registry files, the system folder and the drive link that must exist after a single
    // wineboot.
    for (const char* f : {"system.reg", "user.reg", "userdef.reg", "drive_c/windows/system32", "dosdevices/c:"})
        EXPECT_TRUE(QFileInfo::exists(prefix + QLatin1Char('/') + QLatin1String(f))) << f;
    const QString desktop = prefix + QStringLiteral("/drive_c/users/") + qEnvironmentVariable("USER", QStringLiteral("root"));
    // Counts folders without . and .., so the check does not depend on the name of the user.
    EXPECT_EQ(QDir(prefix + QStringLiteral("/drive_c/users")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size(), 2);
}

// Follows values through reg add, query, import and delete, reading them back partly from the
// command's output and partly from the stored registry.
TEST_F(FakeWineTest, RegistryAddQueryDeleteAndImport)
{
    // Written by the short root HKLM and queried below by the long one, so both names must lead to
    // the same key. The data ends in a backslash, which must not be taken for an escape.
    ASSERT_EQ(wine({QStringLiteral("reg"), QStringLiteral("add"), QStringLiteral("HKLM\\Software\\Microsoft\\.NETFramework"),
                    QStringLiteral("/v"), QStringLiteral("InstallRoot"), QStringLiteral("/t"), QStringLiteral("REG_SZ"),
                    QStringLiteral("/d"), QStringLiteral("C:\\windows\\Microsoft.NET\\Framework64\\"), QStringLiteral("/f")})
                  .exitCode,
              0);
    const auto q = wine({QStringLiteral("reg"), QStringLiteral("query"), QStringLiteral("HKEY_LOCAL_MACHINE\\Software\\Microsoft\\.NETFramework"),
                         QStringLiteral("/v"), QStringLiteral("InstallRoot")});
    EXPECT_EQ(q.exitCode, 0);
    // The layout is part of the check: an empty line, the full key name, then name, type and data
    // set apart by four blanks, CRLF line ends and an empty line at the end.
    EXPECT_EQ(q.out, QByteArray("\r\nHKEY_LOCAL_MACHINE\\Software\\Microsoft\\.NETFramework\r\n"
                                "    InstallRoot    REG_SZ    C:\\windows\\Microsoft.NET\\Framework64\\\r\n\r\n"));
    // A key that does not exist gives status 1, which a caller can tell from an existing key's 0.
    EXPECT_EQ(wine({QStringLiteral("reg"), QStringLiteral("query"), QStringLiteral("HKCU\\Nothing")}).exitCode, 1);

    WineRegistry r;
    // One value of each form: a string, a number and a list of strings.
    r.addKey(QStringLiteral("HKEY_CURRENT_USER\\Software\\Wine\\Drivers"),
             {{QStringLiteral("Graphics"), WineRegistry::Value::string(QStringLiteral("mac"))},
              {QStringLiteral("D"), WineRegistry::Value::dword(1)},
              {QStringLiteral("M"), WineRegistry::Value::strings({QStringLiteral("a"), QStringLiteral("b")})}});
    const QString file = dir.filePath(QStringLiteral("x.reg"));
    // Appends "broken" with its line end as UTF-16, 8 characters of 2 bytes, hence the length 16;
    // without it the text would end at the first NUL. A line that is no registry syntax must not
    // fail the import or lose the values before it.
    kit::writeFile(file, r.data() + QByteArray("b\0r\0o\0k\0e\0n\0\r\0\n\0", 16));
    EXPECT_EQ(wine({QStringLiteral("reg"), QStringLiteral("import"), file}).exitCode, 0);
    // The store is a map from key path and value name, joined by a backslash, to the data as a
    // registry file writes it.
    const auto store = kit::fakeRegistry(prefix);
    EXPECT_EQ(store.value(QStringLiteral("HKEY_CURRENT_USER\\Software\\Wine\\Drivers\\Graphics")), QStringLiteral("\"mac\""));
    EXPECT_EQ(store.value(QStringLiteral("HKEY_CURRENT_USER\\Software\\Wine\\Drivers\\D")), QStringLiteral("dword:00000001"));
    // Ten bytes: 61,00 is "a" and 00,00 its end, 62,00 is "b" and 00,00 its end, and the last
    // 00,00 ends the list.
    EXPECT_EQ(store.value(QStringLiteral("HKEY_CURRENT_USER\\Software\\Wine\\Drivers\\M")),
              QStringLiteral("hex(7):61,00,00,00,62,00,00,00,00,00"));
    // With /v the command removes the named value.
    ASSERT_EQ(wine({QStringLiteral("reg"), QStringLiteral("delete"), QStringLiteral("HKCU\\Software\\Wine\\Drivers"),
                    QStringLiteral("/v"), QStringLiteral("D"), QStringLiteral("/f")}).exitCode, 0);
    EXPECT_FALSE(kit::fakeRegistry(prefix).contains(QStringLiteral("HKEY_CURRENT_USER\\Software\\Wine\\Drivers\\D")));
    // Unlike the single bad line above, a file without the registry header is refused as a whole.
    kit::writeFile(file, "not a registry file");
    EXPECT_EQ(wine({QStringLiteral("reg"), QStringLiteral("import"), file}).exitCode, 1);
    // winecfg -v has its effect in the registry: the version is stored as the Version value below
    // Software\Wine.
    ASSERT_EQ(wine({QStringLiteral("winecfg"), QStringLiteral("-v"), QStringLiteral("win11")}).exitCode, 0);
    EXPECT_EQ(kit::fakeRegistry(prefix).value(QStringLiteral("HKEY_CURRENT_USER\\Software\\Wine\\Version")), QStringLiteral("\"win11\""));
}

// Rules in the script change how matching calls answer; calls that match none are emulated as
// usual.
TEST_F(FakeWineTest, ScriptedFailuresByOccurrence)
{
    // The first rule matches by program role and leading arguments, so "reg add" covers "reg add
    // HKCU\A", but it takes effect at the second match alone. The other one names no occurrence
    // and looks for a piece of text in the command.
    rt.setScript(QJsonObject{{QStringLiteral("rules"), QJsonArray{
        QJsonObject{{QStringLiteral("program"), QStringLiteral("wine")},
                    {QStringLiteral("args"), QJsonArray{QStringLiteral("reg"), QStringLiteral("add")}},
                    {QStringLiteral("occurrence"), 2},
                    {QStringLiteral("stderr"), QStringLiteral("scripted failure\n")},
                    {QStringLiteral("exit"), 5}},
        QJsonObject{{QStringLiteral("contains"), QStringLiteral("ngen.exe")},
                    {QStringLiteral("stdout"), QStringLiteral("Compiling assembly Foo\n")},
                    {QStringLiteral("exit"), 1}}}}});
    // The same command three times gives 0, 5 and 0: the rule counts its matches and lets the
    // third through again.
    const QStringList add{QStringLiteral("reg"), QStringLiteral("add"), QStringLiteral("HKCU\\A")};
    EXPECT_EQ(wine(add).exitCode, 0);
    const auto second = wine(add);
    EXPECT_EQ(second.exitCode, 5);
    EXPECT_EQ(second.err, QByteArray("scripted failure\n"));
    EXPECT_EQ(wine(add).exitCode, 0);
    // "ngen.exe" is found inside the full Windows path. The scripted text arrives on the standard
    // output together with the failing status, as a caller that reads progress from a failing run
    // would see it.
    const auto ngen = wine({QStringLiteral("C:\\windows\\Microsoft.NET\\Framework64\\v4.0.30319\\ngen.exe"), QStringLiteral("install")});
    EXPECT_EQ(ngen.exitCode, 1);
    EXPECT_EQ(ngen.out, QByteArray("Compiling assembly Foo\n"));
    // wineserver -k with nothing running: status 1, as Wine's own.
    EXPECT_EQ(kit::run(rt.wineserver, {QStringLiteral("-k")}, env).exitCode, 1);
}

// A program started through the fake lives on as a real process that can be found in /proc by its
// Windows path, until wineserver -k ends it.
TEST_F(FakeWineTest, TaggedProcessesCarryTheWindowsPathAndEndWithTheServer)
{
    const QString mtgo = QStringLiteral("C:\\users\\me\\AppData\\Local\\Apps\\2.0\\MTGO.exe");
    // start returns while the program goes on running, so the process has to be looked for
    // afterwards.
    ASSERT_EQ(wine({QStringLiteral("start"), QStringLiteral("/unix"), mtgo, QStringLiteral("-x")}).exitCode, 0);
    // Zero stands for "not found yet".
    pid_t pid = 0;
    kit::waitUntil(
        [&] {
            // The fake keeps one file for a running process in this folder, named by the process
            // number. The folder may not exist yet, in which case the list is empty and the wait
            // goes on.
            const QStringList marks = QDir(prefix + QStringLiteral("/.fakewine-processes")).entryList(QDir::Files);
            if (!marks.isEmpty())
                pid = marks.first().toInt();
            // toInt gives 0 for a name that is no number, so such a file would not end the wait.
            return pid > 0;
        },
        60000);
    // Stops here when the wait ran out, since the paths in /proc below are built from this number.
    ASSERT_GT(pid, 0);
    const QByteArray cmdline = kit::readFile(QStringLiteral("/proc/%1/cmdline").arg(pid));
    // /proc separates arguments by NUL and ends the last one with it too. The first argument is
    // the Windows path, not the path of the fake, so a search by command line finds the program as
    // it would under Wine.
    EXPECT_EQ(cmdline, mtgo.toUtf8() + '\0' + "-x" + '\0');
    // The executable is still the fake wine itself, which ties the process to its runtime. The
    // kernel gives the resolved path, so the expected one has its links resolved as well.
    EXPECT_EQ(QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget(), QFileInfo(rt.wine).canonicalFilePath());
    // Status 0 because something was running; with nothing running the same command gives 1, as
    // the test above shows.
    EXPECT_EQ(kit::run(rt.wineserver, {QStringLiteral("-k")}, env).exitCode, 0);
    // -w returns once the server has ended; the limit keeps a hanging wait from stopping the whole
    // run.
    EXPECT_EQ(kit::run(rt.wineserver, {QStringLiteral("-w")}, env, 60000).exitCode, 0);
    // Ended (or only a zombie of the detached start, reaped by init); the
    // end of a killed process may come just after the server's.
    QByteArray stat;
    // Polls instead of checking once, and prints the last state read if the process is still there
    // at the end.
    EXPECT_TRUE(kit::waitUntil(
        [&] {
            stat = kit::readFile(QStringLiteral("/proc/%1/stat").arg(pid));
            // An empty read means that the process is gone. In /proc the state letter follows the
            // command name in parentheses, so ") Z" is a zombie.
            return stat.isEmpty() || stat.contains(") Z");
        },
        60000))
        << stat.constData();
    // A tagged process with a scripted life time ends by itself.
    rt.setScript(QJsonObject{{QStringLiteral("rules"), QJsonArray{
        QJsonObject{{QStringLiteral("contains"), QStringLiteral("dfsvc.exe")}, {QStringLiteral("runSeconds"), 0}}}}});
    // Run directly and not through start, so the call lasts as long as the process. With
    // runSeconds 0 it has to come back by itself, without wineserver -k.
    const auto dfsvc = wine({QStringLiteral("C:\\windows\\Microsoft.NET\\Framework64\\v4.0.30319\\dfsvc.exe")});
    EXPECT_EQ(dfsvc.exitCode, 0);
    // Tells a normal end from one forced by the time limit of wine().
    EXPECT_FALSE(dfsvc.timedOut);
}

// The wineserver exits at once but leaves a process behind for two seconds that has inherited its
// output, so a reader waiting for the end of the output waits longer than the command runs.
TEST_F(FakeWineTest, BackgroundGrandchildKeepsTheOutputOpen)
{
    rt.setScript(QJsonObject{{QStringLiteral("rules"), QJsonArray{
        QJsonObject{{QStringLiteral("program"), QStringLiteral("wineserver")}, {QStringLiteral("background"), 2},
                    {QStringLiteral("exit"), 0}}}}});
    // Started after the script is written, so that only the run itself is measured.
    QElapsedTimer t;
    t.start();
    // cat ends at the end of the output, which the grandchild holds open.
    const auto r = kit::run(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("\"$0\" -w | cat"), rt.wineserver}, env, 10000);
    EXPECT_EQ(r.exitCode, 0);
    // The background process lasts 2 seconds; 1500 ms leaves room for inexact timing and is still
    // far above the time of a command that holds nothing open.
    EXPECT_GE(t.elapsed(), 1500);
}

// With passthrough the fake stays in front of another program: it records and scripts the call,
// then lets that program do the work. /bin/echo makes the arguments it received visible.
TEST_F(FakeWineTest, PassthroughRewrittenArgumentsAndRemovedPaths)
{
    // A call is recorded, its rule applied, then handed to the real program.
    ASSERT_EQ(wine({QStringLiteral("wineboot")}).exitCode, 0);
    // Set after wineboot, because from here on wine calls end in /bin/echo, which would not create
    // a prefix. The rule matches by "winecfg" alone, swaps the arguments and removes a path given
    // relative to the prefix.
    rt.setScript(QJsonObject{
        {QStringLiteral("passthrough"), QJsonObject{{QStringLiteral("wine"), QStringLiteral("/bin/echo")}}},
        {QStringLiteral("rules"), QJsonArray{QJsonObject{{QStringLiteral("args"), QJsonArray{QStringLiteral("winecfg")}},
                                                         {QStringLiteral("replaceArgs"), QJsonArray{QStringLiteral("winecfg"), QStringLiteral("-v"), QStringLiteral("win10")}},
                                                         {QStringLiteral("remove"), QStringLiteral("drive_c/windows")}}}}});
    const auto r = wine({QStringLiteral("winecfg"), QStringLiteral("-v"), QStringLiteral("win11")});
    EXPECT_EQ(r.exitCode, 0);
    // echo shows win10, so the program received the replaced arguments.
    EXPECT_EQ(r.out, QByteArray("winecfg -v win10\n"));
    // The record keeps win11, the arguments as the caller gave them.
    EXPECT_EQ(rt.calls().last().args, (QStringList{QStringLiteral("winecfg"), QStringLiteral("-v"), QStringLiteral("win11")}));
    // The named folder goes with what it holds, while its neighbour users stays.
    EXPECT_FALSE(QFileInfo::exists(prefix + QStringLiteral("/drive_c/windows")));
    EXPECT_TRUE(QFileInfo::exists(prefix + QStringLiteral("/drive_c/users")));
    // Roles not named there are still emulated.
    EXPECT_EQ(kit::run(rt.wineserver, {QStringLiteral("-w")}, env).exitCode, 0);
}

// The registry has no store besides the text files of the prefix: commands read them anew and
// write them back, so files changed by hand take effect.
TEST_F(FakeWineTest, TheRegistryIsThePrefixsFilesAsWineKeepsThem)
{
    ASSERT_EQ(wine({QStringLiteral("wineboot")}).exitCode, 0);
    // A new prefix's user.reg is never nearly empty, and holds no keys of
    // the machine.
    const QByteArray fresh = kit::readFile(prefix + QStringLiteral("/user.reg"));
    // Guards the size as well as the content, since a caller may take a very small user.reg for a
    // damaged one.
    EXPECT_GT(fresh.size(), 1000);
    // Keys in the file are relative to the root named in its second line, which is why the
    // sections below have no HKEY_CURRENT_USER in front.
    EXPECT_TRUE(fresh.startsWith("WINE REGISTRY Version 2\n;; All keys relative to \\\\User\\\\S-1-5-21-0-0-0-1000\n"));
    // In section names a backslash is written twice, and a number follows the bracket; the fake
    // writes 0 there.
    EXPECT_TRUE(fresh.contains("\n[Control Panel\\\\Colors] 0\n\"ActiveBorder\"=\"212 208 200\"\n"));
    // Also the starting point for the next step, which creates a key below CurrentVersion.
    EXPECT_FALSE(fresh.contains("CurrentVersion"));

    // No /t is given, so the value is stored as a plain string.
    const QStringList add{QStringLiteral("reg"), QStringLiteral("add"), QStringLiteral("HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run"),
                          QStringLiteral("/v"), QStringLiteral("selftest-1"), QStringLiteral("/d"), QStringLiteral("C:\\x.exe"), QStringLiteral("/f")};
    ASSERT_EQ(wine(add).exitCode, 0);
    EXPECT_TRUE(kit::readFile(prefix + QStringLiteral("/user.reg"))
                    .contains("\n[Software\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Run] 0\n\"selftest-1\"=\"C:\\\\x.exe\"\n"));
    // HKCR is the machine's Software\Classes, in system.reg; reg prints the
    // name it was asked for.
    const QString classes = dir.filePath(QStringLiteral("classes.reg"));
    // Plain eight-bit text, while the import test above used UTF-16: both encodings of a registry
    // file are read.
    kit::writeFile(classes, "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CLASSES_ROOT\\https\\shell\\open\\command]\r\n@=\"\\\"C:\\\\b.exe\\\" \\\"%1\\\"\"\r\n");
    // regedit gets the file by its Windows path on drive Z:, which the fake has to turn back into
    // a Unix path.
    ASSERT_EQ(wine({QStringLiteral("regedit"), QStringLiteral("/S"), onZ(classes)}).exitCode, 0);
    // The root becomes Software\Classes, and @= is the default value of the key.
    EXPECT_TRUE(kit::readFile(prefix + QStringLiteral("/system.reg")).contains("\n[Software\\\\Classes\\\\https\\\\shell\\\\open\\\\command] 0\n@="));
    const auto q = wine({QStringLiteral("reg"), QStringLiteral("query"), QStringLiteral("HKCR\\https\\shell\\open\\command"), QStringLiteral("/ve")});
    EXPECT_EQ(q.out, QByteArray("\r\nHKEY_CLASSES_ROOT\\https\\shell\\open\\command\r\n    (Default)    REG_SZ    \"C:\\b.exe\" \"%1\"\r\n\r\n"));
    // The lookup goes by the HKEY_CLASSES_ROOT name and ignores letter case. "@" as the last piece
    // stands for the default value, whose data is kept with its escapes.
    EXPECT_EQ(kit::fakeRegistry(prefix).value(QStringLiteral("hkey_classes_root\\HTTPS\\shell\\open\\command\\@")),
              QStringLiteral("\"\\\"C:\\\\b.exe\\\" \\\"%1\\\"\""));

    // A user.reg put back from outside is what the next command reads.
    kit::writeFile(prefix + QStringLiteral("/user.reg"), fresh);
    // The value was there before the file was put back. A copy held elsewhere would answer 0 here.
    EXPECT_EQ(wine({QStringLiteral("reg"), QStringLiteral("query"), QStringLiteral("HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run"),
                    QStringLiteral("/v"), QStringLiteral("selftest-1")})
                  .exitCode,
              1);
    // A write after the change from outside must start from the restored file: the old value stays
    // away, and the colours of the fresh file survive the rewriting.
    ASSERT_EQ(wine({QStringLiteral("reg"), QStringLiteral("add"), QStringLiteral("HKCU\\Other"), QStringLiteral("/f")}).exitCode, 0);
    EXPECT_FALSE(kit::readFile(prefix + QStringLiteral("/user.reg")).contains("selftest-1"));
    EXPECT_TRUE(kit::fakeRegistry(prefix).contains(QStringLiteral("HKEY_CURRENT_USER\\Control Panel\\Colors\\ActiveBorder")));
}

// The builtins of cmd change real files, reached through the drives and links of the prefix.
TEST_F(FakeWineTest, CmdBuiltinsWorkOnTheFilesThroughThePrefixsDrives)
{
    ASSERT_EQ(wine({QStringLiteral("wineboot")}).exitCode, 0);
    // The same user folder in its Windows form here and as a Unix path in users below, both from
    // USER with root as the fallback.
    const QString user = QStringLiteral("C:\\users\\") + qEnvironmentVariable("USER", QStringLiteral("root"));
    const QString home = dir.filePath(QStringLiteral("home"));
    // The user's folders lead to the home folder's own, else the home folder.
    const QString users = prefix + QStringLiteral("/drive_c/users/") + qEnvironmentVariable("USER", QStringLiteral("root"));
    // The home folder has a Desktop from SetUp, so the link leads there. It has no Documents, so
    // that link leads to the home folder.
    EXPECT_EQ(QFileInfo(users + QStringLiteral("/Desktop")).symLinkTarget(), home + QStringLiteral("/Desktop"));
    EXPECT_EQ(QFileInfo(users + QStringLiteral("/Documents")).symLinkTarget(), home);

    // Hands over the whole command line as one argument. The type command below passes its words
    // one by one, and both forms have to work.
    const auto cmd = [&](const QString& line) { return wine({QStringLiteral("cmd"), QStringLiteral("/c"), line}); };
    // echo into a file, through the Documents link.
    EXPECT_EQ(cmd(QStringLiteral("echo deck> ") + user + QStringLiteral("\\Documents\\saved.txt")).exitCode, 0);
    // The file lands directly in the home folder because Documents points there. echo ends the
    // line with CRLF, and with no blank before > there is none in the file.
    EXPECT_EQ(kit::readFile(home + QStringLiteral("/saved.txt")), "deck\r\n");
    // type, by Z: and by C:.
    kit::writeFile(home + QStringLiteral("/canary.txt"), "CANARY-1");
    const auto typed = wine({QStringLiteral("cmd"), QStringLiteral("/c"), QStringLiteral("type"), onZ(home + QStringLiteral("/canary.txt"))});
    EXPECT_EQ(typed.exitCode, 0);
    // type gives the bytes as they are, with no line end added.
    EXPECT_EQ(typed.out, QByteArray("CANARY-1"));
    // The message goes to the error output, so a caller reading the standard output does not take
    // it for content.
    const auto missing = cmd(QStringLiteral("type C:\\nothing.txt"));
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_EQ(missing.err, QByteArray("File not found.\n"));
    // mkdir with the folders above, blanks in quotes.
    EXPECT_EQ(cmd(QStringLiteral("mkdir \"C:\\a b\\c\\d\"")).exitCode, 0);
    EXPECT_TRUE(QFileInfo(prefix + QStringLiteral("/drive_c/a b/c/d")).isDir());
    // The same command again fails, since the folder now exists.
    EXPECT_EQ(cmd(QStringLiteral("mkdir \"C:\\a b\\c\\d\"")).exitCode, 1);
    // ren within its folder, never onto an existing name or elsewhere.
    QDir().mkpath(prefix + QStringLiteral("/drive_c/mtgo-tools"));
    QDir().mkpath(prefix + QStringLiteral("/drive_c/taken"));
    // Refused because the name is taken; the next one because the new name is a path. Both leave
    // the folder in place, which the third rename then needs.
    EXPECT_EQ(cmd(QStringLiteral("ren C:\\mtgo-tools taken")).exitCode, 1);
    EXPECT_EQ(cmd(QStringLiteral("ren C:\\mtgo-tools ..\\elsewhere")).exitCode, 1);
    EXPECT_EQ(cmd(QStringLiteral("ren C:\\mtgo-tools mtgo-tools-1")).exitCode, 0);
    EXPECT_TRUE(QFileInfo(prefix + QStringLiteral("/drive_c/mtgo-tools-1")).isDir());
    // A file a link stands at is not written through it.
    QFile::link(home + QStringLiteral("/canary.txt"), prefix + QStringLiteral("/drive_c/linked.txt"));
    // Fails although folder links such as Documents are followed: it is the link at the file's own
    // place that stops the write. The file behind it keeps its content.
    EXPECT_EQ(cmd(QStringLiteral("echo x> C:\\linked.txt")).exitCode, 1);
    EXPECT_EQ(kit::readFile(home + QStringLiteral("/canary.txt")), "CANARY-1");
    // A folder that cannot be written to.
    const auto denied = cmd(QStringLiteral("echo x> C:\\no\\such\\folder\\x.txt"));
    EXPECT_EQ(denied.exitCode, 1);
    EXPECT_EQ(denied.err, QByteArray("The system cannot find the path specified.\n"));
}

// start /unix runs a program of the host, also when it is reached through cmd /c.
TEST_F(FakeWineTest, StartUnixRunsAUnixProgramThatCanRun)
{
    // Lies in the home folder, which SetUp has created, so touch can make the file.
    const QString marker = dir.filePath(QStringLiteral("home/touched"));
    ASSERT_EQ(wine({QStringLiteral("cmd"), QStringLiteral("/c"), QStringLiteral("start"), QStringLiteral("/unix"),
                    QStringLiteral("/usr/bin/touch"), marker}).exitCode,
              0);
    // Run to its end before the command returns.
    EXPECT_TRUE(QFileInfo::exists(marker));
    // One that is not there starts nothing, as with Wine.
    const auto missing = wine({QStringLiteral("start"), QStringLiteral("/unix"), dir.filePath(QStringLiteral("no-such-program")), marker});
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_TRUE(missing.err.startsWith("Application could not be started"));
}

// Opening an address looks up the command registered for https and runs it. Here that is
// LinkDoor.exe, which leaves the address as a file in its links folder, where the test reads it
// back.
TEST_F(FakeWineTest, WebLinksGoThroughTheRegisteredHandler)
{
    ASSERT_EQ(wine({QStringLiteral("wineboot")}).exitCode, 0);
    const QString tools = prefix + QStringLiteral("/drive_c/mtgo-tools");
    QDir().mkpath(tools + QStringLiteral("/links"));
    // Two bytes are no program that could run, so it is the fake that does what the helper would
    // do; the file just has to exist.
    kit::writeFile(tools + QStringLiteral("/LinkDoor.exe"), "MZ");
    const QString file = dir.filePath(QStringLiteral("links.reg"));
    // Registers a program for https by importing a registry file. The caller doubles the
    // backslashes as that format asks, and %1 marks the place of the address.
    const auto associate = [&](const QByteArray& program) {
        kit::writeFile(file, "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CLASSES_ROOT\\https\\shell\\open\\command]\r\n@=\"\\\"" + program +
                                 "\\\" \\\"%1\\\"\"\r\n");
        return wine({QStringLiteral("regedit"), QStringLiteral("/S"), onZ(file)}).exitCode;
    };
    const auto links = [&] {
        QStringList texts;
        for (const QString& name : QDir(tools + QStringLiteral("/links")).entryList(QDir::Files, QDir::Name))
            texts << QString::fromLatin1(kit::readFile(tools + QStringLiteral("/links/") + name)) + QLatin1Char(' ') + name.right(4);
        return texts;
    };
    // Holds ?, =, & and #, which have to arrive unchanged, neither cut off nor escaped.
    const QString address = QStringLiteral("https://example.com/store?id=1&x=1#top");
    const QStringList open{QStringLiteral("rundll32"), QStringLiteral("url.dll,FileProtocolHandler"), address};

    // No association: nothing to run.
    EXPECT_EQ(wine(open).exitCode, 1);
    ASSERT_EQ(associate("C:\\\\mtgo-tools\\\\LinkDoor.exe"), 0);
    EXPECT_EQ(wine(open).exitCode, 0);
    // Exactly one file for one call.
    EXPECT_EQ(links(), QStringList{address + QStringLiteral(" .url")});

    // The helper's own refusals, each a status 1 and no file.
    QDir(tools + QStringLiteral("/links")).removeRecursively();
    QDir().mkpath(tools + QStringLiteral("/links"));
    // Addresses with a login, backticks or a blank in them, and the schemes file and ftp.
    for (const char* refused : {"https://user:pw@example.com/", "http://example.com/a`b`", "file:///etc/passwd", "https://example.com/a b",
                                "ftp://example.com/"}) {
        SCOPED_TRACE(refused);
        // Calls the helper directly, first by its Unix path and then by its Windows path, so the
        // refusal comes from the helper and not from the registry lookup.
        EXPECT_EQ(wine({tools + QStringLiteral("/LinkDoor.exe"), QString::fromLatin1(refused)}).exitCode, 1);
        EXPECT_EQ(wine({QStringLiteral("C:\\mtgo-tools\\LinkDoor.exe"), QString::fromLatin1(refused)}).exitCode, 1);
    }
    // Checked after both forms of every address, so one accepted address would show here.
    EXPECT_EQ(links(), QStringList());
    // Without its folder: status 2.
    QDir(tools + QStringLiteral("/links")).removeRecursively();
    // The address is the one accepted above, so status 2 is about the missing folder and can be
    // told from a refusal.
    EXPECT_EQ(wine({QStringLiteral("C:\\mtgo-tools\\LinkDoor.exe"), address}).exitCode, 2);

    // Wine's browser bridge opens nothing here.
    ASSERT_EQ(associate("C:\\\\windows\\\\system32\\\\winebrowser.exe"), 0);
    // The folder was removed above. It has to be back, or an empty list would prove nothing.
    QDir().mkpath(tools + QStringLiteral("/links"));
    EXPECT_EQ(wine(open).exitCode, 0);
    EXPECT_EQ(links(), QStringList());
}
