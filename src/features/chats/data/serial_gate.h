#pragma once

// Runs awaited steps one after another in call order on the event loop: the vault's
// transaction chain and the chat service's per-chat queues. A failed step never blocks the
// next; waiters are resumed on a later turn of the loop, so long queues do not nest.

#include <coroutine>
#include <deque>

namespace chats {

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

    // Completes once the caller holds the gate; the holder calls release() exactly once.
    Awaiter acquire() { return Awaiter {*this}; }
    void release();
    bool idle() const { return !m_held && m_waiters.empty(); }

private:
    bool m_held = false;
    std::deque<std::coroutine_handle<>> m_waiters;
};

// Releases on scope exit, also when the step throws.
class SerialHold
{
public:
    explicit SerialHold(SerialGate &gate)
        : m_gate(&gate)
    { }
    ~SerialHold()
    {
        if (m_gate)
            m_gate->release();
    }
    SerialHold(const SerialHold &) = delete;
    SerialHold &operator=(const SerialHold &) = delete;

private:
    SerialGate *m_gate;
};

} // namespace chats
