// Frame encryption: exact bytes against an independent implementation, every way a frame can be
// damaged or misdirected, keys of one epoch against the next, and frames the unit plays back.
#include "features/calls/group/sfu_frame_crypto.h"

#include <chrono>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vesk/rng.h>

namespace calls::test {
namespace {

using namespace std::chrono_literals;

using Bytes = std::vector<std::uint8_t>;

Bytes fromHex(std::string_view hex)
{
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(
            static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

std::string toHex(std::span<const std::uint8_t> bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

Bytes rawKey(std::uint8_t first)
{
    Bytes raw(32);
    for (std::size_t i = 0; i < raw.size(); ++i)
        raw[i] = static_cast<std::uint8_t>(first + i);
    return raw;
}

// Deriving costs tens of milliseconds: each test key is derived once per run.
const SfuFrameKey &key(std::uint8_t first)
{
    static std::map<std::uint8_t, SfuFrameKey> keys;
    auto it = keys.find(first);
    if (it == keys.end())
        it = keys.emplace(first, SfuFrameKey::derive(rawKey(first))).first;
    return it->second;
}

const std::array<std::uint8_t, 8> kPrefix {0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8};
const Bytes kVp8Key = fromHex("502d009d012a400168004e8f7a");
const Bytes kVp8Delta = fromHex("31ff00aabbccdd");

struct Keyed
{
    vesk::SeededRng rng {7};
    SfuFrameSealer sealer;
    SfuFrameOpener opener;

    Keyed(SfuFrameCodec codec, int index, std::uint8_t first = 0)
        : sealer(codec, rng)
        , opener(codec)
    {
        sealer.setKey(index, key(first));
        opener.setKey(index, key(first));
    }
};

TEST(SfuFrameCrypto, SealsToTheExactBytesOfAnIndependentImplementation)
{
    // Expected bytes from Python: hashlib.pbkdf2_hmac("sha256", raw, b"vesk/frm/v1", 100000, 16)
    // and cryptography's AESGCM(key).encrypt(prefix + counter, rest, clear).
    EXPECT_EQ(toHex(key(0).bytes()), "9176e56ed99aadb7ba0173e0b62fc038");
    const struct
    {
        const char *why;
        SfuFrameCodec codec;
        const char *frame;
        std::uint32_t counter;
        int index;
        const char *sealed;
    } cases[] = {
        {"opus: the TOC byte stays clear", SfuFrameCodec::Opus, "fc0102030405", 7, 5,
            "fc902bb1fab001119dcb10e9a04a92cd878a7d8c9c4fa1a2a3a4a5a6a7a8000000070c05"},
        {"vp8 key frame: ten clear bytes", SfuFrameCodec::Vp8, "502d009d012a400168004e8f7a",
            0x01020304, 5,
            "502d009d012a4001680035356f403731ab22293446aaff40467e6abf60a1a2a3a4a5a6a7a8010203040c"
            "05"},
        {"vp8 delta frame: three clear bytes, last counter, last index", SfuFrameCodec::Vp8,
            "31ff00aabbccdd", 0xffffffff, 127,
            "31ff003d359024ee0d2ea3bcbcadcf5ea201d30b51b4a3a1a2a3a4a5a6a7a8ffffffff0c7f"},
        {"vp8 key frame shorter than its clear bytes", SfuFrameCodec::Vp8, "5000009d", 0, 0,
            "5000009dd465623cd5ca8564eebaccb3a24ba91fa1a2a3a4a5a6a7a8000000000c00"},
        {"empty frame", SfuFrameCodec::Opus, "", 1, 3,
            "ec7463134f58b03a087864356ae48d00a1a2a3a4a5a6a7a8000000010c03"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        vesk::SeededRng rng(1);
        SfuFrameSealer sealer(c.codec, rng);
        sealer.setKey(c.index, key(0));
        sealer.setNextIvForTest(kPrefix, c.counter);
        EXPECT_EQ(toHex(sealer.seal(fromHex(c.frame))), c.sealed);

        SfuFrameOpener opener(c.codec);
        opener.setKey(c.index, key(0));
        const auto opened = opener.open(fromHex(c.sealed));
        EXPECT_FALSE(opened.drop);
        EXPECT_EQ(toHex(opened.frame), c.frame);
    }
}

TEST(SfuFrameCrypto, DropsADamagedOrMisdirectedFrameWithItsReason)
{
    using D = SfuFrameDrop;
    const auto changed = [](Bytes b, std::size_t at, std::uint8_t value) {
        b[at] = value;
        return b;
    };
    const auto flipped = [](Bytes b, std::size_t at) {
        b[at] ^= 0x01;
        return b;
    };
    Keyed k(SfuFrameCodec::Vp8, 5);
    // Each case gets its own frame: an opened one would otherwise count as a replay.
    const auto sealed = [&] { return k.sealer.seal(kVp8Key); };
    const auto n = kVp8Key.size() + SfuFrameSealer::kOverhead;
    const struct
    {
        const char *why;
        Bytes frame;
        D drop;
    } cases[] = {
        {"a clear byte changed", flipped(sealed(), 4), D::Unauthentic},
        {"the key frame bit flipped, so the clear length changes", flipped(sealed(), 0),
            D::Unauthentic},
        {"a ciphertext byte changed", flipped(sealed(), 11), D::Unauthentic},
        {"a tag byte changed", flipped(sealed(), kVp8Key.size() + 3), D::Unauthentic},
        {"an IV byte changed", flipped(sealed(), n - 3), D::Unauthentic},
        {"one ciphertext byte cut out",
            [&] {
                auto b = sealed();
                b.erase(b.begin() + 12);
                return b;
            }(),
            D::Unauthentic},
        {"IV length not 12", changed(sealed(), n - 2, 16), D::BadTrailer},
        {"key index without a key", changed(sealed(), n - 1, 6), D::UnknownKeyIndex},
        {"key index past the ring", changed(sealed(), n - 1, 200), D::UnknownKeyIndex},
        {"shorter than the trailer",
            [&] {
                auto b = sealed();
                b.resize(SfuFrameSealer::kOverhead - 1);
                return b;
            }(),
            D::Truncated},
        {"empty", Bytes(), D::Truncated},
        {"trailer only, with a known index",
            [] {
                Bytes b(SfuFrameSealer::kOverhead);
                b[b.size() - 2] = 12;
                b[b.size() - 1] = 5;
                return b;
            }(),
            D::Unauthentic},
        {"larger than any frame",
            Bytes(SfuFrameSealer::kMaxFrameSize + SfuFrameSealer::kOverhead + 1), D::Oversize},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        const auto opened = k.opener.open(c.frame);
        EXPECT_EQ(opened.drop, c.drop) << (opened.drop ? toString(*opened.drop) : "opened");
        EXPECT_TRUE(opened.frame.empty());
    }
    // None of that moved the opener off the sender's stream.
    EXPECT_FALSE(k.opener.open(sealed()).drop);
}

TEST(SfuFrameCrypto, AFrameOfOneEpochDoesNotOpenUnderTheNext)
{
    vesk::SeededRng rng(3);
    SfuFrameSealer sealer(SfuFrameCodec::Opus, rng);
    sealer.setKey(3, key(0));
    const Bytes frame = fromHex("fc0102030405");

    SfuFrameOpener onlyNext(SfuFrameCodec::Opus);
    onlyNext.setKey(4, key(100));
    EXPECT_EQ(onlyNext.open(sealer.seal(frame)).drop, SfuFrameDrop::UnknownKeyIndex);

    SfuFrameOpener both(SfuFrameCodec::Opus);
    both.setKey(3, key(0));
    both.setKey(4, key(100));
    auto relabelled = sealer.seal(frame);
    relabelled.back() = 4;
    EXPECT_EQ(both.open(relabelled).drop, SfuFrameDrop::Unauthentic);
    // Frames still in flight from the previous epoch open; two epochs back they no longer do.
    EXPECT_FALSE(both.open(sealer.seal(frame)).drop);
    both.setKey(5, key(200));
    EXPECT_EQ(both.open(sealer.seal(frame)).drop, SfuFrameDrop::UnknownKeyIndex);

    sealer.setKey(5, key(200));
    EXPECT_EQ(both.open(sealer.seal(frame)).frame, frame);
    both.clear();
    EXPECT_EQ(both.open(sealer.seal(frame)).drop, SfuFrameDrop::UnknownKeyIndex);
}

// A member who left holds every member's key of her last epoch. Once a remaining member's frames
// arrive under the new epoch, or a short while after its key came, what the leaver seals under
// the old key and the unit forwards on that member's track must not play as theirs.
TEST(SfuFrameCrypto, TheLeaverCannotSpeakAsARemainingMemberAfterTheEpochChange)
{
    const Bytes frame = fromHex("fc0102030405");
    const struct
    {
        const char *why;
        bool annaSendsUnderTheNewKey;
        std::chrono::milliseconds sinceTheNewKey;
        bool forgeryOpens;
    } cases[] = {
        {"after Anna's newest-epoch frames", true, 0ms, false},
        {"after the grace, Anna silent", false, 6s, false},
        {"within the grace, Anna silent", false, 1s, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        auto now = std::chrono::steady_clock::time_point {} + 1h;
        vesk::SeededRng annaRng(11);
        vesk::SeededRng leaverRng(12);
        SfuFrameSealer anna(SfuFrameCodec::Opus, annaRng);
        SfuFrameSealer leaver(SfuFrameCodec::Opus, leaverRng);
        SfuFrameOpener bob(SfuFrameCodec::Opus, [&now] { return now; });
        anna.setKey(2, key(0));
        leaver.setKey(2, key(0)); // the leaver's copy of Anna's key of epoch 2
        bob.setKey(2, key(0));
        EXPECT_EQ(bob.open(anna.seal(frame)).frame, frame);

        // Epoch 3 without the leaver: frames Anna sealed before she switched are still on
        // their way and open.
        const auto inFlight = anna.seal(frame);
        bob.setKey(3, key(100));
        now += 100ms;
        EXPECT_EQ(bob.open(inFlight).frame, frame);
        if (c.annaSendsUnderTheNewKey) {
            anna.setKey(3, key(100));
            EXPECT_EQ(bob.open(anna.seal(frame)).frame, frame);
        }
        now += c.sinceTheNewKey;
        const auto forged = bob.open(leaver.seal(frame));
        EXPECT_EQ(forged.drop,
            c.forgeryOpens ? std::nullopt : std::optional(SfuFrameDrop::UnknownKeyIndex));
        // Anna's own newest frames go on opening either way.
        anna.setKey(3, key(100));
        EXPECT_EQ(bob.open(anna.seal(frame)).frame, frame);
    }
}

TEST(SfuFrameCrypto, RefusesKeysOutsideTheRingOrGoingBack)
{
    const struct
    {
        const char *why;
        int index;
        std::uint8_t key;
        bool accepted;
    } cases[] = {
        {"the last slot of the ring", 127, 0, true},
        {"past the ring", 128, 0, false},
        {"below zero", -1, 0, false},
        {"below the newest", 9, 0, false},
        {"another key at the newest index", 10, 100, false},
        {"the same key again", 10, 0, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        SfuFrameOpener opener(SfuFrameCodec::Opus);
        opener.setKey(10, key(0));
        if (c.accepted)
            EXPECT_NO_THROW(opener.setKey(c.index, key(c.key)));
        else
            EXPECT_THROW(opener.setKey(c.index, key(c.key)), std::invalid_argument);
    }
    vesk::SeededRng rng(1);
    SfuFrameSealer sealer(SfuFrameCodec::Opus, rng);
    EXPECT_THROW(sealer.seal(Bytes {1}), std::logic_error);
    EXPECT_THROW(sealer.setKey(128, key(0)), std::invalid_argument);
    sealer.setKey(127, key(0));
    EXPECT_THROW(sealer.seal(Bytes(SfuFrameSealer::kMaxFrameSize + 1)), std::length_error);
    EXPECT_EQ(sealer.seal(Bytes(SfuFrameSealer::kMaxFrameSize)).size(),
        SfuFrameSealer::kMaxFrameSize + SfuFrameSealer::kOverhead);
}

TEST(SfuFrameCrypto, NeverRepeatsAnIvUnderOneKey)
{
    Keyed k(SfuFrameCodec::Vp8, 1);
    std::set<std::string> ivs;
    const auto iv = [](const Bytes &sealed) { return toHex(std::span(sealed).last(14).first(12)); };
    for (int i = 0; i < 500; ++i)
        ivs.insert(iv(k.sealer.seal(kVp8Delta)));
    EXPECT_EQ(ivs.size(), 500u);

    // At the end of the counter a fresh prefix takes over rather than wrapping to zero.
    k.sealer.setNextIvForTest(kPrefix, 0xffffffff);
    const auto last = k.sealer.seal(kVp8Delta);
    const auto next = k.sealer.seal(kVp8Delta);
    EXPECT_EQ(iv(last), toHex(kPrefix) + "ffffffff");
    EXPECT_NE(iv(next).substr(0, 16), toHex(kPrefix));
    EXPECT_EQ(iv(next).substr(16), "00000000");
    EXPECT_FALSE(k.opener.open(last).drop);
    EXPECT_FALSE(k.opener.open(next).drop);
}

TEST(SfuFrameCrypto, DropsFramesTheUnitPlaysBack)
{
    Keyed k(SfuFrameCodec::Opus, 2);
    const Bytes frame = fromHex("fc0102");
    std::vector<Bytes> sent;
    for (int i = 0; i < 200; ++i)
        sent.push_back(k.sealer.seal(frame));
    const auto open = [&](const Bytes &sealed) { return k.opener.open(sealed).drop; };

    EXPECT_FALSE(open(sent[150]));
    EXPECT_EQ(open(sent[150]), SfuFrameDrop::Replayed);
    EXPECT_FALSE(open(sent[140])) << "late but within the window";
    EXPECT_EQ(open(sent[140]), SfuFrameDrop::Replayed);
    EXPECT_EQ(open(sent[10]), SfuFrameDrop::Replayed) << "too old to tell";
    EXPECT_FALSE(open(sent[199]));

    // A forgery with a new prefix must not move the window.
    auto forged = sent[100];
    forged[forged.size() - 14] ^= 0xff;
    EXPECT_EQ(open(forged), SfuFrameDrop::Unauthentic);
    EXPECT_EQ(open(sent[199]), SfuFrameDrop::Replayed);

    // The sender starts over (a new prefix): its new stream opens, the old one is done for.
    k.sealer.setKey(2, key(0));
    EXPECT_FALSE(open(k.sealer.seal(frame)));
    EXPECT_EQ(open(sent[198]), SfuFrameDrop::Replayed);
}

// The unit lists a track on a second m-line, or replays a camera's frames on the track of the
// camera the sender started next: between them, the branches of one sender open a frame once.
TEST(SfuFrameCrypto, AFrameOpensOnceOverEveryBranchOfItsSender)
{
    vesk::SeededRng rng(5);
    SfuFrameSealer microphone(SfuFrameCodec::Opus, rng);
    SfuFrameSealer camera(SfuFrameCodec::Vp8, rng);
    microphone.setKey(2, key(0));
    camera.setKey(2, key(0));
    const Bytes voice = fromHex("fc0102");
    std::vector<Bytes> heard, seen;
    for (int i = 0; i < 50; ++i) {
        heard.push_back(microphone.seal(voice));
        seen.push_back(camera.seal(kVp8Delta));
    }
    const auto guard = std::make_shared<SfuReplayGuard>();
    const auto branch = [&](SfuFrameCodec codec) {
        auto opener = std::make_unique<SfuFrameOpener>(codec, SfuFrameOpener::Clock {}, guard);
        opener->setKey(2, key(0));
        return opener;
    };
    auto audio = branch(SfuFrameCodec::Opus);
    auto again = branch(SfuFrameCodec::Opus);
    auto video = branch(SfuFrameCodec::Vp8);
    int opened = 0;
    for (int i = 0; i < 50; ++i) {
        // The copy comes first on every other frame: whichever branch is first plays it.
        auto &first = i % 2 ? *again : *audio;
        auto &second = i % 2 ? *audio : *again;
        opened += first.open(heard[i]).drop ? 0 : 1;
        EXPECT_EQ(second.open(heard[i]).drop, SfuFrameDrop::Replayed);
        opened += video->open(seen[i]).drop ? 0 : 1;
    }
    EXPECT_EQ(opened, 100) << "the sender's two streams share the window without clashing";
    for (const auto &frame : seen)
        EXPECT_EQ(branch(SfuFrameCodec::Vp8)->open(frame).drop, SfuFrameDrop::Replayed);

    // The camera starts again: its new track opens its own frames, never the old camera's.
    camera.setKey(2, key(0));
    auto next = branch(SfuFrameCodec::Vp8);
    EXPECT_FALSE(next->open(camera.seal(kVp8Delta)).drop);
    for (const auto &frame : seen)
        EXPECT_EQ(next->open(frame).drop, SfuFrameDrop::Replayed);
    EXPECT_FALSE(next->open(camera.seal(kVp8Delta)).drop);
}

} // namespace
} // namespace calls::test
