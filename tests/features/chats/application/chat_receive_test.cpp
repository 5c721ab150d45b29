// The receive road against a server that sends well-formed but hostile pages: a gateway in
// memory hands out exactly the page a case builds, with real ciphertexts of a peer's store.
#include "features/chats/domain/chat_failure.h"
#include "one_peer_chat.h"
#include "scripted_history.h"

#include <limits>
#include <set>
#include <sqlite3.h>

using namespace chats;
using namespace chats::test;

namespace {

class PageGateway final : public OnePeerGateway
{
public:
    QCoro::Task<std::vector<ChatSummary>> chats() override
    {
        ChatSummary summary;
        summary.peerId = kPeer;
        summary.consentId = kConsent;
        summary.lastSequence = lastSequence;
        std::vector<ChatSummary> list {summary};
        co_return list;
    }
    QCoro::Task<WireMessage> send(OutgoingPost) override { throw std::runtime_error("no posts"); }
    QCoro::Task<WirePage> sync(
        std::string, std::int64_t after, std::optional<std::int64_t>) override
    {
        ++syncs;
        if (endless) {
            // Out on the network for a moment, as a real answer is.
            co_await QCoro::sleepFor(std::chrono::milliseconds(2));
            co_return endless(after);
        }
        WirePage page;
        if (repeat) {
            page = *repeat;
        } else if (next) {
            page = *next;
            next.reset();
        } else {
            page.nextCursor = after;
        }
        co_return page;
    }

    std::optional<WirePage> next;
    std::optional<WirePage> repeat; // answered to every pull
    std::function<WirePage(std::int64_t after)> endless; // answers every pull, a little later
    int syncs = 0;
    std::int64_t lastSequence = 1000; // of the chat, in the chat list
};

// Shared states in memory, or a server that refuses every write as a conflict.
class ConflictingSharing final : public ChatStateSharing
{
public:
    QCoro::Task<std::int64_t> put(std::string peer, Json state, std::int64_t expected) override
    {
        ++puts;
        if (conflict)
            throw SharedStateConflict();
        if (destroyed)
            throw HistoryError("История уничтожена на сервере.", {.destroyed = true});
        auto revision = co_await m_states.put(std::move(peer), std::move(state), expected);
        co_return revision;
    }
    QCoro::Task<std::optional<SharedChatState>> get(std::string peer) override
    {
        auto state = co_await m_states.get(std::move(peer));
        co_return state;
    }

    bool conflict = false;
    bool destroyed = false;
    int puts = 0;

private:
    MemoryChatStateSharing m_states;
};

class ChatReceiveTest : public OnePeerChatTest<PageGateway, ConflictingSharing>
{
protected:
    // A message of the peer (with plaintext fields over the defaults).
    WireMessage message(std::int64_t sequence, Json fields = Json::object())
    {
        return sealed("сообщение " + std::to_string(sequence), sequence, std::move(fields));
    }

    std::string receive(WirePage page)
    {
        m_server->next = std::move(page);
        const auto outcome = settle(m_service->receive(kPeer));
        return outcome.succeeded() ? std::string() : failureText(outcome.error);
    }

    std::int64_t cursor()
    {
        std::int64_t value = -1;
        settle(m_vault->update([&](VaultTransaction &tx) {
            value = tx.readLocal("state:" + kPeer)->at("cursor").get<std::int64_t>();
        }));
        return value;
    }
};

} // namespace

TEST_F(ChatReceiveTest, AnInboxPassWithNothingNewWritesNothing)
{
    ASSERT_EQ(receive(WirePage {{message(1), message(2)}, 2, false}), "");
    ASSERT_TRUE(settle(m_service->checkInbox(false)).succeeded());
    const auto path = m_dir.filePath("own.sqlite").toStdString();
    const auto before = rawRows(path);
    // The server still lists messages to come, so the pass pulls once more and gets none.
    const auto pass = settle(m_service->checkInbox(false));
    ASSERT_TRUE(pass.succeeded());
    EXPECT_EQ(pass.value->at(kPeer), 2);
    EXPECT_GE(m_server->syncs, 2);
    std::vector<std::string> written;
    for (const auto &[key, data] : rawRows(path)) {
        const auto old = before.find(key);
        if (old == before.end() || old->second != data)
            written.push_back(key);
    }
    EXPECT_EQ(written, std::vector<std::string> {});
}

TEST_F(ChatReceiveTest, BrokenStreamsAreRefusedWholeAndNothingOfThemIsStored)
{
    const auto page = [&](std::vector<WireMessage> messages, std::int64_t next, bool more = false) {
        return WirePage {std::move(messages), next, more};
    };
    auto third = message(1);
    third.sender = "44444444-4444-4444-8444-444444444444";
    auto typeOne = message(1);
    typeOne.type = 1;
    auto huge = message(1);
    huge.ciphertext = std::string(32769, 'A');
    auto purged = message(1);
    purged.purged = true;
    auto deletedWithData = message(1);
    deletedWithData.deleted = true;
    std::vector<WireMessage> tooMany;
    for (int i = 1; i <= 101; ++i)
        tooMany.push_back(message(i));
    const struct
    {
        const char *why;
        WirePage page;
        std::string text;
    } cases[] = {
        {"101 messages", page(tooMany, 101), "Неверный ответ синхронизации."},
        {"empty page claiming more", page({}, 0, true), "Неверный ответ синхронизации."},
        {"empty page moving the cursor", page({}, 3), "Неверный ответ синхронизации."},
        {"gap", page({message(2)}, 2), "Нарушена последовательность сообщений."},
        {"third account", page({third}, 1), "Нарушена последовательность сообщений."},
        {"type 1", page({typeOne}, 1), "Нарушена последовательность сообщений."},
        {"ciphertext of 32769 units", page({huge}, 1), "Нарушена последовательность сообщений."},
        {"cursor past the page", page({message(1)}, 2), "Неверный курсор синхронизации."},
        {"purged with data", page({purged}, 1), "Очищенное сообщение содержит данные."},
        {"deleted with data", page({deletedWithData}, 1), "Удалённое сообщение содержит данные."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(receive(c.page), c.text);
        EXPECT_EQ(cursor(), 0);
        EXPECT_TRUE(texts().empty());
    }
    // A well-formed page of exactly 100 goes through afterwards: nothing above advanced the
    // session or the cursor.
    std::vector<WireMessage> hundred;
    for (int i = 1; i <= 100; ++i)
        hundred.push_back(message(i));
    EXPECT_EQ(receive(page(hundred, 100)), "");
    EXPECT_EQ(cursor(), 100);
    EXPECT_EQ(texts().size(), 100u);
}

TEST_F(ChatReceiveTest, ContentThatFailsTheReceiverRulesIsRefusedAndLaterShownAsUnreadable)
{
    const auto tooLong = message(1, Json {{"text", std::string(8001, 'a')}});
    for (int pull = 1; pull <= ChatService::kUnreadableAfter; ++pull) {
        SCOPED_TRACE(pull);
        EXPECT_EQ(
            receive(WirePage {{tooLong}, 1, false}), "Содержимое сообщения не прошло проверку.");
        EXPECT_EQ(cursor(), 0);
    }
    const auto next = message(2, Json {{"text", std::string(8000, 'b')}});
    EXPECT_EQ(receive(WirePage {{tooLong, next}, 2, false}), "");
    EXPECT_EQ(
        texts(), (std::vector<std::string> {ChatService::kUnreadableText, std::string(8000, 'b')}));
}

TEST_F(ChatReceiveTest, DeletedMessagesLeaveAMarkerAndStayDeleted)
{
    const auto first = message(1);
    ASSERT_EQ(receive(WirePage {{first}, 1, false}), "");
    ASSERT_EQ(texts().size(), 1u);
    auto deleted = first;
    deleted.sequence = 2;
    deleted.ciphertext.clear();
    deleted.deleted = true;
    EXPECT_EQ(receive(WirePage {{deleted}, 2, false}), "");
    EXPECT_TRUE(texts().empty());
    std::optional<Json> marker;
    settle(m_vault->update(
        [&](VaultTransaction &tx) { marker = tx.readLocal("deleted:" + kPeer + ":" + first.id); }));
    EXPECT_TRUE(marker);
}

TEST_F(ChatReceiveTest, AServerThatSaysMoreFollowForEverEndsEachPullAndLeavesNoMarkers)
{
    // The peer's keys are pinned and shared first, and one message of the peer is held.
    const auto held = message(1);
    ASSERT_EQ(receive(WirePage {{held}, 1, false}), "");
    constexpr int kBound = ChatService::kPagesPerPass * ChatService::kMaxPasses;
    const auto markers = [&] {
        std::size_t count = 0;
        settle(m_vault->update(
            [&](VaultTransaction &tx) { count = tx.keys("deleted:" + kPeer + ":").size(); }));
        return count;
    };
    for (const bool deleted : {true, false}) {
        SCOPED_TRACE(deleted ? "deleted entries" : "purged entries");
        // Full pages of entries without content, for ids never seen, and more follow; the
        // message held here is among the deleted ones of the first page.
        bool first = true;
        m_server->endless = [&](std::int64_t after) {
            WirePage page {{}, after + 100, true};
            for (std::int64_t i = 1; i <= 100; ++i) {
                page.messages.push_back({core::Uuid::generate().toString(), kPeer, after + i, 2, "",
                    deleted, !deleted, std::nullopt});
            }
            if (deleted && std::exchange(first, false))
                page.messages.front().id = held.id;
            return page;
        };
        const auto syncs = m_server->syncs;
        const auto start = cursor();
        auto running = m_service->receive(kPeer);
        ASSERT_TRUE(spinUntil([&] { return m_server->syncs - syncs >= 3; }));
        // The chat's other work gets its turn while the pull goes on.
        ASSERT_TRUE(settle(m_service->view(kPeer), std::chrono::seconds(5)).succeeded());
        EXPECT_LT(m_server->syncs - syncs, kBound);
        EXPECT_TRUE(settle(std::move(running), std::chrono::seconds(30)).succeeded());
        EXPECT_EQ(m_server->syncs - syncs, kBound);
        EXPECT_EQ(cursor(), start + kBound * 100);
        // The inbox pass pulls as far, no further.
        m_server->lastSequence = std::numeric_limits<std::int64_t>::max();
        const auto before = m_server->syncs;
        EXPECT_TRUE(settle(m_service->checkInbox(false), std::chrono::seconds(30)).succeeded());
        EXPECT_EQ(m_server->syncs - before, kBound);
        // Only the message held here is marked deleted.
        EXPECT_EQ(markers(), 1u);
        EXPECT_TRUE(texts().empty());
    }
    m_server->endless = nullptr;
}

TEST_F(ChatReceiveTest, AReplayedMessageIsRefusedAndNeverOverwrittenAsUnreadable)
{
    const auto first = message(1);
    ASSERT_EQ(receive(WirePage {{first}, 1, false}), "");
    // The same ciphertext again under the next sequence: its keys are spent, so it would never
    // decrypt and once counted as unreadable would replace the real message.
    auto replay = first;
    replay.sequence = 2;
    for (int pull = 1; pull <= ChatService::kUnreadableAfter + 1; ++pull) {
        SCOPED_TRACE(pull);
        EXPECT_EQ(
            receive(WirePage {{replay}, 2, false}), "Обнаружена подмена повторного сообщения.");
        EXPECT_EQ(cursor(), 1);
        EXPECT_EQ(texts(), (std::vector<std::string> {"сообщение 1"}));
    }
}

TEST_F(ChatReceiveTest, AServerThatConflictsForEverStopsThePullWithAFailure)
{
    // The peer's keys are pinned and shared first.
    ASSERT_EQ(receive(WirePage {{}, 0, false}), "");
    // Every save of the state conflicts and the reload brings back the cursor before the page,
    // which the server answers again.
    m_sharing->conflict = true;
    m_server->repeat = WirePage {{message(1)}, 1, false};
    const auto puts = m_sharing->puts;
    const auto outcome = settle(m_service->receive(kPeer), std::chrono::seconds(5));
    ASSERT_TRUE(outcome.failedWith<ChatFailure>());
    EXPECT_EQ(
        failureText(outcome.error), "Состояние чата не удалось сохранить. Получение остановлено.");
    EXPECT_LE(m_sharing->puts - puts, 6);
    EXPECT_LE(m_server->syncs, 8);
    m_server->repeat.reset();
}

TEST_F(ChatReceiveTest, APeersMessagesShowInTheOrderThePeerWroteThem)
{
    // The peer writes a question, then its answer; the server numbers them the other way.
    auto question = message(1);
    auto answer = message(2);
    // A peer cannot choose its own place in the order.
    auto forged = message(3, Json {{"chain", Json {{"key", "x"}, {"counter", 0}}}});
    question.sequence = 2;
    answer.sequence = 1;
    ASSERT_EQ(receive(WirePage {{answer, question, forged}, 3, false}), "");
    EXPECT_EQ(texts(), (std::vector<std::string> {"сообщение 1", "сообщение 2", "сообщение 3"}));
    std::optional<Json> stored;
    settle(m_vault->update([&](VaultTransaction &tx) {
        stored = tx.readLocal("message:" + kPeer + ":" + kPeer + ":" + forged.id);
    }));
    ASSERT_TRUE(stored);
    EXPECT_NE(stored->at("chain").at("key"), "x");
    EXPECT_EQ(stored->at("chain").at("counter"), 2);
}

namespace {

// A trust store that records what it was handed and answers as told.
class RecordingTrust final : public ChatEmergencyTrust
{
public:
    QCoro::Task<bool> accept(Json frame, std::string peer) override
    {
        seen.push_back(frame["emergencyIdentity"][6].get<std::string>());
        EXPECT_EQ(peer, kPeer);
        EXPECT_FALSE(frame.contains("sequence"));
        if (failNext) {
            failNext = false;
            throw std::runtime_error("keychain busy");
        }
        const bool accepted = !refuse.count(seen.back());
        co_return accepted;
    }

    std::vector<std::string> seen;
    std::set<std::string> refuse;
    bool failNext = false;
};

class ChatDeclarationTest : public ChatReceiveTest
{
protected:
    void SetUp() override
    {
        ChatReceiveTest::SetUp();
        ChatEmergencyDeclarations declarations;
        // The frame's rules are the emergency area's; here a frame must name its sender.
        declarations.valid = [](const Json &frame, const std::string &peer) {
            return frame.contains("emergencyIdentity") && frame["emergencyIdentity"].is_array()
                && !frame["emergencyIdentity"].empty() && frame["emergencyIdentity"][0] == peer;
        };
        declarations.trust = [this]() -> QCoro::Task<std::shared_ptr<ChatEmergencyTrust>> {
            co_return open ? m_trust : nullptr;
        };
        declarations.changed = [this] { ++changes; };
        m_service->setEmergencyDeclarations(std::move(declarations));
    }

    // A declaration frame whose signature element is `tag`, naming `account`.
    WireMessage declaration(
        std::int64_t sequence, const std::string &tag, const std::string &account = kPeer)
    {
        return message(sequence,
            Json {{"kind", "emergency-identity"}, {"text", "Emergency identity declaration"},
                {"emergencyIdentity", Json::array({account, 1, "root", 1, "key", "doc", tag})}});
    }

    std::vector<std::string> waiting()
    {
        std::vector<std::string> keys;
        settle(m_vault->update(
            [&](VaultTransaction &tx) { keys = tx.keys("emergency-declaration:" + kPeer + ":"); }));
        return keys;
    }

    std::shared_ptr<RecordingTrust> m_trust = std::make_shared<RecordingTrust>();
    bool open = true;
    int changes = 0;
};

} // namespace

TEST_F(ChatDeclarationTest, DeclarationsReachTheTrustStoreInTheirOrderAndAreThenDropped)
{
    // Held back first: the trust store cannot open, so the records wait.
    open = false;
    const auto first = declaration(1, "a");
    ASSERT_EQ(receive(WirePage {{first, message(2), declaration(3, "b")}, 3, false}), "");
    ASSERT_EQ(waiting().size(), 2u);
    Json stored;
    settle(m_vault->update([&](VaultTransaction &tx) {
        stored = *tx.readLocal("emergency-declaration:" + kPeer + ":" + first.id);
    }));
    EXPECT_EQ(stored["sequence"], 1);
    EXPECT_EQ(stored["kind"], "emergency-identity");
    EXPECT_EQ(stored["emergencyIdentity"][6], "a");

    // A failure of the store leaves them all for the next drain.
    open = true;
    m_trust->failNext = true;
    settle(m_service->drainEmergencyDeclarations(kPeer));
    EXPECT_EQ(waiting().size(), 2u);
    EXPECT_EQ(changes, 0);

    // A refusal is handled for good, without a change.
    m_trust->refuse = {"a"};
    ASSERT_TRUE(settle(m_service->checkInbox(false)).succeeded());
    EXPECT_EQ(m_trust->seen, (std::vector<std::string> {"a", "a", "b"}));
    EXPECT_TRUE(waiting().empty());
    EXPECT_EQ(changes, 1);
}

TEST_F(ChatDeclarationTest, AFrameThatBreaksItsRulesStopsThePageAndStoresNothing)
{
    const struct
    {
        const char *why;
        WireMessage bad;
    } cases[] = {
        {"another account's frame", declaration(2, "x", kOwn)},
        {"a frame that is no list",
            message(2,
                Json {{"kind", "emergency-identity"}, {"text", "Emergency identity declaration"},
                    {"emergencyIdentity", "frame"}})},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        const auto before = cursor();
        EXPECT_EQ(
            receive(WirePage {{message(1), c.bad}, 2, false}), "Неверная аварийная декларация.");
        EXPECT_EQ(cursor(), before);
        EXPECT_TRUE(waiting().empty());
        EXPECT_TRUE(m_trust->seen.empty());
    }
}

namespace {

// The inbox pass with the account's history behind the chat.
class ChatInboxPassTest : public ChatReceiveTest
{
protected:
    ChatInboxPassTest() { m_history = m_scripted; }

    std::shared_ptr<ScriptedHistory> m_scripted = std::make_shared<ScriptedHistory>();
};

} // namespace

TEST_F(ChatInboxPassTest, AFailedPullOfTheOtherDevicesChangesOrADestroyedHistoryEndsThePass)
{
    const struct
    {
        const char *why;
        std::function<void(bool)> fault;
        std::string text;
    } cases[] = {
        {"the changes out of reach", [&](bool on) { m_scripted->offline = on; },
            "Нет связи с сервером."},
        {"the history destroyed under a chat's pull", [&](bool on) { m_sharing->destroyed = on; },
            "История уничтожена на сервере."},
    };
    std::int64_t sequence = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        m_server->next = WirePage {{message(sequence + 1)}, sequence + 1, false};
        c.fault(true);
        const auto pass = settle(m_service->checkInbox(false));
        c.fault(false);
        ASSERT_FALSE(pass.succeeded());
        EXPECT_EQ(failureText(pass.error), c.text);
        // The next pass goes on from what was stored.
        m_server->next.reset();
        ASSERT_TRUE(settle(m_service->checkInbox(false)).succeeded());
        sequence = cursor();
    }
}
