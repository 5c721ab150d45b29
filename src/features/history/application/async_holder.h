#pragma once

// The value of an asynchronous state holder: loading, a value or the failure that stopped it.
// Watchers read state(); code that needs the value awaits value(). A holder that was disposed
// or rebuilt is no longer current, and what it was still waiting for is dropped.

#include "core/state/async_value.h"

#include <QObject>
#include <memory>
#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotask.h>

namespace history {

class HolderSignals : public QObject
{
    Q_OBJECT
signals:
    void settled();
};

template <typename T> class AsyncHolder
{
public:
    using State = core::state::AsyncValue<std::shared_ptr<T>>;

    const State &state() const { return m_state; }
    bool current() const { return m_current; }
    HolderSignals *notifier() { return &m_signals; }

    // Waits until the holder settles; the value, or its failure thrown.
    QCoro::Task<std::shared_ptr<T>> value()
    {
        while (m_state.isLoading())
            co_await qCoro(&m_signals, &HolderSignals::settled);
        if (m_state.hasError())
            std::rethrow_exception(m_state.error());
        co_return *m_state.value();
    }

    void settle(State state)
    {
        m_state = std::move(state);
        emit m_signals.settled();
    }
    void retire() { m_current = false; }

private:
    State m_state;
    HolderSignals m_signals;
    bool m_current = true;
};

} // namespace history
