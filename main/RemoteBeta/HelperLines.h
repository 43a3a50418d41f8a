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
