/*
 * Adapts the device monitor and the WebRTC media to the small engine interface of the call
 * screens. The engine lists devices, lends out camera streams and opens test media, which it wraps
 * so that callers see only the test operations. Each wrapper owns its media by shared pointer and
 * does not depend on the engine once it is made. Work that has to go on after a suspension holds
 * its own pointer, because the wrapper or engine may be dropped in between.
 */
#include "features/calls/screens/call_screen_providers.h"

#include "core/diagnostics/global_diagnostics.h"
#include "core/state/container.h"
#include "features/calls/media/call_audio_devices.h"
#include "features/calls/media/media_devices.h"
#include "features/calls/media/webrtc_media.h"

namespace calls {
namespace {

// The audio test's side of one WebRtcMedia: no servers, not relay-only.
class WebRtcTestMedia final : public CallTestMedia
{
public:
    explicit WebRtcTestMedia(std::shared_ptr<WebRtcMedia> media)
        : m_media(std::move(media))
    { }
    QCoro::Task<std::string> createOffer() override { return m_media->createOffer(); }
    QCoro::Task<std::string> answer(std::string offer) override
    {
        return m_media->answer(std::move(offer));
    }
    QCoro::Task<void> applyAnswer(std::string answer) override
    {
        return m_media->applyAnswer(std::move(answer));
    }
    // Returns at once, while the switch runs on detached; a caller cannot tell from this call when
    // playback has changed.
    void setPlayback(bool on) override { core::detach(play(m_media, on)); }
    QCoro::Task<CallAudioLevels> audioStats() override
    {
        // The coroutine frame owns this copy, so the media lives until the stats arrive even if
        // the wrapper is destroyed first.
        const auto media = m_media;
        const auto stats = co_await media->audioStats();
        co_return CallAudioLevels {stats.inputLevel, stats.packets, stats.outputLevel};
    }
    QCoro::Task<void> close() override { return m_media->close(); }

private:
    // Holds the media until the switch is done, even when the screen closes meanwhile.
    static QCoro::Task<void> play(std::shared_ptr<WebRtcMedia> media, bool on)
    {
        co_await media->setPlayback(on);
    }

    std::shared_ptr<WebRtcMedia> m_media;
};

// The engine over the device monitor and the call media.
class EngineOverDevices final : public CallMediaEngine
{
public:
    explicit EngineOverDevices(std::shared_ptr<MediaDevices> devices)
        : m_devices(std::move(devices))
    {
        // Passes the monitor's signal straight on. It names no device, so a listener has to call
        // list() again.
        connect(m_devices.get(), &MediaDevices::changed, this, &CallMediaEngine::changed);
    }

    QCoro::Task<std::vector<CallDeviceInfo>> list() override
    {
        // Nothing is awaited here: the rows are copied from the monitor's present list, and later
        // device changes do not alter a list already handed out.
        std::vector<CallDeviceInfo> out;
        for (const auto &device : m_devices->list())
            out.push_back({device.id, device.label, device.kind});
        co_return out;
    }
    QCoro::Task<std::shared_ptr<CallTestMedia>> openTestMedia(
        std::string input, std::string output, bool capture) override
    {
        // Named, not a temporary inside the co_await: this compiler frees such temporaries twice.
        CallAudioDevices devices {std::move(input), std::move(output)};
        std::vector<IceServerConfig> servers;
        std::string camera;
        // An exception from open() travels to whoever awaits this task, and no wrapper is made in
        // that case.
        auto media = co_await WebRtcMedia::open(servers, false, devices, camera, capture);
        co_return std::make_shared<WebRtcTestMedia>(std::move(media));
    }
    QCoro::Task<std::shared_ptr<CallVideoStream>> captureCamera(std::string deviceId) override
    {
        // Keeps the monitor alive until the capture ends, independent of this engine's own
        // lifetime.
        const auto devices = m_devices;
        co_return co_await devices->captureCamera(std::move(deviceId), true);
    }
    QCoro::Task<void> releaseCamera(std::shared_ptr<CallVideoStream> stream) override
    {
        // The release happens before the first suspension, so the monitor has been told by the
        // time the caller gets the task back.
        m_devices->release(stream);
        co_return;
    }

private:
    std::shared_ptr<MediaDevices> m_devices;
};

} // namespace

const core::state::Provider<CallMediaEngine> callMediaEngineProvider {"callMediaEngine",
    [](core::state::Ref &ref) {
        return std::make_shared<EngineOverDevices>(ref.watch(mediaDevicesProvider));
    },
    /*keepAlive=*/true};

} // namespace calls
