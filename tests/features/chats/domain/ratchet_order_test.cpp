#include "features/chats/domain/chat_models.h"
#include "features/chats/domain/ratchet_order.h"

#include <gtest/gtest.h>

using namespace chats;

namespace {

LocalMessage placed(const std::string &id, const std::string &sender, const std::string &chain,
    std::uint64_t counter, std::optional<std::int64_t> step)
{
    Json place {{"key", chain}, {"counter", counter}};
    if (step)
        place["step"] = *step;
    return LocalMessage(
        Json {{"id", id}, {"sender", sender}, {"pending", false}, {"chain", std::move(place)}});
}

std::vector<std::string> ids(const std::vector<LocalMessage> &messages)
{
    std::vector<std::string> out;
    for (const auto &message : messages)
        out.push_back(message.id());
    return out;
}

} // namespace

// Each sender's messages take the places they hold, by chain counter and then by the step a
// chain began at; what has no place stays where it is.
TEST(RatchetOrder, PutsEachSendersMessagesInTheOrderTheyWereWrittenInTheirOwnPlaces)
{
    std::vector<LocalMessage> messages {
        placed("a-k1-1", "a", "k1", 1, 1),
        placed("b-kb-0", "b", "kb", 0, 1),
        placed("a-k2-0", "a", "k2", 0, 3),
        placed("a-k1-0", "a", "k1", 0, 1),
        // Kept before steps were: ordered within the chain alone.
        placed("a-old-1", "a", "old", 1, std::nullopt),
        placed("a-k1-2", "a", "k1", 2, 1),
        placed("a-old-0", "a", "old", 0, std::nullopt),
        LocalMessage(Json {{"id", "queued"}, {"sender", "b"}, {"pending", true}}),
        placed("b-kb-1", "b", "kb", 1, 1),
    };
    inRatchetOrder(messages);
    EXPECT_EQ(ids(messages),
        (std::vector<std::string> {"a-k1-0", "b-kb-0", "a-k1-1", "a-k1-2", "a-old-0", "a-k2-0",
            "a-old-1", "queued", "b-kb-1"}));
}
