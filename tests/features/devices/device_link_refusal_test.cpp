/*
 * Checks how the link service and its poller end when the server refuses, answers wrongly or drops
 * the connection. Tests on the server make a real link first, and most of them then script the
 * next answer for one route, so that only the scripted point is out of order; what the server
 * received is read back from its log. The service turns refusals into texts and compares keys, the
 * poller adds the pinned peer key and a time limit on top of it, and requireKeys() is tried on its
 * own without a server.
 */
#include "device_link_fixture.h"
#include "emergency_keys_fixture.h"
#include "features/devices/application/device_link_poller.h"
#include "features/devices/domain/new_device_identity.h"
#include "features/emergency/domain/emergency_shared_keys.h"

using namespace devices;
using namespace devices::test;

namespace {

const QString kLinkPath = "/api/v1/links/{id}";
const QString kCompletePath = "/api/v1/links/{id}/complete";

// A status that never came from the server, for requireKeys(). Just the state and the two keys
// vary; the rest is fixed filler the cases don't look at.
api::LinkStatus status(
    std::string state, std::optional<std::string> newKey, std::optional<std::string> existingKey)
{
    return {.id = "0f8fad5b-d9cb-469f-a165-70867728950e",
        .direction = "existingShowsQr",
        .state = std::move(state),
        .newPublicKey = std::move(newKey),
        .existingPublicKey = std::move(existingKey),
        .newDeviceName = std::nullopt,
        .newPlatform = std::nullopt,
        .payload = std::nullopt,
        .expiresAt = core::UtcTime::parse("2026-12-15T00:00:00Z")};
}

} // namespace

TEST_F(DeviceLinkTest, TurnsEveryRefusalIntoItsText)
{
    const auto keys = freshKeys();
    const auto link = ok(service->createExistingQr(keys, account->deviceSecret));
    const auto credential = LinkCredential::device(account->deviceSecret);
    // Refusals come with status 200 and error flags. Two flags at once show the order: expired
    // wins over notFound, and protectionRequired wins over expired. secretTaken has no text of its
    // own here and falls back to the general one, as does a link whose id isn't the one polled.
    const struct
    {
        const char *why;
        int status;
        QJsonObject body;
        std::string text;
    } cases[] = {
        {"ok without a link", 200, {{"ok", true}}, "Сервер отклонил подключение устройства."},
        {"no flags", 200, {{"ok", false}}, "Сервер отклонил подключение устройства."},
        {"expired before not found", 200,
            {{"ok", false}, {"errors", QJsonObject {{"notFound", true}, {"expired", true}}}},
            "Время подключения истекло."},
        {"protection first of all", 200,
            {{"ok", false},
                {"errors", QJsonObject {{"expired", true}, {"protectionRequired", true}}}},
            "Разблокируйте исходное устройство и повторите подключение."},
        {"limit", 200, {{"ok", false}, {"errors", QJsonObject {{"limitReached", true}}}},
            "К аккаунту уже подключено пять устройств."},
        {"not found", 200, {{"ok", false}, {"errors", QJsonObject {{"notFound", true}}}},
            "Сеанс подключения не найден."},
        {"invalid state", 200, {{"ok", false}, {"errors", QJsonObject {{"invalidState", true}}}},
            "Сеанс подключения уже завершён."},
        {"secret taken", 200, {{"ok", false}, {"errors", QJsonObject {{"secretTaken", true}}}},
            "Сервер отклонил подключение устройства."},
        {"a link under another id", 200,
            linkAnswer(link, {{"id", "123e4567-e89b-42d3-a456-426614174000"}}),
            "Сервер отклонил подключение устройства."},
        {"a link whose id is no identifier", 200, linkAnswer(link, {{"id", "../../devices"}}),
            "Сервер отклонил подключение устройства."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        server().answerNext("GET", kLinkPath, c.status, c.body);
        EXPECT_EQ(refusal(service->poll(link.id, credential)), c.text);
    }
    // An empty answer of 200 is a refusal too; a status outside 200..299 stays a transport
    // failure.
    server().answerNextRaw("GET", kLinkPath, 200, "");
    EXPECT_EQ(
        refusal(service->poll(link.id, credential)), "Сервер отклонил подключение устройства.");
    // The body says ok: false, but the status decides first, so this ends as an HttpFailure and
    // not as a text.
    server().answerNext("GET", kLinkPath, 409, QJsonObject {{"ok", false}});
    EXPECT_TRUE(testing_support::settle(service->poll(link.id, credential))
                    .failedWith<core::HttpFailure>());
}

TEST_F(DeviceLinkTest, RefusesAJoinWithoutAPollSecretOrWithAForeignPath)
{
    const auto keys = freshKeys();
    const auto link = ok(service->createExistingQr(keys, account->deviceSecret));
    const DeviceLinkQr qr {link.id, keys->publicKeyText(), crypto->linkSecret()};
    // linkAnswer() holds ok and link only. Without a poll secret the new device could not ask for
    // the link afterwards, so the join is refused although the link itself is in order.
    server().answerNext("POST", "/api/v1/links/{id}/join", 200, linkAnswer(link));
    EXPECT_EQ(
        refusal(service->join(qr, freshKeys(), "Mac")), "Сервер не выдал секрет подключения.");
    server().answerNext("POST", "/api/v1/links", 200, linkAnswer(link));
    EXPECT_EQ(
        refusal(service->createNewQr(freshKeys(), "Mac")), "Сервер не выдал секрет подключения.");

    // A scanned link id that is not one identifier never reaches a request path.
    const auto before = server().log().size();
    // A path, a 9 as the version digit (969f for 469f), a c as the variant digit (c165 for a165),
    // and an identifier without hyphens.
    for (const auto *id : {"../devices", "0f8fad5b-d9cb-969f-a165-70867728950e",
             "0f8fad5b-d9cb-469f-c165-70867728950e", "0f8fad5bd9cb469fa16570867728950e"}) {
        SCOPED_TRACE(id);
        const auto outcome = testing_support::settle(
            service->join(DeviceLinkQr {id, keys->publicKeyText(), qr.secret}, freshKeys(), "Mac"));
        // A FormatError, not a DeviceLinkFailure: the id is refused on this device, before the
        // server has any say.
        const auto failure = outcome.failure<core::FormatError>();
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->detail(), "Неверный идентификатор подключения.");
    }
    EXPECT_EQ(server().log().size(), before);
}

TEST_F(DeviceLinkTest, ALinkIdScannedInUpperCaseJoinsTheSameLink)
{
    const auto keys = freshKeys();
    const auto link = ok(service->createExistingQr(keys, account->deviceSecret));
    const auto upper = QString::fromStdString(link.id).toUpper().toStdString();
    // An id of digits alone would look the same in upper case and prove nothing.
    ASSERT_NE(upper, link.id);
    const auto joined = ok(service->join(
        DeviceLinkQr {upper, keys->publicKeyText(), crypto->linkSecret()}, freshKeys(), "Mac"));
    EXPECT_EQ(joined.link.id, link.id);
    const auto asked = server().log("POST", "/api/v1/links/{id}/join");
    ASSERT_EQ(asked.size(), 1);
    // The request path holds the id in lower case, so it was changed before sending and not
    // matched loosely by the server.
    EXPECT_TRUE(asked[0].toObject()["path"].toString().contains(QString::fromStdString(link.id)));
    const auto seen = ok(service->poll(upper, LinkCredential::device(account->deviceSecret)));
    EXPECT_EQ(seen.id, link.id);
    EXPECT_EQ(seen.newPublicKey, joined.link.newPublicKey);
}

TEST(DeviceLinkService, RequiresThePinnedKeysUntilTheLinkIsComplete)
{
    // Keys are only compared here, not decoded, so single letters will do.
    const std::string a = "A", b = "B";
    // newKey and existingKey are what was pinned, status is what the server says now. With A and B
    // pinned, a status of A and C fails, as does A and nothing. While no new key is pinned, a
    // status without one passes; once completed, even nothing and C pass.
    const struct
    {
        const char *why;
        api::LinkStatus status;
        std::optional<std::string> newKey;
        std::optional<std::string> existingKey;
        bool passes;
    } cases[] = {
        {"both as pinned", status("joined", a, b), a, b, true},
        {"nothing pinned yet", status("waiting", std::nullopt, b), std::nullopt, b, true},
        {"existing key swapped", status("joined", a, "C"), a, b, false},
        {"existing key withdrawn", status("joined", a, std::nullopt), a, b, false},
        {"new key swapped", status("approved", "C", b), a, b, false},
        {"new key withdrawn", status("approved", std::nullopt, b), a, b, false},
        {"completed passes whatever it says", status("completed", std::nullopt, "C"), a, b, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        try {
            DeviceLinkService::requireKeys(c.status, c.newKey, c.existingKey);
            EXPECT_TRUE(c.passes);
        } catch (const DeviceLinkFailure &e) {
            EXPECT_FALSE(c.passes);
            EXPECT_EQ(e.message(), "Сервер изменил ключ подключения. Подключение остановлено.");
        }
    }
}

TEST_F(DeviceLinkTest, CompleteRetriesOnlyServerAndConnectionFailures)
{
    struct Case
    {
        const char *why;
        std::function<void()> script;
        bool succeeds;
        int requests;
    };
    // Two answers of 503 use up two attempts and the third reaches the route, hence 3. Ten dropped
    // connections are more than the 6 requests that three attempts can grow to, so none of them
    // gets through.
    const Case cases[] = {
        {"503 twice, then the route",
            [] { server().answerNext("POST", kCompletePath, 503, QJsonObject {}, 2); }, true, 3},
        {"409 ends at once",
            [] { server().answerNext("POST", kCompletePath, 409, QJsonObject {}); }, false, 1},
        {"a refusal ends at once",
            [] {
                server().answerNext("POST", kCompletePath, 200,
                    QJsonObject {{"ok", false}, {"errors", QJsonObject {{"secretTaken", true}}}});
            },
            false, 1},
        // Qt sends a request once more by itself when a reused connection drops, so the server
        // may see up to twice as many requests as attempts.
        {"dropped connections every time", [] { server().dropNext("POST", kCompletePath, 10); },
            false, 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        // Each case starts over, so the log counts this case alone and boris can sign up again
        // under the same nickname.
        server().reset();
        const auto existing = signUp("boris");
        const auto secret = accounts::DeviceSecret::fromText(existing.secret);
        const auto keys = freshKeys();
        const auto link = ok(service->createExistingQr(keys, secret));
        const auto joined
            = ok(service->join(DeviceLinkQr {link.id, keys->publicKeyText(), crypto->linkSecret()},
                freshKeys(), "Mac"));
        // approval() fills in the fixture's account and gets the status from before the join, so
        // the status, account id and device secret are replaced below by those of this case.
        auto handOver
            = approval(link, keys, joined.link.newPublicKey.value(), crypto->linkSecret());
        handOver.status = ok(service->poll(link.id, LinkCredential::device(secret)));
        handOver.account.id = existing.id;
        handOver.account.deviceSecret = secret;
        ok(service->approve(handOver));
        c.script();
        const auto identity = NewDeviceIdentity::create();
        const auto outcome = testing_support::settle(
            service->complete(link.id, joined.pollSecret, identity, "Mac"));
        EXPECT_EQ(outcome.succeeded(), c.succeeds);
        const auto requests = server().log("POST", kCompletePath).size();
        EXPECT_GE(requests, c.requests);
        // Equal bounds where no connection drops: 3 to 3 for the 503 case, 1 to 1 for the
        // refusals. Dropped connections give 3 to 6.
        EXPECT_LE(requests, c.succeeds || c.requests == 1 ? c.requests : 2 * c.requests);
        // Every attempt carries the same identity.
        for (const auto &entry : server().log("POST", kCompletePath))
            EXPECT_EQ(entry.toObject()
                          .value("body")
                          .toObject()
                          .value("secretHash")
                          .toString()
                          .toStdString(),
                identity.secretHash);
    }
}

TEST_F(DeviceLinkTest, NewDeviceRefusesAPayloadReplayedFromAnotherLink)
{
    // Two links of the same account; the server hands the second device the first one's payload.
    const auto existingKeys = freshKeys();
    // Both links use the same existing key pair, so the peer key pinned by the second device
    // matches in either. What tells them apart is the link id, the link secret and the new key.
    const auto first = ok(service->createExistingQr(existingKeys, account->deviceSecret));
    const auto firstSecret = crypto->linkSecret();
    const auto firstJoin = ok(service->join(
        DeviceLinkQr {first.id, existingKeys->publicKeyText(), firstSecret}, freshKeys(), "Mac"));
    const auto firstSeen
        = ok(service->poll(first.id, LinkCredential::device(account->deviceSecret)));
    const auto approved = ok(service->approve(
        approval(firstSeen, existingKeys, firstSeen.newPublicKey.value(), firstSecret)));

    const auto second = ok(service->createExistingQr(existingKeys, account->deviceSecret));
    const auto secondSecret = crypto->linkSecret();
    const auto victimKeys = freshKeys();
    const auto secondJoin = ok(service->join(
        DeviceLinkQr {second.id, existingKeys->publicKeyText(), secondSecret}, victimKeys, "Mac"));
    // The first case keeps the second device's key in the answer and changes the payload alone;
    // the second case also brings in the key the payload was sealed for.
    const struct
    {
        const char *why;
        QJsonObject changes;
    } cases[] = {
        {"the first link's payload", {{"payload", QString::fromStdString(*approved.payload)}}},
        {"a payload sealed for another new key",
            {{"payload", QString::fromStdString(*approved.payload)},
                {"newPublicKey", QString::fromStdString(*firstSeen.newPublicKey)}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        auto forged = secondJoin.link;
        forged.state = "approved";
        server().answerNext("GET", kLinkPath, 200, linkAnswer(forged, c.changes));
        DeviceLinkPoller poller(service, DeviceLinkPoller::Side::NewDevice, second.id,
            LinkCredential::poll(secondJoin.pollSecret), victimKeys->publicKeyText(),
            existingKeys->publicKeyText());
        const auto outcome = testing_support::settle(poller.poll());
        // The second case ends here. The first one passes the poller, since the keys are as
        // pinned, and has to fail when opened.
        if (!outcome.succeeded()) {
            // The swapped new key is caught before anything is opened.
            EXPECT_TRUE(outcome.failedWith<DeviceLinkFailure>());
            continue;
        }
        // Everything given to open() except the payload belongs to the second link, while the
        // payload was sealed under the first one's id, secret and new key, so it cannot
        // authenticate.
        EXPECT_THROW(crypto->open(second.id, *victimKeys, existingKeys->publicKeyText(),
                         secondSecret, (*outcome.value)->payload.value()),
            DeviceLinkAuthenticationError);
    }
    (void)firstJoin;
}

TEST_F(DeviceLinkTest, PollerGivesUpALinkTheServerKeepsPendingForever)
{
    const auto keys = freshKeys();
    const auto link = ok(service->createExistingQr(keys, account->deviceSecret));
    // A fixed time of the test's own, which the poller reads through the lambda at each call. It
    // starts at 10:00 and is moved by hand.
    auto now = core::UtcTime::parse("2026-12-15T10:00:00Z");
    DeviceLinkPoller poller(service, DeviceLinkPoller::Side::ExistingDevice, link.id,
        LinkCredential::device(account->deviceSecret), keys->publicKeyText(), std::nullopt,
        [&] { return now; });
    // A second poll while one is out is skipped, not sent.
    auto first = poller.poll();
    EXPECT_TRUE(poller.running());
    const auto skipped = testing_support::settle(poller.poll());
    ASSERT_TRUE(skipped.succeeded());
    // A skipped poll succeeds with nothing in it, so a caller has to tell it from a status.
    EXPECT_FALSE(*skipped.value);
    ASSERT_TRUE(ok(std::move(first)));
    EXPECT_FALSE(poller.running());
    EXPECT_EQ(server().log("GET", kLinkPath).size(), 1);

    // Ten minutes and more of "waiting" are still polled; past the limit the link is given up
    // without another request.
    now = core::UtcTime::fromMicroseconds(now.microsecondsSinceEpoch() + 10LL * 60 * 1'000'000);
    server().answerNext("GET", kLinkPath, 200, linkAnswer(link));
    EXPECT_TRUE(ok(poller.poll()));
    now = core::UtcTime::fromMicroseconds(now.microsecondsSinceEpoch() + 60LL * 1'000'000);
    // The first poll was at 10:00 and the second at 10:10, still within the limit; at 10:11 it is
    // passed. The count of 2 below shows that this poll sent nothing.
    EXPECT_EQ(refusal(poller.poll()), "Время подключения истекло.");
    EXPECT_EQ(server().log("GET", kLinkPath).size(), 2);
}

TEST_F(DeviceLinkTest, PollerPinsThePeerKeyAndStopsWhenTheServerSwapsIt)
{
    const auto keys = freshKeys();
    const auto link = ok(service->createExistingQr(keys, account->deviceSecret));
    // No peer key is known yet on the side that shows the QR code; the first poll that brings one
    // pins it.
    DeviceLinkPoller poller(service, DeviceLinkPoller::Side::ExistingDevice, link.id,
        LinkCredential::device(account->deviceSecret), keys->publicKeyText(), std::nullopt);
    const auto newKeys = freshKeys();
    ok(service->join(
        DeviceLinkQr {link.id, keys->publicKeyText(), crypto->linkSecret()}, newKeys, "Mac"));
    ASSERT_TRUE(ok(poller.poll()));
    EXPECT_EQ(poller.peerKey(), newKeys->publicKeyText());
    server().answerNext("GET", kLinkPath, 200,
        linkAnswer(link,
            {{"state", "joined"},
                {"newPublicKey", QString::fromStdString(freshKeys()->publicKeyText())}}));
    EXPECT_EQ(refusal(poller.poll()), "Сервер изменил ключ подключения. Подключение остановлено.");
    // The refused answer leaves the pin as it was, so a later poll is still held against the first
    // key.
    EXPECT_EQ(poller.peerKey(), newKeys->publicKeyText());
}

TEST_F(DeviceLinkTest, CancelIgnoresTransportFailuresAndRefusals)
{
    const auto keys = freshKeys();
    const auto link = ok(service->createExistingQr(keys, account->deviceSecret));
    // A dropped connection first, then a refusal: cancel() swallows both, so its success doesn't
    // prove that the link has ended.
    server().dropNext("DELETE", kLinkPath);
    EXPECT_TRUE(testing_support::settle(
        service->cancel(link.id, LinkCredential::device(account->deviceSecret)))
                    .succeeded());
    server().answerNext("DELETE", kLinkPath, 200, QJsonObject {{"ok", false}});
    EXPECT_TRUE(testing_support::settle(
        service->cancel(link.id, LinkCredential::device(account->deviceSecret)))
                    .succeeded());
    // No answer is scripted now, so the request goes to the route itself and the poll has to show
    // the link as cancelled.
    ok(service->cancel(link.id, LinkCredential::device(account->deviceSecret)));
    EXPECT_EQ(ok(service->poll(link.id, LinkCredential::device(account->deviceSecret))).state,
        "cancelled");
}

TEST_F(DeviceLinkTest, ApproveSendsNothingForForeignKeysOrASwappedNewKey)
{
    const auto keys = freshKeys();
    const auto link = ok(service->createExistingQr(keys, account->deviceSecret));
    const auto newKeys = freshKeys();
    ok(service->join(
        DeviceLinkQr {link.id, keys->publicKeyText(), crypto->linkSecret()}, newKeys, "Mac"));
    const auto seen = ok(service->poll(link.id, LinkCredential::device(account->deviceSecret)));
    const auto secret = crypto->linkSecret();
    // Emergency keys of another account never leave this device.
    const auto foreign = emergency::EmergencySharedKeys::fromOwn(*emergency::testing::material());
    auto withForeignKeys = approval(seen, keys, newKeys->publicKeyText(), secret);
    withForeignKeys.emergencyKeys = foreign;
    // The status shows the joined key while the pinned one is another, which looks the same to
    // approve() as a server that changed the key after pinning.
    auto pinnedOther = approval(seen, keys, freshKeys()->publicKeyText(), secret);
    auto withoutTime = approval(seen, keys, newKeys->publicKeyText(), secret);
    withoutTime.account.createdAt.reset();
    const struct
    {
        const char *why;
        LinkApproval approval;
        std::string text;
    } cases[] = {
        {"emergency keys of another account", withForeignKeys,
            "Неверный контекст аварийных ключей."},
        {"the server swapped the new key", pinnedOther,
            "Сервер изменил ключ подключения. Подключение остановлено."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(refusal(service->approve(c.approval)), c.text);
    }
    // An account without its creation time cannot be handed over at all.
    EXPECT_TRUE(
        testing_support::settle(service->approve(withoutTime)).failedWith<std::invalid_argument>());
    // Covers all three attempts: each check comes before the request, so no payload left this
    // device.
    EXPECT_EQ(server().log("POST", "/api/v1/links/{id}/approve").size(), 0);
}
