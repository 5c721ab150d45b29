/*
 * Builds and sends the service-chat requests: the summary, two ways to page through the feed, the
 * read and clear marks, and the notification with its acknowledgement. Each method starts from
 * call() and returns the task from send(). Nothing is stored between requests, so feed positions
 * and marks come from the caller every time.
 */
#include "api/operations/service_chat_api.h"

namespace api {

ServiceChatApi::ServiceChatApi(
    std::shared_ptr<core::HttpClient> client, const SerializerRegistry &serializers)
    : m_client(std::move(client))
    , m_serializers(serializers)
{ }

// Every service-chat operation declares the device secret.
Call ServiceChatApi::call(const char *method, std::string_view path) const
{
    return Call(m_client, m_serializers, method, path, Security::DeviceSecret);
}

QCoro::Task<Response<ServiceChatResponse>> ServiceChatApi::getServiceChatSummary(
    CallOptions options) const
{
    return call("GET", "/api/v1/service-chat/summary")
        .send<ServiceChatResponse>(std::move(options));
}

QCoro::Task<Response<ServiceChatPageResponse>> ServiceChatApi::listServiceChatChanges(
    std::int64_t after, std::int64_t through, CallOptions options) const
{
    // Both bounds have the same type, so swapped arguments would still compile. With `after` 10
    // and `through` 20 the query is after=10&through=20.
    return call("GET", "/api/v1/service-chat/changes")
        .query("after", after)
        .query("through", through)
        .send<ServiceChatPageResponse>(std::move(options));
}

QCoro::Task<Response<ServiceChatPageResponse>> ServiceChatApi::listServiceChatEvents(
    std::optional<std::int64_t> before, CallOptions options) const
{
    // `before` is handed over as an optional: empty asks for the newest notices without the
    // parameter, while a value of 0 is still a value and not the same request.
    return call("GET", "/api/v1/service-chat/events")
        .query("before", before)
        .send<ServiceChatPageResponse>(std::move(options));
}

QCoro::Task<Response<ServiceChatResponse>> ServiceChatApi::readServiceChat(
    const ServiceChatReadRequest &serviceChatReadRequest, CallOptions options) const
{
    return call("POST", "/api/v1/service-chat/read")
        .body(serviceChatReadRequest)
        .send<ServiceChatResponse>(std::move(options));
}

QCoro::Task<Response<ServiceChatResponse>> ServiceChatApi::clearServiceChat(
    const ServiceChatClearRequest &serviceChatClearRequest, CallOptions options) const
{
    // Clearing is a POST with its own request body, not a DELETE, and it answers with the same
    // type as the summary and read operations.
    return call("POST", "/api/v1/service-chat/clear")
        .body(serviceChatClearRequest)
        .send<ServiceChatResponse>(std::move(options));
}

QCoro::Task<Response<ServiceNoticeResponse>> ServiceChatApi::getServiceChatNotification(
    CallOptions options) const
{
    return call("GET", "/api/v1/service-chat/notification")
        .send<ServiceNoticeResponse>(std::move(options));
}

QCoro::Task<Response<ServiceNoticeResponse>> ServiceChatApi::acknowledgeServiceChatNotification(
    const ServiceChatAckRequest &serviceChatAckRequest, CallOptions options) const
{
    // Acknowledging uses a route of its own, notification-ack, but returns the same type as
    // fetching the notification.
    return call("POST", "/api/v1/service-chat/notification-ack")
        .body(serviceChatAckRequest)
        .send<ServiceNoticeResponse>(std::move(options));
}

} // namespace api
