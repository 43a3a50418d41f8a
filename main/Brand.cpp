#include "Brand.h"

#include "platform/TestSwitches.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QXmlStreamReader>

#include <mutex>

namespace Brand {

namespace {

// The Info.plist's top-level string values; other value types are left out,
// so that a key holding something else counts as absent.
using Strings = QHash<QString, QString>;

// Reads a value element and everything inside it; returns the text of a
// <string>, nothing for any other type.
std::optional<QString> readValue(QXmlStreamReader& xml)
{
    if (xml.name() == QLatin1String("string"))
        return xml.readElementText(QXmlStreamReader::IncludeChildElements);
    xml.skipCurrentElement();
    return std::nullopt;
}

std::optional<Strings> parsePlist(const QByteArray& data)
{
    Strings out;
    QXmlStreamReader xml(data);
    // Down to the top-level <dict>.
    while (xml.readNextStartElement()) {
        if (xml.name() == QLatin1String("plist"))
            continue;
        if (xml.name() != QLatin1String("dict"))
            return out;
        QString key;
        bool haveKey = false;
        while (xml.readNextStartElement()) {
            if (xml.name() == QLatin1String("key")) {
                key = xml.readElementText();
                haveKey = true;
                continue;
            }
            auto value = readValue(xml);
            if (haveKey && value)
                out.insert(key, *value);
            else if (haveKey)
                out.remove(key);
            haveKey = false;
        }
        break;
    }
    if (xml.hasError())
        return std::nullopt;
    return out;
}

// Larger than any Info.plist; a bigger file is not read whole.
constexpr qint64 kPlistCap = 4 * 1024 * 1024;

QString findBundle()
{
    // <bundle>/Contents/MacOS/<exe>
    const QFileInfo exe(QStringLiteral("/proc/self/exe"));
    const QString exePath = exe.symLinkTarget();
    if (!exePath.isEmpty()) {
        QDir dir = QFileInfo(exePath).dir();
        if (dir.dirName() == QLatin1String("MacOS") && dir.cdUp() && dir.dirName() == QLatin1String("Contents")
            && dir.cdUp())
            return dir.absolutePath();
    }
    const QString forced = platform::switches::value(platform::switches::bundle);
    if (!forced.isEmpty())
        return QDir::cleanPath(QDir(forced).absolutePath());
    return {};
}

struct Cache {
    std::mutex mutex;
    bool loaded = false;
    QString bundle;
    Strings strings;
};

Cache& cache()
{
    static Cache c;
    return c;
}

// Takes the values (read on first use).
template <typename Fn>
auto withCache(Fn&& fn)
{
    Cache& c = cache();
    std::lock_guard lock(c.mutex);
    if (!c.loaded) {
        c.loaded = true;
        c.bundle = findBundle();
        if (!c.bundle.isEmpty()) {
            QFile f(c.bundle + QStringLiteral("/Contents/Info.plist"));
            if (f.open(QIODevice::ReadOnly))
                c.strings = parsePlist(f.read(kPlistCap)).value_or(Strings());
        }
    }
    return fn(c);
}

} // namespace

std::optional<QHash<QString, QString>> readInfoStrings(const QString& plistPath)
{
    QFile f(plistPath);
    if (!f.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray data = f.read(kPlistCap);
    if (f.error() != QFileDevice::NoError)
        return std::nullopt;
    return parsePlist(data);
}

QString infoString(const QString& key)
{
    return withCache([&](Cache& c) { return c.strings.value(key); });
}

QString name()
{
    return withCache([](Cache& c) {
        auto it = c.strings.constFind(QStringLiteral("CFBundleDisplayName"));
        return it != c.strings.constEnd() ? *it : QStringLiteral("Corvelle");
    });
}

QString version()
{
    return withCache([](Cache& c) {
        auto it = c.strings.constFind(QStringLiteral("CFBundleShortVersionString"));
        return it != c.strings.constEnd() ? *it : QStringLiteral("0");
    });
}

QString fileName()
{
    QString n = name();
    n.replace(QLatin1Char(' '), QLatin1Char('-'));
    return n;
}

std::optional<QString> supportEmail()
{
    const QString v = infoString(QStringLiteral("MTGOSupportEmail"));
    if (v.isEmpty())
        return std::nullopt;
    return v;
}

std::optional<QUrl> serviceURL()
{
    const QString v = infoString(QStringLiteral("MTGOServiceURL")).trimmed();
    if (v.isEmpty())
        return std::nullopt;
    const QUrl url(v, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty()
        || (url.scheme() != QLatin1String("https") && url.scheme() != QLatin1String("http")))
        return std::nullopt;
    return url;
}

std::optional<QUrl> serviceEndpoint(const QString& component)
{
    std::optional<QUrl> url = serviceURL();
    if (!url)
        return std::nullopt;
    QString path = url->path();
    if (!path.endsWith(QLatin1Char('/')))
        path += QLatin1Char('/');
    url->setPath(path + component);
    return url;
}

QString bundleIdentifier()
{
    return infoString(QStringLiteral("CFBundleIdentifier"));
}

QString bundlePath()
{
    return withCache([](Cache& c) { return c.bundle; });
}

QString resourcesPath()
{
    const QString b = bundlePath();
    return b.isEmpty() ? QString() : b + QStringLiteral("/Contents/Resources");
}

QString iconFile()
{
    return resourcesPath() + QStringLiteral("/AppIcon.png");
}

void resetForTests()
{
    Cache& c = cache();
    std::lock_guard lock(c.mutex);
    c.loaded = false;
    c.bundle.clear();
    c.strings.clear();
}

} // namespace Brand
