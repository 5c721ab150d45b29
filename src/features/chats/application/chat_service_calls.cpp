// The chat engine's side of the call history: each chat's calls for its view, the read mark, one
// call preview per peer with its unread calls, and the missed-call notice still due.
#include "features/chats/application/chat_service.h"
#include "features/chats/application/chat_service_keys.h"
#include "features/chats/data/call_history_gateway.h"
#include "features/chats/domain/chat_failure.h"
#include "features/chats/domain/message_rules.h"

#include <set>

namespace chats {

namespace {

const char kBadCallPage[] = "Сервер вернул неверную страницу звонков.";
const std::string kCallPreview = "callpreview:";

} // namespace

void ChatService::setCallHistory(std::shared_ptr<CallHistoryGateway> gateway)
{
    m_callHistory = std::move(gateway);
}

QCoro::Task<void> ChatService::refreshCalls(std::string peer)
{
    auto self = shared_from_this();
    requirePeerId(peer);
    const auto gateway = m_callHistory;
    if (!gateway)
        co_return;
    std::vector<CallHistoryRecord> records;
    std::map<std::string, std::size_t> byCall;
    std::int64_t before = 0;
    for (int pages = 1;; ++pages) {
        const auto page = co_await gateway->page(peer, before);
        for (const auto &record : page.records) {
            // A later page's entry of the same call replaces it in its first place.
            const auto [at, fresh] = byCall.emplace(record.callId, records.size());
            if (fresh)
                records.push_back(record);
            else
                records[at->second] = record;
        }
        if (!page.hasMore)
            break;
        // The cursor must fall with every page, or a server could page us forever.
        const auto next = page.nextCursor;
        if (next < 1 || (before > 0 && next >= before) || pages >= kMaxCallPages)
            throw ChatFailure(kBadCallPage);
        before = next;
    }
    if (!m_disposed) {
        m_calls[peer] = std::move(records);
        ++m_callTakes[peer];
    }
}

QCoro::Task<void> ChatService::markCallsRead(std::string peer, std::int64_t throughId)
{
    auto self = shared_from_this();
    if (throughId < 1 || !m_callHistory)
        co_return;
    co_await m_callHistory->markRead(std::move(peer), throughId);
}

void ChatService::mergeCalls(const std::string &peer, ChatView &view) const
{
    const auto found = m_calls.find(peer);
    if (found == m_calls.end() || found->second.empty())
        return;
    const auto *records = &found->second;
    // With older history not in the view, calls before its first sent message wait for that
    // page: the merge touches the view's time range only.
    std::vector<CallHistoryRecord> inRange;
    if (view.hasOlder) {
        for (const auto &message : view.messages) {
            if (message.pending())
                continue;
            const auto from = message.time();
            for (const auto &record : *records) {
                if (record.startedAt >= from)
                    inRange.push_back(record);
            }
            records = &inRange;
            break;
        }
    }
    view.messages = mergeCallHistory(view.messages, *records, m_accountId);
}

QCoro::Task<std::map<std::string, std::int64_t>> ChatService::checkCalls()
{
    auto self = shared_from_this();
    std::map<std::string, std::int64_t> counts;
    const auto gateway = m_callHistory;
    if (!gateway)
        co_return counts;
    const auto summaries = co_await gateway->metadata();
    co_await m_vault->update([&](VaultTransaction &tx) {
        std::set<std::string> listed;
        for (const auto &summary : summaries)
            listed.insert(summary.peerId);
        for (const auto &key : tx.keys(kCallPreview)) {
            if (listed.count(key.substr(kCallPreview.size())) == 0)
                tx.deleteLocal(key);
        }
        for (const auto &summary : summaries) {
            const auto key = kCallPreview + summary.peerId;
            const auto stored = tx.readLocal(key);
            const auto &last = summary.lastCall;
            // "notified" survives: a notice shown once is not shown again for the same call.
            const Json record {{"id", last.id}, {"text", last.text()},
                {"time", last.startedAt.toIso8601()}, {"own", last.outgoing},
                {"unread", summary.unreadCount}, {"incoming", summary.latestUnreadId},
                {"notified", keys::integer(stored, "notified")}};
            if (record != stored)
                tx.write(key, record);
        }
    });
    for (const auto &summary : summaries) {
        if (summary.unreadCount > 0)
            counts[summary.peerId] = summary.unreadCount;
    }
    co_return counts;
}

QCoro::Task<std::int64_t> ChatService::pendingCallNoticeId(std::string peer)
{
    auto self = shared_from_this();
    std::int64_t due = 0;
    co_await m_vault->update([&](VaultTransaction &tx) {
        const auto record = tx.readLocal(kCallPreview + peer);
        const auto incoming = keys::integer(record, "incoming");
        if (keys::integer(record, "unread") >= 1 && keys::integer(record, "notified") < incoming)
            due = incoming;
    });
    co_return due;
}

} // namespace chats
