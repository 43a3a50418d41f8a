#pragma once
// Keeps the machine from idle sleep while Remote Play is kept on.

namespace StayAwake {
// Re-evaluates whether idle sleep is to be prevented and takes or releases
// the inhibition. Main thread.
void update();
} // namespace StayAwake
