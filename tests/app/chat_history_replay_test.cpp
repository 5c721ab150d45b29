// The chat engine over the real sealing of history records, against a history server in memory
// that replays old versions of a record under newer numbers.
#include "chat_history_link.h"
#include "chat_test_support.h"
#include "fake_gateway.h"
#include "features/chats/application/chat_service.h"
#include "features/history/application/history_records.h"
#include "features/history/crypto/history_crypto.h"
#include "features/history/crypto/history_key.h"

namespace app::test {
namespace {

using chats::test::openVault;
using chats::test::TestProtector;

const std::string kOwn = "11111111-1111-4111-8111-111111111111";
const std::string kPeer = "22222222-2222-4222-8222-222222222222";
constexpr std::int64_t kGeneration = 4;

std::string uuid(int n)
{
    char text[37];
    std::snprintf(text, sizeof text, "aaaaaaaa-aaaa-4aaa-8aaa-%012d", n);
    return text;
}

class ChatHistoryReplay : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_gateway->holdKey(kGeneration, std::vector<std::uint8_t>(32, 9));
        start();
    }
    void TearDown() override { stop(); }

    void start()
    {
        m_vault
            = openVault(m_dir.filePath("own.sqlite").toStdString(), kOwn, m_protector, m_keychain);
        ASSERT_TRUE(m_vault);
        m_service = std::make_shared<chats::ChatService>(
            kOwn, m_vault, nullptr, std::make_shared<chats::MemoryChatStateSharing>());
        HistoryChatRecords::Parts parts {
            std::make_shared<history::HistoryRecords>(m_key, m_gateway), nullptr, m_gateway};
        m_service->setHistory(std::make_shared<HistoryChatRecords>(
            [parts]() -> QCoro::Task<HistoryChatRecords::Parts> { co_return parts; }));
    }
    void stop()
    {
        settle(m_service->dispose());
        settle(m_vault->close());
    }

    // A message of the peer as the account's other device keeps it.
    static history::JsonMap message(int n, const std::string &text, std::int64_t edit = 0)
    {
        history::JsonMap content {{"version", 1}, {"id", uuid(n)}, {"sender", kPeer},
            {"recipient", kOwn}, {"text", text}, {"time", "2026-01-01T00:00:00.000Z"},
            {"sequence", n}};
        if (edit) {
            content["edited"] = true;
            content["editSequence"] = edit;
        }
        return content;
    }
    // The other device writes as before revisions were sealed.
    void storeUnsealed(const history::JsonMap &content)
    {
        const auto id = content["id"].get<std::string>();
        auto &held = m_gateway->recordStore[id];
        held = {id, kPeer, kGeneration, held.revision + 1, ++m_gateway->sequence,
            held.revision ? held.createdSequence : m_gateway->sequence,
            m_key->encryptRecord(kPeer, id, content), std::nullopt};
    }
    // The server hands out `ciphertext` as the record's newest version.
    void replay(int n, const std::string &ciphertext)
    {
        auto &held = m_gateway->recordStore[uuid(n)];
        held.ciphertext = ciphertext;
        held.revision += 1;
        held.sequence = ++m_gateway->sequence;
    }
    std::vector<std::string> texts()
    {
        const auto view = settle(m_service->view(kPeer));
        EXPECT_TRUE(view.succeeded()) << (view.error ? chats::test::failureText(view.error) : "");
        std::vector<std::string> out;
        if (view.succeeded()) {
            for (const auto &m : view.value->messages)
                out.push_back(m.text());
        }
        return out;
    }
    std::int64_t changeCursor()
    {
        std::optional<chats::Json> value;
        chats::test::run(*m_vault,
            [&](chats::VaultTransaction &tx) { value = tx.readLocal("history-changes:" + kPeer); });
        return value ? value->value("cursor", std::int64_t(-1)) : -1;
    }

    QTemporaryDir m_dir;
    std::shared_ptr<TestProtector> m_protector = std::make_shared<TestProtector>();
    std::shared_ptr<core::MemoryKeyValueStore> m_keychain
        = std::make_shared<core::MemoryKeyValueStore>();
    std::shared_ptr<history::test::FakeGateway> m_gateway
        = std::make_shared<history::test::FakeGateway>();
    std::shared_ptr<history::HistoryKey> m_key = std::make_shared<history::HistoryKey>(kOwn,
        kGeneration, core::SecretBytes(std::vector<std::uint8_t>(32, 9)),
        history::HistoryCrypto::instance());
    // The account's other device, writing through the same sealing.
    history::HistoryRecords m_other {m_key, m_gateway};
    std::shared_ptr<chats::ChatVault> m_vault;
    std::shared_ptr<chats::ChatService> m_service;
};

TEST_F(ChatHistoryReplay, AnOldRecordUnderANewerNumberNeverUndoesAnEdit)
{
    // Message 3 is sealed with its revision from the start; message 4 was first written before
    // revisions were sealed and edited since; message 5 never left the old format.
    const auto created = settle(m_other.create(kPeer, uuid(3), message(3, "сообщение 3")));
    ASSERT_TRUE(created.succeeded());
    const auto sealedFirst = m_gateway->recordStore[uuid(3)].ciphertext;
    storeUnsealed(message(4, "сообщение 4"));
    const auto unsealedFirst = m_gateway->recordStore[uuid(4)].ciphertext;
    storeUnsealed(message(5, "сообщение 5"));
    EXPECT_EQ(texts(), (std::vector<std::string> {"сообщение 3", "сообщение 4", "сообщение 5"}));

    ASSERT_TRUE(
        settle(m_other.put(kPeer, uuid(3), message(3, "исправлено", 1), created.value->content, 1))
            .succeeded());
    ASSERT_TRUE(settle(
        m_other.put(kPeer, uuid(4), message(4, "исправлено тоже", 1), message(4, "сообщение 4"), 1))
                    .succeeded());
    const std::vector<std::string> edited {"исправлено", "исправлено тоже", "сообщение 5"};
    EXPECT_EQ(texts(), edited);

    // Through the change feed, which moves on past them.
    replay(4, unsealedFirst);
    EXPECT_EQ(texts(), edited);
    replay(3, sealedFirst);
    EXPECT_EQ(texts(), edited);
    EXPECT_EQ(changeCursor(), m_gateway->sequence);

    // After a restart, with more changes waiting than one page: the window is built again from
    // the first page, which holds the old versions again.
    stop();
    replay(3, sealedFirst);
    replay(4, unsealedFirst);
    m_gateway->tamperPage = [](history::HistoryPageWire &page) {
        if (!page.latestSequence)
            page.hasMore = true;
    };
    start();
    EXPECT_EQ(texts(), edited);
}

// A device that never sealed revisions writes every version without one: the server's number is
// all there is to order them by, so the edit itself decides. An old version replayed under a
// newer number never takes back an edit or a deletion, nor does a restart let it in.
TEST_F(ChatHistoryReplay, AnUnsealedOldVersionNeverUndoesAnUnsealedEditOrDeletion)
{
    storeUnsealed(message(6, "сообщение 6"));
    const auto sixFirst = m_gateway->recordStore[uuid(6)].ciphertext;
    storeUnsealed(message(7, "сообщение 7"));
    const auto sevenFirst = m_gateway->recordStore[uuid(7)].ciphertext;
    storeUnsealed(message(8, "сообщение 8"));
    const auto eightFirst = m_gateway->recordStore[uuid(8)].ciphertext;
    EXPECT_EQ(texts(), (std::vector<std::string> {"сообщение 6", "сообщение 7", "сообщение 8"}));

    // Six is edited twice, seven once without an edit sequence, eight deleted for everyone.
    storeUnsealed(message(6, "исправлено", 4));
    const auto sixEdited = m_gateway->recordStore[uuid(6)].ciphertext;
    storeUnsealed(message(6, "исправлено ещё", 9));
    auto seven = message(7, "исправлено тоже");
    seven["edited"] = true;
    storeUnsealed(seven);
    auto eight = message(8, "");
    eight["deleted"] = true;
    eight["editSequence"] = 2;
    storeUnsealed(eight);
    ASSERT_EQ(texts(), (std::vector<std::string> {"исправлено ещё", "исправлено тоже", ""}));
    const auto edited = [&] {
        std::vector<std::string> out;
        const auto view = settle(m_service->view(kPeer));
        if (view.succeeded()) {
            for (const auto &m : view.value->messages)
                out.push_back(m.deleted() ? "удалено" : m.text());
        }
        return out;
    };
    const std::vector<std::string> held {"исправлено ещё", "исправлено тоже", "удалено"};
    ASSERT_EQ(edited(), held);

    // Through the change feed: every older version under a newer number.
    for (const auto &[n, first] : std::vector<std::pair<int, std::string>> {
             {6, sixFirst}, {6, sixEdited}, {7, sevenFirst}, {8, eightFirst}}) {
        SCOPED_TRACE(n);
        replay(n, first);
        EXPECT_EQ(edited(), held);
    }
    EXPECT_EQ(changeCursor(), m_gateway->sequence);

    // After a restart the window is built again from the first page, which holds them again.
    stop();
    replay(6, sixFirst);
    replay(7, sevenFirst);
    replay(8, eightFirst);
    start();
    EXPECT_EQ(edited(), held);
}

} // namespace
} // namespace app::test
