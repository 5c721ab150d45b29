// Erasure code of the post-quantum ratchet: a message is cut into 16-bit symbols spread over 16
// polynomials over GF(2^16) (symbol i goes to polynomial i mod 16 at x = i / 16). Chunk n carries
// the 16 polynomials' values at x = n, so the first chunks are the message itself and any
// sufficient set of distinct chunks rebuilds it by interpolation.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <sigproto/bytes.h>
#include <vector>

namespace sigproto::detail::spqr {

inline constexpr std::size_t kChunkSize = 32;
inline constexpr std::size_t kPolys = 16;

// Multiplication modulo x^16 + x^12 + x^3 + x + 1.
std::uint16_t gf_mul(std::uint16_t a, std::uint16_t b);
// a / b for b ≠ 0.
std::uint16_t gf_div(std::uint16_t a, std::uint16_t b);

struct Chunk
{
    std::uint16_t index = 0;
    std::array<std::uint8_t, kChunkSize> data {};
};

// Hands out chunk after chunk. Holds the message symbols until a chunk past them is asked for,
// then the interpolated polynomials (the stored form depends on which).
class ErasureEncoder
{
public:
    // Throws InvalidArgument for an odd length or more than 2^16 symbols per polynomial.
    static ErasureEncoder for_message(ByteView message);

    Chunk next_chunk();
    Chunk chunk_at(std::uint16_t index);
    // Message symbols (points) or coefficients held, over all polynomials.
    std::size_t stored_values() const;

    Bytes serialize() const;
    // Throws InvalidSessionStructure.
    static ErasureEncoder deserialize(ByteView bytes);

private:
    std::uint16_t value_at(std::size_t poly, std::uint16_t x);

    std::uint32_t m_next = 0;
    bool m_interpolated = false;
    // Points at x = 0, 1, … or polynomial coefficients (constant term first).
    std::array<std::vector<std::uint16_t>, kPolys> m_values;
};

class ErasureDecoder
{
public:
    // Throws InvalidArgument for an odd length.
    static ErasureDecoder for_length(std::size_t bytes);

    void add_chunk(const Chunk &chunk);
    // The message once enough distinct points arrived for every polynomial.
    std::optional<Bytes> message() const;
    std::size_t symbols_needed() const { return m_needed; }

    Bytes serialize() const;
    // Throws InvalidSessionStructure.
    static ErasureDecoder deserialize(ByteView bytes);

private:
    struct Point
    {
        std::uint16_t x, y;
    };
    std::size_t needed_for(std::size_t poly) const;

    std::size_t m_needed = 0;
    bool m_complete = false;
    std::array<std::vector<Point>, kPolys> m_points; // sorted by x, distinct x
};

} // namespace sigproto::detail::spqr
