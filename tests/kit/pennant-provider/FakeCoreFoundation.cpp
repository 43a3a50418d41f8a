// Stand-in for CoreFoundation's string functions and AppKit's application
// object, for the dock-name library's tests. Strings are compared by their
// bytes; text that is not valid UTF-8 and any encoding but UTF-8 are refused.
//
// Controls (environment):
//   PENNANT_FAKE_RECORD   file that every call worth seeing is appended to
//   PENNANT_FAKE_NO_APP   non-empty: the application object does not exist
//                         until pennant_fake_create_app() is called
//   PENNANT_FAKE_STOP_AT  "KIND N": the library's worker is held for good
//                         right after the Nth record line of that kind (its
//                         first word), so a host that ends after that never
//                         cuts a pass short; pennant_fake_stopped() tells
//                         whether it is held

#include "tests/kit/pennant-provider/FakeObjects.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

namespace {

fake::Object applicationObject{fake::kMagic, fake::kApplicationType, 1, false, 0, ""};
int liveCopies = 0;

long long nowMs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool validUtf8(const unsigned char* s, std::size_t n)
{
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t more;
        uint32_t cp;
        if (c >= 0xC2 && c <= 0xDF) {
            more = 1;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            more = 2;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            more = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (n - i <= more)
            return false;
        for (std::size_t k = 1; k <= more; ++k) {
            if ((s[i + k] & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        if ((more == 2 && cp < 0x800) || (more == 3 && cp < 0x10000) || cp > 0x10FFFF
            || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += more + 1;
    }
    return true;
}

const fake::Object* ours(const void* object, const char* caller)
{
    auto* o = static_cast<const fake::Object*>(object);
    if (!o || o->magic != fake::kMagic) {
        char line[160];
        std::snprintf(line, sizeof line, "error %s: not an object", caller);
        pennant_fake_record(line);
        return nullptr;
    }
    return o;
}

} // namespace

extern "C" {
// AppKit's application object.
void* NSApp = &applicationObject;
}

namespace {
__attribute__((constructor)) void start()
{
    const char* noApp = std::getenv("PENNANT_FAKE_NO_APP");
    if (noApp && *noApp)
        __atomic_store_n(&NSApp, nullptr, __ATOMIC_RELEASE);
}

// Appends "<monotonic ms> <line>" to the record file.
void append(const char* line)
{
    const char* path = std::getenv("PENNANT_FAKE_RECORD");
    if (!path || !*path)
        return;
    char buf[1024];
    const int n = std::snprintf(buf, sizeof buf, "%lld %s\n", nowMs(), line);
    if (n <= 0)
        return;
    const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    const std::size_t len = static_cast<std::size_t>(n) < sizeof buf ? static_cast<std::size_t>(n) : sizeof buf - 1;
    (void)!::write(fd, buf, len);
    ::close(fd);
}

// The stop point (PENNANT_FAKE_STOP_AT), read on first use; no kind: none.
pthread_once_t stopOnce = PTHREAD_ONCE_INIT;
char stopKind[32] = "";
int stopCount = 0;
int stopSeen = 0;  // changed only with atomics
int stopped = 0;   // changed only with atomics

void readStopPoint()
{
    const char* at = std::getenv("PENNANT_FAKE_STOP_AT");
    if (!at || !*at)
        return;
    const char* blank = std::strchr(at, ' ');
    const char* end = at + std::strlen(at);
    int n = 0;
    if (blank && static_cast<std::size_t>(blank - at) < sizeof stopKind) {
        const auto [ptr, ec] = std::from_chars(blank + 1, end, n);
        if (ec == std::errc() && ptr == end && n > 0) {
            std::memcpy(stopKind, at, static_cast<std::size_t>(blank - at));
            stopCount = n;
            return;
        }
    }
    append("error PENNANT_FAKE_STOP_AT is not \"KIND N\"");
}

// Holds the calling thread for good once the line is the one to stop at;
// only the library's worker is held (and its lines counted), never the
// host's main thread.
void stopHere(const char* line)
{
    pthread_once(&stopOnce, readStopPoint);
    if (!stopKind[0] || gettid() == getpid())
        return;
    const std::size_t kind = std::strcspn(line, " ");
    if (kind != std::strlen(stopKind) || std::strncmp(line, stopKind, kind) != 0)
        return;
    if (__atomic_add_fetch(&stopSeen, 1, __ATOMIC_SEQ_CST) != stopCount)
        return;
    __atomic_store_n(&stopped, 1, __ATOMIC_SEQ_CST);
    for (;;)
        ::pause();   // every signal is blocked on the worker
}

} // namespace

extern "C" {

void pennant_fake_record(const char* line)
{
    append(line);
    stopHere(line);
}

int pennant_fake_stopped(void)
{
    return __atomic_load_n(&stopped, __ATOMIC_SEQ_CST);
}

const void* pennant_fake_new_string(const char* bytes, std::size_t length, bool fromCopy)
{
    char* text = static_cast<char*>(std::malloc(length + 1));
    auto* o = static_cast<fake::Object*>(std::malloc(sizeof(fake::Object)));
    if (!text || !o)
        std::abort();
    std::memcpy(text, bytes, length);
    text[length] = '\0';
    *o = fake::Object{fake::kMagic, fake::kStringType, 1, fromCopy, length, text};
    if (fromCopy)
        __atomic_add_fetch(&liveCopies, 1, __ATOMIC_SEQ_CST);
    return o;
}

int pennant_fake_live_copies(void)
{
    return __atomic_load_n(&liveCopies, __ATOMIC_SEQ_CST);
}

const fake::Object* pennant_fake_string(const void* object, const char* caller)
{
    const fake::Object* o = ours(object, caller);
    if (o && o->type != fake::kStringType) {
        char line[160];
        std::snprintf(line, sizeof line, "error %s: not a string", caller);
        pennant_fake_record(line);
        return nullptr;
    }
    return o;
}

void pennant_fake_create_app(void)
{
    __atomic_store_n(&NSApp, static_cast<void*>(&applicationObject), __ATOMIC_RELEASE);
    pennant_fake_record("app");
}

const void* CFStringCreateWithCString(const void* allocator, const char* text, uint32_t encoding)
{
    char line[900];
    if (encoding != fake::kUtf8) {
        std::snprintf(line, sizeof line, "error CFStringCreateWithCString: encoding 0x%08x", encoding);
        pennant_fake_record(line);
        return nullptr;
    }
    if (allocator) {
        pennant_fake_record("error CFStringCreateWithCString: unexpected allocator");
        return nullptr;
    }
    const std::size_t n = std::strlen(text);
    if (!validUtf8(reinterpret_cast<const unsigned char*>(text), n)) {
        pennant_fake_record("string-refused");
        return nullptr;
    }
    std::snprintf(line, sizeof line, "string %s", text);
    pennant_fake_record(line);
    return pennant_fake_new_string(text, n, false);
}

unsigned long CFStringGetTypeID(void)
{
    return fake::kStringType;
}

unsigned long CFGetTypeID(const void* object)
{
    const fake::Object* o = ours(object, "CFGetTypeID");
    return o ? o->type : 0;
}

unsigned char CFEqual(const void* a, const void* b)
{
    const fake::Object* x = ours(a, "CFEqual");
    const fake::Object* y = ours(b, "CFEqual");
    if (!x || !y)
        return 0;
    return x->type == y->type && x->length == y->length && std::memcmp(x->bytes, y->bytes, x->length) == 0;
}

const void* CFRetain(const void* object)
{
    if (const fake::Object* o = ours(object, "CFRetain"))
        __atomic_add_fetch(&const_cast<fake::Object*>(o)->refs, 1, __ATOMIC_SEQ_CST);
    return object;
}

void CFRelease(const void* object)
{
    const fake::Object* o = ours(object, "CFRelease");
    if (!o)
        return;
    const int left = __atomic_sub_fetch(&const_cast<fake::Object*>(o)->refs, 1, __ATOMIC_SEQ_CST);
    if (left < 0)
        pennant_fake_record("error CFRelease: released too often");
    else if (left == 0 && o->fromCopy)
        __atomic_sub_fetch(&liveCopies, 1, __ATOMIC_SEQ_CST);
}

} // extern "C"
