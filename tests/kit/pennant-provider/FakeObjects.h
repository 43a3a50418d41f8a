#pragma once
// Shared by the two stand-in libraries that play CoreFoundation (with the
// application object) and LaunchServices for the dock-name library's tests.
//
// Objects are never freed, so a release too many is seen and recorded
// instead of corrupting memory. Every global here is trivially destructible:
// the dock-name worker may still call in while the host runs its exit
// handlers.

#include <cstddef>
#include <cstdint>

namespace fake {

constexpr uint32_t kMagic = 0x504e4e54; // "PNNT"
constexpr unsigned long kStringType = 7;
constexpr unsigned long kApplicationType = 11;
constexpr uint32_t kUtf8 = 0x08000100;

struct Object {
    uint32_t magic;
    unsigned long type;
    int refs;          // changed only with atomics
    bool fromCopy;     // handed out by the copy function
    std::size_t length;
    const char* bytes; // NUL-terminated
};

} // namespace fake

extern "C" {
// CoreFoundation's part, exported by the fake CoreFoundation library.
const void* CFStringCreateWithCString(const void* allocator, const char* text, uint32_t encoding);
const void* CFRetain(const void* object);
void CFRelease(const void* object);
unsigned char CFEqual(const void* a, const void* b);

// Test hooks.
// Appends "<monotonic ms> <line>" to the file named by PENNANT_FAKE_RECORD.
void pennant_fake_record(const char* line);
// A new string object; a copy counts as handed out until it is released.
const void* pennant_fake_new_string(const char* bytes, std::size_t length, bool fromCopy);
// The copies handed out and not yet released.
int pennant_fake_live_copies(void);
// The object when it is one of ours and a string, else null (recorded).
const fake::Object* pennant_fake_string(const void* object, const char* caller);
// Whether the worker is held at the stop point (PENNANT_FAKE_STOP_AT).
int pennant_fake_stopped(void);
// Makes the application object appear.
void pennant_fake_create_app(void);
// LaunchServices' part: something outside clears the display name.
void pennant_fake_reset_name(void);
}
