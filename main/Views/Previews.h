#pragma once
// The screenshot renderer of the launcher's screens. Not built yet: the
// render modes fall through to the normal start until it is, and these
// calls render nothing.

#include <QString>

namespace Previews {
// Set by the slide renderer; the views show their marketing look.
inline bool marketing = false;

void render(const QString& folder);
void renderPath(const QString& folder);
void renderReview(const QString& folder);
} // namespace Previews
