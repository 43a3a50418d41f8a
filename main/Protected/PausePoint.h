#pragma once
// Named steps of the session copy at which a test can halt the launcher
// (CORVELLE_TEST_PAUSE, builds with tests only): to kill it there and look
// at what a crash at that step leaves, or to change the world under it.
// In a release build a pause point is nothing at all.

namespace Sandbox {
void pausePoint(const char* name);
} // namespace Sandbox
