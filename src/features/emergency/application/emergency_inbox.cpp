/*
 * Runs syncs and removals one at a time through a chain of completions. A public call queues a job
 * and awaits it; runJob waits for the job before, runs the body and stores its list or exception,
 * which awaitJob hands to each waiter. A sync climbs from the held list through a light probe to a
 * full receive by the pool, stopping as early as it can. The bodies share the list, cursor and
 * timing state, which works because they never overlap.
 */
#include "features/emergency/application/emergency_inbox.h"

#include "core/diagnostics/global_diagnostics.h"
#include "core/failure/caught.h"
#include "core/session/completion.h"
#include "features/emergency/application/emergency_receiver_pool.h"
#include "features/emergency/data/emergency_inbox_gateway.h"
#include "features/emergency/domain/emergency_failure.h"

namespace emergency {
namespace {

EmergencyInboxFailure closedFailure()
{
    return EmergencyInboxFailure("Входящие тревоги закрыты.");
}

} // namespace

// One queued body and its outcome. Once started is true no further sync may join; result or
// failure is filled in before done fires.
struct EmergencyInbox::Job
{
    core::session::Completion done;
    bool started = false;
    std::optional<EmergencyAlertList> result;
    std::exception_ptr failure;
};

EmergencyInbox::EmergencyInbox(std::shared_ptr<EmergencyReceiverPool> pool,
    std::shared_ptr<EmergencyInboxGateway> client, Clock clock)
    : m_pool(std::move(pool))
    , m_client(std::move(client))
    , m_clock(std::move(clock))
{ }

EmergencyInbox::~EmergencyInbox()
{
    close();
}

std::int64_t EmergencyInbox::secondsBetween(const core::UtcTime &from, const core::UtcTime &to)
{
    // Division drops the fraction: 29.9 seconds count as 29 and still fall inside a 30-second
    // pause.
    return (to.microsecondsSinceEpoch() - from.microsecondsSinceEpoch()) / 1'000'000;
}

QCoro::Task<EmergencyAlertList> EmergencyInbox::sync(bool urgent)
{
    if (m_closed)
        throw closedFailure();
    // Set before enqueue because a QCoro task starts at once, so the body may read the flag within
    // that call.
    if (urgent)
        m_pendingUrgent = true;
    if (!m_queued || m_queued->started)
        m_queued = enqueue([this] { return syncBody(); });
    const auto job = m_queued;
    auto step = awaitJob(job);
    auto list = co_await std::move(step);
    co_return list;
}

QCoro::Task<EmergencyAlertList> EmergencyInbox::remove(std::string alertId)
{
    if (m_closed)
        throw closedFailure();
    const auto job = enqueue([this, alertId] { return removeBody(alertId); });
    auto step = awaitJob(job);
    auto list = co_await std::move(step);
    co_return list;
}

std::shared_ptr<EmergencyInbox::Job> EmergencyInbox::enqueue(Body body)
{
    auto job = std::make_shared<Job>();
    // The new tail is in place before the job starts, so whatever is queued while it runs waits
    // behind it.
    auto previous = std::exchange(m_tail, std::make_shared<core::session::Completion>());
    core::detach(runJob(job, std::move(previous), m_tail, std::move(body)));
    return job;
}

QCoro::Task<void> EmergencyInbox::runJob(std::shared_ptr<Job> job,
    std::shared_ptr<core::session::Completion> previous,
    std::shared_ptr<core::session::Completion> mine, Body body)
{
    // The task is detached and the body holds a bare this, so the job itself keeps the inbox
    // alive.
    const auto self = shared_from_this();
    if (previous)
        co_await *previous;
    job->started = true;
    try {
        if (m_closed)
            throw closedFailure();
        auto step = body();
        job->result = co_await std::move(step);
    } catch (...) {
        job->failure = std::current_exception();
    }
    // Fired after a failure too, otherwise the jobs behind would never start.
    mine->fire();
    job->done.fire();
}

QCoro::Task<EmergencyAlertList> EmergencyInbox::awaitJob(std::shared_ptr<Job> job)
{
    co_await job->done;
    if (job->failure)
        std::rethrow_exception(job->failure);
    // Copied, not moved, since several joined syncs may read the same job.
    auto list = *job->result;
    co_return list;
}

QCoro::Task<EmergencyAlertList> EmergencyInbox::syncBody()
{
    // Taken at the start: an urgent request arriving later belongs to the next job.
    const bool urgent = std::exchange(m_pendingUrgent, false);
    const auto now = m_clock();
    m_servedFromCache = false;
    // After a failure at second 100, a plain sync at 129 gets the held list and one at 130 goes on
    // to the server.
    if (!urgent && m_lastFailure && secondsBetween(*m_lastFailure, now) < kFailurePause) {
        m_more = true;
        m_servedFromCache = true;
        auto held = m_list;
        co_return held;
    }
    bool needed = !m_cursor;
    if (!needed) {
        const auto after = *m_cursor;
        auto probe = m_client->list(after);
        const auto page = co_await std::move(probe);
        if (m_closed)
            throw closedFailure();
        // New items always lead to a receive. Leftover work alone does so only when urgent or
        // spaced out: with an empty page and the last receive 119 seconds ago the list is returned
        // as held, at 120 it is fetched.
        needed = !page.items.empty() || page.hasMore
            || (m_more
                && (urgent || !m_lastReceive
                    || secondsBetween(*m_lastReceive, now) >= kReceiveSpacing));
    }
    if (!needed) {
        auto held = m_list;
        co_return held;
    }
    const auto length = m_list.size();
    std::optional<EmergencyReceiveResult> result;
    std::exception_ptr failure;
    try {
        auto receive = m_pool->receive(m_client);
        result = co_await std::move(receive);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // The pause counts from the start of this sync. The cursor stays as it was, so the next
        // attempt begins at the same place.
        m_lastFailure = now;
        m_more = true;
        std::rethrow_exception(failure);
    }
    m_lastFailure.reset();
    m_lastReceive = now;
    m_cursor = result->inboxCursor;
    m_more = result->more;
    publish(std::move(result->alerts));
    if (!m_poolPrepared || m_list.size() > length) {
        // Opened alerts consumed pre-keys; the first sync also fills a new account's stock.
        m_poolPrepared = true;
        // The alerts are already published, so a stocking failure is not reported; clearing the
        // flag makes the next full receive try again.
        const auto prepareFailure = std::make_shared<std::exception_ptr>();
        auto prepare = m_pool->prepare();
        co_await core::caught(std::move(prepare), prepareFailure);
        if (*prepareFailure)
            m_poolPrepared = false;
    }
    auto held = m_list;
    co_return held;
}

QCoro::Task<EmergencyAlertList> EmergencyInbox::removeBody(std::string alertId)
{
    const auto client = m_client;
    auto step = m_pool->remove(alertId, client);
    auto list = co_await std::move(step);
    publish(std::move(list));
    m_more = true;
    auto held = m_list;
    co_return held;
}

void EmergencyInbox::publish(EmergencyAlertList list)
{
    m_list = std::move(list);
    if (m_closed)
        return;
    // A listener may drop itself while it runs.
    const auto listeners = m_listeners;
    // A listener dropped by an earlier one in this loop is still called with this list.
    for (const auto &[id, listener] : listeners)
        listener(m_list);
}

std::uint64_t EmergencyInbox::listen(Listener listener)
{
    const auto id = m_nextListener++;
    m_listeners.emplace(id, std::move(listener));
    return id;
}

void EmergencyInbox::unlisten(std::uint64_t id)
{
    m_listeners.erase(id);
}

void EmergencyInbox::close()
{
    if (m_closed)
        return;
    m_closed = true;
    m_listeners.clear();
    if (m_pool)
        m_pool->close();
}

} // namespace emergency
