/*
 * Runs chat services for two accounts against a test server that can be told to fail chosen
 * requests, and checks what each device ends up storing. A case usually signs up two accounts,
 * makes them contacts, opens a device for each and publishes the receiver's keys before the first
 * send. After that, sending goes through the queue of one service and arrives only when the other
 * device runs an inbox pass, so nearly every check on the receiver follows such a pass. Records
 * are read by key, which makes the key layout part of what the cases pin down.
 */
#include "chat_engine_fixture.h"
#include "features/chats/domain/chat_failure.h"

using namespace chats;
using namespace chats::test;

TEST_F(ChatEngineTest, TwoAccountsExchangeMessagesBothWays)
{
    const auto alice = signUp("alice");
    const auto bob = signUp("bob");
    befriend(alice, bob);
    auto a = device(alice);
    auto b = device(bob);

    // Bob's bundle is out before Alice writes.
    ASSERT_TRUE(settle(b.service->publishAcceptedKeys()).succeeded());
    const auto first = send(a, bob.id, "привет, Боб");
    ASSERT_TRUE(sentAll(a, bob.id));
    // The key is the chat's peer, then the sender, then the message id. On Alice's device the peer
    // is Bob and the sender is Alice; on Bob's device both places hold Alice's id. Type 3 is the
    // pre-key message that opens the session.
    EXPECT_EQ(record(a, "message:" + bob.id + ":" + alice.id + ":" + first)->at("type"), 3);

    const auto unread = inbox(b);
    EXPECT_EQ(unread.at(alice.id), 1);
    EXPECT_EQ(texts(b, alice.id, alice.id), (std::vector<std::string> {"привет, Боб"}));
    const auto received = record(b, "message:" + alice.id + ":" + alice.id + ":" + first);
    ASSERT_TRUE(received);
    EXPECT_EQ(received->at("type"), 3);
    EXPECT_EQ(received->at("pending"), false);

    // Bob answers over the session the pre-key message opened: a normal message.
    const auto reply = send(b, alice.id, "здравствуй, Алиса 🙂");
    ASSERT_TRUE(sentAll(b, alice.id));
    EXPECT_EQ(record(b, "message:" + alice.id + ":" + bob.id + ":" + reply)->at("type"), 2);
    EXPECT_EQ(inbox(a).at(bob.id), 1);
    EXPECT_EQ(texts(a, bob.id, bob.id),
        (std::vector<std::string> {"здравствуй, Алиса 🙂"}));

    send(a, bob.id, "второе");
    send(a, bob.id, "третье");
    ASSERT_TRUE(sentAll(a, bob.id));
    inbox(b);
    // Both later messages follow the first in the order they were queued; the earlier text is
    // still there and is not repeated by the second pass.
    EXPECT_EQ(texts(b, alice.id, alice.id),
        (std::vector<std::string> {"привет, Боб", "второе", "третье"}));

    // Delivery and read marks reach the sender.
    const auto lastSequence = messages(b, alice.id).back().sequence().value_or(0);
    ASSERT_TRUE(settle(b.service->markRead(alice.id, lastSequence, true)).succeeded());
    inbox(a);
    const auto receipts = record(a, "receipts:" + bob.id);
    ASSERT_TRUE(receipts);
    // Delivery is what the peer's pulls have consumed; its next pull moves it further.
    EXPECT_GE(receipts->at("delivered").get<std::int64_t>(), 1);
    EXPECT_EQ(receipts->at("read"), lastSequence);
    // A chat with nothing unread is missing from the map rather than listed with a count of zero.
    EXPECT_TRUE(inbox(b).empty());
}

TEST_F(ChatEngineTest, QueuedMessagesArriveOnceAndInOrderThroughServerFaults)
{
    const auto alice = signUp("alice");
    const auto bob = signUp("bob");
    befriend(alice, bob);
    auto a = device(alice);
    auto b = device(bob);
    ASSERT_TRUE(settle(b.service->publishAcceptedKeys()).succeeded());
    // This message goes out before any fault is set up, so the session and the first sequence
    // exist when the faults begin.
    send(a, bob.id, "0");
    ASSERT_TRUE(sentAll(a, bob.id));

    const QString posts = QString::fromStdString("/api/v1/chats/" + bob.id + "/messages");
    // Six posts are set to go wrong: two lost answers, two 503 answers, one dropped request and
    // one more lost answer. After a lost answer the sender cannot tell whether its message was
    // stored, so the retry must not show up as a second copy.
    server().script({{"method", "POST"}, {"path", posts}, {"dropAnswer", true}, {"times", 2}});
    server().answerNext("POST", posts, 503, QJsonObject {{"ok", false}}, 2);
    server().dropNext("POST", posts, 1);
    server().script({{"method", "POST"}, {"path", posts}, {"dropAnswer", true}});
    std::vector<std::string> sent;
    for (int i = 1; i <= 6; ++i)
        sent.push_back(std::to_string(i));
    for (const auto &text : sent)
        send(a, bob.id, text);
    // The longer limit leaves room for the pauses between the retries.
    ASSERT_TRUE(sentAll(a, bob.id, std::chrono::seconds(60)));

    inbox(b);
    sent.insert(sent.begin(), "0");
    EXPECT_EQ(texts(b, alice.id, alice.id), sent);
    // Each sequence must be strictly above the last. A message without one counts as 0 and fails
    // as well, because the comparison starts at 0.
    std::int64_t previous = 0;
    for (const auto &m : messages(b, alice.id)) {
        EXPECT_GT(m.sequence().value_or(0), previous);
        previous = m.sequence().value_or(0);
    }
}

TEST_F(ChatEngineTest, ARestartInTheMiddleResumesTheOutbox)
{
    const auto alice = signUp("alice");
    const auto bob = signUp("bob");
    befriend(alice, bob);
    auto a = device(alice);
    auto b = device(bob);
    ASSERT_TRUE(settle(b.service->publishAcceptedKeys()).succeeded());
    // With an hour between tries, a second attempt cannot happen while the case runs, so the
    // attempt count stays at 1 until the restart.
    a.service->setRetryDelay([](int) { return std::chrono::hours(1); });
    const QString posts = QString::fromStdString("/api/v1/chats/" + bob.id + "/messages");
    server().answerNext("POST", posts, 503, QJsonObject {{"ok", false}}, 1);
    send(a, bob.id, "раз");
    send(a, bob.id, "два");
    send(a, bob.id, "три");
    // Stopping earlier could catch the queue before its first try. The stored count of 1 shows
    // that the 503 was received and written down.
    ASSERT_TRUE(spinUntil([&] {
        const auto pending = messages(a, bob.id);
        return !pending.empty() && pending.front().map().value("attempts", 0) == 1;
    }));
    // The drain waits an hour before its next try; the process stops meanwhile.
    stop(a);
    start(a, alice);
    // The disposed drain ended in its pause and recorded nothing more.
    EXPECT_EQ(messages(a, bob.id).front().map().at("attempts"), 1);
    // The single 503 was used up before the restart, so the resumed queue can send all three,
    // starting with the one that failed.
    a.service->startPending();
    ASSERT_TRUE(sentAll(a, bob.id));
    inbox(b);
    EXPECT_EQ(texts(b, alice.id, alice.id), (std::vector<std::string> {"раз", "два", "три"}));
}

TEST_F(ChatEngineTest, AMessageThatCanNeverBeReadBecomesAnEntryAndReceivingGoesOn)
{
    const auto alice = signUp("alice");
    const auto bob = signUp("bob");
    const auto consentId = befriend(alice, bob);
    auto a = device(alice);
    auto b = device(bob);
    ASSERT_TRUE(settle(b.service->publishAcceptedKeys()).succeeded());
    ASSERT_TRUE(settle(a.service->publishAcceptedKeys()).succeeded());
    // Garbage that passes every stream check but opens under no session.
    const auto garbage = api::test::newUuid();
    // The post goes straight to the server with Alice's credentials and bypasses her service. It
    // claims type 2, a normal message, but holds 120 random bytes. It is stored before the real
    // message, so Bob meets it first.
    answer(chats().sendChatMessage(bob.id,
        {garbage, 2, api::test::randomBase64(120), consentId, std::nullopt, std::nullopt},
        alice.auth()));
    send(a, bob.id, "настоящее");
    ASSERT_TRUE(sentAll(a, bob.id));

    // While the unreadable message is still being retried, it holds back the readable one behind
    // it: the chat is listed as unverified and shows no text at all.
    for (int pass = 1; pass <= ChatService::kUnreadableAfter; ++pass) {
        SCOPED_TRACE(pass);
        inbox(b);
        EXPECT_TRUE(b.service->unverifiedInboxPeers().count(alice.id));
        EXPECT_TRUE(texts(b, alice.id, alice.id).empty());
    }
    // This is pass kUnreadableAfter + 1. The placeholder now takes the place of the garbage, the
    // message behind it comes through, and both count as unread.
    const auto unread = inbox(b);
    EXPECT_TRUE(b.service->unverifiedInboxPeers().empty());
    EXPECT_EQ(texts(b, alice.id, alice.id),
        (std::vector<std::string> {ChatService::kUnreadableText, "настоящее"}));
    EXPECT_EQ(unread.at(alice.id), 2);
}

TEST_F(ChatEngineTest, ATransientFailureHoldsTheChatWithoutMarkingAnything)
{
    const auto alice = signUp("alice");
    const auto bob = signUp("bob");
    befriend(alice, bob);
    auto a = device(alice);
    auto b = device(bob);
    ASSERT_TRUE(settle(b.service->publishAcceptedKeys()).succeeded());
    send(a, bob.id, "раз");
    ASSERT_TRUE(sentAll(a, bob.id));
    const QString pulls = QString::fromStdString("/api/v1/chats/" + alice.id + "/messages");
    // As many passes as it took to give up on the garbage message in the case above. Here the pull
    // itself fails, so no pass may count against the message, and the clean pass afterwards must
    // still deliver its real text.
    for (int pass = 0; pass < ChatService::kUnreadableAfter + 1; ++pass) {
        server().answerNext("GET", pulls, 503, QJsonObject {{"ok", false}}, 1);
        inbox(b);
        EXPECT_TRUE(b.service->unverifiedInboxPeers().count(alice.id));
    }
    inbox(b);
    EXPECT_EQ(texts(b, alice.id, alice.id), (std::vector<std::string> {"раз"}));
}

TEST_F(ChatEngineTest, SendersRefuseWhatReceiversWouldRefuse)
{
    const auto alice = signUp("alice");
    auto a = device(alice);
    const std::string peer = "8a1d2c3b-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
    // Returns an empty string when the message was queued and the failure text otherwise, so
    // comparing with "" tells the two apart.
    const auto refused = [&](std::string text, QueueOptions options) {
        auto outcome = settle(a.service->queueSend(peer, std::move(text), std::move(options)));
        return outcome.succeeded() ? std::string() : failureText(outcome.error);
    };
    QueueOptions forwardedLineFeed;
    forwardedLineFeed.forwardedFrom = "Анна\nи Борис";
    EXPECT_NE(refused("текст", forwardedLineFeed), "");
    QueueOptions longTitle;
    longTitle.preview = LinkPreview {"https://example.org", std::string(201, 't'), std::nullopt};
    EXPECT_NE(refused("https://example.org", longTitle), "");
    // Ordinary spaces and a no-break space alone count as an empty text.
    EXPECT_EQ(refused(" \u00a0 ", {}), "Введите от 1 до 8000 символов.");
    // None of the refused sends left a record in the queue.
    EXPECT_TRUE(messages(a, peer).empty());

    // A forwarded name cut at 64 units never splits a surrogate pair.
    QueueOptions emojiName;
    // 63 letters and an emoji of two UTF-16 units make 65 units. A cut at 64 would split the pair,
    // so the whole emoji goes and 63 letters remain.
    emojiName.forwardedFrom = std::string(63, 'a') + "\U0001F600";
    EXPECT_EQ(refused("текст", emojiName), "");
    const auto stored = messages(a, peer);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored.front().map().at("forwarded"), std::string(63, 'a'));
}

TEST_F(ChatEngineTest, TwoDevicesOfOneAccountTakeTurnsOverTheSharedChatState)
{
    twoDevicesTakeTurns();
}

TEST_F(ChatEngineTest, AReadMarkTheServerMissedIsSentByTheNextInboxPass)
{
    const auto alice = signUp("alice");
    const auto bob = signUp("bob");
    befriend(alice, bob);
    auto a = device(alice);
    auto b = device(bob);
    ASSERT_TRUE(settle(b.service->publishAcceptedKeys()).succeeded());
    send(a, bob.id, "раз");
    send(a, bob.id, "два");
    ASSERT_TRUE(sentAll(a, bob.id));
    EXPECT_EQ(inbox(b).at(alice.id), 2);

    const QString reads = QString::fromStdString("/api/v1/chats/" + alice.id + "/read");
    server().answerNext("POST", reads, 503, QJsonObject {{"ok", false}}, 1);
    // The local read goes through; the lost server mark is the inbox pass's to send again.
    EXPECT_TRUE(settle(b.service->markRead(alice.id, 2, true)).succeeded());
    EXPECT_TRUE(inbox(b).empty());
    // One post is the mark answered with 503, the other is the repeat by the inbox pass. A third
    // would mean that the mark was sent again after it had arrived.
    EXPECT_EQ(server().log("POST", reads).size(), 2);
    inbox(a);
    EXPECT_EQ(record(a, "receipts:" + bob.id)->at("read"), 2);
}

TEST_F(TwoContactsTest, AMessageDeletedForBothSidesAfterThePeerPulledItGoesAtThePeersNextPull)
{
    const auto gone = send(a, bob.id, "передумаю");
    send(a, bob.id, "останется");
    ASSERT_TRUE(sentAll(a, bob.id));
    inbox(b);
    ASSERT_EQ(texts(b, alice.id, alice.id), (std::vector<std::string> {"передумаю", "останется"}));

    // Bob's cursor is already past the message when Alice deletes it.
    ASSERT_TRUE(settle(a.service->deleteForEveryone(bob.id, gone)).succeeded());
    EXPECT_EQ(texts(a, bob.id, alice.id), (std::vector<std::string> {"останется"}));
    inbox(b);
    EXPECT_EQ(texts(b, alice.id, alice.id), (std::vector<std::string> {"останется"}));
    // The message record is gone, while a separate mark under its id remains on the device.
    EXPECT_FALSE(record(b, "message:" + alice.id + ":" + alice.id + ":" + gone));
    EXPECT_TRUE(record(b, "deleted:" + alice.id + ":" + gone));

    // Later messages still arrive after the deletion's place.
    send(a, bob.id, "после удаления");
    ASSERT_TRUE(sentAll(a, bob.id));
    inbox(b);
    EXPECT_EQ(
        texts(b, alice.id, alice.id), (std::vector<std::string> {"останется", "после удаления"}));
}
