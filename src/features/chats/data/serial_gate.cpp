/*
 * Queues coroutines on a shared Queue that outlives the gate: each awaiter and SerialHold keeps it
 * alive, so closed can still be read after the destructor.
 */
#include "features/chats/data/serial_gate.h"

#include "features/chats/domain/chat_failure.h"

#include <QCoreApplication>
#include <QMetaObject>

namespace chats {

namespace {

void resumeLater(std::coroutine_handle<> handle)
{
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [handle] { handle.resume(); }, Qt::QueuedConnection);
}

} // namespace

SerialGate::~SerialGate()
{
    // The waiters resumed below read closed in await_resume() and throw; a SerialHold releasing
    // later finds it and wakes nobody.
    m_queue->closed = true;
    for (const auto handle : std::exchange(m_queue->waiters, {}))
        resumeLater(handle);
}

bool SerialGate::Awaiter::await_ready() const noexcept
{
    // A closed gate reports ready without being held, so the caller goes straight on to
    // await_resume(), which throws.
    if (queue->held || queue->closed)
        return queue->closed;
    queue->held = true;
    return true;
}

void SerialGate::Awaiter::await_suspend(std::coroutine_handle<> handle)
{
    queue->waiters.push_back(handle);
}

void SerialGate::Awaiter::await_resume() const
{
    if (queue->closed)
        throw ChatFailure("Хранилище закрывается.");
}

void SerialGate::release(const std::shared_ptr<Queue> &queue)
{
    if (queue->closed || queue->waiters.empty()) {
        queue->held = false;
        return;
    }
    // The gate passes straight to the next waiter, so nobody can slip in between.
    const auto next = queue->waiters.front();
    queue->waiters.pop_front();
    resumeLater(next);
}

} // namespace chats
