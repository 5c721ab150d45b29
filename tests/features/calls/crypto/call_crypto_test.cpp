/*
 * Runs the sealed offer and answer exchange of a call, then the encrypted frame channels it
 * yields. The caller seals an SDP, the callee opens and answers it, and the caller opens that
 * answer with the pending state kept from the offer. This order matters, because answering uses up
 * the opened offer and opening a signed answer uses up the pending one. Most refusal cases take a
 * genuine envelope, change one member and encode it again, so the expected message shows which
 * check caught the change. Time comes from a shared value that the tests move by hand.
 */
#include "core/crypto/sealing.h"
#include "core/encoding/base64.h"
#include "core/failure/failure.h"
#include "core/id/uuid.h"
#include "features/calls/crypto/call_crypto.h"
#include "features/calls/crypto/call_crypto_parts.h"
#include "features/calls/domain/call_failure.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sigproto/keys.h>

namespace calls {
namespace {

using Json = nlohmann::ordered_json;
using Bytes = std::vector<std::uint8_t>;

const std::string kCall = "0f8e4a52-61b4-4bd2-9a3e-7c1d2b3e4f50";
// A well-formed id that differs from kCall, so using it fails on the signature and not on the id
// format.
const std::string kOtherCall = "9a1b2c3d-4e5f-4a6b-8c7d-0e1f2a3b4c5d";
const std::string kCaller = "1c2d3e4f-5a6b-4c7d-8e9f-0a1b2c3d4e5f";
const std::string kCallee = "2d3e4f5a-6b7c-4d8e-9f0a-1b2c3d4e5f6a";
const std::string kAudio = "v=0\r\nm=audio 9 RTP 111\r\n";
// Differs from kAudio only by its m=video line, which is what a video offer is refused for
// lacking.
const std::string kVideo = "v=0\r\nm=audio 9 RTP 111\r\nm=video 9 RTP 96\r\n";
constexpr std::int64_t kNow = 1'800'000'000'000; // a whole second

// The keys of one party in serialized form. A sealing or opening call takes the party's own pair
// and the other side's public key.
struct Identity
{
    Bytes pair;
    Bytes publicKey;

    static Identity make()
    {
        sigproto::SystemRng rng;
        const auto identity = sigproto::IdentityKeyPair::generate(rng);
        const auto serialized = identity.serialize();
        return {Bytes(serialized.view().begin(), serialized.view().end()),
            identity.public_key().serialize()};
    }
};

// One CallCrypto plays both ends. What ties a call to a side is the pair and public key passed in,
// so tests can swap them freely.
struct Fixture
{
    // Declared before crypto because members are initialised in order and the clock lambda copies
    // this pointer. Both then share one value, so writing to *now moves the clock that crypto
    // reads.
    std::shared_ptr<std::int64_t> now = std::make_shared<std::int64_t>(kNow);
    CallCrypto crypto {[now = now] { return *now; }};
    Identity caller = Identity::make();
    Identity callee = Identity::make();

    // The ids go in as call, callee, caller, the same order that opening uses. With video set, the
    // envelope carries version 2.
    SealedOffer offer(const std::string &sdp = kAudio, bool video = false)
    {
        return crypto.offer(kCall, kCallee, kCaller, caller.pair, callee.publicKey, sdp, video);
    }
    // Opens as the callee with the default age limit. A CallFailure passes through, to be turned
    // into text by failureOf.
    OpenedOffer open(const std::string &text)
    {
        return crypto.openOffer(kCall, kCallee, kCaller, callee.pair, text, caller.publicKey);
    }
};

// Gives the message of a CallFailure, or nullopt when the step finishes. Any other exception
// escapes and fails the test, so an unexpected error type is not mistaken for a refusal.
std::optional<std::string> failureOf(const std::function<void()> &step)
{
    try {
        step();
    } catch (const CallFailure &failure) {
        return failure.message();
    }
    return std::nullopt;
}

// The text must be valid Base64 holding JSON, as the decoded result is used without a check.
// Ordered JSON keeps the members in their original order when textOf writes them back.
Json envelopeOf(const std::string &text)
{
    const auto bytes = core::base64::decode(text);
    return Json::parse(bytes->begin(), bytes->end());
}

std::string textOf(const Json &envelope)
{
    const auto dumped = envelope.dump();
    return core::base64::encode(
        std::span(reinterpret_cast<const std::uint8_t *>(dumped.data()), dumped.size()));
}

// Flips one bit inside the Base64 member `name`.
std::string altered(const std::string &text, const char *name)
{
    auto envelope = envelopeOf(text);
    auto bytes = *core::base64::decode(envelope[name].get<std::string>());
    // The middle byte keeps the length and the first byte as they were. In a 33-byte value it is
    // index 16, so the member still has the right shape and only its content is wrong.
    bytes[bytes.size() / 2] ^= 0x01;
    envelope[name] = core::base64::encode(bytes);
    return textOf(envelope);
}

// Follows one call from offer to frames, checking at each step which state has been used up.
TEST(CallCrypto, OfferAnswerAndFramesRoundTripBothWays)
{
    Fixture f;
    auto sealed = f.offer(kVideo, true);
    EXPECT_EQ(envelopeOf(sealed.text)["v"], 2);
    EXPECT_EQ(sealed.pending.offerKey().size(), 33u);

    auto opened = f.open(sealed.text);
    EXPECT_EQ(opened.sdp, kVideo);
    EXPECT_EQ(opened.incoming.callerId(), kCaller);

    auto answered = f.crypto.answer(f.callee.pair, opened.incoming, "answer-sdp");
    EXPECT_TRUE(opened.incoming.disposed());
    auto caller = f.crypto.openAnswer(sealed.pending, answered.text, f.callee.publicKey);
    EXPECT_EQ(caller.sdp, "answer-sdp");
    EXPECT_TRUE(sealed.pending.disposed());

    auto &callee = answered.channel;
    const Json state = {{"type", "state"}, {"muted", true}};
    // The first frame has counter 1, not 0, because a receiver starts with 0 as its highest and
    // accepts only larger counters.
    const auto first = caller.channel.seal(state);
    EXPECT_EQ(envelopeOf(first)["n"], 1);
    EXPECT_EQ(callee.open(first), state);
    const Json back = {{"type", "ping"}};
    // This brings the caller's received counter to 1. Its own next frame carries 2, so the check
    // below gets past the replay test and fails on the key alone.
    EXPECT_EQ(caller.channel.open(callee.seal(back)), back);

    // Each direction has its own key: a side cannot open its own frames.
    EXPECT_EQ(failureOf([&] { caller.channel.open(caller.channel.seal(state)); }),
        "Данные звонка не прошли проверку.");
}

// The video flag is a promise checked when sealing: an extra video track in an audio offer is
// allowed, a missing one in a video offer is not.
TEST(CallCrypto, AudioOfferMayCarryVideoButAVideoOfferMustHaveIt)
{
    Fixture f;
    EXPECT_EQ(f.open(f.offer(kVideo, false).text).sdp, kVideo);
    EXPECT_EQ(failureOf([&] { f.offer(kAudio, true); }), "Видеозвонок не содержит видеодорожку.");
}

// The messages also pin the order of the checks. An altered box is reported as a bad signature, so
// the signature covers the box and is verified before decryption.
TEST(CallCrypto, RefusesTamperedOrMisaddressedOffers)
{
    Fixture f;
    const auto text = f.offer().text;
    const auto stranger = Identity::make();
    // Takes Json, not a number, so that a case can change the type of the version as well as its
    // value: text and 1.0 are damage, while the integer 3 is an unsupported version.
    const auto withVersion = [&](Json v) {
        auto envelope = envelopeOf(text);
        envelope["v"] = v;
        return textOf(envelope);
    };
    struct Case
    {
        const char *why;
        // Deferred, so that the exception is thrown inside failureOf and not while the table is
        // built.
        std::function<void()> open;
        const char *message;
    };
    const Case cases[] = {
        {"caller and callee swapped",
            [&] {
                // Only the ids trade places and the keys stay right, which shows that the
                // signature covers the role of each id.
                f.crypto.openOffer(
                    kCall, kCaller, kCallee, f.callee.pair, text, f.caller.publicKey);
            },
            "Подпись звонка не совпала с ключом собеседника."},
        {"another call id",
            [&] {
                f.crypto.openOffer(
                    kOtherCall, kCallee, kCaller, f.callee.pair, text, f.caller.publicKey);
            },
            "Подпись звонка не совпала с ключом собеседника."},
        {"signed by someone else",
            [&] {
                f.crypto.openOffer(
                    kCall, kCallee, kCaller, f.callee.pair, text, stranger.publicKey);
            },
            "Подпись звонка не совпала с ключом собеседника."},
        {"opened with another callee key",
            [&] {
                // Verifying the signature needs only the caller's public key, so it passes here.
                // The wrong callee pair shows up one step later, when the box is decrypted.
                f.crypto.openOffer(
                    kCall, kCallee, kCaller, stranger.pair, text, f.caller.publicKey);
            },
            "Данные звонка не прошли проверку."},
        {"altered box", [&] { f.open(altered(text, "box")); },
            "Подпись звонка не совпала с ключом собеседника."},
        {"altered offer key", [&] { f.open(altered(text, "ek")); },
            "Подпись звонка не совпала с ключом собеседника."},
        {"v as text", [&] { f.open(withVersion("1")); }, "Данные звонка повреждены."},
        {"v as 1.0", [&] { f.open(withVersion(1.0)); }, "Данные звонка повреждены."},
        {"v 3", [&] { f.open(withVersion(3)); }, "Версия видеозвонка не поддерживается."},
        {"an audio offer relabelled as video", [&] { f.open(withVersion(2)); },
            "Подпись звонка не совпала с ключом собеседника."},
        {"not Base64", [&] { f.open("{not base64}"); }, "Данные звонка повреждены."},
        {"a member missing",
            [&] {
                auto envelope = envelopeOf(text);
                envelope.erase("sig");
                f.open(textOf(envelope));
            },
            "Данные звонка повреждены."},
        {"a call id of version 9",
            [&] {
                // The third group starts with 9 where a version 4 id has 4. The id is refused as
                // such before the signature, which would not match either.
                f.crypto.openOffer("0f8e4a52-61b4-9bd2-9a3e-7c1d2b3e4f50", kCallee, kCaller,
                    f.callee.pair, text, f.caller.publicKey);
            },
            "Неверный идентификатор звонка."},
        {"a call id of variant c",
            [&] {
                // The fourth group starts with c, while the standard UUID variant allows only 8,
                // 9, a or b there.
                f.crypto.openOffer("0f8e4a52-61b4-4bd2-ca3e-7c1d2b3e4f50", kCallee, kCaller,
                    f.callee.pair, text, f.caller.publicKey);
            },
            "Неверный идентификатор звонка."},
        {"a malformed caller key",
            [&] { f.crypto.openOffer(kCall, kCallee, kCaller, f.callee.pair, text, Bytes(32, 5)); },
            "Неверный ключ звонка."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        // A case that opens without failure yields nullopt, which equals no message, so a missing
        // refusal fails too.
        EXPECT_EQ(failureOf(c.open), c.message);
    }
    EXPECT_EQ(f.open(text).sdp, kAudio); // the genuine one still opens
    // The same ids in upper case are the same bytes.
    const auto upper = [](const std::string &id) {
        std::string out = id;
        std::transform(out.begin(), out.end(), out.begin(), ::toupper);
        return out;
    };
    // The same offer opens a second time here, so openOffer itself does not refuse repeats.
    EXPECT_EQ(f.crypto
                  .openOffer(upper(kCall), upper(kCallee), upper(kCaller), f.callee.pair, text,
                      f.caller.publicKey)
                  .sdp,
        kAudio);
}

// The limits are inclusive on both sides: 300'000 ms old still opens and 301'000 does not, and a
// stamp may lie ahead of the clock by exactly the allowed skew.
TEST(CallCrypto, OffersOpenWithinTheirAgeAndASmallClockSkew)
{
    struct Case
    {
        const char *why;
        // Negative when the opener's clock is behind the stamp in the offer.
        std::int64_t openedAfterMs;
        bool opens;
    };
    // The skew is a count of seconds, hence the factor 1000. The last row shows that the age limit
    // applies only to the past: 300 seconds ahead is refused although 300 seconds behind is
    // accepted.
    const Case cases[] = {
        {"at once", 0, true},
        {"exactly at the age limit", 300'000, true},
        {"one second past it", 301'000, false},
        {"stamped within the skew ahead", -CallCrypto::kMaxClockSkew.count() * 1000, true},
        {"stamped a second beyond the skew", -(CallCrypto::kMaxClockSkew.count() + 1) * 1000,
            false},
        {"stamped the whole age ahead", -300'000, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        Fixture f;
        // Sealed before the clock moves, so the stamp is kNow and the offset below is the whole
        // age.
        const auto text = f.offer().text;
        *f.now = kNow + c.openedAfterMs;
        const auto failure = failureOf([&] { f.open(text); });
        EXPECT_EQ(failure,
            c.opens ? std::nullopt : std::optional<std::string>("Предложение звонка устарело."));
    }
}

TEST(CallCrypto, GroupCallersMayAllowALongerAge)
{
    Fixture f;
    const auto text = f.offer().text;
    *f.now = kNow + 21'600'000;
    // The last argument replaces the default limit for this call only. 21'600'000 ms is exactly
    // 21600 seconds, so the offer is at its limit and opens, while the default still refuses it
    // below.
    EXPECT_NO_THROW(f.crypto.openOffer(kCall, kCallee, kCaller, f.callee.pair, text,
        f.caller.publicKey, std::chrono::seconds(21600)));
    EXPECT_EQ(failureOf([&] { f.open(text); }), "Предложение звонка устарело.");
}

// The pending offer may be used up only after the answer's shape and signature have passed.
// Otherwise anyone able to deliver a bad answer could stop the real one from being opened.
TEST(CallCrypto, AFailedAnswerBeforeTheKeysLeavesTheOfferForTheGenuineOne)
{
    Fixture f;
    auto sealed = f.offer();
    auto opened = f.open(sealed.text);
    const auto answer = f.crypto.answer(f.callee.pair, opened.incoming, "a").text;
    const auto stranger = Identity::make();

    // A forged answer (another signer) or a damaged one leaves the offer able to open the
    // genuine answer.
    EXPECT_EQ(failureOf([&] { f.crypto.openAnswer(sealed.pending, answer, stranger.publicKey); }),
        "Подпись звонка не совпала с ключом собеседника.");
    EXPECT_EQ(failureOf([&] { f.crypto.openAnswer(sealed.pending, "e30=", f.callee.publicKey); }),
        "Данные звонка повреждены.");
    EXPECT_FALSE(sealed.pending.disposed());
    EXPECT_EQ(f.crypto.openAnswer(sealed.pending, answer, f.callee.publicKey).sdp, "a");
}

// Once the signature holds, the offer's key is spent whether or not the box opens. A retry is then
// refused even with the genuine answer.
TEST(CallCrypto, AnAnswerWithAGoodSignatureButAnAlteredBoxUsesUpTheOffer)
{
    Fixture f;
    auto sealed = f.offer();
    auto opened = f.open(sealed.text);
    const auto answer = f.crypto.answer(f.callee.pair, opened.incoming, "a").text;

    // Re-sign the altered box as the callee would, so only the box is wrong.
    auto envelope = envelopeOf(answer);
    auto box = *core::base64::decode(envelope["box"].get<std::string>());
    box.back() ^= 0x01;
    envelope["box"] = core::base64::encode(box);
    const auto keyPair = sigproto::IdentityKeyPair::deserialize(f.callee.pair);
    // Rebuilds the bytes an answer signs: label, the three ids, offer key, answer key, box. The
    // order must match what openAnswer verifies, or the failure would be the signature message and
    // the pending offer would survive.
    std::vector<std::uint8_t> signedBytes;
    const std::string label = "vesk/call-answer/1";
    signedBytes.insert(signedBytes.end(), label.begin(), label.end());
    for (const auto *id : {&kCall, &kCallee, &kCaller}) {
        // Ids are signed as their raw bytes and not as text, so their letter case has no effect on
        // the signature.
        const auto raw = *core::Uuid::parse(*id);
        signedBytes.insert(signedBytes.end(), raw.bytes().begin(), raw.bytes().end());
    }
    const auto answerKey = *core::base64::decode(envelope["ek"].get<std::string>());
    // Including the offer key binds the answer to this one offer.
    signedBytes.insert(
        signedBytes.end(), sealed.pending.offerKey().begin(), sealed.pending.offerKey().end());
    signedBytes.insert(signedBytes.end(), answerKey.begin(), answerKey.end());
    signedBytes.insert(signedBytes.end(), box.begin(), box.end());
    sigproto::SystemRng rng;
    envelope["sig"] = core::base64::encode(keyPair.sign(signedBytes, rng));

    EXPECT_EQ(failureOf([&] {
        f.crypto.openAnswer(sealed.pending, textOf(envelope), f.callee.publicKey);
    }),
        "Данные звонка не прошли проверку.");
    EXPECT_TRUE(sealed.pending.disposed());
    // The genuine answer now gets the message for damaged data, since the pending state is gone.
    EXPECT_EQ(failureOf([&] { f.crypto.openAnswer(sealed.pending, answer, f.callee.publicKey); }),
        "Данные звонка повреждены.");
}

struct ChannelPair
{
    CallChannel caller;
    CallChannel callee;
};

// Runs the whole exchange and keeps just the two channels, moved out of the results that held
// them.
ChannelPair channels(Fixture &f)
{
    auto sealed = f.offer();
    auto opened = f.open(sealed.text);
    auto answered = f.crypto.answer(f.callee.pair, opened.incoming, "a");
    auto caller = f.crypto.openAnswer(sealed.pending, answered.text, f.callee.publicKey);
    return {std::move(caller.channel), std::move(answered.channel)};
}

// A frame is taken only if its counter is above the highest one received. Going from 1 to 3 is
// fine, but it moves the mark to 3 and so gives up frame 2 for good.
TEST(CallChannel, DropsReplaysAndLateFramesButNotGaps)
{
    Fixture f;
    auto [caller, callee] = channels(f);
    const auto one = caller.seal({{"n", 1}});
    const auto two = caller.seal({{"n", 2}});
    const auto three = caller.seal({{"n", 3}});

    EXPECT_TRUE(callee.open(one).has_value());
    EXPECT_FALSE(callee.open(one).has_value()); // replay
    EXPECT_EQ(callee.open(three), Json({{"n", 3}}));
    EXPECT_FALSE(callee.open(two).has_value()); // late, after 3
    EXPECT_EQ(callee.highestReceived(), 3u);
}

// The counter may move only after a frame has decrypted. If a forged high counter could raise it,
// genuine frames below that value would be dropped.
TEST(CallChannel, RefusesDamagedFramesAndKeepsTheCounterOnAFailedOpen)
{
    Fixture f;
    auto [caller, callee] = channels(f);
    const auto genuine = caller.seal({{"type", "state"}});

    // The counter travels in the open beside the box and is authenticated with it, so changing it
    // to 2 passes the replay check and then fails decryption.
    const auto withN = [&](Json n) {
        auto envelope = envelopeOf(genuine);
        envelope["n"] = n;
        return textOf(envelope);
    };
    struct Case
    {
        const char *why;
        std::string text;
        std::optional<std::string> failure; // nullopt: dropped silently
    };
    // Counters 0 and -5 are not above the starting mark of 0, so they are dropped without an
    // error. The negative one must not wrap to a large unsigned number, which would look new.
    const Case cases[] = {
        {"not Base64", "%%%", "Кадр звонка повреждён."},
        {"n as text", withN("1"), "Кадр звонка повреждён."},
        {"v 2",
            [&] {
                // Frames have a version of their own: 2 is valid for an offer but counts as damage
                // here.
                auto envelope = envelopeOf(genuine);
                envelope["v"] = 2;
                return textOf(envelope);
            }(),
            "Кадр звонка повреждён."},
        {"n 0", withN(0), std::nullopt},
        {"n negative", withN(-5), std::nullopt},
        {"counter moved: other associated data", withN(2), "Данные звонка не прошли проверку."},
        {"altered box", altered(genuine, "box"), "Данные звонка не прошли проверку."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        std::optional<std::string> failure;
        bool dropped = false;
        // failureOf would lose the difference between a frame that opened and one that was
        // dropped, so the result is looked at here.
        try {
            dropped = !callee.open(c.text).has_value();
        } catch (const CallFailure &e) {
            failure = e.message();
        }
        EXPECT_EQ(failure, c.failure);
        if (!c.failure) {
            EXPECT_TRUE(dropped);
        }
        // All cases share one callee, so the mark must still be 0 after each of them for the
        // genuine frame to open at the end.
        EXPECT_EQ(callee.highestReceived(), 0u);
    }
    EXPECT_TRUE(callee.open(genuine).has_value()); // failed opens did not use up counter 1
}

// A disposed channel throws, unlike a replay, which is dropped quietly.
TEST(CallChannel, ADisposedChannelOpensNothing)
{
    Fixture f;
    // Not a structured binding: clang 14 cannot capture one.
    auto pair = channels(f);
    auto &caller = pair.caller;
    auto &callee = pair.callee;
    callee.dispose();
    EXPECT_TRUE(callee.disposed());
    EXPECT_EQ(failureOf([&] {
        callee.open(caller.seal({{"a", 1}}));
    }),
        "Данные звонка не прошли проверку.");
}

// Every offer and answer box holds one object naming `sdp` once. The JSON library ends its input
// at a NUL byte and keeps the last of two members, so the box is read to its last byte and a
// second `sdp`, however spelt, is refused.
TEST(CallCrypto, ABoxIsReadToItsLastByteAndNamesItsSdpOnce)
{
    using namespace std::string_literals;
    const Bytes key(32, 9);
    const Bytes associated {1, 2, 3};
    const std::string damaged = "Данные звонка повреждены.";
    // A marker for core::FormatError, which lets both exception types be compared in the one
    // failure column. It is not the error's own message.
    const std::string notJson = "a format error";
    const struct
    {
        const char *why;
        // Holds its length, so a NUL can sit inside. The literals with a NUL need the s suffix,
        // since a plain literal would be cut off there.
        std::string plaintext;
        std::optional<std::string> failure;
    } cases[] = {
        {"one sdp", R"({"sdp":"v=0"})", std::nullopt},
        {"one sdp, escaped", R"({"\u0073dp":"v=0"})", std::nullopt},
        {"sdp twice", R"({"sdp":"v=0","sdp":"v=1"})", damaged},
        {"sdp twice, once escaped", R"({"sdp":"v=0","\u0073dp":"v=1"})", damaged},
        {"a NUL, then another box", "{\"sdp\":\"v=0\"}\0{\"sdp\":\"v=1\"}"s, notJson},
        {"a NUL, then garbage", "{\"sdp\":\"v=0\"}\0\x7f\x01zz"s, notJson},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        // Sealed directly with the key and associated data that detail::open gets below, so
        // decryption succeeds and only the reading of the plaintext is tested.
        const auto box = core::sealing::seal(key,
            std::span(
                reinterpret_cast<const std::uint8_t *>(c.plaintext.data()), c.plaintext.size()),
            std::string_view(reinterpret_cast<const char *>(associated.data()), associated.size()));
        std::optional<std::string> failure;
        try {
            const auto object = detail::open(key, box, associated);
            EXPECT_EQ(object.at("sdp"), "v=0");
        } catch (const CallFailure &e) {
            failure = e.message();
        } catch (const core::FormatError &) {
            failure = notJson;
        }
        EXPECT_EQ(failure, c.failure);
    }

    // The envelope around a box is read the same way.
    const auto envelope = [](const std::string &text) {
        // Reports damage through an empty result instead of an exception, so the checks below test
        // it as a condition.
        return detail::decodeBase64Json(core::base64::encode(
            std::span(reinterpret_cast<const std::uint8_t *>(text.data()), text.size())));
    };
    EXPECT_TRUE(envelope(R"({"v":1,"ek":"a"})"));
    EXPECT_FALSE(envelope(R"({"v":1,"v":2})"));
    EXPECT_FALSE(envelope("{\"v\":1}\0{\"v\":2}"s));
}

} // namespace
} // namespace calls
