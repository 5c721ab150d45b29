/*
 * Announces device changes on the main loop and builds small GStreamer pipelines that show one
 * camera by itself. The monitor lives as long as the object and serves just the change notice;
 * list() asks gst::listDevices afresh. captureCamera leaves the work to capture, which links the
 * source, converters and an appsink, and attaches a FrameRelay to that sink for the returned
 * stream. release stops such a stream.
 */
#include "features/calls/media/media_devices.h"

#include "features/calls/domain/call_failure.h"
#include "features/calls/media/gst_support.h"
#include "features/calls/media/gst_video_stream.h"
#include "features/calls/media/media_elements.h"
#include "features/calls/media/media_sources.h"

#include <QPointer>

namespace calls {

namespace {

// The preview frame size: enough for a settings tile, cheap to convert.
constexpr const char *kPreviewCaps = "video/x-raw,width=640,height=360,framerate=20/1";
constexpr const char *kTestPreviewCaps = "video/x-raw,width=320,height=180,framerate=15/1";

class GstMediaDevices : public MediaDevices
{
public:
    GstMediaDevices()
    {
        // With test sources m_monitor stays null, so no change notice comes from here, while
        // list() still answers.
        if (MediaSources::current().testSources || !gst::ready())
            return;
        m_monitor = gst_device_monitor_new();
        gst_device_monitor_add_filter(m_monitor, "Audio/Source", nullptr);
        gst_device_monitor_add_filter(m_monitor, "Audio/Sink", nullptr);
        gst_device_monitor_add_filter(m_monitor, "Video/Source", nullptr);
        auto *bus = gst_device_monitor_get_bus(m_monitor);
        m_alive = std::make_shared<QPointer<GstMediaDevices>>(this);
        // The bus keeps its own heap copy of the weak pointer, deleted by the destroy callback
        // when the handler is removed.
        gst_bus_set_sync_handler(bus, busMessage, new std::weak_ptr(m_alive), [](gpointer data) {
            delete static_cast<std::weak_ptr<QPointer<GstMediaDevices>> *>(data);
        });
        gst_object_unref(bus);
        if (!gst_device_monitor_start(m_monitor)) {
            gst_object_unref(m_monitor);
            m_monitor = nullptr;
        }
    }

    ~GstMediaDevices() override
    {
        if (!m_monitor)
            return;
        gst_device_monitor_stop(m_monitor);
        gst_object_unref(m_monitor);
    }

    std::vector<MediaDevice> list() override { return gst::listDevices(); }

    QCoro::Task<std::shared_ptr<CallVideoStream>> captureCamera(
        std::string deviceId, bool facingUser) override
    {
        (void)facingUser; // desktop cameras do not say which way they face
        auto stream = capture(deviceId);
        if (!stream)
            throw CallFailure("Нет доступа к камере.");
        co_return stream;
    }

    void release(const std::shared_ptr<CallVideoStream> &stream) override
    {
        // A null stream, or one of another class, fails the cast and is left alone.
        if (auto *video = dynamic_cast<GstVideoStream *>(stream.get()))
            video->stop();
    }

private:
    // Runs on the thread that posted the message, so it passes the notice to the main loop. The
    // object may be gone by the time the lambda runs: then lock() fails or the QPointer is null,
    // and nothing is emitted.
    static GstBusSyncReply busMessage(GstBus *, GstMessage *message, gpointer data)
    {
        const auto type = GST_MESSAGE_TYPE(message);
        if (type == GST_MESSAGE_DEVICE_ADDED || type == GST_MESSAGE_DEVICE_REMOVED
            || type == GST_MESSAGE_DEVICE_CHANGED) {
            gst::onMainLoop(
                [weak = *static_cast<std::weak_ptr<QPointer<GstMediaDevices>> *>(data)] {
                    const auto held = weak.lock();
                    if (held && *held)
                        emit(*held)->changed();
                });
        }
        // With GST_BUS_DROP the handler owns the message's reference, so it must release it here.
        gst_message_unref(message);
        return GST_BUS_DROP;
    }

    static std::shared_ptr<CallVideoStream> capture(const std::string &deviceId)
    {
        if (!gst::ready())
            return {};
        std::string facing;
        auto *source = gst::camera(deviceId, &facing);
        if (!source)
            return {};
        const bool test = MediaSources::current().testSources;
        auto *pipeline = gst_pipeline_new("camera-preview");
        auto *sink = gst::make("appsink");
        // Scaling and rate conversion come before the caps so that a camera with another size or
        // frame rate can meet them. RGBx takes four bytes a pixel: a 640x360 frame is 640 * 360 *
        // 4 = 921600 bytes.
        const bool built = gst::addAndLink(GST_BIN(pipeline),
            {source, gst::make("videoconvert"), gst::make("videoscale"), gst::make("videorate"),
                gst::capsFilter(test ? kTestPreviewCaps : kPreviewCaps), gst::make("videoconvert"),
                gst::capsFilter("video/x-raw,format=RGBx"), sink});
        if (!built) {
            gst_object_unref(pipeline);
            return {};
        }
        auto relay = std::make_shared<FrameRelay>();
        FrameRelay::attach(relay, sink);
        if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
            // A pipeline must be back in NULL before its last reference goes; after a failed start
            // some elements may already have left that state.
            gst_element_set_state(pipeline, GST_STATE_NULL);
            gst_object_unref(pipeline);
            return {};
        }
        return std::make_shared<GstVideoStream>(relay, facing, pipeline);
    }

    GstDeviceMonitor *m_monitor = nullptr;
    std::shared_ptr<QPointer<GstMediaDevices>> m_alive;
};

} // namespace

std::shared_ptr<MediaDevices> makeMediaDevices()
{
    return std::make_shared<GstMediaDevices>();
}

const core::state::Provider<MediaDevices> mediaDevicesProvider {
    "mediaDevices", [](core::state::Ref &) { return makeMediaDevices(); }};

} // namespace calls
