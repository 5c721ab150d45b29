/*
 * Checks how the private store moves its sealed record over to keys found in an opened shared
 * store: a newer recipient key in one test, another first root in the other. The tests seal a
 * record straight into the keychain, open a store on it, hand that store a SharedStore and then
 * read publicKeys() or the raw entry. Refusals are judged by their failure type and, where a write
 * would do harm, also by the entry staying the same text.
 */
#include "emergency_store_fixture.h"
#include "features/emergency/data/emergency_private_store.h"
#include "features/emergency/domain/emergency_failure.h"
#include "features/emergency/domain/emergency_own_material.h"
#include "features/emergency/domain/emergency_shared_keys.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace emergency {
namespace {

using namespace testing;
using Store = EmergencyPrivateStore;

// Spelled out so that a test can put and read the entry without going through the store.
const std::string kEntry = "zemaro.emergency.private.v1." + kAccount + "." + kDevice;

// The opened shared store as the private store reads it.
struct SharedStore
{
    // Constant, so no refusal in these tests can come from a disposed shared store.
    bool disposed() const { return false; }
    const std::shared_ptr<EmergencySharedKeys> &sharedKeys() const { return shared; }
    // Gives the JSON text as raw bytes; an empty state gives zero bytes, which stands for a shared
    // store without a receiver archive.
    core::SecretBytes receiverState() const
    {
        return core::SecretBytes(std::span<const std::uint8_t>(
            reinterpret_cast<const std::uint8_t *>(state.data()), state.size()));
    }
    const std::string &rootPublicKey() const { return root; }

    std::shared_ptr<EmergencySharedKeys> shared;
    std::string state;
    std::string root;
};

// Leaving out the state models an account whose shared store proves nothing about earlier
// recipient keys.
SharedStore sharedOf(const EmergencyOwnMaterial &m, std::string state = {})
{
    return {EmergencySharedKeys::fromOwn(m), std::move(state), m.declaration().rootPublicKey};
}

// Builds the smallest receiver state that records two recipient identities. archive(1, v1, 2, v2)
// gives versions "1" and "2", keyed by decimal text, with activeVersion 2, so the key a device
// holds and the key offered to it appear side by side.
std::string archive(std::int64_t from, const EmergencyOwnMaterial &a, std::int64_t to,
    const EmergencyOwnMaterial &b)
{
    nlohmann::json versions
        = {{std::to_string(from),
               {{"signal", {{"identity", core::base64::encode(a.recipientKeyPair().view())}}}}},
            {std::to_string(to),
                {{"signal", {{"identity", core::base64::encode(b.recipientKeyPair().view())}}}}}};
    return nlohmann::json {{"schema", 1}, {"activeVersion", to}, {"versions", versions}}.dump();
}

struct PrivateStoreRotationTest : ::testing::Test, StoreFixture
{
    const Store::Current always = [] { return true; };

    // Replaces the entry with a record whose signer flag is false, then opens a store on it.
    // Calling it again overwrites what an earlier store was opened on. Returns null when opening
    // fails.
    std::shared_ptr<Store> holding(const EmergencyOwnMaterial &m)
    {
        keychain->put(
            kEntry, sealFor("vesk/emergency-private/1", Store::encodeRecord(m, false).view()));
        auto opened = settle(Store::open(keychain, barrier, session, always));
        EXPECT_TRUE(opened.succeeded());
        return opened.value ? *opened.value : nullptr;
    }
};

TEST_F(PrivateStoreRotationTest, AdoptsOnlyANewerArchivedRecipientKey)
{
    const auto v1 = material(7, 1);
    const auto v2 = material(8, 2);
    const auto store = holding(*v1);
    ASSERT_TRUE(store);
    const auto before = keychain->peek(kEntry);

    // The same key at the same version counts as success and leaves the entry as it was.
    const auto same = sharedOf(*v1);
    EXPECT_TRUE(settle(store->adoptVerifiedRecipientRotation(same)).succeeded());
    EXPECT_EQ(keychain->peek(kEntry), before);

    // A higher version is not enough: without an archive that also names the held version 1 key,
    // the rotation is refused and nothing is written.
    const auto unarchived = sharedOf(*v2);
    EXPECT_TRUE(settle(store->adoptVerifiedRecipientRotation(unarchived))
                    .failedWith<EmergencyPrivateStoreFailure>());
    EXPECT_EQ(keychain->peek(kEntry), before);

    // Here the archive lists the held key as version 1 and the offered key as version 2, which
    // makes the same move acceptable.
    const auto newer = sharedOf(*v2, archive(1, *v1, 2, *v2));
    ASSERT_TRUE(settle(store->adoptVerifiedRecipientRotation(newer)).succeeded());
    const auto keys = settle(store->publicKeys());
    ASSERT_TRUE(keys.succeeded());
    EXPECT_EQ(keys.value->first, v2->declaration());
    EXPECT_EQ(keys.value->second, v1->certificate()); // the device key stays

    // The store holds version 2 by now, so offering version 1 is a step back and is refused.
    const auto older = sharedOf(*v1);
    EXPECT_TRUE(settle(store->adoptVerifiedRecipientRotation(older))
                    .failedWith<EmergencyPrivateStoreFailure>());
}

TEST_F(PrivateStoreRotationTest, APreparedFirstRootGivesWayToTheAccountsRoot)
{
    const auto account = material(8, 1, 1, 3, 9); // another root seed: the account's
    const auto accountStore = sharedOf(*account);

    const auto prepared = holding(*material(7, 1, 1));
    ASSERT_TRUE(prepared);
    ASSERT_TRUE(settle(prepared->resolvePreparedFirstRoot(accountStore)).succeeded());
    const auto keys = settle(prepared->publicKeys());
    ASSERT_TRUE(keys.succeeded());
    EXPECT_EQ(keys.value->first.rootPublicKey, account->declaration().rootPublicKey);
    // Repeating the call with the same shared store fails, because the record already carries the
    // account's root.
    EXPECT_TRUE(settle(prepared->resolvePreparedFirstRoot(accountStore))
                    .failedWith<EmergencyPrivateStoreFailure>());

    // Differs from the accepted case just in the third argument, 2 instead of 1, and that alone
    // makes the store refuse to give up its root.
    const auto signedMore = holding(*material(7, 1, 2));
    EXPECT_TRUE(settle(signedMore->resolvePreparedFirstRoot(accountStore))
                    .failedWith<EmergencyPrivateStoreFailure>());

    // A trust entry for the same account and device also blocks the change. It is put after the
    // store is opened, so the refusal comes from the resolving call, and the private entry must
    // survive it.
    const auto withTrust = holding(*material(7, 1, 1));
    keychain->put("zemaro.emergency.trust.v1." + kAccount + "." + kDevice, "x");
    const auto before = keychain->peek(kEntry);
    EXPECT_TRUE(settle(withTrust->resolvePreparedFirstRoot(accountStore))
                    .failedWith<EmergencyPrivateStoreFailure>());
    EXPECT_EQ(keychain->peek(kEntry), before);
}

} // namespace
} // namespace emergency
