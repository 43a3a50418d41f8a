#pragma once
// Support folders that look installed to the launcher's installation check,
// without a real Wine.

#include "tests/kit/FakeRuntime.h"

#include <QString>

namespace kit {

// The rosetta engine's runtime and prefix in the support folder: an
// executable "wine" (and "wineserver") in the runtime's bin folder, the
// prefix marker ".mtgo-dotnet48" and bin/AudioPatch.exe. Returns the wine
// path. The fake wine records nothing and exits 0.
QString installFakeRosettaRuntime(const QString& support);

// The same for the arm64 engine: the runtime's wine and the marker
// ".mtgo-arm64-ready" in "prefix-arm64".
QString installFakeArm64Runtime(const QString& support);

// A support folder the launcher can play from with the recording fake Wine:
// the engine's runtime (a kit::FakeRuntime at its place), its prefix made by
// the fake wineboot with the prefix's C# compilers (Framework64 and
// FrameworkArm64), the installation's markers and bin/AudioPatch.exe (a
// Windows program the fake Wine would start as a tagged process). With
// configured, the prefix's configuration marker holds the launcher's
// configuration version, so configure.sh does not run. The record is empty.
// The Windows user's folders lead into home (the process's home folder when
// empty), as Wine links them.
FakeRuntime installPlayable(const QString& support, bool arm64, bool configured = true, const QString& home = {});

} // namespace kit
