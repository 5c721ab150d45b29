/*
 * Exercises the rules that accept or refuse message text, photo captions, extras and shared
 * records, and the way a stored message is read back for display. Lengths are counted in UTF-16
 * units, so the tables set letters of one unit against an emoji of two and put rows right at a
 * limit and just past it. Many rows start from a valid map and change one part of it, so that a
 * refusal points at that part.
 */
#include "features/chats/domain/chat_models.h"
#include "features/chats/domain/message_rules.h"

#include <gtest/gtest.h>

using namespace chats;

namespace {

const std::string kUuid = "8a1d2c3b-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
const std::string kKey32 = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";

Json photo()
{
    // A descriptor that passes as it stands; a test that needs a bad one overwrites a single key.
    return Json {{"v", 1}, {"id", kUuid}, {"key", kKey32}, {"width", 10}, {"height", 10},
        {"byteLength", 100}};
}

// Takes the first map by value, so the caller's valid base stays unchanged; where both maps hold a
// key, the second one wins.
Json merged(Json a, const Json &b)
{
    a.update(b);
    return a;
}

std::string repeat(const std::string &unit, std::size_t n)
{
    std::string s;
    for (std::size_t i = 0; i < n; ++i)
        s += unit;
    return s;
}

} // namespace

TEST(MessageRules, TextRuleCountsUtf16UnitsAndRefusesBlankText)
{
    // The limit is 8000 units and nothing is trimmed before counting, so a trailing space makes
    // 8001. The emoji U+1F600 takes two units: 4000 of them fill the limit exactly, although they
    // are 16000 bytes of UTF-8. Text made only of spaces is refused, the no-break and ideographic
    // ones included.
    const struct
    {
        const char *why;
        std::string text;
        bool ok;
    } cases[] = {
        {"8000 units", repeat("a", 8000), true},
        {"8001 units", repeat("a", 8001), false},
        {"trailing space past the limit", repeat("a", 8000) + " ", false},
        {"only no-break and ideographic spaces", "\u00a0\u3000 \t", false},
        {"emoji counts two", repeat("\U0001F600", 4000), true},
        {"emoji past the limit", repeat("\U0001F600", 4000) + "a", false},
        {"cyrillic", "привет", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(textRuleHolds(c.text), c.ok);
    }
}

TEST(MessageRules, PhotoTextAndTimerLabels)
{
    EXPECT_EQ(utf16Units(kPhotoPlaceholder), 47u);
    EXPECT_EQ(MessageRules::photoText("  "), kPhotoPlaceholder);
    // The placeholder takes 47 units and the blank line before the caption 2, so a caption of 7951
    // gives exactly 8000. One more unit breaks the text rule, but `photoText` itself neither cuts
    // nor refuses it.
    EXPECT_EQ(utf16Units(MessageRules::photoText(repeat("a", 7951))), 8000u);
    EXPECT_FALSE(textRuleHolds(MessageRules::photoText(repeat("a", 7952))));
    EXPECT_EQ(MessageRules::timerLabel(0), "выключены");
    EXPECT_EQ(MessageRules::timerLabel(604800), "1 неделя");
    EXPECT_EQ(MessageRules::timerLabel(120), "120 с");
}

TEST(MessageRules, CutsKeepSurrogatePairsWhole)
{
    const auto name = repeat("a", 63) + "\U0001F600" + "b";
    // The emoji takes units 64 and 65, so a cut at 64 would leave half of a surrogate pair. The
    // whole emoji is dropped and the result is one unit shorter than the limit.
    EXPECT_EQ(cutUtf16(name, 64), repeat("a", 63));
    // This letter is two bytes in UTF-8 but one unit, so a cut by bytes would keep only 32 of
    // them.
    EXPECT_EQ(cutUtf16(repeat("я", 100), 64), repeat("я", 64));
    EXPECT_EQ(cutUtf16("short", 64), "short");
}

TEST(MessageRules, UuidTextRule)
{
    // The all-zero and all-f forms pass although their version and variant digits fit no ordinary
    // UUID. Otherwise a version digit of 9 or a variant digit of c is refused. The last row still
    // has 36 characters, but its first dash has moved to the end.
    const struct
    {
        std::string text;
        bool ok;
    } cases[] = {
        {"00000000-0000-0000-0000-000000000000", true},
        {"ffffffff-ffff-ffff-ffff-ffffffffffff", true},
        {"8A1D2C3B-4E5F-4A6B-8C7D-9E0F1A2B3C4D", true},
        {"8a1d2c3b-4e5f-9a6b-8c7d-9e0f1a2b3c4d", false},
        {"8a1d2c3b-4e5f-4a6b-cc7d-9e0f1a2b3c4d", false},
        {"8a1d2c3b4e5f-4a6b-8c7d-9e0f1a2b3c4d-", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(validUuidText(c.text), c.ok);
    }
}

TEST(MessageRules, ExtrasOfPlaintextsAndRecords)
{
    const std::string url = "https://example.org/a";
    // Puts the link into the text, because a preview whose url is not in the text is refused for
    // that alone and would hide the reason a row is meant to test.
    const auto withText = [&](Json m) {
        m["text"] = "see " + url;
        return m;
    };
    const auto preview = [&](Json p) { return withText(Json {{"preview", p}}); };
    // Nested maps are held to their exact keys, so one extra key in a timer, reaction or preview
    // refuses the message. A ttl of 0 is valid inside a timer, where it turns the timer off, but
    // not as a message's own ttl. A kind that is not known passes while it is at most 32 units
    // long. The identity declaration needs its frame, and that frame may not stand beside another
    // kind.
    const struct
    {
        const char *why;
        Json message;
        bool ok;
    } cases[] = {
        {"plain", Json {{"text", "x"}}, true},
        {"ttl 0 in a message", Json {{"ttl", 0}}, false},
        {"ttl 120", Json {{"ttl", 120}}, false},
        {"ttl 3600", Json {{"ttl", 3600}}, true},
        {"timer off", Json {{"timer", {{"ttl", 0}}}}, true},
        {"timer with extra key", Json {{"timer", {{"ttl", 0}, {"x", 1}}}}, false},
        {"empty reaction", Json {{"react", {{"target", kUuid}, {"emoji", ""}}}}, true},
        {"heart without selector", Json {{"react", {{"target", kUuid}, {"emoji", "\u2764"}}}},
            false},
        {"heart", Json {{"react", {{"target", kUuid}, {"emoji", "\u2764\uFE0F"}}}}, true},
        {"react with third key", Json {{"react", {{"target", kUuid}, {"emoji", ""}, {"x", 1}}}},
            false},
        {"react and target",
            Json {{"react", {{"target", kUuid}, {"emoji", ""}}}, {"target", kUuid}}, false},
        {"upper-case scheme", preview(Json {{"url", "HTTPS://example.org/a"}, {"title", "t"}}),
            false},
        {"preview extra key", preview(Json {{"url", url}, {"title", "t"}, {"image", "i"}}), false},
        {"null description", preview(Json {{"url", url}, {"title", "t"}, {"description", nullptr}}),
            false},
        {"good preview", preview(Json {{"url", url}, {"title", "t"}}), true},
        {"title of 201 units", preview(Json {{"url", url}, {"title", repeat("t", 201)}}), false},
        {"url not in text", Json {{"text", "x"}, {"preview", {{"url", url}, {"title", "t"}}}},
            false},
        {"photo", Json {{"photo", photo()}}, true},
        {"photo and preview",
            merged(preview(Json {{"url", url}, {"title", "t"}}), Json {{"photo", photo()}}), false},
        {"photo too wide", Json {{"photo", merged(photo(), Json {{"width", 1281}})}}, false},
        {"kind and timer", Json {{"kind", "x"}, {"timer", {{"ttl", 0}}}}, false},
        {"edit with replyTo", Json {{"kind", "edit"}, {"target", kUuid}, {"replyTo", kUuid}},
            false},
        {"edit", Json {{"kind", "edit"}, {"target", kUuid}}, true},
        {"declaration beside another kind",
            Json {{"kind", "edit"}, {"target", kUuid},
                {"emergencyIdentity", Json(Json::value_t::array)}},
            false},
        {"declaration", Json {{"kind", "emergency-identity"}, {"emergencyIdentity", "frame"}},
            true},
        {"declaration without its frame", Json {{"kind", "emergency-identity"}}, false},
        {"declaration with a timer",
            Json {{"kind", "emergency-identity"}, {"emergencyIdentity", Json::array()},
                {"timer", {{"ttl", 0}}}},
            false},
        {"unknown kind of 32", Json {{"kind", repeat("k", 32)}}, true},
        {"unknown kind of 33", Json {{"kind", repeat("k", 33)}}, false},
        {"forwarded with line feed", Json {{"forwarded", "a\nb"}}, false},
        {"forwarded of 65 units", Json {{"forwarded", repeat("a", 65)}}, false},
        {"forwarded blank", Json {{"forwarded", "  "}}, false},
        {"replyTo nil uuid", Json {{"replyTo", "00000000-0000-0000-0000-000000000000"}}, true},
        {"replyTo version 9", Json {{"replyTo", "8a1d2c3b-4e5f-9a6b-8c7d-9e0f1a2b3c4d"}}, false},
        {"replyTo number", Json {{"replyTo", 5}}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(validExtras(c.message), c.ok);
    }
}

TEST(MessageRules, SharedRecordsCarryNoTransportKeysAndBelongToTheChat)
{
    const std::string own = "11111111-1111-4111-8111-111111111111";
    const std::string peer = "22222222-2222-4222-8222-222222222222";
    // Valid for the chat between `own` and `peer`; the refusals below each change one key of it,
    // or ask about a chat with someone else.
    const Json good {{"version", 1}, {"sender", own}, {"recipient", peer}, {"text", "x"},
        {"time", "2024-01-01T00:00:00.000Z"}, {"sequence", 1}};
    EXPECT_TRUE(validRecord(own, peer, good));
    EXPECT_FALSE(validRecord(own, peer, merged(good, Json {{"ciphertext", "x"}})));
    EXPECT_FALSE(validRecord(own, peer, merged(good, Json {{"queued", true}})));
    EXPECT_FALSE(validRecord(own, peer, merged(good, Json {{"sequence", 0}})));
    EXPECT_FALSE(validRecord(own, "33333333-3333-4333-8333-333333333333", good));
    // The expiry is the merge's to read: whatever it holds, the record stands.
    for (const Json &expiry :
        {Json("2024-01-01T00:05:00.000Z"), Json("soon"), Json("2024-01-01"), Json(), Json(5)}) {
        // The rows have no names, so the value itself marks a failing one.
        SCOPED_TRACE(expiry.dump());
        EXPECT_TRUE(validRecord(own, peer, merged(good, Json {{"expiresAt", expiry}})));
    }
}

TEST(LocalMessage, PhotoCaptionsPausesAndVisibility)
{
    const auto caption = std::string(kPhotoPlaceholder) + "\n\nhello";
    const LocalMessage withPhoto(Json {{"text", caption}, {"photo", photo()}});
    // With a photo, the placeholder and the blank line after it are taken off the text. Without a
    // photo the same string is returned whole, as below.
    EXPECT_EQ(withPhoto.text(), "hello");
    EXPECT_EQ(withPhoto.photoCaption(), "hello");
    const LocalMessage bare(Json {{"text", kPhotoPlaceholder}, {"photo", photo()}});
    EXPECT_EQ(bare.photoCaption(), "");
    EXPECT_EQ(LocalMessage(Json {{"text", caption}}).text(), caption);

    // A pending message that is not queued is paused even without the flag; an explicit `paused`
    // wins over `queued`.
    EXPECT_TRUE(
        LocalMessage(Json {{"pending", true}, {"queued", false}, {"consentId", nullptr}}).paused());
    EXPECT_FALSE(LocalMessage(Json {{"pending", true}, {"queued", true}}).paused());
    EXPECT_TRUE(
        LocalMessage(Json {{"pending", true}, {"queued", true}, {"paused", true}}).paused());
    EXPECT_FALSE(LocalMessage(Json {{"kind", "x"}}).visible());
    EXPECT_FALSE(LocalMessage(Json {{"hidden", true}}).visible());

    // A title of the wrong type refuses the whole preview, while a wrong description is only left
    // out.
    EXPECT_FALSE(LinkPreview::fromJson(Json {{"url", "u"}, {"title", 5}}));
    EXPECT_EQ(
        LinkPreview::fromJson(Json {{"url", "u"}, {"title", "t"}, {"description", 5}})->description,
        std::nullopt);
    EXPECT_TRUE(ChatPreview {}.toJson()["time"].is_null());
}
