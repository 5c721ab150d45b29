// HistoryApi against the stand-in server: what each operation sends and how its answer reads,
// revision conflicts arriving as the typed conflict, deleted records staying deleted, and the
// refusal flags.
#include "api/model/history_checks.h"
#include "api/operations/history_api.h"
#include "chat_side_fixture.h"

using namespace api;
using namespace api::test;

namespace {

// Adds to the chat fixture what the history tests share: recordWrite makes the request to send,
// and json gives the body expected for it. Use one request object for both, because each
// recordWrite call carries a new random ciphertext.
class HistoryApiTest : public ChatSideTest
{
protected:
    HistoryApi history() const { return HistoryApi(client(), standardSerializers()); }

    // The key generation is fixed at 1, so an account needs createHistoryKey before such a write
    // can be accepted. expected is the revision the writer believes is stored, with 0 for a record
    // that does not exist yet.
    static PutHistoryRecordRequest recordWrite(
        const std::string &peerId, std::int64_t expected, std::optional<std::string> photoId = {})
    {
        return {peerId, 1, expected, randomBase64(60), std::move(photoId)};
    }

    static QJsonObject json(const PutHistoryRecordRequest &r)
    {
        // The casts pick the qint64 constructor of QJsonValue; where std::int64_t is long rather
        // than long long, the plain value would be ambiguous among its numeric constructors.
        QJsonObject o {{"peerId", q(r.peerId)},
            {"keyGeneration", static_cast<qint64>(r.keyGeneration)},
            {"expectedRevision", static_cast<qint64>(r.expectedRevision)},
            {"ciphertext", q(r.ciphertext)}};
        if (r.photoId)
            o.insert("photoId", q(*r.photoId));
        return o;
    }
};

// Runs the check and hands back a copy of the refusal it threw, or nullopt when it accepted. Only
// HistoryAnswerRefused is caught, so another exception still fails the test instead of reading as
// a refusal.
template <class F> std::optional<HistoryAnswerRefused> refusal(F &&check)
{
    try {
        check();
    } catch (const HistoryAnswerRefused &e) {
        return e;
    }
    return std::nullopt;
}

// The cases share one account and depend on their order: no key, then key generation 1, a chat
// state, two records, one deletion and at last the destruction of everything. Moving, adding or
// removing a write changes the sequences and counts that later cases expect.
TEST_F(HistoryApiTest, EveryOperationSendsItsRequestAndReadsItsAnswer)
{
    const auto alice = signUp("alice");
    const auto api = history();
    const auto peer = newUuid();
    const auto recordId = newUuid();
    const auto second = newUuid();
    const auto photoId = newUuid();
    const auto noBody = QJsonValue::Null;
    // Generation 1 is the one createHistoryKey yields below, and expected revision 0 means no
    // state is stored yet.
    const PutChatStateRequest stateWrite {1, 0, randomBase64(80)};
    const auto firstRecord = recordWrite(peer, 0, photoId);
    const auto secondRecord = recordWrite(peer, 0);
    const auto statePath = q("/api/v1/history/chats/" + peer + "/state");
    const auto recordPath
        = [](const std::string &id) { return q("/api/v1/history/records/" + id); };

    // Each case has a label, a call that checks its answer, and the request the server should have
    // seen for it. The lambdas capture locals by reference, so run has to finish within this test
    // body.
    const std::vector<OperationCase> cases = {
        {"getHistoryKey before there is one",
            [&] {
                // The refusal comes as a readable answer with ok false, not as a transport
                // failure, and the exact list comparison also rules out a second flag.
                const auto r = answer(api.getHistoryKey(alice.auth()));
                EXPECT_FALSE(r.ok);
                EXPECT_EQ(r.key, std::nullopt);
                EXPECT_EQ(trueFlags(r.errors), std::vector<std::string> {"keyMissing"});
            },
            [&] {
                return Seen {"GET", "/api/v1/history/key", {}, noBody, alice.secret};
            }},
        {"createHistoryKey",
            [&] {
                const auto r = answer(api.createHistoryKey(alice.auth()));
                ASSERT_TRUE(r.ok);
                EXPECT_EQ(checkHistoryShare(r.key).generation, 1);
            },
            [&] {
                return Seen {"POST", "/api/v1/history/key", {}, noBody, alice.secret};
            }},
        {"getHistoryKey",
            [&] {
                EXPECT_EQ(
                    checkHistoryShare(answer(api.getHistoryKey(alice.auth())).key).generation, 1);
            },
            [&] {
                return Seen {"GET", "/api/v1/history/key", {}, noBody, alice.secret};
            }},
        {"putChatState",
            [&] {
                // The last argument is the revision the write expected: 0 was sent, so the check
                // demands a stored revision of 1.
                const auto s = checkPutChatStateAnswer(
                    answer(api.putChatState(peer, stateWrite, alice.auth())), peer, 0);
                EXPECT_EQ(s.revision, 1);
                EXPECT_EQ(s.ciphertext, stateWrite.ciphertext);
            },
            [&] {
                return Seen {"PUT", statePath, {},
                    QJsonObject {{"keyGeneration", 1}, {"expectedRevision", 0},
                        {"ciphertext", q(stateWrite.ciphertext)}},
                    alice.secret};
            }},
        {"getChatState",
            [&] {
                const auto s = checkChatStateAnswer(answer(api.getChatState(peer, alice.auth())));
                ASSERT_TRUE(s);
                EXPECT_EQ(s->peerId, peer);
                EXPECT_EQ(s->revision, 1);
            },
            [&] {
                return Seen {"GET", statePath, {}, noBody, alice.secret};
            }},
        {"listChatStateChanges",
            [&] {
                const auto p
                    = checkChatStatesAnswer(answer(api.listChatStateChanges(0, alice.auth())), 0);
                ASSERT_EQ(p.states.size(), 1u);
                // The cursor of a page is the sequence of its last item, so passing it back as
                // after continues behind that item.
                EXPECT_EQ(p.nextCursor, p.states[0].sequence);
            },
            [&] {
                return Seen {
                    "GET", "/api/v1/history/states", {{"after", "0"}}, noBody, alice.secret};
            }},
        {"putHistoryRecord with a photo",
            [&] {
                const auto r = checkPutHistoryRecordAnswer(
                    answer(api.putHistoryRecord(recordId, firstRecord, alice.auth())), recordId,
                    peer);
                EXPECT_EQ(r.revision, 1);
                EXPECT_EQ(r.photoId, photoId);
            },
            [&] {
                return Seen {"PUT", recordPath(recordId), {}, json(firstRecord), alice.secret};
            }},
        {"putHistoryRecord without a photo",
            [&] {
                checkPutHistoryRecordAnswer(
                    answer(api.putHistoryRecord(second, secondRecord, alice.auth())), second, peer);
            },
            [&] {
                return Seen {"PUT", recordPath(second), {}, json(secondRecord), alice.secret};
            }},
        {"getHistoryRecord",
            [&] {
                const auto r = checkHistoryRecordAnswer(
                    answer(api.getHistoryRecord(recordId, alice.auth())), recordId);
                ASSERT_TRUE(r);
                EXPECT_EQ(r->ciphertext, firstRecord.ciphertext);
            },
            [&] {
                return Seen {"GET", recordPath(recordId), {}, noBody, alice.secret};
            }},
        {"listChatHistory, newest page",
            [&] {
                const auto p = checkChatHistoryAnswer(
                    answer(api.listChatHistory(peer, 0, alice.auth())), peer, 0);
                ASSERT_EQ(p.records.size(), 2u);
                // Pages run from the newest creation backwards, and before 0 sets no upper bound,
                // so the record written second stands first.
                EXPECT_EQ(p.records[0].recordId, second);
                // The two record writes took sequences 1 and 2; the earlier state write did not
                // use up a number of this count.
                EXPECT_EQ(p.latestSequence, 2);
            },
            [&] {
                // byCreation is sent although the caller does not pass it, since listChatHistory
                // adds it itself.
                return Seen {"GET", q("/api/v1/history/chats/" + peer + "/records"),
                    {{"before", "0"}, {"byCreation", "true"}}, noBody, alice.secret};
            }},
        {"listHistoryChanges",
            [&] {
                // Starting after 1 leaves out the first record, whose sequence is 1, and returns
                // the second with sequence 2.
                const auto p = checkHistoryChangesAnswer(
                    answer(api.listHistoryChanges(1, peer, alice.auth())), 1, peer);
                ASSERT_EQ(p.records.size(), 1u);
                EXPECT_EQ(p.records[0].recordId, second);
            },
            [&] {
                return Seen {"GET", "/api/v1/history/records",
                    {{"after", "1"}, {"peerId", q(peer)}}, noBody, alice.secret};
            }},
        {"deleteHistoryRecord",
            [&] { EXPECT_TRUE(answer(api.deleteHistoryRecord(recordId, alice.auth())).ok); },
            [&] {
                return Seen {"DELETE", recordPath(recordId), {}, noBody, alice.secret};
            }},
        {"listHistoryDeletions",
            [&] {
                const auto p
                    = checkDeletionsAnswer(answer(api.listHistoryDeletions(0, alice.auth())), 0);
                ASSERT_EQ(p.records.size(), 1u);
                EXPECT_EQ(p.records[0].recordId, recordId);
                EXPECT_EQ(p.records[0].peerId, peer);
            },
            [&] {
                return Seen {
                    "GET", "/api/v1/history/deletions", {{"after", "0"}}, noBody, alice.secret};
            }},
        {"destroyHistory", [&] { EXPECT_TRUE(answer(api.destroyHistory(alice.auth())).ok); },
            [&] {
                return Seen {"DELETE", "/api/v1/history", {}, noBody, alice.secret};
            }},
    };
    run(cases);
    EXPECT_EQ(checkChatStateAnswer(answer(api.getChatState(peer, alice.auth()))), std::nullopt)
        << "destroyed with the rest of the history";
}

TEST_F(HistoryApiTest, StaleRevisionsComeBackAsTheTypedConflict)
{
    const auto alice = signUp("alice");
    const auto api = history();
    answer(api.createHistoryKey(alice.auth()));
    const auto peer = newUuid();

    // Two devices start from no state; the second write is refused as a conflict.
    checkPutChatStateAnswer(
        answer(api.putChatState(peer, {1, 0, randomBase64(16)}, alice.auth())), peer, 0);
    // The store is at revision 1 by now while this write still expects 0. The answer is taken
    // outside refusal, so only the check can produce the refusal.
    const auto stale = answer(api.putChatState(peer, {1, 0, randomBase64(16)}, alice.auth()));
    const auto conflict = refusal([&] { checkPutChatStateAnswer(stale, peer, 0); });
    ASSERT_TRUE(conflict);
    EXPECT_TRUE(conflict->conflict());
    EXPECT_FALSE(conflict->destroyed());
    EXPECT_EQ(conflict->currentRevision(), 1);
    // The loser reloads and writes on top.
    const auto current = checkChatStateAnswer(answer(api.getChatState(peer, alice.auth())));
    ASSERT_TRUE(current);
    // current->revision is 1, so the accepted write must come back with revision 2.
    EXPECT_EQ(checkPutChatStateAnswer(answer(api.putChatState(peer,
                                          {1, current->revision, randomBase64(16)}, alice.auth())),
                  peer, current->revision)
                  .revision,
        2);
    // Revision 2 is the current one, so only key generation 2, which was never created, can cause
    // this refusal.
    const auto oldKey = refusal([&] {
        checkPutChatStateAnswer(
            answer(api.putChatState(peer, {2, 2, randomBase64(16)}, alice.auth())), peer, 2);
    });
    ASSERT_TRUE(oldKey);
    EXPECT_TRUE(oldKey->destroyed());

    const auto recordId = newUuid();
    checkPutHistoryRecordAnswer(
        answer(api.putHistoryRecord(recordId, recordWrite(peer, 0), alice.auth())), recordId, peer);
    const auto recordConflict = refusal([&] {
        checkPutHistoryRecordAnswer(
            answer(api.putHistoryRecord(recordId, recordWrite(peer, 0), alice.auth())), recordId,
            peer);
    });
    ASSERT_TRUE(recordConflict);
    EXPECT_TRUE(recordConflict->conflict());
    EXPECT_FALSE(recordConflict->gone());

    // A deleted record answers as deleted, so that no device brings it back at revision 0.
    EXPECT_TRUE(answer(api.deleteHistoryRecord(recordId, alice.auth())).ok);
    EXPECT_EQ(
        checkHistoryRecordAnswer(answer(api.getHistoryRecord(recordId, alice.auth())), recordId),
        std::nullopt);
    // 0 is what a device sends for a record it takes as new, 1 the revision this record had before
    // it was deleted. Both must read as gone and not as a conflict, because a conflict invites
    // reloading and writing again.
    for (const std::int64_t expected : {0, 1}) {
        SCOPED_TRACE(expected);
        const auto gone = refusal([&] {
            checkPutHistoryRecordAnswer(
                answer(api.putHistoryRecord(recordId, recordWrite(peer, expected), alice.auth())),
                recordId, peer);
        });
        ASSERT_TRUE(gone);
        EXPECT_TRUE(gone->gone());
        EXPECT_FALSE(gone->conflict());
    }
}

TEST_F(HistoryApiTest, RefusalsArriveAsTheirErrorFlags)
{
    const auto alice = signUp("alice");
    const auto api = history();
    // With a key of generation 1 in place, the refusals of generation 1 writes below come from the
    // other fields and not from a missing key.
    answer(api.createHistoryKey(alice.auth()));
    const auto peer = newUuid();
    using Flags = std::vector<std::string>;
    EXPECT_EQ(trueFlags(answer(api.getChatState(peer, alice.auth())).errors), Flags {"notFound"});
    // Generation and revision fit a first write; the space makes the ciphertext invalid base64.
    EXPECT_EQ(trueFlags(answer(api.putChatState(peer, {1, 0, "a b"}, alice.auth())).errors),
        Flags {"invalidState"});
    EXPECT_EQ(trueFlags(answer(api.putChatState(peer, {3, 0, "AQID"}, alice.auth())).errors),
        Flags {"keyChanged"});
    EXPECT_EQ(
        trueFlags(
            answer(api.putHistoryRecord(newUuid(), recordWrite("peer", 0), alice.auth())).errors),
        Flags {"invalidRecord"});
    EXPECT_EQ(trueFlags(answer(api.getHistoryRecord(newUuid(), alice.auth())).errors),
        Flags {"notFound"});
    EXPECT_EQ(trueFlags(answer(api.listChatHistory(peer, -1, alice.auth())).errors),
        Flags {"invalidCursor"});
    EXPECT_EQ(trueFlags(answer(api.listHistoryDeletions(-1, alice.auth())).errors),
        Flags {"invalidCursor"});
    EXPECT_EQ(trueFlags(answer(api.listChatStateChanges(-5, alice.auth())).errors),
        Flags {"invalidCursor"});
    // The cursor 0 is fine here: a malformed peer id is reported under the same flag as a bad
    // cursor.
    EXPECT_EQ(trueFlags(answer(api.listHistoryChanges(0, "x", alice.auth())).errors),
        Flags {"invalidCursor"});
}

TEST_F(HistoryApiTest, EmptyAndUnreadableAnswers)
{
    const auto alice = signUp("alice");
    const auto api = history();
    server().answerNextRaw("POST", "/api/v1/history/key", 200, QByteArray());
    // A 200 with no bytes is not turned into a failure; it arrives with no record, and
    // checkHistoryShare is what refuses the missing key.
    const auto empty = done(api.createHistoryKey(alice.auth()));
    EXPECT_EQ(empty.record, std::nullopt);
    EXPECT_EQ(empty.status, 200);
    EXPECT_THROW(checkHistoryShare(std::nullopt), HistoryAnswerRefused);

    server().answerNext("DELETE", "/api/v1/history", 200, QJsonObject {{"done", true}});
    // The body is valid JSON but has no ok, so the call fails instead of passing as an
    // unsuccessful answer. The failure keeps the response for the caller to inspect.
    const auto noOk = settle(api.destroyHistory(alice.auth())).failure<core::HttpFailure>();
    ASSERT_TRUE(noOk);
    EXPECT_EQ(noOk->kind(), core::HttpFailureKind::Other);
    EXPECT_TRUE(noOk->response().has_value());

    // A page of another shape fails whole, not item by item.
    server().answerNext("GET", "/api/v1/history/deletions", 200,
        QJsonObject {{"ok", true},
            {"page",
                QJsonObject {{"records", QJsonArray {QJsonObject {{"recordId", "r"}}}},
                    {"nextCursor", 1}, {"hasMore", false}}}});
    // The single item has a recordId but neither peerId nor sequence. Dropping it quietly would
    // let the cursor move past a deletion that was never applied.
    EXPECT_TRUE(settle(api.listHistoryDeletions(0, alice.auth())).failedWith<core::HttpFailure>());
}

} // namespace
