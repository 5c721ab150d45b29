#pragma once

// What this device has seen of a chat's shared state, kept in the vault where the server cannot
// reach it: the highest revision sealed inside a state, the peer key it pinned and the safety
// code checks. The server numbers revisions and may hand back any state it ever stored, so a
// state it serves is taken only when its sealed revision is its own number, is not below the
// highest seen, and keeps every pin and check seen.
//
// The sealed state: {"version": 1, "revision": the revision it was written at, "signal": ...,
// optional "timer"}. States written before "revision" was sealed are still read, until the chat
// has seen one that has it.

#include "features/chats/data/chat_state_sharing.h"

#include <optional>
#include <string>

namespace chats {

class VaultTransaction;

namespace stateguard {

// The chat's failure when the server serves a state older than one seen.
inline constexpr const char *kStale
    = "Сервер вернул устаревшее состояние чата. Переписка приостановлена.";

// Vault key of what the device has seen: {"revision", "remote", "verified", "emojiVerified"}.
std::string seenKey(const std::string &peer);
// Why the state must not replace the chat's; none when it may. The reason is for the log.
std::optional<std::string> refusal(
    VaultTransaction &tx, const std::string &peer, const SharedChatState &shared);
// Notes a state this device wrote or took: the seen revision only grows, pins and checks stay.
void remember(VaultTransaction &tx, const std::string &peer, const Json &state);
// The highest sealed revision seen; 0 when none was.
std::int64_t seenRevision(VaultTransaction &tx, const std::string &peer);

} // namespace stateguard

} // namespace chats
