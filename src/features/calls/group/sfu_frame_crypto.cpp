/*
 * Seals encoded media frames with AES-128-GCM and opens them again, refusing repeats. A sealed
 * frame is a clear head, the ciphertext, the tag, the IV, the IV length and the key index, and the
 * opener picks its key by that last byte. Opening asks the replay guard first, decrypts, and then
 * has the guard record the frame, so a frame that fails authentication changes no replay state.
 * The guard tells streams apart by the first 8 IV bytes and orders the frames within each by the
 * 4-byte counter that follows.
 */
#include "features/calls/group/sfu_frame_crypto.h"

#include <algorithm>
#include <bitset>
#include <cstring>
#include <openssl/evp.h>
#include <stdexcept>
#include <string_view>
#include <vesk/rng.h>

namespace calls {

namespace {

// Every device derives with the same salt; changing it splits calls between versions.
constexpr std::string_view kSalt = "vesk/frm/v1";
// Part of the derivation like the salt: both ends need the same count to reach the same key.
constexpr int kIterations = 100000;
constexpr std::size_t kTagSize = 16;
constexpr std::size_t kIvSize = 12;

// The bytes a forwarding unit still reads: the Opus TOC byte; the VP8 frame tag, plus the key
// frame's start code and size. They travel in clear but are authenticated.
std::size_t clearBytes(SfuFrameCodec codec, std::span<const std::uint8_t> frame)
{
    // Sealer and opener both compute this from the frame's first byte, which stays in clear, so
    // they split the frame at the same place. For VP8 a first byte of 0x10 has bit 0 unset and
    // gives 10 bytes, 0x11 gives 3; a 2-byte frame is cut to 2 and has no ciphertext at all.
    std::size_t wanted = 1;
    if (codec == SfuFrameCodec::Vp8 && !frame.empty())
        wanted = (frame[0] & 0x01) == 0 ? 10 : 3;
    return std::min(wanted, frame.size());
}

} // namespace

const char *toString(SfuFrameDrop drop)
{
    switch (drop) {
    case SfuFrameDrop::Truncated:
        return "truncated";
    case SfuFrameDrop::Oversize:
        return "oversize";
    case SfuFrameDrop::BadTrailer:
        return "bad trailer";
    case SfuFrameDrop::UnknownKeyIndex:
        return "unknown key index";
    case SfuFrameDrop::Unauthentic:
        return "unauthentic";
    case SfuFrameDrop::Replayed:
        return "replayed";
    }
    // Reached only by a value outside the enum; the switch has no default, so a compiler can warn
    // about an unhandled reason.
    return "?";
}

SfuFrameKey SfuFrameKey::derive(std::span<const std::uint8_t> rawKey)
{
    if (rawKey.size() != kRawKeySize)
        throw std::invalid_argument("a frame key is derived from 32 bytes");
    // PBKDF2 writes straight into the secret buffer, so no plain copy of the derived key is made
    // here.
    core::SecretBytes key(kKeySize);
    if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char *>(rawKey.data()),
            static_cast<int>(rawKey.size()), reinterpret_cast<const unsigned char *>(kSalt.data()),
            static_cast<int>(kSalt.size()), kIterations, EVP_sha256(), static_cast<int>(kKeySize),
            key.data())
        != 1)
        throw std::runtime_error("frame key derivation failed");
    return SfuFrameKey(std::move(key));
}

namespace detail {

// One AES-128-GCM key schedule kept for every frame; only the IV changes.
class GcmContext
{
public:
    GcmContext(std::span<const std::uint8_t> key, bool encrypt)
        : m_ctx(EVP_CIPHER_CTX_new())
        , m_encrypt(encrypt)
    {
        if (!m_ctx
            || EVP_CipherInit_ex(
                   m_ctx, EVP_aes_128_gcm(), nullptr, key.data(), nullptr, encrypt ? 1 : 0)
                != 1) {
            // A constructor that throws gets no destructor call, so the context is freed here;
            // freeing null is allowed.
            EVP_CIPHER_CTX_free(m_ctx);
            throw std::runtime_error("AES-GCM set-up failed");
        }
    }
    ~GcmContext() { EVP_CIPHER_CTX_free(m_ctx); }
    GcmContext(const GcmContext &) = delete;
    GcmContext &operator=(const GcmContext &) = delete;

    // in and out have the same length; tag is 16 bytes. False on any failure, the tag's included.
    bool run(std::span<const std::uint8_t> iv, std::span<const std::uint8_t> aad,
        std::span<const std::uint8_t> in, std::uint8_t *out, std::uint8_t *tag)
    {
        // The order of steps is fixed by GCM: IV, authenticated data, payload, final. The same
        // context serves frame after frame, so calls on one context must not overlap.
        int len = 0;
        // Null cipher and key keep the schedule set in the constructor. No IV length is set
        // because GCM's default is the 12 bytes used here.
        if (EVP_CipherInit_ex(m_ctx, nullptr, nullptr, nullptr, iv.data(), m_encrypt ? 1 : 0) != 1)
            return false;
        // A null output pointer marks the input as authenticated data, which is covered by the tag
        // but not encrypted.
        if (!aad.empty()
            && EVP_CipherUpdate(m_ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size()))
                != 1)
            return false;
        if (!in.empty()
            && EVP_CipherUpdate(m_ctx, out, &len, in.data(), static_cast<int>(in.size())) != 1)
            return false;
        // When opening, the expected tag has to be in place before the final step, which does the
        // comparison.
        if (!m_encrypt
            && EVP_CIPHER_CTX_ctrl(m_ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag)
                != 1)
            return false;
        // GCM has no padding, so the final step adds no payload bytes; the buffer just gives it
        // somewhere to point.
        std::uint8_t tail[16];
        if (EVP_CipherFinal_ex(m_ctx, tail, &len) != 1)
            return false;
        // When sealing, the tag exists only after the final step.
        return !m_encrypt
            || EVP_CIPHER_CTX_ctrl(m_ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), tag)
            == 1;
    }

private:
    EVP_CIPHER_CTX *m_ctx;
    bool m_encrypt;
};

} // namespace detail

// The generator is kept by pointer and used again at each new prefix, so it must outlive the
// sealer.
SfuFrameSealer::SfuFrameSealer(SfuFrameCodec codec, vesk::Rng &rng)
    : m_codec(codec)
    , m_rng(&rng)
{ }

// Defined here because destroying or moving the context's unique_ptr needs the complete GcmContext
// type.
SfuFrameSealer::~SfuFrameSealer() = default;
SfuFrameSealer::SfuFrameSealer(SfuFrameSealer &&) noexcept = default;
SfuFrameSealer &SfuFrameSealer::operator=(SfuFrameSealer &&) noexcept = default;

void SfuFrameSealer::setKey(int keyIndex, const SfuFrameKey &key)
{
    if (keyIndex < 0 || keyIndex >= kKeyRingSize)
        throw std::invalid_argument("key index outside the ring");
    // Built before anything else changes: if it throws, the earlier context, index and prefix
    // remain in use together.
    m_context = std::make_unique<detail::GcmContext>(key.bytes(), true);
    m_keyIndex = keyIndex;
    newPrefix();
}

void SfuFrameSealer::newPrefix()
{
    // The receiver sees a new prefix as a new stream, so the counter can restart at 0 without
    // looking like a replay.
    m_rng->fill(m_prefix);
    m_counter = 0;
}

// Call it after setKey, which would otherwise overwrite both values with a fresh prefix and a zero
// counter.
void SfuFrameSealer::setNextIvForTest(std::array<std::uint8_t, 8> prefix, std::uint32_t counter)
{
    m_prefix = prefix;
    m_counter = counter;
}

std::vector<std::uint8_t> SfuFrameSealer::seal(std::span<const std::uint8_t> frame)
{
    if (!m_context)
        throw std::logic_error("no frame key yet");
    if (frame.size() > kMaxFrameSize)
        throw std::length_error("frame too large to seal");
    const auto clear = clearBytes(m_codec, frame);
    // For a 100-byte frame the result has 130: head and ciphertext in 0 to 99, tag from 100, IV
    // from 116, the IV length at 128 and the key index at 129.
    std::vector<std::uint8_t> out(frame.size() + kOverhead);
    std::copy_n(frame.begin(), clear, out.begin());
    std::uint8_t *const tag = out.data() + frame.size();
    std::uint8_t *const iv = tag + kTagSize;
    std::copy(m_prefix.begin(), m_prefix.end(), iv);
    // The counter is stored high byte first, as open reads it: 258 becomes 0, 0, 1, 2.
    for (int i = 0; i < 4; ++i)
        iv[8 + i] = static_cast<std::uint8_t>(m_counter >> (24 - 8 * i));
    // A counter that wraps would repeat an IV under the same key: start a new prefix instead.
    if (m_counter == UINT32_MAX)
        newPrefix();
    else
        ++m_counter;
    // The clear head goes in as authenticated data. The IV was written and the counter moved on
    // beforehand, so a failure here uses this IV up rather than leaving it to the next frame.
    if (!m_context->run(
            {iv, kIvSize}, frame.first(clear), frame.subspan(clear), out.data() + clear, tag))
        throw std::runtime_error("AES-GCM sealing failed");
    out[out.size() - 2] = static_cast<std::uint8_t>(kIvSize);
    out[out.size() - 1] = static_cast<std::uint8_t>(m_keyIndex);
    return out;
}

struct SfuReplayGuard::Stream
{
    Prefix prefix;
    std::uint32_t highest = 0;
    // Bit n stands for counter highest - n, so bit 0 is the highest counter itself.
    std::bitset<kReplayWindow> seen;
    std::uint64_t heard = 0; // the key's admission count when it last admitted a frame
};

// The streams of one key index. A stream is left only for a newer one, and a left stream is
// refused from then on, so the unit cannot play an earlier stream of the same key back; only
// the last kRetiredStreams are remembered.
struct SfuReplayGuard::Key
{
    int index = 0;
    std::vector<Stream> streams;
    std::vector<Prefix> retired; // the oldest first
    std::uint64_t admissions = 0;

    // Forgets the stream's window and remembers its prefix once. When 256 prefixes are held, the
    // oldest gives way to the new one.
    void retire(const Prefix &prefix)
    {
        std::erase_if(streams, [&](const Stream &s) { return s.prefix == prefix; });
        if (std::find(retired.begin(), retired.end(), prefix) != retired.end())
            return;
        if (retired.size() == kRetiredStreams)
            retired.erase(retired.begin());
        retired.push_back(prefix);
    }
};

SfuReplayGuard::SfuReplayGuard() = default;
SfuReplayGuard::~SfuReplayGuard() = default;

SfuReplayGuard::Key *SfuReplayGuard::find(int keyIndex) const
{
    for (const auto &key : m_keys)
        if (key->index == keyIndex)
            return key.get();
    return nullptr;
}

// Reads state without changing it, so both fresh and admit can use it; the caller holds m_lock. A
// prefix neither retired nor followed counts as a new stream.
bool SfuReplayGuard::freshIn(const Key &key, const Prefix &prefix, std::uint32_t counter)
{
    if (std::find(key.retired.begin(), key.retired.end(), prefix) != key.retired.end())
        return false;
    for (const auto &stream : key.streams) {
        if (stream.prefix != prefix)
            continue;
        if (counter > stream.highest)
            return true;
        // Cannot underflow, as counter is at most highest here. With highest 200, counter 73 has
        // age 127 and passes if unseen, while 72 has age 128 and is refused.
        const auto age = stream.highest - counter;
        return age < kReplayWindow && !stream.seen[age];
    }
    return true;
}

// The answer may be outdated once the lock is released, so true is no permission to play the
// frame; admit repeats the test under its own lock.
bool SfuReplayGuard::fresh(int keyIndex, const Prefix &prefix, std::uint32_t counter) const
{
    std::lock_guard guard(m_lock);
    if (keyIndex < m_floor)
        return false;
    const Key *key = find(keyIndex);
    return !key || freshIn(*key, prefix, counter);
}

// Call it only for a frame whose tag has matched, since it moves windows and retires streams that
// forged frames could otherwise disturb.
bool SfuReplayGuard::admit(
    int keyIndex, const Prefix &prefix, std::uint32_t counter, const std::optional<Prefix> &left)
{
    std::lock_guard guard(m_lock);
    if (keyIndex < m_floor)
        return false;
    Key *key = find(keyIndex);
    if (!key) {
        auto added = std::make_unique<Key>();
        added->index = keyIndex;
        key = added.get();
        // Inserting before the first larger index keeps m_keys sorted, which lets the trimming
        // below take the lowest index from the front.
        const auto at = std::find_if(m_keys.begin(), m_keys.end(),
            [&](const std::unique_ptr<Key> &k) { return k->index > keyIndex; });
        m_keys.insert(at, std::move(added));
        // With 0 to 3 held, adding 4 drops 0 and raises the floor to 1. If the new index is itself
        // the lowest, as 1 added to 2, 3, 4 and 5, it is the one dropped and the frame is refused.
        while (m_keys.size() > kKeyIndexes) {
            m_floor = m_keys.front()->index + 1;
            if (m_keys.front().get() == key)
                key = nullptr;
            m_keys.erase(m_keys.begin());
        }
        if (!key)
            return false;
    }
    if (!freshIn(*key, prefix, counter))
        return false;
    // Done after the freshness test, so a repeated frame cannot retire a stream, and before the
    // search below, since retiring erases from the vector and would invalidate the iterator.
    if (left && *left != prefix)
        key->retire(*left);
    auto stream = std::find_if(key->streams.begin(), key->streams.end(),
        [&](const Stream &s) { return s.prefix == prefix; });
    if (stream == key->streams.end()) {
        if (key->streams.size() == kStreams) {
            // A ninth stream displaces the one whose last admitted frame lies furthest back in the
            // key's admission count. Its prefix is retired, so its later frames are refused rather
            // than taken for a new stream.
            const auto quietest = std::min_element(key->streams.begin(), key->streams.end(),
                [](const Stream &a, const Stream &b) { return a.heard < b.heard; });
            key->retire(quietest->prefix);
        }
        key->streams.push_back(Stream {prefix, counter, {}, 0});
        stream = std::prev(key->streams.end());
    } else if (counter > stream->highest) {
        const auto step = counter - stream->highest;
        // Shifting realigns the bits to the new highest: going from 10 to 13 moves the mark of 10
        // from bit 0 to bit 3. A jump of 128 or more leaves no old counter inside the window.
        stream->seen = step >= kReplayWindow ? std::bitset<kReplayWindow>() : stream->seen << step;
        stream->highest = counter;
    }
    stream->seen[stream->highest - counter] = true;
    stream->heard = ++key->admissions;
    return true;
}

// The key of one index, and the stream of the sender this branch carried last under it.
struct SfuFrameOpener::Slot
{
    Slot(int index, const SfuFrameKey &frameKey)
        : keyIndex(index)
        , key(frameKey.bytes())
        , context(frameKey.bytes(), false)
    { }

    int keyIndex;
    // Kept beside the context so that setKey can tell a repeated install from a different key at
    // the same index.
    core::SecretBytes key;
    detail::GcmContext context;
    std::optional<SfuReplayGuard::Prefix> current;
};

// An opener given no guard recognises only the repeats that it has received itself.
SfuFrameOpener::SfuFrameOpener(
    SfuFrameCodec codec, Clock clock, std::shared_ptr<SfuReplayGuard> guard)
    : m_codec(codec)
    , m_clock(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); }))
    , m_guard(guard ? std::move(guard) : std::make_shared<SfuReplayGuard>())
{ }

SfuFrameOpener::~SfuFrameOpener() = default;
SfuFrameOpener::SfuFrameOpener(SfuFrameOpener &&) noexcept = default;
SfuFrameOpener &SfuFrameOpener::operator=(SfuFrameOpener &&) noexcept = default;

void SfuFrameOpener::setKey(int keyIndex, const SfuFrameKey &key)
{
    if (keyIndex < 0 || keyIndex >= SfuFrameSealer::kKeyRingSize)
        throw std::invalid_argument("key index outside the ring");
    if (!m_slots.empty()) {
        const auto &newest = *m_slots.back();
        if (keyIndex < newest.keyIndex)
            throw std::invalid_argument("key index older than the newest");
        // Installing the same key again changes nothing: the earlier slot stays and the grace
        // period is not restarted.
        if (keyIndex == newest.keyIndex) {
            if (newest.key.view().size() != key.bytes().size()
                || !(core::SecretBytes(key.bytes()) == newest.key))
                throw std::invalid_argument("another key for the same index");
            return;
        }
    }
    auto slot = std::make_unique<Slot>(keyIndex, key);
    // Trims to one slot so that the new one makes two: with 4 and 5 held, installing 6 leaves 5
    // and 6. The new slot is built first, so a throw there leaves the old keys usable.
    while (m_slots.size() > 1)
        m_slots.erase(m_slots.begin());
    m_slots.push_back(std::move(slot));
    m_newestSince = m_clock();
}

// The guard is kept. A lower index may be installed afterwards, but frames already recorded under
// an index remain refused.
void SfuFrameOpener::clear()
{
    m_slots.clear();
}

// The grace period has no timer; it is checked here as a frame arrives, before the lookup, so a
// late frame of the old index finds no slot. A lone key does not expire.
SfuFrameOpener::Slot *SfuFrameOpener::slot(int keyIndex)
{
    // Whoever left the call holds the previous key too: it stays only for frames in flight.
    if (m_slots.size() > 1 && m_clock() - m_newestSince > kPreviousKeyGrace)
        m_slots.erase(m_slots.begin());
    for (const auto &s : m_slots)
        if (s->keyIndex == keyIndex)
            return s.get();
    return nullptr;
}

SfuFrameOpener::Result SfuFrameOpener::open(std::span<const std::uint8_t> sealed)
{
    const auto dropped = [](SfuFrameDrop why) { return Result {{}, why}; };
    if (sealed.size() > SfuFrameSealer::kMaxFrameSize + SfuFrameSealer::kOverhead)
        return dropped(SfuFrameDrop::Oversize);
    // From here on the trailer is complete, so the reads of the last two bytes and the subtraction
    // below stay in range.
    if (sealed.size() < SfuFrameSealer::kOverhead)
        return dropped(SfuFrameDrop::Truncated);
    if (sealed[sealed.size() - 2] != kIvSize)
        return dropped(SfuFrameDrop::BadTrailer);
    Slot *const s = slot(sealed.back());
    if (!s)
        return dropped(SfuFrameDrop::UnknownKeyIndex);

    const auto body = sealed.first(sealed.size() - SfuFrameSealer::kOverhead);
    const auto tag = sealed.subspan(body.size(), kTagSize);
    const auto iv = sealed.subspan(body.size() + kTagSize, kIvSize);
    SfuReplayGuard::Prefix prefix;
    std::copy_n(iv.begin(), prefix.size(), prefix.begin());
    std::uint32_t counter = 0;
    for (std::size_t i = 8; i < kIvSize; ++i)
        counter = counter << 8 | iv[i];
    // Saves the cost of decrypting obvious repeats. Prefix and counter are still unauthenticated
    // here, so nothing is recorded yet.
    if (!m_guard->fresh(s->keyIndex, prefix, counter))
        return dropped(SfuFrameDrop::Replayed);

    const auto clear = clearBytes(m_codec, body);
    std::vector<std::uint8_t> frame(body.size());
    std::copy_n(body.begin(), clear, frame.begin());
    std::array<std::uint8_t, kTagSize> tagCopy;
    std::copy(tag.begin(), tag.end(), tagCopy.begin());
    // Decrypted bytes land in frame before the tag is checked; on failure the buffer is discarded
    // and the result carries no frame.
    if (!s->context.run(
            iv, body.first(clear), body.subspan(clear), frame.data() + clear, tagCopy.data()))
        return dropped(SfuFrameDrop::Unauthentic);
    // Another branch may have opened the same frame meanwhile: only one of them plays it.
    std::optional<SfuReplayGuard::Prefix> left;
    // A changed prefix means the sender began another stream on this branch; the old one is passed
    // on to be retired. The comparison is per key, as each slot has its own current.
    if (s->current && *s->current != prefix)
        left = s->current;
    if (!m_guard->admit(s->keyIndex, prefix, counter, left))
        return dropped(SfuFrameDrop::Replayed);
    s->current = prefix;
    // The sender now seals under its newest key: nothing of the previous epoch is still due.
    if (s == m_slots.back().get() && m_slots.size() > 1)
        m_slots.erase(m_slots.begin());
    return {std::move(frame), std::nullopt};
}

} // namespace calls
