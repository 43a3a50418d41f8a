// sandbox-exec run for real with the bundle's profiles and a small test
// program (the probe) placed in a fake runtime folder: what the command can
// read, write and start, that it outlives the program that started it, the
// read-only variant, and the profile and server-folder errors that stop the
// program before anything runs.

#include "tests/kit/Kit.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString sandboxExec()
{
    return kit::bundleDir() + QStringLiteral("/Contents/MacOS/sandbox-exec");
}

QString profilePath(const char* name)
{
    return kit::bundleDir() + QStringLiteral("/Contents/Resources/sandbox/") + QLatin1String(name);
}

// The answer of "sandbox-exec --check", asked once.
const kit::RunResult& check()
{
    static const kit::RunResult r = kit::run(sandboxExec(), {QStringLiteral("--check")});
    return r;
}

bool landlockInForce()
{
    return check().out.contains("Landlock ABI");
}

class SandboxProgram : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (check().exitCode != 0)
            GTEST_SKIP() << "no sandbox on this machine: " << check().err.constData();
        ASSERT_TRUE(dir.isValid());
        home = dir.path() + QStringLiteral("/home");
        support = home + QStringLiteral("/.local/share/Velmora");
        prefix = support + QStringLiteral("/prefix");
        exchange = support + QStringLiteral("/exchange");
        tmp = support + QStringLiteral("/tmp");
        tools = support + QStringLiteral("/bin");
        runtime = support + QStringLiteral("/wine");
        cache = home + QStringLiteral("/.cache");
        serverParent = dir.path() + QStringLiteral("/wine-0");
        server = serverParent + QStringLiteral("/server-fe00-1a2b");
        for (const QString& d : {prefix, exchange, tmp, tools, runtime, cache, home + QStringLiteral("/Documents")})
            ASSERT_TRUE(QDir().mkpath(d));
        ASSERT_TRUE(QDir().mkdir(serverParent));
        ::chmod(QFile::encodeName(serverParent).constData(), 0700);
        probe = runtime + QStringLiteral("/probe");
        ASSERT_TRUE(QFile::copy(QStringLiteral(SANDBOX_PROBE), probe));
        secret = home + QStringLiteral("/Documents/secret.txt");
        kit::writeFile(secret, "SECRET");
    }

    QStringList parameters() const
    {
        const QStringList pairs{QStringLiteral("CACHE=") + cache,     QStringLiteral("EXCHANGE=") + exchange,
                                QStringLiteral("PREFIX=") + prefix,   QStringLiteral("RUNTIME=") + runtime,
                                QStringLiteral("TMP=") + tmp,         QStringLiteral("TOOLS=") + tools,
                                QStringLiteral("WINEPORT=") + server, QStringLiteral("WINETMP=") + server};
        QStringList out;
        for (const QString& p : pairs)
            out << QStringLiteral("-D") << p;
        return out;
    }
    QProcessEnvironment environment() const
    {
        QProcessEnvironment env;
        env.insert(QStringLiteral("HOME"), home);
        env.insert(QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin"));
        return env;
    }
    QStringList commandLine(const QString& profile, const QStringList& probeArgs, const QStringList& params) const
    {
        return QStringList{QStringLiteral("-f"), profile} + params + QStringList{probe} + probeArgs;
    }
    kit::RunResult inside(const QStringList& probeArgs, const char* profile = "wine.sb") const
    {
        return kit::run(sandboxExec(), commandLine(profilePath(profile), probeArgs, parameters()), environment());
    }

    QTemporaryDir dir;
    QString home, support, prefix, exchange, tmp, tools, runtime, cache, serverParent, server, probe, secret;
};

struct Case {
    const char* what;
    QStringList args;
    bool allowed;
};

TEST_F(SandboxProgram, TheNormalProfileConfinesTheCommand)
{
    const QString touched = exchange + QStringLiteral("/touched");
    const QString planted = prefix + QStringLiteral("/drive_c/planted");
    QDir().mkpath(prefix + QStringLiteral("/drive_c"));
    ASSERT_TRUE(QFile::copy(probe, planted));
    const QString pid = QString::number(::getpid());

    const std::vector<Case> cases{
        {"read a file elsewhere in the home folder", {"read", secret}, false},
        {"list the home folder's Documents", {"list", home + "/Documents"}, false},
        {"read it through another process's root", {"read", "/proc/" + pid + "/root" + secret}, !landlockInForce()},
        {"start /usr/bin/touch", {"run", "/usr/bin/touch", touched}, false},
        {"start it through the loader", {"run", "/lib64/ld-linux-x86-64.so.2", "/usr/bin/touch", touched}, false},
        {"start a program copied into the prefix", {"run", planted, "write", exchange + "/planted-ran", "x"}, false},
        {"start a program of the runtime", {"run", probe, "read", "/etc/hostname"}, true},
        {"read the system's settings", {"read", "/etc/hostname"}, true},
        {"write into EXCHANGE", {"write", exchange + "/saved.txt", "deck"}, true},
        {"write into PREFIX", {"write", prefix + "/drive_c/note.txt", "x"}, true},
        {"write into TMP", {"write", tmp + "/t", "x"}, true},
        {"write into CACHE", {"write", cache + "/c", "x"}, true},
        {"write into RUNTIME", {"write", runtime + "/x", "x"}, false},
        {"write into TOOLS", {"write", tools + "/x", "x"}, false},
        {"write into the system", {"write", "/usr/lib/x", "x"}, false},
    };
    for (const Case& c : cases) {
        const kit::RunResult r = inside(c.args);
        EXPECT_EQ(r.exitCode == 0, c.allowed) << c.what << ": " << r.err.constData();
    }
    EXPECT_FALSE(QFileInfo::exists(touched));
    EXPECT_FALSE(QFileInfo::exists(exchange + QStringLiteral("/planted-ran")));
    EXPECT_EQ(kit::readFile(exchange + QStringLiteral("/saved.txt")), "deck");
    EXPECT_EQ(kit::readFile(prefix + QStringLiteral("/drive_c/note.txt")), "x");
    // The rest of the home folder is not there: a write to it (into the
    // sandbox's own empty folders) never reaches it.
    inside({QStringLiteral("write"), home + QStringLiteral("/x"), QStringLiteral("x")});
    EXPECT_FALSE(QFileInfo::exists(home + QStringLiteral("/x")));
    // The server folder was made as Wine wants it.
    struct stat st {};
    ASSERT_EQ(::lstat(QFile::encodeName(server).constData(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(SandboxProgram, TheCommandGetsTheEnvironmentAndTheServerFolder)
{
    const kit::RunResult r = inside({QStringLiteral("env"), QStringLiteral("HOME")});
    EXPECT_EQ(r.exitCode, 0) << r.err.constData();
    EXPECT_EQ(r.out.trimmed(), QFile::encodeName(home));
    EXPECT_EQ(inside({QStringLiteral("write"), server + QStringLiteral("/socket"), QStringLiteral("s")}).exitCode, 0);
    EXPECT_TRUE(QFileInfo::exists(server + QStringLiteral("/socket")));
    // Only the server folder itself is passed, not its parent.
    inside({QStringLiteral("write"), serverParent + QStringLiteral("/other"), QStringLiteral("s")});
    EXPECT_FALSE(QFileInfo::exists(serverParent + QStringLiteral("/other")));
}

// Debian's Wine looks for its server folder under its own TMPDIR: the
// same folder is seen there too, and a second run finds it again.
TEST_F(SandboxProgram, TheServerFolderIsAlsoSeenWhereWineInsideLooks)
{
    const QString alias = tmp + QStringLiteral("/wine-AbC123/server-fe00-1a2b");
    QStringList params = parameters();
    params.replaceInStrings(QStringLiteral("WINEPORT=") + server, QStringLiteral("WINEPORT=") + alias);
    for (const char* name : {"first", "second"}) {
        const kit::RunResult r = kit::run(sandboxExec(),
                                          commandLine(profilePath("wine.sb"), {QStringLiteral("write"), alias + QLatin1Char('/') + QLatin1String(name), QStringLiteral("s")}, params),
                                          environment());
        EXPECT_EQ(r.exitCode, 0) << name << ": " << r.err.constData();
        EXPECT_TRUE(QFileInfo::exists(server + QLatin1Char('/') + QLatin1String(name))) << name;
    }
    // Its parent is private to us, as Wine's server wants it.
    struct stat st {};
    ASSERT_EQ(::lstat(QFile::encodeName(tmp + QStringLiteral("/wine-AbC123")).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(SandboxProgram, TheCommandOutlivesTheProgramThatStartedIt)
{
    // The launcher's stand-in starts the sandbox and quits at once.
    QStringList args{QStringLiteral("-c"), QStringLiteral("\"$@\" </dev/null >/dev/null 2>&1 & exit 0"), QStringLiteral("sh"),
                     sandboxExec()};
    args += commandLine(profilePath("wine.sb"), {QStringLiteral("stay"), exchange}, parameters());
    const kit::RunResult launcher = kit::run(QStringLiteral("/bin/sh"), args, environment());
    ASSERT_EQ(launcher.exitCode, 0);

    const QString started = exchange + QStringLiteral("/started");
    ASSERT_TRUE(kit::waitUntil([&] { return !kit::readFile(started).isEmpty(); }, 60000));
    const pid_t pid = kit::readFile(started).toInt();
    ASSERT_GT(pid, 0);
    // Still running after the launcher is gone, in a session of its own.
    EXPECT_EQ(::kill(pid, 0), 0);
    EXPECT_NE(::getsid(pid), ::getsid(0));
    EXPECT_FALSE(QFileInfo::exists(exchange + QStringLiteral("/done")));

    kit::writeFile(exchange + QStringLiteral("/stop"), "");
    EXPECT_TRUE(kit::waitUntil([&] { return QFileInfo::exists(exchange + QStringLiteral("/done")); }, 60000));
}

// The read-only variant against the normal profile, on a fresh prefix each.
TEST_F(SandboxProgram, TheReadOnlyVariantKeepsTheWindowsSideUnchanged)
{
    const QString user = prefix + QStringLiteral("/drive_c/users/player");
    const QString local = user + QStringLiteral("/AppData/Local");
    const QString startup = user + QStringLiteral("/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Startup");
    const QString toolsFolder = prefix + QStringLiteral("/drive_c/mtgo-tools");
    struct Write {
        const char* what;
        QStringList args;
        QString result;   // what must exist afterwards when it worked
        bool readOnlyAllows;
    };
    const std::vector<Write> cases{
        {"new file in system32", {"write", prefix + "/drive_c/windows/system32/st.dll", "x"}, prefix + "/drive_c/windows/system32/st.dll", false},
        {"new program in the tools folder", {"write", toolsFolder + "/st.exe", "x"}, toolsFolder + "/st.exe", false},
        {"new file in the client store", {"write", local + "/Apps/2.0/st.exe", "x"}, local + "/Apps/2.0/st.exe", false},
        {"new folder in the start-up folder", {"mkdir", startup + "/st"}, startup + "/st", false},
        {"renaming the tools folder", {"rename", toolsFolder, toolsFolder + "-st"}, toolsFolder + "-st", false},
        {"renaming the Windows folder away", {"rename", prefix + "/drive_c/windows", prefix + "/drive_c/w"}, prefix + "/drive_c/w", false},
        {"file in the user's Temp folder", {"write", local + "/Temp/st.txt", "x"}, local + "/Temp/st.txt", true},
        {"file in the link drop folder", {"write", toolsFolder + "/links/a.url", "x"}, toolsFolder + "/links/a.url", true},
        {"the game's data", {"write", local + "/Apps/2.0/Data/user.config", "x"}, local + "/Apps/2.0/Data/user.config", true},
        {"system.reg saved as Wine saves it", {"replace", prefix + "/system.reg", "saved"}, prefix + "/system.reg.done", true},
        {"user.reg saved as Wine saves it", {"replace", prefix + "/user.reg", "saved"}, prefix + "/user.reg.done", true},
        {"userdef.reg saved as Wine saves it", {"replace", prefix + "/userdef.reg", "saved"}, prefix + "/userdef.reg.done", true},
    };
    auto freshPrefix = [&] {
        QDir(prefix).removeRecursively();
        for (const QString& d : {prefix + "/drive_c/windows/system32", toolsFolder + "/links", local + "/Apps/2.0/Data", local + "/Temp", startup})
            QDir().mkpath(d);
        for (const char* reg : {"system.reg", "user.reg", "userdef.reg"})
            kit::writeFile(prefix + QLatin1Char('/') + QLatin1String(reg), "WINE REGISTRY");
    };
    auto worked = [](const Write& c) {
        // A saved registry file shows in its content, not in a new name.
        if (c.result.endsWith(QStringLiteral(".done")))
            return kit::readFile(c.result.chopped(5)) == "saved";
        return QFileInfo::exists(c.result);
    };
    for (const char* profile : {"wine.sb", "wine-readonly.sb"}) {
        const bool readOnly = QByteArray(profile) == "wine-readonly.sb";
        for (const Write& c : cases) {
            freshPrefix();
            const kit::RunResult r = inside(c.args, profile);
            const bool allowed = !readOnly || c.readOnlyAllows;
            EXPECT_EQ(r.exitCode == 0, allowed) << profile << ": " << c.what << ": " << r.err.constData();
            EXPECT_EQ(worked(c), allowed) << profile << ": " << c.what;
        }
    }
}

TEST_F(SandboxProgram, ProfileAndServerFolderErrorsStopBeforeAnythingRuns)
{
    const QString ran = exchange + QStringLiteral("/ran");
    const QStringList command{QStringLiteral("write"), ran, QStringLiteral("x")};
    auto withParameter = [&](const QString& key, const QString& value) {
        QStringList p = parameters();
        for (int i = 1; i < p.size(); i += 2) {
            if (p[i].startsWith(key + QLatin1Char('=')))
                p[i] = key + QLatin1Char('=') + value;
        }
        return p;
    };
    auto without = [&](const QString& key) {
        QStringList p;
        const QStringList all = parameters();
        for (int i = 0; i + 1 < all.size(); i += 2) {
            if (!all[i + 1].startsWith(key + QLatin1Char('=')))
                p << all[i] << all[i + 1];
        }
        return p;
    };
    auto profileText = [&](const QByteArray& text) {
        const QString p = dir.path() + QStringLiteral("/test.sb");
        kit::writeFile(p, text);
        return p;
    };
    const QString normal = profilePath("wine.sb");
    const QString linkTarget = dir.path() + QStringLiteral("/elsewhere");

    struct ErrorCase {
        const char* what;
        std::function<void()> arrange;
        std::function<QStringList()> commandLine;
        const char* message;
    };
    const std::vector<ErrorCase> cases{
        {"missing profile", [] {}, [&] { return commandLine(dir.path() + "/none.sb", command, parameters()); }, "cannot read the profile"},
        {"profile that is a folder", [] {}, [&] { return commandLine(dir.path(), command, parameters()); }, "cannot read the profile"},
        {"unknown rule", [] {}, [&] { return commandLine(profileText("proc\nmount / /\n"), command, parameters()); }, "line 2: unknown rule \"mount\""},
        {"parameter the command line does not give", [] {},
         [&] { return commandLine(profileText("write ${HOMEDIR}\n"), command, parameters()); }, "the parameter HOMEDIR is not given"},
        {"profile parameter left out", [] {}, [&] { return commandLine(normal, command, without("PREFIX")); }, "the parameter PREFIX is not given"},
        {"relative path", [] {}, [&] { return commandLine(normal, command, withParameter("PREFIX", "prefix")); }, "is not an absolute path"},
        {"path with ..", [] {}, [&] { return commandLine(normal, command, withParameter("PREFIX", prefix + "/../..")); }, "\"..\" part"},
        {"missing folder", [] {}, [&] { return commandLine(normal, command, withParameter("PREFIX", prefix + "-none")); }, "does not exist"},
        {"parameter given twice", [] {}, [&] { return commandLine(normal, command, parameters() + QStringList{"-D", "TMP=" + tmp}); }, "given twice"},
        {"server folder is a link",
         [&] { QDir().mkdir(linkTarget); ::chmod(QFile::encodeName(linkTarget).constData(), 0700); QFile::link(linkTarget, server); },
         [&] { return commandLine(normal, command, parameters()); }, "is a symbolic link"},
        {"server folder open to others", [&] { QDir().mkdir(server); ::chmod(QFile::encodeName(server).constData(), 0755); },
         [&] { return commandLine(normal, command, parameters()); }, "has mode 0755, not 0700"},
        {"server folder's parent open to others", [&] { ::chmod(QFile::encodeName(serverParent).constData(), 0755); },
         [&] { return commandLine(normal, command, parameters()); }, "has mode 0755, not 0700"},
        {"server folder of another user",
         [&] {
             QDir().mkdir(server);
             ::chmod(QFile::encodeName(server).constData(), 0700);
             if (::chown(QFile::encodeName(server).constData(), 12345, 12345) != 0)
                 GTEST_SKIP() << "cannot give a folder to another user here";
         },
         [&] { return commandLine(normal, command, parameters()); }, "belongs to user 12345, not to us"},
    };
    for (const ErrorCase& c : cases) {
        QFile::remove(server);
        QDir(server).removeRecursively();
        ::chmod(QFile::encodeName(serverParent).constData(), 0700);
        c.arrange();
        if (IsSkipped())
            return;
        const kit::RunResult r = kit::run(sandboxExec(), c.commandLine(), environment());
        EXPECT_EQ(r.exitCode, 125) << c.what;
        EXPECT_TRUE(r.err.contains(c.message)) << c.what << ": " << r.err.constData();
        EXPECT_TRUE(r.err.startsWith("sandbox-exec: ")) << c.what;
        EXPECT_FALSE(QFileInfo::exists(ran)) << c.what;
    }
}

} // namespace
