// Repair and support reports: the client reinstalled through "repair.sh",
// the logs folder shown, and the report archive built in a private folder of
// the temporary folder, for the support sender or the user's Downloads.

#include "Engine/Engine.h"

#include "Brand.h"
#include "Clock.h"
#include "Engine/SupportReport.h"
#include "Localisation.h"
#include "Paths.h"
#include "Protected/Sandbox.h"
#include "Settings.h"
#include "Text.h"
#include "Watchers/WindowTrace.h"
#include "common/Files.h"
#include "common/Threads.h"
#include "common/User.h"
#include "platform/Hardware.h"
#include "platform/SystemInfo.h"
#include "platform/Tools.h"
#include "platform/Workspace.h"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>
#include <QUrl>

#include <cerrno>
#include <cstring>

namespace {

QString errnoText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// The script's verdict: a "DONE" line, else the message of its "ERROR|"
// line, else none.
struct ScriptVerdict {
    // One output can set both fields. runRepair() looks at done first, so an error line does not
    // turn a run that also said DONE into a failure.
    bool done = false;
    QString error;
};
ScriptVerdict judgeRepair(const QString& output)
{
    ScriptVerdict verdict;
    // The whole trimmed line must be DONE, so "DONE 1" does not count. The prefix "ERROR|" is six
    // characters long, so "ERROR| disk full" gives "disk full"; of several such lines the last one
    // wins.
    for (const QString& raw : output.split(QLatin1Char('\n'))) {
        const QString line = raw.trimmed();
        if (line == QLatin1String("DONE"))
            verdict.done = true;
        else if (line.startsWith(QLatin1String("ERROR|")))
            verdict.error = line.mid(6).trimmed();
    }
    return verdict;
}

} // namespace

// The phase launching is the lock here: a second Repair is turned away because it needs ready, and
// play() refuses while it lasts. runRepair() is not awaited, so it has to lead out of launching
// itself, on failure as well as on success.
void Engine::repair()
{
    // The maintenance panel offers Repair on the ready screen only.
    if (!m_phase.is(Phase::Kind::ready)) {
        Shell::log(QStringLiteral("repair: not started in the phase ") + m_phase.logName());
        return;
    }
    Analytics::shared().track(QStringLiteral("repair"));
    setPhase(Phase::Kind::launching);
    setStepText(L(QStringLiteral("Repair: reinstalling the MTGO client…")));
    runRepair();
}

// The engine can be destroyed during any of the waits, so self is checked after each one before a
// member is touched. Every ending with the engine alive sets a new phase, either a failed one or
// the one refresh() picks.
QCoro::Task<> Engine::runRepair()
{
    QPointer<Engine> self(this);
    // The session is stopped before its copy is left, so that the saving does not run beside
    // Windows programs that still write. leaveSessionCopy() shows its own step text and then puts
    // back the repair text set by repair().
    if (Sandbox::onCopy() || Sandbox::registryKept()) {
        co_await Shell::stopWineSession();
        if (!self)
            co_return;
        Sandbox::setActive(false);
        co_await leaveSessionCopy();
        if (!self)
            co_return;
        Sandbox::trustRegistry();
        // leaveSessionCopy() returns no result, so the question is asked again: still being on the
        // copy means it did not close. The script is not run then, and the client stays as it is.
        if (Sandbox::onCopy()) {
            Shell::log(QStringLiteral("repair: the session copy could not be closed; the client was not reinstalled"));
            setStepText(QString());
            setPhase(Phase::failed(L(copyStuck)));
            co_return;
        }
    }
    // The script is handed to bash as an argument, so the file needs no execute permission.
    const QStringList args{Paths::payload() + QStringLiteral("/repair.sh")};
    const QString output = co_await Shell::run(QStringLiteral("/bin/bash"), args, Paths::scriptEnv());
    if (!self)
        co_return;
    setStepText(QString());
    const ScriptVerdict verdict = judgeRepair(output);
    // Success has to be stated by the script. Output that breaks off, or is empty, counts as a
    // failure even without an ERROR| line, and the user then gets the general message.
    if (!verdict.done) {
        const QString message =
            verdict.error.isEmpty() ? L(QStringLiteral("The repair did not finish. See the logs.")) : verdict.error;
        Shell::log(QStringLiteral("repair: failed: ")
                   + (verdict.error.isEmpty() ? QStringLiteral("the script did not say it was done") : verdict.error));
        setPhase(Phase::failed(message));
        co_return;
    }
    Shell::log(QStringLiteral("repair: the client was removed; it installs again at the next start"));
    // The phase comes from what is on disk now: ready when isInstalled() still holds, needsInstall
    // when it does not. This also ends the launching phase set by repair().
    refresh();
}

const QString Engine::logsNotice = QStringLiteral("No program could open the logs folder. The logs are in %@.");

void Engine::openLogs()
{
    const QString folder = Paths::logs();
    QPointer<Engine> self(this);
    // An empty failure text means the folder opened. The answer may come after the engine is gone,
    // so the callback holds a QPointer and its own copy of the path.
    platform::openFolder(folder, [self, folder](const QString& failure) {
        if (failure.isEmpty() || !self)
            return;
        Shell::log(QStringLiteral("logs: could not open ") + folder + QStringLiteral(": ") + failure);
        self->setNotice(L(logsNotice, {folder}));
    });
}

void Engine::createSupportReport()
{
    Analytics::shared().track(QStringLiteral("support_report"));
    saveSupportReport();
}

// While the engine lives, each path sends supportReportFinished once, with true only after the
// copy in Downloads was made. A new early return has to send it too, or whoever waits for the
// signal gets no answer.
QCoro::Task<> Engine::saveSupportReport()
{
    QPointer<Engine> self(this);
    const std::optional<QString> archive = co_await makeSupportZip();
    if (!self)
        co_return;
    if (!archive) {
        Shell::log(QStringLiteral("support report: no archive could be made"));
        Q_EMIT supportReportFinished(false);
        co_return;
    }
    const QString downloads = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    const QString destination = downloads + QLatin1Char('/') + QFileInfo(*archive).fileName();
    const QString source = *archive;
    bool saved = false;
    if (!downloads.isEmpty()) {
        // The worker captures strings only and never the engine. The temporary archive is
        // discarded whether or not the copy succeeded, so the result must be kept in ok before
        // that.
        const auto save = [source, downloads, destination] {
            QDir().mkpath(downloads);
            const bool ok = supportreport::saveCopy(source, destination);
            supportreport::discardArchive(source);
            return ok;
        };
        saved = co_await common::inThreadPool(save);
    } else {
        // Without a Downloads folder there is nowhere to save, but the archive still has to go.
        // saved stays false, and the failure is reported below.
        const auto discard = [source] {
            supportreport::discardArchive(source);
            return true;
        };
        co_await common::inThreadPool(discard);
    }
    if (!self)
        co_return;
    if (!saved) {
        Shell::log(QStringLiteral("support report: could not be saved to ") + downloads);
        Q_EMIT supportReportFinished(false);
        co_return;
    }
    setNotice(L(QStringLiteral("Support report saved to Downloads.")));
    platform::reveal(destination);
    Q_EMIT supportReportFinished(true);
}

// After the wait only the local f and static calls are used, so this coroutine may finish even
// when the engine has been destroyed meanwhile.
QCoro::Task<supportreport::SystemFacts> Engine::systemFacts()
{
    // Everything of the engine is read before the wait for df.
    supportreport::SystemFacts f;
    f.name = Brand::name();
    f.version = Brand::version();
    f.operatingSystem = platform::operatingSystemVersionString();
    f.hardware = platform::hardwareDescription().lines();
    f.engine = WineEngines::rawValue(m_settings.engine());
    f.display = DisplayModes::rawValue(m_settings.display());
    f.render = RenderModes::rawValue(m_settings.render());
    f.sound = m_settings.sound();
    f.autoConfirm = m_settings.autoConfirmInstall();
    f.autoRestart = m_settings.autoRestartOnFreeze();
    f.rememberWindow = m_settings.rememberWindow();
    f.detailedLogs = m_settings.detailedLogs();
    {
        // Opened with false, so a report does not create the tools folder. When it is missing,
        // savedWindow keeps its default. The braces close the folder before the wait for df.
        const ToolsFolder tools(false);
        if (tools)
            f.savedWindow = text::readUtf8FileAt(tools.fd(), "window-px.txt", supportreport::kWindowFileCap);
    }
    f.screens = WindowTrace::screensDescription();
    f.phase = m_phase;
    f.installed = isInstalled();
    const QStringList dfArgs{QStringLiteral("-h"), common::user::homeFolder()};
    const Shell::Finished df = co_await Shell::runToEnd(platform::toolPath(QStringLiteral("/bin/df")), dfArgs);
    if (!df.started)
        Shell::log(QStringLiteral("support report: df could not be started"));
    // df prints a heading and then the row of the volume that holds the home folder, so the last
    // line is the one with the figures.
    f.freeDisk = supportreport::lastLine(df.output);
    f.supportEntries = supportreport::entryNames(Paths::support());
    co_return f;
}

// Returns the path of the finished archive, or nullopt when there is none. On success the archive
// belongs to the caller, who has to discard it, as saveSupportReport() does after copying.
// Everything is gathered in one work folder, packed, and the folder is removed again.
QCoro::Task<std::optional<QString>> Engine::makeSupportZip(std::optional<qint64> capBytes)
{
    QPointer<Engine> self(this);
    // The local time goes into the name, so reports made in different seconds differ: one made at
    // 14:07:09 ends in "-140709".
    const QString name = Brand::fileName() + QStringLiteral("-report-")
                         + Clock::get().now().toLocalTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    const std::optional<supportreport::Workspace> w = supportreport::makeWorkspace(QDir::tempPath(), name);
    if (!w) {
        Shell::log(QStringLiteral("support report: no archive: no folder could be made in ") + QDir::tempPath() +
                   QStringLiteral(" (") + errnoText(errno) + QLatin1Char(')'));
        co_return std::nullopt;
    }
    const QString logs = Paths::logs();
    const QString logsCopy = w->folder + QStringLiteral("/logs");
    // An oversized Wine trace is cut to its end before it is copied.
    const auto copy = [logs, logsCopy, capBytes] {
        trimTraceLog();
        return supportreport::copyLogs(logs, logsCopy, capBytes);
    };
    // A failed copy does not stop the report, since the system facts alone are still of use. Both
    // outcomes are only logged.
    const supportreport::CopyOutcome copied = co_await common::inThreadPool(copy);
    if (!copied.copied)
        Shell::log(QStringLiteral("support report: the logs folder could not be copied; the report goes without it"));
    if (copied.leftOut > 0)
        Shell::log(QStringLiteral("support report: ") + QString::number(copied.leftOut) +
                   QStringLiteral(" entries of the logs left out (links, pipes, sockets, devices or unreadable files)"));
    if (!self) {
        // systemFacts() reads engine members, so the work ends here without an engine. The whole
        // parent folder is removed, with the logs already copied into it.
        const QString parent = w->parent;
        const auto remove = [parent] { return common::removePath(parent); };
        co_await common::inThreadPool(remove);
        co_return std::nullopt;
    }

    // Files are written and removed on a worker: syncing system.txt or
    // deleting a gigabyte of copied logs may take the disk a while.
    const supportreport::SystemFacts facts = co_await systemFacts();
    const QString systemFile = w->folder + QStringLiteral("/system.txt");
    const QByteArray systemText = supportreport::systemText(facts).toUtf8();
    // QSaveFile puts the file in place only on commit, so a short write leaves no partial
    // system.txt. The result is not looked at: the report is packed without the file if need be.
    const auto writeSystem = [systemFile, systemText] {
        QSaveFile file(systemFile);
        return file.open(QIODevice::WriteOnly) && file.write(systemText) == systemText.size() && file.commit();
    };
    co_await common::inThreadPool(writeSystem);

    // With -y a symbolic link is stored as a link, not as the file it points to. folderName is
    // relative and zip runs in the parent folder, so the entries start with the report's name and
    // not with the temporary path.
    const QStringList zipArgs{QStringLiteral("-r"), QStringLiteral("-y"), QStringLiteral("-q"), w->archive, w->folderName};
    const Shell::Env noExtraEnv;
    const Shell::Finished zip = co_await Shell::runToEnd(platform::toolPath(QStringLiteral("/usr/bin/zip")), zipArgs,
                                                         noExtraEnv, false, w->parent);
    const bool packed = zip.started && zip.status == 0;
    const QString folder = w->folder;
    const QString archive = w->archive;
    // The copied folder goes in either case. The archive counts only if zip ended with 0 and a
    // file is really there; otherwise what zip may have left is discarded.
    const auto tidy = [folder, archive, packed] {
        common::removePath(folder);
        const bool made = packed && QFileInfo(archive).isFile();
        if (!made)
            supportreport::discardArchive(archive);
        return made;
    };
    const bool made = co_await common::inThreadPool(tidy);
    if (!made) {
        Shell::log(QStringLiteral("support report: no archive: ") +
                   (zip.started ? QStringLiteral("zip ended with status ") + QString::number(zip.status)
                                : QStringLiteral("zip could not be started")));
        co_return std::nullopt;
    }
    co_return w->archive;
}
