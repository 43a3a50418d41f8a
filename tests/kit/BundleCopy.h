#pragma once
// A copy of the launcher bundle in a temporary folder, with its Info.plist
// open to edits (for example to point MTGOServiceURL at a loopback server).
// The executable is copied; the resources are shared with the build through
// a link, since tests only read them.

#include <QString>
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

} // namespace kit
