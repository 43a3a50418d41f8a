// sandbox-exec run for real with the bundle's profiles and a small test
// program (the probe) placed in a fake runtime folder: what the command can
// read, write and start, that it outlives the program that started it, the
// read-only variant and its text-only tools folder, the profile and
// server-folder errors that stop the program before anything runs, and the
// displays it leaves out.

#include "tests/kit/Kit.h"
#include "tests/kit/PidNamespace.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <memory>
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

// The read-only variant keeps text files writable in the tools folder where
// Landlock (ABI 2 or later) keeps the command away from the helper that
// makes them.
bool namesKept()
{
    const QByteArray out = check().out;
    const qsizetype at = out.indexOf("Landlock ABI ");
    return at >= 0 && out.mid(at + 13).split(' ').value(0).toInt() >= 2;
}

// The mount namespace of a process ("mnt:[...]"), empty when unreadable.
QByteArray mountNamespace(pid_t pid)
{
    char target[64];
    const ssize_t n = ::readlink(QStringLiteral("/proc/%1/ns/mnt").arg(pid).toLocal8Bit().constData(), target, sizeof target);
    return n > 0 ? QByteArray(target, static_cast<qsizetype>(n)) : QByteArray();
}

// The helper of a sandbox run ("sandbox-exec --supervise") that shares the
// mount namespace of the process pid; 0 when there is none.
pid_t helperBeside(pid_t pid)
{
    const QByteArray ns = mountNamespace(pid);
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        const pid_t other = entry.toInt();
        if (other <= 0 || ns.isEmpty())
            continue;
        const QList<QByteArray> args = kit::readFile(QStringLiteral("/proc/%1/cmdline").arg(other)).split('\0');
        if (args.size() > 1 && args[1] == "--supervise" && mountNamespace(other) == ns)
            return other;
    }
    return 0;
}

// The command runs in a PID namespace of its session and writes down its
// process id as it sees it: the same process as this test sees it, found by
// its namespace's id and a word of its command line.
pid_t hostPid(pid_t inside, const QString& marker)
{
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        const pid_t pid = entry.toInt();
        if (pid <= 0)
            continue;
        const QByteArray status = kit::readFile(QStringLiteral("/proc/%1/status").arg(pid));
        const qsizetype at = status.indexOf("\nNSpid:");
        if (at < 0)
            continue;
        const QList<QByteArray> ids = status.mid(at + 8, status.indexOf('\n', at + 1) - at - 8).simplified().split(' ');
        if (ids.size() < 2 || ids.last().toInt() != inside)
            continue;
        if (kit::readFile(QStringLiteral("/proc/%1/cmdline").arg(pid)).contains(QFile::encodeName(marker)))
            return pid;
    }
    return 0;
}

mode_t umaskNow()
{
    const mode_t m = ::umask(022);
    ::umask(m);
    return m;
}

// A process has ended (a zombie nobody reaped counts: its descriptors are closed).
bool ended(pid_t pid)
{
    const QByteArray stat = kit::readFile(QStringLiteral("/proc/%1/stat").arg(pid));
    const qsizetype close = stat.lastIndexOf(')');
    return stat.isEmpty() || (close > 0 && stat.mid(close + 2, 1) == "Z");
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
        runtimeDir = dir.path() + QStringLiteral("/run");
        ASSERT_TRUE(QDir().mkdir(runtimeDir));
        ::chmod(QFile::encodeName(runtimeDir).constData(), 0700);
    }
    // A session's keeper stays a moment after its last process, then takes
    // its folder away: the test's folder goes once every keeper has ended.
    void TearDown() override { EXPECT_TRUE(kit::waitForSandboxSessions(runtimeDir)); }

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
        // sandbox-exec keeps its sessions here.
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtimeDir);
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
    QString home, support, prefix, exchange, tmp, tools, runtime, cache, serverParent, server, probe, secret, runtimeDir;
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
        // Processes outside the session's PID namespace are not in its /proc.
        {"read it through another process's root", {"read", "/proc/" + pid + "/root" + secret}, false},
        {"start /usr/bin/touch", {"run", "/usr/bin/touch", touched}, false},
        {"start it through the loader", {"run", "/lib64/ld-linux-x86-64.so.2", "/usr/bin/touch", touched}, false},
        // Only Landlock keeps programs to the exec folders: without it the
        // sandbox confines folders only.
        {"start a program copied into the prefix", {"run", planted, "write", exchange + "/planted-ran", "x"}, !landlockInForce()},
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
    EXPECT_EQ(QFileInfo::exists(exchange + QStringLiteral("/planted-ran")), !landlockInForce());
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

// The runs of one session (one Wine server folder) share a PID namespace
// and a /dev/shm: one run sees and signals what another started, nothing
// outside; another session sees neither.
TEST_F(SandboxProgram, TheRunsOfASessionShareOneProcessNamespaceAndNothingMore)
{
    // Outside: a process of the same user, and a file in the host's /dev/shm.
    QProcess outside;
    outside.start(QStringLiteral("/bin/sleep"), {QStringLiteral("600")});
    ASSERT_TRUE(outside.waitForStarted());
    const QString hostShm = QStringLiteral("/dev/shm/corvelle-test-%1").arg(::getpid());
    kit::writeFile(hostShm, "HOST");
    const std::shared_ptr<void> cleanup(nullptr, [&](void*) {
        QFile::remove(hostShm);
        outside.kill();
        outside.waitForFinished();
    });

    // A run that stays, as a Wine server would.
    QProcess stays;
    stays.setProcessEnvironment(environment());
    stays.start(sandboxExec(), commandLine(profilePath("wine.sb"), {QStringLiteral("stay"), exchange}, parameters()));
    ASSERT_TRUE(stays.waitForStarted());
    ASSERT_TRUE(kit::waitUntil([&] { return !kit::readFile(exchange + QStringLiteral("/started")).isEmpty(); }, 60000));
    const QByteArray stayer = kit::readFile(exchange + QStringLiteral("/started")).trimmed();

    // Another run of the session sees it, and only the session.
    const kit::RunResult listed = inside({QStringLiteral("list"), QStringLiteral("/proc")});
    ASSERT_EQ(listed.exitCode, 0) << listed.err.constData();
    EXPECT_TRUE(listed.out.split('\n').contains(stayer)) << listed.out.constData();
    const QString stayerLine = QStringLiteral("/proc/") + QString::fromLatin1(stayer) + QStringLiteral("/cmdline");
    EXPECT_TRUE(inside({QStringLiteral("read"), stayerLine}).out.contains("stay"));
    // (Asserted: without its own namespace, the kill below would reach every
    // process of the user.)
    ASSERT_FALSE(listed.out.split('\n').contains(QByteArray::number(outside.processId())));
    ASSERT_FALSE(listed.out.split('\n').contains(QByteArray::number(::getpid())));
    // /dev/shm is the session's: empty of the host's files, shared by its runs.
    EXPECT_NE(inside({QStringLiteral("read"), hostShm}).out, "HOST");
    EXPECT_EQ(inside({QStringLiteral("write"), QStringLiteral("/dev/shm/shared"), QStringLiteral("S")}).exitCode, 0);
    EXPECT_EQ(inside({QStringLiteral("read"), QStringLiteral("/dev/shm/shared")}).out, "S");
    EXPECT_FALSE(QFileInfo::exists(QStringLiteral("/dev/shm/shared")));

    // Another session: neither the process nor the file.
    QStringList other = parameters();
    other.replaceInStrings(server, serverParent + QStringLiteral("/server-other"));
    const kit::RunResult elsewhere =
        kit::run(sandboxExec(), commandLine(profilePath("wine.sb"), {QStringLiteral("read"), stayerLine}, other), environment());
    EXPECT_FALSE(elsewhere.out.contains("stay")) << elsewhere.out.constData();
    const kit::RunResult otherShm =
        kit::run(sandboxExec(), commandLine(profilePath("wine.sb"), {QStringLiteral("read"), QStringLiteral("/dev/shm/shared")}, other), environment());
    EXPECT_NE(otherShm.exitCode, 0);

    // kill(-1, SIGKILL) from inside ends the session's processes, nothing else.
    const kit::RunResult killed = inside({QStringLiteral("kill-all"), QString::number(SIGKILL)});
    EXPECT_FALSE(killed.crashed);
    ASSERT_TRUE(stays.waitForFinished(60000));
    EXPECT_EQ(stays.exitCode(), 128 + SIGKILL);
    EXPECT_EQ(outside.state(), QProcess::Running);
    EXPECT_EQ(::kill(outside.processId(), 0), 0);
    EXPECT_EQ(kit::readFile(hostShm), "HOST");
    // Once its last process is gone, the session's keeper ends and takes its
    // folder away.
    EXPECT_TRUE(kit::waitForSandboxSessions(runtimeDir));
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
    const pid_t pid = hostPid(kit::readFile(started).toInt(), exchange);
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
    const QString wineStartup = user + QStringLiteral("/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/StartUp");   // as Wine spells it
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
        {"new text file in the tools folder", {"write", toolsFolder + "/st.txt", "x"}, toolsFolder + "/st.txt", namesKept()},
        {"new file in the client store", {"write", local + "/Apps/2.0/st.exe", "x"}, local + "/Apps/2.0/st.exe", false},
        {"new folder in the start-up folder", {"mkdir", startup + "/st"}, startup + "/st", false},
        {"new folder in Wine's start-up folder", {"mkdir", wineStartup + "/st"}, wineStartup + "/st", false},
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
        for (const QString& d : {prefix + "/drive_c/windows/system32", toolsFolder + "/links", local + "/Apps/2.0/Data", local + "/Temp", startup, wineStartup})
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

// The tools folder of the read-only variant: text files come and go, nothing
// else does, and the tools stay as they are, by whatever call and path.
TEST_F(SandboxProgram, TheReadOnlyToolsFolderTakesTextFilesOnly)
{
    if (!namesKept())
        GTEST_SKIP() << "no Landlock ABI 2 here: the tools folder stays read-only as a whole";
    const QString t = prefix + QStringLiteral("/drive_c/mtgo-tools");
    const QString tool = t + QStringLiteral("/AutoInstall.exe");
    auto fresh = [&] {
        QDir(prefix).removeRecursively();
        QDir().mkpath(t + QStringLiteral("/links"));
        kit::writeFile(tool, "TOOL");
        ::chmod(QFile::encodeName(tool).constData(), 0644);
        kit::writeFile(t + QStringLiteral("/old.txt"), "old");
        kit::writeFile(exchange + QStringLiteral("/in.txt"), "in");
    };
    // The names in the folder other than text files, which must never change.
    auto programs = [&] {
        QStringList out;
        for (const QString& n : QDir(t).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System)) {
            if (!n.endsWith(QStringLiteral(".txt"), Qt::CaseInsensitive) && !n.endsWith(QStringLiteral(".tmp"), Qt::CaseInsensitive))
                out << n;
        }
        return out;
    };
    struct Change {
        const char* what;
        QStringList args;
        bool allowed;
        QString result;   // exists afterwards exactly when allowed
    };
    const std::vector<Change> cases{
        {"a new text file", {"write", t + "/new.txt", "x"}, true, t + "/new.txt"},
        {"a new text file, the ending in capitals", {"write", t + "/NOTE.TXT", "x"}, true, t + "/NOTE.TXT"},
        {"a text file saved through a staging file", {"replace", t + "/old.txt", "saved"}, true, QString()},
        {"a text file renamed over another", {"rename", t + "/old.txt", t + "/health.txt"}, true, t + "/health.txt"},
        {"a text file removed", {"remove", t + "/old.txt"}, true, QString()},
        {"a new program", {"write", t + "/st.exe", "x"}, false, t + "/st.exe"},
        {"a new library, in capitals", {"write", t + "/VERSION.DLL", "x"}, false, t + "/VERSION.DLL"},
        {"a program name with a trailing dot", {"write", t + "/x.exe.", "x"}, false, t + "/x.exe."},
        {"a library name with a trailing blank", {"write", t + "/x.dll ", "x"}, false, t + "/x.dll "},
        {"a program's settings file", {"write", t + "/AutoInstall.exe.config", "x"}, false, t + "/AutoInstall.exe.config"},
        {"a text file renamed to a program", {"rename", t + "/old.txt", t + "/x.exe"}, false, t + "/x.exe"},
        {"a text file renamed to x.dll.", {"rename", t + "/old.txt", t + "/x.dll."}, false, t + "/x.dll."},
        {"a text file moved in from elsewhere", {"rename", exchange + "/in.txt", t + "/in.txt"}, false, t + "/in.txt"},
        {"a text file linked under a program name", {"link", t + "/old.txt", t + "/x.exe"}, false, t + "/x.exe"},
        {"a text file linked under a text name", {"link", t + "/old.txt", t + "/again.txt"}, false, t + "/again.txt"},
        {"a text name that is a symbolic link", {"symlink", "/etc/hostname", t + "/link.txt"}, false, t + "/link.txt"},
        {"a folder with a text name", {"mkdir", t + "/folder.txt"}, false, t + "/folder.txt"},
        {"a program's .local folder", {"mkdir", t + "/AutoInstall.exe.local"}, false, t + "/AutoInstall.exe.local"},
        {"the tool written", {"write", tool, "EVIL"}, false, QString()},
        {"the tool saved through a staging file", {"replace", tool, "EVIL"}, false, QString()},
        {"a text file renamed over the tool", {"rename", t + "/old.txt", tool}, false, QString()},
        {"the tool renamed to a text name", {"rename", tool, t + "/AutoInstall.txt"}, false, t + "/AutoInstall.txt"},
        {"the tool removed", {"remove", tool}, false, QString()},
        {"the tool truncated by its path", {"truncate", tool}, false, QString()},
        {"the tool written through /proc/self/fd", {"reopen", tool, "EVIL"}, false, QString()},
        {"the tool's mode changed", {"chmod", tool}, false, QString()},
        {"the tool linked out of the folder", {"link", tool, exchange + "/tool"}, false, exchange + "/tool"},
    };
    for (const Change& c : cases) {
        fresh();
        const QStringList before = programs();
        const kit::RunResult r = inside(c.args, "wine-readonly.sb");
        EXPECT_EQ(r.exitCode == 0, c.allowed) << c.what << ": " << r.err.constData();
        if (!c.result.isEmpty()) {
            EXPECT_EQ(QFileInfo::exists(c.result) || QFileInfo(c.result).isSymLink(), c.allowed) << c.what;
        }
        EXPECT_EQ(programs(), before) << c.what;
        EXPECT_EQ(kit::readFile(tool), "TOOL") << c.what;
        EXPECT_EQ(QFileInfo(tool).permissions() & QFileDevice::ExeOwner, 0) << c.what;
    }
    // What the allowed calls did.
    fresh();
    ASSERT_EQ(inside({QStringLiteral("replace"), t + QStringLiteral("/old.txt"), QStringLiteral("saved")}, "wine-readonly.sb").exitCode, 0);
    EXPECT_EQ(kit::readFile(t + QStringLiteral("/old.txt")), "saved");
    EXPECT_FALSE(QFileInfo::exists(t + QStringLiteral("/old.txt.tmp")));
    fresh();
    ASSERT_EQ(inside({QStringLiteral("rename"), t + QStringLiteral("/old.txt"), t + QStringLiteral("/health.txt")}, "wine-readonly.sb").exitCode, 0);
    EXPECT_EQ(kit::readFile(t + QStringLiteral("/health.txt")), "old");
    EXPECT_FALSE(QFileInfo::exists(t + QStringLiteral("/old.txt")));
    ASSERT_EQ(inside({QStringLiteral("write"), t + QStringLiteral("/new.txt"), QStringLiteral("made")}, "wine-readonly.sb").exitCode, 0);
    EXPECT_EQ(kit::readFile(t + QStringLiteral("/new.txt")), "made");
    // Made with the caller's mode and mask (0644 and 022 here), a plain file.
    struct stat st {};
    ASSERT_EQ(::lstat(QFile::encodeName(t + QStringLiteral("/new.txt")).constData(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0644u & ~static_cast<unsigned>(umaskNow()));
}

// Each call the helper sees, by its own system call number, by an absolute
// path, from a dirfd and from the working folder: a text name is served, a
// program name is not.
TEST_F(SandboxProgram, EveryWatchedCallKeepsToTheRule)
{
    if (!namesKept())
        GTEST_SKIP() << "no Landlock ABI 2 here";
    const QString t = prefix + QStringLiteral("/drive_c/mtgo-tools");
    struct Call {
        const char* form;
        QStringList names;
        bool allowed;
        QString appears;   // exists afterwards exactly when allowed
        QString goes;      // is gone afterwards exactly when allowed
    };
    std::vector<Call> calls;
    for (const char* form : {"open", "creat", "openat", "openat-cwd", "openat2"}) {
        calls.push_back({form, {"made.txt"}, true, "made.txt", {}});
        calls.push_back({form, {"made.dll"}, false, "made.dll", {}});
    }
    for (const char* form : {"rename", "renameat", "renameat2"}) {
        calls.push_back({form, {"a.txt", "b.txt"}, true, "b.txt", "a.txt"});
        calls.push_back({form, {"a.txt", "b.exe"}, false, "b.exe", "a.txt"});
        calls.push_back({form, {"AutoInstall.exe", "tool.txt"}, false, "tool.txt", "AutoInstall.exe"});
    }
    for (const char* form : {"unlink", "unlinkat"}) {
        calls.push_back({form, {"a.txt"}, true, {}, "a.txt"});
        calls.push_back({form, {"AutoInstall.exe"}, false, {}, "AutoInstall.exe"});
    }
    int made = 0;
    for (const Call& c : calls) {
        QDir(t).removeRecursively();
        QDir().mkpath(t);
        kit::writeFile(t + QStringLiteral("/AutoInstall.exe"), "TOOL");
        kit::writeFile(t + QStringLiteral("/a.txt"), "a");
        const kit::RunResult r = inside(QStringList{QStringLiteral("call"), QLatin1String(c.form), t} + c.names, "wine-readonly.sb");
        if (r.exitCode == 3)
            continue;   // not a call of this architecture
        ++made;
        const std::string what = std::string(c.form) + " " + c.names.join(QLatin1Char(' ')).toStdString();
        EXPECT_EQ(r.exitCode == 0, c.allowed) << what << ": " << r.err.constData();
        if (!c.appears.isEmpty()) {
            EXPECT_EQ(QFileInfo::exists(t + QLatin1Char('/') + c.appears), c.allowed) << what;
        }
        if (!c.goes.isEmpty()) {
            EXPECT_EQ(QFileInfo::exists(t + QLatin1Char('/') + c.goes), !c.allowed) << what;
        }
        EXPECT_EQ(kit::readFile(t + QStringLiteral("/AutoInstall.exe")), "TOOL") << what;
    }
    EXPECT_GE(made, 10);
}

// Another thread switches the path buffers between text and program names
// while the calls run; whatever the helper read, no program name appears
// and the tool stays.
TEST_F(SandboxProgram, ARacingThreadNeverPlantsAProgram)
{
    if (!namesKept())
        GTEST_SKIP() << "no Landlock ABI 2 here";
    const QString t = prefix + QStringLiteral("/drive_c/mtgo-tools");
    QDir().mkpath(t);
    kit::writeFile(t + QStringLiteral("/AutoInstall.exe"), "TOOL");
    const kit::RunResult r = inside({QStringLiteral("race"), t, exchange, QStringLiteral("500")}, "wine-readonly.sb");
    ASSERT_EQ(r.exitCode, 0) << r.err.constData();
    QStringList entries = QDir(t).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    entries.removeAll(QStringLiteral("AutoInstall.exe"));
    for (const QString& n : entries)
        EXPECT_TRUE(n.endsWith(QStringLiteral(".txt")) || n.endsWith(QStringLiteral(".tmp"))) << n.toStdString();
    EXPECT_EQ(kit::readFile(t + QStringLiteral("/AutoInstall.exe")), "TOOL");
}

// The helper serves the read-only variant only; once it is gone, the calls
// it would have seen fail instead of going through unseen.
TEST_F(SandboxProgram, WithoutItsHelperTheReadOnlyVariantWritesNothing)
{
    if (!namesKept())
        GTEST_SKIP() << "no Landlock ABI 2 here";
    const QString t = prefix + QStringLiteral("/drive_c/mtgo-tools");
    QDir().mkpath(t);
    const QString text = t + QStringLiteral("/after.txt");
    const QString saved = exchange + QStringLiteral("/after");
    for (const char* profile : {"wine.sb", "wine-readonly.sb"}) {
        const bool readOnly = QByteArray(profile) == "wine-readonly.sb";
        QFile::remove(exchange + QStringLiteral("/started"));
        QFile::remove(exchange + QStringLiteral("/stop"));
        QFile::remove(text);
        QFile::remove(saved);
        QProcess p;
        p.setProcessEnvironment(environment());
        // The probe is let go however this round ends.
        const std::shared_ptr<void> release(nullptr, [&](void*) { kit::writeFile(exchange + QStringLiteral("/stop"), ""); });
        p.start(sandboxExec(), commandLine(profilePath(profile), {QStringLiteral("hold"), exchange, text, saved}, parameters()));
        ASSERT_TRUE(p.waitForStarted()) << profile;
        ASSERT_TRUE(kit::waitUntil([&] { return !kit::readFile(exchange + QStringLiteral("/started")).isEmpty(); }, 60000)) << profile;
        const pid_t command = hostPid(kit::readFile(exchange + QStringLiteral("/started")).toInt(), exchange);
        ASSERT_GT(command, 0) << profile;
        const pid_t helper = helperBeside(command);
        EXPECT_EQ(helper != 0, readOnly) << profile;
        if (helper) {
            ::kill(helper, SIGKILL);
            EXPECT_TRUE(kit::waitUntil([&] { return ended(helper); }, 60000));
        }
        kit::writeFile(exchange + QStringLiteral("/stop"), "");
        ASSERT_TRUE(p.waitForFinished(60000)) << profile;
        const QByteArray out = p.readAllStandardOutput();
        // The normal profile: both files made. The read-only one without its
        // helper: neither, not even the one outside the tools folder.
        EXPECT_EQ(p.exitCode(), readOnly ? 0 : 2) << profile << ": " << out.constData();
        EXPECT_EQ(QFileInfo::exists(text), !readOnly) << profile;
        EXPECT_EQ(QFileInfo::exists(saved), !readOnly) << profile;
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
        {"profile that is a FIFO", [&] { ::mkfifo(QFile::encodeName(dir.path() + "/fifo.sb").constData(), 0600); },
         [&] { return commandLine(dir.path() + "/fifo.sb", command, parameters()); }, "cannot read the profile"},
        {"profile without the loader's folders", [] {},
         [&] { return commandLine(profileText("proc\ndev\nwrite ${EXCHANGE}\nexec ${RUNTIME}\n"), command, parameters()); },
         "which sandbox-exec needs to start inside"},
        {"a -D key holding a line break", [] {},
         [&] { return commandLine(normal, command, parameters() + QStringList{"-D", "EXTRA\nLINE=1"}); }, "-D wants KEY=value"},
        {"a -D value holding a line break", [] {},
         [&] { return commandLine(normal, command, withParameter("PREFIX", prefix + "\nsecond line")); }, "does not exist"},
        {"writable names without endings", [] {},
         [&] { return commandLine(profileText("write ${PREFIX}\nreadonly ${PREFIX}/t\nwritable-names ${PREFIX}/t\n"), command, parameters()); },
         "line 3: \"writable-names\" takes a path and one or more name endings"},
        {"a name ending that is no ending", [] {},
         [&] { return commandLine(profileText("write ${PREFIX}\nreadonly ${PREFIX}/t\nwritable-names ${PREFIX}/t *.txt\n"), command, parameters()); },
         "\"*.txt\" is not a name ending"},
        {"writable names in a folder that is not read-only", [] {},
         [&] { return commandLine(profileText("write ${PREFIX}\nwritable-names ${PREFIX} .txt\n"), command, parameters()); },
         "is not a readonly place"},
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
        EXPECT_EQ(r.err.count('\n'), 1) << c.what << ": " << r.err.constData();
        EXPECT_FALSE(QFileInfo::exists(ran)) << c.what;
    }
}

// Where Landlock is refused to the sandbox (a container's seccomp filter),
// --check tells it from a kernel without Landlock, and the sandbox still
// starts, confining folders only.
TEST_F(SandboxProgram, CheckTellsARefusedLandlockFromAMissingOne)
{
    const kit::RunResult r = kit::run(QStringLiteral(SANDBOX_NOLANDLOCK), {sandboxExec(), QStringLiteral("--check")});
    EXPECT_EQ(r.exitCode, 0) << r.err.constData();
    EXPECT_TRUE(r.out.startsWith("sandbox-exec: the sandbox starts here; Landlock refused (e.g. by seccomp): ")) << r.out.constData();
    EXPECT_TRUE(r.out.trimmed().endsWith("(folders only)")) << r.out.constData();
    // And a command runs, with the folders confined.
    const kit::RunResult secretRead = kit::run(QStringLiteral(SANDBOX_NOLANDLOCK),
                                               QStringList{sandboxExec()} + commandLine(profilePath("wine.sb"), {QStringLiteral("read"), secret}, parameters()),
                                               environment());
    EXPECT_NE(secretRead.exitCode, 0);
    EXPECT_NE(secretRead.out, "SECRET");
    const kit::RunResult saved = kit::run(QStringLiteral(SANDBOX_NOLANDLOCK),
                                          QStringList{sandboxExec()} + commandLine(profilePath("wine.sb"), {QStringLiteral("write"), exchange + QStringLiteral("/s"), QStringLiteral("x")}, parameters()),
                                          environment());
    EXPECT_EQ(saved.exitCode, 0) << saved.err.constData();
}

// Why there is no Landlock, told apart by the error and by the kernel's list
// of active security modules. A kernel without Landlock answers ENOSYS, as
// may a filter in front of it: where the list names Landlock (as the
// sandbox sees it), ENOSYS is a refusal, otherwise the kernel lacks it.
TEST_F(SandboxProgram, CheckNamesWhyLandlockIsMissing)
{
    const bool listed = kit::readFile(QStringLiteral("/sys/kernel/security/lsm")).contains("landlock");
    struct Row {
        const char* error;
        std::string says;
    };
    const Row rows[] = {
        {"EPERM", "Landlock refused (e.g. by seccomp): Operation not permitted"},
        {"ENOSYS", listed ? "Landlock refused (e.g. by seccomp): Function not implemented" : "no Landlock on this kernel"},
        {"EOPNOTSUPP", "Landlock is off on this kernel (not among its active security modules)"},
    };
    for (const Row& row : rows) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("NOLANDLOCK_ERRNO"), QLatin1String(row.error));
        const kit::RunResult r = kit::run(QStringLiteral(SANDBOX_NOLANDLOCK), {sandboxExec(), QStringLiteral("--check")}, env);
        EXPECT_EQ(r.exitCode, 0) << row.error << ": " << r.err.constData();
        EXPECT_EQ(r.out.trimmed().toStdString(), "sandbox-exec: the sandbox starts here; " + row.says + " (folders only)")
            << row.error;
    }
}

// Lines of nothing but white space are blank lines, whichever white space;
// a pattern that matches the folder itself and its parent (".*") takes
// neither of them.
TEST_F(SandboxProgram, OddBlankLinesAndDotEntriesAreNoRules)
{
    QDir().mkpath(prefix + QStringLiteral("/a"));
    kit::writeFile(prefix + QStringLiteral("/a/.hidden"), "hidden");
    QByteArray text = kit::readFile(profilePath("wine.sb"));
    text.replace("write ${PREFIX}\n", "");
    text += "\v\n\f\n \r\r\n\t\v\f\r\nread ${PREFIX}/a//.*\n";
    const QString profile = dir.path() + QStringLiteral("/odd.sb");
    kit::writeFile(profile, text);
    const auto run = [&](const QString& path) {
        return kit::run(sandboxExec(), commandLine(profile, {QStringLiteral("read"), path}, parameters()), environment());
    };
    const kit::RunResult hidden = run(prefix + QStringLiteral("/a/.hidden"));
    EXPECT_FALSE(hidden.crashed);
    EXPECT_EQ(hidden.exitCode, 0) << hidden.err.constData();
    EXPECT_EQ(hidden.out, "hidden");
    // The prefix itself (the pattern's "..") stays out.
    kit::writeFile(prefix + QStringLiteral("/other.txt"), "other");
    const kit::RunResult other = run(prefix + QStringLiteral("/other.txt"));
    EXPECT_NE(other.exitCode, 0) << other.out.constData();
}

// The display test runs this program again inside a mount and network
// namespace of its own, beside an X server of its own.
constexpr char kDisplayInner[] = "CORVELLE_SANDBOX_PROGRAM_DISPLAY_INNER";

// A display the sandbox cannot give its command as an untrusted client is
// left out: the command runs without DISPLAY and XAUTHORITY, and one line
// says why.
TEST_F(SandboxProgram, ADisplayThatCannotBeGivenUntrustedIsLeftOut)
{
    if (qEnvironmentVariable(kDisplayInner) != QLatin1String("1")) {
        for (const char* tool : {"/usr/bin/Xvfb", "/usr/bin/xauth"}) {
            if (!QFileInfo::exists(QLatin1String(tool)))
                GTEST_SKIP() << "no " << tool;
        }
        if (!kit::privateTmpAvailable())
            GTEST_SKIP() << "no mount and network namespaces here (unshare -mn)";
        // The server has no SECURITY extension.
        const kit::RunResult r = kit::runAgainBesideDesktopXvfb(QStringLiteral("SandboxProgram.ADisplayThatCannotBeGivenUntrustedIsLeftOut"),
                                                                QString::fromLatin1(kDisplayInner), QStringLiteral("-extension SECURITY"), 300000);
        if (r.out.contains("[  SKIPPED ]"))
            GTEST_SKIP() << r.out.toStdString();
        EXPECT_EQ(r.exitCode, 0) << r.out.toStdString() << r.err.toStdString();
        EXPECT_TRUE(r.out.contains("[  PASSED  ] 1 test")) << r.out.toStdString();
        return;
    }
    struct DisplayCase {
        const char* what;
        QString display;
        const char* reason;
    };
    const std::vector<DisplayCase> cases{
        {"a display of another machine", QStringLiteral("elsewhere.example:0"), "DISPLAY=elsewhere.example:0 is not a display of this machine"},
        {"a display whose server is not there", QStringLiteral(":4711"), "the X server of DISPLAY=:4711 has no socket here"},
        {"a server without the SECURITY extension", QStringLiteral(":0"), "xauth made no untrusted authorization: "},
    };
    for (const DisplayCase& c : cases) {
        QProcessEnvironment env = environment();
        env.insert(QStringLiteral("DISPLAY"), c.display);
        env.insert(QStringLiteral("XAUTHORITY"), qEnvironmentVariable("XAUTHORITY"));
        for (const char* name : {"DISPLAY", "XAUTHORITY"}) {
            const kit::RunResult r =
                kit::run(sandboxExec(), commandLine(profilePath("wine.sb"), {QStringLiteral("env"), QLatin1String(name)}, parameters()), env);
            EXPECT_EQ(r.exitCode, 1) << c.what << ": " << name << " inside: " << r.out.constData() << r.err.constData();
            EXPECT_TRUE(r.err.startsWith(QByteArray("sandbox-exec: no X display in the sandbox: ") + c.reason))
                << c.what << ": " << r.err.constData();
            EXPECT_EQ(r.err.count('\n'), 1) << c.what << ": " << r.err.constData();
        }
    }
}

// The display proxy's tests run this program again beside an X server of
// their own (Xvfb as a desktop's, with its usual listeners and the user's
// authorization), in a mount and network namespace whose /tmp is private.
constexpr char kProxyInner[] = "CORVELLE_SANDBOX_DISPLAY_PROXY_INNER";
// How long anything the tests wait for may take on a loaded machine.
constexpr int kDisplayWait = 120000;

// A program that keeps running while the test goes on: its output so far,
// and waiting for a line of it.
struct Running {
    QProcess process;
    QByteArray out;
    QByteArray err;

    void read()
    {
        process.waitForReadyRead(10);
        out += process.readAllStandardOutput();
        err += process.readAllStandardError();
    }
    bool waitFor(const QByteArray& text)
    {
        return kit::waitUntil(
            [&] {
                read();
                return out.contains(text) || process.state() == QProcess::NotRunning;
            },
            kDisplayWait) &&
               out.contains(text);
    }
    // Closes its standard input (the test programs end then) and waits.
    void finish()
    {
        process.closeWriteChannel();
        kit::waitUntil(
            [&] {
                read();
                return process.state() == QProcess::NotRunning;
            },
            kDisplayWait);
        read();
    }
    ~Running()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(kDisplayWait);
        }
    }
};

class SandboxDisplay : public SandboxProgram {
protected:
    static bool inner() { return qEnvironmentVariable(kProxyInner) == QLatin1String("1"); }

    // Outside: runs the test again beside its own X server.
    void againBesideAnXServer()
    {
        for (const char* tool : {"/usr/bin/Xvfb", "/usr/bin/xauth", "/usr/bin/xwininfo"}) {
            if (!QFileInfo::exists(QLatin1String(tool)))
                GTEST_SKIP() << "no " << tool;
        }
        if (!kit::privateTmpAvailable())
            GTEST_SKIP() << "no mount and network namespaces here (unshare -mn)";
        const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
        const QString name = QLatin1String(info->test_suite_name()) + QLatin1Char('.') + QLatin1String(info->name());
        const kit::RunResult r = kit::runAgainBesideDesktopXvfb(name, QString::fromLatin1(kProxyInner), QString(), 600000);
        if (r.out.contains("[  SKIPPED ]"))
            GTEST_SKIP() << r.out.toStdString();
        EXPECT_EQ(r.exitCode, 0) << r.out.toStdString() << r.err.toStdString();
        EXPECT_TRUE(r.out.contains("[  PASSED  ] 1 test")) << r.out.toStdString();
        EXPECT_TRUE(r.out.contains("xvfb ended 0")) << r.out.toStdString();
    }

    void SetUp() override
    {
        SandboxProgram::SetUp();
        if (IsSkipped() || !inner())
            return;
        xdesk = runtime + QStringLiteral("/xdesk");
        ASSERT_TRUE(QFile::copy(QStringLiteral(SANDBOX_XDESK), xdesk));
        xprobe = runtime + QStringLiteral("/xprobe");
        ASSERT_TRUE(QFile::copy(QStringLiteral(SANDBOX_XPROBE), xprobe));
        // A program of the desktop that owns the clipboard, and keeps the
        // server from resetting when the sandbox's connections come and go.
        desktop = outside({QStringLiteral("own"), QStringLiteral("DESKTOP-SECRET")});
        ASSERT_TRUE(desktop->waitFor("owner 0x")) << desktop->err.constData();
    }

    QProcessEnvironment displayEnvironment() const
    {
        QProcessEnvironment env = environment();
        env.insert(QStringLiteral("DISPLAY"), qEnvironmentVariable("DISPLAY"));
        env.insert(QStringLiteral("XAUTHORITY"), qEnvironmentVariable("XAUTHORITY"));
        return env;
    }
    // A program of the desktop (outside the sandbox), or of the session.
    std::unique_ptr<Running> start(const QString& program, const QStringList& args) const
    {
        auto r = std::make_unique<Running>();
        r->process.setProcessEnvironment(displayEnvironment());
        r->process.start(program, args);
        return r;
    }
    std::unique_ptr<Running> outside(const QStringList& args) const { return start(QStringLiteral(SANDBOX_XDESK), args); }
    std::unique_ptr<Running> insideStarted(const QString& program, const QStringList& args) const
    {
        return start(sandboxExec(), QStringList{QStringLiteral("-f"), profilePath("wine.sb")} + parameters() + QStringList{program} + args);
    }
    kit::RunResult outsideRun(const QStringList& args) const
    {
        return kit::run(QStringLiteral(SANDBOX_XDESK), args, displayEnvironment(), kDisplayWait);
    }
    kit::RunResult insideRun(const QStringList& args) const
    {
        return kit::run(sandboxExec(), QStringList{QStringLiteral("-f"), profilePath("wine.sb")} + parameters() + QStringList{xdesk} + args,
                        displayEnvironment(), kDisplayWait);
    }
    QByteArray desktopState() const { return outsideRun({QStringLiteral("state")}).out; }

    QString xdesk, xprobe;
    std::unique_ptr<Running> desktop;
};

// The clipboard of a program outside reaches the session only while a
// window of the session has the input focus (the player pastes into the
// game); the session's own selection it always reads; taking a selection
// stays allowed.
TEST_F(SandboxDisplay, SelectionsOfOtherProgramsAreReadOnlyWhileTheSessionHasTheFocus)
{
    if (!inner())
        return againBesideAnXServer();
    const auto paste = [&] { return insideRun({QStringLiteral("paste")}); };
    // A window of the session (the game's), and a window of the desktop.
    std::unique_ptr<Running> game = insideStarted(xprobe, {QStringLiteral("window"), QStringLiteral("GAME")});
    ASSERT_TRUE(game->waitFor("window 0x")) << game->err.constData();
    const QString gameWindow = QString::fromLatin1(game->out.mid(game->out.indexOf("window ") + 7).trimmed());
    std::unique_ptr<Running> other = start(QStringLiteral(SANDBOX_XPROBE), {QStringLiteral("window"), QStringLiteral("OTHER")});
    ASSERT_TRUE(other->waitFor("window 0x")) << other->err.constData();
    const QString otherWindow = QString::fromLatin1(other->out.mid(other->out.indexOf("window ") + 7).trimmed());

    struct Case {
        const char* what;
        QString focus;
        QByteArray answer;
    };
    const std::vector<Case> cases{
        {"the focus on no window", QStringLiteral("0"), "none\n"},
        {"the focus on a window of the desktop", otherWindow, "none\n"},
        {"the focus on the game's window", gameWindow, "got DESKTOP-SECRET\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(outsideRun({QStringLiteral("focus"), c.focus}).out.startsWith("focus "));
        const kit::RunResult r = paste();
        EXPECT_EQ(r.out, c.answer) << r.err.constData();
    }

    // The session takes the clipboard (copying out of the game): its own
    // text it reads without the focus, from another run of the session.
    EXPECT_EQ(outsideRun({QStringLiteral("focus"), QStringLiteral("0")}).exitCode, 0);
    std::unique_ptr<Running> mine = insideStarted(xdesk, {QStringLiteral("own"), QStringLiteral("GAME-TEXT")});
    ASSERT_TRUE(mine->waitFor("owner 0x")) << mine->err.constData();
    const kit::RunResult own = paste();
    EXPECT_EQ(own.out, "got GAME-TEXT\n") << own.err.constData();
    mine->finish();

    // The desktop's program takes it back: refused again without the focus.
    desktop->finish();
    desktop = outside({QStringLiteral("own"), QStringLiteral("DESKTOP-SECRET")});
    ASSERT_TRUE(desktop->waitFor("owner 0x"));
    EXPECT_EQ(paste().out, "none\n");
    game->finish();
    other->finish();
}

TEST_F(SandboxDisplay, AGrabOfTheServerHasNoEffect)
{
    if (!inner())
        return againBesideAnXServer();
    std::unique_ptr<Running> grab = insideStarted(xdesk, {QStringLiteral("grab")});
    ASSERT_TRUE(grab->waitFor("grabbed\n")) << grab->err.constData();
    // While the session "holds" it, the desktop's programs go on: a new
    // one connects and gets its answers.
    const kit::RunResult state = outsideRun({QStringLiteral("state")});
    EXPECT_EQ(state.exitCode, 0) << state.err.constData();
    EXPECT_TRUE(state.out.startsWith("pointer ")) << state.out.constData();
    EXPECT_EQ(kit::run(QStringLiteral("xwininfo"), {QStringLiteral("-root")}, displayEnvironment(), kDisplayWait).exitCode, 0);
    grab->finish();
    EXPECT_EQ(grab->process.exitCode(), 0) << grab->err.constData();
}

TEST_F(SandboxDisplay, NothingTheSessionMadeOutlivesItsConnections)
{
    if (!inner())
        return againBesideAnXServer();
    const kit::RunResult made = insideRun({QStringLiteral("retain"), QStringLiteral("LEFT-OVER")});
    ASSERT_TRUE(made.out.startsWith("window 0x")) << made.out.constData() << made.err.constData();
    const QString window = QString::fromLatin1(made.out.mid(7).trimmed());
    // The connection is gone, and with it the full-screen window.
    EXPECT_TRUE(kit::waitUntil(
        [&] { return kit::run(QStringLiteral("xwininfo"), {QStringLiteral("-id"), window}, displayEnvironment(), kDisplayWait).exitCode != 0; },
        kDisplayWait));
    EXPECT_FALSE(kit::run(QStringLiteral("xwininfo"), {QStringLiteral("-root"), QStringLiteral("-tree")}, displayEnvironment(), kDisplayWait)
                     .out.contains("LEFT-OVER"));
}

TEST_F(SandboxDisplay, TheSessionsConnectionsAreCapped)
{
    if (!inner())
        return againBesideAnXServer();
    // Two runs of one session: together they get 64 connections.
    std::unique_ptr<Running> first = insideStarted(xdesk, {QStringLiteral("connect"), QStringLiteral("40")});
    ASSERT_TRUE(first->waitFor("connected ")) << first->err.constData();
    EXPECT_EQ(first->out, "connected 40\n");
    std::unique_ptr<Running> second = insideStarted(xdesk, {QStringLiteral("connect"), QStringLiteral("40")});
    ASSERT_TRUE(second->waitFor("connected ")) << second->err.constData();
    EXPECT_EQ(second->out, "connected 24\n");
    // The desktop's programs still connect.
    EXPECT_TRUE(outsideRun({QStringLiteral("state")}).out.startsWith("pointer "));
    EXPECT_EQ(outsideRun({QStringLiteral("connect"), QStringLiteral("20")}).out, "connected 20\n");
    second->finish();
    first->finish();
    EXPECT_EQ(second->err, "sandbox-exec: the display refuses this session's connections past 64\n");
    EXPECT_EQ(first->err, "");
    // Once they are closed, the session has its slots back (as soon as
    // the proxies have seen them close).
    kit::RunResult again;
    EXPECT_TRUE(kit::waitUntil(
        [&] {
            again = insideRun({QStringLiteral("connect"), QStringLiteral("64")});
            return again.out == "connected 64\n";
        },
        kDisplayWait))
        << again.out.constData() << again.err.constData();
}

TEST_F(SandboxDisplay, ThePointerAndTheServersSettingsStayTheUsers)
{
    if (!inner())
        return againBesideAnXServer();
    const QByteArray before = desktopState();
    ASSERT_TRUE(before.startsWith("pointer ")) << before.constData();
    const kit::RunResult r = insideRun({QStringLiteral("settings")});
    // The session's connection goes on as if it had done it all.
    EXPECT_EQ(r.out, "done\n") << r.err.constData();
    EXPECT_EQ(desktopState(), before);
}

// Under a window manager a window of the session that asks for
// WM_TAKE_FOCUS (as Wine's do) gets the keyboard when the player clicks it:
// the server ignores the session's own SetInputFocus, so the manager gives
// the focus.
TEST_F(SandboxDisplay, UnderAWindowManagerTheSessionsWindowTakesTheFocusWhenClicked)
{
    for (const char* tool : {"/usr/bin/openbox", "/usr/bin/xdotool"}) {
        if (!QFileInfo::exists(QLatin1String(tool)))
            GTEST_SKIP() << "no " << tool;
    }
    if (!inner())
        return againBesideAnXServer();
    std::unique_ptr<Running> manager = start(QStringLiteral("/usr/bin/openbox"), {QStringLiteral("--sm-disable")});
    // The manager runs once it owns the screen's WM_S0 selection.
    ASSERT_TRUE(kit::waitUntil(
        [&] {
            return kit::run(QStringLiteral("xprop"), {QStringLiteral("-root"), QStringLiteral("_NET_SUPPORTING_WM_CHECK")}, displayEnvironment(),
                            kDisplayWait)
                .out.contains("window id");
        },
        kDisplayWait))
        << (manager->read(), manager->err.constData()) << " (openbox " << (manager->process.state() == QProcess::NotRunning ? "ended" : "runs") << ")";
    // It has taken the screen, but a window mapped while it still starts
    // may be passed over: it is ready once it shows a window of the
    // desktop's (one it passed over is made again).
    std::unique_ptr<Running> ready;
    ASSERT_TRUE(kit::waitUntil(
        [&] {
            ready = start(QStringLiteral(SANDBOX_XPROBE), {QStringLiteral("window"), QStringLiteral("DESK")});
            return kit::waitUntil(
                [&] {
                    ready->read();
                    return ready->out.contains("window 0x");
                },
                5000);
        },
        kDisplayWait));
    std::unique_ptr<Running> game = insideStarted(xdesk, {QStringLiteral("takefocus"), QStringLiteral("GAME")});
    ASSERT_TRUE(game->waitFor("window 0x"))
        << game->err.constData() << (manager->read(), manager->err.constData())
        << kit::run(QStringLiteral("xwininfo"), {QStringLiteral("-root"), QStringLiteral("-tree")}, displayEnvironment(), kDisplayWait).out.constData()
        << kit::run(QStringLiteral("xprop"), {QStringLiteral("-root")}, displayEnvironment(), kDisplayWait).out.constData();
    const QByteArray window = game->out.mid(game->out.indexOf("window ") + 7).trimmed();
    EXPECT_EQ(outsideRun({QStringLiteral("focus"), QStringLiteral("0")}).exitCode, 0);
    // The click is made again while the focus is not there: the window
    // manager may still be placing the window when the first one comes.
    QByteArray focus;
    int round = 0;
    EXPECT_TRUE(kit::waitUntil(
        [&] {
            if (round++ % 20 == 0) {
                const kit::RunResult click =
                    kit::run(QStringLiteral("/usr/bin/xdotool"),
                             {QStringLiteral("mousemove"), QStringLiteral("--window"), QString::fromLatin1(window), QStringLiteral("50"),
                              QStringLiteral("50"), QStringLiteral("click"), QStringLiteral("1")},
                             displayEnvironment(), kDisplayWait);
                EXPECT_EQ(click.exitCode, 0) << click.err.constData();
            }
            focus = outsideRun({QStringLiteral("focused")}).out.trimmed();
            return focus == window;
        },
        kDisplayWait))
        << focus.constData() << " is not " << window.constData();
    game->finish();
    ready->finish();
    manager->process.terminate();
    manager->process.waitForFinished(kDisplayWait);
}

} // namespace
