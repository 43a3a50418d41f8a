// The installation: the status file's reading rules as one table, the usage
// events, the scrubbing of error texts, the install poll with a test script
// (its environment, the final read, a script without a verdict, a stale
// status file), "--auto" playing after success, one installer at a time, and
// Rosetta through the administrator runner.

#include "tests/install/InstallFixture.h"

#include "App/AppDelegate.h"
#include "tests/kit/Coro.h"
#include "Engine/Engine.h"
#include "tests/kit/Kit.h"
#include "Localisation.h"
#include "Paths.h"
#include "tests/payload/PayloadKit.h"

#include <QDir>
#include <QFile>

using namespace apptest;
using namespace installtest;

namespace {

QString statusFile()
{
    return support() + QStringLiteral("/status");
}

QString installLog()
{
    return support() + QStringLiteral("/logs/install.log");
}

// A script that writes status lines itself; "go" in the support folder's
// parent lets it go on where it waits.
const QByteArray kStatusHelpers = R"SH(
status() { printf '%s\n' "$1" >"$MTGO_SUPPORT/.st" && mv "$MTGO_SUPPORT/.st" "$MTGO_SUPPORT/status"; }
wait_for_go() { while [ ! -e "$MTGO_SUPPORT/../go" ]; do sleep 0.02; done; }
)SH";

// Scripts in these tests pause until a marker file appears in root(), which they reach as the
// parent of the support folder. SetUp() removes both markers, as one left by an earlier test would
// let a script run straight through its wait. With the engine set to rosetta, the script to
// provide is install.sh.
class Installation : public InstallTest {
protected:
    void SetUp() override
    {
        InstallTest::SetUp();
        QFile::remove(root() + QStringLiteral("/go"));
        QFile::remove(root() + QStringLiteral("/start"));
        useEngine(WineEngine::rosetta);
    }
    // The file is empty because the scripts only test that it exists. It stays until the next
    // SetUp(), so a second script in the same test does not wait.
    void go() const { kit::writeFile(root() + QStringLiteral("/go"), {}); }
};

} // namespace

TEST_F(Installation, StatusFileReadingRules)
{
    // Eight lines go in and six are expected back: "one" and "two" fall off the front, and the
    // colour codes around "three" are stripped.
    kit::writeFile(installLog(), "one\ntwo\n\x1b[1;36mthree\x1b[0m\nfour\nfive\nsix\nseven\neight\n");
    const QStringList tail{QStringLiteral("three"), QStringLiteral("four"), QStringLiteral("five"),
                           QStringLiteral("six"), QStringLiteral("seven"), QStringLiteral("eight")};
    const QString before = QStringLiteral("Before");
    const QString error = QStringLiteral("Installation error");
    // A 1 followed by 400 zeros is made of plain digits but lies far beyond the largest double,
    // about 1.8e308, so a check of the characters alone would let it through.
    const QString longDigits = QStringLiteral("1") + QString(400, QLatin1Char('0'));
    enum Outcome { unchanged, progress, done, failed };
    // Progress is a fraction here while the file holds percent, so "42.5" becomes 0.425. Rows
    // marked unchanged leave progress and step at their defaults, as their branch compares with
    // the starting values instead.
    const struct {
        QByteArray text;
        Outcome outcome;
        double progress = 0;
        QString step{}; // the step text, or the failure message
    } cases[] = {
        {"42.5|Unpacking Wine...", progress, 0.425, QStringLiteral("Unpacking Wine...")},
        {"42|Step|with a bar", progress, 0.42, QStringLiteral("Step|with a bar")},
        {"\n\n  42|Spaced step \t\n\n", progress, 0.42, QStringLiteral("Spaced step")},
        {"0|Start", progress, 0, QStringLiteral("Start")},
        {"100|End", progress, 1, QStringLiteral("End")},
        {"-5|Below", progress, 0, QStringLiteral("Below")},       // held to 0 to 100
        {"250|Above", progress, 1, QStringLiteral("Above")},
        {"42|", unchanged},                                      // one piece left
        {"|Step", unchanged},
        {"42", unchanged},
        {"42 |x", unchanged},                                    // spaces make the percent unreadable
        {"4 2|x", unchanged},
        {"+42|x", unchanged},
        {"a|b|c", unchanged},
        {"1e309|x", unchanged},                                  // not plain decimal
        {"1e2|x", unchanged},
        {"nan|x", unchanged},
        {"inf|x", unchanged},
        {"-nan|x", unchanged},
        {"0x10|x", unchanged},
        {longDigits.toLatin1() + "|x", unchanged},               // not a finite number
        {"\xd9\xa4\xd9\xa2|x", unchanged},                       // other digits
        {"42|Step one\n60|Step two", progress, 0.42, QStringLiteral("Step one\n60|Step two")},
        {"DONE\nERROR|x", unchanged},                            // multi-line: one unknown first piece
        {"", unchanged},
        {" \n\t\n", unchanged},
        {"\xff" "42|x", unchanged},                              // not UTF-8
        {"done", unchanged},
        {"Done|x", unchanged},
        {"error|x", unchanged},
        {"DONE", done, 1, QStringLiteral("Done")},
        {"DONE|anything", done, 1, QStringLiteral("Done")},
        {"  DONE  \n", done, 1, QStringLiteral("Done")},
        {"ERROR", failed, 0.1, error},
        {"ERROR|", failed, 0.1, error},
        {"ERROR|Disk full", failed, 0.1, QStringLiteral("Disk full")},
        {"ERROR|Disk full|really", failed, 0.1, QStringLiteral("Disk full|really")},
        {"ERROR|  <b>markup</b>", failed, 0.1, QStringLiteral("  <b>markup</b>")},
    };
    Engine& engine = Engine::shared();
    // Each row starts from the same state, since a DONE or ERROR row leaves the installing phase
    // behind. The start values 0.1 and "Before" are results of no progress row, so a value that
    // was left alone can be told from one that was set.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        engine.setPhase(Phase::Kind::installing);
        engine.setProgress(0.1);
        engine.setStepText(before);
        engine.setLogTail({});
        kit::writeFile(statusFile(), c.text);
        engine.readInstallStatus();
        // The tail was emptied above and must be filled again for every row, also where the status
        // text is rejected: reading the log does not depend on the verdict.
        EXPECT_EQ(engine.logTail(), tail);
        switch (c.outcome) {
        case unchanged:
            EXPECT_TRUE(engine.phase().is(Phase::Kind::installing));
            EXPECT_DOUBLE_EQ(engine.progress(), 0.1);
            EXPECT_EQ(engine.stepText(), before);
            break;
        case progress:
            EXPECT_TRUE(engine.phase().is(Phase::Kind::installing));
            EXPECT_DOUBLE_EQ(engine.progress(), c.progress);
            EXPECT_EQ(engine.stepText(), c.step);
            break;
        case done:
            EXPECT_TRUE(engine.phase().is(Phase::Kind::ready));
            EXPECT_DOUBLE_EQ(engine.progress(), 1);
            EXPECT_EQ(engine.stepText(), c.step);
            break;
        // A failure puts its text in the phase and leaves progress and step as they were. The
        // install_failed event relies on this to report where the installation stood.
        case failed:
            EXPECT_EQ(engine.phase(), Phase::failed(c.step));
            EXPECT_DOUBLE_EQ(engine.progress(), 0.1);
            EXPECT_EQ(engine.stepText(), before);
            break;
        }
    }

    // No status file, or one that is not a plain file: only the tail moves.
    engine.setPhase(Phase::Kind::installing);
    engine.setLogTail({});
    for (const bool link : {false, true}) {
        QFile::remove(statusFile());
        if (link) {
            // The link's target says DONE, so following the link would end in the ready phase.
            // Staying in installing shows that the target was not taken as a status.
            kit::writeFile(root() + QStringLiteral("/elsewhere"), "DONE");
            ASSERT_TRUE(QFile::link(root() + QStringLiteral("/elsewhere"), statusFile()));
        }
        engine.readInstallStatus();
        EXPECT_TRUE(engine.phase().is(Phase::Kind::installing));
        EXPECT_EQ(engine.logTail(), tail);
    }
}

// The script writes its steps in English, and the text is translated as the status is read. So the
// test needs the built German table inside the test bundle before it loads the language.
TEST_F(Installation, StepTextsAreLocalised)
{
    QDir().mkpath(root() + QStringLiteral("/Test.app/Contents/Resources/de.lproj"));
    // QFile::copy() fails if the target exists, for example from an earlier run, and the assertion
    // around it would then stop the test.
    QFile::remove(root() + QStringLiteral("/Test.app/Contents/Resources/de.lproj/Localizable.strings"));
    ASSERT_TRUE(QFile::copy(kit::bundleDir() + QStringLiteral("/Contents/Resources/de.lproj/Localizable.strings"),
                            root() + QStringLiteral("/Test.app/Contents/Resources/de.lproj/Localizable.strings")));
    Localisation::load(QStringLiteral("de"));
    Engine& engine = Engine::shared();
    engine.setPhase(Phase::Kind::installing);
    kit::writeFile(statusFile(), "50|Installing .NET Framework 4.8.1...");
    engine.readInstallStatus();
    EXPECT_EQ(engine.stepText(), QStringLiteral(".NET Framework 4.8.1 wird installiert …"));
    kit::writeFile(statusFile(), "ERROR");
    engine.readInstallStatus();
    EXPECT_EQ(engine.phase(), Phase::failed(QStringLiteral("Fehler bei der Installation")));
    // The script's message stays as it was written; the pointer to the
    // README that ends the message of a build without its settings is
    // the reader's language.
    engine.setPhase(Phase::Kind::installing);
    kit::writeFile(statusFile(), "ERROR|.NET Framework 4.8.1 failed to install. This build cannot verify mscoree.dll: the build "
                                 "setting PREFIXPREP_X64_MSCOREE_SHA256 is empty. See \"What a default build installs\" in the README.");
    engine.readInstallStatus();
    EXPECT_EQ(engine.phase(), Phase::failed(QStringLiteral(".NET Framework 4.8.1 failed to install. This build cannot verify mscoree.dll: "
                                                           "the build setting PREFIXPREP_X64_MSCOREE_SHA256 is empty. "
                                                           "Siehe „What a default build installs“ in der README-Datei.")));
    // The language is shared by the whole process, so it goes back to English for the tests after
    // this one, which compare English texts. The checks above are EXPECTs and do not return early,
    // so this line is reached once German is loaded.
    Localisation::load(QStringLiteral("en"));
}

TEST_F(Installation, EventsOfSuccessAndFailure)
{
    useService();
    Engine& engine = Engine::shared();
    // install() is not called in this test, so the time moved on here is the whole duration that
    // the success event sees. Its 42.7 seconds are reported as 42: cut, not rounded.
    clock.advance(std::chrono::milliseconds(42'700));

    // A failure reports the last step shown, the whole percent and the
    // scrubbed message; a percent that is no number changed nothing.
    engine.setPhase(Phase::Kind::installing);
    kit::writeFile(statusFile(), "37.9|Unpacking Wine...");
    engine.readInstallStatus();
    // The line is rejected as a whole, so "Other step" must not replace "Unpacking Wine..."
    // either. The failure below still reports that earlier step, with 37.9 percent cut to 37.
    kit::writeFile(statusFile(), "1e309|Other step");
    engine.readInstallStatus();
    // The first ERROR is the verdict, the second belongs to the message. The message then appears
    // in three forms: the phase keeps it as written, the launcher log turns /Users/bob into ~, and
    // the event also drops the leading "ERROR ".
    kit::writeFile(statusFile(), "ERROR|ERROR Cannot write /Users/bob/Library/x");
    engine.readInstallStatus();
    EXPECT_EQ(engine.phase(), Phase::failed(QStringLiteral("ERROR Cannot write /Users/bob/Library/x")));
    // The launcher log has the reason after the phase line, the home folder hidden.
    QStringList log = logMessages();
    // lastIndexOf() finds the newest failure, and the reason has to be the very next line. value()
    // gives an empty string past the end of the list, so a missing reason fails the comparison
    // instead of crashing.
    EXPECT_EQ(log.value(log.lastIndexOf(QStringLiteral("phase → failed")) + 1),
              QStringLiteral("install: failed: ERROR Cannot write ~/Library/x"));

    // A bare error: the empty text, scrubbed.
    engine.setPhase(Phase::Kind::installing);
    // A bare error does not touch the progress, so the value set here is what the second event
    // reports, as 100.
    engine.setProgress(1.0);
    kit::writeFile(statusFile(), "ERROR|");
    engine.readInstallStatus();
    log = logMessages();
    EXPECT_EQ(log.value(log.lastIndexOf(QStringLiteral("phase → failed")) + 1),
              QStringLiteral("install: failed: the installer reported an error without a message"));

    engine.setPhase(Phase::Kind::installing);
    kit::writeFile(statusFile(), "DONE|x");
    engine.readInstallStatus();

    const QList<QJsonObject> failures = events(QStringLiteral("install_failed"));
    // Three of the status texts above queue no failure: the step, the unreadable percent and the
    // DONE. The size is asserted because the lines below index into the list.
    ASSERT_EQ(failures.size(), 2);
    const QJsonObject first = failures[0].value(QStringLiteral("props")).toObject();
    EXPECT_EQ(first.value(QStringLiteral("step")).toString(), QStringLiteral("Unpacking Wine..."));
    EXPECT_EQ(first.value(QStringLiteral("progress")).toDouble(-1), 37);
    EXPECT_EQ(first.value(QStringLiteral("error")).toString(), QStringLiteral("Cannot write ~/Library/x"));
    const QJsonObject second = failures[1].value(QStringLiteral("props")).toObject();
    EXPECT_EQ(second.value(QStringLiteral("progress")).toDouble(-1), 100);
    EXPECT_EQ(second.value(QStringLiteral("error")).toString(QStringLiteral("missing")), QString());

    const QList<QJsonObject> finished = events(QStringLiteral("install_finished"));
    ASSERT_EQ(finished.size(), 1);
    EXPECT_EQ(finished[0].value(QStringLiteral("props")).toObject().value(QStringLiteral("seconds")).toDouble(-1), 42);
}

// Checks the text rules directly on Engine::anonymousError(), without a script or a status file.
// It takes a message and returns the form that may go into a usage event.
TEST_F(Installation, AnonymousErrorTexts)
{
    // Cleaning the path drops a trailing slash. Without that, home + "2/x" would name something
    // inside the home folder rather than a neighbour whose name begins alike.
    const QString home = QDir::cleanPath(qEnvironmentVariable("HOME"));
    const QString dotnet = QStringLiteral(".NET Framework 4.8.1 failed to install. ");
    // 150 letters e, each followed by a combining accent, make 300 code units but 150 visible
    // characters. Cutting at 100 characters keeps 200 units; cutting at 100 units would keep only
    // 50 letters.
    const QString accents = QString(150, QChar(0x65)).replace(QLatin1String("e"), QStringLiteral("e\u0301"));
    // Only one "ERROR " is dropped, so "ERROR ERROR twice" keeps its second. The framework
    // sentence goes too when it stands before the "ERROR ", and stays when it stands after it.
    const struct {
        QString in;
        QString out;
    } cases[] = {
        {QStringLiteral("ERROR ") + dotnet + QStringLiteral("boom"), dotnet + QStringLiteral("boom")},
        {dotnet + QStringLiteral("ERROR Could not read /Users/bob/cache/x"), QStringLiteral("Could not read ~/cache/x")},
        {QStringLiteral("ERROR ERROR twice"), QStringLiteral("ERROR twice")},
        {QStringLiteral("Cannot write /home/carol/.local/share/Velmora/prefix"),
         QStringLiteral("Cannot write ~/.local/share/Velmora/prefix")},
        {QStringLiteral("/Users/dan and /home/eve"), QStringLiteral("~ and ~")},
        {home + QStringLiteral("/Library/x is full"), QStringLiteral("~/Library/x is full")},
        {QStringLiteral("in ") + home, QStringLiteral("in ~")},
        {home + QStringLiteral("2/x"), home + QStringLiteral("2/x")},   // another folder that begins alike
        {QStringLiteral("  \n spaced out \t\n"), QStringLiteral("spaced out")},
        {QString(150, QLatin1Char('a')), QString(100, QLatin1Char('a'))},
        {accents, accents.left(200)},   // 100 characters of two code units each
        {QString(), QString()},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Engine::anonymousError(c.in), c.out) << c.in.toStdString();

    // A home folder of "/" hides nothing and breaks nothing.
    const QByteArray saved = qgetenv("HOME");
    // Every absolute path begins with "/", so replacing this home folder as a plain prefix would
    // turn "/tmp/x" into "~tmp/x". The saved value is put back because the environment belongs to
    // the whole process.
    qputenv("HOME", "/");
    EXPECT_EQ(Engine::anonymousError(QStringLiteral("/tmp/x failed")), QStringLiteral("/tmp/x failed"));
    qputenv("HOME", saved);
}

TEST_F(Installation, TheScriptsEnvironmentAndTheFinalReadAfterItsExit)
{
    // The script records its surroundings first, then stops twice: at "start" before its first
    // status and at "go" before its verdict. ${NAME-unset} prints "unset" only for a variable that
    // does not exist, so an empty one looks different. It appends to logs/install.log without
    // making the folder, which must therefore exist before the script starts. status() writes a
    // side file and renames it, so a poll cannot catch half a line.
    writeScript(QStringLiteral("install.sh"), kStatusHelpers + R"SH(
{
    echo "MTGO_NO_LAUNCH=${MTGO_NO_LAUNCH-unset}"
    echo "MTGO_NO_APP=${MTGO_NO_APP-unset}"
    echo "MTGO_SUPPORT=${MTGO_SUPPORT-unset}"
    echo "stdin=$(readlink /proc/self/fd/0)"
    echo "args=$#"
} >"$MTGO_SUPPORT/../script.env"
echo "to the ui log"
echo "detail $RANDOM" >>"$MTGO_SUPPORT/logs/install.log"
while [ ! -e "$MTGO_SUPPORT/../start" ]; do sleep 0.02; done
status "12|Checking Wine..."
wait_for_go
status "DONE"
)SH");
    // A stale verdict from an earlier run never counts.
    kit::writeFile(statusFile(), "DONE\n");
    Engine& engine = Engine::shared();
    // install() returns while the script is still running. The phase, the step text and the
    // removal of the old status file are done by then, so the checks below look at once without
    // drive(). If the old file stayed, the first poll would read its DONE.
    engine.install();
    EXPECT_TRUE(engine.phase().is(Phase::Kind::installing));
    EXPECT_EQ(engine.stepText(), QStringLiteral("Preparing…"));
    EXPECT_DOUBLE_EQ(engine.progress(), 0);
    // The script writes nothing before "start".
    EXPECT_FALSE(QFile::exists(statusFile()));
    // Until now the script was held, so the missing status file above could only mean that
    // install() had removed it.
    kit::writeFile(root() + QStringLiteral("/start"), {});

    ASSERT_TRUE(drive([&] { return engine.stepText() == QStringLiteral("Checking Wine..."); }));
    EXPECT_DOUBLE_EQ(engine.progress(), 0.12);
    // Only the "detail" line is in install.log. The script's own output goes to another file and
    // must not show up in the tail.
    EXPECT_EQ(engine.logTail().size(), 1);
    // The script writes its verdict and ends between two polls.
    go();
    // By the time the engine notices the exit, DONE may be in the file without any poll having
    // read it. The status has to be read once more after the exit; otherwise this run would count
    // as an installer that quit unexpectedly.
    ASSERT_TRUE(drive([&] { return !engine.phase().is(Phase::Kind::installing); }));
    EXPECT_TRUE(engine.phase().is(Phase::Kind::ready));
    EXPECT_EQ(engine.stepText(), QStringLiteral("Done"));

    // The whole list is compared, in the order of the script's echo lines, so an extra argument or
    // a changed variable shows up as well.
    const QStringList seen = readText(root() + QStringLiteral("/script.env")).split('\n', Qt::SkipEmptyParts);
    EXPECT_EQ(seen, (QStringList{QStringLiteral("MTGO_NO_LAUNCH=1"), QStringLiteral("MTGO_NO_APP=1"),
                                 QStringLiteral("MTGO_SUPPORT=") + support(), QStringLiteral("stdin=/dev/null"),
                                 QStringLiteral("args=0")}));
    // The launcher catches the script's standard output in install-ui.log, while install.log is
    // written by the script itself. The exact text shows that the "detail" line did not end up
    // here too.
    EXPECT_EQ(readText(support() + QStringLiteral("/logs/install-ui.log")), QStringLiteral("to the ui log\n"));
    // Without "--auto" the game is not started.
    EXPECT_FALSE(logMessages().contains(QStringLiteral("phase → launching")));
}

TEST_F(Installation, AScriptThatEndsWithoutAVerdictFails)
{
    useService();
    // The last status is a progress line, so after the exit the engine finds neither DONE nor
    // ERROR and has to judge by the end of the process alone.
    writeScript(QStringLiteral("install.sh"), kStatusHelpers + R"SH(
status "37.9|Unpacking Wine..."
wait_for_go
exit 3
)SH");
    Engine& engine = Engine::shared();
    engine.install();
    // Waits until the 37.9 percent has been read as 0.379. Only then is the script let go, so the
    // installing phase can be checked while it is still held.
    ASSERT_TRUE(drive([&] { return engine.progress() > 0.3; }));
    EXPECT_TRUE(engine.phase().is(Phase::Kind::installing));
    go();
    ASSERT_TRUE(drive([&] { return !engine.phase().is(Phase::Kind::installing); }));
    EXPECT_EQ(engine.phase(), Phase::failed(QStringLiteral("The installer quit unexpectedly. See install.log for details.")));
    // The phase line comes with the reason.
    const QStringList log = logMessages();
    const qsizetype failed = log.indexOf(QStringLiteral("phase → failed"));
    // Without this check a missing phase line would give -1, and failed + 1 would quietly pick the
    // first line of the log.
    ASSERT_GE(failed, 0);
    EXPECT_EQ(log.value(failed + 1), QStringLiteral("install: failed: the installer ended with status 3 and wrote no result"));
    const QList<QJsonObject> failures = events(QStringLiteral("install_failed"));
    ASSERT_EQ(failures.size(), 1);
    const QJsonObject props = failures[0].value(QStringLiteral("props")).toObject();
    // The step is "quit" and not the "Unpacking Wine..." last shown, which tells this failure from
    // one the script reported. The percent is still the last one read, and the error property is
    // absent, not empty.
    EXPECT_EQ(props.value(QStringLiteral("step")).toString(), QStringLiteral("quit"));
    EXPECT_EQ(props.value(QStringLiteral("progress")).toDouble(-1), 37);
    EXPECT_FALSE(props.contains(QStringLiteral("error")));
    EXPECT_EQ(events(QStringLiteral("install_started")).size(), 1);
}

// No script is written here, and the fixture's SetUp() has emptied the payload folder, so
// install.sh is not there when install() looks for it.
TEST_F(Installation, AMissingScriptIsAClearFailureAndNothingRuns)
{
    useService();
    Engine& engine = Engine::shared();
    engine.setPhase(Phase::Kind::needsInstall);
    engine.install();
    // At once: nothing is started, nothing waits for a script.
    EXPECT_EQ(engine.phase(), Phase::failed(QStringLiteral("The installer is missing from this copy of Corvelle.")));
    // The file for the script's output is the trace a started script would leave. With no
    // install_started event either, the attempt does not count as an installation that began.
    EXPECT_FALSE(QFile::exists(support() + QStringLiteral("/logs/install-ui.log")));
    EXPECT_TRUE(events(QStringLiteral("install_started")).isEmpty());
    const QStringList log = logMessages();
    const qsizetype failed = log.indexOf(QStringLiteral("phase → failed"));
    ASSERT_GE(failed, 0);
    EXPECT_EQ(log.value(failed + 1), QStringLiteral("install: failed: ") + payloadDir() + QStringLiteral("/install.sh is missing"));
    // The phase goes from needsInstall straight to failed, so the check for the script has to come
    // before the change to installing.
    EXPECT_FALSE(log.contains(QStringLiteral("phase → installing")));
}

TEST_F(Installation, OneInstallerAtATimeAndARetryAfterAFailure)
{
    // "starts" gains one line per run, which makes the runs countable, while script.pid is
    // overwritten and holds the latest. Waiting for "go" keeps the first script alive during the
    // second install() call.
    writeScript(QStringLiteral("install.sh"), kStatusHelpers + R"SH(
echo started >>"$MTGO_SUPPORT/../starts"
echo $$ >"$MTGO_SUPPORT/../script.pid"
wait_for_go
status "ERROR|Not this time"
)SH");
    Engine& engine = Engine::shared();
    engine.install();
    engine.install();
    EXPECT_TRUE(logMessages().contains(QStringLiteral("install: the installer is already running")));
    go();
    ASSERT_TRUE(drive([&] { return engine.phase().is(Phase::Kind::failed); }));
    EXPECT_EQ(engine.phaseMessage(), QStringLiteral("Not this time"));
    // The retry once the first script has ended.
    const QList<qint64> pids = payloadtest::waitForPids(root() + QStringLiteral("/script.pid"), 1);
    ASSERT_EQ(pids.size(), 1);
    // The verdict is in the file a moment before the script ends. A retry in that gap could still
    // be refused as a second installer, so the test waits for the process itself and not just for
    // the failed phase.
    ASSERT_TRUE(drive([&] { return payloadtest::processEnded(pids[0]); }));
    // "go" still exists, so the second script runs through without stopping and writes the same
    // error again.
    engine.install();
    ASSERT_TRUE(drive([&] { return engine.phase().is(Phase::Kind::failed); }));
    // Three calls to install() leave two lines: the refused one started nothing and the retry did
    // run. This also covers the wait above, which a refused retry would pass at once because the
    // phase would still be failed.
    EXPECT_EQ(readText(root() + QStringLiteral("/starts")), QStringLiteral("started\nstarted\n"));
}

TEST_F(Installation, AutoOnAnEmptySupportFolderInstallsThenPlays)
{
    // The script needs no marker file: nothing has to be checked halfway, only the order of the
    // phases afterwards.
    writeScript(QStringLiteral("install.sh"), kStatusHelpers + R"SH(
status "50|Setting up Wine..."
status "DONE"
)SH");
    Settings::shared().setShowLauncher(true);
    AppDelegate delegate({QStringLiteral("Corvelle"), QStringLiteral("--auto")});
    // An empty handler, so that a request to quit from the delegate does not end the test process.
    delegate.setTerminateHandler([](int) {});
    // In place of the launcher window: drawn as soon as it is asked for.
    QObject::connect(&delegate, &AppDelegate::windowWanted, &delegate, [&delegate] { delegate.windowDrawn(); },
                     Qt::QueuedConnection);
    delegate.applicationDidFinishLaunching();
    const QString play = QStringLiteral("phase → launching");
    // Looks for the line in the log and not at the current phase, because launching may begin and
    // end between two looks.
    ASSERT_TRUE(drive([&] { return logMessages().contains(play); })) << logMessages().join('\n').toStdString();
    // The script puts no game in place, so the launch may already have
    // failed for that: the phases up to the Play are what counts here.
    const QStringList log = logMessages();
    // Comparing the first four phase lines in order shows that the game was started only after the
    // installation was ready, and that nothing came in between.
    EXPECT_EQ(log.filter(QStringLiteral("phase → ")).mid(0, 4),
              (QStringList{QStringLiteral("phase → needsInstall"), QStringLiteral("phase → installing"),
                           QStringLiteral("phase → ready"), play}));
}

TEST_F(Installation, RosettaThroughTheAdministratorRunner)
{
    tools().add(QStringLiteral("pkexec"));
    Engine& engine = Engine::shared();
    for (const int status : {0, 1}) {
        SCOPED_TRACE(status);
        tools().script(QStringLiteral("pkexec"), QStringLiteral("exit %1\n").arg(status));
        // Set by hand for both passes: the first one ends in needsInstall, and the second has to
        // begin at needsRosetta again.
        engine.setPhase(Phase::Kind::needsRosetta);
        // The recorded calls pile up over both passes, so the new count is compared with the one
        // before: exactly one more call for each installRosetta().
        const qsizetype callsBefore = tools().calls(QStringLiteral("pkexec")).size();
        engine.installRosetta();
        EXPECT_EQ(engine.stepText(), QStringLiteral("Installing Rosetta 2…"));
        EXPECT_TRUE(engine.phase().is(Phase::Kind::needsRosetta));   // unchanged until the command ends
        ASSERT_TRUE(drive([&] { return !engine.phase().is(Phase::Kind::needsRosetta); }));
        if (status == 0)
            EXPECT_TRUE(engine.phase().is(Phase::Kind::needsInstall));   // refreshed: Rosetta is there now
        else
            EXPECT_EQ(engine.phase(), Phase::failed(QStringLiteral(
                                          "Rosetta 2 was not installed. Wine can't run on Apple Silicon without it.")));
        const QList<kit::ToolCall> calls = tools().calls(QStringLiteral("pkexec"));
        ASSERT_EQ(calls.size(), callsBefore + 1);
        // mid(1) leaves out the tool's own name. The command and its options must arrive as
        // separate arguments, with softwareupdate given by its full path.
        EXPECT_EQ(calls.last().argv.mid(1),
                  (QStringList{QStringLiteral("/usr/sbin/softwareupdate"), QStringLiteral("--install-rosetta"),
                               QStringLiteral("--agree-to-license")}));
    }
}

// Runs the built payload's own script instead of one written by the test. The sources are local
// files, and just one byte of the runtime archive is wrong.
TEST_F(Installation, ACorruptedRuntimeArchiveFailsWithTheScriptsMessage)
{
    // This comes before sources.conf is written below, because the copy replaces files of the same
    // name in the payload folder.
    copyBuiltPayload();
    payloadtest::PayloadBundle fixtures;
    ASSERT_TRUE(fixtures.ok());
    const QString archive = fixtures.root() + QStringLiteral("/wine-x86_64.tar.gz");
    QByteArray bytes = fixtures.makeRuntimeArchive(archive, QStringLiteral("Wine Staging.app/Contents/Resources/wine/bin"));
    ASSERT_FALSE(bytes.isEmpty());
    const QString audio = fixtures.root() + QStringLiteral("/AudioPatch.exe");
    kit::writeFile(audio, "MZ audio");
    // Pins the digest of the archive while it is still intact. The audio file is given with its
    // true digest, so the runtime archive is the only source that can fail the check.
    kit::writeFile(payloadDir() + QStringLiteral("/sources.conf"),
                   "WINE_X86_64_SOURCE=" + archive.toUtf8() + "\nWINE_X86_64_SHA256=" +
                       payloadtest::sha256Hex(bytes).toLatin1() + "\nAUDIOPATCH_SOURCE=" + audio.toUtf8() +
                       "\nAUDIOPATCH_SHA256=" + payloadtest::sha256Hex("MZ audio").toLatin1() + "\n");
    // Exclusive or with 0x20 flips one bit, for example 0x41 to 0x61, so the byte is certain to
    // differ whatever it was. The size stays the same: in an archive of 3000 bytes only the one at
    // offset 1000 changes. Doing this before the digest was taken would make the damaged file
    // match.
    bytes[bytes.size() / 3] = static_cast<char>(bytes[bytes.size() / 3] ^ 0x20);
    kit::writeFile(archive, bytes);

    Engine& engine = Engine::shared();
    engine.install();
    ASSERT_TRUE(drive([&] { return !engine.phase().is(Phase::Kind::installing); }));
    const QString message =
        QStringLiteral("The SHA-256 digest of the x86_64 Wine runtime does not match the digest pinned in this build.");
    EXPECT_EQ(engine.phase(), Phase::failed(message));
    // The same sentence must be in the status file and in the phase, which shows that the text
    // comes from the script and was passed on unaltered. trimmed() drops the line end.
    EXPECT_EQ(readText(statusFile()).trimmed(), QStringLiteral("ERROR|") + message);
    EXPECT_FALSE(engine.isInstalled());
    // A refused archive must leave no runtime folder behind, since a later start could take a
    // partial one for an installation.
    EXPECT_FALSE(QFile::exists(support() + QStringLiteral("/wine")));
    // The tail shows the script's own account of it.
    EXPECT_TRUE(engine.logTail().join('\n').contains(QStringLiteral("failed: ") + message)) << engine.logTail().join('\n').toStdString();
}
