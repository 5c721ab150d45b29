// The group call gateway against the stand-in server (a whole room, what goes out) and against
// the scripted server (refused requests, refusal flags, hostile states).
#include "api/model/group_calls_state.h"
#include "api/operations/calls_api.h"
#include "api/operations/group_calls_api.h"
#include "api/operations/sfu_calls_api.h"
#include "calls_fixture.h"
#include "core/state/container.h"
#include "features/accounts/application/account_providers.h"
#include "features/calls/domain/call_failure.h"
#include "features/calls/gateway/calls_api.h"
#include "features/calls/group/group_calls_api.h"
#include "features/calls/sfu/sfu_providers.h"
#include "local_http_server.h"

namespace calls::test {
namespace {

using api::test::jsonAnswer;
using api::test::LocalHttpServer;
using api::test::refusal;
using api::test::ScriptedAnswer;
using api::test::TestAccount;
using testing_support::settle;

// The text goes through DeviceSecret::fromText and comes back in the Authorization header
// unchanged, which the provider test below checks by comparing against "Bearer " plus this same
// constant.
constexpr const char *kSecret = "AAUIAtANDqtOTPzRFC1OWrPPAwXKESOQNOeeKrhjHt1=";
// These three ids are lower case, have version digit 4 and variant digits 8, a and 8, so they pass
// the id check of parseRoom. In the parse test a refusal therefore comes from the one field a case
// changes, not from the base state.
const std::string kGroup = "6c1d2e3f-4a5b-4c6d-8e7f-0a1b2c3d4e5f";
const std::string kHost = "0f1e2d3c-4b5a-4968-a7b6-c5d4e3f2a1b0";
const std::string kBob = "1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d";
// Expected for a room reported as not found, for a refusal that names no flag, and for an accepted
// state request that carries no call. It is paired with CallFailureKind::ended in these cases.
const char kEnded[] = "Групповой звонок завершён.";
const char kMalformed[] = "Сервер прислал неверный ответ о звонке.";

// A failure reduced to what the tests compare, so that one EXPECT_EQ checks message and kind
// together. Rows that give just a message, such as {kMalformed}, expect the kind to be general.
struct Failed
{
    std::string message;
    CallFailureKind kind = CallFailureKind::general;

    bool operator==(const Failed &) const = default;
};

// GoogleTest finds this through the type's namespace and prints a mismatch as text and number
// instead of raw bytes.
std::ostream &operator<<(std::ostream &out, const Failed &f)
{
    return out << f.message << " (kind " << static_cast<int>(f.kind) << ")";
}

// Yields no value on success, so comparing with std::nullopt asserts success. A timeout or an
// exception of another type also becomes a Failed, with an English text that no expected row uses,
// so it shows up as a mismatch and cannot pass for success.
template <typename T> std::optional<Failed> failureOf(const testing_support::Outcome<T> &outcome)
{
    if (const auto failure = outcome.template failure<CallFailure>())
        return Failed {failure->message(), failure->kind()};
    if (!outcome.succeeded())
        return Failed {outcome.timedOut ? "timed out" : "other failure"};
    return std::nullopt;
}

// Five seconds for connecting, sending and receiving bound each phase, so a server that stops
// answering fails the test instead of hanging it.
std::shared_ptr<core::HttpClient> clientFor(QUrl base)
{
    core::HttpClientOptions options;
    options.baseUrl = std::move(base);
    options.connectTimeout = options.sendTimeout = options.receiveTimeout = std::chrono::seconds(5);
    return std::make_shared<core::HttpClient>(std::move(options));
}

// Two classes share a name here: the inner api::GroupCallsApi makes the requests, and the
// calls::GroupCallsApi around it is the gateway under test, which adds the device secret and turns
// answers into rooms or CallFailure.
GroupCallsApi gatewayOn(std::shared_ptr<core::HttpClient> client, const std::string &secret)
{
    return GroupCallsApi(
        std::make_shared<api::GroupCallsApi>(std::move(client), api::standardSerializers()),
        accounts::DeviceSecret::fromText(secret));
}

// Keeps the order of the list, which matters for invite, where the newcomer's box has to come
// last. For example {{bob.id, "add-bob"}, {dave.id, "add-dave"}} gives two envelopes with Dave's
// at the end.
GroupEnvelopes envelopes(std::initializer_list<std::pair<std::string, std::string>> boxes)
{
    GroupEnvelopes out;
    for (const auto &[accountId, box] : boxes)
        out.push_back({accountId, {box}});
    return out;
}

// The pointer leads into room.members, so it is valid no longer than the room passed in. Null
// means that the account is not listed at all, which differs from a member whose status is "left".
const GroupMemberInfo *memberOf(const GroupRoomInfo &room, const std::string &accountId)
{
    for (const auto &member : room.members) {
        if (member.accountId == accountId)
            return &member;
    }
    return nullptr;
}

// The "(absent)" text lets a missing member fail a comparison with a readable message instead of
// dereferencing null.
std::string statusOf(const GroupRoomInfo &room, const TestAccount &who)
{
    const auto *member = memberOf(room, who.id);
    return member ? member->status : "(absent)";
}

class GroupCallsGatewayStandIn : public api::test::CallsTest
{
protected:
    GroupCallsApi gateway(const TestAccount &account) const
    {
        return gatewayOn(client(), account.secret);
    }

    // Reads the last request the server saw, so it has to follow directly after the request it is
    // about. The two PIN headers must be absent because group calls authenticate with the device
    // secret alone.
    static void expectOnlyTheDeviceSecret(const TestAccount &account)
    {
        const auto headers = lastSeen().value("headers").toObject();
        EXPECT_EQ(
            headers.value("authorization").toString().toStdString(), "Bearer " + account.secret);
        EXPECT_FALSE(headers.contains("x-pin-proof"));
        EXPECT_FALSE(headers.contains("x-pin-grant"));
    }
};

// Follows one room through create, join, decline, invite and leave. The steps depend on each
// other: the revision, the list of present members and the boxes sent later all result from the
// earlier ones.
TEST_F(GroupCallsGatewayStandIn, CarriesARoomFromInvitationsThroughAnAdditionToTheEnd)
{
    const auto people = circle({"host", "bob", "carol", "dave"});
    const auto &host = people[0];
    const auto &bob = people[1];
    const auto &carol = people[2];
    const auto &dave = people[3];
    const auto groupId = api::test::newUuid();

    // The host sends boxes for the invited accounts but none for itself, and is still listed as
    // joined at once. A new room starts at revision 0 with no roster updates, and that 0 is the
    // base the later invite has to name.
    const auto created = settle(
        gateway(host).create(groupId, envelopes({{bob.id, "inv-bob"}, {carol.id, "inv-carol"}})));
    ASSERT_TRUE(created.succeeded()) << *failureOf(created);
    expectOnlyTheDeviceSecret(host);
    EXPECT_EQ(created.value->groupId, groupId);
    EXPECT_EQ(created.value->hostId, host.id);
    EXPECT_EQ(statusOf(*created.value, host), "joined");
    EXPECT_EQ(statusOf(*created.value, bob), "invited");
    EXPECT_EQ(created.value->revision, 0);
    EXPECT_TRUE(created.value->updates.empty());

    // The outcome holds an optional: the first check says that the request went through, the
    // second that an invitation is waiting. Reading the inner value without both would dereference
    // nothing.
    const auto waiting = settle(gateway(bob).incoming());
    ASSERT_TRUE(waiting.succeeded());
    ASSERT_TRUE(*waiting.value);
    EXPECT_EQ((*waiting.value)->invitation, std::optional<std::string>("inv-bob"));
    EXPECT_EQ((*waiting.value)->inviterId, std::optional(host.id));
    EXPECT_EQ((*waiting.value)->invitationRevision, 0);

    // Joining records the device that joined, so the member entry now has a device id.
    const auto joined = settle(gateway(bob).join(groupId));
    ASSERT_TRUE(joined.succeeded());
    EXPECT_EQ(statusOf(*joined.value, bob), "joined");
    ASSERT_TRUE(memberOf(*joined.value, bob.id)->deviceId);

    // With her invitation declined, Carol's next poll succeeds with an empty optional. Having no
    // invitation is an ordinary answer, not a failure.
    ASSERT_TRUE(settle(gateway(carol).decline(groupId)).succeeded());
    const auto carolWaits = settle(gateway(carol).incoming());
    ASSERT_TRUE(carolWaits.succeeded());
    EXPECT_FALSE(*carolWaits.value);

    // The newcomer's box goes last, after one for every member still present but the inviter.
    const auto updateId = api::test::newUuid();
    // The 0 is the revision this addition builds on, and accepting it moves the room to 1. Carol
    // declined and so counts as "left", which is why she gets no box, while Bob, who is present,
    // does.
    const auto added = settle(gateway(host).invite(
        groupId, updateId, 0, dave.id, envelopes({{bob.id, "add-bob"}, {dave.id, "add-dave"}})));
    ASSERT_TRUE(added.succeeded()) << *failureOf(added);
    EXPECT_EQ(added.value->revision, 1);
    EXPECT_EQ(statusOf(*added.value, carol), "left");
    EXPECT_EQ(statusOf(*added.value, dave), "invited");

    const auto seenByBob = settle(gateway(bob).state(groupId));
    ASSERT_TRUE(seenByBob.succeeded());
    // Each reader gets the update with the box addressed to them: Bob sees "add-bob" together with
    // the update id, the new revision 1, the inviter and the newcomer, but not Dave's box.
    EXPECT_EQ(seenByBob.value->updates,
        (std::vector<GroupRosterUpdateInfo> {{updateId, 1, host.id, dave.id, "add-bob"}}));

    const auto daveWaits = settle(gateway(dave).incoming());
    ASSERT_TRUE(daveWaits.succeeded() && *daveWaits.value);
    // For somebody added later, the invitation is the box from the roster update. Its id is
    // therefore the update id and its revision is 1, whereas Bob, invited at creation, saw
    // revision 0.
    EXPECT_EQ((*daveWaits.value)->invitation, std::optional<std::string>("add-dave"));
    EXPECT_EQ((*daveWaits.value)->invitationId, std::optional(updateId));
    EXPECT_EQ((*daveWaits.value)->invitationRevision, 1);

    // The same addition again is a refusal the user reads, not a network loss.
    const auto again = settle(gateway(host).invite(
        groupId, updateId, 0, dave.id, envelopes({{bob.id, "add-bob"}, {dave.id, "add-dave"}})));
    // The repeat still names revision 0 although the room stands at 1. The kind must be refused:
    // offline would make the controller wait for the connection to come back.
    EXPECT_EQ(failureOf(again),
        (Failed {"Параметры группового звонка изменились.", CallFailureKind::refused}));

    // Dave is still merely invited when the last joined members go. An open invitation does not
    // keep the room alive, so the host's next state request reports the call as ended.
    ASSERT_TRUE(settle(gateway(bob).leave(groupId)).succeeded());
    ASSERT_TRUE(settle(gateway(host).leave(groupId)).succeeded());
    EXPECT_EQ(
        failureOf(settle(gateway(host).state(groupId))), (Failed {kEnded, CallFailureKind::ended}));
}

// The media session of a group run against the stand-in unit: what the gateway reads from the
// server's tickets is what the keying needs (the room, the epoch of the current device set, the
// keys sealed for this device, readiness once every device has its keys).
TEST_F(GroupCallsGatewayStandIn, CarriesAMediaSessionThroughTheStandInUnit)
{
    const auto people = circle({"host", "bob"});
    const auto &host = people[0];
    const auto &bob = people[1];
    // The media requests go through a second gateway class but carry the same device secret as the
    // group requests, so the server can match both to one device of the room.
    const auto unitOf = [&](const TestAccount &who) {
        return SfuCallsApi(std::make_shared<api::SfuCallsApi>(client(), api::standardSerializers()),
            accounts::DeviceSecret::fromText(who.secret));
    };
    auto hostUnit = unitOf(host);
    auto bobUnit = unitOf(bob);
    const auto groupId = api::test::newUuid();
    ASSERT_TRUE(
        settle(gateway(host).create(groupId, envelopes({{bob.id, "inv-bob"}}))).succeeded());
    const auto joined = settle(gateway(bob).join(groupId));
    ASSERT_TRUE(joined.succeeded());
    // Bob's join brings the media epoch to 1. The ticket below has to carry the same number, and
    // keys and ready have to name it.
    EXPECT_EQ(joined.value->mediaEpoch, 1);

    const auto hostNonce = api::test::newUuid();
    // A missing media unit is reported in two ways: capabilities succeeds and answers false, so a
    // caller can ask without handling an error, while prepare is refused with a message for the
    // user.
    EXPECT_EQ(
        settle(hostUnit.capabilities({bob.id})).value, std::optional(SfuAvailability {false}));
    EXPECT_EQ(failureOf(settle(hostUnit.prepare(groupId, hostNonce))),
        (Failed {"На сервере не настроен SFU.", CallFailureKind::refused}));

    server().control("POST", "/calls/sfu", QJsonObject {{"url", "ws://127.0.0.1:7880/rtc"}});
    EXPECT_EQ(settle(hostUnit.capabilities({bob.id})).value, std::optional(SfuAvailability {true}));
    const auto ticket = settle(hostUnit.prepare(groupId, hostNonce));
    ASSERT_TRUE(ticket.succeeded()) << *failureOf(ticket);
    expectOnlyTheDeviceSecret(host);
    // The unit's room name is the group id behind a fixed prefix, so it can be predicted without
    // asking the server.
    EXPECT_EQ(ticket.value->room, "vesk-" + groupId);
    EXPECT_EQ(ticket.value->url, "ws://127.0.0.1:7880/rtc");
    EXPECT_EQ(ticket.value->epoch, 1);
    EXPECT_FALSE(ticket.value->token.empty());
    // The nonce identifies the preparing request. A second prepare from the same device with
    // another nonce is refused, and the state read below shows that the first nonce stays in
    // place.
    EXPECT_EQ(failureOf(settle(hostUnit.prepare(groupId, api::test::newUuid()))),
        (Failed {"Сеанс SFU уже подготовлен другим запросом.", CallFailureKind::refused}));
    ASSERT_TRUE(settle(bobUnit.prepare(groupId, api::test::newUuid())).succeeded());
    const auto seen = settle(gateway(host).state(groupId));
    ASSERT_TRUE(seen.succeeded());
    // The nonce of a prepared session is visible to the other members through the room state.
    EXPECT_EQ(memberOf(*seen.value, host.id)->mediaNonce, std::optional(hostNonce));

    // Each outgoing key has a message id, the recipient's account and the sealed box. The message
    // id comes back in the recipient's answer, which is how the checks below tell which key
    // arrived.
    const SfuOutgoingKey forBob {api::test::newUuid(), bob.id, {"host-for-bob"}};
    const SfuOutgoingKey forHost {api::test::newUuid(), host.id, {"bob-for-host"}};
    // A key for an epoch that is over waits for the next round.
    const auto stale = settle(hostUnit.keys(groupId, 0, {forBob}));
    ASSERT_TRUE(stale.succeeded());
    // Epoch 0 against the current 1 gives a success without a value. The caller can tell "ask
    // again with the new epoch" from a failure, and the same key is accepted right after under
    // epoch 1.
    EXPECT_FALSE(*stale.value);
    ASSERT_TRUE(settle(hostUnit.keys(groupId, 1, {forBob})).succeeded());
    // One request both hands in Bob's key and collects what is waiting for him. The incoming entry
    // names the sender, host.id, where the outgoing one named the recipient.
    const auto bobKeys = settle(bobUnit.keys(groupId, 1, {forHost}));
    ASSERT_TRUE(bobKeys.succeeded() && *bobKeys.value);
    EXPECT_EQ((*bobKeys.value)->keys,
        (std::vector<SfuIncomingKey> {{forBob.messageId, host.id, "host-for-bob"}}));

    // The answer to ready concerns the whole room: the host is first and reads false, and with
    // Bob's report both devices are done, so he reads true.
    const auto hostReady = settle(hostUnit.ready(groupId, 1));
    ASSERT_TRUE(hostReady.succeeded() && *hostReady.value);
    EXPECT_FALSE((*hostReady.value)->ready);
    const auto bobReady = settle(bobUnit.ready(groupId, 1));
    ASSERT_TRUE(bobReady.succeeded() && *bobReady.value);
    EXPECT_TRUE((*bobReady.value)->ready);
    // Collecting a key does not use it up: the host's key, already delivered by Bob's keys
    // request, is listed again here.
    EXPECT_EQ((*bobReady.value)->keys,
        (std::vector<SfuIncomingKey> {{forBob.messageId, host.id, "host-for-bob"}}));
}

// An accepted one-to-one call is turned into a group room that keeps the call's id, with the
// caller as its host.
TEST_F(GroupCallsGatewayStandIn, MovesAConnectedCallIntoARoomUnderItsId)
{
    const auto people = circle({"alice", "bob"});
    const auto &alice = people[0];
    const auto &bob = people[1];
    const auto callsOf = [&](const TestAccount &who) {
        return CallsApi(std::make_shared<api::CallsApi>(client(), api::standardSerializers()),
            accounts::DeviceSecret::fromText(who.secret));
    };
    const auto callId = api::test::newUuid();
    auto aliceCalls = callsOf(alice);
    auto bobCalls = callsOf(bob);
    // The call has to be started and accepted first, since the move takes over a connected call
    // together with the devices of both sides.
    ASSERT_TRUE(settle(aliceCalls.start(callId, bob.id, "offer")).succeeded());
    ASSERT_TRUE(settle(bobCalls.accept(callId, "answer")).succeeded());
    SfuCallsApi unit(std::make_shared<api::SfuCallsApi>(client(), api::standardSerializers()),
        accounts::DeviceSecret::fromText(alice.secret));
    // Without a configured unit the request succeeds with no room, so a personal call can go on as
    // it is. The same request returns the room once the address below is set.
    const auto before = settle(unit.personal(callId, false));
    ASSERT_TRUE(before.succeeded());
    EXPECT_FALSE(*before.value);

    server().control("POST", "/calls/sfu", QJsonObject {{"url", "wss://sfu.example.org/rtc"}});
    const auto moved = settle(unit.personal(callId, false));
    ASSERT_TRUE(moved.succeeded() && *moved.value);
    EXPECT_EQ((*moved.value)->groupId, callId);
    EXPECT_EQ((*moved.value)->hostId, alice.id);
    // Both sides are in the room on the devices of the call, one epoch step for each.
    EXPECT_EQ(statusOf(**moved.value, alice), "joined");
    EXPECT_EQ(statusOf(**moved.value, bob), "joined");
    EXPECT_EQ((*moved.value)->mediaEpoch, 2);
}

// The mended fault: only a missing answer or a failing server is a network loss the controller
// rides out; a server that answered and refused is reported as what it is.
TEST(GroupCallsApi, AFailedRequestIsReportedAsWhatHappened)
{
    // The rows for a missing answer or a failing server share this value, as does the case in
    // which nobody listens.
    const Failed offline {"Нет связи с сервером.", CallFailureKind::offline};
    // The kind decides how the controller reacts, so each row fixes it along with the text. Among
    // the 4xx answers, 408 counts as lost contact and 429 as throttled; the others are refused.
    // The redirect is not followed but reported as refused. The last two rows, a complete answer
    // that cannot be used and an empty one, have kind general.
    const struct
    {
        const char *why;
        ScriptedAnswer answer;
        Failed failed;
    } cases[] = {
        {"400", refusal(400, "Bad Request"),
            {"Сервер отклонил параметры звонка.", CallFailureKind::refused}},
        {"401", refusal(401, "Unauthorized"),
            {"Сервер не подтвердил аккаунт.", CallFailureKind::refused}},
        {"403", refusal(403, "Forbidden", R"({"code":"forbidden"})"),
            {"Сервер запретил это действие со звонком.", CallFailureKind::refused}},
        {"404", refusal(404, "Not Found"),
            {"Это действие недоступно на сервере.", CallFailureKind::refused}},
        {"409", refusal(409, "Conflict"),
            {"Сервер отклонил запрос звонка.", CallFailureKind::refused}},
        {"413", refusal(413, "Payload Too Large"),
            {"Сервер отклонил запрос звонка.", CallFailureKind::refused}},
        {"429", refusal(429, "Too Many Requests"),
            {"Слишком много запросов. Подождите минуту.", CallFailureKind::throttled}},
        {"a redirect", refusal(302, "Found"),
            {"Сервер отклонил запрос звонка.", CallFailureKind::refused}},
        {"408", refusal(408, "Request Timeout"), offline},
        {"500", refusal(500, "Internal Server Error"), offline},
        {"503", refusal(503, "Service Unavailable"), offline},
        {"cut short", api::test::cutShortAnswer(R"({"ok":true,"call":{)"), offline},
        {"not the record", jsonAnswer(R"({"ok":"yes"})"), {kMalformed}},
        {"no body", jsonAnswer(""), {"Сервер не ответил."}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        // A new server and client per row keep a connection that an earlier row cut short from
        // affecting the next one.
        LocalHttpServer server;
        auto gateway = gatewayOn(clientFor(server.baseUrl()), kSecret);
        server.answerWith(c.answer);
        // A read and a change are both tried, because the mapping must not depend on which request
        // failed. The one scripted answer serves both.
        EXPECT_EQ(failureOf(settle(gateway.state(kGroup))), c.failed);
        EXPECT_EQ(failureOf(settle(gateway.invite(kGroup, kBob, 0, kBob, {}))), c.failed);
    }

    SCOPED_TRACE("nobody listening");
    // Creating a server and destroying it at the end of the block yields an address that was valid
    // a moment ago and now has no listener. The address is copied out because the server is gone
    // when it is used.
    QUrl gone;
    {
        LocalHttpServer closed;
        gone = closed.baseUrl();
    }
    auto gateway = gatewayOn(clientFor(gone), kSecret);
    EXPECT_EQ(failureOf(settle(gateway.join(kGroup))), offline);
}

// The smallest accepted room: the host as its one member, no invitation and no revision or epoch.
// Text in extra lands just before the closing brace, so it has to begin with a comma.
std::string room(const std::string &extra = {})
{
    return R"({"groupId":")" + kGroup + R"(","hostId":")" + kHost
        + R"(","invitation":null,"members":[{"accountId":")" + kHost
        + R"(","status":"joined"}],"links":[])" + extra + "}";
}

QByteArray answerWith(const std::string &body)
{
    return QByteArray::fromStdString(body);
}

// An answer can carry several flags at once, and the gateway reports one of them by a fixed
// precedence. With full and busy both set the user reads the busy message, and updateRequired wins
// over busy and conflict. The ok field comes before all flags: true yields the room even when
// errors are present.
TEST(GroupCallsApi, ReadsTheAnswersFlagsInItsOwnOrder)
{
    const auto refused = CallFailureKind::refused;
    // A row holds the whole answer body and what state makes of it; incoming and leave are then
    // checked against the same expectation.
    const struct
    {
        const char *why;
        std::string body;
        std::optional<Failed> failed; // of `state`; none: the room
    } cases[] = {
        {"busy before full", R"({"ok":false,"errors":{"full":true,"busy":true}})",
            Failed {"Один из участников уже разговаривает.", refused}},
        {"update first",
            R"({"ok":false,"errors":{"busy":true,"conflict":true,"updateRequired":true}})",
            Failed {"Для ответа на этот звонок обновите приложение.", refused}},
        {"full", R"({"ok":false,"errors":{"full":true}})",
            Failed {"В звонке уже четыре участника.", refused}},
        {
            "contacts",
            R"({"ok":false,"errors":{"mutualContactsRequired":true}})",
            Failed {
                "Для группового звонка все участники должны быть взаимными контактами.", refused},
        },
        {"elsewhere", R"({"ok":false,"errors":{"answeredElsewhere":true}})",
            Failed {"Звонок принят на другом устройстве.", refused}},
        {"not found", R"({"ok":false,"errors":{"notFound":true}})",
            Failed {kEnded, CallFailureKind::ended}},
        {"no flags", R"({"ok":false})", Failed {kEnded, CallFailureKind::ended}},
        {"accepted despite errors", R"({"ok":true,"errors":{"busy":true},"call":)" + room() + "}",
            std::nullopt},
        {"accepted without a call", R"({"ok":true})", Failed {kEnded, CallFailureKind::ended}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        LocalHttpServer server;
        auto gateway = gatewayOn(clientFor(server.baseUrl()), kSecret);
        server.answerWith(jsonAnswer(answerWith(c.body)));
        EXPECT_EQ(failureOf(settle(gateway.state(kGroup))), c.failed);
        // Only an accepted answer without a call reads differently: no invitation, and a leave
        // that went through.
        const bool noCall = c.body == R"({"ok":true})";
        const auto incoming = settle(gateway.incoming());
        EXPECT_EQ(failureOf(incoming), noCall ? std::nullopt : c.failed);
        // Reached by the two accepted rows: the one with a call must give an invitation value, the
        // one without must give an empty optional.
        if (incoming.succeeded()) {
            EXPECT_EQ(incoming.value->has_value(), !noCall);
        }
        // Leaving needs no room in the answer, so {"ok":true} is enough for it, whereas state
        // treats the same body as an ended call.
        EXPECT_EQ(failureOf(settle(gateway.leave(kGroup))), noCall ? std::nullopt : c.failed);
    }
}

TEST(GroupCallsApi, ParsesTheStateFieldByFieldAndRefusesForeignIds)
{
    // Built as a model object and handed to parseRoom directly, so the checks concern the
    // gateway's own validation and not the JSON reader.
    api::GroupCallState state;
    state.groupId = kGroup;
    state.hostId = kHost;
    state.members = {{kHost, "joined", "ABCDEF00-0000-0000-0000-000000000000", "not a nonce"}};
    // An absent revision, invitation revision or epoch is not an error; each is read as 0, as the
    // expectations below show.
    state.revision = std::nullopt;
    state.invitationRevision = std::nullopt;
    state.mediaEpoch = std::nullopt;
    const auto parsed = GroupCallsApi::parseRoom(state);
    EXPECT_EQ(parsed.revision, 0);
    EXPECT_EQ(parsed.invitationRevision, 0);
    EXPECT_EQ(parsed.mediaEpoch, 0);
    EXPECT_TRUE(parsed.updates.empty());
    // Device ids and nonces are left to the media epoch, which names what is wrong with them.
    EXPECT_EQ(parsed.members,
        (std::vector<GroupMemberInfo> {
            {kHost, "joined", "ABCDEF00-0000-0000-0000-000000000000", "not a nonce"}}));

    // Any valid id in either case passes and is kept as written; a version digit above 8, a
    // variant digit outside 8..b or no id at all refuses the whole answer.
    const std::string upper = "6C1D2E3F-4A5B-4C6D-8E7F-0A1B2C3D4E5F";
    // The all-zero and all-f ids break the version and variant rule (version digit 0 or f, variant
    // digit 0 or f) and are accepted all the same, as special cases.
    const std::string zero = "00000000-0000-0000-0000-000000000000";
    const std::string allF = "ffffffff-ffff-ffff-ffff-ffffffffffff";
    // Both ids differ from kGroup in one digit: version 9 is the first value above 8, and variant
    // c the first after b, so they test the edges of the rule.
    const std::string version9 = "6c1d2e3f-4a5b-9c6d-8e7f-0a1b2c3d4e5f";
    const std::string variantC = "6c1d2e3f-4a5b-4c6d-ce7f-0a1b2c3d4e5f";
    // Revision 1 and the missing box are the same in each update, so what varies between cases is
    // which of the three ids is wrong.
    const auto update = [](std::string id, std::string inviter, std::string peer) {
        return api::GroupCallRosterUpdate {
            std::move(id), 1, std::move(inviter), std::move(peer), std::nullopt};
    };
    // Each row changes one thing in a copy of the valid state above, and the rows cover every id
    // that parseRoom checks, accepted and refused.
    const struct
    {
        const char *why;
        std::function<void(api::GroupCallState &)> change;
        bool accepted;
    } cases[] = {
        {"upper-case group", [&](auto &s) { s.groupId = upper; }, true},
        {"nil host", [&](auto &s) { s.hostId = zero; }, true},
        {"all-f inviter", [&](auto &s) { s.inviterId = allF; }, true},
        {"upper-case invitation id", [&](auto &s) { s.invitationId = upper; }, true},
        {"upper-case member",
            [&](auto &s) {
                s.members.push_back({upper, "invited", {}, {}});
            },
            true},
        {"upper-case update peer", [&](auto &s) { s.updates = {{update(kBob, kHost, upper)}}; },
            true},
        {"group of version 9", [&](auto &s) { s.groupId = version9; }, false},
        {"host of variant c", [&](auto &s) { s.hostId = variantC; }, false},
        {"member id",
            [](auto &s) {
                s.members.push_back({"bob", "invited", {}, {}});
            },
            false},
        {"member of version 9",
            [&](auto &s) {
                s.members.push_back({version9, "invited", {}, {}});
            },
            false},
        {"inviter", [](auto &s) { s.inviterId = "<b>host</b>"; }, false},
        {"invitation id of variant c", [&](auto &s) { s.invitationId = variantC; }, false},
        {"update id", [&](auto &s) { s.updates = {{update("x", kHost, kBob)}}; }, false},
        {"update inviter of version 9",
            [&](auto &s) { s.updates = {{update(kBob, version9, kBob)}}; }, false},
        {"update peer of variant c",
            [&](auto &s) { s.updates = {{update(kBob, kHost, variantC)}}; }, false},
        {"33 members",
            [](auto &s) {
                // The ids are valid, so the refusal comes from the list and not from an id check.
                // The same holds for the 30 updates below.
                s.members.assign(33, {kBob, "invited", {}, {}});
            },
            false},
        {"30 updates",
            [&](auto &s) {
                s.updates = std::vector<api::GroupCallRosterUpdate>(30, update(kBob, kHost, kBob));
            },
            false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        // A fresh copy per row keeps the changes from adding up.
        auto changed = state;
        c.change(changed);
        // Reaching the line after parseRoom means that the state was accepted, and the catch block
        // means that it was refused; each side compares that with the row. An exception of another
        // type is not caught here and fails the test.
        try {
            const auto room = GroupCallsApi::parseRoom(changed);
            EXPECT_TRUE(c.accepted) << "accepted";
            EXPECT_EQ(room.groupId, changed.groupId);
            EXPECT_EQ(room.hostId, changed.hostId);
            EXPECT_EQ(room.invitationId, changed.invitationId);
            // Rows that add a member append it, so the last entry is the one whose spelling must
            // survive.
            EXPECT_EQ(room.members.back().accountId, changed.members.back().accountId);
        } catch (const CallFailure &e) {
            EXPECT_FALSE(c.accepted) << "refused";
            EXPECT_EQ(e.message(), kMalformed);
        }
    }
}

// Both gateways ask with the device secret of whichever account is active now, and none is
// handed out without one.
TEST(GroupCallsGatewayProviders, FollowTheActiveAccount)
{
    LocalHttpServer server;
    server.answerWith(jsonAnswer(answerWith(R"({"ok":true,"call":)" + room() + "}")));
    core::state::Container c;
    c.overrideWithValue(core::httpClientProvider, clientFor(server.baseUrl()));
    // A shared pointer to a shared pointer: the provider's lambda holds the outer one, so
    // replacing the inner one changes what the provider returns the next time it is evaluated.
    auto account = std::make_shared<std::shared_ptr<accounts::StoredAccount>>();
    c.overrideWith<accounts::StoredAccount>(
        accounts::activeAccountProvider, [account](core::state::Ref &) { return *account; });
    // Changing the account is not enough, because the container keeps the value it has already
    // computed. The invalidation makes the account provider, and the gateways that depend on it,
    // be built anew.
    const auto become = [&](const char *secret, accounts::AccountPhase phase) {
        *account = std::make_shared<accounts::StoredAccount>(accounts::StoredAccount {kHost, "host",
            std::nullopt, accounts::DeviceSecret::fromText(secret), phase, core::UtcTime::now()});
        c.invalidate(accounts::activeAccountProvider);
    };
    const char *other = "Hx8eHRwbGhkYFxYVFBMSERAPDg0MCwoJCAcGBQQDAgE=";
    // The second pass is the real check: a gateway kept from the first would still send the first
    // secret.
    for (const char *secret : {kSecret, other}) {
        SCOPED_TRACE(secret);
        become(secret, accounts::AccountPhase::Active);
        ASSERT_TRUE(settle(c.read(groupCallsGatewayProvider)->state(kGroup)).succeeded());
        // The scripted answer is a group room, which is not what this request expects, so its
        // outcome is ignored. What counts is the header it was sent with.
        settle(c.read(sfuCallsGatewayProvider)->capabilities({}));
        const auto &received = server.received();
        // Has to stop the test when it fails, since size() is unsigned and size() - 2 would wrap
        // around below two requests.
        ASSERT_GE(received.size(), 2u);
        for (const auto &request : {received[received.size() - 2], received.back()})
            EXPECT_EQ(request.header("Authorization"), QByteArray("Bearer ") + secret);
    }

    // The account exists and has a valid secret, but its phase is not Active, and that alone must
    // keep the gateway from being handed out.
    become(kSecret, accounts::AccountPhase::Pending);
    // The provider throws while being read. Doing that inside a coroutine lets settle record the
    // exception as an outcome that failureOf can examine. The lambda captures by reference and
    // lives until the end of the full expression, which includes settle, so the task does not
    // outlive it.
    EXPECT_EQ(failureOf(settle([&]() -> QCoro::Task<void> {
        c.read(groupCallsGatewayProvider);
        co_return;
    }())),
        (Failed {"Аккаунт недоступен."}));
    // The arrow reaches the inner pointer, so this signs the account out for the provider as well.
    // A dot would merely release this test's hold on the outer pointer, and the lambda would go on
    // returning the old account.
    account->reset();
    c.invalidate(accounts::activeAccountProvider);
    EXPECT_EQ(failureOf(settle([&]() -> QCoro::Task<void> {
        c.read(sfuCallsGatewayProvider);
        co_return;
    }())),
        (Failed {"Аккаунт недоступен."}));
}

} // namespace
} // namespace calls::test
