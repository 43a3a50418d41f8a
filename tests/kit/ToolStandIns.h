#pragma once
// A folder of recording stand-ins for the system tools the launcher starts
// by path. Point CORVELLE_TOOLS_DIR at path() and every tool path resolves
// to the stand-in of the same file name here.

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace kit {

struct ToolCall {
    QStringList argv;           // argv[0] first
    QMap<QString, QString> env;
    QString cwd;
    qint64 pid = 0;
};

class ToolStandIns {
public:
    ToolStandIns();
    QString path() const { return m_dir.path(); }

    // Puts the recording stand-in in place under a tool's file name
    // ("osascript", "systemd-inhibit"...) and returns its path.
    QString add(const QString& name);
    // Puts a small script that runs the real program under its file name,
    // for tools a test wants to run for real while the others are
    // stand-ins. (Not a link: whatever is later written to that name must
    // never reach the system's program.)
    QString useReal(const QString& program);
    // What the stand-in does when called: lines of "out <text>", "err <text>",
    // "sleep <ms>", "alloc <MB>", "exit <status>", "exec" (runs the command
    // after the options). call 0 scripts every call, call n only
    // the n-th (from 1).
    void script(const QString& name, const QString& text, int call = 0);
    // The calls recorded so far, oldest first.
    QList<ToolCall> calls(const QString& name) const;

    // The stand-in program as built.
    static QString recorderBinary();

private:
    QTemporaryDir m_dir;
};

} // namespace kit
