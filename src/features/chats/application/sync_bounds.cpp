/*
 * Answers two questions for the engine: whether the vault knows a message, and whether a history
 * page really lies below a bound.
 */
#include "features/chats/application/sync_bounds.h"

#include "features/chats/application/chat_service_keys.h"
#include "features/chats/data/chat_vault.h"

#include <set>

namespace chats::syncbounds {

bool heldMessage(
    VaultTransaction &tx, const std::string &peer, const std::string &ownId, const std::string &id)
{
    return tx.readLocal(keys::message(peer, peer, id))
        || tx.readLocal(keys::message(peer, ownId, id))
        || tx.readLocal("history:" + peer + ":" + id)
        || !tx.controlsOf(peer, std::set<std::string> {id}).empty();
}

bool reachesBelow(const HistoryRecordPage &page, std::int64_t before)
{
    for (const auto &entry : page.entries) {
        if (entry.created >= before)
            return false;
    }
    // With `before` 50, a cursor of 49 passes and 50 fails if more follow; on a last page the
    // cursor is not checked.
    return !page.hasMore || page.cursor < before;
}

} // namespace chats::syncbounds
