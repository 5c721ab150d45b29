// Benchmark of the chat engine's storage and receive road, each against a baseline in the same
// run: 10,000 message records written and read through the vault against plain SQLite inserts
// and selects of the same rows (same journal settings, same batches), and 1,000 queued messages
// received through the whole engine (fetch, decrypt, validate, store) against bare sigproto
// decryption plus plain SQLite inserts. Prints each time and the ratio. Not a test.
#include "core/encoding/base64.h"
#include "core/id/uuid.h"
#include "core/storage/memory_key_value_store.h"
#include "core/time/utc_time.h"
#include "features/chats/application/chat_service.h"
#include "features/chats/data/signal_chat_store.h"
#include "settle.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <chrono>
#include <cstdio>
#include <sigproto/gcm_siv.h>
#include <sigproto/session.h>
#include <sqlite3.h>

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
        summary.lastSequence = static_cast<std::int64_t>(messages.size());
        summary.lastIncomingSequence = summary.lastSequence;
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
        const auto end
            = std::min<std::size_t>(messages.size(), static_cast<std::size_t>(after) + 100);
        for (auto i = static_cast<std::size_t>(after); i < end; ++i)
            page.messages.push_back(messages[i]);
        page.nextCursor = static_cast<std::int64_t>(end);
        page.hasMore = end < messages.size();
        co_return page;
    }
    QCoro::Task<void> markRead(std::string, std::int64_t, bool) override { co_return; }
    QCoro::Task<void> deleteForEveryone(std::string, std::string) override { co_return; }

    std::optional<ChatPublicKeys> peerKeys;
    std::optional<ChatPublicKeys> published;
    std::vector<WireMessage> messages;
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
    auto counts = settle(bob->checkInbox(false));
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

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    vaultBench(dir.path());
    receiveBench(dir.path());
    return 0;
}
