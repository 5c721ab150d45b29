/*
 * Carries raw frames from an appsink's streaming thread to a stream object on the main loop. Each
 * sample is copied into an image that replaces the relay's newest one, and a task is queued only
 * if none is pending. That task lets the bound stream take the image and announce it. The relay's
 * mutex covers the image and the pending flag, the only state both threads change together.
 */
#include "features/calls/media/gst_video_stream.h"

#include "features/calls/media/gst_support.h"

#include <gst/app/gstappsink.h>
#include <gst/video/video.h>

namespace calls {

namespace {

GstFlowReturn newSample(GstAppSink *sink, gpointer data)
{
    const auto relay = *static_cast<std::shared_ptr<FrameRelay> *>(data);
    GstSample *sample = gst_app_sink_pull_sample(sink);
    if (!sample)
        return GST_FLOW_OK;
    GstVideoInfo info;
    GstBuffer *buffer = gst_sample_get_buffer(sample);
    GstCaps *caps = gst_sample_get_caps(sample);
    GstMapInfo map;
    // The size limits come before the image is allocated, and the mapping comes last so that only
    // a mapped buffer reaches the unmap below.
    if (caps && buffer && gst_video_info_from_caps(&info, caps) && info.width > 0 && info.height > 0
        && info.width <= 8192 && info.height <= 8192
        && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        const int width = GST_VIDEO_INFO_WIDTH(&info);
        const int height = GST_VIDEO_INFO_HEIGHT(&info);
        const auto stride = gsize(GST_VIDEO_INFO_PLANE_STRIDE(&info, 0));
        // A 640x360 frame needs a stride of at least 2560 bytes and, at that stride, 921600 mapped
        // bytes. Rows are copied singly because the source stride may include padding.
        if (map.size >= stride * gsize(height) && stride >= gsize(width) * 4) {
            QImage frame(width, height, QImage::Format_RGBX8888);
            for (int row = 0; row < height; ++row)
                memcpy(frame.scanLine(row), map.data + stride * gsize(row), size_t(width) * 4);
            relay->frames++;
            bool post = false;
            {
                std::lock_guard lock(relay->mutex);
                relay->newest = std::move(frame);
                // If three frames arrive while the main loop is busy, the first queues the task
                // and the next two only replace the image, so the task shows the third.
                post = !relay->posted;
                relay->posted = true;
            }
            if (post)
                gst::onMainLoop([weak = std::weak_ptr(relay)] {
                    const auto held = weak.lock();
                    if (!held)
                        return;
                    if (held->stream)
                        held->stream->takeNewest();
                    else {
                        std::lock_guard lock(held->mutex);
                        held->posted = false; // kept for the stream that binds later
                    }
                });
        }
        gst_buffer_unmap(buffer, &map);
    }
    gst_sample_unref(sample);
    return GST_FLOW_OK;
}

} // namespace

void FrameRelay::attach(const std::shared_ptr<FrameRelay> &relay, GstElement *appsink)
{
    // The sink holds one buffer and drops the older one, and with sync off it delivers frames on
    // arrival instead of waiting for their clock time.
    g_object_set(
        appsink, "max-buffers", 1u, "drop", TRUE, "sync", FALSE, "emit-signals", FALSE, nullptr);
    // Frames may be long in coming (a closed valve, a keyframe awaited): the pipeline plays on.
    gst::playsAtOnce(appsink);
    GstAppSinkCallbacks callbacks {};
    callbacks.new_sample = newSample;
    // The appsink owns this heap-allocated shared_ptr and deletes it with its callbacks, so the
    // relay can't vanish under newSample.
    gst_app_sink_set_callbacks(GST_APP_SINK(appsink), &callbacks,
        new std::shared_ptr<FrameRelay>(relay),
        [](gpointer data) { delete static_cast<std::shared_ptr<FrameRelay> *>(data); });
}

GstVideoStream::GstVideoStream(
    std::shared_ptr<FrameRelay> relay, std::string facingMode, GstElement *pipeline)
    : m_relay(std::move(relay))
    , m_facingMode(std::move(facingMode))
    , m_pipeline(pipeline)
{
    // Binding comes first, then any frame that arrived before the stream existed is collected at
    // once. It must run on the main loop, where the relay's stream pointer is read.
    m_relay->stream = this;
    takeNewest();
}

GstVideoStream::~GstVideoStream()
{
    stop();
}

void GstVideoStream::stop()
{
    m_stopped = true;
    if (!m_pipeline)
        return;
    // An element must reach the NULL state before its last reference goes. Clearing the pointer
    // afterwards makes a second stop(), such as the destructor's, harmless.
    gst_element_set_state(m_pipeline, GST_STATE_NULL);
    gst_object_unref(m_pipeline);
    m_pipeline = nullptr;
}

void GstVideoStream::takeNewest()
{
    QImage frame;
    {
        std::lock_guard lock(m_relay->mutex);
        frame = std::move(m_relay->newest);
        m_relay->newest = QImage();
        m_relay->posted = false;
    }
    // Empty when the constructor already took the frame that a queued task was meant to deliver.
    if (frame.isNull())
        return;
    m_frame = std::move(frame);
    // Emitted after the lock is released, so slots neither hold up the streaming thread nor
    // deadlock by calling back in.
    emit frameChanged();
}

} // namespace calls
