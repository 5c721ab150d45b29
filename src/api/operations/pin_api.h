// The legacy account PIN under /api/v1/pin. Callers put "Authorization" into the options'
// headers, and for changePin and removePin also "X-Pin-Proof" of the current PIN; the
// operations add no credential of their own.
#pragma once

#include "api/model/pin.h"
#include "api/operations/call.h"

#include <memory>

namespace api {

class PinApi
{
public:
    PinApi(std::shared_ptr<core::HttpClient> client, const SerializerRegistry &serializers);

    // GET /api/v1/pin
    QCoro::Task<Response<PinStatusResponse>> getPinStatus(CallOptions options = {}) const;
    // POST /api/v1/pin
    QCoro::Task<Response<ConfigurePinResponse>> configurePin(
        const ConfigurePinRequest &configurePinRequest, CallOptions options = {}) const;
    // PUT /api/v1/pin
    QCoro::Task<Response<ChangePinResponse>> changePin(
        const ChangePinRequest &changePinRequest, CallOptions options = {}) const;
    // DELETE /api/v1/pin: no body.
    QCoro::Task<Response<RemovePinResponse>> removePin(CallOptions options = {}) const;

private:
    Call call(const char *method) const;

    std::shared_ptr<core::HttpClient> m_client;
    const SerializerRegistry &m_serializers;
};

} // namespace api
