#pragma once

// The account hand-over inside a link's sealed payload: what the existing device writes and the
// new device's decoded form of it.

#include "core/crypto/secret_bytes.h"
#include "features/accounts/domain/stored_account.h"

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>

namespace emergency {
class EmergencySharedKeys;
}

namespace devices {

class LinkedAccountPayload
{
public:
    // What the existing device seals, members in their fixed order. An account without a
    // creation time cannot be handed over: std::invalid_argument.
    static nlohmann::ordered_json build(const accounts::StoredAccount &account,
        std::span<const std::uint8_t> historyKey, std::int64_t generation, bool localPinRequired,
        const emergency::EmergencySharedKeys *emergencyKeys);

    // The opened payload with the new device's own secret. Throws DeviceLinkFailure with the
    // payload's texts ("Данные аккаунта повреждены.", "Ключ истории повреждён.", "Аварийные
    // ключи подключения повреждены.").
    static std::shared_ptr<LinkedAccountPayload> decode(
        const nlohmann::json &payload, accounts::DeviceSecret deviceSecret);

    LinkedAccountPayload(accounts::StoredAccount account, core::SecretBytes historyKey,
        std::int64_t generation, std::optional<std::int64_t> pinProtocolVersion,
        std::shared_ptr<emergency::EmergencySharedKeys> emergencyKeys);
    ~LinkedAccountPayload();
    LinkedAccountPayload(const LinkedAccountPayload &) = delete;
    LinkedAccountPayload &operator=(const LinkedAccountPayload &) = delete;

    const accounts::StoredAccount &account() const { return m_account; }
    const core::SecretBytes &historyKey() const { return m_historyKey; }
    std::int64_t generation() const { return m_generation; }
    std::optional<std::int64_t> pinProtocolVersion() const { return m_pinProtocolVersion; }
    const std::shared_ptr<emergency::EmergencySharedKeys> &emergencyKeys() const
    {
        return m_emergencyKeys;
    }
    bool disposed() const { return m_disposed; }
    // Wipes the history key and disposes the emergency keys. Repeatable.
    void dispose();

private:
    accounts::StoredAccount m_account;
    core::SecretBytes m_historyKey;
    std::int64_t m_generation;
    std::optional<std::int64_t> m_pinProtocolVersion;
    std::shared_ptr<emergency::EmergencySharedKeys> m_emergencyKeys;
    bool m_disposed = false;
};

} // namespace devices
