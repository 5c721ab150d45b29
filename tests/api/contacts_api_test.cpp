// ContactsApi against the stand-in server: contacts, contact requests and blocked users, what
// each operation sends and how its answer reads, and the refusal flags.
#include "account_side_fixture.h"
#include "api/operations/accounts_api.h"
#include "api/operations/contacts_api.h"

using namespace api;
using namespace api::test;

namespace {

// Fixture for the contacts tests. Its helpers build an API object over client() and
// standardSerializers() at each call and keep nothing between calls, so what links the steps of a
// test is the state on the server.
class ContactsApiTest : public AccountSideTest
{
protected:
    ContactsApi contacts() const { return ContactsApi(client(), standardSerializers()); }

    // Publishes a fresh random key as version 1 and returns it, so a test can compare whole keys
    // with what the server hands back. The version in the returned key and the one in the call
    // must stay the same for that comparison to hold.
    RequestProfileKey publishKey(const TestAccount &account)
    {
        RequestProfileKey key {newUuid(), randomBase64(32), 1};
        AccountsApi accounts(client(), standardSerializers());
        // EXPECT and not ASSERT, because ASSERT macros can't be used in a function that returns a
        // value. A failed publish therefore still returns the key, and the test goes on.
        EXPECT_TRUE(answer(accounts.publishProfileRequestKey(
                               {key.keyId, key.publicKey, 1, std::nullopt}, account.auth()))
                        .ok);
        return key;
    }
};

// Nothing is encrypted here: nonce and ciphertext are random bytes, and only the key ids are real.
// The nonce must be 24 bytes, as the refusal test shows that 23 are turned down.
EncryptedGreeting greetingFor(const RequestProfileKey &sender, const RequestProfileKey &recipient)
{
    return {1, sender.keyId, recipient.keyId, randomBase64(24), randomBase64(48)};
}

// Spells out the expected JSON by hand, apart from the serializers under test. The version is the
// constant 1, so it fits greetings made by greetingFor and no other version.
QJsonObject greetingJson(const EncryptedGreeting &g)
{
    return {{"protocolVersion", 1}, {"senderKeyId", QString::fromStdString(g.senderKeyId)},
        {"recipientKeyId", QString::fromStdString(g.recipientKeyId)},
        {"nonce", QString::fromStdString(g.nonce)},
        {"ciphertext", QString::fromStdString(g.ciphertext)}};
}

// Joins the parts as they are, without adding slashes, so prefix and suffix must bring their own:
// "/api/v1/contact-requests/", an id and "/accept" give "/api/v1/contact-requests/<id>/accept".
QString path(const std::string &prefix, const std::string &id, const std::string &suffix = {})
{
    return QString::fromStdString(prefix + id + suffix);
}

// The cases tell one story on shared server state and depend on their order: Alice asks Bob and
// Carol, Bob accepts, Carol rejects, then contacts and blocks are read and undone. In each case
// the first lambda makes the call and checks the answer, and the second gives the request that
// should have gone out.
TEST_F(ContactsApiTest, EveryOperationSendsItsRequestAndReadsItsAnswer)
{
    const auto alice = signUp("alice");
    const auto bob = signUp("bob");
    const auto carol = signUp("carol");
    const auto aliceKey = publishKey(alice);
    const auto bobKey = publishKey(bob);
    const auto greeting = greetingFor(aliceKey, bobKey);
    const auto api = contacts();
    // The caller chooses the request ids, so they can be fixed up front and named again by later
    // cases and by the expected paths.
    const auto toBob = newUuid();
    const auto toCarol = newUuid();
    const auto bobToCarol = newUuid();
    const auto noBody = QJsonValue::Null;
    // Filled by the accept case and read by listContacts, which would compare with an empty string
    // if it ran first.
    std::string consentId;

    const std::vector<OperationCase> cases = {
        {"sendContactRequest with a greeting",
            [&] {
                const auto r
                    = answer(api.sendContactRequest(toBob, {bob.id, greeting}, alice.auth()));
                // ASSERT leaves this lambda at once, which keeps the lines below from reading an
                // empty optional.
                ASSERT_TRUE(r.request);
                EXPECT_EQ(r.request->status, "pending");
                EXPECT_EQ(r.request->nickname, "bob") << "the sender sees the recipient";
                EXPECT_EQ(r.request->greeting, greeting);
                // The request carried just the key ids inside the greeting, yet the answer holds
                // both full keys, equal to those publishKey returned.
                EXPECT_EQ(r.request->senderKey, aliceKey);
                EXPECT_EQ(r.request->recipientKey, bobKey);
                EXPECT_EQ(r.request->consentId, std::nullopt);
            },
            [&] {
                return Seen {"PUT", path("/api/v1/contact-requests/", toBob), {},
                    QJsonObject {{"userId", QString::fromStdString(bob.id)},
                        {"greeting", greetingJson(greeting)}},
                    alice.secret};
            }},
        {"sendContactRequest without a greeting",
            [&] {
                const auto r = answer(
                    api.sendContactRequest(toCarol, {carol.id, std::nullopt}, alice.auth()));
                ASSERT_TRUE(r.request);
                EXPECT_EQ(r.request->greeting, std::nullopt);
            },
            [&] {
                // The body has no "greeting" member at all: a missing greeting is left out, not
                // sent as null.
                return Seen {"PUT", path("/api/v1/contact-requests/", toCarol), {},
                    QJsonObject {{"userId", QString::fromStdString(carol.id)}}, alice.secret};
            }},
        {"getContactRequest",
            [&] {
                const auto r = answer(api.getContactRequest(toBob, bob.auth()));
                ASSERT_TRUE(r.request);
                // The nickname depends on who reads: the request toBob showed "bob" to Alice and
                // shows "alice" to Bob.
                EXPECT_EQ(r.request->nickname, "alice") << "the recipient sees the sender";
                EXPECT_EQ(r.request->senderId, alice.id);
            },
            [&] {
                return Seen {
                    "GET", path("/api/v1/contact-requests/", toBob), {}, noBody, bob.secret};
            }},
        {"getContactRequestStatus",
            [&] { EXPECT_TRUE(answer(api.getContactRequestStatus(toBob, bob.auth())).exists); },
            [&] {
                return Seen {"GET", path("/api/v1/contact-requests/", toBob, "/status"), {}, noBody,
                    bob.secret};
            }},
        {"getContactRequestMetadata",
            [&] {
                // Alice's request to Carol must not turn up here, so the comparison is with the
                // whole list and not a search for toBob.
                EXPECT_EQ(answer(api.getContactRequestMetadata(bob.auth())).incomingIds,
                    std::vector<std::string> {toBob});
            },
            [&] {
                return Seen {"GET", "/api/v1/contact-requests/metadata", {}, noBody, bob.secret};
            }},
        {"listIncomingContactRequests without a cursor",
            [&] {
                const auto r = answer(api.listIncomingContactRequests(std::nullopt, bob.auth()));
                ASSERT_EQ(r.requests.size(), 1u);
                EXPECT_EQ(r.requests[0].id, toBob);
                EXPECT_EQ(r.hasMore, false);
                EXPECT_EQ(r.nextCursor, std::nullopt);
            },
            [&] {
                return Seen {"GET", "/api/v1/contact-requests/incoming", {}, noBody, bob.secret};
            }},
        {"listOutgoingContactRequests with a cursor",
            [&] {
                // "c1" is not a cursor taken from an earlier answer, so the server refuses it. The
                // case still shows that the cursor travels as a query parameter, while the listing
                // without one has an empty query.
                const auto r
                    = answer(api.listOutgoingContactRequests(std::string("c1"), alice.auth()));
                EXPECT_EQ(trueFlags(r.errors), std::vector<std::string> {"invalidCursor"});
            },
            [&] {
                return Seen {"GET", "/api/v1/contact-requests/outgoing", {{"cursor", "c1"}}, noBody,
                    alice.secret};
            }},
        {"acceptContactRequest sends no body",
            [&] {
                const auto r = answer(api.acceptContactRequest(toBob, bob.auth()));
                ASSERT_TRUE(r.request && r.request->consentId);
                EXPECT_EQ(r.request->status, "accepted");
                // Accepting is the step that brings the consent id, which was none while the
                // request was pending. It is kept so that listContacts can be checked against the
                // same value.
                consentId = *r.request->consentId;
            },
            [&] {
                return Seen {"POST", path("/api/v1/contact-requests/", toBob, "/accept"), {},
                    noBody, bob.secret};
            }},
        {"rejectContactRequest",
            [&] {
                // value() throws if the answer has no request, so a refusal fails the test instead
                // of reading an empty optional.
                EXPECT_EQ(
                    answer(api.rejectContactRequest(toCarol, carol.auth())).request.value().status,
                    "rejected");
            },
            [&] {
                return Seen {"POST", path("/api/v1/contact-requests/", toCarol, "/reject"), {},
                    noBody, carol.secret};
            }},
        {"cancelContactRequest",
            [&] {
                // Bob needs a request of his own to cancel. It is sent first so that the cancel is
                // the last request of the case, the one described below.
                answer(api.sendContactRequest(bobToCarol, {carol.id, std::nullopt}, bob.auth()));
                EXPECT_EQ(
                    answer(api.cancelContactRequest(bobToCarol, bob.auth())).request.value().status,
                    "cancelled");
            },
            [&] {
                return Seen {"POST", path("/api/v1/contact-requests/", bobToCarol, "/cancel"), {},
                    noBody, bob.secret};
            }},
        {"listContacts",
            [&] {
                const auto r = answer(api.listContacts(alice.auth()));
                // Carol rejected her request, so Bob is the one contact. This must run before
                // removeContact.
                ASSERT_EQ(r.contacts.size(), 1u);
                EXPECT_EQ(r.contacts[0].id, bob.id);
                EXPECT_TRUE(r.contacts[0].canMessage);
                EXPECT_EQ(r.contacts[0].consentId, consentId);
                EXPECT_TRUE(r.contacts[0].addedAt);
            },
            [&] {
                return Seen {"GET", "/api/v1/contacts", {}, noBody, alice.secret};
            }},
        {"blockUser sends a PUT without a body",
            [&] { EXPECT_TRUE(answer(api.blockUser(carol.id, alice.auth())).ok); },
            [&] {
                return Seen {
                    "PUT", path("/api/v1/blocked-users/", carol.id), {}, noBody, alice.secret};
            }},
        {"listBlockedUsers without a cursor",
            [&] {
                const auto r = answer(api.listBlockedUsers(std::nullopt, alice.auth()));
                // Relies on the block made in the earlier case and must come before unblockUser.
                ASSERT_EQ(r.users.size(), 1u);
                EXPECT_EQ(r.users[0].id, carol.id);
                EXPECT_EQ(r.users[0].displayName, std::nullopt);
                EXPECT_EQ(r.hasMore, false);
            },
            [&] {
                return Seen {"GET", "/api/v1/blocked-users", {}, noBody, alice.secret};
            }},
        {"listBlockedUsers with a cursor",
            [&] {
                EXPECT_EQ(
                    trueFlags(answer(api.listBlockedUsers(std::string("c2"), alice.auth())).errors),
                    std::vector<std::string> {"invalidCursor"});
            },
            [&] {
                return Seen {
                    "GET", "/api/v1/blocked-users", {{"cursor", "c2"}}, noBody, alice.secret};
            }},
        {"unblockUser sends a DELETE on the same path",
            [&] { EXPECT_TRUE(answer(api.unblockUser(carol.id, alice.auth())).ok); },
            [&] {
                return Seen {
                    "DELETE", path("/api/v1/blocked-users/", carol.id), {}, noBody, alice.secret};
            }},
        {"removeContact", [&] { EXPECT_TRUE(answer(api.removeContact(bob.id, alice.auth())).ok); },
            [&] {
                // Removal comes last because listContacts needs Bob to be a contact still.
                return Seen {"DELETE", path("/api/v1/contacts/", bob.id), {}, noBody, alice.secret};
            }},
    };
    run(cases);
}

// Each refusal needs its own history on the server, so the setup first leaves one used request id
// and one rejected request behind.
TEST_F(ContactsApiTest, RefusalsArriveAsTheirErrorFlagsInMemberOrder)
{
    const auto alice = signUp("alice");
    const auto bob = signUp("bob");
    const auto dan = signUp("dan");
    const auto aliceKey = publishKey(alice);
    const auto bobKey = publishKey(bob);
    const auto api = contacts();
    // The default id is evaluated anew at each call, so every send is a new request unless the
    // caller passes an id. The conflict case passes one on purpose.
    const auto send = [&](const TestAccount &from, const std::string &to,
                          std::optional<EncryptedGreeting> g, std::string id = newUuid()) {
        return answer(api.sendContactRequest(id, {to, std::move(g)}, from.auth()));
    };
    const auto used = newUuid();
    send(alice, dan.id, std::nullopt, used);
    const auto rejected = newUuid();
    // Bob's rejection of this request is what makes Dan's next request to him come too soon in the
    // table below.
    send(dan, bob.id, std::nullopt, rejected);
    answer(api.rejectContactRequest(rejected, bob.auth()));

    auto stale = greetingFor(aliceKey, bobKey);
    // Bob never published this id, while the rest of the greeting stays valid, so the recipient
    // key is the one thing left to refuse.
    stale.recipientKeyId = newUuid();
    auto badNonce = greetingFor(aliceKey, bobKey);
    // One byte short of the 24 that greetingFor uses.
    badNonce.nonce = randomBase64(23);

    const struct
    {
        const char *why;
        // The common return type lets sends and a read share one table.
        std::function<ContactRequestResponse()> call;
        std::string flag;
    } cases[] = {
        {"a request to oneself", [&] { return send(alice, alice.id, std::nullopt); },
            "invalidUser"},
        {"a nonce of 23 bytes", [&] { return send(alice, bob.id, badNonce); }, "invalidGreeting"},
        {"an unknown request",
            [&] { return answer(api.getContactRequest(newUuid(), alice.auth())); },
            "requestUnavailable"},
        {"a used id with other content", [&] { return send(alice, bob.id, std::nullopt, used); },
            "requestConflict"},
        {"a greeting sealed to a replaced key", [&] { return send(alice, bob.id, stale); },
            "keyStale"},
        {"a request soon after a rejection", [&] { return send(dan, bob.id, std::nullopt); },
            "retryLater"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        const auto r = c.call();
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.request, std::nullopt);
        // Comparing the full list means a second flag set by mistake fails the case too.
        EXPECT_EQ(trueFlags(r.errors), std::vector<std::string> {c.flag});
        // Checks both directions: retryAt must be there for retryLater and absent for the other
        // flags.
        EXPECT_EQ(r.retryAt.has_value(), c.flag == "retryLater");
    }

    // Done after the table, whose cases need Alice and Bob not to be contacts yet. Bob asks and
    // Alice accepts, so the refusal below also shows that being contacts works in the direction
    // opposite to the request.
    const auto accepted = newUuid();
    send(bob, alice.id, std::nullopt, accepted);
    answer(api.acceptContactRequest(accepted, alice.auth()));
    EXPECT_EQ(trueFlags(send(alice, bob.id, std::nullopt).errors),
        std::vector<std::string> {"alreadyContact"});
    EXPECT_EQ(trueFlags(answer(api.blockUser(alice.id, alice.auth())).errors),
        std::vector<std::string> {"invalidUser"});
    // Dan got a request from Alice but never accepted it, so there is nothing to remove.
    EXPECT_FALSE(answer(api.removeContact(dan.id, alice.auth())).ok) << "not a contact";
}

} // namespace
