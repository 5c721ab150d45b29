// DevicePinApi against the stand-in server, with the PIN library's client half on the device
// side: the whole configuration road and unlock road with what each operation sends and how its
// answer reads, the unprotected road with the DELETE that carries a body, each refusal flag the
// server sets, and the headers of authority (a grant or a legacy proof, never both).
#include "api/operations/pin_api.h"
#include "pin_fixture.h"

using namespace api;
using namespace api::test;

namespace {

// Adds nothing to PinTest and serves to give these tests a suite name of their own.
class DevicePinApiTest : public PinTest
{
};

QString s(const std::string &text)
{
    return QString::fromStdString(text);
}

// The "material" member a finish is expected to carry when there is nothing to hand over: the
// three members are still written out.
const QJsonObject kEmptyMaterialJson {
    {"manifest", ""}, {"signature", ""}, {"packets", QJsonArray {}}};

// One device goes from no PIN (revision 0) to a PIN (revision 1), an unlock, and removal (revision
// 2). The cases must stay in this order, as each uses the ticket, states or grant that earlier
// ones stored in the locals below. The expected requests are lambdas because those values are not
// known until the calls have been made.
TEST_F(DevicePinApiTest, TheConfigurationAndUnlockRoadsSendTheirRequestsAndReadTheirAnswers)
{
    const auto alice = signUp("alice");
    const auto api = devicePin();
    const auto noBody = QJsonValue::Null;
    const std::string pin = "731904";
    // Holds the setup ticket first and is replaced by the removal ticket later, so cases after
    // that point see the second one's registration id and capability.
    PinConfigurationTicket ticket;
    // Answers of the PIN library's client half. Each "state" stays on the device and must go back
    // into the matching finish call, while "message" is what travels to the server.
    Json start, finish, login;
    std::string normalRequest, normalUpload, loginRequest, confirmation;
    StagedDevicePin staged;
    PreparedPinAttempt attempt;
    std::string firstMessage, finishMessage;
    PinAccess access;

    const std::vector<OperationCase> cases = {
        {"getDevicePinStatus of a new device",
            [&] {
                const auto r = answer(api.getDevicePinStatus(alice.auth()));
                EXPECT_TRUE(r.ok);
                EXPECT_EQ(r.status.protocolVersion, 1);
                // This is the number the next case must pass as its expected revision.
                EXPECT_EQ(r.status.revision, 0);
                EXPECT_FALSE(r.status.configured);
                EXPECT_FALSE(r.status.migrationRequired);
                EXPECT_EQ(r.status.lockedUntil, std::nullopt);
            },
            [&] {
                return Seen {"GET", "/api/v2/pin", {}, noBody, alice.secret};
            }},
        {"prepareDevicePinConfiguration",
            [&] {
                const auto r = answer(
                    api.prepareDevicePinConfiguration({0, "normal", "setup"}, alice.auth()));
                ASSERT_TRUE(r.ok && r.ticket) << toText(r);
                ticket = *r.ticket;
                // The ticket names the revision the device will have after activation, one above
                // the expected 0. The activation case gets the same 1 back.
                EXPECT_EQ(ticket.revision, 1);
                EXPECT_GT(ticket.expiresAt, core::UtcTime::now());
                // A removal key comes with a ticket for the "unprotected" target, as the change
                // case below shows, and not with this one.
                EXPECT_EQ(ticket.removalKey, std::nullopt);
                // rfind with start 0 can match at position 0 or nowhere, so this is a test for the
                // prefix.
                EXPECT_EQ(ticket.credentialId.rfind("vesk/pin/1/", 0), 0u) << ticket.credentialId;
            },
            [&] {
                return Seen {"POST", "/api/v2/pin/configuration", {},
                    QJsonObject {
                        {"expectedRevision", 0}, {"target", "normal"}, {"purpose", "setup"}},
                    alice.secret};
            }},
        {"registerDevicePin without a panic PIN",
            [&] {
                start = pinCall({{"op", "register_start"}, {"pin", pin}});
                // The PIN library speaks hex and the API Base64, so each message is converted on
                // its way out and back again on its way in.
                normalRequest = hexToBase64(start["message"]);
                const auto r = answer(api.registerDevicePin(
                    {ticket.registrationId, ticket.capability, normalRequest, std::nullopt},
                    alice.auth()));
                ASSERT_TRUE(r.ok && r.registration) << toText(r);
                EXPECT_EQ(r.registration->panicResponse, std::nullopt);
                // Needs the same PIN and the state from register_start. The resulting message is
                // the upload that the stage case sends.
                finish
                    = pinCall({{"op", "register_finish"}, {"pin", pin}, {"state", start["state"]},
                        {"message", base64ToHex(r.registration->normalResponse)}});
            },
            [&] {
                // No panic request was given, and the body has no member for it rather than a null
                // one.
                return Seen {"POST", "/api/v2/pin/configuration/register", {},
                    QJsonObject {{"registrationId", s(ticket.registrationId)},
                        {"capability", s(ticket.capability)}, {"normalRequest", s(normalRequest)}},
                    alice.secret};
            }},
        {"stageDevicePin",
            [&] {
                // A login is started before the new PIN is active, because staging sends its first
                // message along with the upload. The server's reply to it lets the device prove in
                // the activation that the PIN it registered really opens.
                login = pinCall({{"op", "client_start"}, {"pin", pin}});
                normalUpload = hexToBase64(finish["message"]);
                loginRequest = hexToBase64(login["message"]);
                const auto r = answer(api.stageDevicePin(
                    {ticket.registrationId, ticket.capability, normalUpload, loginRequest, {}},
                    alice.auth()));
                ASSERT_TRUE(r.ok && r.staged) << toText(r);
                staged = *r.staged;
                std::string hex = ticket.registrationId;
                // The context holds the registration id without its hyphens, so "12ab-34cd" would
                // stand there as "12ab34cd".
                std::erase(hex, '-');
                // Checked as a whole because this exact string goes into client_finish in the next
                // case. It ties the login to the credential, the registration and the step
                // "activate".
                EXPECT_EQ(staged.context,
                    "vesk/pin/1|" + ticket.credentialId + "|1|" + hex + "|activate");
                // Staging doesn't extend the time: the ticket's deadline still counts.
                EXPECT_EQ(staged.expiresAt, ticket.expiresAt);
            },
            [&] {
                return Seen {"POST", "/api/v2/pin/configuration/stage", {},
                    QJsonObject {{"registrationId", s(ticket.registrationId)},
                        {"capability", s(ticket.capability)}, {"normalUpload", s(normalUpload)},
                        {"normalLoginRequest", s(loginRequest)}},
                    alice.secret};
            }},
        {"activateDevicePin",
            [&] {
                // Finishes the login begun in the stage case, so it must use that login's state
                // and not the one from registration.
                const Json confirm = pinCall({{"op", "client_finish"}, {"pin", pin},
                    {"state", login["state"]}, {"message", base64ToHex(staged.normalResponse)},
                    {"context", staged.context}});
                confirmation = hexToBase64(confirm["message"]);
                const auto r = answer(api.activateDevicePin(
                    {ticket.registrationId, ticket.capability, confirmation}, alice.auth()));
                EXPECT_TRUE(r.ok);
                EXPECT_EQ(r.revision, 1);
                EXPECT_EQ(r.errors, std::nullopt);
            },
            [&] {
                return Seen {"POST", "/api/v2/pin/configuration/activate", {},
                    QJsonObject {{"registrationId", s(ticket.registrationId)},
                        {"capability", s(ticket.capability)}, {"confirmation", s(confirmation)}},
                    alice.secret};
            }},
        {"preparePinAttempt",
            [&] {
                // The expected revision must be the one now active. The refusal test shows that 0
                // gives revisionConflict once a PIN is set.
                const auto r = answer(api.preparePinAttempt({1}, alice.auth()));
                ASSERT_TRUE(r.ok && r.attempt) << toText(r);
                attempt = *r.attempt;
                EXPECT_EQ(attempt.revision, 1);
                EXPECT_EQ(attempt.credentialId, ticket.credentialId);
            },
            [&] {
                return Seen {"POST", "/api/v2/pin/attempts", {},
                    QJsonObject {{"expectedRevision", 1}}, alice.secret};
            }},
        {"beginPinAttempt and finishPinAttempt",
            [&] {
                // Overwrites the registration's start, which is no longer needed. The same state
                // must serve for each response tried below.
                start = pinCall({{"op", "client_start"}, {"pin", pin}});
                firstMessage = hexToBase64(start["message"]);
                const auto begun
                    = answer(api.beginPinAttempt({attempt.attemptId, firstMessage}, alice.auth()));
                ASSERT_TRUE(begun.ok && begun.challenge) << toText(begun);
                EXPECT_EQ(begun.challenge->attemptId, attempt.attemptId);
                // Two responses arrive although this device was set up without a panic PIN, so the
                // client can't take the count as the number of PINs.
                EXPECT_EQ(begun.challenge->messages.size(), 2u);
                EXPECT_EQ(begun.challenge->expiresAt, attempt.expiresAt);
                // The begin request is checked here because the finish that follows replaces it as
                // the last one seen, and the expectation below covers the finish alone.
                const auto seenBegin = lastSeen().value("body");
                EXPECT_EQ(seenBegin,
                    QJsonValue(QJsonObject {
                        {"attemptId", s(attempt.attemptId)}, {"message", s(firstMessage)}}));
                // Nothing marks which response belongs to the PIN, so the client tries each with
                // the same state. One that doesn't open yields no result and is passed over.
                for (const auto &response : begun.challenge->messages) {
                    if (const auto opened = tryPinCall({{"op", "client_finish"}, {"pin", pin},
                            {"state", start["state"]}, {"message", base64ToHex(response)},
                            {"context", begun.challenge->context}}))
                        finishMessage = hexToBase64((*opened)["message"]);
                }
                // Stops here if neither response opened, before an empty message is sent to the
                // server.
                ASSERT_FALSE(finishMessage.empty()) << "one response opens";
                const auto r = answer(api.finishPinAttempt(
                    {attempt.attemptId, finishMessage, emptyMaterial()}, alice.auth()));
                ASSERT_TRUE(r.ok && r.access) << toText(r);
                access = *r.access;
                // The grant is Base64 text, so it is decoded before its 32 bytes are counted.
                EXPECT_EQ(
                    QByteArray::fromBase64(QByteArray::fromStdString(access.grant)).size(), 32);
            },
            [&] {
                return Seen {"POST", "/api/v2/pin/attempts/finish", {},
                    QJsonObject {{"attemptId", s(attempt.attemptId)}, {"message", s(finishMessage)},
                        {"material", kEmptyMaterialJson}},
                    alice.secret};
            }},
        {"renewPinSession gives the same grant back",
            [&] {
                const auto r = answer(api.renewPinSession({access.grant}, alice.auth()));
                ASSERT_TRUE(r.ok && r.access) << toText(r);
                EXPECT_EQ(r.access->grant, access.grant);
                // An equal expiry passes too; what must not happen is that renewing shortens the
                // session.
                EXPECT_GE(r.access->expiresAt, access.expiresAt);
            },
            [&] {
                return Seen {"POST", "/api/v2/pin/sessions/renew", {},
                    QJsonObject {{"grant", s(access.grant)}}, alice.secret};
            }},
        {"a change needs the grant, sent as X-Pin-Grant alone",
            [&] {
                // The device has a PIN now, so the session token alone is not enough to change it.
                // The access grant from the unlock goes in a header and not in the body, which is
                // why the expected body doesn't show it.
                const auto r
                    = answer(api.prepareDevicePinConfiguration({1, "unprotected", "remove"},
                        withHeader(alice.auth(), "X-Pin-Grant", access.grant)));
                ASSERT_TRUE(r.ok && r.ticket) << toText(r);
                // From here on the ticket is the one for removal, with revision 2 and a removal
                // key.
                ticket = *r.ticket;
                EXPECT_EQ(ticket.revision, 2);
                ASSERT_TRUE(ticket.removalKey);
                EXPECT_EQ(seenHeader("x-pin-grant"), access.grant);
                // The grant and the legacy proof are two ways to show authority, and just one of
                // them may be sent.
                EXPECT_EQ(seenHeader("x-pin-proof"), std::nullopt);
            },
            [&] {
                return Seen {"POST", "/api/v2/pin/configuration", {},
                    QJsonObject {
                        {"expectedRevision", 1}, {"target", "unprotected"}, {"purpose", "remove"}},
                    alice.secret};
            }},
        {"closePinSession",
            [&] { EXPECT_TRUE(answer(api.closePinSession({access.grant}, alice.auth())).ok); },
            [&] {
                // Closing the session before the removal does no harm: the grant was needed to
                // prepare, while the removal shows the ticket's registration id and capability.
                return Seen {"POST", "/api/v2/pin/sessions/close", {},
                    QJsonObject {{"grant", s(access.grant)}}, alice.secret};
            }},
        {"removeDevicePin is a DELETE with a JSON body",
            [&] {
                // Sends the revision being left, 1, and gets back the ticket's revision, 2.
                const auto r = answer(api.removeDevicePin(
                    {1, ticket.registrationId, ticket.capability}, alice.auth()));
                EXPECT_TRUE(r.ok);
                EXPECT_EQ(r.revision, 2);
                const auto status = answer(api.getDevicePinStatus(alice.auth())).status;
                EXPECT_EQ(status.revision, 2);
                EXPECT_FALSE(status.configured);
                // The logged request is the status read; look at the removal itself.
                const auto removal = server().log("DELETE", "/api/v2/pin");
                // Guards the index below and shows that the removal went out exactly once.
                ASSERT_EQ(removal.size(), 1);
                EXPECT_EQ(removal[0].toObject().value("body"),
                    QJsonValue(QJsonObject {{"expectedRevision", 1},
                        {"registrationId", s(ticket.registrationId)},
                        {"capability", s(ticket.capability)}}));
                EXPECT_EQ(removal[0].toObject().value("headers").toObject().value("content-type"),
                    "application/json");
            },
            [&] {
                return Seen {"GET", "/api/v2/pin", {}, noBody, alice.secret};
            }},
        {"recoverUnprotectedDevicePin sends the revision as its only query",
            [&] {
                // Asks with the revision reached by the removal and gets back the same removal key
                // the ticket held, so a device that lost the ticket can still obtain it.
                const auto r = answer(api.recoverUnprotectedDevicePin(2, alice.auth()));
                ASSERT_TRUE(r.ok && r.recovery) << toText(r);
                EXPECT_EQ(r.recovery->revision, 2);
                EXPECT_EQ(r.recovery->credentialId, ticket.credentialId);
                EXPECT_EQ(r.recovery->removalKey, ticket.removalKey);
            },
            [&] {
                // The number goes into the query as the text "2".
                return Seen {"GET", "/api/v2/pin/configuration/unprotected-recovery",
                    {{"revision", "2"}}, noBody, alice.secret};
            }},
    };
    run(cases);
}

// Both PINs open the same device, and using the panic PIN doesn't stop the normal one from working
// afterwards.
TEST_F(DevicePinApiTest, APanicPinOpensTooAndTheFinishCarriesTheMaterial)
{
    const auto bob = signUp("bob");
    configurePin(bob, "731904", std::string("555123"));
    const auto panic = unlock(bob, "555123");
    ASSERT_TRUE(panic.ok && panic.access) << toText(panic);
    // Read before the second unlock, which would replace the last request seen. The last request
    // of an unlock is the finish, which carries the material.
    EXPECT_EQ(lastSeen().value("body").toObject().value("material"), kEmptyMaterialJson);
    EXPECT_TRUE(unlock(bob, "731904").ok);
}

// The true flags of a refusal: ok false, the payload none, the errors record present.
template <class R> std::vector<std::string> refusalFlags(const R &r)
{
    // EXPECT lets the flags still be returned after a failure, so the caller's comparison also
    // shows which ones were set.
    EXPECT_FALSE(r.ok);
    return trueFlags(r.errors);
}

// Dave stays without a PIN, while Carol's device is locked by the end. The checks that need it
// unlocked must therefore come before the wrong PINs.
TEST_F(DevicePinApiTest, EachAttemptRefusalComesAsItsFlag)
{
    const auto carol = signUp("carol");
    const auto dave = signUp("dave");
    const auto api = devicePin();
    using Flags = std::vector<std::string>;
    // A device without a PIN has nothing to unlock.
    EXPECT_EQ(refusalFlags(answer(api.preparePinAttempt({0}, dave.auth()))),
        Flags {"protectionRequired"});
    // Puts Carol at revision 1, so the 0 asked for next is out of date.
    configurePin(carol, "246810");
    EXPECT_EQ(
        refusalFlags(answer(api.preparePinAttempt({0}, carol.auth()))), Flags {"revisionConflict"});
    EXPECT_EQ(
        refusalFlags(answer(api.beginPinAttempt({newUuid(), randomBase64(96)}, carol.auth()))),
        Flags {"attemptUnavailable"});
    // The attempt id is as unknown as in the check before, yet the flag differs: the length is
    // checked before the attempt is looked up.
    EXPECT_EQ(
        refusalFlags(answer(api.beginPinAttempt({newUuid(), randomBase64(95)}, carol.auth()))),
        Flags {"invalidInput"})
        << "a first message one byte short";
    const auto renewed = answer(api.renewPinSession({randomBase64(32)}, carol.auth()));
    EXPECT_EQ(refusalFlags(renewed), Flags {"attemptUnavailable"});
    EXPECT_EQ(renewed.access, std::nullopt);

    // Wrong PINs: four are pinInvalid, the fifth locks, and a locked device cannot prepare.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(refusalFlags(unlock(carol, "000000")), Flags {"pinInvalid"});
    // The count includes the four tries of the loop, so another wrong PIN for Carol earlier in the
    // test would bring the lock forward and break the loop.
    EXPECT_EQ(refusalFlags(unlock(carol, "000000")), Flags {"pinLocked"});
    // Revision 1 is the right one, which leaves the lock as the reason for the refusal.
    const auto locked = answer(api.preparePinAttempt({1}, carol.auth()));
    EXPECT_EQ(refusalFlags(locked), Flags {"pinLocked"});
    EXPECT_EQ(locked.attempt, std::nullopt);
    const auto status = answer(api.getDevicePinStatus(carol.auth())).status;
    ASSERT_TRUE(status.lockedUntil);
    EXPECT_GT(*status.lockedUntil, core::UtcTime::now());
}

// Erin goes through the refusals of a device without and then with a PIN, and Frank through those
// of an account with a legacy PIN. Both use the order of steps as setup, since the same call is
// answered differently before and after configurePin.
TEST_F(DevicePinApiTest, EachConfigurationRefusalComesAsItsFlag)
{
    const auto erin = signUp("erin");
    const auto frank = signUp("frank");
    const auto api = devicePin();
    using Flags = std::vector<std::string>;
    // Expects a refusal, as refusalFlags fails when the answer is ok. A prepare that should
    // succeed, like the migration below, must call the API directly.
    const auto prepare
        = [&](std::int64_t revision, const char *target, const char *purpose, CallOptions options) {
              return refusalFlags(
                  answer(api.prepareDevicePinConfiguration({revision, target, purpose}, options)));
          };
    EXPECT_EQ(prepare(0, "unprotected", "change", erin.auth()), Flags {"invalidInput"})
        << "a purpose that does not go with the target";
    // A new device is at revision 0, so 3 can't match.
    EXPECT_EQ(prepare(3, "normal", "setup", erin.auth()), Flags {"revisionConflict"});
    configurePin(erin, "135790");
    EXPECT_EQ(prepare(1, "normal", "change", erin.auth()), Flags {"authorityRequired"});
    // Has the same size as a real grant, so the refusal is about its being unknown and not about
    // its form.
    EXPECT_EQ(
        prepare(1, "normal", "change", withHeader(erin.auth(), "X-Pin-Grant", randomBase64(32))),
        Flags {"authorityRequired"})
        << "a grant the server never gave";
    // Revision and grant are both good here. What doesn't fit is the purpose "setup" on a device
    // that already has a PIN.
    EXPECT_EQ(
        prepare(1, "normal", "setup", granted(erin, "135790")), Flags {"registrationUnavailable"});
    const auto stale = answer(
        api.registerDevicePin({newUuid(), randomBase64(32), randomBase64(32), {}}, erin.auth()));
    EXPECT_EQ(refusalFlags(stale), Flags {"registrationUnavailable"});
    EXPECT_EQ(stale.registration, std::nullopt);
    // Erin's device is protected at revision 1, so there is no unprotected configuration to
    // recover.
    const auto noRecovery = answer(api.recoverUnprotectedDevicePin(1, erin.auth()));
    EXPECT_EQ(refusalFlags(noRecovery), Flags {"invalidInput"});
    EXPECT_EQ(noRecovery.recovery, std::nullopt);

    // An account that still has its legacy PIN must migrate, with that PIN's proof.
    const auto proof = randomBase64(32);
    // Sets the PIN through the older PinApi. The proof is kept because the migration must present
    // the same value.
    ASSERT_TRUE(answer(PinApi(client(), standardSerializers())
                           .configurePin({randomBase64(16), proof}, frank.auth()))
                    .ok);
    EXPECT_TRUE(answer(api.getDevicePinStatus(frank.auth())).status.migrationRequired);
    // The legacy PIN doesn't raise the revision, so 0 is still expected. Setup is refused for its
    // purpose, and migrate, the right purpose, for the missing proof.
    EXPECT_EQ(prepare(0, "normal", "setup", frank.auth()), Flags {"migrationRequired"});
    EXPECT_EQ(prepare(0, "normal", "migrate", frank.auth()), Flags {"authorityRequired"});
    // The same request as the refused one before it, now with the proof in its header, so the
    // proof is what makes the difference.
    const auto migration = answer(api.prepareDevicePinConfiguration(
        {0, "normal", "migrate"}, withHeader(frank.auth(), "X-Pin-Proof", proof)));
    EXPECT_TRUE(migration.ok && migration.ticket) << toText(migration);
    EXPECT_EQ(seenHeader("x-pin-proof"), proof);
    EXPECT_EQ(seenHeader("x-pin-grant"), std::nullopt);

    // The two flags the stand-in never sets read like the others.
    server().answerNext("POST", "/api/v2/pin/configuration/activate", 200,
        json(R"({"revision":null,"errors":{"codesEqual":true,"emergencySetupRequired":true},)"
             R"("ok":false})"));
    const auto scripted = answer(
        api.activateDevicePin({newUuid(), randomBase64(32), randomBase64(64)}, erin.auth()));
    // The extra parentheses are needed: the preprocessor doesn't treat braces as grouping, so the
    // comma between the two flags would split the macro's argument.
    EXPECT_EQ(refusalFlags(scripted), (Flags {"codesEqual", "emergencySetupRequired"}));
}

} // namespace
