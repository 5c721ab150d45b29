/*
 * Supplies the byte layouts, key operations and sealed JSON that the handshake and the frame
 * channel share. On the way out an object becomes JSON text, then a sealed box, then base64 inside
 * an envelope that is itself base64 JSON; the way in reverses this and checks each layer. Rejected
 * keys, signatures and boxes surface as CallFailure, so callers need not know the library's own
 * errors.
 */
#include "features/calls/crypto/call_crypto_parts.h"

#include "core/crypto/sealing.h"
#include "core/encoding/base64.h"
#include "core/encoding/bounded_json.h"
#include "core/id/uuid.h"
#include "features/calls/domain/call_failure.h"

#include <sigproto/crypto.h>
#include <sigproto/errors.h>
#include <sodium.h>

namespace calls::detail {

namespace {

std::string_view asText(ByteSpan bytes)
{
    return {reinterpret_cast<const char *>(bytes.data()), bytes.size()};
}

} // namespace

// Text that is not a UUID throws, so no context or salt is ever built from a missing id.
ByteVector uuidBytes(const std::string &id)
{
    const auto bytes = core::uuidTextBytes(id);
    if (!bytes)
        throw CallFailure("Неверный идентификатор звонка.");
    return {bytes->begin(), bytes->end()};
}

void append(ByteVector &out, ByteSpan bytes)
{
    out.insert(out.end(), bytes.begin(), bytes.end());
}

void append(ByteVector &out, std::string_view text)
{
    out.insert(out.end(), text.begin(), text.end());
}

// Writes eight bytes whatever the value, which keeps the contexts at a fixed layout: 258 becomes
// six zero bytes, then 1 and 2.
void appendBigEndian(ByteVector &out, std::uint64_t value)
{
    for (int shift = 56; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// A wrong length and a key the library refuses raise the same failure.
sigproto::PublicKey publicKey(ByteSpan bytes)
{
    if (bytes.size() != kPublicKeySize)
        throw CallFailure("Неверный ключ звонка.");
    try {
        return sigproto::PublicKey::deserialize(bytes);
    } catch (const sigproto::Error &) {
        throw CallFailure("Неверный ключ звонка.");
    }
}

sigproto::IdentityKeyPair identityKeyPair(ByteSpan serialized)
{
    try {
        return sigproto::IdentityKeyPair::deserialize(serialized);
    } catch (const sigproto::Error &) {
        throw CallFailure("Неверный ключ звонка.");
    }
}

sigproto::SecretBytes agree(const sigproto::PrivateKey &own, const sigproto::PublicKey &their)
{
    try {
        return own.agree(their);
    } catch (const sigproto::Error &) {
        throw CallFailure("Неверный ключ звонка."); // a small-order key agrees on zeros
    }
}

// The label separates uses: the same secret and salt give unrelated keys under different labels,
// so each purpose needs its own.
sigproto::SecretBytes derive(
    ByteSpan secret, ByteSpan salt, std::string_view label, std::size_t size)
{
    return sigproto::hkdf_sha256(secret, salt, sigproto::as_bytes(label), size);
}

ByteVector sign(const sigproto::IdentityKeyPair &identity, ByteSpan message)
{
    sigproto::SystemRng rng;
    return identity.sign(message, rng);
}

// Throws and returns nothing, so a caller cannot go on by overlooking a false result.
void verify(ByteSpan publicKeyBytes, ByteSpan message, ByteSpan signature)
{
    if (!publicKey(publicKeyBytes).verify(message, signature))
        throw CallFailure("Подпись звонка не совпала с ключом собеседника.");
}

// The associated data is authenticated but not included in the box, so the opener has to rebuild
// exactly the same bytes.
ByteVector seal(ByteSpan key, const Json &object, ByteSpan associated)
{
    std::string plaintext = object.dump();
    try {
        auto box = core::sealing::seal(key, sigproto::as_bytes(plaintext), asText(associated));
        // The text can hold a session description, so it is wiped on success and on failure alike.
        sodium_memzero(plaintext.data(), plaintext.size());
        return box;
    } catch (...) {
        sodium_memzero(plaintext.data(), plaintext.size());
        throw;
    }
}

Json open(ByteSpan key, ByteSpan box, ByteSpan associated)
{
    // Anything shorter than the smallest possible box is reported as damaged, not as a failed
    // check.
    if (box.size() < kBoxMinimum)
        throw CallFailure("Данные звонка повреждены.");
    const auto plaintext = core::sealing::open(key, box, asText(associated));
    if (!plaintext)
        throw CallFailure("Данные звонка не прошли проверку.");
    const auto bytes = plaintext->view();
    const std::string_view text = asText(bytes);
    // Parsed twice to tell two cases apart: text that is not JSON at all raises FormatError here,
    // while text that only the stricter parse below refuses raises CallFailure.
    auto object = core::parseBoundedJsonOrDiscarded<Json>(text);
    if (object.is_discarded())
        throw core::FormatError("call box plaintext is not JSON");
    // A member named twice (also in another spelling) makes no one object: which one a reader
    // took would depend on the reader.
    try {
        object = core::parseBoundedJsonOnce<Json>(text);
    } catch (const std::exception &) {
        throw CallFailure("Данные звонка повреждены.");
    }
    // Callers look members up by name, so arrays and bare values stop here.
    if (!object.is_object())
        throw CallFailure("Данные звонка повреждены.");
    return object;
}

std::string encodeBase64Json(const Json &object)
{
    return core::base64::encode(sigproto::as_bytes(object.dump()));
}

// Bad base64, bad JSON, a repeated member and a non-object all give nothing, which lets each
// caller choose its own message.
std::optional<Json> decodeBase64Json(std::string_view text)
{
    const auto bytes = core::base64::decode(text);
    if (!bytes)
        return std::nullopt;
    try {
        auto object = core::parseBoundedJsonOnce<Json>(bytes->begin(), bytes->end());
        if (object.is_object())
            return object;
    } catch (const std::exception &) { }
    return std::nullopt;
}

// Only the encoding is checked, not the length: publicKey checks keys, openOffer the stamp and
// open the box.
ByteVector base64Member(const Json &object, const char *name)
{
    const auto found = object.find(name);
    if (found == object.end() || !found->is_string())
        throw CallFailure("Данные звонка повреждены.");
    auto bytes = core::base64::decode(found->get_ref<const std::string &>());
    if (!bytes)
        throw CallFailure("Данные звонка повреждены.");
    return std::move(*bytes);
}

} // namespace calls::detail
