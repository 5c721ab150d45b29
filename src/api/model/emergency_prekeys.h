// Alert recipients' pre-key pools and the preparation of a PIN attempt's alert. No operation
// class sends these: the alert client writes the three requests by hand
// (POST /api/v2/emergency/attempts/{id}/prepare, PUT /api/v2/emergency/prekeys,
// GET /api/v2/emergency/recipients/{id}/readiness), and these records are their wire form.
#pragma once

#include "api/model/chats_key_bundle.h"
#include "api/model/emergency_keys.h"
#include "api/model/emergency_settings.h"
#include "api/model/field.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace api {

// One recipient's pre-key, taken from its pool for an attempt.
struct ReservedEmergencyPreKey
{
    // The recipient this pre-key belongs to; its packet in EmergencyMaterial carries a field of
    // the same name.
    std::string recipientId;
    std::int64_t keyVersion = 0;
    // The default 0 lies below the range, so a record that was never filled in holds no valid id.
    // The 64-bit type also holds values above the limit, and nothing in the record rejects them.
    std::int64_t keyId = 0; // 1 to 2147483647
    ChatKeyBundle bundle;

    bool operator==(const ReservedEmergencyPreKey &) const = default;
    static constexpr std::string_view kName = "ReservedEmergencyPreKey";
    static constexpr auto kFields = std::tuple {
        field<&ReservedEmergencyPreKey::recipientId>("recipientId", Required),
        field<&ReservedEmergencyPreKey::keyVersion>("keyVersion", Required),
        field<&ReservedEmergencyPreKey::keyId>("keyId", Required),
        field<&ReservedEmergencyPreKey::bundle>("bundle", Required),
    };
};

// A default-constructed answer is written with settings, settingsCertificate and keys as null,
// without an errors key, and with ok as false: the three Nullable fields are written even when
// empty, the Optional one is dropped.
struct EmergencyPreparationResponse
{
    std::optional<EmergencySettingsEnvelope> settings;
    std::optional<EmergencyDeviceCertificate> settingsCertificate;
    // No list and an empty list are different values: the first is written as null, the second as
    // an empty array, and they compare unequal.
    std::optional<std::vector<ReservedEmergencyPreKey>> keys; // one per recipient, at most 500
    std::optional<EmergencyKeyErrors> errors;
    bool ok = false;

    bool operator==(const EmergencyPreparationResponse &) const = default;
    static constexpr std::string_view kName = "EmergencyPreparationResponse";
    static constexpr auto kFields = std::tuple {
        field<&EmergencyPreparationResponse::settings>("settings", Nullable),
        field<&EmergencyPreparationResponse::settingsCertificate>("settingsCertificate", Nullable),
        field<&EmergencyPreparationResponse::keys>("keys", Nullable),
        field<&EmergencyPreparationResponse::errors>("errors", Optional),
        field<&EmergencyPreparationResponse::ok>("ok", Required),
    };
};

// One pre-key a recipient offers.
struct EmergencyPublicPreKey
{
    // The upper bound is one below that of ReservedEmergencyPreKey::keyId, so 2147483647 is in
    // range there but not here.
    std::int64_t keyId = 0; // 1 to 2147483646
    ChatKeyBundle bundle;

    bool operator==(const EmergencyPublicPreKey &) const = default;
    static constexpr std::string_view kName = "EmergencyPublicPreKey";
    static constexpr auto kFields = std::tuple {
        field<&EmergencyPublicPreKey::keyId>("keyId", Required),
        field<&EmergencyPublicPreKey::bundle>("bundle", Required),
    };
};

// Offers a batch of pre-keys under one keyVersion, which applies to the whole list because the
// single entries carry only an id and a bundle.
struct PublishEmergencyPreKeysRequest
{
    std::int64_t keyVersion = 0;
    // This fixes the order of work: read the shared store, choose the keys, then publish with the
    // version that was read. A version read after choosing would not describe the copy the choice
    // was based on.
    std::int64_t storeVersion = 0; // of the shared store copy read before choosing the keys
    // Going from 0 to the 256 that availableKeys can report takes at least two requests of 128.
    std::vector<EmergencyPublicPreKey> keys; // at most 128 per request

    bool operator==(const PublishEmergencyPreKeysRequest &) const = default;
    static constexpr std::string_view kName = "PublishEmergencyPreKeysRequest";
    static constexpr auto kFields = std::tuple {
        field<&PublishEmergencyPreKeysRequest::keyVersion>("keyVersion", Required),
        field<&PublishEmergencyPreKeysRequest::storeVersion>("storeVersion", Required),
        field<&PublishEmergencyPreKeysRequest::keys>("keys", Required),
    };
};

// Both numbers are Required, so they are present in a refusal too; look at ok before using them.
struct EmergencyRecipientReadinessResponse
{
    std::int64_t keyVersion = 0;
    // 0 is both the default and a valid count for an empty pool, so the number alone does not tell
    // the two apart.
    std::int64_t availableKeys = 0; // 0 to 256
    std::optional<EmergencyKeyErrors> errors;
    bool ok = false;

    bool operator==(const EmergencyRecipientReadinessResponse &) const = default;
    static constexpr std::string_view kName = "EmergencyRecipientReadinessResponse";
    static constexpr auto kFields = std::tuple {
        field<&EmergencyRecipientReadinessResponse::keyVersion>("keyVersion", Required),
        field<&EmergencyRecipientReadinessResponse::availableKeys>("availableKeys", Required),
        field<&EmergencyRecipientReadinessResponse::errors>("errors", Optional),
        field<&EmergencyRecipientReadinessResponse::ok>("ok", Required),
    };
};

using ReservedEmergencyPreKeyBuilder = Builder<ReservedEmergencyPreKey>;
using EmergencyPreparationResponseBuilder = Builder<EmergencyPreparationResponse>;
using EmergencyPublicPreKeyBuilder = Builder<EmergencyPublicPreKey>;
using PublishEmergencyPreKeysRequestBuilder = Builder<PublishEmergencyPreKeysRequest>;
using EmergencyRecipientReadinessResponseBuilder = Builder<EmergencyRecipientReadinessResponse>;

} // namespace api
