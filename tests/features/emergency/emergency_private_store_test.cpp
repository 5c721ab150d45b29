/*
 * Exercises the private store from creation to closing: what it seals, which entries it refuses to
 * open, and when an open store stops working. The stores of a test share the keychain, barrier and
 * session of StoreFixture, so a test can change the entry, dispose the session or run the
 * account's clean-up behind a store that is already open. Asynchronous calls are driven through
 * settle(), which gives an outcome holding either a value or an error.
 */
#include "emergency_store_fixture.h"
#include "features/emergency/data/emergency_private_store.h"
#include "features/emergency/domain/emergency_failure.h"
#include "features/emergency/domain/emergency_own_material.h"
#include "features/emergency/domain/emergency_shared_keys.h"

#include <QTimer>
#include <gtest/gtest.h>
#include <qcoro/qcorotimer.h>

namespace emergency {
namespace {

using namespace testing;
using Store = EmergencyPrivateStore;

// Written by hand, so comparing it with Store::storageKey() catches a change of the key's format,
// which would orphan records already stored.
const std::string kEntry = "zemaro.emergency.private.v1." + kAccount + "." + kDevice;

// For callbacks that do their work before returning and just need a finished task to hand back.
QCoro::Task<void> nothing()
{
    co_return;
}

// Suspends on a 5 ms timer between its two marks, giving another operation the chance to run in
// between. The order vector is held by reference and must outlive the task; the name is taken by
// value because it is used again after the suspension.
QCoro::Task<void> slowStep(std::vector<std::string> &order, std::string name)
{
    order.push_back(name + " in");
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(5);
    co_await timer;
    order.push_back(name + " out");
}

struct PrivateStoreTest : ::testing::Test, StoreFixture
{
    // Coroutine arguments are named throughout: GCC 12 destroys one made from a temporary twice.
    const Store::Current always = [] { return true; };

    std::shared_ptr<Store> initialize()
    {
        auto outcome = settle(Store::initialize(keychain, barrier, session, always));
        EXPECT_TRUE(outcome.succeeded());
        return outcome.value ? *outcome.value : nullptr;
    }
    // Reads whatever the keychain holds now, so a test that has just replaced the entry gets a
    // store, or a failure, for the new text.
    testing_support::Outcome<std::shared_ptr<Store>> open()
    {
        return settle(Store::open(keychain, barrier, session));
    }

    // Seals a hand-made record under the same label as the store's own, so a refused case fails
    // for its content and not for the label.
    std::string sealRecord(core::SecretBytes record)
    {
        return sealFor("vesk/emergency-private/1", record.view());
    }
};

TEST_F(PrivateStoreTest, InitializeWritesOneSealedRecordThatOpens)
{
    EXPECT_EQ(Store::storageKey(kAccount, kDevice), kEntry);
    const auto store = initialize();
    ASSERT_TRUE(store);
    const auto text = keychain->peek(kEntry);
    ASSERT_TRUE(text);
    // 24-byte nonce, 194-byte record, 16-byte tag.
    EXPECT_EQ(core::base64::decode(*text)->size(), 24u + 193 + 16);
    // The account's local clean-up learns the entry's scope before it is written.
    EXPECT_TRUE(keychain->peek("zemaro.pin.cleanup.v1." + kAccount));

    const auto keys = settle(store->publicKeys());
    ASSERT_TRUE(keys.succeeded());
    // A second store object gets its keys from the stored entry, so equal declarations and
    // certificates show that the record carries both.
    const auto reopened = open();
    ASSERT_TRUE(reopened.succeeded());
    const auto again = settle((*reopened.value)->publicKeys());
    ASSERT_TRUE(again.succeeded());
    EXPECT_EQ(again.value->first, keys.value->first);
    EXPECT_EQ(again.value->second, keys.value->second);

    // Initializing over an existing record is refused and must leave it untouched; replacing it
    // would lose the device's keys.
    EXPECT_TRUE(settle(Store::initialize(keychain, barrier, session, [] {
        return true;
    })).failedWith<EmergencyPrivateStoreFailure>());
    EXPECT_EQ(keychain->peek(kEntry), text);
}

TEST_F(PrivateStoreTest, OpenWithoutARecordFails)
{
    // Opening never creates a record: an absent entry is a failure, and initialize() is the way to
    // make one.
    EXPECT_TRUE(open().failedWith<EmergencyPrivateStoreFailure>());
}

// Pins the byte offsets, since records already sealed on devices must stay readable. The sum is 1
// version byte, three 8-byte numbers, three 32-byte blocks, a 2-byte length, 69 key pair bytes and
// 1 flag: 1 + 24 + 96 + 2 + 69 + 1 = 193.
TEST_F(PrivateStoreTest, RecordLayoutIsFixed)
{
    const auto m = material(7, 5, 9);
    const auto record = Store::encodeRecord(*m, true);
    ASSERT_EQ(record.size(), 193u);
    const auto *p = record.data();
    EXPECT_EQ(p[0], 2);
    EXPECT_EQ(std::vector<std::uint8_t>(p + 1, p + 9),
        (std::vector<std::uint8_t> {0, 0, 0, 0, 0, 0, 0, 1}));
    // The numbers are big-endian, so the 5 passed to material() sits in the last byte of its
    // field, at offset 16.
    EXPECT_EQ(std::vector<std::uint8_t>(p + 9, p + 17),
        (std::vector<std::uint8_t> {0, 0, 0, 0, 0, 0, 0, 5}));
    EXPECT_EQ(std::vector<std::uint8_t>(p + 17, p + 25),
        (std::vector<std::uint8_t> {0, 0, 0, 0, 0, 0, 0, 9}));
    EXPECT_EQ(std::vector<std::uint8_t>(p + 25, p + 57), filled(1));
    EXPECT_EQ(std::vector<std::uint8_t>(p + 57, p + 89), filled(2));
    EXPECT_EQ(std::vector<std::uint8_t>(p + 89, p + 121), filled(3));
    // The length is big-endian too: 0 and 69 say that the key pair runs from 123 up to 192, where
    // the signer flag follows.
    EXPECT_EQ(p[121], 0);
    EXPECT_EQ(p[122], 69);
    EXPECT_TRUE(std::equal(p + 123, p + 192, m->recipientKeyPair().data()));
    EXPECT_EQ(p[192], 1);
}

TEST_F(PrivateStoreTest, TamperedEntriesFailToOpen)
{
    const auto good = [] { return Store::encodeRecord(*material(), false); };
    // The older layout is the current one without its last byte, the signer flag, and with 1 in
    // the version byte. It must still open, with no signer pending.
    auto version1 = [&] {
        const auto r = good();
        core::SecretBytes v1(r.view().first(192));
        v1.data()[0] = 1;
        return v1;
    };
    // Changes one byte before sealing, so the seal itself is valid and the refusal has to come
    // from the checks on the record's fields.
    const auto changed = [&](std::size_t offset, std::uint8_t value) {
        auto r = good();
        r.data()[offset] = value;
        return r;
    };
    const auto valid = sealRecord(good());
    auto flippedText = *core::base64::decode(valid);
    // Offset 40 lies past the 24-byte nonce, so the flip lands in the ciphertext and
    // authentication must fail.
    flippedText[40] ^= 1;
    auto strayBits = valid;
    strayBits[strayBits.size() - 2] = strayBits[strayBits.size() - 2] == 'A' ? 'B' : 'A';

    // The offsets follow the fixed layout: 8 is the low byte of the root version, 16 the low byte
    // of the recipient version, 122 the low byte of the key pair length and 192 the signer flag.
    // So changed(16, 0) turns recipient version 1 into 0.
    const struct
    {
        const char *why;
        std::string text;
        bool opens;
    } cases[] = {
        {"the valid record", valid, true},
        {"a version-1 record", sealRecord(version1()), true},
        {"a flipped ciphertext byte", core::base64::encode(flippedText), false},
        {"sealed for another device",
            sealFor("vesk/emergency-private/1", good().view(), 0x42, kOtherDevice), false},
        {"sealed under another local key", sealFor("vesk/emergency-private/1", good().view(), 0x43),
            false},
        {"non-canonical Base64", strayBits, false},
        {"1025 characters", std::string(1024, 'A') + "=", false},
        {"163 bytes", core::base64::encode(std::vector<std::uint8_t>(163, 1)), false},
        {"root version 2", sealRecord(changed(8, 2)), false},
        {"length field off by one", sealRecord(changed(122, 68)), false},
        {"signer flag 2", sealRecord(changed(192, 2)), false},
        {"record version 3", sealRecord(changed(0, 3)), false},
        {"recipient version 0", sealRecord(changed(16, 0)), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        keychain->put(kEntry, c.text);
        const auto opened = open();
        if (c.opens) {
            ASSERT_TRUE(opened.succeeded());
            EXPECT_FALSE((*opened.value)->signerPending());
        } else {
            EXPECT_TRUE(opened.failedWith<EmergencyPrivateStoreFailure>());
        }
    }
}

// The replacement is correctly sealed and would open by itself, but it holds other keys than the
// store was created with. The open store must refuse it instead of silently switching keys.
TEST_F(PrivateStoreTest, AnEntryChangedBehindTheStoreIsRefused)
{
    const auto store = initialize();
    ASSERT_TRUE(store);
    keychain->put(kEntry, sealRecord(Store::encodeRecord(*material(), false)));
    EXPECT_TRUE(settle(store->publicKeys()).failedWith<EmergencyPrivateStoreFailure>());
}

TEST_F(PrivateStoreTest, LockingDuringAnOperationDiscardsItsResultAndCloses)
{
    const auto store = initialize();
    ASSERT_TRUE(store);
    // Holds on to the material after the operation, so the test can tell that it was disposed and
    // not merely released.
    std::shared_ptr<EmergencyOwnMaterial> seen;
    const std::function<QCoro::Task<void>(Store::MaterialPtr)> lockMeanwhile = [&](auto m) {
        seen = m;
        session->dispose();
        return nothing();
    };
    // The callback itself finishes normally; the failure comes from the session having been
    // disposed meanwhile, which also closes the store.
    const auto outcome = settle(store->withMaterial(lockMeanwhile));
    EXPECT_TRUE(outcome.failedWith<EmergencyPrivateStoreFailure>());
    EXPECT_TRUE(store->closed());
    ASSERT_TRUE(seen);
    EXPECT_TRUE(seen->disposed());
}

// The clean-up body is empty, so it is the barrier's clean-up alone that closes the store.
TEST_F(PrivateStoreTest, TheAccountsCleanUpClosesTheStore)
{
    const auto store = initialize();
    ASSERT_TRUE(store);
    ASSERT_TRUE(
        settle(barrier.cleanup(kAccount, []() -> QCoro::Task<void> { co_return; })).succeeded());
    EXPECT_TRUE(store->closed());
    EXPECT_TRUE(settle(store->publicKeys()).failedWith<EmergencyPrivateStoreFailure>());
}

// Two store objects share one entry here, so the ordering has to hold per entry and not just
// within one object.
TEST_F(PrivateStoreTest, OperationsOnOneEntryNeverOverlap)
{
    const auto first = initialize();
    const auto second = open();
    ASSERT_TRUE(first && second.succeeded());
    std::vector<std::string> order;
    const std::function<QCoro::Task<void>(Store::MaterialPtr)> slowA
        = [&](auto) { return slowStep(order, "a"); };
    const std::function<QCoro::Task<void>(Store::MaterialPtr)> slowB
        = [&](auto) { return slowStep(order, "b"); };
    // Both operations are started before either is awaited, since QCoro tasks begin running when
    // called. Without the ordering, "b in" would appear before "a out".
    auto a = first->withMaterial(slowA);
    auto b = (*second.value)->withMaterial(slowB);
    EXPECT_TRUE(settle(std::move(a)).succeeded());
    EXPECT_TRUE(settle(std::move(b)).succeeded());
    EXPECT_EQ(order, (std::vector<std::string> {"a in", "a out", "b in", "b out"}));
}

TEST_F(PrivateStoreTest, ImportingSharedKeysWritesOnceAndKeepsTheDeviceKey)
{
    const auto own = material(7, 2);
    const auto shared = EmergencySharedKeys::fromOwn(*own);
    const auto identity = *session->identity();
    // Import takes the identity and the local key bytes directly instead of the session. The key
    // must be the one the session uses, because open() reads the result back through the session.
    const auto import = [&](std::shared_ptr<EmergencySharedKeys> keys) {
        return settle(Store::importCandidateMaterial(
            keychain, barrier, identity, core::SecretBytes(filled(0x42)), [] { return true; },
            keys));
    };
    ASSERT_TRUE(import(shared).succeeded());
    const auto written = keychain->peek(kEntry);
    ASSERT_TRUE(written);
    const auto store = open();
    ASSERT_TRUE(store.succeeded());
    const auto keys = settle((*store.value)->publicKeys());
    EXPECT_EQ(keys.value->first, own->declaration());
    // Shared keys do not include the device key, so the import has to make a new one and its
    // certificate differs from the original's.
    EXPECT_NE(keys.value->second.publicKey, own->certificate().publicKey);

    EXPECT_TRUE(import(shared).succeeded());
    EXPECT_EQ(keychain->peek(kEntry), written);
    // The same version number with other keys is a conflict, not a repeat: the import fails and
    // the first record stays.
    const auto otherKeys = EmergencySharedKeys::fromOwn(*material(8, 2));
    EXPECT_TRUE(import(otherKeys).failedWith<EmergencyPrivateStoreFailure>());
    EXPECT_EQ(keychain->peek(kEntry), written);
}

} // namespace
} // namespace emergency
