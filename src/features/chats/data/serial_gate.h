#pragma once

// Runs awaited steps one after another in call order on the event loop: the vault's
// transaction chain and the chat service's per-chat queues. A failed step never blocks the
// next; waiters are resumed on a later turn of the loop, so long queues do not nest. A gate
// destroyed with steps still waiting ends each of them with a failure instead of leaving them
// suspended for good; a step that still holds it releases nothing.

#include <coroutine>
#include <deque>
#include <memory>

namespace chats {

class SerialGate
{
    struct Queue
    {
        bool held = false;
        bool closed = false;
        std::deque<std::coroutine_handle<>> waiters;
    };

public:
    SerialGate() = default;
    ~SerialGate();
    SerialGate(const SerialGate &) = delete;
    SerialGate &operator=(const SerialGate &) = delete;

    struct Awaiter
    {
        std::shared_ptr<Queue> queue;
        bool await_ready() const noexcept;
        void await_suspend(std::coroutine_handle<> handle);
        // Throws ChatFailure when the gate went while this step waited.
        void await_resume() const;
    };

    // Completes once the caller holds the gate; the holder calls release() exactly once.
    Awaiter acquire() { return Awaiter {m_queue}; }
    void release() { release(m_queue); }
    bool idle() const { return !m_queue->held && m_queue->waiters.empty(); }

private:
    friend class SerialHold;
    static void release(const std::shared_ptr<Queue> &queue);

    std::shared_ptr<Queue> m_queue = std::make_shared<Queue>();
};

// Releases on scope exit, also when the step throws, and also after the gate itself went.
class SerialHold
{
public:
    explicit SerialHold(SerialGate &gate)
        : m_queue(gate.m_queue)
    { }
    ~SerialHold()
    {
        if (m_queue)
            SerialGate::release(m_queue);
    }
    SerialHold(const SerialHold &) = delete;
    SerialHold &operator=(const SerialHold &) = delete;

private:
    std::shared_ptr<SerialGate::Queue> m_queue;
};

} // namespace chats
