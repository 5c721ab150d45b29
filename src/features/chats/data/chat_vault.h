#pragma once

// The encrypted local store of one account's chats: one SQLite file of text keys and sealed
// JSON objects, strictly sequential transactions, and the in-memory history cache that a
// failed transaction puts back as it was.

#include "core/crypto/secret_bytes.h"
#include "core/crypto/vault_key_protector.h"
#include "features/chats/data/serial_gate.h"
#include "features/chats/data/sqlite_database.h"
#include "features/chats/domain/chat_models.h"

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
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

// The chats whose history window is open; their copies are read from their "history:" rows.
using HistoryCache = std::set<std::string>;

// Values of rows read lately: every chat step reads the same few rows (the Signal state above
// all), and each read would decrypt and parse them again. A write drops the row's value, and a
// transaction that fails drops the values of every row it wrote.
class VaultValues
{
public:
    static constexpr std::size_t kLimit = 128;
    const Json *find(const std::string &key) const
    {
        const auto it = m_values.find(key);
        return it == m_values.end() ? nullptr : &it->second;
    }
    void keep(const std::string &key, const Json &value)
    {
        // Bounded the simple way: a chat step reads far fewer rows than this.
        if (m_values.size() >= kLimit && !m_values.count(key))
            m_values.clear();
        m_values[key] = value;
    }
    // Rows looked for and not found: every message written looks for its removal markers, its
    // other rows and its copy, most of which do not exist. A write of the row drops it here too.
    static constexpr std::size_t kAbsentLimit = 4096;
    bool absent(const std::string &key) const { return m_absent.count(key) > 0; }
    void keepAbsent(const std::string &key)
    {
        if (m_absent.size() >= kAbsentLimit)
            m_absent.clear();
        m_absent.insert(key);
    }
    // Prefixes ending in ':' that no key begins with: a chat step lists its pending messages,
    // removal markers and records still to upload, which are most often none. A write of a key
    // under one drops it.
    static constexpr std::size_t kEmptyLimit = 256;
    bool emptyPrefix(const std::string &prefix) const { return m_empty.count(prefix) > 0; }
    void keepEmpty(const std::string &prefix)
    {
        if (!prefix.ends_with(':'))
            return;
        if (m_empty.size() >= kEmptyLimit)
            m_empty.clear();
        m_empty.insert(prefix);
    }
    void forget(const std::string &key)
    {
        m_values.erase(key);
        m_absent.erase(key);
        // The prefixes the key begins with end at one of its colons.
        for (auto colon = key.find(':'); !m_empty.empty() && colon != std::string::npos;
             colon = key.find(':', colon + 1)) {
            if (const auto it = m_empty.find(std::string_view(key).substr(0, colon + 1));
                it != m_empty.end())
                m_empty.erase(it);
        }
        forgetShown(key);
    }
    void clear()
    {
        m_values.clear();
        m_absent.clear();
        m_empty.clear();
        m_shown.clear();
        m_lostAt = ++s_count;
        m_journals.clear();
    }

    // The messages each chat changed, so that an open chat's screen follows a new view without
    // reading all of it: every write to a row a message is made of counts one change of that
    // message, and a window opened or closed counts one of the whole chat. Rolled-back writes
    // stay counted: naming a message that did not change costs a look, missing one would show
    // a stale row.
    std::uint64_t changeCount() const { return s_count; }
    // Rows fetched from the file to be opened, since the store was made.
    std::uint64_t reads() const { return m_reads; }
    void countRead() { ++m_reads; }
    // The ids the chat changed after `count`; none when that can no longer be told (the whole
    // chat changed, or the record was cut short).
    std::optional<std::set<std::string>> changedSince(
        const std::string &peer, std::uint64_t count) const;
    static constexpr std::size_t kJournalLimit = 256;
    static constexpr std::size_t kJournalChats = 256;

    // Messages that someone (the open chat's view above all) still holds: reading one again
    // hands out the same value without decrypting it, so the screen tells an unchanged message
    // by its identity. A write to any row the message is made of drops it.
    std::shared_ptr<const Json> shown(const std::string &peer, const std::string &id) const;
    void keepShown(
        const std::string &peer, const std::string &id, const std::shared_ptr<const Json> &value);
    // The chat's history window opened or closed: what its messages show may change.
    void forgetChat(const std::string &peer)
    {
        m_shown.erase(peer);
        auto &journal = journalOf(peer);
        journal.wholeAt = ++s_count;
        journal.ids.clear();
    }

private:
    struct Held
    {
        std::unordered_map<std::string, std::weak_ptr<const Json>> byId;
        // Entries whose holders let go are swept when the map has doubled since.
        std::size_t sweepAt = 256;
    };
    struct Journal
    {
        // Changes up to this count are no longer told apart.
        std::uint64_t wholeAt = 0;
        std::deque<std::pair<std::uint64_t, std::string>> ids;
    };
    // The message rows ("message:", "history:", "deleted:", "erase:") name their chat and id.
    void forgetShown(const std::string &key);
    Journal &journalOf(const std::string &peer);

    std::unordered_map<std::string, Json> m_values;
    std::unordered_set<std::string> m_absent;
    std::set<std::string, std::less<>> m_empty;
    std::unordered_map<std::string, Held> m_shown;
    // One count for every store of the process, so that a count of another store never reads
    // as one of this store's.
    static inline std::uint64_t s_count = 0;
    // Every journal started over at this count; nothing before this store is told apart.
    std::uint64_t m_lostAt = ++s_count;
    std::unordered_map<std::string, Journal> m_journals;
    std::uint64_t m_reads = 0;
};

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
    // The whole chat in display order: reads every message, so only for rare whole-chat steps.
    std::vector<LocalMessage> messages(const std::string &peer);

    // Targeted reads over the vault's own indexes (keys beside the messages, so that nothing is
    // decrypted to be found); each hands out messages as `messages` shows them.
    // The message by id, local row or history copy; none when removed.
    std::optional<LocalMessage> message(const std::string &peer, const std::string &id);
    // Up to `count` sent and received messages below `before` (all when none), newest first.
    std::vector<LocalMessage> newestSent(
        const std::string &peer, std::size_t count, std::optional<std::int64_t> before = {});
    // Sent and received messages above the sequence, newest first.
    std::vector<LocalMessage> sentAbove(const std::string &peer, std::int64_t sequence);
    // Whether a sent or received message lies below the sequence.
    bool hasSentBelow(const std::string &peer, std::int64_t sequence);
    // Own messages waiting to be sent, in display order.
    std::vector<LocalMessage> pendingMessages(const std::string &peer);
    // Edits, deletions and reactions aimed at the targets (every one when none), in display
    // order.
    std::vector<LocalMessage> controlsOf(
        const std::string &peer, const std::optional<std::set<std::string>> &targets);
    // Messages that carry a timer or an expiry.
    std::vector<LocalMessage> timedMessages(const std::string &peer);
    // The same as newestSent, with the rows decrypted and parsed on a worker thread while this
    // transaction holds the vault's order: only the SQLite reads and the putting together run
    // here. For a body that awaits (ChatVault::transaction).
    QCoro::Task<std::vector<LocalMessage>> newestSentOnWorker(
        std::string peer, std::size_t count, std::optional<std::int64_t> before = {});
    // Walks the chat's order entries downwards from below `upper` (an order key, or
    // "order:<peer>:" + 0xFF for the top) until `take` says stop; `take` gets the entry's
    // sequence and the shown message, or none for an entry that is not shown.
    void walkDown(const std::string &peer, std::string upper,
        const std::function<bool(std::int64_t, std::optional<LocalMessage>)> &take);
    // Sorts as `messages` does: sent by sequence (a sender's chain by its counters), then pending.
    static void displayOrder(std::vector<LocalMessage> &messages);
    // The peer's messages from the vault's own entries, nothing decrypted: how many of those that
    // show as ordinary messages lie above the sequence (kept in a per-chat tally), the newest of
    // them, and the peer's messages of any kind in (low, high].
    std::int64_t shownFromPeerAbove(const std::string &peer, std::int64_t sequence);
    std::optional<std::int64_t> newestShownFromPeer(const std::string &peer);
    std::int64_t fromPeerBetween(const std::string &peer, std::int64_t low, std::int64_t high);
    bool anyFromPeerBetween(const std::string &peer, std::int64_t low, std::int64_t high);
    // Whether the chat's history copies show (its window is open in memory).
    bool windowOpen(const std::string &peer) const { return m_cache.count(peer) > 0; }
    // Writes what the transaction kept aside (the chats' tallies); run before the commit.
    void finish();
    // The store's count of message changes now (see VaultValues); 0 when it keeps none.
    std::uint64_t changeCount() const { return m_values ? m_values->changeCount() : 0; }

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
        const std::string &accountId, HistoryCache &cache, VaultValues *values = nullptr)
        : m_db(db)
        , m_cipher(cipher)
        , m_accountId(accountId)
        , m_cache(cache)
        , m_values(values)
    { }
    // The vault's own transactions begin in SQLite at the first row touched: a body served
    // from the kept values takes no lock and commits nothing.
    struct LazyBegin
    {
        bool durable = true;
        bool begun = false;
        // The connection's change count when the transaction began.
        std::int64_t changesAt = 0;
    };
    SqliteStatement &statement(const std::string &sql);
    // Whether the commit waited for the disk: durable, and a row changed.
    bool commit();
    // Rolls back what began and puts the history cache and kept values back.
    void rollback();
    void put(const std::string &key, const Json &value);
    void drop(const std::string &key);
    // The row changed in this transaction: its kept value goes now and again on a rollback.
    void forget(const std::string &key);
    // Keeps the index keys of a message row or history copy in step with its new value.
    void reindex(const std::string &key, const std::optional<Json> &value);
    // Where a message of the peer stands for the inbox, with `changed` read as `value`.
    struct PeerPlace
    {
        std::int64_t sequence = 0;
        bool shown = false;
        bool operator==(const PeerPlace &) const = default;
    };
    std::optional<PeerPlace> peerPlace(const std::string &peer, const std::string &id,
        const std::string &changed, const std::optional<Json> &value);
    void reindexInbound(const std::string &key, const std::optional<Json> &value);
    // Writes the inbox entries of a message as it stands (building them for an older vault).
    void indexInbound(const std::string &peer, const std::string &id);
    std::optional<Json> &tallyOf(const std::string &peer);
    void tallyChange(const std::string &peer, std::int64_t sequence, int delta);
    std::int64_t countKeys(const std::string &from, const std::string &to);
    std::string topKey(const std::string &kind, const std::string &peer);
    std::optional<HistoryCopy> copy(const std::string &peer, const std::string &id);
    // The row's sealed bytes as stored, none when there is no such row.
    std::optional<std::vector<std::uint8_t>> sealed(const std::string &key);
    // Opens sealed bytes; touches nothing but its arguments, so any thread may call it.
    static Json unseal(const sigproto::Aes256GcmSiv &cipher, const std::string &accountId,
        const std::string &key, std::span<const std::uint8_t> blob);
    // A message from its history copy and its row, as `message` hands it out.
    std::optional<LocalMessage> assembled(const std::string &peer, const std::string &id,
        const std::optional<Json> &history, std::optional<Json> row);
    // The next keys of the prefix below `upper`, highest first, a batch at a time.
    std::vector<std::string> keysBelow(const std::string &prefix, const std::string &upper);
    std::vector<LocalMessage> byIds(const std::string &peer, const std::vector<std::string> &ids);
    void writeCopy(const std::string &peer, const std::string &id, const HistoryCopy &copy);
    void mergeLocal(const std::string &peer, const std::string &id, const HistoryCopy &copy);
    void writeMarker(const std::string &peer, std::optional<std::int64_t> before, bool byCreation);
    void snapshot(const std::string &peer);
    void rollbackHistory();

    SqliteDatabase &m_db;
    const sigproto::Aes256GcmSiv &m_cipher;
    const std::string &m_accountId;
    HistoryCache &m_cache;
    VaultValues *m_values;
    std::optional<LazyBegin> m_lazy;
    std::vector<std::string> m_written;
    // Whether each peer changed in this transaction had its window open before.
    std::map<std::string, bool> m_snapshot;
    // The chats' inbox tallies as this transaction changes them (none: missing or unsound).
    std::map<std::string, std::optional<Json>> m_tallies;
    std::set<std::string> m_dirtyTallies;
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
    // The same for a body that does not await (most of them). A body that is not durable writes
    // only what the next durable commit may take along or a later pass writes again: it is
    // committed without waiting for the disk, and a power cut loses nothing else.
    QCoro::Task<void> update(SyncBody body, bool durable = true);
    QCoro::Task<void> close();

    // Log-out and device clean-up close the vault before they delete anything.
    void registerWith(core::session::PinOperationBarrier &barrier);

    std::optional<HistoryCopy> historyCopy(const std::string &peer, const std::string &id);
    bool hasHistory(const std::string &peer) const { return m_cache.count(peer) > 0; }
    // The ids of the chat's messages changed after `count` (see VaultValues::changedSince).
    std::optional<std::set<std::string>> changedSince(
        const std::string &peer, std::uint64_t count) const
    {
        return m_values.changedSince(peer, count);
    }
    const std::string &accountId() const { return m_accountId; }
    // Rows the vault fetched to open since it was opened: what a step costs in reads.
    std::uint64_t recordReads() const { return m_values.reads(); }
    // Commits that waited for the disk since the vault was opened: what a step costs in syncs.
    std::uint64_t durableCommits() const { return m_durableCommits; }

private:
    ChatVault(std::string accountId, std::unique_ptr<SqliteDatabase> db,
        std::unique_ptr<sigproto::Aes256GcmSiv> cipher);
    static void checkKey(SqliteDatabase &db, const sigproto::Aes256GcmSiv &cipher,
        const std::string &accountId, bool created);
    // A vault written before the indexes gets them once, in one transaction.
    static void migrate(
        SqliteDatabase &db, const sigproto::Aes256GcmSiv &cipher, const std::string &accountId);

    std::string m_accountId;
    std::unique_ptr<SqliteDatabase> m_db;
    std::unique_ptr<sigproto::Aes256GcmSiv> m_cipher;
    HistoryCache m_cache;
    VaultValues m_values;
    SerialGate m_gate;
    std::uint64_t m_durableCommits = 0;
    bool m_closing = false;
    bool m_closed = false;
    core::session::PinOperationBarrier *m_barrier = nullptr;
    std::uint64_t m_barrierId = 0;
};

} // namespace chats
