#include "platform/TlsTrust.h"
#include "platform/TestSwitches.h"

#include <QSslCertificate>

namespace platform {

QSslConfiguration tlsConfiguration()
{
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    // Added to the system's authorities, never in place of verification: a
    // peer must still present a valid chain for its name.
    const QString file = switches::value(switches::testCA);
    if (!file.isEmpty())
        configuration.addCaCertificates(QSslCertificate::fromPath(file, QSsl::Pem));
    return configuration;
}

} // namespace platform
