/*
 * Fills a temporary folder with executables named after system tools: copies of the recorder
 * program, or shell scripts that hand over to the real one. A test places a tool, may write script
 * files for it, and later reads its recorded calls back; the tool's name in that folder ties these
 * together.
 */
#include "tests/kit/ToolStandIns.h"

#include "tests/kit/Kit.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>

namespace kit {

ToolStandIns::ToolStandIns() = default;

QString ToolStandIns::recorderBinary()
{
    return buildDir() + QStringLiteral("/kit-bin/recorder");
}

QString ToolStandIns::add(const QString& name)
{
    const QString target = path() + QLatin1Char('/') + name;
    // QFile::copy never overwrites, so a file left by an earlier add or useReal must go first.
    QFile::remove(target);
    QFile::copy(recorderBinary(), target);
    QFile::setPermissions(target, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                                      QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                      QFileDevice::ExeOther);
    return target;
}

QString ToolStandIns::useReal(const QString& program)
{
    const QString target = path() + QLatin1Char('/') + QFileInfo(program).fileName();
    QFile::remove(target);
    // exec replaces the shell, so the real program keeps the process id the caller started; "$@"
    // passes the arguments on unsplit.
    writeFile(target, "#!/bin/sh\nexec '" + QFile::encodeName(program) + "' \"$@\"\n", true);
    return target;
}

void ToolStandIns::script(const QString& name, const QString& text, int call)
{
    // For "osascript", call 2 gives osascript.2.script, while 0 gives osascript.script.
    const QString file = call > 0 ? QStringLiteral("%1/%2.%3.script").arg(path(), name).arg(call)
                                  : QStringLiteral("%1/%2.script").arg(path(), name);
    writeFile(file, text.toUtf8());
}

QList<ToolCall> ToolStandIns::calls(const QString& name) const
{
    QList<ToolCall> out;
    for (const QJsonObject& o : readJsonLines(path() + QLatin1Char('/') + name + QStringLiteral(".calls"))) {
        ToolCall call;
        for (const auto& a : o.value(QStringLiteral("argv")).toArray())
            call.argv << a.toString();
        const QJsonObject env = o.value(QStringLiteral("env")).toObject();
        for (auto it = env.begin(); it != env.end(); ++it)
            call.env.insert(it.key(), it.value().toString());
        call.cwd = o.value(QStringLiteral("cwd")).toString();
        call.pid = o.value(QStringLiteral("pid")).toInteger();
        out << call;
    }
    return out;
}

} // namespace kit
