#pragma once
// The update feed as the makers' publisher writes it, signed at test time
// with an Ed25519 pair made here (no private key is ever committed). The
// signed document can then have any field replaced (as JSON or raw JSON
// text, such as 1e400) or removed. The feed-signer command does the same
// from a shell.

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QPair>
#include <QString>

#include <memory>
#include <optional>

struct evp_pkey_st;

namespace kit {

// What a feed states about a release; signed exactly as given.
struct FeedRelease {
    QString version;
    QString url;
    QString sha256;
    qint64 size = 0;
    std::optional<QString> notes;
    std::optional<QString> minVersion;

    // The digest and size of an image file.
    static FeedRelease forFile(const QString& version, const QString& url, const QString& path);
};

// A feed's JSON text, field by field in order.
class FeedDocument {
public:
    void set(const QString& key, const QJsonValue& value);
    // The value as JSON text, written as it is.
    void setRaw(const QString& key, const QByteArray& json);
    void remove(const QString& key);
    QByteArray body() const;
    // The body as parsed (an empty object when it does not parse).
    QJsonObject object() const;

private:
    QList<QPair<QString, QByteArray>> m_fields;
};

class FeedSigner {
public:
    // A new key pair.
    FeedSigner();
    // The pair from a PEM private key file; nothing when it cannot be read.
    static std::optional<FeedSigner> load(const QString& privateKeyFile);
    // Writes the private key as PEM (mode 0600).
    bool save(const QString& privateKeyFile) const;

    bool ok() const { return m_key != nullptr; }
    // 44 characters of standard Base64 (the Info.plist's key).
    QString publicKey() const;
    // The 64-byte Ed25519 signature.
    QByteArray sign(const QByteArray& message) const;

    // The two signed messages (the tags of this build first).
    static QByteArray releaseMessage(const QString& version, const QString& sha256, const QString& size);
    static QByteArray minimumMessage(const QString& version, const QString& minimum);

    // "version", "url", "sha256", "size", "sig", then "notes" and
    // "min_version" with "sig_min" when given.
    FeedDocument feed(const FeedRelease& release) const;

private:
    explicit FeedSigner(evp_pkey_st* key);
    std::shared_ptr<evp_pkey_st> m_key;
};

} // namespace kit
