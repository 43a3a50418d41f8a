// What the helper's output lines mean: this computer's pairing number, its
// approval, a device's start request, a device notice, a device problem
// report, and the kind of network path of a connection.

#include "RemoteBeta/RemoteHelper.h"

#include "Analytics.h"
#include "Engine/Engine.h"
#include "Localisation.h"
#include "Notifier.h"
#include "Settings.h"
#include "Shell.h"
#include "Text.h"
#include "Updates/SupportSender.h"
#include "common/Files.h"

#include <QFile>
#include <QLocale>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString kPairing = QStringLiteral("enter this Mac's number there: ");
const QString kStartRequest = QStringLiteral("] iPad asks to start MTGO");
const QString kDeviceNotice = QStringLiteral("] remote device: ");
const QString kReportSaved = QStringLiteral("] device problem report saved");
const QString kApproved = QStringLiteral("this Mac is approved");
const QString kPath = QStringLiteral("] webrtc: path: ");
constexpr qint64 kReportCap = 16384;
constexpr int kReportCharacters = 3000;
constexpr int kNoticeRepeatSeconds = 600;

// A device's field without the characters that could pass for something
// else on screen: controls, format characters (the bidirectional overrides
// among them) and line or paragraph separators.
QString clean(const QString& field)
{
    QString out;
    out.reserve(field.size());
    for (QChar c : field) {
        switch (c.category()) {
        case QChar::Other_Control:
        case QChar::Other_Format:
        case QChar::Separator_Line:
        case QChar::Separator_Paragraph:
            continue;
        default:
            out += c;
        }
    }
    return out.trimmed();
}

QString regionName(const QString& code)
{
    const QLocale::Territory territory = QLocale::codeToTerritory(code);
    if (territory == QLocale::AnyTerritory)
        return code;
    return QLocale::territoryToString(territory);
}

// The bytes cut short of a UTF-8 sequence that the cap split: the cut
// sequence's lead and continuation bytes at the end go.
QByteArray dropCutSequence(const QByteArray& bytes)
{
    qsizetype end = bytes.size();
    qsizetype i = end;
    int continuation = 0;
    while (i > 0 && continuation < 3 && (static_cast<uchar>(bytes[i - 1]) & 0xC0) == 0x80) {
        --i;
        ++continuation;
    }
    if (i == 0)
        return bytes;
    const uchar lead = static_cast<uchar>(bytes[i - 1]);
    int length = 1;
    if ((lead & 0xE0) == 0xC0)
        length = 2;
    else if ((lead & 0xF0) == 0xE0)
        length = 3;
    else if ((lead & 0xF8) == 0xF0)
        length = 4;
    if (length > 1 && continuation + 1 < length)
        return bytes.left(i - 1);
    return bytes;
}

} // namespace

void RemoteHelper::read(const QString& line)
{
    if (line.isEmpty())
        return;
    // The part from the first "]" of a line that begins with "[": device
    // notices and report lines are recognised there first, so text a
    // device sent can never pass for one of the lines after them.
    std::optional<QStringView> bracketRest;
    if (line.startsWith(QLatin1Char('['))) {
        const qsizetype close = line.indexOf(QLatin1Char(']'));
        if (close >= 0)
            bracketRest = QStringView(line).mid(close);
    }
    if (bracketRest && bracketRest->startsWith(kDeviceNotice)) {
        deviceNotice(bracketRest->mid(kDeviceNotice.size()).toString());
        return;
    }
    if (bracketRest && bracketRest->startsWith(kReportSaved)) {
        readReport();
        return;
    }
    if (const qsizetype at = line.indexOf(kPairing); at >= 0) {
        const QString rest = line.mid(at + kPairing.size());
        // Six characters, a surrogate pair counted as one.
        qsizetype cut = 0;
        for (int n = 0; n < 6 && cut < rest.size(); ++n)
            cut += rest.at(cut).isHighSurrogate() && cut + 1 < rest.size() ? 2 : 1;
        m_pairNumber = rest.left(cut);
        m_approved = false;
        userDefaults().setValue(QStringLiteral("remoteApproved"), false);
        Q_EMIT changed();
        return;
    }
    if (line.endsWith(kStartRequest)) {
        startRequest();
        return;
    }
    if (line.contains(kApproved)) {
        if (!m_approved && !approvedBefore())
            Analytics::shared().track(QStringLiteral("remote_paired"));
        m_approved = true;
        m_pairNumber.reset();
        userDefaults().setValue(QStringLiteral("remoteApproved"), true);
        Q_EMIT changed();
        return;
    }
    if (line.contains(kPath) && !m_pathCounted && m_connectedAt) {
        m_pathCounted = true;
        Analytics::shared().track(
            QStringLiteral("remote_path"),
            Props{{QStringLiteral("path"), line.contains(QStringLiteral("relay")) ? QStringLiteral("relay")
                                                                                   : QStringLiteral("direct")},
                  {QStringLiteral("tcp"), line.endsWith(QStringLiteral("over tcp"))}});
    }
}

void RemoteHelper::startRequest()
{
    Engine& engine = Engine::shared();
    if (Settings::shared().protectedMode() && engine.phase().is(Phase::Kind::ready)) {
        logFromOutput(QStringLiteral("remote play: the device asked to start MTGO"));
        Analytics::shared().track(QStringLiteral("remote_start_game"));
        engine.play();
        return;
    }
    logFromOutput(QStringLiteral("remote play: start asked, ignored (phase ") + engine.phase().logName() +
                  QLatin1Char(')'));
}

// ---- what a line may cause outside ----------------------------------------

// A launcher-log line that a line of the helper causes: at most
// outputLogLinesPerMinute a minute, the rest counted and summed up.
void RemoteHelper::logFromOutput(const QString& message)
{
    if (m_outputLogAllowance.take(Clock::get().nowMs())) {
        Shell::log(message);
        return;
    }
    if (m_outputLogAllowance.dropped() == 1)
        summariseLater(Summary::logLines);
}

// Whether a device notice may be shown now: at most noticesPerMinute a
// minute, the rest counted and summed up.
bool RemoteHelper::mayNotify()
{
    if (m_noticeAllowance.take(Clock::get().nowMs()))
        return true;
    if (m_noticeAllowance.dropped() == 1)
        summariseLater(Summary::notices);
    return false;
}

QCoro::Task<> RemoteHelper::summariseLater(Summary which)
{
    QPointer<RemoteHelper> self(this);
    OutputAllowance& allowance = which == Summary::notices ? m_noticeAllowance : m_outputLogAllowance;
    const qint64 wait = std::max<qint64>(allowance.windowEndMs() - Clock::get().nowMs(), 0);
    auto pause = Clock::get().sleep(std::chrono::milliseconds(wait));
    co_await std::move(pause);
    if (!self)
        co_return;
    OutputAllowance& after = which == Summary::notices ? self->m_noticeAllowance : self->m_outputLogAllowance;
    const int dropped = after.takeDropped();
    if (dropped == 0)
        co_return;
    if (which == Summary::logLines) {
        Shell::log(QStringLiteral("remote play: %1 more log line(s) caused by the helper's output left out "
                                  "(at most %2 a minute)")
                       .arg(dropped)
                       .arg(after.limit()));
        co_return;
    }
    Shell::log(QStringLiteral("remote play: %1 more device notice(s) not shown (at most %2 a minute)")
                   .arg(dropped)
                   .arg(after.limit()));
    Notifier::post(L(QStringLiteral("%@ more devices connected to this Mac through Remote Play. If it wasn't you, "
                                    "turn off Remote Play in Corvelle."),
                     {QString::number(dropped)}));
}

void RemoteHelper::deviceNotice(const QString& rest)
{
    QStringList fields = rest.split(QLatin1Char('|'));
    for (QString& f : fields)
        f = clean(f);
    const auto field = [&](int n) { return n <= fields.size() ? fields.at(n - 1) : QString(); };
    const QString region = field(4).isEmpty() ? QString() : regionName(field(4));
    QStringList details;
    for (const QString& d : {field(2), region})
        if (!d.isEmpty())
            details << d;
    QString text;
    if (field(1) == QLatin1String("unknown"))
        text = L(QStringLiteral("an unknown address"));
    else
        text = field(1) + (details.isEmpty() ? QString() : QStringLiteral(" (") + details.join(QStringLiteral(", ")) +
                                                              QLatin1Char(')'));
    const QDateTime now = Clock::get().now();
    if (text == m_lastDeviceNote && m_lastDeviceNoteAt.secsTo(now) < kNoticeRepeatSeconds)
        return;
    m_lastDeviceNote = text;
    m_lastDeviceNoteAt = now;
    if (!mayNotify())
        return;
    if (fields.size() >= 5 && field(5) == QLatin1String("local"))
        Notifier::post(L(QStringLiteral("A device on your network (%@) connected to this Mac through Remote Play. If it "
                                        "wasn't you, turn off Remote Play in Corvelle."),
                         {text}));
    else
        Notifier::post(L(QStringLiteral("A device connected to this Mac through Remote Play from %@. If it wasn't you, "
                                        "turn off Remote Play in Corvelle."),
                         {text}));
}

void RemoteHelper::readReport()
{
    // The helper writes the file; it is read only as a regular file of its
    // own (never through a link, never a pipe that would block), and only
    // up to the cap.
    const QByteArray path = QFile::encodeName(reportFile());
    const int fd = ::open(path.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return;
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return;
    }
    std::optional<QByteArray> read = common::readAt(fd, 0, kReportCap);
    ::close(fd);
    if (!read)
        return;
    QByteArray bytes = std::move(*read);
    const qsizetype got = bytes.size();
    // A report longer than the cap ends where the cap cut it, which may be
    // inside a character: that character goes.
    if (got == kReportCap && st.st_size > kReportCap)
        bytes = dropCutSequence(bytes);
    const std::optional<QString> decoded = text::decodeUtf8(bytes);
    if (!decoded || decoded->isEmpty())
        return;
    const QString message =
        QStringLiteral("Remote Play (sent from the device):\n") + text::firstCharacters(*decoded, kReportCharacters);
    if (!SupportSender::shared().send(SupportSender::savedEmail(), message, SupportSender::Origin::device)) {
        logFromOutput(
            QStringLiteral("remote play: the device's problem report was not sent; it stays for the next try"));
        return;
    }
    QFile::remove(reportFile());
    Analytics::shared().track(QStringLiteral("remote_problem_report"));
}
