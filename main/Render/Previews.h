#pragma once
// The screenshot renderer: draws the launcher's own screens into PNG files
// for the web pages and the documentation. Each mode runs once at start-up
// instead of the normal start and returns the process's exit status.

#include <QString>
#include <QStringList>

#include <optional>

namespace Previews {
// Set by the slide renderer; the views show their marketing look.
inline bool marketing = false;

// Sets marketing and tells the views.
void setMarketing(bool on);

// The install log's tail for the install picture: of the last
// kInstallLogWindow bytes of the file (not through a link; a line cut by
// the window's start dropped), read as strict UTF-8, the lines that are not
// blank, and of those the last one that mentions the .NET Framework's
// installation with up to five before it. None when the file cannot be
// read, is not UTF-8 or has no such line.
inline constexpr qint64 kInstallLogWindow = 4 * 1024 * 1024;
std::optional<QStringList> installLogTail(const QString& path);

// The three modes; each returns 0 when every picture of its set was written.
int render(const QString& folder);
int renderPath(const QString& folder);
int renderReview(const QString& folder);
} // namespace Previews
