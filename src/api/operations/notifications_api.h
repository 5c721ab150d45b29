// Push registration. Its one caller is switched off on this platform.
#pragma once

#include "api/model/push_registration.h"
#include "api/operations/call.h"

#include <memory>

namespace api {

class NotificationsApi
{
public:
    NotificationsApi(
        std::shared_ptr<core::HttpClient> client, const SerializerRegistry &serializers);

    // PUT /api/v1/notifications/push
    QCoro::Task<Response<PushRegistrationResponse>> registerPushDevice(
        const PushRegistration &pushRegistration, CallOptions options = {}) const;

private:
    std::shared_ptr<core::HttpClient> m_client;
    const SerializerRegistry &m_serializers;
};

} // namespace api
