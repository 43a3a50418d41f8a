// Installation of the engine's runtime and prefix through the payload
// install scripts, followed through the one-line status file they rewrite;
// Rosetta 2 on request; the installer's end at quit; and the scrubbing of
// error texts for usage events.

#include "Engine/Engine.h"

#include "Brand.h"
#include "Clock.h"
#include "Localisation.h"
#include "Paths.h"
#include "Settings.h"
#include "Text.h"
#include "common/User.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QFile>
#include <QRegularExpression>
#include <QThread>

#include <charconv>
#include <climits>
#include <cmath>
#include <csignal>
#include <optional>
#include <unistd.h>

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(500);
constexpr int kTailLines = 6;
// The status file holds one line; anything larger is not one of ours.
constexpr qint64 kStatusCap = 64 * 1024;
constexpr auto kStopWait = std::chrono::milliseconds(3000);
constexpr auto kStopStep = std::chrono::milliseconds(100);
constexpr int kErrorLength = 100;

std::optional<QStringList> g_arguments;

// The payload's build settings are a few short lines.
constexpr qint64 kSourcesCap = 64 * 1024;

// The status line's pieces: the whole text trimmed, cut at the first bar
// only, empty pieces dropped.
QStringList statusPieces(const QString& text)
{
    const QString line = text.trimmed();
    const qsizetype bar = line.indexOf(QLatin1Char('|'));
    QStringList pieces = bar < 0 ? QStringList{line} : QStringList{line.left(bar), line.mid(bar + 1)};
    pieces.removeAll(QString());
    return pieces;
}

// A percent written in plain decimal notation (digits, at most one point,
// a leading minus sign), nothing else in the piece. A value that is not a
// finite number (too many digits for a double) is unreadable; a finite one
// outside 0 to 100 is held to that range, so progress stays a fraction
// from 0 to 1 and its whole-number form in the events stays defined.
std::optional<double> plainPercent(const QString& piece)
{
    for (const QChar c : piece) {
        const char16_t u = c.unicode();
        if (!((u >= u'0' && u <= u'9') || u == u'.' || u == u'-'))
            return std::nullopt;
    }
    const QByteArray bytes = piece.toLatin1();
    const char* begin = bytes.constData();
    const char* end = begin + bytes.size();
    double value = 0;
    const auto [ptr, ec] = std::from_chars(begin, end, value, std::chars_format::fixed);
    if (ec != std::errc() || ptr != end || !std::isfinite(value))
        return std::nullopt;
    return std::clamp(value, 0.0, 100.0);
}

// Progress as a whole percent, fraction cut off; progress is always a
// finite value from 0 to 1.
int wholePercent(double progress)
{
    return static_cast<int>(std::trunc(std::clamp(progress, 0.0, 1.0) * 100.0));
}

QString installLog()
{
    return Paths::logs() + QStringLiteral("/install.log");
}

// The user's home folder as the system reports it: HOME, else the account's.
QStringList homeFolders()
{
    QStringList homes;
    for (const QString& home : {common::user::homeFolder(), common::user::accountHomeFolder()}) {
        const QString folder = home.isEmpty() ? QString() : QDir::cleanPath(home);
        if (!folder.isEmpty() && !homes.contains(folder))
            homes << folder;
    }
    return homes;
}

// The text with the user's home folder as "~": only as a whole path
// component ("/home/al" never takes the beginning off "/home/alice"); "/" as
// a home is no folder to hide. Any other user's folder goes too.
QString hideHomes(const QString& text)
{
    QString out = text;
    for (const QString& home : homeFolders()) {
        if (home == QLatin1String("/"))
            continue;
        out.replace(QRegularExpression(QRegularExpression::escape(home) + QStringLiteral("(?![^/\\s])"),
                                       QRegularExpression::UseUnicodePropertiesOption),
                    QStringLiteral("~"));
    }
    static const QRegularExpression users(QStringLiteral("/(?:Users|home)/[^/\\s]+"),
                                          QRegularExpression::UseUnicodePropertiesOption);
    out.replace(users, QStringLiteral("~"));
    return out;
}

// The launcher log's line that says why an installation failed, after the
// phase line.
void logFailure(const QString& reason)
{
    constexpr int kReasonLength = 300;
    Shell::log(QStringLiteral("install: failed: ") + text::firstCharacters(hideHomes(reason).simplified(), kReasonLength));
}

} // namespace

QStringList Engine::arguments()
{
    return g_arguments ? *g_arguments : QCoreApplication::arguments();
}

void Engine::setArguments(const QStringList& args)
{
    g_arguments = args;
}

void Engine::install()
{
    // Two scripts at once would fight over the status file and the prefix.
    if (m_installProcess && m_installProcess->isRunning()) {
        Shell::log(QStringLiteral("install: the installer is already running"));
        return;
    }
    // Outside a bundle there is no payload folder: a script is never looked
    // for at the root of the file system.
    const bool arm64 = m_settings.engine() == WineEngine::arm64;
    const QString name = arm64 ? QStringLiteral("install-arm64.sh") : QStringLiteral("install.sh");
    const QString payload = Paths::payload();
    const QString script = payload + QLatin1Char('/') + name;
    if (payload.isEmpty() || !QFileInfo(script).isFile()) {
        setPhase(Phase::failed(L(QStringLiteral("The installer is missing from this copy of %@."), {Brand::name()})));
        logFailure(payload.isEmpty() ? QStringLiteral("no payload folder: the launcher runs outside its bundle")
                                     : script + QStringLiteral(" is missing"));
        return;
    }
    m_installStartedAt = Clock::get().now();
    Analytics::shared().track(QStringLiteral("install_started"));
    setPhase(Phase::Kind::installing);
    setProgress(0);
    setStepText(L(QStringLiteral("Preparing…")));
    setLogTail({});
    QFile::remove(Paths::status());   // a failure is ignored

    const Shell::Env env{
        {QStringLiteral("MTGO_NO_LAUNCH"), QStringLiteral("1")},
        {QStringLiteral("MTGO_NO_APP"), QStringLiteral("1")},
        {QStringLiteral("MTGO_SUPPORT"), Paths::support()},
    };
    m_installProcess = Shell::spawn(QStringLiteral("/bin/bash"), {script}, env,
                                    Paths::logs() + QStringLiteral("/install-ui.log"));
    if (!m_installProcess->started())
        Shell::log(QStringLiteral("install: ") + script + QStringLiteral(" could not be started: ") +
                   m_installProcess->errorString());
    installPoll(m_installProcess, ++m_installPoll);
}

QCoro::Task<> Engine::installPoll(Shell::Task process, quint64 poll)
{
    QPointer<Engine> self(this);
    for (;;) {
        co_await Clock::get().sleep(kPollInterval);
        // The engine went away, or a newer installation took over.
        if (!self || self->m_installPoll != poll)
            co_return;
        self->readInstallStatus();
        if (!self->m_phase.is(Phase::Kind::installing))
            co_return;
        if (process->isRunning())
            continue;
        // The script has ended: a last line written just before its exit
        // still counts.
        self->readInstallStatus();
        if (self->m_phase.is(Phase::Kind::installing)) {
            self->setPhase(Phase::failed(L(QStringLiteral("The installer quit unexpectedly. See install.log for details."))));
            logFailure(QStringLiteral("the installer ended with %1 %2 and wrote no result")
                           .arg(process->endedBySignal() ? QStringLiteral("signal") : QStringLiteral("status"))
                           .arg(process->exitStatus()));
            Analytics::shared().track(QStringLiteral("install_failed"),
                                      {{QStringLiteral("step"), QStringLiteral("quit")},
                                       {QStringLiteral("progress"), wholePercent(self->m_progress)}});
        }
        co_return;
    }
}

namespace {

// The message is shown as the script wrote it; only the pointer to the
// README that ends the preparation tool's message about a build without
// its settings is the reader's language.
const QString kReadmePointer = QStringLiteral("See \"What a default build installs\" in the README.");

QString withReadmePointerLocalised(const QString& message)
{
    if (!message.endsWith(kReadmePointer))
        return message;
    return message.left(message.size() - kReadmePointer.size()) + L(kReadmePointer);
}

} // namespace

void Engine::readInstallStatus()
{
    const std::optional<QString> text = text::readUtf8File(Paths::status(), kStatusCap);
    const QStringList pieces = text ? statusPieces(*text) : QStringList();
    if (!pieces.isEmpty()) {
        const QString& first = pieces.first();
        if (first == QLatin1String("DONE")) {
            setPhase(Phase::Kind::ready);
            setProgress(1);
            setStepText(L(QStringLiteral("Done")));
            const qint64 ms = std::max<qint64>(m_installStartedAt.msecsTo(Clock::get().now()), 0);
            Analytics::shared().track(QStringLiteral("install_finished"),
                                      {{QStringLiteral("seconds"), static_cast<int>(std::min<qint64>(ms / 1000, INT_MAX))}});
            if (arguments().contains(QStringLiteral("--auto")))
                play();
        } else if (first == QLatin1String("ERROR")) {
            const QString detail = pieces.value(1);
            setPhase(Phase::failed(pieces.size() > 1 ? withReadmePointerLocalised(detail) : L(QStringLiteral("Installation error"))));
            logFailure(pieces.size() > 1 ? detail : QStringLiteral("the installer reported an error without a message"));
            Analytics::shared().track(QStringLiteral("install_failed"),
                                      {{QStringLiteral("step"), m_stepText},
                                       {QStringLiteral("progress"), wholePercent(m_progress)},
                                       {QStringLiteral("error"), anonymousError(detail)}});
        } else if (pieces.size() == 2) {
            if (const std::optional<double> percent = plainPercent(first)) {
                setProgress(*percent / 100.0);
                setStepText(L(pieces[1]));
            }
        }
    }
    setLogTail(Shell::tail(installLog(), kTailLines));
}

void Engine::stopInstaller()
{
    // On the rosetta engine a running install.sh is left to finish.
    if (m_settings.engine() != WineEngine::arm64)
        return;
    if (!m_installProcess || !m_installProcess->isRunning())
        return;
    m_installProcess->sendSignal(SIGTERM);
    QElapsedTimer waited;
    waited.start();
    while (m_installProcess->isRunning() && waited.elapsed() < kStopWait.count())
        QThread::msleep(static_cast<unsigned long>(kStopStep.count()));
    if (m_installProcess->isRunning())
        Shell::log(QStringLiteral("install: the installer did not end within 3 seconds; it is left running"));
}

void Engine::installRosetta()
{
    setStepText(L(QStringLiteral("Installing Rosetta 2…")));
    installRosettaTask();
}

QCoro::Task<> Engine::installRosettaTask()
{
    QPointer<Engine> self(this);
    const bool ok = co_await Shell::runAdmin(QStringLiteral("/usr/sbin/softwareupdate --install-rosetta --agree-to-license"));
    if (!self)
        co_return;
    if (ok)
        self->refresh();
    else
        self->setPhase(Phase::failed(L(QStringLiteral("Rosetta 2 was not installed. Wine can't run on Apple Silicon without it."))));
}

QString Engine::anonymousError(const QString& text)
{
    QString out = hideHomes(text);
    const QString dotnet = QStringLiteral(".NET Framework 4.8.1 failed to install. ");
    if (out.startsWith(dotnet))
        out.remove(0, dotnet.size());
    const QString error = QStringLiteral("ERROR ");
    if (out.startsWith(error))
        out.remove(0, error.size());
    return text::firstCharacters(out.trimmed(), kErrorLength);
}

bool Engine::buildShipsAudioPatch()
{
    const std::optional<QByteArray> settings =
        text::readSmallFile(Paths::payload() + QStringLiteral("/sources.conf"), kSourcesCap);
    if (!settings)
        return true;
    // key=value lines, as the install script reads them; the last one of a
    // key counts.
    bool ships = false;
    for (QByteArray line : settings->split('\n')) {
        if (line.endsWith('\r'))
            line.chop(1);
        if (line.startsWith("AUDIOPATCH_SOURCE="))
            ships = line.size() > qsizetype(sizeof "AUDIOPATCH_SOURCE=" - 1);
    }
    return ships;
}
