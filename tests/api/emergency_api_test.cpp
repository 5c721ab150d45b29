// EmergencyApi against the stand-in server: device keys and identities, alert settings and the
// shared store, and the inbox, each with what it sends (method, path, query, body, the grant
// header, the extra entries) and how its answer and refusal flags read; and the hand-built
// pre-key, readiness and preparation requests whose wire form the pre-key records give, ending
// in a panic unlock whose alert reaches the recipient's inbox.
#include "api/model/emergency_prekeys.h"
#include "api/operations/contacts_api.h"
#include "api/operations/devices_api.h"
#include "api/operations/emergency_api.h"
#include "pin_fixture.h"

#include <QCryptographicHash>

using namespace api;
using namespace api::test;

namespace {

using Flags = std::vector<std::string>;

// Shortens the expected requests, which hold Qt strings while ids and secrets are `std::string`.
QString s(const std::string &text)
{
    return QString::fromStdString(text);
}

// Overwrites the first byte so that the key starts with a chosen value and stays random after it.
// `bytes` must be at least 1, since index 0 is written.
std::string randomKey(int bytes, char first)
{
    QByteArray raw = randomBytes(bytes);
    raw[0] = first;
    return raw.toBase64().toStdString();
}

// Goes through text because the serializers produce `Json` while seen requests are compared as Qt
// JSON. A value that is not an object comes out as an empty object.
QJsonObject toQt(const Json &json)
{
    return QJsonDocument::fromJson(QByteArray::fromStdString(json.dump())).object();
}

// Each test signs up its own accounts and passes them through the helpers here: an open account
// for calls that need no grant, a contact pair for alert recipients, and builders for
// certificates, identities, settings and key bundles. Keys and signatures are random bytes
// compared as opaque text. Operations that the API class offers go through `emergency()`, while
// the pre-key, readiness and preparation requests go through `handBuilt`. As the tables reuse what
// earlier cases published, their order matters.
class EmergencyApiTest : public PinTest
{
protected:
    EmergencyApi emergency() const { return EmergencyApi(client(), standardSerializers()); }

    // Lists the account's devices with its own credential and picks the one marked as current, so
    // the result follows the credential and not the position in the list.
    std::string deviceIdOf(const TestAccount &account)
    {
        const auto devices
            = answer(DevicesApi(client(), standardSerializers()).listDevices(account.auth()))
                  .devices;
        for (const auto &d : devices) {
            if (d.current)
                return d.id;
        }
        // A fatal assertion cannot be used in a function that returns a value, so the failure is
        // recorded and an empty id handed back.
        ADD_FAILURE() << "no current device";
        return {};
    }

    // Sends an accepted contact request, so the two may message: the consent id.
    std::string befriend(const TestAccount &a, const TestAccount &b)
    {
        // The sender picks the request id, and the recipient accepts under the same id with its
        // own credential.
        const auto requestId = newUuid();
        answer(ContactsApi(client(), standardSerializers())
                   .sendContactRequest(requestId, {b.id, std::nullopt}, a.auth()));
        const auto accepted = answer(
            ContactsApi(client(), standardSerializers()).acceptContactRequest(requestId, b.auth()));
        // The consent id is what an alert recipient entry must name. Without one in the answer the
        // result is an empty string.
        return accepted.request && accepted.request->consentId ? *accepted.request->consentId
                                                               : std::string();
    }

    // The serial is the caller's choice because it forms part of the certificate's path; the other
    // values are new on every call.
    static EmergencyDeviceCertificate certificate(const std::string &deviceId, std::int64_t serial)
    {
        return {deviceId, serial, 1, randomBase64(32), randomBase64(180), randomBase64(64)};
    }

    // Each call draws a new root key, so two identities of one account differ even at the same
    // version. The keyConflict check relies on this, and tests that compare an identity must keep
    // the one they published.
    static EmergencyIdentityEnvelope identity(const TestAccount &account, std::int64_t version)
    {
        return {account.id, 1, randomBase64(32), version, randomKey(33, 5), randomBase64(300),
            randomBase64(64)};
    }

    // Random text stands for the encrypted and signed parts; revision, signing device and
    // recipients are the values the refusal checks vary.
    static EmergencySettingsEnvelope settings(
        std::int64_t revision, const std::string &signer, std::vector<EmergencyTarget> recipients)
    {
        return {revision, randomBase64(64), randomBase64(120), randomBase64(64), signer, 1,
            std::move(recipients)};
    }

    // Fresh keys on every call, so the two pre-keys uploaded in the alert test differ in content
    // as well as in id.
    static ChatKeyBundle bundle()
    {
        return {7, randomKey(33, 5), randomKey(33, 5), randomKey(33, 5), randomBase64(64),
            randomBase64(1569), randomBase64(64)};
    }

    // A request written by hand, as the alert client sends them: the body a record written
    // through the registry, the answer read as `R`.
    template <class R>
    R handBuilt(const QByteArray &method, const std::string &path, const CallOptions &options,
        const std::optional<Json> &body = std::nullopt)
    {
        // Bypasses the API class and builds the request directly, taking just the headers from the
        // options; their extra entries are not carried over.
        core::HttpRequest request;
        request.method = method;
        request.path = QString::fromStdString(path);
        request.headers = options.headers;
        // Without a body the content type stays unset too, as for the readiness GET and the
        // bodyless prepare POST.
        if (body) {
            request.body = QByteArray::fromStdString(body->dump());
            request.contentType = "application/json";
        }
        auto outcome = settle(client()->send(std::move(request)));
        // A failed call and an answer without JSON are treated alike: the failure is recorded with
        // the path, and a default record returned so that the caller can go on to its own checks.
        if (!outcome.succeeded() || !outcome.value->json) {
            ADD_FAILURE() << "no answer to " << path;
            return R {};
        }
        return standardSerializers().deserialize<R>(Json(*outcome.value->json));
    }

    // A new account whose device is in unprotected mode: its PIN-gated calls need no grant.
    TestAccount openAccount(const std::string &nickname)
    {
        const auto account = signUp(nickname);
        // Signing up alone is not enough: the "stranger" accounts below skip this step and are
        // refused with authorityRequired.
        unprotect(account);
        return account;
    }
};

TEST_F(EmergencyApiTest, DeviceKeysAndIdentities)
{
    // Unprotected devices need no grant; the grant itself rides in the alert test below.
    const auto alice = openAccount("alice");
    const auto bob = openAccount("bob");
    const auto aliceOptions = alice.auth();
    const auto deviceId = deviceIdOf(alice);
    // Serial 12 must reappear at the end of the certificate path; 13 is then a serial this device
    // never published.
    const auto cert = certificate(deviceId, 12);
    const auto declared = identity(alice, 1);
    const auto api = emergency();
    const auto noBody = QJsonValue::Null;
    const auto certJson = toQt(standardSerializers().serialize(cert));

    const std::vector<OperationCase> cases = {
        {"publishEmergencyDeviceKey answers without the certificate",
            [&] {
                // Success means `ok` with no error record at all, which differs from a record
                // whose flags are all false.
                const auto r = answer(api.publishEmergencyDeviceKey({cert}, aliceOptions));
                EXPECT_TRUE(r.ok);
                EXPECT_EQ(r.errors, std::nullopt);
            },
            [&] {
                return Seen {"PUT", "/api/v2/emergency/device-key", {},
                    QJsonObject {{"certificate", certJson}}, alice.secret};
            }},
        {"getOwnEmergencyDeviceCertificate puts the serial in the path",
            [&] {
                const auto r
                    = answer(api.getOwnEmergencyDeviceCertificate(deviceId, 12, aliceOptions));
                EXPECT_EQ(r.certificate, cert);
            },
            [&] {
                return Seen {"GET",
                    s("/api/v2/emergency/device-keys/" + deviceId + "/certificates/12"), {}, noBody,
                    alice.secret};
            }},
        {"a serial never published is keyUnavailable alone",
            [&] {
                const auto r
                    = answer(api.getOwnEmergencyDeviceCertificate(deviceId, 13, aliceOptions));
                EXPECT_EQ(r.certificate, std::nullopt);
                EXPECT_EQ(trueFlags(r.errors), Flags {"keyUnavailable"});
            },
            [&] {
                return Seen {"GET",
                    s("/api/v2/emergency/device-keys/" + deviceId + "/certificates/13"), {}, noBody,
                    alice.secret};
            }},
        {"publishEmergencyIdentity gives the identity back",
            [&] {
                // The two zeros are the expected root and recipient key versions, meaning nothing
                // has been published yet. The identity stays on the server for the cases and
                // refusals that follow.
                const auto r = answer(api.publishEmergencyIdentity({0, 0, declared}, aliceOptions));
                EXPECT_EQ(r.identity, declared);
            },
            [&] {
                return Seen {"PUT", "/api/v2/emergency/identity", {},
                    QJsonObject {{"expectedRootVersion", 0}, {"expectedRecipientKeyVersion", 0},
                        {"identity", toQt(standardSerializers().serialize(declared))}},
                    alice.secret};
            }},
        {"getEmergencyIdentity by another account, unprotected, without a grant",
            [&] {
                // Bob is no contact of Alice in this test, and the identity still reads back
                // whole. The header check has to follow the call directly, as it looks at the
                // request just seen.
                EXPECT_EQ(
                    answer(api.getEmergencyIdentity(alice.id, bob.auth())).identity, declared);
                EXPECT_EQ(seenHeader("x-pin-grant"), std::nullopt);
            },
            [&] {
                return Seen {
                    "GET", s("/api/v2/emergency/identity/" + alice.id), {}, noBody, bob.secret};
            }},
        {"an identity nobody published",
            [&] {
                // Bob has published nothing, so even his own identity is unavailable to him.
                const auto r = answer(api.getEmergencyIdentity(bob.id, bob.auth()));
                EXPECT_FALSE(r.ok);
                EXPECT_EQ(r.identity, std::nullopt);
                EXPECT_EQ(trueFlags(r.errors), Flags {"keyUnavailable"});
            },
            [&] {
                return Seen {
                    "GET", s("/api/v2/emergency/identity/" + bob.id), {}, noBody, bob.secret};
            }},
    };
    run(cases);

    // Refusals.
    EXPECT_EQ(
        trueFlags(
            answer(api.publishEmergencyIdentity({0, 0, identity(alice, 1)}, aliceOptions)).errors),
        Flags {"revisionConflict"});
    // The expected versions 1 and 1 match what is stored, unlike the 0 and 0 refused just before,
    // so the version check passes. What remains is the new root key drawn by `identity`.
    EXPECT_EQ(
        trueFlags(
            answer(api.publishEmergencyIdentity({1, 1, identity(alice, 2)}, aliceOptions)).errors),
        Flags {"keyConflict"})
        << "another root key";
    // The certificate names Bob's device while Alice's credential sends it.
    EXPECT_EQ(trueFlags(answer(
                  api.publishEmergencyDeviceKey({certificate(deviceIdOf(bob), 1)}, aliceOptions))
                            .errors),
        Flags {"invalidKey"})
        << "a certificate of another device";
    const auto stranger = signUp("stranger");
    EXPECT_EQ(trueFlags(answer(api.publishEmergencyDeviceKey(
                                   {certificate(deviceIdOf(stranger), 1)}, stranger.auth()))
                            .errors),
        Flags {"authorityRequired"})
        << "a device that never chose a PIN or unprotected mode";

    // The caller's extra entries ride with the request and come back with the answer.
    CallOptions tagged = aliceOptions;
    // Set on a copy, so the other calls keep plain options.
    tagged.extra.insert("vesk.emergency.keys.response", true);
    // `done` gives the whole response, where `answer` gives the decoded record; the extra entries
    // are found on the response.
    const auto response = done(api.getEmergencyIdentity(alice.id, tagged));
    EXPECT_TRUE(response.extra.value("vesk.emergency.keys.response").toBool());
    // The caller's entry must not displace the `secure` list, which still names the one credential
    // scheme in use.
    const auto secure = response.extra.value("secure").toList();
    ASSERT_EQ(secure.size(), 1);
    EXPECT_EQ(secure[0].toMap().value("name").toString(), "DeviceSecret");
}

TEST_F(EmergencyApiTest, SettingsAndTheSharedStore)
{
    const auto carol = openAccount("carol");
    const auto dan = openAccount("dan");
    const auto consentId = befriend(carol, dan);
    const auto api = emergency();
    const auto deviceId = deviceIdOf(carol);
    // Both publications come before any settings: Carol's device signs them, and the recipient
    // entry names version 1 of Dan's key, which has to exist.
    ASSERT_TRUE(answer(api.publishEmergencyDeviceKey({certificate(deviceId, 1)}, carol.auth())).ok);
    ASSERT_TRUE(answer(api.publishEmergencyIdentity({0, 0, identity(dan, 1)}, dan.auth())).ok);
    // Dan's account, the consent of the accepted contact request, and his key version. The
    // refusals below spoil the consent and the version one at a time.
    const EmergencyTarget target {dan.id, consentId, 1};
    const auto first = settings(1, deviceId, {target});
    // In order: key generation 1, expected version 0 as no copy exists, new version 1, and 48
    // random bytes. The same request sent again later serves as the conflict case.
    const PutEmergencyAccountStoreRequest copy {1, 0, 1, randomBase64(48)};
    const auto noBody = QJsonValue::Null;

    const std::vector<OperationCase> cases = {
        {"getEmergencySettings before any",
            [&] {
                // Missing settings are a normal answer: `ok` is true and `notConfigured` tells the
                // state. A missing store copy, further down, is a refusal instead.
                const auto r = answer(api.getEmergencySettings(carol.auth()));
                EXPECT_TRUE(r.ok);
                EXPECT_EQ(r.settings, std::nullopt);
                EXPECT_EQ(r.notConfigured, true);
            },
            [&] {
                return Seen {"GET", "/api/v2/emergency/settings", {}, noBody, carol.secret};
            }},
        {"updateEmergencySettings from revision 0",
            [&] {
                // Revision 0 is expected because nothing is stored, and the envelope itself
                // carries revision 1.
                const auto r = answer(api.updateEmergencySettings({0, first}, carol.auth()));
                EXPECT_TRUE(r.ok);
                EXPECT_EQ(r.settings, first);
                EXPECT_EQ(r.notConfigured, false);
            },
            [&] {
                return Seen {"PUT", "/api/v2/emergency/settings", {},
                    QJsonObject {{"expectedRevision", 0},
                        {"settings", toQt(standardSerializers().serialize(first))}},
                    carol.secret};
            }},
        {"getEmergencySettings after the update",
            [&] { EXPECT_EQ(answer(api.getEmergencySettings(carol.auth())).settings, first); },
            [&] {
                return Seen {"GET", "/api/v2/emergency/settings", {}, noBody, carol.secret};
            }},
        {"getEmergencyAccountStore without a copy is storeUnavailable alone",
            [&] {
                const auto r = answer(api.getEmergencyAccountStore(carol.auth()));
                EXPECT_FALSE(r.ok);
                EXPECT_EQ(r.store, std::nullopt);
                EXPECT_EQ(trueFlags(r.errors), Flags {"storeUnavailable"});
            },
            [&] {
                return Seen {"GET", "/api/v2/emergency/store", {}, noBody, carol.secret};
            }},
        {"putEmergencyAccountStore replaces nothing with version 1",
            [&] {
                // This moves the stored version from 0 to 1, which the later store refusals count
                // from.
                const auto r = answer(api.putEmergencyAccountStore(copy, carol.auth()));
                ASSERT_TRUE(r.ok && r.store);
                // The envelope in the answer has generation, version and ciphertext; the expected
                // version belongs to the request alone.
                EXPECT_EQ(*r.store,
                    (EmergencyAccountStoreEnvelope {copy.keyGeneration, 1, copy.ciphertext}));
            },
            [&] {
                return Seen {"PUT", "/api/v2/emergency/store", {},
                    QJsonObject {{"keyGeneration", 1}, {"expectedVersion", 0}, {"version", 1},
                        {"ciphertext", s(copy.ciphertext)}},
                    carol.secret};
            }},
        {"getEmergencyAccountStore after the write",
            [&] {
                EXPECT_EQ(answer(api.getEmergencyAccountStore(carol.auth())).store->version, 1);
            },
            [&] {
                return Seen {"GET", "/api/v2/emergency/store", {}, noBody, carol.secret};
            }},
    };
    run(cases);

    // Returns just the raised flags, so each check below states one changed input and the one
    // refusal it causes.
    const auto settingsFlags = [&](std::int64_t expected, EmergencySettingsEnvelope envelope) {
        return trueFlags(
            answer(api.updateEmergencySettings({expected, std::move(envelope)}, carol.auth()))
                .errors);
    };
    // Revision 1 is stored by now, so expecting 0 is out of date.
    EXPECT_EQ(settingsFlags(0, settings(1, deviceId, {})), Flags {"revisionConflict"});
    // Expecting 1 and sending 2 is the correct step, which leaves the unknown consent id as the
    // reason for the refusal.
    EXPECT_EQ(settingsFlags(1, settings(2, deviceId, {{dan.id, newUuid(), 1}})),
        Flags {"contactUnavailable"});
    // The consent is right this time, but Dan has published key version 1 and not 2.
    EXPECT_EQ(settingsFlags(1, settings(2, deviceId, {{dan.id, consentId, 2}})),
        Flags {"keyUnavailable"});
    // After revision 1 the next must be 2. Sending 3 is invalid input and not a conflict, because
    // the expected revision was right.
    EXPECT_EQ(settingsFlags(1, settings(3, deviceId, {target})), Flags {"invalidInput"})
        << "a revision that skips one";
    // Revision and recipient are both good here; the signer is a random id instead of Carol's
    // device.
    EXPECT_EQ(settingsFlags(1, settings(2, newUuid(), {target})), Flags {"invalidInput"})
        << "another signing device";
    const auto storeFlags = [&](PutEmergencyAccountStoreRequest request) {
        return trueFlags(answer(api.putEmergencyAccountStore(request, carol.auth())).errors);
    };
    // The request accepted earlier still expects version 0, while the store now holds 1.
    EXPECT_EQ(storeFlags(copy), Flags {"versionConflict"});
    // Expected version 1 is right, but the new version jumps to 3 where 2 would follow.
    EXPECT_EQ(storeFlags({1, 1, 3, copy.ciphertext}), Flags {"invalidStore"});
    // The step from 1 to 2 is correct, so the length is what is refused; the accepted copy had 48
    // bytes.
    EXPECT_EQ(storeFlags({1, 1, 2, randomBase64(39)}), Flags {"invalidStore"}) << "39 bytes";
    // Signed up without `openAccount`, so the device has chosen neither a PIN nor unprotected
    // mode, and even reading is refused.
    const auto stranger = signUp("stranger");
    EXPECT_EQ(trueFlags(answer(api.getEmergencySettings(stranger.auth())).errors),
        Flags {"authorityRequired"});
}

TEST_F(EmergencyApiTest, HandBuiltRequestsAndAPanicAlertThroughTheInbox)
{
    // Erin is not opened like Fay, because she gets a PIN and a panic PIN below and her gated
    // calls then need a grant.
    const auto erin = signUp("erin");
    const auto fay = openAccount("fay");
    const auto consentId = befriend(erin, fay);
    configurePin(erin, "271828", std::string("314159"));
    // Call options holding both Erin's credential and the grant earned with her ordinary PIN;
    // `erin.auth()` alone has no grant.
    const auto erinGrant = granted(erin, "271828");
    const auto erinDevice = deviceIdOf(erin);
    const auto api = emergency();
    const auto cert = certificate(erinDevice, 1);
    ASSERT_TRUE(answer(api.publishEmergencyDeviceKey({cert}, erinGrant)).ok);
    // The grant must reach the server exactly as it stands in the options, and no proof header may
    // go with it.
    EXPECT_EQ(seenHeader("x-pin-grant"), erinGrant.headers.get("X-Pin-Grant")->toStdString());
    EXPECT_EQ(seenHeader("x-pin-proof"), std::nullopt);
    // Same certificate and account as the accepted call, so the missing grant is the difference.
    EXPECT_EQ(trueFlags(answer(api.publishEmergencyDeviceKey({cert}, erin.auth())).errors),
        Flags {"authorityRequired"})
        << "a configured device without its grant";

    // Fay offers two pre-keys under her identity's key version and her store's version.
    ASSERT_TRUE(answer(api.publishEmergencyIdentity({0, 0, identity(fay, 1)}, fay.auth())).ok);
    // Comes before the upload, which names store version 1 as well as key version 1.
    ASSERT_TRUE(answer(api.putEmergencyAccountStore({1, 0, 1, randomBase64(64)}, fay.auth())).ok);
    const auto upload = make<PublishEmergencyPreKeysRequest>([](auto &b) {
        b.set(&PublishEmergencyPreKeysRequest::keyVersion, 1)
            .set(&PublishEmergencyPreKeysRequest::storeVersion, 1);
        // Ids 11 and 12 are told apart later, when the preparation hands out one of them.
        b.list(&PublishEmergencyPreKeysRequest::keys) = {{11, bundle()}, {12, bundle()}};
    });
    const auto published = handBuilt<EmergencyKeysResponse>(
        "PUT", "/api/v2/emergency/prekeys", fay.auth(), standardSerializers().serialize(upload));
    EXPECT_TRUE(published.ok);
    // Compares the whole body, so a field added, lost or renamed on the way would show.
    EXPECT_EQ(lastSeen().value("body"), QJsonValue(toQt(standardSerializers().serialize(upload))));

    const auto ready = handBuilt<EmergencyRecipientReadinessResponse>(
        "GET", "/api/v2/emergency/recipients/" + fay.id + "/readiness", erinGrant);
    EXPECT_TRUE(ready.ok);
    EXPECT_EQ(ready.keyVersion, 1);
    // Both uploaded keys are still free; this is the number the preparation lowers.
    EXPECT_EQ(ready.availableKeys, 2);

    // Signed by Erin's device and naming Fay with the consent and key version 1. The preparation
    // must give this same envelope back, hence the variable.
    const auto saved = settings(1, erinDevice, {{fay.id, consentId, 1}});
    ASSERT_TRUE(answer(api.updateEmergencySettings({0, saved}, erinGrant)).ok);

    // A PIN attempt: its preparation (bearer only) reserves one of Fay's keys.
    const auto attempt = answer(devicePin().preparePinAttempt({1}, erin.auth()))
                             .attempt.value_or(PreparedPinAttempt {});
    const auto prepared = handBuilt<EmergencyPreparationResponse>(
        "POST", "/api/v2/emergency/attempts/" + attempt.attemptId + "/prepare", erin.auth());
    ASSERT_TRUE(prepared.ok);
    // Erin's device has a PIN, yet preparing must work before any PIN is accepted, so the request
    // may not carry a grant.
    EXPECT_FALSE(lastSeen().value("headers").toObject().contains("x-pin-grant"));
    EXPECT_EQ(prepared.settings, saved);
    // The certificate published at the start, returned beside the settings that the same device
    // signed.
    EXPECT_EQ(prepared.settingsCertificate, cert);
    // One recipient means one reserved key. The assertion must come before `front()`, which is
    // undefined on an empty list.
    ASSERT_TRUE(prepared.keys && prepared.keys->size() == 1);
    const auto &reserved = prepared.keys->front();
    EXPECT_EQ(reserved.recipientId, fay.id);
    // Which of the two keys is reserved is left to the server, so either id is accepted.
    EXPECT_TRUE(reserved.keyId == 11 || reserved.keyId == 12);
    // Asked again after the reservation: 2 keys less the 1 reserved leaves 1.
    EXPECT_EQ(handBuilt<EmergencyRecipientReadinessResponse>(
                  "GET", "/api/v2/emergency/recipients/" + fay.id + "/readiness", erinGrant)
                  .availableKeys,
        1);

    // The panic PIN finishes the attempt with one packet for Fay.
    const QByteArray packetBytes = randomBytes(600);
    // Hex of the SHA-256 over the raw 600 bytes. The packet itself carries the same bytes as
    // Base64, so digest and packet must come from one buffer.
    const auto digest
        = QCryptographicHash::hash(packetBytes, QCryptographicHash::Sha256).toHex().toStdString();
    std::string attemptHex = attempt.attemptId;
    // The manifest holds the attempt id without hyphens, while the request path uses it with them.
    std::erase(attemptHex, '-');
    // The manifest is an array read by position, so the order of values is part of the format. The
    // inner row must agree with the packet pushed below: same recipient, same 1 and 3, and the
    // digest of the same bytes.
    const Json manifest = Json::array({"vesk/emergency/1", erin.id, erinDevice, attemptHex, 1,
        Json::array({Json::array({fay.id, "account-store", 1, 3, digest})})});
    // The manifest travels as Base64 of its JSON text, so the recipient can be given the exact
    // bytes that were signed. The material is kept because the inbox entry is compared with it.
    const auto material = make<EmergencyMaterial>([&](EmergencyMaterialBuilder &b) {
        b.set(&EmergencyMaterial::manifest,
             QByteArray::fromStdString(manifest.dump()).toBase64().toStdString())
            .set(&EmergencyMaterial::signature, randomBase64(64));
        b.list(&EmergencyMaterial::packets)
            .push_back({fay.id, 1, 3, packetBytes.toBase64().toStdString()});
    });
    // The panic PIN still unlocks: the answer is an ordinary `ok`, and the alert goes out with the
    // same request.
    const auto unlocked = finishAttempt(erin, attempt.attemptId, "314159", material);
    ASSERT_TRUE(unlocked.ok) << toText(unlocked);
    EXPECT_EQ(lastSeen().value("body").toObject().value("material"),
        QJsonValue(toQt(standardSerializers().serialize(material))));

    // Fay's inbox.
    const auto noBody = QJsonValue::Null;
    // The first listing fills the alert and the cursor, and the later cases work on them, so the
    // listing has to come first.
    EncryptedPanicAlert alert;
    std::int64_t cursor = 0;
    // Needed because a listing case moves `cursor` on before its expected request is built; the
    // expectation must use the value that was sent.
    std::int64_t asked = 0; // the cursor of the last listing
    const std::vector<OperationCase> cases = {
        {"listEmergencyChanges from the start",
            [&] {
                // Starting after 0 returns the inbox from its beginning, here the single alert
                // just raised.
                const auto r = answer(api.listEmergencyChanges(0, fay.auth()));
                ASSERT_TRUE(r.ok && r.page) << toText(r);
                ASSERT_EQ(r.page->alerts.size(), 1u);
                alert = r.page->alerts[0];
                cursor = r.page->nextCursor;
                // With one entry on the page, the next cursor is that entry's own sequence number.
                EXPECT_EQ(cursor, alert.sequence);
                EXPECT_FALSE(r.page->hasMore);
                EXPECT_EQ(alert.senderId, erin.id);
                EXPECT_EQ(alert.senderDeviceId, erinDevice);
                EXPECT_EQ(alert.settingsRevision, 1);
                EXPECT_EQ(alert.keyVersion, 1);
                EXPECT_EQ(alert.signalType, 3);
                // Ciphertext, manifest and signature must arrive exactly as the sender submitted
                // them.
                EXPECT_EQ(alert.ciphertext, material.packets[0].ciphertext);
                EXPECT_EQ(alert.manifest, material.manifest);
                EXPECT_EQ(alert.signature, material.signature);
                // The signer fields are not part of the submitted material; they must match the
                // certificate Erin's device published earlier.
                EXPECT_EQ(alert.signerSerial, cert.serial);
                EXPECT_EQ(alert.signerPublicKey, cert.publicKey);
                EXPECT_EQ(alert.signerCertificate, cert.certificate);
                EXPECT_EQ(alert.signerRootSignature, cert.rootSignature);
                EXPECT_FALSE(alert.saved || alert.deleted);
            },
            [&] {
                return Seen {
                    "GET", "/api/v2/emergency/inbox", {{"after", "0"}}, noBody, fay.secret};
            }},
        {"acknowledgePanicAlert sends no body",
            [&] {
                // The alert is named in the path and nothing is sent in the body.
                const auto r = answer(api.acknowledgePanicAlert(alert.alertId, fay.auth()));
                EXPECT_TRUE(r.ok);
                EXPECT_EQ(r.errors, std::nullopt);
            },
            [&] {
                return Seen {"POST", s("/api/v2/emergency/inbox/" + alert.alertId + "/saved"), {},
                    noBody, fay.secret};
            }},
        {"the saved entry is listed again after the cursor",
            [&] {
                // Remembers the cursor before the answer replaces it.
                asked = cursor;
                // Saving counts as a change, so the alert appears again although the cursor had
                // already passed it. A client therefore has to update an entry it knows, not add a
                // second one.
                const auto r = answer(api.listEmergencyChanges(asked, fay.auth()));
                ASSERT_TRUE(r.page && r.page->alerts.size() == 1u) << toText(r);
                EXPECT_TRUE(r.page->alerts[0].saved);
                cursor = r.page->nextCursor;
            },
            [&] {
                return Seen {"GET", "/api/v2/emergency/inbox", {{"after", QString::number(asked)}},
                    noBody, fay.secret};
            }},
        {"deletePanicAlert",
            [&] { EXPECT_TRUE(answer(api.deletePanicAlert(alert.alertId, fay.auth())).ok); },
            [&] {
                return Seen {"DELETE", s("/api/v2/emergency/inbox/" + alert.alertId), {}, noBody,
                    fay.secret};
            }},
        {"the tombstone carries no texts",
            [&] {
                // Leaves the cursor where it was, so the expected request can use it directly.
                // Deleting is a change too and lists the same alert once more.
                const auto r = answer(api.listEmergencyChanges(cursor, fay.auth()));
                ASSERT_TRUE(r.page && r.page->alerts.size() == 1u) << toText(r);
                const auto &tombstone = r.page->alerts[0];
                EXPECT_TRUE(tombstone.deleted);
                // Absent, not empty: a reader must handle an entry whose texts are missing.
                EXPECT_EQ(tombstone.ciphertext, std::nullopt);
                EXPECT_EQ(tombstone.manifest, std::nullopt);
            },
            [&] {
                return Seen {"GET", "/api/v2/emergency/inbox", {{"after", QString::number(cursor)}},
                    noBody, fay.secret};
            }},
        {"deleting it again is notFound",
            [&] {
                // The tombstone is still listed but no longer counts as an alert to delete, so
                // repeating the call is a refusal and not a silent success.
                const auto r = answer(api.deletePanicAlert(alert.alertId, fay.auth()));
                EXPECT_FALSE(r.ok);
                EXPECT_EQ(trueFlags(r.errors), Flags {"notFound"});
            },
            [&] {
                return Seen {"DELETE", s("/api/v2/emergency/inbox/" + alert.alertId), {}, noBody,
                    fay.secret};
            }},
        {"a negative cursor is sent as it is and refused",
            [&] {
                // The client neither clamps nor rejects the value: -1 goes out as "-1" and the
                // server's flag comes back.
                const auto r = answer(api.listEmergencyChanges(-1, fay.auth()));
                EXPECT_EQ(r.page, std::nullopt);
                EXPECT_EQ(trueFlags(r.errors), Flags {"invalidCursor"});
            },
            [&] {
                return Seen {
                    "GET", "/api/v2/emergency/inbox", {{"after", "-1"}}, noBody, fay.secret};
            }},
    };
    run(cases);
    // Sent with Erin's grant, so authority is settled and notFound can only concern the alert.
    EXPECT_EQ(trueFlags(answer(api.acknowledgePanicAlert(alert.alertId, erinGrant)).errors),
        Flags {"notFound"})
        << "the sender's own inbox has no such alert";
    // Without the grant the same account is stopped earlier, before its inbox is looked at.
    EXPECT_EQ(trueFlags(answer(api.listEmergencyChanges(0, erin.auth())).errors),
        Flags {"authorityRequired"});
}

} // namespace
