// The chain of the post-quantum ratchet: per epoch one key stream in each direction, started
// from the session's authentication key and re-keyed by every epoch secret. Its keys salt the
// double ratchet's message keys.
#pragma once

#include <cstdint>
#include <deque>
#include <sigproto/bytes.h>

namespace sigproto::detail::spqr {

enum class Direction : std::uint8_t { AliceToBob = 0, BobToAlice = 1 };

struct ChainParams
{
    // Zero stands for the defaults (25,000 and 2,000), as stored.
    std::uint32_t max_jump = 0;
    std::uint32_t max_ooo_keys = 0;

    std::uint32_t jump_limit() const { return max_jump ? max_jump : 25000; }
    std::uint32_t kept_keys() const { return max_ooo_keys ? max_ooo_keys : 2000; }
    Bytes serialize() const;
    static ChainParams deserialize(ByteView bytes);
};

// Errors of the chain are InvalidMessage with these texts.
class Chain
{
public:
    Chain(ByteView auth_key, Direction direction, ChainParams params);

    void add_epoch(std::uint64_t epoch, ByteView secret);
    // (index, key) for the next message sent in `epoch`.
    std::pair<std::uint32_t, SecretBytes> send_key(std::uint64_t epoch);
    SecretBytes recv_key(std::uint64_t epoch, std::uint32_t index);

    WipedBytes serialize() const;
    // Throws InvalidSessionStructure.
    static Chain deserialize(ByteView bytes);

private:
    Chain() = default;

    struct Stream
    {
        std::uint32_t ctr = 0;
        WipedBytes next; // 32 bytes; emptied once the stream can no longer send
        WipedBytes prev; // skipped keys: BE32(index) ‖ key(32), each
        std::pair<std::uint32_t, SecretBytes> step();
        SecretBytes key(std::uint32_t at, const ChainParams &params);
        SecretBytes take_skipped(std::uint32_t at, const ChainParams &params);
        void remove_skipped(std::size_t offset);
        void trim_skipped(const ChainParams &params);
    };
    struct Link
    {
        Stream send, recv;
    };

    void push_link(ByteView generated);
    std::size_t link_index(std::uint64_t epoch) const;

    Direction m_direction = Direction::AliceToBob;
    std::uint64_t m_current_epoch = 0;
    std::uint64_t m_send_epoch = 0;
    std::deque<Link> m_links; // epochs current − size + 1 … current
    WipedBytes m_next_root;
    ChainParams m_params;
};

} // namespace sigproto::detail::spqr
