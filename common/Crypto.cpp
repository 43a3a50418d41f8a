/*
 * Loads libcrypto at run time and hands out one shared table of its functions. The first call to
 * functions() runs open(), which fills a static table name by name; later callers get that same
 * pointer, or the same null.
 */
#include "common/Crypto.h"

#include <openssl/opensslv.h>

#include <dlfcn.h>

#include <mutex>

namespace common::crypto {
namespace {

// The library of the version the headers describe.
constexpr char kLibrary[] = "libcrypto.so." OPENSSL_MSTR(OPENSSL_SHLIB_VERSION);

template <typename F>
bool find(void* library, const char* name, F& function)
{
    function = reinterpret_cast<F>(::dlsym(library, name));
    return function != nullptr;
}

const Functions* open()
{
    void* library = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    if (!library)
        return nullptr;
    static Functions f;
    // The chain stops at the first name that is missing. The partly filled table is then withheld,
    // so a non-null table has every entry set.
    const bool all = find(library, "EVP_MD_CTX_new", f.mdContextNew) && find(library, "EVP_MD_CTX_free", f.mdContextFree) &&
                     find(library, "EVP_sha256", f.sha256) && find(library, "EVP_DigestInit_ex", f.digestInit) &&
                     find(library, "EVP_DigestUpdate", f.digestUpdate) && find(library, "EVP_DigestFinal_ex", f.digestFinal) &&
                     find(library, "EVP_PKEY_new_raw_public_key", f.newRawPublicKey) &&
                     find(library, "EVP_PKEY_free", f.keyFree) && find(library, "EVP_DigestVerifyInit", f.digestVerifyInit) &&
                     find(library, "EVP_DigestVerify", f.digestVerify);
    // The library stays open for the process's life.
    return all ? &f : nullptr;
}

} // namespace

const Functions* functions()
{
    static std::once_flag once;
    static const Functions* table = nullptr;
    // A failed load is kept as well: call_once has returned normally, so dlopen is not tried
    // again.
    std::call_once(once, [] { table = open(); });
    return table;
}

} // namespace common::crypto
