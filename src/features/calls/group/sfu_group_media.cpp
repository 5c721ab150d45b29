/*
 * Joins a media unit over a signalling socket, builds one connection for publishing and one for
 * subscribing, and keeps a map of the room from the messages the unit sends. initialize() makes
 * the first join through connect() and buildConnections(); a later loss goes through
 * connectionLost(), which suspends the media and starts reconnect() to take the same path again
 * with the old session id. The coroutines share the state flags and a QPointer guard, and check
 * them again after a wait, because the media can close or be destroyed meanwhile. Teardown gates
 * first, then releases connections, and drops the keys last.
 */
#include "features/calls/group/sfu_group_media_parts.h"

#include <QHostAddress>
#include <QTimer>
#include <qcoro/qcorotimer.h>

namespace calls {

using namespace group_media;

namespace {

using namespace std::chrono_literals;

// reconnect() pauses only between attempts, so three attempts contain at most two pauses of
// kResumeGap.
constexpr int kResumeAttempts = 3;
constexpr auto kResumeGap = 1s;
constexpr auto kRefreshGap = 10s;

const char *const kNoUnit = "Не удалось подключиться к SFU.";

// Refusals after which no resume can work.
bool finalRefusal(const QString &code)
{
    return code == QLatin1String("unauthorized") || code == QLatin1String("resumeRefused")
        || code == QLatin1String("replaced") || code == QLatin1String("roomFull");
}

// An exception_ptr can be inspected only by rethrowing it. An empty result means the failure was
// not a refusal by the unit, which reconnect() treats as worth another attempt.
std::optional<std::string> refusalOf(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const SfuSignal::Refused &refused) {
        return refused.code;
    } catch (...) {
        return std::nullopt;
    }
}

} // namespace

SfuGroupMedia::SfuGroupMedia(bool video, std::string cameraDeviceId, CallAudioDevices devices)
    : m_engine(std::make_shared<Engine>())
    , m_devices(std::move(devices))
    , m_cameraDeviceId(std::move(cameraDeviceId))
    , m_sealers([](GstPad *encoded, SfuFrameCodec codec) {
        // The default sealer. open() may replace it, which is in time because no probe is made
        // before buildConnections().
        return std::make_unique<SfuFrameProbe>(encoded, SfuFrameProbe::Direction::Seal, codec);
    })
    , m_videoWanted(video)
{
    m_engine->owner = this;
    m_engine->outputDevice = m_devices.output;
    QObject::connect(&m_signal, &SfuSignal::message, this, &SfuGroupMedia::unitMessage);
    QObject::connect(&m_signal, &SfuSignal::lost, this, &SfuGroupMedia::connectionLost);
    // The unit keeps a participant in the room for a while after its program died, and the
    // connection to the unit says nothing of it: its media stopping does.
    m_participantWatch = new QTimer(this);
    m_participantWatch->setInterval(1000);
    QObject::connect(
        m_participantWatch, &QTimer::timeout, this, &SfuGroupMedia::listenForParticipants);
    m_participantWatch->start();
}

SfuGroupMedia::~SfuGroupMedia()
{
    // Both closed flags are set before anything is torn down; the engine's is set under its mutex
    // because the engine is shared. A destructor cannot await, so the peers are simply reset here,
    // publisher before subscriber as in releaseConnections().
    m_closed = true;
    {
        std::lock_guard lock(m_engine->mutex);
        m_engine->closed = true;
    }
    m_signal.drop();
    m_branches.clear();
    m_audioSealer.reset();
    m_video.reset();
    m_retiredVideo.clear();
    m_publisher.reset();
    m_subscriber.reset();
    release(m_engine->audioValve);
    release(m_engine->micVolume);
    release(m_engine->micSource);
}

QCoro::Task<std::shared_ptr<SfuGroupMedia>> SfuGroupMedia::open(
    bool video, std::string cameraDeviceId, CallAudioDevices devices, SfuSealerFactory sealers)
{
    co_await devices.apply();
    if (!gst::ready())
        throw CallFailure(kNoDevice);
    // The capture itself starts with the connections; here only whether the devices are there.
    auto *microphone = gst::microphone(devices.input);
    if (!microphone)
        throw CallFailure(kNoDevice);
    // ref_sink turns the floating reference of a new element into an owned one and unref gives it
    // up, so the trial element does not linger.
    gst_object_unref(gst_object_ref_sink(microphone));
    if (video) {
        std::string facing;
        auto *camera = gst::camera(cameraDeviceId, &facing);
        if (!camera)
            throw CallFailure(kNoDevice);
        gst_object_unref(gst_object_ref_sink(camera));
    }
    // The constructor is private, so std::make_shared cannot reach it.
    std::shared_ptr<SfuGroupMedia> media(
        new SfuGroupMedia(video, std::move(cameraDeviceId), std::move(devices)));
    // An empty factory keeps the default sealer from the constructor.
    if (sealers)
        media->m_sealers = std::move(sealers);
    co_return media;
}

QCoro::Task<std::shared_ptr<SfuGroupMedia>> SfuGroupMedia::openInClearForBenchmark(
    bool video, CallAudioDevices devices)
{
    auto opening = open(video, {}, std::move(devices));
    auto media = co_await std::move(opening);
    // Must be cleared before initialize(): buildConnections() reads it to decide whether the
    // microphone gets a sealer, and encrypted() stays false with it.
    media->m_engine->sealed = false;
    co_return media;
}

QCoro::Task<bool> SfuGroupMedia::supported()
{
    if (!gst::ready())
        co_return false;
    for (const char *factory : {"webrtcbin", "opusenc", "opusdec", "vp8enc", "vp8dec", "rtpopuspay",
             "rtpopusdepay", "valve"}) {
        auto *found = gst_element_factory_find(factory);
        if (!found)
            co_return false;
        gst_object_unref(found);
    }
    // Frame keys are tested by really making a provider and disposing of it; an exception here
    // means "unsupported" and does not reach the caller.
    try {
        auto creating = DeviceKeyProvider::create();
        auto provider = co_await std::move(creating);
        provider->dispose();
    } catch (const std::exception &) {
        co_return false;
    }
    co_return true;
}

void SfuGroupMedia::pulse()
{
    if (!m_closed)
        emit connectionChanged();
}

bool SfuGroupMedia::connected() const
{
    // A loss leaves m_joined set, so the reconnecting and disconnected flags and the socket itself
    // have to be asked as well.
    return m_joined && !m_closed && !m_failed && !m_disconnected && !m_reconnecting
        && m_signal.isOpen();
}

bool SfuGroupMedia::encrypted() const
{
    return connected() && !m_awaitingKeys && m_engine->sealed;
}

QCoro::Task<void> SfuGroupMedia::serial(std::function<QCoro::Task<void>()> step)
{
    // The queue is a chain of latches: a call puts its own latch at the tail before it first
    // waits, so order follows the calls. With steps A, B and C, B waits for A's latch and C for
    // B's.
    QPointer guard(this);
    auto previous = m_chainTail;
    auto mine = std::make_shared<CallLatch>();
    m_chainTail = mine;
    if (previous && !previous->isOpen())
        co_await previous->wait();
    // The media may be gone by the time the step before ends.
    if (!guard) {
        // The latch must open even when the step is skipped, or the steps queued behind it would
        // wait for good.
        mine->open();
        co_return;
    }
    // The failure is parked until the latch is open, so a failing step does not block the next
    // one. After the step only locals are touched, as this object may be gone by then.
    auto failure = std::make_shared<std::exception_ptr>();
    if (!m_closed)
        co_await core::caught(step(), failure);
    mine->open();
    if (*failure)
        std::rethrow_exception(*failure);
}

// Connecting

QCoro::Task<void> SfuGroupMedia::initialize(SfuTicket ticket, std::string identity)
{
    QPointer guard(this);
    m_ownIdentity = identityKey(identity);
    m_ticket = std::move(ticket);
    auto creating = DeviceKeyProvider::create();
    auto provider = co_await std::move(creating);
    // The provider has no owner yet, so it has to be disposed of here when the media closed during
    // its creation.
    if (!guard || m_closed) {
        provider->dispose();
        co_return;
    }
    m_keys = provider;
    auto failure = std::make_shared<std::exception_ptr>();
    co_await core::caught(connect(false), failure);
    if (!guard)
        co_return;
    // Whatever went wrong, a missing device included, closes the media and reaches the caller as
    // kNoUnit; the actual cause is only logged.
    if (*failure) {
        try {
            std::rethrow_exception(*failure);
        } catch (const std::exception &e) {
            qCInfo(lcCallMedia) << "the media unit was not joined:" << e.what();
        }
        co_await close();
        throw CallFailure(kNoUnit);
    }
    // Set only after the whole connect succeeded. Until then connectionLost() returns early, so a
    // loss while joining does not start a reconnect beside it.
    m_joined = true;
    pulse();
}

QCoro::Task<void> SfuGroupMedia::connect(bool resume)
{
    QPointer guard(this);
    const QUrl url(QString::fromStdString(m_ticket.url));
    // An empty session asks for a new one; a resume names the session it had.
    const std::string session = resume ? m_session : std::string();
    auto joining = m_signal.join(url, m_ticket.token, session);
    auto joined = co_await std::move(joining);
    if (!guard || m_closed)
        throw std::runtime_error("the media closed");
    // The answer must match the ticket's room and the own identity, and on a resume also the old
    // session. Otherwise the room is left before any connection is built.
    if (joined.room != m_ticket.room || identityKey(joined.identity) != m_ownIdentity
        || (resume && joined.session != m_session)) {
        m_signal.leave();
        throw CallFailure(kNoUnit);
    }
    m_session = joined.session;
    m_servers = joined.iceServers;
    // The room is rebuilt from the answer alone, since changes during a loss were not reported.
    // The subscriptions start empty because they belonged to the old subscribe connection.
    m_remote.clear();
    m_subscribed.clear();
    for (const auto &participant : joined.participants) {
        const auto identity = identityKey(participant.identity);
        if (identity == m_ownIdentity)
            continue;
        // Indexing creates the entry even for a participant without tracks, who still counts as
        // being in the room.
        auto &tracks = m_remote[identity];
        for (const auto &track : participant.tracks)
            tracks[track.trackId] = track;
    }
    co_await buildConnections();
}

QCoro::Task<void> SfuGroupMedia::buildConnections()
{
    QPointer guard(this);
    co_await releaseConnections();
    if (!guard || m_closed)
        throw std::runtime_error("the media closed");
    // Relay only, unless the unit names no relay and lives on this very host (the loopback
    // test set-up): then there is no address to hide from anyone.
    bool relayOnly = true;
    bool turn = false;
    // rfind with position 0 is a prefix test: "turn:host" and "turns:host" count as relays,
    // "stun:host" does not.
    for (const auto &server : m_servers)
        for (const auto &url : server.urls)
            turn = turn || url.rfind("turn:", 0) == 0 || url.rfind("turns:", 0) == 0;
    const QUrl unit(QString::fromStdString(m_ticket.url));
    if (!turn && unit.scheme() == QLatin1String("ws") && QHostAddress(unit.host()).isLoopback())
        relayOnly = false;
    m_subscriber = WebRtcBinPeer::create(m_servers, relayOnly);
    m_publisher = WebRtcBinPeer::create(m_servers, relayOnly);
    if (!m_subscriber || !m_publisher)
        throw std::runtime_error("webrtcbin is missing");
    auto *subscribePipeline = m_subscriber->pipeline();
    // The engine is held weakly, so a pad that arrives after the media is gone does nothing.
    m_subscriber->onRemotePad([weak = std::weak_ptr(m_engine), subscribePipeline](GstPad *pad) {
        if (const auto engine = weak.lock())
            engine->remotePad(subscribePipeline, pad);
    });
    for (auto *peer : {m_subscriber.get(), m_publisher.get()})
        QObject::connect(peer, &WebRtcBinPeer::broken, this, [this, peer] {
            // A peer that was replaced or is being released may still report a break.
            // releaseConnections() has moved it out of the members by then, so the comparison
            // fails and the new connections are left alone.
            if (peer != m_publisher.get() && peer != m_subscriber.get())
                return;
            qCInfo(lcCallMedia) << "a connection to the media unit broke";
            m_signal.drop();
            connectionLost({});
        });

    // The microphone: encoded, sealed, gated, packetised.
    auto *pipeline = GST_BIN(m_publisher->pipeline());
    gst::MicrophoneChain microphone;
    auto *valve = gst::make("valve");
    auto *payloader = gst::make("rtpopuspay");
    const auto audioSsrc = g_random_int();
    auto *caps = gst::capsFilter(withSsrc(kOpusCaps, audioSsrc).c_str());
    // The valve starts closed so that no audio leaves before the keys are active; audioOpen below
    // records the same state.
    if (valve)
        g_object_set(valve, "drop", TRUE, nullptr);
    // The payloader and the caps filter carry the same SSRC, so the packets match the caps that
    // webrtcbin is given.
    if (payloader)
        g_object_set(payloader, "pt", kOpusPayload, "ssrc", audioSsrc, nullptr);
    const bool built
        = gst::addMicrophone(pipeline, GST_BIN(subscribePipeline), m_devices.input, microphone)
        && gst::addAndLink(pipeline, {valve, payloader, caps})
        && gst_element_link(microphone.encoder, valve);
    GstPad *sink
        = built ? gst_element_request_pad_simple(m_publisher->webrtc(), "sink_%u") : nullptr;
    auto *capsSource = built ? gst_element_get_static_pad(caps, "src") : nullptr;
    const bool linked = sink && capsSource && gst_pad_link(capsSource, sink) == GST_PAD_LINK_OK;
    if (capsSource)
        gst_object_unref(capsSource);
    if (sink)
        gst_object_unref(sink); // webrtcbin keeps its pad
    // The engine has not taken over the echo probe yet, so its reference is dropped here on
    // failure.
    if (!linked) {
        if (microphone.echoProbe)
            gst_object_unref(microphone.echoProbe);
        throw CallFailure(kNoDevice);
    }
    {
        std::lock_guard lock(m_engine->mutex);
        if (m_engine->echoProbe)
            gst_object_unref(m_engine->echoProbe);
        m_engine->echoProbe = microphone.echoProbe;
        m_engine->offered.clear();
    }
    // The engine keeps references of its own to these three elements; releaseConnections() or the
    // destructor gives them back.
    m_engine->micSource = GST_ELEMENT(gst_object_ref(microphone.source));
    m_engine->micVolume = GST_ELEMENT(gst_object_ref(microphone.volume));
    m_engine->audioValve = GST_ELEMENT(gst_object_ref(valve));
    m_engine->audioOpen = false;
    // The sealer sits on the encoder's source pad, ahead of valve and payloader, so whole Opus
    // frames are sealed and not RTP packets.
    if (m_engine->sealed) {
        auto *encoded = sourcePad(microphone.encoder);
        m_audioSealer = m_sealers(encoded, SfuFrameCodec::Opus);
        gst_object_unref(encoded);
    }
    // New connections have no m-lines yet. Counts, mids and track ids of the old ones would match
    // the wrong track or exhaust kMaxLines too early.
    m_audioPublished = false;
    m_publishedSections = 0;
    m_subscribeLines = 0;
    m_audioMid.clear();
    m_audioTrackId.clear();
    m_videoReady = false;
    // A camera that fails costs only the video; the call goes on with audio.
    if (m_videoWanted && !addCameraSender())
        qCWarning(lcCallMedia) << "the camera did not start with the group media";
    if (!m_subscriber->start() || !m_publisher->start())
        throw CallFailure(kNoDevice);
}

QCoro::Task<void> SfuGroupMedia::releaseConnections()
{
    {
        std::lock_guard lock(m_engine->mutex);
        m_engine->offered.clear();
        m_engine->senderKeys.clear();
        if (m_engine->echoProbe)
            gst_object_unref(m_engine->echoProbe);
        m_engine->echoProbe = nullptr;
    }
    // Clearing the list drops only its own share of a branch, so a running video is stopped
    // explicitly first.
    for (const auto &branch : m_branches)
        if (branch->video)
            branch->video->stop();
    m_branches.clear();
    m_audioSealer.reset();
    m_video.reset();
    m_retiredVideo.clear();
    release(m_engine->audioValve);
    release(m_engine->micVolume);
    release(m_engine->micSource);
    // Both peers move into locals before the first wait: other code then sees no connection, and
    // closing them goes on even if this object is destroyed meanwhile.
    auto publisher = std::move(m_publisher);
    auto subscriber = std::move(m_subscriber);
    // The publisher first: its echo canceller lets go of the probe in the subscriber.
    if (publisher)
        co_await publisher->close();
    if (subscriber)
        co_await subscriber->close();
}

// The room

void SfuGroupMedia::unitMessage(const SfuUnitMessage &message)
{
    using Kind = SfuUnitMessage::Kind;
    if (m_closed)
        return;
    const auto identity = identityKey(message.identity);
    switch (message.kind) {
    case Kind::TrackPublished:
        // m_audioMid is empty until the microphone is published; without the second test a message
        // with no mid would be taken for it.
        if (message.mid == m_audioMid && !m_audioMid.empty()) {
            m_audioTrackId = message.track.trackId;
            // The unit can be told of a mute only once the track has an id, so a mute that came
            // earlier is sent now.
            if (m_muted)
                m_signal.mute(m_audioTrackId, true);
        } else if (m_video && message.mid == m_video->mid) {
            m_video->trackId = message.track.trackId;
        }
        pulse();
        return;
    case Kind::ParticipantJoined:
        // At most eight others are added this way. try_emplace keeps the tracks of someone already
        // known, whose TrackAdded may have come first.
        if (identity != m_ownIdentity && m_remote.size() < 8)
            m_remote.try_emplace(identity);
        emit roomChanged();
        return;
    case Kind::ParticipantLeft:
        if (const auto it = m_remote.find(identity); it != m_remote.end()) {
            // The ids are forgotten, but m_subscribeLines is not lowered, since the unit never
            // reuses an m-line.
            for (const auto &entry : it->second)
                m_subscribed.erase(entry.first);
            m_remote.erase(it);
        }
        applyRemoteEnabling();
        emit roomChanged();
        return;
    case Kind::TrackAdded:
        if (identity == m_ownIdentity || (!m_remote.contains(identity) && m_remote.size() >= 8))
            return;
        if (auto &tracks = m_remote[identity]; tracks.size() < 8)
            tracks[message.track.trackId] = message.track;
        syncSubscriptions();
        emit roomChanged();
        return;
    case Kind::TrackRemoved:
        if (const auto it = m_remote.find(identity); it != m_remote.end())
            it->second.erase(message.track.trackId);
        m_subscribed.erase(message.track.trackId);
        applyRemoteEnabling();
        emit roomChanged();
        return;
    case Kind::TrackMuted:
        // A mute for an unknown participant or track is ignored and creates no entry.
        if (const auto it = m_remote.find(identity); it != m_remote.end())
            if (const auto track = it->second.find(message.track.trackId);
                track != it->second.end())
                track->second.muted = message.track.muted;
        emit roomChanged();
        return;
    case Kind::SubscribeOffer:
        // A signal handler cannot await, so the answer runs on as a detached task.
        core::detach(answerSubscription(message.sdp, message.offered));
        return;
    // With a refresh at second 0, the same refusal at second 4 is ignored and one at second 11
    // refreshes again.
    case Kind::Error:
        // Lines counted here and at the unit disagree: start afresh, but not in a loop.
        if (message.code == "tooManyTracks"
            && std::chrono::steady_clock::now() - m_lastRefresh > kRefreshGap)
            refreshConnections("the unit refused another m-line");
        return;
    default:
        return;
    }
}

// Losing and resuming the unit

void SfuGroupMedia::connectionLost(const QString &code)
{
    // While a reconnect runs, further losses are left to its own loop, so there is never a second
    // reconnect() beside it.
    if (m_closed || m_disconnected || m_reconnecting || !m_joined)
        return;
    if (finalRefusal(code)) {
        qCInfo(lcCallMedia).noquote() << "the media unit ended the session:" << code;
        m_disconnected = true;
        // Nobody will reconnect after a final refusal, so those waiting are woken and find
        // m_disconnected set.
        if (m_reconnectWaiter)
            std::exchange(m_reconnectWaiter, nullptr)->open();
        suspend();
        return;
    }
    m_reconnecting = true;
    if (!m_reconnectWaiter)
        m_reconnectWaiter = std::make_shared<CallLatch>();
    ++m_reconnectGeneration;
    m_videoReady = false;
    suspend();
    // Remembers the suspension made just above. If another one follows before the rejoin, the
    // generation no longer matches and the old keys are not activated over it.
    if (m_refreshing)
        m_refreshGeneration = m_suspendGeneration;
    core::detach(reconnect());
}

void SfuGroupMedia::refreshConnections(const char *why)
{
    if (m_closed || m_disconnected || m_reconnecting || !m_joined)
        return;
    qCInfo(lcCallMedia) << "the group media starts fresh connections:" << why;
    ++m_refreshes;
    m_lastRefresh = std::chrono::steady_clock::now();
    // Only a media that was active activates again by itself; one that waited for keys waits on.
    m_refreshing = !m_awaitingKeys;
    m_refreshGeneration = -1;
    // m_refreshing is set before the drop because the suspension that follows returns the media to
    // awaiting keys. Should the drop itself report a loss, the direct call below finds
    // m_reconnecting set and returns.
    m_signal.drop();
    connectionLost({});
}

QCoro::Task<void> SfuGroupMedia::reactivate(int generation)
{
    // installKeys() takes ownership of its map, so it gets explicit copies and m_currentKeys stays
    // intact.
    std::map<std::string, core::SecretBytes> copies;
    for (const auto &entry : m_currentKeys)
        copies.emplace(entry.first, entry.second.copy());
    QPointer guard(this);
    auto failure = std::make_shared<std::exception_ptr>();
    co_await core::caught(installKeys(std::move(copies), m_currentEpoch, generation), failure);
    if (*failure && guard && !m_closed)
        qCInfo(lcCallMedia) << "the group media did not activate again on its own";
}

QCoro::Task<void> SfuGroupMedia::reconnect()
{
    QPointer guard(this);
    bool resumed = false;
    for (int attempt = 0; attempt < kResumeAttempts && !resumed; ++attempt) {
        // The first attempt starts at once; the second and third each wait a second.
        if (attempt > 0)
            co_await QCoro::sleepFor(kResumeGap);
        if (!guard || m_closed)
            co_return;
        // A new camera sender comes with the new connections when one ran.
        m_videoWanted = m_videoWanted || m_video != nullptr;
        auto failure = std::make_shared<std::exception_ptr>();
        co_await core::caught(connect(true), failure);
        if (!guard || m_closed)
            co_return;
        if (!*failure) {
            resumed = true;
            break;
        }
        // Only a final refusal ends the loop early; a network failure or another code uses up the
        // remaining attempts.
        const auto code = refusalOf(*failure);
        if (code && finalRefusal(QString::fromStdString(*code)))
            break;
    }
    m_reconnecting = false;
    // The refresh mark is spent whether or not the rejoin worked, so a later ordinary loss waits
    // for the controller's keys and does not reactivate by itself.
    const bool refreshed = std::exchange(m_refreshing, false) && resumed;
    if (m_reconnectWaiter)
        std::exchange(m_reconnectWaiter, nullptr)->open();
    if (!resumed) {
        qCInfo(lcCallMedia) << "the media unit could not be rejoined";
        m_disconnected = true;
        m_signal.drop();
        co_await releaseConnections();
    } else {
        qCInfo(lcCallMedia) << "the media unit was rejoined";
    }
    if (refreshed)
        core::detach(reactivate(m_refreshGeneration));
    if (guard)
        pulse();
}

QCoro::Task<bool> SfuGroupMedia::waitForReconnection()
{
    QPointer guard(this);
    // A new loss may begin before a waiter gets to run, so the state is read again and the current
    // latch taken each round, eight at most. Without a reconnect under way it returns at once.
    for (int round = 0; round < 8 && guard && m_reconnecting && !m_closed && !m_disconnected;
         ++round) {
        const auto waiter = m_reconnectWaiter;
        if (!waiter)
            break;
        co_await waiter->wait();
    }
    // True says only that the media is neither gone, closed nor disconnected.
    co_return guard && !m_closed && !m_disconnected;
}

// The end

QCoro::Task<void> SfuGroupMedia::close()
{
    // A second close() returns at once and does not wait for the first to finish.
    if (m_closed)
        co_return;
    QPointer guard(this);
    suspend();
    m_closed = true;
    // Wakes those in waitForReconnection(), who get false because m_closed is already set.
    if (m_reconnectWaiter)
        std::exchange(m_reconnectWaiter, nullptr)->open();
    {
        std::lock_guard lock(m_engine->mutex);
        m_engine->closed = true;
    }
    // Queued updates skip their work now; wait until they are through.
    if (const auto tail = m_chainTail; tail && !tail->isOpen())
        co_await tail->wait();
    if (!guard)
        co_return;
    m_signal.leave();
    // The keys go whatever releasing the connections does; its failure is the caller's after.
    auto failure = std::make_shared<std::exception_ptr>();
    co_await core::caught(releaseConnections(), failure);
    if (!guard)
        co_return; // the destructor wiped what was left
    logDecoded("the group media closes after");
    // The keys are disposed of only after the release, when the sealers and branches are gone.
    if (m_keys)
        m_keys->dispose();
    m_currentKeys.clear();
    // Emitted directly, because pulse() is silent once m_closed is set.
    emit connectionChanged();
    if (*failure)
        std::rethrow_exception(*failure);
}

} // namespace calls
