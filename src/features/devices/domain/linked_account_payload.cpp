/*
 * Writes an account, its history key and its settings as a JSON object on one device, and turns
 * such an object back into a checked, owning object on the other. Decoding goes from the cheap
 * type tests to the key, the creation time and last the emergency keys, which need the lower-case
 * account id and the PIN protocol version found earlier. Each failed check ends in a
 * DeviceLinkFailure, and the result is built only after all of them pass. The result then holds
 * the key material until it is disposed or destroyed.
 */
#include "features/devices/domain/linked_account_payload.h"

#include "core/encoding/base64.h"
#include "core/id/uuid.h"
#include "core/time/utc_time.h"
#include "features/accounts/domain/account_id.h"
#include "features/devices/domain/device_link_failure.h"
#include "features/emergency/domain/emergency_failure.h"
#include "features/emergency/domain/emergency_shared_keys.h"

#include <QByteArray>
#include <sodium.h>
#include <stdexcept>

namespace devices {

namespace {

constexpr std::size_t kHistoryKeySize = 32;

// The JSON library keeps large positive numbers as unsigned, and reading one as int64 would change
// its value. So 9223372036854775807 passes and 9223372036854775808 is refused, as are fractions
// such as 1.0.
bool isInt64(const nlohmann::json &value)
{
    return value.is_number_integer()
        && !(value.is_number_unsigned() && value.get<std::uint64_t>() > INT64_MAX);
}

// For optional members: a missing one and an explicit null are equally accepted, and a present
// value must pass `accepted`.
bool absentNullOr(
    const nlohmann::json &payload, const char *name, bool (*accepted)(const nlohmann::json &))
{
    const auto it = payload.find(name);
    return it == payload.end() || it->is_null() || accepted(*it);
}

bool isOne(const nlohmann::json &value)
{
    return isInt64(value) && value.get<std::int64_t>() == 1;
}

bool isBool(const nlohmann::json &value)
{
    return value.is_boolean();
}

[[noreturn]] void brokenAccount()
{
    throw DeviceLinkFailure(link_text::kBrokenAccountData);
}

// The history key is standard padded Base64 read without the canonical-form test: stray bits
// in its last character are dropped, as a plain decoder does, whoever wrote the payload.
std::optional<core::SecretBytes> historyKeyBytes(const std::string &text)
{
    // QByteArray::fromBase64 skips characters it does not know by default, so the shape is proved
    // first: a length divisible by four, at most two '=' and only at the end, and the standard
    // alphabet before them. A 32-byte key is 44 characters, 43 in `body` and one '='. Without any
    // '=' `body` is the whole text.
    const auto body = text.substr(0, text.find('='));
    if (text.empty() || text.size() % 4 != 0 || text.size() - body.size() > 2
        || text.find_first_not_of('=', body.size()) != std::string::npos
        || body.find_first_not_of(
               "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")
            != std::string::npos)
        return std::nullopt;
    QByteArray encoded = QByteArray::fromStdString(text);
    QByteArray decoded = QByteArray::fromBase64(encoded);
    core::SecretBytes key(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t *>(decoded.constData()), std::size_t(decoded.size())));
    // Both buffers hold the key in ordinary memory that is not wiped when freed, so they are
    // overwritten before the return.
    sodium_memzero(encoded.data(), std::size_t(encoded.size()));
    sodium_memzero(decoded.data(), std::size_t(decoded.size()));
    return key;
}

} // namespace

nlohmann::ordered_json LinkedAccountPayload::build(const accounts::StoredAccount &account,
    std::span<const std::uint8_t> historyKey, std::int64_t generation, bool localPinRequired,
    const emergency::EmergencySharedKeys *emergencyKeys)
{
    // Tested before anything is written, since the creation time is dereferenced below.
    if (!account.createdAt)
        throw std::invalid_argument("an account without a creation time cannot be linked");
    nlohmann::ordered_json payload = nlohmann::ordered_json::object();
    payload["version"] = 1;
    payload["accountId"] = account.id;
    payload["nickname"] = account.nickname;
    payload["displayName"] = account.displayName ? nlohmann::ordered_json(*account.displayName)
                                                 : nlohmann::ordered_json(nullptr);
    payload["historyKey"] = core::base64::encode(historyKey);
    payload["generation"] = generation;
    payload["localPinRequired"] = localPinRequired;
    payload["pinProtocolVersion"] = 1;
    // Without emergency keys the member is left out, not written as null: decode goes by its
    // presence.
    if (emergencyKeys)
        payload["emergencyKeys"] = emergencyKeys->encodeQr();
    payload["createdAt"] = account.createdAt->toIso8601();
    return payload;
}

std::shared_ptr<LinkedAccountPayload> LinkedAccountPayload::decode(
    const nlohmann::json &payload, accounts::DeviceSecret deviceSecret)
{
    if (!payload.is_object())
        brokenAccount();
    // A missing member reads as a shared null, so the type tests below refuse it without a
    // separate lookup. The null is static because a reference to it is returned.
    const auto member = [&](const char *name) -> const nlohmann::json & {
        static const nlohmann::json missing;
        const auto it = payload.find(name);
        return it == payload.end() ? missing : *it;
    };
    const auto &accountId = member("accountId");
    const auto &nickname = member("nickname");
    const auto &displayName = member("displayName");
    const auto &generation = member("generation");
    const auto &historyKey = member("historyKey");
    const auto &createdAt = member("createdAt");
    // The id is an account id in either case and is kept in lower case: the account's keys and
    // stores are named with it, and the account store refuses any other id when it next loads.
    const auto canonicalId = accountId.is_string()
        ? core::canonicalUuidText(accountId.get_ref<const std::string &>())
        : std::nullopt;
    // The order matters: each type test stands before the read that relies on it. displayName may
    // be null, so its presence is tested separately, or a missing one would pass as null.
    if (!canonicalId || !accounts::isValidAccountId(*canonicalId) || !nickname.is_string()
        || !payload.contains("displayName") || !(displayName.is_null() || displayName.is_string())
        || !isInt64(generation) || generation.get<std::int64_t>() < 1 || !historyKey.is_string()
        || !createdAt.is_string() || !absentNullOr(payload, "localPinRequired", isBool)
        || !absentNullOr(payload, "pinProtocolVersion", isOne))
        brokenAccount();
    // The key's own text comes first.
    auto decoded = historyKeyBytes(historyKey.get_ref<const std::string &>());
    if (!decoded)
        throw DeviceLinkFailure(link_text::kBrokenHistoryKey);
    core::SecretBytes key = std::move(*decoded);
    std::optional<core::UtcTime> created;
    try {
        created = core::UtcTime::parse(createdAt.get_ref<const std::string &>());
    } catch (const core::FormatError &) { }
    // An unreadable time leaves `created` empty and is reported here, together with a key of the
    // wrong length. "AAAA" is well-formed Base64 but gives three bytes, so it gets the account
    // text, not the history key text.
    if (!created || key.size() != kHistoryKeySize)
        brokenAccount(); // `key` wipes itself on the way out
    // The value needs no reading: the checks above let through only 1, null or absence.
    const auto version
        = payload.contains("pinProtocolVersion") && !payload["pinProtocolVersion"].is_null()
        ? std::optional<std::int64_t>(1)
        : std::nullopt;
    const std::string &id = *canonicalId;
    std::shared_ptr<emergency::EmergencySharedKeys> emergencyKeys;
    if (payload.contains("emergencyKeys")) {
        try {
            // Thrown to be caught just below, so a missing version gets the same text as keys that
            // do not decode.
            if (!version)
                throw core::FormatError("emergency keys without the PIN protocol version");
            emergencyKeys = emergency::EmergencySharedKeys::decodeQr(payload["emergencyKeys"], id);
        } catch (const emergency::EmergencyFormatError &) {
            throw DeviceLinkFailure(link_text::kBrokenEmergencyKeys);
        } catch (const core::FormatError &) {
            throw DeviceLinkFailure(link_text::kBrokenEmergencyKeys);
        }
    }
    accounts::StoredAccount account {
        .id = id,
        .nickname = nickname.get<std::string>(),
        .displayName
        = displayName.is_null() ? std::nullopt : std::optional(displayName.get<std::string>()),
        .deviceSecret = std::move(deviceSecret),
        .phase = accounts::AccountPhase::Active,
        .createdAt = created,
    };
    return std::make_shared<LinkedAccountPayload>(std::move(account), std::move(key),
        generation.get<std::int64_t>(), version, std::move(emergencyKeys));
}

LinkedAccountPayload::LinkedAccountPayload(accounts::StoredAccount account,
    core::SecretBytes historyKey, std::int64_t generation,
    std::optional<std::int64_t> pinProtocolVersion,
    std::shared_ptr<emergency::EmergencySharedKeys> emergencyKeys)
    : m_account(std::move(account))
    , m_historyKey(std::move(historyKey))
    , m_generation(generation)
    , m_pinProtocolVersion(pinProtocolVersion)
    , m_emergencyKeys(std::move(emergencyKeys))
{ }

LinkedAccountPayload::~LinkedAccountPayload()
{
    dispose();
}

void LinkedAccountPayload::dispose()
{
    // The emergency keys are shared, so whoever still holds the pointer from emergencyKeys() finds
    // them disposed as well.
    m_disposed = true;
    m_historyKey.clear();
    if (m_emergencyKeys)
        m_emergencyKeys->dispose();
}

} // namespace devices
