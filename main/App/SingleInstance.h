#pragma once
// One launcher per support folder. A second normal start hands over to the
// launcher that already runs (which then shows its window, as a click on
// the Dock icon would) and ends; the command-line modes are not affected.

#include <QObject>
#include <QString>

#include <functional>

class QLocalServer;

namespace SingleInstance {

// The socket's path for the current support folder: in the user's runtime
// folder (XDG_RUNTIME_DIR) when there is one, else the temporary folder.
QString socketPath();

// Asks a launcher that already runs for this support folder to show itself.
// True when one runs (it takes the request even when it is too busy to
// answer at once); this process should then end.
bool handOver();

// Listens for later starts; calls onReopen for each. The server belongs to
// parent.
bool listen(QObject* parent, std::function<void()> onReopen);

} // namespace SingleInstance
