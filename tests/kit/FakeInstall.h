#pragma once
// Support folders that look installed to the launcher's installation check,
// without a real Wine.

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

} // namespace kit
