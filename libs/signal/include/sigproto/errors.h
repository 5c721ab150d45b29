// The one exception type of the library; callers switch on its code, never on its text.
#pragma once

#include <stdexcept>
#include <string>

namespace sigproto {

enum class ErrorCode {
    // messages
    InvalidMessage,
    DuplicatedMessage,
    LegacyCiphertextVersion,
    UnrecognizedCiphertextVersion,
    UnrecognizedMessageVersion,
    CiphertextMessageTooShort,
    InvalidProtobufEncoding,
    // sessions and trust
    SessionNotFound,
    UntrustedIdentity,
    InvalidSessionStructure,
    // pre-keys
    InvalidPreKeyId,
    InvalidSignedPreKeyId,
    InvalidKyberPreKeyId,
    SignatureValidationFailed,
    // keys
    NoKeyTypeIdentifier,
    BadKeyType,
    BadKeyLength,
    BadKEMKeyType,
    BadKEMKeyLength,
    BadKEMCiphertextLength,
    WrongKEMKeyType,
    InvalidKeyAgreement,
    // fingerprints
    FingerprintVersionMismatch,
    FingerprintParsing,
    // ciphers and arguments
    InvalidNonceSize,
    InvalidTag,
    InvalidArgument,
};

const char *to_string(ErrorCode code);

class Error : public std::runtime_error
{
public:
    Error(ErrorCode code, const std::string &detail)
        : std::runtime_error(std::string(to_string(code)) + (detail.empty() ? "" : ": " + detail))
        , m_code(code)
    { }
    explicit Error(ErrorCode code)
        : Error(code, {})
    { }
    ErrorCode code() const { return m_code; }

private:
    ErrorCode m_code;
};

} // namespace sigproto
