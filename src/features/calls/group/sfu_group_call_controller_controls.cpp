// The in-call controls (microphone, loudspeaker, camera, remote video), the
// invite entry, and what the call screens ask of a call moved onto the media
// unit.
#include "core/diagnostics/global_diagnostics.h"
#include "core/failure/caught.h"
#include "features/calls/controller/call_controller.h"
#include "features/calls/device/call_device_session.h"
#include "features/calls/domain/call_failure.h"
#include "features/calls/group/group_run.h"
#include "features/calls/group/sfu_group_call_controller.h"
#include "features/pin/application/pin_providers.h"

#include <QLoggingCategory>
#include <QPointer>

// Carries out the in-call controls on the current run and mirrors their outcome into the published
// session. The coroutines keep their own copy of m_run, because the call can end or be replaced
// while they wait; before publishing they check that it is still current. Mute and the loudspeaker
// go straight to the media, while camera changes and invitations run as steps handed to the run's
// updateCamera and updateRoom. The toggles build on the setters and turn their exceptions into log
// lines, and for the camera also into a message.
Q_DECLARE_LOGGING_CATEGORY(lcCalls)

namespace calls {

void SfuGroupCallController::setMuted(bool muted)
{
    if (m_run && m_run->media)
        m_run->media->mute(muted);
    publishChange({.muted = muted});
}

void SfuGroupCallController::toggleMute()
{
    // Unlike setMuted, the toggle needs a joined run. With no session the microphone counts as
    // unmuted, so the result is muted.
    if (!m_run || !m_run->joined)
        return;
    setMuted(!(m_session && m_session->muted));
}

QCoro::Task<void> SfuGroupCallController::setSpeaker(bool on)
{
    const auto run = m_run;
    if (!run || !run->media)
        co_return;
    QPointer guard(this);
    const auto media = run->media;
    auto switching = media->setSpeakerphone(on);
    co_await std::move(switching);
    // Published only after the switch succeeded: if it throws, the session keeps its old value.
    if (guard && current(run))
        publishChange({.speaker = on});
}

QCoro::Task<void> SfuGroupCallController::toggleSpeaker()
{
    try {
        auto switching = setSpeaker(!(m_session && m_session->speaker));
        co_await std::move(switching);
    } catch (const std::exception &e) {
        qCInfo(lcCalls) << "the loudspeaker was not switched:" << e.what();
    }
}

// The run's own device session takes precedence. An adopted run without one goes through the
// one-to-one controller, and with neither this throws, so setCamera(true) fails before any video
// starts.
QCoro::Task<void> SfuGroupCallController::setDeviceVideo(RunPtr run, bool on)
{
    if (run->deviceSession) {
        const auto device = run->deviceSession;
        auto hinting = device->videoHint(on);
        co_await std::move(hinting);
        co_return;
    }
    if (run->adopted) {
        const auto personal = m_container.read(callControllerProvider);
        auto hinting = personal->setDeviceVideoFromGroup(run->roster.groupId(), on);
        co_await std::move(hinting);
        co_return;
    }
    throw CallFailure("Сеанс устройства звонка недоступен.");
}

QCoro::Task<void> SfuGroupCallController::setCamera(bool on)
{
    const auto run = m_run;
    if (!run || !run->joined)
        co_return;
    // Recorded before any wait, so a second press of the toggle reverses what was asked for, not
    // the older published state.
    run->desiredCamera = on;
    // Each request takes a number, and a higher one outdates it. If "on" takes 5 and "off" takes 6
    // before the first step runs, that step finds 6 and returns without touching the media.
    const auto generation = ++run->cameraGeneration;
    const bool before = m_session && m_session->camera;
    // Switching off takes effect at once, ahead of the step below, which then stops the video and
    // tells the device.
    if (!on) {
        if (run->media)
            run->media->camera(false);
        publishChange({.camera = false});
    }
    QPointer guard(this);
    const auto newest = [this, guard, run, generation] {
        return guard && current(run) && run->cameraGeneration == generation;
    };
    std::function<QCoro::Task<void>()> change
        = [this, run, on, before, newest]() -> QCoro::Task<void> {
        if (!newest() || !run->media)
            co_return;
        const auto media = run->media;
        if (on) {
            auto hinting = setDeviceVideo(run, true);
            co_await std::move(hinting);
            try {
                co_await media->startVideo();
            } catch (...) {
                // C++ forbids co_await inside a handler, so the device hint is put back by a
                // detached coroutine. It takes its values as parameters, which live in the
                // coroutine's frame, whereas captures would go with the temporary lambda.
                if (newest())
                    core::detach([](SfuGroupCallController *self, RunPtr run,
                                     bool back) -> QCoro::Task<void> {
                        try {
                            auto restoring = self->setDeviceVideo(run, back);
                            co_await std::move(restoring);
                        } catch (const std::exception &) { }
                    }(this, run, before));
                throw;
            }
        } else {
            co_await media->stopVideo();
            if (current(run)) {
                auto hinting = setDeviceVideo(run, false);
                co_await std::move(hinting);
            }
        }
        if (newest())
            publishChange({.camera = on});
    };
    // The exception is held back so that desiredCamera is settled before it reaches the caller.
    const auto failure = std::make_shared<std::exception_ptr>();
    auto changing = core::caught(run->updateCamera(std::move(change)), failure);
    co_await std::move(changing);
    // The newest request alone resets the wish to the published state; after a failed "on" the
    // next toggle therefore tries "on" again.
    if (guard && run->cameraGeneration == generation)
        run->desiredCamera = m_session ? std::optional(m_session->camera) : std::nullopt;
    if (*failure)
        std::rethrow_exception(*failure);
}

QCoro::Task<void> SfuGroupCallController::toggleCamera()
{
    const auto run = m_run;
    const bool was
        = run && run->desiredCamera ? *run->desiredCamera : (m_session && m_session->camera);
    // Read before setCamera raises it by one: from 4, this request becomes 5, and if another press
    // makes it 6, a failure here shows no message.
    const auto generation = run ? run->cameraGeneration : 0;
    QPointer guard(this);
    try {
        auto changing = setCamera(!was);
        co_await std::move(changing);
    } catch (const std::exception &e) {
        qCInfo(lcCalls) << "the camera was not switched:" << e.what();
        // Only the newest change speaks: a later one may have settled things
        // already.
        if (guard && run && run->cameraGeneration == generation + 1)
            publishChange({.message = "Камера недоступна."});
    }
}

std::shared_ptr<CallVideoStream> SfuGroupCallController::remoteVideo(
    const std::string &accountId) const
{
    if (!m_run || !m_run->media)
        return nullptr;
    return m_run->media->remoteVideo(accountId);
}

std::shared_ptr<CallVideoStream> SfuGroupCallController::localVideo() const
{
    if (!m_run || !m_run->media)
        return nullptr;
    return m_run->media->cameraVideo();
}

bool SfuGroupCallController::adoptedTwoPerson() const
{
    return m_run && m_run->adopted && m_run->roster.participants().size() == 2;
}

bool SfuGroupCallController::canInvitePersonal() const
{
    // A missing curtain counts as not shown. Inviting also waits for takenOver, which syncSfuKeys
    // sets once the server confirms the new keys.
    const auto curtain = m_container.read(pin::pinCurtainProvider);
    return unlocked() && !(curtain && curtain->shown()) && m_run && m_run->adopted
        && m_run->takenOver && m_run->roster.participants().size() == 2 && m_session
        && m_session->phase == CallPhase::active;
}

QCoro::Task<std::optional<std::string>> SfuGroupCallController::invite(std::string peerId)
{
    static const std::string kOpenFirst = "Сначала откройте звонок и введите PIN.";
    const auto run = m_run;
    if (!run || !run->joined || !unlocked())
        co_return kOpenFirst;
    if (run->inviting || (m_session && m_session->inviting))
        co_return "Предыдущее приглашение ещё обрабатывается.";
    // Set before the first wait, so a second invitation is refused while this one runs.
    run->inviting = true;
    publishChange({.inviting = true});
    QPointer guard(this);
    auto result = std::make_shared<std::optional<std::string>>();
    std::function<QCoro::Task<void>()> step
        = [this, guard, run, peerId, result]() -> QCoro::Task<void> {
        // Checked again because the PIN may have locked or the call ended before the step got its
        // turn.
        if (!guard || !current(run) || !unlocked()) {
            *result = kOpenFirst;
            co_return;
        }
        auto inviting = inviteProcedure(run, peerId);
        *result = co_await std::move(inviting);
    };
    const auto failure = std::make_shared<std::exception_ptr>();
    auto queued = core::caught(run->updateRoom(std::move(step)), failure);
    co_await std::move(queued);
    if (!guard)
        co_return std::nullopt;
    run->inviting = false;
    // A pending invitation keeps the session's flag up, so the check at the top still refuses
    // another one although run->inviting is already cleared.
    if (current(run))
        publishChange({.inviting = run->pending.has_value()});
    if (*failure)
        std::rethrow_exception(*failure);
    co_return *result;
}

} // namespace calls
