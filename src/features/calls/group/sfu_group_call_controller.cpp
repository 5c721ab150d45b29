// Building and tearing down the group call controller, its state and tests, the poll with its
// room step, and ringing.
#include "features/calls/group/sfu_group_call_controller.h"

#include "core/diagnostics/client_diagnostics.h"
#include "core/diagnostics/global_diagnostics.h"
#include "core/failure/caught.h"
#include "core/id/uuid.h"
#include "features/accounts/application/account_providers.h"
#include "features/calls/controller/call_controller.h"
#include "features/calls/controller/call_latch.h"
#include "features/calls/device/call_device_session.h"
#include "features/calls/device/call_diagnostics.h"
#include "features/calls/device/call_sounds.h"
#include "features/calls/domain/call_failure.h"
#include "features/calls/group/call_pin_scope.h"
#include "features/calls/group/group_call_alert.h"
#include "features/calls/group/group_call_ringer.h"
#include "features/calls/group/group_calls_gateway.h"
#include "features/calls/group/group_run.h"
#include "features/calls/sfu/sfu_calls_gateway.h"
#include "features/calls/sfu/sfu_providers.h"
#include "features/pin/application/pin_providers.h"
#include "features/pin/application/pin_session.h"

#include <QLoggingCategory>
#include <QPointer>

Q_DECLARE_LOGGING_CATEGORY(lcCalls)

namespace calls {

SfuGroupCallController::SfuGroupCallController(
    core::state::Container &container, std::shared_ptr<CallClock> clock)
    : m_container(container)
    , m_clock(std::move(clock))
    // So that the first poll announces this device's support at once.
    , m_lastAnnounce(QDate(2000, 1, 1), QTime(0, 0), Qt::UTC)
{ }

SfuGroupCallController::~SfuGroupCallController()
{
    // Does nothing if the holder has already called dispose().
    dispose();
}

void SfuGroupCallController::build()
{
    m_sounds = m_container.read(callSoundsProvider);
    m_dismiss = m_container.read(dismissIncomingCallProvider);
    // The ringer gets a callback on m_disposed, so it can tell when the controller is finished.
    m_ringer = std::make_unique<GroupCallRinger>(m_clock, m_sounds, m_dismiss,
        m_container.read(groupCallAlertProvider), [this] { return !m_disposed; });
    m_accountId = activeAccountId();
    m_accountWatch = m_container.listen<accounts::StoredAccount>(
        accounts::activeAccountProvider, [this](std::shared_ptr<accounts::StoredAccount>) {
            // The provider may report a change that leaves the id as it was; only a different
            // account ends the call.
            const auto now = activeAccountId();
            if (now == m_accountId)
                return;
            // Stored before leaving, so a second notice for the same account does not leave again.
            m_accountId = now;
            core::detach(leave());
        });
    m_pinWatch = m_container.listen<pin::PinSessionController>(pin::pinSessionProvider,
        [this](std::shared_ptr<pin::PinSessionController>) { pinChanged(); });
    // Read before listening, as the baseline the listener compares with.
    m_personalCallId = personalCallId();
    m_personalWatch = m_container.listen<CallController>(
        callControllerProvider, [this](std::shared_ptr<CallController>) {
            const auto id = personalCallId();
            if (id == m_personalCallId)
                return;
            m_personalCallId = id;
            ++m_generation;
        });
    schedulePoll();
}

void SfuGroupCallController::schedulePoll()
{
    // The timer fires once, so each firing starts the next. The id is zeroed first, which keeps
    // dispose() from cancelling a spent timer.
    m_pollTimer = m_clock->start(kPollEvery, [this] {
        m_pollTimer = 0;
        if (m_disposed)
            return;
        // Rearmed before the check, so a slow server does not stretch the interval; a check that
        // finds another still running returns at once through m_checking.
        schedulePoll();
        core::detach(check());
    });
}

void SfuGroupCallController::dispose()
{
    if (m_disposed)
        return;
    // Set before anything else: from here current() is false for every run, so suspended steps
    // stop at their next test.
    m_disposed = true;
    m_accountWatch.cancel();
    m_pinWatch.cancel();
    m_personalWatch.cancel();
    if (m_pollTimer)
        m_clock->cancel(std::exchange(m_pollTimer, 0));
    if (m_ringer)
        m_ringer->clear();
    if (m_sounds)
        m_sounds->stopLoop();
    // Taken out of m_run first, so whatever the two calls below reach finds no run.
    if (const auto run = std::exchange(m_run, nullptr)) {
        leaveOnServer(run);
        release(run);
    }
    // A waiting adoption wakes to find its run gone.
    for (const auto &[id, latch] : std::exchange(m_pauses, {})) {
        // The timer's callback would open the same latch, so it is cancelled before the latch is
        // opened by hand. The map was moved out beforehand, so a woken coroutine cannot disturb
        // this loop.
        m_clock->cancel(id);
        latch->open();
    }
}

std::optional<GroupCallRun> SfuGroupCallController::currentRun() const
{
    // fromPersonal follows the run's adopted flag, which personalEnded() clears once a call that
    // has grown past two goes on by itself.
    if (!m_run)
        return std::nullopt;
    return GroupCallRun {.fromPersonal = m_run->adopted,
        .participants = m_run->roster.participants(),
        .media = m_run->media};
}

std::optional<std::string> SfuGroupCallController::activeAccountId() const
{
    const auto account = m_container.read(accounts::activeAccountProvider);
    // An account that is stored but not active counts as none.
    if (!account || !account->isActive())
        return std::nullopt;
    return account->id;
}

bool SfuGroupCallController::unlocked() const
{
    const auto account = activeAccountId();
    const auto pins = m_container.read(pin::pinSessionProvider);
    const auto session = pins ? pins->session() : nullptr;
    // The PIN session must belong to the active account: after a switch from one account to
    // another, a still valid session of the first does not unlock the second.
    return account && session && session->accountId() == *account && session->valid();
}

std::optional<std::string> SfuGroupCallController::personalCallId() const
{
    // Asking must not build the one-to-one controller.
    if (!m_container.exists(callControllerProvider))
        return std::nullopt;
    const auto personal = m_container.read(callControllerProvider);
    if (!personal || !personal->session())
        return std::nullopt;
    return personal->session()->callId;
}

bool SfuGroupCallController::personalCallExists() const
{
    return personalCallId().has_value();
}

void SfuGroupCallController::publish(std::optional<GroupCallSession> session)
{
    // Stored before the activity and the signal, so whoever reacts to either reads the new
    // session. An ended session still on show no longer counts as a running call.
    m_session = std::move(session);
    if (const auto activity = m_container.read(pin::pinCallActivityProvider))
        activity->setGroupRunning(m_session && m_session->phase != CallPhase::ended);
    emit sessionChanged();
}

void SfuGroupCallController::publishChange(const GroupCallSession::Changes &changes)
{
    // Without a session there is nothing to change, so a late step cannot bring back one that was
    // cleared.
    if (m_session)
        publish(m_session->copyWith(changes));
}

void SfuGroupCallController::publishRunState(const RunPtr &run)
{
    // An addition still pending counts as inviting too, even when run->inviting is already false.
    if (current(run))
        publishChange({.roster = run->roster, .inviting = run->inviting || run->pending});
}

CallPinScope SfuGroupCallController::pinScope(
    const RunPtr &run, std::function<bool()> currency) const
{
    auto *container = &m_container;
    // Looks the PIN session up at each call instead of holding one, so a lock or a new session in
    // the meantime is noticed.
    return CallPinScope(run->accountId, std::move(currency), [container] {
        const auto pins = container->read(pin::pinSessionProvider);
        return pins ? pins->session() : nullptr;
    });
}

std::shared_ptr<SfuCallsGateway> SfuGroupCallController::sfuGateway() const
{
    return m_container.read(sfuCallsGatewayProvider);
}

QCoro::Task<bool> SfuGroupCallController::localSupport()
{
    // The first answer is kept for the controller's life, a negative one included. If the question
    // throws, nothing is stored and the next call asks again.
    if (m_support) {
        const bool held = *m_support;
        co_return held;
    }
    const auto support = m_container.read(sfuSupportProvider);
    QPointer guard(this);
    const bool supported = support && *support && co_await (*support)();
    // The controller may have gone during the wait; the answer is still returned, just not stored.
    if (guard)
        m_support = supported;
    co_return supported;
}

QCoro::Task<void> SfuGroupCallController::check()
{
    // One pass at a time: the timer and adoptRun() both call this.
    if (m_checking || m_disposed || !activeAccountId())
        co_return;
    m_checking = true;
    // Held from the start, so a failure is charged to the run that was polled even if m_run has
    // changed since.
    const auto run = m_run;
    QPointer guard(this);
    const auto failure = std::make_shared<std::exception_ptr>();
    auto polling = core::caught(pollSteps(run), failure);
    co_await std::move(polling);
    if (!guard)
        co_return;
    // Without a run a failure ends here and the next poll simply tries again.
    if (*failure && run)
        pollFailed(run, *failure);
    m_checking = false;
    // A repeat asked for during the pass runs at once instead of waiting for the timer. The flag
    // is cleared first, so one request gives one repeat, and none while the account is locked.
    if (m_recheck) {
        m_recheck = false;
        if (!m_disposed && unlocked())
            core::detach(check());
    }
}

QCoro::Task<void> SfuGroupCallController::pollSteps(RunPtr run)
{
    QPointer guard(this);
    // Invitations are fetched only when idle: no run, no one-to-one call and no session on show.
    if (!run && !personalCallExists() && !m_session) {
        // Its failures are not the poll's: the next poll asks again.
        const auto ignored = std::make_shared<std::exception_ptr>();
        auto fetching = core::caught(incomingStep(), ignored);
        co_await std::move(fetching);
        if (!guard)
            co_return;
        if (*ignored)
            qCInfo(lcCalls) << "no group invitation was opened this time";
    }
    // The test is strict: after an announcement at 12:00:00 a poll at exactly 12:00:30 waits and
    // the one at 12:00:32 announces.
    if (now() > m_lastAnnounce.addSecs(kAnnounceEvery.count())) {
        const bool supported = co_await localSupport();
        if (!guard)
            co_return;
        std::vector<std::string> noPeers;
        auto announcing = sfuGateway()->capabilities(std::move(noPeers), supported);
        co_await std::move(announcing);
        if (!guard)
            co_return;
        // Set only after the server took the announcement; a failure leaves the old time, so the
        // next poll repeats it.
        m_lastAnnounce = now();
    }
    // A run created by the invitation step above is not seen here, since run was taken before it;
    // its room is read from the next poll on.
    if (!run)
        co_return;
    if (run->joined || (m_session && m_session->phase == CallPhase::incoming)) {
        // roomStep() takes the run by value, so its coroutine keeps the run alive after this
        // lambda is gone.
        std::function<QCoro::Task<void>()> step = [this, run]() { return roomStep(run); };
        auto queued = run->updateRoom(std::move(step));
        co_await std::move(queued);
    }
}

QCoro::Task<void> SfuGroupCallController::roomStep(RunPtr run)
{
    // Tested again because the run may have been replaced while the step waited its turn; each
    // wait below is followed by the same test.
    if (!current(run))
        co_return;
    QPointer guard(this);
    const auto groupId = run->groupId;
    auto reading = run->gateway->state(groupId);
    auto room = co_await std::move(reading);
    if (!guard || !current(run))
        co_return;
    // Marks the last successful read of the room, whatever the steps below make of it.
    run->lastRoomAt = now();
    // Only newer roster updates need the PIN. With the roster at revision 3 and the account
    // locked, a room at 4 pauses the run, while a room still at 3 goes on.
    if (room.revision > run->roster.revision() && !unlocked()) {
        pauseRoster(run);
        co_return;
    }
    auto resending = resendPending(run, std::move(room));
    // The room that comes back replaces the one read above, and everything below works from it.
    room = co_await std::move(resending);
    if (!guard || !current(run))
        co_return;
    // A named std::function: g++ 12 destroys a prvalue argument of a coroutine twice.
    const std::function<bool()> currency = [this, run] { return current(run); };
    auto applying = applyUpdates(run, room, currency);
    const bool applied = co_await std::move(applying);
    if (!guard || !applied || !current(run))
        co_return;
    // Comes after the updates, so the room is compared with the roster they produced.
    checkRoom(run, room);
    // Published before the keys are worked on, so the members show without waiting for that
    // exchange.
    publishChange({.roster = run->roster,
        .members = room.members,
        .inviting = run->inviting || run->pending.has_value()});
    // An invitation that is still ringing stops here: its roster is followed, but media keys are
    // for joined runs.
    if (run->joined) {
        auto keying = syncSfu(run, std::move(room));
        co_await std::move(keying);
    }
}

void SfuGroupCallController::ring(const std::string &groupId)
{
    // There is no ringer before build(), so an earlier call does nothing.
    if (m_ringer)
        m_ringer->ring(groupId);
}

void SfuGroupCallController::clearAlert()
{
    if (m_ringer)
        m_ringer->clear();
}

} // namespace calls
