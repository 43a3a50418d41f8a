#pragma once
// The product's identity and build settings, read from the bundle's
// Info.plist once each and kept.

#include <QHash>
#include <QString>
#include <QUrl>

#include <optional>

namespace Brand {
QString name();                          // "CFBundleDisplayName", else "Corvelle"
QString version();                       // "CFBundleShortVersionString", else "0"
QString fileName();                      // name() with blanks as "-"
std::optional<QString> supportEmail();   // "MTGOSupportEmail"; empty counts as absent
std::optional<QUrl> serviceURL();        // "MTGOServiceURL", the makers' web service
// The service's address with one path component added ("events",
// "support", "review"); none without a service address.
std::optional<QUrl> serviceEndpoint(const QString& component);
QString bundleIdentifier();              // "CFBundleIdentifier", empty when absent
// Any other string key of the Info.plist (empty when absent or not a string).
QString infoString(const QString& key);

// The top-level string values of an Info.plist file (values of other types
// left out); none when the file cannot be read or parsed.
std::optional<QHash<QString, QString>> readInfoStrings(const QString& plistPath);

// The bundle this executable belongs to: <bundle>/Contents/MacOS/<exe>.
// A program outside a bundle (a test) takes CORVELLE_BUNDLE; empty when
// there is none.
QString bundlePath();
QString resourcesPath();                 // <bundle>/Contents/Resources
QString iconFile();                      // <resources>/AppIcon.png

// Tests: forget what was read so the next call reads the Info.plist anew.
void resetForTests();
} // namespace Brand
