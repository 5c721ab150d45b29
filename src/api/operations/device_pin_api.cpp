/*
 * Sends the requests for PIN status, attempts, sessions and configuration. Nothing is remembered
 * from one call to the next: each step returns its typed answer to the caller, who puts what the
 * next step needs into that step's request. The order of the steps, such as prepare, begin and
 * finish for an attempt, is therefore the caller's to keep; no method here checks it or starts
 * another step.
 */
#include "api/operations/device_pin_api.h"

namespace api {

// The registry is held by reference and has to outlive this object; the client is kept alive by
// the shared pointer.
DevicePinApi::DevicePinApi(
    std::shared_ptr<core::HttpClient> client, const SerializerRegistry &serializers)
    : m_client(std::move(client))
    , m_serializers(serializers)
{ }

// The routes passed in are string literals without placeholders, which is why `path` can be a
// plain C string and no method here calls path() on the Call.
Call DevicePinApi::call(const char *method, const char *path) const
{
    return Call(m_client, m_serializers, method, path, Security::DeviceSecret);
}

QCoro::Task<Response<DevicePinStatusResponse>> DevicePinApi::getDevicePinStatus(
    CallOptions options) const
{
    return call("GET", "/api/v2/pin").send<DevicePinStatusResponse>(std::move(options));
}

// None of the attempt and session routes carries an id, so whatever tells the server which attempt
// or session is meant has to travel in the body or the headers.
QCoro::Task<Response<PreparePinAttemptResponse>> DevicePinApi::preparePinAttempt(
    const PreparePinAttemptRequest &preparePinAttemptRequest, CallOptions options) const
{
    return call("POST", "/api/v2/pin/attempts")
        .body(preparePinAttemptRequest)
        .send<PreparePinAttemptResponse>(std::move(options));
}

QCoro::Task<Response<BeginPinAttemptResponse>> DevicePinApi::beginPinAttempt(
    const BeginPinAttemptRequest &beginPinAttemptRequest, CallOptions options) const
{
    return call("POST", "/api/v2/pin/attempts/begin")
        .body(beginPinAttemptRequest)
        .send<BeginPinAttemptResponse>(std::move(options));
}

// Finishing an attempt and renewing a session return the same PinAccessResponse, so a caller can
// handle the access gained either way in one place.
QCoro::Task<Response<PinAccessResponse>> DevicePinApi::finishPinAttempt(
    const FinishPinAttemptRequest &finishPinAttemptRequest, CallOptions options) const
{
    return call("POST", "/api/v2/pin/attempts/finish")
        .body(finishPinAttemptRequest)
        .send<PinAccessResponse>(std::move(options));
}

QCoro::Task<Response<PinAccessResponse>> DevicePinApi::renewPinSession(
    const RenewPinSessionRequest &renewPinSessionRequest, CallOptions options) const
{
    return call("POST", "/api/v2/pin/sessions/renew")
        .body(renewPinSessionRequest)
        .send<PinAccessResponse>(std::move(options));
}

QCoro::Task<Response<ClosePinSessionResponse>> DevicePinApi::closePinSession(
    const ClosePinSessionRequest &closePinSessionRequest, CallOptions options) const
{
    return call("POST", "/api/v2/pin/sessions/close")
        .body(closePinSessionRequest)
        .send<ClosePinSessionResponse>(std::move(options));
}

// Preparing, registering, staging and activating are four separate POSTs with their own request
// types. A caller that stops halfway has sent just the steps up to there; nothing here continues
// or undoes them.
QCoro::Task<Response<PinConfigurationResponse>> DevicePinApi::prepareDevicePinConfiguration(
    const PreparePinConfigurationRequest &preparePinConfigurationRequest, CallOptions options) const
{
    return call("POST", "/api/v2/pin/configuration")
        .body(preparePinConfigurationRequest)
        .send<PinConfigurationResponse>(std::move(options));
}

QCoro::Task<Response<RegisterDevicePinResponse>> DevicePinApi::registerDevicePin(
    const RegisterDevicePinRequest &registerDevicePinRequest, CallOptions options) const
{
    return call("POST", "/api/v2/pin/configuration/register")
        .body(registerDevicePinRequest)
        .send<RegisterDevicePinResponse>(std::move(options));
}

QCoro::Task<Response<StageDevicePinResponse>> DevicePinApi::stageDevicePin(
    const StageDevicePinRequest &stageDevicePinRequest, CallOptions options) const
{
    return call("POST", "/api/v2/pin/configuration/stage")
        .body(stageDevicePinRequest)
        .send<StageDevicePinResponse>(std::move(options));
}

QCoro::Task<Response<DevicePinConfigurationResponse>> DevicePinApi::activateDevicePin(
    const ActivateDevicePinRequest &activateDevicePinRequest, CallOptions options) const
{
    return call("POST", "/api/v2/pin/configuration/activate")
        .body(activateDevicePinRequest)
        .send<DevicePinConfigurationResponse>(std::move(options));
}

QCoro::Task<Response<DevicePinConfigurationResponse>> DevicePinApi::removeDevicePin(
    const RemoveDevicePinRequest &removeDevicePinRequest, CallOptions options) const
{
    // Shares its route with getDevicePinStatus, so the HTTP method alone separates reading the
    // status from removing the PIN. The answer type is the one activateDevicePin returns.
    return call("DELETE", "/api/v2/pin")
        .body(removeDevicePinRequest)
        .send<DevicePinConfigurationResponse>(std::move(options));
}

// The revision is a plain integer, not an optional, so the caller has to name one: 3 gives
// ?revision=3.
QCoro::Task<Response<UnprotectedPinRecoveryResponse>> DevicePinApi::recoverUnprotectedDevicePin(
    std::int64_t revision, CallOptions options) const
{
    return call("GET", "/api/v2/pin/configuration/unprotected-recovery")
        .query("revision", revision)
        .send<UnprotectedPinRecoveryResponse>(std::move(options));
}

} // namespace api
