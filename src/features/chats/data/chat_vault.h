#pragma once

// The encrypted local store of one account's chats: one SQLite file of text keys and sealed
// JSON objects, strictly sequential transactions, and the in-memory history cache that a
// failed transaction puts back as it was.

#include "core/crypto/secret_bytes.h"
#include "core/crypto/vault_key_protector.h"
#include "features/chats/data/serial_gate.h"
#include "features/chats/data/sqlite_database.h"
#include "features/chats/domain/chat_models.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace core {
class KeyValueStore;
namespace session {
class PinOperationBarrier;
}
} // namespace core

namespace sigproto {
class Aes256GcmSiv;
}

namespace chats {

// Seals the 32-byte vault key for the keychain; the account's history key implements it.
using VaultKeyProtector = core::VaultKeyProtector;

using HistoryCache = std::map<std::string, std::map<std::string, HistoryCopy>>;

class VaultTransaction
{
public:
    std::optional<Json> readLocal(const std::string &key);
    std::optional<Json> read(const std::string &key);
    void write(const std::string &key, const Json &value);
    // Every key that begins with the prefix (a range over the primary key: no pattern syntax).
    std::vector<std::string> keys(const std::string &prefix);
    void deleteLocal(const std::string &key);
    void remove(const std::string &key);
    bool isRemoved(const std::string &peer, const std::string &id);
    std::vector<LocalMessage> messages(const std::string &peer);

    void storeHistory(
        const std::string &peer, const std::string &id, const std::optional<HistoryCopy> &copy);
    void replaceHistory(const std::string &peer, std::map<std::string, HistoryCopy> copies,
        std::optional<std::int64_t> before, bool byCreation);
    void addOlderHistory(const std::string &peer, const std::map<std::string, HistoryCopy> &copies,
        std::optional<std::int64_t> before);
    bool openCachedHistory(const std::string &peer);
    // Whether the message's copy lies below the window's lower bound.
    bool historyOutsideWindow(const std::string &peer, const std::string &id);
    std::optional<std::int64_t> historyBefore(const std::string &peer);
    bool historyByCreation(const std::string &peer);
    std::optional<std::int64_t> oldestLoadedSequence(const std::string &peer);

private:
    friend class ChatVault;
    VaultTransaction(SqliteDatabase &db, const sigproto::Aes256GcmSiv &cipher,
        const std::string &accountId, HistoryCache &cache)
        : m_db(db)
        , m_cipher(cipher)
        , m_accountId(accountId)
        , m_cache(cache)
    { }
    void writeCopy(const std::string &peer, const std::string &id, const HistoryCopy &copy);
    void mergeLocal(const std::string &peer, const std::string &id, const HistoryCopy &copy);
    void writeMarker(const std::string &peer, std::optional<std::int64_t> before, bool byCreation);
    void snapshot(const std::string &peer);
    void rollbackHistory();

    SqliteDatabase &m_db;
    const sigproto::Aes256GcmSiv &m_cipher;
    const std::string &m_accountId;
    HistoryCache &m_cache;
    std::map<std::string, std::optional<std::map<std::string, HistoryCopy>>> m_snapshot;
};

class ChatVault : public std::enable_shared_from_this<ChatVault>
{
public:
    using Body = std::function<QCoro::Task<void>(VaultTransaction &)>;
    using SyncBody = std::function<void(VaultTransaction &)>;

    ~ChatVault();

    static QCoro::Task<std::shared_ptr<ChatVault>> open(std::string path, std::string accountId,
        std::shared_ptr<VaultKeyProtector> protector,
        std::shared_ptr<core::KeyValueStore> keychain);
    static QCoro::Task<void> deleteStoredData(
        std::string path, std::string accountId, std::shared_ptr<core::KeyValueStore> keychain);
    static std::string storageKey(const std::string &accountId);
    static std::string sealedStorageKey(const std::string &accountId);
    static core::SecretBytes randomBytes(std::size_t count);

    // A body that may await; the next transaction waits for it.
    QCoro::Task<void> transaction(Body body);
    // The same for a body that does not await (most of them).
    QCoro::Task<void> update(SyncBody body);
    QCoro::Task<void> close();

    // Log-out and device clean-up close the vault before they delete anything.
    void registerWith(core::session::PinOperationBarrier &barrier);

    std::optional<HistoryCopy> historyCopy(const std::string &peer, const std::string &id) const;
    bool hasHistory(const std::string &peer) const { return m_cache.count(peer) > 0; }
    const std::string &accountId() const { return m_accountId; }

private:
    ChatVault(std::string accountId, std::unique_ptr<SqliteDatabase> db,
        std::unique_ptr<sigproto::Aes256GcmSiv> cipher);
    static void checkKey(SqliteDatabase &db, const sigproto::Aes256GcmSiv &cipher,
        const std::string &accountId, bool created);

    std::string m_accountId;
    std::unique_ptr<SqliteDatabase> m_db;
    std::unique_ptr<sigproto::Aes256GcmSiv> m_cipher;
    HistoryCache m_cache;
    SerialGate m_gate;
    bool m_closing = false;
    bool m_closed = false;
    core::session::PinOperationBarrier *m_barrier = nullptr;
    std::uint64_t m_barrierId = 0;
};

} // namespace chats
