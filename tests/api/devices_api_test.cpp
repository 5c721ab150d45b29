// DevicesApi against the stand-in server: the device operations and a whole device link, what
// each operation sends and how its answer reads, the refusal flags, and a revoked device.
#include "account_side_fixture.h"
#include "api/operations/devices_api.h"

#include <QCryptographicHash>

using namespace api;
using namespace api::test;

namespace {

// Runs listing, renaming, linking and revocation through an API object built over the fixture's
// client. The first test is one chain: its cases must run in table order, because the link id,
// poll secret and new device id that one case stores are what later cases send. Each case pairs a
// call having its own checks with a second lambda describing the request the server should have
// seen. The second test parks a link in the joined state and provokes refusals from it, and the
// last shows a revoked credential failing at the HTTP level instead of through error flags.
class DevicesApiTest : public AccountSideTest
{
protected:
    DevicesApi devices() const { return DevicesApi(client(), standardSerializers()); }
};

// A new device's credential: its secret, and the digest of the secret's raw bytes.
struct NewIdentity
{
    std::string secret;
    // Base64 of the SHA-256 over the 32 raw bytes, not over the Base64 text in `secret`.
    // Completing a link sends this value; the secret itself is used afterwards to authenticate.
    std::string secretHash;
};

// Both strings come from the same random bytes, so a server that stores the hash can match the
// secret when it is presented later. Each is 32 bytes before encoding, hence 44 characters of
// Base64.
NewIdentity newIdentity()
{
    const QByteArray raw = randomBytes(32);
    return {raw.toBase64().toStdString(),
        QCryptographicHash::hash(raw, QCryptographicHash::Sha256).toBase64().toStdString()};
}

// Works on its own copy of the options, so the credential headers the caller passed stay in place
// and the caller's object is unchanged.
CallOptions withHeader(CallOptions options, const QByteArray &name, const QByteArray &value)
{
    options.headers.set(name, value);
    return options;
}

// The suffix brings its own slash: id "a" with "/join" gives "/api/v1/links/a/join", and no suffix
// gives the link itself.
QString linkPath(const std::string &linkId, const std::string &suffix = {})
{
    return QString::fromStdString("/api/v1/links/" + linkId + suffix);
}

TEST_F(DevicesApiTest, EveryOperationSendsItsRequestAndReadsItsAnswer)
{
    const auto alice = signUp("alice");
    const auto api = devices();
    const auto existingKey = randomBase64(32);
    const auto newKey = randomBase64(32);
    const auto payload = randomBase64(200);
    const auto identity = newIdentity();
    const auto noBody = QJsonValue::Null;
    // Still empty while the table below is built. The lambdas capture by reference and read these
    // when they run, so each case sees what earlier cases stored; capturing by value would freeze
    // the empty strings.
    std::string linkId;
    std::string pollSecret;
    std::string shownLinkId;
    std::string shownSecret;
    std::string newDeviceId;

    const std::vector<OperationCase> cases = {
        {"listDevices",
            [&] {
                const auto r = answer(api.listDevices(alice.auth()));
                ASSERT_EQ(r.devices.size(), 1u);
                EXPECT_TRUE(r.devices[0].current);
                EXPECT_EQ(r.devices[0].name, "Mac");
                EXPECT_EQ(r.devices[0].platform, "macos");
                EXPECT_EQ(r.devices[0].pinLockedUntil, std::nullopt);
            },
            [&] {
                return Seen {"GET", "/api/v1/devices", {}, noBody, alice.secret};
            }},
        {"updateCurrentDevice",
            [&] {
                // A name outside ASCII has to survive encoding in the request and decoding in the
                // answer.
                const auto r
                    = answer(api.updateCurrentDevice({"Рабочий Mac", "macos"}, alice.auth()));
                ASSERT_TRUE(r.device);
                EXPECT_EQ(r.device->name, "Рабочий Mac");
            },
            [&] {
                return Seen {"PUT", "/api/v1/devices/current", {},
                    json(R"({"name":"Рабочий Mac","platform":"macos"})"), alice.secret};
            }},
        {"createDeviceLink by an existing device",
            [&] {
                // The two absent values are the new device's name and platform, which an existing
                // device cannot know yet. The expected body has no keys for them, so absent
                // optionals must be left out and not written as null.
                const auto r = answer(api.createDeviceLink(
                    {"existingShowsQr", existingKey, std::nullopt, std::nullopt}, alice.auth()));
                ASSERT_TRUE(r.link);
                EXPECT_EQ(r.link->state, "waiting");
                EXPECT_EQ(r.link->existingPublicKey, existingKey);
                EXPECT_EQ(r.link->newPublicKey, std::nullopt);
                // An existing device follows the link with its account credential, so it gets no
                // poll secret; the joining side receives one in the next case.
                EXPECT_EQ(r.pollSecret, std::nullopt);
                linkId = r.link->id;
            },
            [&] {
                return Seen {"POST", "/api/v1/links", {},
                    QJsonObject {{"direction", "existingShowsQr"},
                        {"publicKey", QString::fromStdString(existingKey)}},
                    alice.secret};
            }},
        {"joinDeviceLink carries no credential",
            [&] {
                // No options are passed, and the expectation leaves out the credential, because
                // the joining device has none yet. The poll secret in the answer is what it
                // identifies itself with until the link completes.
                const auto r = answer(api.joinDeviceLink(linkId, {newKey, "Второй Mac", "macos"}));
                ASSERT_TRUE(r.link && r.pollSecret);
                EXPECT_EQ(r.link->state, "joined");
                EXPECT_EQ(r.link->newPublicKey, newKey);
                pollSecret = *r.pollSecret;
            },
            [&] {
                return Seen {"POST", linkPath(linkId, "/join"), {},
                    QJsonObject {{"publicKey", QString::fromStdString(newKey)},
                        {"deviceName", "Второй Mac"}, {"platform", "macos"}}};
            }},
        {"getDeviceLink with the poll secret",
            [&] {
                EXPECT_EQ(
                    answer(api.getDeviceLink(linkId, pollSecret)).link.value().state, "joined");
            },
            [&] {
                // The fifth field is the account credential and the sixth the link secret; nullopt
                // states that no account credential may go out here.
                return Seen {"GET", linkPath(linkId), {}, noBody, std::nullopt, pollSecret};
            }},
        {"getDeviceLink by the existing device sends no link secret",
            [&] {
                EXPECT_EQ(answer(api.getDeviceLink(linkId, std::nullopt, alice.auth()))
                              .link.value()
                              .newDeviceName,
                    "Второй Mac");
            },
            [&] {
                return Seen {"GET", linkPath(linkId), {}, noBody, alice.secret};
            }},
        {"a caller's X-Link-Secret replaces the parameter",
            [&] {
                // The header holds the real poll secret while the parameter says "stale". An
                // accepted call, with the real secret seen by the server, shows that the caller's
                // header wins.
                const auto options
                    = withHeader({}, "X-Link-Secret", QByteArray::fromStdString(pollSecret));
                EXPECT_TRUE(answer(api.getDeviceLink(linkId, std::string("stale"), options)).ok);
            },
            [&] {
                return Seen {"GET", linkPath(linkId), {}, noBody, std::nullopt, pollSecret};
            }},
        {"approveDeviceLink",
            [&] {
                // The grant has no parameter of its own in the call, so it travels as a header
                // beside the credential from `auth()`.
                const auto options = withHeader(alice.auth(), "X-Pin-Grant", "grant");
                const auto r = answer(api.approveDeviceLink(linkId, {payload}, options));
                ASSERT_TRUE(r.link);
                EXPECT_EQ(r.link->state, "approved");
                EXPECT_EQ(r.link->payload, payload);
            },
            [&] {
                return Seen {"POST", linkPath(linkId, "/approve"), {},
                    QJsonObject {{"payload", QString::fromStdString(payload)}}, alice.secret};
            }},
        {"completeDeviceLink with the poll secret as its only credential",
            [&] {
                // Only the digest of the new secret is sent. The closing 1 is the
                // `pinProtocolVersion` found in the logged body below.
                const auto r = answer(api.completeDeviceLink(
                    linkId, pollSecret, {identity.secretHash, "Второй Mac", "macos", 1}));
                EXPECT_EQ(r.link.value().state, "completed");
                // Combines Alice's id with the new secret, so this listing is made as the new
                // device. It succeeds only if the digest sent above matches the secret's raw
                // bytes.
                const auto mine = answer(
                    api.listDevices(TestAccount {alice.id, "alice", identity.secret}.auth()));
                ASSERT_EQ(mine.devices.size(), 2u)
                    << "the new secret is a credential of the account";
                // Relies on the new device coming second in the list; the `current` check that
                // follows confirms the pick. The id is kept for the revocation case.
                newDeviceId = mine.devices[1].id;
                EXPECT_TRUE(mine.devices[1].current);
            },
            [&] {
                // The device list came last; the completion is the one before it.
                const QJsonArray log = server().log("POST", "/api/v1/links/{id}/complete");
                // The log is selected by method and route template, with `{id}` for any link, so
                // the device listing is not counted and one entry is expected.
                EXPECT_EQ(log.size(), 1);
                EXPECT_EQ(log.last().toObject().value("body"),
                    QJsonObject({{"secretHash", QString::fromStdString(identity.secretHash)},
                        {"deviceName", "Второй Mac"}, {"platform", "macos"},
                        {"pinProtocolVersion", 1}}));
                EXPECT_EQ(log.last()
                              .toObject()
                              .value("headers")
                              .toObject()
                              .value("x-link-secret")
                              .toString(),
                    QString::fromStdString(pollSecret));
                // This describes the listing, the last request of the case, and so also checks
                // that the new secret went out as the credential.
                return Seen {"GET", "/api/v1/devices", {}, noBody, identity.secret};
            }},
        {"createDeviceLink by a new device",
            [&] {
                // Here the new device opens the link, so it supplies its name and platform at once
                // and gets its poll secret from creation, not from joining.
                const auto r = answer(api.createDeviceLink({"newShowsQr", newKey, "Mac", "macos"}));
                ASSERT_TRUE(r.link && r.pollSecret);
                EXPECT_EQ(r.link->newDeviceName, "Mac");
                // Kept apart from the first link's variables: that link is already completed, and
                // the cancellation needs one still open.
                shownLinkId = r.link->id;
                shownSecret = *r.pollSecret;
            },
            [&] {
                return Seen {"POST", "/api/v1/links", {},
                    QJsonObject {{"direction", "newShowsQr"},
                        {"publicKey", QString::fromStdString(newKey)}, {"deviceName", "Mac"},
                        {"platform", "macos"}}};
            }},
        {"cancelDeviceLink by the new device",
            [&] {
                // The poll secret alone is enough for the new device to cancel; no account
                // credential is sent.
                EXPECT_EQ(answer(api.cancelDeviceLink(shownLinkId, shownSecret)).link.value().state,
                    "cancelled");
            },
            [&] {
                return Seen {
                    "DELETE", linkPath(shownLinkId), {}, noBody, std::nullopt, shownSecret};
            }},
        {"revokeDevice",
            [&] {
                // Needs the id stored by the completion case. `current` is false because Alice's
                // first device makes the call and the linked one is revoked.
                const auto r = answer(api.revokeDevice(newDeviceId, alice.auth()));
                ASSERT_TRUE(r.device);
                EXPECT_EQ(r.device->id, newDeviceId);
                EXPECT_FALSE(r.device->current);
            },
            [&] {
                return Seen {"DELETE", QString::fromStdString("/api/v1/devices/" + newDeviceId), {},
                    noBody, alice.secret};
            }},
    };
    run(cases);
}

TEST_F(DevicesApiTest, RefusalsArriveAsTheirErrorFlags)
{
    const auto alice = signUp("alice");
    const auto api = devices();
    // The link is created and joined but not approved. The cases for a second join and an early
    // completion depend on exactly that state.
    const auto created
        = answer(api.createDeviceLink({"existingShowsQr", randomBase64(32), {}, {}}, alice.auth()));
    const auto linkId = created.link.value().id;
    const auto joined = answer(api.joinDeviceLink(linkId, {randomBase64(32), "Mac", "macos"}));
    const auto pollSecret = joined.pollSecret.value();

    const struct
    {
        const char *why;
        // A function, not a stored result, so each call is made inside the loop, in table order
        // and under its own trace message.
        std::function<std::vector<std::string>()> flags;
        std::string expected;
    } deviceCases[] = {
        {"revoking an unknown device",
            [&] { return trueFlags(answer(api.revokeDevice(newUuid(), alice.auth())).errors); },
            "notFound"},
        {"revoking a malformed id",
            [&] { return trueFlags(answer(api.revokeDevice("x", alice.auth())).errors); },
            "invalidDevice"},
        {"an empty device name",
            [&] {
                return trueFlags(
                    answer(api.updateCurrentDevice({"", "macos"}, alice.auth())).errors);
            },
            "invalidDevice"},
        {"joining an unknown link",
            [&] {
                // A fresh UUID is well formed but names no link, which gives notFound; a malformed
                // value such as "x" above is refused as invalid input instead.
                return trueFlags(
                    answer(api.joinDeviceLink(newUuid(), {randomBase64(32), "Mac", "macos"}))
                        .errors);
            },
            "notFound"},
        {"joining twice",
            [&] {
                // The setup already joined this link, so even a valid new key is refused for the
                // link's state.
                return trueFlags(
                    answer(api.joinDeviceLink(linkId, {randomBase64(32), "Mac", "macos"})).errors);
            },
            "invalidState"},
        {"approving a payload that is no Base64",
            [&] {
                // "@" lies outside the Base64 alphabet. The refusal must leave the link
                // unapproved, or the early completion below would find it ready.
                return trueFlags(
                    answer(api.approveDeviceLink(linkId, {"@@"}, alice.auth())).errors);
            },
            "invalidLink"},
        {"completing with a wrong poll secret",
            [&] {
                // The link is not approved either, yet the flag is notFound and not invalidState:
                // a wrong poll secret is answered as if the link did not exist.
                return trueFlags(answer(api.completeDeviceLink(linkId, "guess",
                                            {newIdentity().secretHash, "Mac", "macos", 1}))
                                     .errors);
            },
            "notFound"},
        {"completing before the approval",
            [&] {
                // Same call as the previous case but with the right secret, so the missing
                // approval is what refuses it.
                return trueFlags(answer(api.completeDeviceLink(linkId, pollSecret,
                                            {newIdentity().secretHash, "Mac", "macos", 1}))
                                     .errors);
            },
            "invalidState"},
        {"completing with a secret another device holds",
            [&] {
                // Approval comes first, since otherwise the state would refuse the completion
                // before the secret is compared. This changes the shared link, so the case has to
                // stay last.
                answer(api.approveDeviceLink(linkId, {randomBase64(64)}, alice.auth()));
                // The account secret is Base64 text. It must be decoded before hashing to
                // reproduce the digest held for Alice's device; hashing the text would give a
                // value nobody has taken.
                const QByteArray aliceRaw
                    = QByteArray::fromBase64(QByteArray::fromStdString(alice.secret));
                const auto taken = QCryptographicHash::hash(aliceRaw, QCryptographicHash::Sha256)
                                       .toBase64()
                                       .toStdString();
                return trueFlags(
                    answer(api.completeDeviceLink(linkId, pollSecret, {taken, "Mac", "macos", 1}))
                        .errors);
            },
            "secretTaken"},
    };
    for (const auto &c : deviceCases) {
        SCOPED_TRACE(c.why);
        // Compares the whole list, so a second flag raised beside the expected one also fails.
        EXPECT_EQ(c.flags(), std::vector<std::string> {c.expected});
    }
}

TEST_F(DevicesApiTest, ARevokedDeviceMeetsDeviceRevoked)
{
    const auto alice = signUp("alice");
    const auto api = devices();
    // A fresh account has a single device, the one making the call, so the first entry is the
    // caller's own.
    const auto own = answer(api.listDevices(alice.auth())).devices.at(0).id;
    EXPECT_TRUE(answer(api.revokeDevice(own, alice.auth())).ok) << "a device may revoke itself";

    // Uses `settle` and not `answer`, because this call is expected to fail and the failure itself
    // is examined.
    const auto after = settle(api.listDevices(alice.auth()));
    const auto failure = after.failure<core::HttpFailure>();
    ASSERT_TRUE(failure);
    // The refusals above came back as flags in a readable answer; a revoked credential gives a 401
    // failure, whose code still has to be readable from the response.
    EXPECT_EQ(failure->kind(), core::HttpFailureKind::BadResponse);
    EXPECT_EQ(failure->response()->status, 401);
    EXPECT_EQ(failure->responseCode(), "deviceRevoked");
}

} // namespace
