/*
 * Pins which photo descriptors are accepted and the exact text a refusal carries. Cases begin with
 * the valid document from good(), change or drop one field, and pass it to failureOf, which turns
 * the outcome into a string that a table can compare. The constructor is tested apart from the
 * JSON reader, since both have to refuse bad values.
 */
#include "features/photos/domain/photo_descriptor.h"
#include "features/photos/domain/photo_failure.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace photos::test {
namespace {

using Json = nlohmann::ordered_json;

const char kId[] = "6c1d2e3f-4a5b-4c6d-8e7f-0a1b2c3d4e5f";
// 32 bytes 0..31.
const char kKey[] = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
// Two texts tell refusals apart: this one covers wrong types, missing fields, bad identifiers and
// out-of-range numbers, while the key text below is for a key that is a string but not the
// canonical encoding of 32 bytes. A missing or numeric key therefore gives this one.
const char kDamaged[] = "Описание фотографии повреждено.";
const char kKeyDamaged[] = "Ключ фотографии повреждён.";

Json good()
{
    return Json {{"v", 1}, {"id", kId}, {"key", kKey}, {"width", 640}, {"height", 480},
        {"byteLength", 1000}};
}

// Only PhotoFailure becomes text; another exception type escapes and fails the test instead of
// passing for a refusal.
std::string failureOf(const Json &value)
{
    try {
        PhotoDescriptor::fromJson(value);
    } catch (const PhotoFailure &f) {
        return f.message();
    }
    return "accepted";
}

TEST(PhotoLimits, IdentifierRule)
{
    EXPECT_TRUE(PhotoLimits::validId(kId));
    // Any version digit.
    EXPECT_TRUE(PhotoLimits::validId("6c1d2e3f-4a5b-0c6d-8e7f-0a1b2c3d4e5f"));
    EXPECT_TRUE(PhotoLimits::validId("ffffffff-ffff-ffff-ffff-ffffffffffff"));
    for (const char *bad :
        {"6C1D2E3F-4A5B-4C6D-8E7F-0A1B2C3D4E5F", "00000000-0000-0000-0000-000000000000",
            "6c1d2e3f4a5b4c6d8e7f0a1b2c3d4e5f", "6c1d2e3f-4a5b-4c6d-8e7f-0a1b2c3d4e5",
            "6c1d2e3f-4a5b-4c6d-8e7f-0a1b2c3d4e5f0", "6c1d2e3f-4a5b-4c6d-8e7f-0a1b2c3d4e5g",
            "../1d2e3f-4a5b-4c6d-8e7f-0a1b2c3d4e5f", "6c1d2e3f_4a5b-4c6d-8e7f-0a1b2c3d4e5f", ""})
        EXPECT_FALSE(PhotoLimits::validId(bad)) << bad;
}

TEST(PhotoDescriptor, ReadsWritesAndIgnoresExtraKeys)
{
    auto value = good();
    value["caption"] = "ignored";
    const auto d = PhotoDescriptor::fromJson(value);
    EXPECT_EQ(d.id(), kId);
    EXPECT_EQ(d.width(), 640);
    EXPECT_EQ(d.byteLength(), 1000);
    // The ordered JSON type keeps insertion order, so comparing dumps checks the order of the keys
    // as well as their values, and shows that the caption was dropped.
    EXPECT_EQ(d.toJson().dump(), good().dump());
    EXPECT_EQ(d.toJson().dump(),
        R"({"v":1,"id":"6c1d2e3f-4a5b-4c6d-8e7f-0a1b2c3d4e5f","key":")" + std::string(kKey)
            + R"(","width":640,"height":480,"byteLength":1000})");
    EXPECT_EQ(d.toString(), "PhotoDescriptor(6c1d2e3f-4a5b-4c6d-8e7f-0a1b2c3d4e5f, 640x480)");
    EXPECT_EQ(d.toString().find(kKey), std::string::npos);
    EXPECT_EQ(d.toString().find("1000"), std::string::npos);
}

TEST(PhotoDescriptor, RefusesOutOfRangeAndMistypedValues)
{
    const struct
    {
        const char *field;
        Json value;
        const char *expected;
    } cases[] = {
        {"width", 1280, "accepted"},
        {"height", 1, "accepted"},
        {"width", 1281, kDamaged},
        {"height", 0, kDamaged},
        {"width", -1, kDamaged},
        {"byteLength", 4, "accepted"},
        {"byteLength", 512000, "accepted"},
        {"byteLength", 3, kDamaged},
        {"byteLength", 512001, kDamaged},
        {"width", 640.0, kDamaged},
        {"width", "640", kDamaged},
        {"height", nullptr, kDamaged},
        {"byteLength", 18446744073709551615ull, kDamaged},
        {"v", 2, kDamaged},
        {"v", 1.0, kDamaged},
        {"id", "6C1D2E3F-4A5B-4C6D-8E7F-0A1B2C3D4E5F", kDamaged},
        {"id", "00000000-0000-0000-0000-000000000000", kDamaged},
        {"id", "6c1d2e3f-4a5b-0c6d-8e7f-0a1b2c3d4e5f", "accepted"},
        {"id", 5, kDamaged},
        {"key", 5, kDamaged},
        // Last character carries padding bits: decodes to the same 32 bytes, not canonical.
        {"key", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh9=", kKeyDamaged},
        {"key", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8", kKeyDamaged},
        {"key", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8==", kKeyDamaged},
        {"key", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwd-h8=", kKeyDamaged},
        {"key", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==", kKeyDamaged},
    };
    // Each case changes a fresh valid document, so a refusal can come only from the named field. A
    // whole-valued float such as 640.0 is refused because the JSON type matters, and
    // 18446744073709551615 would turn into -1 if cast to a signed 64-bit integer.
    for (const auto &c : cases) {
        auto value = good();
        value[c.field] = c.value;
        EXPECT_EQ(failureOf(value), c.expected) << c.field << " = " << c.value.dump();
    }
    for (const char *missing : {"v", "id", "key", "width", "height", "byteLength"}) {
        auto value = good();
        value.erase(missing);
        EXPECT_EQ(failureOf(value), kDamaged) << missing;
    }
    EXPECT_EQ(failureOf(Json::array()), kDamaged);
    EXPECT_EQ(failureOf(Json("text")), kDamaged);
}

TEST(PhotoDescriptor, ConstructorValidatesToo)
{
    EXPECT_THROW(PhotoDescriptor(kId, kKey, 640, 480, 1000, 2), PhotoFailure);
    EXPECT_THROW(PhotoDescriptor(kId, "short", 640, 480, 1000), PhotoFailure);
    const PhotoDescriptor d(kId, kKey, 640, 480, 1000);
    const auto key = d.decodeKey();
    // The assertion must come before the read of index 31, the last byte of a 32-byte key.
    ASSERT_EQ(key.size(), 32u);
    EXPECT_EQ(key.data()[31], 31);
}

} // namespace
} // namespace photos::test
