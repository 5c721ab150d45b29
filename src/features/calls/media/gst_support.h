#pragma once

// GStreamer helpers of the call media, kept out of the public headers: start-up, hopping from
// streaming threads back to the main loop, awaiting an element's promise, and building elements.

#include <chrono>
#include <functional>
#include <gst/gst.h>
#include <memory>
#include <qcoro/qcorotask.h>
#include <string>

namespace calls::gst {

// Initialises GStreamer once; false when it cannot run (the media then fails to open).
bool ready();

// Runs fn on the main loop later; fn must re-check that what it touches still exists.
void onMainLoop(std::function<void()> fn);

// A promise's outcome on the main loop: the reply (null on error, interruption or time-out).
struct PromiseReply
{
    ~PromiseReply();
    GstStructure *reply = nullptr;
    bool answered = false;
    // The engine's error text when the reply carries one.
    std::string error() const;
};

// Creates a promise, hands it to start (which emits the action signal) and waits for its reply on
// the main loop, at most limit.
QCoro::Task<std::shared_ptr<PromiseReply>> awaitPromise(
    std::function<void(GstPromise *)> start, std::chrono::milliseconds limit);

// An element of the given factory, or null; named when name is given.
GstElement *make(const char *factory, const char *name = nullptr);
// Adds the elements to bin and links them in order; false when any is null or a link fails.
bool addAndLink(GstBin *bin, std::initializer_list<GstElement *> chain);
GstElement *capsFilter(const char *caps);
// Makes a sink play as soon as it is set to: one that waited for its first buffer would take a
// running pipeline back to paused until that buffer came, and every sink added meanwhile would
// wait too, filling the queues that feed it. Returns sink.
GstElement *playsAtOnce(GstElement *sink);
// The queue that takes a remote stream from webrtcbin: when full it drops the oldest rather than
// hold webrtcbin's streaming thread, whose stream lock the engine's own thread may be waiting for.
GstElement *remoteQueue();

} // namespace calls::gst
