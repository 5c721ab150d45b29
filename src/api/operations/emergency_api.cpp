/*
 * Sends the emergency requests: device keys and certificates, the account's identity, settings and
 * store, and the inbox of alerts. The methods take their Call from call() and add route values, a
 * body and, for settings, store and inbox, limits on the answer. Limits are set on the Call before
 * send() starts the request. No revision, position or answer is cached here, so the caller holds
 * whatever must carry over to the next request.
 */
#include "api/operations/emergency_api.h"

namespace api {

// The client is co-owned through the shared pointer, but the registry is just referenced and must
// outlive this object.
EmergencyApi::EmergencyApi(
    std::shared_ptr<core::HttpClient> client, const SerializerRegistry &serializers)
    : m_client(std::move(client))
    , m_serializers(serializers)
{ }

Call EmergencyApi::call(const char *method, std::string_view path) const
{
    return Call(m_client, m_serializers, method, path, Security::DeviceSecret);
}

QCoro::Task<Response<EmergencyKeysResponse>> EmergencyApi::publishEmergencyDeviceKey(
    const PublishEmergencyDeviceKeyRequest &publishEmergencyDeviceKeyRequest,
    CallOptions options) const
{
    return call("PUT", "/api/v2/emergency/device-key")
        .body(publishEmergencyDeviceKeyRequest)
        .send<EmergencyKeysResponse>(std::move(options));
}

// Both placeholders must be filled, the serial from an integer: device "d1" with serial 3 gives
// /api/v2/emergency/device-keys/d1/certificates/3.
QCoro::Task<Response<EmergencyDeviceKeyResponse>> EmergencyApi::getOwnEmergencyDeviceCertificate(
    std::string_view deviceId, std::int64_t serial, CallOptions options) const
{
    return call("GET", "/api/v2/emergency/device-keys/{deviceId}/certificates/{serial}")
        .path("deviceId", deviceId)
        .path("serial", serial)
        .send<EmergencyDeviceKeyResponse>(std::move(options));
}

QCoro::Task<Response<EmergencyIdentityResponse>> EmergencyApi::publishEmergencyIdentity(
    const PublishEmergencyIdentityRequest &publishEmergencyIdentityRequest,
    CallOptions options) const
{
    return call("PUT", "/api/v2/emergency/identity")
        .body(publishEmergencyIdentityRequest)
        .send<EmergencyIdentityResponse>(std::move(options));
}

// Reading takes the account id in the path, while publishEmergencyIdentity has no such parameter;
// both return the same answer type.
QCoro::Task<Response<EmergencyIdentityResponse>> EmergencyApi::getEmergencyIdentity(
    std::string_view accountId, CallOptions options) const
{
    return call("GET", "/api/v2/emergency/identity/{accountId}")
        .path("accountId", accountId)
        .send<EmergencyIdentityResponse>(std::move(options));
}

QCoro::Task<Response<EmergencySettingsResponse>> EmergencyApi::getEmergencySettings(
    CallOptions options) const
{
    // Sets a size limit and a timeout for the answer. updateEmergencySettings returns the same
    // type and sets the same pair, so a change to one belongs in the other too.
    return call("GET", "/api/v2/emergency/settings")
        .answerLimits(kMaxSettingsAnswerBytes, kLargeAnswerTimeout)
        .send<EmergencySettingsResponse>(std::move(options));
}

QCoro::Task<Response<EmergencySettingsResponse>> EmergencyApi::updateEmergencySettings(
    const UpdateEmergencySettingsRequest &updateEmergencySettingsRequest, CallOptions options) const
{
    return call("PUT", "/api/v2/emergency/settings")
        .answerLimits(kMaxSettingsAnswerBytes, kLargeAnswerTimeout)
        .body(updateEmergencySettingsRequest)
        .send<EmergencySettingsResponse>(std::move(options));
}

QCoro::Task<Response<EmergencyAccountStoreResponse>> EmergencyApi::getEmergencyAccountStore(
    CallOptions options) const
{
    // The store has its own size limit but shares the timeout constant with the settings, so
    // changing that constant affects four operations.
    return call("GET", "/api/v2/emergency/store")
        .answerLimits(kMaxStoreAnswerBytes, kLargeAnswerTimeout)
        .send<EmergencyAccountStoreResponse>(std::move(options));
}

QCoro::Task<Response<EmergencyAccountStoreResponse>> EmergencyApi::putEmergencyAccountStore(
    const PutEmergencyAccountStoreRequest &putEmergencyAccountStoreRequest,
    CallOptions options) const
{
    // The limits apply to the answer, not to the body being sent. They are needed on the PUT as
    // well because it answers with the same type as the GET.
    return call("PUT", "/api/v2/emergency/store")
        .answerLimits(kMaxStoreAnswerBytes, kLargeAnswerTimeout)
        .body(putEmergencyAccountStoreRequest)
        .send<EmergencyAccountStoreResponse>(std::move(options));
}

QCoro::Task<Response<EmergencyPageResponse>> EmergencyApi::listEmergencyChanges(
    std::int64_t after, CallOptions options) const
{
    // Passes a size limit but no timeout, unlike the settings and store calls. The caller supplies
    // the position to continue from: `after` = 12 gives ?after=12.
    return call("GET", "/api/v2/emergency/inbox")
        .answerLimits(kMaxInboxAnswerBytes)
        .query("after", after)
        .send<EmergencyPageResponse>(std::move(options));
}

QCoro::Task<Response<PanicAlertActionResponse>> EmergencyApi::deletePanicAlert(
    std::string_view alertId, CallOptions options) const
{
    return call("DELETE", "/api/v2/emergency/inbox/{alertId}")
        .path("alertId", alertId)
        .send<PanicAlertActionResponse>(std::move(options));
}

QCoro::Task<Response<PanicAlertActionResponse>> EmergencyApi::acknowledgePanicAlert(
    std::string_view alertId, CallOptions options) const
{
    // Reports the alert as saved through a sub-route of the one deletePanicAlert uses. The two are
    // separate requests with the same answer type, and neither method sends the other's.
    return call("POST", "/api/v2/emergency/inbox/{alertId}/saved")
        .path("alertId", alertId)
        .send<PanicAlertActionResponse>(std::move(options));
}

} // namespace api
