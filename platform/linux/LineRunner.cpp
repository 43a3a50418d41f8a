/*
 * Runs a child process, copies its standard output into a log and hands each finished line to a
 * callback. Output owns the pipe and the log descriptor: runCopyingLines() opens it, starts the
 * child on the write end, closes that end here, awaits the exit and calls finish(). Until then a
 * notifier calls drain() from the event loop, so the calling thread needs one. finish() reports
 * the first failure met.
 */
#include "platform/LineRunner.h"
#include "common/Files.h"

#include <QSocketNotifier>

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace platform {

namespace {

QString trimLineBreaks(const QString& text)
{
    // Line and paragraph breaks go from both ends, such as the CR left by a CRLF; spaces and tabs
    // stay.
    auto isBreak = [](QChar c) {
        const char16_t u = c.unicode();
        return (u >= 0x0A && u <= 0x0D) || u == 0x85 || u == 0x2028 || u == 0x2029;
    };
    qsizetype begin = 0, end = text.size();
    while (begin < end && isBreak(text[begin]))
        ++begin;
    while (end > begin && isBreak(text[end - 1]))
        --end;
    return text.mid(begin, end - begin);
}

// The pipe, the log and the lines of one run. Reading is non-blocking,
// driven by the event loop.
class Output {
public:
    Output(int logFd, LineCallback onLine)
        : m_log(logFd)
        , m_onLine(std::move(onLine))
    {
    }
    ~Output() { closeAll(); }

    // False with the failure recorded.
    bool open()
    {
        int fds[2];
        // Close-on-exec keeps unrelated children from inheriting the write end, which would hold
        // the pipe open after our child has gone.
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            record(LineRun::Failure::pipe, errno);
            return false;
        }
        m_read = fds[0];
        m_write = fds[1];
        const int flags = ::fcntl(m_read, F_GETFL);
        // drain() reads until the pipe is empty, so a blocking read end would stall the event
        // loop. The child's end is not touched and still blocks when the pipe is full.
        if (flags < 0 || ::fcntl(m_read, F_SETFL, flags | O_NONBLOCK) < 0) {
            record(LineRun::Failure::nonBlocking, errno);
            ::close(m_read);
            closeWriteEnd();
            m_read = -1;
            return false;
        }
        m_notifier = std::make_unique<QSocketNotifier>(m_read, QSocketNotifier::Read);
        QObject::connect(m_notifier.get(), &QSocketNotifier::activated, [this] { drain(); });
        return true;
    }

    int writeEnd() const { return m_write; }

    void closeWriteEnd()
    {
        if (m_write >= 0)
            ::close(m_write);
        m_write = -1;
    }

    // The last copy, the last line, closing the log; the outcome's failure.
    void finish(LineRun& run)
    {
        // The exit can be noticed before the notifier has reported the last output, so the rest is
        // fetched here.
        drain();
        if (m_onLine && !m_pending.isEmpty())
            m_onLine(QString::fromUtf8(m_pending));
        m_pending.clear();
        stopWatching();
        // close() can report a write error that came late. The descriptor is given up either way,
        // so the destructor must not close it again.
        if (m_log >= 0 && ::close(m_log) != 0)
            record(LineRun::Failure::closeLog, errno);
        m_log = -1;
        run.failure = m_failure;
        run.failureError = m_failureError;
    }

private:
    // Copies whatever the pipe holds now; never waits for end of file.
    void drain()
    {
        if (m_read < 0)
            return;
        char buffer[kOutputReadSize];
        for (;;) {
            const ssize_t n = ::read(m_read, buffer, sizeof buffer);
            if (n > 0) {
                // A failed log write does not stop the reading: the child would otherwise block on
                // a full pipe, and the callback still gets its lines.
                if (!common::writeAll(m_log, buffer, n))
                    record(LineRun::Failure::writeLog, errno);
                if (m_onLine)
                    split(buffer, n);
                continue;
            }
            if (n == 0) {
                stopWatching();
                return;
            }
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return;
            record(LineRun::Failure::readOutput, errno);
            stopWatching();
            return;
        }
    }

    void split(const char* data, qsizetype size)
    {
        // Bytes are gathered first and decoded per line, so a UTF-8 character cut by two reads
        // stays whole. "ab\r\ncd" hands out "ab" and keeps "cd" for the next read or finish().
        m_pending.append(data, size);
        qsizetype start = 0;
        for (qsizetype lf; (lf = m_pending.indexOf('\n', start)) >= 0; start = lf + 1)
            m_onLine(trimLineBreaks(QString::fromUtf8(m_pending.constData() + start, lf - start)));
        m_pending.remove(0, start);
        // What stays without a line feed is in the log already.
        if (m_pending.size() > kPendingLineLimit)
            m_pending.clear();
    }

    void record(LineRun::Failure failure, int error)
    {
        // The first failure wins, as later ones may only follow from it.
        if (m_failure == LineRun::Failure::none) {
            m_failure = failure;
            m_failureError = error;
        }
    }

    void stopWatching()
    {
        m_notifier.reset();
        if (m_read >= 0)
            ::close(m_read);
        m_read = -1;
    }

    void closeAll()
    {
        m_notifier.reset();
        for (int* fd : {&m_read, &m_write, &m_log})
            if (*fd >= 0) {
                ::close(*fd);
                *fd = -1;
            }
    }

    int m_log = -1;
    int m_read = -1;
    int m_write = -1;
    LineCallback m_onLine;
    std::unique_ptr<QSocketNotifier> m_notifier;
    QByteArray m_pending;
    LineRun::Failure m_failure = LineRun::Failure::none;
    int m_failureError = 0;
};

} // namespace

QCoro::Task<LineRun> runCopyingLines(SpawnOptions options, int logFd, LineCallback onLine)
{
    LineRun run;
    auto output = std::make_unique<Output>(logFd, std::move(onLine));
    if (!output->open()) {
        // The log descriptor is ours even when no child was started; finish() closes it and
        // carries the failure out.
        output->finish(run);
        co_return run;
    }
    options.stdoutFd = output->writeEnd();
    const std::shared_ptr<ChildProcess> child = ChildProcess::start(options);
    // Our copy of the write end must go once the child has its own, or the pipe would not reach
    // end of file.
    output->closeWriteEnd();
    run.started = child->started();
    run.launchError = child->errorNumber();
    if (run.started)
        run.status = co_await child->wait();
    output->finish(run);
    co_return run;
}

} // namespace platform
