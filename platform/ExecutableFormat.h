#pragma once
// Which processors' code an executable file holds, in this machine's
// executable format (ELF here; Mach-O, fat files included, on a Mac).

#include <QString>

namespace platform {

enum class Processor { x86_64, arm64 };

// The processor this program was built for.
constexpr Processor buildProcessor()
{
#if defined(__aarch64__) || defined(__arm64__)
    return Processor::arm64;
#else
    return Processor::x86_64;
#endif
}

struct CodeProbe {
    int errorNumber = 0;    // non-zero: the file could not be opened or read
    bool contains = false;  // the file holds code for the processor
};

// Reads the first bytes of the file (links followed) and tells whether it is
// an executable or library of this machine's format with code for cpu.
CodeProbe probeExecutableCode(const QString& path, Processor cpu);

// The pure check behind probeExecutableCode, on the file's first bytes.
bool executableHeaderContains(const char* bytes, qsizetype size, Processor cpu);

} // namespace platform
