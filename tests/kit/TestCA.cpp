/*
 * Makes a certificate authority and a certificate for localhost signed by it, and writes both
 * certificates and the server's key as PEM files. makeCertificate serves both: without an issuer
 * the certificate is signed with its own key, otherwise with the issuer's. The authority's key is
 * never written and goes when the constructor ends. m_ok is set last, from the server certificate
 * and the three writes together.
 */
#include "tests/kit/TestCA.h"

#include <QDir>
#include <QFile>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace kit {

namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Certificate = std::unique_ptr<X509, decltype(&X509_free)>;

Key newKey()
{
    return Key(EVP_EC_gen("P-256"), EVP_PKEY_free);
}

bool addExtension(X509* cert, X509V3_CTX* context, int nid, const char* value)
{
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, context, nid, value);
    if (!ext)
        return false;
    // X509_add_ext stores a copy, so ext is freed here whether or not it was added.
    const bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

// A certificate for key, signed by the issuer (itself when there is none).
Certificate makeCertificate(EVP_PKEY* key, const QByteArray& commonName, X509* issuer, EVP_PKEY* issuerKey)
{
    Certificate cert(X509_new(), X509_free);
    if (!cert)
        return cert;
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    // With the top bit clear (0xff becomes 0x7f) the number needs no leading zero byte to stay
    // positive, and fits in 16 bytes.
    serial[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
    // Versions count from zero: 2 means X.509 v3, which extensions need.
    X509_set_version(cert.get(), 2);
    // Starting an hour ago allows for a clock slightly behind; the end is 604800 seconds, seven
    // days, from now.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName.constData()),
                               -1, -1, 0);
    // A verifier finds the issuer by this name, so it must equal the issuer's subject. name
    // belongs to cert and is not freed.
    X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
    // The hash is taken from the public key, which must be set by now. The authority gets this
    // identifier too, because the server's keyid:always below copies it from there.
    bool ok = addExtension(cert.get(), &context, NID_subject_key_identifier, "hash");
    if (issuer) {
        ok = ok && addExtension(cert.get(), &context, NID_basic_constraints, "critical,CA:FALSE")
             && addExtension(cert.get(), &context, NID_key_usage, "critical,digitalSignature,keyEncipherment")
             && addExtension(cert.get(), &context, NID_ext_key_usage, "serverAuth")
             && addExtension(cert.get(), &context, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1")
             && addExtension(cert.get(), &context, NID_authority_key_identifier, "keyid:always");
    } else {
        // CA:TRUE and keyCertSign are what let a verifier accept this certificate as an issuer.
        ok = ok && addExtension(cert.get(), &context, NID_basic_constraints, "critical,CA:TRUE")
             && addExtension(cert.get(), &context, NID_key_usage, "critical,keyCertSign,cRLSign");
    }
    // Signing comes last because the signature covers the names, dates and extensions set above. A
    // failure gives the caller a null certificate.
    if (!ok || X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()) == 0)
        cert.reset();
    return cert;
}

bool writeCertificate(const QString& path, X509* cert)
{
    BIO* bio = BIO_new_file(QFile::encodeName(path).constData(), "w");
    const bool ok = bio && PEM_write_bio_X509(bio, cert) == 1;
    BIO_free(bio);
    return ok;
}

bool writeKey(const QString& path, EVP_PKEY* key)
{
    BIO* bio = BIO_new_file(QFile::encodeName(path).constData(), "w");
    // No cipher is given, so the key is written unencrypted and a server can load it without a
    // passphrase.
    const bool ok = bio && PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    BIO_free(bio);
    return ok;
}

} // namespace

TestCA::TestCA(const QString& folder, const QString& name)
    : m_folder(folder)
{
    QDir().mkpath(folder);
    const Key caKey = newKey();
    const Key serverKey = newKey();
    if (!caKey || !serverKey)
        return;
    const Certificate ca = makeCertificate(caKey.get(), name.toUtf8(), nullptr, nullptr);
    if (!ca)
        return;
    const Certificate server = makeCertificate(serverKey.get(), "localhost", ca.get(), caKey.get());
    m_ok = server && writeCertificate(caFile(), ca.get()) && writeCertificate(certificateFile(), server.get())
           && writeKey(keyFile(), serverKey.get());
}

} // namespace kit
