/*
 * Decides whether a served chat state may replace the local one, by comparing it with a small
 * local record of what was seen for that peer. refusal() only reads that record and returns the
 * first reason it finds, while remember() merges a state into it. A served state should pass
 * refusal() before it is remembered, since remember() compares nothing but the revision.
 */
#include "features/chats/data/shared_state_guard.h"

#include "features/chats/data/chat_vault.h"

namespace chats::stateguard {

namespace {

const char *const kChecks[] = {"verified", "emojiVerified"};

bool flagged(const Json &object, const char *key)
{
    const auto it = object.find(key);
    return it != object.end() && it->is_boolean() && it->get<bool>();
}

} // namespace

std::string seenKey(const std::string &peer)
{
    return "state-seen:" + peer;
}

std::int64_t seenRevision(VaultTransaction &tx, const std::string &peer)
{
    const auto seen = tx.readLocal(seenKey(peer));
    // 0 stands for no record, so any positive sealed revision counts as newer in remember().
    if (!seen || !seen->contains("revision") || !(*seen)["revision"].is_number_integer())
        return 0;
    return (*seen)["revision"].get<std::int64_t>();
}

std::optional<std::string> refusal(
    VaultTransaction &tx, const std::string &peer, const SharedChatState &shared)
{
    const auto seen = tx.readLocal(seenKey(peer)).value_or(Json::object());
    const auto highest = seenRevision(tx, peer);
    const auto sealed = shared.state.find("revision");
    if (sealed == shared.state.end()) {
        if (highest > 0)
            return "a state without a sealed revision after one with it";
    } else {
        // With 7 seen, a state sealed at 5 is refused whichever number the server gives it: as 8
        // it fails here, as 5 it fails the next test. A revision equal to the highest passes.
        if (!sealed->is_number_integer() || sealed->get<std::int64_t>() != shared.revision)
            return "the sealed revision is not the server's";
        if (shared.revision < highest)
            return "revision " + std::to_string(shared.revision) + " below the seen "
                + std::to_string(highest);
    }
    const auto signal = shared.state.find("signal");
    if (signal == shared.state.end() || !signal->is_object())
        return "no Signal state";
    if (seen.contains("remote")
        && (!signal->contains("remote") || (*signal)["remote"] != seen["remote"]))
        return "the pinned peer key is missing or another";
    for (const char *check : kChecks) {
        // Only a check seen as true binds; one that turns true for the first time passes.
        if (flagged(seen, check) && !flagged(*signal, check))
            return std::string("the safety code check ") + check + " is gone";
    }
    return std::nullopt;
}

void remember(VaultTransaction &tx, const std::string &peer, const Json &state)
{
    auto seen = tx.readLocal(seenKey(peer)).value_or(Json::object());
    const auto before = seen;
    const auto sealed = state.find("revision");
    if (sealed != state.end() && sealed->is_number_integer()
        && sealed->get<std::int64_t>() > seenRevision(tx, peer))
        seen["revision"] = *sealed;
    const auto signal = state.find("signal");
    if (signal != state.end() && signal->is_object()) {
        if (signal->contains("remote") && (*signal)["remote"].is_string())
            seen["remote"] = (*signal)["remote"];
        for (const char *check : kChecks) {
            if (flagged(*signal, check))
                seen[check] = true;
        }
    }
    // An unchanged record is not written again.
    if (seen != before)
        tx.write(seenKey(peer), seen);
}

} // namespace chats::stateguard
