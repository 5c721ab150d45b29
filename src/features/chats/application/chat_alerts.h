#pragma once

// The account's opened emergency alerts as the chats use them: the chat lines and the sender's
// timeline show them, the chat screen deletes them. App fills the holder from the alert inbox;
// the chats know nothing of how alerts arrive.

#include "core/state/container.h"
#include "features/chats/domain/chat_alert.h"
#include "features/chats/domain/chat_models.h"

#include <functional>
#include <map>
#include <qcoro/qcorotask.h>
#include <string>
#include <vector>

namespace chats {

struct ChatAlerts
{
    // In any order; empty while the inbox loads, after it failed, or when there is none.
    std::vector<ChatAlert> list;
    // Deletes the alert on every device of the account (the sender is not told); throws when it
    // fails. Empty while there is no inbox to delete in.
    std::function<QCoro::Task<void>(std::string alertId)> remove;
};
// Rebuilt (or notified) with every new list. Holds no alerts until App fills it.
extern const core::state::Provider<ChatAlerts> chatAlertsProvider;

// The chat lines with the alerts laid over them: a sender's line whose last entry is older than
// the alert shows "Тревога" at the alert's time (a sender without a chat gets a line), keeping
// its draft, pin and mute.
std::map<std::string, ChatPreview> withAlerts(
    std::map<std::string, ChatPreview> previews, const std::vector<ChatAlert> &alerts);

} // namespace chats
