/*
 * Turns the records of contact-request greetings into JSON and back. Reading goes through three
 * small helpers that check presence and exact type, so a malformed record ends in a
 * core::FormatError naming the record, and the member where one is at fault. Records that contain
 * others call their conversions, and a seed passes between JSON text and a shared, unchanging
 * buffer.
 */
#include "features/contact_requests/domain/request_key.h"

#include "core/failure/failure.h"

namespace contact_requests {

namespace {

// The returned reference points into `json` and lasts only as long as that does. A greeting
// without its nonce fails as "EncryptedRequestGreeting.nonce: missing".
const nlohmann::json &member(const nlohmann::json &json, const char *name, const char *record)
{
    if (!json.is_object())
        throw core::FormatError(std::string(record) + ": not an object");
    const auto found = json.find(name);
    if (found == json.end())
        throw core::FormatError(std::string(record) + "." + name + ": missing");
    return *found;
}

std::string text(const nlohmann::json &json, const char *name, const char *record)
{
    const auto &value = member(json, name, record);
    if (!value.is_string())
        throw core::FormatError(std::string(record) + "." + name + ": not a text");
    return value.get<std::string>();
}

std::int64_t integer(const nlohmann::json &json, const char *name, const char *record)
{
    const auto &value = member(json, name, record);
    // The number must be held as an integer: 1 is read, 1.0 is a float and is refused.
    if (!value.is_number_integer())
        throw core::FormatError(std::string(record) + "." + name + ": not an integer");
    return value.get<std::int64_t>();
}

} // namespace

nlohmann::ordered_json RequestPublicKey::toJson() const
{
    // ordered_json keeps insertion order, so the order of these assignments is the order in the
    // written text.
    nlohmann::ordered_json json;
    json["keyId"] = keyId;
    json["publicKey"] = publicKey;
    json["protocolVersion"] = protocolVersion;
    return json;
}

RequestPublicKey RequestPublicKey::fromJson(const nlohmann::json &json)
{
    return {text(json, "keyId", "RequestPublicKey"), text(json, "publicKey", "RequestPublicKey"),
        integer(json, "protocolVersion", "RequestPublicKey")};
}

RequestKeySeed::RequestKeySeed(std::string_view base64)
    : m_text(std::make_shared<const core::SecretBytes>(core::SecretBytes::fromText(base64)))
{ }

std::string_view RequestKeySeed::text() const
{
    // The view points into the shared buffer and is valid only while some copy of the seed holds
    // it.
    return {reinterpret_cast<const char *>(m_text->data()), m_text->size()};
}

bool RequestKeySeed::operator==(const RequestKeySeed &other) const
{
    // Copies share one buffer, so equal pointers settle it; seeds read separately are compared by
    // content.
    return m_text == other.m_text || *m_text == *other.m_text;
}

nlohmann::ordered_json RequestKeyMaterial::toJson() const
{
    nlohmann::ordered_json json;
    json["key"] = key.toJson();
    // This copy is an ordinary string outside guarded memory, so the returned JSON is as secret as
    // the seed.
    json["seed"] = std::string(seed.text());
    return json;
}

RequestKeyMaterial RequestKeyMaterial::fromJson(const nlohmann::json &json)
{
    auto key = RequestPublicKey::fromJson(member(json, "key", "RequestKeyMaterial"));
    const auto &seed = member(json, "seed", "RequestKeyMaterial");
    // Checked first, as get_ref on another type would throw the JSON library's own error instead
    // of a core::FormatError.
    if (!seed.is_string())
        throw core::FormatError("RequestKeyMaterial.seed: not a text");
    return {std::move(key), RequestKeySeed(seed.get_ref<const std::string &>())};
}

nlohmann::ordered_json EncryptedRequestGreeting::toJson() const
{
    nlohmann::ordered_json json;
    json["protocolVersion"] = protocolVersion;
    json["senderKeyId"] = senderKeyId;
    json["recipientKeyId"] = recipientKeyId;
    json["nonce"] = nonce;
    json["ciphertext"] = ciphertext;
    return json;
}

EncryptedRequestGreeting EncryptedRequestGreeting::fromJson(const nlohmann::json &json)
{
    const char *const record = "EncryptedRequestGreeting";
    // The values fill the struct by position and four of them are texts, so swapping two would
    // still compile; keep the order of the declaration.
    return {integer(json, "protocolVersion", record), text(json, "senderKeyId", record),
        text(json, "recipientKeyId", record), text(json, "nonce", record),
        text(json, "ciphertext", record)};
}

nlohmann::ordered_json RequestSendAttempt::toJson() const
{
    nlohmann::ordered_json json;
    json["requestId"] = requestId;
    json["senderId"] = senderId;
    json["recipientId"] = recipientId;
    json["greeting"] = greeting ? greeting->toJson() : nlohmann::ordered_json();
    return json;
}

RequestSendAttempt RequestSendAttempt::fromJson(const nlohmann::json &json)
{
    const char *const record = "RequestSendAttempt";
    RequestSendAttempt attempt {text(json, "requestId", record), text(json, "senderId", record),
        text(json, "recipientId", record), std::nullopt};
    // A missing member and a null both mean no greeting; any other value must be a full greeting
    // or the read fails.
    if (const auto found = json.find("greeting"); found != json.end() && !found->is_null())
        attempt.greeting = EncryptedRequestGreeting::fromJson(*found);
    return attempt;
}

} // namespace contact_requests
