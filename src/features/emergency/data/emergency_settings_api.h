#pragma once

#include "features/emergency/data/emergency_settings_gateway.h"

#include <memory>
#include <string>

namespace core {
class HttpClient;
}
namespace pin {
class PinSession;
}

namespace emergency {

// The account's alert settings on the server. Credentials and the raw-answer check as in
// EmergencyKeysApi; every received envelope is rebuilt through the record constructors, so it
// passed the same format rules as one sealed here. Every failure is an EmergencySettingsFailure.
// Building it does no I/O; calls may outlive the object.
class EmergencySettingsApi final : public EmergencySettingsGateway
{
public:
    EmergencySettingsApi(std::shared_ptr<core::HttpClient> client, std::string deviceSecret,
        std::shared_ptr<pin::PinSession> session);
    ~EmergencySettingsApi() override;

    QCoro::Task<std::optional<EmergencySettingsEnvelope>> get() override;
    QCoro::Task<EmergencySettingsEnvelope> update(
        EmergencySettingsEnvelope envelope, std::int64_t expectedRevision) override;

    struct Parts;

private:
    std::shared_ptr<const Parts> m_parts;
};

} // namespace emergency
