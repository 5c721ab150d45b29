// The configuration service's own rules: input refused before any request, one operation at a
// time, a failed activation that can be sent again, and cancellation.
#include "pin_fixture.h"

#include <QJsonObject>

namespace pin::test {

TEST_F(PinRoadTest, ConfigurationRefusesBadCodesBeforeAnyRequest)
{
    const struct
    {
        const char *why;
        const char *pin;
        const char *panic;
        bool zeroKey;
    } cases[] = {
        {"panic equal to the PIN", "731904", "731904", false},
        {"five-digit panic PIN", "731904", "55512", false},
        {"five-digit PIN", "73190", nullptr, false},
        {"all-zero local key", "731904", nullptr, true},
    };
    const auto service = configurationService();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        std::optional<core::SecretBytes> panic;
        if (c.panic)
            panic = pinOf(c.panic);
        const auto outcome = settle(
            service->prepare(history(), c.zeroKey ? core::SecretBytes(32) : localKey.copy(),
                pinOf(c.pin), "setup", 0, {}, std::move(panic)));
        ASSERT_TRUE(outcome.failedWith<PinProtocolFailure>());
        EXPECT_EQ(outcome.failure<PinProtocolFailure>()->message(), "Проверьте новые коды PIN.");
    }
    // Every row failed locally: no configuration was requested from the server.
    EXPECT_TRUE(server().log("POST", "/api/v2/pin/configuration").isEmpty());
    // The refused prepares left nothing behind, so activate has nothing to confirm.
    const auto activate = settle(service->activate({}));
    ASSERT_TRUE(activate.failedWith<PinProtocolFailure>());
    EXPECT_EQ(activate.failure<PinProtocolFailure>()->message(), "Сначала подготовьте защиту PIN.");
}

TEST_F(PinRoadTest, AFailedActivationStaysPreparedAndSendsTheSameConfirmationAgain)
{
    const auto service = configurationService();
    ASSERT_TRUE(settle(
        service->prepare(history(), localKey.copy(), pinOf("731904"), "setup", 0, {}, std::nullopt))
                    .succeeded());
    EXPECT_TRUE(service->prepared());
    // A second prepare is refused while the first still waits for its activation.
    const auto twice = settle(service->prepare(
        history(), localKey.copy(), pinOf("731904"), "setup", 0, {}, std::nullopt));
    EXPECT_EQ(codeOf(twice), "invalidInput");

    // The canned answer replaces one reply: status 200, but revision 7 where a first set-up gives
    // 1. The service must reject it and keep the preparation, since it cannot tell whether the
    // server activated.
    server().answerNext("POST", "/api/v2/pin/configuration/activate", 200,
        QJsonObject {{"revision", 7}, {"ok", true}});
    EXPECT_EQ(codeOf(settle(service->activate({}))), "invalidResponse");
    EXPECT_TRUE(service->prepared());
    EXPECT_TRUE(service->activationSent());
    ASSERT_TRUE(settle(service->activate({})).succeeded());
    const auto sent = server().log("POST", "/api/v2/pin/configuration/activate");
    ASSERT_EQ(sent.size(), 2);
    // Equal bodies prove that the retry repeats the first confirmation and does not build a new
    // one.
    EXPECT_EQ(sent.at(0).toObject().value("body"), sent.at(1).toObject().value("body"));
    EXPECT_EQ(revision(), 1);
    auto unlocked = unlock(unlockService(), "731904");
    ASSERT_TRUE(unlocked.succeeded()) << codeOf(unlocked);
}

TEST_F(PinRoadTest, CancellingAPrepareStopsItBeforeAnythingIsStaged)
{
    const auto service = configurationService();
    // The delay keeps prepare waiting for the register answer long enough for cancel to arrive in
    // between.
    server().delayNext("POST", "/api/v2/pin/configuration/register", 500);
    auto preparing = service->prepare(
        history(), localKey.copy(), pinOf("731904"), "setup", 0, {}, std::nullopt);
    // Waits until the request is logged; otherwise cancel could run before prepare had reached the
    // server.
    ASSERT_TRUE(spinUntil([] {
        return !StandInServer::shared().log("POST", "/api/v2/pin/configuration/register").isEmpty();
    }));
    EXPECT_TRUE(settle(service->cancel()).succeeded());
    // The task was started above and is settled only now, so its outcome shows how the cancelled
    // prepare ended.
    const auto outcome = settle(std::move(preparing));
    ASSERT_TRUE(outcome.failedWith<PinProtocolFailure>());
    EXPECT_EQ(outcome.failure<PinProtocolFailure>()->message(), "Настройка PIN отменена.");
    EXPECT_FALSE(service->prepared());
    EXPECT_FALSE(store->peek(PinEnvelopeStore::stagedKey(accountId, deviceId)));
    // The service can be prepared again afterwards.
    ASSERT_TRUE(configure("731904", nullptr, {}, service).succeeded());
}

} // namespace pin::test
