#pragma once

// Steps the call crypto, its frame channel and the call keys share: the labels, identifier bytes,
// the sealed box and the Base64 JSON envelope. Not for use outside src/features/calls.

#include "features/calls/crypto/call_crypto.h"

#include <nlohmann/json.hpp>
#include <sigproto/bytes.h>
#include <sigproto/keys.h>
#include <string>
#include <string_view>
#include <vector>

namespace calls::detail {

using Json = nlohmann::ordered_json;
using ByteVector = std::vector<std::uint8_t>;

inline constexpr std::string_view kAudioOfferLabel = "vesk/call-offer/1";
inline constexpr std::string_view kVideoOfferLabel = "vesk/video-call-offer/2";
inline constexpr std::string_view kAnswerLabel = "vesk/call-answer/1";
inline constexpr std::string_view kSessionLabel = "vesk/call-session/1";
inline constexpr std::string_view kFrameLabel = "vesk/call-frame/1";

inline constexpr std::size_t kPublicKeySize = 33;
inline constexpr std::size_t kSignatureSize = 64;
inline constexpr std::size_t kBoxMinimum = 40;

// 16 raw bytes of a canonical identifier; "Неверный идентификатор звонка." otherwise.
ByteVector uuidBytes(const std::string &id);
void append(ByteVector &out, ByteSpan bytes);
void append(ByteVector &out, std::string_view text);
void appendBigEndian(ByteVector &out, std::uint64_t value);

// A peer's 33-byte public key; "Неверный ключ звонка." for anything else.
sigproto::PublicKey publicKey(ByteSpan bytes);
sigproto::IdentityKeyPair identityKeyPair(ByteSpan serialized);
sigproto::SecretBytes agree(const sigproto::PrivateKey &own, const sigproto::PublicKey &their);
sigproto::SecretBytes derive(
    ByteSpan secret, ByteSpan salt, std::string_view label, std::size_t size);
ByteVector sign(const sigproto::IdentityKeyPair &identity, ByteSpan message);
void verify(ByteSpan publicKeyBytes, ByteSpan message, ByteSpan signature);

ByteVector seal(ByteSpan key, const Json &object, ByteSpan associated);
// The box's JSON object; failures as the call crypto names them.
Json open(ByteSpan key, ByteSpan box, ByteSpan associated);

std::string encodeBase64Json(const Json &object);
// The JSON object inside a Base64 text, or nothing.
std::optional<Json> decodeBase64Json(std::string_view text);
// A member that must be a text holding canonical Base64; "Данные звонка повреждены." otherwise.
ByteVector base64Member(const Json &object, const char *name);

} // namespace calls::detail
