#pragma once

// The one failure of the encrypted history: a ready Russian text and six flags that callers
// branch on. Flags are never read from the text.

#include "core/failure/failure.h"

#include <cstdint>
#include <string>

namespace history {

struct HistoryFailureFlags
{
    bool destroyed
        = false; // the history or its key generation is gone, or this device lost its half
    bool temporary = false; // transport failure: status 500 or above, or no answer
    bool conflict = false; // a write refused because the revision moved on
    bool gone = false; // a record write refused because the record was deleted
    bool pinInvalid = false;
    bool pinLocked = false;
};

class HistoryFailure : public core::Failure
{
public:
    using Flags = HistoryFailureFlags;

    explicit HistoryFailure(std::string message, Flags flags = {})
        : core::Failure(std::move(message), "history", bits(flags))
        , m_flags(flags)
    { }

    bool destroyed() const { return m_flags.destroyed; }
    bool temporary() const { return m_flags.temporary; }
    bool conflict() const { return m_flags.conflict; }
    bool gone() const { return m_flags.gone; }
    bool pinInvalid() const { return m_flags.pinInvalid; }
    bool pinLocked() const { return m_flags.pinLocked; }

    // "HistoryFailure(<message>)"; the flags are not part of it.
    std::string toString() const { return "HistoryFailure(" + message() + ")"; }

private:
    static std::uint32_t bits(const Flags &f)
    {
        return (f.destroyed ? 1u : 0u) | (f.temporary ? 2u : 0u) | (f.conflict ? 4u : 0u)
            | (f.gone ? 8u : 0u) | (f.pinInvalid ? 16u : 0u) | (f.pinLocked ? 32u : 0u);
    }
    Flags m_flags;
};

inline HistoryFailure destroyedFailure(std::string message)
{
    return HistoryFailure(std::move(message), {.destroyed = true});
}

} // namespace history
