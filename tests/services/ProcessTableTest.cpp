#include "tests/services/ServicesFixture.h"

#include "platform/ChildProcess.h"
#include "platform/ProcessTable.h"
#include "tests/kit/Kit.h"

#include <QFile>
#include <QUuid>

#include <csignal>
#include <unistd.h>

using namespace services;
using platform::ChildProcess;
using platform::ProcessTable;

namespace {

// A real process whose command line holds the given words.
std::shared_ptr<ChildProcess> startTagged(const QString& tag)
{
    platform::SpawnOptions o;
    o.program = QStringLiteral("/bin/sh");
    o.arguments = {QStringLiteral("-c"), QStringLiteral("sleep 30; : ") + tag};
    o.newSession = true;   // its sleep goes with it (see below)
    return ChildProcess::start(o);
}

} // namespace

TEST(CommandPatterns, AreExtendedRegularExpressionsOverTheWholeLine)
{
    struct Case {
        const char* pattern;
        QByteArray line;
        bool match;
    };
    const Case cases[] = {
        {R"(\\MTGO\.exe)", R"(C:\users\me\MTGO.exe)", true},
        {R"(\\MTGO\.exe)", "MTGO.exe", false},
        {R"(\\MTGO\.exe)", R"(C:\x\MTGOXexe)", false},
        {R"(dfsvc\.exe|MTGO\.exe)", R"(start C:\dfsvc.exe /arg)", true},
        {R"(^wine(server)? -k$)", "wineserver -k", true},
        {R"(^wine(server)? -k$)", "wineserver -k -f", false},
        {"[[:digit:]]{3}", "build 123", true},
        {"(unbalanced", "(unbalanced", false},   // does not compile: matches nothing
        {"", "anything", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(platform::commandLineMatches(QString::fromLatin1(c.pattern), c.line), c.match)
            << c.pattern << " ~ " << c.line.constData();
}

TEST(ProcTable, FindsRealProcessesByFullCommandLineLowestFirst)
{
    const QString id = QUuid::createUuid().toString(QUuid::Id128);
    const QString tag = QStringLiteral(R"(C:\tag-%1\MTGO.exe)").arg(id);
    auto a = startTagged(tag);
    auto b = startTagged(tag + QStringLiteral(" second"));
    ASSERT_TRUE(a->started() && b->started());
    ProcessTable& table = ProcessTable::current();

    const QString ere = QStringLiteral(R"(tag-%1\\MTGO\.exe)").arg(id);
    // Right after the spawn a child may not have reached its exec yet and
    // still shows our own command line, and the shell's own child (its
    // sleep) shows the shell's until that child's exec: wait until the two
    // shells, and only they, match, lowest first.
    const std::vector<pid_t> both{std::min(a->pid(), b->pid()), std::max(a->pid(), b->pid())};
    std::vector<pid_t> found;
    kit::waitUntil([&] { return (found = table.find(ere)) == both; }, 60000);
    ASSERT_EQ(found, both);
    EXPECT_EQ(table.first(ere), found[0]);
    EXPECT_TRUE(table.any(ere + QStringLiteral(" second")));
    // Arguments are joined by single blanks.
    EXPECT_TRUE(table.any(QStringLiteral("^/bin/sh -c sleep 30; : C:.tag-") + id));

    const auto all = table.list();
    auto it = std::find_if(all.begin(), all.end(), [&](const auto& p) { return p.pid == a->pid(); });
    ASSERT_NE(it, all.end());
    EXPECT_TRUE(it->commandLine.endsWith(tag.toUtf8()));
    EXPECT_EQ(it->executable, QStringLiteral("/usr/bin/dash"));
    EXPECT_TRUE(std::is_sorted(all.begin(), all.end(), [](const auto& x, const auto& y) { return x.pid < y.pid; }));

    EXPECT_TRUE(table.exists(a->pid()));
    EXPECT_GT(table.residentBytes(a->pid()).value_or(0), 0);
    EXPECT_TRUE(table.cpuTimeNs(a->pid()).has_value());
    EXPECT_TRUE(table.kill(a->pid(), SIGTERM));
    EXPECT_TRUE(table.kill(b->pid(), SIGKILL));
    a->waitBlocking();
    b->waitBlocking();
    ::kill(-a->pid(), SIGKILL);
    ::kill(-b->pid(), SIGKILL);
    EXPECT_FALSE(table.any(ere));
    EXPECT_FALSE(table.exists(a->pid()));
    EXPECT_EQ(table.residentBytes(a->pid()), std::nullopt);
    EXPECT_EQ(table.cpuTimeNs(a->pid()), std::nullopt);
    EXPECT_FALSE(table.kill(a->pid(), SIGTERM));
}

TEST(ProcTable, EveryQuerySeesTheCurrentCommandLine)
{
    // The same process changes its command line (exec); a pid comes and goes.
    const QString id = QUuid::createUuid().toString(QUuid::Id128);
    platform::SpawnOptions o;
    o.program = QStringLiteral("/bin/sh");
    const QString go = root() + QStringLiteral("/go-") + id;
    o.arguments = {QStringLiteral("-c"),
                   QStringLiteral("b=after; while [ ! -e '%2' ]; do sleep 0.02; done; exec /bin/sh -c 'sleep 30' \"$b-%1\" # before-%1")
                       .arg(id, go)};
    o.newSession = true;
    auto child = ChildProcess::start(o);
    ProcessTable& table = ProcessTable::current();
    // The child may not have reached its exec yet right after the spawn.
    ASSERT_TRUE(waitFor([&] { return table.any(QStringLiteral("before-") + id); }, 60000));
    EXPECT_EQ(table.first(QStringLiteral("before-") + id), child->pid());
    EXPECT_FALSE(table.any(QStringLiteral("after-") + id));
    QFile(go).open(QIODevice::WriteOnly);
    ASSERT_TRUE(waitFor([&] { return table.any(QStringLiteral("after-") + id); }, 60000));
    EXPECT_EQ(table.first(QStringLiteral("after-") + id), child->pid());
    EXPECT_FALSE(table.any(QStringLiteral("before-") + id));
    ::kill(-child->pid(), SIGKILL);
    child->waitBlocking();
    // A forked shell of the group, killed too, is torn down by the kernel a
    // moment later on a busy machine: wait for it to go.
    EXPECT_TRUE(waitFor([&] { return !table.any(QStringLiteral("after-") + id); }, 60000));
    EXPECT_FALSE(table.exists(child->pid()));
}

TEST(ProcTable, NeverMatchesItselfAndSurvivesBadInput)
{
    ProcessTable& table = ProcessTable::current();
    // Our own command line matches its own name, but we are never listed.
    const QString self = QStringLiteral("services_tests");
    for (pid_t p : table.find(self))
        EXPECT_NE(p, ::getpid());
    EXPECT_FALSE(table.kill(::getpid(), SIGTERM));
    EXPECT_TRUE(table.find(QStringLiteral("((")).empty());
    EXPECT_EQ(table.residentBytes(-1), std::nullopt);
    EXPECT_FALSE(table.exists(0));
    // Our own figures can be read.
    EXPECT_GT(table.residentBytes(::getpid()).value_or(0), 1024 * 1024);
    volatile double spin = 0;
    for (int i = 0; i < 20'000'000; ++i)
        spin = spin + i;
    EXPECT_GT(table.cpuTimeNs(::getpid()).value_or(0), 0u);
}

namespace {
// One process (no child of its own) whose command line is the tag and "30".
std::shared_ptr<ChildProcess> startSingle(const QString& tag)
{
    platform::SpawnOptions o;
    o.program = QStringLiteral("/bin/bash");
    o.arguments = {QStringLiteral("-c"), QStringLiteral("exec -a \"$0\" /bin/sleep 30"), tag};
    return ChildProcess::start(o);
}
} // namespace

TEST(ProcTable, QueriesInASharedWalkReadTheTableOnceUntilASignal)
{
    const QString id = QUuid::createUuid().toString(QUuid::Id128);
    const QString ere = QStringLiteral(R"(tag-%1\\MTGO\.exe)").arg(id);
    ProcessTable& table = ProcessTable::current();
    auto a = startSingle(QStringLiteral(R"(C:\tag-%1\MTGO.exe)").arg(id));
    ASSERT_TRUE(a->started());
    ASSERT_TRUE(kit::waitUntil([&] { return table.find(ere + QStringLiteral(" 30$")) == std::vector<pid_t>{a->pid()}; }, 60000));

    std::shared_ptr<ChildProcess> b;
    {
        const platform::SharedWalk walk;
        EXPECT_EQ(table.find(ere), std::vector<pid_t>{a->pid()});
        // A process that came after the first query is not seen by the
        // queries of the same walk...
        b = startSingle(QStringLiteral(R"(C:\tag-%1\MTGO.exe)").arg(id));
        ASSERT_TRUE(b->started());
        // Seen by reading its file, not the table: it has reached its exec.
        ASSERT_TRUE(kit::waitUntil([&] { return kit::readFile(QStringLiteral("/proc/%1/cmdline").arg(b->pid())).endsWith(QByteArray("\0" "30\0", 4)); },
                                   60000));
        EXPECT_EQ(table.find(ere), std::vector<pid_t>{a->pid()});
        EXPECT_EQ(table.list().size(), table.list().size());
        // ...until a signal through the table: then the table is read anew.
        EXPECT_TRUE(table.kill(a->pid(), 0));
        EXPECT_EQ(table.find(ere).size(), 2u);
    }
    EXPECT_EQ(table.find(ere).size(), 2u);
    for (const auto& c : {a, b}) {
        c->sendSignal(SIGKILL);
        c->waitBlocking();
    }
}

TEST(ProcTable, TellsAProcesssUserAndWhatItsEnvironmentSetsOfOneVariable)
{
    const QString id = QUuid::createUuid().toString(QUuid::Id128);
    platform::SpawnOptions o;
    o.program = QStringLiteral("/bin/sh");
    o.arguments = {QStringLiteral("-c"), QStringLiteral("sleep 30; : env-") + id};
    o.newSession = true;
    o.environment = platform::Environment{{QStringLiteral("WINEPREFIX"), QStringLiteral("/some/prefix")},
                                          {QStringLiteral("NOTWINEPREFIX"), QStringLiteral("x")},
                                          {QStringLiteral("EMPTY"), QString()}};
    auto child = ChildProcess::start(o);
    ASSERT_TRUE(child->started());
    ProcessTable& table = ProcessTable::current();
    ASSERT_TRUE(waitFor([&] { return table.any(QStringLiteral("env-") + id); }, 60000));
    const pid_t pid = child->pid();

    EXPECT_EQ(table.user(pid), ::geteuid());
    const platform::EnvironmentValue prefix = table.environmentValue(pid, "WINEPREFIX");
    EXPECT_TRUE(prefix.readable);
    EXPECT_EQ(prefix.value, QByteArray("/some/prefix"));
    const platform::EnvironmentValue empty = table.environmentValue(pid, "EMPTY");
    EXPECT_TRUE(empty.readable);
    EXPECT_EQ(empty.value, QByteArray(""));
    // A name that only ends another one, or begins it, is not set.
    for (const QByteArray& name : {QByteArray("PREFIX"), QByteArray("WINE"), QByteArray("HOME")}) {
        const platform::EnvironmentValue v = table.environmentValue(pid, name);
        EXPECT_TRUE(v.readable) << name.constData();
        EXPECT_EQ(v.value, std::nullopt) << name.constData();
    }

    ::kill(-pid, SIGKILL);
    child->waitBlocking();
    EXPECT_EQ(table.user(pid), std::nullopt);
    EXPECT_FALSE(table.environmentValue(pid, "WINEPREFIX").readable);
    EXPECT_FALSE(table.environmentValue(0, "WINEPREFIX").readable);
}
