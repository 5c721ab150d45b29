#pragma once

// What the files of the group media share: the state the streaming threads reach (the engine),
// one remote track's playback, one camera publication, and small GStreamer helpers. Private to
// sfu_group_*.cpp.

#include "core/diagnostics/global_diagnostics.h"
#include "core/failure/caught.h"
#include "core/id/uuid.h"
#include "features/calls/controller/call_latch.h"
#include "features/calls/domain/call_failure.h"
#include "features/calls/group/device_key_provider.h"
#include "features/calls/group/sfu_frame_probe.h"
#include "features/calls/group/sfu_group_media.h"
#include "features/calls/group/sfu_vp8_rtp.h"
#include "features/calls/media/gst_support.h"
#include "features/calls/media/gst_video_stream.h"
#include "features/calls/media/media_chains.h"
#include "features/calls/media/media_elements.h"
#include "features/calls/media/webrtcbin_descriptions.h"
#include "features/calls/media/webrtcbin_peer.h"

#include <QLoggingCategory>
#include <gst/video/video.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>
#include <mutex>

Q_DECLARE_LOGGING_CATEGORY(lcCallMedia)

namespace calls {

namespace group_media {

constexpr int kOpusPayload = 111;
constexpr int kVp8Payload = 96;
constexpr const char *kOpusCaps = "application/x-rtp,media=audio,encoding-name=OPUS,payload=111,"
                                  "clock-rate=48000,encoding-params=(string)2";
constexpr const char *kVp8Caps
    = "application/x-rtp,media=video,encoding-name=VP8,payload=96,clock-rate=90000";

inline const char *const kNoDevice = "Нет доступа к микрофону или камере.";

// A participant as the media keeps it: the unit, the server's key sets and the screens may each
// write the same account id in either letter case, so every identity is kept in lower case.
inline std::string identityKey(const std::string &identity)
{
    return core::canonicalUuidText(identity).value_or(identity);
}

// The engine ties a sent stream to its m-line, in the offer and at the far end, by the SSRC its
// caps announce; without one the unit may take a camera's packets for the microphone's.
inline std::string withSsrc(const char *caps, guint ssrc)
{
    return std::string(caps) + ",ssrc=(uint)" + std::to_string(ssrc);
}

inline GstPad *sourcePad(GstElement *element)
{
    return gst_element_get_static_pad(element, "src");
}

inline void requestKeyFrame(GstElement *element)
{
    gst_element_send_event(
        element, gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
}

// Starts elements added to a running pipeline, the sink end first.
inline void syncStates(std::initializer_list<GstElement *> elements)
{
    std::vector<GstElement *> list(elements);
    for (auto it = list.rbegin(); it != list.rend(); ++it)
        gst_element_sync_state_with_parent(*it);
}

inline void release(GstElement *&element)
{
    if (element)
        gst_object_unref(element);
    element = nullptr;
}

struct DecodedFrames
{
    std::atomic<long long> audio = 0;
    std::atomic<long long> video = 0;
};

} // namespace group_media

// A remote track's playback, built on a streaming thread when its pad appears.
struct SfuGroupMedia::RemoteBranch
{
    ~RemoteBranch()
    {
        group_media::release(valve);
        group_media::release(depay);
    }

    std::string mid;
    SfuOfferedTrack track;
    std::unique_ptr<SfuFrameProbe> opener;
    GstElement *valve = nullptr; // referenced
    GstElement *depay = nullptr; // referenced: key-frame requests start there
    std::shared_ptr<FrameRelay> relay; // video only
    std::shared_ptr<GstVideoStream> video; // made on the main loop
    bool live = true; // the unit still lists its m-line
    bool open = false;
};

// One camera publication: the camera's bin ahead of a gate, an encoder, its sealer and the
// payloader on an m-line of its own.
struct SfuGroupMedia::VideoSender
{
    ~VideoSender()
    {
        if (preview)
            preview->stop();
        group_media::release(valve);
        group_media::release(encoder);
    }

    GstElement *camera = nullptr; // owned by the pipeline while it runs
    GstElement *valve = nullptr; // referenced
    GstElement *encoder = nullptr; // referenced
    GstPad *sink = nullptr; // webrtcbin's, owned by it
    std::unique_ptr<SfuFrameProbe> sealer;
    std::shared_ptr<GstVideoStream> preview;
    std::string mid;
    std::string trackId;
    bool published = false;
    bool open = false;
};

// What the streaming threads touch; reached from them by a shared pointer.
struct SfuGroupMedia::Engine : std::enable_shared_from_this<SfuGroupMedia::Engine>
{
    std::mutex mutex;
    std::map<std::string, SfuOfferedTrack> offered; // guarded: mid -> track
    std::vector<gst::MediaSection> offeredSections; // guarded: of the unit's last offer
    // guarded: each keyed sender's newest frame key and index, so that a new track opens its
    // first frame already
    std::map<std::string, std::pair<int, std::shared_ptr<const SfuFrameKey>>> senderKeys;
    // guarded: each sender's replay guard, shared by every branch that carries the sender and
    // kept across new connections, so that the unit cannot play a frame twice by listing its
    // track again
    std::map<std::string, std::shared_ptr<SfuReplayGuard>> replayGuards;
    std::string outputDevice; // guarded
    GstElement *echoProbe = nullptr; // guarded: the first audio playback takes it
    bool closed = false; // guarded
    // guarded: frames decoded per sender, kept across resumes, so that a bug report tells whose
    // media played and whose did not
    std::map<std::string, std::shared_ptr<group_media::DecodedFrames>> decoded;
    bool sealed = true; // false only in the clear benchmark; fixed before any connection
    QPointer<SfuGroupMedia> owner; // main loop only

    // Engine-side elements of the current publish connection; main loop only.
    GstElement *micSource = nullptr;
    GstElement *micVolume = nullptr;
    GstElement *audioValve = nullptr;
    bool audioOpen = false;

    ~Engine()
    {
        if (echoProbe)
            gst_object_unref(echoProbe);
    }

    void post(std::function<void(SfuGroupMedia &)> fn)
    {
        gst::onMainLoop([weak = weak_from_this(), fn = std::move(fn)] {
            const auto engine = weak.lock();
            if (engine && engine->owner && !engine->owner->m_closed)
                fn(*engine->owner);
        });
    }

    // One decoder's count, owned by its probe: the probe may fire until its pipeline stops,
    // after the branch itself has gone.
    struct DecoderCount
    {
        std::weak_ptr<Engine> engine;
        std::shared_ptr<group_media::DecodedFrames> frames;
        std::string identity;
        bool video = false;
        std::atomic<bool> first = true;
    };

    static GstPadProbeReturn countDecoded(GstPad *, GstPadProbeInfo *, gpointer data);

    std::shared_ptr<group_media::DecodedFrames> decodedFrom(const std::string &identity)
    {
        std::lock_guard lock(mutex);
        auto &frames = decoded[identity];
        if (!frames)
            frames = std::make_shared<group_media::DecodedFrames>();
        return frames;
    }

    // The sender's replay guard; none when too many senders have one already. Call locked.
    std::shared_ptr<SfuReplayGuard> replayGuardOf(const std::string &identity);

    // A pad of the subscribe connection, on a streaming thread.
    void remotePad(GstElement *pipeline, GstPad *pad);
};

} // namespace calls
