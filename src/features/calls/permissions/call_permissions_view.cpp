/*
 * Binds a view to the shared permission state: the constructor listens for a replacement state
 * object, then follows the current one, and follow() relays that object's changed signal as the
 * view's own.
 */
#include "features/calls/permissions/call_permissions_view.h"

#include "features/calls/permissions/call_permissions_state.h"

namespace calls {

CallPermissionsView::CallPermissionsView(core::state::Container &container, QObject *parent)
    : QObject(parent)
{
    m_subscription = container.listen<CallPermissionsState>(callPermissionsProvider,
        [this](std::shared_ptr<CallPermissionsState> state) { follow(std::move(state)); });
    follow(container.read(callPermissionsProvider));
}

CallPermissionsView::~CallPermissionsView()
{
    disconnect(m_connection);
}

void CallPermissionsView::follow(std::shared_ptr<CallPermissionsState> state)
{
    if (state == m_state)
        return;
    // Cut the old link first, or a replaced state that others still hold would keep triggering
    // this view.
    disconnect(m_connection);
    m_state = std::move(state);
    m_connection = connect(
        m_state.get(), &CallPermissionsState::changed, this, &CallPermissionsView::changed);
    emit changed();
}

} // namespace calls
