// Building and tearing down the group call controller, the poll with its room
// step and network tolerance, ringing, leaving, failing and the PIN handler.
#include "features/calls/group/sfu_group_call_controller.h"

#include "core/diagnostics/client_diagnostics.h"
#include "core/diagnostics/global_diagnostics.h"
#include "core/failure/caught.h"
#include "core/id/uuid.h"
#include "features/accounts/application/account_providers.h"
#include "features/calls/controller/call_controller.h"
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
namespace {

// Only a request that got no answer (or a failing server) is a loss worth riding out; a refusal
// reads the same after any wait.
bool isNetworkLoss(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const CallFailure &e) {
        return e.kind() == CallFailureKind::offline;
    } catch (...) {
        return false;
    }
}

std::optional<std::string> callFailureText(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const CallFailure &e) {
        return e.message();
    } catch (...) {
        return std::nullopt;
    }
}

QCoro::Task<void> leaveQuietly(std::shared_ptr<GroupCallsGateway> gateway, std::string groupId)
{
    try {
        auto leaving = gateway->leave(groupId);
        co_await std::move(leaving);
    } catch (const std::exception &e) {
        qCInfo(lcCalls) << "the group call was not left on the server:" << e.what();
    }
}

QCoro::Task<void> declineQuietly(std::shared_ptr<GroupCallsGateway> gateway, std::string groupId)
{
    try {
        auto declining = gateway->decline(groupId);
        co_await std::move(declining);
    } catch (const std::exception &e) {
        qCInfo(lcCalls) << "the group invitation was not declined:" << e.what();
    }
}

QCoro::Task<void> closeQuietly(
    std::shared_ptr<GroupCallMedia> media, std::shared_ptr<CallDeviceSession> device)
{
    if (media) {
        try {
            co_await media->close();
        } catch (const std::exception &) { }
    }
    if (device) {
        try {
            co_await device->stop();
        } catch (const std::exception &) { }
    }
}

} // namespace

SfuGroupCallController::SfuGroupCallController(
    core::state::Container &container, std::shared_ptr<CallClock> clock)
    : m_container(container)
    , m_clock(std::move(clock))
    // So that the first poll announces this device's support at once.
    , m_lastAnnounce(QDate(2000, 1, 1), QTime(0, 0), Qt::UTC)
{ }

SfuGroupCallController::~SfuGroupCallController()
{
    dispose();
}

void SfuGroupCallController::build()
{
    m_sounds = m_container.read(callSoundsProvider);
    m_dismiss = m_container.read(dismissIncomingCallProvider);
    m_ringer = std::make_unique<GroupCallRinger>(m_clock, m_sounds, m_dismiss,
        m_container.read(groupCallAlertProvider), [this] { return !m_disposed; });
    m_accountId = activeAccountId();
    m_accountWatch = m_container.listen<accounts::StoredAccount>(
        accounts::activeAccountProvider, [this](std::shared_ptr<accounts::StoredAccount>) {
            const auto now = activeAccountId();
            if (now == m_accountId)
                return;
            m_accountId = now;
            core::detach(leave());
        });
    m_pinWatch = m_container.listen<pin::PinSessionController>(pin::pinSessionProvider,
        [this](std::shared_ptr<pin::PinSessionController>) { pinChanged(); });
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
    m_pollTimer = m_clock->start(kPollEvery, [this] {
        m_pollTimer = 0;
        if (m_disposed)
            return;
        schedulePoll();
        core::detach(check());
    });
}

void SfuGroupCallController::dispose()
{
    if (m_disposed)
        return;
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
    if (const auto run = std::exchange(m_run, nullptr)) {
        leaveOnServer(run);
        release(run);
    }
}

std::optional<GroupCallRun> SfuGroupCallController::currentRun() const
{
    if (!m_run)
        return std::nullopt;
    return GroupCallRun {.fromPersonal = m_run->adopted,
        .participants = m_run->roster.participants(),
        .media = m_run->media};
}

std::optional<std::string> SfuGroupCallController::activeAccountId() const
{
    const auto account = m_container.read(accounts::activeAccountProvider);
    if (!account || !account->isActive())
        return std::nullopt;
    return account->id;
}

bool SfuGroupCallController::unlocked() const
{
    const auto account = activeAccountId();
    const auto pins = m_container.read(pin::pinSessionProvider);
    const auto session = pins ? pins->session() : nullptr;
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
    m_session = std::move(session);
    if (const auto activity = m_container.read(pin::pinCallActivityProvider))
        activity->setGroupRunning(m_session && m_session->phase != CallPhase::ended);
    emit sessionChanged();
}

void SfuGroupCallController::publishChange(const GroupCallSession::Changes &changes)
{
    if (m_session)
        publish(m_session->copyWith(changes));
}

void SfuGroupCallController::publishRunState(const RunPtr &run)
{
    if (current(run))
        publishChange({.roster = run->roster, .inviting = run->inviting || run->pending});
}

CallPinScope SfuGroupCallController::pinScope(
    const RunPtr &run, std::function<bool()> currency) const
{
    auto *container = &m_container;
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
    if (m_support)
        co_return *m_support;
    const auto support = m_container.read(sfuSupportProvider);
    QPointer guard(this);
    const bool supported = support && *support && co_await (*support)();
    if (guard)
        m_support = supported;
    co_return supported;
}

QCoro::Task<void> SfuGroupCallController::check()
{
    if (m_checking || m_disposed || !activeAccountId())
        co_return;
    m_checking = true;
    const auto run = m_run;
    QPointer guard(this);
    const auto failure = std::make_shared<std::exception_ptr>();
    auto polling = core::caught(pollSteps(run), failure);
    co_await std::move(polling);
    if (!guard)
        co_return;
    if (*failure && run)
        pollFailed(run, *failure);
    m_checking = false;
    if (m_recheck) {
        m_recheck = false;
        if (!m_disposed && unlocked())
            core::detach(check());
    }
}

QCoro::Task<void> SfuGroupCallController::pollSteps(RunPtr run)
{
    QPointer guard(this);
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
    if (now() > m_lastAnnounce.addSecs(kAnnounceEvery.count())) {
        const bool supported = co_await localSupport();
        if (!guard)
            co_return;
        std::vector<std::string> noPeers;
        auto announcing = sfuGateway()->capabilities(std::move(noPeers), supported);
        co_await std::move(announcing);
        if (!guard)
            co_return;
        m_lastAnnounce = now();
    }
    if (!run)
        co_return;
    if (run->joined || (m_session && m_session->phase == CallPhase::incoming)) {
        std::function<QCoro::Task<void>()> step = [this, run]() { return roomStep(run); };
        auto queued = run->updateRoom(std::move(step));
        co_await std::move(queued);
    }
}

QCoro::Task<void> SfuGroupCallController::roomStep(RunPtr run)
{
    if (!current(run))
        co_return;
    QPointer guard(this);
    const auto groupId = run->roster.groupId();
    auto reading = run->gateway->state(groupId);
    auto room = co_await std::move(reading);
    if (!guard || !current(run))
        co_return;
    run->lastRoomAt = now();
    if (room.revision > run->roster.revision() && !unlocked()) {
        pauseRoster(run);
        co_return;
    }
    auto resending = resendPending(run, std::move(room));
    room = co_await std::move(resending);
    if (!guard || !current(run))
        co_return;
    // A named std::function: g++ 12 destroys a prvalue argument of a coroutine twice.
    const std::function<bool()> currency = [this, run] { return current(run); };
    auto applying = applyUpdates(run, room, currency);
    const bool applied = co_await std::move(applying);
    if (!guard || !applied || !current(run))
        co_return;
    checkRoom(run, room);
    publishChange({.roster = run->roster,
        .members = room.members,
        .inviting = run->inviting || run->pending.has_value()});
    if (run->joined) {
        auto keying = syncSfu(run, std::move(room));
        co_await std::move(keying);
    }
}

void SfuGroupCallController::pollFailed(const RunPtr &run, std::exception_ptr failure)
{
    if (!current(run))
        return;
    // A lost connection is ridden out for a while after the last good room state;
    // a refusal, and every other failure, ends the call with what happened.
    if (isNetworkLoss(failure) && now() <= run->lastRoomAt.addSecs(kNetworkTolerance.count()))
        return;
    if (!callFailureText(failure)) {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception &e) {
            qCWarning(lcCalls) << "a group call poll failed:" << e.what();
        } catch (...) { }
        failure = std::make_exception_ptr(CallFailure("Не удалось проверить групповой звонок."));
    }
    fail(run, failure);
}

void SfuGroupCallController::ring(const std::string &groupId)
{
    if (m_ringer)
        m_ringer->ring(groupId);
}

void SfuGroupCallController::clearAlert()
{
    if (m_ringer)
        m_ringer->clear();
}

QCoro::Task<void> SfuGroupCallController::leave()
{
    ++m_generation;
    const auto ringing = m_ringer ? m_ringer->ringingId() : std::nullopt;
    m_answer.reset();
    clearAlert();
    const auto run = std::exchange(m_run, nullptr);
    if (!m_disposed)
        publish(std::nullopt);
    if (run) {
        if (run->adopted && run->takenOver) {
            if (const auto personal = m_container.read(callControllerProvider))
                personal->endFromGroup(run->roster.groupId());
        }
        if (m_sounds)
            m_sounds->stopLoop();
        const auto gateway = run->gateway;
        const auto groupId = run->roster.groupId();
        release(run);
        auto leaving = leaveQuietly(gateway, groupId);
        co_await std::move(leaving);
        co_return;
    }
    if (ringing) {
        // An invitation that rang while locked was never opened: it is declined.
        try {
            const auto gateway = m_container.read(groupCallsGatewayProvider);
            auto declining = declineQuietly(gateway, *ringing);
            co_await std::move(declining);
        } catch (const std::exception &) { }
    }
}

void SfuGroupCallController::fail(const RunPtr &run, std::exception_ptr failure)
{
    if (!current(run))
        return;
    if (const auto diagnostics = m_container.read(core::clientDiagnosticsProvider))
        core::detach(reportGroupCallFailure(*diagnostics, failure));
    const auto message
        = callFailureText(failure).value_or("Не удалось установить групповой звонок.");
    qCInfo(lcCalls).noquote() << "a group call ended:" << QString::fromStdString(message);
    m_run = nullptr;
    clearAlert();
    if (m_sounds)
        m_sounds->stopLoop();
    if (run->adopted && !run->takenOver)
        publish(std::nullopt); // the one-to-one call goes on by itself
    else if (m_session)
        publish(m_session->copyWith({.phase = CallPhase::ended, .message = message}));
    else
        publish(GroupCallSession {
            .roster = run->roster, .phase = CallPhase::ended, .message = message});
    if (run->adopted && run->takenOver) {
        if (const auto personal = m_container.read(callControllerProvider))
            personal->endFromGroup(run->roster.groupId(), message);
    }
    leaveOnServer(run);
    release(run);
}

void SfuGroupCallController::pauseRoster(const RunPtr &run)
{
    if (!current(run) || !run->joined)
        return;
    if (run->media)
        run->media->suspend();
    run->keysSince = now();
    publishChange({.phase = CallPhase::connecting, .connected = std::set<std::string> {}});
}

void SfuGroupCallController::release(const RunPtr &run)
{
    if (run->released)
        return;
    run->released = true;
    run->clearKeys(now());
    QObject::disconnect(run->mediaChanges);
    QObject::disconnect(run->roomChanges);
    core::detach(closeQuietly(
        std::exchange(run->media, nullptr), std::exchange(run->deviceSession, nullptr)));
}

void SfuGroupCallController::leaveOnServer(const RunPtr &run)
{
    core::detach(leaveQuietly(run->gateway, run->roster.groupId()));
}

void SfuGroupCallController::pinChanged()
{
    ++m_generation;
    const auto run = m_run;
    const bool open = unlocked();
    if (!open) {
        if (run && run->joined) {
            if (run->verifying || run->pending)
                pauseRoster(run);
            return; // the call goes on while locked; what needs the PIN pauses it
                    // later
        }
        if (run && m_session) {
            if (m_session->phase == CallPhase::incoming) {
                // Dropped silently: the ringing goes on and the next poll after
                // unlocking opens the invitation again.
                m_run = nullptr;
                publish(std::nullopt);
                release(run);
            } else {
                core::detach(leave());
            }
        }
        return;
    }
    if (m_checking) {
        if (run && run->joined)
            m_recheck = true;
    } else {
        core::detach(check());
    }
}

void SfuGroupCallController::answerFromNotification(std::string groupId, std::int64_t expiresAtMs)
{
    if (!core::Uuid::parse(groupId) || expiresAtMs <= now().toMSecsSinceEpoch())
        return;
    m_answer = NotificationAnswer {groupId, expiresAtMs};
    if (m_session && m_session->phase == CallPhase::incoming
        && m_session->roster.groupId() == groupId)
        core::detach(accept());
    else
        core::detach(check());
}

} // namespace calls
