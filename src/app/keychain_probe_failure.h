#pragma once

namespace app {

// Why the keychain cannot be used, in the order the probe screen explains them.
enum class KeychainProbeFailure {
    MissingEntitlement, // this session has no secure store service at all
    Locked, // the store is there but locked or refused access
    Unavailable, // anything else, or a value that did not come back as written
};

} // namespace app
