#include "App/UserActions.h"

#include "Engine/Engine.h"
#include "Views/Settings/SettingsWindow.h"
#include "Shell.h"
#include "Text.h"
#include "platform/TestSwitches.h"

#include <QCoreApplication>
#include <QTimer>

#include <memory>

namespace UserActions {

namespace {

constexpr int kPollMs = 100;
constexpr qint64 kFileCap = 64 * 1024;

void act(const QByteArray& action)
{
    Engine& engine = Engine::shared();
    Shell::log(QStringLiteral("user actions: ") + QString::fromLatin1(action));
    if (action == "play")
        engine.play();
    else if (action == "stop")
        engine.stopGame();
    else if (action == "show")
        engine.showGame();
    else if (action == "restart")
        engine.restartGame();
    else if (action == "repair")
        engine.repair();
    else if (action == "report")
        engine.createSupportReport();
    else if (action == "settings")
        SettingsWindow::shared().show();
    else if (action == "close-settings")
        SettingsWindow::shared().close();
}

} // namespace

void watch()
{
    // Never set in a release build: it has no switches.
    const QString path = platform::switches::value(platform::switches::userActions);
    if (path.isEmpty() || !QCoreApplication::instance())
        return;
    auto done = std::make_shared<qsizetype>(0);   // bytes of whole lines acted on
    auto* timer = new QTimer(QCoreApplication::instance());
    QObject::connect(timer, &QTimer::timeout, timer, [path, done] {
        const std::optional<QByteArray> content = text::readSmallFile(path, kFileCap);
        if (!content || content->size() <= *done)
            return;
        const qsizetype end = content->lastIndexOf('\n') + 1;
        if (end <= *done)
            return;
        const QByteArray fresh = content->mid(*done, end - *done);
        *done = end;
        for (const QByteArray& line : fresh.split('\n')) {
            if (!line.trimmed().isEmpty())
                act(line.trimmed());
        }
    });
    timer->start(kPollMs);
}

} // namespace UserActions
