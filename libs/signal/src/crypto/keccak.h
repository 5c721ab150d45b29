// Keccak-f[1600] sponge with SHA3-256/512 and SHAKE128/256 (FIPS 202). The KEMs need SHAKE with an
// incremental squeeze, which OpenSSL 3.0 does not offer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <sigproto/bytes.h>
#include <span>

namespace sigproto::detail {

class Keccak
{
public:
    // rate in bytes; domain is the padding byte's first bits (0x06 SHA3, 0x1f SHAKE).
    Keccak(std::size_t rate, std::uint8_t domain);
    ~Keccak();
    Keccak(const Keccak &) = default;
    Keccak &operator=(const Keccak &) = default;

    // Absorbing after the first squeeze is a programming error and throws.
    void absorb(ByteView data);
    void squeeze(std::span<std::uint8_t> out);
    void reset();

private:
    void finish();

    std::array<std::uint64_t, 25> m_state {};
    std::size_t m_rate;
    std::size_t m_pos = 0; // byte position inside the current block
    std::uint8_t m_domain;
    bool m_squeezing = false;
};

class Shake128 : public Keccak
{
public:
    static constexpr std::size_t kRate = 168;
    Shake128()
        : Keccak(kRate, 0x1f)
    { }
};

class Shake256 : public Keccak
{
public:
    static constexpr std::size_t kRate = 136;
    Shake256()
        : Keccak(kRate, 0x1f)
    { }
};

void keccak_f1600(std::array<std::uint64_t, 25> &state);

std::array<std::uint8_t, 32> sha3_256(ByteView data);
std::array<std::uint8_t, 64> sha3_512(ByteView data);
void shake256(ByteView data, std::span<std::uint8_t> out);

} // namespace sigproto::detail
