/*
 * Checks how the processor type of a binary is read from its header, for Mach-O, PE and ELF. Small
 * builders assemble Mach-O headers byte by byte, including ones that claim more than they hold,
 * and the probes are asked about each architecture in turn. The probes that take a path are also
 * run on files, where an unreadable file must be told apart from a readable one of the wrong
 * format. The last test pins the constants tied to each architecture.
 */
#include "tests/kit/Printers.h"
#include "prefixprep/BinaryArchitecture.h"
#include "prefixprep/Errors.h"
#include "platform/ExecutableFormat.h"
#include "tests/kit/FakeRuntime.h"
#include "tests/kit/Kit.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace prefixprep;
using A = RuntimeArchitecture;

namespace {

// Writes four bytes in the chosen order. 0x01000007 becomes 01 00 00 07 in big-endian order and 07
// 00 00 01 in little-endian order.
void put32(QByteArray& b, qsizetype at, quint32 v, bool bigEndian)
{
    // Grows the buffer with zeros first, since assigning by index needs the bytes to exist.
    if (b.size() < at + 4)
        b.resize(at + 4, '\0');
    for (int i = 0; i < 4; ++i)
        b[at + i] = char(bigEndian ? (v >> (24 - 8 * i)) & 0xFF : (v >> (8 * i)) & 0xFF);
}

// Just the first eight bytes of a header, little-endian: the magic number and the processor type.
// A probe that insisted on a complete header would fail the thin cases.
QByteArray thin(quint32 magic, quint32 cpu)
{
    QByteArray b;
    put32(b, 0, magic, false);
    put32(b, 4, cpu, false);
    return b;
}

// A universal header is big-endian whatever processors it lists. The count is written as given and
// not taken from cpus, which lets a case claim more entries than are present.
QByteArray fat(quint32 magic, quint32 count, const QList<quint32>& cpus)
{
    // Table entries take 20 bytes in the ordinary form and 32 in the 64-bit form; a probe using
    // the wrong step would miss the second processor.
    const qsizetype entry = magic == 0xCAFEBABE ? 20 : 32;
    QByteArray b;
    put32(b, 0, magic, true);
    put32(b, 4, count, true);
    for (qsizetype i = 0; i < cpus.size(); ++i) {
        // Only the processor type, the first field of an entry, is filled in. The resize then pads
        // the entry to its full length, so two ordinary entries make 8 + 2 * 20 = 48 bytes.
        put32(b, 8 + i * entry, cpus[i], true);
        b.resize(8 + (i + 1) * entry, '\0');
    }
    return b;
}

// The same numbers that the last test expects from machCPU().
constexpr quint32 kArm = 0x0100000C, kX64 = 0x01000007;

} // namespace

TEST(MachOProbe, ThinAndUniversalHeaders)
{
    // A count of 65 is refused outright even though its first entry is arm64, while 64 is accepted
    // and the entry that is present is found. With two entries claimed and one present, the buffer
    // ends at byte 28, where the second would start, and the first still counts.
    const struct {
        const char* what;
        QByteArray bytes;
        bool arm64, x86_64;
    } cases[] = {
        {"thin arm64", thin(0xFEEDFACF, kArm), true, false},
        {"thin x86_64", thin(0xFEEDFACF, kX64), false, true},
        {"32-bit Mach-O", thin(0xFEEDFACE, kArm), false, false},
        {"universal x86_64 + arm64", fat(0xCAFEBABE, 2, {kX64, kArm}), true, true},
        {"universal 64-bit table", fat(0xCAFEBABF, 2, {kX64, kArm}), true, true},
        {"universal x86_64 only", fat(0xCAFEBABE, 1, {kX64}), false, true},
        {"universal, no entries", fat(0xCAFEBABE, 0, {}), false, false},
        {"universal claiming 65 entries", fat(0xCAFEBABE, 65, {kArm}), false, false},
        {"universal claiming 64 entries, one present", fat(0xCAFEBABE, 64, {kArm}), true, false},
        {"entry beyond the bytes", fat(0xCAFEBABE, 2, {kX64}), false, true},
        {"three bytes", QByteArray("\xCF\xFA\xED", 3), false, false},
        {"empty", QByteArray(), false, false},
        {"ELF", QByteArray("\x7f" "ELF\x02\x01", 6), false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(BinaryArchitecture::machOContains(c.bytes, A::arm64), c.arm64) << c.what;
        EXPECT_EQ(BinaryArchitecture::machOContains(c.bytes, A::x86_64), c.x86_64) << c.what;
    }
}

TEST(PEProbe, MachineFieldOfHandMadeFiles)
{
    QTemporaryDir dir;
    const QString pe = dir.filePath(QStringLiteral("a.dll"));
    QByteArray noSignature = kit::peImage(0x8664);
    // The signature starts at byte 64, so this spoils the E of "PE" and leaves everything else
    // intact.
    noSignature[65] = 'X';
    QByteArray farOffset = kit::peImage(0x8664);
    farOffset[61] = 0x10;  // offset 0x1040, beyond the file: nothing to read there
    // In the case cut short, the machine field occupies bytes 68 and 69, and keeping 69 bytes
    // leaves only its first half.
    const struct {
        const char* what;
        QByteArray bytes;
        std::optional<quint64> machine;
    } cases[] = {
        {"arm64", kit::peImage(0xAA64), 0xAA64u},
        {"x64", kit::peImage(0x8664), 0x8664u},
        {"no PE signature", noSignature, std::nullopt},
        {"no offset field", QByteArray("MZ"), std::nullopt},
        {"no MZ", QByteArray("ZM") + QByteArray(100, '\0'), std::nullopt},
        {"machine cut short", kit::peImage(0x8664).left(69), std::nullopt},
        {"offset beyond the file", farOffset, std::nullopt},
        {"empty", QByteArray(), std::nullopt},
    };
    for (const auto& c : cases) {
        kit::writeFile(pe, c.bytes);
        EXPECT_EQ(BinaryArchitecture::peMachine(pe), c.machine) << c.what;
    }
    // A file that cannot be read throws, whereas a readable file that is no PE image gives an
    // empty value.
    EXPECT_THROW(BinaryArchitecture::peMachine(dir.filePath(QStringLiteral("missing"))), SystemError);
}

TEST(MachOProbe, FilesAreReadAndUnreadableFilesThrow)
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("wine"));
    kit::writeFile(file, thin(0xFEEDFACF, kArm));
    // A true answer for arm64 alone would also come from a probe that ignores its argument, so
    // both architectures are asked.
    EXPECT_TRUE(BinaryArchitecture::containsMachO(file, A::arm64));
    EXPECT_FALSE(BinaryArchitecture::containsMachO(file, A::x86_64));
    EXPECT_THROW(BinaryArchitecture::containsMachO(dir.filePath(QStringLiteral("missing")), A::arm64), SystemError);
}

TEST(ExecutableFormat, ElfProbeOfThisMachine)
{
    const auto native = A::native();
    // This very test program is a native executable; an arm64 image is not
    // one for x86_64 and the reverse.
    EXPECT_TRUE(BinaryArchitecture::containsNativeCode(QStringLiteral("/proc/self/exe"), native));
    // Asks for whichever of the two architectures this machine is not.
    EXPECT_FALSE(BinaryArchitecture::containsNativeCode(QStringLiteral("/proc/self/exe"),
                                                         native == A::arm64 ? A(A::x86_64) : A(A::arm64)));
    // 64 bytes is the length of a 64-bit ELF header. After the magic, 2 stands for 64-bit and 1
    // for little-endian.
    QByteArray elf(64, '\0');
    elf.replace(0, 6, QByteArray("\x7f" "ELF\x02\x01", 6));
    elf[16] = 3;    // shared object
    // The machine field is two bytes, little-endian; 183 fits in the lower one and the upper stays
    // 0.
    elf[18] = char(183);  // AArch64
    EXPECT_TRUE(platform::executableHeaderContains(elf.constData(), elf.size(), platform::Processor::arm64));
    EXPECT_FALSE(platform::executableHeaderContains(elf.constData(), elf.size(), platform::Processor::x86_64));
    elf[16] = 1;    // relocatable object: not a program or library
    EXPECT_FALSE(platform::executableHeaderContains(elf.constData(), elf.size(), platform::Processor::arm64));
    // Restores the accepted type, so that the 32-bit class is the only reason left for refusal.
    elf[16] = 3;
    elf[4] = 1;     // 32-bit
    EXPECT_FALSE(platform::executableHeaderContains(elf.constData(), elf.size(), platform::Processor::arm64));
    const QByteArray script("#!/bin/sh\nexit 0\n");
    EXPECT_FALSE(platform::executableHeaderContains(script.constData(), script.size(), platform::Processor::x86_64));
    // This probe hands the error number back in its result, unlike containsMachO, which throws.
    EXPECT_EQ(platform::probeExecutableCode(QStringLiteral("/nonexistent"), platform::Processor::x86_64).errorNumber, ENOENT);
}

TEST(RuntimeArchitecture, TableValues)
{
    const A arm(A::arm64), x64(A::x86_64);
    EXPECT_EQ(arm.rawValue(), QStringLiteral("arm64"));
    EXPECT_EQ(arm.machCPU(), 0x0100000Cu);
    EXPECT_EQ(arm.peMachine(), 0xAA64u);
    EXPECT_EQ(arm.frameworkFolder(), QStringLiteral("FrameworkArm64"));
    EXPECT_EQ(arm.componentName(), QStringLiteral("arm64"));
    EXPECT_EQ(arm.gacFolder(), QStringLiteral("GAC_ARM64"));
    EXPECT_EQ(x64.rawValue(), QStringLiteral("x86_64"));
    EXPECT_EQ(x64.machCPU(), 0x01000007u);
    EXPECT_EQ(x64.peMachine(), 0x8664u);
    EXPECT_EQ(x64.frameworkFolder(), QStringLiteral("Framework64"));
    EXPECT_EQ(x64.componentName(), QStringLiteral("amd64"));
    EXPECT_EQ(x64.gacFolder(), QStringLiteral("GAC_64"));
    EXPECT_EQ(A::fromRawValue(QStringLiteral("arm64")), arm);
    // Parsing is exact: case matters, and "amd64" is refused because it is the component name of
    // x86_64, not its raw value.
    EXPECT_FALSE(A::fromRawValue(QStringLiteral("ARM64")));
    EXPECT_FALSE(A::fromRawValue(QStringLiteral("amd64")));
}
