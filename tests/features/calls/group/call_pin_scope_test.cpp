/*
 * Checks the guard that binds a step of a group call to one unlocked PIN session. A scope is given
 * an account id and two callbacks, one telling whether the operation is still current and one
 * giving the session of the moment; the tests change what these return after the scope is made.
 * The same condition is then seen in three ways: test() gives a boolean, check() throws
 * PinCheckDeferred, and read() runs a coroutine under it.
 */
#include "features/calls/domain/call_failure.h"
#include "features/calls/group/call_pin_scope.h"
#include "features/pin/application/pin_session.h"
#include "settle.h"

#include <gtest/gtest.h>

namespace calls::test {
namespace {

// Makes a new object on each call, so two sessions of "alice" are still different sessions; the
// case of locking and unlocking again depends on this.
std::shared_ptr<pin::PinSession> sessionOf(const std::string &account)
{
    return std::make_shared<pin::PinSession>(
        account, std::nullopt, std::nullopt, nullptr, std::nullopt, true);
}

struct ScopeFixture
{
    std::shared_ptr<pin::PinSession> now = sessionOf("alice");
    bool current = true;
    CallPinScope scope() const
    {
        // The callbacks read the fixture through this, so the fixture has to outlive the scope and
        // stay where it is.
        return CallPinScope(
            "alice", [this] { return current; }, [this] { return now; });
    }
};

TEST(CallPinScope, HoldsOnlyForTheSessionItCapturedWhileTheOperationIsCurrent)
{
    const struct
    {
        const char *why;
        std::function<void(ScopeFixture &)> change;
        bool holds;
    } cases[] = {
        {"nothing changed", [](ScopeFixture &) {}, true},
        {"the operation is no longer current", [](ScopeFixture &f) { f.current = false; }, false},
        {"locked", [](ScopeFixture &f) { f.now = nullptr; }, false},
        {"locked and unlocked again", [](ScopeFixture &f) { f.now = sessionOf("alice"); }, false},
        {"the captured session was disposed", [](ScopeFixture &f) { f.now->dispose(); }, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        ScopeFixture f;
        // Made before the change, since the scope captures its session here.
        const auto scope = f.scope();
        c.change(f);
        EXPECT_EQ(scope.test(), c.holds);
        bool deferred = false;
        try {
            scope.check();
        } catch (const PinCheckDeferred &) {
            deferred = true;
        }
        EXPECT_EQ(deferred, !c.holds);
    }

    ScopeFixture other;
    other.now = sessionOf("bob");
    EXPECT_FALSE(other.scope().test()) << "another account's session";
    other.now = nullptr;
    EXPECT_FALSE(other.scope().test()) << "made while locked";
}

TEST(CallPinScope, AFailureOfAStepThatOutlivedTheSessionReadsAsADeferral)
{
    ScopeFixture f;
    const auto scope = f.scope();
    // The step fails as the lock happens: the caller must learn of the lock, not of the step.
    auto locking = settle(scope.read<int>([&f]() -> QCoro::Task<int> {
        f.now = nullptr;
        throw CallFailure("Нет связи с сервером.");
        // Never reached, but it makes the lambda a coroutine, so the exception ends up in the task
        // and not in the call.
        co_return 0;
    }));
    EXPECT_TRUE(locking.failedWith<PinCheckDeferred>());

    ScopeFixture g;
    auto plain = settle(g.scope().read<int>([]() -> QCoro::Task<int> {
        throw CallFailure("Нет связи с сервером.");
        co_return 0;
    }));
    EXPECT_TRUE(plain.failedWith<CallFailure>()) << "the step's own failure while still unlocked";

    auto fine = settle(g.scope().read<int>([]() -> QCoro::Task<int> { co_return 7; }));
    ASSERT_TRUE(fine.succeeded());
    EXPECT_EQ(*fine.value, 7);

    g.now = nullptr;
    bool ran = false;
    auto never = settle(g.scope().read<int>([&ran]() -> QCoro::Task<int> {
        ran = true;
        co_return 1;
    }));
    EXPECT_TRUE(never.failedWith<PinCheckDeferred>());
    EXPECT_FALSE(ran) << "a locked scope runs nothing";
}

} // namespace
} // namespace calls::test
