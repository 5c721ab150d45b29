#pragma once

#include "core/time/utc_time.h"
#include "features/accounts/domain/device_secret.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace accounts {

// `pending`: stored here, not yet confirmed by the server; `active`: confirmed.
enum class AccountPhase { Pending, Active };

const char *toString(AccountPhase phase); // "pending", "active"

// The account this device belongs to, as kept in the keychain. Immutable.
struct StoredAccount
{
    std::string id; // lower-case version-4 UUID made at registration
    std::string nickname;
    std::optional<std::string> displayName;
    DeviceSecret deviceSecret;
    AccountPhase phase = AccountPhase::Pending;
    std::optional<core::UtcTime> createdAt; // none exactly while pending

    bool operator==(const StoredAccount &) const = default;
    bool isActive() const { return phase == AccountPhase::Active; }

    // A new registration attempt: fresh identifier and device secret. The caller passes the
    // nickname trimmed and the display name normalised.
    static StoredAccount pending(std::string nickname, std::optional<std::string> displayName);
    // The same account, confirmed by the server at `createdAt`.
    StoredAccount activate(core::UtcTime createdAt) const;

    // The stored record: version, phase, id, nickname, displayName, deviceSecret, createdAt.
    nlohmann::ordered_json toJson() const;
    std::string toJsonText() const { return toJson().dump(); }
    // Strict: throws core::FormatError (see account_format.h for the details it carries).
    static StoredAccount fromJson(const nlohmann::json &json);

    // "StoredAccount(phase: active)": never the identifier, the nickname or the secret.
    std::string toString() const;
};

} // namespace accounts
