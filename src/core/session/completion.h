#pragma once

// A one-shot completion signal without a value that coroutines can await. Waiters are resumed on
// a later turn of the event loop, never inside fire(), so whoever fires is not re-entered.

#include <coroutine>
#include <memory>
#include <vector>

namespace core::session {

class Completion
{
public:
    struct State
    {
        bool fired = false;
        std::vector<std::coroutine_handle<>> waiters;
    };

    Completion()
        : m_state(std::make_shared<State>())
    { }

    void fire();
    bool fired() const { return m_state->fired; }

    struct Awaiter
    {
        std::shared_ptr<State> state;
        bool await_ready() const noexcept;
        void await_suspend(std::coroutine_handle<> waiter);
        void await_resume() const noexcept { }
    };
    Awaiter operator co_await() const { return Awaiter {m_state}; }

private:
    std::shared_ptr<State> m_state;
};

} // namespace core::session
