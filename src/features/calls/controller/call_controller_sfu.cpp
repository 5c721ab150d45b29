// The one move of a connected call onto the media unit: both sides announce support in their
// "state" frames, then the call is handed to the group call controller as a run of two and goes
// on over the group media. Any failure leaves the call on its relay media.
#include "core/diagnostics/global_diagnostics.h"
#include "core/id/uuid.h"
#include "core/state/container.h"
#include "features/calls/controller/call_controller.h"
#include "features/calls/controller/call_controller_steps.h"
#include "features/calls/controller/call_media.h"
#include "features/calls/controller/call_record.h"
#include "features/calls/device/call_device_session.h"
#include "features/calls/domain/call_failure.h"
#include "features/calls/sfu/sfu_personal_media.h"
#include "features/calls/sfu/sfu_providers.h"

#include <QLoggingCategory>
#include <QPointer>

Q_DECLARE_LOGGING_CATEGORY(lcCalls)

namespace calls {
namespace {

// Coroutines of their own rather than capturing lambdas: a hook may be dropped while it runs.
QCoro::Task<bool> endedInGroup(
    std::weak_ptr<GroupCallController> group, std::shared_ptr<CallDeviceSession> device)
{
    const auto held = group.lock();
    if (!held)
        co_return false;
    co_return co_await held->personalEnded(std::move(device));
}

QCoro::Task<void> groupCamera(std::weak_ptr<GroupCallController> group, bool on)
{
    if (const auto held = group.lock())
        co_await held->setCamera(on);
}

QCoro::Task<void> groupSpeaker(std::weak_ptr<GroupCallController> group, bool on)
{
    if (const auto held = group.lock())
        co_await held->setSpeaker(on);
}

void groupMute(const std::weak_ptr<GroupCallController> &group, bool muted)
{
    if (const auto held = group.lock())
        held->setMuted(muted);
}

// The group run still carries only the two of the moved call.
bool groupPair(const std::weak_ptr<GroupCallController> &group)
{
    const auto held = group.lock();
    const auto run = held ? held->currentRun() : std::nullopt;
    return run && run->participants.size() == 2;
}

} // namespace

std::shared_ptr<GroupCallController> CallController::existingGroupController() const
{
    if (!m_container.exists(groupCallControllerProvider))
        return nullptr;
    return m_container.read(groupCallControllerProvider);
}

bool CallController::groupSessionExists() const
{
    const auto group = existingGroupController();
    return group && group->hasSession();
}

QCoro::Task<void> CallController::setDeviceVideoFromGroup(std::string callId, bool video)
{
    if (!m_call || !core::sameUuidText(m_call->id, callId) || !m_call->deviceSession)
        throw CallFailure("Сеанс устройства звонка недоступен.");
    const auto device = m_call->deviceSession;
    co_await device->videoHint(video);
}

QCoro::Task<void> CallController::prepareSfu(CallPtr call)
{
    if (!current(call) || call->sfuProbed)
        co_return;
    call->sfuProbed = true;
    QPointer guard(this);
    try {
        const auto support = m_container.read(sfuSupportProvider);
        const bool supported = support && co_await (*support)();
        if (!guard || !supported || !current(call))
            co_return;
        const auto gateway = m_container.read(sfuCallsGatewayProvider);
        // Asking for no peers announces this device as one the unit can serve.
        std::vector<std::string> noPeers;
        const auto answer = co_await gateway->capabilities(std::move(noPeers), true);
        if (!guard || !answer.available || !current(call))
            co_return;
        call->sfuSupported = true;
        auto frame = stateFrame(*call, true);
        frame["sfu"] = true;
        co_await send(call, std::move(frame));
        if (guard)
            co_await maybeSfu(call);
    } catch (const std::exception &e) {
        qCInfo(lcCalls) << "the media unit was not prepared:" << e.what();
    }
}

QCoro::Task<void> CallController::maybeSfu(CallPtr call)
{
    // Only a settled call moves: no negotiation under way, video alike on both sides.
    if (!current(call) || m_locked || call->sfuAttempted || !call->peerSfu || !call->sfuSupported
        || !m_session || m_session->phase != CallPhase::active || call->videoOfferPending
        || call->videoRequestPending || call->videoOfferQueued || call->abortingVideoOffer
        || call->videoChanging || call->cameraChanging
        || m_session->ownVideo != m_session->peerVideo)
        co_return;
    call->sfuAttempted = true;
    call->videoChanging = true;
    QPointer guard(this);
    try {
        co_await moveToSfu(call, m_session->ownVideo);
    } catch (const std::exception &e) {
        qCInfo(lcCalls) << "the call stays on its relay media:" << e.what();
    }
    if (!guard)
        co_return;
    call->videoChanging = false;
    call->sfuMute = nullptr;
    if (!call->movedToSfu)
        call->onSfuEnded = nullptr;
}

QCoro::Task<void> CallController::moveToSfu(CallPtr call, bool video)
{
    QPointer guard(this);
    const auto gateway = m_container.read(sfuCallsGatewayProvider);
    const auto room = co_await gateway->personal(call->id, video);
    // The unit may write the call's id in either letter case.
    if (!guard || !current(call) || !room || !core::sameUuidText(room->groupId, call->id))
        co_return;
    const auto group = m_container.read(groupCallControllerProvider);
    if (!group)
        co_return;
    std::weak_ptr<GroupCallController> weakGroup = group;
    call->sfuMute = [weakGroup](bool muted) { groupMute(weakGroup, muted); };
    call->onSfuEnded = [weakGroup](std::shared_ptr<CallDeviceSession> device) {
        return endedInGroup(weakGroup, std::move(device));
    };
    const auto host = call->outgoing ? activeAccountId().value_or(std::string()) : call->peerId;
    const bool adopted
        = co_await group->adoptPersonal(*room, host, call->muted, call->peerId, video);
    if (!guard || !current(call) || !adopted)
        co_return;
    QObject::disconnect(call->connectionSubscription);
    QObject::disconnect(call->remoteVideoSubscription);
    const auto run = group->currentRun();
    if (!run || !run->media)
        co_return;
    group->setMuted(call->muted);
    try {
        co_await group->setSpeaker(m_session && m_session->speaker);
    } catch (const std::exception &) { }
    if (!guard || !current(call))
        co_return;
    call->movedToSfu = true;
    SfuPersonalMedia::Controls controls {
        .mute = [weakGroup](bool muted) { groupMute(weakGroup, muted); },
        .camera = [weakGroup](bool on) { return groupCamera(weakGroup, on); },
        .speaker = [weakGroup](bool on) { return groupSpeaker(weakGroup, on); },
        .pair = [weakGroup] { return groupPair(weakGroup); },
    };
    auto facade = std::make_shared<SfuPersonalMedia>(run->media, call->peerId, std::move(controls));
    auto relay = std::exchange(call->media, facade);
    // A peer lost on the unit ends the call as one lost on the relay does.
    std::weak_ptr weak(call);
    call->connectionSubscription = QObject::connect(
        facade.get(), &CallMedia::connectionChanged, this, [this, weak](MediaConnection state) {
            if (const auto held = weak.lock())
                connection(held, state);
        });
    // The screens take the peer's new stream from a republished session.
    call->remoteVideoSubscription = QObject::connect(facade.get(), &CallMedia::remoteVideoChanged,
        this, [this, weak](std::shared_ptr<CallVideoStream>) {
            const auto held = weak.lock();
            if (held && current(held) && m_session)
                publish(*m_session);
        });
    qCInfo(lcCalls) << "the call moved onto the media unit";
    if (m_session)
        publish(*m_session);
    // From here on the facade's state is the call's, whatever the relay's was.
    connection(call, facade->connection());
    core::detach(steps::closeQuietly(std::move(relay)));
}

} // namespace calls
