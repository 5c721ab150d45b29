// The offline guard of sessions without a lease, over a wall clock and a stopwatch the test
// moves; probes are answered (or held) by the test.
#include "core/session/pin_protocol_failure.h"
#include "features/pin/application/pin_offline_guard.h"
#include "settle.h"

#include <QTimer>
#include <gtest/gtest.h>
#include <qcoro/qcorotimer.h>

namespace pin::test {

namespace {

using core::session::PinProtocolFailure;
using std::chrono::seconds;

// Holds the guard together with all it depends on. Both clocks are plain members that move only
// when a test moves them, and the guard reaches them, the counters and the scripted answer through
// lambdas that capture this, so a fixture stays where it was built. The guard is declared last: it
// is built after the members its lambdas use and destroyed before them.
struct GuardFixture
{
    std::int64_t wallUs = 1'800'000'000'000'000;
    std::chrono::microseconds elapsed {0};
    int expiries = 0;
    int probes = 0;
    std::exception_ptr answer; // none: the server answers
    QTimer held; // while active, a probe waits for it
    PinOfflineGuard guard {[this]() -> QCoro::Task<void> {
                               // Counted before the wait, so a probe that is still held already
                               // shows in the count.
                               ++probes;
                               // Awaited as a timer: QCoro 0.8's signal awaiter binds the
                               // private timeout signal's missing argument as a null reference.
                               co_await held;
                               // Read after the wait, and tested first because rethrowing a null
                               // exception_ptr is undefined.
                               if (answer)
                                   std::rethrow_exception(answer);
                           },
        [this] { ++expiries; }, [this] { return core::UtcTime::fromMicroseconds(wallUs); },
        [this] { return elapsed; }};

    // Moves both clocks by the same amount, as in ordinary running; a test that needs them to
    // disagree changes the members itself. No timer fires because of it, so the test calls
    // checkNow or probe afterwards.
    void pass(seconds both)
    {
        wallUs += std::chrono::microseconds(both).count();
        elapsed += both;
    }
    void probe()
    {
        guard.probeNow();
        QCoreApplication::processEvents();
    }
};

TEST(PinOfflineGuardTest, EveryAnswerOpensAFreshFiveMinuteWindow)
{
    GuardFixture f;
    EXPECT_TRUE(f.guard.valid());
    // In milliseconds: one poll a minute in a window of five, so a single missed poll does not end
    // the session.
    EXPECT_EQ(f.guard.pollTimer().interval(), 60'000);
    EXPECT_EQ(f.guard.expiryTimer().interval(), 300'000);
    f.pass(seconds(200));
    f.probe();
    // 200 + 299 = 499 s: past the first deadline of 300 s and one second short of the moved one,
    // so a guard that ignored the answer would fail here.
    f.pass(seconds(299));
    f.guard.checkNow();
    EXPECT_TRUE(f.guard.valid()) << "the answer at 200 s moved the deadline to 500 s";
    EXPECT_EQ(f.expiries, 0);
    f.pass(seconds(1));
    f.guard.checkNow();
    // At exactly 500 s the window is already closed; the deadline itself does not belong to it.
    EXPECT_FALSE(f.guard.valid());
    EXPECT_EQ(f.expiries, 1);
    // Closed for good: neither a later answer nor a check calls back again.
    f.probe();
    f.guard.checkNow();
    EXPECT_EQ(f.expiries, 1);
    // Still the one probe from 200 s: after the expiry probeNow does not even start a request.
    EXPECT_EQ(f.probes, 1);
}

TEST(PinOfflineGuardTest, FailedProbesAreNoContactAndALostDeviceExpiresAtOnce)
{
    struct Case
    {
        const char *name;
        std::exception_ptr answer;
        // True where the server has spoken against the device. The other failures say nothing
        // about it, so they neither close the window nor extend it.
        bool expiresAtOnce;
    };
    const Case cases[] = {
        {"no connection", std::make_exception_ptr(PinProtocolFailure("offline", "Нет связи.")),
            false},
        {"malformed status",
            std::make_exception_ptr(PinProtocolFailure("invalidResponse", "Повреждён ответ.")),
            false},
        {"anything else", std::make_exception_ptr(std::runtime_error("boom")), false},
        {"revoked", std::make_exception_ptr(PinProtocolFailure("deviceRevoked", "Отключено.")),
            true},
        {"unauthorized", std::make_exception_ptr(PinProtocolFailure("unauthorized", "Нет.")), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        GuardFixture f;
        f.answer = c.answer;
        // 250 s lies inside the first window, so an expiry seen right after the probe comes from
        // the answer and not from the clocks.
        f.pass(seconds(250));
        f.probe();
        EXPECT_EQ(f.expiries, c.expiresAtOnce ? 1 : 0);
        if (c.expiresAtOnce)
            continue;
        // The window still ends where it began.
        f.pass(seconds(50));
        // 250 + 50 = 300 s. Had the failed probe counted as contact, the deadline would be 550 s
        // and no expiry would be seen here.
        f.guard.checkNow();
        EXPECT_EQ(f.expiries, 1);
    }
}

TEST(PinOfflineGuardTest, BothClocksMustAgreeThatTheWindowIsOpen)
{
    struct Case
    {
        const char *name;
        // Both values are offsets from the guard's start. Set back an hour, the wall clock reads
        // -3299 s and alone would keep the window open, but the stopwatch at 301 s closes it; set
        // forward, the stopwatch at 10 s would allow it and the wall clock does not.
        std::int64_t wallSeconds;
        std::int64_t stopwatchSeconds;
        bool valid;
    };
    const Case cases[] = {
        {"both inside", 299, 299, true},
        {"wall clock set back an hour", -3600 + 301, 301, false},
        {"wall clock set forward", 3600, 10, false},
        {"at the deadline", 300, 300, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        GuardFixture f;
        f.wallUs += c.wallSeconds * 1'000'000;
        f.elapsed += seconds(c.stopwatchSeconds);
        EXPECT_EQ(f.guard.valid(), c.valid);
        f.guard.checkNow();
        EXPECT_EQ(f.expiries, c.valid ? 0 : 1);
    }
}

TEST(PinOfflineGuardTest, ASlowProbeMakesTheNextTicksSkipAndACloseNeverCallsBack)
{
    GuardFixture f;
    f.held.setSingleShot(true);
    // A running timer suspends the first probe, so the second call finds it in flight and must
    // start nothing.
    f.held.start(60'000);
    f.probe();
    f.probe();
    EXPECT_EQ(f.probes, 1) << "probes never overlap";
    f.guard.close();
    f.held.start(0); // the slow answer arrives after the close
    // An inactive timer has fired; the further pass over the event loop gives the resumed probe
    // time to finish, so a late reopening would show below.
    ASSERT_TRUE(testing_support::spinUntil([&] { return !f.held.isActive(); }));
    QCoreApplication::processEvents();
    EXPECT_FALSE(f.guard.valid());
    EXPECT_FALSE(f.guard.pollTimer().isActive());
    EXPECT_FALSE(f.guard.expiryTimer().isActive());
    // Twice the window: the expiry callback reports a window that ran out, not one that was closed
    // by hand.
    f.pass(seconds(600));
    f.guard.checkNow();
    EXPECT_EQ(f.expiries, 0);
}

} // namespace

} // namespace pin::test
