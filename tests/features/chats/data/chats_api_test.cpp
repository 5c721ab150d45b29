#include "chat_side_fixture.h"
#include "chat_test_support.h"
#include "features/chats/data/chats_api.h"
#include "features/chats/domain/chat_failure.h"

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
    std::string failureOfChats()
    {
        const auto account = signUp("alice");
        ChatsApi client(this->client(), account.secret);
        const auto outcome = settle(client.chats());
        return outcome.succeeded() ? std::string() : failureText(outcome.error);
    }
};

} // namespace

TEST_F(ChatsClientTest, FailuresSayWhatHappened)
{
    const struct
    {
        const char *why;
        std::function<void()> script;
        std::string text;
    } cases[] = {
        {"no answer", [] { server().dropNext("GET", "/api/v1/chats", 4); },
            "Нет связи с сервером. Исходящие сообщения сохранены; нажмите «Повторить»."},
        {"server error",
            [] {
                server().answerNext("GET", "/api/v1/chats", 503, QJsonObject {{"ok", false}});
            },
            "Сервер временно недоступен. Исходящие сообщения сохранены; нажмите «Повторить»."},
        {"malformed answer",
            [] { server().answerNextRaw("GET", "/api/v1/chats", 200, "{\"ok\": tru"); },
            "Сервер прислал ответ неверного формата. Исходящие сообщения сохранены."},
        {"other refusal",
            [] {
                server().answerNext("GET", "/api/v1/chats", 418, QJsonObject {{"ok", false}});
            },
            "Сервер отклонил запрос (код 418)."},
        {"rate limit",
            [] {
                server().answerNext("GET", "/api/v1/chats", 429, QJsonObject {{"ok", false}});
            },
            "Слишком много запросов. Подождите минуту."},
        {"unknown account",
            [] {
                server().answerNext("GET", "/api/v1/chats", 401, QJsonObject {{"ok", false}});
            },
            "Сервер не подтвердил аккаунт."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        server().reset();
        c.script();
        EXPECT_EQ(failureOfChats(), c.text);
    }
}

TEST_F(ChatsClientTest, ARequestRefusedBeforeSendingIsNotTakenForAnOutage)
{
    const auto account = signUp("alice");
    ChatsApi client(this->client(), account.secret);
    const auto sent = server().log().size();
    for (const char *peer : {"", ".", ".."}) {
        SCOPED_TRACE(peer);
        const auto outcome = settle(client.keys(peer));
        EXPECT_EQ(
            failureText(outcome.error), "Запрос не отправлен: приложение составило его неверно.");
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
