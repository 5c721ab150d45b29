// The chat engine's shared states kept in the encrypted history on the stand-in server: each
// device unlocks its account's history key, and the devices of one account meet there.
#include "application/chat_engine_fixture.h"
#include "chat_history_link.h"
#include "features/chats/application/chat_inbox.h"
#include "features/chats/domain/chat_failure.h"
#include "features/history/application/chat_states.h"
#include "features/history/application/history_providers.h"
#include "features/history/application/history_records.h"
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
        // A restarted device keeps the key it unlocked before.
        auto &key = m_deviceKeys[account.secret];
        if (!key)
            key = historyKeyOf(account);
        if (!key)
            return nullptr;
        auto states = std::make_shared<history::ChatStates>(key, gatewayOf(account.secret));
        m_states[account.id].push_back(states);
        return std::make_shared<HistoryChatStateSharing>([states] { return ready(states); });
    }

    std::shared_ptr<chats::ChatHistory> historyFor(const api::test::TestAccount &account) override
    {
        const auto key = m_deviceKeys[account.secret];
        if (!key)
            return nullptr;
        auto gateway = gatewayOf(account.secret);
        HistoryChatRecords::Parts parts {std::make_shared<history::HistoryRecords>(key, gateway),
            std::make_shared<history::ChatStates>(key, gateway), gateway};
        return std::make_shared<HistoryChatRecords>(
            [parts]() -> QCoro::Task<HistoryChatRecords::Parts> { co_return parts; });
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

    // Alice with two devices and Bob, friends.
    struct Parties
    {
        api::test::TestAccount alice, aliceSecond, bob;
    };
    Parties parties()
    {
        api::test::TestAccount alice {api::test::newUuid(), "alice", api::test::randomBase64(32)};
        auto aliceSecond = alice;
        aliceSecond.secret = api::test::randomBase64(32);
        server().addAccount(QString::fromStdString(alice.id), QString::fromStdString(alice.secret),
            {{"devices",
                QJsonArray {
                    QJsonObject {{"deviceSecret", QString::fromStdString(aliceSecond.secret)}}}}});
        const auto bob = signUp("bob");
        befriend(alice, bob);
        return {alice, aliceSecond, bob};
    }

    static chats::ChatView view(chats::test::Device &d, const std::string &peer)
    {
        auto outcome = settle(d.service->view(peer));
        EXPECT_TRUE(outcome.succeeded())
            << (outcome.error ? chats::test::failureText(outcome.error) : "");
        return outcome.succeeded() ? *outcome.value : chats::ChatView {};
    }

    static std::optional<chats::LocalMessage> find(
        const chats::ChatView &view, const std::string &id)
    {
        for (const auto &m : view.messages) {
            if (m.id() == id)
                return m;
        }
        return std::nullopt;
    }

    static std::vector<std::string> visibleTexts(const chats::ChatView &view)
    {
        std::vector<std::string> out;
        for (const auto &m : view.messages) {
            if (m.visible())
                out.push_back(m.text());
        }
        return out;
    }

    static void ok(QCoro::Task<void> task)
    {
        auto outcome = settle(std::move(task));
        EXPECT_TRUE(outcome.succeeded())
            << (outcome.error ? chats::test::failureText(outcome.error) : "");
    }

    std::map<std::string, std::shared_ptr<history::HistoryKey>> m_keys;
    std::map<std::string, std::shared_ptr<history::HistoryKey>> m_deviceKeys;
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

TEST_F(ChatStatesInTheHistory, TwoDevicesOfOneAccountShowTheSameChatThroughTheHistory)
{
    const auto [alice, aliceSecond, bob] = parties();
    auto first = device(alice, "first");
    auto second = device(aliceSecond, "second");
    auto b = device(bob);
    ok(b.service->publishAcceptedKeys());

    const auto one = send(first, bob.id, "раз");
    const auto two = send(first, bob.id, "два");
    ASSERT_TRUE(sentAll(first, bob.id));
    inbox(b);
    const auto reply = send(b, alice.id, "ответ");
    ASSERT_TRUE(sentAll(b, alice.id));
    inbox(first);

    // The second device never decrypted a message of this chat.
    EXPECT_EQ(
        visibleTexts(view(second, bob.id)), (std::vector<std::string> {"раз", "два", "ответ"}));

    // Controls both ways: an own edit and a reaction from each side.
    ok(first.service->edit(bob.id, one, "раз, исправлено"));
    ok(b.service->react(alice.id, two, "\U0001F44D"));
    ok(b.service->edit(alice.id, reply, "ответ, исправлено"));
    ok(first.service->react(bob.id, reply, "\U0001F525"));
    ASSERT_TRUE(sentAll(first, bob.id));
    ASSERT_TRUE(sentAll(b, alice.id));
    inbox(first);
    inbox(b);

    for (auto *d : {&first, &second}) {
        const auto seen = view(*d, bob.id);
        ASSERT_TRUE(find(seen, one) && find(seen, two) && find(seen, reply));
        EXPECT_EQ(find(seen, one)->text(), "раз, исправлено");
        EXPECT_TRUE(find(seen, one)->edited());
        EXPECT_EQ(find(seen, two)->reactions(),
            (std::map<std::string, std::string> {{bob.id, "\U0001F44D"}}));
        EXPECT_EQ(find(seen, reply)->text(), "ответ, исправлено");
        EXPECT_EQ(find(seen, reply)->reactions(),
            (std::map<std::string, std::string> {{alice.id, "\U0001F525"}}));
        // Control messages are applied, never shown.
        EXPECT_EQ(visibleTexts(seen),
            (std::vector<std::string> {"раз, исправлено", "два", "ответ, исправлено"}));
    }
    const auto atBob = view(b, alice.id);
    ASSERT_TRUE(find(atBob, one) && find(atBob, reply));
    EXPECT_EQ(find(atBob, one)->text(), "раз, исправлено");
    EXPECT_EQ(find(atBob, reply)->reactions(),
        (std::map<std::string, std::string> {{alice.id, "\U0001F525"}}));

    // Hidden on one device of the account is hidden on the other; the peer keeps it.
    ok(first.service->deleteForMe(bob.id, reply));
    EXPECT_TRUE(find(view(second, bob.id), reply)->hidden());
    EXPECT_FALSE(find(view(b, alice.id), reply)->hidden());
    EXPECT_TRUE(*settle(second.service->isMessageRemoved(bob.id, reply)).value);
    // And the other way: Bob hides one of Alice's messages for himself.
    ok(b.service->deleteForMe(alice.id, one));
    EXPECT_TRUE(find(view(b, alice.id), one)->hidden());
    EXPECT_FALSE(find(view(first, bob.id), one)->hidden());

    // The second device is away while the first goes on; it catches up when it is back.
    stop(second);
    const auto late = send(first, bob.id, "пока вас не было");
    ASSERT_TRUE(sentAll(first, bob.id));
    ok(first.service->setTimer(bob.id, 300));
    ok(first.service->edit(bob.id, two, "два, исправлено"));
    ASSERT_TRUE(sentAll(first, bob.id));
    start(second, aliceSecond);
    const auto back = view(second, bob.id);
    EXPECT_EQ(back.ttl, 300);
    ASSERT_TRUE(find(back, late));
    EXPECT_EQ(find(back, two)->text(), "два, исправлено");
    EXPECT_EQ(find(back, two)->reactions().size(), 1u);
    EXPECT_TRUE(find(back, reply)->hidden());
    inbox(b);
    EXPECT_EQ(view(b, alice.id).ttl, 300);
}

// Publishing its keys is a device's first step in a chat: it loads the chat's window before, so
// that the state it shares goes over the history the account already has, and the chat can be
// shown from what the device holds.
TEST_F(ChatStatesInTheHistory, ANewDevicePublishingItsKeysHoldsTheChatsWindow)
{
    const auto [alice, aliceSecond, bob] = parties();
    auto first = device(alice, "first");
    auto b = device(bob);
    ok(b.service->publishAcceptedKeys());
    send(first, bob.id, "до второго устройства");
    ASSERT_TRUE(sentAll(first, bob.id));

    auto second = device(aliceSecond, "second");
    ok(second.service->publishAcceptedKeys());
    const auto held = settle(second.service->cachedView(bob.id));
    ASSERT_TRUE(held.succeeded());
    ASSERT_TRUE(*held.value) << "the window was loaded";
    EXPECT_EQ(visibleTexts(**held.value), (std::vector<std::string> {"до второго устройства"}));
}

TEST_F(ChatStatesInTheHistory, DeletedForEveryoneInBothDirectionsOnEveryDevice)
{
    const auto [alice, aliceSecond, bob] = parties();
    auto first = device(alice, "first");
    auto second = device(aliceSecond, "second");
    auto b = device(bob);
    ok(b.service->publishAcceptedKeys());

    const auto mine = send(first, bob.id, "удалю у всех");
    const auto kept = send(first, bob.id, "останется");
    ASSERT_TRUE(sentAll(first, bob.id));
    ok(first.service->edit(bob.id, mine, "удалю у всех!"));
    ok(first.service->react(bob.id, mine, "\U0001F44D"));
    ok(first.service->react(bob.id, kept, "\U0001F44D"));
    ASSERT_TRUE(find(view(second, bob.id), mine));

    std::set<std::string> erased;
    first.service->onDeletions(
        [&](const std::string &, const std::set<std::string> &ids) { erased = ids; });
    ok(first.service->deleteForEveryone(bob.id, mine));
    // The message and its own edit and reaction go together; the other reaction stays.
    EXPECT_EQ(erased.size(), 3u);
    EXPECT_TRUE(erased.count(mine));
    EXPECT_FALSE(find(view(first, bob.id), mine));
    // The account's other device learns it from the history's deletions.
    EXPECT_FALSE(find(view(second, bob.id), mine));
    EXPECT_TRUE(*settle(second.service->isMessageRemoved(bob.id, mine)).value);

    // The peer pulls after the deletion: the message and its controls never show.
    inbox(b);
    auto atBob = view(b, alice.id);
    EXPECT_FALSE(find(atBob, mine));
    ASSERT_TRUE(find(atBob, kept));
    EXPECT_EQ(find(atBob, kept)->reactions(),
        (std::map<std::string, std::string> {{alice.id, "\U0001F44D"}}));
    EXPECT_EQ(visibleTexts(atBob), (std::vector<std::string> {"останется"}));

    // The other way round.
    const auto theirs = send(b, alice.id, "и я удалю");
    ASSERT_TRUE(sentAll(b, alice.id));
    ok(b.service->deleteForEveryone(alice.id, theirs));
    EXPECT_FALSE(find(view(b, alice.id), theirs));
    inbox(first);
    for (auto *d : {&first, &second}) {
        const auto seen = view(*d, bob.id);
        EXPECT_FALSE(find(seen, theirs));
        EXPECT_EQ(visibleTexts(seen), (std::vector<std::string> {"останется"}));
    }

    // Only the author deletes for both sides.
    const auto refused = settle(b.service->deleteForEveryone(alice.id, kept));
    EXPECT_TRUE(refused.failedWith<chats::ChatFailure>());
    EXPECT_TRUE(find(view(b, alice.id), kept));
}

TEST_F(ChatStatesInTheHistory, DisappearingMessagesExpireOnEveryDeviceAndNeverComeBack)
{
    const auto [alice, aliceSecond, bob] = parties();
    auto first = device(alice, "first");
    auto second = device(aliceSecond, "second");
    auto b = device(bob);
    ok(b.service->publishAcceptedKeys());

    ok(first.service->setTimer(bob.id, 300));
    const auto secret = send(first, bob.id, "исчезнет");
    ASSERT_TRUE(sentAll(first, bob.id));
    inbox(b);
    const auto atBob = find(view(b, alice.id), secret);
    ASSERT_TRUE(atBob);
    EXPECT_EQ(atBob->map().value("ttl", 0), 300);
    // Unread, so nothing runs yet.
    EXPECT_FALSE(atBob->map().contains("expiresAt"));
    ASSERT_TRUE(find(view(second, bob.id), secret));

    const auto readAt = *m_now;
    ok(b.service->markRead(alice.id, *atBob->sequence(), true));
    const auto started = find(view(b, alice.id), secret);
    ASSERT_TRUE(started);
    EXPECT_EQ(started->map().value("expiresAt", ""),
        core::UtcTime::fromMicroseconds(readAt.microsecondsSinceEpoch() + 300'000'000).toIso8601());
    // The sender's copy starts when the server reports the read.
    inbox(first);
    const auto own = find(view(first, bob.id), secret);
    ASSERT_TRUE(own);
    EXPECT_TRUE(own->map().contains("expiresAt"));
    const auto ownEnd = core::UtcTime::parse(own->map()["expiresAt"].get<std::string>());

    // A device that keeps an old copy from before the expiry started.
    std::optional<chats::Json> stale;
    // clang before 16 cannot capture structured bindings: the key is named first.
    const auto secretKey = "message:" + bob.id + ":" + alice.id + ":" + secret;
    settle(second.vault->update([&](chats::VaultTransaction &tx) { stale = tx.read(secretKey); }));
    ASSERT_TRUE(stale);
    stale->erase("expiresAt");
    stop(second);

    advance(std::chrono::seconds(299));
    EXPECT_TRUE(find(view(b, alice.id), secret));
    *m_now = core::UtcTime::fromMicroseconds(std::max(ownEnd,
        started ? core::UtcTime::parse(started->map()["expiresAt"].get<std::string>()) : ownEnd)
                                                 .microsecondsSinceEpoch());
    EXPECT_FALSE(find(view(b, alice.id), secret));
    EXPECT_FALSE(find(view(first, bob.id), secret));
    EXPECT_TRUE(*settle(first.service->isMessageRemoved(bob.id, secret)).value);

    // The stale copy comes back to life on the second device's disk, but not on screen.
    chats::test::Device revived;
    revived.accountId = second.accountId;
    revived.path = second.path;
    revived.keychain = second.keychain;
    start(revived, aliceSecond);
    settle(
        revived.vault->update([&](chats::VaultTransaction &tx) { tx.write(secretKey, *stale); }));
    EXPECT_FALSE(find(view(revived, bob.id), secret));
    EXPECT_TRUE(*settle(revived.service->isMessageRemoved(bob.id, secret)).value);
    const auto stored = record(revived, "message:" + bob.id + ":" + alice.id + ":" + secret);
    EXPECT_FALSE(stored);

    // Nor on the server.
    history::HistoryRecords records(m_deviceKeys[alice.secret], gatewayOf(alice.secret));
    const auto server = settle(records.get(bob.id, secret));
    ASSERT_TRUE(server.succeeded());
    EXPECT_FALSE(*server.value);
    stop(revived);
}

} // namespace
TEST_F(ChatStatesInTheHistory, AnInboxCheckUploadsWhatOnlyThisDeviceHolds)
{
    const auto [alice, aliceSecond, bob] = parties();
    auto first = device(alice, "first");
    auto second = device(aliceSecond, "second");
    auto b = device(bob);
    ok(b.service->publishAcceptedKeys());
    const auto sent = send(first, bob.id, "раз");
    ASSERT_TRUE(sentAll(first, bob.id));

    // A record of a chat no pass touches, held only by the first device (as after an upload
    // that was cut off).
    const auto carol = api::test::newUuid();
    const auto only = api::test::newUuid();
    const auto sentKey = "message:" + bob.id + ":" + alice.id + ":" + sent;
    const auto onlyKey = "message:" + carol + ":" + alice.id + ":" + only;
    settle(first.vault->update([&](chats::VaultTransaction &tx) {
        auto copy = *tx.read(sentKey);
        copy["id"] = only;
        copy["recipient"] = carol;
        copy["text"] = "только здесь";
        tx.write(onlyKey, copy);
    }));
    chats::InboxHooks hooks;
    hooks.service = [&first]() -> QCoro::Task<std::shared_ptr<chats::ChatService>> {
        auto service = first.service;
        co_return service;
    };
    chats::ChatInbox inbox(hooks);
    ok(inbox.check());
    EXPECT_TRUE(spinUntil(
        [&] {
            return visibleTexts(view(second, carol)) == std::vector<std::string> {"только здесь"};
        },
        std::chrono::seconds(20)));
}

} // namespace app::test
