// ChatsApi against the stand-in server: what each operation sends and how its answer reads, the
// refusal flags, and answers that are empty, unreadable or refused by status.
#include "api/model/chats_checks.h"
#include "chat_side_fixture.h"

using namespace api;
using namespace api::test;

namespace {

// Adds nothing to ChatSideTest; the separate type gives these tests their own suite name.
// googletest builds a new fixture object for every TEST_F, so each test signs up the accounts it
// needs instead of relying on those of another test.
class ChatsApiTest : public ChatSideTest
{
};

// Builds the body expected on the wire independently of the record serializer, so a mistake there
// can't hide on both sides of the comparison.
QJsonObject messageJson(const SendMessageRequest &m)
{
    // messageType is a std::int64_t, which is `long` on some platforms. QJsonValue has
    // constructors for int, qint64, double and bool, so without the cast the call would be
    // ambiguous there.
    QJsonObject o {{"messageId", q(m.messageId)},
        {"messageType", static_cast<qint64>(m.messageType)}, {"ciphertext", q(m.ciphertext)},
        {"consentId", q(m.consentId)}};
    // An unset id must leave its key out altogether: QJsonObject treats a key holding null and a
    // missing key as different. So `first` below, with only a photo id, gives five keys, and
    // `reply`, with only a related id, gives five others.
    if (m.relatedMessageId)
        o.insert("relatedMessageId", q(*m.relatedMessageId));
    if (m.photoId)
        o.insert("photoId", q(*m.photoId));
    return o;
}

// Plays one conversation from key exchange to deletion. A case holds a name, the calls with their
// checks, and the request the server should have seen. Where a case makes several calls, the
// expected request is that of its last call.
TEST_F(ChatsApiTest, EveryOperationSendsItsRequestAndReadsItsAnswer)
{
    const auto alice = signUp("alice");
    const auto bob = signUp("bob");
    // Every key publication and message below must carry this consent id; another one is refused
    // with consentChanged, as the next test shows.
    const auto consentId = befriend(alice, bob);
    const auto api = chats();
    // The two bundles differ, so getChatKeys can show that Alice receives Bob's bundle and not the
    // one she published herself.
    const auto aliceKeys = randomBundle();
    const auto bobKeys = randomBundle();
    // Fields are given by position: the nullopt is relatedMessageId and the last value is photoId.
    // `reply` below swaps the two, so between them both optional members are sent once.
    const SendMessageRequest first {
        newUuid(), 3, randomBase64(64), consentId, std::nullopt, newUuid()};
    const SendMessageRequest reply {
        newUuid(), 2, randomBase64(40), consentId, first.messageId, std::nullopt};
    // The expected body for operations that send none, such as the GET requests, typing and
    // deletion.
    const auto noBody = QJsonValue::Null;
    // The path of the caller's chat with `peer`.
    const auto chatsOf = [](const TestAccount &, const TestAccount &peer) {
        // The path names only the peer. The caller is known from the secret sent with the request,
        // which is why the first parameter is unused and only makes the calls read as caller, then
        // peer.
        return q("/api/v1/chats/" + peer.id);
    };

    // The order of the cases matters, since each relies on what earlier ones left in the chat.
    // Keys must be published before messages can be sent, the sequences 1 and 2 come from the two
    // sends, and the marks checked in listChats come from the sync and read cases above it.
    const std::vector<OperationCase> cases = {
        {"publishChatKeys",
            [&] {
                // Both sides publish here, because a send is refused with keysRequired while the
                // recipient has no bundle.
                const auto r
                    = answer(api.publishChatKeys(bob.id, {consentId, aliceKeys}, alice.auth()));
                EXPECT_TRUE(r.ok);
                EXPECT_EQ(r.errors, std::nullopt);
                EXPECT_TRUE(
                    answer(api.publishChatKeys(alice.id, {consentId, bobKeys}, bob.auth())).ok);
            },
            [&] {
                // Bob published last, so the expected path runs through Alice's id and carries
                // Bob's keys and secret.
                return Seen {"PUT", chatsOf(bob, alice) + "/keys", {},
                    QJsonObject {{"consentId", q(consentId)}, {"keys", bundleJson(bobKeys)}},
                    bob.secret};
            }},
        {"getChatKeys",
            [&] {
                const auto r = answer(api.getChatKeys(bob.id, alice.auth()));
                EXPECT_TRUE(r.ok);
                EXPECT_EQ(r.keys, bobKeys);
            },
            [&] {
                return Seen {"GET", chatsOf(alice, bob) + "/keys", {}, noBody, alice.secret};
            }},
        {"sendChatMessage with a photo",
            [&] {
                const auto r = answer(api.sendChatMessage(bob.id, first, alice.auth()));
                // The message is dereferenced below, so this has to be an ASSERT. Its return
                // leaves only this lambda, not the whole test.
                ASSERT_TRUE(r.ok && r.message);
                EXPECT_EQ(r.message->sequence, 1);
                EXPECT_EQ(r.message->messageId, first.messageId);
                // The request has no sender member; the sender in the answer follows from the
                // account that made the call.
                EXPECT_EQ(r.message->senderId, alice.id);
                EXPECT_EQ(r.message->messageType, 3);
                EXPECT_EQ(r.message->ciphertext, first.ciphertext);
                EXPECT_EQ(r.message->photoId, first.photoId);
                EXPECT_EQ(r.message->deleted, false);
            },
            [&] {
                return Seen {"POST", chatsOf(alice, bob) + "/messages", {}, messageJson(first),
                    alice.secret};
            }},
        {"sendChatMessage replying",
            [&] {
                // Both directions share one counter: this is Bob's first message, yet it gets 2
                // because Alice's took 1.
                EXPECT_EQ(
                    answer(api.sendChatMessage(alice.id, reply, bob.auth())).message->sequence, 2);
            },
            [&] {
                return Seen {
                    "POST", chatsOf(bob, alice) + "/messages", {}, messageJson(reply), bob.secret};
            }},
        {"syncChatMessages without confirmed",
            [&] {
                // Bob reads from the start and confirms nothing. With nullopt the `confirmed`
                // parameter is left out of the query.
                const auto r = answer(api.syncChatMessages(alice.id, 0, std::nullopt, bob.auth()));
                ASSERT_TRUE(r.ok && r.page);
                ASSERT_EQ(r.page->messages.size(), 2u);
                EXPECT_EQ(r.page->nextCursor, 2);
                EXPECT_FALSE(r.page->hasMore);
                // The arguments are the peer, the caller and the cursor that was asked for. Bob is
                // the caller, so Alice's id comes first.
                EXPECT_NO_THROW(checkMessagesPage(*r.page, alice.id, bob.id, 0));
            },
            [&] {
                // includePurged is sent although the caller passes no such argument.
                return Seen {"GET", chatsOf(bob, alice) + "/messages",
                    {{"after", "0"}, {"includePurged", "true"}}, noBody, bob.secret};
            }},
        {"syncChatMessages with confirmed 0",
            [&] {
                // A cursor of 1 skips the first message and leaves only the reply. Confirming 0 is
                // not the same as confirming nothing: the zero must reach the query, so a test for
                // truthiness instead of presence would break this case.
                const auto r = answer(api.syncChatMessages(bob.id, 1, 0, alice.auth()));
                ASSERT_TRUE(r.page);
                ASSERT_EQ(r.page->messages.size(), 1u);
                EXPECT_EQ(r.page->messages[0].messageId, reply.messageId);
            },
            [&] {
                return Seen {"GET", chatsOf(alice, bob) + "/messages",
                    {{"after", "1"}, {"includePurged", "true"}, {"confirmed", "0"}}, noBody,
                    alice.secret};
            }},
        {"readChatMessages",
            [&] {
                // Bob marks sequence 1 as read and shares that, which is what Alice later sees as
                // peerReadSequence 1.
                const auto r = answer(api.readChatMessages(alice.id, {1, true}, bob.auth()));
                EXPECT_TRUE(r.ok);
            },
            [&] {
                return Seen {"POST", chatsOf(bob, alice) + "/read", {},
                    QJsonObject {{"sequence", 1}, {"share", true}}, bob.secret};
            }},
        {"listChats",
            [&] {
                const auto r = answer(api.listChats(alice.auth()));
                ASSERT_EQ(r.chats.size(), 1u);
                const auto &c = r.chats[0];
                EXPECT_EQ(c.peerId, bob.id);
                EXPECT_EQ(c.consentId, consentId);
                // Alice sent 1 and Bob sent 2, so the last message is also the last incoming one
                // for her. She has not marked anything as read, which leaves Bob's reply as her
                // single unread message.
                EXPECT_EQ(c.lastSequence, 2);
                EXPECT_EQ(c.lastIncomingSequence, 2);
                EXPECT_EQ(c.unreadCount, 1);
                EXPECT_EQ(c.peerReadSequence, 1);
                EXPECT_TRUE(c.peerReadAt.has_value());
                // Bob has fetched both messages, but his sync carried no confirmation. Fetching
                // alone does not move the delivered mark, so it stays at 0 without a time.
                EXPECT_EQ(c.peerDeliveredSequence, 0);
                EXPECT_EQ(c.peerDeliveredAt, std::nullopt);
                EXPECT_NO_THROW(checkChatList(r));
            },
            [&] {
                return Seen {"GET", "/api/v1/chats", {}, noBody, alice.secret};
            }},
        {"sendTyping", [&] { EXPECT_TRUE(answer(api.sendTyping(bob.id, alice.auth())).ok); },
            [&] {
                return Seen {"POST", chatsOf(alice, bob) + "/typing", {}, noBody, alice.secret};
            }},
        {"deleteChatMessage",
            [&] {
                EXPECT_TRUE(
                    answer(api.deleteChatMessage(bob.id, first.messageId, alice.auth())).ok);
                // A deleted message keeps its place and sequence in the page and loses only its
                // ciphertext. That is why the page still passes checkMessagesPage, which refuses
                // gaps.
                const auto page = answer(api.syncChatMessages(alice.id, 0, 0, bob.auth())).page;
                ASSERT_TRUE(page && !page->messages.empty());
                EXPECT_EQ(page->messages[0].deleted, true);
                EXPECT_EQ(page->messages[0].ciphertext, "");
                EXPECT_NO_THROW(checkMessagesPage(*page, alice.id, bob.id, 0));
                // A second deletion is refused. It also makes a DELETE the last request of this
                // case, as the expectation below needs; otherwise that would be the GET of the
                // sync above.
                EXPECT_TRUE(
                    answer(api.deleteChatMessage(bob.id, first.messageId, alice.auth())).errors);
            },
            [&] {
                return Seen {"DELETE", chatsOf(alice, bob) + "/messages/" + q(first.messageId), {},
                    noBody, alice.secret};
            }},
    };
    run(cases);
}

// The calls build on each other: key refusals first, then one stored message, then cursors and
// marks measured against it. trueFlags gives the names of the flags that are set, so comparing the
// full list also proves that no other flag was raised.
TEST_F(ChatsApiTest, RefusalsArriveAsTheirErrorFlags)
{
    const auto alice = signUp("alice");
    const auto bob = signUp("bob");
    // Eve has an account but is nobody's contact, so her calls reach the contact checks of each
    // operation.
    const auto eve = signUp("eve");
    const auto consentId = befriend(alice, bob);
    const auto api = chats();
    using Flags = std::vector<std::string>;

    EXPECT_EQ(
        trueFlags(answer(api.getChatKeys(bob.id, alice.auth())).errors), Flags {"keysRequired"});
    EXPECT_EQ(trueFlags(answer(api.getChatKeys(bob.id, eve.auth())).errors),
        Flags {"mutualContactsRequired"});
    EXPECT_EQ(
        trueFlags(
            answer(api.publishChatKeys(bob.id, {newUuid(), randomBundle()}, alice.auth())).errors),
        Flags {"consentChanged"});
    auto broken = randomBundle();
    // Only this member is spoiled, so the refusal can be put down to it.
    broken.registrationId = 0;
    EXPECT_EQ(
        trueFlags(answer(api.publishChatKeys(bob.id, {consentId, broken}, alice.auth())).errors),
        Flags {"invalidKeys"});
    // Publishing reports a missing contact as contactRequired, where the other operations checked
    // with Eve report mutualContactsRequired.
    EXPECT_EQ(
        trueFlags(
            answer(api.publishChatKeys(alice.id, {consentId, randomBundle()}, eve.auth())).errors),
        Flags {"contactRequired"});
    // The refused publications above must not have stored anything: once a bundle is stored, a
    // different one under the same consent gives keyConflict, as the next call shows.
    EXPECT_TRUE(answer(api.publishChatKeys(bob.id, {consentId, randomBundle()}, alice.auth())).ok);
    EXPECT_EQ(
        trueFlags(
            answer(api.publishChatKeys(bob.id, {consentId, randomBundle()}, alice.auth())).errors),
        Flags {"keyConflict"});

    const SendMessageRequest m {
        newUuid(), 2, randomBase64(40), consentId, std::nullopt, std::nullopt};
    // Alice has published her bundle, Bob has not: only Bob can write.
    const auto toBob = answer(api.sendChatMessage(bob.id, m, alice.auth()));
    EXPECT_EQ(toBob.message, std::nullopt);
    EXPECT_EQ(trueFlags(toBob.errors), Flags {"keysRequired"});
    // The same message id works here, so Alice's refused send did not use it up. This is the only
    // message stored in the chat, with sequence 1.
    EXPECT_TRUE(answer(api.sendChatMessage(alice.id, m, bob.auth())).ok);
    // Same id, different ciphertext: an id that is already taken can't be given new content.
    auto conflicting = m;
    conflicting.ciphertext = randomBase64(40);
    EXPECT_EQ(trueFlags(answer(api.sendChatMessage(alice.id, conflicting, bob.auth())).errors),
        Flags {"messageConflict"});
    auto invalid = m;
    // A fresh id keeps messageConflict out of the way, so that the type is the only thing wrong.
    invalid.messageId = newUuid();
    invalid.messageType = 7;
    EXPECT_EQ(trueFlags(answer(api.sendChatMessage(alice.id, invalid, bob.auth())).errors),
        Flags {"invalidMessage"});
    EXPECT_EQ(trueFlags(answer(api.sendChatMessage(bob.id, m, eve.auth())).errors),
        Flags {"mutualContactsRequired"});

    // The chat ends at sequence 1, so a cursor of 2 lies past its end. For the same reason marking
    // 5 as read is refused below.
    const auto pastEnd = answer(api.syncChatMessages(alice.id, 2, std::nullopt, bob.auth()));
    ASSERT_TRUE(pastEnd.errors) << "one message in the chat";
    EXPECT_EQ(pastEnd.page, std::nullopt);
    EXPECT_EQ(trueFlags(pastEnd.errors), Flags {"invalidCursor"});
    EXPECT_EQ(trueFlags(answer(api.syncChatMessages(bob.id, 0, 0, eve.auth())).errors),
        Flags {"mutualContactsRequired"});
    EXPECT_EQ(trueFlags(answer(api.readChatMessages(alice.id, {5, false}, bob.auth())).errors),
        Flags {"invalidSequence"});
    EXPECT_EQ(trueFlags(answer(api.readChatMessages(bob.id, {1, false}, eve.auth())).errors),
        Flags {"mutualContactsRequired"});
    EXPECT_EQ(trueFlags(answer(api.sendTyping(bob.id, eve.auth())).errors),
        Flags {"mutualContactsRequired"});
    // Alice asks to delete the message Bob sent. It exists in their chat but isn't hers, and the
    // answer is notFound.
    EXPECT_EQ(trueFlags(answer(api.deleteChatMessage(bob.id, m.messageId, alice.auth())).errors),
        Flags {"notFound"});
}

// Covers answers the server would not normally give. The peer id belongs to no account, which
// doesn't matter because an answer is prepared before each call.
TEST_F(ChatsApiTest, EmptyUnreadableAndRefusedAnswers)
{
    const auto alice = signUp("alice");
    const auto api = chats();
    const auto peer = newUuid();

    server().answerNextRaw("POST", "/api/v1/chats/{peerId}/typing", 200, QByteArray());
    // An empty body with status 200 is not a failure: the call completes with no record, and the
    // status remains readable.
    const auto empty = done(api.sendTyping(peer, alice.auth()));
    EXPECT_EQ(empty.record, std::nullopt);
    EXPECT_EQ(empty.status, 200);

    server().answerNext("GET", "/api/v1/chats", 200, QJsonObject {});
    auto outcome = settle(api.listChats(alice.auth()));
    // `ok` is required, so an empty object can't be read as a chat list. The failure is of the
    // general kind and keeps the response it came from.
    auto failure = outcome.failure<core::HttpFailure>();
    ASSERT_TRUE(failure) << "an answer without ok";
    EXPECT_EQ(failure->kind(), core::HttpFailureKind::Other);
    EXPECT_TRUE(failure->response().has_value());

    server().answerNext("GET", "/api/v1/chats", 200,
        QJsonObject {{"ok", true}, {"chats", QJsonArray {}}, {"more", 1}});
    EXPECT_TRUE(answer(api.listChats(alice.auth())).chats.empty()) << "extra keys are ignored";

    for (const int status : {400, 401, 403, 429, 500}) {
        SCOPED_TRACE(status);
        server().answerNext("GET", "/api/v1/chats/{peerId}/keys", status,
            QJsonObject {{"ok", false}, {"code", "refused"}});
        // A refusal by status arrives as an HttpFailure even though its body is readable JSON with
        // ok false. Callers therefore find the status in the failure and not error flags in a
        // record.
        const auto refused
            = settle(api.getChatKeys(peer, alice.auth())).failure<core::HttpFailure>();
        ASSERT_TRUE(refused);
        ASSERT_TRUE(refused->response().has_value());
        EXPECT_EQ(refused->response()->status, status);
    }

    // A peer id that could change the path's shape stays inside its one segment.
    const std::string odd = "a/b?c#d%e f";
    server().answerNext("POST", "/api/v1/chats/{peerId}/read", 200, QJsonObject {{"ok", true}});
    EXPECT_TRUE(answer(api.readChatMessages(odd, {1, true}, alice.auth())).ok);
    // rawPath is compared in its encoded form: slash, question mark, hash, percent and space
    // become %2F, %3F, %23, %25 and %20. The percent sign has to be encoded too, or the text after
    // it could be taken for an escape.
    EXPECT_EQ(lastSeen().value("rawPath").toString(), "/api/v1/chats/a%2Fb%3Fc%23d%25e%20f/read");
}

// The size limit on answers depends on the operation: the same body is read as a sync page and
// refused as a chat list.
TEST_F(ChatsApiTest, AFullSyncPageIsReadThoughLargerThanAnyOtherAnswer)
{
    const auto alice = signUp("alice");
    const auto api = chats();
    const auto peer = newUuid();
    // The largest page there is: 100 messages with the longest ciphertext each, over 3 MiB.
    QJsonArray messages;
    // With 32768 units each, 100 ciphertexts make 3,276,800 bytes, against 3,145,728 in 3 MiB; 'A'
    // takes one byte in UTF-8. The deleted and purged flags are left out because they default to
    // false.
    for (int i = 1; i <= 100; ++i) {
        messages.append(QJsonObject {{"messageId", q(newUuid())}, {"senderId", q(peer)},
            {"sequence", i}, {"messageType", 2},
            {"ciphertext", QString(static_cast<qsizetype>(kMaxCiphertextUnits), u'A')},
            {"createdAt", "2026-01-02T03:04:05.000Z"}});
    }
    const QJsonObject page {{"ok", true},
        {"page", QJsonObject {{"messages", messages}, {"nextCursor", 100}, {"hasMore", false}}}};
    server().answerNext("GET", "/api/v1/chats/{peerId}/messages", 200, page);
    const auto synced = answer(api.syncChatMessages(peer, 0, std::nullopt, alice.auth()));
    ASSERT_TRUE(synced.page);
    EXPECT_EQ(synced.page->messages.size(), 100U);

    // The same bytes as the answer of an operation that never needs them are refused.
    server().answerNext("GET", "/api/v1/chats", 200, page);
    // Size is the only thing that can fail here. The body has ok true, the unknown `page` key
    // would be ignored and missing chats read as an empty list, so without the limit this call
    // would succeed.
    const auto refused = settle(api.listChats(alice.auth())).failure<core::HttpFailure>();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->kind(), core::HttpFailureKind::AnswerTooLarge);
}

} // namespace
