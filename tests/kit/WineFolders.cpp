#include "tests/kit/WineFolders.h"

#include <QDir>
#include <QFile>

#include <sys/stat.h>
#include <unistd.h>

namespace kit {

void removeWineServerFolder(const QString& prefix)
{
    struct stat st {};
    if (::stat(QFile::encodeName(prefix).constData(), &st) != 0)
        return;
    const QString name = QStringLiteral("server-%1-%2")
                             .arg(static_cast<qulonglong>(st.st_dev), 0, 16)
                             .arg(static_cast<qulonglong>(st.st_ino), 0, 16);
    QDir(WineUserFolder::path() + QLatin1Char('/') + name).removeRecursively();
    const QDir tmp(QStringLiteral("/tmp"));
    for (const QString& own : tmp.entryList({QStringLiteral("wine-??????")}, QDir::Dirs | QDir::Hidden)) {
        const QString folder = tmp.filePath(own);
        if (!QFileInfo::exists(folder + QLatin1Char('/') + name))
            continue;
        QDir(folder + QLatin1Char('/') + name).removeRecursively();
        QDir().rmdir(folder);   // only when nothing else is in it
    }
}

QString WineUserFolder::path()
{
    return QStringLiteral("/tmp/.wine-%1").arg(::getuid());
}

WineUserFolder::~WineUserFolder()
{
    QDir().rmdir(path());   // only when empty
}

} // namespace kit
