/*
 * Tests the preparation of call keys in two halves. CallKeyPreparation decides when a run happens:
 * its timers are replaced by ones fired by hand and its runs by scripted answers, so pauses of
 * minutes take no time. callKeyPreparationRun does the work of one run, and is tested with real
 * key objects over an in-memory keychain and server. The halves meet in the bool a run returns,
 * which selects the pause before the next one.
 */
#include "call_keys_fixture.h"
#include "core/session/completion.h"
#include "core/storage/memory_key_value_store.h"
#include "features/calls/domain/call_failure.h"
#include "features/calls/keys/background_call_keys.h"
#include "features/calls/keys/call_key_preparation.h"
#include "settle.h"

#include <deque>
#include <gtest/gtest.h>

namespace calls {
namespace {

using namespace std::chrono_literals;

// Timers that fire only when the test says so.
struct ManualTimers
{
    struct Timer
    {
        std::chrono::milliseconds delay;
        std::function<void()> fire;
        // Cancelling sets this flag and leaves the timer in the list; pending() filters it out.
        bool cancelled = false;
    };
    std::vector<std::shared_ptr<Timer>> timers;

    CallKeyPreparation::Schedule schedule()
    {
        return [this](std::chrono::milliseconds delay, std::function<void()> fire) {
            // Shared between the list and the cancel function, so cancelling still reaches the
            // timer after the vector has grown and moved its elements.
            auto timer = std::make_shared<Timer>(Timer {delay, std::move(fire)});
            timers.push_back(timer);
            return std::function<void()>([timer] { timer->cancelled = true; });
        };
    }
    std::vector<std::shared_ptr<Timer>> pending() const
    {
        std::vector<std::shared_ptr<Timer>> out;
        for (const auto &timer : timers) {
            // An empty fire marks a timer that has already gone off.
            if (!timer->cancelled && timer->fire)
                out.push_back(timer);
        }
        return out;
    }
    // Fires the one pending timer; its delay.
    std::chrono::milliseconds fireOne()
    {
        const auto live = pending();
        EXPECT_EQ(live.size(), 1u);
        // The expectation above doesn't stop the function, and front() on an empty vector would be
        // undefined.
        if (live.empty())
            return {};
        // Taken out before the call, so this timer no longer counts as pending while its function
        // runs and perhaps schedules the next one.
        const auto fire = std::exchange(live.front()->fire, nullptr);
        fire();
        return live.front()->delay;
    }
};

// Runs that answer what the test scripts, each held until released.
struct ScriptedRuns
{
    // One answer per run, in order; once they are used up, runs succeed.
    std::deque<bool> answers;
    int started = 0;
    // Belongs to the latest held run, as each new one replaces it. A test has to see the next run
    // started before it fires again.
    std::optional<core::session::Completion> held;
    bool hold = false;

    CallKeyPreparation::Run run()
    {
        return [this]() -> QCoro::Task<bool> {
            ++started;
            if (hold) {
                held.emplace();
                // The coroutine keeps its own copy to wait on, so a later run that replaces held
                // doesn't destroy what this one awaits.
                const auto wait = *held;
                co_await wait;
            }
            const bool answer = answers.empty() ? true : answers.front();
            if (!answers.empty())
                answers.pop_front();
            co_return answer;
        };
    }
};

TEST(CallKeyPreparation, BacksOffAfterFailuresAndPausesAfterSuccess)
{
    ManualTimers timers;
    ScriptedRuns runs;
    // Nine answers for nine runs: one from start() and eight from the timers fired in the loop.
    runs.answers = {false, false, false, false, false, false, false, true, false};
    const auto preparation = std::make_shared<CallKeyPreparation>(runs.run(), timers.schedule());
    preparation->start();
    ASSERT_TRUE(spinUntil([&] { return !preparation->running(); }));

    // The pause doubles from 30 s up to 480 s, then stays at 600 s where doubling would give 960
    // s. The last 600 s is not a back-off but the pause after the one success.
    std::vector<std::chrono::seconds> delays;
    for (int i = 0; i < 8; ++i) {
        ASSERT_TRUE(preparation->scheduled());
        delays.push_back(std::chrono::duration_cast<std::chrono::seconds>(timers.fireOne()));
        // Waits for the next timer as well as the end of the run, since the next fireOne() needs
        // exactly one pending.
        ASSERT_TRUE(spinUntil([&] { return !preparation->running() && preparation->scheduled(); }));
    }
    // Seven failures, one success, then a failure starts from 30 s again.
    EXPECT_EQ(
        delays, (std::vector<std::chrono::seconds> {30s, 60s, 120s, 240s, 480s, 600s, 600s, 600s}));
    // The ninth run failed right after the success; 30 s here shows that the success reset the
    // back-off.
    EXPECT_EQ(
        std::chrono::duration_cast<std::chrono::seconds>(timers.pending().front()->delay), 30s);
    EXPECT_EQ(runs.started, 9);
}

TEST(CallKeyPreparation, ChecksDuringARunFoldIntoOneMoreRunRightAfter)
{
    ManualTimers timers;
    ScriptedRuns runs;
    runs.hold = true;
    const auto preparation = std::make_shared<CallKeyPreparation>(runs.run(), timers.schedule());
    preparation->start();
    ASSERT_TRUE(spinUntil([&] { return runs.held.has_value(); }));
    // Both checks arrive while the first run is held, and together they cause one further run: two
    // in total, not three.
    auto first = preparation->check();
    auto second = preparation->check();
    runs.held->fire();
    // The second run has to be under way before the next fire(), which would otherwise go to the
    // completion of the first.
    ASSERT_TRUE(spinUntil([&] { return runs.started == 2; }));
    EXPECT_TRUE(timers.pending().empty()); // no pause between the two
    runs.held->fire();
    EXPECT_TRUE(settle(std::move(first)).succeeded());
    EXPECT_TRUE(settle(std::move(second)).succeeded());
    EXPECT_EQ(runs.started, 2);
    // The usual pause returns once the repeated run is done.
    EXPECT_EQ(timers.pending().size(), 1u);
}

TEST(CallKeyPreparation, StoppingDuringARunLeavesNoTimer)
{
    ManualTimers timers;
    ScriptedRuns runs;
    runs.hold = true;
    const auto preparation = std::make_shared<CallKeyPreparation>(runs.run(), timers.schedule());
    preparation->start();
    ASSERT_TRUE(spinUntil([&] { return runs.held.has_value(); }));
    auto again = preparation->check(); // would repeat, but the stop wins
    // Stopped while the run is still held, so the run ends in a preparation that must neither
    // repeat nor schedule.
    preparation->stop();
    runs.held->fire();
    // A check cut short by the stop still completes, so whoever awaits it is not left hanging.
    EXPECT_TRUE(settle(std::move(again)).succeeded());
    EXPECT_EQ(runs.started, 1);
    EXPECT_TRUE(timers.pending().empty());
    EXPECT_FALSE(preparation->scheduled());
}

// The run against a keychain and an in-memory server.
struct RunFixture
{
    const std::string account = "1c2d3e4f-5a6b-4c7d-8e9f-0a1b2c3d4e5f";
    const std::string bob = "2d3e4f5a-6b7c-4d8e-9f0a-1b2c3d4e5f6a";
    const std::string carol = "3e4f5a6b-7c8d-4e9f-8a1b-2c3d4e5f6a7b";
    const std::string dave = "4f5a6b7c-8d9e-4f0a-9b1c-2d3e4f5a6b7c";
    std::shared_ptr<core::MemoryKeyValueStore> keychain
        = std::make_shared<core::MemoryKeyValueStore>();
    // Members are initialized in the order they are declared, so keychain must stay above store,
    // and store and server above keys.
    std::shared_ptr<CallKeyStore> store = std::make_shared<CallKeyStore>(keychain);
    std::shared_ptr<test::MemoryCallKeys> server = std::make_shared<test::MemoryCallKeys>();
    std::shared_ptr<BackgroundCallKeys> keys
        = std::make_shared<BackgroundCallKeys>(account, store, server);
    test::ChatIdentity chat = test::ChatIdentity::make();
    bool unlocked = true;
    std::vector<CallKeyContact> contacts;
    std::set<std::string> withoutPeerKeys;

    CallKeyPreparationInputs inputs()
    {
        CallKeyPreparationInputs in;
        // An empty function means locked, and the run doesn't start. Otherwise the returned
        // predicate reads unlocked again at each call, so a lock in mid-run would be noticed by
        // whoever asks it.
        in.begin = [this]() -> std::function<bool()> {
            if (!unlocked)
                return {};
            return [this] { return unlocked; };
        };
        in.keys = [this] { return keys; };
        in.contacts = [this]() -> QCoro::Task<std::vector<CallKeyContact>> {
            const auto now = contacts; // a copy: g++ 12 moves from a member named in co_return
            co_return now;
        };
        // Makes a new peer key on each call, so a second run sees a different key for the same
        // contact.
        in.identity = [this](std::string peer) -> QCoro::Task<CallIdentity> {
            if (withoutPeerKeys.contains(peer))
                throw CallFailure("Ключи собеседника ещё не получены.");
            co_return CallIdentity {chat.secret(), test::ChatIdentity::make().publicKey, false};
        };
        return in;
    }
    // The run function is a temporary that lives until the end of this statement; settling within
    // it keeps the function alive while its coroutine runs.
    bool run() { return *settle(callKeyPreparationRun(inputs())()).value; }
    std::set<std::string> stored() { return *settle(store->peers(account)).value; }
};

TEST(CallKeyPreparationRun, PreparesMutualContactsAndForgetsFormerOnes)
{
    RunFixture f;
    f.contacts = {{f.bob, true}, {f.carol, true}};
    EXPECT_TRUE(f.run());
    EXPECT_EQ(f.stored(), (std::set<std::string> {f.bob, f.carol}));

    // Carol no longer may message: her key goes at the next run.
    f.contacts = {{f.bob, true}, {f.carol, false}};
    EXPECT_TRUE(f.run());
    EXPECT_EQ(f.stored(), (std::set<std::string> {f.bob}));
}

TEST(CallKeyPreparationRun, OneContactWithoutKeysFailsTheRunButNotTheOthers)
{
    RunFixture f;
    f.contacts = {{f.bob, true}, {f.carol, true}, {f.dave, true}};
    // Carol stands between the other two, so a run that gave up at the first failure would leave
    // Dave without a key.
    f.withoutPeerKeys = {f.carol};
    EXPECT_FALSE(f.run());
    EXPECT_EQ(f.stored(), (std::set<std::string> {f.bob, f.dave}));
}

TEST(CallKeyPreparationRun, DoesNothingWhileLockedAndCountsThatAsSuccess)
{
    RunFixture f;
    f.contacts = {{f.bob, true}};
    f.unlocked = false;
    // Being locked is not a failure: a false here would start the scheduler's 30 s retries for as
    // long as the lock lasts.
    EXPECT_TRUE(f.run());
    EXPECT_TRUE(f.stored().empty());
    EXPECT_TRUE(f.server->published.empty());
}

} // namespace
} // namespace calls
