#include "prefixprep/Sha256.h"
#include "prefixprep/Errors.h"
#include "prefixprep/Files.h"

#include <openssl/evp.h>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace prefixprep {

Sha256::Sha256()
    : m_context(EVP_MD_CTX_new())
{
    if (!m_context || EVP_DigestInit_ex(m_context, EVP_sha256(), nullptr) != 1)
        throw SystemError(QStringLiteral("Could not start a SHA-256 digest."));
}

Sha256::~Sha256()
{
    EVP_MD_CTX_free(m_context);
}

void Sha256::update(const char* data, qsizetype size)
{
    if (size > 0 && EVP_DigestUpdate(m_context, data, size_t(size)) != 1)
        throw SystemError(QStringLiteral("Could not compute a SHA-256 digest."));
}

QString Sha256::finalHex()
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(m_context, digest, &length) != 1)
        throw SystemError(QStringLiteral("Could not compute a SHA-256 digest."));
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(digest), int(length)).toHex());
}

QString Sha256::of(const QByteArray& data)
{
    Sha256 hash;
    hash.update(data.constData(), data.size());
    return hash.finalHex();
}

QString Sha256::ofFile(const QString& path)
{
    files::ReadOnlyFile file(path);
    ::posix_fadvise(file.descriptor(), 0, 0, POSIX_FADV_SEQUENTIAL);
    // Plain reads into a buffer that stays in the processor's cache: on this
    // machine about twice as fast as hashing a memory map (page faults), and
    // a file shrinking underneath cannot fault the process.
    Sha256 hash;
    QByteArray buffer(256 << 10, Qt::Uninitialized);
    while (const qsizetype n = file.read(buffer.data(), buffer.size()))
        hash.update(buffer.constData(), n);
    return hash.finalHex();
}

} // namespace prefixprep
