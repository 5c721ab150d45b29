// The call history client: the stand-in server's history through all three operations, answers
// refused as a whole, and the PIN credentials: what is sent, what is refused before sending, and
// which refusals lock the PIN session.
#include "api/operations/calls_api.h"
#include "calls_fixture.h"
#include "core/crypto/secret_bytes.h"
#include "core/encoding/base64.h"
#include "core/network/http_client.h"
#include "features/calls/history/call_history_api.h"
#include "features/chats/domain/chat_failure.h"
#include "local_http_server.h"
#include "settle.h"

namespace calls {
namespace {

using api::test::TestAccount;

// Drives CallHistoryApi through page, metadata and markRead and compares the results with known
// server content. One fixture test starts and ends calls between two accounts on a test server;
// the others queue scripted answers on a LocalHttpServer and point a fresh client at it. settle()
// runs each operation to its end, and failureText() turns the outcome into a message to compare.
// The PIN tests also count calls of the lock callback, and the credential test reads the request
// that reached the server. Expected messages are exact Russian texts, so rewording them in the
// client breaks these tests.
std::shared_ptr<const core::SecretBytes> secret(std::size_t size, std::uint8_t fill = 7)
{
    return std::make_shared<const core::SecretBytes>(std::vector<std::uint8_t>(size, fill));
}

// Gives a readable placeholder when the outcome holds no ChatFailure, so a comparison with an
// expected message fails cleanly instead of reading an absent value. The word template is needed
// because the type of outcome depends on T.
template <class T> std::string failureText(const testing_support::Outcome<T> &outcome)
{
    const auto failure = outcome.template failure<chats::ChatFailure>();
    return failure ? failure->message() : std::string("(no chat failure)");
}

// Creates its calls with CallsApi directly, so the history that CallHistoryApi reads back was not
// written through the class under test.
class CallHistoryClientTest : public api::test::CallsTest
{
protected:
    // A call from `from` to `to`, ended by `from` before anyone answered.
    void missedCall(const TestAccount &from, const TestAccount &to)
    {
        api::CallsApi callsApi(client(), api::standardSerializers());
        // A fresh id each time makes every round a call of its own, which the count of 23 relies
        // on.
        const auto callId = api::test::newUuid();
        // A failed ASSERT leaves only this helper, not the test that called it; the test then goes
        // on and fails on its own counts.
        ASSERT_TRUE(answer(callsApi.startCall({callId, to.id, "sealed-offer"}, from.auth())).ok);
        ASSERT_TRUE(answer(callsApi.endCall(callId, {"cancelled"}, from.auth())).ok);
    }
};

TEST_F(CallHistoryClientTest, PagesSummariesAndTheReadMarkOfTheStandInServer)
{
    const auto people = circle({"alice", "bob"});
    const auto &alice = people[0];
    const auto &bob = people[1];
    // Three more than the 20 calls a page brings here, so that the history needs a second page.
    for (int i = 0; i < 23; ++i)
        missedCall(alice, bob);
    CallHistoryApi history(client(), bob.secret);

    // Cursor 0 asks for the start of the history, which is its newest end: the first record has id
    // 23, the last call made.
    auto first = settle(history.page(alice.id, 0));
    ASSERT_TRUE(first.succeeded()) << failureText(first);
    ASSERT_EQ(first.value->records.size(), 20u);
    EXPECT_EQ(first.value->records.front().id, 23);
    EXPECT_EQ(first.value->records.front().peerId, alice.id);
    EXPECT_EQ(first.value->records.front().text(), "Пропущенный звонок");
    EXPECT_TRUE(first.value->hasMore);
    // The cursor of the first answer is passed back unchanged; it leads to the 3 records that
    // remain of 23 after 20.
    auto second = settle(history.page(alice.id, first.value->nextCursor));
    ASSERT_TRUE(second.succeeded());
    ASSERT_EQ(second.value->records.size(), 3u);
    EXPECT_FALSE(second.value->hasMore);

    auto summaries = settle(history.metadata());
    ASSERT_TRUE(summaries.succeeded());
    // All 23 calls are with one peer, so they fold into a single summary.
    ASSERT_EQ(summaries.value->size(), 1u);
    const auto &summary = summaries.value->front();
    EXPECT_EQ(summary.peerId, alice.id);
    EXPECT_EQ(summary.unreadCount, 23);
    EXPECT_EQ(summary.latestUnreadId, 23);
    EXPECT_EQ(summary.lastCall.id, 23);

    // The mark covers every entry up to and including id 20, which leaves 21, 22 and 23 unread:
    // the 3 expected below.
    ASSERT_TRUE(settle(history.markRead(alice.id, 20)).succeeded());
    auto after = settle(history.metadata());
    ASSERT_TRUE(after.succeeded());
    EXPECT_EQ(after.value->front().unreadCount, 3);
    // The caller's own side of the same calls: outgoing and read.
    auto callers = settle(CallHistoryApi(client(), alice.secret).page(bob.id, 0));
    ASSERT_TRUE(callers.succeeded());
    EXPECT_EQ(callers.value->records.front().text(), "Исходящий звонок без ответа");
}

// Builds one incoming, missed and unread entry as JSON. The ids go in as they are, without
// escaping or checks, so cases can plant invalid ones; a quote inside an id would break the JSON
// itself.
QByteArray item(std::int64_t id, const std::string &peer, const std::string &callId)
{
    return QByteArray::fromStdString(R"({"id":)" + std::to_string(id) + R"(,"callId":")" + callId
        + R"(","peerId":")" + peer
        + R"(","outgoing":false,"startedAt":"2026-01-01T10:00:00Z","acceptedAt":null,)"
          R"("endedAt":"2026-01-01T10:01:00Z","result":"missed","read":false})");
}

// Only the hex letters of an id change; digits and dashes stay, so the result names the same id.
std::string upper(const std::string &id)
{
    return QString::fromStdString(id).toUpper().toStdString();
}

// A server may write any id in upper case: each is still the same id, and the history keeps it in
// the lower case the chats key it by.
TEST(CallHistoryAnswers, IdsInEitherCaseAreReadAsTheSameIdsInLowerCase)
{
    const std::string peer = "0b5f1f8e-2a7c-4c35-9a3e-0a7e5b7c2d11";
    const std::string call = "2d7b3f8e-2a7c-4c35-9a3e-0a7e5b7c2d13";
    api::test::LocalHttpServer far;
    // Two answers are queued before any request: the first serves page(), the second metadata(),
    // so the operations below must keep this order.
    far.answerWith(api::test::jsonAnswer(R"({"ok":true,"nextCursor":0,"hasMore":false,"calls":[)"
        + item(1, upper(peer), upper(call)) + "]}"));
    // The summary names the peer in upper case while its last call uses lower case. The two must
    // be compared after folding, or a valid summary would look like one with a foreign call.
    far.answerWith(api::test::jsonAnswer(R"({"ok":true,"chats":[{"peerId":")"
        + QByteArray::fromStdString(upper(peer))
        + R"(","unreadCount":1,"latestUnreadId":1,"lastCall":)" + item(1, peer, upper(call))
        + "}]}"));
    core::HttpClientOptions options;
    options.baseUrl = far.baseUrl();
    CallHistoryApi history(std::make_shared<core::HttpClient>(std::move(options)), "s");

    // The request uses the lower-case id and the answer holds the upper-case one, so this also
    // shows that the check for another chat's calls ignores case.
    const auto page = settle(history.page(peer, 0));
    ASSERT_TRUE(page.succeeded()) << failureText(page);
    ASSERT_EQ(page.value->records.size(), 1u);
    EXPECT_EQ(page.value->records.front().callId, call);
    EXPECT_EQ(page.value->records.front().peerId, peer);

    const auto summaries = settle(history.metadata());
    ASSERT_TRUE(summaries.succeeded()) << failureText(summaries);
    ASSERT_EQ(summaries.value->size(), 1u);
    EXPECT_EQ(summaries.value->front().peerId, peer);
    EXPECT_EQ(summaries.value->front().lastCall.peerId, peer);
    EXPECT_EQ(summaries.value->front().lastCall.callId, call);
}

TEST(CallHistoryAnswers, AnswersThatCannotBeTrustedAreRefusedAsAWhole)
{
    const std::string peer = "0b5f1f8e-2a7c-4c35-9a3e-0a7e5b7c2d11";
    const std::string other = "1c6a2f8e-2a7c-4c35-9a3e-0a7e5b7c2d12";
    const std::string call = "2d7b3f8e-2a7c-4c35-9a3e-0a7e5b7c2d13";
    const auto page = [](const QByteArray &calls) {
        return R"({"ok":true,"nextCursor":0,"hasMore":false,"calls":[)" + calls + "]}";
    };
    // The summary's peer and its last call are separate arguments, so a case can make them
    // disagree; unread is signed so that -1 can be written.
    const auto summary = [&](const std::string &of, std::int64_t unread, const QByteArray &last) {
        return R"({"peerId":")" + QByteArray::fromStdString(of) + R"(","unreadCount":)"
            + QByteArray::number(unread) + R"(,"latestUnreadId":1,"lastCall":)" + last + "}";
    };
    const auto meta
        = [](const QByteArray &chats) { return R"({"ok":true,"chats":[)" + chats + "]}"; };
    QByteArray many;
    // Runs to one entry past the page limit. Entry ids differ and are valid, which leaves the
    // number of calls as the thing to refuse. The comma goes before each entry but the first.
    for (std::size_t i = 1; i <= CallHistoryApi::kMaxPageCalls + 1; ++i)
        many += (i > 1 ? "," : "") + item(static_cast<std::int64_t>(i), peer, call);

    enum class Op { Page, Metadata, Read };
    // Most cases bend a good answer in one place: the version 9 id differs from the accepted one
    // in a single digit, and the entry without its end has that key renamed. Metadata with only ok
    // is accepted as an empty list, whereas a body with no ok at all is refused.
    const struct
    {
        const char *why;
        Op op;
        api::test::ScriptedAnswer answer;
        // Page and metadata have two texts. "Не удалось получить" goes with an empty body or an
        // answer that can be read but whose content is refused, such as entry id 0; "Не удалось
        // обновить" goes with one that cannot be read, lacks a required field or is an HTTP error.
        // Read has a text of its own.
        const char *failure; // none: accepted
    } cases[] = {
        {"a good page", Op::Page, api::test::jsonAnswer(page(item(1, peer, call))), nullptr},
        {"ok false", Op::Page,
            api::test::jsonAnswer(R"({"ok":false,"nextCursor":0,"hasMore":false,"calls":[]})"),
            "Не удалось получить историю звонков."},
        {"no body", Op::Page, api::test::jsonAnswer(""), "Не удалось получить историю звонков."},
        {"another chat's call", Op::Page, api::test::jsonAnswer(page(item(1, other, call))),
            "Не удалось получить историю звонков."},
        {"a call id that is no id", Op::Page,
            api::test::jsonAnswer(page(item(1, peer, "call:<b>x</b>"))),
            "Не удалось получить историю звонков."},
        {"entry id 0", Op::Page, api::test::jsonAnswer(page(item(0, peer, call))),
            "Не удалось получить историю звонков."},
        {"a call id of version 9", Op::Page,
            api::test::jsonAnswer(page(item(1, peer, "2d7b3f8e-2a7c-9c35-9a3e-0a7e5b7c2d13"))),
            "Не удалось получить историю звонков."},
        {"more calls than a page may hold", Op::Page, api::test::jsonAnswer(page(many)),
            "Не удалось получить историю звонков."},
        {"an entry without its end", Op::Page,
            api::test::jsonAnswer(page(item(1, peer, call).replace("\"endedAt\"", "\"x\""))),
            "Не удалось обновить историю звонков."},
        {"not JSON", Op::Page, api::test::textAnswer("<html>"),
            "Не удалось обновить историю звонков."},
        {"a server error", Op::Page, api::test::refusal(500, "Internal Server Error"),
            "Не удалось обновить историю звонков."},
        {"good summaries", Op::Metadata,
            api::test::jsonAnswer(meta(summary(peer, 1, item(1, peer, call)))), nullptr},
        {"only ok: no summaries", Op::Metadata, api::test::jsonAnswer(R"({"ok":true})"), nullptr},
        {"two summaries of one peer", Op::Metadata,
            api::test::jsonAnswer(meta(summary(peer, 1, item(1, peer, call)) + ","
                + summary(peer, 1, item(2, peer, call)))),
            "Не удалось получить историю звонков."},
        {"two summaries of one peer in either case", Op::Metadata,
            api::test::jsonAnswer(meta(summary(peer, 1, item(1, peer, call)) + ","
                + summary(upper(peer), 1, item(2, peer, call)))),
            "Не удалось получить историю звонков."},
        {"a last call with another peer", Op::Metadata,
            api::test::jsonAnswer(meta(summary(peer, 1, item(1, other, call)))),
            "Не удалось получить историю звонков."},
        {"a negative unread count", Op::Metadata,
            api::test::jsonAnswer(meta(summary(peer, -1, item(1, peer, call)))),
            "Не удалось получить историю звонков."},
        {"a summary without its last call", Op::Metadata,
            api::test::jsonAnswer(meta(R"({"peerId":")" + QByteArray::fromStdString(peer)
                + R"(","unreadCount":1,"latestUnreadId":1})")),
            "Не удалось обновить историю звонков."},
        {"read: ok", Op::Read, api::test::jsonAnswer(R"({"ok":true})"), nullptr},
        {"read: ok false", Op::Read, api::test::jsonAnswer(R"({"ok":false})"),
            "Не удалось отметить звонки прочитанными."},
        {"read: no body", Op::Read, api::test::jsonAnswer(""),
            "Не удалось отметить звонки прочитанными."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        // A new server and client per case, so no queued answer or connection carries over into
        // the next one.
        api::test::LocalHttpServer far;
        far.answerWith(c.answer);
        core::HttpClientOptions options;
        options.baseUrl = far.baseUrl();
        CallHistoryApi history(std::make_shared<core::HttpClient>(std::move(options)), "s");
        std::string text;
        // The three operations return outcomes of different types, so each branch reduces its own
        // to this flag and the text, and the check after the switch can be shared.
        bool accepted = false;
        switch (c.op) {
        case Op::Page: {
            const auto outcome = settle(history.page(peer, 0));
            accepted = outcome.succeeded();
            text = failureText(outcome);
            break;
        }
        case Op::Metadata: {
            const auto outcome = settle(history.metadata());
            accepted = outcome.succeeded();
            text = failureText(outcome);
            break;
        }
        case Op::Read: {
            const auto outcome = settle(history.markRead(peer, 3));
            accepted = outcome.succeeded();
            text = failureText(outcome);
            break;
        }
        }
        // Comparing the text also proves the refusal, since a successful outcome would give the
        // placeholder from failureText().
        if (c.failure)
            EXPECT_EQ(text, c.failure);
        else
            EXPECT_TRUE(accepted) << text;
    }
}

// A grant stands for a running session, so 401, pinRequired and pinLocked end it. With a proof,
// neither 401 nor pinInvalid locks; pinChanged locks with either credential. A 403 with another
// code, or a 500, says nothing about the PIN and leaves the session open.
TEST(CallHistoryAnswers, PinRefusalsLockTheSessionOnlyWhereTheyMeanItIsOver)
{
    const struct
    {
        const char *why;
        bool grant; // else a proof
        int status;
        // Null sends a refusal with an empty body, so the client has only the status to go by.
        const char *code;
        bool locks;
    } cases[] = {
        {"pinChanged with a proof", false, 403, "pinChanged", true},
        {"pinChanged with a grant", true, 403, "pinChanged", true},
        {"401 with a grant", true, 401, nullptr, true},
        {"401 with a proof", false, 401, nullptr, false},
        {"pinRequired with a grant", true, 403, "pinRequired", true},
        {"pinLocked with a grant", true, 403, "pinLocked", true},
        {"pinInvalid with a proof", false, 403, "pinInvalid", false},
        {"another 403 with a grant", true, 403, "forbidden", false},
        {"a server error with a grant", true, 500, nullptr, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        api::test::LocalHttpServer far;
        far.answerWith(api::test::refusal(
            c.status, "No", c.code ? QByteArray(R"({"code":")") + c.code + R"("})" : QByteArray()));
        core::HttpClientOptions options;
        options.baseUrl = far.baseUrl();
        // Declared before the client because the lock callback keeps a reference to it. A counter
        // rather than a flag also catches a session locked twice for one answer.
        int locks = 0;
        CallHistoryApi::PinAccess pin;
        (c.grant ? pin.pinGrant : pin.pinProof) = secret(32);
        // The lease is reported as valid so that the request does go out; a lock counted here then
        // comes from the server's answer and not from the check before sending.
        pin.pinGrantValid = [] { return true; };
        pin.lock = [&locks] { ++locks; };
        CallHistoryApi history(
            std::make_shared<core::HttpClient>(std::move(options)), "s", std::move(pin));
        const auto outcome = settle(history.metadata());
        // The message is the same in all cases: whether the session was locked shows only through
        // the callback.
        EXPECT_EQ(failureText(outcome), "Не удалось обновить историю звонков.");
        EXPECT_EQ(locks, c.locks ? 1 : 0);
    }
}

// A client may hold a proof, a grant or neither, but not both. The 31-byte cases show the
// difference between them: a grant of that length is refused locally, while a proof is sent on.
TEST(CallHistoryAnswers, SendsOnePinCredentialAndRefusesUnusableOnesBeforeSending)
{
    const auto wiped = secret(32, 0);
    const struct
    {
        const char *why;
        std::shared_ptr<const core::SecretBytes> proof;
        std::shared_ptr<const core::SecretBytes> grant;
        bool grantValid;
        const char *failure;
        // Only the expired lease locks. The other local refusals report the app as locked already
        // and leave the callback alone.
        bool locks;
        const char *header; // the PIN header that went out
    } cases[] = {
        {"neither: the bearer alone", nullptr, nullptr, true, nullptr, false, nullptr},
        {"a proof", secret(32), nullptr, true, nullptr, false, "X-Pin-Proof"},
        {"a grant", nullptr, secret(32), true, nullptr, false, "X-Pin-Grant"},
        {"a grant whose lease ran out", nullptr, secret(32), false,
            "Сеанс защиты закрыт. Введите PIN.", true, nullptr},
        {"a grant of 31 bytes", nullptr, secret(31), true, "Приложение заблокировано. Введите PIN.",
            false, nullptr},
        {"a wiped grant", nullptr, wiped, true, "Приложение заблокировано. Введите PIN.", false,
            nullptr},
        {"a proof and a grant", secret(32), secret(32), true,
            "Приложение заблокировано. Введите PIN.", false, nullptr},
        {"a wiped proof", wiped, nullptr, true, "Приложение заблокировано. Введите PIN.", false,
            nullptr},
        {"a proof of 31 bytes: its length is the server's to judge", secret(31), nullptr, true,
            nullptr, false, "X-Pin-Proof"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        api::test::LocalHttpServer far;
        // Queued even for cases that must send nothing: a request that slipped out would be
        // answered and then found by the check on received().
        far.answerWith(api::test::jsonAnswer(R"({"ok":true})"));
        core::HttpClientOptions options;
        options.baseUrl = far.baseUrl();
        int locks = 0;
        // The values are given by position: proof, grant, validity check, lock callback. The first
        // two have the same type, so swapping them would still compile and send the wrong header.
        CallHistoryApi::PinAccess pin {
            c.proof, c.grant, [v = c.grantValid] { return v; }, [&locks] { ++locks; }};
        CallHistoryApi history(
            std::make_shared<core::HttpClient>(std::move(options)), "device", std::move(pin));
        const auto outcome = settle(history.markRead("0b5f1f8e-2a7c-4c35-9a3e-0a7e5b7c2d11", 4));
        EXPECT_EQ(locks, c.locks ? 1 : 0);
        // A refusal made before sending has to leave the server without any request, so there are
        // no headers to look at and the loop moves on.
        if (c.failure) {
            EXPECT_EQ(failureText(outcome), c.failure);
            EXPECT_TRUE(far.received().empty());
            continue;
        }
        ASSERT_TRUE(outcome.succeeded()) << failureText(outcome);
        ASSERT_EQ(far.received().size(), 1u);
        const auto &sent = far.received().front();
        EXPECT_EQ(sent.header("Authorization"), QByteArray("Bearer device"));
        // The 4 passed to markRead() travels as throughId; the peer id is not part of the body.
        EXPECT_EQ(sent.body, QByteArray(R"({"throughId":4})"));
        // Both names are looked up in every case, so a credential sent under the wrong header, or
        // under both, is noticed as well as a missing one.
        for (const char *name : {"X-Pin-Proof", "X-Pin-Grant"}) {
            const bool expected = c.header && std::string(c.header) == name;
            EXPECT_EQ(sent.header(name).has_value(), expected) << name;
        }
        if (c.header) {
            // Cases with both credentials were refused above, so exactly one is held here and
            // picking the proof first cannot hide a grant.
            const auto &held = c.proof ? c.proof : c.grant;
            // The header carries the raw secret bytes in base64, for the 31-byte proof just as for
            // the 32-byte ones.
            EXPECT_EQ(sent.header(c.header),
                QByteArray::fromStdString(core::base64::encode(held->view())));
        }
    }
}

} // namespace
} // namespace calls
