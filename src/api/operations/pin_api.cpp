/*
 * Reads, sets, changes and removes the account PIN through a single route. The verb alone selects
 * the operation, which is why call() takes no path, and each operation has its own answer type.
 */
#include "api/operations/pin_api.h"

namespace api {

PinApi::PinApi(std::shared_ptr<core::HttpClient> client, const SerializerRegistry &serializers)
    : m_client(std::move(client))
    , m_serializers(serializers)
{ }

Call PinApi::call(const char *method) const
{
    return Call(m_client, m_serializers, method, "/api/v1/pin", Security::DeviceSecret);
}

QCoro::Task<Response<PinStatusResponse>> PinApi::getPinStatus(CallOptions options) const
{
    return call("GET").send<PinStatusResponse>(std::move(options));
}

QCoro::Task<Response<ConfigurePinResponse>> PinApi::configurePin(
    const ConfigurePinRequest &configurePinRequest, CallOptions options) const
{
    // POST sets a PIN and PUT in changePin replaces one; as the path is the same, swapping the
    // verbs would send the body to the other operation.
    return call("POST").body(configurePinRequest).send<ConfigurePinResponse>(std::move(options));
}

QCoro::Task<Response<ChangePinResponse>> PinApi::changePin(
    const ChangePinRequest &changePinRequest, CallOptions options) const
{
    return call("PUT").body(changePinRequest).send<ChangePinResponse>(std::move(options));
}

QCoro::Task<Response<RemovePinResponse>> PinApi::removePin(CallOptions options) const
{
    return call("DELETE").send<RemovePinResponse>(std::move(options));
}

} // namespace api
