/*
 * Keeps one account's chat records as encrypted JSON rows in a SQLite table and combines them into
 * the messages a chat shows. ChatVault opens the file, finds or makes its key, checks the key
 * against the file, brings the indexes up to date, and then runs callers' bodies one at a time
 * behind m_gate, each with a VaultTransaction. The transaction layers local "message:" rows over
 * the server's "history:" copies, which show while the peer is in m_cache, and lets "deleted:" and
 * "erase:" markers hide both. VaultValues carries decoded rows from one transaction to the next,
 * so a write has to forget what it replaces and a rollback has to forget what was read after the
 * write. close() waits for the running body before it drops the database and the cipher.
 */
#include "features/chats/data/chat_vault.h"

#include "core/encoding/base64.h"
#include "core/session/pin_operation_barrier.h"
#include "core/storage/key_value_store.h"
#include "features/chats/data/vault_keys.h"
#include "features/chats/domain/chat_failure.h"
#include "features/chats/domain/ratchet_order.h"
#include "features/history/domain/record_merge.h"

#include <QFileInfo>
#include <QLoggingCategory>
#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <sigproto/gcm_siv.h>
#include <sodium.h>

Q_DECLARE_LOGGING_CATEGORY(lcChats)

namespace chats {

namespace {

// Each stored blob is this many bytes of nonce followed by the sealed text. Changing the size
// makes the existing rows unreadable.
constexpr std::size_t kNonceSize = 12;
// Written when the vault is made: a file under a stored key without it was emptied or replaced.
const char *const kCheckKey = "vault-check";
// Written once the message indexes are complete: a vault without it gets them on open.
const char *const kIndexKey = "vault-index";
// 2: the inbox entries of the peer's messages.
constexpr int kIndexVersion = 2;
const char *const kLost = "Хранилище переписки потеряно. Возобновлять старые сессии нельзя.";
const char *const kDamagedFile = "Файл хранилища переписки повреждён. Доступ остановлен.";
const char *const kWrongKey = "Ключ хранилища не подходит к файлу переписки.";

// A message key is "message:peer:sender:id", so callers take the peer at 1, the sender at 2 and
// the id at 3.
std::vector<std::string> messageKeyParts(const std::string &key)
{
    auto parts = splitKey(key);
    if (parts.size() != 4)
        throw std::logic_error("message key without four parts");
    return parts;
}

// Binds a blob to its account and row: one copied under another key or account fails to decrypt.
// The same string is needed to seal and to open, so a change of its form shuts out the rows
// already written.
std::string associatedData(const std::string &accountId, const std::string &key)
{
    return "v1:" + accountId + ":" + key;
}

// A view without ownership: the text must outlive the span.
std::span<const std::uint8_t> bytesOf(const std::string &text)
{
    return {reinterpret_cast<const std::uint8_t *>(text.data()), text.size()};
}

// The value as a read of its text gives it back: non-negative integers unsigned, numbers that
// print as null null.
Json asRead(const Json &value)
{
    switch (value.type()) {
    case Json::value_t::object: {
        Json out = Json::object();
        for (auto it = value.begin(); it != value.end(); ++it)
            out[it.key()] = asRead(it.value());
        return out;
    }
    case Json::value_t::array: {
        Json out = Json::array();
        for (const auto &item : value)
            out.push_back(asRead(item));
        return out;
    }
    case Json::value_t::number_integer: {
        const auto number = value.get<std::int64_t>();
        // Signed 5 becomes unsigned 5, as a parse of "5" gives it; -5 stays signed.
        return number >= 0 ? Json(static_cast<std::uint64_t>(number)) : Json(number);
    }
    case Json::value_t::number_float:
        // Infinity and NaN have no JSON form and dump as null.
        return std::isfinite(value.get<double>()) ? value : Json();
    case Json::value_t::binary:
        // A binary value dumps as an object with its bytes and subtype, and it is that object a
        // later read returns.
        return Json::parse(value.dump());
    default:
        return value;
    }
}

// Maps by their keys whatever the order, the rest by its text: a value read back has its keys in
// the order they were written, and its numbers typed as a read gives them.
bool sameText(const Json &a, const Json &b)
{
    // Leaves are compared by their print, so 1 and 1.0 differ here although Json's own == takes
    // them as equal.
    return history::sameTree(
        a, b, [](const Json &x, const Json &y) { return x.dump() == y.dump(); });
}

// The cached copy's expiry wins when it is earlier, or the only one.
Json keepEarlierExpiry(Json row, const std::optional<HistoryCopy> &copy)
{
    return copy ? history::keepEarlierExpiry(row, copy->content) : row;
}

// mergeRecord leaves these keys as the local row has them, whether the copy carries another value
// or none. A sending-state key missing from this set would be overwritten or erased by a server
// copy.
bool isTransportKey(const std::string &key)
{
    static const std::set<std::string> keys {"pending", "paused", "consentId", "type", "ciphertext",
        "queued", "attempts", "sendError", "queueOrder"};
    return keys.count(key) > 0;
}

// Three-way merge of a local row with a newer server copy over their common base: a key the
// device did not change since the base takes the copy's value; transport keys stay local.
Json mergeRecord(const Json &row, const std::optional<Json> &base, const Json &copy)
{
    // With base {text: a, edited: 0}, row {text: b, edited: 0} and copy {text: a, edited: 1}, the
    // result is {text: b, edited: 1}: the text changed here and stays, the rest follows the copy.
    Json merged = row;
    std::set<std::string> keys;
    for (const auto &[key, value] : row.items())
        keys.insert(key);
    for (const auto &[key, value] : copy.items())
        keys.insert(key);
    for (const auto &key : keys) {
        if (isTransportKey(key))
            continue;
        const Json *baseValue = base && base->contains(key) ? &(*base)[key] : nullptr;
        // A key the row lacks but the base has was removed on this device, which counts as a local
        // change just as a new or different value does.
        const bool localChanged = row.contains(key)
            ? (baseValue == nullptr || row[key] != *baseValue)
            : baseValue != nullptr;
        // Without a base there is no telling who changed what, so the copy wins for each key
        // outside the transport set, and row keys it lacks are erased.
        if (localChanged && base)
            continue;
        if (copy.contains(key))
            merged[key] = copy[key];
        else
            merged.erase(key);
    }
    return merged;
}

} // namespace

// --- VaultValues ---

std::shared_ptr<const Json> VaultValues::shown(const std::string &peer, const std::string &id) const
{
    // The entries are weak pointers: null means an unknown chat, an unknown id, or a message that
    // nobody holds any longer. The caller then builds it anew.
    const auto chat = m_shown.find(peer);
    if (chat == m_shown.end())
        return nullptr;
    const auto it = chat->second.byId.find(id);
    return it == chat->second.byId.end() ? nullptr : it->second.lock();
}

void VaultValues::keepShown(
    const std::string &peer, const std::string &id, const std::shared_ptr<const Json> &value)
{
    auto &chat = m_shown[peer];
    chat.byId[id] = value;
    if (chat.byId.size() < chat.sweepAt)
        return;
    // Expired entries are swept when the map reaches its mark, and the mark then moves to twice
    // what is left, at least 256: 300 live entries give 600, 10 give 256. The cost of sweeping
    // thus stays spread over many inserts.
    std::erase_if(chat.byId, [](const auto &entry) { return entry.second.expired(); });
    chat.sweepAt = std::max<std::size_t>(256, chat.byId.size() * 2);
}

// Finds the peer and message id in a written key, notes the id in the chat's journal for
// changedSince, and drops the assembled message so that the next read builds it again.
void VaultValues::forgetShown(const std::string &key)
{
    const auto kindEnd = key.find(':');
    if (kindEnd == std::string::npos)
        return;
    const std::string_view kind(key.data(), kindEnd);
    // These four kinds decide what a message looks like or whether it shows at all. Other keys,
    // such as "history-cache:", leave the assembled messages as they are.
    if (kind != "message" && kind != "history" && kind != "deleted" && kind != "erase")
        return;
    const auto peerEnd = key.find(':', kindEnd + 1);
    if (peerEnd == std::string::npos)
        return;
    // In "history:p:7" the colons are at 7 and 9, giving peer "p" and id "7". In "message:p:s:7"
    // the id starts after the third colon, at 12.
    const auto peer = key.substr(kindEnd + 1, peerEnd - kindEnd - 1);
    auto idStart = peerEnd + 1;
    if (kind == "message") {
        // After the sender.
        const auto senderEnd = key.find(':', idStart);
        if (senderEnd == std::string::npos)
            return;
        idStart = senderEnd + 1;
    }
    const auto id = key.substr(idStart);
    auto &journal = journalOf(peer);
    // The count rises with every entry, so a journal is sorted by it. An id written twice has two
    // entries, which changedSince folds into one.
    journal.ids.emplace_back(++s_count, id);
    if (journal.ids.size() > kJournalLimit) {
        // Remembers the number of the entry dropped. After entry 5 goes, a question about changes
        // since 5 can still be answered in full, one about changes since 4 cannot.
        journal.wholeAt = journal.ids.front().first;
        journal.ids.pop_front();
    }
    // Looked up with find so that a write to a chat nobody has shown does not create an empty
    // entry for it.
    if (const auto chat = m_shown.find(peer); chat != m_shown.end())
        chat->second.byId.erase(id);
}

VaultValues::Journal &VaultValues::journalOf(const std::string &peer)
{
    // Bounded the simple way, as the values are: a chat not recorded reads as wholly changed.
    if (m_journals.size() >= kJournalChats && !m_journals.count(peer)) {
        // Everything lost has a number up to this one, so changedSince refuses older counts and
        // still answers exactly for this count and later ones.
        m_lostAt = s_count;
        m_journals.clear();
    }
    return m_journals[peer];
}

// No value means the changes are unknown and the caller must treat the whole chat as changed; an
// empty set means that nothing changed.
std::optional<std::set<std::string>> VaultValues::changedSince(
    const std::string &peer, std::uint64_t count) const
{
    // Zero stands for no earlier count, and a count above the current one did not come from this
    // counter.
    if (count == 0 || count < m_lostAt || count > s_count)
        return std::nullopt;
    std::set<std::string> ids;
    const auto journal = m_journals.find(peer);
    if (journal == m_journals.end())
        return ids;
    if (journal->second.wholeAt > count)
        return std::nullopt;
    // Goes from the newest entry back and stops at the first one not newer than the count, which
    // relies on the journal's rising order.
    for (auto it = journal->second.ids.rbegin();
         it != journal->second.ids.rend() && it->first > count; ++it)
        ids.insert(it->second);
    return ids;
}

// --- VaultTransaction ---

std::optional<Json> VaultTransaction::readLocal(const std::string &key)
{
    // Returns the row just as stored, without the markers and history copies that read() takes
    // into account. A known value or a known absence answers without touching the database, and so
    // without starting its transaction.
    if (m_values) {
        if (const auto *known = m_values->find(key))
            return *known;
        if (m_values->absent(key))
            return std::nullopt;
    }
    const auto blob = sealed(key);
    if (!blob) {
        // Misses are remembered too: most message reads look for markers, and those usually do not
        // exist.
        if (m_values)
            m_values->keepAbsent(key);
        return std::nullopt;
    }
    Json value = unseal(m_cipher, m_accountId, key, *blob);
    if (m_values)
        m_values->keep(key, value);
    return value;
}

std::optional<std::vector<std::uint8_t>> VaultTransaction::sealed(const std::string &key)
{
    SqliteDatabase::Use select(statement("SELECT data FROM records WHERE key = ?"));
    select->bind(1, key);
    if (!select->step())
        return std::nullopt;
    if (m_values)
        m_values->countRead();
    return select->blob(0);
}

// Splits the blob into the nonce and the sealed text, decrypts under the key's associated data and
// parses the result. Failures leave as exceptions, which checkKey uses to recognise a key that
// does not fit the file.
Json VaultTransaction::unseal(const sigproto::Aes256GcmSiv &cipher, const std::string &accountId,
    const std::string &key, std::span<const std::uint8_t> blob)
{
    // Taking the first 12 bytes of a shorter span would be undefined behaviour.
    if (blob.size() < kNonceSize)
        throw core::FormatError("vault value shorter than its nonce");
    const auto aad = associatedData(accountId, key);
    const auto plain
        = cipher.decrypt(blob.subspan(kNonceSize), blob.first(kNonceSize), bytesOf(aad));
    Json value = Json::parse(plain.view().begin(), plain.view().end());
    // The callers look up members by name, which Json refuses with a type error on anything but an
    // object.
    if (!value.is_object())
        throw core::FormatError("vault value is not an object");
    return value;
}

// Returns a message as the chat sees it: a "deleted:" marker hides it, a local row comes next, and
// the server's copy stands in when there is no row. Other keys are read as stored.
std::optional<Json> VaultTransaction::read(const std::string &key)
{
    if (!key.starts_with("message:"))
        return readLocal(key);
    const auto parts = messageKeyParts(key);
    const auto &peer = parts[1];
    const auto &sender = parts[2];
    const auto &id = parts[3];
    if (readLocal("deleted:" + peer + ":" + id))
        return std::nullopt;
    auto row = readLocal(key);
    const auto cached = copy(peer, id);
    if (row)
        return keepEarlierExpiry(std::move(*row), cached);
    // The key names a sender, so a copy from another one does not answer for it; a copy without a
    // sender gives null, which equals no string. An "erase:" marker hides the copy here, while a
    // local row was returned before this check.
    if (cached && cached->content.value("sender", Json()) == sender
        && !readLocal("erase:" + peer + ":" + id))
        return cached->content;
    return std::nullopt;
}

void VaultTransaction::write(const std::string &key, const Json &value)
{
    // The indexes are updated while the old row is still in place, then the row is replaced. put()
    // alone leaves them untouched, so message and history rows have to come through here.
    reindex(key, value);
    put(key, value);
}

namespace {

// A nonce is no secret: plain bytes, not a guarded allocation for every row written, and taken
// from random bytes fetched a page at a time, since a system call for every row cost more than
// sealing it.
std::array<std::uint8_t, kNonceSize> freshNonce()
{
    // One fill serves 341 nonces: 341 * 12 = 4092, and the 4 bytes left over are too few, so the
    // next call refills. Starting with used at the pool's size makes the first call fill it. Being
    // thread_local, the pool needs no lock and no two threads hand out the same slice.
    thread_local std::array<std::uint8_t, 4096> pool {};
    thread_local std::size_t used = pool.size();
    if (pool.size() - used < kNonceSize) {
        randombytes_buf(pool.data(), pool.size());
        used = 0;
    }
    std::array<std::uint8_t, kNonceSize> nonce {};
    std::copy_n(pool.begin() + static_cast<std::ptrdiff_t>(used), kNonceSize, nonce.begin());
    used += kNonceSize;
    return nonce;
}

} // namespace

void VaultTransaction::put(const std::string &key, const Json &value)
{
    // Every write takes a new nonce, also when the same key gets the same value again.
    const auto nonce = freshNonce();
    std::string plain = value.dump();
    const auto aad = associatedData(m_accountId, key);
    std::vector<std::uint8_t> sealed;
    try {
        sealed = m_cipher.encrypt(bytesOf(plain), nonce, bytesOf(aad));
    } catch (...) {
        // The plain text is wiped on failure as well as on success, so the serialised message does
        // not linger in freed memory.
        sodium_memzero(plain.data(), plain.size());
        throw;
    }
    sodium_memzero(plain.data(), plain.size());
    // The nonce goes in front, where unseal looks for it.
    std::vector<std::uint8_t> data(nonce.begin(), nonce.end());
    data.insert(data.end(), sealed.begin(), sealed.end());
    SqliteDatabase::Use insert(statement("INSERT INTO records (key, data) VALUES (?, ?) "
                                         "ON CONFLICT(key) DO UPDATE SET data = excluded.data"));
    insert->bind(1, key).bind(2, std::span<const std::uint8_t>(data));
    insert->step();
    // A row looked for before (the chat's state above all, a message just received) is read
    // again soon: its value is kept as a read would give it, so that a number keeps the type a
    // read gives it.
    const bool held = m_values && (m_values->find(key) || m_values->absent(key));
    // held had to be worked out before this call, which discards the very entry it asks about.
    forget(key);
    if (held)
        m_values->keep(key, asRead(value));
}

// Lists keys without decrypting any row. The query has no ORDER BY, so callers must not count on
// an order. The whole list is collected first, which lets them write or delete rows while walking
// it.
std::vector<std::string> VaultTransaction::keys(const std::string &prefix)
{
    if (m_values && m_values->emptyPrefix(prefix))
        return {};
    // Keys are UTF-8 text and never hold the byte 0xFF, so [prefix, prefix + 0xFF) is exactly
    // the keys that begin with the prefix, whatever "%" or "_" the prefix carries.
    SqliteDatabase::Use select(statement("SELECT key FROM records WHERE key >= ? AND key < ?"));
    select->bind(1, prefix).bind(2, prefix + '\xFF');
    std::vector<std::string> result;
    while (select->step())
        result.push_back(select->text(0));
    if (result.empty() && m_values)
        m_values->keepEmpty(prefix);
    return result;
}

// Removes the row and its index entries but leaves no marker, so a later history copy can bring
// the message back; remove() is the one that prevents that.
void VaultTransaction::deleteLocal(const std::string &key)
{
    reindex(key, std::nullopt);
    drop(key);
}

// Deletes the row without touching the indexes. A missing key is no error.
void VaultTransaction::drop(const std::string &key)
{
    SqliteDatabase::Use remove(statement("DELETE FROM records WHERE key = ?"));
    remove->bind(1, key);
    remove->step();
    forget(key);
    // Gone for this transaction's reads too; a rollback forgets that with the rest.
    if (m_values)
        m_values->keepAbsent(key);
}

// The key is also noted in m_written: a value read after this write may enter the cache, and a
// rollback has to find and forget it.
void VaultTransaction::forget(const std::string &key)
{
    if (!m_values)
        return;
    m_values->forget(key);
    m_written.push_back(key);
}

SqliteStatement &VaultTransaction::statement(const std::string &sql)
{
    // The first statement starts the transaction, so a body answered wholly from cached values
    // costs the database nothing. Without m_lazy, as in migrate and checkKey, statements run under
    // whatever transaction the caller began, or each on its own.
    if (m_lazy && !m_lazy->begun) {
        // In write-ahead mode a commit at NORMAL is ordered before every later one; only a power
        // cut before the next durable commit can lose it.
        m_db.synchronous(m_lazy->durable);
        // SQLite does not allow the synchronous setting to change inside a transaction, so it is
        // set before this. IMMEDIATE takes the write lock at once; otherwise a body that had
        // already read could fail at its first write because another connection wrote in between.
        m_db.exec("BEGIN IMMEDIATE");
        m_lazy->begun = true;
        m_lazy->changesAt = m_db.changes();
    }
    return m_db.cached(sql);
}

// Returns true when the commit was durable and changed at least one row, which is what
// m_durableCommits counts. A body that ran no statement has nothing to commit.
bool VaultTransaction::commit()
{
    if (!m_lazy || !m_lazy->begun)
        return false;
    // A commit that changed no row writes nothing to the log and so waits for no disk.
    const bool synced = m_lazy->durable && m_db.changes() != m_lazy->changesAt;
    m_db.exec("COMMIT");
    m_lazy->begun = false;
    return synced;
}

// Undoes the database part if it was begun, and in any case the open windows and cached values,
// which can change without a statement having run.
void VaultTransaction::rollback()
{
    if (m_lazy && m_lazy->begun) {
        try {
            m_db.exec("ROLLBACK");
        } catch (const std::exception &) {
            // The first failure is what the caller needs; a failed rollback ends the
            // connection's transaction anyway.
        }
        m_lazy->begun = false;
    }
    rollbackHistory();
}

void VaultTransaction::remove(const std::string &key)
{
    deleteLocal(key);
    if (!key.starts_with("message:"))
        return;
    const auto parts = messageKeyParts(key);
    // The marker outlives the row and the copy: storeHistory ignores ids that have one, so the
    // server handing the message out again does not bring it back.
    write("erase:" + parts[1] + ":" + parts[3], Json::object());
    storeHistory(parts[1], parts[3], std::nullopt);
}

// Either marker counts here, unlike in read(), where a local row still shows next to an "erase:"
// marker.
bool VaultTransaction::isRemoved(const std::string &peer, const std::string &id)
{
    return readLocal("deleted:" + peer + ":" + id) || readLocal("erase:" + peer + ":" + id);
}

// Builds the chat in layers: server copies first if the window is open, local rows over them by
// id, then the markers take their ids out. The order matters, since a marker applied earlier would
// be undone by a row added after it.
std::vector<LocalMessage> VaultTransaction::messages(const std::string &peer)
{
    std::map<std::string, Json> byId;
    std::map<std::string, HistoryCopy> cached;
    if (m_cache.count(peer)) {
        const auto prefix = "history:" + peer + ":";
        for (const auto &key : keys(prefix)) {
            if (const auto stored = readLocal(key))
                cached[key.substr(prefix.size())] = HistoryCopy::fromJson(*stored);
        }
    }
    for (const auto &[id, copy] : cached)
        byId[id] = copy.content;
    for (const auto &key : keys("message:" + peer + ":")) {
        const auto parts = messageKeyParts(key);
        auto row = readLocal(key);
        if (!row)
            continue;
        const auto it = cached.find(parts[3]);
        // The row replaces the copy's content entirely; all it takes over from the copy is an
        // earlier expiry.
        byId[parts[3]] = keepEarlierExpiry(std::move(*row),
            it == cached.end() ? std::nullopt : std::optional<HistoryCopy>(it->second));
    }
    for (const char *marker : {"erase:", "deleted:"}) {
        for (const auto &key : keys(marker + peer + ":")) {
            const auto parts = splitKey(key);
            if (parts.size() == 3)
                byId.erase(parts[2]);
        }
    }
    std::vector<LocalMessage> result;
    result.reserve(byId.size());
    for (auto &[id, map] : byId)
        result.emplace_back(std::move(map));
    displayOrder(result);
    return result;
}

void VaultTransaction::displayOrder(std::vector<LocalMessage> &messages)
{
    // Each message's sort key read once: a comparison that looked it up again walked the
    // record's keys, and parsed a queued message's time, every time. What is missing still
    // fails only where a comparison needs it.
    struct Key
    {
        // Messages not yet sent are ordered by time, the others by server sequence, so just one of
        // the two is filled for a message.
        bool pending = false;
        std::optional<core::UtcTime> time;
        std::optional<std::int64_t> sequence;
        std::optional<std::string> id;
    };
    std::vector<Key> keys(messages.size());
    for (std::size_t i = 0; i < messages.size(); ++i) {
        keys[i].pending = messages[i].pending();
        if (!keys[i].pending)
            keys[i].sequence = messages[i].sequence();
    }
    const auto timeOf = [&](std::size_t i) {
        if (!keys[i].time)
            keys[i].time = messages[i].time();
        return *keys[i].time;
    };
    const auto idOf = [&](std::size_t i) -> const std::string & {
        if (!keys[i].id)
            keys[i].id = messages[i].id();
        return *keys[i].id;
    };
    std::vector<std::size_t> order(messages.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    // Sent messages come first by sequence, then pending ones by time, with the id settling ties.
    // Sequences 7 and 5 with one pending message give 5, 7, pending, whatever the pending one's
    // time.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t ia, std::size_t ib) {
        const auto &a = keys[ia];
        const auto &b = keys[ib];
        if (a.pending != b.pending)
            return !a.pending;
        if (a.pending) {
            const auto ta = timeOf(ia);
            const auto tb = timeOf(ib);
            return ta != tb ? ta < tb : idOf(ia) < idOf(ib);
        }
        if (!a.sequence || !b.sequence)
            throw core::FormatError("sent message without a sequence");
        return *a.sequence != *b.sequence ? *a.sequence < *b.sequence : idOf(ia) < idOf(ib);
    });
    std::vector<LocalMessage> sorted;
    sorted.reserve(messages.size());
    // The sort moved indexes, not messages. Each index occurs once, so no message is moved from
    // twice.
    for (const auto from : order)
        sorted.push_back(std::move(messages[from]));
    messages = std::move(sorted);
    inRatchetOrder(messages);
}

// Answers while the chat's window is open; with it closed the stored copies stay in their rows
// unseen.
std::optional<HistoryCopy> VaultTransaction::copy(const std::string &peer, const std::string &id)
{
    if (!m_cache.count(peer))
        return std::nullopt;
    const auto stored = readLocal("history:" + peer + ":" + id);
    if (!stored)
        return std::nullopt;
    return HistoryCopy::fromJson(*stored);
}

// The single-message counterpart of messages(), with the same layers: markers, then the local row,
// then the copy.
std::optional<LocalMessage> VaultTransaction::message(
    const std::string &peer, const std::string &id)
{
    if (m_values) {
        // Returned without looking at markers or rows, which holds as long as each write to one of
        // them drops the assembled message.
        if (auto known = m_values->shown(peer, id))
            return LocalMessage(std::move(known));
    }
    if (isRemoved(peer, id))
        return std::nullopt;
    const auto history
        = m_cache.count(peer) ? readLocal("history:" + peer + ":" + id) : std::nullopt;
    // The later sender key wins, as in the whole chat's map.
    std::optional<Json> row;
    // The row may stand under either side's name. The set sorts the two and folds them into one
    // when the account writes to itself; with senders "a" and "b" both present, the row of "b"
    // wins.
    for (const auto &sender : std::set<std::string> {m_accountId, peer}) {
        if (auto stored = readLocal("message:" + peer + ":" + sender + ":" + id))
            row = std::move(stored);
    }
    return assembled(peer, id, history, std::move(row));
}

std::optional<LocalMessage> VaultTransaction::assembled(const std::string &peer,
    const std::string &id, const std::optional<Json> &history, std::optional<Json> row)
{
    const auto cached = history ? std::optional(HistoryCopy::fromJson(*history)) : std::nullopt;
    std::optional<LocalMessage> found;
    if (row)
        found.emplace(keepEarlierExpiry(std::move(*row), cached));
    else if (cached)
        found.emplace(cached->content);
    // The cache gets a weak reference to the same value the caller receives, so it keeps no
    // message alive by itself.
    if (found && m_values)
        m_values->keepShown(peer, id, found->shared());
    return found;
}

void VaultTransaction::writeCopy(
    const std::string &peer, const std::string &id, const HistoryCopy &copy)
{
    // Writes without comparing revisions or looking for markers; storeHistory and replaceHistory
    // do so beforehand.
    write("history:" + peer + ":" + id, copy.toJson());
}

// Brings a server copy's changes into the local row. It must run before the new copy is stored,
// because the copy still in the table serves as the common base of the merge.
void VaultTransaction::mergeLocal(
    const std::string &peer, const std::string &id, const HistoryCopy &copy)
{
    const auto sender = copy.content.value("sender", std::string());
    const auto key = "message:" + peer + ":" + sender + ":" + id;
    const auto row = readLocal(key);
    // Without a row there is nothing to merge, and a message still waiting to be sent keeps its
    // local form.
    if (!row || row->value("pending", false))
        return;
    std::optional<Json> base;
    if (const auto stored = readLocal("history:" + peer + ":" + id))
        base = HistoryCopy::fromJson(*stored).content;
    auto merged = mergeRecord(*row, base, copy.content);
    // A row the copy does not change is not sealed and written again (its text is what counts).
    if (merged.dump() != row->dump())
        write(key, merged);
}

void VaultTransaction::writeMarker(
    const std::string &peer, std::optional<std::int64_t> before, bool byCreation)
{
    // The marker is written whole, so anything not passed is gone: without a bound historyBefore
    // returns nothing afterwards. A bound of 40 by creation gives {"version": 1, "before": 40,
    // "byCreation": true}.
    Json marker {{"version", 1}};
    if (before)
        marker["before"] = *before;
    if (byCreation)
        marker["byCreation"] = true;
    write("history-cache:" + peer, marker);
}

void VaultTransaction::snapshot(const std::string &peer)
{
    // The window opens or closes next: its copies show or stop showing.
    if (m_values)
        m_values->forgetChat(peer);
    // The state before the transaction's first change is the one to return to, so later calls must
    // not overwrite it. Call this before changing m_cache.
    if (m_snapshot.count(peer))
        return;
    m_snapshot[peer] = m_cache.count(peer) > 0;
}

void VaultTransaction::rollbackHistory()
{
    // A value read after a write of this transaction went back with it.
    if (m_values) {
        for (const auto &key : m_written)
            m_values->forget(key);
    }
    // Puts each touched chat's window back as it was before the transaction.
    for (const auto &[peer, open] : m_snapshot) {
        if (m_values)
            m_values->forgetChat(peer);
        if (open)
            m_cache.insert(peer);
        else
            m_cache.erase(peer);
    }
    m_snapshot.clear();
}

// Takes in one server copy, or deletes the stored one when none is given. A copy of a removed
// message, an older one and one equal to the stored one are ignored.
void VaultTransaction::storeHistory(
    const std::string &peer, const std::string &id, const std::optional<HistoryCopy> &copy)
{
    if (!copy) {
        deleteLocal("history:" + peer + ":" + id);
        return;
    }
    if (isRemoved(peer, id))
        return;
    if (const auto stored = readLocal("history:" + peer + ":" + id)) {
        // The copy held already (the feed hands back what this device uploaded) changes
        // neither the row nor the message merged with it.
        if (copy->olderThan(HistoryCopy::fromJson(*stored)) || sameText(*stored, copy->toJson()))
            return;
    }
    // A chat whose history was not loaded on this device has neither an open window nor a marker,
    // and single copies are not collected for it.
    if (!m_cache.count(peer) && !readLocal("history-cache:" + peer))
        return;
    mergeLocal(peer, id, *copy);
    writeCopy(peer, id, *copy);
}

// Makes the given page the chat's cached history and opens its window. The merges come before the
// deletion because they need the old copies as their base.
void VaultTransaction::replaceHistory(const std::string &peer,
    std::map<std::string, HistoryCopy> copies, std::optional<std::int64_t> before, bool byCreation)
{
    // Removed messages leave the page first, so the writes below cannot bring them back.
    for (auto it = copies.begin(); it != copies.end();)
        it = isRemoved(peer, it->first) ? copies.erase(it) : std::next(it);
    // A page never takes a record back to a revision older than the one held: the server may
    // hand out any version it ever stored.
    for (auto &[id, copy] : copies) {
        if (const auto stored = readLocal("history:" + peer + ":" + id)) {
            auto held = HistoryCopy::fromJson(*stored);
            if (copy.olderThan(held))
                copy = std::move(held);
        }
    }
    for (const auto &[id, copy] : copies)
        mergeLocal(peer, id, copy);
    // Local rows outside the page keep their stored copy, which is the base for their next merge;
    // the deletion below would otherwise take it.
    for (const auto &key : keys("message:" + peer + ":")) {
        const auto id = messageKeyParts(key)[3];
        if (copies.count(id))
            continue;
        if (const auto stored = readLocal("history:" + peer + ":" + id))
            copies[id] = HistoryCopy::fromJson(*stored);
    }
    for (const auto &key : keys("history:" + peer + ":"))
        deleteLocal(key);
    for (const auto &[id, copy] : copies)
        writeCopy(peer, id, copy);
    writeMarker(peer, before, byCreation);
    // The window's old state is recorded before the insert, so that a rollback can close it again.
    snapshot(peer);
    m_cache.insert(peer);
}

void VaultTransaction::addOlderHistory(const std::string &peer,
    const std::map<std::string, HistoryCopy> &copies, std::optional<std::int64_t> before)
{
    // Read first and passed on, because writeMarker replaces the whole marker and the flag would
    // be lost.
    const bool byCreation = historyByCreation(peer);
    for (const auto &[id, copy] : copies) {
        if (readLocal("deleted:" + peer + ":" + id))
            continue;
        storeHistory(peer, id, copy);
    }
    writeMarker(peer, before, byCreation);
}

// True when the stored copy was created before the window's lower bound: with a bound of 100, 90
// is outside and 100 is inside. Without a bound, a creation-based window, a copy or a creation
// time, the answer is false.
bool VaultTransaction::historyOutsideWindow(const std::string &peer, const std::string &id)
{
    const auto before = historyBefore(peer);
    if (!before || !historyByCreation(peer))
        return false;
    const auto stored = readLocal("history:" + peer + ":" + id);
    if (!stored)
        return false;
    const auto copy = HistoryCopy::fromJson(*stored);
    return copy.created && *copy.created < *before;
}

// Returns false when no history was cached for the chat, and the window then stays closed.
bool VaultTransaction::openCachedHistory(const std::string &peer)
{
    if (!readLocal("history-cache:" + peer))
        return false;
    // The copies stay in their rows; opening the window only lets reads see them.
    snapshot(peer);
    m_cache.insert(peer);
    return true;
}

std::optional<std::int64_t> VaultTransaction::historyBefore(const std::string &peer)
{
    const auto marker = readLocal("history-cache:" + peer);
    // A missing marker, a missing bound and a bound that is no integer all read as no bound.
    if (!marker || !marker->contains("before") || !(*marker)["before"].is_number_integer())
        return std::nullopt;
    return (*marker)["before"].get<std::int64_t>();
}

bool VaultTransaction::historyByCreation(const std::string &peer)
{
    const auto marker = readLocal("history-cache:" + peer);
    return marker && marker->value("byCreation", false) == true;
}

// --- ChatVault ---

ChatVault::ChatVault(std::string accountId, std::unique_ptr<SqliteDatabase> db,
    std::unique_ptr<sigproto::Aes256GcmSiv> cipher)
    : m_accountId(std::move(accountId))
    , m_db(std::move(db))
    , m_cipher(std::move(cipher))
{ }

ChatVault::~ChatVault()
{
    // close() sets the id to zero after unregistering, so this acts just for a vault that was not
    // closed. The barrier is a plain pointer and must still exist then.
    if (m_barrier && m_barrierId)
        m_barrier->unregisterClose(m_barrierId);
}

// The entry with the key as plain base64 text. open() reads it in order to move the key to the
// sealed entry.
std::string ChatVault::storageKey(const std::string &accountId)
{
    return "zemaro.chats.key.v1." + accountId;
}

// The entry with the key sealed by the protector. Changing either name would leave existing vaults
// without their key.
std::string ChatVault::sealedStorageKey(const std::string &accountId)
{
    return "zemaro.chats.key.v2." + accountId;
}

core::SecretBytes ChatVault::randomBytes(std::size_t count)
{
    return core::SecretBytes::random(count);
}

namespace {

// Writes the sealed key, then reads it back, opens it and compares, so a keychain that loses or
// alters the entry is noticed before the caller drops the plain one. keyText is a reference held
// across suspensions: the caller's string must live until the task ends.
QCoro::Task<void> storeSealed(core::KeyValueStore &keychain, std::string entry,
    const std::string &keyText, VaultKeyProtector &protector)
{
    auto key = core::base64::decodeSecret(keyText, 32, "vault key");
    const auto sealed = protector.seal(key.view());
    co_await keychain.write(entry, sealed);
    const auto readBack = co_await keychain.read(entry);
    if (!readBack)
        throw ChatFailure("Не удалось сохранить ключ хранилища.");
    const auto reopened = protector.open(*readBack);
    if (!(reopened == key))
        throw ChatFailure("Не удалось сохранить ключ хранилища.");
}

} // namespace

// Settles the key first (sealed, legacy, or a new one), then the file, then checks that the two
// belong together, and last updates the indexes. Any failure after the database object exists
// closes it before the exception goes on.
QCoro::Task<std::shared_ptr<ChatVault>> ChatVault::open(std::string path, std::string accountId,
    std::shared_ptr<VaultKeyProtector> protector, std::shared_ptr<core::KeyValueStore> keychain)
{
    if (sodium_init() < 0)
        throw std::runtime_error("libsodium did not initialise");
    const auto sealedEntry = sealedStorageKey(accountId);
    const auto legacyEntry = storageKey(accountId);
    const auto sealed = co_await keychain->read(sealedEntry);
    const auto legacy = co_await keychain->read(legacyEntry);
    // Both entries exist when an earlier move to the sealed one stopped before its last step; the
    // sealed one is used.
    if (sealed && legacy)
        co_await keychain->remove(legacyEntry);
    std::optional<std::string> keyText;
    bool fromLegacy = false;
    if (sealed) {
        try {
            const auto key = protector->open(*sealed);
            keyText = core::base64::encode(key.view());
        } catch (const std::exception &) {
            throw ChatFailure("Ключ хранилища не открывается ключом истории.");
        }
    } else if (legacy) {
        keyText = *legacy;
        fromLegacy = true;
    }
    const bool fileExists = std::filesystem::exists(path);
    // Opening a missing path would make SQLite create an empty file, and the lost vault would pass
    // for a new one.
    if (keyText && !fileExists)
        throw ChatFailure(kLost);

    auto db = std::make_unique<SqliteDatabase>();
    try {
        db->open(path);
        // SQLite reads the file when a statement needs it rather than on open, so a damaged file
        // may first show itself in these statements.
        db->exec("PRAGMA journal_mode = WAL");
        db->synchronous(true);
        // Waits up to 5 seconds for another connection's lock instead of failing at once.
        db->exec("PRAGMA busy_timeout = 5000");
        db->exec("CREATE TABLE IF NOT EXISTS records (key TEXT PRIMARY KEY, data BLOB NOT NULL)");
    } catch (const SqliteError &e) {
        db->close();
        qCWarning(lcChats) << "vault file unreadable:" << e.code() << e.what();
        throw ChatFailure(kDamagedFile);
    }
    // Taken before a new key fills keyText, which would make every vault look like an existing
    // one.
    const bool created = !keyText;
    try {
        // Without a key, a file holding more than the bookkeeping rows contains data that a new
        // key could not read, so it is refused rather than taken over.
        if (!keyText) {
            // A check record alone is a vault whose key was never stored: nothing is lost.
            if (db->prepare("SELECT 1 FROM records WHERE key NOT IN ('vault-check', 'vault-index') "
                            "LIMIT 1")
                    .step())
                throw ChatFailure("Ключ хранилища потерян. Автоматический сброс запрещён.");
            const auto fresh = randomBytes(32);
            keyText = core::base64::encode(fresh.view());
        }
        auto decoded = core::base64::decode(*keyText);
        if (!decoded || decoded->size() != 32) {
            if (decoded)
                sodium_memzero(decoded->data(), decoded->size());
            throw ChatFailure("Ключ хранилища повреждён.");
        }
        // A damaged legacy key is refused before it is sealed, so it never replaces anything.
        if (fromLegacy) {
            // The legacy entry goes after the sealed one has proved readable, so an interruption
            // in between leaves the key in at least one place.
            co_await storeSealed(*keychain, sealedEntry, *keyText, *protector);
            co_await keychain->remove(legacyEntry);
        }
        core::SecretBytes key {std::span<const std::uint8_t>(*decoded)};
        sodium_memzero(decoded->data(), decoded->size());
        auto cipher = std::make_unique<sigproto::Aes256GcmSiv>(key.view());
        // The check goes in before a new key is stored, so a stored key always has its file.
        checkKey(*db, *cipher, accountId, created);
        if (created)
            co_await storeSealed(*keychain, sealedEntry, *keyText, *protector);
        sodium_memzero(keyText->data(), keyText->size());
        // Runs after the key check, since it has to decrypt the rows it indexes.
        migrate(*db, *cipher, accountId);
        co_return std::shared_ptr<ChatVault>(
            new ChatVault(std::move(accountId), std::move(db), std::move(cipher)));
    } catch (const SqliteError &e) {
        db->close();
        qCWarning(lcChats) << "vault file unreadable:" << e.code() << e.what();
        throw ChatFailure(kDamagedFile);
    } catch (...) {
        db->close();
        throw;
    }
}

// Brings an older vault's indexes to kIndexVersion; a vault without the index record counts as
// version 0. The transaction gets no value cache, so nothing decoded here outlives it.
void ChatVault::migrate(
    SqliteDatabase &db, const sigproto::Aes256GcmSiv &cipher, const std::string &accountId)
{
    HistoryCache none;
    VaultTransaction tx(db, cipher, accountId, none);
    const auto index = tx.readLocal(kIndexKey);
    const auto version = index ? index->value("version", 0) : 0;
    if (version >= kIndexVersion)
        return;
    // All or nothing: the version record is written in the same transaction, so an interrupted run
    // leaves the old version and starts over at the next open.
    db.exec("BEGIN IMMEDIATE");
    try {
        std::vector<std::string> rows = tx.keys("message:");
        const auto copies = tx.keys("history:");
        rows.insert(rows.end(), copies.begin(), copies.end());
        if (version < 1) {
            // Stale entries of an interrupted earlier attempt cannot exist: this runs in one
            // transaction. Each row is indexed as if it were written now.
            for (const auto &key : rows) {
                // The value is taken before the row is dropped, and dropping it first makes the
                // write index it as a new row. It is present because the key was listed in this
                // same transaction.
                const auto value = tx.readLocal(key);
                tx.drop(key);
                tx.write(key, *value);
            }
        } else {
            // Only the inbox entries are new: each message once, as it stands.
            std::set<std::pair<std::string, std::string>> messages;
            for (const auto &key : rows) {
                const auto parts = splitKey(key);
                // "history:p:7" has three parts and "message:p:s:7" four, but the id is last in
                // both. The set joins them into one pair, so the message is indexed once.
                if (parts.size() >= 3)
                    messages.emplace(parts[1], parts.back());
            }
            for (const auto &[peer, id] : messages)
                tx.indexInbound(peer, id);
        }
        tx.put(kIndexKey, Json {{"version", kIndexVersion}});
        db.exec("COMMIT");
    } catch (...) {
        try {
            db.exec("ROLLBACK");
        } catch (const std::exception &) { }
        throw;
    }
}

// Decrypting the check record proves that the key fits the file. A new vault gets the record
// written, an existing one has to have it or at least hold some data.
void ChatVault::checkKey(SqliteDatabase &db, const sigproto::Aes256GcmSiv &cipher,
    const std::string &accountId, bool created)
{
    HistoryCache none;
    VaultTransaction tx(db, cipher, accountId, none);
    try {
        if (!created && tx.readLocal(kCheckKey))
            return;
        // Without the record a file under a stored key was emptied or replaced, unless it was
        // written before the record existed: then it holds data, and gets the record now.
        if (!created && !db.prepare("SELECT 1 FROM records LIMIT 1").step())
            throw ChatFailure(kLost);
        tx.write(kCheckKey, Json {{"version", 1}});
    } catch (const SqliteError &e) {
        qCWarning(lcChats) << "vault file unreadable:" << e.code() << e.what();
        throw ChatFailure(kDamagedFile);
    } catch (const ChatFailure &) {
        // Passed on unchanged; the handler below would turn a lost vault into a wrong key.
        throw;
    } catch (const std::exception &e) {
        qCWarning(lcChats) << "vault key check failed:" << e.what();
        throw ChatFailure(kWrongKey);
    }
}

// The keys go first and their absence is verified, because without them the rows cannot be
// decrypted even if a file stays behind. That is why errors in removing the files are ignored.
QCoro::Task<void> ChatVault::deleteStoredData(
    std::string path, std::string accountId, std::shared_ptr<core::KeyValueStore> keychain)
{
    for (const auto &entry : {storageKey(accountId), sealedStorageKey(accountId)}) {
        co_await keychain->remove(entry);
        const auto left = co_await keychain->read(entry);
        if (left)
            throw ChatFailure("Не удалось удалить ключ хранилища.");
    }
    // SQLite's side files go too: the -wal file can hold rows not yet copied into the main one.
    for (const char *suffix : {"", "-wal", "-shm", "-journal"}) {
        std::error_code ignored;
        std::filesystem::remove(path + suffix, ignored);
    }
}

// Runs a body that may suspend, holding the gate until it is committed or rolled back, so other
// transactions wait meanwhile. An exception from the body reaches the caller after the rollback.
QCoro::Task<void> ChatVault::transaction(Body body)
{
    if (m_closing || m_closed)
        throw ChatFailure("Хранилище закрывается.");
    // Keeps the vault alive while this coroutine is suspended, even if the caller lets go of it.
    auto self = shared_from_this();
    co_await m_gate.acquire();
    SerialHold hold(m_gate);
    // Checked again because the vault may have been closed during the wait for the gate.
    if (m_closed)
        throw ChatFailure("Хранилище закрыто.");
    VaultTransaction tx(*m_db, *m_cipher, m_accountId, m_cache, &m_values);
    tx.m_lazy = VaultTransaction::LazyBegin {};
    std::exception_ptr failure;
    try {
        co_await body(tx);
        // Inside the try, like the commit, so that a failure in either rolls everything back.
        tx.finish();
        if (tx.commit())
            ++m_durableCommits;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        tx.rollback();
        std::rethrow_exception(failure);
    }
}

// The same for a body that runs without suspending. With durable false the commit does not wait
// for the disk: a power cut may lose it, but not the order of commits.
QCoro::Task<void> ChatVault::update(SyncBody body, bool durable)
{
    if (m_closing || m_closed)
        throw ChatFailure("Хранилище закрывается.");
    auto self = shared_from_this();
    co_await m_gate.acquire();
    SerialHold hold(m_gate);
    if (m_closed)
        throw ChatFailure("Хранилище закрыто.");
    VaultTransaction tx(*m_db, *m_cipher, m_accountId, m_cache, &m_values);
    tx.m_lazy = VaultTransaction::LazyBegin {durable};
    try {
        body(tx);
        tx.finish();
        if (tx.commit())
            ++m_durableCommits;
    } catch (...) {
        tx.rollback();
        throw;
    }
}

QCoro::Task<void> ChatVault::close()
{
    auto self = shared_from_this();
    // Set before the wait, so new transactions are turned away while the running one finishes.
    m_closing = true;
    co_await m_gate.acquire();
    SerialHold hold(m_gate);
    if (m_closed)
        co_return;
    m_closed = true;
    // The gate is held here, so no transaction still uses the database or the cipher, both of
    // which it takes by reference.
    m_db->close();
    m_cipher.reset();
    m_cache.clear();
    m_values.clear();
    if (m_barrier && m_barrierId) {
        m_barrier->unregisterClose(m_barrierId);
        m_barrierId = 0;
    }
}

void ChatVault::registerWith(core::session::PinOperationBarrier &barrier)
{
    m_barrier = &barrier;
    // A weak pointer, so the registration does not keep the vault alive. The vault must already be
    // owned by a shared_ptr when this is called.
    std::weak_ptr<ChatVault> weak = weak_from_this();
    m_barrierId = barrier.registerClose(m_accountId, [weak]() -> QCoro::Task<void> {
        // The locked pointer lives in the coroutine and holds the vault until close() is done.
        if (auto vault = weak.lock())
            co_await vault->close();
    });
}

// Answers at once, without waiting for the gate or beginning a transaction. The check of m_closed
// has to come first, because close() releases the cipher that is dereferenced below.
std::optional<HistoryCopy> ChatVault::historyCopy(const std::string &peer, const std::string &id)
{
    if (m_closed || !m_cache.count(peer))
        return std::nullopt;
    VaultTransaction tx(*m_db, *m_cipher, m_accountId, m_cache, &m_values);
    return tx.copy(peer, id);
}

} // namespace chats
