#include "features/pin/domain/pin_identity.h"

#include "features/pin/domain/pin_bytes.h"
#include "features/pin/domain/pin_native_failure.h"

#include <regex>

namespace pin {

namespace {

bool lowerUuid(const std::string &text)
{
    static const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$");
    return std::regex_match(text, form);
}

} // namespace

PinEnvelopeIdentity makeIdentity(const std::string &accountId, const std::string &deviceId,
    std::int64_t revision, const std::string &credentialId)
{
    const auto refuse = [] { return PinNativeFailure("Повреждены параметры защиты устройства."); };
    if (!lowerUuid(accountId) || !lowerUuid(deviceId) || revision < 1)
        throw refuse();
    static const std::regex tail("^[0-9a-f]{32}$");
    const std::string prefix = "vesk/pin/1/" + uuidHex(accountId) + "/" + uuidHex(deviceId) + "/";
    if (credentialId.size() != prefix.size() + 32 || credentialId.compare(0, prefix.size(), prefix)
        || !std::regex_match(credentialId.substr(prefix.size()), tail))
        throw refuse();
    return PinEnvelopeIdentity {accountId, deviceId, revision, credentialId};
}

} // namespace pin
