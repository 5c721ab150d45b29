#pragma once

// The app's service chat client: the generated operations with fixed headers, a currency check
// before every request and after every answer, and every refusal or out-of-range value turned
// into the one ServiceChatFailure. Failures of the HTTP layer pass through unchanged.

#include "core/network/http_types.h"
#include "features/service_chat/data/service_chat_gateway.h"

#include <functional>
#include <memory>

namespace api {
class ServiceChatApi;
struct CallOptions;
} // namespace api
namespace core {
class HttpClient;
}

namespace service_chat {

class ServiceChatApi final : public ServiceChatGateway
{
public:
    ServiceChatApi(std::shared_ptr<core::HttpClient> client, core::HttpHeaders headers,
        std::function<bool()> isCurrent);
    ~ServiceChatApi() override;

    // "Authorization" for the device, plus each PIN credential the session holds (both when it
    // holds both).
    static core::HttpHeaders headersFor(const std::string &deviceSecret,
        const std::optional<std::string> &pinGrantBase64 = std::nullopt,
        const std::optional<std::string> &pinProofBase64 = std::nullopt);

    QCoro::Task<ServiceSummary> summary() override;
    QCoro::Task<ServicePage> changes(std::int64_t after, std::int64_t through) override;
    QCoro::Task<ServicePage> history(std::optional<std::int64_t> before) override;
    QCoro::Task<ServiceSummary> read(std::int64_t through) override;
    QCoro::Task<ServiceSummary> clear(std::string operationId) override;
    QCoro::Task<std::optional<SecurityNotice>> notice() override;
    QCoro::Task<void> acknowledge(std::int64_t through) override;

private:
    void requireCurrent() const;
    api::CallOptions callOptions() const;

    std::shared_ptr<api::ServiceChatApi> m_api;
    core::HttpHeaders m_headers;
    std::function<bool()> m_isCurrent;
};

} // namespace service_chat
