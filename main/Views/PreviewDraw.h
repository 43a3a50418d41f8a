#pragma once
// What the three render sets share: the output folder, the drawing of one
// view into one PNG file, and the closing line.

#include <QString>

namespace Previews {

// The views drawn through a window.
enum class Shot {
    launcher,          // the launcher window's content
    settingsPanel,     // padded 20, 560 wide, on the window background
    notificationMock,  // padded 28, 560 wide, on the window background
    lowMemoryBanner,   // padded 20, 560 wide, on the window background
    reviewPrompt,      // on the window background
    screenAccessIntro,
};

// Makes the output folder with its missing parents; false when it cannot.
bool makeFolder(const QString& folder);

// Draws `shot` in its current model state into `folder`/`name`: written to a
// temporary file beside it and renamed over the name. Prints
// "failed: <name>" and returns false when nothing could be drawn or written.
bool snapshot(Shot shot, const QString& folder, const QString& name, bool active = false);

// The end of a set: "rendered to <absolute folder>" when every picture was
// written. Returns the exit status (0, or 1 after a failure).
int finish(const QString& folder, bool allWritten);

} // namespace Previews
