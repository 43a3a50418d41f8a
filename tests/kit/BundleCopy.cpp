/*
 * Builds a throwaway launcher bundle that tests can edit, and the surroundings to run it in. The
 * constructor copies the executable and Info.plist and links Resources to the build's; the plist
 * setters then rewrite the copied file as text, and ownResources must replace the link before
 * anything is added to Resources. launcherEnv keeps a run inside one root folder, and the log,
 * event and phase readers look into a support folder such as the one it makes there.
 */
#include "tests/kit/BundleCopy.h"

#include "tests/kit/Kit.h"

#include <QDir>
#include <QJsonDocument>
#include <QJsonArray>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

namespace kit {

namespace {
// Escaped text holds no "<", which setInfoString relies on: its pattern reads a value up to the
// next "<", so a value written once can be found and replaced again.
QString xmlEscape(const QString& text)
{
    return text.toHtmlEscaped();
}
} // namespace

// A failed step leaves ok() false, and the chain of copies stops at the first failure. Check ok()
// before using the bundle.
BundleCopy::BundleCopy(const QString& under)
    : m_under(under)
{
    const QString from = bundleDir();
    if (!m_dir.isValid() || !QDir().mkpath(path() + QStringLiteral("/Contents/MacOS")))
        return;
    m_ok = QFile::copy(from + QStringLiteral("/Contents/MacOS/Corvelle"), executable()) &&
           QFile::copy(from + QStringLiteral("/Contents/Info.plist"), infoPlist()) &&
           QFile::link(from + QStringLiteral("/Contents/Resources"), path() + QStringLiteral("/Contents/Resources"));
    // QFile::copy takes over the source's permissions, so a read-only plist in the build would
    // give a copy that can't be edited.
    QFile::setPermissions(infoPlist(), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    // The Remote Play helper's reaper, where the build has one.
    const QString reaper = from + QStringLiteral("/Contents/MacOS/reaper");
    // A build without the reaper is still fine; one that has it must copy it for ok() to hold.
    if (m_ok && QFileInfo::exists(reaper))
        m_ok = QFile::copy(reaper, path() + QStringLiteral("/Contents/MacOS/reaper"));
}

QString BundleCopy::path() const
{
    return m_dir.path() + (m_under.isEmpty() ? QString() : QLatin1Char('/') + m_under) + QStringLiteral("/Corvelle.app");
}

QString BundleCopy::executable() const
{
    return path() + QStringLiteral("/Contents/MacOS/Corvelle");
}

QString BundleCopy::infoPlist() const
{
    return path() + QStringLiteral("/Contents/Info.plist");
}

void BundleCopy::setInfo(const QString& key, const QString& value)
{
    setInfoString(infoPlist(), key, value);
}

void BundleCopy::useUpdateFeed(const QString& publicKey, const QString& feedURL)
{
    setUpdateFeed(infoPlist(), publicKey, feedURL);
}

bool BundleCopy::ownResources()
{
    const QString resources = path() + QStringLiteral("/Contents/Resources");
    const QFileInfo info(resources);
    // isDir follows links, so the link to the build's Resources counts as a folder too. Only
    // isSymLink tells it from a folder of the bundle's own.
    if (info.isDir() && !info.isSymLink())
        return true;
    // Removes the link itself, not what it leads to. If the link stayed, mkpath would be content
    // with it and the new entries would land in the build's Resources.
    if (!QFile::remove(resources) || !QDir().mkpath(resources))
        return false;
    const QString from = bundleDir() + QStringLiteral("/Contents/Resources");
    bool ok = true;
    // The link call stands before "&& ok", so the remaining entries are still tried after one has
    // failed.
    for (const QString& name : QDir(from).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot))
        ok = QFile::link(from + QLatin1Char('/') + name, resources + QLatin1Char('/') + name) && ok;
    return ok;
}

bool BundleCopy::addRemoteHelper()
{
    const QString remote = path() + QStringLiteral("/Contents/Resources/remote");
    // ownResources comes first; through the link, the remote folder would be made in the build.
    if (!ownResources() || !QDir().mkpath(remote))
        return false;
    const QString helper = remote + QStringLiteral("/quorrin");
    // QFile::copy doesn't overwrite, so an earlier helper has to go for a second call to succeed.
    QFile::remove(helper);
    return QFile::copy(fakeHelperPath(), helper) &&
           QFile::setPermissions(helper, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                                             QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                             QFileDevice::ExeOther);
}

QString fakeHelperPath()
{
    return buildDir() + QStringLiteral("/kit-bin/fakehelper");
}

void setUpdateFeed(const QString& plist, const QString& publicKey, const QString& feedURL)
{
    setInfoString(plist, QStringLiteral("MTGOUpdatePublicKey"), publicKey);
    setInfoString(plist, QStringLiteral("MTGOUpdateDownloadDomain"), QStringLiteral("localhost"));
    setInfoString(plist, QStringLiteral("MTGOUpdateFeedURL"), feedURL);
}

bool zipFolder(const QString& folder, const QString& zipFile)
{
    QStringList entries = QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    // zip adds to an archive that already exists, so old entries would survive. An empty folder
    // therefore also ends with no archive, and false.
    QFile::remove(zipFile);
    if (entries.isEmpty())
        return false;
    // Runs inside the folder, so the bare entry names become the names in the archive. Hidden
    // entries are listed by name because no shell expands a pattern here.
    const RunResult r = run(QStringLiteral("/usr/bin/zip"), QStringList{QStringLiteral("-q"), QStringLiteral("-r"),
                                                                         QStringLiteral("-y"), zipFile} + entries,
                            QProcessEnvironment::systemEnvironment(), 120000, folder);
    return r.exitCode == 0 && !r.crashed;
}

// Edits the plist as text. A key already followed by a string, with any white space between, gets
// the new value in place; otherwise the pair is inserted before the closing dict tag.
void setInfoString(const QString& plistPath, const QString& key, const QString& value)
{
    QString plist = QString::fromUtf8(readFile(plistPath));
    const QString keyTag = QStringLiteral("<key>") + xmlEscape(key) + QStringLiteral("</key>");
    const QString valueTag = QStringLiteral("<string>") + xmlEscape(value) + QStringLiteral("</string>");
    const QRegularExpression existing(QRegularExpression::escape(keyTag) + QStringLiteral("\\s*<string>[^<]*</string>"));
    if (plist.contains(existing))
        plist.replace(existing, keyTag + QStringLiteral("\n\t") + valueTag);
    else
        plist.replace(QStringLiteral("</dict>"), QStringLiteral("\t") + keyTag + QStringLiteral("\n\t") + valueTag +
                                                     QStringLiteral("\n</dict>"));
    writeFile(plistPath, plist.toUtf8());
}

QProcessEnvironment launcherEnv(const QString& root, const QString& toolsDir)
{
    const auto path = [&root](const char* sub) { return root + QLatin1Char('/') + QLatin1String(sub); };
    for (const char* sub : {"support", "home", "config", "data", "cache", "runtime", "tmp"})
        QDir().mkpath(path(sub));
    // The XDG rules want the runtime folder open to its owner alone, and programs may refuse it
    // otherwise.
    QFile::setPermissions(path("runtime"), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    // A notify file that is already there is kept, so a test can write its own before calling
    // this.
    if (!QFile::exists(path("notify")))
        writeFile(path("notify"), "status=2\ngrant=true\n");

    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    // Must come before the inserts below, which set variables with these same prefixes. keys()
    // returns a separate list, so removing entries during the loop is fine.
    for (const QString& key : e.keys()) {
        if (key.startsWith(QLatin1String("CORVELLE_")) || key.startsWith(QLatin1String("MTGO_")))
            e.remove(key);
    }
    e.insert(QStringLiteral("MTGO_SUPPORT"), path("support"));
    e.insert(QStringLiteral("HOME"), path("home"));
    e.insert(QStringLiteral("XDG_CONFIG_HOME"), path("config"));
    e.insert(QStringLiteral("XDG_DATA_HOME"), path("data"));
    e.insert(QStringLiteral("XDG_CACHE_HOME"), path("cache"));
    e.insert(QStringLiteral("XDG_RUNTIME_DIR"), path("runtime"));
    // What the launcher leaves in its temporary folder (a report it was
    // quit in the middle of, say) goes with the test's folder.
    e.insert(QStringLiteral("TMPDIR"), path("tmp"));
    e.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    e.insert(QStringLiteral("CORVELLE_TOOLS_DIR"), toolsDir);
    e.insert(QStringLiteral("CORVELLE_NOTIFY_STANDIN"), path("notify"));
    e.insert(QStringLiteral("CORVELLE_WINDOWS"), path("windows"));
    e.insert(QStringLiteral("CORVELLE_DESKTOP_RECORD"), path("desktop.log"));
    // This variable would lead to the caller's session bus. XDG_RUNTIME_DIR, another usual way to
    // it, already points into root.
    e.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    // Nor the machine's system bus (logind's idle-sleep hold, its wake
    // signal): a test that wants one sets its own private bus here.
    e.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), QStringLiteral("unix:path=") + path("no-system-bus"));
    return e;
}

QString launcherScriptHelpers()
{
    // The limit is put in as whole seconds, since bash's SECONDS counts those. quit_launcher's
    // wait works only in the shell that started the launcher, because bash can wait only for its
    // own children.
    return QStringLiteral(R"SH(
wait_for() {
    local until=$((SECONDS + %1))
    while [ $SECONDS -lt $until ]; do grep -qF -- "$2" "$1" 2>/dev/null && return 0; sleep 0.05; done
    echo "timed out waiting for '$2' in $1"; return 1
}
quit_launcher() { kill -TERM "$app"; wait "$app"; echo "launcher exit $?"; }
)SH").arg(safetyNetMs / 1000);
}

QStringList launcherLogMessages(const QString& support)
{
    QStringList out;
    const QString text = QString::fromUtf8(readFile(support + QStringLiteral("/logs/launcher.log")));
    // A shorter line gives an empty message, and a line without a date loses its first 26
    // characters just the same.
    for (const QString& line : text.split('\n', Qt::SkipEmptyParts))
        out << line.mid(26);   // "YYYY-MM-DD HH:MM:SS +0000 "
    return out;
}

QList<QJsonObject> queuedEvents(const QString& support, const QString& name)
{
    QList<QJsonObject> out;
    // Content that isn't a JSON array reads as an empty array, so the result is an empty list and
    // not an error.
    const QJsonArray queue = QJsonDocument::fromJson(readFile(support + QStringLiteral("/analytics-queue.json"))).array();
    for (const QJsonValue& v : queue) {
        if (name.isEmpty() || v.toObject().value(QStringLiteral("name")).toString() == name)
            out << v.toObject();
    }
    return out;
}

bool waitForPhaseFile(const QString& support, const QByteArray& name, int ms)
{
    const QString file = support + QStringLiteral("/game-phase");
    // Reads the file again at each check and compares it whole, so even a line end after the name
    // would keep this waiting.
    return waitUntil([&] { return readFile(file) == name; }, ms);
}

} // namespace kit
