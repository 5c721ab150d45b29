// The one-to-one call itself (/api/v1/calls...): placing a call, the pending incoming call,
// accepting, ending and the sealed in-call frames. Offers, answers and frames are sealed texts
// the records carry unchanged; opening them is the call code's work.
#pragma once

#include "api/model/field.h"
#include "core/time/utc_time.h"

#include <optional>
#include <string>

namespace api {

// All three members are strings, so positional initialization with callId and peerId swapped would
// still compile; setting them by name avoids that. With only peerId given, build() reports callId,
// the first gap in the table's order.
struct StartCallRequest
{
    std::string callId; // made by the caller, a fresh UUID
    std::string peerId; // the account being called
    std::string offer;

    bool operator==(const StartCallRequest &) const = default;
    static constexpr std::string_view kName = "StartCallRequest";
    static constexpr auto kFields = std::tuple {
        field<&StartCallRequest::callId>("callId", Required),
        field<&StartCallRequest::peerId>("peerId", Required),
        field<&StartCallRequest::offer>("offer", Required),
    };
};

// The flags are separate members, so the type allows several to be true at once. A default record
// equals one whose flags were set to false, but not one whose flags were cleared to std::nullopt.
struct StartCallErrors
{
    std::optional<bool> mutualContactsRequired = false;
    std::optional<bool> busy = false;
    std::optional<bool> callConflict = false;

    bool operator==(const StartCallErrors &) const = default;
    static constexpr std::string_view kName = "StartCallErrors";
    static constexpr auto kFields = std::tuple {
        field<&StartCallErrors::mutualContactsRequired>("mutualContactsRequired", Optional),
        field<&StartCallErrors::busy>("busy", Optional),
        field<&StartCallErrors::callConflict>("callConflict", Optional),
    };
};

struct StartCallResponse
{
    // Touching this through Builder::nested() makes it present even if no flag is changed: the
    // built response then carries a StartCallErrors with three false flags instead of
    // std::nullopt. Look at the flags, not just at presence.
    std::optional<StartCallErrors> errors;
    bool ok = false;

    bool operator==(const StartCallResponse &) const = default;
    static constexpr std::string_view kName = "StartCallResponse";
    static constexpr auto kFields = std::tuple {
        field<&StartCallResponse::errors>("errors", Optional),
        field<&StartCallResponse::ok>("ok", Required),
    };
};

// The call as the called side sees it: peerId here is the caller, whereas in StartCallRequest it
// is the account being called, so the value must not be copied from one record to the other.
struct IncomingCall
{
    std::string callId;
    std::string peerId; // the caller
    std::string offer; // the offer text of the caller's startCall
    core::UtcTime createdAt;

    bool operator==(const IncomingCall &) const = default;
    static constexpr std::string_view kName = "IncomingCall";
    static constexpr auto kFields = std::tuple {
        field<&IncomingCall::callId>("callId", Required),
        field<&IncomingCall::peerId>("peerId", Required),
        field<&IncomingCall::offer>("offer", Required),
        field<&IncomingCall::createdAt>("createdAt", Required),
    };
};

struct IncomingCallResponse
{
    // Either complete or absent. Left alone, it stays std::nullopt and build() succeeds; once
    // opened with nested(), an entry without callId makes the build of the whole response fail.
    std::optional<IncomingCall> call; // written as null when nothing is pending
    bool ok = false;

    bool operator==(const IncomingCallResponse &) const = default;
    static constexpr std::string_view kName = "IncomingCallResponse";
    static constexpr auto kFields = std::tuple {
        field<&IncomingCallResponse::call>("call", Nullable),
        field<&IncomingCallResponse::ok>("ok", Required),
    };
};

// The body alone does not say which call is accepted: it has the answer text but no callId, unlike
// StartCallRequest.
struct AcceptCallRequest
{
    std::string answer;

    bool operator==(const AcceptCallRequest &) const = default;
    static constexpr std::string_view kName = "AcceptCallRequest";
    static constexpr auto kFields = std::tuple {
        field<&AcceptCallRequest::answer>("answer", Required),
    };
};

struct AcceptCallErrors
{
    std::optional<bool> notFound = false;
    std::optional<bool> answeredElsewhere = false;

    bool operator==(const AcceptCallErrors &) const = default;
    static constexpr std::string_view kName = "AcceptCallErrors";
    static constexpr auto kFields = std::tuple {
        field<&AcceptCallErrors::notFound>("notFound", Optional),
        field<&AcceptCallErrors::answeredElsewhere>("answeredElsewhere", Optional),
    };
};

struct AcceptCallResponse
{
    // Order matters when a builder fills this: set() discards nested edits made earlier, while
    // nested() called after set() starts from the value just set. Builder::get() reads only the
    // draft, so nested edits show up in the result of build() and not before.
    std::optional<AcceptCallErrors> errors;
    bool ok = false;

    bool operator==(const AcceptCallResponse &) const = default;
    static constexpr std::string_view kName = "AcceptCallResponse";
    static constexpr auto kFields = std::tuple {
        field<&AcceptCallResponse::errors>("errors", Optional),
        field<&AcceptCallResponse::ok>("ok", Required),
    };
};

struct EndCallRequest
{
    // build() checks only that a reason was given, not that it is one of these words, so the
    // caller must supply a listed one.
    std::string reason; // "cancelled", "declined", "busy", "hangup" or "failed"

    bool operator==(const EndCallRequest &) const = default;
    static constexpr std::string_view kName = "EndCallRequest";
    static constexpr auto kFields = std::tuple {
        field<&EndCallRequest::reason>("reason", Required),
    };
};

// With no errors member, ok is all this answer tells, and two of them are equal exactly when their
// ok values match.
struct EndCallResponse
{
    bool ok = false;

    bool operator==(const EndCallResponse &) const = default;
    static constexpr std::string_view kName = "EndCallResponse";
    static constexpr auto kFields = std::tuple {
        field<&EndCallResponse::ok>("ok", Required),
    };
};

struct SendCallFrameRequest
{
    // An empty string counts as given: a fresh builder fails only when data was never set.
    std::string data; // one sealed in-call frame

    bool operator==(const SendCallFrameRequest &) const = default;
    static constexpr std::string_view kName = "SendCallFrameRequest";
    static constexpr auto kFields = std::tuple {
        field<&SendCallFrameRequest::data>("data", Required),
    };
};

struct CallFrameErrors
{
    std::optional<bool> notFound = false;

    bool operator==(const CallFrameErrors &) const = default;
    static constexpr std::string_view kName = "CallFrameErrors";
    static constexpr auto kFields = std::tuple {
        field<&CallFrameErrors::notFound>("notFound", Optional),
    };
};

// ok and errors are independent members, so a record with ok false and no errors can be built, and
// a reader must be ready for it.
struct CallFrameResponse
{
    std::optional<CallFrameErrors> errors;
    bool ok = false;

    bool operator==(const CallFrameResponse &) const = default;
    static constexpr std::string_view kName = "CallFrameResponse";
    static constexpr auto kFields = std::tuple {
        field<&CallFrameResponse::errors>("errors", Optional),
        field<&CallFrameResponse::ok>("ok", Required),
    };
};

using StartCallRequestBuilder = Builder<StartCallRequest>;
using StartCallErrorsBuilder = Builder<StartCallErrors>;
using StartCallResponseBuilder = Builder<StartCallResponse>;
using IncomingCallBuilder = Builder<IncomingCall>;
using IncomingCallResponseBuilder = Builder<IncomingCallResponse>;
using AcceptCallRequestBuilder = Builder<AcceptCallRequest>;
using AcceptCallErrorsBuilder = Builder<AcceptCallErrors>;
using AcceptCallResponseBuilder = Builder<AcceptCallResponse>;
using EndCallRequestBuilder = Builder<EndCallRequest>;
using EndCallResponseBuilder = Builder<EndCallResponse>;
using SendCallFrameRequestBuilder = Builder<SendCallFrameRequest>;
using CallFrameErrorsBuilder = Builder<CallFrameErrors>;
using CallFrameResponseBuilder = Builder<CallFrameResponse>;

} // namespace api
