#pragma once
// An environment variable set or unset for the life of an object, and
// waiting for a condition while the event loop runs.

#include "tests/kit/SafetyNet.h"

#include <QByteArray>

#include <functional>
#include <optional>

namespace kit {

class ScopedEnv {
public:
    // A value sets the variable, none unsets it; the old state comes back
    // with the destructor.
    ScopedEnv(const char* name, std::optional<QByteArray> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    QByteArray m_name;
    std::optional<QByteArray> m_old;
};

// Spins the event loop until cond() holds or timeoutMs has passed; returns
// cond().
bool waitForEvents(const std::function<bool()>& cond, int timeoutMs = safetyNetMs);

} // namespace kit
