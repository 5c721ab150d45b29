/*
 * Checks the text form of a link QR code and the secret a new device makes for itself. Accepted
 * texts have to come back unchanged from value(), all others have to throw the same message; each
 * new identity has to hash its own decoded secret.
 */
#include "core/encoding/base64.h"
#include "features/devices/domain/device_link_failure.h"
#include "features/devices/domain/device_link_qr.h"
#include "features/devices/domain/new_device_identity.h"

#include <gtest/gtest.h>
#include <set>
#include <sodium.h>

using namespace devices;

TEST(DeviceLinkQr, ParsesOnlyFivePartsWithTheLinkPrefix)
{
    const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    const std::string key = "B6N8vBQgk8i3VdwbEOhstCY3StFqqFPtC9/AsrhtHHw=";
    const std::string secret = "BwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwc=";
    // An empty parsed means the text has to be refused. A closing colon counts as a sixth, empty
    // part, and the 5000-letter id has the right prefix and five parts, so its length alone rules
    // it out.
    const struct
    {
        std::string text;
        std::optional<DeviceLinkQr> parsed;
    } cases[] = {
        {"vesk-link:v2:" + id + ":" + key + ":" + secret, DeviceLinkQr {id, key, secret}},
        // Parts are checked when used, not here.
        {"vesk-link:v2:x:y:z", DeviceLinkQr {"x", "y", "z"}},
        {"vesk-link:v2:" + id + ":" + key, std::nullopt},
        {"vesk-link:v2:" + id + ":" + key + ":" + secret + ":extra", std::nullopt},
        {"vesk-link:v2:" + id + ":" + key + ":" + secret + ":", std::nullopt},
        {"vesk-link:v1:" + id + ":" + key + ":" + secret, std::nullopt},
        {"VESK-LINK:v2:" + id + ":" + key + ":" + secret, std::nullopt},
        {"vesk-link:v2:" + id + "::" + secret, std::nullopt},
        {"vesk-link:v2::" + key + ":" + secret, std::nullopt},
        {"vesk-link:v2:" + id + ":" + key + ":", std::nullopt},
        {"https://example.org/", std::nullopt},
        {"", std::nullopt},
        {"vesk-link:v2:" + std::string(5000, 'a') + ":b:c", std::nullopt},
    };
    for (const auto &c : cases) {
        // Keeps the 5000-letter case out of the trace.
        SCOPED_TRACE(c.text.substr(0, 80));
        if (c.parsed) {
            const auto parsed = DeviceLinkQr::parse(c.text);
            EXPECT_EQ(parsed, *c.parsed);
            EXPECT_EQ(parsed.value(), c.text);
            continue;
        }
        try {
            DeviceLinkQr::parse(c.text);
            // Reached only if parse() returned.
            ADD_FAILURE() << "parsed";
        } catch (const DeviceLinkFailure &e) {
            EXPECT_EQ(e.message(), "Это не QR-код подключения Vesk.");
        }
    }
}

TEST(NewDeviceIdentity, SendsOnlyTheHashOfAFreshSecret)
{
    std::set<std::string> seen;
    for (int i = 0; i < 4; ++i) {
        const auto identity = NewDeviceIdentity::create();
        const auto raw = *core::base64::decode(identity.deviceSecret.text());
        ASSERT_EQ(raw.size(), 32u);
        std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest {};
        crypto_hash_sha256(digest.data(), raw.data(), raw.size());
        // The hash covers the 32 decoded bytes, not the base64 text, so hashing text() directly
        // would give another value.
        EXPECT_EQ(identity.secretHash, core::base64::encode(digest));
        EXPECT_NE(identity.secretHash, identity.deviceSecret.text());
        // insert() reports false for a secret seen before.
        EXPECT_TRUE(seen.insert(std::string(identity.deviceSecret.text())).second);
    }
}
