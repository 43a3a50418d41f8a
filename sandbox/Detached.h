#pragma once
// The helpers that run inside the sandbox beside the command (the name
// rule's helper, the display's proxy): this program run again, as processes
// nobody waits for.

#include <string>
#include <vector>

namespace sandbox::detached {

// Starts the program at self with the arguments (argument 0 is self) as a
// grandchild: the middle process ends at once, so the helper is nobody's
// child to wait for, and whoever waits for the command waits for the
// command alone. The helper gets every descriptor of the caller that is
// not closed on exec. Returns false when it could not be started.
bool start(const char* self, std::vector<std::string> args);

// Points the standard streams at /dev/null and closes every other
// descriptor but those to keep.
void keepOnly(std::vector<int> keep);

} // namespace sandbox::detached
