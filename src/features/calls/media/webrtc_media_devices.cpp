// The call's devices under a running call: the microphone, the speaker and the camera.

#include "features/calls/controller/call_latch.h"
#include "features/calls/domain/call_failure.h"
#include "features/calls/media/media_sources.h"
#include "features/calls/media/webrtc_media_engine.h"

#include <gst/video/video.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>
#include <qcoro/qcorosignal.h>

namespace calls {

using namespace webrtc_media;

namespace {

// An explicit id is returned unchecked. An empty one becomes the first listed device of that kind
// whose id is neither empty nor "default": from "default", "hw1", "hw2" it picks "hw1". With none
// left it throws, so callers go on with a non-empty id.
std::string resolveAudioDevice(const std::string &id, const char *kind)
{
    if (!id.empty())
        return id;
    for (const auto &device : gst::listDevices())
        if (device.kind == kind && !device.id.empty() && device.id != "default")
            return device.id;
    throw CallFailure("Аудиоустройство не найдено.");
}

// One playing branch's sink replaced by a sink for another device, where no buffer passes the
// element that feeds it.
struct OutputSwap
{
    std::shared_ptr<WebRtcMedia::Engine> engine;
    WebRtcMedia::Engine::Output output;
    GstElement *sink = nullptr; // held until the pipeline takes it
    std::string device;
    std::shared_ptr<CallLatch> done = std::make_shared<CallLatch>();
    bool swapped = false; // written before done opens

    ~OutputSwap()
    {
        if (sink)
            gst_object_unref(sink);
    }

    // Runs when the feeder's source pad is idle, which may be inside gst_pad_add_probe itself or
    // later on a streaming thread. The local copy keeps the swap alive after GST_PAD_PROBE_REMOVE
    // frees the probe's data, and the latch is opened through the main loop, not on whichever
    // thread ran the probe.
    static GstPadProbeReturn run(GstPad *, GstPadProbeInfo *, gpointer data)
    {
        const auto swap = *static_cast<std::shared_ptr<OutputSwap> *>(data);
        swap->replace();
        gst::onMainLoop([swap] { swap->done->open(); });
        return GST_PAD_PROBE_REMOVE;
    }

    void replace()
    {
        // The lock spans the whole exchange, so teardown cannot clear the outputs halfway and
        // found stays valid. A sink no longer listed means the branch has gone or was given
        // another sink since the snapshot; nothing is touched then.
        std::lock_guard lock(engine->mutex);
        const auto found = std::find_if(engine->outputs.begin(), engine->outputs.end(),
            [&](const auto &o) { return o.sink == output.sink; });
        if (engine->closed || found == engine->outputs.end())
            return;
        auto *bin = GST_BIN(engine->pipeline);
        // gst_bin_remove drops the bin's reference, so an extra one keeps the old sink alive in
        // case it must be put back. It goes to NULL first because an element must be stopped
        // before it can be disposed of.
        auto *old = GST_ELEMENT(gst_object_ref(output.sink));
        gst_element_unlink(output.feeder, old);
        gst_element_set_state(old, GST_STATE_NULL);
        gst_bin_remove(bin, old);
        gst_bin_add(bin, sink);
        if (gst_element_link(output.feeder, sink) && gst_element_sync_state_with_parent(sink)) {
            found->sink = sink;
            engine->playingDevice = device;
            swapped = true;
            gst_object_unref(old);
            return;
        }
        // The old device goes on playing.
        gst_element_set_state(sink, GST_STATE_NULL);
        gst_bin_remove(bin, sink);
        // Adding the old sink gives the bin a new reference, after which the extra one can go. The
        // engine's entry still names this sink, so outputs and playingDevice need no change.
        gst_bin_add(bin, old);
        gst_element_link(output.feeder, old);
        gst_element_sync_state_with_parent(old);
        gst_object_unref(old);
    }
};

} // namespace

QCoro::Task<void> WebRtcMedia::selectAudioInput(std::string deviceId)
{
    const auto id = resolveAudioDevice(deviceId, "audioinput");
    if (m_closed || MediaSources::current().testSources)
        co_return;
    // The microphone element is the first of the capture chain: re-open it on the new device.
    GstElement *source = nullptr;
    // Without a microphone chain there is nothing to search and the call ends quietly below. The
    // walk covers the pipeline's direct children, so a source inside a nested bin is not seen.
    if (m_engine->micVolume) {
        auto *it = gst_bin_iterate_sources(GST_BIN(m_engine->pipeline));
        GValue item = G_VALUE_INIT;
        while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
            auto *element = GST_ELEMENT(g_value_get_object(&item));
            if (g_object_class_find_property(G_OBJECT_GET_CLASS(element), "device")
                && !GST_OBJECT_FLAG_IS_SET(element, GST_ELEMENT_FLAG_SINK))
                source = GST_ELEMENT(gst_object_ref(element));
            g_value_reset(&item);
        }
        g_value_unset(&item);
        gst_iterator_free(it);
    }
    if (!source)
        co_return;
    // Stopping the element first lets go of the old device; the new name takes effect as it is
    // opened again on the way back to the pipeline's state.
    gst_element_set_state(source, GST_STATE_NULL);
    g_object_set(source, "device", id.c_str(), nullptr);
    gst_element_sync_state_with_parent(source);
    gst_object_unref(source);
}

QCoro::Task<void> WebRtcMedia::selectAudioOutput(std::string deviceId)
{
    const auto id = resolveAudioDevice(deviceId, "audiooutput");
    if (m_closed)
        co_return;
    const auto engine = m_engine;
    std::vector<Engine::Output> outputs;
    {
        // The new id is stored under the lock for branches that playAudio builds later, and the
        // existing ones are copied out. The lock must be free before the probes are added: one may
        // run at once on this thread and take the same non-recursive mutex.
        std::lock_guard lock(engine->mutex);
        engine->outputDevice = id;
        outputs = engine->outputs;
    }
    // Each playing branch gets a new sink, swapped in while no buffer passes its feeder.
    for (const auto &output : outputs) {
        auto *sink = engine->makeSink(id);
        if (!sink)
            throw CallFailure("Аудиоустройство не найдено.");
        auto swap = std::make_shared<OutputSwap>();
        swap->engine = engine;
        swap->output = output;
        swap->sink = GST_ELEMENT(gst_object_ref_sink(sink));
        swap->device = id;
        auto *pad = gst_element_get_static_pad(output.feeder, "src");
        gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_IDLE, OutputSwap::run,
            new std::shared_ptr<OutputSwap>(swap),
            [](gpointer data) { delete static_cast<std::shared_ptr<OutputSwap> *>(data); });
        gst_object_unref(pad);
        QPointer guard(this);
        // Waiting on a signal already emitted would last until the limit, hence the check first.
        // The limit also covers a feeder whose pad stays busy.
        if (!swap->done->isOpen())
            co_await qCoro(swap->done.get(), &CallLatch::wasOpened, kOutputLimit);
        if (!guard || m_closed)
            co_return;
        // Still false when replace found the branch gone, when the new sink did not link or start,
        // or when the limit ran out. The first such branch ends the loop.
        if (!swap->swapped)
            throw CallFailure("Аудиоустройство не найдено.");
    }
}

// Built once and kept: stopCamera shuts the valve but leaves this chain in place, and a set
// videoValve marks it complete.
void WebRtcMedia::ensureVideoSender()
{
    auto &engine = *m_engine;
    if (engine.videoValve)
        return;
    auto *valve = gst::make("valve");
    auto *encoder = gst::make("vp8enc");
    auto *payloader = gst::make("rtpvp8pay");
    const int payload = m_receiveOnlyVideoAdded ? kSecondVideoPayload : kVideoPayload;
    const auto capsText = videoCaps(payload);
    auto *caps = gst::capsFilter(capsText.c_str());
    if (valve)
        g_object_set(valve, "drop", TRUE, nullptr);
    gst::configureVp8Encoder(encoder);
    if (payloader)
        g_object_set(payloader, "pt", payload, nullptr);
    if (!gst::addAndLink(GST_BIN(engine.pipeline), {valve, encoder, payloader, caps}))
        throw std::runtime_error("cannot build the video sender");
    // A requested pad is a sendrecv transceiver that the next offer or answer takes up; its
    // direction never changes after that, the valve gates what it sends.
    if (!gst_element_link_pads(caps, "src", engine.webrtc, "sink_%u"))
        throw std::runtime_error("cannot add the video transceiver");
    // Downstream first, from the caps filter next to webrtcbin back to the valve, so what an
    // element pushes finds the next one running.
    for (auto *element : {caps, payloader, encoder, valve})
        gst_element_sync_state_with_parent(element);
    engine.videoValve = valve;
    engine.videoEncoder = encoder;
}

QCoro::Task<void> WebRtcMedia::startCamera(std::string deviceId)
{
    auto &engine = *m_engine;
    auto camera = gst::cameraChain(deviceId);
    if (!camera.bin)
        throw CallFailure("Нет доступа к камере.");
    try {
        ensureVideoSender();
    } catch (...) {
        // The bin is still floating here, as no pipeline has taken it; sinking and dropping the
        // reference frees it. After gst_bin_add, gst_bin_remove does that job.
        gst_object_unref(gst_object_ref_sink(camera.bin));
        throw;
    }
    auto *bin = camera.bin;
    const auto &facing = camera.facingMode;
    const auto &relay = camera.preview;
    gst_bin_add(GST_BIN(engine.pipeline), bin);
    if (!gst_element_link(bin, engine.videoValve)) {
        gst_bin_remove(GST_BIN(engine.pipeline), bin);
        throw CallFailure("Нет доступа к камере.");
    }
    if (!gst_element_sync_state_with_parent(bin)) {
        gst_element_set_state(bin, GST_STATE_NULL);
        gst_bin_remove(GST_BIN(engine.pipeline), bin);
        throw CallFailure("Нет доступа к камере.");
    }
    // Recorded once it runs, so stopCamera has no bin to take down after a failed start. The valve
    // opens after that, with the camera already linked to it.
    engine.camera = bin;
    g_object_set(engine.videoValve, "drop", FALSE, nullptr);
    // The peer decodes from a key frame on; a restarted camera does not bring one by itself.
    gst_element_send_event(engine.videoEncoder,
        gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
    m_localVideo = std::make_shared<GstVideoStream>(relay, facing);
    // A mode other than "environment", an empty one included, counts as facing the user.
    m_facingUser = facing != "environment";
    m_runningCameraId = deviceId;
    co_return;
}

void WebRtcMedia::stopCamera()
{
    auto &engine = *m_engine;
    if (engine.videoValve)
        g_object_set(engine.videoValve, "drop", TRUE, nullptr);
    if (engine.camera) {
        gst_element_set_state(engine.camera, GST_STATE_NULL);
        gst_element_unlink(engine.camera, engine.videoValve);
        gst_bin_remove(GST_BIN(engine.pipeline), engine.camera);
        engine.camera = nullptr;
    }
    if (auto *stream = dynamic_cast<GstVideoStream *>(m_localVideo.get()))
        stream->stop();
    m_localVideo.reset();
    m_runningCameraId.clear();
}

QCoro::Task<void> WebRtcMedia::startVideo()
{
    if (m_closed)
        throwClosed();
    if (m_localVideo)
        co_return;
    co_await startCamera(m_cameraDeviceId);
}

QCoro::Task<void> WebRtcMedia::stopVideo()
{
    if (!m_closed)
        stopCamera();
    co_return;
}

QCoro::Task<void> WebRtcMedia::selectCamera(std::string deviceId)
{
    if (m_closed)
        throwClosed();
    if (!m_localVideo) {
        m_cameraDeviceId = deviceId;
        co_return;
    }
    if (deviceId.empty() && m_cameraDeviceId.empty())
        co_return;
    // A camera started with an empty id leaves m_runningCameraId empty, so the chosen id stands
    // in. Asking for the default while the first listed camera already runs by id, say "A" with
    // "A" and "B" listed, changes the preference without a restart.
    const auto current = m_runningCameraId.empty() ? m_cameraDeviceId : m_runningCameraId;
    std::string wanted = deviceId;
    if (wanted.empty()) {
        for (const auto &device : gst::listDevices())
            if (device.kind == "videoinput") {
                wanted = device.id;
                break;
            }
    }
    if (current == wanted) {
        m_cameraDeviceId = deviceId;
        co_return;
    }
    stopCamera();
    std::exception_ptr failure;
    try {
        co_await startCamera(deviceId);
    } catch (...) {
        // co_await is not allowed in a catch handler, so the exception is kept and the old camera
        // restarted outside it. m_cameraDeviceId keeps its previous value on this path.
        failure = std::current_exception();
    }
    if (failure) {
        // Back on the camera that ran; the failure still reaches the caller.
        try {
            co_await startCamera(current);
        } catch (...) { }
        std::rethrow_exception(failure);
    }
    m_cameraDeviceId = deviceId;
}

QCoro::Task<void> WebRtcMedia::switchCamera()
{
    if (m_closed)
        throwClosed();
    if (!m_localVideo)
        co_return;
    std::vector<MediaDevice> cameras;
    for (auto &device : gst::listDevices())
        if (device.kind == "videoinput")
            cameras.push_back(std::move(device));
    if (cameras.size() < 2)
        throw CallFailure("Нет другой камеры для переключения.");
    const auto current = m_runningCameraId.empty() ? m_cameraDeviceId : m_runningCameraId;
    // With A, B and C listed, running C gives (2 + 1) % 3 = 0, back to A. An empty current id
    // counts as the first entry, and an id no longer listed leaves next at 1, which is in range as
    // at least two cameras exist.
    size_t next = 1;
    for (size_t i = 0; i < cameras.size(); ++i)
        if (cameras[i].id == current || (current.empty() && i == 0)) {
            next = (i + 1) % cameras.size();
            break;
        }
    co_await selectCamera(cameras[next].id);
}

} // namespace calls
