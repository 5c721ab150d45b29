#pragma once

#include <cstdint>
#include <memory>
#include <qcoro/qcorotask.h>
#include <span>
#include <string>

namespace emergency {

class EmergencyOwnMaterial;
class EmergencySharedKeys;

// The key factory: generates a device's emergency material and rebuilds it from its secrets.
// Rebuilding is deterministic (Ed25519 signatures are), so the same secrets always give the same
// declaration and certificate texts.
class EmergencyOwnKeys
{
public:
    // Initialises libsodium once per process.
    static QCoro::Task<std::shared_ptr<EmergencyOwnKeys>> create();
    static std::shared_ptr<EmergencyOwnKeys> instance();

    // Fresh secrets, recipient key version 1, serial 1.
    std::shared_ptr<EmergencyOwnMaterial> generate(
        const std::string &accountId, const std::string &deviceId) const;
    // The shared account secrets with a fresh device seed, serial 1.
    std::shared_ptr<EmergencyOwnMaterial> generateForShared(
        const EmergencySharedKeys &shared, const std::string &deviceId) const;
    // Throws EmergencyFormatError "Повреждены собственные аварийные ключи." for any invalid
    // secret, a non-canonical or inconsistent key pair or a non-positive version or serial.
    std::shared_ptr<EmergencyOwnMaterial> restore(const std::string &accountId,
        const std::string &deviceId, std::span<const std::uint8_t> settingsKey,
        std::span<const std::uint8_t> recipientKeyPair, std::span<const std::uint8_t> rootSeed,
        std::span<const std::uint8_t> deviceSeed, std::int64_t recipientKeyVersion = 1,
        std::int64_t serial = 1) const;

    struct Token
    {
    };
    explicit EmergencyOwnKeys(Token) { }
};

} // namespace emergency
