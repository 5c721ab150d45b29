#pragma once

// Awaits a self-contained piece of work on the global thread pool: the awaiting coroutine goes on
// on the interface's thread with its result or its exception. The work must touch nothing that
// the interface's thread may change meanwhile. Without an application object (no event loop to
// come back on) the work runs in place.

#include <QCoreApplication>
#include <QMetaObject>
#include <QThreadPool>
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace chats {

template <class T> class OffThread
{
public:
    explicit OffThread(std::function<T()> work)
        : m_state(std::make_shared<State>())
    {
        m_state->work = std::move(work);
    }

    bool await_ready()
    {
        if (QCoreApplication::instance())
            return false;
        m_state->run();
        return true;
    }
    void await_suspend(std::coroutine_handle<> handle)
    {
        // The state is shared: the worker never writes into a frame that went.
        QThreadPool::globalInstance()->start([state = m_state, handle] {
            state->run();
            QMetaObject::invokeMethod(
                QCoreApplication::instance(), [handle] { handle.resume(); }, Qt::QueuedConnection);
        });
    }
    T await_resume()
    {
        if (m_state->failure)
            std::rethrow_exception(m_state->failure);
        return std::move(*m_state->value);
    }

private:
    struct State
    {
        std::function<T()> work;
        std::optional<T> value;
        std::exception_ptr failure;

        void run()
        {
            try {
                value.emplace(work());
            } catch (...) {
                failure = std::current_exception();
            }
        }
    };
    std::shared_ptr<State> m_state;
};

} // namespace chats
