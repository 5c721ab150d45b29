/*
 * Drives a device link from creation to an opened payload against the fixture's server, once with
 * the account's existing device showing the code and once with the new device showing it. The two
 * sides share a link id, their public keys and a link secret; each polls to learn what the other
 * has done, and the approval carries an encrypted account payload back to the new device. The
 * steps must run in this order, because each needs an id, key or poll secret that an earlier one
 * returned. The first test goes on to complete the link and then reads the request log for what
 * travelled.
 */
#include "api/operations/devices_api.h"
#include "device_link_fixture.h"
#include "features/devices/application/device_link_poller.h"
#include "features/devices/domain/linked_account_payload.h"
#include "features/devices/domain/new_device_identity.h"

using namespace devices;
using namespace devices::test;

namespace {

// An entry without a headers object gives an empty one, so contains() is then false and value()
// converts to an empty string.
QJsonObject headersOf(const QJsonValue &entry)
{
    return entry.toObject().value("headers").toObject();
}

} // namespace

TEST_F(DeviceLinkTest, ExistingDeviceShowsTheCodeAndHandsTheAccountOver)
{
    // Existing device: a link with its bearer, and the QR text with a fresh secret.
    const auto existingKeys = freshKeys();
    const auto created = ok(service->createExistingQr(existingKeys, account->deviceSecret));
    // Nobody has joined yet, so there is no key for the new side to compare and nullopt takes its
    // place.
    DeviceLinkService::requireKeys(created, std::nullopt, existingKeys->publicKeyText());
    const auto secret = crypto->linkSecret();
    const auto shown = DeviceLinkQr {created.id, existingKeys->publicKeyText(), secret}.value();

    // New device: scans, joins without any credential, and knows both keys at once.
    const auto qr = DeviceLinkQr::parse(shown);
    const auto newKeys = freshKeys();
    // The blanks around the name are deliberate: the existing device must later see it trimmed, as
    // "Ноутбук".
    const auto joined = ok(service->join(qr, newKeys, "  Ноутбук  "));
    DeviceLinkService::requireKeys(joined.link, newKeys->publicKeyText(), qr.publicKey);
    const auto newCode = crypto->safetyCode(qr.linkId, newKeys->publicKeyText(), qr.publicKey);

    // Existing device: sees the join, pins the key, shows the same code and approves.
    const auto seen = ok(service->poll(created.id, LinkCredential::device(account->deviceSecret)));
    ASSERT_EQ(seen.state, "joined");
    ASSERT_TRUE(seen.newPublicKey);
    EXPECT_EQ(seen.newDeviceName, "Ноутбук");
    EXPECT_EQ(seen.newPlatform, "linux");
    // Both sides pass the new device's key before the existing one's. Swapping them on one side
    // would feed the two calculations different input, and the people comparing codes rely on them
    // being equal.
    EXPECT_EQ(
        crypto->safetyCode(created.id, *seen.newPublicKey, existingKeys->publicKeyText()), newCode);
    auto handOver = approval(seen, existingKeys, *seen.newPublicKey, secret);
    // Thirty-two bytes of value 1 make a recognisable grant. It has to arrive unchanged in
    // x-pin-grant, with no x-pin-proof beside it.
    handOver.pinGrant = core::base64::encode(std::vector<std::uint8_t>(32, 1));
    const auto approved = ok(service->approve(handOver));
    EXPECT_EQ(approved.state, "approved");
    const auto approveSeen = server().log("POST", "/api/v1/links/{id}/approve");
    ASSERT_EQ(approveSeen.size(), 1);
    EXPECT_EQ(headersOf(approveSeen[0]).value("x-pin-grant").toString().toStdString(),
        *handOver.pinGrant);
    EXPECT_FALSE(headersOf(approveSeen[0]).contains("x-pin-proof"));

    // New device: opens the payload, completes with its own identity, and is a device of the
    // account under that secret.
    const auto ready = ok(service->poll(joined.link.id, LinkCredential::poll(joined.pollSecret)));
    ASSERT_EQ(ready.state, "approved");
    // Decryption mirrors approval(): the new device brings its own key pair, and takes the peer's
    // key and the secret from the scanned code, not from the server's answer.
    const auto opened
        = crypto->open(ready.id, *newKeys, qr.publicKey, qr.secret, ready.payload.value());
    const auto identity = NewDeviceIdentity::create();
    const auto payload = LinkedAccountPayload::decode(opened, identity.deviceSecret);
    EXPECT_EQ(payload->account().id, owner.id);
    EXPECT_EQ(payload->account().displayName, "Анна");
    EXPECT_EQ(payload->generation(), 2);
    EXPECT_TRUE(payload->historyKey() == core::SecretBytes(std::vector<std::uint8_t>(32, 0x5a)));
    // The fallback is true, so a payload that lacks the flag fails here instead of passing as
    // false.
    EXPECT_EQ(opened.value("localPinRequired", true), false);
    ok(service->complete(ready.id, joined.pollSecret, identity, "Ноутбук"));

    const auto done = ok(service->poll(created.id, LinkCredential::device(account->deviceSecret)));
    EXPECT_EQ(done.state, "completed");
    api::DevicesApi devicesApi(client(), api::standardSerializers());
    // Signing in with the new identity's secret proves that completing registered it; the two
    // devices are the existing one and this one.
    const auto mine = answer(devicesApi.listDevices(
        TestAccount {owner.id, owner.nickname, std::string(identity.deviceSecret.text())}.auth()));
    EXPECT_EQ(mine.devices.size(), 2u);

    // Nothing the new device sent before completing carried a bearer, and the server never saw
    // the link secret or the new device's secret.
    for (const auto &entry : server().log("", "/api/v1/links/*")) {
        const auto text = QJsonDocument(entry.toObject()).toJson().toStdString();
        EXPECT_EQ(text.find(secret), std::string::npos);
        EXPECT_EQ(text.find(std::string(identity.deviceSecret.text()) + "\""), std::string::npos);
        const auto headers = headersOf(entry);
        if (headers.contains("x-link-secret")) {
            EXPECT_FALSE(headers.contains("authorization"));
        }
    }
    for (const auto &entry : server().log("POST", "/api/v1/links/{id}/join"))
        EXPECT_FALSE(headersOf(entry).contains("authorization"));
}

// The roles at the start are reversed: the new device creates the link without an account, and a
// signed-in phone claims it. Approval still flows from the account's device to the new one.
TEST_F(DeviceLinkTest, NewDeviceShowsTheCodeForADeviceOfAnotherPlatform)
{
    const auto newKeys = freshKeys();
    const auto secret = crypto->linkSecret();
    const auto opened = ok(service->createNewQr(newKeys, "Ноутбук"));
    DeviceLinkService::requireKeys(opened.link, newKeys->publicKeyText(), std::nullopt);
    const auto createSeen = server().log("POST", "/api/v1/links");
    ASSERT_EQ(createSeen.size(), 1);
    EXPECT_EQ(createSeen[0].toObject().value("body").toObject().value("platform"), "linux");
    EXPECT_FALSE(headersOf(createSeen[0]).contains("authorization"));

    // A phone claims the link through the stand-in's own route and approves it.
    const auto phoneKeys = freshKeys();
    core::HttpRequest claim;
    claim.method = "POST";
    claim.path = QString::fromStdString("/api/v1/links/" + opened.link.id + "/claim");
    claim.headers.set("Authorization", QByteArray::fromStdString(account->deviceSecret.bearer()));
    claim.body = QJsonDocument(
        QJsonObject {{"publicKey", QString::fromStdString(phoneKeys->publicKeyText())}})
                     .toJson(QJsonDocument::Compact);
    claim.contentType = "application/json";
    ok(client()->send(claim));

    // The poller starts with no peer key, since the phone is unknown when the code is shown. After
    // the poll that reports the claim, peerKey() holds the phone's key.
    DeviceLinkPoller poller(service, DeviceLinkPoller::Side::NewDevice, opened.link.id,
        LinkCredential::poll(opened.pollSecret), newKeys->publicKeyText(), std::nullopt);
    const auto joined = ok(poller.poll());
    ASSERT_TRUE(joined);
    EXPECT_EQ(poller.peerKey(), phoneKeys->publicKeyText());

    const auto phoneSees
        = ok(service->poll(opened.link.id, LinkCredential::device(account->deviceSecret)));
    ok(service->approve(approval(phoneSees, phoneKeys, newKeys->publicKeyText(), secret)));
    const auto approved = ok(poller.poll());
    ASSERT_TRUE(approved && approved->payload);
    // The key comes from the poller, which learned it at the claim, so the payload must have been
    // sealed by that same phone.
    const auto payload
        = crypto->open(approved->id, *newKeys, *poller.peerKey(), secret, *approved->payload);
    EXPECT_EQ(payload.at("accountId"), owner.id);
}
