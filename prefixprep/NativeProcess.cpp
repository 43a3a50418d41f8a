#include "prefixprep/NativeProcess.h"
#include "common/Files.h"
#include "prefixprep/Errors.h"
#include "prefixprep/Files.h"

#include <QSocketNotifier>

#include <cerrno>
#include <exception>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace prefixprep::NativeProcess {

namespace {

QString trimLineBreaks(const QString& text)
{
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

// Copies the child's standard output into the log, and into lines when a
// callback is given. Reading is non-blocking, driven by the event loop.
class ProcessOutput {
public:
    ProcessOutput(int logFd, LineCallback onLine)
        : m_log(logFd)
        , m_onLine(std::move(onLine))
    {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            const int e = errno;
            closeAll();  // the log: no destructor runs for a failed constructor
            throw SystemError::fromErrno(e, QStringLiteral("Could not create a pipe for the child's output"));
        }
        m_read = fds[0];
        m_write = fds[1];
        const int flags = ::fcntl(m_read, F_GETFL);
        if (flags < 0 || ::fcntl(m_read, F_SETFL, flags | O_NONBLOCK) < 0) {
            const int e = errno;
            closeAll();
            throw SystemError::fromErrno(e, QStringLiteral("Could not make the child's output non-blocking"));
        }
        m_notifier = std::make_unique<QSocketNotifier>(m_read, QSocketNotifier::Read);
        QObject::connect(m_notifier.get(), &QSocketNotifier::activated, [this] { drain(); });
    }

    ~ProcessOutput() { closeAll(); }

    int writeEnd() const { return m_write; }

    void closeWriteEnd()
    {
        if (m_write >= 0)
            ::close(m_write);
        m_write = -1;
    }

    // Copies whatever the pipe holds now; never waits for end of file.
    void drain()
    {
        if (m_finished || m_reachedEOF)
            return;
        char buffer[kReadSize];
        for (;;) {
            const ssize_t n = ::read(m_read, buffer, sizeof buffer);
            if (n > 0) {
                if (!common::writeAll(m_log, buffer, n))
                    record(SystemError::fromErrno(errno, QStringLiteral("Could not write the session log")));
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
            record(SystemError::fromErrno(errno, QStringLiteral("Could not read the child's output")));
            stopWatching();
            return;
        }
    }

    // The last copy, the last line, closing. Returns the first failure.
    std::exception_ptr finish()
    {
        drain();
        if (m_onLine && !m_pending.isEmpty())
            m_onLine(QString::fromUtf8(m_pending));
        m_pending.clear();
        m_finished = true;
        stopWatching();
        if (m_log >= 0 && ::close(m_log) != 0)
            record(SystemError::fromErrno(errno, QStringLiteral("Could not close the session log")));
        m_log = -1;
        return m_failure;
    }

private:
    void split(const char* data, qsizetype size)
    {
        m_pending.append(data, size);
        qsizetype start = 0;
        for (qsizetype lf; (lf = m_pending.indexOf('\n', start)) >= 0; start = lf + 1) {
            const QString line = trimLineBreaks(QString::fromUtf8(m_pending.constData() + start, lf - start));
            m_onLine(line);
        }
        m_pending.remove(0, start);
        // What stays without a line feed is in the log already.
        if (m_pending.size() > kPendingLimit)
            m_pending.clear();
    }

    void record(const SystemError& error)
    {
        if (!m_failure)
            m_failure = std::make_exception_ptr(error);
    }

    void stopWatching()
    {
        m_reachedEOF = true;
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
    bool m_finished = false;
    bool m_reachedEOF = false;
    std::exception_ptr m_failure;
};

} // namespace

QCoro::Task<int> runForStatus(const QString& program, const QStringList& arguments,
                              const std::optional<platform::Environment>& environment, const QString& log,
                              LineCallback onOutput)
{
    int logFd;
    do {
        logFd = ::open(log.toLocal8Bit().constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    } while (logFd < 0 && errno == EINTR);
    if (logFd < 0)
        throw SystemError::fromErrno(errno ? errno : EIO, QStringLiteral("Could not open the session log"), log);

    auto output = std::make_unique<ProcessOutput>(logFd, std::move(onOutput));
    platform::SpawnOptions options;
    options.program = program;
    options.arguments = arguments;
    options.environment = environment;
    options.stdinFd = platform::kNullDevice;
    options.stdoutFd = output->writeEnd();
    options.stderrFd = logFd;
    auto child = platform::ChildProcess::start(options);
    output->closeWriteEnd();
    if (!child->started()) {
        output->finish();
        throw SystemError::fromErrno(child->errorNumber(), QStringLiteral("Could not launch"), program);
    }

    const int status = co_await child->wait();
    if (const std::exception_ptr failure = output->finish())
        std::rethrow_exception(failure);
    co_return status;
}

QCoro::Task<> run(const QString& program, const QStringList& arguments,
                  const std::optional<platform::Environment>& environment, const QString& log,
                  LineCallback onOutput)
{
    const int status = co_await runForStatus(program, arguments, environment, log, std::move(onOutput));
    if (status != 0)
        throw exitStatusError(program, status);
}

} // namespace prefixprep::NativeProcess

namespace prefixprep {

ApplicationError exitStatusError(const QString& program, int status)
{
    return ApplicationError(QStringLiteral("%1 exited with status %2. See the session log.")
                                .arg(files::lastComponent(program))
                                .arg(status));
}

} // namespace prefixprep

