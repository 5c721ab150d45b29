/*
 * Holds a device's secrets next to the signed public statements made from them, and can blank the
 * secrets while the object itself lives on.
 */
#include "features/emergency/domain/emergency_own_material.h"

#include <sodium.h>

namespace emergency {

// Nothing is validated here; the values are taken over as given, so the checks must already have
// been made.
EmergencyOwnMaterial::EmergencyOwnMaterial(std::string accountId, std::string deviceId,
    core::SecretBytes settingsKey, core::SecretBytes rootSeed, core::SecretBytes deviceSeed,
    core::SecretBytes recipientKeyPair, std::int64_t recipientKeyVersion, std::int64_t serial,
    EmergencyIdentityDeclaration declaration, EmergencyDeviceKeyCertificate certificate)
    : m_accountId(std::move(accountId))
    , m_deviceId(std::move(deviceId))
    , m_settingsKey(std::move(settingsKey))
    , m_rootSeed(std::move(rootSeed))
    , m_deviceSeed(std::move(deviceSeed))
    , m_recipientKeyPair(std::move(recipientKeyPair))
    , m_recipientKeyVersion(recipientKeyVersion)
    , m_serial(serial)
    , m_declaration(std::move(declaration))
    , m_certificate(std::move(certificate))
{ }

// The buffers keep their sizes, so a disposed recipient pair still reports 69 bytes; readers must
// ask disposed() rather than test for emptiness.
void EmergencyOwnMaterial::dispose()
{
    m_disposed = true;
    // Zeroed in place rather than freed: readers holding the material see zeros, never freed
    // memory.
    for (auto *secret : {&m_settingsKey, &m_rootSeed, &m_deviceSeed, &m_recipientKeyPair})
        if (!secret->empty())
            sodium_memzero(secret->data(), secret->size());
}

} // namespace emergency
