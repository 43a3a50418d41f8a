#pragma once
// The screenshot renderer: draws the launcher's own screens into PNG files
// for the web pages and the documentation. Each mode runs once at start-up
// instead of the normal start and returns the process's exit status.

#include <QString>

namespace Previews {
// Set by the slide renderer; the views show their marketing look.
inline bool marketing = false;

// The three modes; each returns 0 when every picture of its set was written.
int render(const QString& folder);
int renderPath(const QString& folder);
int renderReview(const QString& folder);
} // namespace Previews
