// The background runtime that keeps an unlocked device ready to receive alerts: its back-off
// after failed drains, one extra pass for refreshes during a drain, and closing for good once
// its session is gone.
#include "core/session/completion.h"
#include "emergency_engines_fixture.h"
#include "features/emergency/application/emergency_account_runtime.h"

#include <gtest/gtest.h>

namespace emergency::testing {
namespace {

using std::chrono::seconds;
using testing_support::settle;

struct AccountRuntimeTest : ::testing::Test
{
    void SetUp() override { settle(EmergencyOwnKeys::create()); }

    // The preparation callback holds a plain pointer to the fixture, so the fixture has to outlive
    // the runtime and any drain still running.
    std::shared_ptr<EmergencyAccountRuntime> runtime()
    {
        return std::make_shared<EmergencyAccountRuntime>(device.keychain, device.barrier,
            device.session, device.historyKey, server.keys, server.store, device.owner,
            [this]() -> QCoro::Task<void> {
                // Counted before the gate, so a test can see that a drain has begun while it is
                // still held there.
                ++prepared;
                if (gate)
                    co_await *gate;
                if (failPrepare)
                    throw EmergencyOwnSetupFailure();
                if (ownSetup) {
                    // The setup is a local of the coroutine and so stays alive across the wait. It
                    // is closed only when the preparation did not throw.
                    const auto setup = device.setup();
                    auto step = setup->prepare(false);
                    co_await std::move(step);
                    setup->close();
                }
            });
    }

    AccountServer server;
    Device device {server};
    int prepared = 0;
    bool failPrepare = false;
    bool ownSetup = false;
    // While this is null, preparations run straight through. Once set, they wait until the test
    // fires it.
    std::shared_ptr<core::session::Completion> gate;
};

// The wait grows by five seconds per failure: 3 failures give 15 s and 12 give 60 s. There the
// count itself stops, so after 14 failed drains it still reads 12.
TEST_F(AccountRuntimeTest, FailedDrainsWaitLongerUpToAMinuteAndASuccessRestoresTheRegularPeriod)
{
    const auto subject = runtime();
    failPrepare = true;
    const struct
    {
        int drains;
        int failures;
        seconds wait;
    } steps[] = {{1, 1, seconds(5)}, {2, 2, seconds(10)}, {3, 3, seconds(15)},
        {11, 11, seconds(55)}, {12, 12, seconds(60)}, {14, 12, seconds(60)}};
    // Carried over between steps, so each row names a running total: going from 3 to 11 runs eight
    // more drains.
    int drains = 0;
    for (const auto &step : steps) {
        SCOPED_TRACE(step.drains);
        while (drains < step.drains) {
            // A failed preparation does not fail the refresh. It shows up only in the failure
            // count and the next wait.
            ASSERT_TRUE(settle(subject->refresh()).succeeded());
            ++drains;
        }
        EXPECT_EQ(subject->failures(), step.failures);
        EXPECT_EQ(subject->scheduled(), step.wait);
    }
    failPrepare = false;
    ASSERT_TRUE(settle(subject->refresh()).succeeded());
    EXPECT_EQ(subject->failures(), 0);
    EXPECT_EQ(subject->scheduled(), seconds(300));
    subject->close();
}

TEST_F(AccountRuntimeTest, ADeviceWithoutStoresPreparesButSkipsTheAccountStore)
{
    const auto subject = runtime();
    ASSERT_TRUE(settle(subject->refresh()).succeeded());
    EXPECT_EQ(prepared, 1);
    // The preparation succeeded but left no local stores, so the drain ends without asking the
    // server and still counts as a success.
    EXPECT_EQ(server.store->gets, 0);
    EXPECT_EQ(subject->scheduled(), seconds(300));

    // Once the preparation made both stores, every drain keeps them in step with the server.
    ownSetup = true;
    ASSERT_TRUE(settle(subject->refresh()).succeeded());
    ASSERT_TRUE(device.hasPrivateRecord() && device.hasTrustRecord());
    // Taken after the drain that created the stores, so the comparison below measures the
    // following drain alone.
    const auto gets = server.store->gets;
    ASSERT_TRUE(settle(subject->refresh()).succeeded());
    EXPECT_GT(server.store->gets, gets);
    EXPECT_EQ(subject->failures(), 0);

    // A store the server refuses is a failed drain: the next one comes sooner.
    server.store->onGet = []() -> QCoro::Task<void> {
        throw EmergencyAccountStoreFailure(
            "Нет связи с сервером.", EmergencyAccountStoreFailure::kNetwork);
        // Never reached, but it makes the lambda a coroutine. Without it the exception would leave
        // the call itself instead of travelling in the returned task.
        co_return;
    };
    ASSERT_TRUE(settle(subject->refresh()).succeeded());
    EXPECT_EQ(subject->failures(), 1);
    EXPECT_EQ(subject->scheduled(), seconds(5));
    subject->close();
}

TEST_F(AccountRuntimeTest, RefreshesDuringADrainAddOnePassAtMost)
{
    for (const int extra : {0, 1, 2}) {
        SCOPED_TRACE(extra);
        prepared = 0;
        gate = std::make_shared<core::session::Completion>();
        const auto subject = runtime();
        // The task starts running at the call and stops at the gate, so the drain is already under
        // way when the extra refreshes arrive.
        auto first = subject->refresh();
        std::vector<QCoro::Task<void>> joined;
        for (int i = 0; i < extra; ++i)
            joined.push_back(subject->refresh());
        // The extra refreshes joined the held drain and did not start preparations of their own.
        EXPECT_EQ(prepared, 1);
        gate->fire();
        ASSERT_TRUE(settle(std::move(first)).succeeded());
        for (auto &task : joined)
            ASSERT_TRUE(settle(std::move(task)).succeeded());
        // Two refreshes during one drain still share a single further pass, giving 2 and not 3.
        // That pass meets the same gate, already fired, and goes through.
        EXPECT_EQ(subject->passes(), extra == 0 ? 1 : 2);
        EXPECT_EQ(prepared, subject->passes());
        subject->close();
    }
}

TEST_F(AccountRuntimeTest, ALockClosesItForGoodAndLeavesNoTimer)
{
    const auto cases = {"session disposed", "owner gone", "account cleaned up"};
    // Copied into a string so that the comparisons below look at the text and not at pointers.
    for (const std::string why : cases) {
        SCOPED_TRACE(why);
        // Supplies a live session for this round, since an earlier round disposed the previous
        // one. The owner flag is reset for the same reason.
        Device fresh {server};
        device.session = fresh.session;
        device.ownerCurrent = true;
        const auto subject = runtime();
        ASSERT_TRUE(settle(subject->refresh()).succeeded());
        // A timer must be pending first, otherwise its absence after the lock would mean nothing.
        ASSERT_TRUE(subject->scheduled());
        if (why == "session disposed") {
            device.session->dispose();
        } else if (why == "owner gone") {
            device.ownerCurrent = false;
        } else {
            // The body does nothing: the cleanup passing through the barrier is what has to close
            // the runtime. This case stays last because the loop renews the session and the owner
            // flag but not the barrier.
            const core::session::PinOperationBarrier::Body wipe
                = []() -> QCoro::Task<void> { co_return; };
            ASSERT_TRUE(settle(device.barrier.cleanup(kAccount, wipe)).succeeded());
        }
        const int before = prepared;
        // A refresh after the lock completes normally, yet runs no preparation and leaves nothing
        // scheduled.
        ASSERT_TRUE(settle(subject->refresh()).succeeded());
        EXPECT_TRUE(subject->closed());
        EXPECT_FALSE(subject->scheduled());
        EXPECT_EQ(prepared, before);
    }
}

} // namespace
} // namespace emergency::testing
