// Emergency alert settings (/api/v2/emergency/settings) and the shared encrypted account store
// (/api/v2/emergency/store). Both are replaced optimistically: a write names the revision or
// version it replaces and carries the next one.
#pragma once

#include "api/model/field.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace api {

// One alert recipient as listed in the settings envelope. recipientId and keyVersion recur under
// the same names in ReservedEmergencyPreKey, which lets a reserved key be matched to its target.
struct EmergencyTarget
{
    std::string recipientId;
    std::string consentId;
    std::int64_t keyVersion = 0;

    bool operator==(const EmergencyTarget &) const = default;
    static constexpr std::string_view kName = "EmergencyTarget";
    // The table has to stand below the members: a static member's initializer inside the class
    // sees only what is declared above it. Its entries set the wire order, so moving one changes
    // the JSON.
    static constexpr auto kFields = std::tuple {
        field<&EmergencyTarget::recipientId>("recipientId", Required),
        field<&EmergencyTarget::consentId>("consentId", Required),
        field<&EmergencyTarget::keyVersion>("keyVersion", Required),
    };
};

// The sealed settings with their clear fields, which repeat what the signed manifest holds.
struct EmergencySettingsEnvelope
{
    // The number of these settings themselves, not of the ones they replace: when revision 7 is
    // replaced, this is 8.
    std::int64_t revision = 0;
    // The limits count bytes before encoding. In padded Base64 the text is a third longer: 40
    // bytes give 56 characters, 25,165,824 bytes give 33,554,432.
    std::string ciphertext; // Base64 of 40 to 25,165,824 bytes
    // The signed form of the clear fields around it. Changing a clear field alone makes the
    // envelope disagree with its manifest, so both have to be made anew together with the
    // signature.
    std::string manifest; // Base64 of 1 to 131,072 bytes
    // 64 bytes make 88 characters in padded Base64.
    std::string signature; // Base64 of 64 bytes
    std::string signerDeviceId;
    std::int64_t signerSerial = 0;
    // Order counts: the same recipients in another order make an unequal envelope and no longer
    // line up with the manifest.
    std::vector<EmergencyTarget> recipients; // at most 500, in manifest order

    bool operator==(const EmergencySettingsEnvelope &) const = default;
    static constexpr std::string_view kName = "EmergencySettingsEnvelope";
    static constexpr auto kFields = std::tuple {
        field<&EmergencySettingsEnvelope::revision>("revision", Required),
        field<&EmergencySettingsEnvelope::ciphertext>("ciphertext", Required),
        field<&EmergencySettingsEnvelope::manifest>("manifest", Required),
        field<&EmergencySettingsEnvelope::signature>("signature", Required),
        field<&EmergencySettingsEnvelope::signerDeviceId>("signerDeviceId", Required),
        field<&EmergencySettingsEnvelope::signerSerial>("signerSerial", Required),
        field<&EmergencySettingsEnvelope::recipients>("recipients", Required),
    };
};

// Each flag starts as false, not as absent, so a default-constructed record writes all five keys
// with false. A key is left out only when its flag is reset to no value.
struct EmergencySettingsErrors
{
    std::optional<bool> invalidInput = false;
    std::optional<bool> authorityRequired = false;
    std::optional<bool> revisionConflict = false;
    std::optional<bool> contactUnavailable = false;
    std::optional<bool> keyUnavailable = false;

    // An absent flag and a false one compare unequal, although neither reports an error. Test a
    // flag with value_or(false) rather than by comparing whole records.
    bool operator==(const EmergencySettingsErrors &) const = default;
    static constexpr std::string_view kName = "EmergencySettingsErrors";
    static constexpr auto kFields = std::tuple {
        field<&EmergencySettingsErrors::invalidInput>("invalidInput", Optional),
        field<&EmergencySettingsErrors::authorityRequired>("authorityRequired", Optional),
        field<&EmergencySettingsErrors::revisionConflict>("revisionConflict", Optional),
        field<&EmergencySettingsErrors::contactUnavailable>("contactUnavailable", Optional),
        field<&EmergencySettingsErrors::keyUnavailable>("keyUnavailable", Optional),
    };
};

// A default-constructed answer is written as settings null, notConfigured false and ok false, with
// no errors key.
struct EmergencySettingsResponse
{
    std::optional<EmergencySettingsEnvelope> settings;
    std::optional<EmergencySettingsErrors> errors;
    // Tells an account without settings from other answers whose settings are null. It is
    // optional, so a reader has to allow for no value as well as false.
    std::optional<bool> notConfigured = false;
    bool ok = false;

    bool operator==(const EmergencySettingsResponse &) const = default;
    static constexpr std::string_view kName = "EmergencySettingsResponse";
    static constexpr auto kFields = std::tuple {
        field<&EmergencySettingsResponse::settings>("settings", Nullable),
        field<&EmergencySettingsResponse::errors>("errors", Optional),
        field<&EmergencySettingsResponse::notConfigured>("notConfigured", Optional),
        field<&EmergencySettingsResponse::ok>("ok", Required),
    };
};

// Replaces the settings as a whole; there is no form for changing single fields.
struct UpdateEmergencySettingsRequest
{
    // Has to be one below settings.revision: 0 goes with revision 1, 7 with revision 8. The record
    // keeps both numbers as given and derives neither.
    std::int64_t expectedRevision = 0; // 0 for the first settings
    EmergencySettingsEnvelope settings;

    bool operator==(const UpdateEmergencySettingsRequest &) const = default;
    static constexpr std::string_view kName = "UpdateEmergencySettingsRequest";
    static constexpr auto kFields = std::tuple {
        field<&UpdateEmergencySettingsRequest::expectedRevision>("expectedRevision", Required),
        field<&UpdateEmergencySettingsRequest::settings>("settings", Required),
    };
};

// The stored copy as the server returns it. keyGeneration tells the reader which history key opens
// the ciphertext, so it has to be read before unsealing.
struct EmergencyAccountStoreEnvelope
{
    std::int64_t keyGeneration = 0; // of the history key it is sealed under
    std::int64_t version = 0;
    // The upper limit is lower than for the settings: 20,971,520 bytes give 27,962,028 characters
    // in padded Base64.
    std::string ciphertext; // Base64 of 40 to 20,971,520 bytes

    bool operator==(const EmergencyAccountStoreEnvelope &) const = default;
    static constexpr std::string_view kName = "EmergencyAccountStoreEnvelope";
    static constexpr auto kFields = std::tuple {
        field<&EmergencyAccountStoreEnvelope::keyGeneration>("keyGeneration", Required),
        field<&EmergencyAccountStoreEnvelope::version>("version", Required),
        field<&EmergencyAccountStoreEnvelope::ciphertext>("ciphertext", Required),
    };
};

// As in EmergencySettingsErrors, the flags default to false and are written that way until reset
// to no value.
struct EmergencyAccountStoreErrors
{
    std::optional<bool> invalidStore = false;
    std::optional<bool> authorityRequired = false;
    std::optional<bool> keyChanged = false;
    std::optional<bool> storeUnavailable = false;
    std::optional<bool> versionConflict = false;

    bool operator==(const EmergencyAccountStoreErrors &) const = default;
    static constexpr std::string_view kName = "EmergencyAccountStoreErrors";
    static constexpr auto kFields = std::tuple {
        field<&EmergencyAccountStoreErrors::invalidStore>("invalidStore", Optional),
        field<&EmergencyAccountStoreErrors::authorityRequired>("authorityRequired", Optional),
        field<&EmergencyAccountStoreErrors::keyChanged>("keyChanged", Optional),
        field<&EmergencyAccountStoreErrors::storeUnavailable>("storeUnavailable", Optional),
        field<&EmergencyAccountStoreErrors::versionConflict>("versionConflict", Optional),
    };
};

// Unlike the settings answer it has no notConfigured flag; the absence of a copy shows only as a
// null store, so read it together with ok and errors.
struct EmergencyAccountStoreResponse
{
    std::optional<EmergencyAccountStoreEnvelope> store;
    std::optional<EmergencyAccountStoreErrors> errors;
    bool ok = false;

    bool operator==(const EmergencyAccountStoreResponse &) const = default;
    static constexpr std::string_view kName = "EmergencyAccountStoreResponse";
    static constexpr auto kFields = std::tuple {
        field<&EmergencyAccountStoreResponse::store>("store", Nullable),
        field<&EmergencyAccountStoreResponse::errors>("errors", Optional),
        field<&EmergencyAccountStoreResponse::ok>("ok", Required),
    };
};

// Carries the envelope's three fields flat beside expectedVersion, not as a nested envelope, so a
// change to EmergencyAccountStoreEnvelope does not reach this body by itself.
struct PutEmergencyAccountStoreRequest
{
    // Names the history key the new ciphertext is sealed under; after a change of key, the text
    // has to be sealed again before this number moves.
    std::int64_t keyGeneration = 0;
    std::int64_t expectedVersion = 0; // 0 when the server has no copy
    // The caller sets it; nothing here computes it. Replacing version 4 sends expectedVersion 4
    // and version 5, and a first copy sends 0 and 1.
    std::int64_t version = 0; // expectedVersion + 1
    std::string ciphertext;

    bool operator==(const PutEmergencyAccountStoreRequest &) const = default;
    static constexpr std::string_view kName = "PutEmergencyAccountStoreRequest";
    static constexpr auto kFields = std::tuple {
        field<&PutEmergencyAccountStoreRequest::keyGeneration>("keyGeneration", Required),
        field<&PutEmergencyAccountStoreRequest::expectedVersion>("expectedVersion", Required),
        field<&PutEmergencyAccountStoreRequest::version>("version", Required),
        field<&PutEmergencyAccountStoreRequest::ciphertext>("ciphertext", Required),
    };
};

using EmergencyTargetBuilder = Builder<EmergencyTarget>;
using EmergencySettingsEnvelopeBuilder = Builder<EmergencySettingsEnvelope>;
using EmergencySettingsErrorsBuilder = Builder<EmergencySettingsErrors>;
using EmergencySettingsResponseBuilder = Builder<EmergencySettingsResponse>;
using UpdateEmergencySettingsRequestBuilder = Builder<UpdateEmergencySettingsRequest>;
using EmergencyAccountStoreEnvelopeBuilder = Builder<EmergencyAccountStoreEnvelope>;
using EmergencyAccountStoreErrorsBuilder = Builder<EmergencyAccountStoreErrors>;
using EmergencyAccountStoreResponseBuilder = Builder<EmergencyAccountStoreResponse>;
using PutEmergencyAccountStoreRequestBuilder = Builder<PutEmergencyAccountStoreRequest>;

} // namespace api
