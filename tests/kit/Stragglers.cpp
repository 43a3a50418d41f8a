/*
 * Looks through /proc for processes whose environment names a folder, kills them, and waits until
 * none can still write there. A process whose environment cannot be read, or that cannot be
 * signalled, is passed over.
 */
#include "tests/kit/Stragglers.h"

#include "tests/kit/Kit.h"

#include <QDir>
#include <QFile>

#include <csignal>
#include <sys/types.h>
#include <unistd.h>

namespace kit {

namespace {

bool environmentNames(const QString& pid, const QByteArray& folder)
{
    QFile file(QStringLiteral("/proc/") + pid + QStringLiteral("/environ"));
    if (!file.open(QIODevice::ReadOnly))
        return false;
    for (const QByteArray& entry : file.readAll().split('\0')) {
        const qsizetype eq = entry.indexOf('=');
        if (eq < 0)
            continue;
        const QByteArray value = entry.mid(eq + 1);
        // The slash keeps neighbours apart: for /tmp/a, the value /tmp/a/x matches and /tmp/ab
        // does not.
        if (value == folder || value.startsWith(folder + '/'))
            return true;
    }
    return false;
}

} // namespace

int endProcessesUsing(const QString& folder)
{
    // An empty folder would match every value that starts with a slash.
    if (folder.isEmpty())
        return 0;
    const QByteArray wanted = QFile::encodeName(folder);
    const QString self = QString::number(::getpid());
    QStringList ended;
    for (const QString& pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool number = false;
        pid.toInt(&number);
        if (!number || pid == self || !environmentNames(pid, wanted))
            continue;
        if (::kill(pid.toInt(), SIGKILL) == 0)
            ended << pid;
    }
    // A killed child of ours stays a zombie until it is reaped; its
    // environment is gone by then, and so is any chance of writing.
    waitUntil([&] {
        for (const QString& pid : ended) {
            QFile stat(QStringLiteral("/proc/") + pid + QStringLiteral("/stat"));
            if (!stat.open(QIODevice::ReadOnly))
                continue;
            const QByteArray line = stat.readAll();
            // The program's name stands in parentheses and may hold some itself, so the state is
            // sought after the last one: "42 (a) b) Z 1" gives Z.
            const qsizetype close = line.lastIndexOf(')');
            if (close >= 0 && line.mid(close + 2, 1) != "Z")
                return false;
        }
        return true;
    }, 60000);
    return int(ended.size());
}

} // namespace kit
