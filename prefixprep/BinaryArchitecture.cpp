/*
 * Tells from a file's first bytes which processor its code is for. The byte functions read numbers
 * through word, which checks the bounds, so a header cut short gives false or nothing. The file
 * functions fetch the bytes and pass them on; for PE that takes two reads, since the first header
 * says where the second one is. Native code is left to the platform's probe, whose error number
 * becomes an exception.
 */
#include "prefixprep/BinaryArchitecture.h"
#include "prefixprep/Errors.h"
#include "prefixprep/Files.h"


namespace prefixprep::BinaryArchitecture {

namespace {

// An unsigned integer of `bytes` (2 or 4) bytes at offset, or nothing when
// the buffer is too short.
std::optional<quint32> word(const QByteArray& buffer, qsizetype offset, int bytes, bool bigEndian)
{
    if (offset < 0 || offset + bytes > buffer.size())
        return std::nullopt;
    const auto* u = reinterpret_cast<const unsigned char*>(buffer.constData() + offset);
    quint32 value = 0;
    for (int i = 0; i < bytes; ++i) {
        // Takes the most significant byte first: the bytes CF FA ED FE read as little-endian use
        // the indexes 3, 2, 1, 0 and give 0xFEEDFACF.
        const int index = bigEndian ? i : bytes - 1 - i;
        value = (value << 8) | u[index];
    }
    return value;
}

} // namespace

bool machOContains(const QByteArray& header, RuntimeArchitecture architecture)
{
    const auto magicLE = word(header, 0, 4, false);
    if (!magicLE)
        return false;
    // An empty optional equals no number, so a file that ends after the magic gives false.
    if (*magicLE == 0xFEEDFACF)
        return word(header, 4, 4, false) == quint32(architecture.machCPU());
    // Dereferenced unchecked, as the first read has shown that these four bytes exist.
    const quint32 magicBE = *word(header, 0, 4, true);
    if (magicBE != 0xCAFEBABE && magicBE != 0xCAFEBABF)
        return false;
    const auto count = word(header, 4, 4, true);
    // With 64 entries of 32 bytes the last one starts at 8 + 63 * 32 = 2024, well within the 4096
    // bytes that containsMachO reads.
    if (!count || *count < 1 || *count > 64)
        return false;
    const qsizetype entrySize = magicBE == 0xCAFEBABE ? 20 : 32;
    for (quint32 i = 0; i < *count; ++i) {
        const auto cpu = word(header, 8 + qsizetype(i) * entrySize, 4, true);
        if (cpu && *cpu == quint32(architecture.machCPU()))
            return true;
    }
    return false;
}

std::optional<quint32> peHeaderOffset(const QByteArray& dosHeader)
{
    if (dosHeader.size() < 2 || dosHeader[0] != 'M' || dosHeader[1] != 'Z')
        return std::nullopt;
    return word(dosHeader, 60, 4, false);
}

std::optional<quint64> peMachineField(const QByteArray& peHeader)
{
    if (peHeader.size() < 4 || !peHeader.startsWith(QByteArray("PE\0\0", 4)))
        return std::nullopt;
    const auto machine = word(peHeader, 4, 2, false);
    if (!machine)
        return std::nullopt;
    return quint64(*machine);
}

QByteArray header(const QString& path, qsizetype count)
{
    return files::ReadOnlyFile(path).read(count);
}

bool containsMachO(const QString& path, RuntimeArchitecture architecture)
{
    return machOContains(header(path, 4096), architecture);
}

std::optional<quint64> peMachine(const QString& path)
{
    files::ReadOnlyFile file(path);
    const auto offset = peHeaderOffset(file.read(64));
    if (!offset)
        return std::nullopt;
    // The offset counts from the start of the file. One past the end is no error here: the read
    // then returns no bytes and the signature check fails.
    file.seek(*offset);
    return peMachineField(file.read(6));
}

bool containsNativeCode(const QString& path, RuntimeArchitecture architecture)
{
    const platform::CodeProbe probe = platform::probeExecutableCode(path, architecture.processor());
    if (probe.errorNumber)
        throw SystemError::fromErrno(probe.errorNumber, QStringLiteral("Could not read"), path);
    return probe.contains;
}

} // namespace prefixprep::BinaryArchitecture
