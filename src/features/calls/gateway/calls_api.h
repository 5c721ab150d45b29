#pragma once

#include "features/accounts/domain/device_secret.h"
#include "features/calls/gateway/calls_gateway.h"

#include <memory>

namespace api {
class CallsApi;
}

namespace calls {

// The calls gateway over the generated client, with only the device secret on every request:
// no PIN proof or grant, so calls are placed, polled, accepted and ended while locked. It holds
// no mutable state, so operations may run side by side.
class CallsApi final : public CallsGateway
{
public:
    CallsApi(std::shared_ptr<api::CallsApi> api, accounts::DeviceSecret secret);

    QCoro::Task<StartCallOutcome> start(
        std::string callId, std::string peerId, std::string offer) override;
    QCoro::Task<IceServersResult> iceServers(
        std::string callId, std::optional<std::string> peerId = std::nullopt) override;
    QCoro::Task<std::optional<IncomingCallInfo>> incoming() override;
    QCoro::Task<AcceptCallOutcome> accept(std::string callId, std::string answer) override;
    QCoro::Task<bool> frame(std::string callId, std::string data) override;
    QCoro::Task<void> end(std::string callId, std::string reason) override;

private:
    const std::shared_ptr<api::CallsApi> m_api;
    const accounts::DeviceSecret m_secret;
};

} // namespace calls
