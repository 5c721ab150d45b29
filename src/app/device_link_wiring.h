#pragma once

// Device linking joined to the areas it uses: before the existing device shows a link code, the
// chat engine uploads every chat's history and state, and the account's shared request keys are
// pulled in, so that the new device finds them.

#include "features/devices/application/devices_providers.h"

#include <functional>
#include <qcoro/qcorotask.h>

namespace core::state {
class Container;
}

namespace app {

// The preparation itself: the chat engine's multi-device step, then the request-key sync; a
// request key the account has lost is no reason to stop, any other failure of it is passed on.
QCoro::Task<bool> prepareForLink(
    std::function<QCoro::Task<bool>()> chats, std::function<QCoro::Task<void>()> requestKeys);

// The same over the program's chat service and contact-requests service.
devices::DeviceLinkChatPreparation deviceLinkChatPreparation(core::state::Container &container);

void installDeviceLinks(core::state::Container &container);

} // namespace app
