/*
 * Makes update feeds and signs them with an Ed25519 key. FeedSigner::feed() turns a FeedRelease
 * into a FeedDocument, signing the tagged messages that releaseMessage() and minimumMessage()
 * build. FeedDocument keeps each value as JSON text, so a field changed after signing leaves the
 * signatures as they were. Copies of a signer share one key.
 */
#include "tests/kit/FeedSigner.h"

#include "Updates/FeedTags.h"
#include "common/Sha256.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <sys/stat.h>

namespace kit {

// Notes and minimum version stay unset, so feed() leaves out their fields until the caller fills
// them in.
FeedRelease FeedRelease::forFile(const QString& version, const QString& url, const QString& path)
{
    FeedRelease r;
    r.version = version;
    r.url = url;
    r.sha256 = common::Sha256::ofFile(path);
    r.size = QFileInfo(path).size();
    return r;
}

void FeedDocument::set(const QString& key, const QJsonValue& value)
{
    // A one-element array gives the value's JSON text.
    QByteArray text = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    // Compact output puts no space round the value, so dropping the first and last character
    // leaves just the value: ["1.2"] becomes "1.2", quotes included.
    setRaw(key, text.mid(1, text.size() - 2));
}

void FeedDocument::setRaw(const QString& key, const QByteArray& json)
{
    // An existing key is replaced in place, which keeps the order of the fields.
    for (auto& field : m_fields) {
        if (field.first == key) {
            field.second = json;
            return;
        }
    }
    m_fields.append({key, json});
}

void FeedDocument::remove(const QString& key)
{
    m_fields.removeIf([&key](const auto& field) { return field.first == key; });
}

QByteArray FeedDocument::body() const
{
    QByteArray out = "{";
    for (const auto& field : m_fields) {
        if (out.size() > 1)
            out += ',';
        // The name goes through the same array trick as the values, so quotes and backslashes in
        // it are escaped. The value's text is written unchecked.
        const QByteArray name = QJsonDocument(QJsonArray{field.first}).toJson(QJsonDocument::Compact);
        out += name.mid(1, name.size() - 2) + ':' + field.second;
    }
    return out + '}';
}

QJsonObject FeedDocument::object() const
{
    return QJsonDocument::fromJson(body()).object();
}

FeedSigner::FeedSigner()
{
    // Stays null when any step below fails, and ok() then returns false.
    EVP_PKEY* key = nullptr;
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    if (context && EVP_PKEY_keygen_init(context) == 1)
        EVP_PKEY_keygen(context, &key);
    EVP_PKEY_CTX_free(context);
    m_key.reset(key, EVP_PKEY_free);
}

// Takes ownership of the key. The deleter also runs for a null key, which EVP_PKEY_free() accepts.
FeedSigner::FeedSigner(evp_pkey_st* key)
    : m_key(key, EVP_PKEY_free)
{
}

std::optional<FeedSigner> FeedSigner::load(const QString& privateKeyFile)
{
    BIO* bio = BIO_new_file(QFile::encodeName(privateKeyFile).constData(), "r");
    EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    // A readable key of another kind, such as RSA, is refused too, and freed here because nothing
    // owns it yet.
    if (!key || EVP_PKEY_get_id(key) != EVP_PKEY_ED25519) {
        EVP_PKEY_free(key);
        return std::nullopt;
    }
    return FeedSigner(key);
}

bool FeedSigner::save(const QString& privateKeyFile) const
{
    // The mask makes a new file 0600 from its creation on. It belongs to the whole process, so it
    // is put back straight after the open.
    const mode_t old = ::umask(077);
    BIO* bio = BIO_new_file(QFile::encodeName(privateKeyFile).constData(), "w");
    ::umask(old);
    // No cipher is given, so the PEM is unencrypted and load() needs no passphrase.
    const bool ok = bio && m_key && PEM_write_bio_PrivateKey(bio, m_key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
    BIO_free(bio);
    return ok;
}

QString FeedSigner::publicKey() const
{
    unsigned char raw[32];
    size_t length = sizeof raw;
    if (!m_key || EVP_PKEY_get_raw_public_key(m_key.get(), raw, &length) != 1)
        return {};
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(raw), int(length)).toBase64());
}

// Ed25519 takes the whole message in one call and has no separate digest, hence the null digest.
// Any failure, including a missing key, gives an empty array.
QByteArray FeedSigner::sign(const QByteArray& message) const
{
    QByteArray signature(64, '\0');
    size_t length = size_t(signature.size());
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    const bool ok = context && m_key && EVP_DigestSignInit(context, nullptr, nullptr, nullptr, m_key.get()) == 1
                    && EVP_DigestSign(context, reinterpret_cast<unsigned char*>(signature.data()), &length,
                                      reinterpret_cast<const unsigned char*>(message.constData()), size_t(message.size())) == 1;
    EVP_MD_CTX_free(context);
    return ok ? signature.left(int(length)) : QByteArray();
}

// The size is text, so a caller can sign exactly the characters it wants, such as a number with
// leading zeros.
QByteArray FeedSigner::releaseMessage(const QString& version, const QString& sha256, const QString& size)
{
    return QByteArray(feedtags::release) + version.toUtf8() + '|' + sha256.toUtf8() + '|' + size.toUtf8();
}

QByteArray FeedSigner::minimumMessage(const QString& version, const QString& minimum)
{
    return QByteArray(feedtags::minimum) + version.toUtf8() + '|' + minimum.toUtf8();
}

FeedDocument FeedSigner::feed(const FeedRelease& release) const
{
    FeedDocument d;
    d.set(QStringLiteral("version"), release.version);
    d.set(QStringLiteral("url"), release.url);
    d.set(QStringLiteral("sha256"), release.sha256);
    // Written as plain digits, the same text that is signed below.
    d.setRaw(QStringLiteral("size"), QByteArray::number(release.size));
    d.set(QStringLiteral("sig"), QString::fromLatin1(
        sign(releaseMessage(release.version, release.sha256, QString::number(release.size))).toBase64()));
    if (release.notes)
        d.set(QStringLiteral("notes"), *release.notes);
    // The signed message names the release's version as well, so sig_min holds for this pair of
    // versions only.
    if (release.minVersion) {
        d.set(QStringLiteral("min_version"), *release.minVersion);
        d.set(QStringLiteral("sig_min"),
              QString::fromLatin1(sign(minimumMessage(release.version, *release.minVersion)).toBase64()));
    }
    return d;
}

} // namespace kit
