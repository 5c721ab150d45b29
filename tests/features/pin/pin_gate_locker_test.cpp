// The gate's locking: host lock requests and the idle timer over a clock the test moves.
#include "core/desktop/desktop_session.h"
#include "features/pin/presentation/pin_gate_locker.h"
#include "settle.h"

#include <QEvent>
#include <gtest/gtest.h>
#include <qcoro/qcorotimer.h>

namespace pin::test {

namespace {

struct LockerFixture
{
    std::int64_t nowMs = 1'800'000'000'000;
    bool protectedSession = true;
    bool lockComplete = true;
    int cancels = 0;
    int locks = 0;
    QTimer lockDone; // holds the lock open until the test lets it finish
    PinGateLocker locker {{[this] { return protectedSession; }, [this] { ++cancels; },
                              [this]() -> QCoro::Task<bool> {
                                  ++locks;
                                  // Awaited as a timer: QCoro 0.8's signal awaiter binds
                                  // the private timeout signal's missing argument as a
                                  // null reference.
                                  co_await lockDone;
                                  co_return lockComplete;
                              }},
        [this] { return core::UtcTime::fromMilliseconds(nowMs); }};

    void pass(std::int64_t minutes) { nowMs += minutes * 60'000; }
};

const PinIdleSnapshot kFiveMinutes {false, false, 5, true};

TEST(PinGateLockerTest, AHostLockRequestLocksOnlyAProtectedSession)
{
    for (const bool isProtected : {true, false}) {
        SCOPED_TRACE(isProtected);
        LockerFixture f;
        f.protectedSession = isProtected;
        f.locker.watchHostLocks(core::DesktopSession::instance());
        emit core::DesktopSession::instance().lockRequested();
        EXPECT_TRUE(testing_support::spinUntil([&] { return !f.locker.locking(); }));
        EXPECT_GE(f.cancels, 1); // the attempt in progress is dropped either way
        EXPECT_EQ(f.locks, isProtected ? 1 : 0);
    }
}

TEST(PinGateLockerTest, InputMovesTheIdleDeadlineAndTheTimerLocks)
{
    LockerFixture f;
    f.locker.setSnapshot(kFiveMinutes);
    ASSERT_TRUE(f.locker.idleTimer().isActive());
    EXPECT_EQ(f.locker.idleTimer().interval(), 5 * 60'000);
    QObject window;
    window.installEventFilter(&f.locker);
    f.pass(4);
    QEvent key(QEvent::KeyPress);
    QCoreApplication::sendEvent(&window, &key);
    f.pass(4);
    f.locker.checkIdleDeadline(); // four minutes since the key: nothing yet
    EXPECT_EQ(f.locks, 0);
    f.locker.idleTimeout();
    EXPECT_EQ(f.locks, 1);
    EXPECT_FALSE(f.locker.idleTimer().isActive());
}

// What moves the idle deadline: presses, pointer moves, hovering and scrolling; a key release
// on its own does not.
TEST(PinGateLockerTest, OnlyInputThatShowsAPersonMovesTheDeadline)
{
    const struct
    {
        QEvent::Type type;
        bool activity;
    } cases[] = {
        {QEvent::KeyPress, true},
        {QEvent::KeyRelease, false},
        {QEvent::MouseButtonPress, true},
        {QEvent::MouseMove, true},
        {QEvent::HoverMove, true},
        {QEvent::Wheel, true},
        {QEvent::Paint, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(int(c.type));
        LockerFixture f;
        f.locker.setSnapshot(kFiveMinutes);
        QObject window;
        window.installEventFilter(&f.locker);
        f.pass(4);
        QEvent event(c.type);
        QCoreApplication::sendEvent(&window, &event);
        f.pass(2);
        f.locker.checkIdleDeadline();
        EXPECT_EQ(f.locks, c.activity ? 0 : 1);
    }
}

TEST(PinGateLockerTest, ADeadlinePassedDuringSleepLocksOnReturnButACallPausesIt)
{
    LockerFixture f;
    f.locker.setSnapshot(kFiveMinutes);
    f.pass(30);
    f.locker.checkIdleDeadline();
    EXPECT_EQ(f.locks, 1);

    LockerFixture call;
    call.locker.setSnapshot({true, false, 5, true});
    EXPECT_FALSE(call.locker.idleTimer().isActive());
    call.pass(30);
    call.locker.checkIdleDeadline();
    EXPECT_EQ(call.locks, 0);
}

TEST(PinGateLockerTest, ALockInProgressIsNotStartedTwiceAndAnIncompleteLockIsReported)
{
    LockerFixture f;
    f.lockComplete = false;
    f.lockDone.setSingleShot(true);
    f.lockDone.start(50);
    int incomplete = 0;
    QObject::connect(&f.locker, &PinGateLocker::lockIncomplete, [&] { ++incomplete; });
    f.locker.hostLockRequested();
    f.locker.hostLockRequested();
    EXPECT_TRUE(f.locker.locking());
    EXPECT_TRUE(testing_support::spinUntil([&] { return !f.locker.locking(); }));
    EXPECT_EQ(f.locks, 1);
    EXPECT_EQ(incomplete, 1);
}

} // namespace

} // namespace pin::test
