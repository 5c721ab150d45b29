// What ends or pauses a group call: poll failures with the network tolerance, leaving and
// declining, failing a run, pausing the roster, releasing a run, the PIN handler and the answer
// from a notification.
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
#include "features/calls/group/sfu_group_call_controller.h"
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

// The room is gone on the server: in a room of two, the other one left it.
bool roomEnded(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const CallFailure &e) {
        return e.kind() == CallFailureKind::ended;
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
    } catch (const CallFailure &e) {
        // The server answered: most often the room already ended with the other side's leave,
        // as after every hang-up of a moved call. Only a request that got no answer leaves a
        // member behind on the server.
        if (e.kind() == CallFailureKind::offline || e.kind() == CallFailureKind::throttled)
            qCInfo(lcCalls) << "the group call was not left on the server:" << e.what();
        else
            qCDebug(lcCalls) << "the server had no group call to leave:" << e.what();
    } catch (const std::exception &e) {
        qCWarning(lcCalls) << "the group call was not left on the server:" << e.what();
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
        const auto groupId = run->groupId;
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
    const auto text = callFailureText(failure);
    const auto message = text.value_or("Не удалось установить групповой звонок.");
    // A moved call of two never showed a group screen: it ends on the one-to-one screen, and
    // a room that ended there is the peer's hang-up. So does one that grew and is two again.
    const bool pair = run->adopted && run->takenOver && run->stillIn() == 2;
    const bool hungUp = pair && roomEnded(failure);
    if (hungUp)
        qCInfo(lcCalls) << "the peer left the moved call";
    else
        qCInfo(lcCalls).noquote() << "a group call ended:" << QString::fromStdString(message);
    if (!text) {
        // The user's text says nothing of the cause; the log does.
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception &e) {
            qCInfo(lcCalls) << "the group call's failure:" << e.what();
        } catch (...) { }
    }
    // An invitation whose room ended before it was answered was withdrawn: like a one-to-one
    // call that stops ringing, it leaves nothing on the screen.
    const bool withdrawn
        = roomEnded(failure) && m_session && m_session->phase == CallPhase::incoming;
    const bool failed = !roomEnded(failure);
    m_run = nullptr;
    clearAlert();
    if (m_sounds)
        m_sounds->stopLoop();
    if ((run->adopted && !run->takenOver) || pair || withdrawn)
        publish(std::nullopt); // the one-to-one call goes on by itself, or ends on its own screen
    else if (m_session)
        publish(
            m_session->copyWith({.phase = CallPhase::ended, .message = message, .failed = failed}));
    else
        publish(GroupCallSession {.roster = run->roster,
            .phase = CallPhase::ended,
            .message = message,
            .failed = failed});
    if (run->adopted && run->takenOver) {
        if (const auto personal = m_container.read(callControllerProvider))
            personal->endFromGroup(
                run->roster.groupId(), hungUp ? std::nullopt : std::optional(message));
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
    run->bridgedSince.reset();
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
    core::detach(leaveQuietly(run->gateway, run->groupId));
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
    // Kept in lower case: the notification and the room may write the same id differently.
    auto canonical = core::canonicalUuidText(groupId);
    if (!canonical || expiresAtMs <= now().toMSecsSinceEpoch())
        return;
    m_answer = NotificationAnswer {std::move(*canonical), expiresAtMs};
    if (m_session && m_session->phase == CallPhase::incoming
        && core::canonicalUuidText(m_session->roster.groupId()) == m_answer->groupId)
        core::detach(accept());
    else
        core::detach(check());
}

} // namespace calls
