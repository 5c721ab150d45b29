#pragma once

// The chat screens' side of emergency alerts: the alert inbox's list as the chats take it (the
// sender's timeline and chat line), and deletion through the account's inbox.

#include "features/chats/application/chat_alerts.h"
#include "features/emergency/application/emergency_alerts.h"

#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

namespace core::state {
class Container;
}

namespace app {

// The active account's alert inbox; null when the account has none.
using AlertInboxSource = std::function<QCoro::Task<std::shared_ptr<emergency::EmergencyAlerts>>()>;

// `list` none (the inbox still loads, failed, or is absent) counts as no alerts. A deletion
// fails when `inbox` yields none.
chats::ChatAlerts chatAlertsOf(
    const std::optional<emergency::EmergencyAlertList> &list, AlertInboxSource inbox);

// The chats' alert holder follows the account's alert inbox.
void installEmergencyAlertScreens(core::state::Container &container);

} // namespace app
