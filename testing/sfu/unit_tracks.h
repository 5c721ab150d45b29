#pragma once

// The unit's media path for one published track. The publisher's RTP enters a tee; each
// subscriber gets a leaky queue into an appsink whose packets, with the subscriber's payload type
// written in, go out of an appsrc into the subscriber's webrtcbin. Nothing is depayloaded on the
// way; key-frame requests coming back from a subscriber are sent on upstream to the publisher.
// A side branch tries to decode what arrives without the seal, to show that nothing reaches the
// unit in clear. Sealed frames are kept from its decoder: a VP8 decoder takes some of them for
// pictures (a frame with one token partition has no sizes to check), and Opus decodes any bytes.
//
// Elements are never removed from the running pipeline: a stopped track or forwarding only stops
// passing data. A test unit lives for one test process, and removing linked elements while
// other branches stream is where dynamic pipelines break.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

typedef struct _GstElement GstElement;
typedef struct _GstPad GstPad;

namespace sfu {

enum class TrackKind { Audio, Video };

// The caps of a track's RTP under a payload type, as both ends of the unit negotiate them.
std::string rtpCaps(TrackKind kind, int payload);

struct TrackCounters
{
    std::atomic<std::uint64_t> packets = 0; // arrived from the publisher
    std::atomic<std::uint64_t> frames = 0; // depayloaded
    // Frames without the trailer every sealed frame ends in, that left their sender in clear;
    // only these go on to the side decoder.
    std::atomic<std::uint64_t> unsealed = 0;
    std::atomic<std::uint64_t> decoded = 0; // frames the side decoder produced
    // Decoded video frames that look like the test camera's picture (a white ball on black).
    std::atomic<std::uint64_t> pictures = 0;
    std::atomic<std::uint64_t> keyFrameRequests = 0; // sent on to the publisher
};

class ForwardedTrack
{
public:
    ForwardedTrack(GstElement *pipeline, TrackKind kind);
    ~ForwardedTrack();
    ForwardedTrack(const ForwardedTrack &) = delete;
    ForwardedTrack &operator=(const ForwardedTrack &) = delete;

    TrackKind kind() const { return m_kind; }
    GstElement *tee() const { return m_tee; }
    const TrackCounters &counters() const { return *m_counters; }
    std::shared_ptr<TrackCounters> sharedCounters() const { return m_counters; }
    // Links the publisher's source pad (streaming thread); false when it was linked already.
    bool attach(GstPad *source);

private:
    TrackKind m_kind;
    GstElement *m_tee = nullptr;
    std::shared_ptr<TrackCounters> m_counters;
    std::atomic<bool> m_attached = false;
};

class Forwarding
{
public:
    // Requests a send pad of webrtc (a new transceiver, send only, with the caps of payload).
    Forwarding(GstElement *pipeline, ForwardedTrack &track, GstElement *webrtc, int payload);
    ~Forwarding();
    Forwarding(const Forwarding &) = delete;
    Forwarding &operator=(const Forwarding &) = delete;

    bool valid() const { return m_sinkPad != nullptr; }
    GstPad *sinkPad() const { return m_sinkPad; }
    int payload() const;
    // Packets pass once the subscriber's answer is in, while enabled, until stopped.
    void setRunning(bool running);
    void setEnabled(bool enabled);
    // For good: the m-line goes inactive and nothing passes again.
    void stop();
    void requestKeyFrame();
    std::uint64_t forwarded() const;

private:
    struct Shared;
    std::shared_ptr<Shared> m_shared;
    GstPad *m_sinkPad = nullptr;
    GstElement *m_appsink = nullptr;
};

} // namespace sfu
