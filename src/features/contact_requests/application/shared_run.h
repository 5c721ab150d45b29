#pragma once

#include <coroutine>
#include <exception>
#include <optional>
#include <vector>

namespace contact_requests {

// The outcome of one running operation, awaited by everyone who joined it.
template <class T> struct SharedRun
{
    bool done = false;
    std::optional<T> value;
    std::exception_ptr error;
    std::vector<std::coroutine_handle<>> waiters;

    void finish()
    {
        done = true;
        const auto resumed = std::move(waiters);
        for (const auto waiter : resumed)
            waiter.resume();
    }
};

// Suspends until the run has finished.
template <class T> struct SharedRunEnded
{
    SharedRun<T> *run;
    bool await_ready() const noexcept { return run->done; }
    void await_suspend(std::coroutine_handle<> waiter) const { run->waiters.push_back(waiter); }
    void await_resume() const noexcept { }
};

} // namespace contact_requests
