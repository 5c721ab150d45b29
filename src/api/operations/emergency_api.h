// The emergency operations under /api/v2/emergency: device keys and identities, alert settings,
// the shared account store and the inbox. Callers put "Authorization" into the options' headers
// and, while the PIN session holds one, "X-Pin-Grant"; the options' extra entries travel with the
// request so that a client's interceptor can recognise the answer to its own call.
#pragma once

#include "api/model/emergency_inbox.h"
#include "api/model/emergency_keys.h"
#include "api/model/emergency_settings.h"
#include "api/operations/call.h"

#include <cstdint>
#include <memory>
#include <string_view>

namespace api {

class EmergencyApi
{
public:
    // The sealed store: up to 27,962,028 characters of Base64 with its members.
    static constexpr qint64 kMaxStoreAnswerBytes = 30 * 1024 * 1024;
    // The settings envelope: up to 33,554,432 characters of ciphertext, a manifest of up to
    // 174,764 and up to 500 recipients.
    static constexpr qint64 kMaxSettingsAnswerBytes = 36 * 1024 * 1024;
    // An inbox page: alerts each with a manifest of up to 174,764 characters and a packet of up
    // to 87,384.
    static constexpr qint64 kMaxInboxAnswerBytes = 16 * 1024 * 1024;
    // Answers that large need longer than the client's default on a slow line.
    static constexpr std::chrono::minutes kLargeAnswerTimeout {5};

    EmergencyApi(std::shared_ptr<core::HttpClient> client, const SerializerRegistry &serializers);

    // PUT /api/v2/emergency/device-key: answered without the certificate.
    QCoro::Task<Response<EmergencyKeysResponse>> publishEmergencyDeviceKey(
        const PublishEmergencyDeviceKeyRequest &publishEmergencyDeviceKeyRequest,
        CallOptions options = {}) const;
    // GET /api/v2/emergency/device-keys/{deviceId}/certificates/{serial}
    QCoro::Task<Response<EmergencyDeviceKeyResponse>> getOwnEmergencyDeviceCertificate(
        std::string_view deviceId, std::int64_t serial, CallOptions options = {}) const;
    // PUT /api/v2/emergency/identity
    QCoro::Task<Response<EmergencyIdentityResponse>> publishEmergencyIdentity(
        const PublishEmergencyIdentityRequest &publishEmergencyIdentityRequest,
        CallOptions options = {}) const;
    // GET /api/v2/emergency/identity/{accountId}
    QCoro::Task<Response<EmergencyIdentityResponse>> getEmergencyIdentity(
        std::string_view accountId, CallOptions options = {}) const;

    // GET /api/v2/emergency/settings
    QCoro::Task<Response<EmergencySettingsResponse>> getEmergencySettings(
        CallOptions options = {}) const;
    // PUT /api/v2/emergency/settings
    QCoro::Task<Response<EmergencySettingsResponse>> updateEmergencySettings(
        const UpdateEmergencySettingsRequest &updateEmergencySettingsRequest,
        CallOptions options = {}) const;
    // GET /api/v2/emergency/store
    QCoro::Task<Response<EmergencyAccountStoreResponse>> getEmergencyAccountStore(
        CallOptions options = {}) const;
    // PUT /api/v2/emergency/store
    QCoro::Task<Response<EmergencyAccountStoreResponse>> putEmergencyAccountStore(
        const PutEmergencyAccountStoreRequest &putEmergencyAccountStoreRequest,
        CallOptions options = {}) const;

    // GET /api/v2/emergency/inbox?after=: `after` is sent in every request, 0 from the start.
    QCoro::Task<Response<EmergencyPageResponse>> listEmergencyChanges(
        std::int64_t after, CallOptions options = {}) const;
    // DELETE /api/v2/emergency/inbox/{alertId}
    QCoro::Task<Response<PanicAlertActionResponse>> deletePanicAlert(
        std::string_view alertId, CallOptions options = {}) const;
    // POST /api/v2/emergency/inbox/{alertId}/saved: no body.
    QCoro::Task<Response<PanicAlertActionResponse>> acknowledgePanicAlert(
        std::string_view alertId, CallOptions options = {}) const;

private:
    Call call(const char *method, std::string_view path) const;

    std::shared_ptr<core::HttpClient> m_client;
    const SerializerRegistry &m_serializers;
};

} // namespace api
