#include "chat_side_fixture.h"
#include "chat_test_support.h"
#include "core/network/http_client_provider.h"
#include "features/chats/data/chats_api.h"
#include "features/chats/domain/chat_failure.h"
#include "log_capture.h"

using namespace chats;
using namespace chats::test;

namespace {

QJsonObject summary(const std::string &peer)
{
    return QJsonObject {{"peerId", QString::fromStdString(peer)},
        {"consentId", QString::fromStdString(api::test::newUuid())}, {"lastSequence", 5},
        {"lastIncomingSequence", 3}, {"readSequence", 2}, {"unreadCount", 1},
        {"peerDeliveredSequence", 5}, {"peerReadSequence", 4}, {"peerDeliveredAt", QJsonValue()},
        {"peerReadAt", QJsonValue()}, {"peerHidesReads", false}};
}

class ChatsClientTest : public api::test::ChatSideTest
{
protected:
    std::string failureOfChats(std::shared_ptr<core::HttpClient> via = nullptr)
    {
        const auto account = signUp("alice");
        ChatsApi client(via ? via : this->client(), account.secret);
        const auto outcome = settle(client.chats());
        return outcome.succeeded() ? std::string() : failureText(outcome.error);
    }

    // The stand-in server through a client that gives up on a silent answer quickly.
    static std::shared_ptr<core::HttpClient> impatientClient()
    {
        auto options = core::sharedClientOptions(server().origin());
        options.tls = server().sslConfiguration();
        options.receiveTimeout = std::chrono::milliseconds(400);
        return core::makeSharedHttpClient(std::move(options));
    }
};

const char *kNoConnection
    = "Нет связи с сервером. Исходящие сообщения сохранены; нажмите «Повторить».";

} // namespace

// One sentence per kind of refusal on screen; the status, time-out or certificate in the log.
TEST_F(ChatsClientTest, FailuresShowTheirSentenceAndLogTheirCause)
{
    const auto answer = [](int status) {
        return [status] {
            server().answerNext("GET", "/api/v1/chats", status, QJsonObject {{"ok", false}});
        };
    };
    const struct
    {
        const char *why;
        std::function<void()> script;
        std::function<std::shared_ptr<core::HttpClient>()> via;
        std::string text;
        QString logged;
    } cases[] = {
        {"no answer", [] { server().dropNext("GET", "/api/v1/chats", 4); }, {}, kNoConnection,
            "http.connectionError"},
        {"server error", answer(503), {}, kNoConnection, "status 503"},
        {"malformed answer",
            [] { server().answerNextRaw("GET", "/api/v1/chats", 200, "{\"ok\": tru"); }, {},
            kNoConnection, "status 200"},
        {"other refusal", answer(418), {}, kNoConnection, "status 418"},
        {"time-out", [] { server().delayNext("GET", "/api/v1/chats", 1500); }, impatientClient,
            kNoConnection, "http.receiveTimeout"},
        {"untrusted certificate", [] {},
            [] { return core::makeSharedHttpClient(server().origin()); }, kNoConnection,
            "http.badCertificate"},
        {"rate limit", answer(429), {}, "Слишком много запросов. Подождите минуту.", "status 429"},
        {"unknown account", answer(401), {}, "Сервер не подтвердил аккаунт.", "status 401"},
        {"forbidden", answer(403), {}, "Нет доступа к операции.", "status 403"},
        {"bad request", answer(400), {}, "Сервер отклонил формат запроса.", "status 400"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        server().reset();
        c.script();
        testing_support::LogCapture log("app.chats");
        EXPECT_EQ(failureOfChats(c.via ? c.via() : nullptr), c.text);
        EXPECT_TRUE(log.text().contains(c.logged)) << log.text().toStdString();
        EXPECT_TRUE(log.text().contains("/api/v1/chats")) << "the log names the request";
    }
}

TEST_F(ChatsClientTest, ARequestRefusedBeforeSendingSendsNothingAndLogsWhy)
{
    const auto account = signUp("alice");
    ChatsApi client(this->client(), account.secret);
    const auto sent = server().log().size();
    for (const char *peer : {"", ".", ".."}) {
        SCOPED_TRACE(peer);
        testing_support::LogCapture log("app.chats");
        const auto outcome = settle(client.keys(peer));
        EXPECT_EQ(failureText(outcome.error), kNoConnection);
        EXPECT_TRUE(log.text().contains("http.other")) << log.text().toStdString();
    }
    EXPECT_EQ(server().log().size(), sent) << "nothing left the device";
}

TEST_F(ChatsClientTest, TheChatListHoldsAsManyChatsAsAnAccountMayHaveContacts)
{
    for (const int count : {1000, 1001}) {
        SCOPED_TRACE(count);
        QJsonArray chats;
        for (int i = 0; i < count; ++i)
            chats.append(summary(api::test::newUuid()));
        server().reset();
        server().answerNext(
            "GET", "/api/v1/chats", 200, QJsonObject {{"ok", true}, {"chats", chats}});
        EXPECT_EQ(failureOfChats(), count == 1000 ? "" : "Не удалось проверить список чатов.");
    }
    // A summary with a mark past the last sequence refuses the whole list.
    auto bad = summary(api::test::newUuid());
    bad["peerReadSequence"] = 6;
    server().reset();
    server().answerNext("GET", "/api/v1/chats", 200,
        QJsonObject {{"ok", true}, {"chats", QJsonArray {summary(api::test::newUuid()), bad}}});
    EXPECT_EQ(failureOfChats(), "Не удалось проверить список чатов.");
}

TEST_F(ChatsClientTest, RefusalsOfAPostCarryTheFirstFlagAndItsBlockingMark)
{
    const auto alice = signUp("alice");
    ChatsApi client(this->client(), alice.secret);
    const std::string peer = api::test::newUuid();
    const QString path = QString::fromStdString("/api/v1/chats/" + peer + "/messages");
    server().answerNext("POST", path, 200,
        QJsonObject {{"ok", false},
            {"errors", QJsonObject {{"consentChanged", true}, {"invalidMessage", true}}}});
    const auto outcome = settle(client.send(OutgoingPost {
        peer, api::test::newUuid(), 2, "AAAA", api::test::newUuid(), std::nullopt, std::nullopt}));
    const auto failure = outcome.failure<ChatFailure>();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->message(), "Согласие на переписку изменилось. Отправка остановлена.");
    EXPECT_TRUE(failure->blocking());
    EXPECT_FALSE(failure->saved());
}

// An answer without a body refuses the publication, the post or the page with the operation's
// own sentence, as an answer that names no reason does.
TEST_F(ChatsClientTest, AnAnswerWithoutABodyIsARefusalThatNamesNoReason)
{
    const auto alice = signUp("alice");
    ChatsApi client(this->client(), alice.secret);
    const std::string peer = api::test::newUuid();
    const QString chat = QString::fromStdString("/api/v1/chats/" + peer);
    const struct
    {
        const char *method;
        QString path;
        std::string text;
    } cases[] = {
        {"PUT", chat + "/keys", "Сервер отклонил публикацию ключей."},
        {"POST", chat + "/messages", "Сервер отклонил сообщение. Исходящее сообщение сохранено."},
        {"GET", chat + "/messages", "Сервер отклонил синхронизацию. История сохранена."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        server().answerNextRaw(c.method, c.path, 200, "null");
        std::optional<ChatFailure> failure;
        if (std::string_view(c.method) == "PUT") {
            failure = settle(
                client.publish(peer, ChatPublicKeys {Json::object()}, api::test::newUuid()))
                          .failure<ChatFailure>();
        } else if (std::string_view(c.method) == "POST") {
            failure = settle(client.send(OutgoingPost {peer, api::test::newUuid(), 2, "AAAA",
                                 api::test::newUuid(), std::nullopt, std::nullopt}))
                          .failure<ChatFailure>();
        } else {
            failure = settle(client.sync(peer, 0, std::nullopt)).failure<ChatFailure>();
        }
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->message(), c.text);
        EXPECT_FALSE(failure->blocking());
        EXPECT_FALSE(failure->saved());
    }
}
