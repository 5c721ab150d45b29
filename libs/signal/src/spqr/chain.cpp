// Chain keys: HKDF-SHA256 steps with the labels of the ratchet's version 1, the skipped-key log
// in the stored byte layout, and the pruning of epochs older than the one before the send epoch.
// A receiver may have to walk 25,000 steps for one message before its MAC can be checked, so a
// step is HKDF written out over SHA-256 midstates: OpenSSL's SHA-256 uses the CPU's SHA
// instructions (several times libsodium's portable one), and the padded HMAC key blocks are
// hashed once per key instead of once per MAC.
#define OPENSSL_SUPPRESS_DEPRECATED // SHA256_Init and friends: deprecated in 3.0, not removed
#include "spqr/chain.h"

#include "protocol/proto.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <openssl/sha.h>
#include <sigproto/crypto.h>
#include <sigproto/errors.h>
#include <sodium.h>
#include <string>

namespace sigproto::detail::spqr {
namespace {

constexpr std::size_t kEntry = 4 + 32;
constexpr std::size_t kEpochsKeptBeforeSend = 1;
constexpr std::uint8_t kZeroSalt[32] = {};

[[noreturn]] void bad_state(const char *why)
{
    throw Error(ErrorCode::InvalidSessionStructure, why);
}

[[noreturn]] void chain_error(const std::string &why)
{
    throw Error(ErrorCode::InvalidMessage, why);
}

void put_be32(std::uint8_t *out, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

std::uint32_t be32(const std::uint8_t *p)
{
    return (std::uint32_t {p[0]} << 24) | (std::uint32_t {p[1]} << 16) | (std::uint32_t {p[2]} << 8)
        | p[3];
}

std::size_t trim_size(const ChainParams &params)
{
    return std::size_t {params.kept_keys()} * 11 / 10 + 1;
}

// SHA-256's padding after n message bytes in a buffer of `used` bytes, for `total` bytes hashed.
void finish_block(std::uint8_t *blocks, std::size_t n, std::size_t used, std::size_t total)
{
    blocks[n] = 0x80;
    std::memset(blocks + n + 1, 0, used - n - 1 - 8);
    const std::uint64_t bits = std::uint64_t {total} * 8;
    for (int i = 0; i < 8; ++i)
        blocks[used - 1 - i] = static_cast<std::uint8_t>(bits >> (8 * i));
}

// The midstates of HMAC-SHA256 under one key of at most a block: its inner and outer padded
// blocks already hashed.
struct HmacKey
{
    std::uint32_t inner[8];
    std::uint32_t outer[8];
};

// Chain steps with their scratch space, wiped once when the walk ends rather than after every
// hash (a walk may take 25,000 steps of nine SHA-256 blocks each).
class Walker
{
public:
    Walker() = default;
    ~Walker() { sodium_memzero(this, sizeof *this); }
    Walker(const Walker &) = delete;
    Walker &operator=(const Walker &) = delete;

    // HKDF(ikm = next, zero salt, BE32(ctr) ‖ "Signal PQ Ratchet V1 Chain Next", 64): the first
    // half replaces `next`, the second is the key. Without `key`, the second half (a third of
    // the work) is left out: most of a long walk passes keys too old to keep.
    void step(std::uint8_t next[32], std::uint32_t ctr, std::uint8_t *key)
    {
        static const HmacKey zero_salt = [] {
            Walker w;
            HmacKey k;
            w.set_key(k, ByteView(kZeroSalt));
            return k;
        }();
        std::uint8_t info[4 + 31 + 1];
        put_be32(info, ctr);
        std::memcpy(info + 4, "Signal PQ Ratchet V1 Chain Next", 31);
        mac(zero_salt, {ByteView(next, 32)}, m_prk);
        set_key(m_expand, ByteView(m_prk, sizeof m_prk));
        info[35] = 1;
        mac(m_expand, {ByteView(info, 36)}, next);
        if (!key)
            return;
        info[35] = 2;
        mac(m_expand, {ByteView(next, 32), ByteView(info, 36)}, key);
    }

private:
    void set_key(HmacKey &key, ByteView bytes)
    {
        std::memset(m_blocks, 0, 64);
        std::memcpy(m_blocks, bytes.data(), bytes.size());
        for (std::size_t i = 0; i < 64; ++i)
            m_blocks[i] ^= 0x36;
        SHA256_Init(&m_ctx);
        SHA256_Transform(&m_ctx, m_blocks);
        std::memcpy(key.inner, m_ctx.h, sizeof key.inner);
        for (std::size_t i = 0; i < 64; ++i)
            m_blocks[i] ^= 0x36 ^ 0x5c;
        SHA256_Init(&m_ctx);
        SHA256_Transform(&m_ctx, m_blocks);
        std::memcpy(key.outer, m_ctx.h, sizeof key.outer);
    }

    // The parts together are at most 119 bytes, so that they and their padding fill one or two
    // blocks, hashed straight from here.
    void mac(const HmacKey &key, std::initializer_list<ByteView> parts, std::uint8_t out[32])
    {
        std::size_t n = 0;
        for (const ByteView part : parts) {
            std::memcpy(m_blocks + n, part.data(), part.size());
            n += part.size();
        }
        const std::size_t used = n + 9 <= 64 ? 64 : 128;
        finish_block(m_blocks, n, used, 64 + n);
        std::memcpy(m_ctx.h, key.inner, sizeof key.inner);
        for (std::size_t at = 0; at < used; at += 64)
            SHA256_Transform(&m_ctx, m_blocks + at);
        for (int i = 0; i < 8; ++i)
            put_be32(m_blocks + 4 * i, m_ctx.h[i]);
        finish_block(m_blocks, 32, 64, 64 + 32);
        std::memcpy(m_ctx.h, key.outer, sizeof key.outer);
        SHA256_Transform(&m_ctx, m_blocks);
        for (int i = 0; i < 8; ++i)
            put_be32(out + 4 * i, m_ctx.h[i]);
    }

    SHA256_CTX m_ctx {};
    std::uint8_t m_blocks[128] {};
    std::uint8_t m_prk[32] {};
    HmacKey m_expand {};
};

} // namespace

Bytes ChainParams::serialize() const
{
    ProtoWriter w;
    // As stored: new chains store the defaults as zero, and a stored value is written back as read.
    w.varint_if_nonzero(1, max_jump);
    w.varint_if_nonzero(2, max_ooo_keys);
    return w.take();
}

ChainParams ChainParams::deserialize(ByteView bytes)
{
    ChainParams p;
    ProtoReader r(bytes);
    ProtoField f;
    while (r.next(f)) {
        if (f.number == 1)
            p.max_jump = f.as_u32();
        else if (f.number == 2)
            p.max_ooo_keys = f.as_u32();
    }
    return p;
}

std::pair<std::uint32_t, SecretBytes> Chain::Stream::step()
{
    ctr += 1;
    SecretBytes key(32);
    Walker().step(next.data(), ctr, key.data());
    return {ctr, std::move(key)};
}

void Chain::Stream::remove_skipped(std::size_t offset)
{
    // The last entry moves into the gap, as the stored log is unordered.
    if (offset + kEntry < prev.size())
        std::memcpy(prev.data() + offset, prev.data() + prev.size() - kEntry, kEntry);
    sodium_memzero(prev.data() + prev.size() - kEntry, kEntry);
    prev.resize(prev.size() - kEntry);
}

void Chain::Stream::trim_skipped(const ChainParams &params)
{
    if (prev.size() < trim_size(params) * kEntry)
        return;
    const std::uint32_t horizon = ctr - params.kept_keys();
    std::size_t i = 0;
    while (i < prev.size()) {
        if (be32(prev.data() + i) < horizon)
            remove_skipped(i);
        else
            i += kEntry;
    }
}

SecretBytes Chain::Stream::take_skipped(std::uint32_t at, const ChainParams &params)
{
    if (std::uint64_t {at} + params.kept_keys() < ctr)
        chain_error("post-quantum key trimmed: " + std::to_string(at));
    for (std::size_t i = 0; i < prev.size(); i += kEntry) {
        if (be32(prev.data() + i) == at) {
            SecretBytes key(ByteView(prev.data() + i + 4, 32));
            remove_skipped(i);
            return key;
        }
    }
    chain_error("post-quantum key already requested: " + std::to_string(at));
}

SecretBytes Chain::Stream::key(std::uint32_t at, const ChainParams &params)
{
    if (at < ctr)
        return take_skipped(at, params);
    if (at == ctr)
        chain_error("post-quantum key already requested: " + std::to_string(at));
    if (at - ctr > params.jump_limit())
        chain_error("post-quantum key jump: " + std::to_string(ctr) + " - " + std::to_string(at));
    if (next.size() != 32)
        bad_state("post-quantum chain has no next key");
    if (std::uint64_t {at} > std::uint64_t {ctr} + params.kept_keys()) {
        sodium_memzero(prev.data(), prev.size());
        prev.clear();
    }
    const std::uint64_t kept = std::min<std::uint64_t>(at - ctr - 1, params.kept_keys());
    prev.reserve(prev.size() + static_cast<std::size_t>(kept) * kEntry);
    Walker walker;
    while (at > ctr + 1) {
        ctr += 1;
        if (std::uint64_t {ctr} + params.kept_keys() >= at) {
            const std::size_t end = prev.size();
            prev.resize(end + kEntry);
            put_be32(prev.data() + end, ctr);
            walker.step(next.data(), ctr, prev.data() + end + 4);
        } else {
            walker.step(next.data(), ctr, nullptr); // too old to keep
        }
    }
    trim_skipped(params);
    return step().second;
}

Chain::Chain(ByteView auth_key, Direction direction, ChainParams params)
    : m_direction(direction)
    , m_params(params)
{
    const SecretBytes generated = hkdf_sha256(
        auth_key, ByteView(kZeroSalt), as_bytes("Signal PQ Ratchet V1 Chain  Start"), 96);
    m_next_root.assign(generated.data(), generated.data() + 32);
    push_link(generated.view());
}

void Chain::push_link(ByteView generated)
{
    const ByteView a2b = generated.subspan(32, 32);
    const ByteView b2a = generated.subspan(64, 32);
    const bool alice = m_direction == Direction::AliceToBob;
    Link link;
    link.send.next.assign((alice ? a2b : b2a).begin(), (alice ? a2b : b2a).end());
    link.recv.next.assign((alice ? b2a : a2b).begin(), (alice ? b2a : a2b).end());
    m_links.push_back(std::move(link));
}

void Chain::add_epoch(std::uint64_t epoch, ByteView secret)
{
    if (epoch != m_current_epoch + 1)
        bad_state("post-quantum epoch out of order");
    const SecretBytes generated = hkdf_sha256(
        secret, ByteView(m_next_root), as_bytes("Signal PQ Ratchet V1 Chain Add Epoch"), 96);
    m_current_epoch = epoch;
    m_next_root.assign(generated.data(), generated.data() + 32);
    push_link(generated.view());
}

std::size_t Chain::link_index(std::uint64_t epoch) const
{
    if (epoch > m_current_epoch || m_current_epoch - epoch >= m_links.size())
        chain_error("post-quantum epoch not in valid range: " + std::to_string(epoch));
    return m_links.size() - 1 - static_cast<std::size_t>(m_current_epoch - epoch);
}

std::pair<std::uint32_t, SecretBytes> Chain::send_key(std::uint64_t epoch)
{
    if (epoch < m_send_epoch)
        chain_error("post-quantum send epoch decreased");
    std::size_t index = link_index(epoch);
    if (epoch != m_send_epoch) {
        m_send_epoch = epoch;
        while (index > kEpochsKeptBeforeSend) {
            m_links.pop_front();
            index -= 1;
        }
        for (std::size_t i = 0; i < index; ++i) {
            sodium_memzero(m_links[i].send.next.data(), m_links[i].send.next.size());
            m_links[i].send.next.clear();
        }
    }
    Stream &stream = m_links[index].send;
    if (stream.next.size() != 32)
        bad_state("post-quantum chain has no next key");
    return stream.step();
}

SecretBytes Chain::recv_key(std::uint64_t epoch, std::uint32_t index)
{
    return m_links[link_index(epoch)].recv.key(index, m_params);
}

namespace {

WipedBytes stream_bytes(std::uint32_t ctr, ByteView next, ByteView prev)
{
    ProtoWriter w;
    w.varint_if_nonzero(1, ctr);
    w.bytes_if_nonempty(2, next);
    w.bytes_if_nonempty(3, prev);
    return std::move(w.bytes());
}

} // namespace

WipedBytes Chain::serialize() const
{
    ProtoWriter w;
    w.varint_if_nonzero(1, static_cast<std::uint64_t>(m_direction));
    w.varint_if_nonzero(2, m_current_epoch);
    for (const Link &link : m_links) {
        ProtoWriter l;
        l.bytes_field(1, stream_bytes(link.send.ctr, link.send.next, link.send.prev));
        l.bytes_field(2, stream_bytes(link.recv.ctr, link.recv.next, link.recv.prev));
        w.bytes_field(3, l.bytes());
    }
    w.bytes_if_nonempty(4, m_next_root);
    w.varint_if_nonzero(5, m_send_epoch);
    w.bytes_field(6, m_params.serialize());
    return std::move(w.bytes());
}

Chain Chain::deserialize(ByteView bytes)
{
    const auto read_stream = [](ByteView b) {
        Stream s;
        ProtoReader r(b);
        ProtoField f;
        while (r.next(f)) {
            if (f.number == 1)
                s.ctr = f.as_u32();
            else if (f.number == 2)
                s.next.assign(f.as_bytes().begin(), f.as_bytes().end());
            else if (f.number == 3)
                s.prev.assign(f.as_bytes().begin(), f.as_bytes().end());
        }
        if (!s.next.empty() && s.next.size() != 32)
            bad_state("post-quantum chain key size");
        if (s.prev.size() % kEntry != 0)
            bad_state("post-quantum skipped keys");
        return s;
    };

    Chain c;
    bool has_params = false;
    ProtoReader r(bytes);
    ProtoField f;
    while (r.next(f)) {
        switch (f.number) {
        case 1: {
            const auto d = f.as_u64();
            if (d > 1)
                bad_state("post-quantum chain direction");
            c.m_direction = static_cast<Direction>(d);
            break;
        }
        case 2:
            c.m_current_epoch = f.as_u64();
            break;
        case 3: {
            Link link;
            bool send = false, recv = false;
            ProtoReader lr(f.as_bytes());
            ProtoField lf;
            while (lr.next(lf)) {
                if (lf.number == 1) {
                    link.send = read_stream(lf.as_bytes());
                    send = true;
                } else if (lf.number == 2) {
                    link.recv = read_stream(lf.as_bytes());
                    recv = true;
                }
            }
            if (!send || !recv)
                bad_state("post-quantum chain link");
            c.m_links.push_back(std::move(link));
            break;
        }
        case 4:
            c.m_next_root.assign(f.as_bytes().begin(), f.as_bytes().end());
            break;
        case 5:
            c.m_send_epoch = f.as_u64();
            break;
        case 6:
            c.m_params = ChainParams::deserialize(f.as_bytes());
            has_params = true;
            break;
        default:
            break;
        }
    }
    if (!has_params)
        bad_state("post-quantum chain parameters");
    if (c.m_links.empty() || c.m_next_root.size() != 32)
        bad_state("post-quantum chain");
    return c;
}

} // namespace sigproto::detail::spqr
