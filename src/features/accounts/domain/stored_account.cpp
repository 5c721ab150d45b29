/*
 * Builds account records and converts them to and from JSON. A record starts pending with a new
 * identifier and secret, and activation returns a changed copy with the server's time. Reading
 * settles the phase first, because the phase decides whether a timestamp is required or forbidden.
 * The fields are checked next, and the object is built only when all of them have passed, so a
 * caller gets a whole record or an exception.
 */
#include "features/accounts/domain/stored_account.h"

#include "core/id/uuid.h"
#include "features/accounts/domain/account_format.h"
#include "features/accounts/domain/account_id.h"
#include "features/accounts/domain/nickname_rules.h"
#include "features/accounts/domain/registration_rules.h"

namespace accounts {

namespace {

using core::FormatError;

// The pointer refers into `object`, so it must not outlive it. Null means the key is absent, which
// differs from a key holding JSON null.
const nlohmann::json *member(const nlohmann::json &object, const char *key)
{
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

bool absentOrNull(const nlohmann::json *value)
{
    return !value || value->is_null();
}

std::string requiredText(const nlohmann::json &object, const char *key)
{
    const auto *value = member(object, key);
    if (!value || !value->is_string())
        throw FormatError(format::kInvalidFields);
    return value->get<std::string>();
}

AccountPhase readPhase(const nlohmann::json &object)
{
    const auto *version = member(object, "version");
    const auto *phase = member(object, "phase");
    // Only a record with neither key counts as old. With "phase" alone it fails below as an
    // unknown version; with "version": 2 alone it fails as an invalid phase.
    if (!version && !phase)
        return AccountPhase::Active; // the record of older versions
    // The type test comes before the conversion, so the text "2" and the number 2.0 are both
    // refused.
    if (!version || !version->is_number_integer() || version->get<std::int64_t>() != 2)
        throw FormatError(format::kUnknownVersion);
    if (phase && phase->is_string()) {
        if (*phase == "pending")
            return AccountPhase::Pending;
        if (*phase == "active")
            return AccountPhase::Active;
    }
    throw FormatError(format::kInvalidPhase);
}

} // namespace

const char *toString(AccountPhase phase)
{
    return phase == AccountPhase::Active ? "active" : "pending";
}

StoredAccount StoredAccount::pending(std::string nickname, std::optional<std::string> displayName)
{
    return StoredAccount {core::Uuid::generate().toString(), std::move(nickname),
        std::move(displayName), DeviceSecret::generate(), AccountPhase::Pending, std::nullopt};
}

StoredAccount StoredAccount::activate(core::UtcTime createdAt) const
{
    // The copy shares the secret's buffer with this object; the identifier and names carry over
    // unchanged.
    StoredAccount copy = *this;
    copy.phase = AccountPhase::Active;
    copy.createdAt = createdAt; // UtcTime is UTC by construction
    return copy;
}

nlohmann::ordered_json StoredAccount::toJson() const
{
    // The ordered type keeps keys in insertion order, so the same account gives the same text each
    // time.
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["version"] = 2;
    json["phase"] = accounts::toString(phase);
    json["id"] = id;
    json["nickname"] = nickname;
    // A missing name is written as null rather than left out; fromJson reads both as no name.
    json["displayName"] = displayName ? nlohmann::ordered_json(*displayName) : nullptr;
    json["deviceSecret"] = std::string(deviceSecret.text());
    json["createdAt"] = createdAt ? nlohmann::ordered_json(createdAt->toIso8601()) : nullptr;
    return json;
}

StoredAccount StoredAccount::fromJson(const nlohmann::json &json)
{
    if (!json.is_object())
        throw FormatError(format::kInvalidAccount);
    const AccountPhase phase = readPhase(json);

    std::string id = requiredText(json, "id");
    std::string nickname = requiredText(json, "nickname");
    std::string secretText = requiredText(json, "deviceSecret");
    if (!isValidAccountId(id) || !NicknameRules::validStored(QString::fromStdString(nickname)))
        throw FormatError(format::kInvalidFields);
    // Checked here so that a wrong length is reported as invalid fields, not with the detail
    // DeviceSecret would give.
    if (secretText.size() != DeviceSecret::kTextLength)
        throw FormatError(format::kInvalidFields);

    std::optional<std::string> displayName;
    if (const auto *value = member(json, "displayName"); !absentOrNull(value)) {
        if (!value->is_string()
            || RegistrationRules::displayNameError(
                QString::fromStdString(value->get<std::string>())))
            throw FormatError(format::kInvalidFields);
        displayName = value->get<std::string>();
    }
    // Only the type is checked here, for either phase; whether a value may be present is decided
    // below.
    const auto *created = member(json, "createdAt");
    if (!absentOrNull(created) && !created->is_string())
        throw FormatError(format::kInvalidFields);

    // After the field checks, so that a record with a bad nickname reports its fields first.
    DeviceSecret secret = DeviceSecret::fromText(secretText);

    std::optional<core::UtcTime> createdAt;
    if (phase == AccountPhase::Active) {
        if (absentOrNull(created))
            throw FormatError(format::kInvalidTimestamp);
        try {
            createdAt = core::UtcTime::parse(created->get<std::string>());
        } catch (const core::TimeFormatError &) {
            // Callers are promised core::FormatError, so the time parser's own exception is
            // translated.
            throw FormatError(format::kInvalidTimestamp);
        }
    } else if (!absentOrNull(created)) {
        // A pending account has no confirmation time yet, so a record that is pending and has one
        // contradicts itself.
        throw FormatError(format::kInvalidTimestamp);
    }
    return StoredAccount {std::move(id), std::move(nickname), std::move(displayName),
        std::move(secret), phase, createdAt};
}

std::string StoredAccount::toString() const
{
    return std::string("StoredAccount(phase: ") + accounts::toString(phase) + ")";
}

} // namespace accounts
