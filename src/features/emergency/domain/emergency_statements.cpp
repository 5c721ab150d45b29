/*
 * Builds the exact text covered by the root's two signatures. Each statement is an array in fixed
 * order behind its own versioned tag, so neither can pass for the other; changing order, tag or
 * value types changes what is signed.
 */
#include "features/emergency/domain/emergency_statements.h"

#include "features/emergency/domain/canonical_json.h"

namespace emergency {

std::string identityStatement(const std::string &accountId, std::int64_t rootVersion,
    const std::string &rootPublicKey, std::int64_t recipientKeyVersion,
    const std::string &identityKey)
{
    return canonicalJson(nlohmann::ordered_json::array({"vesk/emergency-identity/1", accountId,
        rootVersion, rootPublicKey, recipientKeyVersion, identityKey}));
}

std::string deviceStatement(const std::string &accountId, const std::string &deviceId,
    std::int64_t serial, const std::string &publicKey)
{
    return canonicalJson(nlohmann::ordered_json::array(
        {"vesk/emergency-device/1", accountId, deviceId, serial, "Ed25519", publicKey}));
}

} // namespace emergency
