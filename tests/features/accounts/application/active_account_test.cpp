#include "core/state/container.h"
#include "core/storage/key_value_store_provider.h"
#include "core/storage/memory_key_value_store.h"
#include "features/accounts/application/account_providers.h"
#include "features/accounts/data/secure_account_store.h"
#include "settle.h"

#include <gtest/gtest.h>

using namespace accounts;

// Whoever reacts to the controller's change (the root view opening the account's PIN dialogs)
// reads the active account that change brought, also while something else keeps the holder
// built from before, and whichever of them connected first.
TEST(ActiveAccount, ReadersOfAChangeSeeTheAccountItBrought)
{
    for (const bool readerFirst : {true, false}) {
        SCOPED_TRACE(readerFirst ? "reader connected before the holder was built"
                                 : "reader connected after the holder was built");
        const auto keychain = std::make_shared<core::MemoryKeyValueStore>();
        const auto stored = StoredAccount::pending("anna.k", "Анна").activate(core::UtcTime::now());
        SecureAccountStore store(keychain, keychain);
        ASSERT_TRUE(settle(store.save(stored)).succeeded());

        core::state::Container container;
        container.overrideWithValue<core::KeyValueStore>(
            core::secureKeyValueStoreProvider, keychain);
        const auto controller = container.read(accountControllerProvider);
        ASSERT_TRUE(controller->state().isLoading());

        std::vector<std::string> seen;
        const auto reader = [&] {
            QObject::connect(controller.get(), &AccountController::stateChanged, [&] {
                const auto account = container.read(activeAccountProvider);
                seen.push_back(account ? account->id : "none");
            });
        };
        if (readerFirst)
            reader();
        // Kept built (as the call controller keeps it) while the account still loads.
        auto watch = container.listen<StoredAccount>(activeAccountProvider, [](auto) {});
        ASSERT_EQ(container.read(activeAccountProvider), nullptr);
        if (!readerFirst)
            reader();

        ASSERT_TRUE(spinUntil([&] { return !controller->state().isLoading(); }));
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back(), stored.id);
    }
}
