#pragma once
// Small helpers of the history tests: hex, secrets, and a way to read a coroutine's failure.

#include "core/crypto/secret_bytes.h"
#include "features/history/domain/history_failure.h"
#include "hex.h"
#include "settle.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace history::test {

using ::test::fromHex;
using ::test::toHex;

inline core::SecretBytes secretHex(const std::string &hex)
{
    return core::SecretBytes(fromHex(hex));
}

inline core::SecretBytes filled(std::uint8_t value, std::size_t size = 32)
{
    core::SecretBytes out(size);
    std::fill(out.data(), out.data() + size, value);
    return out;
}

// The message of the HistoryFailure a call throws ("" when it throws none).
template <typename F> std::string failureOf(F &&call)
{
    try {
        call();
    } catch (const HistoryFailure &failure) {
        return failure.message();
    }
    return {};
}

template <typename T>
std::optional<HistoryFailure> historyFailure(const testing_support::Outcome<T> &o)
{
    return o.template failure<HistoryFailure>();
}

} // namespace history::test
