/*
 * Tells from a file's first 64 bytes whether it is a 64-bit ELF executable or shared object for a
 * given processor. The probe reads the header and passes it to the byte check. A failed open or
 * read comes back as an errno value, while a short or foreign file is just no match.
 */
#include "platform/ExecutableFormat.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace platform {

namespace {

constexpr uint16_t kMachineX86_64 = 62;   // EM_X86_64
constexpr uint16_t kMachineAArch64 = 183; // EM_AARCH64

} // namespace

bool executableHeaderContains(const char* bytes, qsizetype size, Processor cpu)
{
    // e_ident: magic, class 2 (64-bit), data 1 (little-endian); e_machine at 18.
    if (size < 20 || std::memcmp(bytes, "\x7f" "ELF", 4) != 0 || bytes[4] != 2 || bytes[5] != 1)
        return false;
    // Unsigned, so bytes from 0x80 up are not sign-extended: b7 00 gives 0xb7 | 0 = 183, AArch64.
    const auto* u = reinterpret_cast<const unsigned char*>(bytes);
    const uint16_t type = static_cast<uint16_t>(u[16] | (u[17] << 8));
    if (type != 2 && type != 3)  // ET_EXEC, ET_DYN
        return false;
    const uint16_t machine = static_cast<uint16_t>(u[18] | (u[19] << 8));
    return machine == (cpu == Processor::arm64 ? kMachineAArch64 : kMachineX86_64);
}

CodeProbe probeExecutableCode(const QString& path, Processor cpu)
{
    CodeProbe probe;
    const int fd = ::open(path.toLocal8Bit().constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        probe.errorNumber = errno;
        return probe;
    }
    char header[64];
    qsizetype got = 0;
    // A read may return less than asked, so it repeats until 64 bytes or end of file.
    while (got < qsizetype(sizeof header)) {
        const ssize_t n = ::read(fd, header + got, sizeof header - size_t(got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            probe.errorNumber = errno;
            ::close(fd);
            return probe;
        }
        if (n == 0)
            break;
        got += n;
    }
    ::close(fd);
    probe.contains = executableHeaderContains(header, got, cpu);
    return probe;
}

} // namespace platform
