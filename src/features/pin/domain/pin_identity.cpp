/*
 * Builds a PIN identity only from parts that agree with each other. The credential id must repeat
 * the account and device ids, so one belonging to another account or device is refused.
 */
#include "features/pin/domain/pin_identity.h"

#include "core/encoding/text_form.h"
#include "features/pin/domain/pin_bytes.h"
#include "features/pin/domain/pin_native_failure.h"

namespace pin {

namespace {

bool lowerUuid(const std::string &text)
{
    return core::isLowerUuidText(text);
}

} // namespace

PinEnvelopeIdentity makeIdentity(const std::string &accountId, const std::string &deviceId,
    std::int64_t revision, const std::string &credentialId)
{
    const auto refuse = [] { return PinNativeFailure("Повреждены параметры защиты устройства."); };
    if (!lowerUuid(accountId) || !lowerUuid(deviceId) || revision < 1)
        throw refuse();
    const std::string prefix = "vesk/pin/1/" + uuidHex(accountId) + "/" + uuidHex(deviceId) + "/";
    // The prefix is 11 + 32 + 1 + 32 + 1 = 77 characters, so a valid id has 109. The length test
    // comes first and keeps substr within range.
    if (credentialId.size() != prefix.size() + 32 || credentialId.compare(0, prefix.size(), prefix)
        || !core::isLowerHex(std::string_view(credentialId).substr(prefix.size()), 32))
        throw refuse();
    return PinEnvelopeIdentity {accountId, deviceId, revision, credentialId};
}

} // namespace pin
