// The inbox's unread count of a chat whose older messages are not loaded here.
#include "features/chats/domain/inbox_count.h"

#include <gtest/gtest.h>

using namespace chats;

namespace {

const std::string kOwn = "5b0e7a52-3c1f-4d2a-9b7e-0c4d1e2f3a4b";
const std::string kPeer = "8a1d2c3b-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

LocalMessage message(std::int64_t sequence, const std::string &sender, Json extra = {})
{
    Json m {{"id", "m" + std::to_string(sequence)}, {"sender", sender}, {"text", "t"},
        {"time", "2026-01-01T00:00:00.000Z"}, {"pending", false}, {"sequence", sequence}};
    if (extra.is_object())
        m.update(extra);
    return LocalMessage(m);
}

// A window from 50 up: five visible peer messages between own ones and a reaction.
std::vector<LocalMessage> window()
{
    std::vector<LocalMessage> loaded;
    for (std::int64_t s = 50; s <= 60; ++s) {
        if (s == 50 || s == 52 || s == 55 || s == 58 || s == 60)
            loaded.push_back(message(s, kPeer));
        else
            loaded.push_back(message(s, kOwn));
    }
    return loaded;
}

} // namespace

TEST(InboxCount, UnreadMessagesBelowTheLoadedWindowComeFromTheServersCount)
{
    const ServerReadState server {60, 60, 10, 30};
    const struct
    {
        const char *why;
        std::optional<std::int64_t> oldest;
        std::int64_t boundary;
        std::int64_t unread;
        std::int64_t highest;
    } cases[] = {
        // 30 unread on the server, 5 of them loaded: the other 25 lie below the window.
        {"the window starts at 50", 50, 10, 30, 60},
        {"the whole chat is loaded", std::nullopt, 10, 5, 60},
        // Read here up to 49: nothing below the window can be unread any more.
        {"read here up to the window", 50, 49, 5, 60},
        // Never more below the window than there are places for: 50 - 1 - 40 = 9.
        {"read here up to 40", 50, 40, 14, 60},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        const auto count = countInbox(window(), kPeer, server, c.boundary, c.oldest);
        EXPECT_EQ(count.unread, c.unread);
        EXPECT_EQ(count.highest, c.highest);
    }
}

TEST(InboxCount, OnlyVisiblePeerMessagesCountAndAReadAheadIsSeen)
{
    std::vector<LocalMessage> loaded {message(11, kPeer), message(12, kPeer, {{"hidden", true}}),
        message(13, kPeer, {{"kind", "react"}}), message(14, kOwn)};
    const ServerReadState server {14, 13, 10, 3};
    auto count = countInbox(loaded, kPeer, server, 10, std::nullopt);
    EXPECT_EQ(count.unread, 1);
    EXPECT_EQ(count.highest, 11);
    EXPECT_FALSE(count.readAhead);
    count = countInbox(loaded, kPeer, server, 12, std::nullopt);
    EXPECT_EQ(count.unread, 0);
    EXPECT_TRUE(count.readAhead);
}
