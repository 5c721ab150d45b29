// The vault's message indexes: keys beside the message rows and history copies that say where a
// message stands in its chat's order, that it waits in the queue, which message a control aims at
// and that a timer or an expiry is to be watched, so that each targeted read finds its messages
// without decrypting the rest of the chat.

#include "features/chats/data/chat_vault.h"
#include "features/chats/data/off_thread.h"
#include "features/chats/data/vault_keys.h"
#include "features/chats/domain/message_controls.h"

#include <algorithm>
#include <set>

namespace chats {

namespace {

// The sequence as fixed-width text, so that the order of keys is the order of sequences.
std::string padded(std::int64_t sequence)
{
    auto text = std::to_string(std::max<std::int64_t>(sequence, 0));
    return std::string(text.size() < 19 ? 19 - text.size() : 0, '0') + text;
}

const int kLocalSource = 1;
const int kHistorySource = 2;

// The index keys a message puts beside itself: where it stands in the chat's order, or in the
// queue while pending; the message a control aims at; a timer or an expiry to watch.
std::set<std::string> indexKeys(
    const std::string &peer, const std::string &id, const std::optional<Json> &message)
{
    std::set<std::string> keys;
    if (!message || !message->is_object())
        return keys;
    const auto pending = message->find("pending");
    const auto sequence = message->find("sequence");
    if (pending != message->end() && *pending == true)
        keys.insert("queue:" + peer + ":" + id);
    else if (sequence != message->end() && sequence->is_number_integer())
        keys.insert("order:" + peer + ":" + padded(sequence->get<std::int64_t>()) + ":" + id);
    // A target with a colon cannot be a message id; keeping it out keeps prefixes exact.
    if (const auto target = controlTarget(*message);
        target && target->find(':') == std::string::npos)
        keys.insert("control:" + peer + ":" + *target + ":" + id);
    const auto ttl = message->find("ttl");
    const auto expires = message->find("expiresAt");
    if ((ttl != message->end() && ttl->is_number_integer())
        || (expires != message->end() && expires->is_string()))
        keys.insert("timed:" + peer + ":" + id);
    return keys;
}

std::string lastPart(const std::string &key)
{
    return key.substr(key.rfind(':') + 1);
}

} // namespace

std::vector<std::string> VaultTransaction::keysBelow(
    const std::string &prefix, const std::string &upper)
{
    SqliteDatabase::Use select(
        statement("SELECT key FROM records WHERE key >= ? AND key < ? ORDER BY key DESC LIMIT 32"));
    select->bind(1, prefix).bind(2, upper);
    std::vector<std::string> result;
    while (select->step())
        result.push_back(select->text(0));
    return result;
}

void VaultTransaction::reindex(const std::string &key, const std::optional<Json> &value)
{
    reindexInbound(key, value);
    int source = 0;
    std::vector<std::string> parts;
    if (key.starts_with("message:")) {
        parts = splitKey(key);
        if (parts.size() != 4)
            return;
        source = kLocalSource;
    } else if (key.starts_with("history:")) {
        parts = splitKey(key);
        if (parts.size() != 3)
            return;
        source = kHistorySource;
    } else {
        return;
    }
    const auto &peer = parts[1];
    const auto &id = parts.back();
    const auto contentOf = [source](std::optional<Json> stored) -> std::optional<Json> {
        if (!stored || source == kLocalSource)
            return stored;
        const auto content = stored->find("content");
        if (content == stored->end() || !content->is_object())
            return std::nullopt;
        return *content;
    };
    const auto before = indexKeys(peer, id, contentOf(readLocal(key)));
    const auto after = indexKeys(peer, id, contentOf(value));
    // An entry counts its sources, the local row and the history copy, so that dropping one
    // leaves the entry of the other.
    for (const auto &entry : before) {
        if (after.count(entry))
            continue;
        const auto held = readLocal(entry);
        const int sources = held ? held->value("in", 0) & ~source : 0;
        if (sources)
            put(entry, Json {{"in", sources}});
        else
            drop(entry);
    }
    for (const auto &entry : after) {
        if (before.count(entry))
            continue;
        const auto held = readLocal(entry);
        const int had = held ? held->value("in", 0) : 0;
        if (!held || (had | source) != had)
            put(entry, Json {{"in", had | source}});
    }
}

std::vector<LocalMessage> VaultTransaction::byIds(
    const std::string &peer, const std::vector<std::string> &ids)
{
    std::vector<LocalMessage> result;
    std::set<std::string> seen;
    for (const auto &id : ids) {
        if (!seen.insert(id).second)
            continue;
        if (auto found = message(peer, id))
            result.push_back(std::move(*found));
    }
    return result;
}

void VaultTransaction::walkDown(const std::string &peer, std::string upper,
    const std::function<bool(std::int64_t, std::optional<LocalMessage>)> &take)
{
    const auto prefix = "order:" + peer + ":";
    std::set<std::string> seen;
    for (;;) {
        const auto batch = keysBelow(prefix, upper);
        if (batch.empty())
            return;
        for (const auto &key : batch) {
            upper = key;
            const auto id = lastPart(key);
            const auto sequence = std::stoll(key.substr(prefix.size(), 19));
            if (!seen.insert(id).second)
                continue;
            // A copy of a chat whose window is closed, or a row still pending, is not shown.
            auto found = message(peer, id);
            if (found && found->pending())
                found.reset();
            if (!take(sequence, std::move(found)))
                return;
        }
    }
}

std::vector<LocalMessage> VaultTransaction::newestSent(
    const std::string &peer, std::size_t count, std::optional<std::int64_t> before)
{
    const auto prefix = "order:" + peer + ":";
    std::vector<LocalMessage> result;
    if (count == 0)
        return result;
    walkDown(peer, before ? prefix + padded(*before) : prefix + '\xFF',
        [&](std::int64_t, std::optional<LocalMessage> found) {
            if (found)
                result.push_back(std::move(*found));
            return result.size() < count;
        });
    return result;
}

QCoro::Task<std::vector<LocalMessage>> VaultTransaction::newestSentOnWorker(
    std::string peer, std::size_t count, std::optional<std::int64_t> before)
{
    const auto prefix = "order:" + peer + ":";
    std::string upper = before ? prefix + padded(*before) : prefix + '\xFF';
    // In the order `message` reads them: the later sender's row wins.
    const std::set<std::string> senderSet {m_accountId, peer};
    const std::vector<std::string> senders(senderSet.begin(), senderSet.end());
    const bool windowOpen = m_cache.count(peer) > 0;

    // One value of a message: known here already, or sealed bytes the worker opens.
    struct Part
    {
        std::optional<Json> value;
        std::optional<std::size_t> sealed;
    };
    struct Entry
    {
        std::string id;
        std::optional<LocalMessage> held;
        bool removed = false;
        Part history;
        std::vector<Part> rows;
    };
    std::vector<LocalMessage> result;
    std::set<std::string> seen;
    bool more = true;
    while (more && result.size() < count) {
        // The next entries, no more than could still be shown.
        std::vector<Entry> entries;
        std::vector<std::pair<std::string, std::vector<std::uint8_t>>> sealedRows;
        auto part = [&](const std::string &key) {
            Part out;
            if (m_values) {
                if (const auto *known = m_values->find(key)) {
                    out.value = *known;
                    return out;
                }
            }
            if (auto blob = sealed(key)) {
                out.sealed = sealedRows.size();
                sealedRows.emplace_back(key, std::move(*blob));
            }
            return out;
        };
        while (more && entries.size() < count - result.size()) {
            const auto batch = keysBelow(prefix, upper);
            more = !batch.empty();
            for (const auto &key : batch) {
                if (entries.size() >= count - result.size())
                    break;
                upper = key;
                Entry entry;
                entry.id = lastPart(key);
                if (!seen.insert(entry.id).second)
                    continue;
                if (m_values) {
                    if (auto known = m_values->shown(peer, entry.id))
                        entry.held.emplace(std::move(known));
                }
                if (!entry.held) {
                    entry.removed = isRemoved(peer, entry.id);
                    if (!entry.removed) {
                        if (windowOpen)
                            entry.history = part("history:" + peer + ":" + entry.id);
                        for (const auto &sender : senders)
                            entry.rows.push_back(
                                part("message:" + peer + ":" + sender + ":" + entry.id));
                    }
                }
                entries.push_back(std::move(entry));
            }
        }
        std::vector<Json> opened;
        if (!sealedRows.empty()) {
            // The vault's order is held meanwhile and the cipher only read, so the worker shares
            // nothing that changes.
            // Named, not a temporary of the await: this compiler destroys such temporaries twice.
            auto rows = std::make_shared<const decltype(sealedRows)>(std::move(sealedRows));
            OffThread<std::vector<Json>> opening([cipher = &m_cipher, account = m_accountId, rows] {
                std::vector<Json> values;
                values.reserve(rows->size());
                for (const auto &[key, blob] : *rows)
                    values.push_back(unseal(*cipher, account, key, blob));
                return values;
            });
            opened = co_await opening;
        }
        auto valueOf = [&](Part &p) -> std::optional<Json> {
            if (p.sealed)
                return std::move(opened[*p.sealed]);
            return std::move(p.value);
        };
        for (auto &entry : entries) {
            std::optional<LocalMessage> found = std::move(entry.held);
            if (!found && !entry.removed) {
                std::optional<Json> row;
                for (auto &p : entry.rows) {
                    if (auto value = valueOf(p))
                        row = std::move(value);
                }
                found = assembled(peer, entry.id, valueOf(entry.history), std::move(row));
            }
            // A copy of a chat whose window is closed, or a row still pending, is not shown.
            if (found && !found->pending())
                result.push_back(std::move(*found));
        }
    }
    co_return result;
}

std::vector<LocalMessage> VaultTransaction::sentAbove(
    const std::string &peer, std::int64_t sequence)
{
    std::vector<LocalMessage> result;
    walkDown(
        peer, "order:" + peer + ":\xFF", [&](std::int64_t at, std::optional<LocalMessage> found) {
            if (at <= sequence)
                return false;
            if (found)
                result.push_back(std::move(*found));
            return true;
        });
    return result;
}

bool VaultTransaction::hasSentBelow(const std::string &peer, std::int64_t sequence)
{
    return !newestSent(peer, 1, sequence).empty();
}

std::vector<LocalMessage> VaultTransaction::pendingMessages(const std::string &peer)
{
    const auto prefix = "queue:" + peer + ":";
    std::vector<std::string> ids;
    for (const auto &key : keys(prefix))
        ids.push_back(key.substr(prefix.size()));
    auto result = byIds(peer, ids);
    std::erase_if(result, [](const LocalMessage &m) { return !m.pending(); });
    displayOrder(result);
    return result;
}

std::vector<LocalMessage> VaultTransaction::controlsOf(
    const std::string &peer, const std::optional<std::set<std::string>> &targets)
{
    std::vector<std::string> ids;
    const auto collect = [&](const std::string &prefix) {
        for (const auto &key : keys(prefix))
            ids.push_back(lastPart(key));
    };
    if (!targets) {
        collect("control:" + peer + ":");
    } else {
        for (const auto &target : *targets) {
            if (target.find(':') == std::string::npos)
                collect("control:" + peer + ":" + target + ":");
        }
    }
    auto result = byIds(peer, ids);
    displayOrder(result);
    return result;
}

std::vector<LocalMessage> VaultTransaction::timedMessages(const std::string &peer)
{
    const auto prefix = "timed:" + peer + ":";
    std::vector<std::string> ids;
    for (const auto &key : keys(prefix))
        ids.push_back(key.substr(prefix.size()));
    auto result = byIds(peer, ids);
    displayOrder(result);
    return result;
}

std::optional<std::int64_t> VaultTransaction::oldestLoadedSequence(const std::string &peer)
{
    const auto before = historyBefore(peer);
    if (!before || !m_cache.count(peer))
        return std::nullopt;
    const bool byCreation = historyByCreation(peer);
    // Upwards from the lowest sequence: the first copy inside the window is the answer.
    const auto prefix = "order:" + peer + ":";
    std::string lower = prefix;
    for (;;) {
        SqliteDatabase::Use select(
            statement("SELECT key FROM records WHERE key > ? AND key < ? ORDER BY key LIMIT 64"));
        select->bind(1, lower).bind(2, prefix + '\xFF');
        std::vector<std::string> batch;
        while (select->step())
            batch.push_back(select->text(0));
        if (batch.empty())
            return std::nullopt;
        for (const auto &key : batch) {
            lower = key;
            const auto id = lastPart(key);
            if (readLocal("deleted:" + peer + ":" + id))
                continue;
            const auto stored = readLocal("history:" + peer + ":" + id);
            if (!stored)
                continue;
            const auto copy = HistoryCopy::fromJson(*stored);
            if (byCreation && copy.created && *copy.created < *before)
                continue;
            const auto sequence = copy.content.find("sequence");
            if (sequence != copy.content.end() && sequence->is_number_integer())
                return sequence->get<std::int64_t>();
        }
    }
}

} // namespace chats
