/*
 * Builds, validates, edits and shrinks the JSON document behind an account's alert receiving.
 * Stored bytes enter through read(), which hands empty input to fresh() and otherwise parses and
 * checks it, using active() to find the entry that matches the shared keys. The list helpers edit
 * id arrays in place, and prune() trims the document that encode() turns back into text. Nothing
 * is kept between calls: the caller owns the Json value and passes it in.
 */
#include "features/emergency/domain/emergency_receiver_state.h"

#include "core/encoding/base64.h"
#include "core/time/utc_time.h"
#include "features/emergency/crypto/emergency_account_body.h"
#include "features/emergency/crypto/emergency_signal_store.h"
#include "features/emergency/domain/emergency_failure.h"
#include "features/emergency/domain/emergency_shared_keys.h"

#include <algorithm>
#include <optional>
#include <set>
#include <sodium.h>

namespace emergency::receiver_state {
namespace {

[[noreturn]] void refuse(const char *detail)
{
    throw EmergencyFormatError(kUnconfirmedReceiver, detail);
}

const char *const kSetMaps[] = {"pre", "signed", "kyber", "public"};

// The key ids of a version's pool, in ascending order.
std::vector<std::int64_t> setIds(const Json &signal)
{
    // JSON object keys sort as text, with "10" before "9"; a set of integers gives numeric order
    // and merges an id found in several maps.
    std::set<std::int64_t> ids;
    for (const auto *name : kSetMaps) {
        const auto it = signal.find(name);
        if (it == signal.end() || !it->is_object())
            continue;
        for (const auto &[key, value] : it->items()) {
            try {
                ids.insert(std::stoll(key));
            } catch (const std::exception &) {
                refuse("pool key id");
            }
        }
    }
    return {ids.begin(), ids.end()};
}

// One id names the same set in each of the maps, so it is erased from them all and from the
// published list together; a leftover map entry would still be counted by setIds() as a set.
void dropSet(Json &entry, std::int64_t id)
{
    const auto key = std::to_string(id);
    auto &signal = entry["signal"];
    for (const auto *name : kSetMaps)
        if (const auto it = signal.find(name); it != signal.end() && it->is_object())
            it->erase(key);
    if (auto it = entry.find("published"); it != entry.end() && it->is_array()) {
        auto &list = *it;
        list.erase(std::remove(list.begin(), list.end(), Json(id)), list.end());
    }
}

bool published(const Json &entry, std::int64_t id)
{
    const auto it = entry.find("published");
    return it != entry.end() && it->is_array()
        && std::find(it->begin(), it->end(), Json(id)) != it->end();
}

// Oldest first, then the unpublished ones after every published one.
void capPool(Json &entry)
{
    if (!entry.is_object() || !entry.contains("signal") || !entry["signal"].is_object())
        return;
    auto ids = setIds(entry["signal"]);
    if (ids.size() <= kMaxSets)
        return;
    // With ids 1 to 100, of which 1 and 2 are unpublished, the order becomes 3 to 100, 1, 2, and
    // the loop drops 3, 4, 5 and 6. The early return above keeps the subtraction from wrapping
    // below zero.
    std::stable_partition(ids.begin(), ids.end(), [&](auto id) { return published(entry, id); });
    for (std::size_t i = 0; i < ids.size() - kMaxSets; ++i)
        dropSet(entry, ids[i]);
}

// What an alert's place in time is: the earlier of its two times, as the alert list reads them.
// Compared as times, not as text: a year past 9999 is written with a sign and would sort first.
// None, and so first to go, when a time cannot be read.
std::optional<core::UtcTime> alertTime(const Json &record)
{
    if (!record.is_object())
        return std::nullopt;
    const auto time = [&](Json::const_iterator it) -> std::optional<core::UtcTime> {
        try {
            return core::UtcTime::parse(it->get_ref<const std::string &>());
        } catch (const core::FormatError &) {
            return std::nullopt;
        }
    };
    const auto accepted = record.find("acceptedAt");
    if (accepted == record.end() || !accepted->is_string())
        return std::nullopt;
    const auto received = record.find("receivedAt");
    if (received == record.end() || !received->is_string())
        return time(accepted);
    // An empty optional compares less than a filled one, so one unreadable time out of two makes
    // the whole result empty.
    return std::min(time(accepted), time(received));
}

} // namespace

std::size_t budget()
{
    // Holds back 384,000 bytes, which is 32 sets at 12,000 bytes each.
    return account_body::kMaxReceiverState - 32 * 12'000;
}

Json fresh(const EmergencySharedKeys &shared, std::int64_t historyGeneration)
{
    Json state = Json::object();
    state["schema"] = 1;
    state["activeVersion"] = shared.activeVersion();
    // randombytes_uniform() returns 0 to 1,073,741,822, so the random start lies between 1 and
    // 1,073,741,823 and leaves over a billion ids up to kMaxKeyId.
    state["nextKeyId"] = historyGeneration == 1
        ? std::int64_t(1)
        : static_cast<std::int64_t>(randombytes_uniform(1'073'741'823)) + 1;
    state["versions"] = Json::object();
    state["versions"][std::to_string(shared.activeVersion())]
        = {{"signal", EmergencySignalStore::create(shared.recipientKeyPair().view())},
            {"published", Json::array()}};
    state["records"] = Json::object();
    state["tombstones"] = Json::array();
    return state;
}

Json read(std::span<const std::uint8_t> bytes, const EmergencySharedKeys &shared,
    std::int64_t historyGeneration)
{
    if (bytes.empty())
        return fresh(shared, historyGeneration);
    Json state;
    try {
        state = Json::parse(bytes.begin(), bytes.end());
    } catch (const Json::exception &) {
        refuse("not JSON");
    }
    // is_object() must come first because value() throws on other types. A missing member reads as
    // null, which fails each comparison and type test here.
    if (!state.is_object() || state.value("schema", Json()) != 1
        || state.value("activeVersion", Json()) != shared.activeVersion()
        || !state.value("nextKeyId", Json()).is_number_integer()
        || !state.value("versions", Json()).is_object()
        || !state.value("records", Json()).is_object()
        || !state.value("tombstones", Json()).is_array())
        refuse("header");
    for (const char *list : {"rejected", "deleting"})
        if (state.contains(list) && !state[list].is_array())
            refuse("lists");
    if (state.contains("inboxCursor")
        && (!state["inboxCursor"].is_number_integer()
            || state["inboxCursor"].get<std::int64_t>() < 0))
        refuse("cursor");
    auto &entry = active(state);
    const auto identity = entry["signal"].find("identity");
    // The stored identity must equal the shared recipient key pair, or the state belongs to other
    // keys. Lengths are compared first because sodium_memcmp() reads expected.size() bytes from
    // both sides; it runs in constant time, as the text encodes secret key material.
    const auto expected = core::base64::encode(shared.recipientKeyPair().view());
    if (identity == entry["signal"].end() || !identity->is_string()
        || identity->get_ref<const std::string &>().size() != expected.size()
        || sodium_memcmp(
               identity->get_ref<const std::string &>().data(), expected.data(), expected.size())
            != 0)
        refuse("identity");
    return state;
}

// Returns a reference into the caller's document, so edits land in the state itself; it stays
// valid only while that version's entry does.
Json &active(Json &state)
{
    const auto key = std::to_string(state.value("activeVersion", std::int64_t(0)));
    auto &versions = state["versions"];
    const auto it = versions.find(key);
    if (it == versions.end() || !it->is_object() || !it->value("signal", Json()).is_object()
        || !it->value("published", Json()).is_array())
        refuse("active version");
    return *it;
}

std::string encode(const Json &state)
{
    return state.dump();
}

void remember(Json &list, const std::string &id)
{
    if (!list.is_array())
        list = Json::array();
    if (!holds(list, id))
        list.push_back(id);
    // At 1025 entries the first one goes, so position in the array stands for age.
    if (list.size() > kMaxIds)
        list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(list.size() - kMaxIds));
}

bool holds(const Json &list, const std::string &id)
{
    return list.is_array() && std::find(list.begin(), list.end(), Json(id)) != list.end();
}

void drop(Json &list, const std::string &id)
{
    if (list.is_array())
        list.erase(std::remove(list.begin(), list.end(), Json(id)), list.end());
}

// Works in two stages: pools are trimmed whatever the size, then alerts are removed only while the
// text exceeds the limit. Running out of records ends the work without an error.
std::vector<std::string> prune(Json &state, std::size_t limit)
{
    const auto activeVersion = state.value("activeVersion", std::int64_t(0));
    for (auto &[key, entry] : state["versions"].items()) {
        std::int64_t version = 0;
        try {
            version = std::stoll(key);
        } catch (const std::exception &) {
            refuse("version key");
        }
        // With active version 5, versions 3 and below are stripped, while 4, 5 and anything newer
        // only have their pools capped.
        if (version < activeVersion - 1 && entry.is_object() && entry.contains("signal")
            && entry["signal"].is_object()) {
            // The identity stays: it is the archive a lagging device proves its rotation with.
            auto &signal = entry["signal"];
            Json kept = Json::object();
            for (const char *member : {"schema", "registration", "identity"})
                if (signal.contains(member))
                    kept[member] = signal[member];
            signal = std::move(kept);
            entry["published"] = Json::array();
        } else {
            capPool(entry);
        }
    }
    std::vector<std::string> pruned;
    auto &records = state["records"];
    auto size = encode(state).size();
    if (size <= limit || !records.is_object())
        return pruned;
    // Oldest first, in the records' order among equal times; each time is read once.
    std::vector<std::pair<std::optional<core::UtcTime>, std::string>> byTime;
    byTime.reserve(records.size());
    for (auto it = records.begin(); it != records.end(); ++it)
        byTime.emplace_back(alertTime(*it), it.key());
    std::stable_sort(byTime.begin(), byTime.end(),
        [](const auto &a, const auto &b) { return a.first < b.first; });
    // The size is tracked, not re-encoded.
    for (const auto &entry : byTime) {
        if (size <= limit)
            break;
        // Refers to the copy in byTime, so the id outlives the erased record.
        const std::string &id = entry.second;
        const auto oldest = records.find(id);
        // The 4 covers the two quotes, colon and comma around the key. For a 36-character id and a
        // 1000-byte record, 1040 bytes are freed and 2 * 39 = 78 added for the two list entries, a
        // net 962.
        const auto freed = oldest->dump().size() + id.size() + 4;
        records.erase(oldest);
        remember(state["tombstones"], id);
        if (!state.contains("deleting"))
            state["deleting"] = Json::array();
        remember(state["deleting"], id);
        size = size - std::min(size, freed) + 2 * (id.size() + 3);
        pruned.push_back(id);
    }
    return pruned;
}

} // namespace emergency::receiver_state
