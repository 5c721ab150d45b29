#pragma once

// Prepares, stores and publishes the call keys of every mutual contact while the application is
// open and unlocked, so that calls can ring while it is locked: at once on start, on request,
// every 10 minutes after a good run, and after a failed one with a back-off from 30 seconds to
// 10 minutes. A run also forgets the keys of accounts that are no longer mutual contacts.

#include "core/session/completion.h"
#include "features/calls/controller/call_identity.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <string>
#include <vector>

namespace calls {

class BackgroundCallKeys;

class CallKeyPreparation : public std::enable_shared_from_this<CallKeyPreparation>
{
public:
    // True when the run succeeded or had nothing to do.
    using Run = std::function<QCoro::Task<bool>()>;
    // Calls `fire` once after `delay`; the result cancels it.
    using Schedule
        = std::function<std::function<void()>(std::chrono::milliseconds, std::function<void()>)>;

    static constexpr std::chrono::seconds kPause {600};
    static constexpr std::chrono::seconds kFirstRetry {30};
    static constexpr std::chrono::seconds kLongestRetry {600};
    // 30 s doubled per consecutive failure after the first, capped at 600 s.
    static std::chrono::seconds retryDelay(int failures);

    explicit CallKeyPreparation(Run run, Schedule schedule = {});
    ~CallKeyPreparation();

    void start();
    // A run in progress finishes but schedules nothing.
    void stop();
    // Runs now, or asks the running run to repeat once; completes when that run ends.
    QCoro::Task<void> check();

    bool active() const { return m_active; }
    bool running() const { return m_running.has_value(); }
    bool scheduled() const { return bool(m_cancelTimer); }
    int failures() const { return m_failures; }

private:
    QCoro::Task<void> cycle(core::session::Completion done);
    // Starts a run, or asks the running one to repeat; the completion of that run, which nobody
    // needs to wait on.
    core::session::Completion launch();
    void cancelTimer();

    Run m_run;
    Schedule m_schedule;
    std::function<void()> m_cancelTimer;
    std::optional<core::session::Completion> m_running;
    bool m_active = false;
    bool m_again = false;
    int m_failures = 0;
};

struct CallKeyContact
{
    std::string id;
    bool canMessage = false;
};

// What a run reaches outside the call keys; the app fills it from the account, its PIN session,
// the contacts and the chat engine.
struct CallKeyPreparationInputs
{
    // Reads the account and its PIN session once; the answer tells whether they are still
    // current (empty when there is nothing to do).
    std::function<std::function<bool()>()> begin;
    std::function<std::shared_ptr<BackgroundCallKeys>()> keys;
    std::function<QCoro::Task<std::vector<CallKeyContact>>()> contacts;
    // The chat's identity through its serial queue; fails while the chat has no peer keys.
    std::function<QCoro::Task<CallIdentity>(std::string peerId)> identity;
};

CallKeyPreparation::Run callKeyPreparationRun(CallKeyPreparationInputs inputs);

} // namespace calls
