// The device-PIN operations under /api/v2/pin: status, the three attempt steps, PIN sessions,
// and the configuration road. Callers put "Authorization" into the options' headers and, where
// a change needs authority, one of "X-Pin-Grant" and "X-Pin-Proof"; the operations add no
// credential of their own.
#pragma once

#include "api/model/device_pin.h"
#include "api/model/device_pin_configuration.h"
#include "api/operations/call.h"

#include <cstdint>
#include <memory>

namespace api {

class DevicePinApi
{
public:
    DevicePinApi(std::shared_ptr<core::HttpClient> client, const SerializerRegistry &serializers);

    // GET /api/v2/pin
    QCoro::Task<Response<DevicePinStatusResponse>> getDevicePinStatus(
        CallOptions options = {}) const;
    // POST /api/v2/pin/attempts
    QCoro::Task<Response<PreparePinAttemptResponse>> preparePinAttempt(
        const PreparePinAttemptRequest &preparePinAttemptRequest, CallOptions options = {}) const;
    // POST /api/v2/pin/attempts/begin
    QCoro::Task<Response<BeginPinAttemptResponse>> beginPinAttempt(
        const BeginPinAttemptRequest &beginPinAttemptRequest, CallOptions options = {}) const;
    // POST /api/v2/pin/attempts/finish
    QCoro::Task<Response<PinAccessResponse>> finishPinAttempt(
        const FinishPinAttemptRequest &finishPinAttemptRequest, CallOptions options = {}) const;
    // POST /api/v2/pin/sessions/renew
    QCoro::Task<Response<PinAccessResponse>> renewPinSession(
        const RenewPinSessionRequest &renewPinSessionRequest, CallOptions options = {}) const;
    // POST /api/v2/pin/sessions/close
    QCoro::Task<Response<ClosePinSessionResponse>> closePinSession(
        const ClosePinSessionRequest &closePinSessionRequest, CallOptions options = {}) const;

    // POST /api/v2/pin/configuration
    QCoro::Task<Response<PinConfigurationResponse>> prepareDevicePinConfiguration(
        const PreparePinConfigurationRequest &preparePinConfigurationRequest,
        CallOptions options = {}) const;
    // POST /api/v2/pin/configuration/register
    QCoro::Task<Response<RegisterDevicePinResponse>> registerDevicePin(
        const RegisterDevicePinRequest &registerDevicePinRequest, CallOptions options = {}) const;
    // POST /api/v2/pin/configuration/stage
    QCoro::Task<Response<StageDevicePinResponse>> stageDevicePin(
        const StageDevicePinRequest &stageDevicePinRequest, CallOptions options = {}) const;
    // POST /api/v2/pin/configuration/activate
    QCoro::Task<Response<DevicePinConfigurationResponse>> activateDevicePin(
        const ActivateDevicePinRequest &activateDevicePinRequest, CallOptions options = {}) const;
    // DELETE /api/v2/pin with a JSON body.
    QCoro::Task<Response<DevicePinConfigurationResponse>> removeDevicePin(
        const RemoveDevicePinRequest &removeDevicePinRequest, CallOptions options = {}) const;
    // GET /api/v2/pin/configuration/unprotected-recovery?revision=
    QCoro::Task<Response<UnprotectedPinRecoveryResponse>> recoverUnprotectedDevicePin(
        std::int64_t revision, CallOptions options = {}) const;

private:
    Call call(const char *method, const char *path) const;

    std::shared_ptr<core::HttpClient> m_client;
    const SerializerRegistry &m_serializers;
};

} // namespace api
