// POLYVAL (RFC 8452 §3): the GF(2^128) universal hash of AES-GCM-SIV, in constant time.
#pragma once

#include <cstdint>
#include <sigproto/bytes.h>

namespace sigproto::detail {

class Polyval
{
public:
    explicit Polyval(const std::uint8_t key[16]);
    ~Polyval();
    Polyval(const Polyval &) = delete;
    Polyval &operator=(const Polyval &) = delete;

    // Absorbs data zero-padded to a multiple of 16 bytes.
    void update_padded(ByteView data);
    void finish(std::uint8_t out[16]) const;

private:
    void block(const std::uint8_t in[16]);

    std::uint64_t m_h[2];
    std::uint64_t m_s[2] = {0, 0};
};

} // namespace sigproto::detail
