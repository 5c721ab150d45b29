#pragma once

#include "core/crypto/secret_bytes.h"
#include "features/emergency/domain/emergency_statements.h"

#include <cstdint>
#include <string>

namespace emergency {

// One device's complete emergency material. Only EmergencyOwnKeys::restore makes one, so a live
// material has passed every check; its owner disposes it as soon as an operation ends.
class EmergencyOwnMaterial
{
public:
    static constexpr std::size_t kRecipientKeyPairSize = 69;

    EmergencyOwnMaterial(std::string accountId, std::string deviceId, core::SecretBytes settingsKey,
        core::SecretBytes rootSeed, core::SecretBytes deviceSeed,
        core::SecretBytes recipientKeyPair, std::int64_t recipientKeyVersion, std::int64_t serial,
        EmergencyIdentityDeclaration declaration, EmergencyDeviceKeyCertificate certificate);
    EmergencyOwnMaterial(const EmergencyOwnMaterial &) = delete;
    EmergencyOwnMaterial &operator=(const EmergencyOwnMaterial &) = delete;

    const std::string &accountId() const { return m_accountId; }
    const std::string &deviceId() const { return m_deviceId; }
    const core::SecretBytes &settingsKey() const { return m_settingsKey; }
    const core::SecretBytes &rootSeed() const { return m_rootSeed; }
    const core::SecretBytes &deviceSeed() const { return m_deviceSeed; }
    const core::SecretBytes &recipientKeyPair() const { return m_recipientKeyPair; }
    std::int64_t recipientKeyVersion() const { return m_recipientKeyVersion; }
    std::int64_t serial() const { return m_serial; }
    const EmergencyIdentityDeclaration &declaration() const { return m_declaration; }
    const EmergencyDeviceKeyCertificate &certificate() const { return m_certificate; }
    bool disposed() const { return m_disposed; }

    // Zeroes the four secrets; may run more than once. The public statements stay.
    void dispose();

private:
    std::string m_accountId;
    std::string m_deviceId;
    core::SecretBytes m_settingsKey;
    core::SecretBytes m_rootSeed;
    core::SecretBytes m_deviceSeed;
    core::SecretBytes m_recipientKeyPair;
    std::int64_t m_recipientKeyVersion;
    std::int64_t m_serial;
    EmergencyIdentityDeclaration m_declaration;
    EmergencyDeviceKeyCertificate m_certificate;
    bool m_disposed = false;
};

} // namespace emergency
