#pragma once

#include "features/emergency/data/emergency_inbox_gateway.h"

#include <memory>
#include <string>

namespace core {
class HttpClient;
}
namespace pin {
class PinSession;
}

namespace emergency {

// The account's emergency inbox on the server: pages after a cursor, validated item by item and
// as a sequence, and the saved and deleted marks. The device secret and the PIN session's grant
// are the credentials; every failure is EmergencyInboxFailure. Calls may outlive the object.
class EmergencyInboxApi final : public EmergencyInboxGateway
{
public:
    static constexpr std::size_t kMaxCiphertext = 87384;

    EmergencyInboxApi(std::shared_ptr<core::HttpClient> client, std::string deviceSecret,
        std::shared_ptr<pin::PinSession> session);
    ~EmergencyInboxApi() override;

    QCoro::Task<EmergencyInboxPage> list(std::int64_t after) override;
    QCoro::Task<> saved(std::string alertId) override;
    QCoro::Task<> remove(std::string alertId) override;

    struct Parts;

private:
    std::shared_ptr<const Parts> m_parts;
};

} // namespace emergency
