#pragma once

// Runs a coroutine to its end on the Qt event loop, with a time bound, and hands back its value
// or its failure. QCoro 0.8's waitFor never returns when the awaited task throws, so every test
// awaits through this instead.

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <type_traits>

namespace testing_support {

struct Unit
{
};

template <typename T> struct Outcome
{
    using Value = std::conditional_t<std::is_void_v<T>, Unit, T>;
    std::optional<Value> value;
    std::exception_ptr error;
    bool timedOut = false;

    bool succeeded() const { return value.has_value(); }

    // The failure as E, when it failed with an E.
    template <typename E> std::optional<E> failure() const
    {
        if (!error)
            return std::nullopt;
        try {
            std::rethrow_exception(error);
        } catch (const E &e) {
            return e;
        } catch (...) {
            return std::nullopt;
        }
    }

    template <typename E> bool failedWith() const { return failure<E>().has_value(); }
};

namespace detail {

template <typename T> struct SettleState
{
    Outcome<T> outcome;
    bool done = false;
};

template <typename T>
QCoro::Task<void> capture(QCoro::Task<T> task, std::shared_ptr<SettleState<T>> state)
{
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            state->outcome.value.emplace();
        } else {
            state->outcome.value.emplace(co_await std::move(task));
        }
    } catch (...) {
        state->outcome.error = std::current_exception();
    }
    state->done = true;
}

} // namespace detail

template <typename T>
Outcome<T> settle(QCoro::Task<T> task, std::chrono::milliseconds limit = std::chrono::seconds(20))
{
    auto state = std::make_shared<detail::SettleState<T>>();
    auto runner = detail::capture<T>(std::move(task), state);
    QDeadlineTimer deadline(limit);
    while (!state->done && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
    if (!state->done) {
        Outcome<T> late;
        late.timedOut = true;
        return late; // the task may still finish later; its state is kept alive by the runner
    }
    return std::move(state->outcome);
}

// Runs the event loop until `condition` holds or the limit passes; returns whether it held.
template <typename Condition>
bool spinUntil(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(10))
{
    QDeadlineTimer deadline(limit);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    }
    return true;
}

// How many times slower than the normal build the tests run: the sanitized build sets
// VESK_TEST_SLOWDOWN, and limits that fit the normal build grow with it.
inline int testSlowdown()
{
    return std::max(1, qEnvironmentVariableIntValue("VESK_TEST_SLOWDOWN"));
}

} // namespace testing_support

using testing_support::settle;
using testing_support::spinUntil;
using testing_support::testSlowdown;
