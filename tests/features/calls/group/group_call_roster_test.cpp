// The group roster: its limits, the exact invitation and addition texts, and opening sealed
// boxes from hostile senders (another sender, a replay under another id, stale, oversize, or a
// description that is not the one object with exactly its members).
#include "core/id/uuid.h"
#include "features/calls/group/group_call_roster.h"
#include "group_crypto_fixture.h"

#include <QString>

namespace calls::test {
namespace {

// The roster's messages are compared in full, so a wording changed there has to be changed here
// too. This one answers a roster outside the limits, from the constructor or from adding.
const char kInvalid[] = "Некорректный состав группового звонка.";
// Given for an invitation that is too large or whose text is not the expected object.
const char kBroken[] = "Приглашение в групповой звонок повреждено.";
// The counterpart for additions: refusals by size, content, roster or revision share this one
// text, and so does refusing to seal one.
const char kUnconfirmed[] = "Изменение состава группового звонка не подтверждено.";
const char kForged[] = "Подпись звонка не совпала с ключом собеседника.";
const char kStale[] = "Предложение звонка устарело.";

std::vector<std::string> ids(std::size_t count)
{
    std::vector<std::string> out;
    for (std::size_t i = 0; i < count; ++i)
        out.push_back(core::Uuid::generate().toString());
    return out;
}

TEST(GroupCallRoster, HoldsOnlyRostersWithinItsLimits)
{
    // Makes count participants: count - 1 random ones and kAnna, who is the host in the cases. A
    // count of 0 would wrap around in the subtraction.
    const auto many = [](std::size_t count) {
        auto list = ids(count - 1);
        list.push_back(kAnna);
        return list;
    };
    // The rows fix the bounds: two to four participants at revision 0, up to 32 later, and
    // revisions 0 to 29. Five people therefore fail at revision 0 and pass at revision 1. For ids,
    // version 8 passes and version 9 does not, a fourth group starting with c or 7 is refused, and
    // the nil and all-f ids are accepted.
    const struct
    {
        const char *why;
        std::string groupId;
        std::vector<std::string> participants;
        std::int64_t revision;
        bool valid;
    } cases[] = {
        {"two at revision 0", kGroupId, {kBoris, kAnna}, 0, true},
        {"four at revision 0", kGroupId, many(4), 0, true},
        {"five at revision 0", kGroupId, many(5), 0, false},
        {"five at revision 1", kGroupId, many(5), 1, true},
        {"32 at revision 29", kGroupId, many(32), 29, true},
        {"33 at revision 1", kGroupId, many(33), 1, false},
        {"revision 30", kGroupId, {kAnna, kBoris}, 30, false},
        {"negative revision", kGroupId, {kAnna, kBoris}, -1, false},
        {"only the host", kGroupId, {kAnna}, 0, false},
        {"twice the same", kGroupId, {kAnna, kBoris, kBoris}, 0, false},
        {"host missing", kGroupId, {kBoris, kVera}, 0, false},
        // The group id is any valid id; participants are compared as text, so lower case only.
        {"upper-case participant", kGroupId, {kAnna, "22222222-3333-4444-9555-66666666666A"}, 0,
            false},
        {"participant of version 9", kGroupId, {kAnna, "22222222-3333-9444-9555-666666666666"}, 0,
            false},
        {"participant of variant c", kGroupId, {kAnna, "22222222-3333-4444-c555-666666666666"}, 0,
            false},
        {"nil participant", kGroupId, {kAnna, "00000000-0000-0000-0000-000000000000"}, 0, true},
        {"all-f participant", kGroupId, {kAnna, "ffffffff-ffff-ffff-ffff-ffffffffffff"}, 0, true},
        {"upper-case group", "5A0C3E1F-7B2D-4C6E-9F8A-1B2C3D4E5F60", {kAnna, kBoris}, 0, true},
        {"group of version 8", "5a0c3e1f-7b2d-8c6e-bf8a-1b2c3d4e5f60", {kAnna, kBoris}, 0, true},
        {"group of version 9", "5a0c3e1f-7b2d-9c6e-9f8a-1b2c3d4e5f60", {kAnna, kBoris}, 0, false},
        {"group of variant c", "5a0c3e1f-7b2d-4c6e-cf8a-1b2c3d4e5f60", {kAnna, kBoris}, 0, false},
        {"group of variant 7", "5a0c3e1f-7b2d-4c6e-7f8a-1b2c3d4e5f60", {kAnna, kBoris}, 0, false},
        {"nil group", "00000000-0000-0000-0000-000000000000", {kAnna, kBoris}, 0, true},
        {"all-f group", "ffffffff-ffff-ffff-ffff-ffffffffffff", {kAnna, kBoris}, 0, true},
        {"group not an id", "group-1", {kAnna, kBoris}, 0, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        // The constructor is the check, so a temporary is enough; failureOf gives nothing when it
        // does not throw.
        const auto failure = failureOf(
            [&] { GroupCallRoster(c.groupId, kAnna, c.participants, false, c.revision); });
        EXPECT_EQ(failure, c.valid ? std::nullopt : std::optional<std::string>(kInvalid));
    }
}

TEST(GroupCallRoster, AddingMovesOneRevisionWithinTheLimits)
{
    // Vera is given before Anna, and the sorted list below shows that the order passed in does not
    // matter.
    const GroupCallRoster base(kGroupId, kAnna, {kVera, kAnna}, true);
    const auto next = base.adding(kBoris);
    EXPECT_EQ(next.participants(), (std::vector<std::string> {kAnna, kBoris, kVera}));
    EXPECT_EQ(next.revision(), 1);
    EXPECT_TRUE(next.video());
    EXPECT_FALSE(next.sameAs(base));
    EXPECT_TRUE(next.sameAs(GroupCallRoster(kGroupId, kAnna, {kVera, kBoris, kAnna}, true, 1)));
    EXPECT_FALSE(next.sameAs(GroupCallRoster(kGroupId, kAnna, {kVera, kBoris, kAnna}, false, 1)));
    // A known participant gets a message of its own, while a text that is no id falls under the
    // general one.
    EXPECT_EQ(failureOf([&] { base.adding(kVera); }), "Этот участник уже был приглашён.");
    EXPECT_EQ(failureOf([&] { base.adding("Boris"); }), kInvalid);
    // Two people are far from the size limit, so it is the revision that fails: 29 + 1 = 30 is
    // past the last one.
    const GroupCallRoster last(kGroupId, kAnna, {kAnna, kVera}, false, 29);
    EXPECT_EQ(failureOf([&] { last.adding(kBoris); }), kInvalid);
}

TEST(GroupCallRoster, WritesTheExactInvitationAndAdditionTexts)
{
    const std::string g = kGroupId;
    // Whole texts are compared, so key order and spacing count. Participants are written sorted
    // whatever the order passed in. The invitations at revision 0 leave the revision out, the
    // third row writes its 2 at the end, and the addition names its revision after video.
    const struct
    {
        const char *why;
        std::function<std::string()> text;
        std::string expected;
    } cases[] = {
        {"invitation, participants sorted",
            [] {
                // Vera is the host here and sorts last, so the host's place in the list comes from
                // sorting and not from the role.
                return GroupCallRoster(kGroupId, kVera, {kVera, kBoris, kAnna}, false).plaintext();
            },
            R"({"purpose":"vesk/group-invitation/v1","groupId":")" + g + R"(","hostId":")" + kVera
                + R"(","participants":[")" + kAnna + R"(",")" + kBoris + R"(",")" + kVera
                + R"("],"video":false})"},
        {"video invitation",
            [] {
                return GroupCallRoster(kGroupId, kAnna, {kBoris, kAnna}, true).plaintext();
            },
            R"({"purpose":"vesk/group-invitation/v1","groupId":")" + g + R"(","hostId":")" + kAnna
                + R"(","participants":[")" + kAnna + R"(",")" + kBoris + R"("],"video":true})"},
        {"a later revision names it",
            [] {
                return GroupCallRoster(kGroupId, kAnna, {kBoris, kAnna}, true, 2).plaintext();
            },
            R"({"purpose":"vesk/group-invitation/v1","groupId":")" + g + R"(","hostId":")" + kAnna
                + R"(","participants":[")" + kAnna + R"(",")" + kBoris
                + R"("],"video":true,"revision":2})"},
        {"addition",
            [] {
                const GroupCallRoster base(kGroupId, kAnna, {kVera, kAnna}, false, 0);
                // Vera, a plain member, is the inviter, so hostId and inviterId differ and a
                // mix-up would show.
                return base.adding(kBoris).additionPlaintext(base, kVera, kBoris, kUpdateId);
            },
            R"({"purpose":"vesk/group-add/v1","groupId":")" + g + R"(","hostId":")" + kAnna
                + R"(","previousParticipants":[")" + kAnna + R"(",")" + kVera
                + R"("],"participants":[")" + kAnna + R"(",")" + kBoris + R"(",")" + kVera
                + R"("],"video":false,"revision":1,"peerId":")" + kBoris + R"(","inviterId":")"
                + kVera + R"(","updateId":")" + kUpdateId + R"("})"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(c.text(), c.expected);
    }
}

TEST(GroupCallRoster, ChecksAnAdditionAgainstItsBase)
{
    // The base is at revision 3, so the valid next roster is at 4.
    const GroupCallRoster base(kGroupId, kAnna, {kAnna, kBoris}, false, 3);
    const auto next = base.adding(kVera);
    // The rosters in the refused rows are valid by themselves, so the failure comes from the
    // comparison with the base and not from the constructor. Two revisions on means 5 where 3 + 1
    // = 4 is due.
    const struct
    {
        const char *why;
        GroupCallRoster next;
        std::string inviter;
        std::string peer;
        bool valid;
    } cases[] = {
        {"one more", next, kBoris, kVera, true},
        {"inviter not in the base", next, kVera, kVera, false},
        {"peer already in the base",
            GroupCallRoster(kGroupId, kAnna, {kAnna, kBoris, kVera}, false, 4), kAnna, kBoris,
            false},
        {"another newcomer than named", next, kAnna, kGleb, false},
        {"two revisions on", GroupCallRoster(kGroupId, kAnna, {kAnna, kBoris, kVera}, false, 5),
            kAnna, kVera, false},
        {"video switched", GroupCallRoster(kGroupId, kAnna, {kAnna, kBoris, kVera}, true, 4), kAnna,
            kVera, false},
        {"host changed", GroupCallRoster(kGroupId, kBoris, {kAnna, kBoris, kVera}, false, 4), kAnna,
            kVera, false},
        {"someone dropped", GroupCallRoster(kGroupId, kAnna, {kAnna, kVera}, false, 4), kAnna,
            kVera, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(failureOf([&] { c.next.checkAddition(base, c.inviter, c.peer); }),
            c.valid ? std::nullopt : std::optional<std::string>(kUnconfirmed));
    }
}

// Keys, crypto and time come from GroupCryptoFixture. Seconds passed add up within a test, so
// checks on age belong at its end.
class RosterBoxes : public ::testing::Test, protected GroupCryptoFixture
{
protected:
    const GroupCallRoster invited {kGroupId, kAnna, {kAnna, kBoris, kVera}, false};

    // Anna's box for Boris with any description: what a hostile or broken sender could make.
    std::string invitationWith(const std::string &text)
    {
        // Anna's own pair seals the text, so the signature holds and a refusal comes from the
        // text.
        return crypto.offer(kGroupId, kBoris, kAnna, pair(kAnna), pub(kBoris), text).text;
    }
    GroupCallRoster openAsBoris(const std::string &box)
    {
        // Boris expects Anna as host and checks with her public key; both are fixed here, so cases
        // that change either call openInvitation themselves.
        return GroupCallRoster::openInvitation(
            crypto, kBoris, box, kGroupId, kAnna, pair(kBoris), pub(kAnna));
    }
};

TEST_F(RosterBoxes, AnInvitationOpensOnlyAsTheHostSealedItForThisCall)
{
    const auto box = invited.sealInvitation(crypto, pair(kAnna), kBoris, pub(kBoris)).ciphertext;
    // The unchanged box opens first, so a failure below is due to what its case changed.
    EXPECT_TRUE(openAsBoris(box).sameAs(invited));

    const std::string otherGroup = "6b1d4f20-8c3e-4d7f-a0b9-2c3d4e5f6071";
    // The stale case must stay last: it moves the clock, and the box would be too old for a case
    // after it. The functions run inside the loop, not while the table is built, so the earlier
    // cases still see a fresh box.
    const struct
    {
        const char *why;
        std::function<GroupCallRoster()> open;
        std::string failure;
    } cases[] = {
        {"sealed by another member posing as the host",
            [&] {
                // The box names Anna as sender but is sealed with Vera's pair, so it fails against
                // Anna's public key although the text is the right one.
                return openAsBoris(crypto
                                       .offer(kGroupId, kBoris, kAnna, pair(kVera), pub(kBoris),
                                           invited.plaintext())
                                       .text);
            },
            kForged},
        {"replayed for another call",
            [&] {
                // Box, host and keys are the right ones and the call id alone differs, so the id
                // has to be part of what the seal covers.
                return GroupCallRoster::openInvitation(
                    crypto, kBoris, box, otherGroup, kAnna, pair(kBoris), pub(kAnna));
            },
            kForged},
        {"another host named by the server",
            [&] {
                return GroupCallRoster::openInvitation(
                    crypto, kBoris, box, kGroupId, kVera, pair(kBoris), pub(kVera));
            },
            kForged},
        {"opened by someone it was not for",
            [&] {
                // Vera is on the roster, yet a box is bound to its recipient, here Boris.
                return GroupCallRoster::openInvitation(
                    crypto, kVera, box, kGroupId, kAnna, pair(kVera), pub(kAnna));
            },
            kForged},
        {"oversize", [&] { return openAsBoris(std::string(40 * 1024, 'A')); }, kBroken},
        {"stale",
            [&] {
                // 301 seconds is one more than five minutes, which is too old for an invitation.
                passSeconds(301);
                return openAsBoris(box);
            },
            kStale},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(failureOf([&] { c.open(); }), c.failure);
    }
    // The roster itself is valid at revision 1. What is refused is its use as an opening
    // invitation, which goes with revision 0.
    EXPECT_EQ(failureOf([&] {
        GroupCallRoster(kGroupId, kAnna, {kAnna, kBoris}, false, 1)
            .sealInvitation(crypto, pair(kAnna), kBoris, pub(kBoris));
    }),
        "Для изменения состава требуется отдельное приглашение.");
}

// Another client may write the same object with other spacing, member order or escapes.
TEST_F(RosterBoxes, AnInvitationOpensFromAnyTextOfItsObjectAndNothingElse)
{
    const auto canonical = invited.plaintext();
    // Changes the first match only. If from is not in the text, find gives npos and replace throws
    // std::out_of_range, so a mistyped row fails instead of testing the unchanged text.
    const auto replaced = [&](const std::string &from, const std::string &to) {
        auto text = canonical;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    const std::string sorted = "\"" + kAnna + "\",\"" + kBoris + "\",\"" + kVera + "\"";
    // Gives Anna, Boris and count - 2 random ids, so Boris is on the list and a refusal is not due
    // to his absence. A count of 3 makes a list within the limits, which the row with the NUL
    // uses.
    const auto participants = [&](std::size_t count) {
        std::string list = "\"" + kAnna + "\",\"" + kBoris + "\"";
        for (std::size_t i = 2; i < count; ++i)
            list += ",\"" + core::Uuid::generate().toString() + "\"";
        return list;
    };
    const struct
    {
        const char *why;
        std::string text;
        bool opens;
    } cases[] = {
        {"as sealed", canonical, true},
        {"participants unsorted",
            replaced(sorted, "\"" + kBoris + "\",\"" + kAnna + "\",\"" + kVera + "\""), true},
        {"white space", replaced("\"video\":false", "\"video\" :\n\tfalse"), true},
        {"keys reordered",
            replaced("\"groupId\":\"" + kGroupId + "\",\"hostId\":\"" + kAnna + "\"",
                "\"hostId\":\"" + kAnna + "\",\"groupId\":\"" + kGroupId + "\""),
            true},
        {"escaped characters", replaced("group-invitation/v1", "group-invitation\\/v\\u0031"),
            true},
        {"a sixth key", replaced("\"video\":false", "\"video\":false,\"note\":\"x\""), false},
        {"a revision", replaced("\"video\":false", "\"video\":false,\"revision\":0"), false},
        {"a key missing", replaced(",\"video\":false", ""), false},
        {"another purpose", replaced("group-invitation/v1", "group-invitation/v2"), false},
        {"video as text", replaced("\"video\":false", "\"video\":\"false\""), false},
        {"a participant as a number", replaced(sorted, sorted + ",7"), false},
        {"a participant in upper case",
            replaced(kVera, QString::fromStdString(kVera).toUpper().toStdString()), false},
        {"a participant twice", replaced(sorted, sorted + ",\"" + kVera + "\""), false},
        {"five participants", replaced(sorted, participants(5)), false},
        {"a duplicate key", replaced("\"video\":false", "\"video\":false,\"video\":false"), false},
        {"a duplicate key with another value",
            replaced("\"video\":false", "\"video\":true,\"video\":false"), false},
        {"another call inside",
            replaced(
                "\"groupId\":\"" + kGroupId, "\"groupId\":\"6b1d4f20-8c3e-4d7f-a0b9-2c3d4e5f6071"),
            false},
        {"Boris left out", replaced(sorted, "\"" + kAnna + "\",\"" + kVera + "\""), false},
        {"nested deep",
            replaced("\"video\":false",
                "\"video\":false,\"x\":" + std::string(40, '[') + std::string(40, ']')),
            false},
        {"not JSON", "purpose=invitation", false},
        // The text is read to its last byte, also past a NUL.
        {"a NUL, then another description",
            canonical + std::string(1, '\0') + replaced(sorted, participants(3)), false},
        {"a NUL, then garbage", canonical + std::string(1, '\0') + "\x01zz}", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        std::optional<GroupCallRoster> opened;
        const auto failure = failureOf([&] { opened = openAsBoris(invitationWith(c.text)); });
        if (!c.opens) {
            EXPECT_EQ(failure, kBroken);
            continue;
        }
        EXPECT_EQ(failure, std::nullopt);
        // opened stays empty if opening threw, and a failed EXPECT does not end the test, so it is
        // checked before it is used.
        EXPECT_TRUE(opened && opened->sameAs(invited));
    }
}

TEST_F(RosterBoxes, AnAdditionOpensForTheNewcomerFreshAndForMembersOnTheirRoster)
{
    const GroupCallRoster base(kGroupId, kAnna, {kAnna, kBoris}, false);
    const auto next = base.adding(kVera);
    // Boris, who is not the host, invites Vera. Each recipient needs a box of their own, since it
    // is sealed for their public key.
    const auto sealFor = [&](const std::string &recipient) {
        return next
            .sealAddition(
                crypto, pair(kBoris), kBoris, kVera, base, recipient, pub(recipient), kUpdateId)
            .ciphertext;
    };
    const auto forAnna = sealFor(kAnna);
    const auto forVera = sealFor(kVera);
    // Vera holds no roster yet, so std::nullopt is passed for it; the 1 is the revision she
    // expects.
    const auto asVera = [&](const std::string &box) {
        return GroupCallRoster::openAddition(crypto, kVera, box, kGroupId, pair(kVera), kBoris,
            kVera, pub(kBoris), 1, kUpdateId, std::nullopt);
    };
    // A member passes the roster held, and the addition must start from exactly that one.
    const auto asAnna = [&](const std::string &box, const GroupCallRoster &held,
                            const std::string &updateId = kUpdateId) {
        return GroupCallRoster::openAddition(crypto, kAnna, box, kGroupId, pair(kAnna), kBoris,
            kVera, pub(kBoris), 1, updateId, held);
    };
    EXPECT_TRUE(asVera(forVera).sameAs(next));
    EXPECT_TRUE(asAnna(forAnna, base).sameAs(next));

    // The message tells the kind of failure: a different update id breaks the seal and gives
    // kForged, while a roster or revision that does not fit gives kUnconfirmed. An oversize box is
    // kUnconfirmed as well, where an invitation says kBroken.
    const struct
    {
        const char *why;
        std::function<GroupCallRoster()> open;
        std::string failure;
    } cases[] = {
        {"a member's box opened as if it were the newcomer's",
            [&] {
                // Without a held roster the opener has to be the newcomer, and Anna is not.
                return GroupCallRoster::openAddition(crypto, kAnna, forAnna, kGroupId, pair(kAnna),
                    kBoris, kVera, pub(kBoris), 1, kUpdateId, std::nullopt);
            },
            kUnconfirmed},
        {"on another roster than the one held",
            [&] {
                return asAnna(forAnna, GroupCallRoster(kGroupId, kAnna, {kAnna, kBoris}, true));
            },
            kUnconfirmed},
        {"replayed under another update",
            [&] { return asAnna(forAnna, base, "7e8f9a0b-1c2d-4e3f-8a4b-5c6d7e8f9a0b"); }, kForged},
        {"at another revision",
            [&] {
                return GroupCallRoster::openAddition(crypto, kVera, forVera, kGroupId, pair(kVera),
                    kBoris, kVera, pub(kBoris), 2, kUpdateId, std::nullopt);
            },
            kUnconfirmed},
        {"oversize", [&] { return asVera(std::string(40 * 1024, 'A')); }, kUnconfirmed},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(failureOf([&] { c.open(); }), c.failure);
    }

    SCOPED_TRACE("age");
    // The same 301 seconds that make the newcomer's box stale leave a member's box open, because
    // the limit for someone with a held roster is much longer.
    passSeconds(301);
    EXPECT_EQ(failureOf([&] { asVera(forVera); }), kStale);
    EXPECT_TRUE(asAnna(forAnna, base).sameAs(next));
    // Adds up to 301 + 21300 = 21601 seconds since sealing, one more than six hours, which is past
    // the members' limit as well.
    passSeconds(21600 - 301 + 1);
    EXPECT_EQ(failureOf([&] { asAnna(forAnna, base); }), kStale);
}

TEST_F(RosterBoxes, AnAdditionOpensFromAnyTextOfItsObjectAndIsSealedOnlyForItsMembers)
{
    const GroupCallRoster base(kGroupId, kAnna, {kAnna, kBoris}, false);
    const auto next = base.adding(kVera);
    const auto canonical = next.additionPlaintext(base, kBoris, kVera, kUpdateId);
    const auto replaced = [&](const std::string &from, const std::string &to) {
        auto text = canonical;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    // Includes the quoted key, so the search finds participants and not the earlier
    // previousParticipants list.
    const std::string nextList
        = "\"participants\":[\"" + kAnna + "\",\"" + kBoris + "\",\"" + kVera + "\"]";
    // An addition has ten keys, so one more, or one given twice, is refused. The revision has to
    // be a JSON integer: 1.0 equals 1 in value but is turned down.
    const struct
    {
        const char *why;
        std::string text;
        bool opens;
    } cases[] = {
        {"as sealed", canonical, true},
        {"white space", replaced("\"revision\":1", "\"revision\" : 1\n"), true},
        {"members reordered",
            "{\"updateId\":\"" + kUpdateId + "\",\"inviterId\":\"" + kBoris + "\",\"peerId\":\""
                + kVera + "\",\"revision\":1,\"video\":false," + nextList
                + ",\"previousParticipants\":[\"" + kAnna + "\",\"" + kBoris + "\"],\"hostId\":\""
                + kAnna + "\",\"groupId\":\"" + kGroupId + "\",\"purpose\":\"vesk/group-add/v1\"}",
            true},
        {"participants unsorted",
            replaced(nextList,
                "\"participants\":[\"" + kVera + "\",\"" + kAnna + "\",\"" + kBoris + "\"]"),
            true},
        {"an eleventh key", replaced("\"video\":false", "\"video\":false,\"x\":1"), false},
        {"a key twice", replaced("\"revision\":1", "\"revision\":1,\"revision\":1"), false},
        {"revision as text", replaced("\"revision\":1", "\"revision\":\"1\""), false},
        {"revision as a fraction", replaced("\"revision\":1", "\"revision\":1.0"), false},
        {"another update inside", replaced(kUpdateId, "7e8f9a0b-1c2d-4e3f-8a4b-5c6d7e8f9a0b"),
            false},
        {"the newcomer not added",
            replaced(nextList, "\"participants\":[\"" + kAnna + "\",\"" + kBoris + "\"]"), false},
        {"another purpose", replaced("group-add/v1", "group-invitation/v1"), false},
        {"a NUL, then another key", canonical + std::string(1, '\0') + ",\"x\":1}", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        // Additions are sealed under the update id where an invitation uses the group id. Boris's
        // own pair is used, so the seal is genuine and the row's text decides.
        const auto box
            = crypto.offer(kUpdateId, kVera, kBoris, pair(kBoris), pub(kVera), c.text).text;
        std::optional<GroupCallRoster> opened;
        const auto failure = failureOf([&] {
            opened = GroupCallRoster::openAddition(crypto, kVera, box, kGroupId, pair(kVera),
                kBoris, kVera, pub(kBoris), 1, kUpdateId, std::nullopt);
        });
        if (!c.opens) {
            EXPECT_EQ(failure, kUnconfirmed);
            continue;
        }
        EXPECT_EQ(failure, std::nullopt);
        EXPECT_TRUE(opened && opened->sameAs(next));
    }

    // A recipient must be on the new roster and not be the inviter, and the inviter must be on the
    // base. Vera fails the last rule, since she is the newcomer.
    const struct
    {
        const char *why;
        std::string inviter;
        std::string recipient;
    } refused[] = {
        {"a stranger", kBoris, kGleb},
        {"the inviter itself", kBoris, kBoris},
        {"an inviter outside the base", kVera, kAnna},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(failureOf([&] {
            next.sealAddition(crypto, pair(c.inviter), c.inviter, kVera, base, c.recipient,
                pub(c.recipient), kUpdateId);
        }),
            kUnconfirmed);
    }
}

// An update id is a valid id in either case, and the same id whichever case the server writes.
TEST_F(RosterBoxes, AnAdditionTakesAValidUpdateIdInEitherCaseAndOpensUnderItInEitherCase)
{
    const GroupCallRoster base(kGroupId, kAnna, {kAnna, kBoris}, false);
    const auto next = base.adding(kVera);
    // Update ids follow the same rules as group ids: nil and all-f pass, version 9 and a fourth
    // group starting with c do not.
    const struct
    {
        const char *why;
        std::string updateId;
        bool valid;
    } cases[] = {
        {"upper case", "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D", true},
        {"nil", "00000000-0000-0000-0000-000000000000", true},
        {"all f", "ffffffff-ffff-ffff-ffff-ffffffffffff", true},
        {"version 9", "0a1b2c3d-4e5f-9a6b-8c7d-9e0f1a2b3c4d", false},
        {"variant c", "0a1b2c3d-4e5f-4a6b-cc7d-9e0f1a2b3c4d", false},
        {"not an id", "update-1", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        std::string box;
        const auto sealing = failureOf([&] {
            box = next.sealAddition(
                          crypto, pair(kBoris), kBoris, kVera, base, kAnna, pub(kAnna), c.updateId)
                      .ciphertext;
        });
        EXPECT_EQ(sealing, c.valid ? std::nullopt : std::optional<std::string>(kUnconfirmed));
        // An unfit id is refused at sealing already, so there is no box to open for that row.
        if (!c.valid)
            continue;
        const auto asAnna = [&](const std::string &updateId) {
            return GroupCallRoster::openAddition(crypto, kAnna, box, kGroupId, pair(kAnna), kBoris,
                kVera, pub(kBoris), 1, updateId, base);
        };
        EXPECT_TRUE(asAnna(c.updateId).sameAs(next));
        const auto lower = core::canonicalUuidText(c.updateId);
        // Nil and all-f have no capitals to lower, so the upper-case row is the one that gets a
        // second opening under another spelling.
        if (lower != c.updateId) {
            EXPECT_TRUE(asAnna(*lower).sameAs(next));
        }
    }
}

// The server may write any id of a room in the other letter case: the boxes still open, and the
// rosters keep the ids as they were sealed.
TEST_F(RosterBoxes, IdsTheServerWritesInTheOtherCaseOpenTheSameBoxes)
{
    const auto upper
        = [](const std::string &id) { return QString::fromStdString(id).toUpper().toStdString(); };
    const auto invitation
        = invited.sealInvitation(crypto, pair(kAnna), kBoris, pub(kBoris)).ciphertext;
    const GroupCallRoster base(kGroupId, kAnna, {kAnna, kBoris}, false);
    const auto next = base.adding(kVera);
    const auto addition = [&](const std::string &recipient) {
        return next
            .sealAddition(
                crypto, pair(kBoris), kBoris, kVera, base, recipient, pub(recipient), kUpdateId)
            .ciphertext;
    };
    const auto forAnna = addition(kAnna);
    const auto forVera = addition(kVera);
    // An inviter whose roster came from the server's room (a moved call) seals its spelling.
    const GroupCallRoster upperBase(upper(kGroupId), kAnna, {kAnna, kBoris}, false);
    // adding keeps upperBase's spelling of the group, so the sealed text holds it in upper case;
    // participants stay in lower case, as the constructor requires.
    const auto upperAddition = upperBase.adding(kVera)
                                   .sealAddition(crypto, pair(kBoris), kBoris, kVera, upperBase,
                                       kAnna, pub(kAnna), kUpdateId)
                                   .ciphertext;
    // In the first three rows the ids passed in are upper case and the sealed ones lower; the last
    // row turns this round for the group id. Keys are still fetched with the fixture's own ids.
    const struct
    {
        const char *why;
        std::function<GroupCallRoster()> open;
        const GroupCallRoster &expected;
        // The spelling groupId must return; the last row alone departs from the default.
        std::string sealedGroup = kGroupId;
    } cases[] = {
        {"an invitation's group and host",
            [&] {
                return GroupCallRoster::openInvitation(crypto, kBoris, invitation, upper(kGroupId),
                    upper(kAnna), pair(kBoris), pub(kAnna));
            },
            invited},
        {"the newcomer's addition",
            [&] {
                return GroupCallRoster::openAddition(crypto, kVera, forVera, upper(kGroupId),
                    pair(kVera), upper(kBoris), upper(kVera), pub(kBoris), 1, upper(kUpdateId),
                    std::nullopt);
            },
            next},
        {"a member's addition",
            [&] {
                return GroupCallRoster::openAddition(crypto, kAnna, forAnna, upper(kGroupId),
                    pair(kAnna), upper(kBoris), upper(kVera), pub(kBoris), 1, upper(kUpdateId),
                    base);
            },
            next},
        {"an addition sealed with the group in upper case",
            [&] {
                return GroupCallRoster::openAddition(crypto, kAnna, upperAddition, kGroupId,
                    pair(kAnna), kBoris, kVera, pub(kBoris), 1, kUpdateId, base);
            },
            next, upper(kGroupId)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        std::optional<GroupCallRoster> opened;
        EXPECT_EQ(failureOf([&] { opened = c.open(); }), std::nullopt);
        if (opened) {
            // In the last row a roster with its group in upper case is compared with next, whose
            // group is in lower case, so sameAs has to ignore the case of the group id.
            EXPECT_TRUE(opened->sameAs(c.expected));
            // The spelling comes from the sealed text and not from the argument: the first row is
            // opened with upper case and still gives lower case.
            EXPECT_EQ(opened->groupId(), c.sealedGroup) << "the sealed text";
        }
    }
    // contains matches ids in either case; Dina shows that upper case alone does not make a
    // stranger match.
    EXPECT_TRUE(next.contains(upper(kVera)));
    EXPECT_FALSE(next.contains(upper(kDina)));
}

} // namespace
} // namespace calls::test
