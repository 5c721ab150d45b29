/*
 * Runs a CallKeyStore over an in-memory keychain and checks both what the store answers and the
 * raw record it leaves behind. Each test builds its own Fixture, drives the store's tasks to their
 * end through settle, and reads the keychain directly where the stored text matters. One record
 * per account maps peer ids to entries, so a change for one peer rewrites text that also holds the
 * others. That shared record is why the tests watch for unchanged text, lost writes and
 * overlapping operations.
 */
#include "call_keys_fixture.h"
#include "core/encoding/base64.h"
#include "core/failure/failure.h"
#include "core/storage/memory_key_value_store.h"
#include "features/calls/keys/call_key_certificate.h"
#include "features/calls/keys/call_key_store.h"
#include "settle.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace calls {
namespace {

using test::ChatIdentity;
using Store = core::MemoryKeyValueStore;

const std::string kAccount = "1c2d3e4f-5a6b-4c7d-8e9f-0a1b2c3d4e5f";
const std::string kPeer = "2d3e4f5a-6b7c-4d8e-9f0a-1b2c3d4e5f6a";
const std::string kOther = "3e4f5a6b-7c8d-4e9f-8a1b-2c3d4e5f6a7b";

// Members initialise in declaration order, so keychain has to stay above store, which is built
// from it. The identities are generated anew for each Fixture, so expectations compare against
// these members and not against fixed bytes.
struct Fixture
{
    std::shared_ptr<Store> keychain = std::make_shared<Store>();
    std::shared_ptr<CallKeyStore> store = std::make_shared<CallKeyStore>(keychain);
    ChatIdentity own = ChatIdentity::make();
    ChatIdentity peer = ChatIdentity::make();

    // The same peer public key goes in whatever peerId is, so entries for kPeer and kOther differ
    // by id and not by remote key. The default live lets the write go ahead.
    testing_support::Outcome<void> prepare(
        const std::string &peerId, bool verified = false,
        CallKeyStore::Liveness live = [] { return true; })
    {
        return settle(store->prepare(
            kAccount, peerId, own.secret(), peer.publicKey, verified, std::move(live)));
    }
    // Flattens two layers, the outcome's value and the keychain's optional text, so an outcome
    // without a value reads like an absent record.
    std::optional<std::string> stored()
    {
        return settle(keychain->read(CallKeyStore::key(kAccount))).value.value_or(std::nullopt);
    }
};

TEST(CallKeyStore, KeepsOneCertifiedEntryPerPeer)
{
    Fixture f;
    ASSERT_TRUE(f.prepare(kPeer, true).succeeded());
    ASSERT_TRUE(f.prepare(kOther).succeeded());

    const auto loaded = settle(f.store->load(kAccount, kPeer));
    // Checks the outcome first and the entry inside it second, so a load that found nothing stops
    // here and not at the double dereference below.
    ASSERT_TRUE(loaded.succeeded() && *loaded.value);
    const auto &material = **loaded.value;
    EXPECT_TRUE(material.verified);
    EXPECT_EQ(material.remote, f.peer.publicKey);
    // Rebuilding the identity works because create gives the same one for the same account, peer
    // and key pair.
    EXPECT_TRUE(
        material.identity == CallKeyCertificate::create(kAccount, kPeer, f.own.pair).identity);
    EXPECT_NO_THROW(
        CallKeyCertificate::verify(material.certificate, kAccount, kPeer, f.own.publicKey));
    EXPECT_EQ(*settle(f.store->peers(kAccount)).value, (std::set<std::string> {kPeer, kOther}));
    // A peer that was never prepared is a successful load holding nullopt, not a failure.
    EXPECT_EQ(*settle(f.store->load(kAccount, "4f5a6b7c-8d9e-4f0a-9b1c-2d3e4f5a6b7c")).value,
        std::nullopt);

    ASSERT_TRUE(settle(f.store->remove(kAccount, kPeer)).succeeded());
    EXPECT_EQ(*settle(f.store->peers(kAccount)).value, (std::set<std::string> {kOther}));
    const auto before = f.stored();
    ASSERT_TRUE(settle(f.store->remove(kAccount, kPeer)).succeeded()); // absent: unchanged
    EXPECT_EQ(f.stored(), before);

    ASSERT_TRUE(settle(f.store->clear(kAccount)).succeeded());
    // kOther was still in the record, so clear has to drop the whole key and not just one entry.
    EXPECT_EQ(f.stored(), std::nullopt);
}

TEST(CallKeyStore, RefusesAnEntryWhoseKeyPairIsNotTheCertifiedOne)
{
    Fixture f;
    ASSERT_TRUE(f.prepare(kPeer).succeeded());
    auto record = nlohmann::ordered_json::parse(*f.stored());
    // Another account's pairwise key pair: its certificate still verifies, the pair does not fit.
    const auto foreign = CallKeyCertificate::create(kAccount, kOther, f.own.pair);
    // Only the identity is swapped. The certificate stays the one made for kPeer, so load has to
    // compare the two to notice.
    record[kPeer]["identity"] = core::base64::encode(foreign.identity.view());
    ASSERT_TRUE(settle(f.keychain->write(CallKeyStore::key(kAccount), record.dump())).succeeded());

    EXPECT_TRUE(settle(f.store->load(kAccount, kPeer)).failedWith<core::FormatError>());
}

TEST(CallKeyStore, WritesNothingOnceTheWorkIsNoLongerWanted)
{
    Fixture f;
    ASSERT_TRUE(f.prepare(kOther).succeeded());
    const auto before = f.stored();
    // One prepare asks twice: the first call makes asked 1 and answers true, the second makes it 2
    // and answers false. Dropping the write still counts as success, so the untouched record is
    // the evidence.
    int asked = 0;
    // True while reading, false by the time it would write.
    ASSERT_TRUE(f.prepare(kPeer, false, [&] { return ++asked < 2; }).succeeded());
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(f.stored(), before);
}

TEST(CallKeyStore, ReportsAWriteTheKeychainDidNotKeep)
{
    struct Case
    {
        const char *why;
        // The keychain operation that gets lost. Removing one peer rewrites the record and so
        // loses a Write, while clear loses a Remove.
        Store::Operation lost;
        std::function<QCoro::Task<void>(Fixture &)> step;
        std::string detail;
    };
    const Case cases[] = {
        {"prepare", Store::Operation::Write,
            [](Fixture &f) {
                return f.store->prepare(
                    kAccount, kPeer, f.own.secret(), f.peer.publicKey, false, [] { return true; });
            },
            "Call key readback failed"},
        {"remove", Store::Operation::Write,
            [](Fixture &f) { return f.store->remove(kAccount, kPeer); },
            "Call key removal readback failed"},
        {"clear", Store::Operation::Remove, [](Fixture &f) { return f.store->clear(kAccount); },
            "Call key deletion failed"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        Fixture f;
        ASSERT_TRUE(f.prepare(kPeer).succeeded());
        // Injected after the first prepare, so that entry is really stored and the fault hits the
        // step under test. Without an entry, remove would have nothing to change.
        f.keychain->inject(c.lost, Store::Fault::Lose);
        const auto outcome = settle(c.step(f));
        const auto failure = outcome.failure<core::FormatError>();
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->detail(), c.detail);
    }
}

TEST(CallKeyStore, OperationsRunOneAfterAnotherSoNoEntryIsLost)
{
    Fixture f;
    // Started together; without the queue both would read the empty record and one entry would
    // be overwritten.
    auto first = f.store->prepare(
        kAccount, kPeer, f.own.secret(), f.peer.publicKey, false, [] { return true; });
    auto second = f.store->prepare(
        kAccount, kOther, f.own.secret(), f.peer.publicKey, false, [] { return true; });
    ASSERT_TRUE(settle(std::move(first)).succeeded());
    ASSERT_TRUE(settle(std::move(second)).succeeded());
    EXPECT_EQ(*settle(f.store->peers(kAccount)).value, (std::set<std::string> {kPeer, kOther}));
}

} // namespace
} // namespace calls
