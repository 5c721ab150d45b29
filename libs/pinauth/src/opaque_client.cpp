// OPAQUE-3DH client: registration (blind, finalize, envelope creation) and login (KE1, envelope
// recovery, 3DH key schedule, KE3). Every value derived from the password lives in a wiped buffer.
#include "primitives.h"

#include <algorithm>
#include <cstring>
#include <pinauth/opaque_client.h>
#include <sodium.h>

namespace pinauth {

using namespace detail;

// Registration and login each have a start step that blinds the password and a finish step that
// needs the blind kept from the start. Both finish steps turn the server's evaluated element into
// one stretched key, from which envelope_keys derives the client's key pair; the record therefore
// holds no private key, only the nonce and tag that lead back to it. Login checks the envelope tag
// before the key exchange and the server's MAC before it returns any result. Failures leave as
// Error exceptions.
const char *to_string(ErrorCode code)
{
    switch (code) {
    case ErrorCode::InvalidInput:
        return "invalid input";
    case ErrorCode::InvalidPoint:
        return "invalid group element";
    case ErrorCode::EnvelopeRecovery:
        return "envelope recovery failed";
    case ErrorCode::ServerAuthentication:
        return "server authentication failed";
    case ErrorCode::Internal:
        return "internal failure";
    }
    return "unknown";
}

namespace {

constexpr std::size_t kEnvelopeSize = kNonceSize + kHashSize; // 96
constexpr std::size_t kMaskedSize = kElementSize + kEnvelopeSize; // 128
constexpr std::size_t kCredentialResponseSize = kElementSize + kNonceSize + kMaskedSize; // 192
constexpr std::string_view kDhKeyInfo = "OPAQUE-DeriveDiffieHellmanKeyPair";

// Ties the local field layout to the public message sizes: 192 + 32 + 32 + 64 = 320 for KE2.
static_assert(kCredentialResponseSize + kNonceSize + kElementSize + kHashSize == kKe2Size);
// Public key, masking key and envelope: 32 + 64 + 96 = 192.
static_assert(kElementSize + kHashSize + kEnvelopeSize == kRegistrationRecordSize);

// Two-byte big-endian length: 300 gives 01 2c. Anything above 65535 throws InvalidInput instead of
// being truncated, which also caps the identities and the context.
std::array<std::uint8_t, 2> be16(std::size_t value)
{
    if (value > 0xffff)
        throw Error(ErrorCode::InvalidInput);
    return {static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

void require_size(ByteView bytes, std::size_t size)
{
    if (bytes.size() != size)
        throw Error(ErrorCode::InvalidInput);
}

// randomized_password = Extract("", oprf_output || Stretch(oprf_output)).
SecretBytes randomized_password(ByteView oprf_output, Ksf ksf)
{
    SecretBytes stretched(kHashSize);
    if (ksf == Ksf::Identity) {
        // Copies a fixed 64 bytes, so oprf_output must be at least that long.
        std::memcpy(stretched.data(), oprf_output.data(), kHashSize);
    } else {
        const std::uint8_t salt[crypto_pwhash_SALTBYTES] = {};
        // A nonzero result usually means the 64 MiB could not be allocated; reporting it as
        // Internal keeps it apart from a wrong password.
        if (crypto_pwhash(stretched.data(), stretched.size(),
                reinterpret_cast<const char *>(oprf_output.data()), oprf_output.size(), salt,
                kArgon2idPasses, kArgon2idMemoryBytes, crypto_pwhash_ALG_ARGON2ID13)
            != 0)
            throw Error(ErrorCode::Internal);
    }
    SecretBytes ikm(2 * kHashSize);
    std::memcpy(ikm.data(), oprf_output.data(), kHashSize);
    std::memcpy(ikm.data() + kHashSize, stretched.data(), kHashSize);
    SecretBytes prk(kHashSize);
    hkdf_extract({}, ikm.view(), std::span<std::uint8_t, kHashSize>(prk.data(), kHashSize));
    return prk;
}

// Shared by both finish steps, because login can open the envelope only if it arrives at the same
// key as registration. The blind must be the one that produced the request being answered.
SecretBytes oprf_then_stretch(ByteView password, ByteView blind, ByteView evaluated, Ksf ksf)
{
    SecretBytes output(kHashSize);
    oprf_finalize(
        password, blind, evaluated, std::span<std::uint8_t, kHashSize>(output.data(), kHashSize));
    return randomized_password(output.view(), ksf);
}

// The keys an envelope nonce opens under one randomized password.
struct EnvelopeKeys
{
    SecretBytes auth_key {kHashSize};
    SecretBytes export_key {kHashSize};
    SecretBytes private_key {kScalarSize};
    std::array<std::uint8_t, kElementSize> public_key {};
};

// Each key is expanded from the same secret under its own label with the nonce in front, so the
// same rwd and nonce give the same keys again. That is how login recovers the private key.
EnvelopeKeys envelope_keys(ByteView rwd, ByteView nonce)
{
    EnvelopeKeys keys;
    hkdf_expand(rwd, {nonce, as_bytes("AuthKey")}, keys.auth_key.span());
    hkdf_expand(rwd, {nonce, as_bytes("ExportKey")}, keys.export_key.span());
    SecretBytes seed(kNonceSize);
    hkdf_expand(rwd, {nonce, as_bytes("PrivateKey")}, seed.span());
    derive_key_pair(seed.view(), kDhKeyInfo,
        std::span<std::uint8_t, kScalarSize>(keys.private_key.data(), kScalarSize),
        keys.public_key);
    return keys;
}

// MAC(auth_key, nonce || CleartextCredentials), identities defaulting to the public keys.
void envelope_tag(const EnvelopeKeys &keys, ByteView nonce, ByteView server_public_key,
    const Identities &ids, std::span<std::uint8_t, kHashSize> tag)
{
    // Registration and login must use the same identities: a different one changes the tag, and
    // login then fails with EnvelopeRecovery even for the right password.
    const ByteView server_id = ids.server ? ByteView(*ids.server) : server_public_key;
    const ByteView client_id = ids.client ? ByteView(*ids.client) : ByteView(keys.public_key);
    // The length prefixes fix where one identity ends and the next begins; without them "ab" with
    // "c" and "a" with "bc" would give the same MAC input.
    const auto server_len = be16(server_id.size());
    const auto client_len = be16(client_id.size());
    hmac_sha512(keys.auth_key.view(),
        {nonce, server_public_key, server_len, server_id, client_len, client_id}, tag);
}

// Expand-Label(secret, label, context, Nx) with the "OPAQUE-" prefix of the 3DH key schedule.
void expand_label(ByteView secret, std::string_view label, ByteView context,
    std::span<std::uint8_t, kHashSize> out)
{
    const std::string full = "OPAQUE-" + std::string(label);
    const auto length = be16(kHashSize);
    // Both lengths go into a single byte, so neither may pass 255. The longest label used here is
    // 7 + 15 = 22 bytes, and the contexts are a 64-byte hash or empty.
    const std::uint8_t label_len = static_cast<std::uint8_t>(full.size());
    const std::uint8_t context_len = static_cast<std::uint8_t>(context.size());
    hkdf_expand(secret,
        {length, ByteView(&label_len, 1), as_bytes(full), ByteView(&context_len, 1), context}, out);
}

} // namespace

// Layout: blind at 0, client_secret at 32, ke1 at 64. The copies have fixed lengths and rely on
// full-size fields, as login_start and deserialize produce them.
SecretBytes LoginState::serialize() const
{
    SecretBytes out(2 * kScalarSize + kKe1Size);
    std::memcpy(out.data(), blind.data(), kScalarSize);
    std::memcpy(out.data() + kScalarSize, client_secret.data(), kScalarSize);
    std::memcpy(out.data() + 2 * kScalarSize, ke1.data(), kKe1Size);
    return out;
}

LoginState LoginState::deserialize(ByteView bytes)
{
    // The exact length, 32 + 32 + 96 = 160, is what keeps the fixed slices below in range.
    require_size(bytes, 2 * kScalarSize + kKe1Size);
    LoginState state {SecretBytes(bytes.first(kScalarSize)),
        SecretBytes(bytes.subspan(kScalarSize, kScalarSize)),
        Bytes(bytes.begin() + 2 * kScalarSize, bytes.end())};
    return state;
}

RegistrationStart registration_start(ByteView password, Rng &rng)
{
    RegistrationStart start {Bytes(kRegistrationRequestSize), SecretBytes(kScalarSize)};
    random_scalar(rng, std::span<std::uint8_t, kScalarSize>(start.blind.data(), kScalarSize));
    oprf_blind(password, start.blind.view(),
        std::span<std::uint8_t, kElementSize>(start.request.data(), kElementSize));
    return start;
}

RegistrationResult registration_finish(ByteView password, ByteView blind, ByteView response,
    Ksf ksf, const Identities &identities, Rng &rng)
{
    require_size(blind, kScalarSize);
    require_size(response, kRegistrationResponseSize);
    const ByteView evaluated = response.first(kElementSize);
    const ByteView server_public_key = response.subspan(kElementSize, kElementSize);
    // Registration only feeds this key into the envelope tag and never multiplies with it, so it
    // is checked explicitly here.
    check_element(server_public_key);
    const SecretBytes rwd = oprf_then_stretch(password, blind, evaluated, ksf);

    std::array<std::uint8_t, kNonceSize> nonce {};
    // The nonce goes into every envelope key, so a new one changes them all, even under the same
    // password.
    rng.fill(nonce);
    EnvelopeKeys keys = envelope_keys(rwd.view(), nonce);

    // export_key can be moved out already, because envelope_tag reads only auth_key and public_key
    // from keys.
    RegistrationResult result {Bytes(kRegistrationRecordSize), std::move(keys.export_key)};
    // Record offsets: public key 0, masking key 32, envelope nonce 96, tag 128.
    std::uint8_t *out = result.record.data();
    std::memcpy(out, keys.public_key.data(), kElementSize);
    hkdf_expand(rwd.view(), {as_bytes("MaskingKey")}, {out + kElementSize, kHashSize});
    std::memcpy(out + kElementSize + kHashSize, nonce.data(), kNonceSize);
    envelope_tag(keys, nonce, server_public_key, identities,
        std::span<std::uint8_t, kHashSize>(out + kElementSize + kHashSize + kNonceSize, kHashSize));
    return result;
}

LoginStart login_start(ByteView password, Rng &rng)
{
    LoginStart start {
        Bytes(kKe1Size), LoginState {SecretBytes(kScalarSize), SecretBytes(kScalarSize), {}}};
    // The draws come in the order blind, nonce, key seed; a replayed Rng reproduces the same KE1
    // only while that order stands.
    random_scalar(rng, std::span<std::uint8_t, kScalarSize>(start.state.blind.data(), kScalarSize));
    std::uint8_t *ke1 = start.ke1.data();
    oprf_blind(password, start.state.blind.view(),
        std::span<std::uint8_t, kElementSize>(ke1, kElementSize));
    // KE1 offsets: blinded password 0, nonce 32, ephemeral public key 64.
    rng.fill({ke1 + kElementSize, kNonceSize});
    SecretBytes seed(kNonceSize);
    rng.fill(seed.span());
    derive_key_pair(seed.view(), kDhKeyInfo,
        std::span<std::uint8_t, kScalarSize>(start.state.client_secret.data(), kScalarSize),
        std::span<std::uint8_t, kElementSize>(ke1 + kElementSize + kNonceSize, kElementSize));
    // Copied once all three parts are in place, because login_finish hashes these bytes and they
    // must equal what was sent.
    start.state.ke1 = start.ke1;
    return start;
}

LoginResult login_finish(ByteView password, const LoginState &state, ByteView ke2, ByteView context,
    Ksf ksf, const Identities &identities)
{
    // LoginState is a plain struct that a caller can fill directly, so its sizes are checked
    // before fixed-length reads.
    require_size(state.blind.view(), kScalarSize);
    require_size(state.client_secret.view(), kScalarSize);
    require_size(state.ke1, kKe1Size);
    require_size(ke2, kKe2Size);
    // KE2 offsets: evaluated element 0, masking nonce 32, masked part 64, server nonce 192, server
    // key share 224, MAC 256.
    const ByteView credential_response = ke2.first(kCredentialResponseSize);
    const ByteView evaluated = ke2.first(kElementSize);
    const ByteView masking_nonce = ke2.subspan(kElementSize, kNonceSize);
    const ByteView masked = ke2.subspan(kElementSize + kNonceSize, kMaskedSize);
    const ByteView server_nonce = ke2.subspan(kCredentialResponseSize, kNonceSize);
    const ByteView server_keyshare
        = ke2.subspan(kCredentialResponseSize + kNonceSize, kElementSize);
    const ByteView server_mac = ke2.subspan(kCredentialResponseSize + kNonceSize + kElementSize);

    const SecretBytes rwd = oprf_then_stretch(password, state.blind.view(), evaluated, ksf);
    SecretBytes masking_key(kHashSize);
    hkdf_expand(rwd.view(), {as_bytes("MaskingKey")}, masking_key.span());
    SecretBytes unmasked(kMaskedSize);
    hkdf_expand(
        masking_key.view(), {masking_nonce, as_bytes("CredentialResponsePad")}, unmasked.span());
    // The pad is as long as the masked part, so the XOR restores the server's public key, the
    // nonce and the tag. A wrong password yields a different pad and meaningless bytes, not an
    // error; the tag comparison below detects it.
    for (std::size_t i = 0; i < kMaskedSize; ++i)
        unmasked.data()[i] ^= masked[i];
    // These three are views into unmasked, which must stay alive and unchanged until the last
    // hash.
    const ByteView server_public_key = unmasked.view().first(kElementSize);
    const ByteView envelope_nonce = unmasked.view().subspan(kElementSize, kNonceSize);
    const ByteView auth_tag = unmasked.view().subspan(kElementSize + kNonceSize);

    EnvelopeKeys keys = envelope_keys(rwd.view(), envelope_nonce);
    SecretBytes expected_tag(kHashSize);
    envelope_tag(keys, envelope_nonce, server_public_key, identities,
        std::span<std::uint8_t, kHashSize>(expected_tag.data(), kHashSize));
    // Compares in constant time. It has to come before the key exchange, since until the tag
    // matches neither server_public_key nor the derived private key is confirmed.
    if (sodium_memcmp(expected_tag.data(), auth_tag.data(), kHashSize) != 0)
        throw Error(ErrorCode::EnvelopeRecovery);

    // 3DH: ephemeral-ephemeral, ephemeral-static, static-ephemeral.
    SecretBytes ikm(3 * kElementSize);
    using Element = std::span<std::uint8_t, kElementSize>;
    // The products fill ikm at 0, 32 and 64 in an order both sides must share; swapping two would
    // change every key below.
    scalar_mult(state.client_secret.view(), server_keyshare, Element(ikm.data(), kElementSize));
    scalar_mult(state.client_secret.view(), server_public_key,
        Element(ikm.data() + kElementSize, kElementSize));
    scalar_mult(keys.private_key.view(), server_keyshare,
        Element(ikm.data() + 2 * kElementSize, kElementSize));

    // These defaults must match those in envelope_tag, so that envelope and transcript name the
    // same parties.
    const ByteView server_id = identities.server ? ByteView(*identities.server) : server_public_key;
    const ByteView client_id
        = identities.client ? ByteView(*identities.client) : ByteView(keys.public_key);
    const auto context_len = be16(context.size());
    const auto client_len = be16(client_id.size());
    const auto server_len = be16(server_id.size());
    // The list holds views only, so the lengths and identities behind it have to be named locals
    // that outlive both hashes.
    const std::initializer_list<ByteView> preamble
        = {as_bytes("OPAQUEv1-"), context_len, context, client_len, client_id, state.ke1,
            server_len, server_id, credential_response, server_nonce, server_keyshare};
    Digest preamble_hash {};
    sha512(preamble, preamble_hash);

    SecretBytes prk(kHashSize);
    using Key = std::span<std::uint8_t, kHashSize>;
    hkdf_extract({}, ikm.view(), Key(prk.data(), kHashSize));
    SecretBytes handshake_secret(kHashSize), km2(kHashSize), km3(kHashSize);
    // client_id may still view keys.public_key, so keys must stay alive although its export_key
    // has been moved away.
    LoginResult result {Bytes(kKe3Size), SecretBytes(kSessionKeySize), std::move(keys.export_key)};
    expand_label(
        prk.view(), "HandshakeSecret", preamble_hash, Key(handshake_secret.data(), kHashSize));
    expand_label(
        prk.view(), "SessionKey", preamble_hash, Key(result.session_key.data(), kHashSize));
    expand_label(handshake_secret.view(), "ServerMAC", {}, Key(km2.data(), kHashSize));
    expand_label(handshake_secret.view(), "ClientMAC", {}, Key(km3.data(), kHashSize));

    Digest expected_mac {};
    hmac_sha512(km2.view(), {preamble_hash}, expected_mac);
    // No part of result has left the function yet: a throw here destroys it, and its secret
    // buffers wipe themselves.
    if (sodium_memcmp(expected_mac.data(), server_mac.data(), kHashSize) != 0)
        throw Error(ErrorCode::ServerAuthentication);

    Digest transcript {};
    // The preamble again with the server's MAC appended. expected_mac can serve for the received
    // one because the two have just compared equal.
    std::initializer_list<ByteView> with_mac = {as_bytes("OPAQUEv1-"), context_len, context,
        client_len, client_id, state.ke1, server_len, server_id, credential_response, server_nonce,
        server_keyshare, expected_mac};
    sha512(with_mac, transcript);
    hmac_sha512(km3.view(), {transcript}, Key(result.ke3.data(), kHashSize));
    return result;
}

} // namespace pinauth
