// Benchmark of the chat engine's storage and receive road, each against a baseline in the same
// run: 10,000 message records written and read through the vault against plain SQLite inserts
// and selects of the same rows (same journal settings, same batches); 1,000 queued messages
// received through the whole engine (fetch, decrypt, validate, store) against bare sigproto
// decryption plus plain SQLite inserts; and the user's workload in chats that grow (1,000, 10,000
// and 100,000 messages, the shared history on): pages scrolled back after a restart, and one
// ordinary message received at a time against one SQLite transaction of the same sealed row,
// interleaved. Prints each time and the ratio. Not a test.
//
// Arguments: the chat sizes to run (default 1000 10000 100000); "--no-queue" skips the 1,000
// queued messages. Each size runs at three unread counts (none, 1,000 and the whole chat): the
// chat opened as the screen opens it (time, peak memory added), one received message through the
// inbox pass and through the open chat's refresh (median time against the floor, CPU time, disk
// syncs and vault rows read per message).
#include "core/encoding/base64.h"
#include "core/failure/failure.h"
#include "core/id/uuid.h"
#include "core/storage/memory_key_value_store.h"
#include "core/time/utc_time.h"
#include "features/chats/application/chat_controller.h"
#include "features/chats/application/chat_service.h"
#include "features/chats/data/shared_state_guard.h"
#include "features/chats/data/signal_chat_store.h"
#include "features/chats/domain/chat_failure.h"
#include "settle.h"
#include "sync_counter.h"

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <fstream>
#include <sigproto/gcm_siv.h>
#include <sigproto/session.h>
#include <sqlite3.h>
#include <tuple>
#include <unistd.h>

using namespace chats;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRecords = 10000;
constexpr int kBatch = 100;
constexpr int kMessages = 1000;
const std::string kAlice = "11111111-1111-4111-8111-111111111111";
const std::string kBob = "22222222-2222-4222-8222-222222222222";
const std::string kConsent = "33333333-3333-4333-8333-333333333333";

double millisSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Milliseconds of CPU the process has used: steadier than the clock on a shared machine.
double cpuMillis()
{
    timespec now {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

class Protector final : public VaultKeyProtector
{
public:
    std::string seal(std::span<const std::uint8_t> key) override
    {
        return std::string(reinterpret_cast<const char *>(key.data()), key.size());
    }
    core::SecretBytes open(std::string_view sealed) override
    {
        return core::SecretBytes::fromText(sealed);
    }
};

std::shared_ptr<ChatVault> openVault(const std::string &path, const std::string &account)
{
    auto outcome = settle(ChatVault::open(path, account, std::make_shared<Protector>(),
        std::make_shared<core::MemoryKeyValueStore>()));
    if (!outcome.succeeded())
        throw std::runtime_error("vault did not open");
    return *outcome.value;
}

struct PlainDb
{
    explicit PlainDb(const std::string &path)
    {
        sqlite3_open(path.c_str(), &db);
        exec("PRAGMA journal_mode = WAL");
        exec("PRAGMA synchronous = FULL");
        exec("CREATE TABLE IF NOT EXISTS records (key TEXT PRIMARY KEY, data BLOB NOT NULL)");
    }
    ~PlainDb() { sqlite3_close(db); }
    void exec(const char *sql) { sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }
    void insert(const std::string &key, const std::string &data)
    {
        sqlite3_stmt *st = nullptr;
        sqlite3_prepare_v2(db,
            "INSERT INTO records (key, data) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET data = "
            "excluded.data",
            -1, &st, nullptr);
        sqlite3_bind_text(st, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
        sqlite3_bind_blob(st, 2, data.data(), static_cast<int>(data.size()), SQLITE_TRANSIENT);
        sqlite3_step(st);
        sqlite3_finalize(st);
    }
    std::string select(const std::string &key)
    {
        sqlite3_stmt *st = nullptr;
        sqlite3_prepare_v2(db, "SELECT data FROM records WHERE key = ?", -1, &st, nullptr);
        sqlite3_bind_text(st, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
        std::string out;
        if (sqlite3_step(st) == SQLITE_ROW)
            out.assign(
                static_cast<const char *>(sqlite3_column_blob(st, 0)), sqlite3_column_bytes(st, 0));
        sqlite3_finalize(st);
        return out;
    }
    sqlite3 *db = nullptr;
};

Json record(int i)
{
    return Json {{"version", 1}, {"id", core::Uuid::generate().toString()}, {"sender", kAlice},
        {"recipient", kBob}, {"text", "сообщение номер " + std::to_string(i)},
        {"time", "2026-01-01T00:00:00.000Z"}, {"pending", false}, {"sequence", i + 1}};
}

void report(const char *what, double ours, double baseline)
{
    std::printf("%-44s engine %9.1f ms   baseline %9.1f ms   ratio %5.2f\n", what, ours, baseline,
        ours / baseline);
}

void vaultBench(const QString &dir)
{
    std::vector<std::string> keys;
    std::vector<Json> rows;
    for (int i = 0; i < kRecords; ++i) {
        rows.push_back(record(i));
        keys.push_back(
            "message:" + kBob + ":" + kAlice + ":" + rows.back()["id"].get<std::string>());
    }
    auto vault = openVault((dir + "/vault.sqlite").toStdString(), kBob);
    auto start = Clock::now();
    for (int b = 0; b < kRecords; b += kBatch) {
        settle(vault->update([&](VaultTransaction &tx) {
            for (int i = b; i < b + kBatch; ++i)
                tx.write(keys[i], rows[i]);
        }));
    }
    const double vaultWrite = millisSince(start);
    start = Clock::now();
    std::size_t seen = 0;
    for (int b = 0; b < kRecords; b += kBatch) {
        settle(vault->update([&](VaultTransaction &tx) {
            for (int i = b; i < b + kBatch; ++i)
                seen += tx.readLocal(keys[i])->size();
        }));
    }
    const double vaultRead = millisSince(start);
    settle(vault->close());

    PlainDb plain((dir + "/plain.sqlite").toStdString());
    start = Clock::now();
    for (int b = 0; b < kRecords; b += kBatch) {
        plain.exec("BEGIN IMMEDIATE");
        for (int i = b; i < b + kBatch; ++i)
            plain.insert(keys[i], rows[i].dump());
        plain.exec("COMMIT");
    }
    const double plainWrite = millisSince(start);
    start = Clock::now();
    for (int b = 0; b < kRecords; b += kBatch) {
        plain.exec("BEGIN");
        for (int i = b; i < b + kBatch; ++i)
            seen += Json::parse(plain.select(keys[i])).size();
        plain.exec("COMMIT");
    }
    const double plainRead = millisSince(start);
    report("write 10,000 records (batches of 100)", vaultWrite, plainWrite);
    report("read 10,000 records", vaultRead, plainRead);
    if (seen == 0)
        std::printf("nothing read\n");
}

// The server as the receiver sees it: one chat whose pages come from memory.
class MemoryGateway final : public ChatsGateway
{
public:
    QCoro::Task<std::optional<ChatPublicKeys>> keys(std::string) override
    {
        auto copy = peerKeys;
        co_return copy;
    }
    QCoro::Task<void> publish(std::string, ChatPublicKeys keys, std::string) override
    {
        published = keys;
        co_return;
    }
    QCoro::Task<std::vector<ChatSummary>> chats() override
    {
        ChatSummary summary;
        summary.peerId = kAlice;
        summary.consentId = kConsent;
        summary.lastSequence = base + static_cast<std::int64_t>(messages.size());
        summary.lastIncomingSequence = summary.lastSequence;
        // What came before the held messages was read, as a year's chat has been, unless a read
        // mark says otherwise; every message is Alice's.
        summary.readSequence = readMark.value_or(base);
        summary.unreadCount = summary.lastSequence - summary.readSequence;
        co_return std::vector<ChatSummary> {summary};
    }
    QCoro::Task<WireMessage> send(OutgoingPost) override
    {
        throw std::runtime_error("the receiver posts nothing here");
    }
    QCoro::Task<WirePage> sync(
        std::string, std::int64_t after, std::optional<std::int64_t>) override
    {
        WirePage page;
        const auto from = static_cast<std::size_t>(std::max<std::int64_t>(after - base, 0));
        const auto end = std::min<std::size_t>(messages.size(), from + 100);
        for (auto i = from; i < end; ++i)
            page.messages.push_back(messages[i]);
        page.nextCursor = base + static_cast<std::int64_t>(end);
        page.hasMore = end < messages.size();
        co_return page;
    }
    QCoro::Task<void> markRead(std::string, std::int64_t, bool) override { co_return; }
    QCoro::Task<void> deleteForEveryone(std::string, std::string) override { co_return; }

    std::optional<ChatPublicKeys> peerKeys;
    std::optional<ChatPublicKeys> published;
    std::vector<WireMessage> messages;
    // Sequences up to here were received before; the first held message comes after it.
    std::int64_t base = 0;
    std::optional<std::int64_t> readMark;
};

void receiveBench(const QString &dir)
{
    auto gateway = std::make_shared<MemoryGateway>();
    auto vault = openVault((dir + "/bob.sqlite").toStdString(), kBob);
    auto bob = std::make_shared<ChatService>(
        kBob, vault, gateway, std::make_shared<MemoryChatStateSharing>());
    auto alice = SignalChatStore::create();
    gateway->peerKeys = ChatPublicKeys {alice.state()["public"]};
    settle(bob->publishAcceptedKeys());
    std::optional<Json> bobState;
    settle(
        vault->update([&](VaultTransaction &tx) { bobState = tx.readLocal("state:" + kAlice); }));

    const sigproto::ProtocolAddress aliceAddress(kAlice, 1);
    const sigproto::ProtocolAddress bobAddress(kBob, 1);
    sigproto::SystemRng rng;
    const sigproto::Timestamp now {
        static_cast<std::uint64_t>(core::UtcTime::now().microsecondsSinceEpoch() / 1000)};
    alice.pin(*gateway->published);
    sigproto::process_prekey_bundle(SignalChatStore::bundle(*gateway->published), bobAddress,
        aliceAddress, alice, alice, now, rng);
    for (int i = 0; i < kMessages; ++i) {
        const auto id = core::Uuid::generate().toString();
        const auto text = Json {{"version", 1}, {"id", id}, {"sender", kAlice}, {"recipient", kBob},
            {"text", "сообщение номер " + std::to_string(i)},
            {"time", core::UtcTime::now().toIso8601()}}
                              .dump();
        const auto sealed
            = sigproto::encrypt({reinterpret_cast<const std::uint8_t *>(text.data()), text.size()},
                bobAddress, aliceAddress, alice, alice, now, rng);
        gateway->messages.push_back(WireMessage {id, kAlice, i + 1, static_cast<int>(sealed.type),
            core::base64::encode(sealed.serialized), false, false, std::nullopt});
    }

    auto start = Clock::now();
    auto counts = settle(bob->checkInbox(false), std::chrono::minutes(10));
    const double engine = millisSince(start);
    if (!counts.succeeded() || counts.value->at(kAlice) != kMessages)
        std::printf("the engine did not receive every message\n");

    SignalChatStore receiver(*bobState);
    PlainDb plain((dir + "/plain-receive.sqlite").toStdString());
    start = Clock::now();
    for (std::size_t b = 0; b < gateway->messages.size(); b += 100) {
        plain.exec("BEGIN IMMEDIATE");
        for (std::size_t i = b; i < std::min(b + 100, gateway->messages.size()); ++i) {
            const auto &m = gateway->messages[i];
            const auto raw = core::base64::decode(m.ciphertext);
            const auto plainBytes = sigproto::decrypt(
                sigproto::CiphertextMessage {
                    static_cast<sigproto::CiphertextMessageType>(m.type), *raw},
                aliceAddress, bobAddress,
                sigproto::PreKeyStores {receiver, receiver, receiver, receiver, receiver}, rng);
            plain.insert("message:" + kAlice + ":" + kAlice + ":" + m.id,
                std::string(plainBytes.view().begin(), plainBytes.view().end()));
        }
        plain.exec("COMMIT");
    }
    const double baseline = millisSince(start);
    report("receive 1,000 messages", engine, baseline);
    settle(bob->dispose());
    settle(vault->close());
}

// The chats' shared states as the server keeps them, in memory: each write, the device's own
// among them, joins the account's feed of state changes, as the server hands it out.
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
    // The latest write of each chat stays in the feed; its older ones leave it.
    std::map<std::int64_t, std::string> feed;
    std::int64_t sequence = 0;
};

// At most this many entries in a page of a feed, as the server pages them.
constexpr std::size_t kFeedPage = 100;

// The account's shared history as the receiver's engine uses it, in memory: records made by the
// upload, and feeds that hand back every change after a cursor, the device's own uploads and
// states among them, as the server does.
class MemoryHistory final : public ChatHistory
{
public:
    explicit MemoryHistory(std::shared_ptr<ServerStates> states)
        : m_states(std::move(states))
    { }
    QCoro::Task<HistoryRecordEntry> create(std::string, std::string id, Json content) override
    {
        ++sequence;
        auto &stored = records[id];
        m_changes.erase(stored.sequence);
        stored = HistoryRecordEntry {id, 1, sequence, sequence, std::move(content), true};
        m_changes[sequence] = id;
        HistoryRecordEntry copy = stored;
        co_return copy;
    }
    QCoro::Task<HistoryRecordEntry> put(
        std::string, std::string id, Json content, std::optional<Json>, std::int64_t) override
    {
        ++sequence;
        auto &stored = records[id];
        m_changes.erase(stored.sequence);
        stored.id = id;
        stored.revision += 1;
        stored.sequence = sequence;
        stored.sealed = true;
        if (stored.created == 0)
            stored.created = sequence;
        stored.content = std::move(content);
        m_changes[sequence] = id;
        HistoryRecordEntry copy = stored;
        co_return copy;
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
            if (next.entries.size() == kFeedPage) {
                next.hasMore = true;
                break;
            }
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
            if (next.states.size() == kFeedPage) {
                next.hasMore = true;
                break;
            }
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

    std::int64_t sequence = 0;
    std::map<std::string, HistoryRecordEntry> records;
    std::size_t recordsHandedBack = 0;
    std::size_t statesHandedBack = 0;

private:
    std::shared_ptr<ServerStates> m_states;
    // Each record at its latest change: change sequence to record id.
    std::map<std::int64_t, std::string> m_changes;
};

double statusMiB(const std::string &field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field + ":", 0) == 0)
            return std::stod(line.substr(field.size() + 1)) / 1024.0;
    }
    return 0;
}

// Starts the peak over at the resident size now, which it returns.
double resetPeak()
{
    std::ofstream("/proc/self/clear_refs") << "5";
    return statusMiB("VmRSS");
}

double peakMiB()
{
    return statusMiB("VmHWM");
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

Json messageContent(const std::string &id, std::int64_t sequence)
{
    return Json {{"version", 1}, {"id", id}, {"sender", kAlice}, {"recipient", kBob},
        {"text", "сообщение номер " + std::to_string(sequence)},
        {"time", "2026-01-01T00:00:00.000Z"}, {"sequence", sequence}};
}

// Bob's device receiving from Alice, with the shared history on; Alice writes in turn.
class GrowingChat
{
public:
    explicit GrowingChat(const QString &dir)
        : m_path((dir + "/grow-bob.sqlite").toStdString())
    {
        m_gateway->peerKeys = ChatPublicKeys {m_alice.state()["public"]};
        start();
        if (!settle(m_bob->publishAcceptedKeys()).succeeded())
            throw std::runtime_error("keys were not published");
        m_alice.pin(*m_gateway->published);
        sigproto::SystemRng rng;
        sigproto::process_prekey_bundle(SignalChatStore::bundle(*m_gateway->published), bob(),
            alice(), m_alice, m_alice, now(), rng);
        // The first message sets up the session and the chat's history window.
        if (receiveOne() < 0)
            throw std::runtime_error("the first message was not received");
    }
    ~GrowingChat() { stop(); }

    // Earlier messages as the vault holds them after a year: each a history copy, written
    // straight through the vault's own writer in one transaction.
    void grow(std::int64_t total)
    {
        const auto first = m_gateway->base + static_cast<std::int64_t>(m_gateway->messages.size());
        settle(m_vault->update([&](VaultTransaction &tx) {
            for (auto sequence = first + 1; sequence <= total; ++sequence) {
                const auto id = core::Uuid::generate().toString();
                tx.write("history:" + kAlice + ":" + id,
                    HistoryCopy {1, messageContent(id, sequence), sequence}.toJson());
            }
            auto state = *tx.readLocal("state:" + kAlice);
            state["cursor"] = total;
            state["readSequence"] = total;
            tx.write("state:" + kAlice, state);
        }),
            std::chrono::minutes(10));
        share(total);
        m_gateway->base = total;
        m_gateway->messages.clear();
        m_history->sequence = std::max(m_history->sequence, total);
    }

    // The newest `unread` messages not read, here and on the server.
    void setUnread(std::int64_t unread)
    {
        const auto top = m_gateway->base + static_cast<std::int64_t>(m_gateway->messages.size());
        settle(m_vault->update([&](VaultTransaction &tx) {
            auto state = *tx.readLocal("state:" + kAlice);
            state["readSequence"] = top - unread;
            state.erase("unread");
            tx.write("state:" + kAlice, state);
        }));
        share(readState().at("cursor").get<std::int64_t>());
        m_gateway->readMark = top - unread;
    }

    // A restart: the vault and the engine made again over the same file.
    void restart()
    {
        stop();
        start();
    }

    // The chat opened as the screen opens it: the controller's cached view, its refresh with the
    // history road, and the view; the memory added is the peak during the open.
    double openChat(double &addedMiB)
    {
        auto opened = controller();
        const auto before = resetPeak();
        const auto started = Clock::now();
        auto ran = settle(opened->run(false), std::chrono::minutes(10));
        const auto took = millisSince(started);
        addedMiB = peakMiB() - before;
        if (!ran.succeeded() || opened->state().error || opened->state().view.messages.empty())
            std::printf("the chat did not open\n");
        opened->dispose();
        return took;
    }

    // Milliseconds the engine took for the next page back, or -1 when none came.
    double scrollBack()
    {
        const auto started = Clock::now();
        auto page = settle(m_bob->loadOlderPage(kAlice), std::chrono::minutes(10));
        const auto took = millisSince(started);
        return page.succeeded() && !page.value->messages.empty() ? took : -1;
    }

    // Milliseconds to read the whole view again, as every page back did before it was paged
    // from the view's lowest message (twice: to find the page and to show it).
    double viewAgain()
    {
        const auto started = Clock::now();
        settle(m_bob->localView(kAlice), std::chrono::minutes(10));
        return millisSince(started);
    }

    // Milliseconds the engine took to store one more message from Alice, or -1.
    double receiveOne()
    {
        post();
        const auto cpu = cpuMillis();
        const auto started = Clock::now();
        auto counts = settle(m_bob->checkInbox(false), std::chrono::minutes(10));
        const auto took = millisSince(started);
        m_lastCpu = cpuMillis() - cpu;
        if (!counts.succeeded() || !m_bob->unverifiedInboxPeers().empty()) {
            // The pass only logs why; the chat's own pull says it.
            const auto again = settle(m_bob->receive(kAlice), std::chrono::minutes(10));
            try {
                if (again.error)
                    std::rethrow_exception(again.error);
            } catch (const core::Failure &e) {
                std::printf("the pull failed: %s\n", e.message().c_str());
            } catch (const std::exception &e) {
                std::printf("the pull failed: %s\n", e.what());
            }
            return -1;
        }
        return took;
    }

    // Milliseconds the open chat's controller took to refresh with one more message from Alice.
    double refreshOne(ChatController &controller)
    {
        post();
        const auto cpu = cpuMillis();
        const auto started = Clock::now();
        auto ran = settle(controller.run(false), std::chrono::minutes(10));
        const auto took = millisSince(started);
        m_lastCpu = cpuMillis() - cpu;
        if (!ran.succeeded() || controller.state().error) {
            std::printf("the open chat did not refresh: %s\n",
                controller.state().error.value_or("").c_str());
            return -1;
        }
        return took;
    }

    std::shared_ptr<ChatController> controller()
    {
        ChatControllerHost host;
        auto bob = m_bob;
        host.service = [bob] { return bob; };
        return std::make_shared<ChatController>(kAlice, std::move(host));
    }

    std::uint64_t recordReads() const { return m_vault->recordReads(); }
    // What the history's feeds handed back so far: records and shared states.
    std::pair<std::size_t, std::size_t> handedBack() const
    {
        return {m_history->recordsHandedBack, m_history->statesHandedBack};
    }
    // Characters of the ciphertext of Alice's last message, as the server hands it out.
    std::size_t ciphertextSize() const { return m_ciphertextSize; }
    // CPU milliseconds of the last message received or refreshed.
    double lastCpu() const { return m_lastCpu; }

private:
    Json readState()
    {
        Json state;
        settle(m_vault->update(
            [&](VaultTransaction &tx) { state = *tx.readLocal("state:" + kAlice); }));
        return state;
    }

    // The state as the engine shares it after a page, so that the shared one agrees.
    void share(std::int64_t cursor)
    {
        std::int64_t revision = 0;
        Json shared;
        settle(m_vault->update([&](VaultTransaction &tx) {
            revision = tx.readLocal("state-revision:" + kAlice)->at("revision").get<std::int64_t>();
            Json signal = *tx.readLocal("state:" + kAlice);
            signal.erase("unread");
            shared = Json {{"version", 1}, {"revision", revision + 1}, {"signal", signal}};
        }));
        const auto put = settle(m_sharing->put(kAlice, shared, revision));
        if (!put.succeeded())
            throw std::runtime_error("the grown state was not shared");
        settle(m_vault->update([&](VaultTransaction &tx) {
            tx.write(
                "state-revision:" + kAlice, Json {{"revision", *put.value}, {"cursor", cursor}});
            stateguard::remember(tx, kAlice, shared);
        }));
    }

    // Alice's next message, on the server.
    void post()
    {
        sigproto::SystemRng rng;
        const auto sequence
            = m_gateway->base + static_cast<std::int64_t>(m_gateway->messages.size()) + 1;
        const auto id = core::Uuid::generate().toString();
        auto content = messageContent(id, sequence);
        content.erase("sequence");
        content["time"] = core::UtcTime::now().toIso8601();
        const auto text = content.dump();
        const auto sealed
            = sigproto::encrypt({reinterpret_cast<const std::uint8_t *>(text.data()), text.size()},
                bob(), alice(), m_alice, m_alice, now(), rng);
        m_gateway->messages.push_back(
            WireMessage {id, kAlice, sequence, static_cast<int>(sealed.type),
                core::base64::encode(sealed.serialized), false, false, std::nullopt});
        m_ciphertextSize = m_gateway->messages.back().ciphertext.size();
    }

    static sigproto::ProtocolAddress alice() { return sigproto::ProtocolAddress(kAlice, 1); }
    static sigproto::ProtocolAddress bob() { return sigproto::ProtocolAddress(kBob, 1); }
    static sigproto::Timestamp now()
    {
        return sigproto::Timestamp {
            static_cast<std::uint64_t>(core::UtcTime::now().microsecondsSinceEpoch() / 1000)};
    }

    void start()
    {
        auto keychain = m_keychain;
        auto outcome = settle(
            ChatVault::open(m_path, kBob, std::make_shared<Protector>(), std::move(keychain)));
        if (!outcome.succeeded())
            throw std::runtime_error("vault did not open");
        m_vault = *outcome.value;
        m_bob = std::make_shared<ChatService>(kBob, m_vault, m_gateway, m_sharing);
        m_bob->setHistory(m_history);
    }
    void stop()
    {
        if (!m_bob)
            return;
        settle(m_bob->dispose());
        settle(m_vault->close());
        m_bob.reset();
        m_vault.reset();
    }

    std::string m_path;
    std::shared_ptr<core::MemoryKeyValueStore> m_keychain
        = std::make_shared<core::MemoryKeyValueStore>();
    std::shared_ptr<MemoryGateway> m_gateway = std::make_shared<MemoryGateway>();
    std::shared_ptr<ServerStates> m_sharing = std::make_shared<ServerStates>();
    std::shared_ptr<MemoryHistory> m_history = std::make_shared<MemoryHistory>(m_sharing);
    SignalChatStore m_alice = SignalChatStore::create();
    std::shared_ptr<ChatVault> m_vault;
    std::shared_ptr<ChatService> m_bob;
    double m_lastCpu = 0;
    std::size_t m_ciphertextSize = 0;
};

// The floor: one SQLite transaction that writes a sealed row of a received message's size, its
// ciphertext as long as the engine's.
class Floor
{
public:
    Floor(const QString &dir, std::int64_t rows, std::size_t ciphertextSize)
        : m_db((dir + "/grow-floor.sqlite").toStdString())
    {
        const auto key = ChatVault::randomBytes(32);
        sigproto::Aes256GcmSiv cipher(key.view());
        const auto nonce = ChatVault::randomBytes(12);
        auto record = messageContent(core::Uuid::generate().toString(), rows);
        record["pending"] = false;
        record["type"] = 2;
        record["ciphertext"] = std::string(ciphertextSize, 'A');
        const auto plain = record.dump();
        const auto sealed = cipher.encrypt(
            {reinterpret_cast<const std::uint8_t *>(plain.data()), plain.size()}, nonce.view(), {});
        m_row.assign(nonce.view().begin(), nonce.view().end());
        m_row.append(sealed.begin(), sealed.end());
        m_db.exec("BEGIN IMMEDIATE");
        for (std::int64_t i = 0; i < rows; ++i)
            m_db.insert("history:" + kAlice + ":" + core::Uuid::generate().toString(), m_row);
        m_db.exec("COMMIT");
    }

    double storeOne()
    {
        const auto key
            = "message:" + kAlice + ":" + kAlice + ":" + core::Uuid::generate().toString();
        const auto started = Clock::now();
        m_db.exec("BEGIN IMMEDIATE");
        m_db.insert(key, m_row);
        m_db.exec("COMMIT");
        return millisSince(started);
    }

private:
    PlainDb m_db;
    std::string m_row;
};

struct Turns
{
    std::vector<double> engine;
    std::vector<double> baseline;
    std::vector<double> cpu;
    std::uint64_t syncs = 0;
    std::uint64_t baselineSyncs = 0;
    std::uint64_t reads = 0;
};

template <typename Step>
bool take(Turns &turns, int count, Floor &floor, GrowingChat &chat, Step step)
{
    for (int i = 0; i < count; ++i) {
        const auto syncs = synccount::g_syncs;
        const auto reads = chat.recordReads();
        // CHATS_BENCH_TRACE_SYNCS=1 prints where each sync of the engine's turns comes from.
        synccount::g_trace = std::getenv("CHATS_BENCH_TRACE_SYNCS") != nullptr;
        const auto took = step();
        synccount::g_trace = false;
        if (took < 0)
            return false;
        turns.syncs += synccount::g_syncs - syncs;
        turns.reads += chat.recordReads() - reads;
        turns.engine.push_back(took);
        turns.cpu.push_back(chat.lastCpu());
        const auto floorSyncs = synccount::g_syncs;
        turns.baseline.push_back(floor.storeOne());
        turns.baselineSyncs += synccount::g_syncs - floorSyncs;
    }
    return true;
}

void reportTurns(const std::string &what, const Turns &turns)
{
    // The ratio pair by pair, each turn against the floor's turn right after it: the machine's
    // speed and the disk's drift less between the two than across the run.
    std::vector<double> ratios;
    for (std::size_t i = 0; i < turns.engine.size(); ++i)
        ratios.push_back(turns.engine[i] / turns.baseline[i]);
    const auto n = static_cast<double>(turns.engine.size());
    std::printf("%-40s engine %7.2f ms (cpu %5.2f)  floor %6.2f ms  ratio %5.2f  syncs %4.2f "
                "(floor %4.2f)  reads %6.1f\n",
        what.c_str(), median(turns.engine), median(turns.cpu), median(turns.baseline),
        median(ratios), static_cast<double>(turns.syncs) / n,
        static_cast<double>(turns.baselineSyncs) / n, static_cast<double>(turns.reads) / n);
}

void growingChatBench(const QString &parent, std::int64_t size)
{
    QDir(parent).mkdir(QString::number(size));
    const auto dir = parent + "/" + QString::number(size);
    GrowingChat chat(dir);
    auto started = Clock::now();
    chat.grow(size);
    std::printf("chat of %lld messages built in %.0f ms\n", static_cast<long long>(size),
        millisSince(started));
    Floor floor(dir, size, chat.ciphertextSize());
    const int turns = 21;
    for (const auto unread : {std::int64_t {0}, std::min<std::int64_t>(1000, size), size}) {
        const auto label = std::to_string(size) + "/" + std::to_string(unread) + " unread";
        chat.setUnread(unread);
        chat.restart();
        double added = 0;
        const auto open = chat.openChat(added);
        std::printf("%-40s engine %7.1f ms  peak added %6.1f MiB\n", ("open " + label).c_str(),
            open, added);
        // The first pass after the change settles the tally; the turns after it are measured.
        chat.receiveOne();
        Turns inbox;
        if (!take(inbox, turns, floor, chat, [&] { return chat.receiveOne(); })) {
            std::printf("a message was not received\n");
            return;
        }
        reportTurns("inbox pass, " + label, inbox);
        auto opened = chat.controller();
        settle(opened->run(false), std::chrono::minutes(10));
        Turns refresh;
        if (!take(refresh, turns, floor, chat, [&] { return chat.refreshOne(*opened); })) {
            std::printf("the open chat did not refresh\n");
            return;
        }
        opened->dispose();
        reportTurns("open chat refresh, " + label, refresh);
    }
    const auto [records, states] = chat.handedBack();
    std::printf("the feeds handed back %zu records and %zu shared states\n", records, states);
    // Pages back from the first screen, each timed: the first, the tenth and the fiftieth (as
    // deep as the chat goes) should cost the same.
    std::vector<std::tuple<int, double, double>> pages;
    for (int n = 1; n <= 50; ++n) {
        const auto took = chat.scrollBack();
        if (took < 0)
            break;
        if (n == 1 || n == 10 || n == 50)
            pages.emplace_back(n, took, chat.viewAgain());
    }
    for (const auto &[n, took, again] : pages)
        std::printf("%-44s engine %9.2f ms   the view read again %9.2f ms\n",
            ("scroll back page " + std::to_string(n) + " of " + std::to_string(size)).c_str(), took,
            again);
}

} // namespace

int main(int argc, char **argv)
{
    synccount::install();
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    std::vector<std::int64_t> sizes;
    bool queue = true;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--no-queue")
            queue = false;
        else
            sizes.push_back(std::stoll(arg));
    }
    if (sizes.empty())
        sizes = {1000, 10000, 100000};
    if (queue) {
        vaultBench(dir.path());
        receiveBench(dir.path());
    }
    for (const auto size : sizes)
        growingChatBench(dir.path(), size);
    return 0;
}
