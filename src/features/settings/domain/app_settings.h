#pragma once

#include <QString>
#include <array>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>

namespace settings {

enum class ThemePreference { System, Light, Dark };
enum class NotificationSound { Calm, Loud, Classic, Silent };

const char *toString(ThemePreference theme); // "system", "light", "dark"
const char *toString(NotificationSound sound); // "calm", "loud", "classic", "silent"

// Every user preference, as one immutable record. Copy it and change members to make a new
// record; only the settings controller stores one.
struct AppSettings
{
    ThemePreference theme = ThemePreference::System;
    double textScale = 1.0;
    bool messageNotifications = true;
    bool requestNotifications = true;
    bool emergencyNotifications = true;
    NotificationSound notificationSound = NotificationSound::Classic;
    bool sendTyping = true;
    bool sendReadReceipts = true;
    bool sendLinkPreviews = false;
    // The other desktop platform's start-at-login choice: kept and written back, never acted on.
    bool startWithWindows = true;
    bool startWithMacos = false; // start at log-in on this computer
    int autoLockMinutes = 0; // 0: off
    std::string callInputDevice; // empty: none chosen
    std::string callOutputDevice;
    std::string callCameraDevice;
    int photoCacheMegabytes = 500;

    bool operator==(const AppSettings &) const = default;
    std::size_t hash() const;

    // Exactly the sixteen keys, in member order.
    nlohmann::ordered_json toJson() const;
    // Never fails: each member is read on its own and falls back to its default when absent,
    // mistyped or out of range; anything but an object gives the defaults.
    static AppSettings fromJson(const nlohmann::json &json);

    static constexpr int kMaxAutoLockMinutes = 1440;
    static constexpr int kMaxDeviceIdLength = 512; // UTF-16 code units
};

struct TextScaleOption
{
    double value;
    const char *label;
};
struct PhotoCacheOption
{
    int megabytes;
    const char *label;
};

inline constexpr std::array<TextScaleOption, 4> textScaleOptions {{
    {0.9, "Мелкий"},
    {1.0, "Обычный"},
    {1.15, "Крупный"},
    {1.3, "Очень крупный"},
}};

inline constexpr std::array<PhotoCacheOption, 5> photoCacheOptions {{
    {100, "100 МБ · ~300 фото"},
    {250, "250 МБ · ~800 фото"},
    {500, "500 МБ · ~1 600 фото"},
    {1024, "1 ГБ · ~3 400 фото"},
    {2048, "2 ГБ · ~6 800 фото"},
}};

} // namespace settings
