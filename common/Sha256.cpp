/*
 * Computes SHA-256 digests through OpenSSL's EVP functions, piece by piece or in one call for a
 * byte array or a file. The constructor starts a digest, update() feeds it in order and finalHex()
 * ends it, so one object yields one digest. of() and ofFile() run that sequence on a local object,
 * and failures surface as SystemError.
 */
#include "common/Sha256.h"
#include "common/Crypto.h"
#include "common/Errors.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace common {

Sha256::Sha256()
    : m_crypto(crypto::functions())
{
    m_context = m_crypto ? m_crypto->mdContextNew() : nullptr;
    // A null function table leaves the context null too, so testing the context first keeps
    // m_crypto from being dereferenced.
    if (!m_context || m_crypto->digestInit(m_context, m_crypto->sha256(), nullptr) != 1) {
        // The destructor does not run when a constructor throws, so the context is freed here.
        if (m_context)
            m_crypto->mdContextFree(m_context);
        throw SystemError(QStringLiteral("Could not start a SHA-256 digest."));
    }
}

Sha256::~Sha256()
{
    m_crypto->mdContextFree(m_context);
}

void Sha256::update(const char* data, qsizetype size)
{
    if (size > 0 && m_crypto->digestUpdate(m_context, data, size_t(size)) != 1)
        throw SystemError(QStringLiteral("Could not compute a SHA-256 digest."));
}

QString Sha256::finalHex()
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    // Set by digestFinal to the bytes used: 32 for SHA-256, which become 64 digits.
    unsigned int length = 0;
    if (m_crypto->digestFinal(m_context, digest, &length) != 1)
        throw SystemError(QStringLiteral("Could not compute a SHA-256 digest."));
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(digest), int(length)).toHex());
}

QString Sha256::of(const QByteArray& data)
{
    Sha256 hash;
    hash.update(data.constData(), data.size());
    return hash.finalHex();
}

QString Sha256::ofFile(const QString& path, qint64* bytesRead, qsizetype chunkSize)
{
    // Closes the descriptor on every way out, exceptions included.
    struct File {
        int fd;
        ~File() { ::close(fd); }
    };
    int fd;
    do {
        fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        throw SystemError::fromErrno(errno, QStringLiteral("Could not open"), path);
    const File file{fd};
    ::posix_fadvise(file.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    // Plain reads into a buffer (the default one stays in the processor's
    // cache): on this machine about twice as fast as hashing a memory map
    // (page faults), and a file shrinking underneath cannot fault the process.
    Sha256 hash;
    // The lower bound matters: with an empty buffer read() would return 0, which the loop takes
    // for the end of the file.
    QByteArray buffer(std::max<qsizetype>(chunkSize, 4096), Qt::Uninitialized);
    qint64 total = 0;
    for (;;) {
        const ssize_t n = ::read(file.fd, buffer.data(), size_t(buffer.size()));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw SystemError::fromErrno(errno, QStringLiteral("Could not read"), path);
        // Only the end of the file sets bytesRead; a throw leaves it untouched. With the default
        // chunk, a 600 KiB file typically arrives as 256, 256 and 88 KiB, then 0.
        if (n == 0) {
            if (bytesRead)
                *bytesRead = total;
            return hash.finalHex();
        }
        hash.update(buffer.constData(), n);
        total += n;
    }
}

} // namespace common
