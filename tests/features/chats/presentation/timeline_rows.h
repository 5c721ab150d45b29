// The timeline's rows written out whole: what each row is and the message value it draws, so
// that a row left stale or out of place shows in a comparison with a full layout.
#pragma once

#include "features/chats/presentation/chat_screen_rules.h"
#include "features/chats/presentation/chat_timeline_model.h"

#include <string>
#include <vector>

namespace chats::test {

inline std::vector<std::string> rowsOf(const ChatTimelineModel &model)
{
    std::vector<std::string> rows;
    for (int r = 0; r < model.size(); ++r) {
        const auto &item = model.item(r);
        if (const auto *day = std::get_if<DayDivider>(&item))
            rows.push_back("day " + day->date.toString(Qt::ISODate).toStdString());
        else if (std::holds_alternative<UnreadDivider>(item))
            rows.push_back("unread");
        else if (const auto *notice = std::get_if<TimelineNotice>(&item))
            rows.push_back("notice " + notice->message.map().dump());
        else if (const auto *alert = std::get_if<EmergencyEntry>(&item))
            rows.push_back("alert " + alert->alert.id + " " + alert->alert.instruction);
        else if (const auto *entry = std::get_if<MessageEntry>(&item))
            rows.push_back(std::string(entry->firstInGroup ? "[" : "")
                + (entry->outgoing ? ">" : "") + entry->message.map().dump()
                + (entry->lastInGroup ? "]" : ""));
    }
    return rows;
}

// The rows of the view laid out from nothing, as the screen's fallback does.
inline std::vector<std::string> fullLayout(const ChatView &view, const std::string &peerId,
    std::optional<std::int64_t> unreadAfter = std::nullopt,
    const std::vector<TimelineAlert> &alerts = {})
{
    std::vector<LocalMessage> shown;
    for (const auto &m : view.messages) {
        if (screen::isShown(m))
            shown.push_back(m);
    }
    ChatTimelineModel whole;
    whole.setTimeline(buildTimeline(shown, alerts, peerId, unreadAfter), {});
    return rowsOf(whole);
}

} // namespace chats::test
