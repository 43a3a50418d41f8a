#pragma once
// Every environment variable that switches a platform service to its test
// behaviour, in one place. platform/README.md lists them too.

namespace platform::switches {

// The macOS version the host reports ("major.minor" or "major.minor.patch").
inline constexpr char macOSVersion[] = "CORVELLE_MACOS_VERSION";
// Comma-separated Metal GPU family values of the one stand-in GPU
// ("1001" is the Apple 1 family). Unset or empty: no Metal device.
inline constexpr char appleGPUFamilies[] = "CORVELLE_APPLE_GPU_FAMILIES";

} // namespace platform::switches
