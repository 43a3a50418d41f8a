#pragma once
// The application's dock tile: its badge text and the attention request.
// On this machine the badge is kept here and announced on the session bus
// as a launcher entry (count and urgency, which docks such as KDE's and
// Ubuntu's show); the attention request is the launcher window's urgency
// hint. CORVELLE_DESKTOP_RECORD records both ("badge !", "badge ",
// "attention informational").

#include <QString>

class QWindow;

namespace platform {

void setDockBadge(const QString& label);   // empty clears it
QString dockBadge();
// critical false: an informational request (one bounce, an urgency hint).
void requestAttention(QWindow* window, bool critical);

} // namespace platform
