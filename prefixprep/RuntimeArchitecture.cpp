/*
 * Translates one processor value into the differing spellings that the runtime manifest, the .NET
 * folders and the component manifests use.
 */
#include "prefixprep/RuntimeArchitecture.h"

namespace prefixprep {

// The comparison is exact, so "ARM64" and "amd64" both yield nothing.
std::optional<RuntimeArchitecture> RuntimeArchitecture::fromRawValue(const QString& raw)
{
    if (raw == QLatin1String("arm64"))
        return RuntimeArchitecture(arm64);
    if (raw == QLatin1String("x86_64"))
        return RuntimeArchitecture(x86_64);
    return std::nullopt;
}

QString RuntimeArchitecture::rawValue() const
{
    return m_value == arm64 ? QStringLiteral("arm64") : QStringLiteral("x86_64");
}

QString RuntimeArchitecture::frameworkFolder() const
{
    return m_value == arm64 ? QStringLiteral("FrameworkArm64") : QStringLiteral("Framework64");
}

// Not interchangeable with rawValue(): x86_64 is "amd64" here.
QString RuntimeArchitecture::componentName() const
{
    return m_value == arm64 ? QStringLiteral("arm64") : QStringLiteral("amd64");
}

QString RuntimeArchitecture::gacFolder() const
{
    return m_value == arm64 ? QStringLiteral("GAC_ARM64") : QStringLiteral("GAC_64");
}

} // namespace prefixprep
