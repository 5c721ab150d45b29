#pragma once

#include "core/crypto/secret_bytes.h"

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <string>

namespace emergency {

class EmergencyOwnMaterial;

// The account-level keys every device of the account holds in common. Every way of making one
// runs the shared-key check and disposes what it built when the check fails.
class EmergencySharedKeys
{
public:
    static std::shared_ptr<EmergencySharedKeys> fromOwn(const EmergencyOwnMaterial &material);
    // Copies the arrays; the caller keeps its own.
    static std::shared_ptr<EmergencySharedKeys> fromBytes(const std::string &accountId,
        std::span<const std::uint8_t> settingsKey, std::span<const std::uint8_t> recipientKeyPair,
        std::int64_t activeVersion, std::span<const std::uint8_t> rootSeed);
    // The six-element list a device-link payload carries.
    static std::shared_ptr<EmergencySharedKeys> decodeQr(
        const nlohmann::json &value, const std::string &expectedAccountId);

    EmergencySharedKeys(std::string accountId, core::SecretBytes settingsKey,
        core::SecretBytes rootSeed, core::SecretBytes recipientKeyPair, std::int64_t activeVersion);
    EmergencySharedKeys(const EmergencySharedKeys &) = delete;
    EmergencySharedKeys &operator=(const EmergencySharedKeys &) = delete;

    // [1, accountId, settingsKey, rootSeed, recipientKeyPair, activeVersion], after the check.
    nlohmann::json encodeQr() const;

    const std::string &accountId() const { return m_accountId; }
    const core::SecretBytes &settingsKey() const { return m_settingsKey; }
    const core::SecretBytes &rootSeed() const { return m_rootSeed; }
    const core::SecretBytes &recipientKeyPair() const { return m_recipientKeyPair; }
    std::int64_t activeVersion() const { return m_activeVersion; }
    bool disposed() const { return m_disposed; }
    void dispose();

    // Throws EmergencyFormatError "Повреждён общий аварийный материал QR." unless the keys are
    // live, of a valid account, with distinct acceptable secrets and a well-formed pair.
    void check() const;

private:
    std::string m_accountId;
    core::SecretBytes m_settingsKey;
    core::SecretBytes m_rootSeed;
    core::SecretBytes m_recipientKeyPair;
    std::int64_t m_activeVersion;
    bool m_disposed = false;
};

} // namespace emergency
