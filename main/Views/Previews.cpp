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
void render(const QString& folder)
{
    notBuilt(folder);
}

void renderPath(const QString& folder)
{
    notBuilt(folder);
}

void renderReview(const QString& folder)
{
    notBuilt(folder);
}
} // namespace Previews
