#include "Watchers/WindowTrace.h"

#include "Localisation.h"
#include "Paths.h"
#include "Shell.h"
#include "platform/ProcessTable.h"

#include <QGuiApplication>
#include <QLocale>
#include <QScreen>
#include <QSet>
#include <QTimer>

#include <algorithm>
#include <poll.h>
#include <unistd.h>
#include <cmath>
#include <limits>

namespace {

constexpr auto kInterval = std::chrono::milliseconds(250);
constexpr auto kTolerance = std::chrono::milliseconds(50);
constexpr qint64 kLookupMs = 5000;
constexpr qint64 kKeepMs = 10000;
constexpr qint64 kReportGapMs = 60000;
constexpr int kLoopChanges = 12;
constexpr double kDragQuietSeconds = 1.5;

// A display as the trace reads it. Displays and window frames share one
// coordinate space here: the root window's, y growing downwards.
struct DisplayInfo {
    QString name;
    QRectF frame;
    QRectF visible;
    double scale = 1;
};

std::vector<DisplayInfo> displays()
{
    std::vector<DisplayInfo> out;
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        return out;
    for (const QScreen* s : QGuiApplication::screens()) {
        QString name = s->name();
        if (name.isEmpty())
            name = s->model();
        if (name.isEmpty())
            name = QStringLiteral("display");
        out.push_back({name, QRectF(s->geometry()), QRectF(s->availableGeometry()), s->devicePixelRatio()});
    }
    return out;
}

// Whether a point lies in a rectangle, its left and top edges included.
bool holds(const QRectF& r, const QPointF& p)
{
    return p.x() >= r.left() && p.x() < r.left() + r.width() && p.y() >= r.top() && p.y() < r.top() + r.height();
}

// The first display that holds the frame's centre.
const DisplayInfo* displayAt(const std::vector<DisplayInfo>& list, const QRectF& frame)
{
    const QPointF centre(frame.x() + frame.width() / 2, frame.y() + frame.height() / 2);
    for (const DisplayInfo& d : list)
        if (holds(d.frame, centre))
            return &d;
    return nullptr;
}

// A frame that can be reasoned about: finite, with a positive size, and
// small enough for every figure to be a whole number.
bool usable(const QRectF& f)
{
    const double limit = 1e6;
    return std::isfinite(f.x()) && std::isfinite(f.y()) && std::isfinite(f.width()) && std::isfinite(f.height())
        && f.width() > 0 && f.height() > 0 && std::abs(f.x()) <= limit && std::abs(f.y()) <= limit
        && f.width() <= limit && f.height() <= limit;
}

// A usable figure as a whole number, cut toward zero.
int whole(double v)
{
    return static_cast<int>(std::trunc(v));
}

QString rectText(const QRectF& r)
{
    return QStringLiteral("%1,%2 %3x%4").arg(whole(r.x())).arg(whole(r.y())).arg(whole(r.width())).arg(whole(r.height()));
}

// A floating-point number in its shortest form, always with a decimal
// point: 2 -> "2.0", 1.5 -> "1.5".
QString decimalText(double v)
{
    if (!std::isfinite(v))
        return QStringLiteral("0.0");
    QString s = QString::number(v, 'g', QLocale::FloatingPointShortest);
    if (!s.contains(QLatin1Char('.')) && !s.contains(QLatin1Char('e')))
        s += QStringLiteral(".0");
    return s;
}

void logScreens(const QString& lead)
{
    Shell::log(lead + WindowTrace::screensDescription().join(QStringLiteral(" | ")));
}

} // namespace

WindowTrace& WindowTrace::shared()
{
    static WindowTrace* trace = new WindowTrace();
    return *trace;
}

void WindowTrace::resetForTests()
{
    WindowTrace& t = shared();
    t.stop();
    t.m_pidChecked = {};
    t.m_last.clear();
    t.m_lastScreen.clear();
    t.m_lastLoopReport = {};
    t.m_lastPointer.reset();
    t.m_lastDrag = {};
}

QStringList WindowTrace::screensDescription()
{
    QStringList lines;
    const std::vector<DisplayInfo> list = displays();
    for (size_t i = 0; i < list.size(); ++i) {
        const DisplayInfo& d = list[i];
        lines << QString::number(i + 1) + (i == 0 ? QStringLiteral(" (main)") : QString()) + QStringLiteral(": ")
                + d.name + QLatin1Char(' ') + rectText(d.frame) + QStringLiteral(" visible ") + rectText(d.visible)
                + QStringLiteral(" @") + decimalText(d.scale) + QLatin1Char('x');
    }
    // Every display of this desktop shares the workspaces switcher; there is
    // no "displays have separate Spaces" setting to read, so it counts as on.
    lines << QStringLiteral("separate Spaces: on");
    return lines;
}

void WindowTrace::observeScreens()
{
    auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    if (m_observing || !app)
        return;
    m_observing = true;
    // One change of the arrangement moves several screens' figures at once:
    // they are written as one line once the change has settled.
    const auto changed = [this] {
        if (m_screensChangePending)
            return;
        m_screensChangePending = true;
        QTimer::singleShot(0, this, [this] {
            m_screensChangePending = false;
            logScreens(QStringLiteral("screens changed: "));
        });
    };
    const auto watch = [this, changed](QScreen* s) {
        connect(s, &QScreen::geometryChanged, this, changed);
        connect(s, &QScreen::availableGeometryChanged, this, changed);
        connect(s, &QScreen::physicalDotsPerInchChanged, this, changed);
    };
    for (QScreen* s : QGuiApplication::screens())
        watch(s);
    connect(app, &QGuiApplication::screenAdded, this, [watch, changed](QScreen* s) {
        watch(s);
        changed();
    });
    connect(app, &QGuiApplication::screenRemoved, this, changed);
    connect(app, &QGuiApplication::primaryScreenChanged, this, changed);
}

void WindowTrace::start()
{
    logScreens(QStringLiteral("screens: "));
    observeScreens();
    if (m_timer)
        return;
    m_last.clear();
    m_lastScreen.clear();
    m_samples.clear();
    forgetGame();
    m_pidChecked = {};
    m_serverSilent = false;
    m_timer = Clock::get().every(kInterval, [] { WindowTrace::shared().tick(); }, kTolerance);
}

void WindowTrace::stop()
{
    m_timer.reset();
    m_samples.clear();
    forgetGame();
}

bool WindowTrace::stillTheGame()
{
    if (m_gameHandle >= 0) {
        pollfd p{m_gameHandle, POLLIN, 0};
        return ::poll(&p, 1, 0) == 0;
    }
    const auto cpu = platform::ProcessTable::current().cpuTimeNs(*m_gamePID);
    if (!cpu || (m_gameCpu && *cpu < *m_gameCpu))
        return false;
    m_gameCpu = cpu;
    return true;
}

void WindowTrace::forgetGame()
{
    if (m_gameHandle >= 0)
        ::close(m_gameHandle);
    m_gameHandle = -1;
    m_gamePID.reset();
    m_gameCpu.reset();
}

void WindowTrace::tick()
{
    const QDateTime checked = Clock::get().now();
    // The game is looked up when its process has gone or its number now
    // belongs to another program. Followed through a handle of the process
    // (a pidfd), that is all: one look at the handle per sample, no walk
    // of the process table while it runs. Without a handle, its processor
    // time is read each sample and it is looked up again every 5 seconds.
    const bool lookUp = !m_gamePID || !stillTheGame()
        || (m_gameHandle < 0 && (!m_pidChecked.isValid() || m_pidChecked.msecsTo(checked) > kLookupMs));
    if (lookUp) {
        forgetGame();
        m_gamePID = Shell::pid(Paths::gameProcess);
        m_pidChecked = checked;
        if (!m_gamePID) {
            stop();
            return;
        }
        platform::ProcessTable& table = platform::ProcessTable::current();
        m_gameHandle = table.openHandle(*m_gamePID);
        if (m_gameHandle < 0)
            m_gameCpu = table.cpuTimeNs(*m_gamePID);
    }

    const auto sample = platform::sampleWindowsOf(*m_gamePID);
    const QDateTime now = Clock::get().now();
    if (!sample && platform::windowServerWasLate()) {
        // A server that does not answer (stopped, hung) costs this sample
        // only; the trace goes on once it answers again.
        if (!m_serverSilent)
            Shell::log(QStringLiteral("MTGO window trace: the X server did not answer in time, samples skipped until it does"));
        m_serverSilent = true;
        return;
    }
    m_serverSilent = false;
    if (!sample) {
        Shell::log(QStringLiteral("MTGO window trace stopped: there is no window list (no X display, or it went away)"));
        stop();
        return;
    }
    noteDrag(sample->pointer, now);
    if ((sample->pointer && sample->pointer->buttonDown) || secondsSinceDrag() < kDragQuietSeconds) {
        // Frames seen while the user drags or resizes say nothing of a loop.
        m_samples.clear();
        return;
    }

    for (const platform::WindowInfo& w : sample->windows) {
        const QRectF frame(w.bounds);
        if (!w.onScreen || w.overrideRedirect || !usable(frame) || frame.width() < 300 || frame.height() < 200)
            continue;
        const auto last = m_last.find(w.id);
        if (last == m_last.end() || last->second != frame) {
            m_last[w.id] = frame;
            m_samples.push_back({now, w.id, frame});
        }
        const QString screen = screenName(frame);
        const auto seen = m_lastScreen.find(w.id);
        if (seen != m_lastScreen.end() && seen->second == screen)
            continue;
        if (seen != m_lastScreen.end())
            Shell::log(QStringLiteral("MTGO window %1 moved to screen %2: %3").arg(w.id).arg(screen, text(frame)));
        m_lastScreen[w.id] = screen;
    }
    std::erase_if(m_samples, [&now](const Sample& s) { return s.date.msecsTo(now) > kKeepMs; });
    checkLoop(now);
}

void WindowTrace::checkLoop(const QDateTime& now)
{
    if (m_lastLoopReport.isValid() && m_lastLoopReport.msecsTo(now) <= kReportGapMs)
        return;
    std::map<quint32, std::pair<QSizeF, int>> changes;   // window -> (last size, changes)
    for (const Sample& s : m_samples) {
        auto [it, first] = changes.try_emplace(s.window, s.frame.size(), 0);
        if (!first && it->second.first != s.frame.size())
            ++it->second.second;
        it->second.first = s.frame.size();
    }
    auto top = std::max_element(changes.begin(), changes.end(),
                                [](const auto& a, const auto& b) { return a.second.second < b.second.second; });
    if (top == changes.end() || top->second.second < kLoopChanges)
        return;
    const quint32 window = top->first;
    const int count = top->second.second;
    m_lastLoopReport = now;
    Shell::log(QStringLiteral("MTGO window %1 changed size %2 times in 10 s (resize loop?). Screens: ")
                   .arg(window)
                   .arg(count)
               + screensDescription().join(QStringLiteral(" | ")));

    std::vector<std::pair<QDateTime, QRectF>> frames;
    for (const Sample& s : m_samples)
        if (s.window == window)
            frames.emplace_back(s.date, s.frame);
    const QDateTime origin = m_samples.front().date;
    QStringList lines;
    for (size_t i = frames.size() > 40 ? frames.size() - 40 : 0; i < frames.size(); ++i) {
        const double secs = static_cast<double>(origin.msecsTo(frames[i].first)) / 1000.0;
        lines << QLatin1Char('+') + Localisation::format(QStringLiteral("%.2f"), {secs}) + QStringLiteral("s ") + text(frames[i].second)
                + QStringLiteral(" on ") + screenName(frames[i].second);
    }
    Shell::log(QStringLiteral("frames: ") + lines.join(QStringLiteral("; ")));

    Props props = pattern(frames);
    props.insert(QStringLiteral("changes"), count);
    props.insert(QStringLiteral("screens"), static_cast<int>(displays().size()));
    Analytics::shared().track(QStringLiteral("window_resize_loop"), props);
}

void WindowTrace::noteDrag(const std::optional<platform::PointerState>& pointer, const QDateTime& now)
{
    // The server tells where the pointer is and whether a button is held,
    // not when it last dragged: a drag is the pointer found elsewhere than
    // at the last sample with a button held at either of them.
    if (pointer && m_lastPointer && pointer->position != m_lastPointer->position
        && (pointer->buttonDown || m_lastPointer->buttonDown))
        m_lastDrag = now;
    m_lastPointer = pointer;
}

double WindowTrace::secondsSinceDrag() const
{
    if (!m_lastDrag.isValid())
        return std::numeric_limits<double>::infinity();
    return std::max(0.0, static_cast<double>(m_lastDrag.msecsTo(Clock::get().now())) / 1000.0);
}

QString WindowTrace::screenName(const QRectF& frame)
{
    const std::vector<DisplayInfo> list = displays();
    if (list.empty())
        return QStringLiteral("?");
    const DisplayInfo* d = displayAt(list, frame);
    if (!d)
        return QStringLiteral("none");
    return QString::number(d - list.data() + 1);
}

QString WindowTrace::text(const QRectF& frame)
{
    return rectText(frame);
}

Props WindowTrace::pattern(const std::vector<std::pair<QDateTime, QRectF>>& input)
{
    std::vector<std::pair<QDateTime, QRectF>> frames;
    for (const auto& f : input)
        if (usable(f.second) && f.first.isValid())
            frames.push_back(f);
    if (frames.empty())
        return {};
    const size_t n = frames.size();

    QStringList sizes;
    QSet<int> minX, maxX, minY, maxY;
    std::vector<double> areas;
    double minW = frames[0].second.width(), maxW = minW;
    double minH = frames[0].second.height(), maxH = minH;
    for (const auto& [date, f] : frames) {
        sizes << QStringLiteral("%1x%2").arg(whole(f.width())).arg(whole(f.height()));
        minX.insert(whole(f.left()));
        maxX.insert(whole(f.left() + f.width()));
        minY.insert(whole(f.top()));
        maxY.insert(whole(f.top() + f.height()));
        areas.push_back(f.width() * f.height());
        minW = std::min(minW, f.width());
        maxW = std::max(maxW, f.width());
        minH = std::min(minH, f.height());
        maxH = std::max(maxH, f.height());
    }
    const qsizetype distinct = QSet<QString>(sizes.begin(), sizes.end()).size();
    size_t flips = 0;
    for (size_t k = 2; k < n; ++k)
        if (sizes[k] == sizes[k - 2] && sizes[k] != sizes[k - 1])
            ++flips;
    bool growing = true;
    bool increasing = false;
    for (size_t k = 1; k < n; ++k) {
        growing = growing && areas[k] >= areas[k - 1];
        increasing = increasing || areas[k] > areas[k - 1];
    }

    QString kind;
    if (distinct < 4 && 2 * flips >= std::max<size_t>(1, n >= 2 ? n - 2 : 0))
        kind = QStringLiteral("oscillate");
    else if ((minX.size() == 1) != (maxX.size() == 1) || (minY.size() == 1) != (maxY.size() == 1))
        kind = QStringLiteral("one_edge");
    else if (growing)
        kind = QStringLiteral("grow");
    else if (increasing)
        kind = QStringLiteral("mixed");
    else
        kind = QStringLiteral("shrink");

    const double secs = static_cast<double>(frames.front().first.msecsTo(frames.back().first)) / 1000.0;
    Props props{
        {QStringLiteral("pattern"), kind},
        {QStringLiteral("sizes"), static_cast<int>(distinct)},
        {QStringLiteral("dw"), whole(maxW - minW)},
        {QStringLiteral("dh"), whole(maxH - minH)},
        {QStringLiteral("secs"), std::round(secs * 10.0) / 10.0},
        {QStringLiteral("drag_ago"), whole(std::min(shared().secondsSinceDrag(), 600.0))},
    };
    const std::vector<DisplayInfo> list = displays();
    if (const DisplayInfo* d = displayAt(list, frames.back().second)) {
        props.insert(QStringLiteral("screen_w"), whole(d->visible.width()));
        props.insert(QStringLiteral("screen_h"), whole(d->visible.height()));
    }
    return props;
}
