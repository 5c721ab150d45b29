/*
 * Keeps one permission answer current by asking the gateway at construction and on each return of
 * the application to the active state. recheck() clears the old answer and starts checkNow() under
 * a new generation number; checkNow() stores its result only while that number is still the
 * newest.
 */
#include "features/calls/permissions/call_permissions_state.h"

#include "core/diagnostics/global_diagnostics.h"
#include "core/state/container.h"
#include "features/calls/permissions/call_permissions_gateway.h"

#include <QGuiApplication>

namespace calls {

CallPermissionsState::CallPermissionsState(std::shared_ptr<CallPermissionsGateway> gateway)
    : m_gateway(std::move(gateway))
{
    if (auto *app = qobject_cast<QGuiApplication *>(QCoreApplication::instance())) {
        connect(app, &QGuiApplication::applicationStateChanged, this,
            [this](Qt::ApplicationState state) {
                if (state == Qt::ApplicationActive)
                    recheck();
            });
    }
    recheck();
}

CallPermissionsState::~CallPermissionsState()
{
    *m_alive = false;
}

void CallPermissionsState::recheck()
{
    const bool hadSomething = m_answer || m_failed;
    m_answer.reset();
    m_failed = false;
    if (hadSomething)
        emit changed();
    core::detach(checkNow(++m_generation));
}

QCoro::Task<> CallPermissionsState::checkNow(std::uint64_t generation)
{
    // These copies live in the coroutine, so they stay usable after the await even if this object
    // is gone.
    const auto alive = m_alive;
    const auto gateway = m_gateway;
    std::optional<CallPermissions> answer;
    try {
        answer = co_await gateway->check();
    } catch (const std::exception &) {
        // A failed check leaves the answer empty until the next one.
    }
    // The flag comes first: m_generation may be read only while the object exists. If check 1 ends
    // after check 2 began, 1 != 2 drops it.
    if (!*alive || generation != m_generation)
        co_return;
    m_answer = std::move(answer);
    m_failed = !m_answer;
    emit changed();
}

const core::state::Provider<CallPermissionsState> callPermissionsProvider {
    "callPermissions", [](core::state::Ref &ref) {
        return std::make_shared<CallPermissionsState>(ref.watch(callPermissionsGatewayProvider));
    }};

} // namespace calls
