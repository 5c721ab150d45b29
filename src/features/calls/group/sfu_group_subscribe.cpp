// What this client plays: the unit's offers on the subscribe connection, one playback branch per
// remote track as its pad appears, the gates that let a keyed sender play, the subscriptions and
// the decoded-frame counts.
#include "features/calls/group/sfu_group_media_parts.h"

#include <algorithm>

namespace calls {

using namespace group_media;

namespace {

// The media id of the m-line a remote pad of webrtcbin carries. The engine's own association of
// pads with transceivers mixes up bundled streams, so the pad's caps decide: its SSRC where the
// offer lists SSRCs, else its payload type where a single section of its kind has it.
std::string midOf(GstPad *pad, const std::vector<gst::MediaSection> &sections)
{
    // A pad has no current caps until they have been negotiated, so the caps it could carry are
    // asked for instead. Either call returns a reference, released below.
    GstCaps *caps = gst_pad_get_current_caps(pad);
    if (!caps)
        caps = gst_pad_query_caps(pad, nullptr);
    std::string media;
    guint ssrc = 0;
    gint payload = -1;
    bool hasSsrc = false;
    // Empty caps and caps that allow anything both have size 0 and hold no structure to read.
    if (caps && gst_caps_get_size(caps) > 0) {
        const auto *structure = gst_caps_get_structure(caps, 0);
        if (const char *m = gst_structure_get_string(structure, "media"))
            media = m;
        hasSsrc = gst_structure_get_uint(structure, "ssrc", &ssrc);
        gst_structure_get_int(structure, "payload", &payload);
    }
    if (caps)
        gst_caps_unref(caps);
    // An SSRC names one stream, so the first section that lists it decides. If none does, the
    // search falls through to the payload type.
    if (hasSsrc)
        for (const auto &section : sections)
            if (std::find(section.ssrcs.begin(), section.ssrcs.end(), ssrc) != section.ssrcs.end())
                return section.mid;
    // Example: a pad with audio payload 111 and a single audio section listing 111 gets that
    // section's mid. If two video sections both list 96, the second match makes the result empty.
    // The check for a negative payload comes before the cast, which would turn -1 into a huge
    // number.
    const gst::MediaSection *match = nullptr;
    for (const auto &section : sections) {
        if (section.kind != media || payload < 0
            || std::find(section.payloads.begin(), section.payloads.end(), unsigned(payload))
                == section.payloads.end())
            continue;
        if (match)
            return {}; // ambiguous: played by no one rather than by the wrong one
        match = &section;
    }
    return match ? match->mid : std::string();
}

} // namespace

// Runs on a streaming thread for each buffer that leaves a decoder. The counters are atomic, so no
// lock is taken here; the engine is reached through a weak pointer because the probe can outlive
// it.
GstPadProbeReturn SfuGroupMedia::Engine::countDecoded(GstPad *, GstPadProbeInfo *, gpointer data)
{
    auto *count = static_cast<DecoderCount *>(data);
    (count->video ? count->frames->video : count->frames->audio)++;
    // The exchange yields true for one buffer only, so each decoder logs its start once. The
    // identity is copied into the posted function, which may run after this count has been
    // deleted.
    if (count->first.exchange(false))
        if (const auto engine = count->engine.lock())
            engine->post([identity = count->identity, video = count->video](SfuGroupMedia &) {
                qCInfo(lcCallMedia).noquote().nospace()
                    << "the group media decodes " << QString::fromStdString(identity) << "'s "
                    << (video ? "video" : "audio");
            });
    return GST_PAD_PROBE_OK;
}

// Finds or creates the guard for a sender. At 64 entries it first clears out those nobody uses,
// and if that frees no place it returns null, which makes remotePad refuse the track. Example: 64
// guards of which 3 are unused shrink to 61, and the new one makes 62.
std::shared_ptr<SfuReplayGuard> SfuGroupMedia::Engine::replayGuardOf(const std::string &identity)
{
    // The unit names the senders; a sender no branch and no key refers to any more is
    // forgotten first. Its next key has a higher index than any this guard followed.
    constexpr std::size_t kMaxGuards = 64;
    if (const auto it = replayGuards.find(identity); it != replayGuards.end())
        return it->second;
    if (replayGuards.size() >= kMaxGuards)
        std::erase_if(replayGuards, [&](const auto &entry) {
            // A use count of 1 means that only this map holds the guard, so no branch is checking
            // frames against it.
            return entry.second.use_count() == 1 && !senderKeys.contains(entry.first);
        });
    if (replayGuards.size() >= kMaxGuards)
        return nullptr;
    return replayGuards[identity] = std::make_shared<SfuReplayGuard>();
}

// A pad of the subscribe connection, on a streaming thread.
void SfuGroupMedia::Engine::remotePad(GstElement *pipeline, GstPad *pad)
{
    std::optional<SfuOfferedTrack> track;
    std::shared_ptr<SfuReplayGuard> replayGuard;
    GstElement *probe = nullptr;
    std::string output;
    std::string mid;
    {
        // Everything guarded is copied out under one lock, and the branch is built after it is
        // released, so the main loop does not wait on the mutex while elements are created and
        // linked.
        std::lock_guard lock(mutex);
        if (closed)
            return;
        mid = midOf(pad, offeredSections);
        if (const auto it = offered.find(mid); it != offered.end())
            track = it->second;
        // While frames are sealed, a track without a replay guard is not played at all. Resetting
        // it here sends its pad to the discarding sink below.
        if (track && sealed && !(replayGuard = replayGuardOf(track->identity)))
            track.reset();
        // The swap hands over the probe together with the engine's reference and leaves null
        // behind, so later audio tracks are built without it.
        if (track && track->kind == "audio")
            std::swap(probe, echoProbe);
        output = outputDevice;
    }
    auto *bin = GST_BIN(pipeline);
    auto *queue = gst::remoteQueue();
    auto branch = std::make_shared<RemoteBranch>();
    branch->mid = mid;
    std::vector<GstElement *> elements; // in stream order
    GstElement *decoder = nullptr;
    bool built = false;
    // The audio path is linked in two parts, with a gap between the resampler and the second
    // converter where the echo probe fits in. The valve stands ahead of the decoder, so a closed
    // gate means that nothing is decoded or counted.
    if (track && track->kind == "audio") {
        branch->track = *track;
        branch->depay = gst::make("rtpopusdepay");
        branch->valve = gst::make("valve");
        decoder = gst::make("opusdec");
        auto *resample = gst::make("audioresample");
        auto *convert = gst::make("audioconvert");
        auto *sink = gst::speaker(output);
        elements = {queue, branch->depay, branch->valve, decoder, gst::make("audioconvert"),
            resample, convert, gst::make("audioresample"), sink};
        built = gst::addAndLink(bin,
                    {elements[0], elements[1], elements[2], elements[3], elements[4], resample})
            && gst::addAndLink(bin, {convert, elements[7], sink})
            // The echo canceller hears the first remote voice through its probe.
            && (probe ? gst_element_link_many(resample, probe, convert, nullptr)
                      : gst_element_link(resample, convert));
    } else if (track && track->kind == "video") {
        // Video ends in an appsink whose frames go to a relay. The relay is made here on the
        // streaming thread; the stream object that shows it is made later in remoteBranch.
        branch->track = *track;
        branch->depay = gst::sealedVp8Depayloader();
        branch->valve = gst::make("valve");
        decoder = gst::make("vp8dec");
        auto *sink = gst::make("appsink");
        elements = {queue, branch->depay, branch->valve, decoder, gst::make("videoconvert"),
            gst::capsFilter("video/x-raw,format=RGBx"), sink};
        built = gst::addAndLink(bin,
            {elements[0], elements[1], elements[2], elements[3], elements[4], elements[5], sink});
        if (built) {
            branch->relay = std::make_shared<FrameRelay>();
            FrameRelay::attach(branch->relay, sink);
        }
    }
    // Drops the reference taken over from the engine, whether or not the branch was built.
    if (probe)
        gst_object_unref(probe);
    // Reached for an unlisted track, for one refused a guard, and for a branch whose elements
    // could not be made or linked.
    if (!built) {
        // Whatever the unit sends on an m-line it did not list is thrown away.
        if (!track && queue)
            gst_object_unref(gst_object_ref_sink(queue));
        // The pad still needs a peer. Pushing into an unlinked pad returns a not-linked error
        // upstream, so a sink that discards everything takes the stream.
        auto *sink = gst::playsAtOnce(gst::make("fakesink"));
        if (sink && gst_bin_add(bin, sink)) {
            gst_element_sync_state_with_parent(sink);
            auto *target = gst_element_get_static_pad(sink, "sink");
            gst_pad_link(pad, target);
            gst_object_unref(target);
        }
        // No reference of the branch's own has been taken yet, and its destructor releases both
        // pointers. Clearing them keeps it from dropping references it does not hold.
        branch->depay = nullptr;
        branch->valve = nullptr;
        post([mid, listed = track.has_value()](SfuGroupMedia &) {
            qCInfo(lcCallMedia).noquote()
                << "a stream of the media unit is thrown away: m-line"
                << QString::fromStdString(mid.empty() ? std::string("unknown") : mid)
                << (listed ? "could not be played" : "was not listed");
        });
        return;
    }
    // From here the branch holds the references that its destructor gives back. They keep both
    // elements valid on the main loop for the gate and for key-frame requests.
    gst_object_ref(branch->valve);
    gst_object_ref(branch->depay);
    // The gate starts shut and is opened only by applyRemoteEnabling, after the main loop has
    // checked the track. It has to be set before the pad is linked, or the first frames would pass
    // unchecked.
    g_object_set(branch->valve, "drop", TRUE, nullptr);
    // A video decoder gives up with a stream error after too many decoding errors in a row. With
    // -1 there is no such limit, and damaged frames do not end the branch.
    if (branch->track.kind == "video")
        g_object_set(decoder, "max-errors", -1, nullptr);
    // The opener works on the depayloader's source pad, where packets have been joined into whole
    // frames again and the decoder has not seen them yet. It is the counterpart of the sealer on
    // the sender's encoder pad.
    if (sealed) {
        auto *opened = sourcePad(branch->depay);
        branch->opener = std::make_unique<SfuFrameProbe>(opened, SfuFrameProbe::Direction::Open,
            branch->track.kind == "audio" ? SfuFrameCodec::Opus : SfuFrameCodec::Vp8,
            std::move(replayGuard));
        gst_object_unref(opened);
        std::lock_guard lock(mutex);
        // A key that came before this pad is set at once. One that comes while the branch is not
        // yet in m_branches is covered by the applyKeys call in remoteBranch.
        if (const auto key = senderKeys.find(branch->track.identity); key != senderKeys.end())
            branch->opener->setKey(key->second.first, *key->second.second);
    }
    auto *decoded = sourcePad(decoder);
    // The probe owns this object and deletes it through the callback given at registration.
    // decodedFrom takes the engine's mutex itself, so it must be called without the lock held; the
    // one above ended with its block.
    auto *count = new DecoderCount {weak_from_this(), decodedFrom(branch->track.identity),
        branch->track.identity, branch->track.kind == "video"};
    gst_pad_add_probe(decoded, GST_PAD_PROBE_TYPE_BUFFER, countDecoded, count,
        [](gpointer data) { delete static_cast<DecoderCount *>(data); });
    gst_object_unref(decoded);
    // Start from the sink end so no element pushes into a stopped one, then feed the branch.
    for (auto it = elements.rbegin(); it != elements.rend(); ++it)
        gst_element_sync_state_with_parent(*it);
    auto *target = gst_element_get_static_pad(queue, "sink");
    if (gst_pad_link(pad, target) != GST_PAD_LINK_OK)
        qCWarning(lcCallMedia) << "cannot link a remote track";
    gst_object_unref(target);
    // The posted function holds the branch until the main loop takes it over. If the media has
    // closed by then, the function is dropped and the branch goes with it.
    post([branch](SfuGroupMedia &media) { media.remoteBranch(branch); });
}

// Handles one offer of the unit in a fixed order: record which track belongs to which m-line, shut
// the gates of tracks no longer listed, then answer. The record has to come first, because
// answering can make pads appear and remotePad looks them up there.
QCoro::Task<void> SfuGroupMedia::answerSubscription(
    std::string sdp, std::vector<SfuOfferedTrack> tracks)
{
    if (!m_subscriber)
        co_return;
    {
        // A track is played only on the m-line the unit lists for it, and only as the sender the
        // unit names for it there, which must be one it announced.
        std::lock_guard lock(m_engine->mutex);
        // Each offer replaces the whole table, so an m-line missing from the newest offer is no
        // longer valid.
        m_engine->offered.clear();
        m_engine->offeredSections = gst::mediaSections(sdp);
        for (auto track : tracks) {
            track.identity = identityKey(track.identity);
            const auto participant = m_remote.find(track.identity);
            // The sender must be known, must have announced this track id, and must have announced
            // it with the same kind. Anything else stays out of the table, and its pad ends in the
            // discarding sink.
            if (participant == m_remote.end() || !participant->second.contains(track.trackId)
                || participant->second.at(track.trackId).kind != track.kind)
                continue;
            m_engine->offered[track.mid] = track;
        }
        // An m-line can be given to another track. If a branch plays track A on a mid and the new
        // offer lists track B there, the branch stops being live and its gate shuts, so B is not
        // shown under A's sender.
        for (const auto &branch : m_branches) {
            const auto it = m_engine->offered.find(branch->mid);
            branch->live = it != m_engine->offered.end()
                && it->second.trackId == branch->track.trackId
                && it->second.identity == branch->track.identity;
        }
    }
    applyRemoteEnabling();
    QPointer guard(this);
    const auto subscriber = m_subscriber.get();
    auto failure = std::make_shared<std::exception_ptr>();
    auto answered = std::make_shared<std::string>();
    auto answering = [subscriber, sdp, answered]() -> QCoro::Task<void> {
        *answered = co_await subscriber->answer(sdp);
    };
    co_await core::caught(answering(), failure);
    // The wait may have outlasted this object or the connection. An answer made by a replaced
    // connection is not sent.
    if (!guard || m_closed || subscriber != m_subscriber.get())
        co_return;
    // An offer that could not be answered is treated as a lost connection, since the unit would
    // otherwise go on waiting for the answer.
    if (*failure) {
        qCWarning(lcCallMedia) << "the media unit's subscription offer was not answered";
        m_signal.drop();
        connectionLost({});
        co_return;
    }
    m_signal.answerSubscription(*answered);
}

// Takes over a finished branch on the main loop, where m_branches is kept. A branch beyond the
// 64th is not listed, so nothing ever opens its valve.
void SfuGroupMedia::remoteBranch(std::shared_ptr<RemoteBranch> branch)
{
    if (m_closed || m_branches.size() >= 64)
        return;
    {
        std::lock_guard lock(m_engine->mutex);
        const auto it = m_engine->offered.find(branch->mid);
        // A newer offer may have been handled between the pad's appearance and this call, so the
        // m-line is checked again.
        branch->live = it != m_engine->offered.end() && it->second.trackId == branch->track.trackId;
    }
    if (branch->relay)
        branch->video = std::make_shared<GstVideoStream>(branch->relay);
    m_branches.push_back(branch);
    // Keys are applied before the gates are set, so a gate that opens here finds the opener
    // already supplied with what is known.
    applyKeys();
    applyRemoteEnabling();
    emit roomChanged();
}

// The one condition for both subscribing to a track and opening its gate, so the two cannot
// disagree. It needs a connection, our own keys, no hold, a key for this sender and a track
// announced with gcm encryption.
bool SfuGroupMedia::canReceive(const std::string &identity, const SfuTrackInfo &track) const
{
    return !m_closed && !m_awaitingKeys && !m_held && connected()
        && m_keyedSenders.contains(identity) && track.encryption == "gcm";
}

// Works out each gate afresh from the current state. A branch whose participant or track has left
// m_remote finds no entry and shuts. It can be called after any change.
void SfuGroupMedia::applyRemoteEnabling()
{
    for (const auto &branch : m_branches) {
        bool open = false;
        if (branch->live) {
            const auto participant = m_remote.find(branch->track.identity);
            if (participant != m_remote.end()) {
                const auto track = participant->second.find(branch->track.trackId);
                open = track != participant->second.end()
                    && canReceive(branch->track.identity, track->second);
            }
        }
        g_object_set(branch->valve, "drop", !open, nullptr);
        // While the gate was shut the decoder missed frames, and later ones depend on them. A key
        // frame is requested only on the change from shut to open, so repeated calls do not flood
        // the sender.
        if (open && !branch->open && branch->track.kind == "video")
            requestKeyFrame(branch->depay);
        branch->open = open;
    }
}

// Brings the subscriptions in line with what can be received now. While keys are awaited it
// changes nothing, so current subscriptions survive the wait. During a hold it does go on:
// canReceive is then false for each track, and everything subscribed is given up.
void SfuGroupMedia::syncSubscriptions()
{
    if (m_closed || !connected() || (m_awaitingKeys && !m_held))
        return;
    std::vector<std::string> subscribe;
    std::vector<std::string> unsubscribe;
    for (const auto &[identity, tracks] : m_remote)
        for (const auto &[trackId, track] : tracks) {
            const bool wanted = canReceive(identity, track);
            const bool subscribed = m_subscribed.contains(trackId);
            if (wanted && !subscribed)
                subscribe.push_back(trackId);
            else if (!wanted && subscribed)
                unsubscribe.push_back(trackId);
        }
    // Every track asked for takes an m-line of its own for the connection's life.
    if (m_subscribeLines > 0 && m_subscribeLines + subscribe.size() > kMaxLines) {
        // Fresh connections start the count again. Nothing is sent or recorded on this path,
        // unsubscriptions included.
        refreshConnections("the subscribe connection has no m-line left");
        return;
    }
    // On a new connection with no line used, a list longer than kMaxLines is cut to fit and no
    // refresh is asked for. The check above keeps the sum within kMaxLines on a used connection,
    // so this subtraction cannot wrap below zero.
    subscribe.resize(std::min(subscribe.size(), kMaxLines - m_subscribeLines));
    // Unsubscribing does not lower this count: with 10 lines used, adding 3 tracks and dropping 2
    // gives 13.
    m_subscribeLines += subscribe.size();
    // The unit takes at most 16 ids a message.
    for (std::size_t at = 0; at < subscribe.size(); at += 16) {
        const std::vector<std::string> part(subscribe.begin() + std::ptrdiff_t(at),
            subscribe.begin() + std::ptrdiff_t(std::min(subscribe.size(), at + 16)));
        m_signal.subscribe(part);
    }
    for (std::size_t at = 0; at < unsubscribe.size(); at += 16) {
        const std::vector<std::string> part(unsubscribe.begin() + std::ptrdiff_t(at),
            unsubscribe.begin() + std::ptrdiff_t(std::min(unsubscribe.size(), at + 16)));
        m_signal.unsubscribe(part);
    }
    // Recorded as soon as the request is sent, without waiting for a reply, so the next call does
    // not ask for the same tracks again.
    m_subscribed.insert(subscribe.begin(), subscribe.end());
    for (const auto &trackId : unsubscribe)
        m_subscribed.erase(trackId);
}

// Returns the first live video of an account that is announced and not muted, or null. The id is
// brought to lower case first, because m_remote, m_keyedSenders and the branches are keyed that
// way.
std::shared_ptr<CallVideoStream> SfuGroupMedia::remoteVideo(const std::string &accountId) const
{
    const auto identity = identityKey(accountId);
    if (m_awaitingKeys || m_held || !m_keyedSenders.contains(identity))
        return nullptr;
    const auto participant = m_remote.find(identity);
    if (participant == m_remote.end())
        return nullptr;
    for (const auto &branch : m_branches) {
        if (!branch->live || !branch->video || branch->track.identity != identity)
            continue;
        const auto track = participant->second.find(branch->track.trackId);
        if (track != participant->second.end() && !track->second.muted)
            return branch->video;
    }
    return nullptr;
}

QCoro::Task<void> SfuGroupMedia::selectAudioOutput(std::string deviceId)
{
    // Remote sound that arrives later plays there; running sinks keep their device.
    m_devices.output = deviceId;
    // remotePad reads the device on a streaming thread, so it is written under the engine's lock.
    std::lock_guard lock(m_engine->mutex);
    m_engine->outputDevice = deviceId;
    co_return;
}

// Who is heard

bool SfuGroupMedia::hears(const std::string &accountId) const
{
    const auto identity = identityKey(accountId);
    if (!m_remote.contains(identity))
        return false;
    // A participant who is not watched yet counts as heard. Only a watch that has gone quiet says
    // otherwise, and someone not in the room is never heard.
    const auto watch = m_silence.find(identity);
    return watch == m_silence.end() || !watch->second.quiet();
}

// Meant to be called repeatedly: each call compares the frames decoded so far with what the
// participant's watch saw before. Audio and video are added together, so 500 audio and 120 video
// frames count as 620, and a picture alone keeps a participant from going quiet.
void SfuGroupMedia::listenForParticipants()
{
    if (m_closed)
        return;
    const auto frames = decodedFrames();
    // Only while the participant's media could play here does its silence count.
    const bool playing = connected() && !m_awaitingKeys && !m_held;
    // Watches of people who left are removed, so someone who comes back starts with a new one.
    std::erase_if(m_silence, [&](const auto &entry) { return !m_remote.contains(entry.first); });
    bool changed = false;
    for (const auto &[identity, tracks] : m_remote) {
        const auto decoded = frames.find(identity);
        const long long count
            = decoded == frames.end() ? 0 : decoded->second.first + decoded->second.second;
        const auto [watch, added] = m_silence.try_emplace(identity);
        auto &silence = watch->second;
        // A new watch starts from the present total, since the counts are kept across resumes and
        // old frames must not pass for new ones. The watch is also restarted while nothing could
        // play, so that time is not taken for silence.
        if (added || !playing || !m_keyedSenders.contains(identity)) {
            // Read before the restart, so that a participant who was quiet until now is reported
            // as a change.
            changed = changed || silence.quiet();
            silence.restart(count);
        } else if (silence.look(count)) {
            changed = true;
            qCInfo(lcCallMedia).noquote().nospace()
                << "the group media " << (silence.quiet() ? "no longer hears " : "hears ")
                << QString::fromStdString(identity) << (silence.quiet() ? "" : " again");
        }
    }
    // One pulse covers all participants whose state changed in this pass.
    if (changed)
        pulse();
}

// Counters

long long SfuGroupMedia::decodedAudioFrames() const
{
    long long frames = 0;
    for (const auto &[identity, decoded] : decodedFrames())
        frames += decoded.first;
    return frames;
}

long long SfuGroupMedia::decodedVideoFrames() const
{
    long long frames = 0;
    for (const auto &[identity, decoded] : decodedFrames())
        frames += decoded.second;
    return frames;
}

// Takes a snapshot under the lock, with audio first and video second for each sender. The decoders
// go on counting meanwhile, so the two numbers of a pair may be a few frames apart in time.
std::map<std::string, std::pair<long long, long long>> SfuGroupMedia::decodedFrames() const
{
    std::map<std::string, std::pair<long long, long long>> frames;
    std::lock_guard lock(m_engine->mutex);
    for (const auto &[identity, decoded] : m_engine->decoded)
        frames[identity] = {decoded->audio.load(), decoded->video.load()};
    return frames;
}

void SfuGroupMedia::logDecoded(const char *when) const
{
    for (const auto &[identity, frames] : decodedFrames())
        qCInfo(lcCallMedia).noquote().nospace()
            << when << ' ' << frames.first << " audio and " << frames.second
            << " video frames from " << QString::fromStdString(identity);
}

// Adds up the openers of the branches listed now. A branch without an opener, as when frames are
// not sealed, adds nothing.
std::uint64_t SfuGroupMedia::droppedFrames() const
{
    std::uint64_t dropped = 0;
    for (const auto &branch : m_branches)
        if (branch->opener)
            dropped += branch->opener->dropped();
    return dropped;
}

std::vector<std::string> SfuGroupMedia::subscribedTracks() const
{
    return {m_subscribed.begin(), m_subscribed.end()};
}

} // namespace calls
