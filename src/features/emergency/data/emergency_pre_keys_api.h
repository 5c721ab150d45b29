#pragma once

#include "features/emergency/data/emergency_pre_keys_gateway.h"

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

namespace core {
class HttpClient;
}
namespace pin {
class PinSession;
}

namespace emergency {

inline constexpr const char *kUnconfirmedPreKeys = "Не подтверждён аварийный пакет ключей.";

// The hand-built pre-key requests: publish and readiness (PIN-gated, for the receiver pool and
// the settings editor) and an attempt's preparation (bearer only, for the material builder).
// Answers are read as plain JSON with their own checks. Failures: PinProtocolFailure
// "sessionExpired", "offline" or "attemptUnavailable", or the format error
// "Не подтверждён аварийный пакет ключей.". Building it does no I/O; calls may outlive it.
class EmergencyPreKeysApi final : public EmergencyPreKeysGateway, public EmergencyAttemptGateway
{
public:
    static constexpr std::size_t kMaxPublish = 128;
    // One reserved key of a preparation: six bundle texts of at most 4096 characters and the
    // item's other members.
    static constexpr std::int64_t kMaxReservedKeyBytes = 6 * 4096 + 1024;
    // A preparation carries the whole sealed settings (bounded as their own answer is) and a
    // reserved key for each of up to 500 recipients: far above the client's default limit.
    static constexpr std::int64_t kMaxPrepareAnswerBytes = 50 * 1024 * 1024;

    EmergencyPreKeysApi(std::shared_ptr<core::HttpClient> client, std::string deviceSecret,
        std::string accountId, std::shared_ptr<pin::PinSession> session = nullptr);
    ~EmergencyPreKeysApi() override;

    QCoro::Task<> publish(std::int64_t keyVersion, std::int64_t storeVersion,
        std::vector<EmergencyPublicPreKey> keys) override;
    QCoro::Task<EmergencyPreKeyReadiness> readiness(std::string accountId) override;
    // The raw answer of POST .../attempts/{attemptId}/prepare once its envelope passed: an object
    // with "ok" true and no error flags.
    QCoro::Task<nlohmann::json> prepareAnswer(std::string attemptId) override;

    // One public bundle map: registration id 1 to 16380, six canonical Base64 texts of at most
    // 4096 characters with their lengths. Throws the format error above.
    static void validateBundle(const nlohmann::json &bundle);

    struct Parts;

private:
    std::shared_ptr<const Parts> m_parts;
};

} // namespace emergency
