/*
 * Builds the call-key objects and ties them to the active account and to the scope that holds
 * them. The two account-bound holders give null until an account is active, and watching the
 * account replaces them when it changes. The preparation works on its own copy of the inputs,
 * whose liveness test is joined with a flag that disposal sets.
 */
#include "features/calls/keys/call_keys_providers.h"

#include "core/network/http_client_provider.h"
#include "core/state/container.h"
#include "core/storage/key_value_store_provider.h"
#include "features/accounts/application/account_providers.h"

namespace calls {

const core::state::Provider<CallKeyStore> callKeyStoreProvider {"callKeyStore",
    [](core::state::Ref &ref) {
        // The store carries the gate that orders its operations, so everyone must share this one
        // instance: a second store over the same keychain would have its own gate, and their
        // read-modify-writes could interleave.
        return std::make_shared<CallKeyStore>(ref.read(core::secureKeyValueStoreProvider));
    },
    /*keepAlive=*/true};

const core::state::Provider<BackgroundCallKeys> backgroundCallKeysProvider {"backgroundCallKeys",
    [](core::state::Ref &ref) -> std::shared_ptr<BackgroundCallKeys> {
        const auto account = ref.watch(accounts::activeAccountProvider);
        const auto client = ref.watch(core::httpClientProvider);
        if (!account || !account->isActive())
            return nullptr;
        return std::make_shared<BackgroundCallKeys>(account->id, ref.read(callKeyStoreProvider),
            std::make_shared<CallKeysApi>(client, std::string(account->deviceSecret.text())));
    },
    /*keepAlive=*/true};

const core::state::Provider<SeenCallOffers> seenCallOffersProvider {"seenCallOffers",
    [](core::state::Ref &ref) -> std::shared_ptr<SeenCallOffers> {
        const auto account = ref.watch(accounts::activeAccountProvider);
        if (!account || !account->isActive())
            return nullptr;
        return std::make_shared<SeenCallOffers>(
            ref.read(core::secureKeyValueStoreProvider), account->id);
    },
    /*keepAlive=*/true};

const core::state::Provider<CallKeyPreparationInputs> callKeyPreparationInputsProvider {
    "callKeyPreparationInputs",
    [](core::state::Ref &) { return std::make_shared<CallKeyPreparationInputs>(); },
    /*keepAlive=*/true};

const core::state::Provider<CallKeyPreparation> callKeyPreparationProvider {"callKeyPreparation",
    [](core::state::Ref &ref) {
        auto inputs = *ref.watch(callKeyPreparationInputsProvider);
        // Every run stops at its next test once this holder is gone.
        const auto disposed = std::make_shared<bool>(false);
        // The capture copies the old begin before the assignment replaces it, so the wrapper calls
        // the original and not itself.
        inputs.begin = [disposed, begin = inputs.begin]() -> std::function<bool()> {
            if (*disposed || !begin)
                return {};
            auto current = begin();
            // An empty test is passed on as empty. Wrapped, it would look callable and throw
            // std::bad_function_call when asked.
            if (!current)
                return {};
            return [disposed, current] { return !*disposed && current(); };
        };
        auto preparation = std::make_shared<CallKeyPreparation>(callKeyPreparationRun(inputs));
        // The weak pointer keeps this callback from holding the preparation alive. The flag is set
        // before stop(), so whatever stop() sets off already finds its test false.
        ref.onDispose([disposed, weak = std::weak_ptr(preparation)] {
            *disposed = true;
            if (const auto held = weak.lock())
                held->stop();
        });
        return preparation;
    },
    /*keepAlive=*/true};

} // namespace calls
