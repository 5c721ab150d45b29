/*
 * Merges a local and a remote copy of a record against an optional base, then corrects the fields
 * that must not be mixed key by key. mergeRecord starts from the remote copy, lays the local
 * changes over it and calls itself for nested maps. Afterwards the edit fields are taken as a
 * group from one side, a reactor's reaction follows the higher sequence, and keepEarlierExpiry has
 * the last word. These corrections overwrite what the key loop chose, so they must run after it.
 */
#include "features/history/domain/record_merge.h"

#include "core/time/utc_time.h"

#include <algorithm>
#include <array>
#include <ctime>
#include <string>
#include <vector>

namespace history {

namespace {

// mergeRecord moves these fields together: chosen one by one, they could pair the text of one edit
// with the sequence of another.
const std::array<const char *, 6> kEditGroup
    = {"text", "edited", "deleted", "preview", "photo", "editSequence"};

// Guards the reads in this code: the const operator[] of nlohmann's json requires the key to
// exist.
bool has(const JsonMap &map, const std::string &key)
{
    return map.is_object() && map.contains(key);
}

bool isTrue(const JsonMap &map, const char *key)
{
    return has(map, key) && map[key].is_boolean() && map[key].get<bool>();
}

// Wall-clock fields read in the machine's zone; mktime settles a time in a daylight-saving gap.
core::UtcTime fromLocal(const core::UtcTime &wall)
{
    const auto c = wall.civil();
    std::tm fields {};
    fields.tm_year = c.year - 1900;
    fields.tm_mon = c.month - 1;
    fields.tm_mday = c.day;
    fields.tm_hour = c.hour;
    fields.tm_min = c.minute;
    fields.tm_sec = c.second;
    // A negative value lets mktime decide whether daylight saving applies on that date.
    fields.tm_isdst = -1;
    const std::int64_t seconds = std::mktime(&fields);
    // mktime works in whole seconds, so the fraction is added back: 100 seconds and 250000
    // microseconds give 100250000.
    return core::UtcTime::fromMicroseconds(seconds * 1'000'000 + c.microsecond);
}

} // namespace

// ordered_json compares maps in insertion order, so a plain == at the top would take reordered
// keys for a local change in mergeRecord.
bool deepEqual(const JsonMap &a, const JsonMap &b)
{
    // Values of different kinds are never equal, so a map against a list or a leaf is refused.
    return sameTree(a, b, [](const JsonMap &x, const JsonMap &y) { return x == y; });
}

std::int64_t editSequenceOf(const JsonMap &record)
{
    if (has(record, "editSequence") && record["editSequence"].is_number_integer())
        return record["editSequence"].get<std::int64_t>();
    return 0;
}

JsonMap reactionSequencesOf(const JsonMap &record)
{
    JsonMap out = JsonMap::object();
    if (!has(record, "reactionSequences") || !record["reactionSequences"].is_object())
        return out;
    for (const auto &[reactor, sequence] : record["reactionSequences"].items()) {
        // A text or a 3.0 is dropped here, which lets mergeRecord read the entries as integers
        // without checking them again.
        if (sequence.is_number_integer())
            out[reactor] = sequence;
    }
    return out;
}

JsonMap mergeRecord(const JsonMap &local, const std::optional<JsonMap> &base, const JsonMap &remote)
{
    JsonMap result = remote.is_object() ? remote : JsonMap::object();
    std::vector<std::string> keys;
    for (const auto &[key, value] : local.items())
        keys.push_back(key);
    if (base && base->is_object()) {
        // Keys the base has and local lacks were removed on this device; without them the loop
        // would never visit the removal. Keys found only in remote are already in the result.
        for (const auto &[key, value] : base->items()) {
            if (!has(local, key))
                keys.push_back(key);
        }
    }
    for (const auto &k : keys) {
        const bool inLocal = has(local, k);
        const bool inBase = base && has(*base, k);
        const bool inRemote = has(remote, k);
        if (base && inLocal && inBase && deepEqual(local[k], (*base)[k]))
            continue; // unchanged here: the remote value (or its absence) stands
        const bool localMap = inLocal && local[k].is_object();
        const bool baseMap = inBase && (*base)[k].is_object();
        const bool remoteMap = inRemote && remote[k].is_object();
        // Merges deeper only when each copy that has the key holds a map there. If one holds a
        // list or a leaf, the local value, or its absence, wins whole.
        if ((localMap || !inLocal) && (baseMap || !base || !inBase) && (remoteMap || !inRemote)
            && (localMap || baseMap || remoteMap)) {
            std::optional<JsonMap> nestedBase;
            if (base)
                nestedBase = baseMap ? (*base)[k] : JsonMap::object();
            result[k] = mergeRecord(localMap ? local[k] : JsonMap::object(), nestedBase,
                remoteMap ? remote[k] : JsonMap::object());
        } else if (inLocal) {
            result[k] = local[k];
        } else {
            result.erase(k);
        }
    }

    const auto a = editSequenceOf(local);
    const auto b = editSequenceOf(remote);
    const bool dl = isTrue(local, "deleted");
    const bool dr = isTrue(remote, "deleted");
    if (a != b || dl != dr) {
        // A deletion beats any sequence: local at 5 and not deleted against remote at 3 and
        // deleted takes the remote group. With no deletion the higher sequence wins.
        const JsonMap &winner = dr ? remote : dl ? local : b >= a ? remote : local;
        for (const char *key : kEditGroup) {
            // Erased first, so a field the winner lacks disappears instead of surviving from the
            // other copy.
            result.erase(key);
            if (has(winner, key))
                result[key] = winner[key];
        }
    }
    // Needed even when the group step was skipped, since two deleted copies with equal sequences
    // can still bring a photo through the key loop.
    if (isTrue(result, "deleted"))
        result.erase("photo");

    const auto localSequences = reactionSequencesOf(local);
    const auto remoteSequences = reactionSequencesOf(remote);
    std::vector<std::string> reactors;
    for (const auto &[r, s] : localSequences.items())
        reactors.push_back(r);
    for (const auto &[r, s] : remoteSequences.items()) {
        if (!localSequences.contains(r))
            reactors.push_back(r);
    }
    for (const auto &r : reactors) {
        // g is the local sequence and l the remote one; a reactor without an entry counts as 0.
        const std::int64_t g
            = localSequences.contains(r) ? localSequences[r].get<std::int64_t>() : 0;
        const std::int64_t l
            = remoteSequences.contains(r) ? remoteSequences[r].get<std::int64_t>() : 0;
        if (g == l)
            continue;
        const JsonMap &winner = g > l ? local : remote;
        JsonMap reactions = has(result, "reactions") && result["reactions"].is_object()
            ? result["reactions"]
            : JsonMap::object();
        // The winner's missing or null reaction means it was withdrawn. With local at 4 and no
        // reaction against remote at 3 with one, the reaction goes and 4 is stored.
        reactions.erase(r);
        if (has(winner, "reactions") && winner["reactions"].is_object()
            && winner["reactions"].contains(r) && !winner["reactions"][r].is_null())
            reactions[r] = winner["reactions"][r];
        result["reactions"] = reactions;
        JsonMap sequences = reactionSequencesOf(result);
        sequences[r] = std::max(g, l);
        result["reactionSequences"] = sequences;
    }
    // Compared with remote once more because the key loop may have taken a later local expiry or
    // removed the field.
    return keepEarlierExpiry(result, remote);
}

std::optional<core::UtcTime> expiryOf(const JsonMap &record)
{
    if (!has(record, "expiresAt") || !record["expiresAt"].is_string())
        return std::nullopt;
    const auto &text = record["expiresAt"].get_ref<const std::string &>();
    const auto separator = text.find_first_of("Tt ");
    if (separator == std::string::npos)
        return std::nullopt; // a date alone is no instant
    try {
        const auto parsed = core::UtcTime::parse(text);
        // The search starts after the separator so that the hyphens of the date are not taken for
        // an offset: "2030-05-01T10:00" is local time, "2030-05-01T10:00+03:00" is zoned.
        const bool zoned = text.find_first_of("Zz+-", separator + 1) != std::string::npos;
        return zoned ? parsed : fromLocal(parsed);
    } catch (const core::FormatError &) {
        return std::nullopt;
    } catch (const std::out_of_range &) {
        return std::nullopt;
    }
}

JsonMap keepEarlierExpiry(const JsonMap &record, const std::optional<JsonMap> &other)
{
    if (!other)
        return record;
    const auto theirs = expiryOf(*other);
    if (!theirs)
        return record;
    const auto ours = expiryOf(record);
    if (ours && *ours <= *theirs)
        return record;
    JsonMap copy = record;
    // The other's text is copied as it stands, so its zone notation is kept.
    copy["expiresAt"] = (*other)["expiresAt"];
    return copy;
}

} // namespace history
