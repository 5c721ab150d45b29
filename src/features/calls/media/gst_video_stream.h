#pragma once

// A video stream fed by an appsink: the streaming thread keeps only the newest frame and asks the
// main loop once to take it, so a slow screen drops frames instead of queueing them.

#include "features/calls/controller/call_media.h"

#include <QImage>
#include <QPointer>
#include <atomic>
#include <gst/gst.h>
#include <memory>
#include <mutex>

namespace calls {

class GstVideoStream;

// The thread-side half; made wherever the appsink is made, bound to its stream on the main loop.
struct FrameRelay
{
    std::mutex mutex;
    QImage newest; // guarded
    bool posted = false; // guarded: a hand-over to the main loop is queued
    std::atomic<long long> frames = 0;
    QPointer<GstVideoStream> stream; // main loop only

    // Sets appsink's callbacks (RGBx frames expected); the relay lives as long as the appsink.
    static void attach(const std::shared_ptr<FrameRelay> &relay, GstElement *appsink);
};

class GstVideoStream : public CallVideoStream
{
    Q_OBJECT

public:
    // pipeline, when given, is owned: stop() and the destructor end it.
    GstVideoStream(std::shared_ptr<FrameRelay> relay, std::string facingMode = {},
        GstElement *pipeline = nullptr);
    ~GstVideoStream() override;

    int trackCount() const override { return m_stopped ? 0 : 1; }
    QImage currentFrame() const override { return m_frame; }
    std::string facingMode() const override { return m_facingMode; }

    void stop();
    void takeNewest();
    long long frames() const { return m_relay->frames; }

private:
    std::shared_ptr<FrameRelay> m_relay;
    std::string m_facingMode;
    GstElement *m_pipeline = nullptr;
    QImage m_frame;
    bool m_stopped = false;
};

} // namespace calls
