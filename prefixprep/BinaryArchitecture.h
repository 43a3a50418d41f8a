#pragma once
// Looks into a file's first bytes: Mach-O (thin 64-bit and universal files),
// PE, and this machine's own executable format. The byte functions are pure;
// the file functions read the bytes and throw SystemError only when the file
// cannot be opened, read or positioned.

#include "prefixprep/RuntimeArchitecture.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace prefixprep::BinaryArchitecture {

// Whether the bytes (a file's start) are a 64-bit Mach-O file, or a
// universal file with at most 64 entries, with code for the architecture.
bool machOContains(const QByteArray& header, RuntimeArchitecture architecture);
// The 4-byte little-endian PE header offset of an MZ file, or nothing.
std::optional<quint32> peHeaderOffset(const QByteArray& dosHeader);
// The machine field after a "PE\0\0" signature, or nothing.
std::optional<quint64> peMachineField(const QByteArray& peHeader);

// Up to count bytes from the start of the file.
QByteArray header(const QString& path, qsizetype count);
// The first 4096 bytes checked with machOContains.
bool containsMachO(const QString& path, RuntimeArchitecture architecture);
// The PE machine of the file, or nothing when it is not a PE file.
std::optional<quint64> peMachine(const QString& path);
// Whether the file holds code for the architecture in this machine's
// executable format (ELF on Linux, Mach-O on a Mac).
bool containsNativeCode(const QString& path, RuntimeArchitecture architecture);

} // namespace prefixprep::BinaryArchitecture
