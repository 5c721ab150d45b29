/*
 * Checks how a refused request is recognised as the revocation of this device, and how that leads
 * to the clean-up. The predicate is tried on hand-made failures. The observer lives as long as a
 * container subscription, and its presence is read from the interceptor count of the shared HTTP
 * client. The burst test calls the scheduling function directly, without a request.
 */
#include "account_fixture.h"
#include "features/accounts/application/device_revocation_observer.h"

using namespace accounts;
using accounts::test::AccountFixture;

namespace {

// With std::nullopt the response has no JSON at all, a case apart from a body of the wrong shape
// such as a bare string.
core::HttpFailure failureWith(int status, std::optional<nlohmann::json> body)
{
    core::HttpResponse response;
    response.status = status;
    response.json = std::move(body);
    return core::HttpFailure(core::HttpFailureKind::BadResponse, "GET /x", "refused", response);
}

} // namespace

TEST(DeviceRevocation, OnlyA401WithTheCodeMeansRevoked)
{
    // Both halves are needed: status 401, and an object whose code is the string deviceRevoked.
    // The text and numeric cases show that an unexpected JSON type gives false instead of
    // throwing.
    const struct
    {
        const char *why;
        core::HttpFailure failure;
        bool revoked;
    } cases[] = {
        {"401 deviceRevoked", failureWith(401, nlohmann::json {{"code", "deviceRevoked"}}), true},
        {"401 without a body", failureWith(401, std::nullopt), false},
        {"401 with a text body", failureWith(401, nlohmann::json("deviceRevoked")), false},
        {"401 with another code", failureWith(401, nlohmann::json {{"code", "unauthorized"}}),
            false},
        {"401 with a numeric code", failureWith(401, nlohmann::json {{"code", 1}}), false},
        {"403 deviceRevoked", failureWith(403, nlohmann::json {{"code", "deviceRevoked"}}), false},
        {"no answer at all",
            core::HttpFailure(core::HttpFailureKind::ConnectionError, "GET /x", "refused"), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(isDeviceRevokedAnswer(c.failure), c.revoked);
    }
}

class RevocationObserverTest : public AccountFixture
{
};

TEST_F(RevocationObserverTest, FollowsTheSharedClientAndPassesFailuresOn)
{
    auto observer = container->listen<DeviceRevocationObserver>(
        deviceRevocationObserverProvider, [](auto) {});
    const auto first = container->read(core::httpClientProvider);
    EXPECT_EQ(first->errorInterceptorCount(), 1u);

    // The observer must move by itself: it leaves the old client, which is still held by `first`
    // so that its count can be read, and attaches to the new one.
    container->invalidate(core::httpClientProvider); // a new shared client
    const auto second = container->read(core::httpClientProvider);
    ASSERT_NE(first, second);
    EXPECT_EQ(first->errorInterceptorCount(), 0u);
    EXPECT_EQ(second->errorInterceptorCount(), 1u);

    observer.cancel();
    EXPECT_EQ(second->errorInterceptorCount(), 0u);
}

TEST_F(RevocationObserverTest, ABurstOfRevokedAnswersRunsOneCleanUpAndNoneWithoutAccount)
{
    auto observer = container->listen<DeviceRevocationObserver>(
        deviceRevocationObserverProvider, [](auto) {});
    auto c = controller();
    scheduleDeviceRevoked(*container);
    EXPECT_TRUE(spinUntil([&] { return !c->isRunning(); }, std::chrono::milliseconds(200)));
    EXPECT_EQ(state(), AccountState {}) << "nothing to clean without an account";
    EXPECT_TRUE(keychain->entries().empty());

    ASSERT_TRUE(settle(c->registerAccount(QString(), QStringLiteral("burst"))).succeeded());
    int changes = 0;
    // Listening starts after the registration, so the arrival of the account is not counted, only
    // what happens to it afterwards.
    const auto watch
        = container->listen<StoredAccount>(activeAccountProvider, [&](auto) { ++changes; });
    // The calls follow each other with no wait between them, as when several requests are refused
    // together.
    for (int i = 0; i < 3; ++i)
        scheduleDeviceRevoked(*container);
    EXPECT_TRUE(spinUntil([&] { return state().error.has_value(); }));
    EXPECT_EQ(state().error, "Устройство отключено с другого устройства.");
    EXPECT_FALSE(keychain->peek("zemaro.account.logout.v1"));
    EXPECT_EQ(changes, 1) << "the active account went once, busy and error changes are not heard";
}
