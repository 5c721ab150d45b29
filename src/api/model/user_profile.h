// The account's own profile (GET /api/v1/profile) and its display name
// (PUT /api/v1/profile/display-name). UserProfile also answers the avatar operations.
#pragma once

#include "api/model/field.h"
#include "core/time/utc_time.h"

#include <optional>
#include <string>

namespace api {

// The static members describe the record to generic code, while the plain members hold its data.
// kFields is written by hand: a new member takes part in operator== at once but gets a JSON key
// only when it is also listed there.
struct UserProfile
{
    std::string id;
    std::string nickname;
    std::optional<std::string> displayName; // null when none is set
    core::UtcTime createdAt;
    std::optional<std::string> avatarId; // null when there is none

    // Compares the data members in declaration order. An optional without a value differs from one
    // holding an empty string, so a displayName of nullopt and one of "" make two profiles
    // unequal.
    bool operator==(const UserProfile &) const = default;
    static constexpr std::string_view kName = "UserProfile";
    static constexpr auto kFields = std::tuple {
        field<&UserProfile::id>("id", Required),
        field<&UserProfile::nickname>("nickname", Required),
        field<&UserProfile::displayName>("displayName", Nullable),
        field<&UserProfile::createdAt>("createdAt", Required),
        field<&UserProfile::avatarId>("avatarId", Nullable),
    };
};

// A default-built response holds a profile of empty strings and ok = false. The profile is not
// optional here, so its presence says nothing about success; ok has to be read.
struct GetProfileResponse
{
    UserProfile profile;
    bool ok = false;

    bool operator==(const GetProfileResponse &) const = default;
    static constexpr std::string_view kName = "GetProfileResponse";
    static constexpr auto kFields = std::tuple {
        field<&GetProfileResponse::profile>("profile", Required),
        field<&GetProfileResponse::ok>("ok", Required),
    };
};

// Without a display name this is the empty object that removes it.
struct UpdateDisplayNameRequest
{
    // Marked Optional where UserProfile marks the same key Nullable: without a value the key is
    // left out instead of written as null. An empty string still counts as a value.
    std::optional<std::string> displayName;

    bool operator==(const UpdateDisplayNameRequest &) const = default;
    static constexpr std::string_view kName = "UpdateDisplayNameRequest";
    static constexpr auto kFields = std::tuple {
        field<&UpdateDisplayNameRequest::displayName>("displayName", Optional),
    };
};

struct UpdateDisplayNameErrors
{
    // Has three states: no value, false and true. It starts as false, so testing the optional
    // itself gives true even when nothing is wrong; read the flag with value_or(false).
    std::optional<bool> invalidDisplayName = false;

    bool operator==(const UpdateDisplayNameErrors &) const = default;
    static constexpr std::string_view kName = "UpdateDisplayNameErrors";
    static constexpr auto kFields = std::tuple {
        field<&UpdateDisplayNameErrors::invalidDisplayName>("invalidDisplayName", Optional),
    };
};

struct UpdateDisplayNameResponse
{
    std::optional<UserProfile> profile; // null when the change was refused
    // A value here does not by itself mean an error, since the flag inside may be false.
    std::optional<UpdateDisplayNameErrors> errors;
    bool ok = false;

    bool operator==(const UpdateDisplayNameResponse &) const = default;
    static constexpr std::string_view kName = "UpdateDisplayNameResponse";
    static constexpr auto kFields = std::tuple {
        field<&UpdateDisplayNameResponse::profile>("profile", Nullable),
        field<&UpdateDisplayNameResponse::errors>("errors", Optional),
        field<&UpdateDisplayNameResponse::ok>("ok", Required),
    };
};

using UserProfileBuilder = Builder<UserProfile>;
using GetProfileResponseBuilder = Builder<GetProfileResponse>;
using UpdateDisplayNameRequestBuilder = Builder<UpdateDisplayNameRequest>;
using UpdateDisplayNameErrorsBuilder = Builder<UpdateDisplayNameErrors>;
using UpdateDisplayNameResponseBuilder = Builder<UpdateDisplayNameResponse>;

} // namespace api
