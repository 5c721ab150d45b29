// Emergency device keys and identities (/api/v2/emergency/device-key, /device-keys/...,
// /identity): a device's root-certified signing key and the account's signed emergency identity.
// Everything here is public (keys, signatures, signed documents); EmergencyKeyErrors also
// answers the pre-key and readiness requests.
#pragma once

#include "api/model/field.h"

#include <cstdint>
#include <optional>
#include <string>

namespace api {

// A passive record: filling it in verifies nothing, and equality compares the stored texts only.
// The same bytes written with and without Base64 padding would count as different.
struct EmergencyDeviceCertificate
{
    std::string deviceId;
    std::int64_t serial = 0;
    std::int64_t rootVersion = 0;
    // 32 bytes give 44 characters of padded Base64, while the 64-byte rootSignature gives 88, so
    // swapped texts can be noticed by length.
    std::string publicKey; // Base64 of the 32-byte Ed25519 key
    // The upper limit of 2048 bytes is 2732 characters of padded Base64: 683 groups of four, the
    // last one padded.
    std::string certificate; // Base64 of the signed document, 1 to 2048 bytes
    std::string rootSignature; // Base64 of 64 bytes

    bool operator==(const EmergencyDeviceCertificate &) const = default;
    static constexpr std::string_view kName = "EmergencyDeviceCertificate";
    static constexpr auto kFields = std::tuple {
        field<&EmergencyDeviceCertificate::deviceId>("deviceId", Required),
        field<&EmergencyDeviceCertificate::serial>("serial", Required),
        field<&EmergencyDeviceCertificate::rootVersion>("rootVersion", Required),
        field<&EmergencyDeviceCertificate::publicKey>("publicKey", Required),
        field<&EmergencyDeviceCertificate::certificate>("certificate", Required),
        field<&EmergencyDeviceCertificate::rootSignature>("rootSignature", Required),
    };
};

// Wraps the certificate in an object of its own, so on the wire its members sit one level down
// under "certificate" and not at the top.
struct PublishEmergencyDeviceKeyRequest
{
    EmergencyDeviceCertificate certificate;

    bool operator==(const PublishEmergencyDeviceKeyRequest &) const = default;
    static constexpr std::string_view kName = "PublishEmergencyDeviceKeyRequest";
    static constexpr auto kFields = std::tuple {
        field<&PublishEmergencyDeviceKeyRequest::certificate>("certificate", Required),
    };
};

struct EmergencyKeyErrors
{
    // The flags start as a set false, so a default record is unequal to one whose flags are unset.
    // As several kinds of request share this list, a reader should handle the flags its own
    // request can meet and treat the rest as a general failure.
    std::optional<bool> invalidKey = false;
    std::optional<bool> authorityRequired = false;
    std::optional<bool> keyConflict = false;
    std::optional<bool> keyUnavailable = false;
    std::optional<bool> contactUnavailable = false;
    std::optional<bool> attemptUnavailable = false;
    std::optional<bool> revisionConflict = false;
    std::optional<bool> limitReached = false;

    bool operator==(const EmergencyKeyErrors &) const = default;
    static constexpr std::string_view kName = "EmergencyKeyErrors";
    static constexpr auto kFields = std::tuple {
        field<&EmergencyKeyErrors::invalidKey>("invalidKey", Optional),
        field<&EmergencyKeyErrors::authorityRequired>("authorityRequired", Optional),
        field<&EmergencyKeyErrors::keyConflict>("keyConflict", Optional),
        field<&EmergencyKeyErrors::keyUnavailable>("keyUnavailable", Optional),
        field<&EmergencyKeyErrors::contactUnavailable>("contactUnavailable", Optional),
        field<&EmergencyKeyErrors::attemptUnavailable>("attemptUnavailable", Optional),
        field<&EmergencyKeyErrors::revisionConflict>("revisionConflict", Optional),
        field<&EmergencyKeyErrors::limitReached>("limitReached", Optional),
    };
};

// The answer of publishing a device key: no certificate comes back.
struct EmergencyKeysResponse
{
    // Success brings nothing but ok, so the caller must hold on to the certificate it published if
    // it needs it afterwards.
    std::optional<EmergencyKeyErrors> errors;
    bool ok = false;

    bool operator==(const EmergencyKeysResponse &) const = default;
    static constexpr std::string_view kName = "EmergencyKeysResponse";
    static constexpr auto kFields = std::tuple {
        field<&EmergencyKeysResponse::errors>("errors", Optional),
        field<&EmergencyKeysResponse::ok>("ok", Required),
    };
};

struct EmergencyDeviceKeyResponse
{
    // Unset and default-built differ: a default certificate is present but has empty texts and
    // zero numbers. Test the optional, not the contents, to learn whether a key was returned.
    std::optional<EmergencyDeviceCertificate> certificate;
    std::optional<EmergencyKeyErrors> errors;
    bool ok = false;

    bool operator==(const EmergencyDeviceKeyResponse &) const = default;
    static constexpr std::string_view kName = "EmergencyDeviceKeyResponse";
    static constexpr auto kFields = std::tuple {
        field<&EmergencyDeviceKeyResponse::certificate>("certificate", Nullable),
        field<&EmergencyDeviceKeyResponse::errors>("errors", Optional),
        field<&EmergencyDeviceKeyResponse::ok>("ok", Required),
    };
};

// Two keys with separate version numbers travel together: the root key under rootVersion and the
// recipient identity under recipientKeyVersion. Do not compare one number with the other.
struct EmergencyIdentityEnvelope
{
    std::string accountId;
    std::int64_t rootVersion = 0;
    std::string rootPublicKey; // Base64 of the 32-byte Ed25519 root key
    std::int64_t recipientKeyVersion = 0;
    // 33 bytes also make 44 characters of padded Base64, just like the 32-byte root key, so the
    // text length cannot tell them apart. The leading byte 5 can: its top six bits are 000001, so
    // the text starts with B.
    std::string recipientIdentity; // Base64 of the 33-byte identity key, first byte 5
    std::string declaration; // Base64 of the signed document, 1 to 2048 bytes
    std::string signature; // Base64 of 64 bytes

    bool operator==(const EmergencyIdentityEnvelope &) const = default;
    static constexpr std::string_view kName = "EmergencyIdentityEnvelope";
    static constexpr auto kFields = std::tuple {
        field<&EmergencyIdentityEnvelope::accountId>("accountId", Required),
        field<&EmergencyIdentityEnvelope::rootVersion>("rootVersion", Required),
        field<&EmergencyIdentityEnvelope::rootPublicKey>("rootPublicKey", Required),
        field<&EmergencyIdentityEnvelope::recipientKeyVersion>("recipientKeyVersion", Required),
        field<&EmergencyIdentityEnvelope::recipientIdentity>("recipientIdentity", Required),
        field<&EmergencyIdentityEnvelope::declaration>("declaration", Required),
        field<&EmergencyIdentityEnvelope::signature>("signature", Required),
    };
};

// The two expected numbers describe what the sender believes is published now, while the envelope
// holds what is to replace it. They must be taken from the earlier state and not copied from the
// new identity.
struct PublishEmergencyIdentityRequest
{
    // Being a plain number, it cannot distinguish "nothing published yet" from "never filled in",
    // as both are 0. Set it on purpose when an identity already exists.
    std::int64_t expectedRootVersion = 0; // 0 when none was published
    std::int64_t expectedRecipientKeyVersion = 0;
    EmergencyIdentityEnvelope identity;

    bool operator==(const PublishEmergencyIdentityRequest &) const = default;
    static constexpr std::string_view kName = "PublishEmergencyIdentityRequest";
    static constexpr auto kFields = std::tuple {
        field<&PublishEmergencyIdentityRequest::expectedRootVersion>(
            "expectedRootVersion", Required),
        field<&PublishEmergencyIdentityRequest::expectedRecipientKeyVersion>(
            "expectedRecipientKeyVersion", Required),
        field<&PublishEmergencyIdentityRequest::identity>("identity", Required),
    };
};

struct EmergencyIdentityResponse
{
    // Holds the whole signed envelope or nothing; there is no partial form, as every member of the
    // envelope is Required.
    std::optional<EmergencyIdentityEnvelope> identity;
    std::optional<EmergencyKeyErrors> errors;
    bool ok = false;

    bool operator==(const EmergencyIdentityResponse &) const = default;
    static constexpr std::string_view kName = "EmergencyIdentityResponse";
    static constexpr auto kFields = std::tuple {
        field<&EmergencyIdentityResponse::identity>("identity", Nullable),
        field<&EmergencyIdentityResponse::errors>("errors", Optional),
        field<&EmergencyIdentityResponse::ok>("ok", Required),
    };
};

// Registered and readable, but no operation sends it.
struct RevokeEmergencyDeviceKeyRequest
{
    // Names the key by device, serial and root version and leaves out the public key and
    // certificate, so it cannot be turned back into an EmergencyDeviceCertificate.
    std::string deviceId;
    std::int64_t serial = 0;
    std::int64_t rootVersion = 0;
    std::string rootSignature;

    bool operator==(const RevokeEmergencyDeviceKeyRequest &) const = default;
    static constexpr std::string_view kName = "RevokeEmergencyDeviceKeyRequest";
    static constexpr auto kFields = std::tuple {
        field<&RevokeEmergencyDeviceKeyRequest::deviceId>("deviceId", Required),
        field<&RevokeEmergencyDeviceKeyRequest::serial>("serial", Required),
        field<&RevokeEmergencyDeviceKeyRequest::rootVersion>("rootVersion", Required),
        field<&RevokeEmergencyDeviceKeyRequest::rootSignature>("rootSignature", Required),
    };
};

using EmergencyDeviceCertificateBuilder = Builder<EmergencyDeviceCertificate>;
using PublishEmergencyDeviceKeyRequestBuilder = Builder<PublishEmergencyDeviceKeyRequest>;
using EmergencyKeyErrorsBuilder = Builder<EmergencyKeyErrors>;
using EmergencyKeysResponseBuilder = Builder<EmergencyKeysResponse>;
using EmergencyDeviceKeyResponseBuilder = Builder<EmergencyDeviceKeyResponse>;
using EmergencyIdentityEnvelopeBuilder = Builder<EmergencyIdentityEnvelope>;
using PublishEmergencyIdentityRequestBuilder = Builder<PublishEmergencyIdentityRequest>;
using EmergencyIdentityResponseBuilder = Builder<EmergencyIdentityResponse>;
using RevokeEmergencyDeviceKeyRequestBuilder = Builder<RevokeEmergencyDeviceKeyRequest>;

} // namespace api
