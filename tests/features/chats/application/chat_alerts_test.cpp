// The chat lines with alerts laid over them: an alert newer than a sender's last entry takes the
// line, keeping what the user set on it; an older one leaves it.
#include "features/chats/application/chat_alerts.h"

#include <gtest/gtest.h>

using namespace chats;

namespace {

// Offsets from one fixed second keep the table readable: at(150) is 50 seconds after at(100). The
// sum is 64-bit, so the scaling to microseconds doesn't overflow.
core::UtcTime at(std::int64_t seconds)
{
    return core::UtcTime::fromMicroseconds((1773144000 + seconds) * 1000000);
}

ChatAlert alertFrom(const std::string &sender, std::int64_t accepted, std::int64_t received)
{
    // The id includes the accepted time, so two alerts from one sender, such as "a-bob200" and
    // "a-bob300", stay distinct.
    return {"a-" + sender + std::to_string(accepted), sender, at(accepted), at(received), "помоги"};
}

// Fills in more than an alert may keep: own, pending, status and photo are set here but left at
// their defaults in alertLine, so they must go when an alert takes the line. No time means a chat
// without entries.
ChatPreview line(std::optional<std::int64_t> time)
{
    ChatPreview p;
    p.text = "последнее";
    p.time = time ? std::optional(at(*time)) : std::nullopt;
    p.own = true;
    p.pending = true;
    p.status = MessageStatus::Pending;
    p.draft = "черновик";
    p.pinned = true;
    p.muted = true;
    p.photo = true;
    return p;
}

ChatPreview alertLine(std::int64_t time, bool kept)
{
    ChatPreview p;
    // The line shows this fixed word, not the alert's own text.
    p.text = "Тревога";
    p.time = at(time);
    if (kept) {
        p.draft = "черновик";
        p.pinned = true;
        p.muted = true;
    }
    return p;
}

} // namespace

TEST(ChatAlerts, AnAlertTakesTheLineOnlyWhenNewerThanItsLastEntry)
{
    // An alert counts from the earlier of its two times: accepted at 300 but received at 140 gives
    // 140, which still beats 100. A tie leaves the line alone. With two alerts, 300 wins in either
    // order.
    const struct
    {
        const char *why;
        std::optional<ChatPreview> before;
        std::vector<ChatAlert> alerts;
        ChatPreview after;
    } cases[] = {
        {"older than the last message", line(100), {alertFrom("bob", 50, 60)}, line(100)},
        {"at the last message's time", line(100), {alertFrom("bob", 100, 120)}, line(100)},
        {"newer: the line shows it and keeps draft, pin and mute", line(100),
            {alertFrom("bob", 150, 160)}, alertLine(150, true)},
        {"its time is the earlier receipt", line(100), {alertFrom("bob", 300, 140)},
            alertLine(140, true)},
        {"a chat without entries", line(std::nullopt), {alertFrom("bob", 10, 10)},
            alertLine(10, true)},
        {"a sender without a chat gets a line", std::nullopt, {alertFrom("bob", 10, 10)},
            alertLine(10, false)},
        {"in list order: a later alert then an earlier one", line(100),
            {alertFrom("bob", 300, 300), alertFrom("bob", 200, 200)}, alertLine(300, true)},
        {"in list order: an earlier alert then a later one", line(100),
            {alertFrom("bob", 200, 200), alertFrom("bob", 300, 300)}, alertLine(300, true)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        // Carol's line is always present, so two entries are expected even when Bob starts without
        // one and the alert has to create his.
        std::map<std::string, ChatPreview> previews {{"carol", line(5)}};
        if (c.before)
            previews["bob"] = *c.before;
        const auto shown = withAlerts(previews, c.alerts);
        ASSERT_EQ(shown.size(), 2u);
        EXPECT_EQ(shown.at("bob"), c.after);
        EXPECT_EQ(shown.at("carol"), line(5)) << "another sender's line stays";
    }
}
