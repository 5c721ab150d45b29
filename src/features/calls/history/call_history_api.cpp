/*
 * Fetches call history and marks it read over HTTP, and checks each answer before it becomes a
 * chats value. Every public operation first builds its headers, which may already fail on the PIN
 * state, then awaits the request through call(), then tests the body. call() turns HTTP failures
 * into a ChatFailure and locks the PIN session when the server's refusal shows that it is over.
 * Lists are taken whole or refused whole: one bad entry fails the request.
 */
#include "features/calls/history/call_history_api.h"

#include "api/operations/calls_api.h"
#include "api/serializer_registry.h"
#include "core/id/uuid.h"
#include "core/network/pin_headers.h"
#include "features/chats/domain/chat_failure.h"

#include <QLoggingCategory>
#include <algorithm>
#include <optional>
#include <set>

Q_LOGGING_CATEGORY(lcCallHistory, "app.calls.history")

namespace calls {

namespace {

// Used for PIN refusals other than `locked`, which has the next text.
const char kLockedSession[] = "Сеанс защиты закрыт. Введите PIN.";
const char kLocked[] = "Приложение заблокировано. Введите PIN.";
const char kNotUpdated[] = "Не удалось обновить историю звонков.";
const char kNotRead[] = "Не удалось получить историю звонков.";
const char kNotMarked[] = "Не удалось отметить звонки прочитанными.";

// An id in either letter case is one id; the chats key calls and peers by the lower-case form.
std::optional<std::string> lowerId(const std::string &text)
{
    return core::canonicalUuidText(text);
}

// An entry the timeline could be built from: a real id, a call id that names one call, and the
// peer it was asked for (another chat's call must not show here). Its ids in lower case.
std::optional<api::CallHistoryItem> usable(api::CallHistoryItem item, const std::string &peerId)
{
    const auto callId = lowerId(item.callId);
    const auto peer = lowerId(item.peerId);
    // Both sides are optionals: if the requested peerId is itself no valid id, its side is empty,
    // differs from the entry's peer, and the entry is refused.
    if (item.id < 1 || !callId || !peer || peer != lowerId(peerId))
        return std::nullopt;
    item.callId = *callId;
    item.peerId = *peer;
    return item;
}

} // namespace

CallHistoryApi::CallHistoryApi(
    std::shared_ptr<core::HttpClient> client, std::string deviceSecret, PinAccess pin)
    : m_api(std::make_shared<api::CallsApi>(std::move(client), api::standardSerializers()))
    , m_deviceSecret(std::move(deviceSecret))
    , m_pin(std::move(pin))
{ }

CallHistoryApi::~CallHistoryApi() = default;

core::HttpHeaders CallHistoryApi::headers() const
{
    // The handler leaves by throwing in either case. Only a refusal other than `locked` also calls
    // the lock, if one was given.
    return core::pinHeaders(m_deviceSecret, m_pin.pinProof, m_pin.pinGrant, m_pin.pinGrantValid,
        [this](core::PinRefusal refusal) {
            if (refusal == core::PinRefusal::locked)
                throw chats::ChatFailure(kLocked);
            if (m_pin.lock)
                m_pin.lock();
            throw chats::ChatFailure(kLockedSession);
        });
}

// Awaits one request and maps its failure. Only HttpFailure is caught; other exceptions reach the
// caller unchanged.
template <class R> QCoro::Task<R> CallHistoryApi::call(QCoro::Task<R> task)
{
    // Both are copied before the wait, so nothing after it reads the object's members.
    const bool grant = m_pin.pinGrant != nullptr;
    const auto lock = m_pin.lock;
    bool failed = false;
    try {
        auto response = co_await std::move(task);
        co_return response;
    } catch (const core::HttpFailure &e) {
        // Status 0 stands for a failure without any response, which locks nothing.
        const int status = e.response() ? e.response()->status : 0;
        const auto code = status == 403 ? e.responseCode() : std::nullopt;
        const bool pinCode
            = code && (*code == "pinRequired" || *code == "pinInvalid" || *code == "pinLocked");
        // "pinChanged" locks whichever credential was in use. A 401 or one of the three PIN codes
        // locks only if a grant was configured: a 403 with "pinInvalid" and no grant just fails
        // the request.
        if (code == "pinChanged" || (grant && (status == 401 || pinCode))) {
            if (lock)
                lock();
        }
        qCWarning(lcCallHistory).nospace()
            << "call history request failed: " << e.code().c_str() << " status " << status;
        failed = true;
    }
    if (failed)
        throw chats::ChatFailure(kNotUpdated);
    co_return R {};
}

QCoro::Task<chats::CallHistoryPage> CallHistoryApi::page(std::string peerId, std::int64_t before)
{
    api::CallOptions options;
    options.headers = headers();
    const auto response = co_await call(m_api->getCallHistory(peerId, before, std::move(options)));
    const auto &body = response.record;
    // The size is tested before anything is reserved or copied: 500 calls pass, 501 are refused.
    if (!body || !body->ok || body->calls.size() > kMaxPageCalls)
        throw chats::ChatFailure(kNotRead);
    chats::CallHistoryPage page;
    page.records.reserve(body->calls.size());
    for (const auto &item : body->calls) {
        const auto read = usable(item, peerId);
        // Skipping the entry instead would leave a hole in the history that nobody could notice.
        if (!read)
            throw chats::ChatFailure(kNotRead);
        page.records.push_back(chats::CallHistoryRecord::from(*read));
    }
    page.nextCursor = body->nextCursor;
    page.hasMore = body->hasMore;
    co_return page;
}

QCoro::Task<std::vector<chats::CallHistoryMetadata>> CallHistoryApi::metadata()
{
    api::CallOptions options;
    options.headers = headers();
    const auto response = co_await call(m_api->getCallHistoryMetadata(std::move(options)));
    const auto &body = response.record;
    if (!body || !body->ok || body->chats.size() > kMaxSummaries)
        throw chats::ChatFailure(kNotRead);
    std::vector<chats::CallHistoryMetadata> result;
    result.reserve(body->chats.size());
    std::set<std::string> peers;
    // Taken by value, because its last call is moved out and its ids are rewritten below.
    for (auto summary : body->chats) {
        const auto peer = lowerId(summary.peerId);
        // One summary per peer: a second one would make the chat's counts depend on order.
        if (!peer || !peers.insert(*peer).second || summary.unreadCount < 0
            || summary.latestUnreadId < 0)
            throw chats::ChatFailure(kNotRead);
        // The last call must name the same peer as the summary around it, in either letter case.
        auto last = usable(std::move(summary.lastCall), *peer);
        if (!last)
            throw chats::ChatFailure(kNotRead);
        summary.peerId = *peer;
        summary.lastCall = std::move(*last);
        result.push_back(chats::CallHistoryMetadata::from(summary));
    }
    co_return result;
}

// Nothing is returned, so success is simply the absence of an exception. The answer must still
// carry a record with `ok` set.
QCoro::Task<void> CallHistoryApi::markRead(std::string peerId, std::int64_t throughId)
{
    api::CallOptions options;
    options.headers = headers();
    api::ReadCallHistoryRequest request;
    request.throughId = throughId;
    const auto response
        = co_await call(m_api->readCallHistory(peerId, request, std::move(options)));
    if (!response.record || !response.record->ok)
        throw chats::ChatFailure(kNotMarked);
}

} // namespace calls
