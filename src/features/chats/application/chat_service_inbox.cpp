// The inbox pass: every chat of the account pulled when it is behind, its history loaded up to
// the server's read mark, and its unread count and inbox record kept.

#include "features/chats/application/chat_service.h"
#include "features/chats/application/chat_service_keys.h"
#include "features/chats/domain/chat_failure.h"
#include "features/chats/domain/inbox_count.h"
#include "features/chats/domain/message_controls.h"

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcChats)

namespace chats {

namespace {

class VaultInbound final : public InboundCounts
{
public:
    VaultInbound(VaultTransaction &tx, const std::string &peer)
        : m_tx(tx)
        , m_peer(peer)
    { }
    std::int64_t shownAbove(std::int64_t sequence) override
    {
        return m_tx.shownFromPeerAbove(m_peer, sequence);
    }
    std::optional<std::int64_t> newestShown() override { return m_tx.newestShownFromPeer(m_peer); }
    std::int64_t between(std::int64_t low, std::int64_t high) override
    {
        return m_tx.fromPeerBetween(m_peer, low, high);
    }
    bool anyBetween(std::int64_t low, std::int64_t high) override
    {
        return m_tx.anyFromPeerBetween(m_peer, low, high);
    }

private:
    VaultTransaction &m_tx;
    const std::string &m_peer;
};

} // namespace

std::int64_t ChatService::inboxStep(
    VaultTransaction &tx, const ChatSummary &summary, std::optional<std::int64_t> &readMark)
{
    const auto &peer = summary.peerId;
    const auto state = tx.readLocal(keys::state(peer));
    auto inbox = tx.readLocal("inbox:" + peer).value_or(Json::object());
    const auto boundary = readBoundary(state);
    const ServerReadState server {summary.lastSequence, summary.lastIncomingSequence,
        summary.readSequence, summary.unreadCount};
    const auto oldest = tx.oldestLoadedSequence(peer);
    InboxCount count;
    if (tx.windowOpen(peer) || !tx.readLocal("history-cache:" + peer)) {
        // The vault's entries and tally of the peer's messages: nothing is read.
        VaultInbound counts(tx, peer);
        count = countInbox(counts, server, boundary, oldest);
    } else {
        // History copies that do not show while the window is closed are in the entries too:
        // only what lies above the server's read mark is read then, and the newest incoming
        // message, found going down from the top.
        std::vector<LocalMessage> loaded;
        bool newestIncoming = false;
        tx.walkDown(peer, "order:" + peer + ":\xFF",
            [&](std::int64_t at, std::optional<LocalMessage> message) {
                if (at <= summary.readSequence && newestIncoming)
                    return false;
                if (message) {
                    newestIncoming
                        = newestIncoming || (message->sender() == peer && message->visible());
                    loaded.push_back(std::move(*message));
                }
                return true;
            });
        count = countInbox(loaded, peer, server, boundary, oldest);
    }
    const auto highest = count.highest;
    const auto unread = count.unread;
    const bool readAhead = count.readAhead;
    const bool sameConsent = inbox.value("consentId", Json()) == summary.consentId;
    const auto notified = sameConsent ? keys::integer(inbox, "notified") : 0;
    const auto before = inbox;
    inbox["consentId"] = summary.consentId;
    inbox["incoming"] = highest;
    inbox["notified"] = notified;
    if (inbox != before)
        tx.write("inbox:" + peer, inbox);
    storeReceipts(tx, peer, summary);
    if (summary.readSequence < boundary && boundary <= summary.lastSequence && readAhead)
        readMark = boundary;
    return unread;
}

namespace {

bool destroyedHistory(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const HistoryError &e) {
        return e.destroyed();
    } catch (...) {
        return false;
    }
}

} // namespace

QCoro::Task<std::map<std::string, std::int64_t>> ChatService::checkInbox(bool sendReadReceipts)
{
    auto self = shared_from_this();
    // The other devices' changes first.
    co_await syncChanges();
    // One list per pass: every chat's consent is taken from it instead of asking again.
    const auto list = co_await m_chats->chats();
    std::set<std::string> known;
    for (const auto &summary : list)
        known.insert(summary.peerId);
    m_knownPeers = known;
    std::map<std::string, std::int64_t> result;
    std::set<std::string> failed;
    for (std::size_t i = 0; i < list.size(); ++i) {
        auto failure = std::make_shared<std::exception_ptr>();
        co_await keys::caught(pullPasses(list[i], list), failure);
        // A destroyed history ends the pass, so that the history gate can react.
        if (*failure && destroyedHistory(*failure))
            std::rethrow_exception(*failure);
        if (*failure) {
            // The cause too: a chat that never pulls otherwise leaves no trace of why.
            try {
                std::rethrow_exception(*failure);
            } catch (const std::exception &e) {
                qCWarning(lcChats) << "an inbox pull failed:" << e.what();
            } catch (...) {
                qCWarning(lcChats) << "an inbox pull failed";
            }
            failed.insert(list[i].peerId);
        }
        auto older = std::make_shared<std::exception_ptr>();
        co_await keys::caught(loadToServerRead(list[i]), older);
        if (*older && destroyedHistory(*older))
            std::rethrow_exception(*older);
        std::int64_t unread = 0;
        std::optional<std::int64_t> readMark;
        // Counters every pass writes again from what is stored: no wait for the disk.
        co_await m_vault->update(
            [&](VaultTransaction &tx) { unread = inboxStep(tx, list[i], readMark); }, false);
        if (unread > 0)
            result[list[i].peerId] = unread;
        if (readMark) {
            // A read mark this device could not send before; failures wait for the next pass.
            auto ignored = std::make_shared<std::exception_ptr>();
            co_await keys::caught(
                m_chats->markRead(list[i].peerId, *readMark, sendReadReceipts), ignored);
        }
    }
    m_unverifiedInboxPeers = failed;
    // Chats with nothing new too: a declaration left by a trust store that could not open then.
    for (std::size_t i = 0; i < list.size(); ++i)
        co_await drainEmergencyDeclarations(list[i].peerId);
    // Unread calls count with the chat's messages; a chat with calls alone is known too.
    for (const auto &[peer, calls] : co_await checkCalls()) {
        m_knownPeers.insert(peer);
        result[peer] += calls;
    }
    co_return result;
}

QCoro::Task<void> ChatService::pullPasses(ChatSummary summary, std::vector<ChatSummary> list)
{
    auto self = shared_from_this();
    // As a receive: the chat's queue is let go between passes.
    for (int pass = 0; pass < kMaxPasses && !m_disposed; ++pass) {
        auto more = std::make_shared<bool>(false);
        // Named: g++ 12 destroys a closure made inside a co_await expression twice when it throws.
        auto operation = pullOperation(summary.peerId, summary, list, more);
        co_await withHistory(summary.peerId, std::move(operation));
        if (!*more)
            break;
    }
}

ChatService::Operation ChatService::pullOperation(std::string peer, ChatSummary summary,
    std::vector<ChatSummary> list, std::shared_ptr<bool> more)
{
    return [this, peer, summary, list, more]() -> QCoro::Task<void> {
        std::int64_t cursor = 0;
        co_await m_vault->update([&](VaultTransaction &tx) {
            cursor = keys::integer(tx.readLocal(keys::state(peer)), "cursor");
        });
        if (cursor >= summary.lastSequence)
            co_return;
        const auto current = co_await consent(peer, list);
        const auto peerKeys = co_await prepare(peer, current);
        if (!peerKeys)
            throw ChatFailure("Ключи собеседника ещё не получены.");
        *more = co_await receiveInside(peer);
    };
}

} // namespace chats
