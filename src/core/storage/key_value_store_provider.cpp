#include "core/storage/key_value_store_provider.h"

#include "core/storage/secure_key_value_store.h"

namespace core {

const state::Provider<KeyValueStore> secureKeyValueStoreProvider {"secureKeyValueStore",
    [](state::Ref &) -> std::shared_ptr<KeyValueStore> {
        // Profiles run side by side (one is the other party): never one another's entries.
        return std::make_shared<SecureKeyValueStore>(
            SecureKeyValueStore::serviceNameOfThisProcess());
    },
    /*keepAlive=*/true};

} // namespace core
