// Registration (POST /api/v1/users): the request and its answer.
#pragma once

#include "api/model/field.h"
#include "core/time/utc_time.h"

#include <optional>
#include <string>

namespace api {

// The one account request without a credential: the device secret it carries becomes the
// account's first one.
struct RegisterUserRequest
{
    std::string accountId; // chosen by the client
    std::string nickname;
    std::optional<std::string> displayName;
    // Marked Secret in the table, so toText prints kSecretMask in its place. Equality and hashOf
    // still work on the real value.
    std::string deviceSecret;
    std::optional<std::string> deviceName;
    std::optional<std::string> platform;

    // Compares the six data members in order; the static name and table take no part. hashOf must
    // stay consistent with it, so a member left out of one has to leave the other too.
    bool operator==(const RegisterUserRequest &) const = default;
    static constexpr std::string_view kName = "RegisterUserRequest";
    // checkTable compares the number of entries with the number of initialisers the struct
    // accepts, six here, so a new member needs its entry in the same change. Secret and Omitted
    // are set per entry, and a new credential member without one of them would be printed in full
    // by toText.
    static constexpr auto kFields = std::tuple {
        field<&RegisterUserRequest::accountId>("accountId", Required),
        field<&RegisterUserRequest::nickname>("nickname", Required),
        field<&RegisterUserRequest::displayName>("displayName", Optional),
        field<&RegisterUserRequest::deviceSecret>("deviceSecret", Required, Secret),
        field<&RegisterUserRequest::deviceName>("deviceName", Optional),
        field<&RegisterUserRequest::platform>("platform", Optional),
    };
};

// The account as the answer describes it, nested in RegisterUserResponse. No entry is marked
// Secret, so toText masks nothing here.
struct RegisteredAccount
{
    std::string id;
    std::string nickname;
    std::optional<std::string> displayName; // null when there is none
    // Hashed by its microseconds since the epoch and printed as ISO 8601 text.
    core::UtcTime createdAt;

    bool operator==(const RegisteredAccount &) const = default;
    static constexpr std::string_view kName = "RegisteredAccount";
    static constexpr auto kFields = std::tuple {
        field<&RegisteredAccount::id>("id", Required),
        field<&RegisteredAccount::nickname>("nickname", Required),
        field<&RegisteredAccount::displayName>("displayName", Nullable),
        field<&RegisteredAccount::createdAt>("createdAt", Required),
    };
};

// Why the server refused; every flag defaults to false.
struct RegistrationErrors
{
    // Each flag has three states: empty, false and true. Test the value and not just its presence:
    // a default flag holds false, so a bare if on the optional is already taken. Empty and false
    // are also unequal and go into the hash differently.
    std::optional<bool> invalidAccountId = false;
    std::optional<bool> invalidNickname = false;
    std::optional<bool> invalidDisplayName = false;
    std::optional<bool> invalidDeviceSecret = false;
    std::optional<bool> invalidDeviceName = false;
    std::optional<bool> invalidPlatform = false;
    std::optional<bool> nicknameTaken = false;
    std::optional<bool> attemptConflict = false;
    std::optional<bool> nicknameReserved = false;

    bool operator==(const RegistrationErrors &) const = default;
    static constexpr std::string_view kName = "RegistrationErrors";
    // All nine members share one type, so membersAreUnique compares each pair and a member named
    // twice does not compile. A key set beside the wrong flag does compile, so keep key and member
    // name the same when adding one.
    static constexpr auto kFields = std::tuple {
        field<&RegistrationErrors::invalidAccountId>("invalidAccountId", Optional),
        field<&RegistrationErrors::invalidNickname>("invalidNickname", Optional),
        field<&RegistrationErrors::invalidDisplayName>("invalidDisplayName", Optional),
        field<&RegistrationErrors::invalidDeviceSecret>("invalidDeviceSecret", Optional),
        field<&RegistrationErrors::invalidDeviceName>("invalidDeviceName", Optional),
        field<&RegistrationErrors::invalidPlatform>("invalidPlatform", Optional),
        field<&RegistrationErrors::nicknameTaken>("nicknameTaken", Optional),
        field<&RegistrationErrors::attemptConflict>("attemptConflict", Optional),
        field<&RegistrationErrors::nicknameReserved>("nicknameReserved", Optional),
    };
};

// A default-made answer reads as a refusal: ok is false and there is no account. The record itself
// does not tie ok to account, so a reader has to look at both.
struct RegisterUserResponse
{
    std::optional<RegisteredAccount> account; // null when the server refuses
    // Empty by default, although the flags inside default to false; check that it is there before
    // reading a flag.
    std::optional<RegistrationErrors> errors;
    bool ok = false;

    bool operator==(const RegisterUserResponse &) const = default;
    static constexpr std::string_view kName = "RegisterUserResponse";
    // Both account and errors are std::optional, so only the table tells Nullable from Optional;
    // presenceMatchesTypes accepts either for such a member.
    static constexpr auto kFields = std::tuple {
        field<&RegisterUserResponse::account>("account", Nullable),
        field<&RegisterUserResponse::errors>("errors", Optional),
        field<&RegisterUserResponse::ok>("ok", Required),
    };
};

using RegisterUserRequestBuilder = Builder<RegisterUserRequest>;
using RegisteredAccountBuilder = Builder<RegisteredAccount>;
using RegistrationErrorsBuilder = Builder<RegistrationErrors>;
using RegisterUserResponseBuilder = Builder<RegisterUserResponse>;

} // namespace api
