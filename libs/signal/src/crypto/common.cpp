// Names of the error codes.
#include <sigproto/errors.h>

namespace sigproto {

// Maps an error code to a short English phrase with a single switch. The result points at a string
// literal, so the caller neither frees it nor needs to copy it to keep it.
const char *to_string(ErrorCode code)
{
    // The switch has no default label, so a compiler that checks enum switches can warn when a new
    // ErrorCode lacks a case; a default would silence that warning. Each case returns, so none
    // falls through.
    switch (code) {
    case ErrorCode::InvalidMessage:
        return "invalid message";
    case ErrorCode::DuplicatedMessage:
        return "duplicated message";
    case ErrorCode::LegacyCiphertextVersion:
        return "legacy ciphertext version";
    case ErrorCode::UnrecognizedCiphertextVersion:
        return "unrecognized ciphertext version";
    case ErrorCode::UnrecognizedMessageVersion:
        return "unrecognized message version";
    case ErrorCode::CiphertextMessageTooShort:
        return "ciphertext message too short";
    case ErrorCode::InvalidProtobufEncoding:
        return "invalid protobuf encoding";
    case ErrorCode::SessionNotFound:
        return "session not found";
    case ErrorCode::UntrustedIdentity:
        return "untrusted identity";
    case ErrorCode::InvalidSessionStructure:
        return "invalid session structure";
    // The three pre-key kinds keep separate texts, so a log line shows which kind of id was
    // refused.
    case ErrorCode::InvalidPreKeyId:
        return "invalid pre-key id";
    case ErrorCode::InvalidSignedPreKeyId:
        return "invalid signed pre-key id";
    case ErrorCode::InvalidKyberPreKeyId:
        return "invalid Kyber pre-key id";
    case ErrorCode::SignatureValidationFailed:
        return "signature validation failed";
    case ErrorCode::NoKeyTypeIdentifier:
        return "no key type identifier";
    case ErrorCode::BadKeyType:
        return "bad key type";
    case ErrorCode::BadKeyLength:
        return "bad key length";
    case ErrorCode::BadKEMKeyType:
        return "bad KEM key type";
    case ErrorCode::BadKEMKeyLength:
        return "bad KEM key length";
    case ErrorCode::BadKEMCiphertextLength:
        return "bad KEM ciphertext length";
    case ErrorCode::WrongKEMKeyType:
        return "wrong KEM key type";
    case ErrorCode::InvalidKeyAgreement:
        return "invalid key agreement";
    case ErrorCode::FingerprintVersionMismatch:
        return "fingerprint version mismatch";
    case ErrorCode::FingerprintParsing:
        return "fingerprint parsing";
    case ErrorCode::InvalidNonceSize:
        return "invalid nonce size";
    case ErrorCode::InvalidTag:
        return "invalid tag";
    case ErrorCode::InvalidArgument:
        return "invalid argument";
    }
    // Reached only when the value matches no case, for example an integer cast to ErrorCode. The
    // result is therefore non-null and can be printed without a check.
    return "unknown error";
}

} // namespace sigproto
