#pragma once
// SHA-256 with OpenSSL's EVP interface (common/Crypto): incremental, and of a whole file
// (read in order through a small buffer).

#include <QByteArray>
#include <QString>

#include <memory>

struct evp_md_ctx_st;

namespace common {
namespace crypto {
struct Functions;
}

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(const char* data, qsizetype size);
    // 64 lower-case hex digits. The hash cannot be updated afterwards.
    QString finalHex();

    // The digest of a file, read from start to end in pieces of chunkSize
    // bytes; SystemError when it cannot be opened or read. bytesRead, when
    // given, receives the number of bytes hashed.
    static QString ofFile(const QString& path, qint64* bytesRead = nullptr, qsizetype chunkSize = kFileChunk);
    static constexpr qsizetype kFileChunk = 256 << 10;
    static QString of(const QByteArray& data);

private:
    const crypto::Functions* m_crypto;
    evp_md_ctx_st* m_context = nullptr;
};

} // namespace common
