// Avatars: set (PUT /api/v1/profile/avatar), remove (DELETE) and fetch
// (GET /api/v1/users/{userId}/avatars/{avatarId}). Pictures travel as standard Base64 text.
#pragma once

#include "api/model/field.h"
#include "api/model/user_profile.h"

#include <optional>
#include <string>

namespace api {

// A builder checks only whether image was given: an empty string passes build(), and nothing here
// verifies that the text is Base64.
struct UpdateAvatarRequest
{
    std::string image; // the encoded image file, standard Base64

    bool operator==(const UpdateAvatarRequest &) const = default;
    static constexpr std::string_view kName = "UpdateAvatarRequest";
    // Stands after the members because a static member's initializer sees only names declared
    // above it. Builder finds a member by searching this table and throws std::logic_error for one
    // that is not listed.
    static constexpr auto kFields = std::tuple {
        field<&UpdateAvatarRequest::image>("image", Required),
    };
};

struct UpdateAvatarErrors
{
    // Has three states: absent, false and true. A fresh record holds false, and testing the
    // optional itself yields true even then, so read the value inside, for example with
    // value_or(false).
    std::optional<bool> invalidImage = false;

    bool operator==(const UpdateAvatarErrors &) const = default;
    static constexpr std::string_view kName = "UpdateAvatarErrors";
    static constexpr auto kFields = std::tuple {
        field<&UpdateAvatarErrors::invalidImage>("invalidImage", Optional),
    };
};

struct UpdateAvatarResponse
{
    // May stay unset and still build, since build() enforces only Required entries. Nothing ties
    // it to ok, so check it before dereferencing.
    std::optional<UserProfile> profile; // its avatarId names the new avatar
    std::optional<UpdateAvatarErrors> errors;
    bool ok = false;

    bool operator==(const UpdateAvatarResponse &) const = default;
    static constexpr std::string_view kName = "UpdateAvatarResponse";
    static constexpr auto kFields = std::tuple {
        field<&UpdateAvatarResponse::profile>("profile", Nullable),
        field<&UpdateAvatarResponse::errors>("errors", Optional),
        field<&UpdateAvatarResponse::ok>("ok", Required),
    };
};

// No errors member, and the profile may not be null.
struct DeleteAvatarResponse
{
    // Held by value, not as an optional. When no profile was given, build() tries an empty
    // UserProfile builder, and a failure there is reported under "profile" before a missing ok is.
    UserProfile profile;
    bool ok = false;

    bool operator==(const DeleteAvatarResponse &) const = default;
    static constexpr std::string_view kName = "DeleteAvatarResponse";
    static constexpr auto kFields = std::tuple {
        field<&DeleteAvatarResponse::profile>("profile", Required),
        field<&DeleteAvatarResponse::ok>("ok", Required),
    };
};

struct GetAvatarErrors
{
    std::optional<bool> notFound = false;

    bool operator==(const GetAvatarErrors &) const = default;
    static constexpr std::string_view kName = "GetAvatarErrors";
    static constexpr auto kFields = std::tuple {
        field<&GetAvatarErrors::notFound>("notFound", Optional),
    };
};

struct GetAvatarResponse
{
    // Absent and empty are different values, and build() accepts ok as true without an image, so
    // test the optional first.
    std::optional<std::string> image; // standard Base64
    std::optional<GetAvatarErrors> errors;
    bool ok = false;

    bool operator==(const GetAvatarResponse &) const = default;
    static constexpr std::string_view kName = "GetAvatarResponse";
    static constexpr auto kFields = std::tuple {
        field<&GetAvatarResponse::image>("image", Nullable),
        field<&GetAvatarResponse::errors>("errors", Optional),
        field<&GetAvatarResponse::ok>("ok", Required),
    };
};

using UpdateAvatarRequestBuilder = Builder<UpdateAvatarRequest>;
using UpdateAvatarErrorsBuilder = Builder<UpdateAvatarErrors>;
using UpdateAvatarResponseBuilder = Builder<UpdateAvatarResponse>;
using DeleteAvatarResponseBuilder = Builder<DeleteAvatarResponse>;
using GetAvatarErrorsBuilder = Builder<GetAvatarErrors>;
using GetAvatarResponseBuilder = Builder<GetAvatarResponse>;

} // namespace api
