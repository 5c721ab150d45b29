#pragma once

// Limits the engine puts on what a hostile server can make it do: how far a pull runs, which
// deletions leave a marker, and which older page of history moves the window down.

#include "features/chats/data/chat_history.h"

#include <cstdint>
#include <string>

namespace chats {

class VaultTransaction;

namespace syncbounds {

// Pages one pull of a history feed reads; the next pull goes on from the stored cursor.
constexpr int kMaxFeedPages = 20;
inline constexpr const char *kBadOlderPage = "Неверный ответ загрузки истории.";

// Whether this device holds anything of the message: a record, a history copy or a control
// naming it. Only then does a deletion need a marker; a server could otherwise fill the vault
// with markers for ids it makes up.
bool heldMessage(
    VaultTransaction &tx, const std::string &peer, const std::string &ownId, const std::string &id);

// Whether a page asked for below `before` lies below it: every record, and the new bound when
// more follow. The newest page handed out again would say more follow for ever.
bool reachesBelow(const HistoryRecordPage &page, std::int64_t before);

} // namespace syncbounds
} // namespace chats
