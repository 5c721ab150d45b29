/*
 * Turns a service card into JSON and back. Reading goes through small typed getters that throw
 * core::FormatError naming the key, so a damaged card is refused as a whole and not half filled.
 */
#include "features/service_chat/domain/service_chat.h"

namespace service_chat {

namespace {

const Json &member(const Json &object, const char *key)
{
    if (!object.is_object() || !object.contains(key))
        throw core::FormatError(std::string("service card: missing ") + key);
    return object.at(key);
}

std::string text(const Json &object, const char *key)
{
    const auto &value = member(object, key);
    if (!value.is_string())
        throw core::FormatError(std::string("service card: ") + key + " is not a text");
    return value.get<std::string>();
}

// Accepts only numbers stored as integers: 5 passes, while 5.0 and "5" throw.
std::int64_t integer(const Json &object, const char *key)
{
    const auto &value = member(object, key);
    if (!value.is_number_integer())
        throw core::FormatError(std::string("service card: ") + key + " is not an integer");
    return value.get<std::int64_t>();
}

} // namespace

// Keys keep this insertion order because Json is an ordered type. A card without a lock writes an
// explicit null, which fromJson reads back as none.
Json ServiceCard::toJson() const
{
    Json object = Json::object();
    object["id"] = id;
    object["sequence"] = sequence;
    object["type"] = type;
    object["version"] = version;
    object["time"] = time.toIso8601();
    object["deviceId"] = deviceId;
    object["deviceName"] = deviceName;
    object["platform"] = platform;
    object["unread"] = unread;
    object["lockedUntil"] = lockedUntil ? Json(lockedUntil->toIso8601()) : Json(nullptr);
    return object;
}

ServiceCard ServiceCard::fromJson(const Json &object)
{
    ServiceCard card;
    card.id = text(object, "id");
    card.type = text(object, "type");
    card.deviceId = text(object, "deviceId");
    card.deviceName = text(object, "deviceName");
    card.platform = text(object, "platform");
    card.sequence = integer(object, "sequence");
    card.version = integer(object, "version");
    const auto &unread = member(object, "unread");
    if (!unread.is_boolean())
        throw core::FormatError("service card: unread is not a boolean");
    card.unread = unread.get<bool>();
    card.time = core::UtcTime::parse(text(object, "time"));
    // The one optional key: absent and null both mean no lock, but any other value that is not a
    // text still throws.
    if (object.contains("lockedUntil") && !object.at("lockedUntil").is_null())
        card.lockedUntil = core::UtcTime::parse(text(object, "lockedUntil"));
    return card;
}

} // namespace service_chat
