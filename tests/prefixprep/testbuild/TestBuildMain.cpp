// The tool with its download catalogue read from a file, for tests only:
// $PREFIXPREP_TEST_CATALOGUE names a JSON file
//   {"package": {"url": "...", "sha256": "..."},
//    "arm64": [{"name": "mscoree.dll", "url": "...", "sha256": "..."}, ...],
//    "x86_64": [...],
//    "idleTimeoutMs": 2000}
// Anything missing keeps the built-in value.
#include "prefixprep/Downloads.h"
#include "prefixprep/Run.h"
#include "common/VerifiedDownload.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>

using namespace prefixprep;

namespace {

VerifiedDownload downloadFrom(const QJsonObject& o, const VerifiedDownload& fallback)
{
    return {o.contains(QStringLiteral("url")) ? QUrl(o.value(QStringLiteral("url")).toString()) : fallback.url,
            o.contains(QStringLiteral("sha256")) ? o.value(QStringLiteral("sha256")).toString() : fallback.sha256};
}

QList<ActivationLibrary> librariesFrom(const QJsonValue& value, const QList<ActivationLibrary>& fallback)
{
    if (!value.isArray())
        return fallback;
    QList<ActivationLibrary> list;
    for (const QJsonValue& v : value.toArray()) {
        const QJsonObject o = v.toObject();
        list.append({o.value(QStringLiteral("name")).toString(), downloadFrom(o, {})});
    }
    return list;
}

} // namespace

int main(int argc, char** argv)
{
    DownloadCatalogue catalogue = DownloadCatalogue::builtIn();
    const QString path = qEnvironmentVariable("PREFIXPREP_TEST_CATALOGUE");
    if (!path.isEmpty()) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            std::fprintf(stderr, "cannot read the test catalogue %s\n", qPrintable(path));
            return 3;
        }
        const QJsonObject o = QJsonDocument::fromJson(file.readAll()).object();
        catalogue.package = downloadFrom(o.value(QStringLiteral("package")).toObject(), catalogue.package);
        catalogue.arm64ActivationLibraries = librariesFrom(o.value(QStringLiteral("arm64")), catalogue.arm64ActivationLibraries);
        catalogue.x64ActivationLibraries = librariesFrom(o.value(QStringLiteral("x86_64")), catalogue.x64ActivationLibraries);
        if (o.contains(QStringLiteral("idleTimeoutMs")))
            VerifiedDownload::setIdleTimeout(std::chrono::milliseconds(o.value(QStringLiteral("idleTimeoutMs")).toInteger()));
    }
    return toolMain(argc, argv, catalogue);
}
