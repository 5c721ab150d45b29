#pragma once

// An unlocked PIN session over an in-memory keychain for the emergency store tests, with the
// sealing of hand-made records under the same derived key the stores use.

#include "core/crypto/sealing.h"
#include "core/encoding/base64.h"
#include "core/session/pin_operation_barrier.h"
#include "core/storage/memory_key_value_store.h"
#include "emergency_keys_fixture.h"
#include "features/pin/application/pin_session.h"
#include "settle.h"

#include <memory>
#include <string>

namespace emergency::testing {

struct StoreFixture
{
    StoreFixture()
        : keychain(std::make_shared<core::MemoryKeyValueStore>())
        , session(makeSession())
    { }

    static std::shared_ptr<pin::PinSession> makeSession(
        std::uint8_t keyByte = 0x42, const std::string &device = kDevice)
    {
        core::session::PinEnvelopeIdentity identity {kAccount, device, 3, "vesk/pin/1/credential"};
        return std::make_shared<pin::PinSession>(
            kAccount, std::nullopt, core::SecretBytes(filled(keyByte)), nullptr, identity, false);
    }

    // Seals `plaintext` as the store of `label` would for this session's device.
    std::string sealFor(const std::string &label, std::span<const std::uint8_t> plaintext,
        std::uint8_t keyByte = 0x42, const std::string &device = kDevice) const
    {
        const auto context = label + "|" + kAccount + "|" + device;
        const auto key = core::sealing::derive(filled(keyByte), context + "|key");
        return core::base64::encode(core::sealing::seal(key.view(), plaintext, context));
    }

    std::shared_ptr<core::MemoryKeyValueStore> keychain;
    core::session::PinOperationBarrier barrier;
    std::shared_ptr<pin::PinSession> session;
};

} // namespace emergency::testing
