// Unread chats, the order a peer wrote in and what a received message costs, through the chat
// engine against a scripted server: a gateway in memory hands out the pages a test builds from a
// real peer store's ciphertexts and takes the engine's posts, which the peer's store reads; where
// a case sets it, a history hands back through its feeds what the engine uploads and shares.
#include "features/chats/data/chat_history.h"
#include "features/chats/data/shared_state_guard.h"
#include "features/chats/domain/chat_failure.h"
#include "one_peer_chat.h"

#include <functional>

using namespace chats;
using namespace chats::test;

namespace {

class ScriptedServer final : public OnePeerGateway
{
public:
    QCoro::Task<std::vector<ChatSummary>> chats() override
    {
        ChatSummary summary;
        summary.peerId = kPeer;
        summary.consentId = kConsent;
        summary.lastSequence = last();
        summary.lastIncomingSequence = last();
        summary.readSequence = readMark;
        summary.unreadCount = last() - readMark;
        co_return std::vector<ChatSummary> {summary};
    }
    QCoro::Task<WireMessage> send(OutgoingPost post) override
    {
        WireMessage stored {post.messageId, kOwn, last() + 1, post.type, post.ciphertext, false,
            false, std::nullopt};
        held.push_back(stored);
        posted.push_back(stored);
        co_return stored;
    }
    QCoro::Task<WirePage> sync(
        std::string, std::int64_t after, std::optional<std::int64_t>) override
    {
        WirePage page;
        for (const auto &m : held) {
            if (m.sequence > after && page.messages.size() < 100)
                page.messages.push_back(m);
        }
        page.nextCursor = page.messages.empty() ? after : page.messages.back().sequence;
        page.hasMore = page.nextCursor < last();
        co_return page;
    }

    std::int64_t last() const
    {
        return std::max(base, held.empty() ? std::int64_t {0} : held.back().sequence);
    }

    // What the server hands out, in its own numbering; messages up to `base` were had before.
    std::vector<WireMessage> held;
    std::vector<WireMessage> posted;
    std::int64_t base = 0;
    std::int64_t readMark = 0;
};

// The chats' shared states as the server keeps them: the latest write of each chat, the
// device's own among them, stands in the account's feed of state changes.
class ServerStates final : public ChatStateSharing
{
public:
    QCoro::Task<std::int64_t> put(std::string peer, Json state, std::int64_t expected) override
    {
        const auto held = states.find(peer);
        if ((held == states.end() ? 0 : held->second.revision) != expected)
            throw SharedStateConflict();
        states[peer] = SharedChatState {expected + 1, std::move(state)};
        std::erase_if(feed, [&](const auto &entry) { return entry.second == peer; });
        feed[++sequence] = peer;
        co_return expected + 1;
    }
    QCoro::Task<std::optional<SharedChatState>> get(std::string peer) override
    {
        std::optional<SharedChatState> found;
        if (const auto it = states.find(peer); it != states.end())
            found = it->second;
        co_return found;
    }

    std::map<std::string, SharedChatState> states;
    std::map<std::int64_t, std::string> feed; // change sequence to chat
    std::int64_t sequence = 0;
};

// The account's history as the server keeps it: each record at its latest change stands in the
// chat's feed, the device's own uploads among them, and so does each shared state.
class ServerHistory final : public ChatHistory
{
public:
    ServerHistory(std::shared_ptr<ServerStates> states, std::function<std::uint64_t()> commits)
        : m_states(std::move(states))
        , m_commits(std::move(commits))
    { }
    QCoro::Task<HistoryRecordEntry> create(std::string, std::string id, Json content) override
    {
        commitsAtUpload[id] = m_commits();
        co_return store(id, std::move(content));
    }
    QCoro::Task<HistoryRecordEntry> put(
        std::string, std::string id, Json content, std::optional<Json>, std::int64_t) override
    {
        co_return store(id, std::move(content));
    }
    QCoro::Task<std::optional<HistoryRecordEntry>> get(std::string, std::string id) override
    {
        std::optional<HistoryRecordEntry> found;
        if (const auto it = records.find(id); it != records.end())
            found = it->second;
        co_return found;
    }
    QCoro::Task<void> remove(std::string id) override
    {
        if (const auto it = records.find(id); it != records.end()) {
            m_changes.erase(it->second.sequence);
            records.erase(it);
        }
        co_return;
    }
    QCoro::Task<HistoryRecordPage> page(std::string, std::int64_t) override
    {
        co_return HistoryRecordPage {};
    }
    QCoro::Task<HistoryRecordPage> changes(std::int64_t after, std::string) override
    {
        HistoryRecordPage next;
        next.cursor = after;
        for (auto it = m_changes.upper_bound(after); it != m_changes.end(); ++it) {
            next.entries.push_back(records.at(it->second));
            next.cursor = it->first;
        }
        recordsHandedBack += next.entries.size();
        co_return next;
    }
    QCoro::Task<void> ensureCurrentKey() override { co_return; }
    QCoro::Task<SharedStatePage> states(std::int64_t after, std::string) override
    {
        SharedStatePage next;
        next.cursor = after;
        for (auto it = m_states->feed.upper_bound(after); it != m_states->feed.end(); ++it) {
            next.states.push_back(
                SharedStateChange {it->second, it->first, m_states->states.at(it->second)});
            next.cursor = it->first;
        }
        statesHandedBack += next.states.size();
        co_return next;
    }
    QCoro::Task<DeletionPage> deletions(std::int64_t after) override
    {
        DeletionPage next;
        next.cursor = after;
        co_return next;
    }

    std::map<std::string, HistoryRecordEntry> records;
    // The vault's durable commits when each record was first uploaded.
    std::map<std::string, std::uint64_t> commitsAtUpload;
    std::size_t recordsHandedBack = 0;
    std::size_t statesHandedBack = 0;

private:
    HistoryRecordEntry store(const std::string &id, Json content)
    {
        auto &stored = records[id];
        m_changes.erase(stored.sequence);
        stored.id = id;
        stored.revision += 1;
        stored.sequence = ++m_sequence;
        if (stored.created == 0)
            stored.created = stored.sequence;
        stored.content = std::move(content);
        stored.sealed = true;
        m_changes[stored.sequence] = id;
        return stored;
    }

    std::shared_ptr<ServerStates> m_states;
    std::function<std::uint64_t()> m_commits;
    std::map<std::int64_t, std::string> m_changes; // change sequence to record id
    std::int64_t m_sequence = 0;
};

class ChatUnreadTest : public OnePeerChatTest<ScriptedServer, ServerStates>
{
protected:
    // The peer writes; the server numbers the message when the test hands it over.
    WireMessage write(const std::string &text) { return sealed(text, 0); }

    void deliver(WireMessage m)
    {
        m.sequence = m_server->last() + 1;
        m_server->held.push_back(std::move(m));
    }

    // The peer reads what the engine posted: a message of ours with a newer ratchet key moves the
    // peer's next messages into a new sending chain.
    void peerReads(const WireMessage &m)
    {
        sigproto::SystemRng rng;
        const auto raw = core::base64::decode(m.ciphertext);
        ASSERT_TRUE(raw);
        sigproto::decrypt(
            sigproto::CiphertextMessage {
                static_cast<sigproto::CiphertextMessageType>(m.type), *raw},
            own(), peer(), sigproto::PreKeyStores {m_peer, m_peer, m_peer, m_peer, m_peer}, rng);
    }

    // The chat's state shared as the engine shares it after a page, so that the shared one
    // agrees with what the test wrote.
    void shareState(std::int64_t cursor)
    {
        std::int64_t revision = 0;
        Json shared;
        ASSERT_TRUE(settle(m_vault->update([&](VaultTransaction &tx) {
            revision = tx.readLocal("state-revision:" + kPeer)->at("revision").get<std::int64_t>();
            Json signal = *tx.readLocal("state:" + kPeer);
            signal.erase("unread");
            shared = Json {{"version", 1}, {"revision", revision + 1}, {"signal", signal}};
        })).succeeded());
        const auto put = settle(m_sharing->put(kPeer, shared, revision));
        ASSERT_TRUE(put.succeeded());
        ASSERT_TRUE(settle(m_vault->update([&](VaultTransaction &tx) {
            tx.write(
                "state-revision:" + kPeer, Json {{"revision", *put.value}, {"cursor", cursor}});
            stateguard::remember(tx, kPeer, shared);
        })).succeeded());
    }

    std::map<std::string, std::int64_t> inbox()
    {
        auto outcome = settle(m_service->checkInbox(false));
        EXPECT_TRUE(outcome.succeeded()) << (outcome.error ? failureText(outcome.error) : "");
        return outcome.succeeded() ? *outcome.value : std::map<std::string, std::int64_t> {};
    }
};

} // namespace

TEST_F(ChatUnreadTest, AMessageIntoTenThousandUnreadReadsABoundedNumberOfRecords)
{
    deliver(write("первое"));
    ASSERT_EQ(inbox()[kPeer], 1);
    // Ten thousand more the peer wrote, as they lie in the vault after a week away: stored by
    // the vault's own writer, none of them read.
    constexpr std::int64_t kUnread = 10000;
    ASSERT_TRUE(settle(m_vault->update([&](VaultTransaction &tx) {
        for (std::int64_t sequence = 2; sequence <= kUnread + 1; ++sequence) {
            const auto id = core::Uuid::generate().toString();
            tx.write("message:" + kPeer + ":" + kPeer + ":" + id,
                Json {{"version", 1}, {"id", id}, {"sender", kPeer}, {"recipient", kOwn},
                    {"text", "сообщение"}, {"time", "2026-01-01T00:00:00.000Z"}, {"pending", false},
                    {"sequence", sequence}});
        }
        auto state = *tx.readLocal("state:" + kPeer);
        state["cursor"] = kUnread + 1;
        tx.write("state:" + kPeer, state);
    })).succeeded());
    shareState(kUnread + 1);
    m_server->base = kUnread + 1;
    // The first pass may count the chat's entries once; it reads no message either.
    const auto before = m_vault->recordReads();
    EXPECT_EQ(inbox()[kPeer], kUnread + 1);
    EXPECT_LT(m_vault->recordReads() - before, 100u);

    for (int turn = 0; turn < 3; ++turn) {
        SCOPED_TRACE(turn);
        deliver(write("ещё одно"));
        const auto reads = m_vault->recordReads();
        EXPECT_EQ(inbox()[kPeer], kUnread + 2 + turn);
        // The state, the message's own rows and the chat's bookkeeping: not the unread ones.
        EXPECT_LT(m_vault->recordReads() - reads, 100u);
    }

    // Reading moves the tally with the mark; the count follows what is left.
    ASSERT_TRUE(settle(m_service->markRead(kPeer, kUnread + 1, false)).succeeded());
    m_server->readMark = kUnread + 1;
    EXPECT_EQ(inbox()[kPeer], 3);
}

TEST_F(ChatUnreadTest, AMessageReceivedWaitsForTheDiskOnceWhileTheFeedsHandOwnWritesBack)
{
    auto history = std::make_shared<ServerHistory>(
        m_sharing, [vault = m_vault] { return vault->durableCommits(); });
    m_service->setHistory(history);
    deliver(write("первое"));
    ASSERT_EQ(inbox()[kPeer], 1);
    ASSERT_EQ(history->records.size(), 1u);

    for (int turn = 0; turn < 3; ++turn) {
        SCOPED_TRACE(turn);
        const auto message = write("ещё одно");
        deliver(message);
        const auto commits = m_vault->durableCommits();
        const auto records = history->recordsHandedBack;
        const auto states = history->statesHandedBack;
        EXPECT_EQ(inbox()[kPeer], 2 + turn);
        // The feeds handed back the record and the state this device wrote for the last message.
        EXPECT_GT(history->recordsHandedBack, records);
        EXPECT_GT(history->statesHandedBack, states);
        // Only the page waits for the disk: the message is durable before its record leaves,
        // and what the feeds, the upload and the share store comes back from the server.
        EXPECT_EQ(m_vault->durableCommits() - commits, 1u);
        ASSERT_EQ(history->commitsAtUpload.count(message.id), 1u);
        EXPECT_EQ(history->commitsAtUpload.at(message.id) - commits, 1u);
    }
    EXPECT_EQ(texts(), (std::vector<std::string> {"первое", "ещё одно", "ещё одно", "ещё одно"}));
}

TEST_F(ChatUnreadTest, APeersMessagesKeepTheirOrderAcrossRatchetSteps)
{
    deliver(write("привет"));
    inbox();
    // The peer answers before it has read our reply: the same sending chain.
    const auto yes = write("да");
    ASSERT_TRUE(settle(m_service->queueSend(kPeer, "ок")).succeeded());
    ASSERT_TRUE(spinUntil([&] { return !m_server->posted.empty() && m_service->idle(); }));
    peerReads(m_server->posted.back());
    // After reading a newer ratchet key of ours the peer writes in a new chain.
    const auto no = write("нет");
    // The server numbers the later chain's message first.
    deliver(no);
    deliver(yes);
    inbox();
    EXPECT_EQ(texts(), (std::vector<std::string> {"привет", "ок", "да", "нет"}));
}
