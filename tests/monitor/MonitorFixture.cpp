/*
 * Builds the world the monitor tests run in and turns what the monitor does into text they can
 * compare. SetUp puts in the fake clock and calls fresh(), which makes a new engine and replaces
 * the monitor's neighbours with callbacks that append to effects. Phase changes go into the same
 * list, so one comparison checks both content and order. A test then calls startLaunch(), changes
 * the process table and moves the clock with passes(), and the query helpers read back the record,
 * the kills and the fake Wine calls.
 */
#include "tests/monitor/MonitorFixture.h"

#include "Settings.h"
#include "tests/kit/Coro.h"
#include "tests/kit/Kit.h"

#include <QSettings>

namespace monitortest {

const QByteArray kGame = QByteArrayLiteral(
    "C:\\users\\me\\AppData\\Local\\Apps\\2.0\\QX1\\QX2\\mtgo..tion_0000000000000000_0003.0004_0000000000000000\\MTGO.exe");
const QByteArray kService = QByteArrayLiteral("C:\\windows\\Microsoft.NET\\Framework64\\v4.0.30319\\dfsvc.exe");
const QByteArray kNativeImages = QByteArrayLiteral("C:\\windows\\Microsoft.NET\\Framework\\v4.0.30319\\mscorsvw.exe");

double storedPlaySeconds()
{
    // A key that is not stored yet reads as 0.
    QSettings stored(apptest::root() + QStringLiteral("/config/local.corvelle.tests.conf"), QSettings::IniFormat);
    return stored.value(QStringLiteral("playSeconds")).toDouble();
}

namespace {

// Gives "event game_started seconds_to_start=37"; without properties the line ends after the name,
// with no trailing space.
QString describe(const QString& name, const Props& props)
{
    QStringList parts{QStringLiteral("event ") + name};
    QStringList values;
    for (auto it = props.constBegin(); it != props.constEnd(); ++it)
        values << it.key() + QLatin1Char('=') + it.value().toString();
    if (!values.isEmpty())
        parts << values.join(QLatin1Char(','));
    return parts.join(QLatin1Char(' '));
}

} // namespace

void MonitorTest::SetUp()
{
    // The engine reads the clock when it is made.
    Clock::install(&clock);
    LaunchTest::SetUp();
    fresh();
}

void MonitorTest::TearDown()
{
    // The monitor goes with the engine, before the clock it waits on.
    Engine::resetForTests();
    // The clock is a member of the fixture, so the installed pointer must not outlive it.
    Clock::install(nullptr);
    LaunchTest::TearDown();
}

void MonitorTest::fresh()
{
    Engine::resetForTests();
    apptest::freshStart();
    table.install();
    // The table outlives each engine, so processes and kills left by an earlier case would
    // otherwise show up in the next one.
    for (const kit::FakeProcessTable::Process& p : table.processes())
        table.remove(p.pid);
    table.clearKills();
    playable();
    Settings& settings = Settings::shared();
    settings.setAutoConfirmInstall(false);
    settings.setAllowClientFileFixes(true);
    settings.setSound(true);
    settings.setDetailedLogs(false);
    effects.clear();
    events.clear();

    Engine& engine = Engine::shared();
    QObject::connect(&engine, &Engine::phaseChanged, &engine,
                     [this, &engine] { effects << QStringLiteral("phase ") + engine.phaseName(); });
    GameMonitor::Neighbours n;
    // The text is captured by value because the callback runs long after note() has returned.
    const auto note = [this](const QString& what) { return [this, what] { effects << what; }; };
    // Events are kept twice: in events with their properties for lookup, in effects as text for
    // their place among the other calls.
    n.track = [this](const QString& name, const Props& props) {
        events.append({name, props});
        effects << describe(name, props);
    };
    n.flushEvents = note(QStringLiteral("flush events"));
    n.memoryCheck = [this](bool running) { effects << QStringLiteral("memory check ") + (running ? "running" : "not running"); };
    n.memoryClear = note(QStringLiteral("memory clear"));
    n.lowPowerGameStarted = note(QStringLiteral("low power game started"));
    n.windowTraceStart = note(QStringLiteral("window trace start"));
    n.windowTraceStop = note(QStringLiteral("window trace stop"));
    n.reviewGameStarted = note(QStringLiteral("review game started"));
    n.reviewGameEnded = [this](double seconds) { effects << QStringLiteral("review game ended %1").arg(seconds); };
    n.updaterGameEnded = note(QStringLiteral("updater game ended"));
    // Read at the time of the call, so a test may set approvedBefore after fresh().
    n.remoteApprovedBefore = [this] { return approvedBefore; };
    n.remoteStop = [this](const QString& why) { effects << QStringLiteral("remote stop ") + why; };
    n.launcherHidden = note(QStringLiteral("launcher hidden"));
    n.launcherShown = note(QStringLiteral("launcher shown"));
    n.warn = [this](const QString& text) { effects << QStringLiteral("warn ") + text; };
    n.quit = note(QStringLiteral("quit"));
    // The ClickOnce service is ended before the tools start.
    n.startHangWatch = [this] {
        // The suffix depends on the table at this moment: it is missing if a process matching
        // dfsvc.exe is still there.
        effects << QStringLiteral("hang watch") + (table.any(QString::fromLatin1(R"(\\dfsvc\.exe)")) ? QString() : QStringLiteral(" (service ended)"));
    };
    n.startWindowPlace = note(QStringLiteral("window place"));
    n.keepAwake = [this](pid_t game) { effects << QStringLiteral("keep awake %1").arg(game); };
    engine.monitor().setNeighboursForTests(n);
}

void MonitorTest::startLaunch()
{
    // Play's resets, then the state the launch leaves at the game start.
    engine().monitor().newLaunch();
    engine().setPhase(Phase::Kind::launching);
    engine().startMonitor();
    // Drops the "phase launching" entry made above; events is left as it is.
    effects.clear();
}

void MonitorTest::passes(int n)
{
    // A pass that waits for a real process, such as the fake wineserver, can still be unfinished
    // on return, so tests spin before checking its results.
    clock.advance(GameMonitor::passInterval * n);
}

void MonitorTest::pauseEnds()
{
    // Within a pass the loop's own wait is not pending: the pause is.
    ASSERT_TRUE(kit::spinUntil([&] { return clock.pending() > 0; }));
    clock.advance(GameMonitor::restartPause);
}

pid_t MonitorTest::seeGame(qint64 residentBytes)
{
    const pid_t game = table.add(kGame, QString(), residentBytes);
    passes(1);
    return game;
}

QStringList MonitorTest::effectsFrom(const QString& head) const
{
    // Matches by prefix and takes the first hit; no hit gives an empty list.
    for (qsizetype i = 0; i < effects.size(); ++i) {
        if (effects[i].startsWith(head))
            return effects.mid(i);
    }
    return {};
}

QStringList MonitorTest::eventNames() const
{
    QStringList names;
    for (const auto& [name, props] : events)
        names << name;
    return names;
}

Props MonitorTest::lastEvent(const QString& name) const
{
    // Searched from the back. A missing event gives empty properties, just like one recorded
    // without any.
    for (auto it = events.crbegin(); it != events.crend(); ++it) {
        if (it->first == name)
            return it->second;
    }
    return {};
}

int MonitorTest::killsOf(pid_t pid) const
{
    int n = 0;
    for (const kit::FakeProcessTable::Kill& k : table.kills())
        n += k.pid == pid;
    return n;
}

int MonitorTest::wineserverKills() const
{
    int n = 0;
    // The arguments must be exactly "-k"; other wineserver calls do not count.
    for (const kit::FakeWineCall& call : calls())
        n += call.program == QLatin1String("wineserver") && call.args == QStringList{QStringLiteral("-k")};
    return n;
}

} // namespace monitortest
