// AccountsApi against the stand-in server: what each operation sends and how its answer reads,
// and the refusal flags of every errors record of the area.
#include "account_side_fixture.h"
#include "api/operations/accounts_api.h"

using namespace api;
using namespace api::test;

namespace {

class AccountsApiTest : public AccountSideTest
{
protected:
    // Returns a new AccountsApi by value on each call, wired to the fixture's client and the
    // standard serializers. Each test makes one and keeps it for all of its cases.
    AccountsApi accounts() const { return AccountsApi(client(), standardSerializers()); }
};

// Every call gives a different id and key, so an equality check against a published key cannot
// succeed by mixing up two keys. The braces follow member order: keyId, publicKey,
// protocolVersion.
RequestProfileKey newKey()
{
    return {newUuid(), randomBase64(32), 1};
}

// Each case pairs a call, with checks on its answer, with the request the server should have seen.
// The cases share one server and build on each other, so their order matters: the key is
// published, read, then revoked, and the avatar is uploaded, read, then deleted. Moving or
// removing one can break those after it.
TEST_F(AccountsApiTest, EveryOperationSendsItsRequestAndReadsItsAnswer)
{
    const auto alice = signUp("alice");
    const auto bob = signUp("bob");
    const auto api = accounts();
    // The client chooses the account id and the secret itself. They are made once here so that the
    // call and the expected request body use the same values.
    const auto carolId = newUuid();
    const auto carolSecret = randomBase64(32);
    const auto key = newKey();
    // The first four bytes are how a JPEG file begins, which is what lets the server take it as an
    // image; 64 random bytes follow, 68 in all. The refusal test sends random bytes without that
    // start and gets invalidImage.
    const std::string jpeg
        = (QByteArray::fromHex("ffd8ffe0") + randomBytes(64)).toBase64().toStdString();
    // Empty until the updateAvatar case stores the id from the server's answer. The getAvatar case
    // then reads it through its reference capture, both for the call and for the expected path.
    std::string avatarId;

    const std::vector<OperationCase> cases = {
        {"registerUser without a display name",
            [&] {
                // No displayName is set, so the expected body below has no such key at all, rather
                // than a null.
                const auto r = done(api.registerUser(make<RegisterUserRequest>([&](auto &b) {
                    b.set(&RegisterUserRequest::accountId, carolId)
                        .set(&RegisterUserRequest::nickname, std::string("carol"))
                        .set(&RegisterUserRequest::deviceSecret, carolSecret)
                        .set(&RegisterUserRequest::deviceName, std::string("Mac"))
                        .set(&RegisterUserRequest::platform, std::string("macos"));
                })));
                // An ASSERT inside these lambdas leaves only the lambda, not the test. It guards
                // the dereferences that follow it in the same case.
                ASSERT_TRUE(r.record && r.record->account);
                EXPECT_TRUE(r.record->ok);
                EXPECT_EQ(r.record->account->id, carolId);
                EXPECT_EQ(r.record->account->nickname, "carol");
                EXPECT_EQ(r.record->account->displayName, std::nullopt);
                EXPECT_EQ(r.status, 200);
            },
            [&] {
                // The last field, the secret, is left out because registration is the one call
                // here made without an account's credentials; the other cases name the caller's
                // secret.
                return Seen {"POST", "/api/v1/users", {},
                    QJsonObject {{"accountId", QString::fromStdString(carolId)},
                        {"nickname", "carol"},
                        {"deviceSecret", QString::fromStdString(carolSecret)},
                        {"deviceName", "Mac"}, {"platform", "macos"}}};
            }},
        {"searchUsers",
            [&] {
                // "bo" fits bob but neither alice nor carol, whom the previous case has
                // registered, so exactly one user is expected.
                const auto r = done(api.searchUsers("bo", alice.auth()));
                ASSERT_TRUE(r.record);
                ASSERT_EQ(r.record->users.size(), 1u);
                EXPECT_EQ(r.record->users[0].id, bob.id);
                EXPECT_EQ(r.record->users[0].relationshipStatus, "none");
                EXPECT_FALSE(r.record->hasMore);
                EXPECT_FALSE(r.record->errors);
            },
            [&] {
                return Seen {
                    "GET", "/api/v1/users", {{"query", "bo"}}, QJsonValue::Null, alice.secret};
            }},
        {"getProfile",
            [&] {
                const auto r = done(api.getProfile(alice.auth()));
                ASSERT_TRUE(r.record);
                EXPECT_EQ(r.record->profile.id, alice.id);
                EXPECT_EQ(r.record->profile.nickname, "alice");
                // Holds only while this case comes before updateAvatar.
                EXPECT_EQ(r.record->profile.avatarId, std::nullopt);
            },
            [&] {
                return Seen {"GET", "/api/v1/profile", {}, QJsonValue::Null, alice.secret};
            }},
        {"updateDisplayName with a name",
            [&] {
                const auto r = done(api.updateDisplayName({"Алиса"}, alice.auth()));
                ASSERT_TRUE(r.record && r.record->profile);
                EXPECT_EQ(r.record->profile->displayName, "Алиса");
            },
            [&] {
                return Seen {"PUT", "/api/v1/profile/display-name", {},
                    json(R"({"displayName":"Алиса"})"), alice.secret};
            }},
        {"updateDisplayName without a name removes it",
            [&] {
                // The previous case has set a name, so an empty displayName in the answer shows a
                // real removal and not just the initial state.
                const auto r = done(api.updateDisplayName({}, alice.auth()));
                ASSERT_TRUE(r.record && r.record->profile);
                EXPECT_EQ(r.record->profile->displayName, std::nullopt);
            },
            [&] {
                // The empty optional is left out of the body, so the server sees {} and treats the
                // missing name as a request to remove it.
                return Seen {
                    "PUT", "/api/v1/profile/display-name", {}, QJsonObject {}, alice.secret};
            }},
        {"publishProfileRequestKey without an expected key",
            [&] {
                // The fourth member is the key that the caller believes to be current. Alice has
                // none yet, so nullopt is right and the key is accepted; the same nullopt is
                // refused as keyConflict once a key exists, as the refusal test shows.
                const auto r = done(api.publishProfileRequestKey(
                    {key.keyId, key.publicKey, key.protocolVersion, std::nullopt}, alice.auth()));
                ASSERT_TRUE(r.record);
                EXPECT_EQ(r.record->key, key);
            },
            [&] {
                return Seen {"PUT", "/api/v1/profile/request-key", {},
                    QJsonObject {{"keyId", QString::fromStdString(key.keyId)},
                        {"publicKey", QString::fromStdString(key.publicKey)},
                        {"protocolVersion", 1}},
                    alice.secret};
            }},
        {"getProfileRequestKey",
            [&] {
                // Bob asks for Alice's key, so the expected path carries her id while the secret
                // is his. It needs the publish case before it and must run before the revocation.
                const auto r = done(api.getProfileRequestKey(alice.id, bob.auth()));
                ASSERT_TRUE(r.record);
                EXPECT_TRUE(r.record->ok);
                EXPECT_EQ(r.record->key, key);
            },
            [&] {
                return Seen {"GET",
                    QString::fromStdString("/api/v1/users/" + alice.id + "/request-key"), {},
                    QJsonValue::Null, bob.secret};
            }},
        {"revokeProfileRequestKey sends no body",
            [&] {
                const auto r = done(api.revokeProfileRequestKey(key.keyId, alice.auth()));
                ASSERT_TRUE(r.record);
                EXPECT_TRUE(r.record->ok);
                EXPECT_FALSE(r.record->errors);
            },
            [&] {
                // The path differs from publishing: request-keys in the plural, followed by the
                // key's id. The key is named there alone, since no body is sent.
                return Seen {"POST",
                    QString::fromStdString("/api/v1/profile/request-keys/" + key.keyId + "/revoke"),
                    {}, QJsonValue::Null, alice.secret};
            }},
        {"updateAvatar",
            [&] {
                const auto r = done(api.updateAvatar({jpeg}, alice.auth()));
                // Evaluated from left to right and stopping at the first empty optional, so the
                // avatar id is only dereferenced below when all three levels are present.
                ASSERT_TRUE(r.record && r.record->profile && r.record->profile->avatarId);
                avatarId = *r.record->profile->avatarId;
            },
            [&] {
                return Seen {"PUT", "/api/v1/profile/avatar", {},
                    QJsonObject {{"image", QString::fromStdString(jpeg)}}, alice.secret};
            }},
        {"getAvatar",
            [&] {
                const auto r = done(api.getAvatar(alice.id, avatarId, bob.auth()));
                ASSERT_TRUE(r.record);
                EXPECT_EQ(r.record->image, jpeg) << "the Base64 text arrives as the owner sent it";
            },
            [&] {
                return Seen {"GET",
                    QString::fromStdString("/api/v1/users/" + alice.id + "/avatars/" + avatarId),
                    {}, QJsonValue::Null, bob.secret};
            }},
        {"deleteAvatar",
            [&] {
                const auto r = done(api.deleteAvatar(alice.auth()));
                ASSERT_TRUE(r.record);
                EXPECT_TRUE(r.record->ok);
                // The profile is a plain member in this answer, not an optional as in the
                // updateAvatar answer, hence the dot.
                EXPECT_EQ(r.record->profile.avatarId, std::nullopt);
            },
            [&] {
                return Seen {
                    "DELETE", "/api/v1/profile/avatar", {}, QJsonValue::Null, alice.secret};
            }},
    };
    run(cases);
}

TEST_F(AccountsApiTest, RefusalsArriveAsTheirErrorFlags)
{
    const auto alice = signUp("alice");
    const auto bob = signUp("bob");
    const auto api = accounts();
    const auto published = newKey();
    // Gives Alice a key up front. The rotation case needs it to run into a conflict, and compares
    // the key in the refusal with this one.
    done(api.publishProfileRequestKey(
        {published.keyId, published.publicKey, 1, std::nullopt}, alice.auth()));

    const struct
    {
        const char *why;
        // Returns the names of the flags that are true, and may also check other parts of the
        // answer on the way. Being a callable, it sends its request only when the loop reaches it,
        // under that case's trace.
        std::function<std::vector<std::string>()> flags;
        std::vector<std::string> expected;
    } cases[] = {
        {"a taken nickname",
            [&] {
                // Alice signed up as "alice" and this asks for "Alice", so the clash is found
                // regardless of case. The missing device name and platform must not raise flags of
                // their own.
                const auto r = answer(api.registerUser(make<RegisterUserRequest>([&](auto &b) {
                    b.set(&RegisterUserRequest::accountId, newUuid())
                        .set(&RegisterUserRequest::nickname, std::string("Alice"))
                        .set(&RegisterUserRequest::deviceSecret, randomBase64(32));
                })));
                EXPECT_EQ(r.account, std::nullopt);
                return trueFlags(r.errors);
            },
            {"nicknameTaken"}},
        {"the reserved nickname",
            [&] {
                return trueFlags(answer(api.registerUser(make<RegisterUserRequest>([&](auto &b) {
                    b.set(&RegisterUserRequest::accountId, newUuid())
                        .set(&RegisterUserRequest::nickname, std::string("Vesk"))
                        .set(&RegisterUserRequest::deviceSecret, randomBase64(32));
                }))).errors);
            },
            {"nicknameReserved"}},
        {"a device secret of 31 bytes",
            [&] {
                // One byte short of the 32 used in the other registrations, with everything else
                // valid, so that only the secret can be at fault.
                return trueFlags(answer(api.registerUser(make<RegisterUserRequest>([&](auto &b) {
                    b.set(&RegisterUserRequest::accountId, newUuid())
                        .set(&RegisterUserRequest::nickname, std::string("dora"))
                        .set(&RegisterUserRequest::deviceSecret, randomBase64(31));
                }))).errors);
            },
            {"invalidDeviceSecret"}},
        {"a one-letter search",
            [&] { return trueFlags(answer(api.searchUsers("a", alice.auth())).errors); },
            {"invalidQuery"}},
        {"a display name with a line feed",
            [&] {
                const auto r = answer(api.updateDisplayName({"A\nB"}, alice.auth()));
                EXPECT_EQ(r.profile, std::nullopt);
                return trueFlags(r.errors);
            },
            {"invalidDisplayName"}},
        {"a rotation that expects no key",
            [&] {
                // Sends a fresh key while claiming that none exists, although Alice holds the
                // published one. The answer brings back the key that is held, so a client can
                // retry with its id as the expected one.
                const auto r = answer(api.publishProfileRequestKey(
                    {newUuid(), randomBase64(32), 1, std::nullopt}, alice.auth()));
                EXPECT_EQ(r.key, published) << "the refusal names the key the server holds";
                return trueFlags(r.errors);
            },
            {"keyConflict"}},
        {"the key of an account without one",
            [&] {
                return trueFlags(answer(api.getProfileRequestKey(bob.id, alice.auth())).errors);
            },
            {"keyUnavailable"}},
        {"revoking a key never published",
            [&] {
                return trueFlags(
                    answer(api.revokeProfileRequestKey(newUuid(), alice.auth())).errors);
            },
            {"invalidKey"}},
        {"an avatar that is no image",
            [&] {
                return trueFlags(answer(api.updateAvatar({randomBase64(40)}, alice.auth())).errors);
            },
            {"invalidImage"}},
        {"an unknown avatar",
            [&] {
                return trueFlags(answer(api.getAvatar(alice.id, newUuid(), bob.auth())).errors);
            },
            {"notFound"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        // Compares the complete list, so an additional flag fails the case just as a missing one
        // does.
        EXPECT_EQ(c.flags(), c.expected);
    }
}

// Covers two ways to fail that are not refusals: an HTTP error status, and a successful status
// whose body cannot be read. Both arrive as an HttpFailure that keeps the response, told apart by
// kind().
TEST_F(AccountsApiTest, RegistrationFailuresReachTheCallerWithTheAnswer)
{
    const auto api = accounts();
    const auto request = make<RegisterUserRequest>([&](auto &b) {
        b.set(&RegisterUserRequest::accountId, newUuid())
            .set(&RegisterUserRequest::nickname, std::string("dora"))
            .set(&RegisterUserRequest::deviceSecret, randomBase64(32));
    });

    // Replaces the server's answer to the next matching request, so each call below needs its own
    // answerNext before it.
    server().answerNext("POST", "/api/v1/users", 429, QJsonObject {{"code", "rateLimited"}});
    const auto limited = settle(api.registerUser(request));
    const auto refusal = limited.failure<core::HttpFailure>();
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->kind(), core::HttpFailureKind::BadResponse);
    EXPECT_EQ(refusal->response()->status, 429);

    // The status is 200, but the account lacks createdAt, which the record requires. The failure
    // therefore arises while reading the body and has the kind Other, not BadResponse.
    server().answerNext("POST", "/api/v1/users", 200,
        json(R"({"ok":true,"account":{"id":"x","nickname":"dora","displayName":null}})"));
    const auto unreadable = settle(api.registerUser(request));
    const auto failure = unreadable.failure<core::HttpFailure>();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind(), core::HttpFailureKind::Other);
    ASSERT_TRUE(failure->response());
    EXPECT_EQ(failure->response()->status, 200) << "the failure still carries the answer";
    // Looks only for the name of the missing member, so the rest of the wording is free to change;
    // the full cause is printed if the name is not found.
    EXPECT_NE(failure->cause().find("createdAt"), std::string::npos) << failure->cause();
}

} // namespace
