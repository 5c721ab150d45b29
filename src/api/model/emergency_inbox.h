// The emergency inbox (/api/v2/emergency/inbox...): pages of encrypted panic alerts after a
// cursor, and deleting or marking saved one alert. An entry joins the sender's manifest and
// signature, this account's packet and the sending device's certificate.
#pragma once

#include "api/model/field.h"
#include "core/time/utc_time.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace api {

// Live and deleted entries share this one type. A deleted entry still has its ids, time and
// numbers, which are Required, while its texts may be gone, so look at deleted before touching any
// of the optional members.
struct EncryptedPanicAlert
{
    std::string alertId;
    std::string senderId;
    std::string senderDeviceId;
    core::UtcTime acceptedAt;
    std::int64_t sequence = 0;
    std::int64_t settingsRevision = 0;
    std::int64_t signerSerial = 0;
    std::int64_t keyVersion = 0;
    // The value is promised for live entries only, so check deleted before rejecting an entry over
    // this number.
    std::int64_t signalType = 0; // 3 for every live entry
    // The six texts are unset in a deleted entry (ciphertext and manifest always).
    std::optional<std::string> ciphertext; // at most 87384 characters
    // Null in a deleted entry by design, so a missing text there is no sign of a damaged answer.
    // In a live entry a missing one leaves the alert incomplete.
    std::optional<std::string> manifest;
    std::optional<std::string> signature;
    std::optional<std::string> signerPublicKey;
    std::optional<std::string> signerCertificate;
    // A plain number among optional texts: it cannot be unset, so a 0 may be no more than the
    // default. Use signerRootSignature to see whether the root's part is present.
    std::int64_t signerRootVersion = 0;
    std::optional<std::string> signerRootSignature;
    // Saved and deleted are two independent flags; the type allows both to be true, so do not
    // derive one from the other.
    bool saved = false;
    bool deleted = false;

    bool operator==(const EncryptedPanicAlert &) const = default;
    static constexpr std::string_view kName = "EncryptedPanicAlert";
    static constexpr auto kFields = std::tuple {
        field<&EncryptedPanicAlert::alertId>("alertId", Required),
        field<&EncryptedPanicAlert::senderId>("senderId", Required),
        field<&EncryptedPanicAlert::senderDeviceId>("senderDeviceId", Required),
        field<&EncryptedPanicAlert::acceptedAt>("acceptedAt", Required),
        field<&EncryptedPanicAlert::sequence>("sequence", Required),
        field<&EncryptedPanicAlert::settingsRevision>("settingsRevision", Required),
        field<&EncryptedPanicAlert::signerSerial>("signerSerial", Required),
        field<&EncryptedPanicAlert::keyVersion>("keyVersion", Required),
        field<&EncryptedPanicAlert::signalType>("signalType", Required),
        field<&EncryptedPanicAlert::ciphertext>("ciphertext", Nullable),
        field<&EncryptedPanicAlert::manifest>("manifest", Nullable),
        field<&EncryptedPanicAlert::signature>("signature", Nullable),
        field<&EncryptedPanicAlert::signerPublicKey>("signerPublicKey", Nullable),
        field<&EncryptedPanicAlert::signerCertificate>("signerCertificate", Nullable),
        field<&EncryptedPanicAlert::signerRootVersion>("signerRootVersion", Required),
        field<&EncryptedPanicAlert::signerRootSignature>("signerRootSignature", Nullable),
        field<&EncryptedPanicAlert::saved>("saved", Required),
        field<&EncryptedPanicAlert::deleted>("deleted", Required),
    };
};

struct EmergencyPage
{
    // Strictly increasing rules out repeats but allows gaps: 4, 7, 9 fits, while 4, 4 or 7, 5 does
    // not. The vector does not enforce this, so code that merges pages has to keep the order
    // itself.
    std::vector<EncryptedPanicAlert> alerts; // strictly increasing sequence
    // The cursor travels apart from the alerts, so an empty page, which has no last entry to take
    // a position from, can still carry one.
    std::int64_t nextCursor = 0;
    bool hasMore = false;

    bool operator==(const EmergencyPage &) const = default;
    static constexpr std::string_view kName = "EmergencyPage";
    static constexpr auto kFields = std::tuple {
        field<&EmergencyPage::alerts>("alerts", Required),
        field<&EmergencyPage::nextCursor>("nextCursor", Required),
        field<&EmergencyPage::hasMore>("hasMore", Required),
    };
};

struct EmergencyInboxErrors
{
    // One set of flags serves both paging and the actions on a single alert, so some of them have
    // no bearing on a given request. Each starts as a set false; read the value, not the presence.
    std::optional<bool> invalidCursor = false;
    std::optional<bool> notFound = false;
    std::optional<bool> authorityRequired = false;

    bool operator==(const EmergencyInboxErrors &) const = default;
    static constexpr std::string_view kName = "EmergencyInboxErrors";
    static constexpr auto kFields = std::tuple {
        field<&EmergencyInboxErrors::invalidCursor>("invalidCursor", Optional),
        field<&EmergencyInboxErrors::notFound>("notFound", Optional),
        field<&EmergencyInboxErrors::authorityRequired>("authorityRequired", Optional),
    };
};

struct EmergencyPageResponse
{
    // A missing page and a page without alerts are different results: the first has no cursor to
    // continue from, the second does. Test this optional before reading hasMore.
    std::optional<EmergencyPage> page;
    std::optional<EmergencyInboxErrors> errors;
    bool ok = false;

    bool operator==(const EmergencyPageResponse &) const = default;
    static constexpr std::string_view kName = "EmergencyPageResponse";
    static constexpr auto kFields = std::tuple {
        field<&EmergencyPageResponse::page>("page", Nullable),
        field<&EmergencyPageResponse::errors>("errors", Optional),
        field<&EmergencyPageResponse::ok>("ok", Required),
    };
};

// The answer of deleting an alert and of marking it saved.
struct PanicAlertActionResponse
{
    // No alert or id comes back, so the caller has to remember which alert it acted on to update
    // its own copy.
    std::optional<EmergencyInboxErrors> errors;
    bool ok = false;

    bool operator==(const PanicAlertActionResponse &) const = default;
    static constexpr std::string_view kName = "PanicAlertActionResponse";
    static constexpr auto kFields = std::tuple {
        field<&PanicAlertActionResponse::errors>("errors", Optional),
        field<&PanicAlertActionResponse::ok>("ok", Required),
    };
};

using EncryptedPanicAlertBuilder = Builder<EncryptedPanicAlert>;
using EmergencyPageBuilder = Builder<EmergencyPage>;
using EmergencyInboxErrorsBuilder = Builder<EmergencyInboxErrors>;
using EmergencyPageResponseBuilder = Builder<EmergencyPageResponse>;
using PanicAlertActionResponseBuilder = Builder<PanicAlertActionResponse>;

} // namespace api
