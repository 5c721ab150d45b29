#pragma once

#include "keychain_probe_failure.h"

#include <exception>

namespace app {

// What a failure of the keychain store means for the probe, from the store's status only (never
// its text): no Secret Service in the session, a locked keyring or a dismissed unlock prompt, or
// anything else.
KeychainProbeFailure classifyKeychainFailure(std::exception_ptr error);

} // namespace app
