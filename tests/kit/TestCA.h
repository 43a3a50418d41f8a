#pragma once
// A certificate authority made at test time (no key is ever committed) and
// a server certificate it signed for "localhost" and 127.0.0.1, written as
// PEM files into a folder. Point CORVELLE_TEST_CA at caFile() and serve
// https with kit::HttpTestServer(ca).

#include <QString>

namespace kit {

class TestCA {
public:
    // Makes the authority and the server certificate in folder (created
    // when missing); ok() tells whether it worked.
    explicit TestCA(const QString& folder, const QString& name = QStringLiteral("Corvelle Test CA"));
    bool ok() const { return m_ok; }
    QString caFile() const { return m_folder + QStringLiteral("/ca.pem"); }
    QString certificateFile() const { return m_folder + QStringLiteral("/server.pem"); }
    QString keyFile() const { return m_folder + QStringLiteral("/server-key.pem"); }

private:
    QString m_folder;
    bool m_ok = false;
};

} // namespace kit
