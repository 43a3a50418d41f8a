/*
 * Finds the command-line modes in the argument list and holds the bodies of several of them. One
 * table drives the lookup: requested() walks it to make the list of requests, and
 * reachesNormalStart() and renders() judge that list with the table's help, so a change to a row
 * can change how the process starts. Modes that take a done callback hand it a status as their
 * last step. Those that wait are coroutines and take their arguments by value, so that these
 * outlive the caller's copies.
 */
#include "App/Modes.h"

#include "Analytics.h"
#include "Brand.h"
#include "Clock.h"
#include "Engine/Engine.h"
#include "Paths.h"
#include "Protected/Sandbox.h"
#include "RemoteBeta/RemoteHelper.h"
#include "common/Files.h"
#include "platform/ScreenCapture.h"
#include "Watchers/MemoryWatch.h"
#include "Shell.h"
#include "Text.h"
#include "Updates/Updater.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>

namespace Modes {

namespace {
struct Entry {
    Mode mode;
    const char* flag;
    bool takesArgument;
    bool built;
    bool endsStartUp;
    // What the mode's argument is and how it is written, for a mode that
    // says so when it is missing rather than being skipped.
    const char* needs = nullptr;
    const char* usage = nullptr;
};
// Row order is the order of precedence, whatever order the user typed. Each Mode needs a row,
// because entry() dereferences its search result without checking for the end.
constexpr Entry kModes[] = {
    {Mode::renderSlides, "--render-slides", true, true, true},
    {Mode::renderPath, "--render-path", true, true, true},
    {Mode::renderReview, "--render-review", true, true, true},
    {Mode::notifyTest, "--notify-test", false, true, true},
    {Mode::analyticsTest, "--analytics-test", false, true, true},
    {Mode::updateNow, "--update-now", false, true, false},
    {Mode::memoryReport, "--memory-report", false, true, true},
    {Mode::screenAccessTest, "--screen-access-test", true, true, true},
    {Mode::clientUpdateCheck, "--client-update-check", false, true, true},
    {Mode::carrybackTest, "--carryback-test", true, true, true, "a folder", "<folder>"},
    {Mode::sandboxSelftest, "--sandbox-selftest", false, true, true},
};

const Entry& entry(Mode mode)
{
    return *std::find_if(std::begin(kModes), std::end(kModes), [mode](const Entry& e) { return e.mode == mode; });
}
} // namespace

// Builds at most one request per row, even for a flag given twice. For "--memory-report
// --notify-test" the result is notifyTest, then memoryReport.
std::vector<Request> requested(const QStringList& args)
{
    std::vector<Request> out;
    for (const Entry& e : kModes) {
        const QString flag = QString::fromLatin1(e.flag);
        if (!has(args, flag))
            continue;
        QString argument;
        QString missing;
        // A missing argument either drops the mode or, for a row with needs, yields a line such as
        // "--carryback-test needs a folder: --carryback-test <folder>".
        if (e.takesArgument) {
            const auto arg = argumentOf(args, flag);
            if (arg)
                argument = *arg;
            else if (e.needs)
                missing = flag + QStringLiteral(" needs ") + QLatin1String(e.needs) + QStringLiteral(": ") + flag +
                          QLatin1Char(' ') + QLatin1String(e.usage);
            else
                continue;
        }
        out.push_back({e.mode, flag, argument, missing});
    }
    return out;
}

bool built(Mode mode)
{
    return entry(mode).built;
}

bool endsStartUp(Mode mode)
{
    return entry(mode).endsStartUp;
}

// "--update-now" leaves the answer true, as its row does not end the start-up. "--carryback-test"
// without a folder makes it false, since the request exists even when it only carries the missing
// line.
bool reachesNormalStart(const QStringList& args)
{
    const auto modes = requested(args);
    return std::none_of(modes.begin(), modes.end(),
                        [](const Request& r) { return built(r.mode) && endsStartUp(r.mode); });
}

// The render rows head the table, so a render flag with its folder wins over other flags:
// "--notify-test --render-path out" still renders.
bool renders(const QStringList& args)
{
    const auto modes = requested(args);
    const auto first = std::find_if(modes.begin(), modes.end(), [](const Request& r) { return built(r.mode); });
    return first != modes.end() &&
           (first->mode == Mode::renderSlides || first->mode == Mode::renderPath || first->mode == Mode::renderReview);
}

bool has(const QStringList& args, const QString& flag)
{
    return args.contains(flag);
}

std::optional<QString> argumentOf(const QStringList& args, const QString& flag)
{
    const qsizetype i = args.indexOf(flag);
    if (i < 0 || i + 1 >= args.size())
        return std::nullopt;
    // An empty text names the working folder itself, as a relative path
    // of nothing does.
    if (args[i + 1].isEmpty())
        return QDir::currentPath();
    // With the working folder /home/u, "--render-path out" gives "/home/u/out"; the path need not
    // exist.
    return QFileInfo(args[i + 1]).absoluteFilePath();
}

void memoryReport()
{
    const auto [total, available] = MemoryWatch::memoryGB();
    text::printLine(QStringLiteral("pressure=") + MemoryWatch::text(MemoryWatch::pressure()) +
          QString::asprintf(" total=%.1fGB available=%.1fGB", total, available));
    // The padded width lines the figures up: 1.5 and 12.25 both take six characters. The name is
    // appended outside the format string, so a percent sign in it is printed as it stands.
    for (const auto& app : MemoryWatch::heavyApps(0.05, 10))
        text::printLine(QString::asprintf("%6.2f GB  ", app.gb) + app.name);
}

QCoro::Task<> analyticsTest(std::function<void(int)> done)
{
    Analytics::shared().start();
    Analytics::shared().track(QStringLiteral("diagnostic"), {{QStringLiteral("source"), QStringLiteral("cli")}});
    co_await Analytics::shared().flush();
    text::printLine(QStringLiteral("analytics flushed"));
    done(0);
}

QCoro::Task<> screenAccessTest(QString file, std::function<void(int)> done)
{
    // Taken before the request, so the line can show the state on both sides of it.
    const bool before = platform::screenCapturePreflight();
    const QString bundle = Brand::bundleIdentifier().isEmpty() ? QStringLiteral("-") : Brand::bundleIdentifier();
    const auto word = [](bool on) { return on ? QStringLiteral("true") : QStringLiteral("false"); };
    // The answer comes on a worker thread; the file is its only effect.
    RemoteHelper::askScreenAccess([file, before, bundle, word](const QString& answer) {
        const QString line = QStringLiteral("preflight=") + word(before) + QStringLiteral(" kit: ") + answer
                             + QStringLiteral(" after=") + word(platform::screenCapturePreflight())
                             + QStringLiteral(" bundle=") + bundle + QLatin1Char('\n');
        common::writeAtomically(file, line.toUtf8());   // a write error is ignored
    });
    // The callback does not wake this coroutine; the fixed wait is what gives the answer time to
    // arrive.
    co_await Clock::get().sleep(std::chrono::seconds(60));
    done(0);
}

QCoro::Task<> clientUpdateCheck(std::function<void(int)> done)
{
    const Engine::ClientUpdateCheck check = co_await Engine::checkClientUpdate(Paths::prefix());
    // pending has three states: unset means the check failed, while a set false means up to date.
    // The test must come before the dereference below.
    if (!check.pending) {
        text::printLine(QStringLiteral("check failed: ") + check.failure);
        done(1);
        co_return;
    }
    text::printLine(*check.pending ? QStringLiteral("update pending") : QStringLiteral("up to date"));
    done(0);
}

namespace {
QCoro::Task<> logUpdateStateForever()
{
    for (;;) {
        Shell::log(QStringLiteral("update state: ") + Updater::shared().state().text());
        co_await Clock::get().sleep(std::chrono::seconds(2));
    }
}
} // namespace

QCoro::Task<> updateNow(QStringList args)
{
    Updater& updater = Updater::shared();
    if (has(args, QStringLiteral("--simulate")))
        co_await updater.simulate(Updater::Simulation::optional);
    // Not awaited, as it never ends: it logs once at the start, then goes on beside the check from
    // its first sleep.
    logUpdateStateForever();
    co_await updater.check(true);
    const auto available = updater.available();
    text::printLine(QStringLiteral("update: ") + (available ? available->version : QStringLiteral("none")) +
          QStringLiteral(" (running ") + Brand::version() + QStringLiteral(") min=") +
          updater.minVersion().value_or(QStringLiteral("-")) + QStringLiteral(" mustUpdate=") +
          (updater.mustUpdate() ? QStringLiteral("true") : QStringLiteral("false")));
    if (!has(args, QStringLiteral("--check-only")) && updater.available())
        updater.install();
}

QCoro::Task<> sandboxSelftest(std::function<void(int)> done)
{
    const bool passed = co_await Sandbox::selfTest();
    done(passed ? 0 : 1);
}

} // namespace Modes
