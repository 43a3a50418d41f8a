#pragma once
// The TLS trust of the launcher's requests: the system's certificate
// authorities. Peers are always verified; nothing here turns that off.
// In builds with test switches CORVELLE_TEST_CA names a PEM file whose
// certificates are trusted as well (Qt does not read SSL_CERT_FILE here),
// so tests can serve https from loopback with a test authority.

#include <QSslConfiguration>

namespace platform {

// The configuration for a request: Qt's default one, plus the test
// authorities where the switch is compiled in and set.
QSslConfiguration tlsConfiguration();

} // namespace platform
