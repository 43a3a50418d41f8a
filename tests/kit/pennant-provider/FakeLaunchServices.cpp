// Stand-in for the private LaunchServices calls that name a process in the
// Dock, for the dock-name library's tests. Every call is recorded, and every
// argument the real calls depend on is checked; a wrong one is recorded as an
// "error" line.
//
// Controls (environment):
//   PENNANT_FAKE_ASN           the serial number in decimal (default 42; 0 = none)
//   PENNANT_FAKE_INITIAL_NAME  the display name before anyone sets it
//                              (default "wine64-preloader")
// Built twice: with and without the copy function (PENNANT_FAKE_NO_COPY).

#include "tests/kit/pennant-provider/FakeObjects.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>

namespace {

constexpr int kDefaultSession = -2;
constexpr char kKeyText[] = "LSDisplayName";
const fake::Object keyObject{fake::kMagic, fake::kStringType, 1, false, sizeof kKeyText - 1, kKeyText};

pthread_once_t once = PTHREAD_ONCE_INIT;
pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
uintptr_t serialNumber = 42;
const void* current = nullptr; // guarded by lock

void setUp()
{
    if (const char* asn = std::getenv("PENNANT_FAKE_ASN")) {
        const char* end = asn + std::strlen(asn);
        uintptr_t value = 0;
        const auto [ptr, ec] = std::from_chars(asn, end, value);
        if (ec != std::errc() || ptr != end || ptr == asn)
            pennant_fake_record("error PENNANT_FAKE_ASN is not a number");
        else
            serialNumber = value;
    }
    const char* initial = std::getenv("PENNANT_FAKE_INITIAL_NAME");
    if (!initial)
        initial = "wine64-preloader";
    current = pennant_fake_new_string(initial, std::strlen(initial), false);
}

// Checks the arguments every item call shares; records what is wrong.
bool checkItemCall(const char* caller, int session, const void* asn, const void* key)
{
    pthread_once(&once, setUp);
    char line[200];
    bool ok = true;
    if (session != kDefaultSession) {
        std::snprintf(line, sizeof line, "error %s: session %d", caller, session);
        pennant_fake_record(line);
        ok = false;
    }
    if (reinterpret_cast<uintptr_t>(asn) != serialNumber || serialNumber == 0) {
        std::snprintf(line, sizeof line, "error %s: serial number %#zx", caller, reinterpret_cast<uintptr_t>(asn));
        pennant_fake_record(line);
        ok = false;
    }
    const fake::Object* k = pennant_fake_string(key, caller);
    if (!k || !CFEqual(k, &keyObject)) {
        std::snprintf(line, sizeof line, "error %s: not the display-name key", caller);
        pennant_fake_record(line);
        ok = false;
    }
    return ok;
}

// Puts a new display name (or none) in place of the current one.
void replaceCurrent(const void* value)
{
    pthread_mutex_lock(&lock);
    const void* old = current;
    current = value;
    pthread_mutex_unlock(&lock);
    if (old)
        CFRelease(old);
}

} // namespace

extern "C" {

const void* lsDisplayNameKey __asm__("_kLSDisplayNameKey") = &keyObject;

const void* currentASN() __asm__("_LSGetCurrentApplicationASN");
const void* currentASN()
{
    pthread_once(&once, setUp);
    pennant_fake_record("asn");
    return reinterpret_cast<const void*>(serialNumber);
}

#ifndef PENNANT_FAKE_NO_COPY
const void* copyItem(int, const void*, const void*) __asm__(
    "_LSCopyApplicationInformationItem");
const void* copyItem(int session, const void* asn, const void* key)
{
    if (!checkItemCall("copy", session, asn, key))
        return nullptr;
    // A copy that is never released shows as a leak on the next call.
    if (pennant_fake_live_copies() != 0)
        pennant_fake_record("error copy: earlier copy not released");
    pthread_mutex_lock(&lock);
    const void* copy = nullptr;
    if (current) {
        const fake::Object* o = pennant_fake_string(current, "copy");
        copy = pennant_fake_new_string(o->bytes, o->length, true);
    }
    pthread_mutex_unlock(&lock);
    pennant_fake_record(copy ? "copy" : "copy none");
    return copy;
}
#endif

int32_t setItem(int, const void*, const void*, const void*,
                                                        const void**) __asm__("_LSSetApplicationInformationItem");
int32_t setItem(int session, const void* asn, const void* key, const void* value, const void** info)
{
    if (!checkItemCall("set", session, asn, key))
        return -50;
    if (info)
        pennant_fake_record("error set: asked for a result dictionary");
    const fake::Object* o = pennant_fake_string(value, "set");
    if (!o)
        return -50;
    char line[900];
    std::snprintf(line, sizeof line, "set %s", o->bytes);
    pennant_fake_record(line);
    replaceCurrent(CFRetain(value));
    return 0;
}

void pennant_fake_reset_name(void)
{
    pthread_once(&once, setUp);
    replaceCurrent(nullptr);
    pennant_fake_record("reset");
}

} // extern "C"
