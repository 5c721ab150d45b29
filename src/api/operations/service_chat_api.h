// The service chat: the read-only feed of security notices about the account's devices, its
// read and clear marks, and the one pending security notification. Callers put "Authorization"
// (and the PIN credential, where they hold one) into the options' headers; the operations judge
// neither `ok` nor the flags (see model/service_chat_checks.h).
#pragma once

#include "api/model/service_chat_page.h"
#include "api/model/service_chat_summary.h"
#include "api/operations/call.h"

#include <cstdint>
#include <memory>
#include <optional>

namespace api {

class ServiceChatApi
{
public:
    ServiceChatApi(std::shared_ptr<core::HttpClient> client, const SerializerRegistry &serializers);

    // GET /api/v1/service-chat/summary
    QCoro::Task<Response<ServiceChatResponse>> getServiceChatSummary(
        CallOptions options = {}) const;
    // GET /api/v1/service-chat/changes?after=&through=: both always sent.
    QCoro::Task<Response<ServiceChatPageResponse>> listServiceChatChanges(
        std::int64_t after, std::int64_t through, CallOptions options = {}) const;
    // GET /api/v1/service-chat/events[?before=]: the newest notices, or those before `before`.
    QCoro::Task<Response<ServiceChatPageResponse>> listServiceChatEvents(
        std::optional<std::int64_t> before = {}, CallOptions options = {}) const;
    // POST /api/v1/service-chat/read
    QCoro::Task<Response<ServiceChatResponse>> readServiceChat(
        const ServiceChatReadRequest &serviceChatReadRequest, CallOptions options = {}) const;
    // POST /api/v1/service-chat/clear
    QCoro::Task<Response<ServiceChatResponse>> clearServiceChat(
        const ServiceChatClearRequest &serviceChatClearRequest, CallOptions options = {}) const;
    // GET /api/v1/service-chat/notification
    QCoro::Task<Response<ServiceNoticeResponse>> getServiceChatNotification(
        CallOptions options = {}) const;
    // POST /api/v1/service-chat/notification-ack
    QCoro::Task<Response<ServiceNoticeResponse>> acknowledgeServiceChatNotification(
        const ServiceChatAckRequest &serviceChatAckRequest, CallOptions options = {}) const;

private:
    Call call(const char *method, std::string_view path) const;

    std::shared_ptr<core::HttpClient> m_client;
    const SerializerRegistry &m_serializers;
};

} // namespace api
