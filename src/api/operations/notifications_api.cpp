/*
 * Sends a push registration as a PUT with a body, under the device secret. With a single route
 * there is no call() helper, so the method builds its Call in place.
 */
#include "api/operations/notifications_api.h"

namespace api {

NotificationsApi::NotificationsApi(
    std::shared_ptr<core::HttpClient> client, const SerializerRegistry &serializers)
    : m_client(std::move(client))
    , m_serializers(serializers)
{ }

QCoro::Task<Response<PushRegistrationResponse>> NotificationsApi::registerPushDevice(
    const PushRegistration &pushRegistration, CallOptions options) const
{
    return Call(
        m_client, m_serializers, "PUT", "/api/v1/notifications/push", Security::DeviceSecret)
        .body(pushRegistration)
        .send<PushRegistrationResponse>(std::move(options));
}

} // namespace api
