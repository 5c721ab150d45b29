// Whole-answer checks of the history area: identifiers, ranges, orders and cursors of every item
// and page, the refusals of writes with the flags the history layer branches on, and deletion
// marks judged like every other answer.
#include "api/model/history_checks.h"
#include "record_io.h"

#include <functional>
#include <gtest/gtest.h>
#include <string>

using namespace api;
using namespace api::test;

namespace {

const std::string kPeer = "4f1c2d3e-5a6b-4c7d-8e9f-0a1b2c3d4e5f";
const std::string kRecordId = "0b7e3f5e-2d6c-4f1a-9a35-3c1d2e4f5a6b";
const core::UtcTime kAt = core::UtcTime::parse("2024-02-29T21:00:00Z");

// Makes a valid UUID whose last group is n padded with zeros to twelve digits, so 77 ends in
// 000000000077. n must be non-negative and at most twelve digits long, as a longer one would wrap
// the unsigned padding length. The result never equals kRecordId, whose last group contains
// letters.
std::string idNumber(std::int64_t n)
{
    std::string tail = std::to_string(n);
    return "0b7e3f5e-2d6c-4f1a-9a35-" + std::string(12 - tail.size(), '0') + tail;
}

EncryptedChatState state(std::int64_t revision = 2, std::int64_t sequence = 5)
{
    return {kPeer, 1, revision, sequence, "AQID", kAt};
}

// With a positive sequence, and created between 1 and that sequence or left out, the record passes
// the checks. Its id follows from the sequence, so records of different sequences differ in id
// too.
EncryptedHistoryRecord record(std::int64_t sequence, std::optional<std::int64_t> created = {})
{
    return {idNumber(sequence), kPeer, 1, 1, sequence, created, "AQID", kAt, std::nullopt};
}

template <class F> std::optional<HistoryAnswerRefused> refusal(F &&check)
{
    try {
        check();
    } catch (const HistoryAnswerRefused &e) {
        return e;
    }
    return std::nullopt;
}

// The code of the refusal, or "accepted".
template <class F> std::string codeOf(F &&check)
{
    const auto refused = refusal(std::forward<F>(check));
    return refused ? refused->code() : "accepted";
}

TEST(HistoryChecks, IdentifiersOfHistoryAnswers)
{
    // The version digit opens the third group: 8 passes, 9 fails. The variant digit opens the
    // fourth: 8 and b pass, 7 and c fail. All zeros and all f pass although they break these
    // limits. One invalid entry has lost a hyphen and gained a digit, so its length is still 36
    // and only the positions of the hyphens give it away.
    const struct
    {
        std::string text;
        bool valid;
    } cases[] = {
        {kPeer, true},
        {"4F1C2D3E-5A6B-4C7D-8E9F-0A1B2C3D4E5F", true},
        {"00000000-0000-0000-0000-000000000000", true},
        {"ffffffff-ffff-ffff-ffff-ffffffffffff", true},
        {"FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF", true},
        {"4f1c2d3e-5a6b-8c7d-bf9f-0a1b2c3d4e5f", true},
        {"4f1c2d3e-5a6b-9c7d-8e9f-0a1b2c3d4e5f", false},
        {"4f1c2d3e-5a6b-4c7d-7e9f-0a1b2c3d4e5f", false},
        {"4f1c2d3e-5a6b-4c7d-ce9f-0a1b2c3d4e5f", false},
        {"4f1c2d3e5a6b-4c7d-8e9f-0a1b2c3d4e5f0", false},
        {"4f1c2d3e-5a6b-4c7d-8e9f-0a1b2c3d4e5", false},
        {"4f1c2d3g-5a6b-4c7d-8e9f-0a1b2c3d4e5f", false},
        {"", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(isHistoryId(c.text), c.valid) << c.text;
}

TEST(HistoryChecks, AStateWriteRefusedForItsRevisionIsATypedConflict)
{
    ChatStateErrors errors;
    errors.revisionConflict = true;
    errors.currentRevision = 7;
    const auto conflict = refusal([&] {
        checkPutChatStateAnswer(ChatStateResponse {std::nullopt, errors, false}, kPeer, 3);
    });
    ASSERT_TRUE(conflict);
    EXPECT_TRUE(conflict->conflict());
    EXPECT_FALSE(conflict->destroyed());
    EXPECT_EQ(conflict->currentRevision(), 7);
    EXPECT_EQ(conflict->message(), "Состояние чата изменено другим устройством.");

    errors.keyChanged = true;
    // With both flags set the refusal reports both, but the message is that of the destroyed
    // history: reloading the state would not help when the key is gone.
    const auto both = refusal([&] {
        checkPutChatStateAnswer(ChatStateResponse {std::nullopt, errors, false}, kPeer, 3);
    });
    ASSERT_TRUE(both);
    EXPECT_TRUE(both->destroyed() && both->conflict());
    EXPECT_EQ(both->message(), "История уничтожена на сервере.");

    // An accepted answer must have ok, a state, no errors object, the peer of the request and
    // exactly the expected revision plus 1. Expecting 3, revision 4 passes while 3 and 5 are
    // refused. The later entries keep revision 4 wherever they hold a state, so one fault alone
    // decides the code; even an errors object without a set flag spoils an ok answer.
    const struct
    {
        std::string why;
        std::optional<ChatStateResponse> answer;
        std::int64_t expected;
        std::string code; // empty: accepted
    } cases[] = {
        {"revision expected + 1", ChatStateResponse {state(4), std::nullopt, true}, 3, ""},
        {"the first write", ChatStateResponse {state(1), std::nullopt, true}, 0, ""},
        {"revision unchanged", ChatStateResponse {state(3), std::nullopt, true}, 3,
            "stateRevision"},
        {"revision two ahead", ChatStateResponse {state(5), std::nullopt, true}, 3,
            "stateRevision"},
        {"another chat",
            ChatStateResponse {
                EncryptedChatState {idNumber(1), 1, 4, 5, "AQID", kAt}, std::nullopt, true},
            3, "otherChatState"},
        {"sequence 0", ChatStateResponse {state(4, 0), std::nullopt, true}, 3, "invalidChatState"},
        {"refused without flags", ChatStateResponse {std::nullopt, ChatStateErrors {}, false}, 3,
            "chatStateRefused"},
        {"ok without state", ChatStateResponse {std::nullopt, std::nullopt, true}, 3,
            "chatStateUnverified"},
        {"ok with errors", ChatStateResponse {state(4), ChatStateErrors {}, true}, 3,
            "chatStateUnverified"},
        {"no body", std::nullopt, 3, "chatStateUnverified"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        const auto refused = refusal([&] { checkPutChatStateAnswer(c.answer, kPeer, c.expected); });
        EXPECT_EQ(refused ? refused->code() : "", c.code);
        if (refused) {
            // None of these sets the conflict flag, not even the wrong revisions: a conflict has
            // to be stated by the server and is not inferred from a mismatch.
            EXPECT_FALSE(refused->conflict());
        }
    }
}

TEST(HistoryChecks, ARecordWriteRefusalCarriesConflictGoneAndDestroyed)
{
    const struct
    {
        std::string why;
        // By the results below, the flags stand in the order invalid record, changed key, revision
        // conflict, deleted record.
        PutHistoryRecordErrors errors;
        // The message does not tell the cases apart: a conflict, a deleted record and a refusal
        // with no flag share one text, so code that branches must use destroyed, conflict and
        // gone. A changed key takes over the message while the conflict flag stays set.
        std::string message;
        bool destroyed, conflict, gone;
    } cases[] = {
        {"a revision conflict", {false, false, true, false}, "Запись истории изменена раньше.",
            false, true, false},
        {"a deleted record", {false, false, false, true}, "Запись истории изменена раньше.", false,
            false, true},
        {"a changed key with a conflict", {false, true, true, false},
            "Ключ истории уничтожен на сервере.", true, true, false},
        {"an invalid record", {true, false, false, false}, "Сервер отклонил запись истории.", false,
            false, false},
        {"no flag at all", {false, false, false, false}, "Запись истории изменена раньше.", false,
            false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        const auto refused = refusal([&] {
            checkPutHistoryRecordAnswer(
                PutHistoryRecordResponse {std::nullopt, c.errors, false}, kRecordId, kPeer);
        });
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->message(), c.message);
        EXPECT_EQ(refused->destroyed(), c.destroyed);
        EXPECT_EQ(refused->conflict(), c.conflict);
        EXPECT_EQ(refused->gone(), c.gone);
    }
    auto stored = record(9, 4);
    // record gives an id ending in 9, so the requested id is put in; only then does the answer
    // belong to this write, and it comes back whole.
    stored.recordId = kRecordId;
    EXPECT_EQ(checkPutHistoryRecordAnswer(
                  PutHistoryRecordResponse {stored, std::nullopt, true}, kRecordId, kPeer),
        stored);
    const auto other = refusal([&] {
        checkPutHistoryRecordAnswer(
            PutHistoryRecordResponse {record(9), std::nullopt, true}, kRecordId, kPeer);
    });
    ASSERT_TRUE(other);
    EXPECT_EQ(other->message(), "Сервер вернул другую запись истории.");
    // For reading, unlike writing, the refusal flag set here means there is no such record, which
    // is a nullopt and not an exception.
    EXPECT_EQ(checkHistoryRecordAnswer(
                  GetHistoryRecordResponse {std::nullopt, GetHistoryRecordErrors {true}, false},
                  kRecordId),
        std::nullopt);
}

TEST(HistoryChecks, RecordsAreJudgedOneByOne)
{
    const struct
    {
        std::string why;
        std::function<void(EncryptedHistoryRecord &)> spoil;
        bool valid;
    } cases[] = {
        {"valid", [](auto &) {}, true},
        {"no createdSequence", [](auto &r) { r.createdSequence.reset(); }, true},
        {"createdSequence equal to sequence", [](auto &r) { r.createdSequence = r.sequence; },
            true},
        {"createdSequence past sequence", [](auto &r) { r.createdSequence = r.sequence + 1; },
            false},
        {"createdSequence 0", [](auto &r) { r.createdSequence = 0; }, false},
        {"revision 0", [](auto &r) { r.revision = 0; }, false},
        {"key generation 0", [](auto &r) { r.keyGeneration = 0; }, false},
        {"a record id that is no UUID", [](auto &r) { r.recordId = "r1"; }, false},
        {"a peer id of version 9", [](auto &r) { r.peerId[14] = '9'; }, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        // Each case spoils a fresh record with sequence 9 and createdSequence 4. The creation
        // number must lie between 1 and the sequence: 9 passes, 10 and 0 fail, and leaving it out
        // is allowed. Index 14 of the peer id is its version digit.
        auto r = record(9, 4);
        c.spoil(r);
        const auto refused = refusal([&] { checkHistoryRecord(r); });
        EXPECT_EQ(!refused, c.valid);
        if (refused) {
            EXPECT_EQ(refused->message(), "Сервер вернул повреждённую запись истории.");
        }
    }
    EXPECT_EQ(createdSequenceOf(record(9)), 9);
    EXPECT_EQ(createdSequenceOf(record(9, 4)), 4);
}

// Builds an ok answer from creation numbers. Each record gets a sequence 100 higher, so 9 becomes
// sequence 109 with createdSequence 9; that keeps the record valid and makes a check that read the
// wrong number fail on the cursor.
HistoryPageResponse chatPage(std::vector<std::int64_t> created, std::int64_t next,
    bool hasMore = false, std::optional<std::int64_t> latest = 0)
{
    HistoryPage p {{}, next, hasMore, latest};
    for (const auto c : created)
        p.records.push_back(record(c + 100, c));
    return {p, std::nullopt, true};
}

TEST(HistoryChecks, ChatHistoryPagesRunBackwardsByCreation)
{
    // A page must run strictly downwards, stay below before unless that is 0, and name the
    // creation number of its last record as the cursor: 6, 5 needs cursor 5, not 4. An empty page
    // must repeat before and may not claim more, or paging could skip records or never end.
    const struct
    {
        std::string why;
        HistoryPageResponse answer;
        std::int64_t before;
        std::string code;
    } cases[] = {
        {"the newest page", chatPage({9, 7, 3}, 3, true), 0, ""},
        {"an older page", chatPage({6, 5}, 5), 7, ""},
        {"an empty page at its cursor", chatPage({}, 7), 7, ""},
        {"the first record at before", chatPage({7, 5}, 5), 7, "chatHistoryOrder"},
        {"not descending", chatPage({5, 6}, 6), 0, "chatHistoryOrder"},
        {"a repeat", chatPage({5, 5}, 5), 0, "chatHistoryOrder"},
        {"a wrong cursor", chatPage({6, 5}, 4), 0, "chatHistoryCursor"},
        {"an empty page claiming more", chatPage({}, 7, true), 7, "chatHistoryPage"},
        {"an empty page moving the cursor", chatPage({}, 6), 7, "chatHistoryPage"},
        {"a negative latestSequence", chatPage({5}, 5, false, -1), 0, "chatHistoryPage"},
        {"refused", HistoryPageResponse {std::nullopt, HistoryPageErrors {true}, false}, 0,
            "chatHistoryRefused"},
        {"ok with errors", HistoryPageResponse {HistoryPage {}, HistoryPageErrors {}, true}, 0,
            "historyUnverified"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        const auto refused = refusal([&] { checkChatHistoryAnswer(c.answer, kPeer, c.before); });
        EXPECT_EQ(refused ? refused->code() : "", c.code);
    }
    // 200 down to 100 is 101 records, one over the limit. The cursor 100 is right for the last of
    // them, so the count alone causes the refusal.
    std::vector<std::int64_t> hundred;
    for (std::int64_t i = 200; i >= 100; --i)
        hundred.push_back(i);
    ASSERT_EQ(hundred.size(), 101u);
    const auto tooMany = refusal([&] { checkChatHistoryAnswer(chatPage(hundred, 100), kPeer, 0); });
    ASSERT_TRUE(tooMany);
    EXPECT_EQ(tooMany->code(), "chatHistoryPage");
    // Dropping the last entry leaves 200 to 101, so the cursor moves to 101 along with it.
    hundred.pop_back();
    EXPECT_FALSE(refusal([&] { checkChatHistoryAnswer(chatPage(hundred, 101), kPeer, 0); }));
    // The foreign peer id is a valid UUID, so the record passes on its own and is refused for not
    // belonging to the requested chat, under the code for a wrong order.
    auto foreign = chatPage({5}, 5);
    foreign.page->records[0].peerId = idNumber(77);
    const auto foreignRefused = refusal([&] { checkChatHistoryAnswer(foreign, kPeer, 0); });
    ASSERT_TRUE(foreignRefused);
    EXPECT_EQ(foreignRefused->code(), "chatHistoryOrder");
}

TEST(HistoryChecks, FeedsRunForwardsAfterTheirCursor)
{
    const auto changes
        = [](std::vector<std::int64_t> sequences, std::int64_t next, bool hasMore = false) {
              HistoryPage p {{}, next, hasMore, std::nullopt};
              for (const auto s : sequences)
                  p.records.push_back(record(s));
              return HistoryPageResponse {p, std::nullopt, true};
          };
    // Sequences must rise and lie past the cursor 5, with the last one as nextCursor. Below, a
    // record at 5 is refused because the cursor already covers it, and cursor 9 after a last
    // record of 8 because it would skip a change numbered 9.
    EXPECT_EQ(checkHistoryChangesAnswer(changes({6, 8}, 8, true), 5, kPeer).records.size(), 2u);
    EXPECT_EQ(codeOf([&] {
        checkHistoryChangesAnswer(changes({5, 8}, 8), 5, kPeer);
    }),
        "historyChangesOrder");
    EXPECT_EQ(codeOf([&] {
        checkHistoryChangesAnswer(changes({6, 8}, 9), 5, kPeer);
    }),
        "historyChangesPage");
    EXPECT_EQ(
        codeOf([&] { checkHistoryChangesAnswer(changes({}, 6), 5, kPeer); }), "historyChangesPage");
    EXPECT_EQ(codeOf([&] { checkHistoryChangesAnswer(changes({}, 5, true), 5, kPeer); }),
        "historyChangesPage");

    const auto states = [](std::vector<std::int64_t> sequences, std::int64_t next) {
        ChatStatesPage p {{}, next, false};
        for (const auto s : sequences)
            p.states.push_back(state(1, s));
        return ChatStatesPageResponse {p, std::nullopt, true};
    };
    EXPECT_EQ(checkChatStatesAnswer(states({3, 4}, 4), 2).states.size(), 2u);
    EXPECT_EQ(codeOf([&] { checkChatStatesAnswer(states({4, 3}, 3), 2); }), "chatStatesOrder");
    EXPECT_EQ(codeOf([&] { checkChatStatesAnswer(states({3}, 4), 2); }), "chatStatesPage");
    auto broken = states({3}, 3);
    broken.page->states[0].revision = 0;
    // A fault inside a single state keeps its own code instead of the code of the page.
    EXPECT_EQ(codeOf([&] { checkChatStatesAnswer(broken, 2); }), "invalidChatState");
}

TEST(HistoryChecks, DeletionMarksAreJudgedLikeEveryAnswer)
{
    const auto marks
        = [](std::vector<HistoryDeletionItem> items, std::int64_t next, bool hasMore = false) {
              return HistoryDeletionsResponse {
                  HistoryDeletionsPage {std::move(items), next, hasMore}, std::nullopt, true};
          };
    // Each answer is read with cursor 2, so 3 is the first sequence allowed. Unlike the feeds
    // above, a wrong order gets the same code as a malformed mark. A refused answer has no code of
    // its own here and counts as unverified.
    const struct
    {
        std::string why;
        HistoryDeletionsResponse answer;
        std::string code;
    } cases[] = {
        {"valid", marks({{kRecordId, kPeer, 3}, {idNumber(2), kPeer, 4}}, 4), ""},
        {"a record id that is no UUID", marks({{"../etc", kPeer, 3}}, 3), "invalidDeletion"},
        {"a peer id that is no UUID", marks({{kRecordId, "peer", 3}}, 3), "invalidDeletion"},
        {"a mark at the cursor", marks({{kRecordId, kPeer, 2}}, 2), "invalidDeletion"},
        {"marks out of order", marks({{kRecordId, kPeer, 5}, {kRecordId, kPeer, 4}}, 4),
            "invalidDeletion"},
        {"a wrong cursor", marks({{kRecordId, kPeer, 3}}, 4), "deletionsCursor"},
        {"an empty page claiming more", marks({}, 2, true), "deletionsCursor"},
        {"refused", HistoryDeletionsResponse {std::nullopt, HistoryPageErrors {true}, false},
            "deletionsUnverified"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        const auto refused = refusal([&] { checkDeletionsAnswer(c.answer, 2); });
        EXPECT_EQ(refused ? refused->code() : "", c.code);
    }
    std::vector<HistoryDeletionItem> many;
    // Sequences 1 to 101 follow cursor 0 in order and the page cursor matches the last, so only
    // the number of marks is wrong.
    for (std::int64_t i = 1; i <= 101; ++i)
        many.push_back({kRecordId, kPeer, i});
    EXPECT_EQ(codeOf([&] { checkDeletionsAnswer(marks(many, 101, true), 0); }), "deletionsCursor");
}

TEST(HistoryChecks, KeySharesAreCanonicalBase64OfExactly32Bytes)
{
    // 31, 32 and 33 bytes all encode to 44 characters with padding, so the length of the text does
    // not settle the size; the decoded length has to.
    const std::string good = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
    const struct
    {
        std::string why;
        std::optional<HistoryKey> key;
        std::string code;
    } cases[] = {
        {"32 bytes", HistoryKey {1, good}, ""},
        {"no key", std::nullopt, "noHistoryKey"},
        {"generation 0", HistoryKey {0, good}, "noHistoryKey"},
        {"31 bytes", HistoryKey {1, "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg=="},
            "invalidHistoryKey"},
        {"33 bytes", HistoryKey {1, "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g"},
            "invalidHistoryKey"},
        {"stray padding bits", HistoryKey {1, "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh9="},
            "invalidHistoryKey"},
        {"URL alphabet", HistoryKey {1, "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh_="},
            "invalidHistoryKey"},
        {"no padding", HistoryKey {1, "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8"},
            "invalidHistoryKey"},
    };
    // The entry with stray bits differs from good in its last digit only: 9 instead of 8 is base64
    // value 61 instead of 60 and sets one of the two bits that carry no data. A lenient decoder
    // would return the same 32 bytes, so two texts would stand for one key.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        const auto refused = refusal([&] { checkHistoryShare(c.key); });
        EXPECT_EQ(refused ? refused->code() : "", c.code);
    }
}

} // namespace
