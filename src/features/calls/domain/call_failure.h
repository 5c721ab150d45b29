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

// The one failure of call code: a ready Russian message.
class CallFailure : public core::Failure
{
public:
    explicit CallFailure(
        std::string message, std::optional<SfuDeviceFailureReason> deviceReason = std::nullopt)
        : core::Failure(std::move(message), "call")
        , m_deviceReason(deviceReason)
    { }

    const std::optional<SfuDeviceFailureReason> &deviceReason() const { return m_deviceReason; }

private:
    std::optional<SfuDeviceFailureReason> m_deviceReason;
};

} // namespace calls
