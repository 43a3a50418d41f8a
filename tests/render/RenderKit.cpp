#include "tests/render/RenderKit.h"

#include "tests/kit/Stragglers.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

namespace renderkit {

// Gives the same bytes on each call, so the seed written at the start can be compared byte for
// byte later.
QByteArray seededQueue()
{
    QJsonObject event;
    event.insert(QStringLiteral("name"), QStringLiteral("diagnostic"));
    event.insert(QStringLiteral("props"), QJsonObject{{QStringLiteral("source"), QStringLiteral("cli")}});
    return QJsonDocument(QJsonArray{event}).toJson(QJsonDocument::Compact);
}

RenderRig::RenderRig() : m_server(std::make_unique<kit::HttpTestServer>())
{
    kit::launcherEnv(root(), m_tools.path());   // makes the folders
    m_tools.add(QStringLiteral("systemd-inhibit"));
    m_tools.add(QStringLiteral("caffeinate"));
    // Every web address of the build points at the loopback server: a
    // request from a render shows there.
    const QString url = m_server->url(QStringLiteral("/"));
    for (const char* key : {"MTGOServiceURL", "MTGOManifestURL", "MTGOUpdateFeedURL"})
        m_bundle.setInfo(QLatin1String(key), url);
    kit::writeFile(queueFile(), seededQueue());
    m_queueTime = QFileInfo(queueFile()).lastModified();
}

RenderRig::~RenderRig()
{
    // The members outlive this body, so the server is stopped and leftover processes are ended
    // before m_dir removes the folder they use.
    m_server->stop();
    kit::endProcessesUsing(root());
}

bool RenderRig::ok() const
{
    return m_dir.isValid() && m_bundle.ok() && m_server->port() != 0;
}

QString RenderRig::settingsFile(const QString& bundleIdentifier) const
{
    // With "local.test" this is config/local.test.conf under the root.
    return path(QStringLiteral("config/") + bundleIdentifier + QStringLiteral(".conf"));
}

void RenderRig::setBundleIdentifier(const QString& id)
{
    if (!id.isEmpty()) {
        m_bundle.setInfo(QStringLiteral("CFBundleIdentifier"), id);
        return;
    }
    // No identifier at all: the key and its value go.
    QString plist = QString::fromUtf8(kit::readFile(m_bundle.infoPlist()));
    // The value stops at the next "<", so only this key's own string goes and the entries after it
    // stay.
    plist.remove(QRegularExpression(QStringLiteral("<key>CFBundleIdentifier</key>\\s*<string>[^<]*</string>")));
    kit::writeFile(m_bundle.infoPlist(), plist.toUtf8());
}

QProcessEnvironment RenderRig::env() const
{
    QProcessEnvironment e = kit::launcherEnv(root(), m_tools.path());
    // Applied last, so a test's value wins over the kit's. The environment is built anew on each
    // call, so a change to extraEnv counts from the next run.
    for (auto it = extraEnv.begin(); it != extraEnv.end(); ++it) {
        // Null and empty differ: QString() unsets the variable, while "" sets it to nothing.
        if (it.value().isNull())
            e.remove(it.key());
        else
            e.insert(it.key(), it.value());
    }
    return e;
}

kit::RunResult RenderRig::run(const QStringList& args, const QString& workingDir)
{
    return kit::run(m_bundle.executable(), args, env(), kit::safetyNetMs, workingDir.isEmpty() ? root() : workingDir);
}

QStringList RenderRig::lines(const QByteArray& out)
{
    // Empty parts are dropped, so "a\n\nb\n" gives two lines and a stray blank line goes
    // unnoticed.
    return QString::fromUtf8(out).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

QStringList RenderRig::logMessages() const
{
    return kit::launcherLogMessages(support());
}

::testing::AssertionResult RenderRig::nothingOutside()
{
    QStringList seen;
    // Done first, so that a leftover process cannot add to the records while they are read. A
    // launcher meant to keep running under this root would be ended too.
    const int left = kit::endProcessesUsing(root());
    if (left != 0)
        seen << QStringLiteral("%1 process(es) of the run still ran").arg(left);
    for (const char* tool : {"systemd-inhibit", "caffeinate"}) {
        if (!m_tools.calls(QLatin1String(tool)).isEmpty())
            seen << QStringLiteral("%1 ran").arg(QLatin1String(tool));
    }
    const QByteArray notifications = kit::readFile(path(QStringLiteral("notify.log")));
    if (!notifications.trimmed().isEmpty())
        seen << QStringLiteral("the notification service was asked: ") + QString::fromUtf8(notifications);
    const QString desktop = QString::fromUtf8(kit::readFile(path(QStringLiteral("desktop.log"))));
    for (const QString& line : desktop.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        if (line.startsWith(QLatin1String("badge")) || line.startsWith(QLatin1String("attention")))
            seen << QStringLiteral("desktop: ") + line;
    }
    // The time is compared as well as the bytes, since a rewrite with equal content would
    // otherwise pass.
    if (kit::readFile(queueFile()) != seededQueue() || QFileInfo(queueFile()).lastModified() != m_queueTime)
        seen << QStringLiteral("the usage-event queue changed: ") + QString::fromUtf8(kit::readFile(queueFile()));
    for (const kit::RecordedRequest& r : m_server->requests())
        seen << QStringLiteral("request: ") + QString::fromUtf8(r.method + ' ' + r.path);
    for (const QString& message : logMessages()) {
        if (message.contains(QLatin1String("idle-sleep")) || message.contains(QLatin1String("stays awake")) ||
            message.contains(QLatin1String("may sleep again")))
            seen << QStringLiteral("log: ") + message;
    }
    if (seen.isEmpty())
        return ::testing::AssertionSuccess();
    // Lists everything seen, not just the first finding.
    return ::testing::AssertionFailure() << seen.join(QLatin1Char('\n')).toStdString();
}

QStringList pngFiles(const QString& folder)
{
    // Hidden files count, so a leftover dot file ending in .png shows; a folder with such a name
    // does not.
    return QDir(folder).entryList({QStringLiteral("*.png")}, QDir::Files | QDir::Hidden, QDir::Name);
}

QSize pixelSize(const QString& file)
{
    // The size comes from the picture's header without decoding its pixels, so a valid size does
    // not prove the file whole.
    QImageReader reader(file);
    return reader.canRead() ? reader.size() : QSize();
}

} // namespace renderkit
