#pragma once
// Applies the component manifests of the framework's update package to the
// prefix's drive C, as a Windows installer would: for every manifest of the
// runtime's architecture (in name order) it copies the component's files to
// their destinations under the framework's folders (and, on x86_64, the
// system folder), copies the component's activation libraries into the
// system folder and collects its registry keys into one WineRegistry.
//
// Paths are matched against what is on disk without regard to case, as
// Windows would; where this file system holds several names that differ
// only in case, the exact spelling wins, otherwise the smallest name.
// Nothing is ever written outside drive C: a path piece ".." or "." or one
// holding "$" or ":" is refused, and so is a folder link that leads out.

#include "prefixprep/Files.h"
#include "prefixprep/RuntimeArchitecture.h"
#include "prefixprep/WineRegistry.h"

#include <QString>

#include <functional>

namespace prefixprep {

class FrameworkComponents {
public:
    // (manifests applied so far, their number)
    using ProgressCallback = std::function<void(qint64 done, qint64 total)>;

    // What happens to the files of the components folder: kept (copied into
    // place), or moved into place at their last use, for a folder that is
    // thrown away afterwards.
    enum class Sources { keep, move };

    // directory: the unpacked package's "components" folder.
    FrameworkComponents(QString directory, QString driveC, RuntimeArchitecture architecture, Sources sources = Sources::keep);

    // Applies every manifest and returns the registry with every key of
    // every applied manifest. Reports (0, total) first and (n, total) after
    // each manifest, on the calling thread. The manifests are read and
    // worked out a few ahead on a thread of its own. Every file put in drive C and
    // every folder made or changed there goes on the list `written` (when
    // given), to be flushed before anything says they are there. Throws
    // ApplicationError for a broken package, SystemError for file and XML
    // errors; files copied before a failure stay.
    WineRegistry install(const ProgressCallback& progress = {}, files::FlushList* written = nullptr) const;

    // The three substitutions of registry key names and values.
    static QString substituteRegistryText(QString text);

private:
    QString m_directory;
    QString m_driveC;
    RuntimeArchitecture m_architecture;
    Sources m_sources;
};

} // namespace prefixprep
