// Shared plumbing: secret buffers, randomness and error names.
#include <sigproto/bytes.h>
#include <sigproto/errors.h>
#include <sigproto/rng.h>

#include <sodium.h>

#include <cstring>

namespace sigproto {

SecretBytes::SecretBytes(std::size_t size) : m_bytes(size) {}

SecretBytes::SecretBytes(ByteView bytes) : m_bytes(bytes.begin(), bytes.end()) {}

SecretBytes::SecretBytes(SecretBytes &&other) noexcept : m_bytes(std::move(other.m_bytes))
{
    other.m_bytes.clear();
}

SecretBytes &SecretBytes::operator=(SecretBytes &&other) noexcept
{
    if (this != &other) {
        wipe();
        m_bytes = std::move(other.m_bytes);
        other.m_bytes.clear();
    }
    return *this;
}

SecretBytes::~SecretBytes() { wipe(); }

void SecretBytes::wipe()
{
    if (!m_bytes.empty())
        sodium_memzero(m_bytes.data(), m_bytes.size());
    m_bytes.clear();
}

void SystemRng::fill(std::span<std::uint8_t> out)
{
    if (sodium_init() < 0)
        throw Error(ErrorCode::InvalidArgument, "libsodium failed to initialise");
    randombytes_buf(out.data(), out.size());
}

SeededRng::SeededRng(std::uint64_t seed)
{
    std::memset(m_key, 0, sizeof m_key);
    for (int i = 0; i < 8; ++i)
        m_key[i] = static_cast<std::uint8_t>(seed >> (8 * i));
}

void SeededRng::fill(std::span<std::uint8_t> out)
{
    std::uint8_t nonce[crypto_stream_chacha20_NONCEBYTES] = {};
    for (std::size_t i = 0; i < sizeof nonce; ++i)
        nonce[i] = static_cast<std::uint8_t>(m_counter >> (8 * i));
    ++m_counter;
    crypto_stream_chacha20(out.data(), out.size(), nonce, m_key);
}

const char *to_string(ErrorCode code)
{
    switch (code) {
    case ErrorCode::InvalidMessage: return "invalid message";
    case ErrorCode::DuplicatedMessage: return "duplicated message";
    case ErrorCode::LegacyCiphertextVersion: return "legacy ciphertext version";
    case ErrorCode::UnrecognizedCiphertextVersion: return "unrecognized ciphertext version";
    case ErrorCode::UnrecognizedMessageVersion: return "unrecognized message version";
    case ErrorCode::CiphertextMessageTooShort: return "ciphertext message too short";
    case ErrorCode::InvalidProtobufEncoding: return "invalid protobuf encoding";
    case ErrorCode::SessionNotFound: return "session not found";
    case ErrorCode::UntrustedIdentity: return "untrusted identity";
    case ErrorCode::InvalidSessionStructure: return "invalid session structure";
    case ErrorCode::InvalidPreKeyId: return "invalid pre-key id";
    case ErrorCode::InvalidSignedPreKeyId: return "invalid signed pre-key id";
    case ErrorCode::InvalidKyberPreKeyId: return "invalid Kyber pre-key id";
    case ErrorCode::SignatureValidationFailed: return "signature validation failed";
    case ErrorCode::BadKeyType: return "bad key type";
    case ErrorCode::BadKeyLength: return "bad key length";
    case ErrorCode::BadKEMKeyType: return "bad KEM key type";
    case ErrorCode::BadKEMKeyLength: return "bad KEM key length";
    case ErrorCode::WrongKEMKeyType: return "wrong KEM key type";
    case ErrorCode::InvalidKeyAgreement: return "invalid key agreement";
    case ErrorCode::FingerprintVersionMismatch: return "fingerprint version mismatch";
    case ErrorCode::FingerprintParsing: return "fingerprint parsing";
    case ErrorCode::InvalidNonceSize: return "invalid nonce size";
    case ErrorCode::InvalidTag: return "invalid tag";
    case ErrorCode::InvalidArgument: return "invalid argument";
    }
    return "unknown error";
}

} // namespace sigproto
