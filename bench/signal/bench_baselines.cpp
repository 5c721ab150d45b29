// The in-process baselines of the benchmark.
#include "bench_baselines.h"

#include <algorithm>
#include <cstring>

#ifdef SIGPROTO_BENCH_PQCLEAN
extern "C" {
#include "crypto_kem/ml-kem-1024/clean/api.h"
#include "crypto_kem/ml-kem-768/clean/api.h"
}
#endif

namespace bench {
namespace {

// A volatile write counts as a visible effect, so the compiler has to compute the value stored
// here.
volatile std::uint8_t g_sink;

std::uint64_t load_le(const std::uint8_t *p)
{
    std::uint64_t v = 0;
    // Starts at the highest byte, so p[0] ends up lowest: bytes 01 02 followed by zeros give
    // 0x0201.
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

void store_le(std::uint8_t *p, std::uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// a·b·x^-128: Horner over b's bits from the lowest, r = (r + b_i·a) / x, adding the modulus
// whenever the constant term is set.
void dot(std::uint64_t r[2], const std::uint64_t a[2], const std::uint64_t b[2])
{
    std::uint64_t lo = 0, hi = 0;
    for (int i = 0; i < 128; ++i) {
        const std::uint64_t bit = (b[i / 64] >> (i % 64)) & 1u;
        // All ones when the bit is set, otherwise zero, so a is added without a branch.
        const std::uint64_t take = 0 - bit;
        lo ^= a[0] & take;
        hi ^= a[1] & take;
        // Taken after a is added, since that can flip the constant term.
        const std::uint64_t odd = 0 - (lo & 1u);
        lo ^= odd & 1u;
        hi ^= odd & 0xc200000000000000ULL;
        // lo takes over hi's lowest bit, so it has to be shifted before hi is.
        lo = (lo >> 1) | (hi << 63);
        // The modulus's x^128 term does not fit in hi; after the division it is x^127, the top
        // bit. With lo = 1 and hi = 0 before the reduction, the step ends with lo = 0 and hi =
        // 0xe100000000000000.
        hi = (hi >> 1) ^ (odd & 0x8000000000000000ULL);
    }
    r[0] = lo;
    r[1] = hi;
}

} // namespace

void keep(std::uint8_t value)
{
    g_sink = value;
}

void polyval_bit_serial(const std::uint8_t key[16], sigproto::ByteView data, std::uint8_t out[16])
{
    const std::uint64_t h[2] = {load_le(key), load_le(key + 8)};
    std::uint64_t s[2] = {0, 0};
    for (std::size_t at = 0; at < data.size(); at += 16) {
        // Zeroed for each block, so a short last one is padded: 20 bytes make two blocks, the
        // second holding 4 bytes and 12 zeros. Empty data skips the loop and gives 16 zero bytes.
        std::uint8_t block[16] = {};
        std::memcpy(block, data.data() + at, std::min<std::size_t>(16, data.size() - at));
        const std::uint64_t x[2] = {s[0] ^ load_le(block), s[1] ^ load_le(block + 8)};
        dot(s, x, h);
    }
    store_le(out, s[0]);
    store_le(out + 8, s[1]);
}

std::vector<PqcleanKem> pqclean_kems()
{
#ifdef SIGPROTO_BENCH_PQCLEAN
    // The order matters: add_kem_measures picks entries by index, 0 for ML-KEM-768 and 1 for
    // ML-KEM-1024.
    return {{"ML-KEM-768", PQCLEAN_MLKEM768_CLEAN_CRYPTO_PUBLICKEYBYTES,
                PQCLEAN_MLKEM768_CLEAN_CRYPTO_SECRETKEYBYTES,
                PQCLEAN_MLKEM768_CLEAN_CRYPTO_CIPHERTEXTBYTES,
                PQCLEAN_MLKEM768_CLEAN_crypto_kem_keypair, PQCLEAN_MLKEM768_CLEAN_crypto_kem_enc,
                PQCLEAN_MLKEM768_CLEAN_crypto_kem_dec},
        {"ML-KEM-1024", PQCLEAN_MLKEM1024_CLEAN_CRYPTO_PUBLICKEYBYTES,
            PQCLEAN_MLKEM1024_CLEAN_CRYPTO_SECRETKEYBYTES,
            PQCLEAN_MLKEM1024_CLEAN_CRYPTO_CIPHERTEXTBYTES,
            PQCLEAN_MLKEM1024_CLEAN_crypto_kem_keypair, PQCLEAN_MLKEM1024_CLEAN_crypto_kem_enc,
            PQCLEAN_MLKEM1024_CLEAN_crypto_kem_dec}};
#else
    return {};
#endif
}

} // namespace bench
