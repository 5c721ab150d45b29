/*
 * Declares an alert inbox that works as a queue of jobs over a receiver pool and a gateway. Each
 * public request waits behind m_tail, and m_queued is the sync that later callers may join. The
 * cursor, the two timestamps and m_more together choose between the held list, a probe and a full
 * receive. The object must be owned by a shared_ptr, because a running job calls shared_from_this.
 */
#pragma once

#include "features/emergency/application/emergency_alerts.h"

#include <map>
#include <memory>

namespace core::session {
class Completion;
}

namespace emergency {

class EmergencyInboxGateway;
class EmergencyReceiverPool;

// Decides when a full receive is worth its cost, runs syncs and deletions strictly one after
// another, and publishes the alert list. Syncs asked for while one waits join it, their urgency
// added up; a failed receive makes non-urgent syncs answer from the list for 30 seconds.
class EmergencyInbox final : public EmergencyAlerts,
                             public std::enable_shared_from_this<EmergencyInbox>
{
public:
    using Clock = std::function<core::UtcTime()>;
    static constexpr std::int64_t kFailurePause = 30; // seconds
    // Limits only receives made for leftover work; new items or an urgent sync do not wait for it.
    static constexpr std::int64_t kReceiveSpacing = 120; // seconds

    EmergencyInbox(std::shared_ptr<EmergencyReceiverPool> pool,
        std::shared_ptr<EmergencyInboxGateway> client, Clock clock);
    ~EmergencyInbox() override;

    QCoro::Task<EmergencyAlertList> sync(bool urgent = false) override;
    QCoro::Task<EmergencyAlertList> remove(std::string alertId) override;
    // Refers to the member itself, so its content changes with the next publish; copy it to keep
    // it.
    const EmergencyAlertList &current() const override { return m_list; }
    std::uint64_t listen(Listener listener) override;
    void unlisten(std::uint64_t id) override;
    void close() override;
    std::optional<std::int64_t> inboxCursor() const override { return m_cursor; }
    bool servedFromCache() const override { return m_servedFromCache; }
    bool closed() const { return m_closed; }

private:
    struct Job;
    using Body = std::function<QCoro::Task<EmergencyAlertList>()>;
    std::shared_ptr<Job> enqueue(Body body);
    QCoro::Task<void> runJob(std::shared_ptr<Job> job,
        std::shared_ptr<core::session::Completion> previous,
        std::shared_ptr<core::session::Completion> mine, Body body);
    // Static, so a waiter depends on the job alone and not on the inbox.
    static QCoro::Task<EmergencyAlertList> awaitJob(std::shared_ptr<Job> job);
    QCoro::Task<EmergencyAlertList> syncBody();
    QCoro::Task<EmergencyAlertList> removeBody(std::string alertId);
    void publish(EmergencyAlertList list);
    static std::int64_t secondsBetween(const core::UtcTime &from, const core::UtcTime &to);

    std::shared_ptr<EmergencyReceiverPool> m_pool;
    std::shared_ptr<EmergencyInboxGateway> m_client;
    Clock m_clock;
    EmergencyAlertList m_list;
    std::optional<std::int64_t> m_cursor;
    // True when a receive may bring something although the probe shows nothing: after a failure,
    // after a removal, or when the last receive said so.
    bool m_more = true;
    std::optional<core::UtcTime> m_lastFailure;
    std::optional<core::UtcTime> m_lastReceive;
    bool m_pendingUrgent = false;
    // Stays set after the job has run; its started flag tells sync to queue a new one.
    std::shared_ptr<Job> m_queued;
    bool m_poolPrepared = false;
    bool m_servedFromCache = false;
    bool m_closed = false;
    // Completion of the job queued last, null before the first.
    std::shared_ptr<core::session::Completion> m_tail;
    std::map<std::uint64_t, Listener> m_listeners;
    std::uint64_t m_nextListener = 1;
};

} // namespace emergency
