// POLYVAL (RFC 8452 §3): the GF(2^128) universal hash of AES-GCM-SIV, in constant time.
#pragma once

#include <cstdint>
#include <sigproto/bytes.h>

namespace sigproto::detail {

class Polyval
{
public:
    // Carry-less multiplication where the CPU has it; the portable multiply otherwise, or
    // everywhere while polyval_force_portable(true) is in effect (tests).
    explicit Polyval(const std::uint8_t key[16]);
    ~Polyval();
    Polyval(const Polyval &) = delete;
    Polyval &operator=(const Polyval &) = delete;

    // Absorbs data zero-padded to a multiple of 16 bytes.
    void update_padded(ByteView data);
    void finish(std::uint8_t out[16]) const;

    // Whether instances made now use the CPU's carry-less multiply.
    static bool uses_clmul();

private:
    void blocks(const std::uint8_t *in, std::size_t count);

    bool m_clmul;
    std::uint64_t m_h[4][2]; // H, and for the CPU path H^2..H^4 in the hash's own product
    std::uint64_t m_s[2] = {0, 0};
};

// Makes new instances take the portable path even where the CPU could do better, so that tests
// can check it against the same vectors.
void polyval_force_portable(bool on);

} // namespace sigproto::detail
