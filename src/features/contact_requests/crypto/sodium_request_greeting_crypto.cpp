/*
 * Encrypts contact request greetings with libsodium's crypto_box and opens them again for either
 * participant. encrypt() normalizes the text, checks route and keys, and seals a JSON that repeats
 * the route and key ids beside the text; decrypt() opens the box and demands that these fields
 * match what its caller expects. A key pair is kept as its seed: generateKey() makes it, and
 * restoreKey() derives the pair anew for each use and compares the public key. Randomness for
 * seeds and nonces comes from the function given to the constructor.
 */
#include "features/contact_requests/crypto/sodium_request_greeting_crypto.h"

#include "core/encoding/base64.h"
#include "core/encoding/bounded_json.h"
#include "core/failure/failure.h"
#include "core/id/uuid.h"
#include "features/contact_requests/domain/request_greeting_failure.h"

#include <array>
#include <sodium.h>
#include <stdexcept>
#include <vector>

namespace contact_requests {

namespace {

const char *const kTooLong = "Приветствие должно содержать не более 280 символов Unicode.";
const char *const kEmpty = "Пустое приветствие не шифруется.";
const char *const kBadRoute = "Некорректные участники запроса.";
const char *const kBadKeyVersion = "Неизвестная версия служебного ключа.";
const char *const kDamagedKey = "Служебный ключ повреждён.";
const char *const kTooLarge = "Приветствие слишком большое.";
const char *const kUnreadable = "Не удалось расшифровать приветствие.";

constexpr std::size_t kKeyBytes = crypto_box_PUBLICKEYBYTES;
constexpr std::size_t kNonceBytes = crypto_box_NONCEBYTES;
constexpr std::size_t kTagBytes = crypto_box_MACBYTES;
static_assert(crypto_box_SEEDBYTES == 32 && kKeyBytes == 32 && crypto_box_SECRETKEYBYTES == 32);

using PublicKey = std::array<std::uint8_t, kKeyBytes>;

// Canonical standard Base64 of `min` to `max` bytes. The length is checked before decoding, so
// an oversize text costs nothing.
std::vector<std::uint8_t> strictBase64(std::string_view text, std::size_t min, std::size_t max)
{
    // Base64 uses 4 characters for every 3 bytes begun: a limit of 32 bytes allows 4 * ((32 + 2) /
    // 3) = 44 characters.
    if (text.size() > 4 * ((max + 2) / 3))
        throw core::FormatError({});
    auto bytes = core::base64::decode(text);
    if (!bytes || bytes->size() < min || bytes->size() > max)
        throw core::FormatError({});
    return std::move(*bytes);
}

PublicKey publicKeyOf(std::string_view base64)
{
    // Equal limits demand exactly the array's size, so the copy below neither overruns it nor
    // leaves part of it unset.
    const auto bytes = strictBase64(base64, kKeyBytes, kKeyBytes);
    PublicKey key;
    std::copy(bytes.begin(), bytes.end(), key.begin());
    return key;
}

bool strictId(const std::string &text)
{
    return core::Uuid::parse(text).has_value();
}

void validateKey(const RequestPublicKey &key)
{
    if (key.protocolVersion != 1 || !strictId(key.keyId))
        throw RequestGreetingFailure(kBadKeyVersion);
    // Decoded only for its check. A malformed key raises core::FormatError here, which encrypt()
    // passes on unchanged.
    publicKeyOf(key.publicKey);
}

void validateRoute(
    const std::string &requestId, const std::string &senderId, const std::string &recipientId)
{
    // The two accounts must differ, because decrypt() finds its own side by comparing the account
    // with senderId.
    if (!strictId(requestId) || !strictId(senderId) || !strictId(recipientId)
        || senderId == recipientId)
        throw RequestGreetingFailure(kBadRoute);
}

// The key pair of a stored material; the caller's secret key is wiped when it goes.
struct KeyPair
{
    PublicKey publicKey {};
    core::SecretBytes secretKey {crypto_box_SECRETKEYBYTES};
};

KeyPair restoreKey(const RequestKeyMaterial &material)
{
    validateKey(material.key);
    const std::string_view seedText = material.seed.text();
    if (seedText.size() > 4 * ((crypto_box_SEEDBYTES + 2) / 3))
        throw core::FormatError({});
    const core::SecretBytes seed
        = core::base64::decodeSecret(seedText, crypto_box_SEEDBYTES, "request key seed");
    KeyPair pair;
    // The derivation is deterministic: the same seed gives the same pair, which is why storing the
    // seed is enough.
    if (crypto_box_seed_keypair(pair.publicKey.data(), pair.secretKey.data(), seed.data()) != 0)
        throw RequestGreetingFailure(kDamagedKey);
    // A seed that does not belong to the public key stored with it is refused; the other side
    // would otherwise compute a different shared key and could not open the box.
    if (core::base64::encode(pair.publicKey) != material.key.publicKey)
        throw RequestGreetingFailure(kDamagedKey);
    return pair;
}

// Decodes strict UTF-8 into code points; none for anything else (overlong forms, surrogates,
// values past U+10FFFF, cut sequences).
std::optional<std::vector<char32_t>> codePoints(std::string_view text)
{
    std::vector<char32_t> out;
    // A code point takes at least one byte, so the vector never has to grow.
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<std::uint8_t>(text[i]);
        std::size_t length = 0;
        char32_t value = 0;
        // The smallest value that needs this many bytes. A lower result is an overlong form: 0xC0
        // 0x80 gives 0, below 0x80.
        char32_t least = 0;
        if (lead < 0x80) {
            length = 1;
            value = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2;
            value = lead & 0x1F;
            least = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            value = lead & 0x0F;
            least = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            value = lead & 0x07;
            least = 0x10000;
        } else {
            // Continuation bytes (0x80 to 0xBF) and bytes from 0xF8 up cannot begin a sequence.
            return std::nullopt;
        }
        if (i + length > text.size())
            return std::nullopt;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<std::uint8_t>(text[i + k]);
            if ((next & 0xC0) != 0x80)
                return std::nullopt;
            // Each continuation byte adds six bits: 0xC3 0xA9 starts as 0x03 and becomes 0x03 << 6
            // | 0x29 = 0xE9.
            value = value << 6 | (next & 0x3F);
        }
        if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
            return std::nullopt;
        out.push_back(value);
        i += length;
    }
    return out;
}

// Gives back the number of bytes codePoints() consumed for a character; this holds because
// overlong forms are refused there.
std::size_t utf8Length(char32_t c)
{
    return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
}

// Unicode White_Space, and U+FEFF.
bool isSpace(char32_t c)
{
    // U+200B, the zero width space, is not in the set, so a greeting made of it alone does not
    // count as empty.
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680
        || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F
        || c == 0x3000 || c == 0xFEFF;
}

void wipe(std::string &text)
{
    // sodium_memzero is not optimized away, as a plain fill of a string about to be destroyed
    // could be. The string keeps its length.
    sodium_memzero(text.data(), text.size());
}

} // namespace

std::shared_ptr<SodiumRequestGreetingCrypto> SodiumRequestGreetingCrypto::create()
{
    // Built once, on the first call, even with several threads calling. If the initializer throws,
    // the next call tries again.
    static const std::shared_ptr<SodiumRequestGreetingCrypto> instance = [] {
        if (sodium_init() < 0)
            throw std::runtime_error("libsodium unavailable");
        return std::make_shared<SodiumRequestGreetingCrypto>(
            [](std::span<std::uint8_t> out) { randombytes_buf(out.data(), out.size()); });
    }();
    return instance;
}

SodiumRequestGreetingCrypto::SodiumRequestGreetingCrypto(RandomFill random)
    : m_random(std::move(random))
{
    // An object can also be built directly with its own random source, so the library is
    // initialized here too; a repeated sodium_init() returns 1, which passes.
    if (sodium_init() < 0)
        throw std::runtime_error("libsodium unavailable");
}

RequestKeyMaterial SodiumRequestGreetingCrypto::generateKey() const
{
    core::SecretBytes seed(crypto_box_SEEDBYTES);
    // The seed is the only random input of the pair, so a fixed random source reproduces the pair,
    // though not the key id, which comes from the UUID generator.
    m_random(seed.span());
    KeyPair pair;
    if (crypto_box_seed_keypair(pair.publicKey.data(), pair.secretKey.data(), seed.data()) != 0)
        throw RequestGreetingFailure(kDamagedKey);
    std::string seedText = core::base64::encode(seed.view());
    RequestKeyMaterial material {
        {core::Uuid::generate().toString(), core::base64::encode(pair.publicKey), 1},
        RequestKeySeed(seedText)};
    wipe(seedText);
    return material;
}

std::optional<std::string> SodiumRequestGreetingCrypto::normalizeGreeting(
    const std::optional<std::string> &text)
{
    if (!text)
        return std::nullopt;
    const auto points = codePoints(*text);
    // Malformed UTF-8 is refused with the same message as a text over the limit.
    if (!points)
        throw RequestGreetingFailure(kTooLong);
    // first and last count code points, start and end count bytes. For " hé " (4 code points, 5
    // bytes) start becomes 1 and end 4, so the result is the 3 bytes of "hé".
    std::size_t first = 0;
    std::size_t last = points->size();
    std::size_t start = 0;
    while (first < last && isSpace((*points)[first]))
        start += utf8Length((*points)[first++]);
    std::size_t end = text->size();
    while (last > first && isSpace((*points)[last - 1]))
        end -= utf8Length((*points)[--last]);
    // The first loop uses up a text of spaces alone, so it ends as none, like an absent text.
    if (first == last)
        return std::nullopt;
    // The limit applies to code points after trimming: outer spaces are free, and an emoji built
    // from several code points counts as several.
    if (last - first > kMaxGreetingCodePoints)
        throw RequestGreetingFailure(kTooLong);
    return text->substr(start, end - start);
}

std::string SodiumRequestGreetingCrypto::plaintext(const std::string &requestId,
    const std::string &senderId, const std::string &recipientId, const std::string &senderKeyId,
    const std::string &recipientKeyId, const std::string &text)
{
    // The box itself binds only the two keys. Carrying the route and key ids inside it lets
    // decrypt() refuse a greeting moved to another request. ordered_json keeps the members in the
    // order they are set here.
    nlohmann::ordered_json json;
    json["purpose"] = "contact-request";
    json["protocolVersion"] = 1;
    json["requestId"] = requestId;
    json["senderId"] = senderId;
    json["recipientId"] = recipientId;
    json["senderKeyId"] = senderKeyId;
    json["recipientKeyId"] = recipientKeyId;
    json["text"] = text;
    // Non-ASCII characters as themselves; only quotes, backslashes and controls escaped.
    return json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
}

EncryptedRequestGreeting SodiumRequestGreetingCrypto::encrypt(const std::string &text,
    const std::string &recipientId, const RequestPublicKey &recipientKey,
    const std::string &requestId, const std::string &senderId,
    const RequestKeyMaterial &sender) const
{
    const auto normalized = normalizeGreeting(text);
    if (!normalized)
        throw RequestGreetingFailure(kEmpty);
    validateRoute(requestId, senderId, recipientId);
    validateKey(sender.key);
    validateKey(recipientKey);
    // Route and keys are checked before the plaintext exists, so a failure up to here leaves no
    // message to wipe.
    const KeyPair own = restoreKey(sender);

    std::string message = plaintext(
        requestId, senderId, recipientId, sender.key.keyId, recipientKey.keyId, *normalized);
    try {
        std::array<std::uint8_t, kNonceBytes> nonce {};
        // Each message needs its own nonce, since crypto_box must not reuse one with the same pair
        // of keys. At 24 random bytes a repeat is negligible.
        m_random(nonce);
        const PublicKey theirs = publicKeyOf(recipientKey.publicKey);
        // The tag counts towards the limit because decrypt() applies the same limit to the whole
        // box.
        if (message.size() + kTagBytes > kMaxBoxBytes)
            throw RequestGreetingFailure(kTooLarge);
        // crypto_box_easy stores a 16-byte tag with the ciphertext: a message of 100 bytes needs a
        // box of 116.
        std::vector<std::uint8_t> box(message.size() + kTagBytes);
        if (crypto_box_easy(box.data(), reinterpret_cast<const std::uint8_t *>(message.data()),
                message.size(), nonce.data(), theirs.data(), own.secretKey.data())
            != 0)
            throw RequestGreetingFailure(kUnreadable);
        wipe(message);
        return {1, sender.key.keyId, recipientKey.keyId, core::base64::encode(nonce),
            core::base64::encode(box)};
    } catch (...) {
        // The plaintext is wiped on the failing path as well, before the exception goes on.
        wipe(message);
        throw;
    }
}

std::string SodiumRequestGreetingCrypto::decrypt(const EncryptedRequestGreeting &greeting,
    const std::string &ownAccountId, const RequestKeyMaterial &own, const std::string &recipientId,
    const RequestPublicKey &recipientKey, const std::string &requestId, const std::string &senderId,
    const RequestPublicKey &senderKey) const
{
    // Everything that throws in here, a bad route or key included, ends as one and the same
    // failure, so the caller cannot tell which check refused.
    try {
        validateRoute(requestId, senderId, recipientId);
        validateKey(senderKey);
        validateKey(recipientKey);
        // Both sides compute the same shared key, so the sender can reopen its own greeting with
        // its secret key and the recipient's public key. An account that is neither side is
        // refused.
        const bool asSender = ownAccountId == senderId;
        if (!asSender && ownAccountId != recipientId)
            throw RequestGreetingFailure(kUnreadable);
        const RequestPublicKey &ownKey = asSender ? senderKey : recipientKey;
        const RequestPublicKey &otherKey = asSender ? recipientKey : senderKey;
        if (greeting.protocolVersion != 1 || greeting.senderKeyId != senderKey.keyId
            || greeting.recipientKeyId != recipientKey.keyId)
            throw RequestGreetingFailure(kUnreadable);
        // The secret material must be the very key named for this side, by id and by public key.
        if (own.key.keyId != ownKey.keyId || own.key.publicKey != ownKey.publicKey)
            throw RequestGreetingFailure(kUnreadable);
        const auto nonce = strictBase64(greeting.nonce, kNonceBytes, kNonceBytes);
        // At least a whole tag is required, so the subtraction that sizes `opened` cannot wrap
        // around.
        const auto box = strictBase64(greeting.ciphertext, kTagBytes, kMaxBoxBytes);
        const KeyPair pair = restoreKey(own);
        const PublicKey theirs = publicKeyOf(otherKey.publicKey);

        core::SecretBytes opened(box.size() - kTagBytes);
        // The tag is verified as part of opening: a wrong key, a wrong nonce or a changed byte
        // gives a nonzero result.
        if (crypto_box_open_easy(opened.data(), box.data(), box.size(), nonce.data(), theirs.data(),
                pair.secretKey.data())
            != 0)
            throw RequestGreetingFailure(kUnreadable);
        const auto bytes = opened.view();
        nlohmann::json json = core::parseBoundedJson(bytes.begin(), bytes.end());
        // The returned pointer refers into json and holds only while json is unchanged.
        const auto textOf = [&json](const char *name) -> const std::string * {
            const auto found = json.find(name);
            return found != json.end() && found->is_string()
                ? &found->get_ref<const std::string &>()
                : nullptr;
        };
        const auto equals = [&](const char *name, const std::string &expected) {
            const std::string *value = textOf(name);
            return value && *value == expected;
        };
        const auto version = json.is_object() ? json.find("protocolVersion") : json.end();
        // Each expected field must be present with the right type and value; members beyond these
        // are ignored.
        if (!json.is_object() || !equals("purpose", "contact-request") || version == json.end()
            || !version->is_number_integer() || *version != 1 || !equals("requestId", requestId)
            || !equals("senderId", senderId) || !equals("recipientId", recipientId)
            || !equals("senderKeyId", senderKey.keyId)
            || !equals("recipientKeyId", recipientKey.keyId) || !textOf("text"))
            throw RequestGreetingFailure(kUnreadable);
        // Copied before json is reset, because textOf() points into it.
        std::string result = *textOf("text");
        json = nullptr;
        // encrypt() seals only normalized text, so a text with outer spaces or over the limit is
        // refused. An empty one normalizes to none, which also differs from it.
        if (normalizeGreeting(result) != result)
            throw RequestGreetingFailure(kUnreadable);
        return result;
    } catch (...) {
        throw RequestGreetingFailure(kUnreadable);
    }
}

void SodiumRequestGreetingCrypto::validateMaterial(const RequestKeyMaterial &material) const
{
    try {
        // Run for its checks alone; the derived pair is dropped, and every failure, a format error
        // included, becomes the damaged key message.
        restoreKey(material);
    } catch (...) {
        throw RequestGreetingFailure(kDamagedKey);
    }
}

} // namespace contact_requests
