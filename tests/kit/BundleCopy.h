#pragma once
// A copy of the launcher bundle in a temporary folder, with its Info.plist
// open to edits (for example to point MTGOServiceURL at a loopback server).
// The executable is copied; the resources are shared with the build through
// a link, since tests only read them.

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace kit {

class BundleCopy {
public:
    BundleCopy();
    bool ok() const { return m_ok; }
    QString path() const;          // <tmp>/Corvelle.app
    QString executable() const;    // <bundle>/Contents/MacOS/Corvelle
    QString infoPlist() const;

    // Sets a string key of the Info.plist (adds it when missing).
    void setInfo(const QString& key, const QString& value);

private:
    QTemporaryDir m_dir;
    bool m_ok = false;
};

// Sets a string key of an Info.plist file (adds it when missing).
void setInfoString(const QString& plist, const QString& key, const QString& value);

// The environment of a launcher run that stays inside root: the support
// folder root/support, home, settings store, data, cache and runtime folders
// under root (made here), offscreen windows, the notification service
// scripted by root/notify (written when missing: permission granted), the
// window list and desktop actions in files under root, system tools from
// toolsDir. No CORVELLE_* or MTGO_* variable of the caller is kept.
QProcessEnvironment launcherEnv(const QString& root, const QString& toolsDir);

// The messages of the launcher log in the support folder, without their
// dates, oldest first.
QStringList launcherLogMessages(const QString& support);
// Waits until the support folder's game-phase file holds the name.
bool waitForPhaseFile(const QString& support, const QByteArray& name, int ms);

// Bash functions for a script that drives a launcher it started (its pid in
// $app): wait_for FILE TEXT waits for a text in a file (a recorded event,
// bounded by a minute); quit_launcher ends the launcher and prints
// "launcher exit N".
QString launcherScriptHelpers();

} // namespace kit
