#include "features/history/crypto/history_key.h"
#include "features/history/data/history_keys.h"
#include "holders_fixture.h"

namespace history::test {
namespace {

std::string failureText(const std::shared_ptr<HistoryKeyHolder> &holder)
{
    if (!holder->state().hasError())
        return "(no failure)";
    try {
        std::rethrow_exception(holder->state().error());
    } catch (const core::Failure &f) {
        return f.message();
    } catch (const std::exception &e) {
        return e.what();
    }
}

TEST(HistoryKeyHolders, NeedAnActiveAccount)
{
    HoldersFixture f(/*active=*/false);
    const auto holder = f.settledKey();
    EXPECT_EQ(failureText(holder), "Сначала завершите регистрацию.");
    EXPECT_EQ(f.gateway->keyCalls, 0);
    EXPECT_TRUE(f.reported.empty());
}

TEST(HistoryKeyHolders, UnlockTheAccountsKeyAndKeepItUntilRebuilt)
{
    HoldersFixture f;
    const auto holder = f.settledKey();
    ASSERT_TRUE(holder->state().hasValue());
    const auto key = *holder->state().value();
    EXPECT_EQ(key->accountId(), f.account->id);
    const auto bytes = key->exportForLink();
    EXPECT_EQ(f.container.read(historyKeyProvider), holder); // kept, not unlocked again

    // Another session (locking, a new PIN session) disposes the key and unlocks anew.
    auto next = std::make_shared<FakePinSession>();
    next->id = 2;
    f.replaceSession(next);
    EXPECT_TRUE(key->closed());
    const auto rebuilt = f.settledKey();
    ASSERT_TRUE(rebuilt->state().hasValue());
    EXPECT_NE(rebuilt, holder);
    EXPECT_EQ((*rebuilt->state().value())->exportForLink(), bytes); // the stored key, again
}

TEST(HistoryKeyHolders, GiveTheStoreTheSessionsIdentityOnlyForItsOwnAccount)
{
    HoldersFixture f;
    f.session->id = 1;
    f.session->account = f.account->id;
    f.session->identity = PinEnvelopeIdentity {f.account->id, "d", 1, "c"};
    // An identity without a local key.
    EXPECT_EQ(failureText(f.settledKey()), "Локальная защита устройства не найдена.");

    auto other = std::make_shared<FakePinSession>();
    other->id = 2;
    other->account = "someone-else";
    other->identity = PinEnvelopeIdentity {"someone-else", "d", 1, "c"};
    other->localKey = std::vector<std::uint8_t>(32, 3);
    f.replaceSession(other);
    auto keys = f.container.read(historyKeysProvider);
    spinUntil([&] { return !keys->state().isLoading(); });
    ASSERT_TRUE(keys->state().hasValue());
    EXPECT_FALSE((*keys->state().value())->envelopeIdentity());
}

TEST(HistoryKeyHolders, ReportOnlyFailuresThatAreNotTheHistorysOwn)
{
    HoldersFixture f;
    f.keychain->injectAlways(core::MemoryKeyValueStore::Operation::Read,
        core::MemoryKeyValueStore::Fault::Fail, HistoryKeys::localWrappedKeyName(f.account->id));
    EXPECT_NE(failureText(f.settledKey()), "(no failure)");
    EXPECT_EQ(f.reported.size(), 1u);

    f.keychain->clearFaults();
    f.gateway->holdKey(3, std::vector<std::uint8_t>(32, 1)); // a history exists, none here
    f.container.invalidate(historyKeyProvider);
    EXPECT_EQ(failureText(f.settledKey()),
        "Ключ истории уже существует. Подключите устройство через QR.");
    EXPECT_EQ(f.reported.size(), 1u);
}

} // namespace
} // namespace history::test
