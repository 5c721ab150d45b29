// The device controls of a running call: mute, the speaker and the choice of microphone, output
// and camera.
#include "core/diagnostics/global_diagnostics.h"
#include "features/calls/controller/call_controller.h"
#include "features/calls/controller/call_controller_steps.h"
#include "features/calls/controller/call_media.h"
#include "features/calls/controller/call_record.h"
#include "features/calls/device/call_sounds.h"
#include "features/calls/domain/call_failure.h"
#include "features/settings/application/settings_controller.h"
#include "features/settings/application/settings_providers.h"

#include <QLoggingCategory>
#include <QPointer>

// The controls act on the call in m_call and on the state last published in m_session, and they
// refuse or return when either is missing. A switch goes to the call's media first, and the
// session or the stored settings follow once it has succeeded. Flags on the call record keep a
// second switch out while one is suspended. After a wait the controller may be gone or the call
// replaced, so `guard` and `current(call)` are asked before more work is done on the controller.
Q_DECLARE_LOGGING_CATEGORY(lcCalls)

namespace calls {
namespace {

constexpr const char *kCameraBusy = "Камера сейчас недоступна для переключения.";
constexpr const char *kAudioBusy = "Аудиоустройство сейчас недоступно для переключения.";

// Passed to storeDevice as an int. In selectAudioDevice the bool parameter `input` hides the
// enumerator of that name, so the qualified form Slot::input is needed there.
enum Slot { input, output, camera };

} // namespace

void CallController::toggleMute()
{
    const auto call = m_call;
    if (!call || !m_session)
        return;
    // The new value comes from the published session, so a session showing false gives true here,
    // and both records agree after publishChange.
    call->muted = !m_session->muted;
    // Before its media opens the call keeps the choice; opening the media applies it.
    if (call->media)
        call->media->setMuted(call->muted);
    // During the move onto the media unit the group run follows too.
    if (call->sfuMute)
        call->sfuMute(call->muted);
    publishChange({.muted = call->muted});
    m_sounds->play(call->muted ? CallTone::micOff : CallTone::micOn);
    // Only the peer's indicator waits on it; the keep-alive repeats the state anyway.
    core::detach([](CallController *self, CallPtr call) -> QCoro::Task<void> {
        // The lambda captures nothing: its arguments live in the coroutine's own frame, while
        // captures would die with the temporary lambda at the first suspension.
        co_await self->send(call, self->stateFrame(*call, false));
    }(this, call));
}

QCoro::Task<void> CallController::toggleSpeaker()
{
    const auto call = m_call;
    if (!call || !m_session || call->speakerChanging)
        co_return;
    const bool on = !m_session->speaker;
    if (!call->media) {
        // Kept for the media, which takes it when it opens.
        publishChange({.speaker = on});
        co_return;
    }
    QPointer guard(this);
    // Set before the first wait, so a second press during the switch returns at the check above.
    call->speakerChanging = true;
    try {
        co_await call->media->setSpeaker(on);
        if (guard && current(call) && m_session) {
            // The earpiece is hinted only for a call without the speaker and without video on
            // either side. Turning the speaker off while the peer shows video gives false, and no
            // hint is sent.
            const bool earpiece = !on && !m_session->ownVideo && !m_session->peerVideo;
            if (earpiece)
                co_await steps::hintQuietly(call->deviceSession, true, std::nullopt);
            if (guard && current(call))
                publishChange({.speaker = on});
        }
    } catch (const std::exception &e) {
        // The session keeps the route it had.
        qCInfo(lcCalls) << "the speaker did not switch:" << e.what();
    }
    // Reached after success and failure alike. It touches the shared call record, not the
    // controller, so it holds even when the controller is gone.
    call->speakerChanging = false;
}

QCoro::Task<std::optional<std::string>> CallController::selectAudioInputDevice(std::string deviceId)
{
    return selectAudioDevice(true, std::move(deviceId));
}

QCoro::Task<std::optional<std::string>> CallController::selectAudioOutputDevice(
    std::string deviceId)
{
    return selectAudioDevice(false, std::move(deviceId));
}

// Returns nothing on success and otherwise a text for the user. Microphone and output share
// `deviceChanging`, so only one of the two switches at a time.
QCoro::Task<std::optional<std::string>> CallController::selectAudioDevice(
    bool input, std::string deviceId)
{
    const auto call = m_call;
    if (!call || !m_session || m_session->phase != CallPhase::active || call->deviceChanging)
        co_return std::string(kAudioBusy);
    QPointer guard(this);
    call->deviceChanging = true;
    std::optional<std::string> result;
    try {
        if (input)
            co_await call->media->selectAudioInput(deviceId);
        else
            co_await call->media->selectAudioOutput(deviceId);
        // Stored only after the media took the device, so a failed choice does not replace the
        // remembered one.
        if (guard && current(call))
            result = co_await storeDevice(input ? Slot::input : Slot::output, deviceId);
    } catch (const CallFailure &e) {
        result = e.message();
    } catch (const std::exception &) {
        result = input ? "Не удалось переключить микрофон."
                       : "Не удалось переключить устройство вывода.";
    }
    call->deviceChanging = false;
    co_return result;
}

QCoro::Task<std::optional<std::string>> CallController::selectCameraDevice(std::string cameraId)
{
    const auto call = m_call;
    // Besides a running camera switch, a video change or an offer still pending or being withdrawn
    // keeps the camera from being switched.
    if (!call || !m_session || m_session->phase != CallPhase::active || call->cameraChanging
        || call->videoChanging || call->videoOfferPending || call->abortingVideoOffer)
        co_return std::string(kCameraBusy);
    QPointer guard(this);
    call->cameraChanging = true;
    std::optional<std::string> result;
    try {
        co_await call->media->selectCamera(cameraId);
        if (guard && current(call)) {
            publishChange({.clearMessage = true});
            result = co_await storeDevice(Slot::camera, cameraId);
        }
    } catch (const CallFailure &e) {
        result = e.message();
    } catch (const std::exception &) {
        result = "Не удалось переключить камеру.";
    }
    // The steps below call a member of the controller, so they need it alive; the audio switch has
    // no such step.
    if (!guard)
        co_return result;
    call->cameraChanging = false;
    co_await sendQueuedVideoOffer(call);
    co_return result;
}

// Copies the settings, replaces the one field for the slot and hands the whole set to update,
// whose answer is passed on. Without a settings controller the choice lasts for this call and
// counts as success.
QCoro::Task<std::optional<std::string>> CallController::storeDevice(int slot, std::string deviceId)
{
    const auto settings = m_container.read(settings::settingsControllerProvider);
    if (!settings)
        co_return std::nullopt;
    auto next = settings->settings();
    (slot == Slot::input           ? next.callInputDevice
            : slot == Slot::output ? next.callOutputDevice
                                   : next.callCameraDevice)
        = std::move(deviceId);
    co_return co_await settings->update(std::move(next));
}

} // namespace calls
