// The server's share of the account's history key (POST and GET /api/v1/history/key) and
// destroying all history (DELETE /api/v1/history).
#pragma once

#include "api/model/field.h"

#include <cstdint>
#include <optional>
#include <string>

namespace api {

// Models the answers that hand out the server's key share or confirm that the history was
// destroyed. The share travels with its generation inside a response that also has errors and an
// ok flag; checkHistoryShare then judges the key by itself.
struct HistoryKey
{
    // Must be 1 or more to pass checkHistoryShare, so a key left at its default is refused.
    std::int64_t generation = 0;
    std::string share; // Base64 of 32 bytes; half of what unwraps the history key: never in a log

    bool operator==(const HistoryKey &) const = default;
    static constexpr std::string_view kName = "HistoryKey";
    static constexpr auto kFields = std::tuple {
        field<&HistoryKey::generation>("generation", Required),
        field<&HistoryKey::share>("share", Required, Omitted),
    };
};

struct HistoryKeyErrors
{
    // Present and false by default, which == does not treat as equal to an absent flag.
    std::optional<bool> keyMissing = false;
    std::optional<bool> pinRequired = false;
    std::optional<bool> pinInvalid = false;
    std::optional<bool> pinLocked = false;
    std::optional<bool> pinChanged = false;

    bool operator==(const HistoryKeyErrors &) const = default;
    static constexpr std::string_view kName = "HistoryKeyErrors";
    static constexpr auto kFields = std::tuple {
        field<&HistoryKeyErrors::keyMissing>("keyMissing", Optional),
        field<&HistoryKeyErrors::pinRequired>("pinRequired", Optional),
        field<&HistoryKeyErrors::pinInvalid>("pinInvalid", Optional),
        field<&HistoryKeyErrors::pinLocked>("pinLocked", Optional),
        field<&HistoryKeyErrors::pinChanged>("pinChanged", Optional),
    };
};

struct HistoryKeyResponse
{
    // checkHistoryShare sees only this member, so ok and errors have to be judged separately by
    // whoever holds the response.
    std::optional<HistoryKey> key;
    std::optional<HistoryKeyErrors> errors;
    bool ok = false;

    bool operator==(const HistoryKeyResponse &) const = default;
    static constexpr std::string_view kName = "HistoryKeyResponse";
    static constexpr auto kFields = std::tuple {
        field<&HistoryKeyResponse::key>("key", Nullable),
        field<&HistoryKeyResponse::errors>("errors", Optional),
        field<&HistoryKeyResponse::ok>("ok", Required),
    };
};

struct DestroyHistoryResponse
{
    // Starts false, so an answer in which it was not set does not pass for a completed
    // destruction.
    bool ok = false;

    bool operator==(const DestroyHistoryResponse &) const = default;
    static constexpr std::string_view kName = "DestroyHistoryResponse";
    static constexpr auto kFields = std::tuple {
        field<&DestroyHistoryResponse::ok>("ok", Required),
    };
};

using HistoryKeyBuilder = Builder<HistoryKey>;
using HistoryKeyErrorsBuilder = Builder<HistoryKeyErrors>;
using HistoryKeyResponseBuilder = Builder<HistoryKeyResponse>;
using DestroyHistoryResponseBuilder = Builder<DestroyHistoryResponse>;

} // namespace api
