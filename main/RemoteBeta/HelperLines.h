#pragma once
// The helper's output cut into lines: bytes are kept until their line feed
// arrives, so a line the pipe delivers in pieces is read whole. Each line is
// decoded by itself (invalid UTF-8 replaced), loses a trailing carriage
// return, and empty lines are dropped. A line that grows past maxLine
// bytes before its line feed is not read at all: it is counted as
// overlong and skipped up to its line feed.

#include <QByteArray>
#include <QString>
#include <QStringList>

class HelperLines {
public:
    static constexpr qsizetype maxLine = 64 * 1024;

    // The lines completed by these bytes, in order.
    QStringList feed(const char* data, qsizetype size);
    QStringList feed(const QByteArray& bytes) { return feed(bytes.constData(), bytes.size()); }
    // The unfinished rest at the end of the output, as a last line.
    QStringList finish();
    // Overlong lines skipped since the last call.
    int takeOverlong();

private:
    void take(const char* begin, const char* end, QStringList& out);

    QByteArray m_pending;
    bool m_skipping = false;   // inside an overlong line
    int m_overlong = 0;
};

// How many effects of one kind the helper's output may cause (notifications,
// launcher-log lines): at most `limit` within a window of time; the rest is
// counted as dropped, to be summed up in one line.
class OutputAllowance {
public:
    OutputAllowance(int limit, qint64 windowMs) : m_limit(limit), m_windowMs(windowMs) {}

    // Whether one more may happen at this moment (milliseconds); when not,
    // it counts as dropped.
    bool take(qint64 nowMs);
    // The drops since the last call.
    int takeDropped();
    int dropped() const { return m_dropped; }
    int limit() const { return m_limit; }
    qint64 windowMs() const { return m_windowMs; }
    // When the current window ends.
    qint64 windowEndMs() const { return m_startMs + m_windowMs; }

private:
    int m_limit;
    qint64 m_windowMs;
    qint64 m_startMs = 0;
    bool m_started = false;
    int m_used = 0;
    int m_dropped = 0;
};
