// FO transform for Kyber round 3 and ML-KEM. The variants differ only in the hashing around
// the CPA layer; decapsulation compares and selects in constant time.
#include "kem/kyber.h"

#include "crypto/keccak.h"
#include "kem/indcpa.h"
#include "kem/poly.h"

#include <cstring>

namespace sigproto::detail::kem {
namespace {

using Block = std::array<std::uint8_t, 2 * kSymBytes>;

// G(m ‖ h) = (K̄, r)
Block hash_g(ByteView m, ByteView h)
{
    // Both inputs must hold at least 32 bytes; no length is checked here. The copy makes one
    // contiguous message, and since it contains the secret m it is wiped before returning.
    std::uint8_t in[2 * kSymBytes];
    std::memcpy(in, m.data(), kSymBytes);
    std::memcpy(in + kSymBytes, h.data(), kSymBytes);
    const Block out = sha3_512(ByteView(in, sizeof in));
    wipe_memory(in, sizeof in);
    return out;
}

// SHAKE256(a ‖ b, 32): the round-3 KDF and the FIPS 203 J.
void shake_pair(std::span<std::uint8_t> out, ByteView a, ByteView b)
{
    Shake256 x;
    // Absorbing twice hashes the concatenation, so b may be a 32-byte hash or a whole ciphertext.
    x.absorb(a);
    x.absorb(b);
    x.squeeze(out.first(kSymBytes));
}

// 0xff.. when the spans differ, 0 otherwise, without early exit.
std::uint8_t differs_mask(ByteView a, ByteView b)
{
    std::uint8_t acc = 0;
    // The length comes from a alone, so b must be at least as long.
    for (std::size_t i = 0; i < a.size(); ++i)
        acc |= a[i] ^ b[i];
    // For acc = 5, 0 − 5 wraps to 0xfffffffb, whose top bit is 1, and the mask becomes 0xff; acc =
    // 0 stays 0.
    const std::uint32_t nonzero = (0u - std::uint32_t {acc}) >> 31; // 1 iff acc != 0
    return static_cast<std::uint8_t>(0u - nonzero);
}

} // namespace

void kem_keypair(const Params &params, ByteView d, ByteView z, std::span<std::uint8_t> pk,
    std::span<std::uint8_t> sk)
{
    const std::size_t cpa_sk = params.cpa_secret_key_bytes();
    const std::size_t pk_len = params.public_key_bytes();
    // This must run first: the copy and the hash below read the pk it writes. For ML-KEM-768 the
    // parts then start at 0, 1152, 2336 and 2368, 2400 bytes in total.
    cpa_keypair(params, d, pk, sk.first(cpa_sk));
    std::memcpy(sk.data() + cpa_sk, pk.data(), pk_len);
    const auto h = sha3_256(pk.first(pk_len));
    std::memcpy(sk.data() + cpa_sk + pk_len, h.data(), kSymBytes);
    std::memcpy(sk.data() + cpa_sk + pk_len + kSymBytes, z.data(), kSymBytes);
}

void kem_encapsulate(const Params &params, ByteView pk, ByteView entropy,
    std::span<std::uint8_t> ct, std::span<std::uint8_t> shared_secret)
{
    Wiped<std::array<std::uint8_t, kSymBytes>> m;
    if (params.variant == Variant::Round3)
        *m = sha3_256(entropy.first(kSymBytes)); // never expose raw system randomness
    else
        std::memcpy(m->data(), entropy.data(), kSymBytes);

    // Hashing the public key into G ties both the secret and the coins to this recipient.
    const auto h_pk = sha3_256(pk.first(params.public_key_bytes()));
    Wiped<Block> kr;
    *kr = hash_g(*m, h_pk);
    const ByteView k_bar(kr->data(), kSymBytes);
    const ByteView coins(kr->data() + kSymBytes, kSymBytes);
    // The coins come from G rather than fresh randomness, which is what lets kem_decapsulate
    // rebuild the same ciphertext from m.
    cpa_encrypt(params, pk, *m, coins, ct);

    if (params.variant == Variant::Round3) {
        // Round 3 hashes the finished ciphertext into the secret, so this has to follow
        // cpa_encrypt.
        const auto h_c = sha3_256(ct.first(params.ciphertext_bytes()));
        shake_pair(shared_secret, k_bar, h_c);
    } else {
        std::memcpy(shared_secret.data(), k_bar.data(), kSymBytes);
    }
}

void kem_decapsulate(
    const Params &params, ByteView sk, ByteView ct, std::span<std::uint8_t> shared_secret)
{
    const std::size_t cpa_sk = params.cpa_secret_key_bytes();
    const std::size_t pk_len = params.public_key_bytes();
    const std::size_t ct_len = params.ciphertext_bytes();
    const ByteView pk = sk.subspan(cpa_sk, pk_len);
    // H(pk) is read back from the secret key, where kem_keypair stored it, which saves a hash on
    // each call.
    const ByteView h_pk = sk.subspan(cpa_sk + pk_len, kSymBytes);
    const ByteView z = sk.subspan(cpa_sk + pk_len + kSymBytes, kSymBytes);

    Wiped<std::array<std::uint8_t, kSymBytes>> m;
    cpa_decrypt(params, sk.first(cpa_sk), ct, *m);
    Wiped<Block> kr;
    *kr = hash_g(*m, h_pk);
    // Sized for the largest parameter set; only the first ct_len bytes are written and compared.
    std::array<std::uint8_t, kMaxCiphertextBytes> buffer;
    const std::span<std::uint8_t> reencrypted(buffer.data(), ct_len);
    cpa_encrypt(params, pk, *m, ByteView(kr->data() + kSymBytes, kSymBytes), reencrypted);
    const std::uint8_t reject = differs_mask(ct.first(ct_len), reencrypted);

    // Both candidates are computed whatever the comparison gave, so neither timing nor a return
    // value reveals a rejection.
    Wiped<std::array<std::uint8_t, kSymBytes>> good, bad;
    if (params.variant == Variant::Round3) {
        // KDF(K̄ ‖ H(c)) on success, KDF(z ‖ H(c)) on rejection.
        const auto h_c = sha3_256(ct.first(ct_len));
        shake_pair(*good, ByteView(kr->data(), kSymBytes), h_c);
        shake_pair(*bad, z, h_c);
    } else {
        std::memcpy(good->data(), kr->data(), kSymBytes);
        shake_pair(*bad, z, ct.first(ct_len));
    }
    // reject is 0 or 0xff: with good 0x3a and bad 0xc5, 0 yields 0x3a and 0xff yields 0xc5.
    for (std::size_t i = 0; i < kSymBytes; ++i)
        shared_secret[i]
            = static_cast<std::uint8_t>((good->at(i) & ~reject) | (bad->at(i) & reject));
}

} // namespace sigproto::detail::kem
