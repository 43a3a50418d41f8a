/*
 * Prints that the renderer is not built and returns 1, leaving the folder untouched.
 */
#include "Views/PreviewDraw.h"
#include "Views/Previews.h"

#include <QTextStream>

namespace Previews {
int renderPath(const QString& folder)
{
    Q_UNUSED(folder);
    QTextStream(stdout) << "not rendered: the screenshot renderer is not built yet" << Qt::endl;
    return 1;
}
} // namespace Previews
