#pragma once
// The command-line test and diagnostic modes, and how a flag and its
// argument are found in the argument list.

#include <QString>
#include <QStringList>
#include <QCoroTask>

#include <functional>
#include <optional>
#include <vector>

namespace Modes {

// The command-line modes, in the order the start-up tries them.
enum class Mode {
    renderSlides, renderPath, renderReview, notifyTest, analyticsTest, updateNow, memoryReport,
    screenAccessTest, clientUpdateCheck, carrybackTest, sandboxSelftest
};

struct Request {
    Mode mode;
    QString flag;
    QString argument;   // empty for a mode without one
    // The argument is missing and the mode cannot go on without it: the
    // line that says what it needs, to be printed instead of running it.
    QString missing;
};

// The modes the argument list asks for, in the order they are tried, each
// with its argument. A mode whose argument is missing is left out, unless
// it says what it needs (the request then carries that line).
std::vector<Request> requested(const QStringList& args);
// Whether the mode is built (a mode that is not falls through to the next).
bool built(Mode mode);
// Whether the mode ends the start-up: no normal start, no launcher window
// unless the mode itself wants one.
bool endsStartUp(Mode mode);
// Whether the start-up reaches the normal start, which shows the launcher
// window: no built mode that ends the start-up is asked for.
bool reachesNormalStart(const QStringList& args);

// Whether the start-up runs one of the screenshot render modes: the first
// mode it runs is one of them (a render flag without its folder does not
// count).
bool renders(const QStringList& args);

// The flag is one whole item of the list.
bool has(const QStringList& args, const QString& flag);
// The item after the flag's first occurrence, as an absolute path (relative
// to the working folder; an empty item is the working folder); none when the
// flag is absent or the last item.
std::optional<QString> argumentOf(const QStringList& args, const QString& flag);

// "--memory-report": the pressure line and one line per large application.
void memoryReport();
// "--analytics-test": one event and an upload, then "analytics flushed";
// calls done(0) at the end.
QCoro::Task<> analyticsTest(std::function<void(int)> done);
// "--update-now": a forced update check, the "update: " line and, unless
// "--check-only", the installation of a release on offer. Keeps logging the
// updater's state every 2 seconds for the life of the process.
QCoro::Task<> updateNow(QStringList args);
// "--sandbox-selftest": the protected mode's self-test; calls done(0) when
// it passed, done(1) when not.
QCoro::Task<> sandboxSelftest(std::function<void(int)> done);

// "--screen-access-test <file>": the screen-recording probe; its one line
// goes into the file (replaced atomically) when the answer comes, and
// done(0) is called 60 seconds after the start, answer or not.
QCoro::Task<> screenAccessTest(QString file, std::function<void(int)> done);
// "--client-update-check": "update pending" or "up to date" and done(0);
// "check failed: <reason>" and done(1) when nothing could be compared.
QCoro::Task<> clientUpdateCheck(std::function<void(int)> done);

} // namespace Modes
