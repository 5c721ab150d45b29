#include "chat_engine_fixture.h"
#include "features/chats/domain/chat_failure.h"

using namespace chats;
using namespace chats::test;

namespace {

bool allPaused(const std::vector<LocalMessage> &messages)
{
    for (const auto &m : messages) {
        if (m.pending() && !m.paused())
            return false;
    }
    return !messages.empty();
}

} // namespace

TEST_F(ChatEngineTest, ABlockingRefusalPausesTheChatUntilTheUserResumes)
{
    const auto alice = signUp("alice");
    const auto bob = signUp("bob");
    befriend(alice, bob);
    auto a = device(alice);
    auto b = device(bob);
    ASSERT_TRUE(settle(b.service->publishAcceptedKeys()).succeeded());
    const QString posts = QString::fromStdString("/api/v1/chats/" + bob.id + "/messages");
    server().answerNext("POST", posts, 200,
        QJsonObject {{"ok", false}, {"errors", QJsonObject {{"consentChanged", true}}}}, 1);
    send(a, bob.id, "раз");
    send(a, bob.id, "два");
    ASSERT_TRUE(
        spinUntil([&] { return !a.service->draining(bob.id) && allPaused(messages(a, bob.id)); }));
    const auto first = messages(a, bob.id).front();
    EXPECT_EQ(first.map().at("attempts"), 1);

    // Nothing moves on its own; the user's resume sends both under the current consent.
    a.service->startPending();
    spinUntil([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_TRUE(allPaused(messages(a, bob.id)));
    ASSERT_TRUE(settle(a.service->resumePending(bob.id)).succeeded());
    ASSERT_TRUE(sentAll(a, bob.id));
    inbox(b);
    EXPECT_EQ(texts(b, alice.id, alice.id), (std::vector<std::string> {"раз", "два"}));
}

TEST_F(ChatEngineTest, TenFailedTriesKeepTheLastTextAndHoldTheQueueUntilARetry)
{
    const auto alice = signUp("alice");
    const auto bob = signUp("bob");
    befriend(alice, bob);
    auto a = device(alice);
    auto b = device(bob);
    ASSERT_TRUE(settle(b.service->publishAcceptedKeys()).succeeded());
    std::vector<int> pauses;
    a.service->setRetryDelay([&](int attempts) {
        pauses.push_back(attempts);
        return std::chrono::milliseconds(1);
    });
    const QString posts = QString::fromStdString("/api/v1/chats/" + bob.id + "/messages");
    server().answerNext("POST", posts, 429, QJsonObject {{"ok", false}}, 10);
    const auto stuck = send(a, bob.id, "первое");
    send(a, bob.id, "второе");
    ASSERT_TRUE(spinUntil([&] {
        const auto all = messages(a, bob.id);
        return !a.service->draining(bob.id) && !all.empty()
            && all.front().map().contains("sendError");
    }));
    const auto all = messages(a, bob.id);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].map().at("attempts"), 10);
    EXPECT_EQ(all[0].map().at("sendError"), "Слишком много запросов. Подождите минуту.");
    EXPECT_TRUE(all[1].pending());
    EXPECT_EQ(pauses, (std::vector<int> {1, 2, 3, 4, 5, 6, 7, 8, 9}));

    ASSERT_TRUE(settle(a.service->retryPending(bob.id, stuck)).succeeded());
    ASSERT_TRUE(sentAll(a, bob.id));
    inbox(b);
    EXPECT_EQ(texts(b, alice.id, alice.id), (std::vector<std::string> {"первое", "второе"}));
}

TEST_F(ChatEngineTest, AChangedPeerKeyStopsTheChatAndIsNeverTakenOver)
{
    const auto alice = signUp("alice");
    const auto bob = signUp("bob");
    befriend(alice, bob);
    auto a = device(alice);
    auto b = device(bob);
    ASSERT_TRUE(settle(b.service->publishAcceptedKeys()).succeeded());
    send(a, bob.id, "раз");
    ASSERT_TRUE(sentAll(a, bob.id));
    const auto pinned = record(a, "state:" + bob.id)->at("remote");

    // The server now hands out another, well-signed identity for Bob's chat.
    const auto other = SignalChatStore::create().state()["public"];
    QJsonObject keys;
    for (const auto &[key, value] : other.items()) {
        keys.insert(QString::fromStdString(key),
            value.is_string() ? QJsonValue(QString::fromStdString(value.get<std::string>()))
                              : QJsonValue(value.get<qint64>()));
    }
    const QString keysPath = QString::fromStdString("/api/v1/chats/" + bob.id + "/keys");
    server().answerNext("GET", keysPath, 200, QJsonObject {{"ok", true}, {"keys", keys}}, 10);
    a.service->setRetryDelay([](int) { return std::chrono::milliseconds(1); });
    send(a, bob.id, "два");
    ASSERT_TRUE(spinUntil([&] {
        const auto all = messages(a, bob.id);
        return !a.service->draining(bob.id) && all.back().map().contains("sendError");
    }));
    EXPECT_EQ(messages(a, bob.id).back().map().at("sendError"),
        "Ключ собеседника изменился. Переписка заблокирована.");
    EXPECT_EQ(record(a, "state:" + bob.id)->at("remote"), pinned);
}

TEST_F(ChatEngineTest, AChangedConsentPausesOldMessagesAndRepublishesTheSameIdentity)
{
    const auto alice = signUp("alice");
    const auto bob = signUp("bob");
    const auto firstConsent = befriend(alice, bob);
    auto a = device(alice);
    auto b = device(bob);
    ASSERT_TRUE(settle(b.service->publishAcceptedKeys()).succeeded());
    send(a, bob.id, "раз");
    ASSERT_TRUE(sentAll(a, bob.id));
    const auto identity = record(a, "state:" + bob.id)->at("public").at("identityKey");

    // A message waits in the outbox under the first consent while the contact is renewed.
    a.service->setRetryDelay([](int) { return std::chrono::hours(1); });
    const QString posts = QString::fromStdString("/api/v1/chats/" + bob.id + "/messages");
    server().answerNext("POST", posts, 503, QJsonObject {{"ok", false}}, 1);
    send(a, bob.id, "два");
    ASSERT_TRUE(
        spinUntil([&] { return messages(a, bob.id).back().map().value("attempts", 0) == 1; }));
    api::ContactsApi contacts(client(), api::standardSerializers());
    answer(contacts.removeContact(bob.id, alice.auth()));
    const auto secondConsent = befriend(alice, bob);
    ASSERT_NE(secondConsent, firstConsent);

    // The next refresh sees the new consent: the old message is paused, not sent.
    settle(a.service->receive(bob.id));
    EXPECT_TRUE(messages(a, bob.id).back().paused());
    EXPECT_EQ(record(a, "state:" + bob.id)->at("publishedConsentId"), secondConsent);
    EXPECT_EQ(record(a, "state:" + bob.id)->at("public").at("identityKey"), identity);

    // The user confirms: it goes out under the new consent, posted by the resume itself while
    // the drain keeps its pause.
    ASSERT_TRUE(settle(b.service->publishAcceptedKeys()).succeeded());
    ASSERT_TRUE(settle(a.service->resumePending(bob.id)).succeeded());
    for (const auto &m : messages(a, bob.id))
        EXPECT_FALSE(m.pending());
    inbox(b);
    EXPECT_EQ(texts(b, alice.id, alice.id), (std::vector<std::string> {"раз", "два"}));
}

// Before the peer has published keys each road says so in its own words: the open chat's
// refresh also tells when they will come.
TEST_F(ChatEngineTest, WithoutThePeersKeysEachRoadSaysSoInItsOwnWords)
{
    const auto alice = signUp("alice");
    const auto bob = signUp("bob");
    befriend(alice, bob);
    auto a = device(alice);
    const struct
    {
        const char *road;
        std::function<QCoro::Task<void>()> run;
        std::string text;
    } cases[] = {
        {"refresh", [&] { return a.service->refresh(bob.id); },
            "Ключи собеседника ещё не получены. Они появятся, когда он запустит приложение после "
            "принятия запроса."},
        {"resume", [&] { return a.service->resumePending(bob.id); },
            "Ключи собеседника ещё не получены."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.road);
        const auto outcome = settle(c.run());
        const auto failure = outcome.failure<ChatFailure>();
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->message(), c.text);
        EXPECT_FALSE(failure->blocking() || failure->saved());
    }
}

// A history reset leaves the device with new chat identities while the server and the contact
// keep the old one, which the contact's pin must never give up. The old chat says so and stops;
// contacts made after the reset chat as any.
TEST_F(ChatEngineTest, AfterAResetAnOldChatSaysItsKeysAreLostAndANewContactChats)
{
    const auto alice = signUp("alice");
    const auto bob = signUp("bob");
    const auto carol = signUp("carol");
    befriend(alice, bob);
    auto a = device(alice);
    auto b = device(bob);
    ASSERT_TRUE(settle(b.service->publishAcceptedKeys()).succeeded());
    send(a, bob.id, "до сброса");
    ASSERT_TRUE(sentAll(a, bob.id));

    // The reset: Bob's local chat data and the shared history of his chats are gone.
    stop(b);
    m_sharing.erase(bob.id);
    auto reset = device(bob, "after-reset");
    befriend(bob, carol);
    auto c = device(carol);
    ASSERT_TRUE(settle(c.service->publishAcceptedKeys()).succeeded());

    const auto published = settle(reset.service->publishAcceptedKeys());
    ASSERT_FALSE(published.succeeded());
    EXPECT_EQ(failureText(published.error), ChatService::kKeysLostText);
    reset.service->setRetryDelay([](int) { return std::chrono::milliseconds(1); });
    send(reset, alice.id, "после сброса");
    ASSERT_TRUE(spinUntil([&] {
        const auto all = messages(reset, alice.id);
        return !reset.service->draining(alice.id) && !all.empty()
            && all.back().map().contains("sendError");
    }));
    const auto stuck = messages(reset, alice.id).back();
    EXPECT_EQ(stuck.map().at("sendError"), ChatService::kKeysLostText);
    EXPECT_EQ(stuck.text(), "после сброса");

    send(reset, carol.id, "привет, Кэрол");
    ASSERT_TRUE(sentAll(reset, carol.id));
    EXPECT_EQ(inbox(c).at(bob.id), 1);
    EXPECT_EQ(texts(c, bob.id, bob.id), (std::vector<std::string> {"привет, Кэрол"}));
    send(c, bob.id, "здравствуй");
    ASSERT_TRUE(sentAll(c, bob.id));
    inbox(reset);
    EXPECT_EQ(texts(reset, carol.id, carol.id), (std::vector<std::string> {"здравствуй"}));
}

// The inbox publishes every minute: a chat already published under its consent costs no server
// round; a new contact is published. Every round starts the emergency preparation.
TEST_F(ChatEngineTest, PublishingAgainWithNothingNewAsksTheServerForNothingButTheList)
{
    const auto alice = signUp("alice");
    const auto bob = signUp("bob");
    const auto carol = signUp("carol");
    befriend(alice, bob);
    auto a = device(alice);
    int preparations = 0;
    a.service->setPrepareContacts([&preparations]() -> QCoro::Task<void> {
        ++preparations;
        co_return;
    });
    const auto sharing = sharingOf(alice.id);
    ASSERT_TRUE(settle(a.service->publishAcceptedKeys()).succeeded());
    ASSERT_TRUE(spinUntil([&] { return preparations == 1; }));
    const auto reads = sharing->reads();
    const auto writes = sharing->writes();

    for (int minute = 0; minute < 3; ++minute)
        ASSERT_TRUE(settle(a.service->publishAcceptedKeys()).succeeded());
    EXPECT_TRUE(spinUntil([&] { return preparations == 4; }));
    EXPECT_EQ(sharing->reads(), reads);
    EXPECT_EQ(sharing->writes(), writes);

    befriend(carol, alice);
    ASSERT_TRUE(settle(a.service->publishAcceptedKeys()).succeeded());
    ASSERT_TRUE(spinUntil([&] { return preparations == 5; }));
    EXPECT_GT(sharing->writes(), writes);
    EXPECT_TRUE(record(a, "state:" + carol.id)->contains("publishedConsentId"));
}

// A chat whose shared state this device holds and follows through the state feed does not fetch
// it again for each message it sends or receives.
TEST_F(TwoContactsTest, SendingAndReceivingInAKnownChatFetchNoSharedState)
{
    send(a, bob.id, "первое");
    ASSERT_TRUE(sentAll(a, bob.id));
    inbox(b);
    const auto aliceReads = sharingOf(alice.id)->reads();
    const auto bobReads = sharingOf(bob.id)->reads();

    send(a, bob.id, "второе");
    ASSERT_TRUE(sentAll(a, bob.id));
    EXPECT_EQ(inbox(b).at(alice.id), 2);
    ASSERT_TRUE(settle(b.service->refresh(alice.id)).succeeded());
    EXPECT_EQ(texts(b, alice.id, alice.id), (std::vector<std::string> {"первое", "второе"}));
    EXPECT_EQ(sharingOf(alice.id)->reads(), aliceReads);
    EXPECT_EQ(sharingOf(bob.id)->reads(), bobReads);
}

// A reaction sealed while a text typed before it still waits for its turn in the outbox goes out
// at once. Held back until the outbox drained, it would reach the peer after chains the peer no
// longer keeps, and could never be read.
TEST_F(TwoContactsTest, AReactionSealedWhileTheOutboxWaitsGoesOutAtOnce)
{
    const auto first = send(a, bob.id, "первое");
    ASSERT_TRUE(sentAll(a, bob.id));
    inbox(b);

    // The next text's first try fails before it is sealed, and its retry is a while off.
    a.service->setRetryDelay([](int) { return std::chrono::seconds(3) * testSlowdown(); });
    server().answerNext("GET", QString::fromStdString("/api/v1/chats/" + bob.id + "/keys"), 503,
        QJsonObject {{"ok", false}}, 1);
    const auto waiting = send(a, bob.id, "второе");
    const auto held = [&] {
        for (const auto &m : messages(a, bob.id)) {
            if (m.id() == waiting)
                return m.pending() && m.map().value("attempts", 0) == 1
                    && !m.map().contains("ciphertext");
        }
        return false;
    };
    ASSERT_TRUE(spinUntil(held));

    const QString posts = QString::fromStdString("/api/v1/chats/" + bob.id + "/messages");
    const auto before = server().log("POST", posts).size();
    ASSERT_TRUE(settle(a.service->react(bob.id, first, "\U0001F44D")).succeeded());
    EXPECT_EQ(server().log("POST", posts).size(), before + 1) << "the reaction waits";
    EXPECT_TRUE(held()) << "the waiting text went out of turn";

    ASSERT_TRUE(settle(a.service->retryPending(bob.id, waiting)).succeeded());
    ASSERT_TRUE(sentAll(a, bob.id));
    inbox(b);
    // In the order they were sealed, the reaction on the first text.
    EXPECT_EQ(texts(b, alice.id, alice.id),
        (std::vector<std::string> {"первое", "Реакция: 👍", "второе"}));
    const auto shown = messages(b, alice.id);
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.front().reactions().count(alice.id), 1u);
}

// A retry or a resume while the drain waits between tries leaves it its pause: the chat's drain
// runs once more afterwards, not at once beside the waiting one.
TEST_F(TwoContactsTest, ARetryOrResumeDuringAPauseBetweenTriesKeepsThePause)
{
    const auto pause = std::chrono::milliseconds(1500) * testSlowdown();
    a.service->setRetryDelay([pause](int) { return pause; });
    const QString keys = QString::fromStdString("/api/v1/chats/" + bob.id + "/keys");
    const QString posts = QString::fromStdString("/api/v1/chats/" + bob.id + "/messages");
    const struct
    {
        const char *why;
        std::function<QCoro::Task<void>(const std::string &id)> action;
    } cases[] = {
        {"retry", [&](const std::string &id) { return a.service->retryPending(bob.id, id); }},
        {"resume", [&](const std::string &) { return a.service->resumePending(bob.id); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        // The first try fails before the text is sealed.
        server().answerNext("GET", keys, 503, QJsonObject {{"ok", false}}, 1);
        const auto id = send(a, bob.id, c.why);
        ASSERT_TRUE(spinUntil([&] {
            const auto all = messages(a, bob.id);
            return !all.empty() && all.back().map().value("attempts", 0) == 1;
        }));
        const auto before = server().log("POST", posts).size();
        ASSERT_TRUE(settle(c.action(id)).succeeded());
        spinUntil([] { return false; }, pause / 3);
        EXPECT_EQ(server().log("POST", posts).size(), before) << "the pause was cut short";
        EXPECT_TRUE(a.service->draining(bob.id));
        ASSERT_TRUE(sentAll(a, bob.id));
    }
    inbox(b);
    EXPECT_EQ(texts(b, alice.id, alice.id), (std::vector<std::string> {"retry", "resume"}));
}
