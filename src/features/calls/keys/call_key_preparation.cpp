/*
 * Keeps a preparation job running at intervals and supplies the job itself. A launch either starts
 * a cycle or flags the running one to repeat; the cycle awaits the job, updates the failure count,
 * arms the next timer while active and then fires its completion. The job drops the keys of
 * contacts that are not mutual, then prepares the mutual ones one after another. A contact that
 * fails does not stop the rest, but it makes the run count as failed and so brings in the
 * back-off. The object must be owned by a shared_ptr, because the cycle calls shared_from_this.
 */
#include "features/calls/keys/call_key_preparation.h"

#include "core/diagnostics/global_diagnostics.h"
#include "features/calls/keys/background_call_keys.h"

#include <QCoreApplication>
#include <QPointer>
#include <QTimer>
#include <algorithm>
#include <set>

namespace calls {

namespace {

CallKeyPreparation::Schedule timerSchedule()
{
    return [](std::chrono::milliseconds delay, std::function<void()> fire) {
        auto *timer = new QTimer(QCoreApplication::instance());
        timer->setSingleShot(true);
        QObject::connect(timer, &QTimer::timeout, timer, [timer, fire = std::move(fire)] {
            // Deletion waits for the event loop, so this lambda and the callback it holds stay
            // alive through the call below.
            timer->deleteLater();
            fire();
        });
        timer->start(delay);
        // The pointer turns null once the timer is deleted, so cancelling after it has fired does
        // nothing.
        const QPointer<QTimer> guard(timer);
        return std::function<void()>([guard] {
            if (guard)
                guard->deleteLater();
        });
    };
}

// g++ 12 destroys a loop's locals twice when the loop body catches around a suspension, so the
// loops below await through these.
QCoro::Task<bool> answerOf(CallKeyPreparation::Run run)
{
    bool succeeded = false;
    try {
        succeeded = co_await run();
    } catch (...) {
        succeeded = false; // a run that throws counts as failed
    }
    co_return succeeded;
}

QCoro::Task<bool> prepareOne(CallKeyPreparationInputs inputs,
    std::shared_ptr<BackgroundCallKeys> keys, std::string peer, std::function<bool()> current)
{
    bool prepared = false;
    try {
        auto identity = co_await inputs.identity(peer);
        co_await keys->prepare(
            peer, std::move(identity.identity), identity.remote, identity.verified, current);
        prepared = true;
    } catch (...) {
        prepared = false; // this contact waits for the next run; the others go on
    }
    co_return prepared;
}

} // namespace

// One failure gives 30 s, two 60 s, three 120 s and five 480 s; six would give 960 s and is cut to
// 600 s. Limiting the doublings to 5 keeps the shift small however long the failures go on.
std::chrono::seconds CallKeyPreparation::retryDelay(int failures)
{
    const int doublings = std::min(std::max(failures - 1, 0), 5);
    return std::min(kFirstRetry * (1 << doublings), kLongestRetry);
}

CallKeyPreparation::CallKeyPreparation(Run run, Schedule schedule)
    : m_run(std::move(run))
    , m_schedule(schedule ? std::move(schedule) : timerSchedule())
{ }

CallKeyPreparation::~CallKeyPreparation()
{
    cancelTimer();
}

void CallKeyPreparation::start()
{
    m_active = true;
    launch();
}

void CallKeyPreparation::stop()
{
    m_active = false;
    cancelTimer();
}

void CallKeyPreparation::cancelTimer()
{
    // The member is emptied before the cancel function runs, so the function is called once at
    // most.
    if (m_cancelTimer)
        std::exchange(m_cancelTimer, nullptr)();
}

core::session::Completion CallKeyPreparation::launch()
{
    if (m_running) {
        m_again = true;
        return *m_running;
    }
    cancelTimer();
    const core::session::Completion done;
    // Set before the cycle starts, because the task runs at once up to its first suspension and
    // may even finish there; setting it afterwards would leave a finished run marked as running.
    m_running = done;
    core::detach(cycle(done));
    return done;
}

QCoro::Task<void> CallKeyPreparation::check()
{
    const auto running = launch();
    co_await running;
}

QCoro::Task<void> CallKeyPreparation::cycle(core::session::Completion done)
{
    const auto self = shared_from_this();
    bool succeeded = false;
    do {
        // Cleared before the job, so a request made during it causes one more pass; several
        // requests in one pass still add just one.
        m_again = false;
        succeeded = co_await answerOf(m_run);
    } while (m_again && m_active);
    m_failures = succeeded ? 0 : m_failures + 1;
    m_running.reset();
    if (m_active) {
        const auto delay = succeeded ? kPause : retryDelay(m_failures);
        // A weak pointer, so that a waiting timer does not keep the object alive for up to ten
        // minutes.
        const std::weak_ptr<CallKeyPreparation> weak = self;
        m_cancelTimer = m_schedule(delay, [weak] {
            const auto held = weak.lock();
            if (!held)
                return;
            // The timer has fired, so its cancel function is spent; clearing it also makes
            // scheduled() answer false.
            held->m_cancelTimer = nullptr;
            held->launch();
        });
    }
    // Fired last, so a waiter that resumes here sees the new failure count and can launch a fresh
    // run.
    done.fire();
}

static QCoro::Task<bool> prepareAll(CallKeyPreparationInputs inputs)
{
    // An empty or outdated session counts as success, so having nothing to do does not build up
    // failures.
    const auto current = inputs.begin ? inputs.begin() : std::function<bool()>();
    if (!current || !current())
        co_return true;
    const auto keys = inputs.keys ? inputs.keys() : nullptr;
    if (!keys)
        co_return true;
    const auto contacts = co_await inputs.contacts();
    // A contact list fetched for a session that has since ended must not decide whose keys are
    // forgotten below.
    if (!current())
        co_return true;
    std::vector<std::string> mutual;
    for (const auto &contact : contacts) {
        if (contact.canMessage)
            mutual.push_back(contact.id);
    }
    const std::set<std::string> keep(mutual.begin(), mutual.end());
    co_await keys->retain(keep);

    bool failed = false;
    for (const auto &peer : mutual) {
        if (!current())
            co_return true;
        const bool prepared = co_await prepareOne(inputs, keys, peer, current);
        failed = failed || !prepared;
    }
    co_return !failed;
}

CallKeyPreparation::Run callKeyPreparationRun(CallKeyPreparationInputs inputs)
{
    // The inputs are copied into each call's coroutine, so the job can be run repeatedly and a
    // running one does not depend on this function object.
    return [inputs = std::move(inputs)] { return prepareAll(inputs); };
}

} // namespace calls
