// The client half of OPAQUE-3DH (RFC 9807) with ristretto255-SHA512: registration and login.
// Owns the protocol arithmetic; knows nothing of JSON, of transports or of who stores the record.
#pragma once

#include <optional>
#include <pinauth/bytes.h>
#include <stdexcept>
#include <string>

namespace pinauth {

// Message sizes of this configuration.
inline constexpr std::size_t kRegistrationRequestSize = 32;
inline constexpr std::size_t kRegistrationResponseSize = 64;
inline constexpr std::size_t kRegistrationRecordSize = 192;
inline constexpr std::size_t kKe1Size = 96;
inline constexpr std::size_t kKe2Size = 320;
inline constexpr std::size_t kKe3Size = 64;
inline constexpr std::size_t kExportKeySize = 64;
inline constexpr std::size_t kSessionKeySize = 64;

enum class ErrorCode {
    InvalidInput, // wrong length or malformed argument
    InvalidPoint, // a received element is not a valid, non-identity ristretto255 point
    EnvelopeRecovery, // the password does not open this credential response
    ServerAuthentication, // the server's MAC does not verify (wrong context, tampered message)
    Internal, // a primitive failed (out of memory in the key-stretching function)
};

const char *to_string(ErrorCode code);

class Error : public std::runtime_error
{
public:
    explicit Error(ErrorCode code)
        : std::runtime_error(to_string(code))
        , m_code(code)
    { }
    ErrorCode code() const { return m_code; }

private:
    ErrorCode m_code;
};

// The key-stretching function applied to the OPRF output. Identity is only for the published
// test vectors; Argon2id (the parameters below) is what the PIN lock uses.
enum class Ksf { Identity, Argon2id };

// Argon2id version 0x13, one lane, 16 zero bytes of salt (the OPRF output is already unique
// per credential), 64 bytes of output.
inline constexpr unsigned long long kArgon2idPasses = 3;
inline constexpr std::size_t kArgon2idMemoryBytes = std::size_t {64} << 20;

struct Identities
{
    std::optional<Bytes> client; // defaults to the client's public key
    std::optional<Bytes> server; // defaults to the server's public key
};

struct RegistrationStart
{
    Bytes request; // 32 bytes: the blinded password
    SecretBytes blind; // 32-byte scalar, needed by registration_finish
};

struct RegistrationResult
{
    Bytes record; // 192 bytes: client public key, masking key, envelope
    SecretBytes export_key; // 64 bytes
};

// What a login keeps between its two steps. One state may finish against several responses.
struct LoginState
{
    SecretBytes blind; // 32-byte OPRF scalar
    SecretBytes client_secret; // 32-byte ephemeral 3DH scalar
    Bytes ke1; // 96 bytes as sent

    SecretBytes serialize() const; // 160 bytes
    static LoginState deserialize(ByteView bytes); // throws InvalidInput
};

struct LoginStart
{
    Bytes ke1; // 96 bytes
    LoginState state;
};

struct LoginResult
{
    Bytes ke3; // 64 bytes
    SecretBytes session_key; // 64 bytes
    SecretBytes export_key; // 64 bytes
};

RegistrationStart registration_start(ByteView password, Rng &rng);

RegistrationResult registration_finish(ByteView password, ByteView blind, ByteView response,
    Ksf ksf, const Identities &identities, Rng &rng);

LoginStart login_start(ByteView password, Rng &rng);

// Fails with EnvelopeRecovery for a wrong password and ServerAuthentication for a KE2 whose MAC
// does not verify under this context; every intermediate secret is wiped either way.
LoginResult login_finish(ByteView password, const LoginState &state, ByteView ke2, ByteView context,
    Ksf ksf, const Identities &identities);

} // namespace pinauth
