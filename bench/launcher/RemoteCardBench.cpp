// The Remote Play card on the software renderer: the time from a change of
// the card's state (through the helper control's published state and the
// settings, as the launcher's models change them) to the card's next
// drawn frame, over many changes through all ten states, against one frame
// at 60 Hz (16 ms); and how many QR pictures were made over those changes
// (one per address and size is the goal: two sides, so two).
//
// Usage: bench_remote_card [changes]
// Runs in a temporary folder of its own (support folder, settings, a bundle
// whose Info.plist names a Remote Play host); the offscreen platform unless
// the environment names another.

#include "Brand.h"
#include "Engine/Engine.h"
#include "Protected/Sandbox.h"
#include "RemoteBeta/RemoteHelper.h"
#include "RemoteBeta/StayAwake.h"
#include "Settings.h"
#include "Views/Remote/BetaCard.h"
#include "Views/Remote/QRCode.h"
#include "Views/Style/Fonts.h"
#include "Views/Style/Theme.h"
#include "Views/ViewModels.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

namespace {

using SteadyClock = std::chrono::steady_clock;

struct Change {
    const char* state;
    std::function<void()> apply;
};

std::vector<Change> changes()
{
    const auto helper = [] { return &RemoteHelper::shared(); };
    const auto base = [] {
        Settings::shared().setProtectedMode(true);
        Engine::shared().setPhase(Phase::Kind::ready);
        Sandbox::setActive(false);
    };
    return {
        {"off", [=] { base(); Settings::shared().setProtectedMode(false); }},
        {"offThisGame", [=] { base(); Settings::shared().setProtectedMode(false); Engine::shared().setPhase(Phase::Kind::running); }},
        {"starting", [=] { base(); helper()->preview(false, std::nullopt, false, false, false); }},
        {"setUp", [=] { base(); helper()->preview(true, std::nullopt, false, false, false); }},
        {"setUp", [=] { base(); helper()->preview(true, QStringLiteral("482913"), false, false, false); }},
        {"needsAccess", [=] { base(); helper()->preview(false, std::nullopt, true, false, false); }},
        {"needsRestart", [=] { base(); Engine::shared().setPhase(Phase::Kind::running); }},
        {"problem",
         [=] {
             base();
             helper()->preview(false, std::nullopt, false, false, false);
             helper()->previewNote(QStringLiteral("Remote Play couldn't start."));
         }},
        {"ready", [=] { base(); helper()->preview(true, std::nullopt, false, true, false); }},
        {"connected", [=] { base(); helper()->preview(true, std::nullopt, false, true, true); }},
    };
}

} // namespace

int main(int argc, char** argv)
{
    QTemporaryDir dir;
    if (!dir.isValid())
        return 1;
    const QString root = dir.path();
    for (const char* sub : {"support/logs", "config", "runtime", "Bench.app/Contents/Resources"})
        QDir().mkpath(root + QLatin1Char('/') + QLatin1String(sub));
    QFile::setPermissions(root + QStringLiteral("/runtime"),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QFile info(root + QStringLiteral("/Bench.app/Contents/Info.plist"));
    if (!info.open(QIODevice::WriteOnly))
        return 1;
    info.write("<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
               "<key>CFBundleDisplayName</key><string>Corvelle</string>"
               "<key>MTGORemoteHost</key><string>remote.example.test</string></dict></plist>");
    info.close();
    qputenv("MTGO_SUPPORT", QFile::encodeName(root + QStringLiteral("/support")));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(root + QStringLiteral("/config")));
    qputenv("CORVELLE_BUNDLE", QFile::encodeName(root + QStringLiteral("/Bench.app")));
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(root + QStringLiteral("/runtime")));
    if (!qEnvironmentVariableIsSet("DISPLAY") && !qEnvironmentVariableIsSet("WAYLAND_DISPLAY") &&
        !qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    QGuiApplication app(argc, argv);
    const int count = argc > 1 ? std::max(10, std::atoi(argv[1])) : 300;
    Fonts::useFolder(QStringLiteral(CORVELLE_BUNDLE_RESOURCES "/fonts"));
    StayAwake::previewOnBattery = false;

    QQmlComponent component(Views::engine());
    component.setData("import QtQuick\nimport Corvelle\nimport Corvelle.Models\n"
                      "Rectangle { width: 560; height: card.height + 40; color: Theme.bg\n"
                      "  BetaCard { id: card; x: 40; y: 20; width: 480 } }",
                      QUrl(QStringLiteral("qrc:/Corvelle/Views/BenchCard.qml")));
    std::unique_ptr<QQuickItem> rootItem(qobject_cast<QQuickItem*>(component.create()));
    if (!rootItem) {
        std::fprintf(stderr, "the card could not be made: %s\n", qPrintable(component.errorString()));
        return 1;
    }
    QQuickWindow window;
    window.setColor(Theme::bg());
    window.resize(560, 600);
    rootItem->setParentItem(window.contentItem());
    window.show();
    window.grabWindow();   // the first frame: fonts, the first pictures

    const std::vector<Change> all = changes();
    std::vector<double> ms;
    ms.reserve(static_cast<size_t>(count));
    const int madeBefore = QRCode::picturesMade();
    for (int i = 0; i < count; ++i) {
        const Change& c = all[static_cast<size_t>(i) % all.size()];
        const auto start = SteadyClock::now();
        c.apply();
        window.grabWindow();   // polish, sync and render of the changed card
        ms.push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count());
        if (BetaCard::shared().stateText() != QLatin1String(c.state)) {
            std::fprintf(stderr, "change %d: the card is %s, not %s\n", i, qPrintable(BetaCard::shared().stateText()), c.state);
            return 1;
        }
    }
    std::vector<double> sorted = ms;
    std::sort(sorted.begin(), sorted.end());
    const double median = sorted[sorted.size() / 2];
    const double p95 = sorted[sorted.size() * 95 / 100];
    std::printf("Remote Play card, state change to drawn frame (software renderer, %d changes over 10 states): "
                "median %.2f ms, 95th percentile %.2f ms, max %.2f ms (goal < 16 ms)\n",
                count, median, p95, sorted.back());
    std::printf("QR pictures made over those changes: %d (goal: 2, one per address and size: 132 and 96 points)\n",
                QRCode::picturesMade() - madeBefore);
    rootItem.reset();
    // The settings are written now, not after the folder has gone.
    userDefaults().sync();
    return 0;
}
