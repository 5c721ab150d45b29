/*
 * Keeps one JSON object per account in the keychain, mapping each call id to the millisecond at
 * which its entry expires. Both remember and forget read the object without its expired entries,
 * change it and write it back whole. They hold m_gate from the read to the write, since two
 * overlapping calls could otherwise each overwrite the other's change. The object must be owned by
 * a shared_ptr, because both coroutines keep it alive through shared_from_this.
 */
#include "features/calls/crypto/seen_call_offers.h"

#include "core/id/uuid.h"

#include <QDateTime>
#include <algorithm>
#include <nlohmann/json.hpp>
#include <vector>

namespace calls {

namespace {

using Json = nlohmann::ordered_json;

// The unexpired entries; anything malformed in the record is dropped rather than trusted.
QCoro::Task<Json> readLive(
    std::shared_ptr<core::KeyValueStore> keychain, std::string key, std::int64_t now)
{
    const auto text = co_await keychain->read(key);
    Json live = Json::object();
    if (!text)
        co_return live;
    // With exceptions off, broken JSON parses to a discarded value, which is no object, so the
    // record then counts as empty.
    const auto record = Json::parse(*text, nullptr, false);
    if (!record.is_object())
        co_return live;
    for (const auto &[id, expiry] : record.items()) {
        // The expiry moment itself is already too late: at now = 1000 an entry with 1000 goes and
        // one with 1001 stays.
        if (expiry.is_number_integer() && expiry.get<std::int64_t>() > now)
            live[id] = expiry;
    }
    co_return live;
}

} // namespace

SeenCallOffers::SeenCallOffers(
    std::shared_ptr<core::KeyValueStore> keychain, std::string accountId, Clock clock)
    : m_keychain(std::move(keychain))
    , m_accountId(std::move(accountId))
    , m_clock(clock ? std::move(clock) : Clock([] { return QDateTime::currentMSecsSinceEpoch(); }))
{ }

std::string SeenCallOffers::key(const std::string &accountId)
{
    return "zemaro.calls.seen.v1." + accountId;
}

QCoro::Task<bool> SeenCallOffers::remember(std::string givenId)
{
    const auto self = shared_from_this();
    // Kept in lower case, so the same call in another case is the same entry.
    const auto canonical = core::canonicalUuidText(givenId);
    if (!canonical)
        co_return false;
    const std::string callId = *canonical;
    co_await m_gate.acquire();
    const chats::SerialHold hold(m_gate);
    const auto now = m_clock();
    const auto recordKey = key(m_accountId);
    auto live = co_await readLive(m_keychain, recordKey, now);
    // A replay leaves the stored expiry as it was, so repeating an offer does not prolong its
    // entry.
    if (live.contains(callId))
        co_return false;
    live[callId] = now + std::chrono::milliseconds(kWindow).count();
    if (live.size() > kMaxEntries) {
        std::vector<std::pair<std::int64_t, std::string>> byExpiry;
        for (const auto &[id, expiry] : live.items())
            byExpiry.emplace_back(expiry.get<std::int64_t>(), id);
        std::sort(byExpiry.begin(), byExpiry.end());
        // Erases just the surplus from the front: with 257 entries only i = 0 passes, as 0 + 256 <
        // 257 but 1 + 256 is not.
        for (std::size_t i = 0; i + kMaxEntries < byExpiry.size(); ++i)
            live.erase(byExpiry[i].second);
    }
    const auto text = live.dump();
    co_await m_keychain->write(recordKey, text);
    co_return true;
}

QCoro::Task<void> SeenCallOffers::forget(std::string givenId)
{
    const auto self = shared_from_this();
    // An id without a canonical form is looked up as given.
    const std::string callId = core::canonicalUuidText(givenId).value_or(givenId);
    co_await m_gate.acquire();
    const chats::SerialHold hold(m_gate);
    const auto recordKey = key(m_accountId);
    const auto now = m_clock();
    auto live = co_await readLive(m_keychain, recordKey, now);
    if (!live.contains(callId))
        co_return;
    live.erase(callId);
    const auto text = live.dump();
    co_await m_keychain->write(recordKey, text);
}

} // namespace calls
