// The transition lock: one operation at a time per account and device, in call order, and
// re-entry only through the token of the holder.
#include "core/session/completion.h"
#include "features/pin/application/pin_transition_lock.h"
#include "settle.h"

#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <vector>

namespace pin::test {

namespace {

using core::session::Completion;

// The arguments are taken by value because the coroutine outlives the call: name and until live in
// its own frame across the wait. Only log is a raw pointer, so the vector must outlast each task.
// With fail set, the throw comes after the "ends" entry, so a failing step leaves the same two
// lines as a good one.
QCoro::Task<void> step(std::vector<std::string> *log, std::string name,
    std::shared_ptr<Completion> until = {}, bool fail = false)
{
    log->push_back(name + " begins");
    if (until)
        co_await *until;
    log->push_back(name + " ends");
    if (fail)
        throw std::runtime_error(name);
}

} // namespace

TEST(PinTransitionLock, RunsOneKeyInCallOrderAlsoAfterAFailure)
{
    std::vector<std::string> log;
    auto gate = std::make_shared<Completion>();
    const PinTransitionLock::Action first
        = [&log, gate](PinTransitionToken) { return step(&log, "first", gate, true); };
    const PinTransitionLock::Action second
        = [&log](PinTransitionToken) { return step(&log, "second"); };
    const PinTransitionLock::Action other
        = [&log](PinTransitionToken) { return step(&log, "other device"); };
    // Both a and b use the pair acc and dev, so b has to wait for a, which is held at the gate. c
    // differs in the device alone, and that is enough to give it a lock of its own.
    auto a = PinTransitionLock::run("acc", "dev", {}, first);
    auto b = PinTransitionLock::run("acc", "dev", {}, second);
    auto c = PinTransitionLock::run("acc", "dev2", {}, other);
    EXPECT_TRUE(settle(std::move(c)).succeeded()); // another key never waits
    gate->fire();
    EXPECT_FALSE(settle(std::move(a)).succeeded());
    EXPECT_TRUE(settle(std::move(b)).succeeded());
    // "second begins" directly after "first ends" shows that the exception of the first step still
    // released the key.
    EXPECT_EQ(log,
        (std::vector<std::string> {"first begins", "other device begins", "other device ends",
            "first ends", "second begins", "second ends"}));
}

TEST(PinTransitionLock, TheHolderReentersWithItsTokenOnlyWhileItRuns)
{
    std::vector<std::string> log;
    PinTransitionToken kept;
    const PinTransitionLock::Action inner
        = [&log](PinTransitionToken) { return step(&log, "inner"); };
    const PinTransitionLock::Action otherKey
        = [&log](PinTransitionToken) { return step(&log, "other key"); };
    const PinTransitionLock::Action outer = [&](PinTransitionToken token) -> QCoro::Task<void> {
        // The token is copied out so that it can be tried again after its holder has ended.
        kept = token;
        log.push_back("outer begins");
        // Without the token this call would queue behind the outer action, which is itself waiting
        // for it, and neither would end.
        co_await PinTransitionLock::run("acc", "dev", token, inner);
        // A token held for dev does not hinder a run for dev2.
        co_await PinTransitionLock::run("acc", "dev2", token, otherKey);
        log.push_back("outer ends");
    };
    EXPECT_TRUE(settle(PinTransitionLock::run("acc", "dev", {}, outer), std::chrono::seconds(2))
                    .succeeded());
    EXPECT_EQ(log,
        (std::vector<std::string> {"outer begins", "inner begins", "inner ends", "other key begins",
            "other key ends", "outer ends"}));
    EXPECT_FALSE(kept.holds("acc/dev")); // work started after the holder ended queues normally

    auto gate = std::make_shared<Completion>();
    const PinTransitionLock::Action blocker
        = [&log, gate](PinTransitionToken) { return step(&log, "blocker", gate); };
    auto running = PinTransitionLock::run("acc", "dev", {}, blocker);
    auto late = PinTransitionLock::run("acc", "dev", kept, inner);
    // The condition stays false, so this uses up the full 50 ms and gives the late run time to
    // slip in wrongly before the log is checked.
    spinUntil([] { return false; }, std::chrono::milliseconds(50));
    EXPECT_EQ(log.back(), "blocker begins"); // the stale token did not get in
    gate->fire();
    EXPECT_TRUE(settle(std::move(running)).succeeded());
    EXPECT_TRUE(settle(std::move(late)).succeeded());
    EXPECT_EQ(log.back(), "inner ends");
}

} // namespace pin::test
