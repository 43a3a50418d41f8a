/*
 * Gives the service tests a throw-away world. Before the first test, one temporary root is made
 * and the environment is pointed into it, so that settings, data and the bundle come from there
 * and not from the user's account. resetWorld() brings that world back to a known state between
 * tests, while inChildProcess() reruns a single test in a new process when the environment must
 * differ from the start. The remaining helpers wait on events, record the calls of fake tools and
 * run real daemons. The path functions depend on the root, so they are of use only while it
 * exists.
 */
#include "tests/services/ServicesFixture.h"

#include "Analytics.h"
#include "platform/ChildProcess.h"
#include "Brand.h"
#include "Clock.h"
#include "tests/kit/Kit.h"
#include "tests/kit/WineFolders.h"
#include "Localisation.h"
#include "platform/ProcessTable.h"
#include "Settings.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace services {

namespace {

// Null before the environment's SetUp and after its TearDown. root() is then empty and
// supportDir() would be plain "/support", so no path should be built at static initialisation.
QTemporaryDir* g_root = nullptr;

class World : public ::testing::Environment {
public:
    void SetUp() override
    {
        g_root = new QTemporaryDir(QDir::tempPath() + QStringLiteral("/corvelle-services-XXXXXX"));
        ASSERT_TRUE(g_root->isValid());
        const QString r = g_root->path();
        for (const char* sub : {"support", "config", "home", "data", "tmp"})
            QDir().mkpath(r + QLatin1Char('/') + QLatin1String(sub));
        // A child of inChildProcess keeps what its parent handed down.
        const QStringList keep = qEnvironmentVariable("SERVICES_CHILD_KEEP").split(QLatin1Char(','));
        // Skips the names listed in SERVICES_CHILD_KEEP. With "HOME,LANG" in it, those two stay as
        // the parent passed them and the others still move into the new root.
        auto set = [&keep](const char* name, const QString& value) {
            if (!keep.contains(QLatin1String(name)))
                ::setenv(name, value.toLocal8Bit().constData(), 1);
        };
#ifdef SERVICES_SUPPORT_LINK
        // The support folder is reached through a symbolic link.
        QDir().mkpath(r + QStringLiteral("/real-support"));
        // The loop above has just made this folder. It is empty, so rmdir succeeds, and it must go
        // because a link cannot be created over an existing name.
        QDir().rmdir(r + QStringLiteral("/support"));
        QFile::link(r + QStringLiteral("/real-support"), r + QStringLiteral("/support"));
#endif
        set("MTGO_SUPPORT", supportDir());
        set("XDG_CONFIG_HOME", r + QStringLiteral("/config"));
        set("XDG_DATA_HOME", r + QStringLiteral("/data"));
        set("HOME", r + QStringLiteral("/home"));
        set("TMPDIR", r + QStringLiteral("/tmp"));
        set("CORVELLE_BUNDLE", r + QStringLiteral("/Corvelle.app"));
        set("LANG", QStringLiteral("C.UTF-8"));
        // Values from the developer's session would change language, display or bus and make
        // results depend on the machine. Kept names are spared here as well.
        for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "DISPLAY", "WAYLAND_DISPLAY",
                                 "DBUS_SESSION_BUS_ADDRESS", "CORVELLE_HOST_ARCH", "CORVELLE_ROSETTA",
                                 "CORVELLE_TOOLS_DIR", "CORVELLE_NOTIFY_STANDIN", "CORVELLE_WINDOWS",
                                 "CORVELLE_DESKTOP_RECORD", "CORVELLE_MEMINFO", "CORVELLE_MEMORY_PRESSURE",
                                 "MTGO_WINEDEBUG", "MTGO_GC_CONCURRENT"})
            if (!keep.contains(QLatin1String(name)))
                ::unsetenv(name);
        // The bundle: our own Info.plist, the build's resources.
        QDir().mkpath(bundleDir() + QStringLiteral("/Contents"));
        // Only Resources is linked to the build. Contents is a real folder, so each test can
        // rewrite Info.plist without touching the built bundle.
        QFile::link(kit::bundleDir() + QStringLiteral("/Contents/Resources"),
                    bundleDir() + QStringLiteral("/Contents/Resources"));
        writeDefaultInfoPlist();
    }
    void TearDown() override
    {
        // Deleting the QTemporaryDir removes the whole tree, so nothing may use the paths after
        // this.
        delete g_root;
        g_root = nullptr;
        // This member is created together with the World object, already at static initialisation,
        // and is ended here explicitly instead of with the object.
        m_wineFolder.reset();
    }

private:
    // The sandbox's Wine session folder makes /tmp/.wine-<uid>.
    std::optional<kit::WineUserFolder> m_wineFolder{std::in_place};
};

// Runs during static initialisation, before the tests start. googletest takes ownership of the
// object, so it is not deleted here.
const auto* g_world = ::testing::AddGlobalTestEnvironment(new World);

QString xmlEscaped(const QString& s)
{
    return s.toHtmlEscaped();
}

} // namespace

QString root()
{
    return g_root ? g_root->path() : QString();
}

QString supportDir()
{
    return root() + QStringLiteral("/support");
}

QString configDir() { return root() + QStringLiteral("/config"); }
QString bundleDir() { return root() + QStringLiteral("/Corvelle.app"); }
QString tmpDir() { return root() + QStringLiteral("/tmp"); }

// A value that starts with "<" is written as it stands, so "<true/>" becomes a plist boolean;
// other values are escaped and wrapped in a string element. A plain text that begins with "<" can
// therefore not be passed.
void writeInfoPlist(const QMap<QString, QString>& values)
{
    QByteArray xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                     "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                     "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\">\n<dict>\n";
    for (auto it = values.constBegin(); it != values.constEnd(); ++it) {
        xml += "\t<key>" + xmlEscaped(it.key()).toUtf8() + "</key>\n";
        if (it.value().startsWith(QLatin1Char('<')))
            xml += "\t" + it.value().toUtf8() + "\n";
        else
            xml += "\t<string>" + xmlEscaped(it.value()).toUtf8() + "</string>\n";
    }
    xml += "</dict>\n</plist>\n";
    kit::writeFile(bundleDir() + QStringLiteral("/Contents/Info.plist"), xml);
    // Comes after the write, so that the next look at the brand can pick up the new file.
    Brand::resetForTests();
}

void writeDefaultInfoPlist()
{
    writeInfoPlist({{QStringLiteral("CFBundleDisplayName"), QStringLiteral("Corvelle")},
                    {QStringLiteral("CFBundleShortVersionString"), QStringLiteral("1.2.3")},
                    {QStringLiteral("CFBundleIdentifier"), QStringLiteral("com.corvelle.test")}});
}

void resetWorld()
{
    // Let queued effects of the last test run before the state goes.
    QCoreApplication::processEvents();
    Clock::install(nullptr);
    platform::ProcessTable::install(nullptr);
    Analytics::resetForTests();
    Settings::resetForTests();
    // Empty the support folder (it may be a link: its entries go, not it).
    QDir support(supportDir());
    // Hidden and System are needed to catch dot files and broken links, which a plain listing
    // leaves out.
    for (const QFileInfo& e : support.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
        // isDir() follows links, so a link to a folder counts as a folder too. Removing that
        // recursively would empty its target; the second check sends it to QFile::remove, which
        // drops the link alone.
        if (e.isDir() && !e.isSymLink())
            QDir(e.filePath()).removeRecursively();
        else
            QFile::remove(e.filePath());
    }
    QDir(configDir()).removeRecursively();
    QDir().mkpath(configDir());
    writeDefaultInfoPlist();
    Localisation::load(QStringLiteral("en"));
}

// Called from inside a test. The parent starts this same program for the current test alone, and
// the child reaches this call again and runs the body. Whatever the test does before the call
// therefore happens in both processes.
void inChildProcess(const QMap<QByteArray, QByteArray>& env, const std::function<void()>& body)
{
    if (qEnvironmentVariableIsSet("SERVICES_CHILD")) {
        body();
        return;
    }
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    QProcessEnvironment penv = QProcessEnvironment::systemEnvironment();
    penv.insert(QStringLiteral("SERVICES_CHILD"), QStringLiteral("1"));
    QStringList keep;
    for (auto it = env.constBegin(); it != env.constEnd(); ++it)
        keep.append(QString::fromLocal8Bit(it.key()));
    // Unset variables are listed too. For HOME given as "<unset>", the entry is removed below and
    // the list stops the child's SetUp from setting it again.
    penv.insert(QStringLiteral("SERVICES_CHILD_KEEP"), keep.join(QLatin1Char(',')));
    for (auto it = env.constBegin(); it != env.constEnd(); ++it) {
        if (it.value() == QByteArray("<unset>"))
            penv.remove(QString::fromLocal8Bit(it.key()));
        else
            penv.insert(QString::fromLocal8Bit(it.key()), QString::fromLocal8Bit(it.value()));
    }
    const QString filter = QString::fromLatin1(info->test_suite_name()) + QLatin1Char('.')
        + QString::fromLatin1(info->name());
    const kit::RunResult r = kit::run(QCoreApplication::applicationFilePath(),
                                      {QStringLiteral("--gtest_filter=") + filter}, penv, 60000);
    EXPECT_EQ(r.exitCode, 0) << r.out.toStdString() << r.err.toStdString();
    // The exit code is not enough: a filter that matches no test also ends with 0. This line of
    // output proves that one test ran and passed.
    EXPECT_TRUE(r.out.contains("[  PASSED  ] 1 test")) << r.out.toStdString();
}

bool waitFor(const std::function<bool()>& cond, int timeoutMs)
{
    return kit::waitForEvents(cond, timeoutMs);
}

// Each run appends its arguments, one per line, and then "--" to a file named after the tool: a
// call with "-e x" as two arguments leaves "-e", "x", "--". The output is placed between single
// quotes in the script, so it must not contain one.
QString recordingTool(const QString& dir, const QString& name, int status, const QByteArray& output)
{
    const QString path = dir + QLatin1Char('/') + name;
    QByteArray script = "#!/bin/sh\n"
                        "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$0.args\"; done\n"
                        "echo -- >> \"$0.args\"\n";
    if (!output.isEmpty())
        script += "printf '%s' '" + output + "'\n";
    script += "exit " + QByteArray::number(status) + "\n";
    kit::writeFile(path, script, true);
    return path;
}

// When the program does not exist or no pipe can be made, line stays empty and nothing runs.
// Callers test line to see whether there is a daemon.
Daemon::Daemon(const QString& program, const QStringList& args)
{
    if (!QFile::exists(program))
        return;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return;
    platform::SpawnOptions o;
    o.program = program;
    o.arguments = args;
    o.stdoutFd = fds[1];
    m_process = platform::ChildProcess::start(o);
    ::close(fds[1]);
    // The parent's write end is closed by now, so a daemon that exits early gives end of file and
    // ends the loop. Reading one byte at a time stops right at the newline; the ten seconds apply
    // to each byte, not to the whole line.
    pollfd p{fds[0], POLLIN, 0};
    while (!line.endsWith('\n') && ::poll(&p, 1, 10000) > 0) {
        char c;
        if (::read(fds[0], &c, 1) != 1)
            break;
        line.append(c);
    }
    ::close(fds[0]);
    line = line.trimmed();
}

void Daemon::signal(int sig)
{
    if (m_process && m_process->started())
        m_process->sendSignal(sig);
}

Daemon::~Daemon()
{
    if (m_process && m_process->started()) {
        // A daemon that a test has stopped with SIGSTOP would not act on SIGTERM, and the wait
        // below would hang. SIGCONT wakes it first.
        m_process->sendSignal(SIGCONT);
        m_process->sendSignal(SIGTERM);
        m_process->waitBlocking();
    }
}

// The address is taken from the daemon's line, so m_daemon must be declared before m_address:
// members are initialised in declaration order. In reverse, the variable is restored before the
// daemon ends.
PrivateSessionBus::PrivateSessionBus()
    : m_daemon(QStringLiteral("/usr/bin/dbus-daemon"),
               {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1")}),
      m_address("DBUS_SESSION_BUS_ADDRESS",
                m_daemon.line.isEmpty() ? std::nullopt : std::optional<QByteArray>(m_daemon.line))
{
}


} // namespace services
