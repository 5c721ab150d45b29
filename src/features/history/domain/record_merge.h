#pragma once

// Three-way merge of message records edited on several devices, and the rule that a
// disappearing message never gets a later expiry than the other copy has. Pure functions: the
// inputs are never changed.

#include "core/time/utc_time.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>

namespace history {

using JsonMap = nlohmann::ordered_json;

// Maps by their key sets whatever the order, lists in order, and any other pair as `leaf` judges
// it.
template <typename Leaf> bool sameTree(const JsonMap &a, const JsonMap &b, const Leaf &leaf)
{
    if (a.is_object() && b.is_object()) {
        if (a.size() != b.size())
            return false;
        for (auto it = a.begin(); it != a.end(); ++it) {
            const auto other = b.find(it.key());
            if (other == b.end() || !sameTree(it.value(), *other, leaf))
                return false;
        }
        return true;
    }
    if (a.is_array() && b.is_array()) {
        if (a.size() != b.size())
            return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (!sameTree(a[i], b[i], leaf))
                return false;
        }
        return true;
    }
    return leaf(a, b);
}

// Maps by their key sets, lists in order, numbers by value (1 equals 1.0).
bool deepEqual(const JsonMap &a, const JsonMap &b);

// "editSequence" when it is an integer, else 0.
std::int64_t editSequenceOf(const JsonMap &record);
// The integer entries of "reactionSequences" (a new map; empty when there is none).
JsonMap reactionSequencesOf(const JsonMap &record);

// Local: this device's version; base: the server copy it came from (none: none); remote: the
// server's current copy.
JsonMap mergeRecord(
    const JsonMap &local, const std::optional<JsonMap> &base, const JsonMap &remote);

// The instant of "expiresAt": an ISO 8601 date and time, read in the machine's zone when it names
// none. None when it is absent, not a text or not a date and time.
std::optional<core::UtcTime> expiryOf(const JsonMap &record);

// The record, or a copy with the other's "expiresAt" when that one is earlier or the record's
// own is absent or unreadable. An other expiry that is not a date and time changes nothing.
JsonMap keepEarlierExpiry(const JsonMap &record, const std::optional<JsonMap> &other);

} // namespace history
