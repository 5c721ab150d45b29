/*
 * Carries each service chat request through the same path: check that the session is current, send
 * with the fixed headers, check again, validate the whole answer, then convert it to the app's own
 * records. The second check drops an answer that arrives after the account or session has changed.
 * Conversion runs only on answers that passed validation, so the helpers here do no checks
 * themselves.
 */
#include "features/service_chat/data/service_chat_api.h"

#include "api/model/service_chat_checks.h"
#include "api/operations/service_chat_api.h"
#include "api/serializer_registry.h"

namespace service_chat {

namespace {

// Filled by position, so the order must follow the members of ServiceCard. Several neighbours
// share a type, and swapping them would still compile: subjectDeviceId lands in deviceId,
// payloadVersion in version and occurredAt in time.
ServiceCard cardOf(const api::ServiceCard &c)
{
    return {c.id, c.type, c.subjectDeviceId, c.deviceName, c.platform, c.sequence, c.payloadVersion,
        c.occurredAt, c.lockedUntil, c.unread};
}

ServiceSummary summaryOf(const api::ServiceChatSummary &s)
{
    // Also positional: five of the six integers in a row are sequence bounds, which the compiler
    // cannot tell apart. The last member starts empty and is filled below only if the answer has a
    // latest card.
    ServiceSummary summary {s.visible, s.historyAvailable, s.unreadCount, s.latestSequence,
        s.liveAfterSequence, s.deletedThroughSequence, s.readThroughSequence,
        s.pendingThroughSequence, std::nullopt};
    if (s.latest)
        summary.latest = cardOf(*s.latest);
    return summary;
}

ServicePage pageOf(const api::ServiceChatPage &p)
{
    ServicePage page;
    page.cards.reserve(p.events.size());
    for (const auto &event : p.events)
        page.cards.push_back(cardOf(event));
    page.next = p.next;
    page.hasMore = p.more;
    page.summary = summaryOf(p.summary);
    return page;
}

// The API layer's whole-answer checks, with their refusal made the service chat's one failure.
template <class F> auto checked(F check)
{
    try {
        return check();
    } catch (const api::ServiceChatAnswerRefused &) {
        throw ServiceChatFailure();
    }
}

} // namespace

ServiceChatApi::ServiceChatApi(std::shared_ptr<core::HttpClient> client, core::HttpHeaders headers,
    std::function<bool()> isCurrent)
    : m_api(std::make_shared<api::ServiceChatApi>(std::move(client), api::standardSerializers()))
    , m_headers(std::move(headers))
    , m_isCurrent(std::move(isCurrent))
{ }

ServiceChatApi::~ServiceChatApi() = default;

// The PIN values are sent as the Base64 text they arrive in. A missing credential leaves its
// header out instead of sending an empty one.
core::HttpHeaders ServiceChatApi::headersFor(const std::string &deviceSecret,
    const std::optional<std::string> &pinGrantBase64,
    const std::optional<std::string> &pinProofBase64)
{
    core::HttpHeaders headers;
    headers.set("Authorization", QByteArray::fromStdString("Bearer " + deviceSecret));
    if (pinGrantBase64)
        headers.set("X-Pin-Grant", QByteArray::fromStdString(*pinGrantBase64));
    if (pinProofBase64)
        headers.set("X-Pin-Proof", QByteArray::fromStdString(*pinProofBase64));
    return headers;
}

api::CallOptions ServiceChatApi::callOptions() const
{
    api::CallOptions options;
    options.headers = m_headers;
    return options;
}

// A missing callback counts as not current, so a client built without one refuses every request
// before sending it.
void ServiceChatApi::requireCurrent() const
{
    if (!m_isCurrent || !m_isCurrent())
        throw ServiceChatFailure();
}

// The other requests follow this pattern. The local copies of the API pointer and the options live
// in the coroutine frame across the wait, but the check after it reads members again, so the
// caller must keep this object alive until the task ends.
QCoro::Task<ServiceSummary> ServiceChatApi::summary()
{
    requireCurrent();
    auto api = m_api;
    const auto options = callOptions();
    auto response = co_await api->getServiceChatSummary(options);
    // Runs before the answer is examined, so a stale session fails the same way whatever the
    // server sent.
    requireCurrent();
    co_return summaryOf(checked([&] { return api::checkServiceChatAnswer(response.record); }));
}

QCoro::Task<ServicePage> ServiceChatApi::changes(std::int64_t after, std::int64_t through)
{
    requireCurrent();
    auto api = m_api;
    const auto options = callOptions();
    auto response = co_await api->listServiceChatChanges(after, through, options);
    requireCurrent();
    co_return pageOf(checked([&] { return api::checkServiceChatPageAnswer(response.record); }));
}

// An empty bound is handed on as it is, leaving the choice of starting point to the operation.
QCoro::Task<ServicePage> ServiceChatApi::history(std::optional<std::int64_t> before)
{
    requireCurrent();
    auto api = m_api;
    const auto options = callOptions();
    auto response = co_await api->listServiceChatEvents(before, options);
    requireCurrent();
    co_return pageOf(checked([&] { return api::checkServiceChatPageAnswer(response.record); }));
}

QCoro::Task<ServiceSummary> ServiceChatApi::read(std::int64_t through)
{
    requireCurrent();
    auto api = m_api;
    const auto options = callOptions();
    api::ServiceChatReadRequest request;
    request.through = through;
    auto response = co_await api->readServiceChat(request, options);
    requireCurrent();
    co_return summaryOf(checked([&] { return api::checkServiceChatAnswer(response.record); }));
}

// The id comes from the caller and is sent unchanged, so whoever retries a clear decides whether
// it goes out under the same id.
QCoro::Task<ServiceSummary> ServiceChatApi::clear(std::string operationId)
{
    requireCurrent();
    auto api = m_api;
    const auto options = callOptions();
    api::ServiceChatClearRequest request;
    request.operationId = std::move(operationId);
    auto response = co_await api->clearServiceChat(request, options);
    requireCurrent();
    co_return summaryOf(checked([&] { return api::checkServiceChatAnswer(response.record); }));
}

QCoro::Task<std::optional<SecurityNotice>> ServiceChatApi::notice()
{
    requireCurrent();
    auto api = m_api;
    const auto options = callOptions();
    auto response = co_await api->getServiceChatNotification(options);
    requireCurrent();
    const auto notice = checked([&] { return api::checkServiceNoticeAnswer(response.record); });
    // No notice is a valid answer and gives an empty result; a refused answer has already thrown
    // above.
    if (!notice)
        co_return std::nullopt;
    co_return SecurityNotice {notice->through, notice->type};
}

QCoro::Task<void> ServiceChatApi::acknowledge(std::int64_t through)
{
    requireCurrent();
    auto api = m_api;
    const auto options = callOptions();
    api::ServiceChatAckRequest request;
    request.through = through;
    auto response = co_await api->acknowledgeServiceChatNotification(request, options);
    requireCurrent();
    // Nothing in the answer is handed on, so the lambda returns a dummy 0; what counts is that a
    // refusal becomes ServiceChatFailure.
    checked([&] {
        api::checkServiceAckAnswer(response.record);
        return 0;
    });
}

} // namespace service_chat
