#pragma once

// One side's polling of one link: at most one request in flight, the peer's key pinned from the
// first answer that carries it and required on every later one, and an end: the server keeps a
// link ten minutes, so one still pending well past that is given up instead of polled forever.

#include "core/time/utc_time.h"
#include "features/devices/application/device_link_service.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <string>

namespace devices {

class DeviceLinkPoller
{
public:
    using Clock = std::function<core::UtcTime()>;
    static constexpr std::chrono::minutes kGiveUpAfter {11};
    enum class Side { NewDevice, ExistingDevice };

    DeviceLinkPoller(std::shared_ptr<DeviceLinkService> service, Side side, std::string linkId,
        LinkCredential credential, std::string ownPublicKey,
        std::optional<std::string> pinnedPeerKey, Clock clock = &core::UtcTime::now);

    // One poll; none while another is in flight. Fails with DeviceLinkFailure "Время
    // подключения истекло." once the link has been pending too long, or with whatever the
    // service raises; the caller stops polling on any failure.
    QCoro::Task<std::optional<api::LinkStatus>> poll();

    const std::optional<std::string> &peerKey() const;
    bool running() const;

private:
    struct State;
    std::shared_ptr<State> m_state;
};

} // namespace devices
