// The alert feature's Signal store: its fresh shape, pre-key ids, pinning, and one PreKey
// message from a throw-away sender store to a receiving store, which consumes exactly the set
// the message used.
#include "features/emergency/crypto/emergency_signal_store.h"
#include "features/emergency/domain/emergency_failure.h"

#include <gtest/gtest.h>
#include <sigproto/errors.h>
#include <sigproto/messages.h>
#include <sigproto/rng.h>
#include <sigproto/session.h>

namespace emergency {
namespace {

using Json = nlohmann::json;

// A new random identity on each call, so two states never stand for the same party. The serialized
// pair stays in a local because create() gets only a view of it.
Json freshState()
{
    sigproto::SystemRng rng;
    const auto pair = sigproto::IdentityKeyPair::generate(rng).serialize();
    return EmergencySignalStore::create(pair.view());
}

// The "other: " prefix keeps an unexpected exception from matching an expected message, and "none"
// marks an action that threw nothing.
std::string failureText(const std::function<void()> &action)
{
    try {
        action();
    } catch (const EmergencyFormatError &e) {
        return e.message();
    } catch (const std::exception &e) {
        return std::string("other: ") + e.what();
    }
    return "none";
}

// Both addresses use device number 1, so it is the name that tells the parties apart. addressKey()
// turns an address into the key used in the peers and sessions maps.
const sigproto::ProtocolAddress kRecipient("11111111-2222-4333-8444-555555555555/account-store", 1);
const sigproto::ProtocolAddress kSender(
    "66666666-7777-4888-8999-aaaaaaaaaaaa/bbbbbbbb-cccc-4ddd-8eee-ffffffffffff/"
    "0123456789abcdef0123456789abcdef",
    1);

// What a sender does for one recipient: a throw-away store, the reserved bundle, one message.
sigproto::CiphertextMessage sendOne(std::int64_t keyId, const Json &bundle, const std::string &text)
{
    // The store works directly on the caller's JSON, so the state has to outlive it. Both are gone
    // when the function returns, and only the message remains.
    auto state = freshState();
    EmergencySignalStore sender(state);
    // The identity from the bundle is pinned before the session is built, so the bundle is checked
    // against a peer already known to the sender.
    sender.pin(EmergencySignalStore::addressKey(kRecipient), bundle.at("identityKey"));
    sigproto::SystemRng rng;
    // One fixed time serves both the session and the message, so the result doesn't depend on the
    // clock.
    const sigproto::Timestamp now {1'765'000'000'000};
    sigproto::process_prekey_bundle(
        EmergencySignalStore::bundle(keyId, bundle), kRecipient, kSender, sender, sender, now, rng);
    const std::vector<std::uint8_t> bytes(text.begin(), text.end());
    return sigproto::encrypt(bytes, kRecipient, kSender, sender, sender, now, rng);
}

TEST(EmergencySignalStoreTest, AFreshStoreHoldsOnlyItsIdentityAndRegistration)
{
    const auto state = freshState();
    EXPECT_EQ(state.at("schema"), 1);
    const auto registration = state.at("registration").get<std::int64_t>();
    EXPECT_GE(registration, 1);
    EXPECT_LE(registration, 16380);
    EXPECT_TRUE(state.at("identity").is_string());
    for (const char *name : {"pre", "signed", "kyber", "public", "peers", "sessions"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(state.at(name), Json::object());
    }
    // Three single values (schema, registration, identity) and the six empty maps make 9, so an
    // additional entry would be noticed.
    EXPECT_EQ(state.size(), 9u);
}

TEST(EmergencySignalStoreTest, KeyIdsOutsideTheRangeOrStillOfferedAreRefused)
{
    auto state = freshState();
    EmergencySignalStore store(state);
    const auto bundle = store.generatePreKey(7);
    EXPECT_EQ(bundle.size(), 7u);
    EXPECT_EQ(bundle.at("registrationId"), state.at("registration"));
    // 2147483648 is one past the largest accepted id, 2147483647, which is tried below. Id 7 is in
    // range but its set is still on offer. All four get the same message.
    for (const std::int64_t id :
        {std::int64_t(0), std::int64_t(-1), std::int64_t(2147483648), std::int64_t(7)}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(failureText([&] { store.generatePreKey(id); }), kRepeatedPreKey);
    }
    EXPECT_NO_THROW(store.generatePreKey(2147483647));
    // Nothing of a refused id was written.
    EXPECT_EQ(state.at("public").size(), 2u);
    EXPECT_EQ(state.at("kyber").size(), 2u);
}

TEST(EmergencySignalStoreTest, APinnedIdentityIsKeptAndAnotherOneIsRefused)
{
    auto state = freshState();
    EmergencySignalStore store(state);
    sigproto::SystemRng rng;
    const auto first = sigproto::IdentityKeyPair::generate(rng).identity_key();
    const auto second = sigproto::IdentityKeyPair::generate(rng).identity_key();
    // Asking for an unknown peer gives nothing; the first save below is what pins it.
    EXPECT_FALSE(store.get_identity(kSender));
    EXPECT_EQ(store.save_identity(kSender, first), sigproto::IdentityChange::NewOrUnchanged);
    const auto pinned = state.at("peers");
    // Saving the pinned identity again must leave the entry exactly as it was, which the
    // comparison with the copy shows.
    EXPECT_EQ(store.save_identity(kSender, first), sigproto::IdentityChange::NewOrUnchanged);
    EXPECT_EQ(state.at("peers"), pinned);
    // A different identity is an error here, not a reported change that replaces the old one.
    EXPECT_EQ(failureText([&] { store.save_identity(kSender, second); }), kIdentityChanged);
    EXPECT_EQ(state.at("peers"), pinned);
    EXPECT_TRUE(store.is_trusted_identity(kSender, first, sigproto::Direction::Receiving));
    EXPECT_FALSE(store.is_trusted_identity(kSender, second, sigproto::Direction::Receiving));
    EXPECT_TRUE(pinned.contains(EmergencySignalStore::addressKey(kSender)));
}

TEST(EmergencySignalStoreTest, OneMessageConsumesExactlyTheSetItUsedAndTheIdCanBeOfferedAgain)
{
    auto receiving = freshState();
    EmergencySignalStore store(receiving);
    // Two sets are offered and only 17 is used, so the checks below can tell consuming one set
    // from clearing them all.
    const auto used = store.generatePreKey(17);
    store.generatePreKey(18);

    const auto message = sendOne(17, used, "help");
    // The first message of a new session carries what the receiver needs to build its side, hence
    // the PreKey type.
    ASSERT_EQ(message.type, sigproto::CiphertextMessageType::PreKey);
    sigproto::SystemRng rng;
    const auto parsed = sigproto::PreKeySignalMessage::deserialize(message.serialized);
    // One store fills all five store roles, so the session, the pinned identity and the used keys
    // all end up in the same JSON.
    const auto plain = sigproto::decrypt_prekey(
        parsed, kSender, kRecipient, {store, store, store, store, store}, rng);
    EXPECT_EQ(std::string(plain.view().begin(), plain.view().end()), "help");
    // The signed and Kyber pre-keys go together with the one-time key: a set serves one message
    // and is not shared with other ids.
    for (const char *name : {"pre", "signed", "kyber", "public"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(receiving.at(name).contains("17"));
        EXPECT_TRUE(receiving.at(name).contains("18"));
    }
    EXPECT_TRUE(receiving.at("sessions").contains(EmergencySignalStore::addressKey(kSender)));

    // The same message again finds no set.
    auto again = receiving;
    EmergencySignalStore replay(again);
    EXPECT_THROW(sigproto::decrypt_prekey(
                     parsed, kSender, kRecipient, {replay, replay, replay, replay, replay}, rng),
        sigproto::Error);

    // The session and the pinned identity are removed separately; each call empties its own map.
    store.deleteSession(kSender);
    store.forget(kSender);
    EXPECT_EQ(receiving.at("sessions"), Json::object());
    EXPECT_EQ(receiving.at("peers"), Json::object());
    // Id 17 was refused only while its set was on offer. Now that the set is consumed, the id is
    // free.
    EXPECT_NO_THROW(store.generatePreKey(17));
}

TEST(EmergencySignalStoreTest, ABundleWhoseKeysDoNotMatchTheirSignaturesOpensNoSession)
{
    auto receiving = freshState();
    EmergencySignalStore store(receiving);
    auto bundle = store.generatePreKey(3);
    // Both sets come from one store and so share one identity. After the swap the fault lies only
    // in the key not belonging to its signature, not in a foreign signer.
    auto other = store.generatePreKey(4);
    bundle["signedPreKey"] = other["signedPreKey"];
    // The exception must come out of sendOne(), so no message is ever produced for such a bundle.
    EXPECT_THROW(sendOne(3, bundle, "x"), sigproto::Error);
}

} // namespace
} // namespace emergency
