#pragma once
// The files the tool downloads, with the digests that fix exactly which
// files are accepted: Microsoft's offline installer of the .NET Framework
// 4.8.1 (its digest is also the identity of a prepared prefix) and the CLR
// shim libraries of each architecture from Microsoft's symbol server.

#include "prefixprep/RuntimeArchitecture.h"
#include "common/VerifiedDownload.h"

#include <QList>
#include <QString>

namespace prefixprep {

using common::TransferCallback;
using common::VerifiedDownload;

struct ActivationLibrary {
    QString name;  // file name in the cache and in system32; without ".dll" the DLL override
    VerifiedDownload download;
    QString digestSetting = {};  // the build setting that gives the digest, if it comes from one
};

struct DownloadCatalogue {
    VerifiedDownload package;
    QList<ActivationLibrary> arm64ActivationLibraries;
    QList<ActivationLibrary> x64ActivationLibraries;

    const QList<ActivationLibrary>& activationLibraries(RuntimeArchitecture architecture) const
    {
        return architecture == RuntimeArchitecture::arm64 ? arm64ActivationLibraries : x64ActivationLibraries;
    }

    // The tool's constants.
    static const DownloadCatalogue& builtIn();

    // Throws ApplicationError, naming the build setting, when a shim
    // library of the architecture has no digest to be checked against (a
    // build without them could fetch it but never accept it).
    void requireActivationDigests(RuntimeArchitecture architecture) const;
};

} // namespace prefixprep
