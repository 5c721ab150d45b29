// What the gate does when the program comes back to the foreground: a load that a host lock
// cancelled starts again, and a device without PIN that got one elsewhere is locked through the
// gate's own lock step.
#include "core/desktop/desktop_session.h"
#include "features/pin/presentation/pin_gate_locker.h"
#include "pin_gate_app_fixture.h"

#include <QSignalSpy>

using pin_gate_testing::kStep;
using pin_gate_testing::PinGateAppTest;
using pin_gate_testing::ProgramRun;
using pin_gate_testing::server;

TEST_F(PinGateAppTest, AResumeStartsTheLoadAHostLockCancelledBeforeAnySession)
{
    ProgramRun run(container());
    ASSERT_TRUE(spinUntil([&] { return run.title() == "Установите основной PIN"; }, kStep));
    // Nothing to lock yet; the attempt is cancelled and nothing starts it again.
    emit core::DesktopSession::instance().lockRequested();
    run.scene.settleLayout();
    EXPECT_FALSE(run.host()->model()->loadStarted());

    run.host()->resumed();
    ASSERT_TRUE(spinUntil([&] { return run.title() == "Установите основной PIN"; }, kStep));
    EXPECT_TRUE(run.host()->model()->loadStarted());
}

TEST_F(PinGateAppTest, AResumeLocksADeviceGivenAPinElsewhereThroughTheLockStep)
{
    ProgramRun run(container());
    ASSERT_TRUE(spinUntil([&] { return run.title() == "Установите основной PIN"; }, kStep));
    run.click("pinGateSkip");
    ASSERT_TRUE(spinUntil([&] { return run.shown("contactsScreen"); }, kStep));
    const auto before = container().read(pin::pinSessionProvider)->session();
    ASSERT_TRUE(before && before->unprotected());

    QSignalSpy locking(run.host()->locker(), &pin::PinGateLocker::lockingChanged);
    const QJsonObject configured {{"protocolVersion", 1}, {"revision", 2}, {"configured", true},
        {"migrationRequired", false}, {"lockedUntil", QJsonValue()}};
    server().answerNext(
        "GET", "/api/v2/pin", 200, QJsonObject {{"status", configured}, {"ok", true}});
    run.host()->resumed();
    ASSERT_TRUE(spinUntil([&] { return before->disposed(); }, kStep));
    // The busy screen went up and came down again.
    ASSERT_TRUE(spinUntil([&] { return locking.count() >= 2; }, kStep));
    EXPECT_FALSE(run.host()->locker()->locking());
}
