#pragma once
// The kit of the renderer's end-to-end tests: the real launcher run from a
// copy of the bundle, in a temporary folder of its own (support folder,
// home, settings store, temporary folder), with recording stand-ins for the
// system tools, the notification service and the desktop, and a loopback
// server in place of every web address of the build. Then what the run
// wrote, and the checks that hold after any render mode: no process left,
// no idle-sleep hold asked for, no notification, badge or attention
// request, the usage-event queue as it was, no request to any server.

#include "tests/kit/BundleCopy.h"
#include "tests/kit/HttpTestServer.h"
#include "tests/kit/Kit.h"
#include "tests/kit/Printers.h"
#include "tests/kit/ToolStandIns.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QDateTime>
#include <QImage>
#include <QMap>
#include <QProcessEnvironment>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

namespace renderkit {

// The usage-event queue every run starts with: one event waiting to be
// sent, so that a render that sent or rewrote it shows.
QByteArray seededQueue();

class RenderRig {
public:
    RenderRig();
    ~RenderRig();
    RenderRig(const RenderRig&) = delete;
    RenderRig& operator=(const RenderRig&) = delete;

    // The bundle copy, the folders and the server are in place.
    bool ok() const;

    QString root() const { return m_dir.path(); }
    QString path(const QString& sub) const { return root() + QLatin1Char('/') + sub; }
    QString support() const { return path(QStringLiteral("support")); }
    QString logFile() const { return support() + QStringLiteral("/logs/launcher.log"); }
    QString phaseFile() const { return support() + QStringLiteral("/game-phase"); }
    QString queueFile() const { return support() + QStringLiteral("/analytics-queue.json"); }
    // The settings store of the copy with the given bundle identifier.
    QString settingsFile(const QString& bundleIdentifier = QStringLiteral("com.corvelle.launcher")) const;

    kit::BundleCopy& bundle() { return m_bundle; }
    kit::ToolStandIns& tools() { return m_tools; }
    kit::HttpTestServer& server() { return *m_server; }

    // The copy's bundle identifier (CFBundleIdentifier of its Info.plist);
    // an empty id removes the key's value.
    void setBundleIdentifier(const QString& id);
    // Variables added to (or, with a null value, removed from) the
    // launcher's environment.
    QMap<QString, QString> extraEnv;
    QProcessEnvironment env() const;

    // Runs the launcher with the arguments in the working folder (the root
    // when empty) to its end.
    kit::RunResult run(const QStringList& args, const QString& workingDir = QString());
    // Standard output's lines.
    static QStringList lines(const QByteArray& out);

    // The launcher log's messages (without their dates), oldest first.
    QStringList logMessages() const;

    // The checks that hold after any render mode, with what was seen when
    // one fails. Processes the run left are ended here.
    ::testing::AssertionResult nothingOutside();

private:
    QTemporaryDir m_dir;
    kit::BundleCopy m_bundle;
    kit::ToolStandIns m_tools;
    std::unique_ptr<kit::HttpTestServer> m_server;
    QDateTime m_queueTime;
};

// The PNG files of the folder, by name.
QStringList pngFiles(const QString& folder);
// The picture's size in pixels; an invalid size when it does not read.
QSize pixelSize(const QString& file);

} // namespace renderkit
