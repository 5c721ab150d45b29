/*
 * Keeps the id of the ringing group call and tells the container's listeners when it changes.
 */
#include "features/calls/group/group_call_alert.h"

#include "core/state/container.h"

namespace calls {

void GroupCallAlert::set(std::optional<std::string> groupId)
{
    if (m_ringing == groupId)
        return;
    // Stored before publishing, so a listener that reads ringing() at once gets the new id.
    m_ringing = std::move(groupId);
    if (m_publish)
        m_publish();
}

const core::state::Provider<GroupCallAlert> groupCallAlertProvider {"groupCallAlert",
    [](core::state::Ref &ref) {
        auto alert = std::make_shared<GroupCallAlert>();
        alert->setPublisher(
            [container = &ref.container()] { container->notifyChanged(groupCallAlertProvider); });
        return alert;
    },
    /*keepAlive=*/true};

} // namespace calls
