#pragma once

// The state holders of the call keys: the process's keychain store, the active account's
// coordinator, and the preparation of the scope that runs while the home is shown.

#include "core/state/provider.h"
#include "features/calls/crypto/seen_call_offers.h"
#include "features/calls/keys/background_call_keys.h"
#include "features/calls/keys/call_key_preparation.h"
#include "features/calls/keys/call_key_store.h"

namespace calls {

extern const core::state::Provider<CallKeyStore> callKeyStoreProvider;
// Nothing without an active account; every caller then goes without call keys. Rebuilt when the
// account or the HTTP client changes.
extern const core::state::Provider<BackgroundCallKeys> backgroundCallKeysProvider;
// The active account's taken-up call ids in the keychain; nothing without an active account.
extern const core::state::Provider<SeenCallOffers> seenCallOffersProvider;
// What a preparation run reaches outside the call keys; App fills it. Empty, a run has nothing
// to do.
extern const core::state::Provider<CallKeyPreparationInputs> callKeyPreparationInputsProvider;
// One preparation per holder scope; disposing the holder stops it for good.
extern const core::state::Provider<CallKeyPreparation> callKeyPreparationProvider;

} // namespace calls
