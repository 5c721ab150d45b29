// The gate's real backend asks a legacy device's questions through the legacy route that the
// legacy area installs; without it such a device gets the refusal the gate shows with a retry.
#include "core/network/http_client_provider.h"
#include "core/session/pin_protocol_failure.h"
#include "core/state/container.h"
#include "features/pin/presentation/pin_gate_services.h"
#include "settle.h"

#include <QUrl>
#include <gtest/gtest.h>

namespace pin::test {

namespace {

using core::session::PinProtocolFailure;

// Checks how the gate's services hand legacy questions to a route they get from a provider in the
// container, and how failed alert material is reduced to a known code. The recording route answers
// at once, counts skips and cancels, and keeps the callback through which a route can cancel the
// gate. The tests install a factory for it or leave it out, build the services from the container
// and call them directly. Control runs both ways: the gate cancels the route, and the route can
// cancel the gate.
struct RecordingRoute : PinLegacyRoute
{
    int skips = 0;
    int cancels = 0;
    std::function<void()> cancelGate;
    QCoro::Task<PinGateStatus> status() override { co_return PinGateStatus {true, {}, true}; }
    QCoro::Task<void> skip() override
    {
        ++skips;
        co_return;
    }
    void cancel() override { ++cancels; }
};

class PinGateServicesTest : public ::testing::Test
{
protected:
    // Replaces the HTTP client before a test builds the services. The calls tested here are
    // answered by the route or refused for want of one, so they need no server at the address.
    PinGateServicesTest()
    {
        container.overrideWith(core::httpClientProvider, [](core::state::Ref &) {
            return core::makeSharedHttpClient(QUrl(QStringLiteral("https://127.0.0.1:9")));
        });
    }
    core::state::Container container;
    const PinGateAccount account {"7c1f0a54-3c5e-4b6f-9b55-2a8f6d1e0c3b", "secret"};
};

TEST_F(PinGateServicesTest, WithoutTheLegacyRouteALegacyDeviceIsRefused)
{
    const auto services = PinGateServices::make(container, account);
    const auto skipped = settle(services->skip());
    const auto status = settle(services->legacyStatus());
    // Both questions must be refused alike, whichever the gate asks first.
    for (const auto &failure :
        {skipped.failure<PinProtocolFailure>(), status.failure<PinProtocolFailure>()}) {
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->code(), "migrationRequired");
        EXPECT_EQ(failure->message(), "Обновите состояние защиты устройства.");
    }
}

TEST_F(PinGateServicesTest, TheLegacyRouteAnswersForTheAccountAndIsCancelledWithTheAttempt)
{
    auto route = std::make_shared<RecordingRoute>();
    std::vector<std::string> asked;
    // The factory captures locals by reference, so the services may call it only while this test
    // runs. It returns the same recorder each time; the growth of the asked list is what shows a
    // new request for a route.
    container.overrideWithValue(pinLegacyRouteProvider,
        std::make_shared<PinLegacyRouteFactory>(
            [&](const PinGateAccount &forAccount, std::function<void()> cancelGate) {
                asked.push_back(forAccount.accountId);
                route->cancelGate = std::move(cancelGate);
                return route;
            }));
    const auto services = PinGateServices::make(container, account);
    int gateCancels = 0;
    // Set after the services are made but before the first legacy question, which is when the
    // factory receives its callback.
    services->setCancelGate([&] { ++gateCancels; });

    const auto status = settle(services->legacyStatus());
    ASSERT_TRUE(status.succeeded());
    EXPECT_EQ(*status.value, (PinGateStatus {true, {}, true}));
    ASSERT_TRUE(settle(services->skip()).succeeded());
    EXPECT_EQ(route->skips, 1);
    // The status and the skip above went through one route: the factory was asked once.
    EXPECT_EQ(asked, std::vector<std::string> {account.accountId}) << "one route per attempt";

    // A clean-up that reaches the route cancels the whole gate attempt.
    route->cancelGate();
    EXPECT_EQ(gateCancels, 1);
    // Cancelling reaches the current route and also lets go of it, so the next question calls the
    // factory again and the list grows from 1 to 2.
    services->cancel();
    EXPECT_EQ(route->cancels, 1);
    ASSERT_TRUE(settle(services->legacyStatus()).succeeded());
    EXPECT_EQ(asked.size(), 2U) << "the next attempt gets a fresh route";
}

} // namespace

// A panic unlock's failed material reaches diagnostics as an alert code and never as text.
TEST(PinAlertMaterialDiagnostic, KnownAlertCodesPassAndEverythingElseIsTheGeneralCode)
{
    struct Case
    {
        std::string reported;
        const char *sent;
    };
    // Only an exact match passes. A trailing space, a code of another family, readable text and an
    // empty string all become the general code, so free text cannot slip through.
    const Case cases[] = {
        {"EMERGENCY_OFFLINE", "EMERGENCY_OFFLINE"},
        {"EMERGENCY_PREPARE_REFUSED", "EMERGENCY_PREPARE_REFUSED"},
        {"EMERGENCY_RECIPIENT_KEY_MOVED", "EMERGENCY_RECIPIENT_KEY_MOVED"},
        {"EMERGENCY_ATTEMPT_EXPIRED", "EMERGENCY_ATTEMPT_EXPIRED"},
        {"Нет связи с сервером.", "EMERGENCY_BUILD_FAILED"},
        {"SFU_INVALID_EPOCH", "EMERGENCY_BUILD_FAILED"},
        {"EMERGENCY_OFFLINE ", "EMERGENCY_BUILD_FAILED"},
        {"", "EMERGENCY_BUILD_FAILED"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.reported);
        // Compares the characters, not the pointers, of the two C strings.
        EXPECT_STREQ(core::wireCode(alertMaterialDiagnostic(c.reported)), c.sent);
    }
}

} // namespace pin::test
