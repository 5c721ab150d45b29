#pragma once

// Sealing and opening of the alert settings: the instructions encrypted under the account's
// settings key with the context as associated data, and a manifest that binds context and blob,
// signed by the device that sealed them. Stateless; secrets are wiped on every path.

#include "core/crypto/secret_bytes.h"
#include "features/emergency/domain/emergency_settings_records.h"

#include <memory>
#include <qcoro/qcorotask.h>
#include <span>
#include <string>
#include <vector>

namespace emergency {

class EmergencySettingsCrypto
{
public:
    static QCoro::Task<std::shared_ptr<EmergencySettingsCrypto>> create();
    static std::shared_ptr<EmergencySettingsCrypto> instance();

    // `signingKey`: this device's 64-byte Ed25519 secret key (seed followed by public key).
    EmergencySettingsEnvelope seal(const EmergencySettingsContext &context,
        std::span<const std::uint8_t> settingsKey,
        const std::vector<EmergencyInstruction> &instructions,
        const core::SecretBytes &signingKey) const;

    // The instructions, one per recipient in the context's order. `minimumRevision` is the
    // highest revision the caller already accepted (an equal revision passes); `signerKey` the
    // 32-byte Ed25519 key of the signer's verified certificate. Every refusal is the format error
    // "Недействительные настройки тревоги.".
    std::vector<EmergencyInstruction> open(const std::string &expectedAccountId,
        std::span<const std::uint8_t> settingsKey, const EmergencySettingsEnvelope &envelope,
        std::int64_t minimumRevision, std::span<const std::uint8_t> signerKey) const;

    // The manifest bytes: the context array with the blob's SHA-256 (lower-case hex) appended.
    static std::string manifestOf(
        const EmergencySettingsContext &context, std::span<const std::uint8_t> blob);

    struct Token
    {
    };
    explicit EmergencySettingsCrypto(Token) { }
};

} // namespace emergency
