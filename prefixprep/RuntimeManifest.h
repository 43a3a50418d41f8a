#pragma once
// "runtime.json", read with strict typing: a missing required key, a value of
// the wrong JSON type or an unknown architecture fails the reading itself
// (SystemError with the reader's description), before any rule is checked.
// An optional key that is absent or null counts as absent.

#include "prefixprep/RuntimeArchitecture.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace prefixprep {

struct RuntimeManifest {
    qint64 schemaVersion = 0;
    std::optional<qint64> dockProtocolVersion;
    RuntimeArchitecture architecture = RuntimeArchitecture::native();
    std::optional<QString> minimumMacOSVersion;
    QString wine;
    QString wineLoader;
    QString wineserver;
    QString macDriver;
    QString windowsRuntime;
    std::optional<QString> direct3D9;
    std::optional<QString> vulkanLibrary;
    std::optional<bool> dxvkRequiresAppleGPU;

    // Parses the file's bytes; fileName names it in error descriptions.
    static RuntimeManifest decode(const QByteArray& json, const QString& fileName = QStringLiteral("runtime.json"));
};

} // namespace prefixprep
