/*
 * Checks how a message map takes in edits, deletes and reactions that arrive late, repeated or
 * unsent, how such controls are recognised, and how the read boundary and the list of seen ids are
 * worked out. The control tests start from one message with sequence 3, pass it through
 * `controlled` or `reacted`, and compare the map that comes back. Both return an optional that is
 * empty when the control does not apply, so a test dereferences it only where a result must exist.
 */
#include "features/chats/domain/message_controls.h"
#include "features/chats/domain/seen_list.h"

#include <gtest/gtest.h>

using namespace chats;

namespace {

const std::string kThumbs = "\U0001F44D";
const std::string kFire = "\U0001F525";

Json message()
{
    // The preview and the photo are here so that a test can see which of them an edit or a delete
    // takes away.
    return Json {{"version", 1}, {"id", "m"}, {"sender", "a"}, {"recipient", "b"},
        {"text", "привет"}, {"time", "2026-01-01T00:00:00.000Z"}, {"sequence", 3},
        {"preview", Json {{"url", "https://example.org"}}}, {"photo", Json {{"id", "p"}}}};
}

struct Control
{
    std::string kind;
    std::string text;
    // Empty for a control that was not sent yet and so has no sequence.
    std::optional<std::int64_t> sequence;
};

// Controls arriving in any order: the newest edit by sequence wins, a delete always wins.
TEST(MessageControlsTest, EditsAndDeletesGiveTheirNetResultInAnyOrder)
{
    struct Case
    {
        const char *name;
        std::vector<Control> controls;
        std::string text;
        bool deleted;
        std::int64_t editSequence;
    };
    // `editSequence` never goes back: a delete with 5 after an edit with 12 still leaves 12. In
    // the reverse order the delete records 5, and the later edit is refused, so 5 stays. An unsent
    // edit replaces the text but keeps the recorded 12.
    const std::vector<Case> cases {
        {"older edit after newer", {{"edit", "12", 12}, {"edit", "10", 10}}, "12", false, 12},
        {"newer edit after older", {{"edit", "10", 10}, {"edit", "12", 12}}, "12", false, 12},
        {"old delete after edit", {{"edit", "12", 12}, {"delete", "x", 5}}, "", true, 12},
        {"edit after delete", {{"delete", "x", 5}, {"edit", "12", 12}}, "", true, 5},
        {"unsent edit wins", {{"edit", "12", 12}, {"edit", "мой", std::nullopt}}, "мой", false, 12},
    };
    for (const auto &c : cases) {
        Json m = message();
        for (const auto &control : c.controls) {
            if (const auto next = controlled(m, control.kind, control.text, control.sequence))
                m = *next;
        }
        EXPECT_EQ(m["text"], c.text) << c.name;
        EXPECT_EQ(m.value("deleted", false), c.deleted) << c.name;
        EXPECT_EQ(m.value("editSequence", 0), c.editSequence) << c.name;
        // An edit drops the preview just as a delete does, while the photo goes only with a
        // delete.
        EXPECT_FALSE(m.contains("preview")) << c.name;
        EXPECT_EQ(m.contains("photo"), !c.deleted) << c.name;
    }
}

TEST(MessageControlsTest, ControlsNeverApplyToControlsOrDeletedMessages)
{
    Json control = message();
    control["kind"] = "edit";
    EXPECT_FALSE(controlled(control, "edit", "x", 1));
    EXPECT_FALSE(reacted(control, "a", kThumbs, 1));
    Json gone = message();
    gone["deleted"] = true;
    EXPECT_FALSE(controlled(gone, "edit", "x", 1));
    EXPECT_FALSE(reacted(gone, "a", kThumbs, 1));
    // An older edit leaves the very same map.
    Json edited = *controlled(message(), "edit", "x", 9);
    // An equal sequence counts as old too: the second edit with 9 yields an unchanged map, not an
    // empty result.
    EXPECT_EQ(*controlled(edited, "edit", "y", 9), edited);
}

TEST(MessageControlsTest, EachReactorsNewestReactionWinsAndRemovalsAreRemembered)
{
    Json m = message();
    m = *reacted(m, "b", kThumbs, 4);
    m = *reacted(m, "a", kFire, 5);
    // Removal with sequence 8, then a late reaction with 6 from the same reactor.
    m = *reacted(m, "b", "", 8);
    // The 6 loses to the removal's 8, which is still known because the removal kept its entry in
    // `reactionSequences` after leaving `reactions`.
    m = *reacted(m, "b", kThumbs, 6);
    EXPECT_EQ(m["reactions"], (Json {{"a", kFire}}));
    EXPECT_EQ(m["reactionSequences"], (Json {{"b", 8}, {"a", 5}}));
    // An unsent reaction always applies and records no sequence.
    m = *reacted(m, "a", "", std::nullopt);
    EXPECT_EQ(m["reactions"], Json::object());
    EXPECT_EQ(m["reactionSequences"], (Json {{"b", 8}, {"a", 5}}));
    // Malformed sequences are dropped when read.
    Json odd = message();
    odd["reactionSequences"] = Json {{"a", "7"}, {"b", 2}};
    EXPECT_EQ(reactionSequences(odd), (Json {{"b", 2}}));
}

TEST(MessageControlsTest, TargetsAndReactionsAreReadStrictly)
{
    EXPECT_EQ(controlTarget(Json {{"kind", "edit"}, {"target", "t"}}), "t");
    EXPECT_EQ(controlTarget(Json {{"kind", "delete"}, {"target", "t"}}), "t");
    EXPECT_EQ(controlTarget(Json {{"kind", "react"}, {"react", Json {{"target", "t"}}}}), "t");
    EXPECT_FALSE(controlTarget(Json {{"kind", "edit"}, {"target", 5}}));
    EXPECT_FALSE(controlTarget(Json {{"kind", "react"}, {"react", "t"}}));
    EXPECT_FALSE(controlTarget(Json {{"target", "t"}}));
    EXPECT_TRUE(supportedReaction("\u2764\uFE0F"));
    // The heart is accepted only with its variation selector U+FE0F.
    EXPECT_FALSE(supportedReaction("\u2764"));
    EXPECT_FALSE(supportedReaction(kThumbs + kThumbs));
}

TEST(MessageControlsTest, ReadBoundaryOfOlderStates)
{
    EXPECT_EQ(readBoundary(std::nullopt), 0);
    EXPECT_EQ(readBoundary(Json {{"readSequence", 7}, {"unread", 2}, {"cursor", 9}}), 7);
    // Written before "readSequence" existed: unread messages mean nothing is known read.
    EXPECT_EQ(readBoundary(Json {{"unread", 2}, {"cursor", 9}}), 0);
    EXPECT_EQ(readBoundary(Json {{"unread", 0}, {"cursor", 9}}), 9);
    // A `readSequence` that is not a number counts as absent, and so does the missing `unread`,
    // which leaves the cursor.
    EXPECT_EQ(readBoundary(Json {{"readSequence", "7"}, {"cursor", 9}}), 9);
}

TEST(SeenListTest, AFullListKeepsTheNewestIds)
{
    std::vector<std::string> stored;
    for (int i = 0; i < 512; ++i)
        stored.push_back("old" + std::to_string(i));
    const auto list = addSeen(stored, {"new1", "old3", "new2"});
    // "old3" is already stored and is not added again, so 512 + 2 = 514 ids lose the two oldest,
    // "old0" and "old1".
    ASSERT_EQ(list.size(), 512u);
    EXPECT_EQ(list.front(), "old2");
    EXPECT_EQ(list[list.size() - 2], "new1");
    EXPECT_EQ(list.back(), "new2");
    // Duplicates in the stored list count once.
    EXPECT_EQ(addSeen({"a", "a", "b"}, {"b", "c"}), (std::vector<std::string> {"a", "b", "c"}));
}

} // namespace
