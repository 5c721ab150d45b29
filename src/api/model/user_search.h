// User search (GET /api/v1/users?query=): users whose nickname begins with the query.
#pragma once

#include "api/model/field.h"

#include <optional>
#include <string>
#include <vector>

namespace api {

// One hit of a search. It carries no creation time, unlike UserProfile, but adds how the hit
// relates to the searching account.
struct UserSearchItem
{
    std::string id;
    std::string nickname;
    std::optional<std::string> displayName; // null when the user has none
    std::optional<std::string> avatarId; // null when the user has no avatar
    // "none", "accepted", "incoming", "outgoing" or "blocked"; a missing or null key reads "none".
    std::optional<std::string> relationshipStatus = "none";
    // This and consentId start without a value, while relationshipStatus starts as "none", so a
    // default-built item has a status but no ids.
    std::optional<std::string> requestId;
    std::optional<std::string> consentId;

    // The status is compared as stored: an item whose relationshipStatus was reset to nullopt is
    // not equal to one holding "none", although both mean the same relationship.
    bool operator==(const UserSearchItem &) const = default;
    static constexpr std::string_view kName = "UserSearchItem";
    static constexpr auto kFields = std::tuple {
        field<&UserSearchItem::id>("id", Required),
        field<&UserSearchItem::nickname>("nickname", Required),
        field<&UserSearchItem::displayName>("displayName", Nullable),
        field<&UserSearchItem::avatarId>("avatarId", Nullable),
        field<&UserSearchItem::relationshipStatus>("relationshipStatus", Optional),
        field<&UserSearchItem::requestId>("requestId", Optional),
        field<&UserSearchItem::consentId>("consentId", Optional),
    };
};

struct SearchUsersErrors
{
    // Starts as false, not empty, so check the flag's value and not just whether it is there.
    std::optional<bool> invalidQuery = false;

    bool operator==(const SearchUsersErrors &) const = default;
    static constexpr std::string_view kName = "SearchUsersErrors";
    static constexpr auto kFields = std::tuple {
        field<&SearchUsersErrors::invalidQuery>("invalidQuery", Optional),
    };
};

// An empty users list is a valid value and differs from a failed search, which ok and errors
// report. Equality covers the order of the users too: the same hits in another order compare
// unequal.
struct SearchUsersResponse
{
    std::vector<UserSearchItem> users; // in the server's order
    bool hasMore = false;
    // Without a value when no error record is given; it is independent of users and ok, and
    // nothing in this type keeps the three consistent.
    std::optional<SearchUsersErrors> errors;
    bool ok = false;

    bool operator==(const SearchUsersResponse &) const = default;
    static constexpr std::string_view kName = "SearchUsersResponse";
    static constexpr auto kFields = std::tuple {
        field<&SearchUsersResponse::users>("users", Required),
        field<&SearchUsersResponse::hasMore>("hasMore", Required),
        field<&SearchUsersResponse::errors>("errors", Optional),
        field<&SearchUsersResponse::ok>("ok", Required),
    };
};

using UserSearchItemBuilder = Builder<UserSearchItem>;
using SearchUsersErrorsBuilder = Builder<SearchUsersErrors>;
using SearchUsersResponseBuilder = Builder<SearchUsersResponse>;

} // namespace api
