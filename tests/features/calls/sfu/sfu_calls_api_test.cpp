// The media-unit gateway: it asks with the device secret only. For the capability check and the
// move of a one-to-one call every answer that is not a clear yes (a refusal, a broken body, no
// server) reads as "no", so a call that cannot move stays where it is instead of failing; a group
// run's session answers are checked down to the unit's address.
#include "api/operations/sfu_calls_api.h"
#include "api/serializer_registry.h"
#include "features/calls/domain/call_failure.h"
#include "features/calls/sfu/sfu_calls_gateway.h"
#include "local_http_server.h"
#include "settle.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace calls::test {
namespace {

using api::test::jsonAnswer;
using api::test::LocalHttpServer;
using api::test::refusal;
using api::test::ScriptedAnswer;
using testing_support::settle;

// gatewayOn builds the device secret from this text, and the request tests expect the same text
// back unchanged after "Bearer " in the Authorization header.
constexpr const char *kSecret = "AAUIAtANDqtOTPzRFC1OWrPPAwXKESOQNOeeKrhjHt1=";
// One id stands in for the call, the group, a nonce, a message and a sender. Where a test has to
// see which id went where, it brings in a second one.
const std::string kCallId = "6c1d2e3f-4a5b-4c6d-8e7f-0a1b2c3d4e5f";

// Every gateway gets its own client. The five-second limits on connecting, sending and receiving
// bound how long a test can hang on a server that doesn't answer.
std::shared_ptr<core::HttpClient> clientFor(QUrl base)
{
    core::HttpClientOptions options;
    options.baseUrl = std::move(base);
    options.connectTimeout = options.sendTimeout = options.receiveTimeout = std::chrono::seconds(5);
    return std::make_shared<core::HttpClient>(std::move(options));
}

// Wires the real API layer and the standard serializers to the given address, so the tests cover
// everything from the gateway call to the bytes on the wire, with only the server scripted.
SfuCallsApi gatewayOn(QUrl base)
{
    return SfuCallsApi(
        std::make_shared<api::SfuCallsApi>(clientFor(std::move(base)), api::standardSerializers()),
        accounts::DeviceSecret::fromText(kSecret));
}

QByteArray roomAnswer(const std::string &groupId)
{
    // The two last literals touch without a plus, so they are joined before any addition happens.
    // Only groupId varies, and it is pasted in unescaped, so it must not contain quotes or
    // backslashes.
    return QByteArray::fromStdString(R"({"ok":true,"call":{"groupId":")" + groupId
        + R"(","hostId":"0f1e2d3c-4b5a-4968-a7b6-c5d4e3f2a1b0","invitation":null,)"
          R"("members":[],"links":[]}})");
}

TEST(SfuCallsApi, OnlyAClearYesCountsAndEveryOtherAnswerIsNo)
{
    // One scripted answer is given to both operations, and each reads it in its own way. The plain
    // availability record is a yes for capabilities but no room for personal, while the room
    // answer is the reverse.
    const struct
    {
        const char *why;
        ScriptedAnswer answer;
        bool available;
        std::optional<std::string> room; // what personal gives for the same answer
    } cases[] = {
        {"available", jsonAnswer(R"({"available":true,"compatiblePeers":[],"ok":true})"), true,
            std::nullopt},
        {"not available", jsonAnswer(R"({"available":false,"compatiblePeers":[],"ok":true})"),
            false, std::nullopt},
        {"a room", jsonAnswer(roomAnswer(kCallId)), false, kCallId},
        {"no room", jsonAnswer(R"({"ok":false,"errors":{"notFound":true}})"), false, std::nullopt},
        {"ok without a call", jsonAnswer(R"({"ok":true})"), false, std::nullopt},
        {"500", refusal(500, "Internal Server Error"), false, std::nullopt},
        {"401", refusal(401, "Unauthorized", R"({"code":"unauthorized"})"), false, std::nullopt},
        {"a body that is not the record", jsonAnswer(R"({"available":"yes","ok":1})"), false,
            std::nullopt},
        {"cut short", api::test::cutShortAnswer(R"({"available":true,"compatiblePeers":[])"), false,
            std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        // A new server and gateway for each case keep a scripted answer or a connection from
        // leaking into the next case.
        LocalHttpServer server;
        auto gateway = gatewayOn(server.baseUrl());
        server.answerWith(c.answer);
        const auto available = settle(gateway.capabilities({}, true));
        // Even a 500 or a truncated body has to end as a success carrying false, not as a failure.
        // The assertion also guards the dereference of the value below.
        ASSERT_TRUE(available.succeeded());
        EXPECT_EQ(available.value->available, c.available);
        server.answerWith(c.answer);
        const auto room = settle(gateway.personal(kCallId, true));
        ASSERT_TRUE(room.succeeded());
        // There are two layers here: the outer value says that the operation finished, the inner
        // one whether there is a room. Only the inner one may be empty, and it is turned into an
        // optional group id to compare with the table.
        EXPECT_EQ(*room.value ? std::optional((*room.value)->groupId) : std::nullopt, c.room);
    }

    SCOPED_TRACE("nobody listening");
    QUrl gone;
    {
        // The server lives just long enough to hand out an address. Once the block ends nothing
        // listens there, so the address is well formed but the connection fails.
        LocalHttpServer closed;
        gone = closed.baseUrl();
    }
    auto gateway = gatewayOn(gone);
    // Comparing with a filled optional checks two things at once: a value came back, and it says
    // unavailable.
    EXPECT_EQ(settle(gateway.capabilities({}, true)).value, std::optional(SfuAvailability {false}));
    const auto room = settle(gateway.personal(kCallId, false));
    ASSERT_TRUE(room.succeeded());
    EXPECT_FALSE(*room.value);
}

TEST(SfuCallsApi, AsksWithTheDeviceSecretAndTheBodiesTheServerReads)
{
    LocalHttpServer server;
    auto gateway = gatewayOn(server.baseUrl());
    server.answerWith(jsonAnswer(R"({"available":true,"compatiblePeers":[],"ok":true})"));
    settle(gateway.capabilities({}, true));
    server.answerWith(jsonAnswer(roomAnswer(kCallId)));
    settle(gateway.personal(kCallId, true));
    const auto &received = server.received();
    // Guards the indexing below, and also shows that each operation sent exactly one request,
    // without a retry or an extra probe.
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].target, "/api/v1/calls/sfu/capabilities");
    // Both sides are parsed before comparing, so key order and spacing don't matter, but a missing
    // or additional field does. An empty peer list must still be sent as an empty array.
    EXPECT_EQ(nlohmann::json::parse(received[0].body.toStdString()),
        nlohmann::json::parse(R"({"supported":true,"peers":[]})"));
    EXPECT_EQ(
        received[1].target, QByteArray::fromStdString("/api/v1/calls/sfu/personal/" + kCallId));
    EXPECT_EQ(nlohmann::json::parse(received[1].body.toStdString()),
        nlohmann::json::parse(R"({"video":true})"));
    for (const auto &request : received) {
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.header("Authorization"), QByteArray("Bearer ") + kSecret);
        // These operations carry the device secret alone, so neither PIN header may be present on
        // any request.
        EXPECT_FALSE(request.header("X-Pin-Proof"));
        EXPECT_FALSE(request.header("X-Pin-Grant"));
    }
}

std::string sessionAnswer(const std::string &url, const std::string &extra = {})
{
    // The extra text lands inside the brackets of the keys array: left out, it gives an empty
    // list, and one JSON object gives one key. The epoch is fixed at 3 and the room is "vesk-"
    // followed by the call id.
    return R"({"ok":true,"session":{"url":")" + url + R"(","token":"t0k","room":"vesk-)" + kCallId
        + R"(","epoch":3,"keys":[)" + extra + "]}}";
}

// Folds an outcome into one comparable value: the message of a CallFailure, "other failure" for a
// failure of another type, or nothing for success. No table expects "other failure", so a wrong
// error type shows up as a mismatch.
std::optional<std::string> failureOf(const auto &outcome)
{
    if (const auto failure = outcome.template failure<CallFailure>())
        return failure->message();
    if (!outcome.succeeded())
        return "other failure";
    return std::nullopt;
}

TEST(SfuCallsApi, TakesATicketOnlyForASafeUnitAddress)
{
    const char *unsafe = "Небезопасный адрес SFU.";
    const struct
    {
        const char *url;
        const char *failure; // null: accepted
    } cases[] = {
        {"wss://sfu.example.org/rtc", nullptr},
        {"ws://127.0.0.1:7880", nullptr},
        {"ws://localhost:7880/rtc", nullptr},
        {"ws://[::1]:7880", nullptr},
        {"ws://192.168.1.20:7880", unsafe},
        {"ws://sfu.example.org", unsafe},
        {"http://localhost:7880", unsafe},
        {"https://sfu.example.org", unsafe},
        {"wss://", unsafe},
        {"not an address", unsafe},
        {"", unsafe},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url);
        LocalHttpServer server;
        auto gateway = gatewayOn(server.baseUrl());
        server.answerWith(jsonAnswer(QByteArray::fromStdString(sessionAnswer(c.url))));
        const auto ticket = settle(gateway.prepare(kCallId, kCallId));
        EXPECT_EQ(
            failureOf(ticket), c.failure ? std::optional<std::string>(c.failure) : std::nullopt);
        if (!c.failure) {
            EXPECT_EQ(ticket.value->url, c.url);
            EXPECT_EQ(ticket.value->room, "vesk-" + kCallId);
            EXPECT_EQ(ticket.value->epoch, 3);
            // The scripted session says nothing about being ready, so the ticket must report
            // false.
            EXPECT_FALSE(ticket.value->ready);
        }
    }
}

TEST(SfuCallsApi, SessionAnswersFailOrYieldNothingAsEachOperationNeeds)
{
    const std::string key = R"({"messageId":")" + kCallId + R"(","senderId":")" + kCallId
        + R"(","ciphertext":"box"})";
    // Differs from the good key only in the sender, which is not an id. The refusal can therefore
    // come only from that field, and it rejects the whole answer instead of dropping the one key.
    const std::string badSender
        = R"({"messageId":")" + kCallId + R"(","senderId":"Bob","ciphertext":"box"})";
    const struct
    {
        const char *why;
        ScriptedAnswer answer;
        std::optional<std::string> prepare; // prepare's failure; none: a ticket
        std::optional<std::string> exchange; // keys' and ready's failure; "none": no ticket
        // Compared only when prepare fails. Rows that leave it out and still fail, such as "not
        // ok", therefore expect the general kind.
        CallFailureKind kind = CallFailureKind::general;
    } cases[] = {
        {"a ticket with a key",
            jsonAnswer(QByteArray::fromStdString(sessionAnswer("wss://sfu.example.org", key))),
            std::nullopt, std::nullopt},
        {"conflict", jsonAnswer(R"({"ok":false,"conflict":true})"),
            "Сеанс SFU уже подготовлен другим запросом.", "none", CallFailureKind::refused},
        {"unavailable", jsonAnswer(R"({"ok":false,"unavailable":true,"conflict":false})"),
            "На сервере не настроен SFU.", "На сервере не настроен SFU.", CallFailureKind::refused},
        {"not ok", jsonAnswer(R"({"ok":false})"),
            "Звонок завершён или принят на другом устройстве.",
            "Звонок завершён или принят на другом устройстве."},
        {"no session", jsonAnswer(R"({"ok":true})"),
            "Звонок завершён или принят на другом устройстве.",
            "Звонок завершён или принят на другом устройстве."},
        {"a key from a malformed sender",
            jsonAnswer(
                QByteArray::fromStdString(sessionAnswer("wss://sfu.example.org", badSender))),
            "Сервер прислал неверный ответ о звонке.", "Сервер прислал неверный ответ о звонке."},
        {"401", refusal(401, "Unauthorized"), "Сервер не подтвердил аккаунт.",
            "Сервер не подтвердил аккаунт.", CallFailureKind::refused},
        {"403", refusal(403, "Forbidden"), "Сервер запретил это действие со звонком.",
            "Сервер запретил это действие со звонком.", CallFailureKind::refused},
        {"429", refusal(429, "Too Many Requests"), "Слишком много запросов. Подождите минуту.",
            "Слишком много запросов. Подождите минуту.", CallFailureKind::throttled},
        {"503", refusal(503, "Service Unavailable"), "Нет связи с сервером.",
            "Нет связи с сервером.", CallFailureKind::offline},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        LocalHttpServer server;
        auto gateway = gatewayOn(server.baseUrl());
        // This one answer serves all three requests below: prepare, keys and ready.
        server.answerWith(c.answer);
        const auto prepared = settle(gateway.prepare(kCallId, kCallId));
        EXPECT_EQ(failureOf(prepared), c.prepare);
        if (const auto failure = prepared.failure<CallFailure>()) {
            EXPECT_EQ(failure->kind(), c.kind);
        }
        const auto exchanged = settle(gateway.keys(kCallId, 3, {}));
        const auto ready = settle(gateway.ready(kCallId, 3));
        // Keys and ready must treat every answer alike, so both outcomes go through the same
        // checks. The list holds pointers, which avoids copying the outcomes.
        for (const auto *outcome : {&exchanged, &ready}) {
            // "none" is a marker, not a message: the call succeeds but brings no ticket. A
            // conflict is the case that uses it, since it fails prepare but not the other two. An
            // empty optional never equals the marker, so it goes to the other branch and means
            // success.
            if (c.exchange == "none") {
                ASSERT_TRUE(outcome->succeeded());
                EXPECT_FALSE(*outcome->value);
            } else {
                EXPECT_EQ(failureOf(*outcome), c.exchange);
            }
        }
        if (!c.prepare) {
            EXPECT_EQ(
                prepared.value->keys, (std::vector<SfuIncomingKey> {{kCallId, kCallId, "box"}}));
            ASSERT_TRUE(exchanged.succeeded() && *exchanged.value);
        }
    }
}

TEST(SfuCallsApi, SendsTheSessionBodiesTheServerReads)
{
    LocalHttpServer server;
    auto gateway = gatewayOn(server.baseUrl());
    server.answerWith(
        jsonAnswer(QByteArray::fromStdString(sessionAnswer("wss://sfu.example.org"))));
    // Differs from the call id so that a swap would show: the call id belongs in the path and in
    // peerId, the nonce in the prepare body and in messageId.
    const std::string nonce = "7d6c5b4a-3f2e-4d1c-9b0a-8f7e6d5c4b3a";
    settle(gateway.prepare(kCallId, nonce));
    // The caller's epoch is 4 while the scripted session says 3, so the expected bodies prove that
    // the argument is sent, not a number remembered from the earlier answer.
    settle(gateway.keys(kCallId, 4, {{nonce, kCallId, {"sealed-key"}}}));
    settle(gateway.ready(kCallId, 4));
    const auto &received = server.received();
    // The loop below runs over the received requests and indexes the expected ones, so the count
    // must match first. Requests are matched by position, in the order of the calls above.
    ASSERT_EQ(received.size(), 3u);
    const auto base = "/api/v1/calls/sfu/" + kCallId;
    const struct
    {
        std::string target;
        const char *body;
    } want[] = {
        {base + "/prepare", R"({"nonce":"7d6c5b4a-3f2e-4d1c-9b0a-8f7e6d5c4b3a"})"},
        {base + "/keys",
            R"({"epoch":4,"envelopes":[{"messageId":"7d6c5b4a-3f2e-4d1c-9b0a-8f7e6d5c4b3a",)"
            R"("peerId":"6c1d2e3f-4a5b-4c6d-8e7f-0a1b2c3d4e5f","ciphertext":"sealed-key"}]})"},
        {base + "/ready", R"({"epoch":4})"},
    };
    for (std::size_t i = 0; i < received.size(); ++i) {
        SCOPED_TRACE(want[i].target);
        EXPECT_EQ(received[i].target, QByteArray::fromStdString(want[i].target));
        EXPECT_EQ(nlohmann::json::parse(received[i].body.toStdString()),
            nlohmann::json::parse(want[i].body));
        EXPECT_EQ(received[i].header("Authorization"), QByteArray("Bearer ") + kSecret);
        EXPECT_FALSE(received[i].header("X-Pin-Grant"));
    }
}

} // namespace
} // namespace calls::test
