#pragma once

// The host's side of the call permissions, over "zemaro/call_permissions". This platform's host
// serves no such channel and cannot check: the check answers "unsupported" without asking, and
// the other requests are absorbed when nobody answers them.

#include "core/channels/host_messenger.h"
#include "core/state/provider.h"
#include "features/calls/permissions/call_permissions.h"

#include <memory>
#include <qcoro/qcorotask.h>
#include <set>

namespace calls {

class CallPermissionsGateway
{
public:
    explicit CallPermissionsGateway(std::shared_ptr<core::HostMessenger> messenger);
    virtual ~CallPermissionsGateway() = default;

    virtual QCoro::Task<CallPermissions> check();
    virtual QCoro::Task<void> markPromptShown();
    // False when the host did not confirm.
    virtual QCoro::Task<bool> dismissReminders(std::set<CallPermission> permissions);
    virtual QCoro::Task<bool> openSettings(CallPermission permission);

private:
    std::shared_ptr<core::HostMessenger> m_messenger;
};

extern const core::state::Provider<CallPermissionsGateway> callPermissionsGatewayProvider;

} // namespace calls
