// What this client sends: the microphone and camera senders of the publish connection, their
// publication to the unit, the gates that let them send, and the camera's changes.
#include "features/calls/group/sfu_group_media_parts.h"

namespace calls {

using namespace group_media;

// Builds the outgoing camera path camera bin, valve, encoder, payloader, caps filter and a
// requested webrtcbin pad, starts it with the valve shut, and leaves publishing to publish().
// Answers true when a sender exists already, false without a publish connection or a working
// camera. m_video is set only after every link has succeeded.
bool SfuGroupMedia::addCameraSender()
{
    if (m_video || !m_publisher)
        return m_video != nullptr;
    auto camera = gst::cameraChain(m_cameraDeviceId);
    if (!camera.bin)
        return false;
    auto sender = std::make_unique<VideoSender>();
    auto *pipeline = GST_BIN(m_publisher->pipeline());
    auto *valve = gst::make("valve");
    auto *encoder = gst::make("vp8enc");
    auto *payloader = gst::sealedVp8Payloader();
    // The same random SSRC goes into the caps and the payloader, so the one announced in the offer
    // is the one the packets carry.
    const auto videoSsrc = g_random_int();
    auto *caps = gst::capsFilter(withSsrc(kVp8Caps, videoSsrc).c_str());
    if (valve)
        g_object_set(valve, "drop", TRUE, nullptr);
    // Key frames mostly on request: a subscriber's request comes back through the unit.
    gst::configureVp8Encoder(encoder);
    if (payloader)
        g_object_set(payloader, "pt", kVp8Payload, "ssrc", videoSsrc, nullptr);
    if (!gst::addAndLink(pipeline, {valve, encoder, payloader, caps})) {
        // The bin is still floating because no pipeline has taken it. Sinking the floating
        // reference and dropping it frees the bin.
        gst_object_unref(gst_object_ref_sink(camera.bin));
        return false;
    }
    sender->sink = gst_element_request_pad_simple(m_publisher->webrtc(), "sink_%u");
    auto *capsSource = gst_element_get_static_pad(caps, "src");
    const bool linked = sender->sink && gst_pad_link(capsSource, sender->sink) == GST_PAD_LINK_OK;
    gst_object_unref(capsSource);
    // The request gave us a reference of our own. webrtcbin keeps the pad alive, so the stored
    // pointer is only borrowed.
    if (sender->sink)
        gst_object_unref(sender->sink);
    // Elements link only under a common parent, so the bin joins the pipeline before it is linked.
    // The pipeline now owns it, and removing it on failure is enough to let it go.
    gst_bin_add(pipeline, camera.bin);
    if (!linked || !gst_element_link(camera.bin, valve)) {
        gst_bin_remove(pipeline, camera.bin);
        return false;
    }
    sender->camera = camera.bin;
    // These references are the sender's own, given back in its destructor. They keep both elements
    // valid for property changes and key-frame requests.
    sender->valve = GST_ELEMENT(gst_object_ref(valve));
    sender->encoder = GST_ELEMENT(gst_object_ref(encoder));
    if (m_engine->sealed) {
        // The sealer sits on the encoder's source pad, where a buffer is still a whole encoded
        // frame. After the payloader it would be cut into packets.
        auto *encoded = sourcePad(encoder);
        sender->sealer = m_sealers(encoded, SfuFrameCodec::Vp8);
        gst_object_unref(encoded);
    }
    sender->preview = std::make_shared<GstVideoStream>(camera.preview, camera.facingMode);
    syncStates({camera.bin, valve, encoder, payloader, caps});
    m_video = std::move(sender);
    applyKeys();
    return true;
}

// Takes the camera down but leaves the rest of its path in the pipeline. The sender leaves m_video
// first, so applyLocalEnabling and cameraVideo see no camera from then on. Does nothing when there
// is none.
void SfuGroupMedia::removeCamera()
{
    if (!m_video)
        return;
    auto sender = std::move(m_video);
    g_object_set(sender->valve, "drop", TRUE, nullptr);
    if (!sender->trackId.empty())
        m_signal.unpublish(sender->trackId);
    if (sender->camera && m_publisher) {
        // An element has to be in the NULL state before its last reference goes, and the removal
        // drops the pipeline's reference. Stopping it also makes the capture device available
        // again.
        gst_element_set_state(sender->camera, GST_STATE_NULL);
        gst_element_unlink(sender->camera, sender->valve);
        gst_bin_remove(GST_BIN(m_publisher->pipeline()), sender->camera);
    }
    sender->camera = nullptr;
    if (sender->preview)
        sender->preview->stop();
    sender->preview.reset();
    if (sender->sealer)
        sender->sealer->clearKeys();
    m_videoReady = false;
    // Its m-line stays, gated: the unit never reuses one, and neither do we.
    m_retiredVideo.push_back(std::move(sender));
}

// Runs one offer and answer exchange for whatever is not published yet: the microphone, the camera
// or both. Each wait may outlast this object or its connection, so after each one the guard, the
// closed flag and the publisher pointer are checked before any member is used.
QCoro::Task<void> SfuGroupMedia::publish()
{
    QPointer guard(this);
    const auto publisher = m_publisher.get();
    auto offering = publisher->offer();
    auto offer = co_await std::move(offering);
    if (!guard || m_closed || publisher != m_publisher.get())
        throw std::runtime_error("the publish connection went away");
    // The engine appends a section per new sender, in the order the senders came: the
    // microphone before any camera.
    const auto sections = gst::mediaSections(offer);
    std::vector<SfuPublishedMid> mids;
    bool audioWanted = !m_audioPublished;
    bool videoWanted = m_video && !m_video->published;
    // Sections from earlier exchanges are skipped. With the microphone published alone
    // m_publishedSections is 1, so a camera added later is looked for from index 1; in a first
    // exchange with both, index 0 gives the audio mid and index 1 the video mid.
    for (std::size_t i = m_publishedSections; i < sections.size(); ++i) {
        const auto &section = sections[i];
        if (section.mid.empty())
            continue;
        if (audioWanted && section.kind == "audio") {
            m_audioMid = section.mid;
            mids.push_back({m_audioMid, "audio"});
            audioWanted = false;
        } else if (videoWanted && section.kind == "video") {
            m_video->mid = section.mid;
            mids.push_back({m_video->mid, "video"});
            videoWanted = false;
        }
    }
    // A sender without a section would count as published and yet have no mid to send on, so the
    // exchange stops before the unit hears of it.
    if (audioWanted || videoWanted)
        throw std::runtime_error("the offer lacks a section for a new track");
    auto publishing = m_signal.publish(offer, mids);
    auto answer = co_await std::move(publishing);
    if (!guard || m_closed || publisher != m_publisher.get())
        throw std::runtime_error("the publish connection went away");
    auto accepting = publisher->acceptAnswer(answer);
    co_await std::move(accepting);
    if (!guard || m_closed || publisher != m_publisher.get())
        throw std::runtime_error("the publish connection went away");
    // The published flags and the section count move only after the answer is accepted. When an
    // exchange fails before that, the next one searches from the same index again.
    m_audioPublished = true;
    if (m_video)
        m_video->published = true;
    m_publishedSections = sections.size();
}

QCoro::Task<void> SfuGroupMedia::publishCamera()
{
    co_await publish();
}

// Sets both outgoing gates from the current state. It may be called after any change, since
// repeating it with the same state alters nothing and asks for no extra key frame.
void SfuGroupMedia::applyLocalEnabling()
{
    const bool allowed = connected() && !m_awaitingKeys && !m_held;
    auto &engine = *m_engine;
    if (engine.audioValve) {
        // A user's mute leaves the valve open and silences the volume element, so the audio stream
        // goes on carrying silence. Only a lost connection, missing keys or a hold shuts the valve
        // itself.
        g_object_set(engine.audioValve, "drop", !allowed, nullptr);
        g_object_set(engine.micVolume, "mute", m_muted || !allowed, nullptr);
        engine.audioOpen = allowed;
    }
    if (m_video) {
        const bool open = allowed && m_cameraWanted && m_videoReady;
        g_object_set(m_video->valve, "drop", !open, nullptr);
        // Whoever receives decodes from a key frame on; a reopened gate does not bring one.
        if (open && !m_video->open)
            requestKeyFrame(m_video->encoder);
        m_video->open = open;
    }
}

// The local gate closes before the unit is told, so silence does not depend on the signal. Before
// the track has an id there is nothing to tell the unit about, and the local state alone holds.
void SfuGroupMedia::mute(bool muted)
{
    m_muted = muted;
    applyLocalEnabling();
    if (!m_audioTrackId.empty())
        m_signal.mute(m_audioTrackId, muted);
}

// Only moves the gate. The capture device keeps running and the track stays published; startVideo
// and stopVideo are the pair that add and remove the sender.
void SfuGroupMedia::camera(bool wanted)
{
    m_cameraWanted = wanted;
    applyLocalEnabling();
}

QCoro::Task<void> SfuGroupMedia::setSpeakerphone(bool on)
{
    (void)on;
    throw CallFailure("Громкая связь недоступна.");
    // Never reached, but it makes the function a coroutine, so the failure arrives when the task
    // is awaited and not at the call.
    co_return;
}

std::shared_ptr<CallVideoStream> SfuGroupMedia::cameraVideo() const
{
    return m_video ? m_video->preview : nullptr;
}

// The camera

QCoro::Task<void> SfuGroupMedia::startVideo()
{
    if (m_closed || m_disconnected)
        co_return;
    // The wish is recorded before the serial step, so a sender that already exists opens at once
    // and does not wait for queued work.
    m_cameraWanted = true;
    applyLocalEnabling();
    co_await serial([this]() -> QCoro::Task<void> { co_await cameraOn(); });
}

// Brings the camera up, or just reopens its gate when a sender exists. Without a publish
// connection only m_videoWanted is kept. If the microphone is not published yet, the sender is
// added but not offered here, since the first publish() takes both.
QCoro::Task<void> SfuGroupMedia::cameraOn()
{
    QPointer guard(this);
    if (!co_await waitForReconnection() || !guard)
        co_return;
    if (m_video) {
        applyLocalEnabling();
        co_return;
    }
    m_videoWanted = true;
    if (!m_publisher) // the camera starts with the connections
        co_return;
    if (m_audioPublished && m_publishedSections >= kMaxLines) {
        // No m-line left for it: the camera comes with fresh connections.
        refreshConnections("the publish connection has no m-line left");
        co_return;
    }
    if (!addCameraSender()) {
        m_videoWanted = false;
        throw CallFailure(kNoDevice);
    }
    if (m_audioPublished) {
        // A co_await is not allowed inside a catch block, and the clean-up below awaits cameraOff.
        // The exception is therefore carried out in a pointer and rethrown afterwards.
        auto failure = std::make_shared<std::exception_ptr>();
        co_await core::caught(publishCamera(), failure);
        if (!guard || m_closed)
            co_return;
        if (*failure && m_reconnecting) {
            qCInfo(lcCallMedia) << "the camera waits for fresh connections";
            co_return; // a refresh under way brings the camera along
        }
        if (*failure) {
            suspend();
            co_await cameraOff();
            std::rethrow_exception(*failure);
        }
        applyKeys();
        // The gate may open only with the track published and the keys in place. While keys are
        // awaited m_videoReady stays false, and applyLocalEnabling keeps the valve shut.
        m_videoReady = !m_awaitingKeys;
    }
    applyLocalEnabling();
    pulse();
}

QCoro::Task<void> SfuGroupMedia::stopVideo()
{
    m_cameraWanted = false;
    // With the wish withdrawn the gate shuts here, so no further picture leaves while the removal
    // waits its turn.
    applyLocalEnabling();
    co_await serial([this]() -> QCoro::Task<void> { co_await cameraOff(); });
}

QCoro::Task<void> SfuGroupMedia::cameraOff()
{
    m_videoWanted = false;
    removeCamera();
    pulse();
    co_return;
}

// Replaces only the bin ahead of the valve. Encoder, sealer, SSRC and m-line stay, so no new offer
// is needed. Without a running camera the id is just remembered for addCameraSender.
QCoro::Task<void> SfuGroupMedia::changeCamera(std::string deviceId)
{
    QPointer guard(this);
    if (!co_await waitForReconnection() || !guard)
        co_return;
    if (!m_video || !m_publisher || !m_video->camera) {
        m_cameraDeviceId = deviceId;
        co_return;
    }
    // The new chain is made while the old camera still runs, so a device that cannot be built
    // leaves the picture untouched.
    auto camera = gst::cameraChain(deviceId);
    if (!camera.bin)
        throw CallFailure("Нет доступа к камере.");
    auto *pipeline = GST_BIN(m_publisher->pipeline());
    auto &sender = *m_video;
    // The old camera is stopped before the new bin is started, so the two never capture at the
    // same time.
    gst_element_set_state(sender.camera, GST_STATE_NULL);
    gst_element_unlink(sender.camera, sender.valve);
    gst_bin_remove(pipeline, sender.camera);
    sender.camera = nullptr;
    gst_bin_add(pipeline, camera.bin);
    if (!gst_element_link(camera.bin, sender.valve)
        || !gst_element_sync_state_with_parent(camera.bin)) {
        gst_element_set_state(camera.bin, GST_STATE_NULL);
        gst_bin_remove(pipeline, camera.bin);
        // Back on the camera that ran, when it still can; the failure reaches the caller.
        auto previous = gst::cameraChain(m_cameraDeviceId);
        if (previous.bin) {
            gst_bin_add(pipeline, previous.bin);
            if (gst_element_link(previous.bin, sender.valve)
                && gst_element_sync_state_with_parent(previous.bin)) {
                sender.camera = previous.bin;
                if (sender.preview)
                    sender.preview->stop();
                sender.preview
                    = std::make_shared<GstVideoStream>(previous.preview, previous.facingMode);
            } else {
                gst_bin_remove(pipeline, previous.bin);
            }
        }
        pulse();
        // Thrown even when the earlier camera runs again, because the requested device was not
        // selected. m_cameraDeviceId still names the earlier one.
        throw CallFailure("Нет доступа к камере.");
    }
    sender.camera = camera.bin;
    if (sender.preview)
        sender.preview->stop();
    sender.preview = std::make_shared<GstVideoStream>(camera.preview, camera.facingMode);
    m_cameraDeviceId = deviceId;
    // The picture changes completely here, and a key frame spares receivers from building it on
    // the old camera's frames.
    requestKeyFrame(sender.encoder);
    pulse();
}

QCoro::Task<void> SfuGroupMedia::selectCamera(std::string deviceId)
{
    co_await serial([this, deviceId]() -> QCoro::Task<void> { co_await changeCamera(deviceId); });
}

QCoro::Task<void> SfuGroupMedia::switchCamera()
{
    co_await serial([this]() -> QCoro::Task<void> {
        QPointer guard(this);
        if (!co_await waitForReconnection() || !guard || !m_video)
            co_return;
        std::vector<MediaDevice> cameras;
        for (auto &device : gst::listDevices())
            if (device.kind == "videoinput" && cameras.size() < 16)
                cameras.push_back(std::move(device));
        if (cameras.size() < 2)
            throw CallFailure("Нет другой камеры для переключения.");
        // Picks the device after the current one and wraps round: with three cameras and the last
        // in use, (2 + 1) % 3 gives 0. If the current id is not in the list, the first camera is
        // taken.
        std::size_t next = 0;
        for (std::size_t i = 0; i < cameras.size(); ++i)
            if (cameras[i].id == m_cameraDeviceId) {
                next = (i + 1) % cameras.size();
                break;
            }
        const auto id = cameras[next].id;
        // Goes to changeCamera directly, as this already runs inside serial, which selectCamera
        // would enter again.
        co_await changeCamera(id);
    });
}

QCoro::Task<void> SfuGroupMedia::selectAudioInput(std::string deviceId)
{
    // The choice is kept even when there is no source to change now. A running source is restarted
    // around the change, so it lets go of the old device and opens the chosen one; a source
    // without a device property is left alone.
    m_devices.input = deviceId;
    auto *source = m_engine->micSource;
    if (m_closed || !source || deviceId.empty()
        || !g_object_class_find_property(G_OBJECT_GET_CLASS(source), "device"))
        co_return;
    gst_element_set_state(source, GST_STATE_NULL);
    g_object_set(source, "device", deviceId.c_str(), nullptr);
    gst_element_sync_state_with_parent(source);
}

} // namespace calls
