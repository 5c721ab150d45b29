// The peer's messages as the inbox counts them, kept beside the messages: an entry for every
// message the peer sent ("inbound:<peer>:<sequence>:<id>"), another for each that shows as an
// ordinary message ("inbound-shown:..."), and a per-chat tally of the shown ones above a mark.
// Each follows the message as a whole (its row, its history copy and its removal markers), so an
// inbox pass counts unread messages without reading any of them.

#include "features/chats/data/chat_vault.h"
#include "features/chats/data/vault_keys.h"

#include <algorithm>
#include <set>

namespace chats {

namespace {

const char *const kInbound = "inbound:";
const char *const kShown = "inbound-shown:";
const char *const kTally = "inbox-tally:";
constexpr int kTallyVersion = 1;
// Sequences beyond this are no server's: the fixed-width key text would no longer order them.
constexpr std::int64_t kMaxSequence = 999'999'999'999'999'998;

std::string padded(std::int64_t sequence)
{
    auto text = std::to_string(std::clamp<std::int64_t>(sequence, 0, kMaxSequence + 1));
    return std::string(text.size() < 19 ? 19 - text.size() : 0, '0') + text;
}

std::string entryKey(
    const char *kind, const std::string &peer, std::int64_t sequence, const std::string &id)
{
    return kind + peer + ":" + padded(sequence) + ":" + id;
}

// The first key of the chat's entries with a sequence above `sequence`.
std::string above(const char *kind, const std::string &peer, std::int64_t sequence)
{
    return kind + peer + ":" + padded(std::clamp<std::int64_t>(sequence, -1, kMaxSequence) + 1);
}

std::string end(const char *kind, const std::string &peer)
{
    return kind + peer + ":\xFF";
}

} // namespace

std::optional<VaultTransaction::PeerPlace> VaultTransaction::peerPlace(const std::string &peer,
    const std::string &id, const std::string &changed, const std::optional<Json> &value)
{
    const auto get
        = [&](const std::string &key) { return key == changed ? value : readLocal(key); };
    if (get("deleted:" + peer + ":" + id) || get("erase:" + peer + ":" + id))
        return std::nullopt;
    // The row wins over the history copy, the later sender's row over the other, as a read shows.
    std::optional<Json> message;
    for (const auto &sender : std::set<std::string> {m_accountId, peer}) {
        if (auto row = get("message:" + peer + ":" + sender + ":" + id))
            message = std::move(row);
    }
    if (!message) {
        const auto copy = get("history:" + peer + ":" + id);
        if (copy && copy->contains("content") && (*copy)["content"].is_object())
            message = (*copy)["content"];
    }
    if (!message || !message->is_object())
        return std::nullopt;
    const LocalMessage shown(std::move(*message));
    const auto sequence = shown.sequence();
    if (shown.sender() != peer || shown.pending() || !sequence)
        return std::nullopt;
    return PeerPlace {*sequence, shown.visible()};
}

void VaultTransaction::reindexInbound(const std::string &key, const std::optional<Json> &value)
{
    std::string peer;
    std::string id;
    if (key.starts_with("message:")) {
        const auto parts = splitKey(key);
        if (parts.size() != 4)
            return;
        peer = parts[1];
        id = parts[3];
    } else if (key.starts_with("history:") || key.starts_with("deleted:")
        || key.starts_with("erase:")) {
        const auto parts = splitKey(key);
        if (parts.size() != 3)
            return;
        peer = parts[1];
        id = parts[2];
    } else {
        return;
    }
    const auto before = peerPlace(peer, id, std::string(), std::nullopt);
    const auto after = peerPlace(peer, id, key, value);
    if (before == after)
        return;
    // The tally is checked against the entries as they stood before this change.
    tallyOf(peer);
    if (before) {
        drop(entryKey(kInbound, peer, before->sequence, id));
        if (before->shown) {
            drop(entryKey(kShown, peer, before->sequence, id));
            tallyChange(peer, before->sequence, -1);
        }
    }
    if (after) {
        put(entryKey(kInbound, peer, after->sequence, id), Json::object());
        if (after->shown) {
            put(entryKey(kShown, peer, after->sequence, id), Json::object());
            tallyChange(peer, after->sequence, 1);
        }
    }
}

std::optional<Json> &VaultTransaction::tallyOf(const std::string &peer)
{
    const auto it = m_tallies.find(peer);
    if (it != m_tallies.end())
        return it->second;
    // Taken only while it still names the newest shown entry; otherwise it counts as missing.
    auto tally = readLocal(kTally + peer);
    const bool sound = tally && tally->value("version", 0) == kTallyVersion
        && tally->contains("mark") && (*tally)["mark"].is_number_integer()
        && tally->contains("above") && (*tally)["above"].is_number_integer()
        && (*tally)["above"].get<std::int64_t>() >= 0 && tally->contains("top")
        && (*tally)["top"].is_string()
        && (*tally)["top"].get<std::string>() == topKey(kShown, peer);
    if (!sound)
        tally.reset();
    return m_tallies.emplace(peer, std::move(tally)).first->second;
}

void VaultTransaction::tallyChange(const std::string &peer, std::int64_t sequence, int delta)
{
    // Without a tally there is nothing to keep: the next count makes one.
    auto &tally = tallyOf(peer);
    if (!tally)
        return;
    if (sequence > tally->value("mark", std::int64_t {0}))
        (*tally)["above"] = tally->value("above", std::int64_t {0}) + delta;
    m_dirtyTallies.insert(peer);
}

void VaultTransaction::finish()
{
    for (const auto &peer : m_dirtyTallies) {
        auto &tally = m_tallies[peer];
        if (!tally)
            continue;
        (*tally)["top"] = topKey(kShown, peer);
        put(kTally + peer, *tally);
    }
    m_dirtyTallies.clear();
    m_tallies.clear();
}

std::int64_t VaultTransaction::countKeys(const std::string &from, const std::string &to)
{
    if (!(from < to))
        return 0;
    SqliteDatabase::Use select(
        statement("SELECT count(*) FROM records WHERE key >= ? AND key < ?"));
    select->bind(1, from).bind(2, to);
    return select->step() ? select->integer(0) : 0;
}

std::string VaultTransaction::topKey(const std::string &kind, const std::string &peer)
{
    SqliteDatabase::Use select(
        statement("SELECT key FROM records WHERE key >= ? AND key < ? ORDER BY key DESC LIMIT 1"));
    select->bind(1, kind + peer + ":").bind(2, kind + peer + ":\xFF");
    return select->step() ? select->text(0) : std::string();
}

std::int64_t VaultTransaction::shownFromPeerAbove(const std::string &peer, std::int64_t sequence)
{
    sequence = std::clamp<std::int64_t>(sequence, 0, kMaxSequence);
    auto &tally = tallyOf(peer);
    const auto top = end(kShown, peer);
    // Missing or failing its check: counted again from the entries (keys only, nothing
    // decrypted).
    if (!tally) {
        tally = Json {{"version", kTallyVersion}, {"mark", sequence},
            {"above", countKeys(above(kShown, peer, sequence), top)}};
        m_dirtyTallies.insert(peer);
        return (*tally)["above"].get<std::int64_t>();
    }
    const auto mark = (*tally)["mark"].get<std::int64_t>();
    auto count = (*tally)["above"].get<std::int64_t>();
    if (sequence == mark)
        return count;
    // The mark follows the read boundary: moving it costs the messages between, which were read
    // or unread since.
    if (sequence > mark)
        count -= countKeys(above(kShown, peer, mark), above(kShown, peer, sequence));
    else
        count += countKeys(above(kShown, peer, sequence), above(kShown, peer, mark));
    (*tally)["mark"] = sequence;
    (*tally)["above"] = count;
    m_dirtyTallies.insert(peer);
    return count;
}

std::optional<std::int64_t> VaultTransaction::newestShownFromPeer(const std::string &peer)
{
    const auto key = topKey(kShown, peer);
    if (key.empty())
        return std::nullopt;
    const auto prefix = std::string(kShown) + peer + ":";
    return std::stoll(key.substr(prefix.size(), 19));
}

std::int64_t VaultTransaction::fromPeerBetween(
    const std::string &peer, std::int64_t low, std::int64_t high)
{
    if (high <= low)
        return 0;
    return countKeys(above(kInbound, peer, low), above(kInbound, peer, high));
}

bool VaultTransaction::anyFromPeerBetween(
    const std::string &peer, std::int64_t low, std::int64_t high)
{
    if (high <= low)
        return false;
    SqliteDatabase::Use select(
        statement("SELECT 1 FROM records WHERE key >= ? AND key < ? LIMIT 1"));
    select->bind(1, above(kInbound, peer, low)).bind(2, above(kInbound, peer, high));
    return select->step();
}

void VaultTransaction::indexInbound(const std::string &peer, const std::string &id)
{
    const auto place = peerPlace(peer, id, std::string(), std::nullopt);
    if (!place)
        return;
    put(entryKey(kInbound, peer, place->sequence, id), Json::object());
    if (place->shown)
        put(entryKey(kShown, peer, place->sequence, id), Json::object());
}

} // namespace chats
