/*
 * Builds the chats' view of emergency alerts from the account's alert feed. The provider watches
 * the feed and makes a new ChatAlerts from it, so the list is a snapshot taken at that moment. The
 * removal function keeps no inbox: it asks the container for one each time it is called.
 */
#include "emergency_alert_screens.h"

#include "core/state/async_holder.h"
#include "core/state/container.h"
#include "features/emergency/application/emergency_providers.h"
#include "features/emergency/domain/emergency_failure.h"

namespace app {

namespace {

QCoro::Task<void> removeAlert(AlertInboxSource source, std::string alertId)
{
    // An alert is removed in two waits: first for the inbox, then for its own removal, with the
    // inbox held by this frame throughout.
    auto opening = source();
    const auto inbox = co_await std::move(opening);
    if (!inbox)
        throw emergency::EmergencyInboxFailure("Входящие тревоги недоступны.");
    auto removal = inbox->remove(std::move(alertId));
    co_await std::move(removal);
}

} // namespace

chats::ChatAlerts chatAlertsOf(
    const std::optional<emergency::EmergencyAlertList> &list, AlertInboxSource inbox)
{
    chats::ChatAlerts out;
    if (list) {
        out.list.reserve(list->size());
        for (const auto &alert : *list)
            out.list.push_back(
                {alert.id, alert.sender, alert.acceptedAt, alert.receivedAt, alert.instruction});
    }
    // With an empty source, remove is left unset.
    if (inbox) {
        out.remove = [inbox = std::move(inbox)](
                         std::string alertId) { return removeAlert(inbox, std::move(alertId)); };
    }
    return out;
}

void installEmergencyAlertScreens(core::state::Container &container)
{
    container.overrideWith(chats::chatAlertsProvider, [c = &container](core::state::Ref &ref) {
        const auto feed = ref.watch(emergency::emergencyAlertsProvider);
        return std::make_shared<chats::ChatAlerts>(app::chatAlertsOf(feed->alerts(),
            [c] { return core::state::settledValue(*c, emergency::emergencyInboxProvider); }));
    });
}

} // namespace app
