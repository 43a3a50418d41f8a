#pragma once
// A small but realistic stand-in for Microsoft's offline installer of the
// .NET Framework 4.8.1, built on disk for tests and benchmarks:
//
// - component manifests in the urn:schemas-microsoft-com:asm.v3 namespace,
//   each beside the folder of its files: the CLR (clr.dll, clrjit.dll, the
//   type library), machine.config (destination spelt in other letter cases),
//   the shim helpers with a system-folder destination, a link and an
//   activation library, System.Xaml and PresentationFramework with global
//   assembly cache entries, registry keys with values of every type and
//   every substitution, destinations that must be skipped, and manifests
//   that must be ignored (other architectures, a capital-M extension);
// - packed with gcab into the update package of the architecture, beside a
//   decoy package of the other architecture, both packed with 7zz into one
//   archive that stands for the installer;
// - the two CLR shim libraries of each architecture as fixture files.
//
// serve() answers the installer and the shim libraries from a loopback
// server at the paths of Microsoft's servers; catalogue() is the test
// build's download catalogue pointing there.

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QString>

namespace kit {

class HttpTestServer;

struct FrameworkPackage {
    struct Component {
        QString manifest;                // file name, "<arch>_....manifest"
        QByteArray xml;
        QMap<QString, QByteArray> files; // relative to the component's folder
    };

    struct Options {
        QString architecture{};          // "x86_64" or "arm64"; empty: this machine's
        bool realistic = true;           // the hand-written components above
        bool decoy = true;               // the other architecture's package
        int syntheticManifests = 0;      // generated components (benchmarks)
        int filesPerManifest = 5;
        int syntheticFileSize = 4096;
        QList<Component> extra{};        // more components of the architecture
    };

    // Builds everything in folder (created when missing).
    static FrameworkPackage build(const QString& folder, const Options& options);

    QString architecture;   // "x86_64" or "arm64"
    QString installer;      // the outer archive
    QString installerSha256;
    qint64 installerSize = 0;
    QString componentsSource;  // the tree inside the update package
    struct Shim {
        QString name, path, sha256, urlPath;
        qint64 size = 0;
    };
    QList<Shim> shims;      // mscoree.dll, dfshim.dll of the architecture

    // The paths on Microsoft's servers.
    static QString installerPath();
    // Routes the installer and the shim libraries on the server.
    void serve(HttpTestServer& server) const;
    // The test build's catalogue for the server (see the test build).
    QJsonObject catalogue(const HttpTestServer& server, int idleTimeoutMs = 5000) const;
    // Writes the catalogue to path.
    void writeCatalogue(const QString& path, const HttpTestServer& server, int idleTimeoutMs = 5000) const;

    // Helpers for tests that write their own components.
    static QByteArray manifestXml(const QString& componentName, const QString& body,
                                  const QString& publicKeyToken = QStringLiteral("31bf3856ad364e35"));
    static QString nativeArchitecture();
    static QString componentName(const QString& architecture);  // "amd64" or "arm64"
    static QString frameworkFolder(const QString& architecture);
    static QString updatePackageName(const QString& architecture);
    static quint16 peMachine(const QString& architecture);
};

} // namespace kit
