/*
 * Decodes the runtime's JSON description into a RuntimeManifest. The bytes are parsed first, then
 * a Reader takes typed values out of the top-level object one key at a time. The first problem
 * found ends the decoding with a SystemError that names the file, so a caller never receives a
 * half-filled manifest. Keys that are not asked for are ignored.
 */
#include "prefixprep/RuntimeManifest.h"
#include "prefixprep/Errors.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>

#include <climits>

namespace prefixprep {

namespace {

// Couples the object with the file name, so that each accessor can report a bad key by itself. The
// optional accessors check the type, and the required ones add the check for presence.
class Reader {
public:
    Reader(const QJsonObject& object, const QString& fileName) : m_object(object), m_file(fileName) {}

    [[noreturn]] void fail(const QString& key, const QString& problem) const
    {
        // The three-argument arg() fills all places in one pass. A "%1" inside a problem text,
        // which may quote the file's own data, is therefore not replaced again.
        throw SystemError(QStringLiteral("The data in %1 is not valid: key \"%2\" %3.").arg(m_file, key, problem));
    }

    // The value, or nothing when absent or null.
    std::optional<QJsonValue> value(const QString& key) const
    {
        const auto it = m_object.constFind(key);
        // Treating null like an absent key here gives all accessors the same rule: a required key
        // set to null "is missing".
        if (it == m_object.constEnd() || it->isNull())
            return std::nullopt;
        return *it;
    }

    QJsonValue required(const QString& key) const
    {
        auto v = value(key);
        // fail() does not return, so the value is present when it is dereferenced below.
        if (!v)
            fail(key, QStringLiteral("is missing"));
        return *v;
    }

    std::optional<qint64> optionalInteger(const QString& key) const
    {
        const auto v = value(key);
        if (!v)
            return std::nullopt;
        // toInteger returns its default for a non-number, a fraction or a
        // value beyond 64 bits; two different defaults tell them apart.
        const qint64 a = v->toInteger(LLONG_MIN);
        const qint64 b = v->toInteger(LLONG_MAX);
        // 3 gives 3 both times and passes; 2.5 gives LLONG_MIN and then LLONG_MAX and is refused.
        // A genuine LLONG_MIN in the file still passes, since both calls then return it.
        if (!v->isDouble() || a != b)
            fail(key, QStringLiteral("must be an integer"));
        return a;
    }

    // required() goes first so that an absent key is reported as missing; after it,
    // optionalInteger() either throws or holds a value, which makes the dereference valid.
    qint64 integer(const QString& key) const
    {
        required(key);
        return *optionalInteger(key);
    }

    std::optional<QString> optionalString(const QString& key) const
    {
        const auto v = value(key);
        if (!v)
            return std::nullopt;
        if (!v->isString())
            fail(key, QStringLiteral("must be a string"));
        return v->toString();
    }

    // Presence and type are all that is checked; an empty string passes.
    QString string(const QString& key) const
    {
        required(key);
        return *optionalString(key);
    }

    std::optional<bool> optionalBool(const QString& key) const
    {
        const auto v = value(key);
        if (!v)
            return std::nullopt;
        // There is no conversion: 0, 1 and "true" are refused.
        if (!v->isBool())
            fail(key, QStringLiteral("must be true or false"));
        return v->toBool();
    }

private:
    QJsonObject m_object;
    QString m_file;
};

} // namespace

RuntimeManifest RuntimeManifest::decode(const QByteArray& json, const QString& fileName)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError)
        throw SystemError(QStringLiteral("The data in %1 is not valid JSON: %2 at offset %3.")
                              .arg(fileName, error.errorString())
                              .arg(error.offset));
    // Valid JSON may also be an array at the top, which has no keys to read.
    if (!document.isObject())
        throw SystemError(QStringLiteral("The data in %1 is not valid: the top level must be an object.").arg(fileName));

    const Reader r(document.object(), fileName);
    RuntimeManifest m;
    // The keys are read in this order, so with several bad ones the first in this list is
    // reported. The number itself is not judged here.
    m.schemaVersion = r.integer(QStringLiteral("schemaVersion"));
    m.dockProtocolVersion = r.optionalInteger(QStringLiteral("dockProtocolVersion"));
    const QString architecture = r.string(QStringLiteral("architecture"));
    const auto parsed = RuntimeArchitecture::fromRawValue(architecture);
    // Any string gets past r.string(), so an unknown name has to be refused separately.
    if (!parsed)
        r.fail(QStringLiteral("architecture"), QStringLiteral("names an unknown architecture \"%1\"").arg(architecture));
    m.architecture = *parsed;
    m.minimumMacOSVersion = r.optionalString(QStringLiteral("minimumMacOSVersion"));
    m.wine = r.string(QStringLiteral("wine"));
    m.wineLoader = r.string(QStringLiteral("wineLoader"));
    m.wineserver = r.string(QStringLiteral("wineserver"));
    m.macDriver = r.string(QStringLiteral("macDriver"));
    m.windowsRuntime = r.string(QStringLiteral("windowsRuntime"));
    m.direct3D9 = r.optionalString(QStringLiteral("direct3D9"));
    m.vulkanLibrary = r.optionalString(QStringLiteral("vulkanLibrary"));
    m.dxvkRequiresAppleGPU = r.optionalBool(QStringLiteral("dxvkRequiresAppleGPU"));
    return m;
}

} // namespace prefixprep
