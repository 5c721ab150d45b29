/*
 * Sends requests built with Call over HTTP to a local scripted server and checks both ends: what
 * arrived on the wire, and the typed record or HttpFailure that came back. A test queues its
 * answers first, then builds a Call, sends it and blocks in settle until the task finishes, and
 * after that reads server.received(). The fixture ties one server to one client. Tests that need a
 * short time-out, a separate server for each case or a dead port build their own client instead.
 */
#include "api/operations/call.h"
#include "api/operations/health_api.h"
#include "local_http_server.h"
#include "settle.h"
#include "test_records.h"

#include <QTcpServer>
#include <gtest/gtest.h>

using namespace api;
using api::test::cutShortAnswer;
using api::test::Item;
using api::test::jsonAnswer;
using api::test::LocalHttpServer;
using api::test::refusal;
using api::test::ScriptedAnswer;
using api::test::textAnswer;
using core::HttpFailure;
using core::HttpFailureKind;

namespace {

// One duration sets all three time-outs. The default of 5 s is shorter than the 10 s the tests
// wait in settle, so a stalled connect or read shows up as the client's own failure and not as a
// wait that ran out.
std::shared_ptr<core::HttpClient> clientFor(
    const QUrl &base, std::chrono::milliseconds timeouts = std::chrono::seconds(5))
{
    core::HttpClientOptions options;
    options.baseUrl = base;
    options.defaultHeaders.set("Accept", "application/json");
    options.connectTimeout = options.sendTimeout = options.receiveTimeout = timeouts;
    return std::make_shared<core::HttpClient>(std::move(options));
}

// GoogleTest builds a new fixture for each test, so server.received() starts empty and at(0) is
// the test's own first request.
class CallTemplate : public ::testing::Test
{
protected:
    // The path is only a view. The tests pass string literals, which outlive the request.
    Call call(QByteArray method, std::string_view path, Security security = Security::None)
    {
        return Call(client, api::test::testRegistry(), std::move(method), path, security);
    }

    // R appears only in the return type, so callers must name it, as in run<Item>(...). The Call
    // is taken by value and moved, because sending uses it up.
    template <class R> testing_support::Outcome<Response<R>> run(Call c, CallOptions options = {})
    {
        return settle(std::move(c).send<R>(std::move(options)), std::chrono::seconds(10));
    }

    // Must stay above client: members are initialised in declaration order, and the client's
    // initialiser reads the server's address. Destruction runs the other way, so the fixture lets
    // go of its client before the server stops.
    LocalHttpServer server;
    std::shared_ptr<core::HttpClient> client = clientFor(server.baseUrl());
};

} // namespace

TEST_F(CallTemplate, HealthRouteEndToEnd)
{
    server.answerWith(api::test::jsonAnswer(R"({"status":"ok"})"));
    const HealthApi health(client, standardSerializers());
    const auto outcome = settle(health.getHealth(), std::chrono::seconds(10));
    ASSERT_TRUE(outcome.succeeded());
    const auto &response = *outcome.value;
    EXPECT_EQ(response.record, HealthResponse {"ok"});
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.statusText, "OK");
    EXPECT_EQ(response.headers.get("x-served-by"), "local");
    EXPECT_EQ(response.requestDescription, "GET " + server.baseUrl().toString() + "/api/v1/health");
    EXPECT_EQ(response.extra.value("secure").toList(), QVariantList {});

    // Stops the test here when nothing arrived, since front() on an empty list is undefined.
    ASSERT_EQ(server.received().size(), 1u);
    const auto &sent = server.received().front();
    EXPECT_EQ(sent.method, "GET");
    EXPECT_EQ(sent.target, "/api/v1/health");
    EXPECT_EQ(sent.header("Accept"), "application/json");
    EXPECT_FALSE(sent.header("Authorization")) << "the template adds no credential";
    EXPECT_FALSE(sent.header("Content-Type")) << "no body, no content type";
    EXPECT_TRUE(sent.body.isEmpty());
}

// A path value must arrive as exactly one segment and decode back to the original text, whatever
// reserved characters it holds. Two parameters are used so that a value leaking out of its place
// would also shift the fixed parts after it.
TEST_F(CallTemplate, EachPathParameterStaysOneSegment)
{
    // Queued once, although the loop sends eleven requests: the test relies on the server
    // repeating this answer.
    server.answerWith(api::test::jsonAnswer(R"({"id":"p"})"));
    const struct
    {
        std::string value;
        // The escaped form expected on the wire. A percent sign is itself escaped, so "%2F"
        // becomes "%252F" and one decoding gives back "%2F", not a slash. Non-ASCII text is
        // escaped byte by byte in UTF-8: four Cyrillic letters give eight escapes.
        const char *encoded;
    } cases[] = {
        {"0b7e5c8e-6a47-4d7f-9f59-1f2f1f9e2a10", "0b7e5c8e-6a47-4d7f-9f59-1f2f1f9e2a10"},
        {"a/b", "a%2Fb"},
        {"?admin=1", "%3Fadmin%3D1"},
        {"#top", "%23top"},
        {"100%", "100%25"},
        {"%2F", "%252F"},
        {"two words", "two%20words"},
        {"Ёжик", "%D0%81%D0%B6%D0%B8%D0%BA"},
        {"../../admin", "..%2F..%2Fadmin"},
        {"...", "..."},
        {"a;b&c=d", "a%3Bb%26c%3Dd"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        // Requests pile up over the loop, so the check is for one more than before, not for a
        // fixed number.
        const auto before = server.received().size();
        const auto outcome = run<Item>(call("GET", "/api/v1/users/{userId}/avatars/{avatarId}")
                                           .path("userId", c.value)
                                           .path("avatarId", "7"));
        ASSERT_TRUE(outcome.succeeded());
        ASSERT_EQ(server.received().size(), before + 1);
        const auto target = server.received().back().target;
        EXPECT_EQ(target, QByteArray("/api/v1/users/") + c.encoded + "/avatars/7");
        const auto segments = target.split('/');
        // A slash left raw would raise the count: "a/b" would give 8 parts here.
        ASSERT_EQ(segments.size(), 7); // "", api, v1, users, value, avatars, 7
        EXPECT_EQ(QByteArray::fromPercentEncoding(segments[4]).toStdString(), c.value);
    }
}

// Escaping cannot rescue these values. An empty one leaves no segment, and dot segments are
// resolved away by URL rules even when written as %2E, so a DELETE for ".." would address /api/v1/
// instead of a photo. They are refused before sending, hence a failure without a response.
TEST_F(CallTemplate, RefusesPathValuesThatCannotBeOneSegmentAndSendsNothing)
{
    for (const char *value : {"", ".", ".."}) {
        SCOPED_TRACE(value);
        const auto outcome
            = run<Item>(call("DELETE", "/api/v1/photos/{photoId}").path("photoId", value));
        const auto failure = outcome.failure<HttpFailure>();
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->kind(), HttpFailureKind::Other);
        EXPECT_FALSE(failure->response());
    }
    // A placeholder that was never filled in fails the same way, and is not sent with its braces.
    const auto missing = run<Item>(call("GET", "/api/v1/photos/{photoId}"));
    ASSERT_TRUE(missing.failedWith<HttpFailure>());
    // Checked once at the end, so it covers the three refused values and the missing one together.
    EXPECT_TRUE(server.received().empty());
}

TEST_F(CallTemplate, MergesHeadersWritesBodyAndQueryAndCarriesMetadata)
{
    server.answerWith(api::test::jsonAnswer(R"({"id":"answer","size":2})"));
    CallOptions options;
    // Spelled in lower case here and in mixed case on the Call, so the merge has to compare names
    // without regard to case. The caller's value must win over the operation's parameter.
    options.headers.set("x-link-secret", "from caller");
    options.headers.set("Authorization", "Bearer secret");
    // The template judges no credential: both PIN headers go as the caller gave them.
    options.headers.set("X-Pin-Proof", "cHJvb2Y=");
    options.headers.set("X-Pin-Grant", "Z3JhbnQ=");
    // Caller metadata must come back in the response's extra next to the "secure" entry, without
    // either replacing the other.
    options.extra.insert("purpose", "test");
    // Query items keep the order in which they were added, not alphabetical order, and empty
    // optionals leave no trace. The value "x y&z" becomes x%20y%26z, so its ampersand cannot start
    // a new item.
    const auto outcome = run<Item>(call("POST", "/api/v1/links/{linkId}", Security::DeviceSecret)
                                       .path("linkId", "L1")
                                       .header("X-Link-Secret", "parameter")
                                       .header("X-Optional", std::optional<std::string> {})
                                       .query("b", "x y&z")
                                       .query("a", std::int64_t {5})
                                       .query("skipped", std::optional<std::int64_t> {})
                                       .query("c", true)
                                       .body(Item {"p", 1, "x"}),
        options);
    ASSERT_TRUE(outcome.succeeded());
    // The answer has no label, so the record reads with "none" there.
    EXPECT_EQ(outcome.value->record, (Item {"answer", 2, "none"}));
    const QVariantList secure = outcome.value->extra.value("secure").toList();
    ASSERT_EQ(secure.size(), 1);
    EXPECT_EQ(secure[0].toMap(),
        (QVariantMap {{"type", "http"}, {"scheme", "bearer"}, {"name", "DeviceSecret"}}));
    EXPECT_EQ(outcome.value->extra.value("purpose"), "test");

    const auto &sent = server.received().at(0);
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.target, "/api/v1/links/L1?b=x%20y%26z&a=5&c=true");
    EXPECT_EQ(sent.header("X-Link-Secret"), "from caller");
    // Looking a header up by name would not reveal a second copy, so the raw list is counted to
    // show that the caller's value replaced the parameter.
    EXPECT_EQ(std::count_if(sent.headers.begin(), sent.headers.end(),
                  [](const auto &h) { return h.first.toLower() == "x-link-secret"; }),
        1);
    EXPECT_FALSE(sent.header("X-Optional"));
    EXPECT_EQ(sent.header("Authorization"), "Bearer secret");
    EXPECT_EQ(sent.header("X-Pin-Proof"), "cHJvb2Y=");
    EXPECT_EQ(sent.header("X-Pin-Grant"), "Z3JhbnQ=");
    EXPECT_EQ(sent.header("Content-Type"), "application/json");
    EXPECT_EQ(sent.body, R"({"id":"p","size":1,"label":"x"})");
}

// Security::DeviceSecret only describes the operation in the metadata. Without an Authorization
// header from the caller the request goes out bare.
TEST_F(CallTemplate, ABearerOperationWithoutCallerHeadersSendsNoCredential)
{
    server.answerWith(api::test::jsonAnswer(R"({"id":"p"})"));
    ASSERT_TRUE(run<Item>(call("POST", "/api/v1/things", Security::DeviceSecret)).succeeded());
    EXPECT_FALSE(server.received().at(0).header("Authorization"));
    EXPECT_FALSE(server.received().at(0).header("Content-Type")) << "POST without a record";
}

// The bytes FF FE are not valid UTF-8 and so cannot become a JSON string. The error must arrive
// through the task as an HttpFailure that still names the full request, with the path already
// filled in.
TEST_F(CallTemplate, ARecordThatCannotBeWrittenFailsBeforeSending)
{
    const auto outcome = run<Item>(
        call("PUT", "/api/v1/things/{id}").path("id", "t").body(Item {"\xff\xfe", 1, "x"}));
    const auto failure = outcome.failure<HttpFailure>();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind(), HttpFailureKind::Other);
    EXPECT_EQ(
        failure->requestDescription(), "PUT " + server.baseUrl().toString() + "/api/v1/things/t");
    EXPECT_NE(failure->cause().find("writing the request record failed"), std::string::npos);
    EXPECT_TRUE(server.received().empty());
}

// Answers are used in the order queued: the first DELETE gets the 204, the second the JSON null.
// Both count as success with an empty record, so callers must test the record before reading it.
TEST_F(CallTemplate, AnAnswerWithoutBodyHasNoRecord)
{
    server.answerWith(api::test::refusal(204, "No Content"));
    server.answerWith(jsonAnswer("null"));
    const auto empty = run<Item>(call("DELETE", "/api/v1/things"));
    ASSERT_TRUE(empty.succeeded());
    EXPECT_FALSE(empty.value->record);
    EXPECT_EQ(empty.value->status, 204);

    const auto null = run<Item>(call("DELETE", "/api/v1/things"));
    ASSERT_TRUE(null.succeeded());
    EXPECT_FALSE(null.value->record) << "a JSON null reads like no body";
}

TEST_F(CallTemplate, FailuresAreTypedAndCarryTheAnswer)
{
    // Three outcomes are kept apart. A status outside the 2xx range, including an unfollowed
    // redirect, is BadResponse. A 200 whose body does not fit the record is Other, with the answer
    // still attached. A body cut off in transit is ConnectionError and carries no answer.
    const struct
    {
        const char *why;
        ScriptedAnswer answer;
        HttpFailureKind kind;
        int status; // 0: no answer carried
        // An empty string is found at position 0 of any text, so rows that leave this empty put no
        // demand on the cause.
        const char *causeContains;
    } cases[] = {
        {"refusal with a code", refusal(403, "Forbidden", R"({"code":"pinLocked"})"),
            HttpFailureKind::BadResponse, 403, ""},
        {"refusal without body", refusal(429, "Too Many Requests"), HttpFailureKind::BadResponse,
            429, ""},
        {"redirect is a refusal", refusal(302, "Found"), HttpFailureKind::BadResponse, 302, ""},
        {"missing required member", jsonAnswer(R"({"size":1})"), HttpFailureKind::Other, 200,
            R"(Tried to construct class "Item" with null for non-nullable field "id".)"},
        {"wrong member type", jsonAnswer(R"({"id":5})"), HttpFailureKind::Other, 200,
            "expected a string"},
        {"integer with fraction", jsonAnswer(R"({"id":"p","size":1.5})"), HttpFailureKind::Other,
            200, "whole number"},
        {"array for a record", jsonAnswer("[]"), HttpFailureKind::Other, 200, "expected an object"},
        {"malformed JSON", jsonAnswer(R"({"id":"p",)"), HttpFailureKind::Other, 200, ""},
        {"not JSON at all", textAnswer("hello"), HttpFailureKind::Other, 200, "expected an object"},
        {"body cut short", cutShortAnswer(R"({"id":"p"})"), HttpFailureKind::ConnectionError, 0,
            ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        // Each row gets its own server and client, so a broken connection or an unused answer
        // cannot reach the next row.
        LocalHttpServer local;
        local.answerWith(c.answer);
        const auto outcome = settle(Call(clientFor(local.baseUrl()), api::test::testRegistry(),
                                        "GET", "/api/v1/x", Security::None)
                                        .send<Item>({}),
            std::chrono::seconds(10));
        const auto failure = outcome.failure<HttpFailure>();
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->kind(), c.kind)
            << core::toString(failure->kind()) << ": " << failure->cause();
        EXPECT_EQ(failure->response() ? failure->response()->status : 0, c.status);
        EXPECT_NE(failure->cause().find(c.causeContains), std::string::npos) << failure->cause();
        EXPECT_EQ(failure->code(), std::string("http.") + core::toString(c.kind));
    }
}

TEST_F(CallTemplate, ARefusalCarriesItsDecodedBody)
{
    server.answerWith(api::test::refusal(403, "Forbidden", R"({"code":"pinLocked","left":0})"));
    const auto failure = run<Item>(call("GET", "/api/v1/pin")).failure<HttpFailure>();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind(), HttpFailureKind::BadResponse);
    EXPECT_EQ(failure->responseCode(), "pinLocked");
    ASSERT_TRUE(failure->response()->json);
    EXPECT_EQ((*failure->response()->json)["left"], 0);
}

// The date is parsed while the record is built, so its error has to be turned into the same kind
// of failure as a malformed body, with the 200 answer kept.
TEST_F(CallTemplate, AnUnreadableDateTimeFailsAsAnUnreadableAnswer)
{
    server.answerWith(api::test::jsonAnswer(
        R"({"name":"n","count":1,"enabled":true,"at":"soon","main":{"id":"m"}})"));
    const auto failure
        = run<api::test::Sample>(call("GET", "/api/v1/sample")).failure<HttpFailure>();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind(), HttpFailureKind::Other);
    EXPECT_EQ(failure->response()->status, 200);
    EXPECT_NE(failure->cause().find("Invalid date format"), std::string::npos);
}

TEST_F(CallTemplate, ReceiveTimeOutPassesUnchanged)
{
    server.answerWith(api::test::heldAnswer());
    // With 300 ms the client gives up long before settle's 10 s. The fixture's own client would
    // need 5 s.
    const auto slow = clientFor(server.baseUrl(), std::chrono::milliseconds(300));
    const auto timedOut = settle(
        Call(slow, api::test::testRegistry(), "GET", "/api/v1/slow", Security::None).send<Item>({}),
        std::chrono::seconds(10));
    ASSERT_TRUE(timedOut.failedWith<HttpFailure>());
    EXPECT_EQ(timedOut.failure<HttpFailure>()->kind(), HttpFailureKind::ReceiveTimeout);
}

TEST_F(CallTemplate, CancellationAndRefusedConnectionsPassUnchanged)
{
    server.answerWith(api::test::heldAnswer());
    CallOptions options;
    options.cancelToken = core::CancelToken();
    auto task = call("GET", "/api/v1/slow").send<Item>(options);
    // Cancelling only after the server has seen the request makes sure that a request in flight is
    // stopped, not one still waiting to be sent.
    spinUntil([&] { return server.received().size() == 1; }, std::chrono::seconds(5));
    options.cancelToken->cancel();
    const auto cancelled = settle(std::move(task), std::chrono::seconds(10));
    ASSERT_TRUE(cancelled.failedWith<HttpFailure>());
    EXPECT_EQ(cancelled.failure<HttpFailure>()->kind(), HttpFailureKind::Cancelled);

    // Port 0 lets the system pick a free port. The number must be read before close(), because
    // serverPort() returns 0 once the server stops listening. After that nothing answers there and
    // the connection is refused.
    QTcpServer closed;
    closed.listen(QHostAddress::LocalHost, 0);
    const QUrl nowhere(QStringLiteral("http://127.0.0.1:%1").arg(closed.serverPort()));
    closed.close();
    const auto refused
        = settle(Call(clientFor(nowhere), api::test::testRegistry(), "GET", "/x", Security::None)
                     .send<Item>({}),
            std::chrono::seconds(10));
    ASSERT_TRUE(refused.failedWith<HttpFailure>());
    EXPECT_EQ(refused.failure<HttpFailure>()->kind(), HttpFailureKind::ConnectionError);
}
