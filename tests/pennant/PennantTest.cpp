// The dock-name library, preloaded into a small host process together with
// stand-ins for CoreFoundation and LaunchServices that record every call.

#include "tests/kit/Kit.h"

#include <QFile>
#include <QTemporaryDir>

#include <charconv>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

const std::string kGameName = "Magic: The Gathering Online";
// The longest a host waits for its end point; a safety net only.
constexpr int kLongestWait = 40;

std::string libpennant()
{
    return (kit::buildDir() + QStringLiteral("/libpennant.so")).toStdString();
}

struct HostRun {
    bool exited = false;
    int exitCode = -1;
    std::string out;
    std::string err;
    int threadsAtStart = -1;
    int threadsAtEnd = -1;
};

std::string slurp(const std::string& path)
{
    return kit::readFile(QString::fromStdString(path)).toStdString();
}

int numberAfter(const std::string& text, const std::string& label)
{
    const auto at = text.find(label + " ");
    if (at == std::string::npos)
        return -1;
    const char* begin = text.data() + at + label.size() + 1;
    int value = -1;
    const auto [ptr, ec] = std::from_chars(begin, text.data() + text.size(), value);
    return ec == std::errc() ? value : -1;
}

// Runs a program with exactly the given environment (raw bytes, so a name
// that is not UTF-8 reaches it unchanged), its outputs in files of dir.
HostRun spawnHost(const std::string& program, const std::vector<std::string>& args,
                  const std::vector<std::string>& env, const std::string& dir, int timeoutSeconds)
{
    HostRun r;
    const std::string outPath = dir + "/host.out";
    const std::string errPath = dir + "/host.err";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        ADD_FAILURE() << "cannot start " << program << ": " << strerror(rc);
        return r;
    }
    int status = 0;
    if (!kit::waitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, timeoutSeconds * 1000)) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        ADD_FAILURE() << program << " did not end in time";
    }
    r.exited = WIFEXITED(status);
    r.exitCode = r.exited ? WEXITSTATUS(status) : -1;
    r.out = slurp(outPath);
    r.err = slurp(errPath);
    r.threadsAtStart = numberAfter(r.out, "threads-start");
    r.threadsAtEnd = numberAfter(r.out, "threads-end");
    return r;
}

// One line of the stand-ins' record: "<monotonic ms> <what> [<rest>]".
struct Entry {
    long long ms = 0;
    std::string what;
    std::string rest;
};

class Record {
public:
    explicit Record(const std::string& text)
    {
        size_t pos = 0;
        while (pos < text.size()) {
            size_t end = text.find('\n', pos);
            if (end == std::string::npos)
                end = text.size();
            const std::string line = text.substr(pos, end - pos);
            pos = end + 1;
            Entry e;
            const auto [ptr, ec] = std::from_chars(line.data(), line.data() + line.size(), e.ms);
            EXPECT_EQ(ec, std::errc()) << line;
            std::string tail(ptr, line.data() + line.size());
            if (!tail.empty() && tail.front() == ' ')
                tail.erase(0, 1);
            const auto blank = tail.find(' ');
            e.what = tail.substr(0, blank);
            e.rest = blank == std::string::npos ? std::string() : tail.substr(blank + 1);
            entries.push_back(e);
        }
    }

    int count(const std::string& what) const
    {
        int n = 0;
        for (const auto& e : entries)
            n += e.what == what;
        return n;
    }
    std::vector<Entry> all(const std::string& what) const
    {
        std::vector<Entry> out;
        for (const auto& e : entries)
            if (e.what == what)
                out.push_back(e);
        return out;
    }
    // The first entry of a kind; a failure when there is none.
    Entry first(const std::string& what) const
    {
        for (const auto& e : entries)
            if (e.what == what)
                return e;
        ADD_FAILURE() << "no '" << what << "' in the record";
        return {};
    }
    std::string errors() const
    {
        std::string out;
        for (const auto& e : entries)
            if (e.what == "error")
                out += e.rest + "\n";
        return out;
    }

    std::vector<Entry> entries;
};

// A temporary folder per case, so cases run in parallel.
class Pennant : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(tmp.isValid()); }

    std::string dir() const { return tmp.path().toStdString(); }
    std::string recordPath() const { return dir() + "/record"; }
    Record record() const { return Record(slurp(recordPath())); }

    // The environment of a host with the stand-ins (preload) before the
    // library, the record file and any further variables.
    std::vector<std::string> environment(const std::string& preload, const std::vector<std::string>& more) const
    {
        std::vector<std::string> env{"LD_PRELOAD=" + (preload.empty() ? "" : preload + ":") + libpennant(),
                                     "PENNANT_FAKE_RECORD=" + recordPath()};
        env.insert(env.end(), more.begin(), more.end());
        return env;
    }

    HostRun host(int seconds, const std::string& preload, const std::vector<std::string>& env,
                 std::vector<std::string> extraArgs = {}, const std::string& program = PENNANT_HOST)
    {
        std::vector<std::string> args{std::to_string(seconds)};
        args.insert(args.end(), extraArgs.begin(), extraArgs.end());
        HostRun r = spawnHost(program, args, environment(preload, env), dir(), seconds + 30);
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.err, "") << "the library or the loader said something";
        return r;
    }

    // A host that ends once the worker is held right after its Nth record
    // line of a kind (stopAt "copy 3"): the end never cuts a pass short.
    HostRun hostUntilStop(const std::string& stopAt, const std::string& preload, std::vector<std::string> env,
                          std::vector<std::string> extraArgs = {}, const std::string& program = PENNANT_HOST)
    {
        env.push_back("PENNANT_FAKE_STOP_AT=" + stopAt);
        extraArgs.insert(extraArgs.end(), {"--until", "stopped"});
        return host(kLongestWait, preload, env, extraArgs, program);
    }

    // A host that ends once the worker has ended.
    HostRun hostUntilAlone(const std::string& preload, const std::vector<std::string>& env)
    {
        return host(kLongestWait, preload, env, {"--until", "alone"});
    }

    QTemporaryDir tmp;
};

std::string dockName(const std::string& name)
{
    return "MTGO_DOCK_NAME=" + name;
}

} // namespace

TEST_F(Pennant, ExportsNothingAndNeedsOnlyTheCLibrary)
{
    const QString lib = QString::fromStdString(libpennant());
    const auto nm = kit::run(QStringLiteral("nm"), {QStringLiteral("-D"), QStringLiteral("--defined-only"), lib});
    ASSERT_EQ(nm.exitCode, 0) << nm.err.toStdString();
    EXPECT_EQ(nm.out.trimmed().toStdString(), "") << "exported symbols";

    const auto elf = kit::run(QStringLiteral("readelf"), {QStringLiteral("-d"), lib});
    ASSERT_EQ(elf.exitCode, 0);
    QStringList needed;
    for (const QByteArray& line : elf.out.split('\n'))
        if (line.contains("(NEEDED)"))
            needed << QString::fromUtf8(line.mid(line.indexOf('[') + 1).chopped(1));
    EXPECT_EQ(needed, QStringList{QStringLiteral("libc.so.6")});

    // The build puts the same file into the bundle's resources.
    const QByteArray built = kit::readFile(lib);
    ASSERT_FALSE(built.isEmpty());
    EXPECT_EQ(kit::readFile(kit::bundleDir() + QStringLiteral("/Contents/Resources/libpennant.so")), built);
}

struct StartCase {
    const char* label;
    bool setVariable;
    const char* value;
    const char* programName; // the host is started through a link of this name
    bool expectWorker;
};

void PrintTo(const StartCase& c, std::ostream* os)
{
    *os << c.label;
}

class PennantStart : public Pennant, public ::testing::WithParamInterface<StartCase> {};

TEST_P(PennantStart, WorkerOnlyWithANameAndOutsideTheWineServer)
{
    const StartCase& c = GetParam();
    const std::string program = dir() + "/" + c.programName;
    ASSERT_EQ(symlink(PENNANT_HOST, program.c_str()), 0);
    std::vector<std::string> env;
    if (c.setVariable)
        env.push_back(dockName(c.value));
    // With a worker the host ends once the name is set; without one there is
    // nothing to wait for, so it watches for two seconds.
    const HostRun r = c.expectWorker ? hostUntilStop("set 1", PENNANT_FAKE_LS, env, {}, program)
                                     : host(2, PENNANT_FAKE_LS, env, {}, program);
    const Record rec = record();
    if (c.expectWorker) {
        EXPECT_EQ(r.threadsAtStart, 2);
        EXPECT_EQ(r.threadsAtEnd, 2);
        EXPECT_EQ(rec.count("set"), 1);
    } else {
        // No thread ever, and not one call into the stand-ins.
        EXPECT_EQ(r.threadsAtStart, 1);
        EXPECT_EQ(r.threadsAtEnd, 1);
        EXPECT_TRUE(rec.entries.empty()) << slurp(recordPath());
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, PennantStart,
                         ::testing::Values(StartCase{"NoVariable", false, "", "pennant-host", false},
                                           StartCase{"EmptyVariable", true, "", "pennant-host", false},
                                           StartCase{"WineServer", true, "Magic", "wineserver", false},
                                           StartCase{"WineServerLike", true, "Magic", "x-wineserver64", false},
                                           StartCase{"WineProgram", true, "Magic", "wine64-preloader", true}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(Pennant, NameIsSetOnceAndNotAgainWhileUnchanged)
{
    // Three whole passes: the host ends while the third one is held.
    const HostRun r = hostUntilStop("copy 3", PENNANT_FAKE_LS, {dockName(kGameName)});
    const Record rec = record();
    EXPECT_EQ(rec.errors(), "");
    // The name string is made once; it is set once; every later pass only
    // looks (the stand-in hands out a fresh object each time, so an answer
    // of "unchanged" needs a comparison by content).
    EXPECT_EQ(rec.count("string"), 1);
    ASSERT_EQ(rec.count("set"), 1);
    EXPECT_EQ(rec.first("set").rest, kGameName);
    EXPECT_EQ(rec.count("copy"), 3);
    EXPECT_EQ(rec.count("asn"), rec.count("copy"));
    EXPECT_EQ(r.threadsAtStart, 2);
    EXPECT_EQ(r.threadsAtEnd, 2);
}

TEST_F(Pennant, NothingHappensUntilTheApplicationObjectAppears)
{
    hostUntilStop("set 1", PENNANT_FAKE_LS, {dockName(kGameName), "PENNANT_FAKE_NO_APP=1"}, {"--app-after", "2200"});
    const Record rec = record();
    EXPECT_EQ(rec.errors(), "");
    const Entry app = rec.first("app");
    for (const auto& e : rec.entries) {
        if (e.what == "asn" || e.what == "copy" || e.what == "set") {
            EXPECT_GE(e.ms, app.ms) << e.what << " before the application object";
        }
    }
    ASSERT_EQ(rec.count("set"), 1);
    EXPECT_LE(rec.first("set").ms - app.ms, 1800);
}

TEST_F(Pennant, OutsideResetIsMendedWithinAboutASecond)
{
    const std::string name = "Magic \xe2\x80\x94 Online \xe2\x9c\xa6"; // non-ASCII UTF-8
    // Ends at the fourth look, a pass after the mend whichever side of the
    // reset the second pass fell on.
    hostUntilStop("copy 4", PENNANT_FAKE_LS, {dockName(name)}, {"--reset-after", "2500"});
    const Record rec = record();
    EXPECT_EQ(rec.errors(), "");
    const auto sets = rec.all("set");
    ASSERT_EQ(sets.size(), 2u) << slurp(recordPath());
    const Entry reset = rec.first("reset");
    EXPECT_LT(sets[0].ms, reset.ms);
    EXPECT_GT(sets[1].ms, reset.ms);
    EXPECT_LE(sets[1].ms - reset.ms, 1800);
    for (const auto& s : sets)
        EXPECT_EQ(s.rest, name);
    EXPECT_GE(rec.count("copy"), 3);
}

TEST_F(Pennant, WithoutCopyFunctionTheNameIsSetEveryPass)
{
    hostUntilStop("set 2", PENNANT_FAKE_LS_NOCOPY, {dockName(kGameName)});
    const Record rec = record();
    EXPECT_EQ(rec.errors(), "");
    EXPECT_EQ(rec.count("copy"), 0);
    EXPECT_EQ(rec.count("set"), 2);
    EXPECT_EQ(rec.count("set"), rec.count("asn"));
}

// Passes that go on once a second but stop short of setting the name; each
// case names the last call a pass gets to.
struct IdleCase {
    const char* label;
    const char* preload;
    const char* variable;  // one more environment entry, or none
    const char* lastStep;  // "string" (made once), "asn" or "copy"
    const char* stopAt;    // the end point (a second pass), or none: three seconds
};

void PrintTo(const IdleCase& c, std::ostream* os)
{
    *os << c.label;
}

class PennantIdle : public Pennant, public ::testing::WithParamInterface<IdleCase> {};

TEST_P(PennantIdle, PassesGoOnWithoutSettingTheName)
{
    const IdleCase& c = GetParam();
    std::vector<std::string> env{dockName(kGameName)};
    if (c.variable)
        env.push_back(c.variable);
    const HostRun r = c.stopAt ? hostUntilStop(c.stopAt, c.preload, env) : host(3, c.preload, env);
    const Record rec = record();
    EXPECT_EQ(rec.errors(), "");
    EXPECT_EQ(rec.count("string"), 1);
    const std::string last = c.lastStep;
    EXPECT_EQ(rec.count("asn") > 0, last != "string") << slurp(recordPath());
    EXPECT_EQ(rec.count("copy") > 0, last == "copy") << slurp(recordPath());
    EXPECT_EQ(rec.count("set"), 0);
    EXPECT_EQ(r.threadsAtEnd, 2) << "the worker keeps running";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PennantIdle,
    ::testing::Values(
        // CoreFoundation and the application object, but no LaunchServices.
        IdleCase{"NoLaunchServices", PENNANT_FAKE_CF, nullptr, "string", nullptr},
        IdleCase{"ZeroSerialNumber", PENNANT_FAKE_LS, "PENNANT_FAKE_ASN=0", "asn", "asn 2"},
        IdleCase{"NameAlreadyInPlace", PENNANT_FAKE_LS, "PENNANT_FAKE_INITIAL_NAME=Magic: The Gathering Online", "copy",
                 "copy 2"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(Pennant, WithoutAnyOfTheFrameworksTheLibraryLoadsAndStops)
{
    // As on a plain Linux machine: nothing to call, so the worker ends.
    // The worker may already be gone by the time the host first counts.
    const HostRun r = hostUntilAlone("", {dockName(kGameName)});
    EXPECT_GE(r.threadsAtStart, 1);
    EXPECT_LE(r.threadsAtStart, 2);
    EXPECT_EQ(r.threadsAtEnd, 1);
}

TEST_F(Pennant, LaunchServicesLoadedLaterArePickedUp)
{
    hostUntilStop("set 1", PENNANT_FAKE_CF, {dockName(kGameName)}, {"--load-after", "1500", PENNANT_FAKE_LS});
    const Record rec = record();
    EXPECT_EQ(rec.errors(), "");
    const Entry load = rec.first("load");
    ASSERT_EQ(rec.count("set"), 1) << slurp(recordPath());
    EXPECT_GT(rec.first("set").ms, load.ms);
    EXPECT_EQ(rec.first("set").rest, kGameName);
}

TEST_F(Pennant, NameThatIsNotUtf8EndsTheWorker)
{
    const HostRun r = hostUntilAlone(PENNANT_FAKE_LS, {dockName("Magic\xff\xfe Online")});
    const Record rec = record();
    EXPECT_EQ(rec.errors(), "");
    EXPECT_EQ(rec.count("string-refused"), 1);
    EXPECT_EQ(rec.count("asn"), 0);
    EXPECT_EQ(rec.count("set"), 0);
    EXPECT_EQ(r.threadsAtEnd, 1);
}

TEST_F(Pennant, WorkerNeverTakesTheHostsSignals)
{
    // The host blocks a signal on its main thread and sends it to the
    // process: it must wait there, not be handled on the library's thread.
    const HostRun r = host(3, PENNANT_FAKE_LS, {dockName(kGameName)}, {"--signal-probe"});
    EXPECT_NE(r.out.find("signal-thread main\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.threadsAtEnd, 2);
}
