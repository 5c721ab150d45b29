#pragma once

// The media-unit operations a one-to-one call needs: announcing this device's support and
// moving a connected call onto the unit. Both answer "no" rather than fail: a call that cannot
// move stays on its relay media.

#include "features/accounts/domain/device_secret.h"
#include "features/calls/sfu/group_call_port.h"

#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <string>
#include <vector>

namespace api {
class SfuCallsApi;
}

namespace calls {

class SfuCallsGateway
{
public:
    virtual ~SfuCallsGateway() = default;
    // Whether the unit can serve this device (and the given peers); false on any failure.
    virtual QCoro::Task<bool> capabilities(std::vector<std::string> peerIds, bool supported = true)
        = 0;
    // The room the call became, or nothing (also on any failure).
    virtual QCoro::Task<std::optional<GroupRoomInfo>> personal(std::string callId, bool video) = 0;
};

class SfuCallsApi final : public SfuCallsGateway
{
public:
    SfuCallsApi(std::shared_ptr<api::SfuCallsApi> api, accounts::DeviceSecret secret);

    QCoro::Task<bool> capabilities(
        std::vector<std::string> peerIds, bool supported = true) override;
    QCoro::Task<std::optional<GroupRoomInfo>> personal(std::string callId, bool video) override;

private:
    const std::shared_ptr<api::SfuCallsApi> m_api;
    const accounts::DeviceSecret m_secret;
};

} // namespace calls
