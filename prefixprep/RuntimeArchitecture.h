#pragma once
// The processor of a Wine runtime and the values that follow from it.

#include "platform/ExecutableFormat.h"

#include <QString>

#include <optional>

namespace prefixprep {

class RuntimeArchitecture {
public:
    enum Value { arm64, x86_64 };

    constexpr RuntimeArchitecture(Value value) : m_value(value) {}

    // Read from the raw value ("arm64", "x86_64"), exactly.
    static std::optional<RuntimeArchitecture> fromRawValue(const QString& raw);
    // The tool's own processor: the one it was built for.
    static constexpr RuntimeArchitecture native()
    {
        return platform::buildProcessor() == platform::Processor::arm64 ? arm64 : x86_64;
    }

    constexpr Value value() const { return m_value; }
    QString rawValue() const;
    // Mach-O CPU type.
    constexpr quint64 machCPU() const { return m_value == arm64 ? 0x0100000C : 0x01000007; }
    // PE machine field.
    constexpr quint64 peMachine() const { return m_value == arm64 ? 0xAA64 : 0x8664; }
    // The .NET folder under C:\windows\Microsoft.NET.
    QString frameworkFolder() const;
    // The processor word of the framework's component manifests.
    QString componentName() const;
    // The global assembly cache folder.
    QString gacFolder() const;
    constexpr platform::Processor processor() const
    {
        return m_value == arm64 ? platform::Processor::arm64 : platform::Processor::x86_64;
    }

    constexpr bool operator==(const RuntimeArchitecture&) const = default;

private:
    Value m_value;
};

} // namespace prefixprep
