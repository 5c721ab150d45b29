#pragma once

// The state holders through which a one-to-one call reaches the group calls and the media unit.
// The group calls override the first two once they exist.

#include "core/state/provider.h"
#include "features/calls/sfu/group_call_port.h"
#include "features/calls/sfu/sfu_calls_gateway.h"

#include <functional>
#include <qcoro/qcorotask.h>

namespace calls {

// The group call controller, or null while there is none.
extern const core::state::Provider<GroupCallController> groupCallControllerProvider;

// Whether end-to-end frame encryption for the media unit works on this device.
using SfuSupport = std::function<QCoro::Task<bool>()>;
extern const core::state::Provider<SfuSupport> sfuSupportProvider;

// The media-unit gateway of the active account; fails with CallFailure "Аккаунт недоступен."
// without one.
extern const core::state::Provider<SfuCallsGateway> sfuCallsGatewayProvider;

} // namespace calls
