/*
 * Sends one GET to the health route under Security::None, so unlike the history or PIN operations
 * it declares no device secret.
 */
#include "api/operations/health_api.h"

namespace api {

HealthApi::HealthApi(
    std::shared_ptr<core::HttpClient> client, const SerializerRegistry &serializers)
    : m_client(std::move(client))
    , m_serializers(serializers)
{ }

QCoro::Task<Response<HealthResponse>> HealthApi::getHealth(CallOptions options) const
{
    return Call(m_client, m_serializers, "GET", "/api/v1/health", Security::None)
        .send<HealthResponse>(std::move(options));
}

} // namespace api
