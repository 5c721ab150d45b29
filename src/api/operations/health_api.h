// The server's health route: the smallest operation class, and the model for the others.
#pragma once

#include "api/model/health_response.h"
#include "api/operations/call.h"

#include <memory>

namespace api {

class HealthApi
{
public:
    HealthApi(std::shared_ptr<core::HttpClient> client, const SerializerRegistry &serializers);

    // GET /api/v1/health, no security.
    QCoro::Task<Response<HealthResponse>> getHealth(CallOptions options = {}) const;

private:
    std::shared_ptr<core::HttpClient> m_client;
    const SerializerRegistry &m_serializers;
};

} // namespace api
