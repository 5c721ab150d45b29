/*
 * Exercises a barrier that lets operations of an account run side by side until a clean-up of that
 * account takes over. The clean-up closes the registered owners, cancels the running operations,
 * waits for them to end and then runs the wipe, while new operations of the account are refused.
 * The tests steer this with Completion objects that hold an operation, a close or a wipe open, and
 * write the steps to a log whose order is the main thing checked. Accounts are plain strings; work
 * on "a" must leave "b" alone.
 */
#include "core/session/completion.h"
#include "core/session/pin_operation_barrier.h"
#include "core/session/pin_protocol_failure.h"
#include "settle.h"

#include <QTimer>
#include <gtest/gtest.h>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using core::session::Completion;
using core::session::PinOperationBarrier;
using core::session::PinProtocolFailure;

namespace {

QCoro::Task<void> nothing()
{
    co_return;
}

// An operation that ends only when `release` fires; records its cancel.
struct HeldOperation
{
    std::shared_ptr<Completion> release = std::make_shared<Completion>();
    bool cancelled = false;
    bool finished = false;
};

// The shared pointer is taken by value, so the coroutine frame keeps the state alive while it is
// suspended, even after the lambda that started it is gone.
QCoro::Task<void> holdUntilReleased(std::shared_ptr<HeldOperation> held)
{
    co_await *held->release;
    held->finished = true;
}

// Logs `name` on a later turn of the event loop, so a clean-up that did not wait for this step
// would log the next one too early. With `fail` set it throws after logging, and the log still
// shows that the step was reached.
QCoro::Task<void> later(std::vector<std::string> *log, std::string name, bool fail = false)
{
    Completion turn;
    // The timer fires its own copy of `turn`; that wakes this coroutine because copies of a
    // Completion share one state.
    QTimer::singleShot(0, [turn]() mutable { turn.fire(); });
    co_await turn;
    log->push_back(name);
    if (fail)
        throw std::runtime_error(name);
}

} // namespace

TEST(PinOperationBarrier, LogOutCancelsAndAwaitsOperationsClosesStoresThenWipes)
{
    PinOperationBarrier barrier;
    std::vector<std::string> log;
    auto first = std::make_shared<HeldOperation>();
    auto second = std::make_shared<HeldOperation>();
    // The first one stops when cancelled, the second one only some time after.
    const PinOperationBarrier::Body run1 = [first] { return holdUntilReleased(first); };
    const PinOperationBarrier::Body run2 = [second] { return holdUntilReleased(second); };
    auto op1 = barrier.run("a", run1, [first, &log] {
        log.push_back("cancel 1");
        first->release->fire();
    });
    auto op2 = barrier.run("a", run2, [&log] { log.push_back("cancel 2"); });
    barrier.own("a", [&log]() -> QCoro::Task<void> {
        log.push_back("close vault");
        co_return;
    });
    barrier.own("a", [&log]() -> QCoro::Task<void> {
        log.push_back("close store");
        co_return;
    });
    barrier.own("b", [&log]() -> QCoro::Task<void> {
        log.push_back("close b");
        co_return;
    });
    // Neither task has been awaited yet, so an operation starts and is counted as soon as run is
    // called.
    EXPECT_EQ(barrier.runningCount("a"), 2u);

    const PinOperationBarrier::Body wipe = [&log, second]() -> QCoro::Task<void> {
        EXPECT_TRUE(second->finished); // the wipe never runs beside a live operation
        log.push_back("wipe");
        co_return;
    };
    // The second operation's cancel only logs, so this timer is what lets it end. The clean-up has
    // to wait about 50 ms for it before the wipe may run.
    QTimer::singleShot(50, [second] { second->release->fire(); });
    const auto cleaned = settle(barrier.cleanup("a", wipe));
    ASSERT_TRUE(cleaned.succeeded());
    // Owners are closed in the order they registered and before the first cancel; the owner under
    // "b" does not appear.
    EXPECT_EQ(log,
        (std::vector<std::string> {"close vault", "close store", "cancel 1", "cancel 2", "wipe"}));
    // An operation that was cancelled but ran to its normal end still reports success.
    EXPECT_TRUE(settle(std::move(op1)).succeeded());
    EXPECT_TRUE(settle(std::move(op2)).succeeded());
    // A clean-up counts one generation for its own account only: "a" is at 1, the untouched "b" at
    // 0.
    EXPECT_EQ(barrier.generation("a"), 1u);
    EXPECT_EQ(barrier.generation("b"), 0u);
    EXPECT_EQ(barrier.runningCount("a"), 0u);
}

TEST(PinOperationBarrier, RefusesASecondCleanupAndOperationsWhileCleaning)
{
    PinOperationBarrier barrier;
    auto gate = std::make_shared<Completion>();
    const PinOperationBarrier::Body slowWipe = [gate]() -> QCoro::Task<void> { co_await *gate; };
    // The clean-up begins with this call, before its task is awaited, and stays open until `gate`
    // fires; the checks up to that point rely on it.
    auto running = barrier.cleanup("a", slowWipe);
    EXPECT_TRUE(barrier.isCleaning("a"));

    const PinOperationBarrier::Body quick = [] { return nothing(); };
    const auto second = settle(barrier.cleanup("a", quick));
    ASSERT_TRUE(second.failedWith<PinProtocolFailure>());
    EXPECT_EQ(second.failure<PinProtocolFailure>()->message(), "Удаление данных уже выполняется.");

    // A refusal must come before the action is called, so `started` stays false until the same
    // action is run again after the clean-up.
    bool started = false;
    const PinOperationBarrier::Body action = [&started] {
        started = true;
        return nothing();
    };
    const auto refused = settle(barrier.run("a", action, {}));
    ASSERT_TRUE(refused.failedWith<PinProtocolFailure>());
    EXPECT_EQ(refused.failure<PinProtocolFailure>()->code(), "cancelled");
    EXPECT_EQ(refused.failure<PinProtocolFailure>()->message(), "Данные устройства удаляются.");
    EXPECT_FALSE(started);
    // Another account is not held up.
    EXPECT_TRUE(settle(barrier.cleanup("b", quick)).succeeded());

    // Whoever was refused learns when the clean-up has ended; with none running, at once.
    bool ended = false;
    // The pointers are parameters and not captures: parameters are copied into the coroutine
    // frame, while captures stay in the lambda object.
    const auto watch = [](PinOperationBarrier *barrier, bool *ended) -> QCoro::Task<void> {
        co_await barrier->cleaned("a");
        *ended = true;
    };
    auto watching = watch(&barrier, &ended);
    // Nothing cleans "b", so this wait ends at once, while the one on "a" started above is still
    // pending.
    EXPECT_TRUE(settle(barrier.cleaned("b")).succeeded());
    EXPECT_FALSE(ended);

    gate->fire();
    EXPECT_TRUE(settle(std::move(running)).succeeded());
    EXPECT_TRUE(settle(std::move(watching)).succeeded());
    EXPECT_TRUE(ended);
    EXPECT_FALSE(barrier.isCleaning("a"));
    EXPECT_TRUE(settle(barrier.run("a", action, {})).succeeded());
    EXPECT_TRUE(started);
}

// Runs one clean-up with a failure put into the close, the cancel, the wipe or all three. Each
// time all four steps must be logged in the same order and the result must be a failure. The
// generation must still rise to 1 and the cleaning state must end, or a single failure would keep
// the account refused for good.
TEST(PinOperationBarrier, AFailingCloseOrWipeStopsNothingElseAndIsReportedAfterwards)
{
    const struct
    {
        const char *why;
        bool failClose;
        bool failCancel;
        bool failWipe;
    } cases[] = {
        {"close fails", true, false, false},
        {"cancel fails", false, true, false},
        {"wipe fails", false, false, true},
        {"all fail", true, true, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        PinOperationBarrier barrier;
        std::vector<std::string> log;
        auto held = std::make_shared<HeldOperation>();
        const PinOperationBarrier::Body run = [held] { return holdUntilReleased(held); };
        auto operation = barrier.run("a", run, [&log, held, fail = c.failCancel] {
            log.push_back("cancel");
            // Released before the throw: an operation that never ended would leave the clean-up
            // waiting for it.
            held->release->fire();
            if (fail)
                throw std::runtime_error("cancel");
        });
        // Only the first of the two closes can fail, so "close 2" in the log shows that the
        // remaining owners are still closed.
        barrier.own("a", [&log, fail = c.failClose]() { return later(&log, "close 1", fail); });
        barrier.own("a", [&log]() { return later(&log, "close 2"); });
        const PinOperationBarrier::Body wipe
            = [&log, fail = c.failWipe] { return later(&log, "wipe", fail); };
        const auto cleaned = settle(barrier.cleanup("a", wipe));
        EXPECT_FALSE(cleaned.succeeded());
        EXPECT_EQ(log, (std::vector<std::string> {"close 1", "close 2", "cancel", "wipe"}));
        EXPECT_EQ(barrier.generation("a"), 1u);
        EXPECT_FALSE(barrier.isCleaning("a"));
        // The outcome does not matter here; settling ends the coroutine before this round's
        // barrier and log go out of scope.
        settle(std::move(operation));
    }
}

TEST(PinOperationBarrier, ReleasingAnOwnerTwiceIsHarmlessAndOperationFailuresPassThrough)
{
    PinOperationBarrier barrier;
    int closed = 0;
    auto release = barrier.own("a", [&closed]() -> QCoro::Task<void> {
        ++closed;
        co_return;
    });
    // The first call ends the registration and the second finds nothing to end, so the clean-up
    // below leaves `closed` at 0.
    release();
    release();
    const PinOperationBarrier::Body wipe = [] { return nothing(); };
    EXPECT_TRUE(settle(barrier.cleanup("a", wipe)).succeeded());
    EXPECT_EQ(closed, 0);

    // A store that outlives the barrier releases into nothing (under ASan a use after free).
    PinOperationBarrier::Release late;
    {
        auto gone = std::make_unique<PinOperationBarrier>();
        late = gone->own("a", [] { return nothing(); });
    }
    late();

    const std::function<QCoro::Task<int>()> failing = []() -> QCoro::Task<int> {
        throw PinProtocolFailure("pinInvalid", "Неверный PIN.");
        // Never reached, but it makes the lambda a coroutine, so the exception is kept in the task
        // instead of escaping from the call itself.
        co_return 0;
    };
    const auto failed = settle(barrier.run<int>("a", failing, {}));
    ASSERT_TRUE(failed.failedWith<PinProtocolFailure>());
    EXPECT_EQ(failed.failure<PinProtocolFailure>()->code(), "pinInvalid");
    // The count must drop after a failure too, or a later clean-up would wait for an operation
    // that has already thrown.
    EXPECT_EQ(barrier.runningCount("a"), 0u);
    const std::function<QCoro::Task<int>()> value = []() -> QCoro::Task<int> { co_return 7; };
    EXPECT_EQ(settle(barrier.run<int>("a", value, {})).value, 7);
}

// The program quitting closes its state while an operation or a clean-up still waits on the
// network: each ends later into a barrier that is gone (under ASan a use after free before).
TEST(PinOperationBarrier, AnOperationOrACleanUpThatOutlivesTheBarrierEndsWithoutIt)
{
    auto held = std::make_shared<HeldOperation>();
    auto closing = std::make_shared<Completion>();
    bool wiped = false;
    QCoro::Task<void> operation;
    QCoro::Task<void> cleanup;
    {
        auto barrier = std::make_unique<PinOperationBarrier>();
        operation = barrier->run("a", [held] { return holdUntilReleased(held); }, {});
        // This close waits on `closing`, so the clean-up is suspended ahead of its wipe when the
        // barrier is destroyed.
        barrier->own("b", [closing]() -> QCoro::Task<void> { co_await *closing; });
        cleanup = barrier->cleanup("b", [&wiped]() -> QCoro::Task<void> {
            wiped = true;
            co_return;
        });
    }
    // Both coroutines resume only now, with the barrier already gone.
    held->release->fire();
    closing->fire();
    EXPECT_TRUE(settle(std::move(operation)).succeeded());
    EXPECT_TRUE(held->finished);
    const auto cleaned = settle(std::move(cleanup));
    // The operation above keeps its own result, but the clean-up gives up between the close and
    // the wipe and reports "cancelled".
    ASSERT_TRUE(cleaned.failedWith<PinProtocolFailure>());
    EXPECT_EQ(cleaned.failure<PinProtocolFailure>()->code(), "cancelled");
    EXPECT_FALSE(wiped) << "the wipe's stores went with the barrier";
}

// An owner that registers again while registered (a gate that loads twice) is closed once; its
// registration is per account, and either release ends it.
TEST(PinOperationBarrier, AnOwnerRegisteredTwiceIsClosedOnce)
{
    PinOperationBarrier barrier;
    std::vector<std::string> log;
    int gate = 0;
    int other = 0;
    const auto closer = [&log](std::string name) {
        return [&log, name]() -> QCoro::Task<void> {
            log.push_back(name);
            co_return;
        };
    };
    const PinOperationBarrier::Body wipe = [] { return nothing(); };

    auto first = barrier.own("a", &gate, closer("gate"));
    // The address only identifies the owner. With the same address and account this call adds no
    // callback, and the closer of the first registration stays in use.
    auto second = barrier.own("a", &gate, closer("gate again"));
    barrier.own("a", &other, closer("other"));
    // The same owner under another account is a registration of its own, which the clean-ups of
    // "a" leave alone.
    barrier.own("b", &gate, closer("gate in b"));
    EXPECT_TRUE(settle(barrier.cleanup("a", wipe)).succeeded());
    EXPECT_EQ(log, (std::vector<std::string> {"gate", "other"}));

    log.clear();
    // Ends the registration that `first` also stands for, leaving "other". That one was not
    // registered again, so its entry below shows that registrations outlast a clean-up.
    second();
    EXPECT_TRUE(settle(barrier.cleanup("a", wipe)).succeeded());
    EXPECT_EQ(log, (std::vector<std::string> {"other"}));
    // Called when the owner is no longer registered, so it must do nothing.
    first();

    // Released, the owner registers anew.
    log.clear();
    barrier.own("a", &gate, closer("gate later"));
    EXPECT_TRUE(settle(barrier.cleanup("a", wipe)).succeeded());
    // A new registration goes to the end of the order: "gate" used to be closed ahead of "other"
    // and now comes after it.
    EXPECT_EQ(log, (std::vector<std::string> {"other", "gate later"}));
}

// A store that holds another one (an editor and its set-up) closes it, and the held one goes:
// its own callback, registered after, is not run on the destroyed store.
TEST(PinOperationBarrier, AStoreDestroyedByAnEarlierCloseIsNotClosedAgain)
{
    struct Store
    {
        Store(PinOperationBarrier &barrier, std::vector<std::string> *log, std::string name)
            : log(log)
            , name(std::move(name))
        {
            release = barrier.own("a", [this]() -> QCoro::Task<void> {
                this->log->push_back(this->name);
                // Destroys the inner store in the middle of the clean-up. Its destructor releases
                // its registration, and the clean-up must notice that before it reaches the inner
                // callback.
                held.reset();
                co_return;
            });
        }
        // The registered callback holds `this`, so the registration has to end before the object
        // does.
        ~Store() { release(); }
        std::vector<std::string> *log;
        std::string name;
        std::unique_ptr<Store> held;
        PinOperationBarrier::Release release;
    };
    PinOperationBarrier barrier;
    std::vector<std::string> log;
    // Has to register before the inner store: closed the other way round, the inner one would log
    // its name before it is destroyed.
    Store outer(barrier, &log, "outer");
    outer.held = std::make_unique<Store>(barrier, &log, "inner");
    const PinOperationBarrier::Body wipe = [] { return nothing(); };
    EXPECT_TRUE(settle(barrier.cleanup("a", wipe)).succeeded());
    EXPECT_EQ(log, std::vector<std::string> {"outer"});
}
