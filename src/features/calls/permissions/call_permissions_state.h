#pragma once

// The current answer of the permission check: none while the check runs or after it failed.
// Checked again whenever the application comes back to the foreground (from the system
// settings, say) and whenever someone asks.

#include "core/state/provider.h"
#include "features/calls/permissions/call_permissions.h"

#include <QObject>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

namespace calls {

class CallPermissionsGateway;

class CallPermissionsState : public QObject
{
    Q_OBJECT
public:
    explicit CallPermissionsState(std::shared_ptr<CallPermissionsGateway> gateway);
    ~CallPermissionsState() override;

    const std::optional<CallPermissions> &answer() const { return m_answer; }
    bool failed() const { return m_failed; }
    CallPermissionsGateway &gateway() const { return *m_gateway; }

    // Drops the answer and checks again; an older check that ends later is ignored.
    void recheck();

signals:
    void changed();

private:
    QCoro::Task<> checkNow(std::uint64_t generation);

    std::shared_ptr<CallPermissionsGateway> m_gateway;
    std::optional<CallPermissions> m_answer;
    bool m_failed = false;
    std::uint64_t m_generation = 0;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

extern const core::state::Provider<CallPermissionsState> callPermissionsProvider;

} // namespace calls
