#pragma once
// A copy of the launcher bundle in a temporary folder, with its Info.plist
// open to edits (for example to point MTGOServiceURL at a loopback server).
// The executable is copied; the resources are shared with the build through
// a link, since tests only read them.

#include <QProcessEnvironment>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace kit {

class BundleCopy {
public:
    // under: folders between the temporary folder and the bundle
    // ("AppTranslocation/X" gives <tmp>/AppTranslocation/X/Corvelle.app).
    explicit BundleCopy(const QString& under = QString());
    bool ok() const { return m_ok; }
    QString folder() const { return m_dir.path(); }   // <tmp>
    QString path() const;          // <tmp>[/<under>]/Corvelle.app
    QString executable() const;    // <bundle>/Contents/MacOS/Corvelle
    QString infoPlist() const;

    // Sets a string key of the Info.plist (adds it when missing).
    void setInfo(const QString& key, const QString& value);
    // The update feed at feedURL, signed with the key whose public half is
    // given, offering images from "localhost".
    void useUpdateFeed(const QString& publicKey, const QString& feedURL);
    // Gives the bundle a Resources folder of its own in place of the link
    // to the build's: a link per entry of the build's, so entries can be
    // added beside them. True when it is in place (also when it was).
    bool ownResources();
    // Puts the Remote Play stand-in (tests/kit/fakehelper) into the bundle's
    // own Resources as remote/quorrin, copied. True when it is there.
    bool addRemoteHelper();

private:
    QTemporaryDir m_dir;
    QString m_under;
    bool m_ok = false;
};

// The Remote Play stand-in the build made.
QString fakeHelperPath();

// Sets a string key of an Info.plist file (adds it when missing).
void setInfoString(const QString& plist, const QString& key, const QString& value);
// The update settings of an Info.plist (see BundleCopy::useUpdateFeed).
void setUpdateFeed(const QString& plist, const QString& publicKey, const QString& feedURL);

// Zips folder's entries (their names relative to folder) into zipFile
// with "zip -r -y" (links kept as links). True when zip succeeded.
bool zipFolder(const QString& folder, const QString& zipFile);

// The environment of a launcher run that stays inside root: the support
// folder root/support, home, settings store, data, cache, runtime and
// temporary (TMPDIR) folders under root (made here), offscreen windows, the notification service
// scripted by root/notify (written when missing: permission granted), the
// window list and desktop actions in files under root, system tools from
// toolsDir. No CORVELLE_* or MTGO_* variable of the caller is kept.
QProcessEnvironment launcherEnv(const QString& root, const QString& toolsDir);

// The messages of the launcher log in the support folder, without their
// dates, oldest first.
QStringList launcherLogMessages(const QString& support);
// The usage events queued in the support folder, oldest first; only those
// of the given name when one is given.
QList<QJsonObject> queuedEvents(const QString& support, const QString& name = {});
// Waits until the support folder's game-phase file holds the name.
bool waitForPhaseFile(const QString& support, const QByteArray& name, int ms);

// Bash functions for a script that drives a launcher it started (its pid in
// $app): wait_for FILE TEXT waits for a text in a file (a recorded event,
// bounded by the safety net); quit_launcher ends the launcher and prints
// "launcher exit N".
QString launcherScriptHelpers();

} // namespace kit
