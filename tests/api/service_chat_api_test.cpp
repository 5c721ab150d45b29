// ServiceChatApi against the stand-in server: what each operation sends and how its answer reads,
// cards posted through the test-only control route, and empty or unreadable answers.
#include "api/model/service_chat_checks.h"
#include "api/operations/service_chat_api.h"
#include "chat_side_fixture.h"

using namespace api;
using namespace api::test;

namespace {

// Adds a client for the service chat and a way to fill the chat from the server's side, which the
// tests need because none of the operations used here posts a card.
class ServiceChatApiTest : public ChatSideTest
{
protected:
    // Makes a new object on each call over the fixture's client and the standard registry, so a
    // test keeps the result if it calls several operations.
    ServiceChatApi serviceChat() const { return ServiceChatApi(client(), standardSerializers()); }

    // Posts one notice to the account's service chat; the card as the server holds it.
    static QJsonObject postCard(const TestAccount &account, QJsonObject fields = {})
    {
        // The fields are a copy, so the caller's object stays as it was. Inserting last means the
        // account given as argument replaces an accountId among the fields.
        fields.insert("accountId", q(account.id));
        return server().control("POST", "/service-chat/cards", fields).value("card").toObject();
    }
};

// The rows share one account's chat and build on each other: the first posts three cards, the next
// ones page through them, mark them read and acknowledge them, and the last one clears them.
// Moving or removing a row changes the numbers expected further down.
TEST_F(ServiceChatApiTest, EveryOperationSendsItsRequestAndReadsItsAnswer)
{
    const auto alice = signUp("alice");
    const auto api = serviceChat();
    const auto noBody = QJsonValue::Null;
    // Made before the table so that the call and the expected request body hold the same value.
    const auto operationId = newUuid();

    // In each row the first function makes the call and checks the answer, and the second gives
    // the request the server should have seen: method, path, query, body and the account's secret.
    const std::vector<OperationCase> cases = {
        {"getServiceChatSummary, empty",
            [&] {
                // The summary is read before the cards are posted, so the chat is still hidden and
                // has no latest card. The three cards posted afterwards get sequences 1 to 3 for
                // the rows below.
                const auto s
                    = checkServiceChatAnswer(answer(api.getServiceChatSummary(alice.auth())));
                EXPECT_FALSE(s.visible);
                EXPECT_EQ(s.latest, std::nullopt);
                for (int i = 0; i < 3; ++i)
                    postCard(alice,
                        {{"type", "device.pin-locked"}, {"deviceName", "Mac"},
                            {"lockedUntil", "2030-01-01T00:00:00.000Z"}});
            },
            [&] {
                return Seen {"GET", "/api/v1/service-chat/summary", {}, noBody, alice.secret};
            }},
        {"listServiceChatChanges",
            [&] {
                // The lower bound is exclusive and the upper one inclusive: after 0 through 3
                // gives sequences 1, 2 and 3, so next is 3 and nothing more remains.
                const auto p = checkServiceChatPageAnswer(
                    answer(api.listServiceChatChanges(0, 3, alice.auth())));
                // Stops this function on a wrong size, since the lines below index into the list.
                ASSERT_EQ(p.events.size(), 3u);
                EXPECT_EQ(p.events[0].sequence, 1);
                EXPECT_EQ(p.events[0].type, "device.pin-locked");
                EXPECT_EQ(p.events[0].lockedUntil, core::UtcTime::parse("2030-01-01T00:00:00Z"));
                EXPECT_TRUE(p.events[0].unread);
                EXPECT_EQ(p.next, 3);
                EXPECT_FALSE(p.more);
                EXPECT_EQ(p.summary.unreadCount, 3);
            },
            [&] {
                return Seen {"GET", "/api/v1/service-chat/changes",
                    {{"after", "0"}, {"through", "3"}}, noBody, alice.secret};
            }},
        {"listServiceChatChanges at its bound",
            [&] {
                // Equal bounds are a valid empty range, which is what a caller that has caught up
                // would ask for. A lower bound above the upper one is refused instead.
                EXPECT_TRUE(checkServiceChatPageAnswer(
                    answer(api.listServiceChatChanges(3, 3, alice.auth())))
                                .events.empty());
            },
            [&] {
                return Seen {"GET", "/api/v1/service-chat/changes",
                    {{"after", "3"}, {"through", "3"}}, noBody, alice.secret};
            }},
        {"listServiceChatEvents, newest",
            [&] {
                // With no cursor the query stays empty, and the newest page holds all three cards.
                EXPECT_EQ(checkServiceChatPageAnswer(
                              answer(api.listServiceChatEvents(std::nullopt, alice.auth())))
                              .events.size(),
                    3u);
            },
            [&] {
                return Seen {"GET", "/api/v1/service-chat/events", {}, noBody, alice.secret};
            }},
        {"listServiceChatEvents before 2",
            [&] {
                // The cursor is exclusive, so before 2 leaves sequence 1 alone.
                const auto p = checkServiceChatPageAnswer(
                    answer(api.listServiceChatEvents(2, alice.auth())));
                ASSERT_EQ(p.events.size(), 1u);
                EXPECT_EQ(p.events[0].sequence, 1);
            },
            [&] {
                return Seen {
                    "GET", "/api/v1/service-chat/events", {{"before", "2"}}, noBody, alice.secret};
            }},
        {"readServiceChat",
            [&] {
                // Marking through 2 leaves sequence 3 as the one unread card.
                const auto s
                    = checkServiceChatAnswer(answer(api.readServiceChat({2}, alice.auth())));
                EXPECT_EQ(s.readThroughSequence, 2);
                EXPECT_EQ(s.unreadCount, 1);
            },
            [&] {
                return Seen {"POST", "/api/v1/service-chat/read", {}, QJsonObject {{"through", 2}},
                    alice.secret};
            }},
        {"getServiceChatNotification",
            [&] {
                // The notice still counts three cards after two were marked read, so reading does
                // not shrink it. It goes away with the acknowledgement in the next row.
                const auto n = checkServiceNoticeAnswer(
                    answer(api.getServiceChatNotification(alice.auth())));
                ASSERT_TRUE(n);
                EXPECT_EQ(n->through, 3);
                EXPECT_EQ(n->count, 3);
                EXPECT_EQ(n->type, "device.pin-locked");
            },
            [&] {
                return Seen {"GET", "/api/v1/service-chat/notification", {}, noBody, alice.secret};
            }},
        {"acknowledgeServiceChatNotification",
            [&] {
                // Acknowledging through 3 covers the last card, so the answer is accepted with no
                // notice left.
                const auto r = answer(api.acknowledgeServiceChatNotification({3}, alice.auth()));
                checkServiceAckAnswer(r);
                EXPECT_EQ(r.notice, std::nullopt);
            },
            [&] {
                return Seen {"POST", "/api/v1/service-chat/notification-ack", {},
                    QJsonObject {{"through", 3}}, alice.secret};
            }},
        {"clearServiceChat",
            [&] {
                // Clearing deletes through the last sequence, 3, and hides the chat again, as it
                // was before the first card.
                const auto s = checkServiceChatAnswer(
                    answer(api.clearServiceChat({operationId}, alice.auth())));
                EXPECT_EQ(s.deletedThroughSequence, 3);
                EXPECT_FALSE(s.visible);
            },
            [&] {
                return Seen {"POST", "/api/v1/service-chat/clear", {},
                    QJsonObject {{"operationId", q(operationId)}}, alice.secret};
            }},
    };
    run(cases);
}

TEST_F(ServiceChatApiTest, RefusedEmptyAndUnreadableAnswers)
{
    const auto alice = signUp("alice");
    const auto api = serviceChat();
    // A range after 5 through 4 runs backwards. The refusal still reads as a record with its flag
    // set, and it is the separate check that turns it into an exception.
    const auto refused = answer(api.listServiceChatChanges(5, 4, alice.auth()));
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(trueFlags(refused.errors), std::vector<std::string> {"invalidCursor"});
    EXPECT_THROW(checkServiceChatPageAnswer(refused), ServiceChatAnswerRefused);

    // The bare answer reads without error because chat may be absent in the record. The check is
    // what demands a summary when ok is true.
    server().answerNext("GET", "/api/v1/service-chat/summary", 200, QJsonObject {{"ok", true}});
    const auto bare = answer(api.getServiceChatSummary(alice.auth()));
    EXPECT_TRUE(bare.ok);
    EXPECT_EQ(bare.chat, std::nullopt);
    EXPECT_THROW(checkServiceChatAnswer(bare), ServiceChatAnswerRefused)
        << "the summary is required";

    // An empty body with status 200 is not a failure here: the call finishes with its status and
    // no record.
    server().answerNextRaw("GET", "/api/v1/service-chat/notification", 200, QByteArray());
    const auto empty = done(api.getServiceChatNotification(alice.auth()));
    EXPECT_EQ(empty.record, std::nullopt);
    EXPECT_EQ(empty.status, 200);

    // A body without ok cannot be read as the record, so the call itself fails. The failure keeps
    // the response, which lets a caller still see what the server answered.
    server().answerNext("GET", "/api/v1/service-chat/notification", 200,
        QJsonObject {{"notice", QJsonValue::Null}});
    const auto noOk
        = settle(api.getServiceChatNotification(alice.auth())).failure<core::HttpFailure>();
    // The failure is dereferenced below, so a call that succeeded has to stop the test here.
    ASSERT_TRUE(noOk);
    EXPECT_EQ(noOk->kind(), core::HttpFailureKind::Other);
    EXPECT_TRUE(noOk->response().has_value());
}

} // namespace
