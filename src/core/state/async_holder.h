#pragma once

// The value of an asynchronous state holder: loading, a value or the failure that stopped it.
// Watchers read state(); code that needs the value awaits value(). A holder that was disposed
// or rebuilt is no longer current, and what it was still waiting for is dropped.

#include "core/state/async_value.h"
#include "core/state/container.h"

#include <QObject>
#include <memory>
#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotask.h>
#include <stdexcept>

namespace core::state {

class AsyncHolderSignals : public QObject
{
    Q_OBJECT
signals:
    void settled();
};

template <typename T> class AsyncHolder
{
public:
    using State = AsyncValue<std::shared_ptr<T>>;

    AsyncHolder() = default;
    explicit AsyncHolder(State state)
        : m_state(std::move(state))
    { }

    const State &state() const { return m_state; }
    bool current() const { return m_current; }
    AsyncHolderSignals *notifier() { return &m_signals; }

    // Waits until the holder settles; the value, or its failure thrown.
    QCoro::Task<std::shared_ptr<T>> value()
    {
        while (m_state.isLoading())
            co_await qCoro(&m_signals, &AsyncHolderSignals::settled);
        if (m_state.hasError())
            std::rethrow_exception(m_state.error());
        auto held = *m_state.value();
        co_return held;
    }

    void settle(State state)
    {
        if (m_closed)
            return;
        m_state = std::move(state);
        emit m_signals.settled();
    }
    void retire() { m_current = false; }
    // Its container went: a holder still loading fails with ContainerClosed, so that its waiters
    // end, and a build that settles it later changes nothing.
    void containerClosed()
    {
        m_current = false;
        if (m_state.isLoading())
            settle(State::failed(std::make_exception_ptr(ContainerClosed())));
        m_closed = true;
    }

private:
    State m_state;
    AsyncHolderSignals m_signals;
    bool m_current = true;
    bool m_closed = false;
};

// The holder's value as it settles for good: a build that was overtaken (rebuilt because an
// input changed meanwhile) hands its waiter on to the build that replaced it. Once the container
// is gone the wait ends with ContainerClosed and never reads it again.
template <typename T>
QCoro::Task<std::shared_ptr<T>> settledValue(
    Container &container, const Provider<AsyncHolder<T>> &provider)
{
    const auto lifetime = container.lifetime();
    for (;;) {
        if (lifetime.expired())
            throw ContainerClosed();
        const auto holder = container.read(provider);
        std::exception_ptr failure;
        std::shared_ptr<T> value;
        try {
            value = co_await holder->value();
        } catch (...) {
            failure = std::current_exception();
        }
        if (lifetime.expired())
            throw ContainerClosed();
        if (!failure)
            co_return value;
        if (holder->current())
            std::rethrow_exception(failure);
    }
}

} // namespace core::state
