/*
 * Exercises the emergency trust store end to end over an in-memory keychain: creating the record,
 * pinning peers, reopening, exporting, and importing trust from another device. Each asynchronous
 * store call is run through settle, and its outcome is then checked together with the keychain
 * entry, either as sealed bytes or opened with the session's key. Several tests put a hand-sealed
 * or outdated entry into the keychain directly, to reach states the store's own calls would not
 * readily produce. The sequence number inside the record shows how many writes took place.
 */
#include "emergency_store_fixture.h"
#include "features/emergency/data/emergency_trust_record.h"
#include "features/emergency/data/emergency_trust_store.h"
#include "features/emergency/domain/emergency_failure.h"
#include "features/emergency/domain/emergency_own_material.h"
#include "features/emergency/trust/emergency_key_trust.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace emergency {
namespace {

using namespace testing;
using Store = EmergencyTrustStore;

const std::string kEntry = "zemaro.emergency.trust.v1." + kAccount + "." + kDevice;
const std::string kPeer = kOtherAccount;
const std::string kThirdPeer = "2b3c4d5e-6f7a-4b8c-9d0e-1f2a3b4c5d6e";

// Apart from the account, only the pair and the version vary; the other seeds are fixed. Two calls
// for one account with versions 1 and 2 therefore give a declaration and its successor, and equal
// arguments give equal declarations.
std::shared_ptr<EmergencyOwnMaterial> peerMaterial(
    const std::string &account, std::uint8_t pairValue, std::int64_t version = 1)
{
    const auto pair = recipientPair(pairValue);
    return EmergencyOwnKeys::instance()->restore(
        account, kDevice, filled(11), pair.view(), filled(12), filled(13), version, 1);
}

// The span only views the string, so the string has to live as long as the span is used.
std::span<const std::uint8_t> bytesOf(const std::string &text)
{
    return {reinterpret_cast<const std::uint8_t *>(text.data()), text.size()};
}

// The test framework builds a new fixture for each test, so no entry or pin carries over from one
// test to another.
struct TrustStoreTest : ::testing::Test, StoreFixture
{
    // Coroutine arguments are named: GCC 12 destroys one made from a temporary twice.
    const Store::Current always = [] { return true; };

    // ASSERT macros cannot be used in a function that returns a value, so a failure is reported
    // here and yields null; callers assert on the pointer before using it.
    std::shared_ptr<Store> initialize()
    {
        auto outcome = settle(Store::initialize(keychain, barrier, session, always));
        EXPECT_TRUE(outcome.succeeded());
        return outcome.value ? *outcome.value : nullptr;
    }
    // Opens the entry of kDevice independently of the store. The sealing label stays at version 1
    // even when the record inside is version 2, so changing it here would derive another key. The
    // entry must exist, as the results are dereferenced unchecked.
    std::string plaintext() const
    {
        const auto context = std::string("vesk/emergency-trust/1|") + kAccount + "|" + kDevice;
        const auto key = core::sealing::derive(filled(0x42), context + "|key");
        const auto sealed = core::base64::decode(*keychain->peek(kEntry));
        const auto open = core::sealing::open(key.view(), *sealed, context);
        return std::string(open->data(), open->data() + open->size());
    }
    testing_support::Outcome<PinnedIdentityPtr> pin(const std::shared_ptr<Store> &store,
        const EmergencyIdentityDeclaration &d, std::string peer)
    {
        return settle(store->acceptAuthenticatedDeclaration(d, peer));
    }
    // By default describes generation 2, version 1, with fixed root and digest values. Tests vary
    // one of them at a time to show which change makes an import fail.
    EmergencyAccountTrustSource source(
        std::string peerTrust, std::int64_t version = 1, std::string digest = b64(filled(5)),
        std::function<bool()> live = [] { return true; })
    {
        return {kAccount, 2, version, b64(filled(9)), digest, live,
            [peerTrust] { return core::SecretBytes(bytesOf(peerTrust)); }};
    }
};

TEST_F(TrustStoreTest, InitializeWritesAnEmptyVersion2RecordOnce)
{
    EXPECT_EQ(Store::storageKey(kAccount, kDevice), kEntry);
    ASSERT_TRUE(initialize());
    EXPECT_EQ(plaintext(),
        R"(["vesk/emergency-trust/2",")" + kAccount + R"(",")" + kDevice + R"(",1,[],null])");
    EXPECT_TRUE(keychain->peek("zemaro.pin.cleanup.v1." + kAccount));
    // A second initialize must fail rather than replace the record, which would lose the pins in
    // it.
    EXPECT_TRUE(settle(Store::initialize(keychain, barrier, session, always))
                    .failedWith<EmergencyTrustStoreFailure>());
}

TEST_F(TrustStoreTest, PinsOnFirstSightAndOnlyAcceptsSuccessors)
{
    const auto store = initialize();
    ASSERT_TRUE(store);
    const auto v1 = peerMaterial(kPeer, 7)->declaration();
    const auto first = pin(store, v1, kPeer);
    ASSERT_TRUE(first.succeeded());
    const auto afterFirst = keychain->peek(kEntry);

    const auto again = pin(store, v1, kPeer);
    ASSERT_TRUE(again.succeeded());
    EXPECT_EQ(*again.value, *first.value);
    // Repeating a pinned declaration writes nothing; a write would have raised the sequence and so
    // changed the entry.
    EXPECT_EQ(keychain->peek(kEntry), afterFirst);

    // Version 2 succeeds the pinned version 1, so offering version 1 again afterwards is a step
    // back and is refused.
    const auto lower = pin(store, peerMaterial(kPeer, 8, 2)->declaration(), kPeer);
    ASSERT_TRUE(lower.succeeded());
    EXPECT_TRUE(pin(store, v1, kPeer).failedWith<EmergencyDeclarationRejected>());
    // The declaration names kPeer's account, so it cannot be pinned for a different peer.
    EXPECT_TRUE(pin(store, v1, kThirdPeer).failedWith<EmergencyDeclarationRejected>());

    const auto reopened = settle(Store::open(keychain, barrier, session));
    ASSERT_TRUE(reopened.succeeded());
    const auto pinned = settle((*reopened.value)->identity(kPeer));
    ASSERT_TRUE(pinned.succeeded() && *pinned.value);
    EXPECT_EQ((*pinned.value)->declaration.recipientKeyVersion, 2);
    // An unknown peer is a successful but empty result, not a failure.
    EXPECT_FALSE(*settle((*reopened.value)->identity(kThirdPeer)).value);
    // Initialize wrote 1, the first pin 2 and the successor 3; the repeat and the two refusals did
    // not count.
    EXPECT_TRUE(plaintext().find(R"(",3,[[")") != std::string::npos); // sequence 3
}

TEST_F(TrustStoreTest, AnOlderCopyOfTheEntryIsRefused)
{
    const auto store = initialize();
    ASSERT_TRUE(store);
    // This copy is correctly sealed and holds sequence 1, so the key alone cannot tell it is
    // stale. The pin below moves the record on to sequence 2.
    const auto old = *keychain->peek(kEntry);
    ASSERT_TRUE(pin(store, peerMaterial(kPeer, 7)->declaration(), kPeer).succeeded());
    keychain->put(kEntry, old);
    EXPECT_TRUE(settle(store->identity(kPeer)).failedWith<EmergencyTrustStoreFailure>());
}

TEST_F(TrustStoreTest, AVersion1RecordOpensAndIsRewrittenAsVersion2)
{
    // The version 1 form has five slots and no observation. Starting at sequence 4, the one pin
    // below must give 5, which shows that the upgrade continues the count instead of restarting
    // it.
    const std::string v1
        = R"(["vesk/emergency-trust/1",")" + kAccount + R"(",")" + kDevice + R"(",4,[]])";
    keychain->put(kEntry, sealFor("vesk/emergency-trust/1", bytesOf(v1)));
    const auto store = settle(Store::open(keychain, barrier, session));
    ASSERT_TRUE(store.succeeded());
    ASSERT_TRUE(pin(*store.value, peerMaterial(kPeer, 7)->declaration(), kPeer).succeeded());
    // rfind with position 0 matches only at the very start, so this is a prefix check.
    EXPECT_EQ(plaintext().rfind(R"(["vesk/emergency-trust/2",)", 0), 0u);
    EXPECT_TRUE(plaintext().find(R"(",5,[[")") != std::string::npos);
}

TEST_F(TrustStoreTest, PortableFormIsCanonicalOnly)
{
    const auto store = initialize();
    ASSERT_TRUE(store);
    ASSERT_TRUE(pin(store, peerMaterial(kPeer, 7)->declaration(), kPeer).succeeded());
    ASSERT_TRUE(pin(store, peerMaterial(kThirdPeer, 8)->declaration(), kThirdPeer).succeeded());
    const auto exported = settle(store->exportAccountTrust());
    ASSERT_TRUE(exported.succeeded());
    const std::string text(exported.value->data(), exported.value->data() + exported.value->size());
    const auto trust = EmergencyKeyTrust::instance();
    const auto decode = [&](const std::string &t) {
        // Decoding for a device other than the exporting one works because the portable form is
        // bound to the account, not to a device.
        return trust_record::decodePortable(bytesOf(t), kAccount, kOtherDevice, *trust);
    };
    EXPECT_EQ(decode(text).size(), 2u);

    auto swapped = nlohmann::ordered_json::parse(text);
    std::swap(swapped[2][0], swapped[2][1]);
    std::string escaped = text;
    // JSON reads the escaped slash as the same string, so only the bytes differ. It is refused
    // because one content has exactly one accepted spelling.
    escaped.replace(escaped.find("vesk/"), 5, "vesk\\/");
    const struct
    {
        const char *why;
        std::string text;
    } cases[] = {
        {"peers out of order", swapped.dump()},
        {"a space", std::string(text).insert(1, " ")},
        {"escaped slash", escaped},
        {"another account",
            nlohmann::ordered_json::array({"vesk/emergency-peer-trust/1", kThirdPeer, swapped[2]})
                .dump()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_THROW(decode(c.text), EmergencyFormatError);
    }
}

TEST_F(TrustStoreTest, ImportMergesPeersAndGuardsAgainstRollback)
{
    // Another device of the account pinned a peer and exported its trust.
    auto otherSession = makeSession(0x42, kOtherDevice);
    // Both devices can share the keychain because the entry name includes the device.
    const auto other = settle(Store::initialize(keychain, barrier, otherSession, always));
    ASSERT_TRUE(other.succeeded());
    ASSERT_TRUE(pin(*other.value, peerMaterial(kPeer, 7)->declaration(), kPeer).succeeded());
    const auto exported = settle((*other.value)->exportAccountTrust());
    const std::string peerTrust(
        exported.value->data(), exported.value->data() + exported.value->size());

    const auto store = initialize();
    ASSERT_TRUE(store);
    const auto root = b64(filled(9));
    // Passes while no account store has been observed. The import below records generation 2,
    // after which the same claim is refused.
    ASSERT_TRUE(settle(store->verifyAccountStoreMissing(2, root)).succeeded());
    ASSERT_TRUE(settle(store->importAccountTrust(source(peerTrust), 2, root)).succeeded());
    EXPECT_TRUE(*settle(store->identity(kPeer)).value);
    const auto written = keychain->peek(kEntry);

    // The same version with the same digest is a repeat: it succeeds without a write.
    EXPECT_TRUE(settle(store->importAccountTrust(source(peerTrust), 2, root)).succeeded());
    EXPECT_EQ(keychain->peek(kEntry), written);
    // Version 1 was already seen with another digest, so the same version now claims different
    // contents.
    EXPECT_TRUE(settle(store->importAccountTrust(source(peerTrust, 1, b64(filled(6))), 2, root))
                    .failedWith<EmergencyTrustStoreFailure>());
    auto older = source(peerTrust);
    // Generation 1 is below the recorded 2 and is refused, although the expected generation passed
    // in agrees with it.
    older.generation = 1;
    EXPECT_TRUE(
        settle(store->importAccountTrust(older, 1, root)).failedWith<EmergencyTrustStoreFailure>());
    EXPECT_EQ(keychain->peek(kEntry), written);
    EXPECT_TRUE(
        settle(store->verifyAccountStoreMissing(2, root)).failedWith<EmergencyTrustStoreFailure>());
    // Generation 3 is newer than the one observed, so a store missing there contradicts nothing.
    EXPECT_TRUE(settle(store->verifyAccountStoreMissing(3, root)).succeeded());
}

TEST_F(TrustStoreTest, ImportThatLosesPermissionAfterWritingSaysTheRecordWasWritten)
{
    auto otherSession = makeSession(0x42, kOtherDevice);
    const auto other = settle(Store::initialize(keychain, barrier, otherSession, always));
    ASSERT_TRUE(other.succeeded());
    ASSERT_TRUE(pin(*other.value, peerMaterial(kPeer, 7)->declaration(), kPeer).succeeded());
    const auto exported = settle((*other.value)->exportAccountTrust());
    const std::string peerTrust(
        exported.value->data(), exported.value->data() + exported.value->size());
    const auto store = initialize();
    ASSERT_TRUE(store);
    const auto before = keychain->peek(kEntry);

    // The opened shared store is disposed while the write is under way.
    auto keychainSeen = keychain;
    // Stays true until the entry changes, so permission is lost exactly when the write lands, with
    // no timing involved.
    const std::function<bool()> live
        = [keychainSeen, before] { return keychainSeen->peek(kEntry) == before; };
    const auto outcome = settle(
        store->importAccountTrust(source(peerTrust, 1, b64(filled(5)), live), 2, b64(filled(9))));
    const auto failure = outcome.failure<EmergencyTrustStoreFailure>();
    ASSERT_TRUE(failure);
    // The caller must be able to tell this failure from one that left the record untouched.
    EXPECT_TRUE(failure->written());
    EXPECT_NE(keychain->peek(kEntry), before);
    // The entry is whole and current: the store reads it on.
    const auto pinned = settle(store->identity(kPeer));
    ASSERT_TRUE(pinned.succeeded());
    EXPECT_TRUE(*pinned.value);
}

TEST_F(TrustStoreTest, ACandidateSessionReadsPinsAndVerifiesAccountTrustWithoutAnEntry)
{
    const auto store = initialize();
    ASSERT_TRUE(store);
    ASSERT_TRUE(pin(store, peerMaterial(kPeer, 7)->declaration(), kPeer).succeeded());
    const auto identity = *session->identity();
    // Reads with a bare identity and key instead of a session. Key byte 0x42 matches the one that
    // sealed the entry; 0x43 cannot open it.
    const auto candidate = [&](std::uint8_t keyByte) {
        auto key = core::SecretBytes(filled(keyByte));
        return settle(
            Store::candidateIdentity(keychain, barrier, identity, std::move(key), kPeer, always));
    };
    const auto pinned = candidate(0x42);
    ASSERT_TRUE(pinned.succeeded());
    ASSERT_TRUE(*pinned.value);
    EXPECT_EQ((*pinned.value)->declaration, peerMaterial(kPeer, 7)->declaration());
    EXPECT_TRUE(candidate(0x43).failedWith<EmergencyTrustStoreFailure>());

    const auto exported = settle(store->exportAccountTrust());
    const std::string peerTrust(
        exported.value->data(), exported.value->data() + exported.value->size());
    auto fresh = makeSession(0x42, kOtherDevice);
    EXPECT_TRUE(
        settle(Store::verifyAccountTrustContents(keychain, barrier, fresh, source(peerTrust)))
            .succeeded());
    // Verifying must leave no entry behind for a device that had none.
    EXPECT_FALSE(keychain->peek(Store::storageKey(kAccount, kOtherDevice)));
    std::string spaced = peerTrust;
    spaced.insert(1, " ");
    // The stray space comes back as a store failure here, whereas decodePortable throws
    // EmergencyFormatError for it.
    EXPECT_TRUE(settle(Store::verifyAccountTrustContents(keychain, barrier, fresh, source(spaced)))
                    .failedWith<EmergencyTrustStoreFailure>());
}

TEST_F(TrustStoreTest, AFullStoreStillAcceptsSuccessorsOfPinnedPeers)
{
    // 500 peers, each declared by its own root over one identity key.
    const auto identityKey = peerMaterial(kPeer, 7)->declaration().identityKey;
    nlohmann::ordered_json peers = nlohmann::ordered_json::array();
    std::vector<std::string> ids;
    for (int i = 0; i < 500; ++i) {
        // The sum always has twelve digits, so the ids are distinct and ascend as text, from
        // 100000000000 to 100000000499.
        const auto suffix = std::to_string(100000000000 + i);
        ids.push_back("cccccccc-dddd-4eee-8fff-" + suffix.substr(suffix.size() - 12));
        const auto d = signedDeclaration(2, identityKey, 1, ids.back());
        peers.push_back({ids.back(),
            {d.accountId, d.rootVersion, d.rootPublicKey, d.recipientKeyVersion, d.identityKey,
                d.payload, d.signature},
            nlohmann::ordered_json::array()});
    }
    const auto record = nlohmann::ordered_json::array(
        {"vesk/emergency-trust/2", kAccount, kDevice, 1, peers, nullptr})
                            .dump();
    // Written directly to start from a full record without 500 separate pins. The version 1 label
    // is the one the store opens with, whatever version the record has.
    keychain->put(kEntry, sealFor("vesk/emergency-trust/1", bytesOf(record)));
    const auto store = settle(Store::open(keychain, barrier, session));
    ASSERT_TRUE(store.succeeded());

    // kPeer is not among the 500, so it would need a new slot. The failure comes from the store,
    // not from a rejected declaration.
    EXPECT_TRUE(pin(*store.value, peerMaterial(kPeer, 7)->declaration(), kPeer)
                    .failedWith<EmergencyTrustStoreFailure>());
    const auto newer
        = signedDeclaration(2, peerMaterial(kPeer, 8)->declaration().identityKey, 2, ids[0]);
    // A successor replaces the pin of ids[0] and leaves the count at 500, so the limit must not
    // block it.
    EXPECT_TRUE(pin(*store.value, newer, ids[0]).succeeded());
}

} // namespace
} // namespace emergency
