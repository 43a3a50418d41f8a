#pragma once
// Edits the framework's Config/machine.config so that "SHA256" and
// "System.Security.Cryptography.SHA256" resolve to the platform-backed
// SHA256Cng class. Idempotent: a file that already holds the mapping is not
// written at all; a changed one is replaced atomically.

#include <QString>

namespace prefixprep {

class FrameworkConfiguration {
public:
    explicit FrameworkConfiguration(QString directory) : m_directory(std::move(directory)) {}

    void enableNativeSHA256() const;

    static inline const QString classValue = QStringLiteral(
        "System.Security.Cryptography.SHA256Cng, System.Core, Version=4.0.0.0, Culture=neutral, PublicKeyToken=b77a5c561934e089");

private:
    QString m_directory;
};

} // namespace prefixprep
