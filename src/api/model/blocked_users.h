// Blocked users: list them page by page (GET /api/v1/blocked-users), block and unblock
// (PUT and DELETE /api/v1/blocked-users/{userId}). The refusal flags are ContactRequestErrors.
#pragma once

#include "api/model/contact_requests.h"
#include "api/model/field.h"

#include <optional>
#include <string>
#include <vector>

namespace api {

// One entry of BlockedUsersResponse::users. A builder needs id and nickname before build()
// succeeds, while a displayName or avatarId that was not given stays std::nullopt.
struct BlockedUserItem
{
    std::string id;
    std::string nickname;
    std::optional<std::string> displayName;
    std::optional<std::string> avatarId;

    bool operator==(const BlockedUserItem &) const = default;
    static constexpr std::string_view kName = "BlockedUserItem";
    static constexpr auto kFields = std::tuple {
        field<&BlockedUserItem::id>("id", Required),
        field<&BlockedUserItem::nickname>("nickname", Required),
        field<&BlockedUserItem::displayName>("displayName", Nullable),
        field<&BlockedUserItem::avatarId>("avatarId", Nullable),
    };
};

struct BlockedUsersResponse
{
    // Required, yet build() does not report a list nobody filled: vectors are exempt from its
    // missing-member check, so the result is simply an empty list.
    std::vector<BlockedUserItem> users;
    // Starts as false, while nextCursor starts absent. Testing the optional itself is true for a
    // stored false, so a paging loop has to look at the value inside.
    std::optional<bool> hasMore = false;
    std::optional<std::string> nextCursor;
    std::optional<ContactRequestErrors> errors;
    bool ok = false;

    bool operator==(const BlockedUsersResponse &) const = default;
    static constexpr std::string_view kName = "BlockedUsersResponse";
    static constexpr auto kFields = std::tuple {
        field<&BlockedUsersResponse::users>("users", Required),
        field<&BlockedUsersResponse::hasMore>("hasMore", Optional),
        field<&BlockedUsersResponse::nextCursor>("nextCursor", Optional),
        field<&BlockedUsersResponse::errors>("errors", Optional),
        field<&BlockedUsersResponse::ok>("ok", Required),
    };
};

// The answer of both blocking and unblocking.
struct BlockUserResponse
{
    // The page response above uses the same ContactRequestErrors type, so a flag added there
    // appears in both answers.
    std::optional<ContactRequestErrors> errors;
    // Default construction gives false, but a fresh builder still demands that ok be set
    // explicitly.
    bool ok = false;

    bool operator==(const BlockUserResponse &) const = default;
    static constexpr std::string_view kName = "BlockUserResponse";
    static constexpr auto kFields = std::tuple {
        field<&BlockUserResponse::errors>("errors", Optional),
        field<&BlockUserResponse::ok>("ok", Required),
    };
};

using BlockedUserItemBuilder = Builder<BlockedUserItem>;
using BlockedUsersResponseBuilder = Builder<BlockedUsersResponse>;
using BlockUserResponseBuilder = Builder<BlockUserResponse>;

} // namespace api
