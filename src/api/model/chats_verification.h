// Verification frames and the answer that lists them. No operation carries them yet; they are
// read and written through the registry only.
#pragma once

#include "api/model/field.h"

#include <optional>
#include <string>
#include <vector>

namespace api {

// One message of a verification exchange. The ids and the type are required and the four payload
// texts are optional, but nothing here ties the type to the payloads: a frame may hold none of
// them or all four, so a reader has to check for the one it needs.
struct VerificationFrame
{
    std::string eventId;
    std::string sessionId;
    std::string deviceId;
    std::string type;
    std::optional<std::string> key;
    std::optional<std::string> commitment;
    std::optional<std::string> mac;
    std::optional<std::string> keys; // one text, not a list

    // A missing payload text and an empty one compare unequal, since one is an empty optional and
    // the other holds "".
    bool operator==(const VerificationFrame &) const = default;
    static constexpr std::string_view kName = "VerificationFrame";
    // Ties each member to its JSON key and presence rule. A member added above needs an entry here
    // too; operator== compares it either way.
    static constexpr auto kFields = std::tuple {
        field<&VerificationFrame::eventId>("eventId", Required),
        field<&VerificationFrame::sessionId>("sessionId", Required),
        field<&VerificationFrame::deviceId>("deviceId", Required),
        field<&VerificationFrame::type>("type", Required),
        field<&VerificationFrame::key>("key", Optional),
        field<&VerificationFrame::commitment>("commitment", Optional),
        field<&VerificationFrame::mac>("mac", Optional),
        field<&VerificationFrame::keys>("keys", Optional),
    };
};

// A frame together with its sender. The frame itself names a session and a device but no sender,
// so it has to be kept with this id.
struct VerificationEvent
{
    std::string senderId;
    VerificationFrame frame;

    bool operator==(const VerificationEvent &) const = default;
    static constexpr std::string_view kName = "VerificationEvent";
    static constexpr auto kFields = std::tuple {
        field<&VerificationEvent::senderId>("senderId", Required),
        field<&VerificationEvent::frame>("frame", Required),
    };
};

// The flags start as false, not as empty. Test the value and not the optional itself: an optional
// holding false still counts as true in a condition.
struct VerificationErrors
{
    std::optional<bool> contactsRequired = false;
    std::optional<bool> invalidFrame = false;
    std::optional<bool> conflict = false;
    std::optional<bool> busy = false;

    bool operator==(const VerificationErrors &) const = default;
    static constexpr std::string_view kName = "VerificationErrors";
    static constexpr auto kFields = std::tuple {
        field<&VerificationErrors::contactsRequired>("contactsRequired", Optional),
        field<&VerificationErrors::invalidFrame>("invalidFrame", Optional),
        field<&VerificationErrors::conflict>("conflict", Optional),
        field<&VerificationErrors::busy>("busy", Optional),
    };
};

// `events` has no default: a missing list reads as none, an empty one as an empty list.
struct VerificationResponse
{
    std::optional<std::vector<VerificationEvent>> events;
    // Empty in a newly built response, unlike the flags inside it, which start as false.
    std::optional<VerificationErrors> errors;
    // Starts as false, so a response built without setting it reads as a refusal.
    bool ok = false;

    bool operator==(const VerificationResponse &) const = default;
    static constexpr std::string_view kName = "VerificationResponse";
    static constexpr auto kFields = std::tuple {
        field<&VerificationResponse::events>("events", Optional),
        field<&VerificationResponse::errors>("errors", Optional),
        field<&VerificationResponse::ok>("ok", Required),
    };
};

using VerificationFrameBuilder = Builder<VerificationFrame>;
using VerificationEventBuilder = Builder<VerificationEvent>;
using VerificationErrorsBuilder = Builder<VerificationErrors>;
using VerificationResponseBuilder = Builder<VerificationResponse>;

} // namespace api
