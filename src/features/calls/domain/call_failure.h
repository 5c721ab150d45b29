#pragma once

#include "core/failure/failure.h"

#include <optional>
#include <string>

namespace calls {

// What was wrong with a group call's device roster; only group-call code sets it.
enum class SfuDeviceFailureReason {
    invalidEpoch,
    emptyMembers,
    unexpectedMember,
    missingDeviceId,
    invalidDeviceId,
    missingMediaNonce,
    invalidMediaNonce,
    duplicateMember,
};

// What a failed request was, so that callers can tell a short network loss (worth riding out)
// from a server that answered and said no (which waiting does not change).
enum class CallFailureKind {
    general, // the call code's own verdict, or an answer it could not accept
    offline, // no answer, or the server failed for now
    throttled, // the server asked to slow down
    refused, // the server answered and refused this request
    ended, // the server has the call no more: it ended
};

// The one failure of call code: a ready Russian message.
class CallFailure : public core::Failure
{
public:
    explicit CallFailure(
        std::string message, std::optional<SfuDeviceFailureReason> deviceReason = std::nullopt)
        : core::Failure(std::move(message), "call")
        , m_deviceReason(deviceReason)
    { }
    CallFailure(std::string message, CallFailureKind kind)
        : core::Failure(std::move(message), codeOf(kind))
        , m_kind(kind)
    { }

    const std::optional<SfuDeviceFailureReason> &deviceReason() const { return m_deviceReason; }
    CallFailureKind kind() const { return m_kind; }

private:
    static const char *codeOf(CallFailureKind kind)
    {
        switch (kind) {
        case CallFailureKind::offline:
            return "call.offline";
        case CallFailureKind::throttled:
            return "call.throttled";
        case CallFailureKind::refused:
            return "call.refused";
        case CallFailureKind::ended:
            return "call.ended";
        case CallFailureKind::general:
            break;
        }
        return "call";
    }

    std::optional<SfuDeviceFailureReason> m_deviceReason;
    CallFailureKind m_kind = CallFailureKind::general;
};

} // namespace calls
