#pragma once
// The machine the launcher runs on: its processor architecture and whether
// it can run x86_64 programs (the Rosetta question on Apple silicon).

#include <QString>

namespace platform {

// The machine name: "arm64" for Apple silicon and other ARM64 machines,
// "x86_64" for Intel. CORVELLE_HOST_ARCH overrides it.
QString hostArchitecture();
// hostArchitecture() is "arm64"; worked out once per process.
bool hostIsAppleSilicon();
// Whether x86_64 programs can run here. CORVELLE_ROSETTA=1/0 overrides it.
// Without it: true when this launcher itself runs as x86_64 code (it then
// already runs x86_64 code), else whether the kernel has an enabled
// binfmt_misc handler for x86_64 programs. Asked anew at each call.
bool canRunX86_64();

} // namespace platform
