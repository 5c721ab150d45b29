// What the benchmark measures ours against inside its own process: POLYVAL's former bit-serial
// multiply, and PQClean's portable C ML-KEM when its sources were there to compile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sigproto/bytes.h>
#include <vector>

namespace bench {

// A sink the optimizer cannot drop, for results nobody reads.
void keep(std::uint8_t value);

// POLYVAL as the library computed it before carry-less multiplication: one masked step per key
// bit, 128 per block.
void polyval_bit_serial(const std::uint8_t key[16], sigproto::ByteView data, std::uint8_t out[16]);

struct PqcleanKem
{
    const char *name;
    std::size_t public_key, secret_key, ciphertext;
    int (*keypair)(std::uint8_t *pk, std::uint8_t *sk);
    int (*encapsulate)(std::uint8_t *ct, std::uint8_t *ss, const std::uint8_t *pk);
    int (*decapsulate)(std::uint8_t *ss, const std::uint8_t *ct, const std::uint8_t *sk);
};

// ML-KEM-768 and ML-KEM-1024, or nothing when PQClean's sources were not installed.
std::vector<PqcleanKem> pqclean_kems();

} // namespace bench
