#pragma once

// End-to-end encryption of single encoded media frames (Opus, VP8) on their way through the media
// unit. Knows the frame layout (sfu_frame_layout.md), the key derivation and the key ring; knows
// nothing of GStreamer, RTP or which epoch is current: the group media decides that.
// Neither class locks: each belongs to one streaming thread, or its owner serialises the calls.

#include "core/crypto/secret_bytes.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace vesk {
class Rng;
}

namespace calls {

enum class SfuFrameCodec { Opus, Vp8 };

// Why a received frame was dropped; only for counters and logs, never shown.
enum class SfuFrameDrop {
    Truncated, // shorter than the trailer
    Oversize,
    BadTrailer, // the IV length byte is not 12
    UnknownKeyIndex, // no key installed at the frame's index, or a retired one
    Unauthentic, // tag, clear bytes or ciphertext do not match the key
    Replayed, // an IV already accepted, or one too old to tell
};

const char *toString(SfuFrameDrop drop);

// An AES-128-GCM frame key derived from a 32-byte sender key. Deriving runs PBKDF2 and takes tens
// of milliseconds: do it off the main loop and off the streaming threads.
class SfuFrameKey
{
public:
    static constexpr std::size_t kRawKeySize = 32;
    static constexpr std::size_t kKeySize = 16;

    // Throws std::invalid_argument unless the raw key has 32 bytes.
    static SfuFrameKey derive(std::span<const std::uint8_t> rawKey);

    std::span<const std::uint8_t> bytes() const { return m_key.view(); }
    bool operator==(const SfuFrameKey &other) const { return m_key == other.m_key; }

private:
    explicit SfuFrameKey(core::SecretBytes key)
        : m_key(std::move(key))
    { }
    core::SecretBytes m_key;
};

namespace detail {
class GcmContext;
}

// Seals the frames of one local track.
class SfuFrameSealer
{
public:
    static constexpr std::size_t kMaxFrameSize = 1 << 20;
    static constexpr std::size_t kOverhead = 16 + 12 + 2;
    static constexpr int kKeyRingSize = 128;

    SfuFrameSealer(SfuFrameCodec codec, vesk::Rng &rng);
    ~SfuFrameSealer();
    SfuFrameSealer(SfuFrameSealer &&) noexcept;
    SfuFrameSealer &operator=(SfuFrameSealer &&) noexcept;

    // From now on frames carry this key and index; the IVs start over under a fresh random prefix.
    // Throws std::invalid_argument for an index outside the ring.
    void setKey(int keyIndex, const SfuFrameKey &key);
    bool hasKey() const { return m_keyIndex >= 0; }
    int keyIndex() const { return m_keyIndex; }

    // Throws std::logic_error without a key and std::length_error past kMaxFrameSize: a frame
    // that cannot be sealed must not be sent in clear.
    std::vector<std::uint8_t> seal(std::span<const std::uint8_t> frame);

    // Fixes the next IV, for known-answer tests.
    void setNextIvForTest(std::array<std::uint8_t, 8> prefix, std::uint32_t counter);

private:
    void newPrefix();

    SfuFrameCodec m_codec;
    vesk::Rng *m_rng;
    int m_keyIndex = -1;
    std::unique_ptr<detail::GcmContext> m_context;
    std::array<std::uint8_t, 8> m_prefix {};
    std::uint32_t m_counter = 0;
};

// Which frames of one sender have opened, under each of its keys and over every stream it seals
// (its microphone, each camera it started): shared by every opener that carries the sender, so
// that a frame opens once however many m-lines the unit lists it on. Thread-safe.
class SfuReplayGuard
{
public:
    using Prefix = std::array<std::uint8_t, 8>;
    static constexpr std::size_t kReplayWindow = 128;
    // Streams followed at once per key; the least recently heard beyond them is retired.
    static constexpr std::size_t kStreams = 8;
    static constexpr std::size_t kRetiredStreams = 256;
    // Key indexes followed; the frames of an older index are refused from then on.
    static constexpr std::size_t kKeyIndexes = 4;

    SfuReplayGuard();
    ~SfuReplayGuard();
    SfuReplayGuard(const SfuReplayGuard &) = delete;
    SfuReplayGuard &operator=(const SfuReplayGuard &) = delete;

    // Whether the frame may still be new: a cheap test before the frame is authenticated.
    bool fresh(int keyIndex, const Prefix &prefix, std::uint32_t counter) const;
    // Records an authentic frame; false when it must not play (opened before, too old to tell,
    // or of a retired stream). `left`: a stream the caller's branch carried before this one,
    // which the sender has left for good.
    bool admit(int keyIndex, const Prefix &prefix, std::uint32_t counter,
        const std::optional<Prefix> &left);

private:
    struct Stream;
    struct Key;
    Key *find(int keyIndex) const;
    static bool freshIn(const Key &key, const Prefix &prefix, std::uint32_t counter);

    mutable std::mutex m_lock;
    std::vector<std::unique_ptr<Key>> m_keys; // by rising index
    int m_floor = 0; // indexes below were forgotten, so refused
};

// Opens the frames of one remote sender with its keys, by the key index each frame carries.
class SfuFrameOpener
{
public:
    // How long the previous epoch's key outlives the next one when the sender has not been
    // heard under the new key yet.
    static constexpr std::chrono::seconds kPreviousKeyGrace {5};
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // clock: for tests; the steady clock when empty. guard: the sender's, shared with its other
    // openers; a guard of its own when empty.
    explicit SfuFrameOpener(
        SfuFrameCodec codec, Clock clock = {}, std::shared_ptr<SfuReplayGuard> guard = {});
    ~SfuFrameOpener();
    SfuFrameOpener(SfuFrameOpener &&) noexcept;
    SfuFrameOpener &operator=(SfuFrameOpener &&) noexcept;

    // Installs the sender's key of an epoch. Only the newest index and the one before it stay
    // usable, for frames of the old epoch still in flight: the one before is wiped as soon as a
    // frame opens under the newest, or kPreviousKeyGrace after the newest came. Throws
    // std::invalid_argument for an index outside the ring or below the newest one, and for a
    // different key at the newest index.
    void setKey(int keyIndex, const SfuFrameKey &key);
    // Wipes every key: nothing opens until the next one.
    void clear();

    struct Result
    {
        std::vector<std::uint8_t> frame; // the encoded frame, empty when dropped
        std::optional<SfuFrameDrop> drop;
    };
    // Never throws for anything a frame may hold.
    Result open(std::span<const std::uint8_t> sealed);

private:
    struct Slot;
    Slot *slot(int keyIndex);

    SfuFrameCodec m_codec;
    Clock m_clock;
    std::shared_ptr<SfuReplayGuard> m_guard;
    std::vector<std::unique_ptr<Slot>> m_slots; // at most two, the newest last
    std::chrono::steady_clock::time_point m_newestSince; // when the newest key came
};

} // namespace calls
