#include "common/Files.h"

#include <QFile>
#include <QFileInfo>
#include <QUuid>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace common {

bool writeAll(int fd, const char* data, qsizetype size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size_t(std::min<qsizetype>(size, 1 << 30)));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        size -= n;
    }
    return true;
}

StagedFile::StagedFile(const QString& path, mode_t newFileMode, const QString& stagingName)
    : m_path(QFile::encodeName(path))
    , m_mode(newFileMode)
{
    const QFileInfo info(path);
    m_staging = QFile::encodeName(info.path() + QStringLiteral("/.") + (stagingName.isEmpty() ? info.fileName() : stagingName)
                                  + QLatin1Char('-') + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper());
}

StagedFile::~StagedFile()
{
    const int saved = errno;
    if (m_fd >= 0)
        ::close(m_fd);
    if (!m_staging.isEmpty())
        ::unlink(m_staging.constData());
    errno = saved;
}

bool StagedFile::open()
{
    m_fd = ::open(m_staging.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (m_fd < 0)
        m_staging.clear();   // not ours to remove
    return m_fd >= 0;
}

bool StagedFile::write(const char* data, qsizetype size)
{
    return writeAll(m_fd, data, size);
}

bool StagedFile::replace()
{
    return finish(true);
}

bool StagedFile::create()
{
    return finish(false);
}

bool StagedFile::finish(bool replacing)
{
    mode_t mode = m_mode;
    struct stat st;
    if (replacing && ::lstat(m_path.constData(), &st) == 0 && S_ISREG(st.st_mode))
        mode = st.st_mode & 0777;
    int error = 0;
    if (::fchmod(m_fd, mode) != 0 || ::fsync(m_fd) != 0)
        error = errno;
    if (::close(m_fd) != 0 && !error)
        error = errno;
    m_fd = -1;
    if (!error) {
        // rename replaces the name itself, whatever stands there; link
        // takes only a free name (and leaves the staging name to remove).
        if (replacing ? ::rename(m_staging.constData(), m_path.constData()) != 0
                      : ::link(m_staging.constData(), m_path.constData()) != 0)
            error = errno;
        else if (replacing)
            m_staging.clear();
    }
    errno = error;
    return !error;
}

bool writeAtomically(const QString& path, const QByteArray& data, mode_t newFileMode)
{
    StagedFile file(path, newFileMode);
    return file.open() && file.write(data) && file.replace();
}

bool createAtomically(const QString& path, const QByteArray& data, mode_t mode)
{
    StagedFile file(path, mode);
    return file.open() && file.write(data) && file.create();
}

} // namespace common
