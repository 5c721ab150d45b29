#pragma once

#include "core/session/account_cleanup_steps.h"

#include <cstdint>
#include <string>

namespace pin {

using PinEnvelopeIdentity = core::session::PinEnvelopeIdentity;

// The only way the PIN lock makes an identity: both ids lower-case 36-character UUIDs, revision
// at least 1, and a credential id "vesk/pin/1/<account hex>/<device hex>/<32 hex>". Fails with
// PinNativeFailure "Повреждены параметры защиты устройства.".
PinEnvelopeIdentity makeIdentity(const std::string &accountId, const std::string &deviceId,
    std::int64_t revision, const std::string &credentialId);

inline bool sameIdentity(const PinEnvelopeIdentity &a, const PinEnvelopeIdentity &b)
{
    return a == b;
}

} // namespace pin
