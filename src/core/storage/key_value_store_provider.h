#pragma once

#include "core/state/provider.h"
#include "core/storage/key_value_store.h"

namespace core {

// The keychain store that every record of the application goes through; tests override it
// with a MemoryKeyValueStore.
extern const state::Provider<KeyValueStore> secureKeyValueStoreProvider;

} // namespace core
