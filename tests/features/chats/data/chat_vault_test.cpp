/*
 * Exercises the chat vault on a real SQLite file: how its key is made, moved and refused, how
 * values are sealed, and how listings, rollbacks, message reads, history copies and deletion
 * behave. A test opens a vault through the fixture, changes it inside transaction bodies, and
 * checks the result through the vault, the raw file or the in-memory keychain. The path, protector
 * and keychain stay the same for the whole test, so closing a vault and opening another acts as a
 * restart on the same data. Changes made to the file past the vault are made after it is closed.
 */
#include "chat_test_support.h"
#include "core/session/pin_operation_barrier.h"
#include "features/chats/domain/chat_failure.h"
#include "local_zone.h"

#include <QFile>
#include <cmath>
#include <set>
#include <sqlite3.h>

using namespace chats;
using namespace chats::test;

namespace {

const std::string kAccount = "5b0e7a52-3c1f-4d2a-9b7e-0c4d1e2f3a4b";
const std::string kPeer = "8a1d2c3b-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

// Googletest builds a new fixture for each test, so a test starts with an empty directory and an
// empty keychain.
class ChatVaultTest : public ::testing::Test
{
protected:
    std::string path() const { return m_dir.filePath("vault.sqlite").toStdString(); }
    std::shared_ptr<ChatVault> open()
    {
        return openVault(path(), kAccount, m_protector, m_keychain);
    }
    // Gives the text of the refusal, or nothing when the vault opened. A vault that did open is
    // closed here, so the next attempt in the same test does not meet it still open.
    std::optional<std::string> openFailure()
    {
        auto outcome = settle(ChatVault::open(path(), kAccount, m_protector, m_keychain));
        if (outcome.succeeded()) {
            settle((*outcome.value)->close());
            return std::nullopt;
        }
        return failureText(outcome.error);
    }

    // Deletes the directory, and the vault file with it, when the fixture goes away.
    QTemporaryDir m_dir;
    // One protector serves every opening in a test, so a key sealed by the first vault can be
    // unsealed by the next. Tests also use it directly to look inside the sealed entry.
    std::shared_ptr<TestProtector> m_protector = std::make_shared<TestProtector>();
    std::shared_ptr<core::MemoryKeyValueStore> m_keychain
        = std::make_shared<core::MemoryKeyValueStore>();
};

// Works on a connection of its own and knows nothing of the vault's key or caches, which is why
// callers close the vault first and open a new one afterwards.
void rawExec(const std::string &path, const char *sql)
{
    sqlite3 *db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    sqlite3_close(db);
}

// Returns the bytes as they lie in the file, still sealed, or an empty vector when there is no
// such row.
std::vector<std::uint8_t> rawRow(const std::string &path, const std::string &key)
{
    sqlite3 *db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_stmt *st = nullptr;
    sqlite3_prepare_v2(db, "SELECT data FROM records WHERE key = ?", -1, &st, nullptr);
    sqlite3_bind_text(st, 1, key.c_str(), -1, SQLITE_TRANSIENT);
    std::vector<std::uint8_t> out;
    if (sqlite3_step(st) == SQLITE_ROW) {
        // The pointer belongs to the statement and dies with its finalize, so the bytes are copied
        // out before that.
        const auto *p = static_cast<const std::uint8_t *>(sqlite3_column_blob(st, 0));
        out.assign(p, p + sqlite3_column_bytes(st, 0));
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
}

} // namespace

TEST_F(ChatVaultTest, FirstOpenMakesASealedKeyAndReadsItBack)
{
    auto vault = open();
    ASSERT_TRUE(vault);
    // Reads the keychain directly, without the vault, to see what was really stored.
    const auto sealed = m_keychain->peek(ChatVault::sealedStorageKey(kAccount));
    ASSERT_TRUE(sealed);
    // The sealed entry has to open to a full 32-byte key, and the plain legacy entry must not be
    // written beside it.
    EXPECT_EQ(m_protector->open(*sealed).size(), 32u);
    EXPECT_FALSE(m_keychain->peek(ChatVault::storageKey(kAccount)));
    EXPECT_TRUE(QFile::exists(QString::fromStdString(path())));
    settle(vault->close());
}

TEST_F(ChatVaultTest, LegacyKeyIsSealedAndItsRowsStayReadable)
{
    // A vault written under the legacy entry only, before the key check record existed.
    {
        // An ordinary vault is made first and then turned back into an old one: the check row is
        // deleted, and the same key is moved from the sealed entry to the legacy one.
        auto vault = open();
        ASSERT_TRUE(vault);
        run(*vault, [](VaultTransaction &tx) { tx.write("draft:x", Json {{"text", "привет"}}); });
        settle(vault->close());
    }
    rawExec(path(), "DELETE FROM records WHERE key = 'vault-check'");
    // The key is taken out before its sealed entry is removed. A new key here would leave the row
    // unreadable.
    const auto legacyKey = core::base64::encode(
        m_protector->open(*m_keychain->peek(ChatVault::sealedStorageKey(kAccount))).view());
    settle(m_keychain->remove(ChatVault::sealedStorageKey(kAccount)));
    m_keychain->put(ChatVault::storageKey(kAccount), legacyKey);
    {
        // This opening does the move: afterwards the check row is back, the legacy entry is gone
        // and the sealed one exists.
        auto vault = open();
        ASSERT_TRUE(vault);
        settle(vault->close());
    }
    EXPECT_FALSE(rawRow(path(), "vault-check").empty());
    EXPECT_FALSE(m_keychain->peek(ChatVault::storageKey(kAccount)));
    const auto sealed = m_keychain->peek(ChatVault::sealedStorageKey(kAccount));
    ASSERT_TRUE(sealed);
    // The bytes must be the old key's, merely sealed. A freshly made key would also fill the entry
    // but lose the rows.
    EXPECT_EQ(core::base64::encode(m_protector->open(*sealed).view()), legacyKey);
    // Opens once more with the sealed entry alone, to show that the old row can be read without
    // the legacy one.
    auto vault = open();
    ASSERT_TRUE(vault);
    run(*vault, [](VaultTransaction &tx) { EXPECT_EQ(tx.read("draft:x")->at("text"), "привет"); });
    settle(vault->close());
}

TEST_F(ChatVaultTest, RefusesToOpenInTheStatesThatWouldLoseOrResetData)
{
    // Sealed key, no file.
    m_keychain->put(ChatVault::sealedStorageKey(kAccount),
        m_protector->seal(core::SecretBytes::random(32).view()));
    EXPECT_EQ(openFailure(), "Хранилище переписки потеряно. Возобновлять старые сессии нельзя.");
    // A refusal must not leave a new empty file behind, since that would blur the evidence that
    // the old one was lost.
    EXPECT_FALSE(QFile::exists(QString::fromStdString(path())));

    // A key that does not open under the history key.
    m_keychain->put(ChatVault::sealedStorageKey(kAccount), "bm90IGEga2V5");
    // There is still no file at this point, yet the complaint is about the key: unsealing is tried
    // before the missing file is reported.
    EXPECT_EQ(openFailure(), "Ключ хранилища не открывается ключом истории.");

    // Rows and no key at all.
    settle(m_keychain->remove(ChatVault::sealedStorageKey(kAccount)));
    {
        // With neither key entry nor file the vault is simply new, so this opening succeeds and
        // gives the test a file with a row in it.
        auto vault = open();
        ASSERT_TRUE(vault);
        run(*vault, [](VaultTransaction &tx) { tx.write("a", Json::object()); });
        settle(vault->close());
    }
    // Both entries go, so the rows remain with no key. Making a new key here would amount to a
    // silent reset, which the expected text forbids.
    settle(m_keychain->remove(ChatVault::sealedStorageKey(kAccount)));
    settle(m_keychain->remove(ChatVault::storageKey(kAccount)));
    EXPECT_EQ(openFailure(), "Ключ хранилища потерян. Автоматический сброс запрещён.");

    // One byte short and one byte long of the 32 the key has, so that a check of the minimum or
    // maximum alone would not pass.
    for (int size : {31, 33}) {
        SCOPED_TRACE(size);
        m_keychain->put(ChatVault::storageKey(kAccount),
            core::base64::encode(std::vector<std::uint8_t>(static_cast<std::size_t>(size), 1)));
        EXPECT_EQ(openFailure(), "Ключ хранилища повреждён.");
        // Clears both places a key can be in, so the second size starts from the same state as the
        // first.
        settle(m_keychain->remove(ChatVault::storageKey(kAccount)));
        settle(m_keychain->remove(ChatVault::sealedStorageKey(kAccount)));
    }
}

TEST_F(ChatVaultTest, AKeyThatIsNotReadBackIsReportedAndNotUsed)
{
    // The write is lost, so the key is missing when the vault looks for it again. The fault is
    // spent on this first opening, which lets the second one store its key.
    m_keychain->inject(
        core::MemoryKeyValueStore::Operation::Write, core::MemoryKeyValueStore::Fault::Lose);
    EXPECT_EQ(openFailure(), "Не удалось сохранить ключ хранилища.");
    EXPECT_FALSE(m_keychain->peek(ChatVault::sealedStorageKey(kAccount)));
    // The file holds only the check of a key never stored: the next start makes a new vault.
    EXPECT_EQ(openFailure(), std::nullopt);
}

TEST_F(ChatVaultTest, AFileEmptiedOrDamagedUnderAStoredKeyIsNotOpenedAsANewVault)
{
    // Deletes the file and the keys left by the previous case before making a vault with one row,
    // so the damage of one case cannot reach the next.
    const auto fresh = [&] {
        settle(ChatVault::deleteStoredData(path(), kAccount, m_keychain));
        auto vault = open();
        ASSERT_TRUE(vault);
        run(*vault, [](VaultTransaction &tx) { tx.write("state:x", Json {{"cursor", 5}}); });
        settle(vault->close());
    };
    // Replaces the whole file. The companions are removed first, so that SQLite cannot bring pages
    // from an old write-ahead log into the new content.
    const auto rewrite = [&](const QByteArray &bytes) {
        for (const char *suffix : {"-wal", "-shm"})
            QFile::remove(QString::fromStdString(path() + suffix));
        QFile file(QString::fromStdString(path()));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
    };
    // A file with nothing in it and a file without rows both count as lost history, because a
    // stored key says there was some. Bytes that are not a database get a different text.
    const struct
    {
        const char *why;
        std::function<void()> spoil;
        std::string text;
    } cases[] = {
        {"cut to zero bytes", [&] { rewrite({}); },
            "Хранилище переписки потеряно. Возобновлять старые сессии нельзя."},
        {"emptied of its rows", [&] { rawExec(path(), "DELETE FROM records"); },
            "Хранилище переписки потеряно. Возобновлять старые сессии нельзя."},
        {"not a database", [&] { rewrite(QByteArray(8192, 'x')); },
            "Файл хранилища переписки повреждён. Доступ остановлен."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        fresh();
        c.spoil();
        EXPECT_EQ(openFailure(), c.text);
        // The refusal must keep the key: without it the next start would take an emptied file for
        // a new vault.
        EXPECT_TRUE(m_keychain->peek(ChatVault::sealedStorageKey(kAccount)));
    }
}

TEST_F(ChatVaultTest, ValuesAreSealedWithFreshNoncesAndBoundToTheirKeyAndAccount)
{
    auto vault = open();
    ASSERT_TRUE(vault);
    run(*vault, [](VaultTransaction &tx) { tx.write("draft:a", Json {{"text", "one"}}); });
    const auto first = rawRow(path(), "draft:a");
    // Writes an equal value again; only a new nonce can make the stored bytes differ.
    run(*vault, [](VaultTransaction &tx) { tx.write("draft:a", Json {{"text", "one"}}); });
    const auto second = rawRow(path(), "draft:a");
    EXPECT_NE(first, second);
    // The plain text must not appear anywhere in the stored bytes.
    EXPECT_EQ(std::string(first.begin(), first.end()).find("one"), std::string::npos);
    // Nonces come from a pool of random bytes: none repeats past a refill of it.
    run(*vault, [](VaultTransaction &tx) {
        for (int i = 0; i < 800; ++i)
            tx.write("draft:n" + std::to_string(i), Json::object());
    });
    std::set<std::string> nonces;
    // The rows are read raw, because the nonce is the first 12 bytes of the stored data and the
    // vault does not hand it out.
    for (const auto &[key, data] : rawRows(path())) {
        if (!key.starts_with("draft:"))
            continue;
        ASSERT_GE(data.size(), 12u);
        nonces.insert(data.substr(0, 12));
    }
    // The 800 numbered rows and draft:a, which match the filter at this point; draft:b is written
    // later. A repeated nonce would make the set smaller.
    EXPECT_EQ(nonces.size(), 801u);

    // A value moved under another key does not open there.
    run(*vault, [&](VaultTransaction &tx) { tx.write("draft:b", Json::object()); });
    settle(vault->close());
    sqlite3 *db = nullptr;
    // Copies the sealed bytes of draft:a over those of draft:b. They are intact in themselves, so
    // only the tie to the row's key can make them unreadable there.
    sqlite3_open(path().c_str(), &db);
    sqlite3_exec(db,
        "UPDATE records SET data = (SELECT data FROM records WHERE key = 'draft:a') "
        "WHERE key = 'draft:b'",
        nullptr, nullptr, nullptr);
    sqlite3_close(db);
    vault = open();
    ASSERT_TRUE(vault);
    // The failed read ends the transaction, so the body needs no check of its own.
    const auto moved = settle(vault->update([](VaultTransaction &tx) { tx.readLocal("draft:b"); }));
    EXPECT_FALSE(moved.succeeded());
    // The source row still opens under its own key, which shows that the move and not the copying
    // of bytes was refused.
    run(*vault,
        [](VaultTransaction &tx) { EXPECT_EQ(tx.readLocal("draft:a")->at("text"), "one"); });
    settle(vault->close());
}

// The characters % and _ are wildcards in an SQL LIKE pattern. Taken so, "a%b:" would also list
// "axb:1", and "a_b" would also list the keys that begin with "a%b" or "axb".
TEST_F(ChatVaultTest, KeyListingTakesThePrefixLiterally)
{
    auto vault = open();
    ASSERT_TRUE(vault);
    run(*vault, [](VaultTransaction &tx) {
        for (const char *key : {"a%b:1", "a%b:2", "axb:1", "a_b:1", "a%c", "a%b"})
            tx.write(key, Json::object());
        auto listed = tx.keys("a%b:");
        // Sorted here so that the test does not depend on the order in which keys are listed.
        std::sort(listed.begin(), listed.end());
        EXPECT_EQ(listed, (std::vector<std::string> {"a%b:1", "a%b:2"}));
        EXPECT_EQ(tx.keys("a_b").size(), 1u);
        EXPECT_TRUE(tx.keys("zzz").empty());
    });
    settle(vault->close());
}

// A listing that found nothing is remembered; every write or delete under the prefix, committed
// or rolled back, shows in the next listing.
TEST_F(ChatVaultTest, KeyListingsFollowWritesDeletesAndRollbacks)
{
    auto vault = open();
    ASSERT_TRUE(vault);
    // Lists in a transaction of its own, so it sees what was committed and nothing else.
    const auto listed = [&] {
        std::vector<std::string> keys;
        run(*vault, [&](VaultTransaction &tx) { keys = tx.keys("queue:p:"); });
        return keys;
    };
    // The first call finds nothing and the second may answer from memory; they must agree.
    EXPECT_TRUE(listed().empty());
    EXPECT_TRUE(listed().empty());
    run(*vault, [](VaultTransaction &tx) {
        // The empty answer is given within the same transaction as the write that follows, so the
        // write has to undo it at once, before any commit.
        EXPECT_TRUE(tx.keys("queue:p:").empty());
        tx.write("queue:p:1", Json::object());
        EXPECT_EQ(tx.keys("queue:p:").size(), 1u);
    });
    EXPECT_EQ(listed(), std::vector<std::string> {"queue:p:1"});
    EXPECT_FALSE(settle(vault->update([](VaultTransaction &tx) {
        // The body sees its own delete, and after the throw the key must be listed again.
        tx.deleteLocal("queue:p:1");
        EXPECT_TRUE(tx.keys("queue:p:").empty());
        throw std::runtime_error("body failed");
    })).succeeded());
    EXPECT_EQ(listed(), std::vector<std::string> {"queue:p:1"});
    run(*vault, [](VaultTransaction &tx) { tx.deleteLocal("queue:p:1"); });
    EXPECT_TRUE(listed().empty());
    // The opposite case: an empty prefix gets a key that is then rolled back, and the listing must
    // be empty again.
    EXPECT_FALSE(settle(vault->update([](VaultTransaction &tx) {
        tx.write("queue:p:2", Json::object());
        throw std::runtime_error("body failed");
    })).succeeded());
    EXPECT_TRUE(listed().empty());
    // A key that only sorts near the prefix changes nothing under it.
    run(*vault, [](VaultTransaction &tx) { tx.write("queue:p", Json::object()); });
    EXPECT_TRUE(listed().empty());
    settle(vault->close());
}

TEST_F(ChatVaultTest, AFailedTransactionLeavesRowsAndHistoryCacheAsTheyWere)
{
    auto vault = open();
    ASSERT_TRUE(vault);
    run(*vault, [](VaultTransaction &tx) {
        // The committed state to return to: message m1 and 10 as the value historyBefore gives.
        tx.replaceHistory(kPeer, {{"m1", HistoryCopy {1, Json {{"text", "old"}}, 1}}}, 10, true);
    });
    const auto failed = settle(vault->update([](VaultTransaction &tx) {
        tx.write("draft:p", Json {{"text", "lost"}});
        // Replaces the whole history of the chat, m1 included, before the throw, so the rollback
        // has to restore the cache as well as the rows.
        tx.replaceHistory(kPeer, {{"m2", HistoryCopy {1, Json {{"text", "new"}}, 2}}}, 5, false);
        throw std::runtime_error("body failed");
    }));
    EXPECT_FALSE(failed.succeeded());
    // Asked of the vault outside a transaction, so the answer does not pass through a
    // transaction's own view.
    EXPECT_TRUE(vault->historyCopy(kPeer, "m1"));
    EXPECT_FALSE(vault->historyCopy(kPeer, "m2"));
    run(*vault, [](VaultTransaction &tx) {
        EXPECT_FALSE(tx.readLocal("draft:p"));
        EXPECT_EQ(tx.historyBefore(kPeer), 10);
    });
    // A first-time cache entry is removed again on rollback.
    const auto other = "11111111-2222-4333-8444-555555555555";
    // This chat had no history record. After the rollback it must be unknown again, not known with
    // an empty history, since hasHistory tells the two apart.
    EXPECT_FALSE(settle(vault->update([&](VaultTransaction &tx) {
        tx.replaceHistory(other, {}, std::nullopt, false);
        throw std::runtime_error("fail");
    })).succeeded());
    EXPECT_FALSE(vault->hasHistory(other));
    settle(vault->close());
}

TEST_F(ChatVaultTest, RowsReadInAFailedTransactionReadAsCommittedAfterIt)
{
    auto vault = open();
    ASSERT_TRUE(vault);
    struct Case
    {
        const char *name;
        // Empty when the row does not exist before the failed transaction; it is then expected to
        // be absent afterwards too.
        std::optional<Json> committed;
        std::function<void(VaultTransaction &)> change;
    };
    const std::vector<Case> cases {
        {"written anew", std::nullopt,
            [](VaultTransaction &tx) {
                tx.write("draft:x", Json {{"text", "new"}});
            }},
        {"changed", Json {{"text", "one"}},
            [](VaultTransaction &tx) {
                tx.write("draft:x", Json {{"text", "two"}});
            }},
        {"deleted", Json {{"text", "one"}},
            [](VaultTransaction &tx) { tx.deleteLocal("draft:x"); }},
        {"changed twice", Json {{"text", "one"}},
            [](VaultTransaction &tx) {
                tx.write("draft:x", Json {{"text", "two"}});
                tx.readLocal("draft:x");
                tx.write("draft:x", Json {{"text", "three"}});
            }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Deletes first, so that a case starts from its own committed value and not from what the
        // previous one left.
        run(*vault, [&](VaultTransaction &tx) {
            tx.deleteLocal("draft:x");
            if (c.committed)
                tx.write("draft:x", *c.committed);
        });
        // Reads before and after the change, giving a cache the chance to hold both the committed
        // and the uncommitted value when the body throws.
        const auto failed = settle(vault->update([&](VaultTransaction &tx) {
            tx.readLocal("draft:x");
            c.change(tx);
            tx.readLocal("draft:x");
            throw std::runtime_error("body failed");
        }));
        EXPECT_FALSE(failed.succeeded());
        run(*vault, [&](VaultTransaction &tx) { EXPECT_EQ(tx.readLocal("draft:x"), c.committed); });
    }
    // A number written reads back as the stored text parses, whatever type it was written as,
    // whether the row was read before its write (and its value kept) or not.
    std::string kept;
    run(*vault, [&](VaultTransaction &tx) {
        tx.write("draft:n", Json {{"n", std::int64_t {5}}});
        // The JSON parser reads a non-negative integer as unsigned, although a signed one was
        // written. Comparing values would not show this, as 5 equals 5 in either type.
        EXPECT_TRUE(tx.readLocal("draft:n")->at("n").is_number_unsigned());
        // Only draft:n has a value that was read before the next write; draft:m was looked up and
        // found missing. Both must read back alike.
        EXPECT_FALSE(tx.readLocal("draft:m"));
        for (const char *key : {"draft:n", "draft:m"})
            tx.write(key, Json {{"n", std::int64_t {6}}, {"f", 1.0}, {"nan", NAN}});
        const auto again = tx.readLocal("draft:n");
        EXPECT_TRUE(again->at("n").is_number_unsigned());
        EXPECT_TRUE(again->at("f").is_number_float());
        // JSON text has no NaN: it is stored as null, so the value must read as null even before
        // the row is read from the file.
        EXPECT_TRUE(again->at("nan").is_null());
        EXPECT_EQ(tx.readLocal("draft:m"), again);
        kept = again->dump();
    });
    settle(vault->close());
    // A new vault has no kept values, so the text now comes from the stored row and must equal
    // what was read right after the write.
    vault = open();
    run(*vault, [&](VaultTransaction &tx) { EXPECT_EQ(tx.readLocal("draft:n")->dump(), kept); });
    settle(vault->close());
}

TEST_F(ChatVaultTest, TransactionsRunInCallOrderAndCloseWaitsForQueuedOnes)
{
    auto vault = open();
    ASSERT_TRUE(vault);
    std::vector<int> order;
    // Holds its transaction open over a 50 ms wait. If the next one could slip in during it, the
    // order would be 1, 3, 2 and the row would not be there yet.
    auto slow = vault->transaction([&](VaultTransaction &tx) -> QCoro::Task<void> {
        order.push_back(1);
        co_await QCoro::sleepFor(std::chrono::milliseconds(50));
        tx.write("k", Json {{"v", 1}});
        order.push_back(2);
    });
    auto next = vault->update([&](VaultTransaction &tx) {
        order.push_back(3);
        EXPECT_EQ(tx.readLocal("k")->at("v"), 1);
    });
    // Called while the first transaction is still waiting and the second is queued, and not
    // awaited until both are done.
    auto closing = vault->close();
    // Asked for after close(), so it is refused, while the two asked for earlier still run to
    // their end.
    const auto late = settle(vault->update([](VaultTransaction &) {}));
    EXPECT_EQ(failureText(late.error), "Хранилище закрывается.");
    EXPECT_TRUE(settle(std::move(slow)).succeeded());
    EXPECT_TRUE(settle(std::move(next)).succeeded());
    EXPECT_TRUE(settle(std::move(closing)).succeeded());
    EXPECT_EQ(order, (std::vector<int> {1, 2, 3}));
}

TEST_F(ChatVaultTest, MessagesAreOrderedAndMarkersHideThem)
{
    auto vault = open();
    ASSERT_TRUE(vault);
    // A sequence of 0 means none: the field is left out, as in the pending messages below.
    const auto msg
        = [](const std::string &id, bool pending, int sequence, const std::string &time) {
              Json m {{"id", id}, {"text", "t"}, {"time", time}, {"pending", pending}};
              if (sequence)
                  m["sequence"] = sequence;
              return m;
          };
    // Written out of order on purpose. Sent messages come first by sequence, s2 before s5,
    // although their time is later than the pending ones'. Pending messages follow by time, and
    // the equal times of p1a and p1b are settled in favour of p1a.
    run(*vault, [&](VaultTransaction &tx) {
        const auto key = [](const std::string &id) { return "message:" + kPeer + ":s:" + id; };
        tx.write(key("p2"), msg("p2", true, 0, "2024-01-01T00:00:02.000Z"));
        tx.write(key("p1b"), msg("p1b", true, 0, "2024-01-01T00:00:01.000Z"));
        tx.write(key("p1a"), msg("p1a", true, 0, "2024-01-01T00:00:01.000Z"));
        tx.write(key("s5"), msg("s5", false, 5, "2024-01-01T00:00:09.000Z"));
        tx.write(key("s2"), msg("s2", false, 2, "2024-01-01T00:00:09.000Z"));
        tx.write(key("gone"), msg("gone", false, 3, "2024-01-01T00:00:09.000Z"));
        tx.write(key("erased"), msg("erased", false, 4, "2024-01-01T00:00:09.000Z"));
        // The two ways to hide a message: a marker beside a row that stays, and tx.remove, which
        // leaves an erase marker behind.
        tx.write("deleted:" + kPeer + ":gone", Json::object());
        tx.remove(key("erased"));
        std::vector<std::string> ids;
        for (const auto &m : tx.messages(kPeer))
            ids.push_back(m.id());
        EXPECT_EQ(ids, (std::vector<std::string> {"s2", "s5", "p1a", "p1b", "p2"}));
        // A plain read honours the marker too, though the row was never deleted.
        EXPECT_FALSE(tx.read(key("gone")));
        EXPECT_TRUE(tx.readLocal("erase:" + kPeer + ":erased"));
    });
    settle(vault->close());
}

// The older copy is passed over quietly: an error would have rolled back revision 5 as well, as
// both are stored in one transaction.
TEST_F(ChatVaultTest, HistoryCopiesNeverGoBackToAnOlderRevision)
{
    auto vault = open();
    ASSERT_TRUE(vault);
    run(*vault, [](VaultTransaction &tx) {
        tx.replaceHistory(kPeer, {}, std::nullopt, false);
        tx.storeHistory(kPeer, "m", HistoryCopy {5, Json {{"text", "five"}}, 1});
        tx.storeHistory(kPeer, "m", HistoryCopy {4, Json {{"text", "four"}}, 1});
    });
    EXPECT_EQ(vault->historyCopy(kPeer, "m")->revision, 5);
    settle(vault->close());
}

TEST_F(ChatVaultTest, ACopyHeldAlreadyIsNotWrittenAgainWhateverOrderItsKeysStandIn)
{
    auto vault = open();
    ASSERT_TRUE(vault);
    const auto key = "history:" + kPeer + ":m";
    // Builds the same three fields with the same values, added in one order or the other, so that
    // the two objects differ at most in the order of keys.
    const auto content = [](bool reversed) {
        Json json = Json::object();
        for (const char *field : reversed ? std::vector {"text", "sequence", "id"}
                                          : std::vector {"id", "sequence", "text"})
            json[field] = std::string(field) == "sequence" ? Json(3) : Json(field);
        return json;
    };
    std::uint64_t count = 0;
    run(*vault, [&](VaultTransaction &tx) {
        tx.replaceHistory(kPeer, {}, std::nullopt, false);
        tx.storeHistory(kPeer, "m", HistoryCopy {2, content(false), 7, true});
    });
    const auto held = rawRow(path(), key);
    ASSERT_FALSE(held.empty());
    // As the feed hands back what this device uploaded: the row keeps its bytes, and the chat
    // names no changed message, so an open chat reads nothing again.
    run(*vault, [&](VaultTransaction &tx) {
        // Taken inside the transaction and before the store, so a change the store makes would
        // come after this point.
        count = tx.changeCount();
        tx.storeHistory(kPeer, "m", HistoryCopy {2, content(true), 7, true});
    });
    // Each write seals with a fresh nonce, so equal bytes prove that the row was not written
    // again, not merely that its value is the same.
    EXPECT_EQ(rawRow(path(), key), held);
    // An empty set says that nothing changed, which is a different answer from having no set at
    // all.
    EXPECT_EQ(vault->changedSince(kPeer, count), std::optional(std::set<std::string>()));
    // A newer one is written.
    auto newer = content(false);
    newer["text"] = "другой";
    // A higher revision with another text is the contrast: it must reach both the row and the copy
    // the vault hands out.
    run(*vault, [&](VaultTransaction &tx) {
        tx.storeHistory(kPeer, "m", HistoryCopy {3, newer, 7, true});
    });
    EXPECT_NE(rawRow(path(), key), held);
    EXPECT_EQ(vault->historyCopy(kPeer, "m")->content.at("text"), "другой");
    settle(vault->close());
}

TEST_F(ChatVaultTest, ReadsKeepTheEarlierExpiryAndPassOverACopyWhoseExpiryIsNotADate)
{
    // In this notation the sign is reversed: UTC-3 is three hours ahead of UTC. A time without a
    // zone is read as local, so the expected results depend on it.
    const testing_support::LocalZone ahead("UTC-3");
    auto vault = open();
    ASSERT_TRUE(vault);
    const auto key
        = [](const std::string &id) { return "message:" + kPeer + ":" + kPeer + ":" + id; };
    const auto row = [](const std::string &id, const char *expiry) {
        return Json {{"id", id}, {"text", "t"}, {"time", "2024-01-01T00:00:00.000Z"},
            {"sequence", 1}, {"expiresAt", expiry}};
    };
    // The description serves as the message id too, so the row and the history copy of a case meet
    // under one id, and a failure names the case.
    const struct
    {
        const char *why;
        const char *own;
        const char *copy;
        const char *expected;
    } cases[] = {
        {"a copy not a date", "2030-01-01T00:00:00.000Z", "soon", "2030-01-01T00:00:00.000Z"},
        {"a copy without a zone, earlier in local time", "2030-01-01T00:00:00.000Z",
            "2030-01-01T02:00:00", "2030-01-01T02:00:00"},
        {"a copy without a zone, later in local time", "2030-01-01T00:00:00.000Z",
            "2030-01-01T03:30:00", "2030-01-01T00:00:00.000Z"},
    };
    run(*vault, [&](VaultTransaction &tx) {
        tx.replaceHistory(kPeer, {}, std::nullopt, false);
        for (const auto &c : cases) {
            tx.write(key(c.why), row(c.why, c.own));
            tx.storeHistory(kPeer, c.why, HistoryCopy {1, row(c.why, c.copy), 1});
        }
    });
    // The same message is read in three ways, through the list, by row key and by id, and all must
    // settle on the same expiry.
    run(*vault, [&](VaultTransaction &tx) {
        std::map<std::string, Json> listed;
        for (const auto &m : tx.messages(kPeer))
            listed[m.id()] = m.map().at("expiresAt");
        for (const auto &c : cases) {
            SCOPED_TRACE(c.why);
            EXPECT_EQ(tx.read(key(c.why))->at("expiresAt"), c.expected);
            EXPECT_EQ(tx.message(kPeer, c.why)->map().at("expiresAt"), c.expected);
            EXPECT_EQ(listed[c.why], c.expected);
        }
    });
    settle(vault->close());
}

TEST_F(ChatVaultTest, DeletionRemovesKeysFirstThenTheFileAndItsCompanions)
{
    auto vault = open();
    ASSERT_TRUE(vault);
    settle(vault->close());
    // Creates empty companion files by hand, because a cleanly closed vault need not leave any and
    // the deletion has to cover them.
    for (const char *suffix : {"-wal", "-shm", "-journal"}) {
        QFile companion(QString::fromStdString(path() + suffix));
        companion.open(QIODevice::WriteOnly);
    }
    // Puts a legacy entry beside the sealed one, so that both places have to be cleared.
    m_keychain->put(ChatVault::storageKey(kAccount), "legacy");
    EXPECT_TRUE(settle(ChatVault::deleteStoredData(path(), kAccount, m_keychain)).succeeded());
    EXPECT_TRUE(m_keychain->entries().empty());
    for (const char *suffix : {"", "-wal", "-shm", "-journal"})
        EXPECT_FALSE(QFile::exists(QString::fromStdString(path() + suffix))) << suffix;

    // A key that stays in the keychain keeps the files.
    vault = open();
    ASSERT_TRUE(vault);
    settle(vault->close());
    // Loses one removal, that of the sealed key, so the entry is still there afterwards.
    m_keychain->inject(core::MemoryKeyValueStore::Operation::Remove,
        core::MemoryKeyValueStore::Fault::Lose, 1, ChatVault::sealedStorageKey(kAccount));
    // The deletion stops at the key. Going on would leave a key with no file, the state in which a
    // later opening refuses with the history reported lost.
    const auto kept = settle(ChatVault::deleteStoredData(path(), kAccount, m_keychain));
    EXPECT_EQ(failureText(kept.error), "Не удалось удалить ключ хранилища.");
    EXPECT_TRUE(QFile::exists(QString::fromStdString(path())));
}

TEST_F(ChatVaultTest, TheAccountCleanUpClosesTheVaultBeforeItsBody)
{
    auto vault = open();
    ASSERT_TRUE(vault);
    core::session::PinOperationBarrier barrier;
    // From here the barrier can close the vault; the test itself never calls close().
    vault->registerWith(barrier);
    bool closedBeforeBody = false;
    const auto cleanup = settle(barrier.cleanup(kAccount, [&]() -> QCoro::Task<void> {
        // Runs inside the clean-up's body and uses the refusal as a probe: this text comes back
        // only if closing began before the body did.
        const auto refused = settle(vault->update([](VaultTransaction &) {}));
        closedBeforeBody = failureText(refused.error) == "Хранилище закрывается.";
        co_return;
    }));
    EXPECT_TRUE(cleanup.succeeded());
    EXPECT_TRUE(closedBeforeBody);
}
