#pragma once
// OpenSSL's libcrypto for the digests and the update signature, opened the
// first time one is needed rather than when the program starts (the
// launcher's start does without it). The functions are OpenSSL's own, with
// the types its headers declare.

#include <openssl/evp.h>

namespace common::crypto {

struct Functions {
    decltype(&EVP_MD_CTX_new) mdContextNew;
    decltype(&EVP_MD_CTX_free) mdContextFree;
    decltype(&EVP_sha256) sha256;
    decltype(&EVP_DigestInit_ex) digestInit;
    decltype(&EVP_DigestUpdate) digestUpdate;
    decltype(&EVP_DigestFinal_ex) digestFinal;
    decltype(&EVP_PKEY_new_raw_public_key) newRawPublicKey;
    decltype(&EVP_PKEY_free) keyFree;
    decltype(&EVP_DigestVerifyInit) digestVerifyInit;
    decltype(&EVP_DigestVerify) digestVerify;
};

// The functions, looked up once (from any thread); null when the library or
// one of them can't be found, which the callers report as a failed digest or
// an unverified signature.
const Functions* functions();

} // namespace common::crypto
