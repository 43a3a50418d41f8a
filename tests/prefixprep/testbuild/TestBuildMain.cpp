// The tool with its download catalogue read from a file, for tests only:
// $PREFIXPREP_TEST_CATALOGUE names a JSON file
//   {"package": {"url": "...", "sha256": "..."},
//    "arm64": [{"name": "mscoree.dll", "url": "...", "sha256": "..."}, ...],
//    "x86_64": [...],
//    "idleTimeoutMs": 2000}
// "package" is required; a list or the time-out that is absent keeps the
// built-in value. A catalogue that is missing, unreadable or malformed in
// any way (a wrong type, a missing field, an unknown key) stops the program
// with status 3 before it does anything, so that a test never reaches the
// real download addresses by mistake.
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

// Carries the reason from the readers below to main, which prints it after the catalogue's path.
struct Malformed {
    QString what;
};

// A missing key yields an undefined value, which is no string either, so absence and a wrong type
// give the same message. An empty string is accepted.
QString stringField(const QJsonObject& o, const QString& key, const QString& where)
{
    const QJsonValue value = o.value(key);
    if (!value.isString())
        throw Malformed{QStringLiteral("%1 needs the string \"%2\"").arg(where, key)};
    return value.toString();
}

// Finds only keys that do not belong; that the needed ones are present is checked where they are
// read.
void onlyKeys(const QJsonObject& o, const QStringList& keys, const QString& where)
{
    for (const QString& key : o.keys())
        if (!keys.contains(key))
            throw Malformed{QStringLiteral("%1 has the unknown key \"%2\"").arg(where, key)};
}

VerifiedDownload downloadFrom(const QJsonObject& o, const QString& where)
{
    const QUrl url(stringField(o, QStringLiteral("url"), where), QUrl::StrictMode);
    // A text such as "file.zip" is a valid relative URL, so the host is checked as well. The
    // digest is only required to be a string here.
    if (!url.isValid() || url.host().isEmpty())
        throw Malformed{QStringLiteral("%1 has no valid \"url\"").arg(where)};
    return {url, stringField(o, QStringLiteral("sha256"), where)};
}

// An absent key keeps the built-in list, but an empty list in the file replaces it with no
// libraries at all. A null counts as present and is refused.
QList<ActivationLibrary> librariesFrom(const QJsonObject& catalogue, const QString& key, const QList<ActivationLibrary>& builtIn)
{
    if (!catalogue.contains(key))
        return builtIn;
    const QJsonValue value = catalogue.value(key);
    if (!value.isArray())
        throw Malformed{QStringLiteral("\"%1\" must be a list").arg(key)};
    QList<ActivationLibrary> list;
    for (const QJsonValue& v : value.toArray()) {
        const QString where = QStringLiteral("an entry of \"%1\"").arg(key);
        if (!v.isObject())
            throw Malformed{where + QStringLiteral(" is not an object")};
        const QJsonObject o = v.toObject();
        // The url and sha256 keys are allowed here because downloadFrom reads them from this same
        // object.
        onlyKeys(o, {QStringLiteral("name"), QStringLiteral("url"), QStringLiteral("sha256")}, where);
        list.append({stringField(o, QStringLiteral("name"), where), downloadFrom(o, where)});
    }
    return list;
}

// Reads the file and lays its entries over the built-in catalogue. Any error leaves by exception,
// so a caller never gets a partly replaced catalogue.
DownloadCatalogue catalogueFrom(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw Malformed{QStringLiteral("cannot be read: ") + file.errorString()};
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
    if (error.error != QJsonParseError::NoError)
        throw Malformed{QStringLiteral("is not valid JSON: %1 at offset %2").arg(error.errorString()).arg(error.offset)};
    if (!document.isObject())
        throw Malformed{QStringLiteral("is not a JSON object")};
    const QJsonObject o = document.object();
    onlyKeys(o, {QStringLiteral("package"), QStringLiteral("arm64"), QStringLiteral("x86_64"), QStringLiteral("idleTimeoutMs")},
             QStringLiteral("the catalogue"));

    DownloadCatalogue catalogue = DownloadCatalogue::builtIn();
    const QJsonValue package = o.value(QStringLiteral("package"));
    // Checked before toObject, which turns any other type into an empty object and would lead to a
    // misleading message about a missing url.
    if (!package.isObject())
        throw Malformed{QStringLiteral("needs the object \"package\"")};
    onlyKeys(package.toObject(), {QStringLiteral("url"), QStringLiteral("sha256")}, QStringLiteral("\"package\""));
    catalogue.package = downloadFrom(package.toObject(), QStringLiteral("\"package\""));
    catalogue.arm64ActivationLibraries = librariesFrom(o, QStringLiteral("arm64"), catalogue.arm64ActivationLibraries);
    catalogue.x64ActivationLibraries = librariesFrom(o, QStringLiteral("x86_64"), catalogue.x64ActivationLibraries);
    if (o.contains(QStringLiteral("idleTimeoutMs"))) {
        // toInteger returns the default for anything that is not a whole number, so "2000" in
        // quotes and 2.5 both become -1 and fail the same test as 0.
        const qint64 timeout = o.value(QStringLiteral("idleTimeoutMs")).toInteger(-1);
        if (timeout <= 0)
            throw Malformed{QStringLiteral("\"idleTimeoutMs\" must be a positive integer")};
        // The time-out is not part of the returned catalogue: it is set through a static function
        // as a side effect, after every other check has passed and before main starts the tool.
        VerifiedDownload::setIdleTimeout(std::chrono::milliseconds(timeout));
    }
    return catalogue;
}

} // namespace

int main(int argc, char** argv)
{
    const QString path = qEnvironmentVariable("PREFIXPREP_TEST_CATALOGUE");
    // An unset variable and an empty one both give an empty string and are treated alike.
    if (path.isEmpty()) {
        std::fprintf(stderr, "PREFIXPREP_TEST_CATALOGUE does not name the test catalogue\n");
        return 3;
    }
    try {
        const DownloadCatalogue catalogue = catalogueFrom(path);
        // The tool starts only once the catalogue has been read in full, and its status is
        // returned unchanged.
        return toolMain(argc, argv, catalogue);
    } catch (const Malformed& m) {
        std::fprintf(stderr, "the test catalogue %s %s\n", qPrintable(path), qPrintable(m.what));
        return 3;
    }
}
