#pragma once
// How long a test waits for something that is bound to happen before it
// gives up: as long as ctest lets a test run. A busy machine can make a
// script, a launcher or a server take minutes where it takes a second alone;
// a wait that gives up earlier fails a test that was going to pass.

namespace kit {

inline constexpr int safetyNetMs = 300000;

} // namespace kit
