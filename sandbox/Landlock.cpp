/*
 * Turns a list of path rules into a Landlock ruleset and puts the calling thread under it.
 * restrictSelf asks abi for the kernel's version, lets handledFor pick the rights that version
 * knows, and cuts what rightsFor gives for each rule down to those. Failures come back as text,
 * and an empty string means success. absence stands apart and words the reason why Landlock cannot
 * be used.
 */
#include "sandbox/Landlock.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// The constants of the kernel's interface, written out so the program builds
// against older kernel headers than the kernel it runs on.
namespace {

constexpr uint64_t kExecute = 1ULL << 0;
constexpr uint64_t kWriteFile = 1ULL << 1;
constexpr uint64_t kReadFile = 1ULL << 2;
constexpr uint64_t kReadDir = 1ULL << 3;
constexpr uint64_t kRemoveDir = 1ULL << 4;
constexpr uint64_t kRemoveFile = 1ULL << 5;
constexpr uint64_t kMakeChar = 1ULL << 6;
constexpr uint64_t kMakeDir = 1ULL << 7;
constexpr uint64_t kMakeReg = 1ULL << 8;
constexpr uint64_t kMakeSock = 1ULL << 9;
constexpr uint64_t kMakeFifo = 1ULL << 10;
constexpr uint64_t kMakeBlock = 1ULL << 11;
constexpr uint64_t kMakeSym = 1ULL << 12;
constexpr uint64_t kRefer = 1ULL << 13;      // ABI 2
constexpr uint64_t kTruncate = 1ULL << 14;   // ABI 3
constexpr uint64_t kIoctlDev = 1ULL << 15;   // ABI 5
constexpr uint64_t kScopeAbstractUnixSocket = 1ULL << 0;   // ABI 6

constexpr unsigned kCreateRulesetVersion = 1U << 0;
constexpr int kRulePathBeneath = 1;

// The rights that apply to a file (the others only to folders).
constexpr uint64_t kFileRights = kExecute | kWriteFile | kReadFile | kTruncate | kIoctlDev;

// Field order and widths are the kernel's: it reads as many leading bytes as the size passed with
// the struct says.
struct RulesetAttr {
    uint64_t handledAccessFs;
    uint64_t handledAccessNet;
    uint64_t scoped;
};

// Packed to 12 bytes like the kernel's own struct; alignment would otherwise pad it to 16.
struct __attribute__((packed)) PathBeneathAttr {
    uint64_t allowedAccess;
    int32_t parentFd;
};

// The kernel refuses a ruleset naming rights it does not know, so newer ones join by version: ABI
// 4 gets refer and truncate but not device ioctls. Truncation below ABI 3 and device ioctls below
// ABI 5 stay unrestricted.
uint64_t handledFor(int abi)
{
    uint64_t all = kExecute | kWriteFile | kReadFile | kReadDir | kRemoveDir | kRemoveFile | kMakeChar | kMakeDir |
                   kMakeReg | kMakeSock | kMakeFifo | kMakeBlock | kMakeSym;
    if (abi >= 2)
        all |= kRefer;
    if (abi >= 3)
        all |= kTruncate;
    if (abi >= 5)
        all |= kIoctlDev;
    return all;
}

// Write, execute and device access each bring reading with them. No access grants kMakeChar or
// kMakeBlock, though both are handled, so device nodes cannot be made under any rule.
uint64_t rightsFor(uint32_t access)
{
    uint64_t r = 0;
    using namespace sandbox::landlock;
    if (access & (readAccess | writeAccess | execAccess | deviceAccess))
        r |= kReadFile | kReadDir;
    if (access & writeAccess)
        r |= kWriteFile | kRemoveDir | kRemoveFile | kMakeDir | kMakeReg | kMakeSock | kMakeFifo | kMakeSym | kRefer | kTruncate;
    if (access & execAccess)
        r |= kExecute;
    if (access & deviceAccess)
        r |= kWriteFile | kTruncate | kIoctlDev;
    return r;
}

std::string errorText(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

} // namespace

namespace sandbox::landlock {

int abi()
{
    // With this flag, a null struct and size 0, the call creates nothing and returns the highest
    // ABI version supported.
    const long v = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, kCreateRulesetVersion);
    return v < 0 ? 0 : static_cast<int>(v);
}

std::string absence()
{
    if (::syscall(SYS_landlock_create_ruleset, nullptr, 0, kCreateRulesetVersion) >= 0)
        return {};
    // Kept now, since the open and read below can change errno.
    const int e = errno;
    if (e == EOPNOTSUPP)
        return "Landlock is off on this kernel (not among its active security modules)";
    // A kernel without Landlock answers ENOSYS; so may a filter in front of
    // it. The list of active security modules tells them apart where it can
    // be read.
    bool listed = false;
    const int fd = ::open("/sys/kernel/security/lsm", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        char buf[512] = {};
        const ssize_t n = ::read(fd, buf, sizeof buf - 1);
        ::close(fd);
        listed = n > 0 && std::strstr(buf, "landlock") != nullptr;
    }
    // ENOSYS while Landlock is listed as active points to a filter, so it falls through to the
    // last message. An unreadable list counts as not listed.
    if (e == ENOSYS && !listed)
        return "no Landlock on this kernel";
    return std::string("Landlock refused (e.g. by seccomp): ") + std::strerror(e);
}

std::string restrictSelf(const std::vector<PathRule>& rules, bool scoped)
{
    const int version = abi();
    if (version < 1)
        return "Landlock is not available";
    const uint64_t handled = handledFor(version);
    RulesetAttr attr{handled, 0, version >= 6 && scoped ? kScopeAbstractUnixSocket : 0};
    // The size tells the kernel which fields we fill: the scope field only
    // where the kernel knows it.
    const size_t size = version >= 6 ? sizeof attr : sizeof attr.handledAccessFs;
    const int ruleset = static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, size, 0U));
    if (ruleset < 0)
        return errorText("landlock_create_ruleset");

    for (const PathRule& rule : rules) {
        const int fd = ::open(rule.path.c_str(), O_PATH | O_CLOEXEC);
        if (fd < 0) {
            // Skipping a missing path grants nothing, so the ruleset only gets stricter.
            if (errno == ENOENT)
                continue;
            const std::string e = errorText("open " + rule.path);
            ::close(ruleset);
            return e;
        }
        struct stat st {};
        uint64_t allowed = rightsFor(rule.access) & handled;
        // The kernel rejects folder rights on anything but a folder. A file with write access thus
        // keeps read, write and, from ABI 3, truncate, and loses the rights to make and remove
        // entries.
        if (::fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode))
            allowed &= kFileRights;
        PathBeneathAttr beneath{allowed, fd};
        // A rule without rights would be refused as empty, so it is passed over and counts as
        // added.
        const long added = allowed ? ::syscall(SYS_landlock_add_rule, ruleset, kRulePathBeneath, &beneath, 0U) : 0;
        // close may overwrite errno, which the error text below still needs.
        const int savedErrno = errno;
        ::close(fd);
        if (added < 0) {
            errno = savedErrno;
            const std::string e = errorText("landlock_add_rule " + rule.path);
            ::close(ruleset);
            return e;
        }
    }
    // Without CAP_SYS_ADMIN the kernel demands this before landlock_restrict_self. It cannot be
    // undone and carries over to children and across exec.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        ::close(ruleset);
        return errorText("no_new_privs");
    }
    // The restriction outlives the ruleset's descriptor, which can be closed right after. A
    // further call adds a layer and can only narrow access.
    const long done = ::syscall(SYS_landlock_restrict_self, ruleset, 0U);
    const int savedErrno = errno;
    ::close(ruleset);
    if (done < 0) {
        errno = savedErrno;
        return errorText("landlock_restrict_self");
    }
    return {};
}

} // namespace sandbox::landlock
