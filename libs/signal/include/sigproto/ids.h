// Distinct id types so that pre-key ids of different kinds cannot be mixed up, and the one time
// type.
#pragma once

#include <compare>
#include <cstdint>

namespace sigproto {

struct PreKeyId
{
    std::uint32_t value = 0;
    auto operator<=>(const PreKeyId &) const = default;
};

struct SignedPreKeyId
{
    std::uint32_t value = 0;
    auto operator<=>(const SignedPreKeyId &) const = default;
};

struct KyberPreKeyId
{
    std::uint32_t value = 0;
    auto operator<=>(const KyberPreKeyId &) const = default;
};

// Milliseconds since the Unix epoch. The library never reads a clock: callers pass `now`.
struct Timestamp
{
    std::uint64_t millis = 0;
    std::uint64_t seconds() const { return millis / 1000; }
    auto operator<=>(const Timestamp &) const = default;
};

} // namespace sigproto
