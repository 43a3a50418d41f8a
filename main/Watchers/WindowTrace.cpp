#include "Watchers/WindowTrace.h"

#include "Shell.h"

#include <QGuiApplication>
#include <QLocale>
#include <QRect>
#include <QScreen>

#include <cmath>

namespace {
QString frameText(const QRect& r)
{
    return QStringLiteral("%1,%2 %3x%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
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

// The display's name as the system gives it, else its model.
QString displayName(const QScreen* s)
{
    if (!s->name().isEmpty())
        return s->name();
    if (!s->model().isEmpty())
        return s->model();
    return QStringLiteral("display");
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

QStringList WindowTrace::screensDescription()
{
    QStringList lines;
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        const QList<QScreen*> screens = QGuiApplication::screens();
        for (qsizetype i = 0; i < screens.size(); ++i) {
            const QScreen* s = screens[i];
            lines << QString::number(i + 1) + (i == 0 ? QStringLiteral(" (main)") : QString()) + QStringLiteral(": ") +
                         displayName(s) + QLatin1Char(' ') + frameText(s->geometry()) + QStringLiteral(" visible ") +
                         frameText(s->availableGeometry()) + QStringLiteral(" @") +
                         decimalText(s->devicePixelRatio()) + QLatin1Char('x');
        }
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
    const auto changed = [] { logScreens(QStringLiteral("screens changed: ")); };
    const auto watch = [changed](QScreen* s) {
        QObject::connect(s, &QScreen::geometryChanged, &WindowTrace::shared(), changed);
        QObject::connect(s, &QScreen::availableGeometryChanged, &WindowTrace::shared(), changed);
    };
    for (QScreen* s : QGuiApplication::screens())
        watch(s);
    connect(app, &QGuiApplication::screenAdded, this, [watch, changed](QScreen* s) {
        watch(s);
        changed();
    });
    connect(app, &QGuiApplication::screenRemoved, this, changed);
}

void WindowTrace::start()
{
    logScreens(QStringLiteral("screens: "));
    observeScreens();
    // Sampling the game's window frames is not built yet.
}

void WindowTrace::stop()
{
    m_sampling = false;
}
