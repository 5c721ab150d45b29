// Base64 and error names for the peer tool's JSON lines.
#include "peer_codec.h"

#include <sodium.h>

namespace peer {

// Converts bytes to and from Base64 through libsodium and maps library error codes to the names
// sent in responses. Encoding cannot reject its input, whereas decoding throws BadRequest for
// malformed text. The JSON argument reader first checks that the member is there and is a string,
// then hands it to the decoder. All functions are stateless.
std::string b64(sigproto::ByteView bytes)
{
    // The length includes a NUL: 3 bytes need 4 characters, so 5 here, and empty input needs 1.
    // The resize below therefore cannot underflow.
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(
        out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1); // the terminating NUL
    return out;
}

sigproto::Bytes unb64(const std::string &text)
{
    // Upper bound: each 4 characters give at most 3 bytes, and the extra 3 cover a remainder.
    // "QUI=" gets 6 bytes of room and is cut to the 2 decoded.
    sigproto::Bytes out(text.size() / 4 * 3 + 3);
    std::size_t length = 0;
    // The first nullptr means no characters are skipped, so whitespace fails. The second asks for
    // no end position, which makes libsodium fail on trailing text instead of stopping before it.
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length,
            nullptr, sodium_base64_VARIANT_ORIGINAL)
        != 0)
        throw BadRequest("invalid Base64");
    out.resize(length);
    return out;
}

sigproto::Bytes bytes_arg(const json &args, const char *key)
{
    // contains must run first: operator[] on a const json object requires the key to exist.
    if (!args.contains(key) || !args[key].is_string())
        throw BadRequest(std::string("missing Base64 argument ") + key);
    return unb64(args[key].get<std::string>());
}

const char *error_name(sigproto::ErrorCode code)
{
    using sigproto::ErrorCode;
    // There is no default label, so a compiler that checks enum switches can point out a missing
    // enumerator. A value without a case reaches "Unknown".
    switch (code) {
    case ErrorCode::InvalidMessage:
        return "InvalidMessage";
    case ErrorCode::DuplicatedMessage:
        return "DuplicatedMessage";
    case ErrorCode::LegacyCiphertextVersion:
        return "LegacyCiphertextVersion";
    case ErrorCode::UnrecognizedCiphertextVersion:
        return "UnrecognizedCiphertextVersion";
    case ErrorCode::UnrecognizedMessageVersion:
        return "UnrecognizedMessageVersion";
    case ErrorCode::CiphertextMessageTooShort:
        return "CiphertextMessageTooShort";
    case ErrorCode::InvalidProtobufEncoding:
        return "InvalidProtobufEncoding";
    case ErrorCode::SessionNotFound:
        return "SessionNotFound";
    case ErrorCode::UntrustedIdentity:
        return "UntrustedIdentity";
    case ErrorCode::InvalidSessionStructure:
        return "InvalidSessionStructure";
    case ErrorCode::InvalidPreKeyId:
        return "InvalidPreKeyId";
    case ErrorCode::InvalidSignedPreKeyId:
        return "InvalidSignedPreKeyId";
    case ErrorCode::InvalidKyberPreKeyId:
        return "InvalidKyberPreKeyId";
    case ErrorCode::SignatureValidationFailed:
        return "SignatureValidationFailed";
    case ErrorCode::NoKeyTypeIdentifier:
        return "NoKeyTypeIdentifier";
    case ErrorCode::BadKeyType:
        return "BadKeyType";
    case ErrorCode::BadKeyLength:
        return "BadKeyLength";
    case ErrorCode::BadKEMKeyType:
        return "BadKEMKeyType";
    case ErrorCode::BadKEMKeyLength:
        return "BadKEMKeyLength";
    case ErrorCode::BadKEMCiphertextLength:
        return "BadKEMCiphertextLength";
    case ErrorCode::WrongKEMKeyType:
        return "WrongKEMKeyType";
    case ErrorCode::InvalidKeyAgreement:
        return "InvalidKeyAgreement";
    case ErrorCode::FingerprintVersionMismatch:
        return "FingerprintVersionMismatch";
    case ErrorCode::FingerprintParsing:
        return "FingerprintParsing";
    case ErrorCode::InvalidNonceSize:
        return "InvalidNonceSize";
    case ErrorCode::InvalidTag:
        return "InvalidTag";
    case ErrorCode::InvalidArgument:
        return "InvalidArgument";
    }
    return "Unknown";
}

} // namespace peer
