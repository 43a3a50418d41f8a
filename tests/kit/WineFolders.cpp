/*
 * Runs Wine's boot step under a server held open for it, and clears what servers leave in /tmp.
 * Booting starts the server, runs wineboot and ends the server again. The folder clean-up comes
 * after that, while the prefix itself still exists.
 */
#include "tests/kit/WineFolders.h"

#include <QDir>
#include <QFile>

#include <sys/stat.h>
#include <unistd.h>

namespace kit {

RunResult bootPrefix(const QString& wine, const QString& wineserver, const QProcessEnvironment& env, int timeoutMs)
{
    // The server starts only in a folder that is there; Wine fills an empty one.
    QDir().mkpath(env.value(QStringLiteral("WINEPREFIX")));
    if (!startPersistentServer(wineserver, env)) {
        RunResult failed;
        failed.err = "no persistent Wine server for the prefix";
        return failed;
    }
    RunResult booted = run(wine, {QStringLiteral("wineboot"), QStringLiteral("--init")}, env, timeoutMs);
    // Reached even when wineboot failed, so no server outlives the call; the caller still gets
    // wineboot's own result.
    endServer(wineserver, env);
    return booted;
}

bool startPersistentServer(const QString& wineserver, const QProcessEnvironment& env)
{
    // Gives a server already running up to two minutes to end; only the start below decides the
    // result.
    run(wineserver, {QStringLiteral("-w")}, env, 120000);
    return run(wineserver, {QStringLiteral("-p")}, env, 60000).exitCode == 0;
}

void endServer(const QString& wineserver, const QProcessEnvironment& env)
{
    run(wineserver, {QStringLiteral("-k")}, env, 60000);
    run(wineserver, {QStringLiteral("-w")}, env, 120000);
}

void removeWineServerFolder(const QString& prefix)
{
    struct stat st {};
    // The folder's name comes from the prefix's device and inode, so once the prefix is deleted
    // nothing can be found or removed.
    if (::stat(QFile::encodeName(prefix).constData(), &st) != 0)
        return;
    // Both numbers are in hexadecimal: device 2049 and inode 255 give server-801-ff.
    const QString name = QStringLiteral("server-%1-%2")
                             .arg(static_cast<qulonglong>(st.st_dev), 0, 16)
                             .arg(static_cast<qulonglong>(st.st_ino), 0, 16);
    QDir(WineUserFolder::path() + QLatin1Char('/') + name).removeRecursively();
    const QDir tmp(QStringLiteral("/tmp"));
    for (const QString& own : tmp.entryList({QStringLiteral("wine-??????")}, QDir::Dirs | QDir::Hidden)) {
        const QString folder = tmp.filePath(own);
        // Other prefixes have such folders too; only one holding this prefix's server folder is
        // touched.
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
