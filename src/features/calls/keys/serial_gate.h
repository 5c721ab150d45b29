#pragma once

// Runs awaited steps one after another in call order on the event loop, so each
// read-modify-write of a keychain record sees the one before it. A failed step never blocks the
// next; waiters resume on a later turn of the loop.

#include <coroutine>
#include <deque>

namespace calls {

class SerialGate
{
public:
    struct Awaiter
    {
        SerialGate &gate;
        bool await_ready() const noexcept;
        void await_suspend(std::coroutine_handle<> handle);
        void await_resume() const noexcept { }
    };

    // Completes once the caller holds the gate; hold it with a SerialHold.
    Awaiter acquire() { return Awaiter {*this}; }
    void release();

private:
    bool m_held = false;
    std::deque<std::coroutine_handle<>> m_waiters;
};

// Releases on scope exit, also when the step throws.
class SerialHold
{
public:
    explicit SerialHold(SerialGate &gate)
        : m_gate(gate)
    { }
    ~SerialHold() { m_gate.release(); }
    SerialHold(const SerialHold &) = delete;
    SerialHold &operator=(const SerialHold &) = delete;

private:
    SerialGate &m_gate;
};

} // namespace calls
