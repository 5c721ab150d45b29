// The chat's window of history copies, the pulls from the account's other devices and the
// upload of message records: what keeps every device of one account showing the same chats.
#include "core/id/uuid.h"
#include "features/chats/application/chat_service.h"
#include "features/chats/application/chat_service_keys.h"
#include "features/chats/application/sync_bounds.h"
#include "features/chats/data/shared_state_guard.h"
#include "features/chats/domain/chat_failure.h"
#include "features/chats/domain/message_controls.h"
#include "features/chats/domain/message_rules.h"
#include "features/history/domain/record_merge.h"

#include <QLoggingCategory>
#include <QTimer>
#include <algorithm>
#include <coroutine>

// Runs chat operations against a local window of server records and sends local changes back. An
// operation waits for the pull of the deletion feed, the state feed and its chat's change feed,
// then goes through serial for its peer, and what it left is uploaded afterwards. Callers that
// arrive during a pull share that run and its outcome. A feed's cursor is stored with or after the
// data it covers, so an interrupted pull repeats work and skips nothing. Local rows and server
// copies stand side by side in the vault, and a local row goes once the copy says the same.
Q_DECLARE_LOGGING_CATEGORY(lcChats)

namespace chats {

// One run that every caller arriving while it lasts waits for.
struct ChatService::SharedRun
{
    // Set by finish alone; await_ready reads it, so a caller that holds an already ended run goes
    // on without suspending.
    bool done = false;
    // Null when the run succeeded. Otherwise each waiter rethrows this same exception from
    // await_resume.
    std::exception_ptr failure;
    std::vector<std::coroutine_handle<>> waiters;

    struct Awaiter
    {
        // Keeps the run alive while a coroutine is suspended on it, even after the service has
        // cleared its own slot for the run.
        std::shared_ptr<SharedRun> run;
        bool await_ready() const noexcept { return run->done; }
        void await_suspend(std::coroutine_handle<> handle) { run->waiters.push_back(handle); }
        void await_resume() const
        {
            if (run->failure)
                std::rethrow_exception(run->failure);
        }
    };

    void finish(std::exception_ptr result)
    {
        // A run closed with its service ends once; the task still running it finishes later.
        if (done)
            return;
        // Set before the waiters are released: a coroutine that awaits the run from here on passes
        // straight through, and does not add its handle to a list that will not be read again.
        done = true;
        failure = result;
        // Waiters resume on a later turn, so none runs inside the finishing coroutine.
        for (auto handle : std::exchange(waiters, {}))
            QTimer::singleShot(0, [handle] { handle.resume(); });
    }
};

namespace {

const char *const kDamaged = "История чата повреждена. Загрузка остановлена.";
const char *const kClosing = "Хранилище закрывается.";

// The row under this key holds {"cursor": n}, the place reached in this chat's change feed.
// storeChanges and replaceWithFirstPage both write it and only move it forward.
std::string changesKey(const std::string &peer)
{
    return "history-changes:" + peer;
}

// Tells which fields describe delivery on this device. They are left out of what is uploaded and
// compared, since otherwise a retry counter alone would make a record look different from its
// server copy.
bool transportKey(const std::string &key)
{
    static const std::set<std::string> keys {"pending", "paused", "consentId", "type", "ciphertext",
        "queued", "attempts", "sendError", "queueOrder"};
    return keys.count(key) > 0;
}

// Copies the top level without the transport fields:
// {"id":"m1","text":"hi","queued":true,"attempts":2} becomes {"id":"m1","text":"hi"}. Nested
// objects are copied whole, so a field called "type" inside one stays.
Json historyContent(const Json &map)
{
    Json copy = Json::object();
    for (const auto &[key, value] : map.items()) {
        if (!transportKey(key))
            copy[key] = value;
    }
    return copy;
}

// The value's text with every object's keys in byte order, as nlohmann::json (whose objects
// keep their keys ordered) would print it.
void appendCanonical(const Json &value, std::string &out)
{
    if (value.is_object()) {
        std::vector<std::pair<const std::string *, const Json *>> entries;
        entries.reserve(value.size());
        for (auto it = value.begin(); it != value.end(); ++it)
            entries.emplace_back(&it.key(), &it.value());
        // Sorting makes the text independent of insertion order: {"b":1,"a":[2,1]} prints as
        // {"a":[2,1],"b":1}. Arrays are not sorted, because an element's position is part of the
        // value.
        std::sort(entries.begin(), entries.end(),
            [](const auto &a, const auto &b) { return *a.first < *b.first; });
        out += '{';
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (i > 0)
                out += ',';
            // The key is printed as a JSON string value, so quotes and control characters in it
            // are escaped just as the library would escape them.
            out += Json(*entries[i].first).dump();
            out += ':';
            appendCanonical(*entries[i].second, out);
        }
        out += '}';
    } else if (value.is_array()) {
        out += '[';
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (i > 0)
                out += ',';
            appendCanonical(value[i], out);
        }
        out += ']';
    } else if (value.is_binary()) {
        // Never parsed from text; printed as the text it would be read back from.
        appendCanonical(Json::parse(value.dump()), out);
    } else {
        out += value.dump();
    }
}

std::string canonicalText(const Json &value)
{
    std::string out;
    appendCanonical(value, out);
    return out;
}

// Whether the two print the same canonical text, told without printing them: objects by their
// keys whatever the order, leaves by their text.
bool sameCanonical(const Json &a, const Json &b)
{
    return history::sameTree(a, b, [](const Json &x, const Json &y) {
        if (x.is_binary() || y.is_binary())
            return canonicalText(x) == canonicalText(y);
        // Equal strings print equal text, so comparing them directly gives the same answer without
        // building the escaped copies.
        if (x.is_string() && y.is_string())
            return x.get_ref<const std::string &>() == y.get_ref<const std::string &>();
        // Comparing text and not values keeps 1 and 1.0 apart: they print differently, while the
        // library's own == takes them as equal.
        return x.dump() == y.dump();
    });
}

// An expiry that started on any device is never pushed back.
Json earlierExpiry(Json record, const std::optional<Json> &other)
{
    return history::keepEarlierExpiry(record, other);
}

// Maps a message id to the kinds of its controls that are still pending. A pending edit and a
// pending reaction on m1 give {"m1": {"edit", "react"}}; pending records that target nothing are
// passed over.
std::map<std::string, std::set<std::string>> unsentKinds(const std::vector<Json> &maps)
{
    std::map<std::string, std::set<std::string>> kinds;
    for (const auto &map : maps) {
        if (!keys::flag(map, "pending"))
            continue;
        const auto target = controlTarget(map);
        const auto kind = keys::text(map, "kind");
        if (target && kind)
            kinds[*target].insert(*kind);
    }
    return kinds;
}

// The record as the server may see it while some own controls are still unsent: their effects
// are taken back to the server copy's values.
Json withoutUnsent(const Json &raw, const std::optional<Json> &cached,
    const std::set<std::string> *kinds, const std::string &ownId)
{
    // Without a server copy there are no earlier values to go back to, so the record is returned
    // as it stands.
    if (!cached || !kinds || kinds->empty())
        return raw;
    Json copy = raw;
    // Edits and deletions change the same fields, so either kind takes the whole group back. With
    // "a" on the server and a pending edit to "b", the result says "a"; a field the server copy
    // lacks, such as "edited", is removed and not left at its local value.
    if (kinds->count("edit") || kinds->count("delete")) {
        for (const char *key : {"text", "edited", "deleted", "preview", "photo", "editSequence"}) {
            if (cached->contains(key))
                copy[key] = (*cached)[key];
            else
                copy.erase(key);
        }
    }
    // Only the account's own reaction and its sequence go back to the server's values. Reactions
    // by the other side stay as the local record has them, since no unsent control of this device
    // made them.
    if (kinds->count("react")) {
        Json reactions = copy.contains("reactions") && copy["reactions"].is_object()
            ? copy["reactions"]
            : Json::object();
        Json sequences = reactionSequences(copy);
        const Json cachedReactions
            = cached->contains("reactions") && (*cached)["reactions"].is_object()
            ? (*cached)["reactions"]
            : Json::object();
        const Json cachedSequences = reactionSequences(*cached);
        if (cachedReactions.contains(ownId))
            reactions[ownId] = cachedReactions[ownId];
        else
            reactions.erase(ownId);
        if (cachedSequences.contains(ownId))
            sequences[ownId] = cachedSequences[ownId];
        else
            sequences.erase(ownId);
        // An empty object is kept when the server copy has the key. Dropping it would make the two
        // texts differ and cause an upload that changes nothing.
        if (!reactions.empty() || cached->contains("reactions"))
            copy["reactions"] = reactions;
        else
            copy.erase("reactions");
        copy.erase("reactionSequences");
        if (!sequences.empty())
            copy["reactionSequences"] = sequences;
    }
    return copy;
}

HistoryCopy copyOf(const HistoryRecordEntry &entry)
{
    return HistoryCopy {entry.revision, entry.content, entry.created, entry.sealed};
}

// Turns a HistoryError into a ChatFailure with the same message; other exceptions pass unchanged.
// The flags (temporary, destroyed, gone) are lost here, so callers that must tell failures apart
// await the history directly.
template <class T> QCoro::Task<T> historyCall(QCoro::Task<T> call)
{
    std::optional<std::string> text;
    try {
        T value = co_await std::move(call);
        co_return value;
    } catch (const HistoryError &e) {
        text = e.message();
    }
    throw ChatFailure(*text);
}

QCoro::Task<void> historyCallVoid(QCoro::Task<void> call)
{
    std::optional<std::string> text;
    try {
        co_await std::move(call);
    } catch (const HistoryError &e) {
        text = e.message();
    }
    if (text)
        throw ChatFailure(*text);
}

// Needs a non-null failure. The flags are filled in only for a HistoryError; for anything else the
// result is null and they stay as the caller had them. Callers use the pointer only as a yes or
// no.
const HistoryError *historyError(const std::exception_ptr &failure, HistoryErrorFlags &flags)
{
    try {
        std::rethrow_exception(failure);
    } catch (const HistoryError &e) {
        flags = {e.destroyed(), e.temporary(), e.conflict(), e.gone()};
        return &e;
    } catch (...) {
        return nullptr;
    }
}

// Needs a non-null failure. An exception that is neither a core::Failure nor a std::exception is
// not turned into text and leaves this function.
std::string messageOf(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const core::Failure &e) {
        return e.message();
    } catch (const std::exception &e) {
        return e.what();
    }
}

QCoro::Task<void> runShared(std::shared_ptr<ChatService::SharedRun> run, QCoro::Task<void> task,
    std::function<void(bool)> done);

} // namespace

// --- running a chat operation ---

QCoro::Task<void> ChatService::withHistory(
    std::string peer, Operation operation, bool checkDeletions)
{
    requirePeerId(peer);
    // Without a history service there is nothing to pull, load or upload, so the operation goes to
    // serial directly.
    if (!m_history) {
        co_await serial(std::move(peer), std::move(operation));
        co_return;
    }
    auto self = shared_from_this();
    auto pulled = std::make_shared<std::exception_ptr>();
    // The pull comes before serial is entered, because it hands work for this same peer to serial
    // itself. The failure is caught so the cases below can decide whether the operation may go on
    // with what the device holds.
    co_await keys::caught(syncChanges(peer, false), pulled);
    if (*pulled) {
        HistoryErrorFlags flags;
        if (!historyError(*pulled, flags))
            std::rethrow_exception(*pulled);
        // Once deletions have been synced, an operation that does not insist on checking them goes
        // on after any history failure except a destroyed history. This is what lets a known chat
        // work while the server is out of reach.
        if (!checkDeletions && m_deletionsSynced) {
            if (flags.destroyed)
                throw ChatFailure(messageOf(*pulled));
        } else if (!flags.temporary) {
            throw ChatFailure(messageOf(*pulled));
        } else {
            // Deletions are unknown or must be checked, and the failure is temporary. The
            // operation goes on only if this chat's history is open or was cached here before; a
            // chat new to this device fails with the pull's message.
            bool marker = m_vault->hasHistory(peer);
            if (!marker) {
                co_await m_vault->update([&](VaultTransaction &tx) {
                    marker = tx.readLocal("history-cache:" + peer).has_value();
                });
            }
            if (!marker)
                throw ChatFailure(messageOf(*pulled));
        }
    }
    Operation inside = [this, peer, operation]() -> QCoro::Task<void> {
        co_await withHistoryInside(peer, operation);
    };
    co_await serial(peer, std::move(inside));
}

QCoro::Task<void> ChatService::withHistoryInside(std::string peer, Operation operation)
{
    // The state feed refused a state of this chat: said once, on the chat's next operation.
    if (m_staleStates.erase(peer))
        throw ChatFailure(stateguard::kStale);
    co_await ensureLoaded(peer);
    auto loaded = std::make_shared<std::exception_ptr>();
    co_await keys::caught(loadSharedState(peer, true), loaded);
    if (*loaded) {
        HistoryErrorFlags flags;
        bool local = false;
        // A temporary failure to load the shared state is passed over when the device already
        // holds a state for this chat. A lasting failure, or no local state, ends the operation
        // before it starts.
        if (historyError(*loaded, flags) && flags.temporary) {
            co_await m_vault->update(
                [&](VaultTransaction &tx) { local = tx.readLocal(keys::state(peer)).has_value(); });
        }
        if (!local)
            std::rethrow_exception(*loaded);
    }
    // The operation's failure is held back until the upload has been tried, because an operation
    // that failed halfway may already have stored records. The upload's own failure does not
    // change the outcome the caller sees.
    auto failure = std::make_shared<std::exception_ptr>();
    co_await keys::caught(operation(), failure);
    co_await uploadQuietly(peer);
    if (*failure)
        std::rethrow_exception(*failure);
}

// --- the window ---

QCoro::Task<void> ChatService::ensureLoaded(std::string peer)
{
    if (!m_history)
        co_return;
    // The chat was opened from its cache while the server was out of reach. An open window is then
    // not enough, and the feed must be caught up again.
    const bool unsynced = m_unsynced.count(peer) > 0;
    if (m_vault->hasHistory(peer) && !unsynced)
        co_return;
    bool stored = unsynced;
    if (!stored) {
        co_await m_vault->update([&](VaultTransaction &tx) {
            stored = tx.readLocal("history-cache:" + peer).has_value();
        });
    }
    bool current = false;
    bool stale = false;
    if (stored) {
        auto caughtUp = std::make_shared<bool>(false);
        auto failure = std::make_shared<std::exception_ptr>();
        // The result goes out through a shared pointer because keys::caught is given a task
        // without a value. The lambda captures nothing and takes what it needs as parameters,
        // which live in the coroutine's own frame.
        auto step
            = [](ChatService *self, std::string p, std::shared_ptr<bool> out) -> QCoro::Task<void> {
            *out = co_await self->catchUpHistory(p);
        };
        co_await keys::caught(step(this, peer, caughtUp), failure);
        if (*failure) {
            HistoryErrorFlags flags;
            if (!historyError(*failure, flags))
                std::rethrow_exception(*failure);
            if (!flags.temporary)
                throw ChatFailure(messageOf(*failure));
            // The server is out of reach for now: the cached window is used as it is, and the chat
            // is marked below so that its next load tries the feed again.
            current = true;
            stale = true;
        } else {
            // False when the feed holds more than one page of changes. The window is then replaced
            // by the newest page and the changes are not replayed one page after another.
            current = *caughtUp;
        }
    }
    if (current) {
        // The changes were stored before the cached window is opened, so the controls applied here
        // already include those the catch-up brought.
        if (!m_vault->hasHistory(peer)) {
            co_await m_vault->update([&](VaultTransaction &tx) {
                tx.openCachedHistory(peer);
                applyAllControls(tx, peer);
            });
        }
    } else {
        auto page = co_await historyCall(m_history->page(peer, 0));
        auto copies = pageCopies(peer, page);
        co_await m_vault->update(
            [&](VaultTransaction &tx) { replaceWithFirstPage(tx, peer, page, copies); });
    }
    if (stale)
        m_unsynced.insert(peer);
    else
        m_unsynced.erase(peer);
    co_await m_vault->update([&](VaultTransaction &tx) {
        startExpiryAndPurge(tx, peer);
        if (tx.readLocal(keys::state(peer)))
            touchPreview(tx, peer);
    });
}

// Takes at most one page. When more follow it stores nothing and leaves the cursor alone, and
// ensureLoaded loads the first page instead. The history is awaited directly, so that ensureLoaded
// can still see whether a failure is temporary.
QCoro::Task<bool> ChatService::catchUpHistory(std::string peer)
{
    const auto cursor = co_await historyCursor(peer);
    const auto page = co_await m_history->changes(cursor, peer);
    if (page.hasMore)
        co_return false;
    co_await m_vault->update([&](VaultTransaction &tx) { storeChanges(tx, peer, page); }, false);
    co_return true;
}

QCoro::Task<std::int64_t> ChatService::historyCursor(std::string peer)
{
    std::int64_t cursor = 0;
    co_await m_vault->update([&](VaultTransaction &tx) {
        cursor = keys::integer(tx.readLocal(changesKey(peer)), "cursor");
    });
    co_return cursor;
}

// What a page of the feed stores is the server's, and its cursor moves with it in the same
// commit: a power cut that loses the commit costs a pull of the same page, so the commit does not
// wait for the disk. The feed hands back every record this device uploads, so that wait came
// with every message received.
void ChatService::storeChanges(
    VaultTransaction &tx, const std::string &peer, const HistoryRecordPage &page)
{
    // The whole page is checked before its first write, so a bad entry leaves window and cursor
    // untouched. The id inside the content must match the entry's own, because copies are stored
    // by the entry's id and local rows are looked up by it too.
    for (const auto &entry : page.entries) {
        if (!validRecord(m_accountId, peer, entry.content)
            || entry.content.value("id", Json()) != entry.id)
            throw ChatFailure(kDamaged);
    }
    // Only a window ordered by creation has a bound that an entry's creation value can be compared
    // with. In the other order no entry is passed over.
    std::optional<std::int64_t> bound;
    if (tx.historyByCreation(peer))
        bound = tx.historyBefore(peer);
    std::set<std::string> touched;
    std::set<std::string> all;
    for (const auto &entry : page.entries) {
        all.insert(entry.id);
        // An entry older than the window is skipped unless the device holds a copy or a history
        // row of it. With a bound of 500, an unknown record created at 300 is left for loadOlder
        // to fetch, while a change to a record held from 300 is stored.
        if (bound && entry.created < *bound && !m_vault->historyCopy(peer, entry.id)
            && !tx.readLocal("history:" + peer + ":" + entry.id))
            continue;
        tx.storeHistory(peer, entry.id, copyOf(entry));
        touched.insert(entry.id);
        if (const auto target = controlTarget(entry.content))
            touched.insert(*target);
    }
    // Controls are applied after every entry is stored, so a message and its edit meet whichever
    // came first in the page. The targets are included because a control may change a message
    // loaded long before.
    applyLoadedTargets(tx, peer, touched);
    dropPublished(tx, peer, all);
    // A feed with nothing new for the chat leaves its line as it is: every pass asks.
    if (!page.entries.empty())
        touchPreview(tx, peer);
    // The cursor does not go back: with 40 stored, a page that ends at 35 leaves 40. The first
    // page is recorded even if its cursor is 0.
    const auto stored = tx.readLocal(changesKey(peer));
    if (!stored || keys::integer(stored, "cursor") < page.cursor)
        tx.write(changesKey(peer), Json {{"cursor", page.cursor}});
}

// Deletes local rows whose content the server copies already carry. It runs after the controls are
// applied, as it compares each row with the copy's present content.
void ChatService::dropPublished(
    VaultTransaction &tx, const std::string &peer, const std::set<std::string> &ids)
{
    std::vector<Json> own;
    for (const auto &message : tx.pendingMessages(peer)) {
        if (message.sender() == m_accountId)
            own.push_back(message.map());
    }
    const auto pendingKinds = unsentKinds(own);
    for (const auto &id : ids) {
        const auto copy = m_vault->historyCopy(peer, id);
        // Without a copy the local row is the only record of the message. With one of the
        // account's own controls still pending on it, the row may show an effect the server has
        // not seen. Both stay.
        if (!copy || pendingKinds.count(id))
            continue;
        // The row's key includes the sender, which the id alone does not tell, so both sides of
        // the chat are tried.
        for (const auto &sender : {m_accountId, peer}) {
            const auto key = keys::message(peer, sender, id);
            const auto record = tx.readLocal(key);
            if (!record || keys::flag(*record, "pending"))
                continue;
            // The row takes over an earlier expiry from the copy before the comparison. A local
            // expiry of 900 against 700 on the server becomes 700 and the row can go; a local 500
            // stays 500, differs, and keeps the row until it is uploaded.
            if (!sameCanonical(
                    earlierExpiry(historyContent(*record), copy->content), copy->content))
                continue;
            tx.deleteLocal(key);
            // Such a copy lies outside the loaded window, so once the local row is gone the copy
            // is dropped as well.
            if (tx.historyOutsideWindow(peer, id))
                tx.storeHistory(peer, id, std::nullopt);
        }
    }
}

// Makes the same checks as storeChanges and throws before the caller has written anything. If an
// id comes twice in the page, the later entry wins.
std::map<std::string, HistoryCopy> ChatService::pageCopies(
    const std::string &peer, const HistoryRecordPage &page)
{
    std::map<std::string, HistoryCopy> copies;
    for (const auto &entry : page.entries) {
        if (!validRecord(m_accountId, peer, entry.content)
            || entry.content.value("id", Json()) != entry.id)
            throw ChatFailure(kDamaged);
        copies[entry.id] = copyOf(entry);
    }
    return copies;
}

void ChatService::replaceWithFirstPage(VaultTransaction &tx, const std::string &peer,
    const HistoryRecordPage &page, std::map<std::string, HistoryCopy> copies)
{
    // The page may still carry records this device knows as removed. They are taken out before the
    // window is replaced, or a deleted message would show again.
    for (auto it = copies.begin(); it != copies.end();)
        it = tx.isRemoved(peer, it->first) ? copies.erase(it) : std::next(it);
    // Left empty when the page is the last one; loadOlderInside reads that as the bottom of the
    // history and asks for nothing more.
    std::optional<std::int64_t> before;
    if (page.hasMore)
        before = page.cursor;
    tx.replaceHistory(peer, std::move(copies), before, page.latestSequence.has_value());
    applyAllControls(tx, peer);
    // The change feed may start from where this page stands. Without a latest sequence the first
    // entry's sequence is used; an empty page without one leaves the cursor as it was.
    std::optional<std::int64_t> cursor = page.latestSequence;
    if (!cursor && !page.entries.empty())
        cursor = page.entries.front().sequence;
    if (!cursor)
        return;
    const auto stored = tx.readLocal(changesKey(peer));
    if (!stored || keys::integer(stored, "cursor") < *cursor)
        tx.write(changesKey(peer), Json {{"cursor", *cursor}});
}

QCoro::Task<bool> ChatService::loadOlder(std::string peer)
{
    const auto page = co_await loadOlderPage(std::move(peer));
    // A page read from this device counts as more to come whatever it says itself, because the
    // server was not asked for that page.
    co_return page.local || page.hasOlder;
}

// The recorded floor wins. Otherwise it is the last of the newest page of sent messages: sequences
// 9, 8 and 7 give 7. A chat with no sent messages has no floor. Nothing is recorded here;
// lowerView does that.
std::optional<std::int64_t> ChatService::viewFloor(VaultTransaction &tx, const std::string &peer)
{
    if (const auto it = m_viewFloors.find(peer); it != m_viewFloors.end())
        return it->second;
    const auto newest = tx.newestSent(peer, kViewPage);
    if (newest.empty())
        return std::nullopt;
    return newest.back().sequence();
}

QCoro::Task<ChatService::OlderPage> ChatService::loadOlderPage(std::string peer)
{
    auto result = std::make_shared<OlderPage>();
    Operation operation = [this, peer, result]() -> QCoro::Task<void> {
        // Below the view's lowest message only: what it holds is not read again. What this
        // device holds comes before the server's history. The page's rows are opened on a
        // worker while the vault's order is held, so the interface goes on meanwhile.
        std::optional<std::int64_t> floor;
        const auto readBelow = [&](VaultTransaction &tx) -> QCoro::Task<void> {
            result->messages = co_await tx.newestSentOnWorker(peer, kViewPage, floor);
            if (result->messages.empty())
                co_return;
            // The floor moves first, so the question about older messages is asked below the page
            // just read. It also creates the map entry that at() needs in the next statement.
            lowerView(peer, result->messages.back().sequence().value_or(0));
            result->hasOlder = tx.hasSentBelow(peer, m_viewFloors.at(peer))
                || tx.historyBefore(peer).has_value();
            // Reordering comes last because the code above takes the last message as the lowest
            // one.
            VaultTransaction::displayOrder(result->messages);
        };
        co_await m_vault->transaction([&](VaultTransaction &tx) -> QCoro::Task<void> {
            floor = viewFloor(tx, peer);
            if (floor && tx.hasSentBelow(peer, *floor))
                co_await readBelow(tx);
        });
        result->local = !result->messages.empty();
        if (result->local)
            co_return;
        const bool more = co_await loadOlderInside(peer);
        // The floor still has the value from before the server was asked. loadOlderInside lowers
        // the recorded floor past the page it fetches, so reading the floor afresh here would skip
        // the very messages that were just loaded.
        co_await m_vault->transaction(readBelow);
        result->hasOlder = result->hasOlder || more;
    };
    co_await serial(peer, std::move(operation));
    co_return *result;
}

QCoro::Task<bool> ChatService::loadOlderInside(std::string peer)
{
    if (!m_history)
        co_return false;
    co_await ensureLoaded(peer);
    std::optional<std::int64_t> before;
    bool byCreation = false;
    co_await m_vault->update([&](VaultTransaction &tx) {
        before = tx.historyBefore(peer);
        byCreation = tx.historyByCreation(peer);
    });
    // No bound means the window already reaches the bottom of the server's history.
    if (!before)
        co_return false;
    auto page = co_await historyCall(m_history->page(peer, *before));
    bool more = false;
    // A page with a latest sequence is ordered by creation, one without is not, and the window's
    // bound means something only in its own order. When the two disagree the page is not used and
    // the window starts again from the first page.
    if (page.latestSequence.has_value() == byCreation) {
        // The page must lead below the bound it was asked for. Otherwise each request could bring
        // the same place again and the reader would not move down.
        if (!syncbounds::reachesBelow(page, *before))
            throw ChatFailure(syncbounds::kBadOlderPage);
        auto copies = pageCopies(peer, page);
        std::optional<std::int64_t> bound;
        if (page.hasMore)
            bound = page.cursor;
        // The view takes in the whole page, as the reader asked for it.
        for (const auto &[id, copy] : copies) {
            const auto sequence = copy.content.find("sequence");
            if (sequence != copy.content.end() && sequence->is_number_integer())
                lowerView(peer, sequence->get<std::int64_t>());
        }
        co_await m_vault->update([&](VaultTransaction &tx) {
            tx.addOlderHistory(peer, copies, bound);
            std::set<std::string> ids;
            // Both the loaded ids and the targets of loaded controls are collected: an older
            // message may have a control that is already held, and an older control may change a
            // message that is already shown.
            for (const auto &[id, copy] : copies) {
                ids.insert(id);
                if (const auto target = controlTarget(copy.content))
                    ids.insert(*target);
            }
            applyLoadedTargets(tx, peer, ids);
            startExpiryAndPurge(tx, peer);
        });
        more = bound.has_value();
    } else {
        auto first = co_await historyCall(m_history->page(peer, 0));
        auto copies = pageCopies(peer, first);
        co_await m_vault->update([&](VaultTransaction &tx) {
            replaceWithFirstPage(tx, peer, first, copies);
            startExpiryAndPurge(tx, peer);
            if (tx.readLocal(keys::state(peer)))
                touchPreview(tx, peer);
            more = tx.historyBefore(peer).has_value();
        });
    }
    co_await uploadQuietly(peer);
    co_return more;
}

QCoro::Task<void> ChatService::loadToServerRead(ChatSummary summary)
{
    if (!m_history)
        co_return;
    const auto peer = summary.peerId;
    // Loads older pages until the peer's messages held here cover the server's unread count, with
    // at most five pages in one call.
    for (int pass = 0; pass < 5; ++pass) {
        bool needed = false;
        co_await m_vault->update([&](VaultTransaction &tx) {
            const auto state = tx.readLocal(keys::state(peer));
            const auto oldest = tx.oldestLoadedSequence(peer);
            const auto boundary = readBoundary(state);
            // Nothing is fetched when this device has not yet reached the chat's last sequence,
            // has no loaded message, has read no further than the server knows, or has a window
            // that reaches the server's mark. With a read mark of 40 and an oldest message of 41,
            // 41 >= 41 ends it.
            if (keys::integer(state, "cursor") < summary.lastSequence || !oldest
                || boundary <= summary.readSequence || summary.readSequence + 1 >= *oldest)
                return;
            // The peer's messages held above the server's mark, less those in the gap between
            // the read boundary and the window; counted from the vault's entries.
            const auto loaded = tx.fromPeerBetween(peer, summary.readSequence, summary.lastSequence)
                - tx.fromPeerBetween(peer, boundary, std::min(*oldest - 1, summary.lastSequence));
            // If 30 of the peer's messages are held above the mark and 5 of them lie in the gap,
            // 25 count as loaded. An unread count of 35 then asks for another page, and one of 25
            // does not.
            needed = loaded < summary.unreadCount;
        });
        if (!needed)
            co_return;
        auto more = std::make_shared<bool>(false);
        Operation older
            = [this, peer, more]() -> QCoro::Task<void> { *more = co_await loadOlderInside(peer); };
        co_await serial(peer, std::move(older));
        if (!*more)
            co_return;
    }
}

// --- pulls from the other devices ---

namespace {

// `done` runs after the task's own locals are gone, so it holds the service weakly: the task's
// hold on it may have been the last.
QCoro::Task<void> runShared(std::shared_ptr<ChatService::SharedRun> run, QCoro::Task<void> task,
    std::function<void(bool)> done)
{
    std::exception_ptr failure;
    try {
        co_await std::move(task);
    } catch (...) {
        failure = std::current_exception();
    }
    // The callback clears the service's slot before the run is finished, so a caller that asks
    // again after waiting starts a new run and does not join the ended one. The failure travels in
    // the run, since nobody awaits this coroutine.
    done(!failure);
    run->finish(failure);
}

} // namespace

void ChatService::closeSharedRuns()
{
    // The tasks behind the runs hold the service until they end; their waiters need not wait.
    const auto closed = std::make_exception_ptr(ChatFailure(kClosing));
    // Each slot is emptied before its run is closed. A task that ends later finds another value in
    // the slot and clears nothing, and its own call to finish does nothing.
    for (auto *run : {&m_keyCheck, &m_deletionSync, &m_changeSync})
        if (const auto held = std::exchange(*run, nullptr))
            held->finish(closed);
    for (auto &[peer, run] : std::exchange(m_historySyncs, {}))
        run->finish(closed);
}

QCoro::Task<void> ChatService::checkKey()
{
    if (m_disposed)
        throw ChatFailure(kClosing);
    // The run may end before this awaits it; the local reference keeps its outcome.
    auto current = m_keyCheck;
    if (!current) {
        auto run = std::make_shared<SharedRun>();
        // The slot is filled before the task is created. QCoro tasks start at once and may end
        // without suspending; a slot filled afterwards would keep an ended run, and later callers
        // would get its old outcome.
        m_keyCheck = current = run;
        auto self = shared_from_this();
        auto task = [](std::shared_ptr<ChatService> service) -> QCoro::Task<void> {
            auto failure = std::make_shared<std::exception_ptr>();
            co_await keys::caught(service->m_history->ensureCurrentKey(), failure);
            if (*failure) {
                HistoryErrorFlags flags;
                // The owner is told of a destroyed history once per run, however many callers wait
                // for it, and not after the service was disposed. The failure is still rethrown to
                // the waiters.
                if (historyError(*failure, flags) && flags.destroyed && !service->m_disposed
                    && service->onHistoryDestroyed)
                    service->onHistoryDestroyed();
                std::rethrow_exception(*failure);
            }
        };
        runShared(run, task(self), [weak = weak_from_this(), run](bool) {
            if (const auto service = weak.lock(); service && service->m_keyCheck == run)
                service->m_keyCheck.reset();
        });
    }
    SharedRun::Awaiter wait {current};
    co_await wait;
}

QCoro::Task<void> ChatService::syncChanges(std::optional<std::string> peerId, bool waitKey)
{
    if (!m_history)
        co_return;
    if (m_disposed)
        throw ChatFailure(kClosing);
    auto self = shared_from_this();
    // With waitKey the pull does not start until the key check has succeeded. Without it the check
    // runs alongside and its failure is dropped here, though a destroyed history is still reported
    // through onHistoryDestroyed.
    if (waitKey) {
        co_await checkKey();
    } else {
        [](std::shared_ptr<ChatService> service) -> QCoro::Task<void> {
            try {
                co_await service->checkKey();
            } catch (...) { }
        }(self);
    }
    auto changes = m_changeSync;
    if (!changes) {
        auto run = std::make_shared<SharedRun>();
        m_changeSync = changes = run;
        runShared(run, runSyncChanges(), [weak = weak_from_this(), run](bool) {
            if (const auto service = weak.lock(); service && service->m_changeSync == run)
                service->m_changeSync.reset();
        });
    }
    SharedRun::Awaiter waitChanges {changes};
    co_await waitChanges;
    // Deletions and states cover the whole account and are done by now. Without a peer there is no
    // chat history to pull.
    if (!peerId)
        co_return;
    const auto peer = *peerId;
    auto pull = m_historySyncs.count(peer) ? m_historySyncs.at(peer) : nullptr;
    if (!pull) {
        auto run = std::make_shared<SharedRun>();
        m_historySyncs[peer] = pull = run;
        runShared(run, syncPeerHistory(peer), [weak = weak_from_this(), run, peer](bool) {
            const auto service = weak.lock();
            if (!service)
                return;
            // Only this run's own entry is erased. The slot may have been emptied by
            // closeSharedRuns in the meantime, or hold another run for the same peer.
            const auto it = service->m_historySyncs.find(peer);
            if (it != service->m_historySyncs.end() && it->second == run)
                service->m_historySyncs.erase(it);
        });
    }
    SharedRun::Awaiter waitPull {pull};
    co_await waitPull;
}

QCoro::Task<void> ChatService::syncDeletions()
{
    if (!m_history)
        co_return;
    if (m_disposed)
        throw ChatFailure(kClosing);
    auto self = shared_from_this();
    auto deletions = m_deletionSync;
    if (!deletions) {
        auto run = std::make_shared<SharedRun>();
        m_deletionSync = deletions = run;
        runShared(run, runSyncDeletions(), [weak = weak_from_this(), run](bool ok) {
            const auto service = weak.lock();
            if (!service)
                return;
            // Stays unset after a failed run, and withHistory then takes the stricter path that
            // needs an opened or cached chat.
            if (ok)
                service->m_deletionsSynced = true;
            if (service->m_deletionSync == run)
                service->m_deletionSync.reset();
        });
    }
    SharedRun::Awaiter wait {deletions};
    co_await wait;
}

QCoro::Task<void> ChatService::runSyncChanges()
{
    auto self = shared_from_this();
    // Deletions come first, and their failure ends the run before any state is asked for.
    co_await syncDeletions();
    std::int64_t cursor = 0;
    co_await m_vault->update([&](VaultTransaction &tx) {
        cursor = keys::integer(tx.readLocal("state-changes"), "cursor");
    });
    // A feed with nothing new writes nothing: every durable commit costs a disk flush.
    auto stored = cursor;
    // A feed that says more follow for ever goes on at the next pull.
    for (int pages = 0; pages < syncbounds::kMaxFeedPages; ++pages) {
        const auto page = co_await m_history->states(cursor, m_accountId);
        if (m_disposed)
            throw ChatFailure(kClosing); // the service went while the page was out
        for (const auto &change : page.states) {
            // Sequences must rise strictly: at cursor 12 a change numbered 12 or lower is refused.
            // The page's cursor is not stored then, so the next pull asks from the same place.
            if (change.sequence <= cursor)
                throw HistoryError("Неверная лента состояний чатов.");
            cursor = change.sequence;
            // The cursor has already moved past this change, so a passed-over entry does not come
            // back with the next page.
            if (change.peer == m_accountId || !change.state)
                continue;
            const auto peer = change.peer;
            const auto state = *change.state;
            Operation apply = [this, peer, state]() -> QCoro::Task<void> {
                co_await m_vault->update(
                    [&](VaultTransaction &tx) { applySharedState(tx, peer, state); });
            };
            co_await serial(peer, std::move(apply));
        }
        // The page's cursor must equal the last sequence seen, or the next request would skip or
        // repeat changes. An empty page that promises more could not move the cursor forward.
        // States already taken from a refused page do no harm on the repeat, as applySharedState
        // passes over known revisions.
        if (page.states.size() > 100 || page.cursor != cursor
            || (page.states.empty() && page.hasMore))
            throw HistoryError("Неверная страница состояний чатов.");
        // The states the page brought were stored already; a cursor lost to a power cut costs a
        // pull of the page again, and the feed hands back every state this device shares.
        if (cursor != stored) {
            co_await m_vault->update(
                [&](VaultTransaction &tx) {
                    tx.write("state-changes", Json {{"cursor", cursor}});
                },
                false);
            stored = cursor;
        }
        if (!page.hasMore)
            break;
    }
}

void ChatService::applySharedState(
    VaultTransaction &tx, const std::string &peer, const SharedChatState &shared)
{
    // With revision 7 held, a state of revision 6 or 7 is passed over and 8 is looked at. This
    // also stops the states this device shared itself when the feed hands them back.
    if (keys::integer(tx.readLocal(keys::stateRevision(peer)), "revision") >= shared.revision)
        return;
    if (!shared.state.contains("signal") || !shared.state["signal"].is_object())
        return;
    // The refusal is noted and not thrown, so one chat's state does not stop the feed for the
    // others. withHistoryInside raises it at that chat's next operation.
    if (const auto why = stateguard::refusal(tx, peer, shared)) {
        qCWarning(lcChats) << "shared state refused from the feed:" << why->c_str();
        m_staleStates.insert(peer);
        return;
    }
    takeSharedState(tx, peer, shared);
    if (m_vault->hasHistory(peer))
        touchPreview(tx, peer);
}

void ChatService::takeSharedState(
    VaultTransaction &tx, const std::string &peer, const SharedChatState &shared)
{
    // The same state taken again writes nothing: every chat operation loads it. Its keys may
    // stand in another order than the held ones (the count of unread goes in last here).
    Json signal = shared.state["signal"];
    const auto held = tx.readLocal(keys::state(peer));
    // The unread count belongs to this device: the held value is carried over whatever the shared
    // state says. It is also set before the comparison, or the count alone would make an unchanged
    // state look new.
    signal["unread"] = keys::integer(held, "unread");
    if (!held || !sameCanonical(*held, signal))
        tx.write(keys::state(peer), signal);
    const auto timer = tx.readLocal("timer:" + peer);
    if (shared.state.contains("timer") && shared.state["timer"].is_object()) {
        if (timer != shared.state["timer"])
            tx.write("timer:" + peer, shared.state["timer"]);
    } else if (timer) {
        // A shared state without a timer object removes the local timer, so switching it off on
        // one device reaches the others.
        tx.deleteLocal("timer:" + peer);
    }
    markShared(tx, peer, shared.revision, shared.state["signal"]);
    stateguard::remember(tx, peer, shared.state);
}

// Keeps the revision together with the receive cursor the shared state stood at, such as
// {"revision": 8, "cursor": 120}. An unchanged record is not written again.
void ChatService::markShared(
    VaultTransaction &tx, const std::string &peer, std::int64_t revision, const Json &signal)
{
    Json record {{"revision", revision}};
    if (signal.contains("cursor") && signal["cursor"].is_number_integer())
        record["cursor"] = signal["cursor"];
    if (tx.readLocal(keys::stateRevision(peer)) != record)
        tx.write(keys::stateRevision(peer), record);
}

QCoro::Task<void> ChatService::runSyncDeletions()
{
    auto self = shared_from_this();
    std::int64_t cursor = 0;
    co_await m_vault->update(
        [&](VaultTransaction &tx) { cursor = keys::integer(tx.readLocal("deletions"), "cursor"); });
    auto stored = cursor;
    for (int pages = 0; pages < syncbounds::kMaxFeedPages; ++pages) {
        const auto page = co_await m_history->deletions(cursor);
        if (m_disposed)
            throw ChatFailure(kClosing); // the service went while the page was out
        std::vector<std::string> order;
        std::map<std::string, std::set<std::string>> byPeer;
        for (const auto &mark : page.marks) {
            // Checks the order and both ids of each mark. Erasing starts only after the whole page
            // has passed, so a bad mark near the end leaves every chat as it was.
            if (mark.sequence <= cursor || !validUuidText(mark.recordId)
                || !validUuidText(mark.peer))
                throw HistoryError("Неверная отметка удаления.");
            cursor = mark.sequence;
            if (!byPeer.count(mark.peer))
                order.push_back(mark.peer);
            byPeer[mark.peer].insert(mark.recordId);
        }
        if (page.marks.size() > 100 || page.cursor != cursor
            || (page.marks.empty() && page.hasMore))
            throw HistoryError("Неверный курсор удалений.");
        // Each chat's ids are erased in one operation, chats in the order they first appear. Marks
        // for A/x, B/y and A/z give A the ids x and z, then B the id y.
        for (const auto &peer : order) {
            const auto ids = byPeer[peer];
            Operation erase
                = [this, peer, ids]() -> QCoro::Task<void> { co_await eraseDeleted(peer, ids); };
            co_await serial(peer, std::move(erase));
        }
        // Moves only after all the page's erasures are done. A run that stops before this repeats
        // them at the next pull and does not lose a deletion.
        if (cursor != stored) {
            co_await m_vault->update([&](VaultTransaction &tx) {
                tx.write("deletions", Json {{"cursor", cursor}});
            });
            stored = cursor;
        }
        if (!page.hasMore)
            break;
    }
}

QCoro::Task<void> ChatService::syncPeerHistory(std::string peer)
{
    auto self = shared_from_this();
    // A chat that is not open has no window to keep current, and one opened from its cache while
    // offline is caught up by ensureLoaded.
    if (!m_vault->hasHistory(peer) || m_unsynced.count(peer))
        co_return;
    auto cursor = co_await historyCursor(peer);
    for (int pages = 0; pages < syncbounds::kMaxFeedPages && m_vault->hasHistory(peer); ++pages) {
        const auto page = co_await m_history->changes(cursor, peer);
        if (m_disposed)
            throw ChatFailure(kClosing); // the service went while the page was out
        Operation store = [this, peer, page]() -> QCoro::Task<void> {
            // The chat's history may have been closed between fetching the page and this
            // operation's turn, so it is checked again before anything is stored.
            if (!m_vault->hasHistory(peer))
                co_return;
            co_await m_vault->update(
                [&](VaultTransaction &tx) { storeChanges(tx, peer, page); }, false);
        };
        co_await serial(peer, std::move(store));
        if (!page.hasMore)
            break;
        cursor = page.cursor;
    }
    // Runs once after the pages and not per page. It also runs when the page limit ended the loop;
    // the stored cursor lets the next pull go on from there.
    Operation expiry = [this, peer]() -> QCoro::Task<void> {
        co_await m_vault->update([&](VaultTransaction &tx) {
            if (m_vault->hasHistory(peer))
                startIncomingExpiry(tx, peer);
        });
    };
    co_await serial(peer, std::move(expiry));
}

QCoro::Task<void> ChatService::loadSharedState(std::string peer, bool cached)
{
    if (!m_states)
        co_return;
    bool local = false;
    bool shared = false;
    co_await m_vault->update([&](VaultTransaction &tx) {
        local = tx.readLocal(keys::state(peer)).has_value();
        shared = tx.readLocal(keys::stateRevision(peer)).has_value();
    });
    // With cached set, a state and its revision held here are enough and no request is made. A
    // state without a revision was not yet shared from this device, so the server is asked.
    if (cached && local && shared)
        co_return;
    auto server = co_await m_states->get(peer);
    if (!server && local) {
        // A chat that has seen a sealed state cannot lose it: the server hides it.
        std::int64_t seen = 0;
        co_await m_vault->update(
            [&](VaultTransaction &tx) { seen = stateguard::seenRevision(tx, peer); });
        if (seen > 0) {
            qCWarning(lcChats) << "the server holds no shared state after revision" << seen;
            throw ChatFailure(stateguard::kStale);
        }
        // The records go up before the state is created. If this upload fails, the exception ends
        // the call and no shared state is made.
        co_await upload(peer);
        Json state;
        co_await m_vault->update([&](VaultTransaction &tx) {
            const auto signal = tx.readLocal(keys::state(peer));
            const auto timer = tx.readLocal("timer:" + peer);
            Json copy = signal ? *signal : Json::object();
            // The read mark is settled from the local state before sharing, and the unread count
            // is left out because takeSharedState keeps each device's own.
            copy["readSequence"] = readBoundary(signal);
            copy.erase("unread");
            state = Json {{"version", 1}, {"revision", 1}, {"signal", copy}};
            if (timer)
                state["timer"] = *timer;
        });
        auto conflict = std::make_shared<std::exception_ptr>();
        auto put = [](std::shared_ptr<ChatStateSharing> states, std::string p, Json s,
                       std::shared_ptr<std::optional<SharedChatState>> out) -> QCoro::Task<void> {
            // Base revision 0 stands for a state that does not exist yet. If another device
            // created one in the meantime this fails with a conflict, and that device's state is
            // fetched and used below.
            const auto revision = co_await states->put(p, s, 0);
            *out = SharedChatState {revision, s};
        };
        auto created = std::make_shared<std::optional<SharedChatState>>();
        co_await keys::caught(put(m_states, peer, state, created), conflict);
        if (*conflict) {
            if (!keys::isA<SharedStateConflict>(*conflict))
                std::rethrow_exception(*conflict);
            server = co_await m_states->get(peer);
        } else {
            server = *created;
        }
    }
    if (!server || !server->state.contains("signal") || !server->state["signal"].is_object())
        co_return;
    const auto value = *server;
    std::optional<std::string> refused;
    co_await m_vault->update([&](VaultTransaction &tx) {
        refused = stateguard::refusal(tx, peer, value);
        if (!refused)
            takeSharedState(tx, peer, value);
    });
    // The refusal was only noted inside the transaction and is thrown here, after it has ended.
    if (refused) {
        qCWarning(lcChats) << "shared state refused:" << refused->c_str();
        throw ChatFailure(stateguard::kStale);
    }
}

namespace {

// Every row kept for one peer, its messages and its markers.
void dropPeerRows(VaultTransaction &tx, const std::string &peer)
{
    // These kinds have many rows per peer, the ones in the second loop a single row each. The
    // closing colon keeps a peer whose id merely begins with this one from matching. For an empty
    // id the scan looks under "message::" and the second loop deletes "state:".
    for (const char *prefix :
        {"message:", "erase:", "deleted:", "history:", "withdraw:", "unreadable:"}) {
        for (const auto &key : tx.keys(prefix + peer + ":"))
            tx.deleteLocal(key);
    }
    for (const char *prefix : {"state:", "state-revision:", "history-cache:", "draft:", "preview:",
             "timer:", "receipts:", "inbox:", "chatprefs:", "callpreview:"})
        tx.deleteLocal(prefix + peer);
}

} // namespace

void ChatService::uploadPending()
{
    if (!m_history || m_disposed)
        return;
    // Nobody awaits this coroutine. The lambda captures nothing and receives the service as a
    // parameter, which keeps it alive until the uploads end even though the lambda itself is gone
    // by then.
    [](std::shared_ptr<ChatService> service) -> QCoro::Task<void> {
        const bool uploaded = co_await service->prepareMultiDevice();
        if (!uploaded)
            qCDebug(lcChats) << "pending uploads put off";
    }(shared_from_this());
}

QCoro::Task<bool> ChatService::prepareMultiDevice()
{
    if (!m_history)
        co_return false;
    auto self = shared_from_this();
    auto failure = std::make_shared<std::exception_ptr>();
    // Nothing is uploaded until the deletions are known, so a record removed on another device is
    // not sent up again.
    co_await keys::caught(syncDeletions(), failure);
    if (*failure)
        co_return false;
    std::set<std::string> peers;
    std::size_t dropped = 0;
    co_await m_vault->update([&](VaultTransaction &tx) {
        for (const char *prefix : {"message:", "erase:", "state:"}) {
            for (const auto &key : tx.keys(prefix)) {
                // Cuts out the part between the first and second colon: "message:P:S" gives "P".
                // In "state:P" there is no second colon, and npos as the length takes the rest of
                // the key.
                const auto start = key.find(':') + 1;
                const auto end = key.find(':', start);
                peers.insert(key.substr(start, end == std::string::npos ? end : end - start));
            }
        }
        // Rows an earlier fault stored under no real peer (an empty id) can never be sent or
        // shown: they go here, once, instead of failing every start.
        for (auto it = peers.begin(); it != peers.end();) {
            if (core::isUuidText(*it)) {
                ++it;
                continue;
            }
            dropPeerRows(tx, *it);
            ++dropped;
            it = peers.erase(it);
        }
    });
    if (dropped > 0)
        qCWarning(lcChats) << "dropped the stored rows of" << dropped << "unusable peer ids";
    // The first chat that cannot upload ends the run; every chat's own operations upload it too.
    for (const auto &peer : peers) {
        if (m_disposed)
            co_return false;
        Operation prepare = [this, peer]() -> QCoro::Task<void> {
            co_await ensureLoaded(peer);
            // Asks the server even if a state is held here, unlike the call in withHistoryInside,
            // so a state that was never shared or has changed elsewhere is settled now.
            co_await loadSharedState(peer, false);
            co_await upload(peer);
        };
        auto failed = std::make_shared<std::exception_ptr>();
        co_await keys::caught(serial(peer, std::move(prepare)), failed);
        if (*failed) {
            qCDebug(lcChats) << "uploads put off:" << messageOf(*failed).c_str();
            co_return false;
        }
    }
    co_return true;
}

// --- the upload ---

QCoro::Task<void> ChatService::removeRecord(std::string id)
{
    co_await historyCallVoid(m_history->remove(std::move(id)));
}

QCoro::Task<void> ChatService::uploadQuietly(std::string peer)
{
    // A failure is only logged. The rows that did not go up stay in the vault, and the chat's next
    // upload finds them again.
    auto failure = std::make_shared<std::exception_ptr>();
    co_await keys::caught(upload(peer), failure);
    if (*failure)
        qCDebug(lcChats) << "upload put off:" << messageOf(*failure).c_str();
}

QCoro::Task<void> ChatService::upload(std::string peer)
{
    if (!m_history)
        co_return;
    auto self = shared_from_this();
    std::vector<UploadEntry> entries;
    std::vector<std::string> erases;
    std::optional<std::int64_t> oldest;
    // Entries, erasures and the window's lower edge are read in one transaction, so they describe
    // the same moment. The rows may still change while requests are out, which uploadEntry allows
    // for.
    co_await m_vault->update([&](VaultTransaction &tx) {
        entries = uploadable(tx, peer);
        erases = tx.keys("erase:" + peer + ":");
        oldest = tx.oldestLoadedSequence(peer);
    });
    // Lower sequences go first, so a message is sent before a later control on it. Records with
    // equal sequences keep the order of their keys.
    std::stable_sort(entries.begin(), entries.end(), [](const auto &a, const auto &b) {
        return keys::integer(a.raw, "sequence") < keys::integer(b.raw, "sequence");
    });
    for (const auto &entry : entries)
        co_await uploadEntry(peer, entry, oldest);
    // Each erase row is a deletion the server has yet to be told of; its id is the part after the
    // last colon. The row goes only once the server has removed the record, so a failed request is
    // repeated by the next upload.
    for (const auto &key : erases) {
        const auto id = key.substr(key.rfind(':') + 1);
        co_await historyCallVoid(m_history->remove(id));
        co_await m_vault->update([&](VaultTransaction &tx) {
            tx.storeHistory(peer, id, std::nullopt);
            tx.deleteLocal(key);
        });
    }
}

QCoro::Task<void> ChatService::uploadEntry(
    std::string peer, UploadEntry entry, std::optional<std::int64_t> oldest)
{
    const auto id = keys::text(entry.raw, "id").value_or("");
    auto copy = m_vault->historyCopy(peer, id);
    const auto sequence = entry.raw.find("sequence");
    // Below the loaded window a missing copy does not mean the server lacks the record. With an
    // oldest loaded sequence of 81, a row at 50 is looked up first, so it is updated if it exists
    // and not created a second time.
    if (!copy && oldest && sequence != entry.raw.end() && sequence->is_number_integer()
        && sequence->get<std::int64_t>() < *oldest) {
        const auto server = co_await m_history->get(peer, id);
        if (server)
            copy = copyOf(*server);
    }
    const Json content = earlierExpiry(
        historyContent(entry.content), copy ? std::optional<Json>(copy->content) : std::nullopt);
    std::optional<HistoryCopy> uploaded;
    // No request is made when the copy already says the same. The step below still runs, so the
    // row can be deleted without an upload.
    if (!copy || !sameCanonical(copy->content, content)) {
        auto written = std::make_shared<std::optional<HistoryRecordEntry>>();
        auto write
            = [](std::shared_ptr<ChatHistory> history, std::string p, std::string i, Json c,
                  std::optional<HistoryCopy> base,
                  std::shared_ptr<std::optional<HistoryRecordEntry>> out) -> QCoro::Task<void> {
            // Without a base the record is created. Otherwise the content and revision this device
            // last knew go along with the new content, so the history has something to measure the
            // change against.
            if (!base) {
                auto created = co_await history->create(p, i, c);
                *out = std::move(created);
            } else {
                auto put = co_await history->put(p, i, c, base->content, base->revision);
                *out = std::move(put);
            }
        };
        auto failure = std::make_shared<std::exception_ptr>();
        co_await keys::caught(write(m_history, peer, id, content, copy, written), failure);
        if (*failure) {
            HistoryErrorFlags flags;
            // The server holds the record as deleted, so the local one is erased too. Treating
            // this as an ordinary failure would stop the chat's upload at the same record each
            // time.
            if (historyError(*failure, flags) && flags.gone) {
                std::set<std::string> gone {id};
                co_await eraseDeleted(peer, std::move(gone));
                co_return;
            }
            std::rethrow_exception(*failure);
        }
        uploaded = copyOf(**written);
    }
    // What this writes is the server's record as the history feed hands it back: a power cut
    // that loses it costs the next pass a pull of the feed, so it does not wait for the disk and
    // a received message costs one durable commit, its page's.
    co_await m_vault->update(
        [&](VaultTransaction &tx) {
            if (uploaded)
                tx.storeHistory(peer, id, uploaded);
            if (!entry.keep) {
                const auto now = tx.readLocal(entry.key);
                // The row may have changed while the request was out. It is deleted only if it is
                // still what was read at the start; a changed row stays and goes up next time.
                if (now && sameCanonical(*now, entry.raw)) {
                    tx.deleteLocal(entry.key);
                    if (tx.historyOutsideWindow(peer, id))
                        tx.storeHistory(peer, id, std::nullopt);
                }
            } else if (uploaded) {
                // The row stays because it shows controls that are not sent yet. The copy just
                // stored lacks their effects, so they are applied again.
                applyLoadedTargets(tx, peer, {id});
            }
        },
        false);
}

// Lists the chat's rows that are not pending, each with its raw form and the content the server
// may see. Pending rows are not listed, but they still count when unsent controls are looked for.
std::vector<ChatService::UploadEntry> ChatService::uploadable(
    VaultTransaction &tx, const std::string &peer)
{
    std::vector<std::string> recordKeys;
    std::vector<Json> raws;
    for (const auto &key : tx.keys("message:" + peer + ":")) {
        if (auto record = tx.readLocal(key)) {
            recordKeys.push_back(key);
            raws.push_back(std::move(*record));
        }
    }
    const auto kinds = unsentKinds(raws);
    std::optional<std::vector<LocalMessage>> all;
    std::vector<UploadEntry> entries;
    for (std::size_t i = 0; i < raws.size(); ++i) {
        const auto &raw = raws[i];
        if (keys::flag(raw, "pending"))
            continue;
        const auto id = keys::text(raw, "id").value_or("");
        const auto cached = m_vault->historyCopy(peer, id);
        const auto found = kinds.find(id);
        Json content
            = withoutUnsent(raw, cached ? std::optional<Json>(cached->content) : std::nullopt,
                found == kinds.end() ? nullptr : &found->second, m_accountId);
        // True when taking back the unsent controls changed something. Such a row must outlive its
        // upload, as it is the one that shows the account's latest edit or reaction.
        const bool keep = content != raw;
        if (keep) {
            all = tx.controlsOf(peer, std::set<std::string> {id});
            // Going back to the server copy may also have undone controls that were sent but are
            // not yet in that copy, so these are applied again. With "a" on the server, a sent
            // edit to "b" and a pending one to "c", the row says "c", the step back gives "a", and
            // this loop makes it "b".
            for (const auto &message : *all) {
                const auto &control = message.map();
                if (message.pending() || controlTarget(control) != id)
                    continue;
                const auto kind = keys::text(control, "kind");
                const auto sequence = keys::integer(control, "sequence");
                std::optional<Json> next;
                // An edit or deletion counts only when it comes from the message's own sender. A
                // reaction may come from either side and is recorded under the sender of the
                // control.
                if ((kind == "edit" || kind == "delete")
                    && control.value("sender", Json()) == content.value("sender", Json()))
                    next = controlled(
                        content, *kind, keys::text(control, "text").value_or(""), sequence);
                else if (kind == "react" && control["react"].contains("emoji")
                    && control["react"]["emoji"].is_string())
                    next = reacted(content, keys::text(control, "sender").value_or(""),
                        control["react"]["emoji"].get<std::string>(), sequence);
                if (next)
                    content = std::move(*next);
            }
        }
        entries.push_back(UploadEntry {recordKeys[i], raw, std::move(content), keep});
    }
    return entries;
}

// Every record the upload would send already stands in the shared history as it is here.
bool ChatService::historyUploaded(VaultTransaction &tx, const std::string &peer)
{
    if (!m_history)
        return true; // nothing is shared beyond this device
    for (const auto &entry : uploadable(tx, peer)) {
        // A row without keep is deleted by its upload, so finding one means the upload has not
        // finished with it. A kept row stays until its controls are sent and is judged by
        // comparing contents, the same way uploadEntry decides whether to send.
        if (!entry.keep)
            return false;
        const auto copy = m_vault->historyCopy(peer, keys::text(entry.raw, "id").value_or(""));
        if (!copy
            || !sameCanonical(
                copy->content, earlierExpiry(historyContent(entry.content), copy->content)))
            return false;
    }
    return true;
}

} // namespace chats
