// Disappearing messages, erasure of deleted messages and the controls that change a sent
// message: edits, reactions, the chat's timer and hiding on this device.
#include "features/chats/application/chat_service.h"
#include "features/chats/application/chat_service_keys.h"
#include "features/chats/domain/chat_failure.h"
#include "features/chats/domain/message_controls.h"
#include "features/chats/domain/message_rules.h"
#include "features/history/domain/record_merge.h"

#include <QCryptographicHash>
#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcChats)

namespace chats {

namespace {

// Reads a time field leniently: a missing field, a non-string such as null, and text whose parsing
// throws a std::exception all give nullopt, so a malformed time does not abort the transaction
// that reads it.
std::optional<core::UtcTime> instant(const Json &m, const char *key)
{
    const auto it = m.find(key);
    if (it == m.end() || !it->is_string())
        return std::nullopt;
    try {
        return core::UtcTime::parse(it->get<std::string>());
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

// Counts whatever non-null value is stored, without parsing it. The two start functions use this
// to leave a running countdown alone, so going through a chat again cannot extend a message's
// life.
bool hasExpiry(const Json &m)
{
    const auto it = m.find("expiresAt");
    return it != m.end() && !it->is_null();
}

// The seconds are scaled to microseconds, the unit of the epoch value: a ttl of 300 adds
// 300,000,000 and turns 12:00:00 into 12:05:00.
core::UtcTime later(core::UtcTime start, std::int64_t seconds)
{
    return core::UtcTime::fromMicroseconds(start.microsecondsSinceEpoch() + seconds * 1'000'000);
}

// Only a JSON integer counts as a lifetime; with a string, a fraction or null the start functions
// skip the message.
std::optional<std::int64_t> ttlOf(const Json &m)
{
    const auto it = m.find("ttl");
    if (it == m.end() || !it->is_number_integer())
        return std::nullopt;
    return it->get<std::int64_t>();
}

} // namespace

// --- expiry ---

void ChatService::startIncomingExpiry(
    VaultTransaction &tx, const std::string &peer, std::optional<std::int64_t> boundary)
{
    // A boundary given by the caller wins over the read mark in the stored chat state.
    const auto read = boundary ? *boundary : readBoundary(tx.readLocal(keys::state(peer)));
    // One instant serves the whole loop, so messages read together with the same ttl also expire
    // together.
    const auto current = now();
    bool wrote = false;
    for (const auto &message : tx.timedMessages(peer)) {
        const auto &m = message.map();
        const auto ttl = ttlOf(m);
        // Only the peer's messages up to the read mark start counting: with the mark at 10,
        // sequence 10 starts and 11 waits. A message that already has an expiry keeps its first
        // deadline.
        if (!ttl || message.sender() != peer || keys::integer(m, "sequence") > read || hasExpiry(m))
            continue;
        Json record = m;
        record["expiresAt"] = later(current, *ttl).toIso8601();
        tx.write(keys::message(peer, peer, message.id()), record);
        wrote = true;
    }
    if (wrote)
        touchPreview(tx, peer);
}

// Starts the countdown of the account's own messages from the receipts that storeReceipts saved
// for the peer. Without saved receipts there is no start to take, so the messages wait.
void ChatService::startOwnExpiry(VaultTransaction &tx, const std::string &peer)
{
    const auto receipts = tx.readLocal("receipts:" + peer);
    if (!receipts)
        return;
    const auto read = keys::integer(receipts, "read");
    const auto delivered = keys::integer(receipts, "delivered");
    const bool hides = keys::flag(*receipts, "hides");
    const auto current = now();
    bool wrote = false;
    for (const auto &message : tx.timedMessages(peer)) {
        const auto &m = message.map();
        const auto ttl = ttlOf(m);
        // A pending message is left out: its countdown depends on comparing its sequence with the
        // peer's receipts.
        if (!ttl || message.pending() || message.sender() != m_accountId || hasExpiry(m))
            continue;
        const auto sequence = keys::integer(m, "sequence");
        // A read message counts from the read time. If the peer hides reads, delivery stands in
        // for it. With read 10 and delivered 12, sequence 9 starts at readAt, 11 starts at
        // deliveredAt only when reads are hidden, and 13 waits. A receipt without a usable time
        // starts the countdown now.
        std::optional<core::UtcTime> start;
        if (sequence <= read)
            start = instant(*receipts, "readAt").value_or(current);
        else if (hides && sequence <= delivered)
            start = instant(*receipts, "deliveredAt").value_or(current);
        if (!start)
            continue;
        Json record = m;
        record["expiresAt"] = later(*start, *ttl).toIso8601();
        tx.write(keys::message(peer, m_accountId, message.id()), record);
        wrote = true;
    }
    if (wrote)
        touchPreview(tx, peer);
}

// Removes messages whose time is up and leaves an "expired:" marker for each, which
// isMessageRemoved looks up once the record itself is gone. Runs inside the caller's transaction,
// so a view or preview read after it in the same transaction already reflects the removal.
void ChatService::purgeExpired(VaultTransaction &tx, const std::string &peer)
{
    const auto current = now();
    bool purged = false;
    for (const auto &message : tx.timedMessages(peer)) {
        const auto expires = history::expiryOf(message.map());
        // The deadline itself counts as expired: a message due at 12:05:00 goes at exactly
        // 12:05:00. Pending messages stay whatever their expiry says.
        if (!expires || message.pending() || *expires > current)
            continue;
        const auto key = keys::message(peer, message.sender().value_or(""), message.id());
        tx.remove(key);
        // The loop still holds the message, so its photo can be released after the record was
        // removed.
        photoGone(message.map());
        tx.write("expired:" + key, Json::object());
        purged = true;
    }
    if (purged)
        touchPreview(tx, peer);
}

void ChatService::storeReceipts(
    VaultTransaction &tx, const std::string &peer, const ChatSummary &summary)
{
    // A missing time is stored as JSON null rather than left out, so the field-by-field comparison
    // below also matches when both summaries lack it.
    Json receipts {{"delivered", summary.peerDeliveredSequence}, {"read", summary.peerReadSequence},
        {"hides", summary.peerHidesReads},
        {"deliveredAt",
            summary.peerDeliveredAt ? Json(summary.peerDeliveredAt->toIso8601()) : Json()},
        {"readAt", summary.peerReadAt ? Json(summary.peerReadAt->toIso8601()) : Json()}};
    // An unchanged summary neither writes nor restarts the own expiry.
    const auto stored = tx.readLocal("receipts:" + peer);
    // Only the fields built here are compared, and a field absent from the stored record counts as
    // a difference.
    bool same = stored.has_value();
    for (const auto &[key, value] : receipts.items())
        same = same && stored->contains(key) && (*stored)[key] == value;
    if (same)
        return;
    // The write must come first, because startOwnExpiry reads the receipts back from the
    // transaction instead of taking them as an argument.
    tx.write("receipts:" + peer, receipts);
    startOwnExpiry(tx, peer);
}

void ChatService::startExpiryAndPurge(VaultTransaction &tx, const std::string &peer)
{
    // Both starts run before the purge, so a countdown that began in the past can end in the same
    // pass: an own message with ttl 300 that was read ten minutes ago gets an expiry five minutes
    // back and is removed at once.
    startOwnExpiry(tx, peer);
    startIncomingExpiry(tx, peer);
    purgeExpired(tx, peer);
}

// --- erasure ---

QCoro::Task<void> ChatService::eraseDeleted(std::string peer, std::set<std::string> ids)
{
    // Holds the service alive until the coroutine ends, even if the caller drops its last
    // reference during an await. The other coroutines here do the same.
    auto self = shared_from_this();
    // Grows to hold the edits, reactions and other controls aimed at the deleted messages as well.
    // Targets are tested against ids and not against this set, so the search goes one level deep:
    // for ids {a} and a reaction r on a, the result is {a, r}.
    std::set<std::string> erase = ids;
    co_await m_vault->update([&](VaultTransaction &tx) {
        for (const auto &message : tx.controlsOf(peer, ids)) {
            const auto target = controlTarget(message.map());
            if (target && ids.count(*target))
                erase.insert(message.id());
        }
        // The id alone does not tell who wrote the message, so the keys of both sides are tried.
        // Each record is read before it is deleted, because photoGone needs its content to find
        // the photo.
        for (const auto &id : erase) {
            tx.write("deleted:" + peer + ":" + id, Json::object());
            for (const auto &key :
                {keys::message(peer, m_accountId, id), keys::message(peer, peer, id)}) {
                if (const auto record = tx.readLocal(key))
                    photoGone(*record);
                tx.deleteLocal(key);
            }
            tx.deleteLocal("erase:" + peer + ":" + id);
            // A message known here only as its history copy names its photo there.
            if (const auto stored = tx.readLocal("history:" + peer + ":" + id);
                stored && stored->is_object() && stored->contains("content"))
                photoGone((*stored)["content"]);
            // Has to follow the photo lookup above, which reads the history copy that this call
            // clears.
            tx.storeHistory(peer, id, std::nullopt);
        }
        // The old line may still quote an erased message, so it is dropped before the preview is
        // made again.
        tx.deleteLocal("preview:" + peer);
        touchPreview(tx, peer);
    });
    // Listeners run after the transaction has finished and get the enlarged set, controls
    // included. After disposal they are no longer called.
    if (!m_disposed) {
        for (const auto &listener : m_deletions)
            listener(peer, erase);
    }
}

// Looks for proof of removal from the cheapest source on: the markers first, then a record under
// either author's key, then the history copy. An id found nowhere is reported as not removed,
// while a disposed service answers true for everything.
QCoro::Task<bool> ChatService::isMessageRemoved(std::string peer, std::string id)
{
    if (m_disposed)
        co_return true;
    bool removed = false;
    co_await m_vault->update([&](VaultTransaction &tx) {
        if (tx.isRemoved(peer, id)
            || tx.readLocal("expired:" + keys::message(peer, m_accountId, id))
            || tx.readLocal("expired:" + keys::message(peer, peer, id))) {
            removed = true;
            return;
        }
        auto found = tx.read(keys::message(peer, m_accountId, id));
        if (!found)
            found = tx.read(keys::message(peer, peer, id));
        if (!found) {
            if (const auto stored = tx.readLocal("history:" + peer + ":" + id))
                found = HistoryCopy::fromJson(*stored).content;
        }
        if (!found)
            return;
        if (keys::flag(*found, "hidden") || keys::flag(*found, "deleted")) {
            removed = true;
            return;
        }
        // This comes before the expiry test, so an unsent message is never reported as expired, in
        // line with purgeExpired.
        if (keys::flag(*found, "pending"))
            return;
        // A message past its deadline counts as removed even if no purge has reached it yet.
        const auto expires = history::expiryOf(*found);
        removed = expires && *expires <= now();
    });
    co_return removed;
}

// --- views ---

ChatView ChatService::readView(VaultTransaction &tx, const std::string &peer)
{
    // Expired messages go first, so they neither show up nor take places in the page counted
    // below.
    purgeExpired(tx, peer);
    ChatView view;
    // The newest page and what scrolling back asked for; older ones stay in the vault.
    const auto floor = m_viewFloors.find(peer);
    std::vector<LocalMessage> sent;
    std::optional<std::int64_t> lowest;
    bool cut = false;
    // The \xFF suffix starts the walk above the chat's order keys, so it runs from the newest
    // entry down. Once the page is full, it goes on only as far as the chat's floor: with a floor
    // of 40, position 40 is still taken and 39 ends the walk. Without a floor a full page ends it.
    tx.walkDown(
        peer, "order:" + peer + ":\xFF", [&](std::int64_t at, std::optional<LocalMessage> found) {
            if (sent.size() >= kViewPage && (floor == m_viewFloors.end() || at < floor->second)) {
                cut = true;
                return false;
            }
            // An entry without a message neither fills the page nor lowers the deepest position
            // shown.
            if (found) {
                sent.push_back(std::move(*found));
                lowest = at;
            }
            return true;
        });
    // The walk may have stopped early, so the vault is asked whether anything sent lies below the
    // lowest message taken. With no sent message there is no such position, and only the history
    // can make hasOlder true.
    const bool olderHere = lowest && tx.hasSentBelow(peer, *lowest);
    VaultTransaction::displayOrder(sent);
    view.messages = std::move(sent);
    // Pending messages are added after the sorting, so they stand below the sent ones, and the
    // page limit does not apply to them.
    for (auto &message : tx.pendingMessages(peer))
        view.messages.push_back(std::move(message));
    view.ttl = keys::integer(tx.readLocal("timer:" + peer), "ttl");
    view.hasOlder = olderHere || tx.historyBefore(peer).has_value();
    const auto state = tx.readLocal(keys::state(peer));
    view.verified = state && keys::flag(*state, "verified");
    view.emojiVerified = state && keys::flag(*state, "emojiVerified");
    // The codes need both identity keys, the account's from "public" and the peer's from "remote".
    // The types are checked first because get<std::string>() throws on anything but a string. If
    // either key is missing, both code fields stay at their defaults.
    if (state && state->contains("public") && (*state)["public"].is_object()
        && (*state)["public"].contains("identityKey")
        && (*state)["public"]["identityKey"].is_string() && state->contains("remote")
        && (*state)["remote"].is_string()) {
        const auto codes
            = m_safety.codes(peer, (*state)["public"]["identityKey"].get<std::string>(),
                (*state)["remote"].get<std::string>());
        view.safetyCode = codes.display;
        view.scannableCode = codes.scannable;
    }
    view.canSend = m_consents.count(peer) > 0;
    view.readSequence = keys::integer(state, "readSequence");
    const auto receipts = tx.readLocal("receipts:" + peer);
    view.delivered = keys::integer(receipts, "delivered");
    view.read = keys::integer(receipts, "read");
    // Must follow the filling of messages and hasOlder: mergeCalls reads both to decide which
    // calls fall into the visible time range.
    mergeCalls(peer, view);
    const auto calls = m_callTakes.find(peer);
    // A window that holds the whole chat keeps its shape while messages come and go; a cut one
    // is as deep as its lowest message.
    view.source = ViewSource {tx.changeCount(), cut ? lowest.value_or(0) : 0,
        calls == m_callTakes.end() ? 0 : calls->second};
    return view;
}

ViewChanges ChatService::viewChanges(
    const std::string &peer, const ChatView &before, const ChatView &after) const
{
    // A later write than `after` may be named too: that costs a look, never a wrong row.
    if (!before.source || !after.source || !before.source->sameShape(*after.source)
        || after.source->changes < before.source->changes)
        return {};
    // The change count saved with the older view is the starting point, so the vault names what
    // was written since that view was read.
    auto ids = m_vault->changedSince(peer, before.source->changes);
    if (!ids)
        return {};
    return ViewChanges::of(std::move(*ids));
}

QCoro::Task<void> ChatService::verify(
    std::string peer, std::string scannable, SafetyVerificationMethod method)
{
    auto self = shared_from_this();
    // The whole check runs as one queued operation of the chat. It loads the shared state,
    // confirms the scanned code against the stored keys, and saves the verified state, starting
    // over when another device saved first.
    Operation operation = [this, peer, scannable, method]() -> QCoro::Task<void> {
        co_await loadSharedState(peer, true);
        for (int run = 1;; ++run) {
            Json state;
            // The new state is only computed in the transaction and saved after it, since saving
            // has to be awaited and this callback cannot await. The dereference of stored relies
            // on checkedSafetyIdentity throwing when the chat has no state.
            co_await m_vault->update([&](VaultTransaction &tx) {
                const auto stored = tx.readLocal(keys::state(peer));
                checkedSafetyIdentity(m_safety, peer, stored ? &*stored : nullptr, scannable);
                state = withSafetyVerified(*stored, method);
            });
            // A fresh holder for each run, so an earlier conflict cannot make a later successful
            // save look failed.
            auto conflict = std::make_shared<std::exception_ptr>();
            co_await keys::caught(saveState(peer, state), conflict);
            if (!*conflict)
                co_return;
            // The other device's newer state wins; the check runs again on its keys.
            if (run >= 3 || !keys::isA<SharedStateConflict>(*conflict))
                std::rethrow_exception(*conflict);
            // Conflicts in runs 1 and 2 lead here and to another check; one in run 3 is thrown to
            // the caller, as is a failure of another kind in any run.
            co_await loadSharedState(peer, false);
        }
    };
    co_await serial(peer, std::move(operation));
}

QCoro::Task<ChatView> ChatService::view(std::string peer)
{
    auto self = shared_from_this();
    // The result is shared with the queued operation, which fills it in before withHistory
    // returns.
    auto result = std::make_shared<ChatView>();
    Operation operation = [this, peer, result]() -> QCoro::Task<void> {
        co_await m_vault->update([&](VaultTransaction &tx) { *result = readView(tx, peer); });
    };
    co_await withHistory(peer, std::move(operation));
    co_return *result;
}

// Reads what the vault holds right now. Unlike view() and cachedView() it takes neither
// withHistory nor the chat's queue, so it does not wait for operations queued there.
QCoro::Task<ChatView> ChatService::localView(std::string peer)
{
    auto self = shared_from_this();
    requirePeerId(peer);
    ChatView result;
    co_await m_vault->update([&](VaultTransaction &tx) { result = readView(tx, peer); });
    co_return result;
}

// Gives a view from an already open history or, failing that, from the cached one. If there is no
// cache to open either, the result stays nullopt, which a caller can tell apart from an empty
// chat.
QCoro::Task<std::optional<ChatView>> ChatService::cachedView(std::string peer)
{
    auto self = shared_from_this();
    auto result = std::make_shared<std::optional<ChatView>>();
    Operation operation = [this, peer, result]() -> QCoro::Task<void> {
        bool opened = false;
        co_await m_vault->update([&](VaultTransaction &tx) {
            if (m_vault->hasHistory(peer)) {
                *result = readView(tx, peer);
                return;
            }
            if (!tx.openCachedHistory(peer))
                return;
            opened = true;
            // Freshly opened messages have not met the edits, deletions and reactions stored
            // beside them, so these are applied before the view is read.
            applyAllControls(tx, peer);
            *result = readView(tx, peer);
        });
        // Opened from the cache only: the next history road catches it up.
        if (opened && m_history)
            m_unsynced.insert(peer);
    };
    co_await serial(peer, std::move(operation));
    co_return *result;
}

// --- previews, drafts and preferences ---

std::optional<MessageStatus> ChatService::previewStatus(
    VaultTransaction &tx, const std::string &peer, const std::optional<std::string> &id)
{
    // Only the two receipt marks are filled into a throwaway ChatView, so the preview gets its
    // status by the same rule as the rows of an open chat.
    if (!id)
        return std::nullopt;
    const auto record = tx.read(keys::message(peer, m_accountId, *id));
    if (!record)
        return std::nullopt;
    const auto receipts = tx.readLocal("receipts:" + peer);
    ChatView view;
    view.delivered = keys::integer(receipts, "delivered");
    view.read = keys::integer(receipts, "read");
    return view.status(LocalMessage(*record));
}

// Collects peers from four kinds of records, so a chat with only a call or only preferences is
// listed too, and one found under several prefixes appears once. A draft alone does not list a
// chat.
std::map<std::string, ChatPreview> ChatService::readPreviews(VaultTransaction &tx)
{
    std::vector<std::string> peers;
    std::set<std::string> seen;
    for (const std::string prefix : {"state:", "chatprefs:", "preview:", "callpreview:"}) {
        for (const auto &key : tx.keys(prefix)) {
            const auto peer = key.substr(prefix.size());
            if (seen.insert(peer).second)
                peers.push_back(peer);
        }
    }
    const auto current = now();
    std::map<std::string, ChatPreview> previews;
    for (const auto &peer : peers) {
        // Comes before the preview line is read, because removing an expired message can change
        // that line.
        purgeExpired(tx, peer);
        const auto prefs = tx.readLocal("chatprefs:" + peer);
        std::optional<Json> line = tx.readLocal("preview:" + peer);
        // A chat that has state but no line gets its line made now. Where even that yields
        // nothing, an empty object lets the fields below fall back to their defaults.
        if (!line) {
            if (tx.readLocal(keys::state(peer))) {
                touchPreview(tx, peer);
                line = tx.readLocal("preview:" + peer);
            }
            if (!line)
                line = Json::object();
        }
        bool call = false;
        if (const auto calls = tx.readLocal("callpreview:" + peer)) {
            const auto ours = instant(*line, "time");
            const auto theirs = instant(*calls, "time");
            // The call replaces the message only if it is strictly newer or the message line has
            // no usable time. A message and a call both at 12:00 show the message; a call at 12:01
            // shows the call.
            if (!ours || (theirs && *ours < *theirs)) {
                line = calls;
                call = true;
            }
        }
        ChatPreview preview;
        // A line whose own expiry has passed loses its text but keeps its time, so the chat does
        // not lose its place in time.
        const auto expires = history::expiryOf(*line);
        if (!(expires && *expires <= current))
            preview.text = keys::text(line, "text");
        preview.time = instant(*line, "time");
        preview.own = keys::flag(*line, "own");
        preview.pending = keys::flag(*line, "pending");
        preview.photo = !call && keys::flag(*line, "photo");
        const auto draft = keys::text(tx.readLocal("draft:" + peer), "text").value_or("");
        if (!isBlank(draft))
            preview.draft = draft;
        // Calls are left out because their id belongs to a call record, while previewStatus looks
        // for a message under that id.
        if (preview.own && !call)
            preview.status = previewStatus(tx, peer, keys::text(line, "id"));
        preview.pinned = prefs && keys::flag(*prefs, "pinned");
        preview.muted = prefs && keys::flag(*prefs, "muted");
        previews[peer] = std::move(preview);
    }
    return previews;
}

QCoro::Task<std::map<std::string, ChatPreview>> ChatService::previews()
{
    auto self = shared_from_this();
    // Chats without an open history whose preview line has expired. They are only collected here,
    // since withHistory must be awaited and the transaction callback cannot do that.
    std::vector<std::string> stale;
    co_await m_vault->update([&](VaultTransaction &tx) {
        const std::string prefix = "preview:";
        for (const auto &key : tx.keys(prefix)) {
            const auto peer = key.substr(prefix.size());
            if (m_vault->hasHistory(peer))
                continue;
            const auto line = tx.readLocal(key);
            const auto expires = line ? history::expiryOf(*line) : std::nullopt;
            if (expires && *expires <= now())
                stale.push_back(peer);
        }
    });
    for (const auto &peer : stale) {
        auto ignored = std::make_shared<std::exception_ptr>();
        // The operation does nothing because only the work withHistory does around it is wanted.
        // Its failure is caught and dropped, so one chat that cannot be loaded does not cost the
        // user the whole list.
        Operation nothing = []() -> QCoro::Task<void> { co_return; };
        co_await keys::caught(withHistory(peer, std::move(nothing)), ignored);
    }
    std::map<std::string, ChatPreview> result;
    co_await m_vault->update([&](VaultTransaction &tx) { result = readPreviews(tx); });
    co_return result;
}

QCoro::Task<std::string> ChatService::draft(std::string peer)
{
    auto self = shared_from_this();
    std::string text;
    co_await m_vault->update([&](VaultTransaction &tx) {
        text = keys::text(tx.readLocal("draft:" + peer), "text").value_or("");
    });
    co_return text;
}

QCoro::Task<void> ChatService::saveDraft(std::string peer, std::string text)
{
    auto self = shared_from_this();
    // Overlong text is shortened without an error. An emptied draft is written as empty text,
    // which draft() returns just like a missing one and readPreviews leaves out.
    const auto cut = cutUtf16(text, 8000);
    co_await m_vault->update([&](VaultTransaction &tx) {
        tx.write("draft:" + peer, Json {{"text", cut}});
    });
}

QCoro::Task<void> ChatService::setChatPrefs(
    std::string peer, std::optional<bool> muted, std::optional<bool> pinned)
{
    auto self = shared_from_this();
    co_await m_vault->update([&](VaultTransaction &tx) {
        // The stored object is read and changed in one transaction, so a preference passed as
        // nullopt keeps its value, and setting one cannot undo the other.
        auto prefs = tx.readLocal("chatprefs:" + peer).value_or(Json::object());
        if (pinned)
            prefs["pinned"] = *pinned;
        if (muted)
            prefs["muted"] = *muted;
        tx.write("chatprefs:" + peer, prefs);
    });
}

// --- controls ---

bool ChatService::applyControl(VaultTransaction &tx, const std::string &peer,
    const std::string &sender, const std::string &kind, const std::string &target,
    const std::string &text, std::optional<std::int64_t> sequence)
{
    // The key is built from the control's sender, so an edit or deletion can only reach a message
    // by the same author. Aimed at someone else's message it finds no record and returns false.
    const auto key = keys::message(peer, sender, target);
    const auto record = tx.read(key);
    if (!record)
        return false;
    const auto next = controlled(*record, kind, text, sequence);
    if (!next)
        return false;
    // A control that changes nothing still returns true, since it has taken effect, but it causes
    // no write. Controls can therefore be applied again without making the chat look changed.
    if (*next != *record)
        tx.write(key, *next);
    return true;
}

bool ChatService::applyReaction(VaultTransaction &tx, const std::string &peer,
    const std::string &reactor, const std::string &target, const std::string &emoji,
    std::optional<std::int64_t> sequence)
{
    // Unlike an edit, a reaction may come from either side to a message of either author, so the
    // own key is tried first and then the peer's.
    auto key = keys::message(peer, m_accountId, target);
    auto record = tx.read(key);
    if (!record) {
        key = keys::message(peer, peer, target);
        record = tx.read(key);
    }
    if (!record)
        return false;
    const auto next = reacted(*record, reactor, emoji, sequence);
    if (!next)
        return false;
    if (*next != *record)
        tx.write(key, *next);
    return true;
}

// Gathers each target named by a stored control and hands the set on, so applyLoadedTargets is the
// one place that tells the kinds of control apart.
void ChatService::applyAllControls(VaultTransaction &tx, const std::string &peer)
{
    std::set<std::string> targets;
    for (const auto &message : tx.controlsOf(peer, std::nullopt)) {
        if (const auto target = controlTarget(message.map()))
            targets.insert(*target);
    }
    applyLoadedTargets(tx, peer, targets);
}

void ChatService::applyLoadedTargets(
    VaultTransaction &tx, const std::string &peer, const std::set<std::string> &ids)
{
    if (ids.empty())
        return;
    // The return values are ignored on purpose of the flow: a control whose target is not loaded
    // simply has no effect now and can be applied in a later call.
    for (const auto &message : tx.controlsOf(peer, ids)) {
        const auto &c = message.map();
        const auto kind = keys::text(c, "kind");
        // A control still in the outbox has no sequence to give, so it is passed as nullopt, the
        // same as when edit() and react() apply their effect right away.
        const std::optional<std::int64_t> sequence = message.pending()
            ? std::nullopt
            : std::optional<std::int64_t>(keys::integer(c, "sequence"));
        const auto sender = keys::text(c, "sender").value_or("");
        // Each field's type is checked before get(), which would otherwise throw and end the pass
        // for the controls that follow.
        if ((kind == "edit" || kind == "delete") && c.contains("target") && c["target"].is_string()
            && ids.count(c["target"].get<std::string>())) {
            applyControl(tx, peer, sender, *kind, c["target"].get<std::string>(),
                keys::text(c, "text").value_or(""), sequence);
        } else if (kind == "react" && c.contains("react") && c["react"].is_object()) {
            const auto &react = c["react"];
            if (react.contains("target") && react["target"].is_string() && react.contains("emoji")
                && react["emoji"].is_string() && ids.count(react["target"].get<std::string>()))
                applyReaction(tx, peer, sender, react["target"].get<std::string>(),
                    react["emoji"].get<std::string>(), sequence);
        }
    }
}

QCoro::Task<void> ChatService::edit(std::string peer, std::string target, std::string text)
{
    auto self = shared_from_this();
    bool photo = false;
    co_await m_vault->update([&](VaultTransaction &tx) {
        const auto own = tx.read(keys::message(peer, m_accountId, target));
        photo = own && own->contains("photo") && (*own)["photo"].is_object();
    });
    // The conversion comes before checkText and before the captures below, so the text that is
    // checked, shown locally and sent is the same one.
    if (photo)
        text = MessageRules::photoText(text);
    checkText(text);
    const std::string own = m_accountId;
    // The effect changes the local message, while the control built below carries the same edit to
    // the peer. The sequence is nullopt because the edit has not been sent yet.
    Apply effect = [this, peer, own, target, text](VaultTransaction &tx) {
        return applyControl(tx, peer, own, "edit", target, text, std::nullopt);
    };
    Json control {{"kind", "edit"}, {"target", target}, {"text", text}};
    co_await enqueue(peer, std::move(control), effect, std::nullopt, std::nullopt);
}

QCoro::Task<void> ChatService::react(std::string peer, std::string target, std::string emoji)
{
    auto self = shared_from_this();
    // An empty emoji passes the check, because it is how a reaction is taken back.
    if (!emoji.empty() && !supportedReaction(emoji))
        throw ChatFailure("Такая реакция не поддерживается.");
    const std::string own = m_accountId;
    Apply effect = [this, peer, own, target, emoji](VaultTransaction &tx) {
        return applyReaction(tx, peer, own, target, emoji, std::nullopt);
    };
    const std::string text = emoji.empty() ? "Реакция убрана" : "Реакция: " + emoji;
    Json control {{"text", text}, {"react", Json {{"target", target}, {"emoji", emoji}}}};
    co_await enqueue(peer, std::move(control), effect, std::nullopt, std::nullopt);
}

QCoro::Task<void> ChatService::setTimer(std::string peer, std::int64_t seconds)
{
    auto self = shared_from_this();
    // Accepts zero, five minutes, an hour, a day or seven days, given in seconds. The check stands
    // before the effect and the queue, so a refused value leaves the current timer untouched.
    if (seconds != 0 && seconds != 300 && seconds != 3600 && seconds != 86400 && seconds != 604800)
        throw ChatFailure("Такой срок не поддерживается.");
    Apply effect = [peer, seconds](VaultTransaction &tx) {
        tx.write("timer:" + peer, Json {{"ttl", seconds}});
        return true;
    };
    const std::string text = "Исчезающие сообщения: " + MessageRules::timerLabel(seconds);
    Json control {{"text", text}, {"timer", Json {{"ttl", seconds}}}};
    co_await enqueue(peer, std::move(control), effect, std::nullopt, std::nullopt);
}

QCoro::Task<void> ChatService::sendEmergencyDeclaration(std::string peer, Json frame)
{
    auto self = shared_from_this();
    // The first element of the identity array must be this account's id, so a declaration made for
    // another account is not sent out under this one.
    const auto identity = frame.value("emergencyIdentity", Json());
    if (frame.value("kind", Json()) != "emergency-identity" || !identity.is_array()
        || identity.empty() || identity[0] != m_accountId)
        throw core::Failure("Декларация принадлежит другому аккаунту.", "format");
    // The digest lets the send road skip a frame this chat already got under its consent.
    const auto text = frame.dump();
    const auto digest
        = QCryptographicHash::hash(QByteArray::fromStdString(text), QCryptographicHash::Sha256)
              .toHex()
              .toStdString();
    // A chat that has it under the consent last seen is passed over without the chat's queue or
    // the server: every inbox pass declares to every contact again.
    if (const auto known = m_consents.find(peer); known != m_consents.end()) {
        // Copied out of the map, because other work can change m_consents during the await below
        // and leave the iterator invalid.
        const auto consent = known->second;
        std::optional<Json> publication;
        co_await m_vault->update([&](VaultTransaction &tx) {
            publication = tx.readLocal("emergency-publication:" + peer);
        });
        // Both must match: a new consent or any change in the frame's text sends the declaration
        // again.
        if (keys::text(publication, "consent") == consent
            && keys::text(publication, "digest") == digest)
            co_return;
    }
    // Made before it is awaited: g++ 12 destroys an awaited call's arguments twice when it throws.
    auto sending = enqueue(peer, std::move(frame), {}, digest, std::nullopt);
    co_await std::move(sending);
}

QCoro::Task<void> ChatService::deleteForEveryone(std::string peer, std::string id)
{
    auto self = shared_from_this();
    Operation operation = [this, peer, id]() -> QCoro::Task<void> {
        co_await ensureLoaded(peer);
        std::vector<std::string> controls;
        co_await m_vault->update([&](VaultTransaction &tx) {
            // The server answers "not found" for another's message, which would read as done;
            // only the author deletes for both sides.
            const auto own = tx.read(keys::message(peer, m_accountId, id));
            // A record with a "kind" is itself a control and not a message, so it is refused as
            // well.
            if (!own || own->contains("kind"))
                throw ChatFailure("Не удалось удалить сообщение у обоих.");
            // Local records and history copies alike: the account's own edits and reactions.
            for (const auto &message : tx.controlsOf(peer, std::set<std::string> {id})) {
                if (message.sender() == m_accountId && controlTarget(message.map()) == id)
                    controls.push_back(message.id());
            }
        });
        // A message still in the outbox goes the same way: an encrypted copy may have reached
        // the server unconfirmed, and the server answers "not found" for one that did not.
        for (const auto &control : controls)
            co_await m_chats->deleteForEveryone(peer, control);
        co_await m_chats->deleteForEveryone(peer, id);
        if (m_history) {
            co_await removeRecord(id);
            for (const auto &control : controls)
                co_await removeRecord(control);
        }
        std::set<std::string> erase(controls.begin(), controls.end());
        erase.insert(id);
        co_await eraseDeleted(peer, std::move(erase));
    };
    co_await serial(peer, std::move(operation));
    // Reached only when the deletion succeeded, as serial passes a failure on to the caller.
    notifyOutgoing(peer);
    startPeer(peer);
}

QCoro::Task<void> ChatService::deleteForMe(std::string peer, std::string id)
{
    auto self = shared_from_this();
    Operation operation = [this, peer, id]() -> QCoro::Task<void> {
        co_await m_vault->update([&](VaultTransaction &tx) {
            auto key = keys::message(peer, m_accountId, id);
            auto record = tx.read(key);
            if (!record) {
                key = keys::message(peer, peer, id);
                record = tx.read(key);
            }
            if (!record)
                throw ChatFailure("Сообщение не найдено.");
            if (keys::flag(*record, "pending"))
                throw ChatFailure("Сообщение ещё отправляется.");
            // A message without a photo stays as a record marked hidden, which isMessageRemoved
            // reports as removed. One with a photo is taken out completely, together with its
            // history copy, so that the photo can be released; a "deleted:" marker remains in its
            // place.
            if (!record->contains("photo") || !(*record)["photo"].is_object()) {
                (*record)["hidden"] = true;
                tx.write(key, *record);
            } else {
                tx.remove(key);
                photoGone(*record);
                tx.storeHistory(peer, id, std::nullopt);
                tx.write("deleted:" + peer + ":" + id, Json::object());
            }
            // The old line may show the message just hidden, so it is dropped before the preview
            // is made again.
            tx.deleteLocal("preview:" + peer);
            touchPreview(tx, peer);
        });
    };
    co_await withHistory(peer, std::move(operation));
}

} // namespace chats
