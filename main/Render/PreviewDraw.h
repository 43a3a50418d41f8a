#pragma once
// What the three render sets share: the output folder, the drawing of one
// view into one PNG file, and the closing line.

#include <QString>
#include <QVariantMap>

namespace Previews {

// The views drawn through a window.
enum class Shot {
    launcher,          // the launcher window's content
    settingsPanel,     // padded 20, 560 wide, on the window background
    notificationMock,  // padded 28, 560 wide, on the window background
    lowMemoryBanner,   // padded 20, 560 wide, on the window background
    reviewPrompt,      // on the window background
    screenAccessIntro,
    carouselSlide,     // the install screen's carousel, padded 16, 544 wide
};

// Makes the output folder with its missing parents; false when it cannot.
bool makeFolder(const QString& folder);

// Draws `shot` in its current model state into `folder`/`name`: written to a
// temporary file beside it and renamed over the name. Prints
// "failed: <name>" and returns false when nothing could be drawn or written.
bool snapshot(Shot shot, const QString& folder, const QString& name, bool active = false);

// The same for a view that is given values when it is made (the
// notification picture's "title" and "text").
bool snapshot(Shot shot, const QVariantMap& properties, const QString& folder, const QString& name,
              bool active = false);

// Draws `shot` without showing a window: the picture of a never-shown
// window, written as snapshot() writes it. Same result and messages.
bool save(Shot shot, const QString& folder, const QString& name);

// The end of a set: "rendered to <absolute folder>" when every picture was
// written. Returns the exit status (0, or 1 after a failure).
int finish(const QString& folder, bool allWritten);

} // namespace Previews
