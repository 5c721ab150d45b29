// A server that hands a device back one of the chat's older shared states, with real Signal
// sessions through the stand-in server: the device keeps its own state and says so.
#include "chat_engine_fixture.h"
#include "features/chats/domain/chat_failure.h"

using namespace chats;
using namespace chats::test;

namespace {

const std::string kStale = "Сервер вернул устаревшее состояние чата. Переписка приостановлена.";

// The account's shared states, kept with every version the server ever stored; a case makes it
// refuse writes and serve a version of its choice.
class ReplayingSharing final : public ChatStateSharing
{
public:
    QCoro::Task<std::int64_t> put(std::string peer, Json state, std::int64_t expected) override
    {
        if (refuseWrites)
            throw SharedStateConflict();
        const auto revision = co_await m_states.put(peer, state, expected);
        written.push_back(SharedChatState {revision, state});
        co_return revision;
    }
    QCoro::Task<std::optional<SharedChatState>> get(std::string peer) override
    {
        std::optional<SharedChatState> out = served;
        if (!out && !hidden)
            out = co_await m_states.get(std::move(peer));
        co_return out;
    }

    bool refuseWrites = false;
    bool hidden = false;
    std::optional<SharedChatState> served;
    std::vector<SharedChatState> written;

private:
    MemoryChatStateSharing m_states;
};

class ChatStateRollbackTest : public TwoContactsTest
{
protected:
    std::shared_ptr<ChatStateSharing> sharingFor(const api::test::TestAccount &account) override
    {
        if (account.id == alice.id)
            return m_replaying;
        return sharingOf(account.id);
    }

    std::shared_ptr<ReplayingSharing> m_replaying = std::make_shared<ReplayingSharing>();
};

} // namespace

TEST_F(ChatStateRollbackTest, AnOlderSharedStateIsRefusedAndTheChatKeepsItsOwn)
{
    send(a, bob.id, "первое");
    ASSERT_TRUE(sentAll(a, bob.id));
    send(a, bob.id, "второе");
    ASSERT_TRUE(sentAll(a, bob.id));
    ASSERT_GE(m_replaying->written.size(), 2u);
    const auto first = m_replaying->written.front();
    const auto latest = m_replaying->written.back();
    // Every state names the revision it was written at inside what is sealed.
    for (const auto &state : m_replaying->written)
        EXPECT_EQ(state.state.at("revision"), state.revision);
    const auto own = record(a, "state:" + bob.id);
    ASSERT_TRUE(own && own->contains("remote"));

    // Writes conflict, so the timer change reloads the state and meets the server's choice.
    m_replaying->refuseWrites = true;
    const struct
    {
        const char *why;
        std::optional<SharedChatState> served; // none: the server shows no state
    } cases[] = {
        {"the first state as it was", first},
        {"the first state under a newer number",
            SharedChatState {latest.revision + 1, first.state}},
        {"no state at all", std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        m_replaying->served = c.served;
        m_replaying->hidden = !c.served;
        const auto changed = settle(a.service->setTimer(bob.id, 3600));
        ASSERT_TRUE(changed.failedWith<ChatFailure>());
        EXPECT_EQ(failureText(changed.error), kStale);
        const auto now = record(a, "state:" + bob.id);
        EXPECT_EQ(now->at("session"), own->at("session"));
        EXPECT_EQ(now->at("remote"), own->at("remote"));
        EXPECT_EQ(record(a, "state-revision:" + bob.id)->at("revision"), latest.revision);
    }
    // The server behaves again: the chat goes on from its own state, and Bob reads it.
    m_replaying->refuseWrites = false;
    m_replaying->hidden = false;
    m_replaying->served.reset();
    send(a, bob.id, "третье");
    ASSERT_TRUE(sentAll(a, bob.id));
    inbox(b);
    EXPECT_EQ(texts(b, alice.id, alice.id).back(), "третье");
}
