// Curve25519 keys and XEdDSA in libsignal's variant: the private scalar is used as is (no
// negation) and the Edwards sign bit travels in the top bit of the signature.
#include <algorithm>
#include <cstring>
#include <memory>
#include <openssl/bn.h>
#include <optional>
#include <sigproto/crypto.h>
#include <sigproto/errors.h>
#include <sigproto/keys.h>
#include <sodium.h>

namespace sigproto {

namespace {

// Implements Curve25519 key parsing, key generation, key agreement and XEdDSA signatures over
// libsodium, with OpenSSL big numbers for the Montgomery to Edwards conversion. Public keys are
// kept as Montgomery u values: sign gets the Edwards point from the private scalar, while verify
// rebuilds it from u plus the sign bit carried in the signature. Private keys are clamped when
// they are generated or parsed, and signing relies on that.
void ensure_sodium()
{
    // The static is initialised once, even with several threads. sodium_init returns 1 if the
    // library was already set up, hence >= 0.
    static const bool ready = sodium_init() >= 0;
    if (!ready)
        throw Error(ErrorCode::InvalidArgument, "libsodium failed to initialise");
}

void clamp(std::uint8_t *k)
{
    k[0] &= 248;
    k[31] &= 127;
    k[31] |= 64;
}

// 2^255 - 19, little-endian.
constexpr std::array<std::uint8_t, 32> kFieldPrime = {0xed, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f};

using Bn = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
Bn bn(const std::uint8_t *le, std::size_t n)
{
    return Bn(BN_lebin2bn(le, static_cast<int>(n), nullptr), &BN_free);
}

// Edwards y = (u - 1) / (u + 1) for the Montgomery u; nullopt for u = -1 (no Edwards point).
std::optional<std::array<std::uint8_t, 32>> edwards_y_from_montgomery(
    const std::array<std::uint8_t, 32> &u_bytes)
{
    std::array<std::uint8_t, 32> masked = u_bytes;
    // Bit 255 is not part of u and X25519 ignores it, so it is dropped before the conversion.
    masked[31] &= 0x7f;
    std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), &BN_CTX_free);
    Bn p = bn(kFieldPrime.data(), 32), u = bn(masked.data(), 32);
    Bn num(BN_new(), &BN_free), den(BN_new(), &BN_free), y(BN_new(), &BN_free);
    if (!ctx || !p || !u || !num || !den || !y)
        throw Error(ErrorCode::InvalidArgument, "out of memory");
    // Values from p to 2^255 - 1 still fit after the mask; this brings them to 0..18.
    BN_nnmod(u.get(), u.get(), p.get(), ctx.get());
    // For example u = 9, the X25519 base point, gives 8/10 = 4/5, the y of the Ed25519 base point.
    BN_mod_sub(num.get(), u.get(), BN_value_one(), p.get(), ctx.get());
    BN_mod_add(den.get(), u.get(), BN_value_one(), p.get(), ctx.get());
    if (BN_is_zero(den.get()))
        return std::nullopt;
    if (!BN_mod_inverse(den.get(), den.get(), p.get(), ctx.get()))
        return std::nullopt;
    BN_mod_mul(y.get(), num.get(), den.get(), p.get(), ctx.get());
    std::array<std::uint8_t, 32> out {};
    // Pads to 32 bytes. As y is below p, the top bit is clear and free for a sign bit.
    BN_bn2lebinpad(y.get(), out.data(), 32);
    return out;
}

} // namespace

PublicKey PublicKey::deserialize(ByteView serialized)
{
    if (serialized.empty())
        throw Error(ErrorCode::NoKeyTypeIdentifier);
    if (serialized[0] != kDjbKeyType)
        throw Error(ErrorCode::BadKeyType, "bad key type");
    // The type is checked before the length, so a short buffer with a wrong first byte reports
    // BadKeyType. Bytes after the 33rd are not read.
    if (serialized.size() < 33)
        throw Error(ErrorCode::BadKeyLength, "public key too short");
    std::array<std::uint8_t, 32> key;
    std::copy_n(serialized.begin() + 1, 32, key.begin());
    return PublicKey(key);
}

PublicKey PublicKey::from_djb(ByteView key)
{
    if (key.size() != 32)
        throw Error(ErrorCode::BadKeyLength, "public key must be 32 bytes");
    std::array<std::uint8_t, 32> k;
    std::copy_n(key.begin(), 32, k.begin());
    return PublicKey(k);
}

Bytes PublicKey::serialize() const
{
    Bytes out;
    out.reserve(33);
    out.push_back(kDjbKeyType);
    out.insert(out.end(), m_key.begin(), m_key.end());
    return out;
}

bool PublicKey::is_canonical() const
{
    // Little-endian compare against p, from the top byte down.
    for (int i = 31; i >= 0; --i) {
        // The highest differing byte decides. A key with bit 255 set is never canonical, as its
        // top byte exceeds 0x7f.
        if (m_key[i] != kFieldPrime[i])
            return m_key[i] < kFieldPrime[i];
    }
    return false; // equal to p
}

bool PublicKey::is_torsion_free() const
{
    ensure_sodium();
    const auto y = edwards_y_from_montgomery(m_key);
    // Both Edwards signs have the same order; libsodium checks the curve and the subgroup.
    return y && crypto_core_ed25519_is_valid_point(y->data()) == 1;
}

bool PublicKey::verify(ByteView message, ByteView signature) const
{
    if (signature.size() != 64)
        return false;
    ensure_sodium();
    const auto y = edwards_y_from_montgomery(m_key);
    if (!y)
        return false;
    std::array<std::uint8_t, 32> edwards = *y;
    // The u value fits two Edwards points that differ only in sign; the signature's top bit picks
    // the signer's.
    edwards[31] = static_cast<std::uint8_t>((edwards[31] & 0x7f) | (signature[63] & 0x80));
    std::array<std::uint8_t, 64> sig;
    std::copy_n(signature.begin(), 64, sig.begin());
    sig[63] &= 0x7f;
    // A reduced s is below the group order, just over 2^252, so its top three bits must be clear.
    // With sig[63] = 0x90 the sign bit is set and 0x10 remains, which passes.
    if (sig[63] & 0xe0)
        return false;
    return crypto_sign_verify_detached(sig.data(), message.data(), message.size(), edwards.data())
        == 0;
}

PrivateKey &PrivateKey::operator=(const PrivateKey &other)
{
    if (this != &other)
        m_key = other.m_key.copy();
    return *this;
}

PrivateKey PrivateKey::generate(Rng &rng)
{
    SecretBytes key(32);
    rng.fill(key.span());
    clamp(key.data());
    return PrivateKey(std::move(key));
}

PrivateKey PrivateKey::deserialize(ByteView serialized)
{
    if (serialized.size() != 32)
        throw Error(ErrorCode::BadKeyLength, "private key must be 32 bytes");
    SecretBytes key(serialized);
    // crypto_scalarmult_base clamps by itself, but the noclamp calls in sign do not. Without this,
    // an unclamped key would sign for a different point than public_key() returns.
    clamp(key.data());
    return PrivateKey(std::move(key));
}

PublicKey PrivateKey::public_key() const
{
    ensure_sodium();
    std::array<std::uint8_t, 32> pub;
    crypto_scalarmult_base(pub.data(), m_key.data());
    return PublicKey::from_djb(pub);
}

SecretBytes PrivateKey::agree(const PublicKey &their) const
{
    ensure_sodium();
    SecretBytes shared(32);
    // libsodium reports failure when the shared secret is all zero, which happens with a peer key
    // of small order.
    if (crypto_scalarmult(shared.data(), m_key.data(), their.djb().data()) != 0)
        throw Error(ErrorCode::InvalidKeyAgreement, "invalid key agreement");
    return shared;
}

Bytes PrivateKey::sign(ByteView message, Rng &rng) const
{
    ensure_sodium();
    const std::uint8_t *k = m_key.data();
    std::array<std::uint8_t, 32> a_point;
    if (crypto_scalarmult_ed25519_base_noclamp(a_point.data(), k) != 0)
        throw Error(ErrorCode::InvalidArgument, "degenerate private key");
    const std::uint8_t sign_bit = a_point[31] & 0x80;

    std::array<std::uint8_t, 32> prefix;
    prefix.fill(0xff);
    // Little-endian 2^256 - 2 is not a valid point encoding, so the nonce hash can never share its
    // input with the challenge hash, which starts with r_point.
    prefix[0] = 0xfe;
    SecretBytes z(64);
    rng.fill(z.span());
    // The key and message are hashed along with the random bytes, so a repeated random value still
    // gives different nonces for different messages.
    auto nonce_hash = sha512({prefix, m_key.view(), message, z.view()});
    std::array<std::uint8_t, 32> r, r_point, h, a, ha, s;
    crypto_core_ed25519_scalar_reduce(r.data(), nonce_hash.data());
    if (crypto_scalarmult_ed25519_base_noclamp(r_point.data(), r.data()) != 0)
        throw Error(ErrorCode::InvalidArgument, "degenerate nonce");
    auto challenge = sha512({r_point, a_point, message});
    crypto_core_ed25519_scalar_reduce(h.data(), challenge.data());
    // The reduction takes 64 bytes, so the 32-byte scalar is extended with zeros.
    std::array<std::uint8_t, 64> wide {};
    std::copy_n(k, 32, wide.begin());
    crypto_core_ed25519_scalar_reduce(a.data(), wide.data());
    crypto_core_ed25519_scalar_mul(ha.data(), h.data(), a.data());
    // s = r + h * a modulo the group order.
    crypto_core_ed25519_scalar_add(s.data(), ha.data(), r.data());

    Bytes sig(64);
    std::copy(r_point.begin(), r_point.end(), sig.begin());
    std::copy(s.begin(), s.end(), sig.begin() + 32);
    sig[63] = static_cast<std::uint8_t>((s[31] & 0x7f) | sign_bit);
    // Anyone who learns r can solve s for the private scalar, so the intermediates are wiped.
    for (auto *secret : {&r, &a, &ha, &s})
        sodium_memzero(secret->data(), secret->size());
    sodium_memzero(wide.data(), wide.size());
    sodium_memzero(nonce_hash.data(), nonce_hash.size());
    return sig;
}

KeyPair KeyPair::generate(Rng &rng)
{
    return from_private(PrivateKey::generate(rng));
}

KeyPair KeyPair::from_private(PrivateKey key)
{
    // Derived before the move below, which takes the key's bytes away.
    PublicKey pub = key.public_key();
    return KeyPair {pub, std::move(key)};
}

} // namespace sigproto
