/*
 * Holds the table of downloads and turns down an architecture whose shim libraries cannot be
 * checked. The table is built once, with the shim digests taken from the build settings, and any
 * of these may be empty. requireActivationDigests is the check for that and throws at the first
 * library without a digest.
 */
#include "prefixprep/Downloads.h"
#include "prefixprep/Errors.h"
#include "BuildSettings.h"

namespace prefixprep {

namespace {

// The file name stands on both sides of the key, as in dfshim.dll/3576AA6935e000/dfshim.dll. The
// setting's name is kept only for the error message.
ActivationLibrary shim(const char* name, const char* key, const char* sha256, const char* setting)
{
    const QString file = QString::fromLatin1(name);
    return {file,
            {QUrl(QStringLiteral("https://msdl.microsoft.com/download/symbols/%1/%2/%1").arg(file, QString::fromLatin1(key))),
             QString::fromLatin1(sha256)},
            QString::fromLatin1(setting)};
}

} // namespace

const DownloadCatalogue& DownloadCatalogue::builtIn()
{
    // Filled by position: installer, arm64 list, x64 list. Both lists hold the same file names, so
    // swapping them would still compile.
    static const DownloadCatalogue catalogue{
        {QUrl(QStringLiteral("https://download.microsoft.com/download/4/b/2/cd00d4ed-ebdd-49ee-8a33-eabc3d1030e3/NDP481-x86-x64-AllOS-ENU.exe")),
         QStringLiteral("c0ca2e0c9cd18a24a0a77369a13fae2c2c4e8bc83355dd24e5ddc00f9d791fe3")},
        {shim("mscoree.dll", "3E10D7C2cd000", build::arm64MscoreeSha256, "PREFIXPREP_ARM64_MSCOREE_SHA256"),
         shim("dfshim.dll", "3576AA6935e000", build::arm64DfshimSha256, "PREFIXPREP_ARM64_DFSHIM_SHA256")},
        {shim("mscoree.dll", "51BD878B65000", build::x64MscoreeSha256, "PREFIXPREP_X64_MSCOREE_SHA256"),
         shim("dfshim.dll", "2E2B80CD188000", build::x64DfshimSha256, "PREFIXPREP_X64_DFSHIM_SHA256")},
    };
    return catalogue;
}

void DownloadCatalogue::requireActivationDigests(RuntimeArchitecture architecture) const
{
    for (const ActivationLibrary& library : activationLibraries(architecture)) {
        if (!library.download.sha256.isEmpty())
            continue;
        // digestSetting is empty by default; then there is no setting to name in the message.
        if (library.digestSetting.isEmpty())
            throw ApplicationError(QStringLiteral("This build cannot verify %1: it has no SHA-256 for it.").arg(library.name));
        throw ApplicationError(QStringLiteral("This build cannot verify %1: the build setting %2 is empty. "
                                              "See \"What a default build installs\" in the README.")
                                   .arg(library.name, library.digestSetting));
    }
}

} // namespace prefixprep
