/*
 * Checks how the settings store loads and saves one JSON record in an in-memory keychain. A load
 * resolves to defaults when the record is missing, damaged or cannot be read, while a save passes
 * a keychain failure on to its caller.
 */
#include "core/storage/memory_key_value_store.h"
#include "features/settings/data/settings_store.h"
#include "settle.h"

#include <gtest/gtest.h>

using core::MemoryKeyValueStore;
using settings::AppSettings;
using settings::SettingsStore;

TEST(SettingsStore, LoadsDefaultsForAnythingUnreadableAndWritesNothingBack)
{
    const auto keychain = std::make_shared<MemoryKeyValueStore>();
    const SettingsStore store(keychain);
    EXPECT_EQ(*settle(store.load()).value, AppSettings {});

    for (const char *text : {"", "not json", "[]", "{\"theme\":\"dark\"", "\xff\xfe"}) {
        SCOPED_TRACE(text);
        keychain->put(SettingsStore::kKey, text);
        // Clears the recorded operations, so the check below covers the load alone.
        keychain->clearCalls();
        EXPECT_EQ(*settle(store.load()).value, AppSettings {});
        EXPECT_TRUE(keychain->keysOf(MemoryKeyValueStore::Operation::Write).empty());
    }
    // Even a failing keychain read must not fail the load; it succeeds with defaults.
    keychain->inject(MemoryKeyValueStore::Operation::Read, MemoryKeyValueStore::Fault::Fail);
    const auto failed = settle(store.load());
    ASSERT_TRUE(failed.succeeded());
    EXPECT_EQ(*failed.value, AppSettings {});
}

TEST(SettingsStore, SavesTheWholeRecordAndFailsWithTheKeychain)
{
    const auto keychain = std::make_shared<MemoryKeyValueStore>();
    const SettingsStore store(keychain);
    AppSettings changed;
    changed.autoLockMinutes = 5;
    changed.theme = settings::ThemePreference::Light;
    ASSERT_TRUE(settle(store.save(changed)).succeeded());
    EXPECT_EQ(keychain->peek(SettingsStore::kKey), changed.toJson().dump());
    EXPECT_EQ(*settle(store.load()).value, changed);

    keychain->inject(MemoryKeyValueStore::Operation::Write, MemoryKeyValueStore::Fault::Fail);
    EXPECT_FALSE(settle(store.save(AppSettings {})).succeeded());
    // The failed save leaves the earlier record whole, so the load still returns it.
    EXPECT_EQ(*settle(store.load()).value, changed);
}
