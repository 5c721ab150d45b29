#pragma once

#include "features/emergency/data/emergency_account_store_gateway.h"

#include <memory>
#include <string>

namespace core {
class HttpClient;
}
namespace pin {
class PinSession;
}

namespace emergency {

// The shared account store endpoint for one history-key generation: a copy of any other
// generation is refused with keyChanged. Credentials and the two answer checks as in
// EmergencyKeysApi; every failure an EmergencyAccountStoreFailure.
class EmergencyAccountStoreApi final : public EmergencyAccountStoreGateway
{
public:
    // Every copy's bounds: a sealed blob of 40 to 20,971,520 bytes as canonical Base64.
    static constexpr std::int64_t kMaxGeneration = 2'147'483'647;
    static constexpr std::size_t kMaxBlobBytes = 20'971'520;
    static constexpr std::size_t kMinBlobBytes = 40;
    static constexpr std::size_t kMaxCiphertextChars = 27'962'028;

    EmergencyAccountStoreApi(std::shared_ptr<core::HttpClient> client, std::string deviceSecret,
        std::shared_ptr<pin::PinSession> session, std::int64_t generation);
    ~EmergencyAccountStoreApi() override;

    QCoro::Task<std::optional<EmergencyAccountStoreCopy>> get() override;
    QCoro::Task<EmergencyAccountStoreCopy> put(
        EmergencyAccountStoreCopy copy, std::int64_t expectedVersion) override;

    // The bounds every copy received or sent must keep.
    static bool validCopy(const EmergencyAccountStoreCopy &copy);

    struct Parts;

private:
    std::shared_ptr<const Parts> m_parts;
};

} // namespace emergency
