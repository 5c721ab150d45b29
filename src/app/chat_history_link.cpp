/*
 * Lets the chat engine keep its message records and shared chat states in the encrypted history.
 * An operation first awaits its source, which waits for the history key and builds history objects
 * on it, then calls the history and copies the answer into the engine's types. A HistoryFailure
 * raised by the operation is turned into the engine's HistoryError, except that a conflict when
 * storing a shared state gets an exception of its own. The install function binds both adapters to
 * the chat providers.
 */
#include "chat_history_link.h"

#include "core/state/container.h"
#include "features/chats/domain/chat_failure.h"
#include "features/history/application/chat_states.h"
#include "features/history/application/history_providers.h"
#include "features/history/application/history_records.h"
#include "features/history/data/history_gateway.h"
#include "features/history/domain/history_failure.h"

namespace app {

namespace {

chats::HistoryError engineError(const history::HistoryFailure &failure)
{
    // The four flags go in by position, so their order here must follow the order of the fields in
    // the engine's type; a swap could compile and still report the wrong kind of failure.
    return chats::HistoryError(failure.message(),
        {failure.destroyed(), failure.temporary(), failure.conflict(), failure.gone()});
}

// Runs a history call; its HistoryFailure comes out as the engine's HistoryError.
template <class T> QCoro::Task<T> translated(QCoro::Task<T> call)
{
    // Success returns from inside the try, and exceptions of other types leave directly, so the
    // last line is reached only with error filled and may dereference it.
    std::optional<chats::HistoryError> error;
    try {
        T value = co_await std::move(call);
        co_return value;
    } catch (const history::HistoryFailure &failure) {
        error = engineError(failure);
    }
    throw *error;
}

QCoro::Task<void> translatedVoid(QCoro::Task<void> call)
{
    std::optional<chats::HistoryError> error;
    try {
        co_await std::move(call);
    } catch (const history::HistoryFailure &failure) {
        error = engineError(failure);
    }
    // Unlike the version with a value, normal completion also arrives here, so error has to be
    // tested before it is thrown.
    if (error)
        throw *error;
}

chats::HistoryRecordEntry entryOf(const history::HistoryEntry &entry)
{
    // Filled by position: the order must match the fields of HistoryRecordEntry.
    return {entry.id, entry.revision, entry.sequence, entry.created, entry.content, entry.sealed};
}

// Keeps the order of the entries and passes on the cursor, the hasMore flag and the latest
// sequence even when the page has no entries, so the engine can still tell where it stands.
chats::HistoryRecordPage pageOf(const history::HistoryEntryPage &page)
{
    chats::HistoryRecordPage out;
    for (const auto &entry : page.entries)
        out.entries.push_back(entryOf(entry));
    out.cursor = page.cursor;
    out.hasMore = page.hasMore;
    out.latestSequence = page.latestSequence;
    return out;
}

} // namespace

// Only stores the source; the key is not awaited until the first operation.
HistoryChatRecords::HistoryChatRecords(Source source)
    : m_source(std::move(source))
{ }

QCoro::Task<chats::HistoryRecordEntry> HistoryChatRecords::create(
    std::string peer, std::string id, chats::Json content)
{
    // Opening the history can fail just like the call itself, so both steps are translated. The
    // local parts hold shared pointers that keep the record store alive during the second wait.
    const auto parts = co_await translated(m_source());
    auto entry = co_await translated(parts.records->create(peer, id, std::move(content)));
    co_return entryOf(entry);
}

QCoro::Task<chats::HistoryRecordEntry> HistoryChatRecords::put(std::string peer, std::string id,
    chats::Json content, std::optional<chats::Json> base, std::int64_t revision)
{
    const auto parts = co_await translated(m_source());
    // The base content and the revision go on unchecked. A conflict comes back here as a
    // HistoryError with its conflict flag set, not as SharedStateConflict.
    auto entry = co_await translated(
        parts.records->put(peer, id, std::move(content), std::move(base), revision));
    co_return entryOf(entry);
}

QCoro::Task<std::optional<chats::HistoryRecordEntry>> HistoryChatRecords::get(
    std::string peer, std::string id)
{
    const auto parts = co_await translated(m_source());
    auto entry = co_await translated(parts.records->get(peer, id));
    // A record that is not there gives an empty optional, not an error.
    std::optional<chats::HistoryRecordEntry> out;
    if (entry)
        out = entryOf(*entry);
    co_return out;
}

QCoro::Task<void> HistoryChatRecords::remove(std::string id)
{
    const auto parts = co_await translated(m_source());
    co_await translatedVoid(parts.records->remove(id));
}

QCoro::Task<chats::HistoryRecordPage> HistoryChatRecords::page(
    std::string peer, std::int64_t before)
{
    const auto parts = co_await translated(m_source());
    auto page = co_await translated(parts.records->page(peer, before));
    co_return pageOf(page);
}

QCoro::Task<chats::HistoryRecordPage> HistoryChatRecords::changes(
    std::int64_t after, std::string peer)
{
    const auto parts = co_await translated(m_source());
    // Here after comes first and the peer second, while page takes the peer first.
    auto page = co_await translated(parts.records->changes(after, peer));
    co_return pageOf(page);
}

QCoro::Task<void> HistoryChatRecords::ensureCurrentKey()
{
    const auto parts = co_await translated(m_source());
    co_await translatedVoid(parts.records->ensureCurrentKey());
}

QCoro::Task<chats::SharedStatePage> HistoryChatRecords::states(
    std::int64_t after, std::string ownId)
{
    const auto parts = co_await translated(m_source());
    // The page comes straight from the gateway in wire form; the entries are decoded one by one
    // below.
    auto page = co_await translated(parts.gateway->states(after));
    chats::SharedStatePage out;
    out.cursor = page.nextCursor;
    out.hasMore = page.hasMore;
    std::optional<chats::HistoryError> error;
    try {
        // One entry that fails to decode gives up the whole page: the error is thrown after the
        // loop, and the caller gets neither the entries done so far nor the cursor, so it cannot
        // move past the bad entry.
        for (const auto &wire : page.states) {
            chats::SharedStateChange change {wire.peerId, wire.sequence, std::nullopt};
            // An entry under the own id is not decoded but stays in the result without a state.
            // With ownId "me" and entries for "a" and "me", two changes come out, and only the
            // first has a state.
            if (wire.peerId != ownId) {
                const auto copy = parts.states->_decode(wire.peerId, wire);
                change.state = chats::SharedChatState {copy.revision, copy.content};
            }
            out.states.push_back(std::move(change));
        }
    } catch (const history::HistoryFailure &failure) {
        error = engineError(failure);
    }
    if (error)
        throw *error;
    co_return out;
}

QCoro::Task<chats::DeletionPage> HistoryChatRecords::deletions(std::int64_t after)
{
    const auto parts = co_await translated(m_source());
    auto page = co_await translated(parts.gateway->deletions(after));
    chats::DeletionPage out;
    // Marks are filled by position: record id, peer id, sequence.
    for (const auto &entry : page.entries)
        out.marks.push_back(chats::DeletionMark {entry.recordId, entry.peerId, entry.sequence});
    out.cursor = page.nextCursor;
    out.hasMore = page.hasMore;
    co_return out;
}

HistoryChatStateSharing::HistoryChatStateSharing(Source source)
    : m_source(std::move(source))
{ }

QCoro::Task<std::int64_t> HistoryChatStateSharing::put(
    std::string peer, chats::Json state, std::int64_t expected)
{
    const auto states = co_await m_source();
    bool conflict = false;
    std::int64_t revision = 0;
    std::optional<chats::HistoryError> error;
    try {
        const auto copy = co_await states->put(std::move(peer), std::move(state), expected);
        // The caller gets the revision of the stored copy, not the one it expected.
        revision = copy.revision;
    } catch (const history::HistoryFailure &failure) {
        // Conflict is tested first and outweighs the other flags. If expected no longer matches
        // and the history reports a conflict, the engine sees SharedStateConflict; a temporary
        // failure becomes a HistoryError with the temporary flag.
        if (failure.conflict())
            conflict = true;
        else
            error = engineError(failure);
    }
    if (conflict)
        throw chats::SharedStateConflict();
    if (error)
        throw *error;
    co_return revision;
}

QCoro::Task<std::optional<chats::SharedChatState>> HistoryChatStateSharing::get(std::string peer)
{
    const auto states = co_await translated(m_source());
    auto copy = co_await translated(states->get(std::move(peer)));
    std::optional<chats::SharedChatState> shared;
    if (copy)
        shared = chats::SharedChatState {copy->revision, std::move(copy->content)};
    co_return shared;
}

namespace {

QCoro::Task<std::shared_ptr<history::ChatStates>> openStates(
    std::shared_ptr<history::HistoryKeyHolder> key,
    std::shared_ptr<history::HistoryGateway> gateway)
{
    auto opened = co_await key->value();
    co_return std::make_shared<history::ChatStates>(std::move(opened), std::move(gateway));
}

QCoro::Task<HistoryChatRecords::Parts> openRecords(std::shared_ptr<history::HistoryKeyHolder> key,
    std::shared_ptr<history::HistoryGateway> gateway)
{
    // Records and states are built on the same opened key and gateway, so opened is copied to both
    // and not moved into the first.
    auto opened = co_await key->value();
    co_return HistoryChatRecords::Parts {std::make_shared<history::HistoryRecords>(opened, gateway),
        std::make_shared<history::ChatStates>(opened, gateway), gateway};
}

} // namespace

void installChatHistoryLink(core::state::Container &container)
{
    container.overrideWith(chats::chatStateSharingProvider,
        [](core::state::Ref &ref) -> std::shared_ptr<chats::ChatStateSharing> {
            // Watched and not just read, so that a replaced key or gateway leads to a new adapter
            // instead of one that still holds the old pair.
            auto key = ref.watch(history::historyKeyProvider);
            auto gateway = ref.watch(history::historyGatewayProvider);
            // The adapter's source owns shares of the key holder and the gateway. Building the
            // adapter does not wait for the key; openStates does that at each call.
            return std::make_shared<HistoryChatStateSharing>(
                [key, gateway] { return openStates(key, gateway); });
        });
    container.overrideWith(chats::chatHistoryProvider,
        [](core::state::Ref &ref) -> std::shared_ptr<chats::ChatHistory> {
            auto key = ref.watch(history::historyKeyProvider);
            auto gateway = ref.watch(history::historyGatewayProvider);
            // Each operation gets a new set of parts, so none is kept between calls.
            return std::make_shared<HistoryChatRecords>(
                [key, gateway] { return openRecords(key, gateway); });
        });
}

} // namespace app
