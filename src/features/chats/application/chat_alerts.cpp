/*
 * Lays alerts over the chat lines in one pass: a replaced line is what the sender's next alert is
 * compared with, so the newest alert wins whatever the list's order.
 */
#include "features/chats/application/chat_alerts.h"

namespace chats {

using core::state::Provider;
using core::state::Ref;

const Provider<ChatAlerts> chatAlertsProvider {
    "chatAlerts", [](Ref &) { return std::make_shared<ChatAlerts>(); }};

std::map<std::string, ChatPreview> withAlerts(
    std::map<std::string, ChatPreview> previews, const std::vector<ChatAlert> &alerts)
{
    for (const auto &alert : alerts) {
        const auto time = alert.time();
        auto &line = previews[alert.sender];
        // At equal times the existing line stays.
        if (line.time && !(*line.time < time))
            continue;
        ChatPreview shown;
        shown.text = "Тревога";
        shown.time = time;
        shown.draft = line.draft;
        shown.pinned = line.pinned;
        shown.muted = line.muted;
        line = std::move(shown);
    }
    return previews;
}

} // namespace chats
