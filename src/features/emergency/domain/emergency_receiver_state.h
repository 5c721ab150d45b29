#pragma once

// The receiver state: the account's one JSON document of everything receiving alerts needs (the
// Signal stores of its recipient key versions, the opened alerts, the inbox cursor and the
// bookkeeping of deleted and rejected alerts), carried inside the shared account store. These
// are its pure rules; EmergencyReceiverPool loads and commits it.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <vector>

namespace emergency {

inline constexpr const char *kUnconfirmedReceiver
    = "Не подтверждено общее аварийное состояние получателя.";

class EmergencySharedKeys;

namespace receiver_state {

using Json = nlohmann::json;

inline constexpr std::size_t kMaxIds = 1024; // tombstones and rejected ids kept
inline constexpr std::int64_t kMaxKeyId = 2'147'483'646;
// Pre-key sets one version may hold: the server's stock of 32 with room for sets it lost.
// Each set carries a Kyber pair (about 9 KB in the document), so two versions with full pools
// stay well inside the store's limit for the state.
inline constexpr std::size_t kMaxSets = 96;
// What the state may take after a commit: the store's limit less the growth of one more pass
// (32 sets), so a later commit never meets the limit.
std::size_t budget();

// A new state for the shared keys: key ids start at 1 for the first history-key generation and
// at a random id for later ones, so a new generation does not reuse ids the server saw.
Json fresh(const EmergencySharedKeys &shared, std::int64_t historyGeneration);
// Parses and checks a stored state against the shared keys (empty bytes: `fresh`). Throws
// EmergencyFormatError "Не подтверждено общее аварийное состояние получателя.".
Json read(std::span<const std::uint8_t> bytes, const EmergencySharedKeys &shared,
    std::int64_t historyGeneration);
// The active version's entry, checked.
Json &active(Json &state);
// Compact UTF-8 JSON.
std::string encode(const Json &state);

// Appends `id` when absent and keeps only the last `kMaxIds`.
void remember(Json &list, const std::string &id);
bool holds(const Json &list, const std::string &id);
void drop(Json &list, const std::string &id);

// Keeps the state inside `budget()`: versions older than the previous one keep only their
// identity (the archive rotation proofs read); a version's pool keeps its newest `kMaxSets`
// sets, dropping published ones first; then the oldest opened alerts go, each becoming a
// tombstone with a pending server deletion, as if the user had deleted it. Returns the ids of
// the alerts pruned.
std::vector<std::string> prune(Json &state, std::size_t limit = budget());

} // namespace receiver_state
} // namespace emergency
