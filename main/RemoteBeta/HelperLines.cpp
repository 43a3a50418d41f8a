/*
 * Turns a byte stream into whole lines and limits how often something may happen per time window.
 * Unfinished bytes wait between calls to feed(), and finish() hands out the last of them once the
 * stream ends. Both classes count what they leave out until the matching take call reads and
 * clears the count.
 */
#include "RemoteBeta/HelperLines.h"

#include <cstring>

void HelperLines::take(const char* begin, const char* end, QStringList& out)
{
    if (end > begin && end[-1] == '\r')
        --end;
    if (end == begin)
        return;
    out << QString::fromUtf8(begin, end - begin);
}

QStringList HelperLines::feed(const char* data, qsizetype size)
{
    QStringList out;
    const char* p = data;
    const char* const stop = data + size;
    while (p < stop) {
        const char* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(stop - p)));
        if (!lf) {
            if (!m_skipping) {
                // The limit covers raw bytes, a carriage return included; exactly 65536 still
                // pass. Pending bytes are empty while skipping, and the line is counted here once,
                // not again at its line feed.
                if (m_pending.size() + (stop - p) > maxLine) {
                    m_pending.clear();
                    m_skipping = true;
                    ++m_overlong;
                } else {
                    m_pending.append(p, stop - p);
                }
            }
            break;
        }
        if (m_skipping) {
            m_skipping = false;
        } else if (m_pending.isEmpty()) {
            if (lf - p > maxLine)
                ++m_overlong;
            else
                take(p, lf, out);
        } else if (m_pending.size() + (lf - p) > maxLine) {
            m_pending.clear();
            ++m_overlong;
        } else {
            // After "ab", the bytes "c\nd" complete "abc" here and leave "d" pending.
            m_pending.append(p, lf - p);
            take(m_pending.constData(), m_pending.constData() + m_pending.size(), out);
            m_pending.clear();
        }
        p = lf + 1;
    }
    return out;
}

QStringList HelperLines::finish()
{
    QStringList out;
    if (!m_skipping)
        take(m_pending.constData(), m_pending.constData() + m_pending.size(), out);
    m_pending.clear();
    m_skipping = false;
    return out;
}

int HelperLines::takeOverlong()
{
    const int n = m_overlong;
    m_overlong = 0;
    return n;
}

// A window opens with the first call after the previous one ended, or when time runs backwards.
// With limit 2 and window 1000, calls at 0 and 10 pass, 20 is dropped, and 1000 opens a new
// window. Drops carry over between windows.
bool OutputAllowance::take(qint64 nowMs)
{
    if (!m_started || nowMs < m_startMs || nowMs - m_startMs >= m_windowMs) {
        m_started = true;
        m_startMs = nowMs;
        m_used = 0;
    }
    if (m_used < m_limit) {
        ++m_used;
        return true;
    }
    ++m_dropped;
    return false;
}

int OutputAllowance::takeDropped()
{
    const int n = m_dropped;
    m_dropped = 0;
    return n;
}
