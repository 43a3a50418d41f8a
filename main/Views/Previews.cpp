/*
 * Answers both render modes alike: tries to make the output folder, prints that the renderer is
 * not built and returns 1.
 */
#include "Views/Previews.h"

#include <QDir>
#include <QTextStream>

namespace {
void notBuilt(const QString& folder)
{
    QDir().mkpath(folder);
    QTextStream(stdout) << "not rendered: the screenshot renderer is not built yet" << Qt::endl;
}
} // namespace

namespace Previews {
int render(const QString& folder)
{
    notBuilt(folder);
    return 1;
}

int renderReview(const QString& folder)
{
    notBuilt(folder);
    return 1;
}
} // namespace Previews
