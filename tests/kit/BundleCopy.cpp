#include "BundleCopy.h"

#include "Kit.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

namespace kit {

namespace {
QString xmlEscape(const QString& text)
{
    return text.toHtmlEscaped();
}
} // namespace

BundleCopy::BundleCopy()
{
    const QString from = bundleDir();
    if (!m_dir.isValid() || !QDir().mkpath(path() + QStringLiteral("/Contents/MacOS")))
        return;
    m_ok = QFile::copy(from + QStringLiteral("/Contents/MacOS/Corvelle"), executable()) &&
           QFile::copy(from + QStringLiteral("/Contents/Info.plist"), infoPlist()) &&
           QFile::link(from + QStringLiteral("/Contents/Resources"), path() + QStringLiteral("/Contents/Resources"));
    QFile::setPermissions(infoPlist(), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

QString BundleCopy::path() const
{
    return m_dir.path() + QStringLiteral("/Corvelle.app");
}

QString BundleCopy::executable() const
{
    return path() + QStringLiteral("/Contents/MacOS/Corvelle");
}

QString BundleCopy::infoPlist() const
{
    return path() + QStringLiteral("/Contents/Info.plist");
}

void BundleCopy::setInfo(const QString& key, const QString& value)
{
    QString plist = QString::fromUtf8(readFile(infoPlist()));
    const QString keyTag = QStringLiteral("<key>") + xmlEscape(key) + QStringLiteral("</key>");
    const QString valueTag = QStringLiteral("<string>") + xmlEscape(value) + QStringLiteral("</string>");
    const QRegularExpression existing(QRegularExpression::escape(keyTag) + QStringLiteral("\\s*<string>[^<]*</string>"));
    if (plist.contains(existing))
        plist.replace(existing, keyTag + QStringLiteral("\n\t") + valueTag);
    else
        plist.replace(QStringLiteral("</dict>"), QStringLiteral("\t") + keyTag + QStringLiteral("\n\t") + valueTag +
                                                     QStringLiteral("\n</dict>"));
    writeFile(infoPlist(), plist.toUtf8());
}

} // namespace kit
