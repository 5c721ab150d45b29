// The chat engine's shared states kept in the encrypted history on the stand-in server: each
// device unlocks its account's history key, and the devices of one account meet there.
#include "application/chat_engine_fixture.h"
#include "chat_history_link.h"
#include "features/chats/domain/chat_failure.h"
#include "features/history/application/chat_states.h"
#include "features/history/application/history_providers.h"
#include "features/history/crypto/history_crypto.h"
#include "features/history/crypto/history_key.h"
#include "features/history/data/history_api.h"
#include "features/history/data/history_keys.h"

namespace app::test {
namespace {

QCoro::Task<std::shared_ptr<history::ChatStates>> ready(std::shared_ptr<history::ChatStates> s)
{
    co_return s;
}

class ChatStatesInTheHistory : public chats::test::ChatEngineTest
{
protected:
    std::shared_ptr<chats::ChatStateSharing> sharingFor(
        const api::test::TestAccount &account) override
    {
        const auto key = historyKeyOf(account);
        if (!key)
            return nullptr;
        auto states = std::make_shared<history::ChatStates>(key, gatewayOf(account.secret));
        m_states[account.id].push_back(states);
        return std::make_shared<HistoryChatStateSharing>([states] { return ready(states); });
    }

    std::shared_ptr<history::HistoryApi> gatewayOf(const std::string &secret)
    {
        return std::make_shared<history::HistoryApi>(client(), secret);
    }

    // The account's first device starts the history; a later one receives the key as linking
    // hands it over.
    std::shared_ptr<history::HistoryKey> historyKeyOf(const api::test::TestAccount &account)
    {
        history::HistoryKeys::Options options;
        options.newHistoryCheck = history::soleDeviceCheck(client(), account.secret);
        history::HistoryKeys keys(account.id, std::make_shared<core::MemoryKeyValueStore>(),
            gatewayOf(account.secret), history::HistoryCrypto::instance(), options);
        const auto first = m_keys.find(account.id);
        if (first != m_keys.end()) {
            const auto imported = settle(
                keys.importKey(first->second->exportForLink(), first->second->generation()));
            EXPECT_TRUE(imported.succeeded());
        }
        auto unlocked = settle(keys.unlock());
        if (!unlocked.succeeded()) {
            ADD_FAILURE() << "the history key did not unlock";
            return nullptr;
        }
        m_keys.emplace(account.id, *unlocked.value);
        return *unlocked.value;
    }

    std::map<std::string, std::shared_ptr<history::HistoryKey>> m_keys;
    std::map<std::string, std::vector<std::shared_ptr<history::ChatStates>>> m_states;
};

TEST_F(ChatStatesInTheHistory, TwoDevicesOfOneAccountTakeTurnsThroughTheHistory)
{
    twoDevicesTakeTurns();
    ASSERT_FALSE(HasFatalFailure());

    ASSERT_EQ(m_states.size(), 2u);
    std::string alice, bob;
    for (const auto &[account, devices] : m_states)
        (devices.size() == 2 ? alice : bob) = account;
    ASSERT_FALSE(alice.empty() || bob.empty());

    // Both of Alice's devices read the same state of the chat with Bob from the server.
    const auto &devices = m_states.at(alice);
    const auto first = settle(devices[0]->get(bob));
    const auto second = settle(devices[1]->get(bob));
    ASSERT_TRUE(first.succeeded() && second.succeeded());
    ASSERT_TRUE(*first.value && *second.value);
    EXPECT_EQ(**first.value, **second.value);
    EXPECT_GE((*first.value)->revision, 2);
    EXPECT_TRUE((*first.value)->content.contains("signal"));

    // A write at a revision another device has passed is the engine's conflict, not the
    // history's failure.
    HistoryChatStateSharing sharing([states = devices[0]] { return ready(states); });
    const auto stale = settle(sharing.put(bob, (*first.value)->content, 0));
    EXPECT_TRUE(stale.failedWith<chats::SharedStateConflict>());
    const auto read = settle(sharing.get(bob));
    ASSERT_TRUE(read.succeeded() && *read.value);
    EXPECT_EQ((*read.value)->revision, (*first.value)->revision);
}

} // namespace
} // namespace app::test
