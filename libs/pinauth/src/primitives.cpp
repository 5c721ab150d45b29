// libsodium under the OPAQUE configuration. Intermediate values that depend on the password or
// on a private scalar live in local buffers that are wiped before each return.
#include "primitives.h"

#include <cstring>
#include <pinauth/opaque_client.h>
#include <sodium.h>

namespace pinauth::detail {

namespace {

using namespace std::string_view_literals;

// The embedded zero byte is the mode (0x00, OPRF), so the literal needs its explicit length.
constexpr std::string_view kOprfContext = "OPRFV1-\x00-ristretto255-SHA512"sv;

// Scoped zeroing of a stack buffer.
template <std::size_t N> struct Wiped
{
    // The wipe also runs when an exception unwinds the scope, so throwing paths such as a rejected
    // point in scalar_mult leave no intermediate behind. Zero-initialised, which random_scalar
    // relies on to pad a 32-byte scalar to 64.
    std::array<std::uint8_t, N> bytes {};
    ~Wiped() { sodium_memzero(bytes.data(), bytes.size()); }
    std::uint8_t *data() { return bytes.data(); }
    std::span<std::uint8_t, N> span() { return bytes; }
    ByteView view() const { return bytes; }
};

// sodium_init returns 0 on the first call and 1 when already initialised, so only a negative
// result is a failure and calling this at the top of each public group operation is fine.
void ensure_sodium()
{
    if (sodium_init() < 0)
        throw Error(ErrorCode::Internal);
}

// Big-endian two-byte length prefix: 64 gives {0x00, 0x40} and 320 gives {0x01, 0x40}. A value
// above 65535 throws instead of losing its high bits, so two different lengths can't share a
// prefix.
std::array<std::uint8_t, 2> i2osp2(std::size_t value)
{
    if (value > 0xffff)
        throw Error(ErrorCode::InvalidInput);
    return {static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

// HashToScalar: expand to 64 bytes, reduce modulo the group order.
void hash_to_scalar(
    std::initializer_list<ByteView> msg, ByteView dst, std::span<std::uint8_t, kScalarSize> out)
{
    // Reducing 512 bits modulo an order of about 252 bits leaves negligible bias, which a 32-byte
    // draw would not.
    Wiped<64> uniform;
    expand_message_xmd(msg, dst, uniform.span());
    crypto_core_ristretto255_scalar_reduce(out.data(), uniform.data());
}

void hash_to_group(ByteView input, std::span<std::uint8_t, kElementSize> out)
{
    static constexpr std::string_view kLabel = "HashToGroup-";
    Wiped<64> uniform;
    // Both sizes come from string_view, so no terminator is copied while the zero byte inside
    // kOprfContext is: 12 + 28 = 40 bytes.
    std::uint8_t dst[kLabel.size() + kOprfContext.size()];
    std::memcpy(dst, kLabel.data(), kLabel.size());
    std::memcpy(dst + kLabel.size(), kOprfContext.data(), kOprfContext.size());
    expand_message_xmd({input}, ByteView(dst, sizeof dst), uniform.span());
    crypto_core_ristretto255_from_hash(out.data(), uniform.data());
    if (sodium_is_zero(out.data(), out.size()))
        throw Error(ErrorCode::InvalidInput); // InvalidInputError of Blind, negligible
}

} // namespace

// Borrows the characters without copying, so the text must outlive the returned view.
ByteView as_bytes(std::string_view text)
{
    return {reinterpret_cast<const std::uint8_t *>(text.data()), text.size()};
}

// Parts are hashed back to back with no separator, so {"ab", "c"} and {"a", "bc"} give the same
// digest. A caller whose parts vary in length has to add length prefixes, as oprf_finalize does.
void sha512(std::initializer_list<ByteView> parts, std::span<std::uint8_t, kHashSize> out)
{
    crypto_hash_sha512_state state;
    crypto_hash_sha512_init(&state);
    for (const auto part : parts)
        crypto_hash_sha512_update(&state, part.data(), part.size());
    crypto_hash_sha512_final(&state, out.data());
    sodium_memzero(&state, sizeof state);
}

void hmac_sha512(
    ByteView key, std::initializer_list<ByteView> parts, std::span<std::uint8_t, kHashSize> out)
{
    // libsodium declares the key non-null even when it is empty (HKDF-Extract without a salt).
    static const std::uint8_t kNoKey = 0;
    crypto_auth_hmacsha512_state state;
    crypto_auth_hmacsha512_init(&state, key.empty() ? &kNoKey : key.data(), key.size());
    for (const auto part : parts)
        crypto_auth_hmacsha512_update(&state, part.data(), part.size());
    crypto_auth_hmacsha512_final(&state, out.data());
    // The state is derived from the key, so it is wiped like the key itself.
    sodium_memzero(&state, sizeof state);
}

void hkdf_extract(ByteView salt, ByteView ikm, std::span<std::uint8_t, kHashSize> prk)
{
    // RFC 5869: an absent salt is a string of Nh zeros, which HMAC pads to the same key.
    hmac_sha512(salt, {ikm}, prk);
}

// Each block is HMAC(prk, previous block | info | counter), with the counter starting at 1. For
// 100 bytes of output the first block gives 64 and the second its leading 36.
void hkdf_expand(ByteView prk, std::initializer_list<ByteView> info, std::span<std::uint8_t> out)
{
    // The counter is a single byte, so 255 blocks (16320 bytes) is the limit; beyond it the
    // counter would wrap and blocks would repeat their index.
    if (out.size() > 255 * kHashSize)
        throw Error(ErrorCode::InvalidInput);
    Wiped<kHashSize> block;
    std::size_t done = 0;
    for (std::uint8_t counter = 1; done < out.size(); ++counter) {
        crypto_auth_hmacsha512_state state;
        crypto_auth_hmacsha512_init(&state, prk.data(), prk.size());
        // The first block has no predecessor. Later ones absorb the old block here, before the
        // final call below overwrites the same buffer.
        if (counter > 1)
            crypto_auth_hmacsha512_update(&state, block.data(), kHashSize);
        for (const auto part : info)
            crypto_auth_hmacsha512_update(&state, part.data(), part.size());
        crypto_auth_hmacsha512_update(&state, &counter, 1);
        crypto_auth_hmacsha512_final(&state, block.data());
        sodium_memzero(&state, sizeof state);
        const std::size_t take = std::min(kHashSize, out.size() - done);
        std::memcpy(out.data() + done, block.data(), take);
        done += take;
    }
}

void expand_message_xmd(
    std::initializer_list<ByteView> msg, ByteView dst, std::span<std::uint8_t> out)
{
    constexpr std::size_t kBlock = 128; // SHA-512 input block
    // Rounds up to whole digests: 100 bytes need (100 + 63) / 64 = 2. The index and the DST length
    // are each hashed as one byte, hence the limits of 255 below.
    const std::size_t ell = (out.size() + kHashSize - 1) / kHashSize;
    if (ell > 255 || out.size() > 0xffff || dst.size() > 255)
        throw Error(ErrorCode::InvalidInput);
    const std::uint8_t z_pad[kBlock] = {};
    const auto len = i2osp2(out.size());
    const std::uint8_t dst_len = static_cast<std::uint8_t>(dst.size());
    const std::uint8_t zero = 0;

    // b0 binds the whole message, the requested length and the DST. Since the length is hashed in,
    // a shorter request is not a prefix of a longer one.
    Wiped<kHashSize> b0;
    crypto_hash_sha512_state state;
    crypto_hash_sha512_init(&state);
    crypto_hash_sha512_update(&state, z_pad, sizeof z_pad);
    for (const auto part : msg)
        crypto_hash_sha512_update(&state, part.data(), part.size());
    crypto_hash_sha512_update(&state, len.data(), len.size());
    // Index byte 0 belongs to b0; the output blocks below count from 1.
    crypto_hash_sha512_update(&state, &zero, 1);
    crypto_hash_sha512_update(&state, dst.data(), dst.size());
    crypto_hash_sha512_update(&state, &dst_len, 1);
    crypto_hash_sha512_final(&state, b0.data());

    Wiped<kHashSize> bi;
    Wiped<kHashSize> mixed;
    // Block 1 hashes b0 itself, and each later block hashes b0 XOR the block before it, followed
    // by its index and the DST with its length. The state is initialised again for each block, so
    // only b0 and bi carry over.
    for (std::size_t i = 1; i <= ell; ++i) {
        for (std::size_t j = 0; j < kHashSize; ++j)
            mixed.bytes[j]
                = i == 1 ? b0.bytes[j] : static_cast<std::uint8_t>(b0.bytes[j] ^ bi.bytes[j]);
        const std::uint8_t index = static_cast<std::uint8_t>(i);
        crypto_hash_sha512_init(&state);
        crypto_hash_sha512_update(&state, i == 1 ? b0.data() : mixed.data(), kHashSize);
        crypto_hash_sha512_update(&state, &index, 1);
        crypto_hash_sha512_update(&state, dst.data(), dst.size());
        crypto_hash_sha512_update(&state, &dst_len, 1);
        crypto_hash_sha512_final(&state, bi.data());
        const std::size_t offset = (i - 1) * kHashSize;
        // The last block is cut to what is left: for 100 bytes, block 2 copies 36 at offset 64.
        std::memcpy(out.data() + offset, bi.data(), std::min(kHashSize, out.size() - offset));
    }
    sodium_memzero(&state, sizeof state);
}

// The size test comes first because the later terms read byte 31 and hand libsodium a bare pointer
// to 32 bytes. Throws InvalidPoint on failure and changes nothing otherwise.
void check_element(ByteView element)
{
    // libsodium 1.0.18 ignores bit 255 when decoding, but a canonical encoding never sets it.
    // The identity's only canonical encoding is all zeros; it is never a valid key or element.
    if (element.size() != kElementSize || (element[kElementSize - 1] & 0x80) != 0
        || !crypto_core_ristretto255_is_valid_point(element.data())
        || sodium_is_zero(element.data(), kElementSize))
        throw Error(ErrorCode::InvalidPoint);
}

// Lengths are checked before the call because libsodium takes bare pointers. A zero scalar passes
// the length check but yields the identity, so it ends in InvalidPoint.
void scalar_mult(ByteView scalar, ByteView element, std::span<std::uint8_t, kElementSize> out)
{
    ensure_sodium();
    check_element(element);
    if (scalar.size() != kScalarSize)
        throw Error(ErrorCode::InvalidInput);
    // libsodium refuses non-canonical encodings and an identity result.
    if (crypto_scalarmult_ristretto255(out.data(), scalar.data(), element.data()) != 0)
        throw Error(ErrorCode::InvalidPoint);
}

void scalar_mult_base(ByteView scalar, std::span<std::uint8_t, kElementSize> out)
{
    ensure_sodium();
    if (scalar.size() != kScalarSize)
        throw Error(ErrorCode::InvalidInput);
    // Fails when the result is the identity, as with a zero scalar; derive_key_pair filters that
    // case out beforehand.
    if (crypto_scalarmult_ristretto255_base(out.data(), scalar.data()) != 0)
        throw Error(ErrorCode::InvalidInput);
}

void random_scalar(Rng &rng, std::span<std::uint8_t, kScalarSize> out)
{
    for (;;) {
        rng.fill(out);
        // Scalars are little-endian, so this clears the top three bits and leaves a value below
        // 2^253. The group order is just above 2^252, so about half of the draws are accepted.
        out[kScalarSize - 1] &= 0x1f;
        Wiped<kScalarSize> reduced;
        Wiped<64> wide;
        std::memcpy(wide.data(), out.data(), kScalarSize);
        // Reduction leaves a value unchanged exactly when it is already below the order, so
        // comparing the two serves as the range check. Keeping the reduced value instead would
        // favour small scalars.
        crypto_core_ristretto255_scalar_reduce(reduced.data(), wide.data());
        // Canonical (already below the order) and non-zero: accept as drawn.
        if (sodium_memcmp(reduced.data(), out.data(), kScalarSize) == 0
            && !sodium_is_zero(out.data(), kScalarSize))
            return;
    }
}

void oprf_blind(ByteView input, ByteView blind, std::span<std::uint8_t, kElementSize> blinded)
{
    ensure_sodium();
    Wiped<kElementSize> element;
    hash_to_group(input, element.span());
    scalar_mult(blind, element.view(), blinded);
}

// Multiplying by the inverse of the blind cancels it: with evaluated = k·(r·P), the result is
// r⁻¹·k·r·P = k·P. The blind must therefore be the one given to oprf_blind for the same input.
void oprf_finalize(
    ByteView input, ByteView blind, ByteView evaluated, std::span<std::uint8_t, kHashSize> output)
{
    ensure_sodium();
    check_element(evaluated);
    Wiped<kScalarSize> inverse;
    // The length test short-circuits before libsodium reads the blind; inversion itself fails for
    // a zero scalar.
    if (blind.size() != kScalarSize
        || crypto_core_ristretto255_scalar_invert(inverse.data(), blind.data()) != 0)
        throw Error(ErrorCode::InvalidInput);
    Wiped<kElementSize> unblinded;
    scalar_mult(inverse.view(), evaluated, unblinded.span());
    const auto input_len = i2osp2(input.size());
    const auto element_len = i2osp2(kElementSize);
    sha512({input_len, input, element_len, unblinded.view(), as_bytes("Finalize")}, output);
}

void derive_key_pair(ByteView seed, std::string_view info, std::span<std::uint8_t, kScalarSize> sk,
    std::span<std::uint8_t, kElementSize> pk)
{
    ensure_sodium();
    static constexpr std::string_view kLabel = "DeriveKeyPair";
    std::uint8_t dst[kLabel.size() + kOprfContext.size()];
    std::memcpy(dst, kLabel.data(), kLabel.size());
    std::memcpy(dst + kLabel.size(), kOprfContext.data(), kOprfContext.size());
    const auto info_len = i2osp2(info.size());
    // The counter is wider than a byte so that the loop can end after 255. It is hashed into the
    // message, so a zero scalar leads to a fresh candidate on the next round.
    for (unsigned counter = 0; counter <= 255; ++counter) {
        const std::uint8_t c = static_cast<std::uint8_t>(counter);
        hash_to_scalar(
            {seed, info_len, as_bytes(info), ByteView(&c, 1)}, ByteView(dst, sizeof dst), sk);
        if (!sodium_is_zero(sk.data(), sk.size())) {
            scalar_mult_base(sk, pk);
            return;
        }
    }
    throw Error(ErrorCode::Internal); // DeriveKeyPairError, negligible
}

} // namespace pinauth::detail
