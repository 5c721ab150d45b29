#pragma once

// What PIN management takes from outside the area: the opening of a device without PIN (the
// gate's unprotected service) and the emergency side's preparation of a panic PIN. Both are
// empty until the owners of those parts install them.

#include "core/crypto/secret_bytes.h"
#include "core/state/provider.h"
#include "features/pin/application/pin_management_service.h"

#include <functional>
#include <memory>
#include <qcoro/qcorotask.h>
#include <string>

namespace pin {

using PinUnprotectedOpenerFactory = std::function<PinUnprotectedOpener(
    const std::string &accountId, const std::string &deviceId)>;
extern const core::state::Provider<PinUnprotectedOpenerFactory> pinUnprotectedOpenerProvider;

// Confirms the normal PIN and makes sure the account's emergency keys, alert settings and the
// chosen recipients exist before a panic PIN is registered; `current` tells whether the dialog
// still wants the result.
using PinPanicPreparer = std::function<QCoro::Task<void>(
    std::string accountId, core::SecretBytes currentPin, std::function<bool()> current)>;
extern const core::state::Provider<PinPanicPreparer> pinPanicPreparerProvider;

} // namespace pin
