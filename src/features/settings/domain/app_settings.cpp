/*
 * Converts the settings record to JSON and back, and hashes it. Writing is direct, while reading
 * goes through small helpers that check one member each and report a missing or mistyped value as
 * empty or as the fallback. One bad member therefore costs only itself. The toString() functions
 * serve both directions, so the names written are the names recognised on reading.
 */
#include "features/settings/domain/app_settings.h"

#include <algorithm>
#include <functional>
#include <optional>

namespace settings {

namespace {

using Json = nlohmann::json;

// The pointer refers into the given object and is valid only while that object lives unchanged.
// Null means the key is absent; a JSON null is returned as a value and then fails the callers'
// type checks.
const Json *member(const Json &object, const char *key)
{
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

// Keeps "absent or mistyped" apart from a stored false, which the emergency default in fromJson()
// depends on.
std::optional<bool> readBool(const Json &object, const char *key)
{
    const auto *value = member(object, key);
    if (!value || !value->is_boolean())
        return std::nullopt;
    return value->get<bool>();
}

bool readBool(const Json &object, const char *key, bool fallback)
{
    return readBool(object, key).value_or(fallback);
}

// Compares the text with toString() of each listed value, so a new enumerator must also be added
// to the caller's array or its stored name reads back as the fallback. The match is
// case-sensitive: "Dark" is not "dark".
template <typename Enum, std::size_t N>
Enum readName(const Json &object, const char *key, const std::array<Enum, N> &values, Enum fallback)
{
    const auto *value = member(object, key);
    if (!value || !value->is_string())
        return fallback;
    for (const Enum candidate : values) {
        if (*value == toString(candidate))
            return candidate;
    }
    return fallback;
}

// Integers only: 5.0 or "5" are not minutes.
std::optional<std::int64_t> readInteger(const Json &object, const char *key)
{
    const auto *value = member(object, key);
    if (!value || !value->is_number_integer())
        return std::nullopt;
    // The parser stores non-negative integers as unsigned. Values above INT64_MAX are refused,
    // since the cast would turn them negative.
    if (value->is_number_unsigned()) {
        const auto unsignedValue = value->get<std::uint64_t>();
        if (unsignedValue > static_cast<std::uint64_t>(INT64_MAX))
            return std::nullopt;
        return static_cast<std::int64_t>(unsignedValue);
    }
    return value->get<std::int64_t>();
}

std::string readDeviceId(const Json &object, const char *key)
{
    const auto *value = member(object, key);
    if (!value || !value->is_string())
        return {};
    std::string text = value->get<std::string>();
    // The limit counts UTF-16 units, not bytes: 256 emoji of two units each make 512 and pass, 257
    // make 514 and do not. An id that is too long is dropped whole, because a shortened one would
    // no longer name the same device.
    if (QString::fromStdString(text).size() > AppSettings::kMaxDeviceIdLength)
        return {};
    return text;
}

} // namespace

const char *toString(ThemePreference theme)
{
    // There is no default label, so compilers that check enum switches can point out a new
    // enumerator. System shares the final return with any value outside the enum.
    switch (theme) {
    case ThemePreference::Light:
        return "light";
    case ThemePreference::Dark:
        return "dark";
    case ThemePreference::System:
        break;
    }
    return "system";
}

const char *toString(NotificationSound sound)
{
    switch (sound) {
    case NotificationSound::Calm:
        return "calm";
    case NotificationSound::Loud:
        return "loud";
    case NotificationSound::Silent:
        return "silent";
    case NotificationSound::Classic:
        break;
    }
    return "classic";
}

nlohmann::ordered_json AppSettings::toJson() const
{
    // ordered_json keeps insertion order, so the order of these assignments is the order of keys
    // in the saved text.
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["theme"] = toString(theme);
    json["textScale"] = textScale; // a double: 1.0 is written as 1.0
    json["messageNotifications"] = messageNotifications;
    json["requestNotifications"] = requestNotifications;
    json["emergencyNotifications"] = emergencyNotifications;
    json["notificationSound"] = toString(notificationSound);
    json["sendTyping"] = sendTyping;
    json["sendReadReceipts"] = sendReadReceipts;
    json["sendLinkPreviews"] = sendLinkPreviews;
    json["startWithWindows"] = startWithWindows;
    json["startWithMacos"] = startWithMacos;
    json["autoLockMinutes"] = autoLockMinutes;
    json["callInputDevice"] = callInputDevice;
    json["callOutputDevice"] = callOutputDevice;
    json["callCameraDevice"] = callCameraDevice;
    json["photoCacheMegabytes"] = photoCacheMegabytes;
    return json;
}

// Starts from a default record and overwrites only what passes its check, so the member
// initialisers in AppSettings are the fallbacks for most keys.
AppSettings AppSettings::fromJson(const nlohmann::json &json)
{
    AppSettings settings;
    if (!json.is_object())
        return settings;

    settings.theme = readName(json, "theme",
        std::array {ThemePreference::System, ThemePreference::Light, ThemePreference::Dark},
        settings.theme);
    // Only the listed scales are accepted, by exact comparison: a stored 1.15 parses to the same
    // double as the option, and an integer 1 matches 1.0. A value such as 1.2 leaves the default
    // 1.0.
    if (const auto *scale = member(json, "textScale"); scale && scale->is_number()) {
        const double value = scale->get<double>();
        const auto *option = std::find_if(textScaleOptions.begin(), textScaleOptions.end(),
            [value](const TextScaleOption &o) { return o.value == value; });
        if (option != textScaleOptions.end())
            settings.textScale = option->value;
    }
    // Held as optionals because the emergency default needs to know what was really stored. With
    // no emergency key, false and false give false; false with the other key absent gives true, as
    // an empty optional does not equal false.
    const auto messages = readBool(json, "messageNotifications");
    const auto requests = readBool(json, "requestNotifications");
    settings.messageNotifications = messages.value_or(true);
    settings.requestNotifications = requests.value_or(true);
    // Someone who had switched every notification off does not find emergency alerts on.
    settings.emergencyNotifications = readBool(json, "emergencyNotifications")
                                          .value_or(!(messages == false && requests == false));
    settings.notificationSound = readName(json, "notificationSound",
        std::array {NotificationSound::Calm, NotificationSound::Loud, NotificationSound::Classic,
            NotificationSound::Silent},
        settings.notificationSound);
    settings.sendTyping = readBool(json, "sendTyping", settings.sendTyping);
    settings.sendReadReceipts = readBool(json, "sendReadReceipts", settings.sendReadReceipts);
    settings.sendLinkPreviews = readBool(json, "sendLinkPreviews", settings.sendLinkPreviews);
    settings.startWithWindows = readBool(json, "startWithWindows", settings.startWithWindows);
    settings.startWithMacos = readBool(json, "startWithMacos", settings.startWithMacos);
    // The range is checked on the 64-bit value before narrowing; otherwise 4294967301 could pass
    // as 5. 0 and 1440 are both accepted, while -1 and 1441 keep the default.
    if (const auto minutes = readInteger(json, "autoLockMinutes");
        minutes && *minutes >= 0 && *minutes <= kMaxAutoLockMinutes)
        settings.autoLockMinutes = static_cast<int>(*minutes);
    settings.callInputDevice = readDeviceId(json, "callInputDevice");
    settings.callOutputDevice = readDeviceId(json, "callOutputDevice");
    settings.callCameraDevice = readDeviceId(json, "callCameraDevice");
    // Only sizes on offer are taken: 1024 is kept, 300 matches nothing and leaves 500.
    if (const auto megabytes = readInteger(json, "photoCacheMegabytes")) {
        for (const auto &option : photoCacheOptions) {
            if (option.megabytes == *megabytes)
                settings.photoCacheMegabytes = option.megabytes;
        }
    }
    return settings;
}

// Covers the same members as operator==, so equal records hash alike. Mixing depends on order,
// which lets the same id chosen as input or as output device give different hashes. A new member
// should be mixed in too, or records differing only there will collide.
std::size_t AppSettings::hash() const
{
    std::size_t h = 0;
    const auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
    mix(static_cast<std::size_t>(theme));
    mix(std::hash<double> {}(textScale));
    for (const bool flag : {messageNotifications, requestNotifications, emergencyNotifications,
             sendTyping, sendReadReceipts, sendLinkPreviews, startWithWindows, startWithMacos})
        mix(flag);
    mix(static_cast<std::size_t>(notificationSound));
    mix(static_cast<std::size_t>(autoLockMinutes));
    for (const auto *text : {&callInputDevice, &callOutputDevice, &callCameraDevice})
        mix(std::hash<std::string> {}(*text));
    mix(static_cast<std::size_t>(photoCacheMegabytes));
    return h;
}

} // namespace settings
