#pragma once

// The PIN check of one group-call operation: it holds the PIN session of the moment it was made,
// so a lock (or a new unlock) in the middle of an awaited step is noticed and the step is
// deferred instead of running on under a session that is gone.

#include <exception>
#include <functional>
#include <memory>
#include <qcoro/qcorotask.h>
#include <string>

namespace pin {
class PinSession;
}

namespace calls {

// Thrown when a step needs the PIN and the account is locked (or its session changed): the call
// pauses rather than fails.
class PinCheckDeferred : public std::exception
{
public:
    const char *what() const noexcept override { return "the PIN session is not open"; }
};

class CallPinScope
{
public:
    using CurrentSession = std::function<std::shared_ptr<pin::PinSession>()>;

    // `current` is the operation's own currency test; `now` yields the session the PIN holder has
    // now. The session of this moment is captured.
    CallPinScope(std::string accountId, std::function<bool()> current, CurrentSession now);

    bool test() const;
    // Throws PinCheckDeferred when the test fails.
    void check() const;

    // Checks, runs the step and, when it fails, checks again before passing the failure on: a
    // lock during the step surfaces as the deferral, not as the step's own failure.
    template <typename T> QCoro::Task<T> read(std::function<QCoro::Task<T>()> step) const
    {
        check();
        try {
            co_return co_await step();
        } catch (...) {
            check();
            throw;
        }
    }

private:
    std::string m_accountId;
    std::function<bool()> m_current;
    CurrentSession m_now;
    std::shared_ptr<pin::PinSession> m_captured;
};

} // namespace calls
