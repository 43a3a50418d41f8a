#pragma once
// The launcher's state. Two phases are equal when they are the same case
// and, for failed, carry the same message.

#include <QString>

class Phase {
public:
    enum class Kind { checking, needsRosetta, needsInstall, installing, ready, launching, running, failed };

    Phase() = default;
    Phase(Kind kind) : m_kind(kind) {}   // implicit: a case is a phase
    static Phase failed(const QString& message)
    {
        Phase p;
        p.m_kind = Kind::failed;
        p.m_message = message;
        return p;
    }

    Kind kind() const { return m_kind; }
    // The failure message; empty for every other case.
    const QString& message() const { return m_message; }
    // The case name, never the message.
    QString logName() const { return logName(m_kind); }
    static QString logName(Kind kind);

    bool is(Kind kind) const { return m_kind == kind; }
    bool operator==(const Phase& other) const = default;

private:
    Kind m_kind = Kind::checking;
    QString m_message;
};
