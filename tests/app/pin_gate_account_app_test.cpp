// The gate against what happens to its account meanwhile, in the program's own wiring: a
// clean-up of the account's local data while the gate waits for the PIN cancels its attempt, and
// a new device secret under the same gate ends the session at once and asks the server again.
#include "core/session/pin_operation_barrier.h"
#include "pin_gate_app_fixture.h"

using pin_gate_testing::kStep;
using pin_gate_testing::PinGateAppTest;
using pin_gate_testing::ProgramRun;
using pin_gate_testing::server;

TEST_F(PinGateAppTest, ACleanUpWhileThePinIsAskedCancelsTheGatesAttempt)
{
    ProgramRun run(container());
    ASSERT_TRUE(spinUntil([&] { return run.title() == "Установите основной PIN"; }, kStep));
    run.scene.type(run.scene.item("pinGateNewPinInput"), "246810");
    run.scene.type(run.scene.item("pinGateRepeatPinInput"), "246810");
    run.click("pinGateSave");
    ASSERT_TRUE(spinUntil([&] { return run.shown("contactsScreen"); }, kStep))
        << run.host()->model()->errorText().toStdString();
    emit core::DesktopSession::instance().lockRequested();
    ASSERT_TRUE(spinUntil([&] { return run.title() == "Введите PIN"; }, kStep));

    // Nothing typed yet: only the load's registration can hear the clean-up.
    const auto barrier = container().read(core::session::pinOperationBarrierProvider);
    const core::session::PinOperationBarrier::Body wipe = []() -> QCoro::Task<void> { co_return; };
    ASSERT_TRUE(settle(barrier->cleanup(stored->id, wipe), kStep).succeeded());
    EXPECT_EQ(run.host()->model()->title(), "Открываем переписку…");
    EXPECT_EQ(run.host()->model()->controls(), pin::PinGateModel::Opening);
}

TEST_F(PinGateAppTest, ANewDeviceSecretUnderTheSameGateEndsTheSessionAndAsksAgain)
{
    // Outlives the test body: the container reads it again while the fixture winds down.
    const auto current = std::make_shared<std::shared_ptr<accounts::StoredAccount>>(
        std::make_shared<accounts::StoredAccount>(*stored));
    container().overrideWith(
        accounts::activeAccountProvider, [current](core::state::Ref &) { return *current; });
    const auto controller = container().read(pin::pinSessionProvider);
    controller->unlock(stored->id, std::nullopt, core::SecretBytes::random(32));
    const auto session = controller->session();
    app::PinGateHost host(container());
    ASSERT_EQ(host.model()->controls(), pin::PinGateModel::Unlocked);

    const auto secret = accounts::DeviceSecret::generate();
    server().addAccount(
        QString::fromStdString(stored->id), QString::fromStdString(std::string(secret.text())));
    const auto asked = server().log("GET", "/api/v2/pin").size();
    auto changed = std::make_shared<accounts::StoredAccount>(*stored);
    changed->deviceSecret = secret;
    *current = changed;
    container().invalidate(accounts::activeAccountProvider);
    EXPECT_TRUE(session->disposed()) << "the old secret's keys go at once";
    ASSERT_TRUE(
        spinUntil([&] { return host.model()->title() == "Установите основной PIN"; }, kStep))
        << host.model()->errorText().toStdString();
    EXPECT_FALSE(controller->session());
    const auto status = server().log("GET", "/api/v2/pin");
    ASSERT_GT(status.size(), asked);
    EXPECT_EQ(status.last().toObject().value("headers").toObject().value("authorization"),
        QStringLiteral("Bearer %1").arg(QString::fromStdString(std::string(secret.text()))));
}
