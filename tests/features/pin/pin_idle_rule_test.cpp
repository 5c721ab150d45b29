// The idle auto-lock rule over a clock the test moves.
#include "features/pin/application/pin_idle_rule.h"

#include <gtest/gtest.h>

namespace pin::test {

namespace {

using Outcome = PinIdleRule::Outcome;

struct IdleFixture
{
    std::int64_t nowMs = 1'800'000'000'000;
    PinIdleRule rule {[this] { return core::UtcTime::fromMilliseconds(nowMs); }};

    void pass(std::int64_t minutes, std::int64_t extraMs = 0)
    {
        nowMs += minutes * 60'000 + extraMs;
    }
};

const PinIdleSnapshot kProtected {false, false, 5, true};

TEST(PinIdleRuleTest, OnlyAProtectedIdleSessionArmsTheTimer)
{
    struct Case
    {
        const char *name;
        PinIdleSnapshot snapshot;
        bool lockRunning;
        Outcome outcome;
        std::int64_t timerMs;
    };
    const Case cases[] = {
        {"protected, five minutes", kProtected, false, Outcome::Armed, 5 * 60'000},
        {"auto-lock off", {false, false, 0, true}, false, Outcome::Off, 0},
        {"negative minutes", {false, false, -3, true}, false, Outcome::Off, 0},
        // A setting past the limit never arms a timer Qt cannot hold.
        {"past the limit", {false, false, 1'000'000, true}, false, Outcome::Armed, 1440LL * 60'000},
        {"unprotected session", {false, false, 5, false}, false, Outcome::Off, 5 * 60'000},
        {"call active", {true, false, 5, true}, false, Outcome::Off, 5 * 60'000},
        {"locking", {false, true, 5, true}, false, Outcome::Off, 5 * 60'000},
        {"lock running", kProtected, true, Outcome::Off, 5 * 60'000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        IdleFixture f;
        EXPECT_EQ(f.rule.setSnapshot(c.snapshot, c.lockRunning), c.outcome);
        EXPECT_EQ(f.rule.deadline().has_value(), c.outcome == Outcome::Armed);
        EXPECT_EQ(f.rule.timerMilliseconds(), c.timerMs);
    }
}

TEST(PinIdleRuleTest, ActivityMovesTheDeadlineAndAPassedDeadlineLocks)
{
    IdleFixture f;
    ASSERT_EQ(f.rule.setSnapshot(kProtected, false), Outcome::Armed);
    f.pass(4);
    EXPECT_EQ(f.rule.recordActivity(false), Outcome::Armed);
    f.pass(4);
    // Nine minutes since the start, four since the last activity: not yet.
    EXPECT_FALSE(f.rule.checkDeadline());
    f.pass(1, 1);
    EXPECT_TRUE(f.rule.checkDeadline());
    EXPECT_FALSE(f.rule.deadline());
    EXPECT_FALSE(f.rule.checkDeadline()); // locks once
}

TEST(PinIdleRuleTest, ActivityAfterASleepPastTheDeadlineLocksInsteadOfRearming)
{
    IdleFixture f;
    f.rule.setSnapshot(kProtected, false);
    f.pass(60); // the machine slept; the timer never fired
    EXPECT_EQ(f.rule.recordActivity(false), Outcome::Lock);
    EXPECT_FALSE(f.rule.deadline());
}

TEST(PinIdleRuleTest, ACallOrASnapshotChangeClearsTheDeadline)
{
    IdleFixture f;
    f.rule.setSnapshot(kProtected, false);
    f.pass(60);
    // A call began before the deadline was checked: the call's time does not count as idle.
    EXPECT_EQ(f.rule.setSnapshot({true, false, 5, true}, false), Outcome::Off);
    EXPECT_EQ(f.rule.setSnapshot(kProtected, false), Outcome::Armed);
    f.pass(4);
    EXPECT_FALSE(f.rule.checkDeadline());
    // The same snapshot again (a resync without input) keeps the deadline where it was: the
    // period is not extended, and it runs out five minutes after the snapshot changed.
    const auto deadline = f.rule.deadline();
    EXPECT_EQ(f.rule.setSnapshot(kProtected, false), Outcome::Kept);
    EXPECT_EQ(f.rule.deadline(), deadline);
    f.pass(1, 1);
    EXPECT_EQ(f.rule.setSnapshot(kProtected, false), Outcome::Kept);
    EXPECT_TRUE(f.rule.checkDeadline());
    // The timer fired clears the deadline.
    EXPECT_EQ(f.rule.setSnapshot({false, false, 10, true}, false), Outcome::Armed);
    f.rule.timerFired();
    EXPECT_FALSE(f.rule.deadline());
}

} // namespace

} // namespace pin::test
