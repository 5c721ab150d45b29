#include "features/contact_requests/application/request_key_publisher.h"

#include <coroutine>
#include <vector>

namespace contact_requests {

struct RequestKeyPublisher::Run
{
    bool done = false;
    std::vector<std::coroutine_handle<>> waiters;
};

// Suspends until the run has ended.
struct RequestKeyPublisher::RunEnded
{
    std::shared_ptr<Run> run;
    bool await_ready() const noexcept { return run->done; }
    void await_suspend(std::coroutine_handle<> waiter) const { run->waiters.push_back(waiter); }
    void await_resume() const noexcept { }
};

RequestKeyPublisher::RequestKeyPublisher(Check onCheck, std::chrono::milliseconds interval)
    : m_check(std::move(onCheck))
{
    m_timer.setInterval(interval);
    connect(&m_timer, &QTimer::timeout, this, [this] { check(); });
}

void RequestKeyPublisher::start()
{
    // Every start checks at once (the program back in front), joining a check under way; the
    // timer starts only once.
    if (!m_started) {
        m_started = true;
        m_timer.start();
    }
    check();
}

void RequestKeyPublisher::stop()
{
    m_started = false;
    m_timer.stop();
}

QCoro::Task<void> RequestKeyPublisher::check()
{
    // Held before the check starts: a check that ends at once has already let go of m_run.
    auto run = m_run;
    if (!run) {
        run = std::make_shared<Run>();
        m_run = run;
        runCheck(this, m_check, run);
    }
    co_await RunEnded {run};
}

QCoro::Task<void> RequestKeyPublisher::runCheck(
    QPointer<RequestKeyPublisher> self, Check check, std::shared_ptr<Run> run)
{
    try {
        co_await check();
    } catch (...) {
        // The next tick tries again.
    }
    if (self && self->m_run == run)
        self->m_run.reset();
    run->done = true;
    const auto waiters = std::move(run->waiters);
    for (const auto waiter : waiters)
        waiter.resume();
}

} // namespace contact_requests
