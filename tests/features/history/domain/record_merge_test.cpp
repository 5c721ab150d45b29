/*
 * Pins down how two copies of a history record become one: the merge of local and remote against a
 * base, the sequence numbers that settle edits and reactions, the equality used to compare
 * records, and the choice of the earlier expiry. Cases are JSON literals parsed by j(), mostly in
 * tables whose "why" text is traced on failure. The expiry tests that read times without a zone
 * first set the local zone, because their results depend on it.
 */
#include "features/history/domain/record_merge.h"
#include "local_zone.h"

#include <gtest/gtest.h>

namespace history::test {
namespace {

JsonMap j(const char *text)
{
    return JsonMap::parse(text);
}

TEST(RecordMerge, FollowsTheMergeRulesCaseByCase)
{
    // In the second row edit sequence 7 beats 5, and local's preview goes as well because remote
    // has none: the group moves as a whole. At 7 against 7 the base decides, and local's changed
    // text stays. A deletion with sequence 3 beats an edit with 9, and the result keeps 3. For
    // reactions, remote's 5 beats 2 for "v" although remote has no reaction there, so it is
    // removed while its sequence stays. In the last row 3.0 would beat 1 if it counted.
    const struct
    {
        const char *why;
        const char *local;
        const char *base; // "" for none
        const char *remote;
        const char *expected;
    } cases[] = {
        {"local edit and a remote reaction both survive",
            R"({"text":"new","editSequence":5,"edited":true})", R"({"text":"old"})",
            R"({"text":"old","reactions":{"u":"👍"},"reactionSequences":{"u":1}})",
            R"({"text":"new","reactions":{"u":"👍"},"reactionSequences":{"u":1},"edited":true,"editSequence":5})"},
        {"the higher edit sequence wins the whole edit group",
            R"({"text":"mine","editSequence":5,"preview":{"u":"a"}})", R"({"text":"old"})",
            R"({"text":"theirs","editSequence":7})", R"({"text":"theirs","editSequence":7})"},
        {"equal edit sequences keep the key-by-key result", R"({"text":"mine","editSequence":7})",
            R"({"text":"old","editSequence":6})", R"({"text":"theirs","editSequence":7})",
            R"({"text":"mine","editSequence":7})"},
        {"a remote deletion beats a later local edit and drops the photo",
            R"({"text":"mine","editSequence":9,"photo":{"id":"p"}})", R"({"text":"old"})",
            R"({"text":"","deleted":true,"editSequence":3})",
            R"({"text":"","deleted":true,"editSequence":3})"},
        {"a local deletion beats a later remote edit",
            R"({"text":"","deleted":true,"editSequence":3})",
            R"({"text":"old","photo":{"id":"p"}})",
            R"({"text":"theirs","editSequence":8,"photo":{"id":"p"}})",
            R"({"text":"","deleted":true,"editSequence":3})"},
        {"without a base every local key wins", R"({"a":1,"b":{"x":1}})", "",
            R"({"a":2,"b":{"y":2},"c":3})", R"({"a":1,"b":{"y":2,"x":1},"c":3})"},
        {"a key local removed is removed even when remote changed it", R"({})", R"({"note":"x"})",
            R"({"note":"y"})", R"({})"},
        {"unchanged locally keeps remote's value", R"({"n":1})", R"({"n":1.0})", R"({"n":2})",
            R"({"n":2})"},
        {"the later reaction wins, also when it is a removal",
            R"({"reactions":{"u":"👍","v":"😀"},"reactionSequences":{"u":4,"v":2}})", "",
            R"({"reactions":{"u":"❤"},"reactionSequences":{"u":6,"v":5}})",
            R"({"reactions":{"u":"❤"},"reactionSequences":{"u":6,"v":5}})"},
        {"a real-numbered reaction sequence counts as absent",
            R"({"reactions":{"u":"👍"},"reactionSequences":{"u":3.0}})", R"({})",
            R"({"reactions":{},"reactionSequences":{"u":1}})",
            R"({"reactions":{},"reactionSequences":{"u":1}})"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        // No base differs from an empty one. With a base, a key missing locally but present there
        // was removed, as "note" is; without one, nothing shows a removal, so remote's "c" stays.
        const std::optional<JsonMap> base
            = std::string(c.base).empty() ? std::nullopt : std::optional(j(c.base));
        // Compared with deepEqual because the order of the merged keys is not part of the rules.
        EXPECT_TRUE(deepEqual(mergeRecord(j(c.local), base, j(c.remote)), j(c.expected)))
            << mergeRecord(j(c.local), base, j(c.remote)).dump();
    }
}

TEST(RecordMerge, ReadsSequencesOnlyFromIntegers)
{
    EXPECT_EQ(editSequenceOf(j(R"({"editSequence":4})")), 4);
    // 0 stands for an edit sequence that can't be read, so a real number or text loses to every
    // positive integer.
    EXPECT_EQ(editSequenceOf(j(R"({"editSequence":2.0})")), 0);
    EXPECT_EQ(editSequenceOf(j(R"({"editSequence":"4"})")), 0);
    // Bad entries are dropped one by one and "a" stays; a value that is not an object at all gives
    // an empty one.
    EXPECT_EQ(reactionSequencesOf(j(R"({"reactionSequences":{"a":1,"b":2.0,"c":"3"}})")),
        j(R"({"a":1})"));
    EXPECT_EQ(reactionSequencesOf(j(R"({"reactionSequences":[1]})")), JsonMap::object());
}

TEST(RecordMerge, DeepEqualityIgnoresKeyOrderAndNumberKind)
{
    EXPECT_TRUE(
        deepEqual(j(R"({"a":1,"b":[1,{"c":2,"d":3}]})"), j(R"({"b":[1.0,{"d":3,"c":2}],"a":1})")));
    EXPECT_FALSE(deepEqual(j(R"({"a":[1,2]})"), j(R"({"a":[2,1]})")));
    // A key holding null is not the same as a missing key.
    EXPECT_FALSE(deepEqual(j(R"({"a":1})"), j(R"({"a":1,"b":null})")));
    // Values of different kinds never match, empty ones included.
    EXPECT_FALSE(deepEqual(j(R"({"a":{}})"), j(R"({"a":[]})")));
    EXPECT_FALSE(deepEqual(j(R"({"a":{}})"), j(R"({"a":null})")));
    // An array index must not match an object key of the same digits.
    EXPECT_FALSE(deepEqual(j(R"([0])"), j(R"({"0":0})")));
}

TEST(KeepEarlierExpiry, KeepsTheEarlierInstantAndReadsTimesWithoutAZoneAsLocal)
{
    // POSIX zone strings count hours west as positive, so "UTC-3" is three hours ahead of UTC.
    const testing_support::LocalZone ahead("UTC-3");
    // In the first row the other time is 01:00Z on 2 May, later than own midnight although its
    // text sorts first. Without a zone, 02:00 local is 23:00Z on 1 May and beats midnight, while
    // 02:45 local is 23:45Z and loses to 23:30Z.
    const struct
    {
        const char *why;
        const char *own; // "" for absent
        const char *other;
        const char *expected; // "" for absent
    } cases[] = {
        {"own is earlier as an instant", "2024-05-02T00:00:00Z", "2024-05-01T23:00:00-02:00",
            "2024-05-02T00:00:00Z"},
        {"other is earlier", "2024-05-02T00:00:00Z", "2024-05-01T23:00:00+02:00",
            "2024-05-01T23:00:00+02:00"},
        {"own absent takes the other's text unchanged", "", "2024-05-01T23:00:00.5+0200",
            "2024-05-01T23:00:00.5+0200"},
        {"other not a date leaves the record", "2024-05-02T00:00:00Z", "soon",
            "2024-05-02T00:00:00Z"},
        {"other without a zone is local time and earlier", "2024-05-02T00:00:00Z",
            "2024-05-02T02:00:00", "2024-05-02T02:00:00"},
        {"other without a zone is local time and later", "2024-05-01T23:30:00Z",
            "2024-05-02T02:45:00", "2024-05-01T23:30:00Z"},
        {"other a date only names no instant", "", "2024-05-01", ""},
        {"own without a zone is local time and kept", "2024-05-02T02:00:00", "2024-05-02T00:00:00Z",
            "2024-05-02T02:00:00"},
        {"own not a date is replaced", "soon", "2024-05-03T00:00:00Z", "2024-05-03T00:00:00Z"},
        {"same instant keeps own", "2024-05-02T00:00:00Z", "2024-05-02T02:00:00+02:00",
            "2024-05-02T00:00:00Z"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        JsonMap record = j(R"({"id":"m"})");
        // An empty own leaves the key out altogether, which is not the same case as an unreadable
        // text such as "soon".
        if (std::string(c.own).size())
            record["expiresAt"] = c.own;
        JsonMap other = j(R"({"id":"m"})");
        other["expiresAt"] = c.other;
        const auto result = keepEarlierExpiry(record, other);
        // The winning text must come back exactly as written, not rewritten in UTC. Where neither
        // side names an instant, the key must be missing and not empty.
        if (std::string(c.expected).empty())
            EXPECT_FALSE(result.contains("expiresAt"));
        else
            EXPECT_EQ(result["expiresAt"], c.expected);
    }
    EXPECT_EQ(keepEarlierExpiry(j(R"({"expiresAt":"2024-05-02T00:00:00Z"})"), std::nullopt),
        j(R"({"expiresAt":"2024-05-02T00:00:00Z"})"));
    // A non-text expiry of its own is unreadable: the other's readable one is taken.
    EXPECT_EQ(
        keepEarlierExpiry(j(R"({"expiresAt":5})"), j(R"({"expiresAt":"2024-05-02T00:00:00Z"})")),
        j(R"({"expiresAt":"2024-05-02T00:00:00Z"})"));
}

TEST(KeepEarlierExpiry, ExpiryOfReadsOnlyDatesAndTimes)
{
    const testing_support::LocalZone ahead("UTC-3");
    const auto at = [](const char *text) { return expiryOf(JsonMap {{"expiresAt", text}}); };
    // Three hours are taken off for the local zone; the result is in UTC with milliseconds. The
    // arrow needs a readable date, so bad texts are tested below without it.
    EXPECT_EQ(at("2024-05-02T03:00:00")->toIso8601(), "2024-05-02T00:00:00.000Z");
    // A space may stand in place of the T, and the fraction .25 becomes 250 milliseconds.
    EXPECT_EQ(at("2024-05-02 03:00:00.25+03:00")->toIso8601(), "2024-05-02T00:00:00.250Z");
    for (const char *bad : {"soon", "2024-05-02", "2024-13-02T00:00:00Z", ""})
        EXPECT_FALSE(at(bad)) << bad;
    EXPECT_FALSE(expiryOf(j(R"({"expiresAt":null})")));
    EXPECT_FALSE(expiryOf(j(R"({})")));
}

TEST(RecordMerge, MergeNeverTakesALaterExpiryThanRemote)
{
    // Without a base local keys win, but expiry is the exception: local's June date gives way to
    // remote's May.
    const auto merged = mergeRecord(j(R"({"expiresAt":"2024-06-01T00:00:00Z"})"), std::nullopt,
        j(R"({"expiresAt":"2024-05-01T00:00:00Z"})"));
    EXPECT_EQ(merged["expiresAt"], "2024-05-01T00:00:00Z");
}

} // namespace
} // namespace history::test
