/*
 * Pins the JSON form of the settings record: the exact text written, how each member is read back,
 * and the round trip. Reading never fails as a whole. A member that is missing, mistyped or
 * outside its allowed values takes its default, and the others keep what was stored. The emergency
 * notifications flag is the exception, since its fallback depends on the other two notification
 * flags.
 */
#include "features/settings/domain/app_settings.h"

#include <gtest/gtest.h>

using nlohmann::json;
using settings::AppSettings;
using settings::NotificationSound;
using settings::ThemePreference;

TEST(AppSettings, WritesSixteenKeysInOrder)
{
    // Compares text, not JSON objects, so the order of the keys counts too. The order is not
    // alphabetical, so toJson must keep the order in which keys are added.
    EXPECT_EQ(AppSettings {}.toJson().dump(),
        R"({"theme":"system","textScale":1.0,"messageNotifications":true,)"
        R"("requestNotifications":true,"emergencyNotifications":true,"notificationSound":"classic",)"
        R"("sendTyping":true,"sendReadReceipts":true,"sendLinkPreviews":false,"startWithWindows":true,)"
        R"("startWithMacos":false,"autoLockMinutes":0,"callInputDevice":"","callOutputDevice":"",)"
        R"("callCameraDevice":"","photoCacheMegabytes":500})");
}

TEST(AppSettings, DamagedOrPartialJsonReadsAsDefaultsPerMember)
{
    const AppSettings defaults;
    // With exceptions turned off, the parser returns a discarded value for broken text. That lets
    // fromJson be tested on it like on any other value that is not an object.
    const auto read
        = [](const char *text) { return AppSettings::fromJson(json::parse(text, nullptr, false)); };
    const struct
    {
        const char *why;
        const char *text;
        AppSettings expected;
    } cases[] = {
        {"not JSON", "{\"theme\":", defaults},
        {"an array", "[1,2]", defaults},
        {"a number", "42", defaults},
        {"null", "null", defaults},
        {"dark with the integer 1", R"({"theme":"dark","textScale":1})",
            [] {
                AppSettings s;
                // Only the theme differs from the defaults, as the integer 1 equals the default
                // scale of 1.0.
                s.theme = ThemePreference::Dark;
                return s;
            }()},
        {"a scale off the table", R"({"textScale":1.2})", defaults},
        {"a scale in the table", R"({"textScale":1.15})",
            [] {
                AppSettings s;
                // The scale has to match an option: 1.15 is kept, while 1.2 above falls back to
                // 1.0 and is not moved to the nearest option.
                s.textScale = 1.15;
                return s;
            }()},
        {"a scale as text", R"({"textScale":"1.3"})", defaults},
        {"minutes past the limit", R"({"autoLockMinutes":1441})", defaults},
        {"negative minutes", R"({"autoLockMinutes":-5})", defaults},
        {"minutes as text", R"({"autoLockMinutes":"5"})", defaults},
        {"minutes as a fraction", R"({"autoLockMinutes":5.0})", defaults},
        {"huge minutes", R"({"autoLockMinutes":18446744073709551615})", defaults},
        {"the last minute", R"({"autoLockMinutes":1440})",
            [] {
                AppSettings s;
                // 1440 is the last value accepted; 1441 above reads as 0, the default, and is not
                // cut down to the limit.
                s.autoLockMinutes = 1440;
                return s;
            }()},
        {"a cache size off the table", R"({"photoCacheMegabytes":1000})", defaults},
        {"a cache size in the table", R"({"photoCacheMegabytes":2048})",
            [] {
                AppSettings s;
                // Only sizes from the option table are kept: 2048 is one, and 1000 above falls
                // back to 500.
                s.photoCacheMegabytes = 2048;
                return s;
            }()},
        {"an unknown theme", R"({"theme":"DARK"})", defaults},
        {"a sound", R"({"notificationSound":"silent"})",
            [] {
                AppSettings s;
                s.notificationSound = NotificationSound::Silent;
                return s;
            }()},
        {"an unknown sound", R"({"notificationSound":7})", defaults},
        {"a flag as a number", R"({"sendTyping":0})", defaults},
        {"unknown keys", R"({"volume":11,"sendLinkPreviews":true})",
            [] {
                AppSettings s;
                s.sendLinkPreviews = true;
                return s;
            }()},
        {"every notification off", R"({"messageNotifications":false,"requestNotifications":false})",
            [] {
                AppSettings s;
                s.messageNotifications = false;
                s.requestNotifications = false;
                // The emergency flag is absent from this text. With both other kinds stored off it
                // reads as off, although its default is on.
                s.emergencyNotifications = false;
                return s;
            }()},
        {"only messages off", R"({"messageNotifications":false})",
            [] {
                AppSettings s;
                // One kind off is not enough for the rule: requests are still on, so the missing
                // emergency flag keeps its default of on.
                s.messageNotifications = false;
                return s;
            }()},
        {"emergency stored on stays on",
            R"({"messageNotifications":false,"requestNotifications":false,"emergencyNotifications":true})",
            [] {
                AppSettings s;
                // A stored boolean wins over the rule, so emergency stays on here even with both
                // other kinds off.
                s.messageNotifications = false;
                s.requestNotifications = false;
                return s;
            }()},
        {"emergency mistyped follows the rule",
            R"({"messageNotifications":false,"requestNotifications":false,"emergencyNotifications":"yes"})",
            [] {
                AppSettings s;
                s.messageNotifications = false;
                s.requestNotifications = false;
                // A value of the wrong type counts as missing, so the rule applies and not the
                // plain default.
                s.emergencyNotifications = false;
                return s;
            }()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(read(c.text), c.expected);
    }

    // Device ids are kept up to 512 characters. One more and the whole id is dropped to empty, not
    // shortened, since a shortened id would name no device.
    const std::string limit(512, 'd');
    const json devices {{"callInputDevice", limit}, {"callOutputDevice", limit + "d"},
        {"callCameraDevice", std::string(300, '\0') + "\xD0\xAF"}};
    const auto loaded = AppSettings::fromJson(devices);
    EXPECT_EQ(loaded.callInputDevice, limit);
    EXPECT_EQ(loaded.callOutputDevice, "") << "513 characters";
    // The 300 NUL bytes and one two-byte letter make 302 bytes, so the id is not cut at its first
    // NUL.
    EXPECT_EQ(loaded.callCameraDevice.size(), 302u);
}

TEST(AppSettings, EveryRecordFromTheOptionTablesRoundTrips)
{
    // Takes the options from the tables themselves, so an option added there is covered without a
    // change here. Each pair of scale and cache size runs with 3 themes and 4 sounds, which is 12
    // records.
    for (const auto &scale : settings::textScaleOptions) {
        for (const auto &cache : settings::photoCacheOptions) {
            for (const auto theme :
                {ThemePreference::System, ThemePreference::Light, ThemePreference::Dark}) {
                for (const auto sound : {NotificationSound::Calm, NotificationSound::Loud,
                         NotificationSound::Classic, NotificationSound::Silent}) {
                    AppSettings s;
                    s.textScale = scale.value;
                    s.photoCacheMegabytes = cache.megabytes;
                    s.theme = theme;
                    s.notificationSound = sound;
                    s.startWithMacos = true;
                    s.startWithWindows = false;
                    // Off while the other two kinds are on, a state the fallback rule would not
                    // give, so it survives only if the stored value is read.
                    s.emergencyNotifications = false;
                    s.autoLockMinutes = 15;
                    s.callCameraDevice = "cam:1";
                    // Goes through text and not just a JSON object, so a scale such as 1.15 must
                    // also survive being printed and parsed.
                    const auto back = AppSettings::fromJson(json::parse(s.toJson().dump()));
                    EXPECT_EQ(back, s);
                    // Equal records must have equal hashes, or hashed lookups and change checks
                    // would treat them as different.
                    EXPECT_EQ(back.hash(), s.hash());
                }
            }
        }
    }
}
