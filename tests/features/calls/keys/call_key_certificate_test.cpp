/*
 * Checks the certificate that ties a pairwise call key to a chat identity, and the wrapping that
 * carries it along with an offer. create() derives the key and signs it, and verify() must give
 * the same key back for the right ids and chat key. The refusal test damages one genuine
 * certificate in a different way per row and expects a single message for all of them. Offers must
 * survive wrapping unchanged, plain ones must be told apart without an error, and damaged wrappers
 * must throw.
 */
#include "core/encoding/base64.h"
#include "features/calls/domain/call_failure.h"
#include "features/calls/keys/call_key_certificate.h"

#include <functional>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <sigproto/keys.h>

namespace calls {
namespace {

using Json = nlohmann::ordered_json;
using Bytes = std::vector<std::uint8_t>;

const std::string kAlice = "1c2d3e4f-5a6b-4c7d-8e9f-0a1b2c3d4e5f";
const std::string kBob = "2d3e4f5a-6b7c-4d8e-9f0a-1b2c3d4e5f6a";

// Both halves are serialized: pair in the form create() takes, publicKey in the form verify()
// takes.
struct Chat
{
    Bytes pair;
    Bytes publicKey;
};

// Generates a new random identity on each call, which is what makes alice and stranger differ.
Chat chatIdentity()
{
    sigproto::SystemRng rng;
    const auto identity = sigproto::IdentityKeyPair::generate(rng);
    const auto serialized = identity.serialize();
    return {Bytes(serialized.view().begin(), serialized.view().end()),
        identity.public_key().serialize()};
}

// Gives the message of a CallFailure, or nullopt when the step went through. Another type of
// exception is not caught here and fails the test.
std::optional<std::string> failureOf(const std::function<void()> &step)
{
    try {
        step();
    } catch (const CallFailure &failure) {
        return failure.message();
    }
    return std::nullopt;
}

TEST(CallKeyCertificate, DerivesTheSamePairwiseKeyOnEveryDeviceAndCertifiesIt)
{
    const auto alice = chatIdentity();
    const auto first = CallKeyCertificate::create(kAlice, kBob, alice.pair);
    const auto second = CallKeyCertificate::create(kAlice, kBob, alice.pair);
    // The key follows from the two ids and the chat key pair alone, so devices that share these
    // arrive at it without exchanging anything.
    EXPECT_TRUE(first.identity == second.identity);
    EXPECT_NE(first.certificate, second.certificate); // a fresh signature each time
    // Changing nothing but the peer's id gives another key.
    EXPECT_FALSE(CallKeyCertificate::create(kAlice, kAlice, alice.pair).identity == first.identity);

    // The ids go in as issuer, then peer, the order used at creation; the table below swaps them
    // to see that it matters.
    const auto key = CallKeyCertificate::verify(first.certificate, kAlice, kBob, alice.publicKey);
    const auto pairwise = sigproto::IdentityKeyPair::deserialize(first.identity.view());
    EXPECT_EQ(key, pairwise.public_key().serialize());
    EXPECT_EQ(Json::parse(first.certificate).size(), 5u);
}

TEST(CallKeyCertificate, RefusesEveryDefect)
{
    const auto alice = chatIdentity();
    const auto stranger = chatIdentity();
    const auto genuine = CallKeyCertificate::create(kAlice, kBob, alice.pair).certificate;
    // Changes one member of the parsed certificate without signing it again. The ordered JSON type
    // keeps the members in their places, so the rest of the text keeps its order.
    const auto with = [&](const std::function<void(Json &)> &change) {
        auto object = Json::parse(genuine);
        change(object);
        return object.dump();
    };
    const auto padded = [&] {
        auto object = Json::parse(genuine);
        // The room left up to the limit is filled with spaces right after the opening brace. With
        // a limit of 2048 and a text of 400 characters, that would be 1648 spaces.
        const auto room = CallKeyCertificate::kMaxLength - object.dump().size();
        auto text = object.dump();
        text.insert(1, std::string(room, ' ')); // valid JSON, exactly at the limit
        return text;
    }();
    ASSERT_EQ(padded.size(), CallKeyCertificate::kMaxLength);

    struct Case
    {
        const char *why;
        std::string certificate;
        // The defaults describe the genuine case, so a row names only what differs.
        std::string issuer = kAlice;
        std::string peer = kBob;
        // Empty stands for Alice's real key, filled in by the loop below.
        Bytes issuerKey = {};
    };
    const Case cases[] = {
        {"2049 characters", " " + padded},
        {"a sixth member", with([](Json &o) { o["x"] = 1; })},
        // Six members in the text, five once read: the last "v" or "s" would win.
        {"v named twice", "{\"v\":2," + genuine.substr(1)},
        {"s named twice, once escaped", "{\"\\u0073\":\"AAAA\"," + genuine.substr(1)},
        {"a and p swapped", genuine, kBob, kAlice},
        {"v 2", with([](Json &o) { o["v"] = 2; })},
        {"v as text", with([](Json &o) { o["v"] = "1"; })},
        {"k of 32 bytes", with([](Json &o) {
             auto k = *core::base64::decode(o["k"].get<std::string>());
             // Drops the last byte of the key and leaves its leading type byte in place.
             k.pop_back();
             o["k"] = core::base64::encode(k);
         })},
        {"k of another key type", with([](Json &o) {
             auto k = *core::base64::decode(o["k"].get<std::string>());
             // The first byte tells the key type. The length stays right, so the refusal has to
             // come from the type or the signature.
             k[0] = 0x06;
             o["k"] = core::base64::encode(k);
         })},
        {"s altered", with([](Json &o) {
             auto s = *core::base64::decode(o["s"].get<std::string>());
             // One flipped bit leaves the length and the Base64 valid, so the signature check
             // itself has to refuse it.
             s[3] ^= 1;
             o["s"] = core::base64::encode(s);
         })},
        {"s not Base64", with([](Json &o) { o["s"] = "***"; })},
        {"signed by another chat identity", genuine, kAlice, kBob, stranger.publicKey},
        {"not JSON", "{v:1}"},
        {"a JSON array", "[1,2,3,4,5]"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(failureOf([&] {
            CallKeyCertificate::verify(c.certificate, c.issuer, c.peer,
                c.issuerKey.empty() ? alice.publicKey : c.issuerKey);
        }),
            "Ключ звонков не подтверждён ключом собеседника.");
    }
    // The counterpart to the first row: text exactly at the limit is accepted, spaces included, so
    // one character more is refused for its length.
    EXPECT_EQ(failureOf([&] { CallKeyCertificate::verify(padded, kAlice, kBob, alice.publicKey); }),
        std::nullopt);
}

TEST(CallKeyCertificate, TellsWrappedOffersFromPlainOnes)
{
    const std::string plain = "eyJ2IjoxfQ==";
    // Text that is no wrapper gives nullopt, not an exception; the caller can then treat it as a
    // plain offer.
    EXPECT_EQ(CallKeyCertificate::unwrapOffer(plain), std::nullopt);
    // This certificate would not pass verify(), yet it wraps and unwraps: unwrapping does not
    // vouch for the certificate, which has to be verified separately.
    const auto wrapped = CallKeyCertificate::wrapOffer(plain, "{\"v\":1}");
    const auto opened = CallKeyCertificate::unwrapOffer(wrapped);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->offer, plain);
    EXPECT_EQ(opened->certificate, "{\"v\":1}");

    for (const char *damaged : {R"({"v":3,"certificate":"c","offer":"o","x":1})",
             R"({"v":2,"certificate":"c","offer":"o"})", R"({"v":3,"certificate":1,"offer":"o"})",
             R"({"v":3,"certificate":"c","offer":"o","offer":"p"})",
             R"({"v":3,"certificate":"c","offer":"o","\u006fffer":"p"})", "{not json"}) {
        SCOPED_TRACE(damaged);
        EXPECT_EQ(failureOf([&] { CallKeyCertificate::unwrapOffer(damaged); }),
            "Предложение звонка повреждено.");
    }
}

} // namespace
} // namespace calls
