/*
 * Runs one webrtcbin in a pipeline of its own and drives its offer/answer exchange as coroutines.
 * GStreamer callbacks reach Engine on other threads; it posts state changes and candidates to the
 * main loop, where the peer's members are changed and its signals emitted, while pad and bus
 * handlers are called directly on the calling thread. Descriptions are hardened before they are
 * applied, and local ones are returned with their candidates in place. A peer comes from create,
 * and close or the destructor stops its pipeline.
 */
#include "features/calls/media/webrtcbin_peer.h"

#include "features/calls/controller/call_latch.h"
#include "features/calls/domain/call_failure.h"
#include "features/calls/media/gst_support.h"
#include "features/calls/media/media_sources.h"
#include "features/calls/media/nice_agent.h"
#include "features/calls/media/webrtcbin_descriptions.h"
#include "features/calls/media/webrtcbin_servers.h"
#include "features/calls/sdp/call_sdp.h"

#include <QLoggingCategory>
#include <QPointer>
#include <gst/sdp/sdp.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>
#include <mutex>
#include <qcoro/qcorosignal.h>

Q_DECLARE_LOGGING_CATEGORY(lcCallMedia)

namespace calls {

namespace {

using namespace std::chrono_literals;

// When gathering runs out of time setLocal goes on with the candidates found so far; an unanswered
// promise is an error in apply, offer and answer; an unconfirmed release does not stop close.
constexpr auto kGatheringLimit = 6s;
constexpr auto kEngineLimit = 10s;
constexpr auto kReleaseLimit = 2s;

[[noreturn]] void throwClosed()
{
    throw std::runtime_error("the connection closed");
}

} // namespace

// Reached from GStreamer callbacks by a raw pointer that stays valid until the pipeline stopped.
struct WebRtcBinPeer::Engine : std::enable_shared_from_this<WebRtcBinPeer::Engine>
{
    GstElement *pipeline = nullptr;
    GstElement *webrtc = nullptr;
    std::vector<gulong> handlers;
    std::mutex mutex;
    std::function<void(GstPad *)> remotePad; // guarded
    std::function<void(GstMessage *)> message; // guarded
    bool closed = false; // guarded
    QPointer<WebRtcBinPeer> owner; // main loop only

    ~Engine() { teardown(); }

    // Carries work from a streaming thread to the main loop. The weak pointer and the owner check
    // drop it if the peer has closed or gone by then, so fn gets a live, open peer.
    void post(std::function<void(WebRtcBinPeer &)> fn)
    {
        gst::onMainLoop([weak = weak_from_this(), fn = std::move(fn)] {
            const auto engine = weak.lock();
            if (engine && engine->owner && !engine->owner->m_closed)
                fn(*engine->owner);
        });
    }

    // The order matters: closed is set first so that callbacks stop picking up handlers, then the
    // pipeline is stopped without the lock, because streaming threads that must finish may be
    // waiting for it. Signals are disconnected while webrtc is still alive, before our reference
    // to the pipeline goes. A second run finds null pointers and an empty list, so close and both
    // destructors may each call it.
    void teardown()
    {
        {
            std::lock_guard lock(mutex);
            closed = true;
            remotePad = nullptr;
        }
        if (pipeline) {
            gst_element_set_state(pipeline, GST_STATE_NULL);
            if (auto *bus = gst_element_get_bus(pipeline)) {
                gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
                gst_object_unref(bus);
            }
        }
        {
            std::lock_guard lock(mutex);
            message = nullptr;
        }
        for (const auto handler : handlers)
            g_signal_handler_disconnect(webrtc, handler);
        handlers.clear();
        if (pipeline)
            gst_object_unref(pipeline);
        pipeline = nullptr;
        webrtc = nullptr;
    }

    static void gatheringNotified(GstElement *webrtc, GParamSpec *, gpointer data)
    {
        GstWebRTCICEGatheringState state = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
        g_object_get(webrtc, "ice-gathering-state", &state, nullptr);
        if (state != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE)
            return;
        static_cast<Engine *>(data)->post([](WebRtcBinPeer &peer) {
            // The exchange empties m_gathering, so a latch is opened here once; with no setLocal
            // waiting this does nothing.
            if (peer.m_gathering)
                std::exchange(peer.m_gathering, nullptr)->open();
        });
    }

    static void connectionNotified(GstElement *webrtc, GParamSpec *, gpointer data)
    {
        GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
        g_object_get(webrtc, "connection-state", &state, nullptr);
        // The state is copied on the notifying thread, so a later change cannot alter what is
        // posted. A DISCONNECTED state is reported by number but does not count as broken, since
        // it may recover.
        static_cast<Engine *>(data)->post([state](WebRtcBinPeer &peer) {
            emit peer.connectionStateChanged(int(state));
            if (state == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED)
                emit peer.connected();
            else if (state == GST_WEBRTC_PEER_CONNECTION_STATE_FAILED
                || state == GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED)
                emit peer.broken();
        });
    }

    static void candidateFound(GstElement *, guint, gchar *candidate, gpointer data)
    {
        std::string line = candidate ? candidate : "";
        // Brought to the form of a description line, so "candidate:1 ..." becomes "a=candidate:1
        // ..." and withCandidates can insert it as it is.
        if (line.rfind("a=", 0) != 0)
            line = "a=" + line;
        static_cast<Engine *>(data)->post([line](WebRtcBinPeer &peer) {
            if (peer.m_relayOnly && line.find(" typ relay") == std::string::npos)
                return;
            if (peer.m_candidates.size() < 32
                && std::find(peer.m_candidates.begin(), peer.m_candidates.end(), line)
                    == peer.m_candidates.end())
                peer.m_candidates.push_back(line);
        });
    }

    // Nothing stays queued on the bus: whoever cares reads each message as it is posted.
    static GstBusSyncReply busMessage(GstBus *, GstMessage *message, gpointer data)
    {
        auto *engine = static_cast<Engine *>(data);
        if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
            GError *error = nullptr;
            gst_message_parse_error(message, &error, nullptr);
            qCWarning(lcCallMedia)
                << "media error from" << GST_OBJECT_NAME(GST_MESSAGE_SRC(message))
                << (error ? error->message : "");
            g_clear_error(&error);
        }
        std::function<void(GstMessage *)> handler;
        {
            // The handler is copied out and called without the lock, so it can call back into
            // onMessage or onRemotePad without a deadlock.
            std::lock_guard lock(engine->mutex);
            if (!engine->closed)
                handler = engine->message;
        }
        if (handler)
            handler(message);
        // Returning GST_BUS_DROP leaves the message to this handler, so the reference must be
        // dropped here.
        gst_message_unref(message);
        return GST_BUS_DROP;
    }

    static void padAdded(GstElement *, GstPad *pad, gpointer data)
    {
        auto *engine = static_cast<Engine *>(data);
        // webrtcbin also announces its sink pads, which take in what we send; the remote streams
        // come out of source pads.
        if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC)
            return;
        std::function<void(GstPad *)> handler;
        {
            std::lock_guard lock(engine->mutex);
            if (engine->closed)
                return;
            handler = engine->remotePad;
        }
        if (handler)
            handler(pad);
    }
};

WebRtcBinPeer::WebRtcBinPeer(bool relayOnly)
    : m_engine(std::make_shared<Engine>())
    , m_relayOnly(relayOnly)
{ }

WebRtcBinPeer::~WebRtcBinPeer()
{
    m_closed = true;
    m_engine->teardown();
}

std::unique_ptr<WebRtcBinPeer> WebRtcBinPeer::create(
    const std::vector<IceServerConfig> &servers, bool relayOnly)
{
    if (!gst::ready())
        return nullptr;
    std::unique_ptr<WebRtcBinPeer> peer(new WebRtcBinPeer(relayOnly));
    auto &engine = *peer->m_engine;
    engine.owner = peer.get();
    engine.webrtc = gst::make("webrtcbin");
    if (!engine.webrtc)
        return nullptr;
    engine.pipeline = gst_pipeline_new(nullptr);
    // The new pipeline is floating; sinking it makes the reference ours, to be dropped in
    // teardown. The bin then takes webrtc over.
    gst_object_ref_sink(engine.pipeline);
    gst_bin_add(GST_BIN(engine.pipeline), engine.webrtc);
    g_object_set(engine.webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE,
        "ice-transport-policy",
        relayOnly ? GST_WEBRTC_ICE_TRANSPORT_POLICY_RELAY : GST_WEBRTC_ICE_TRANSPORT_POLICY_ALL,
        nullptr);
    const auto converted = webRtcBinServers(servers);
    if (!converted.stun.empty())
        g_object_set(engine.webrtc, "stun-server", converted.stun.c_str(), nullptr);
    for (const auto &uri : converted.turn) {
        gboolean added = FALSE;
        g_signal_emit_by_name(engine.webrtc, "add-turn-server", uri.c_str(), &added);
        if (!added)
            qCWarning(lcCallMedia) << "webrtcbin refused a relay server";
    }
    gst::configureAgent(engine.webrtc, MediaSources::current().iceAddresses);
    auto *bus = gst_element_get_bus(engine.pipeline);
    gst_bus_set_sync_handler(bus, Engine::busMessage, &engine, nullptr);
    gst_object_unref(bus);
    // The callbacks get the engine as a raw pointer, so the ids are kept for teardown to
    // disconnect them.
    engine.handlers = {
        g_signal_connect(engine.webrtc, "pad-added", G_CALLBACK(Engine::padAdded), &engine),
        g_signal_connect(engine.webrtc, "notify::ice-gathering-state",
            G_CALLBACK(Engine::gatheringNotified), &engine),
        g_signal_connect(engine.webrtc, "notify::connection-state",
            G_CALLBACK(Engine::connectionNotified), &engine),
        g_signal_connect(
            engine.webrtc, "on-ice-candidate", G_CALLBACK(Engine::candidateFound), &engine),
    };
    return peer;
}

GstElement *WebRtcBinPeer::pipeline() const
{
    return m_engine->pipeline;
}

GstElement *WebRtcBinPeer::webrtc() const
{
    return m_engine->webrtc;
}

// Replaces the handler for pads that appear from now on; earlier ones are not replayed. It runs on
// the thread that adds the pad.
void WebRtcBinPeer::onRemotePad(std::function<void(GstPad *)> handler)
{
    std::lock_guard lock(m_engine->mutex);
    m_engine->remotePad = std::move(handler);
}

void WebRtcBinPeer::onMessage(std::function<void(GstMessage *)> handler)
{
    std::lock_guard lock(m_engine->mutex);
    m_engine->message = std::move(handler);
}

bool WebRtcBinPeer::stable() const
{
    if (!m_engine->webrtc)
        return false;
    GstWebRTCSignalingState state = GST_WEBRTC_SIGNALING_STATE_CLOSED;
    g_object_get(m_engine->webrtc, "signaling-state", &state, nullptr);
    return state == GST_WEBRTC_SIGNALING_STATE_STABLE;
}

bool WebRtcBinPeer::start()
{
    return !m_closed
        && gst_element_set_state(m_engine->pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE;
}

QCoro::Task<void> WebRtcBinPeer::apply(const char *signal, std::string type, std::string sdp)
{
    GstSDPMessage *message = nullptr;
    // A rollback carries no description at all.
    if (type == "rollback" ? gst_sdp_message_new(&message) != GST_SDP_OK
                           : gst_sdp_message_new_from_text(sdp.c_str(), &message) != GST_SDP_OK)
        throw std::runtime_error("unreadable session description");
    // Names other than "offer" and "answer" become a rollback, so callers must pass one of the
    // three exactly. The description takes over message, which is therefore not freed separately.
    const auto kind = type == "offer" ? GST_WEBRTC_SDP_TYPE_OFFER
        : type == "answer"            ? GST_WEBRTC_SDP_TYPE_ANSWER
                                      : GST_WEBRTC_SDP_TYPE_ROLLBACK;
    // Freed on every path, a wait that runs out included.
    const std::unique_ptr<GstWebRTCSessionDescription,
        decltype(&gst_webrtc_session_description_free)>
        description(gst_webrtc_session_description_new(kind, message),
            &gst_webrtc_session_description_free);
    // The peer may be destroyed or closed during the wait; the guard is tested before a member is
    // touched again, and the copied pointer keeps the engine alive meanwhile.
    QPointer guard(this);
    const auto engine = m_engine;
    const auto reply = co_await gst::awaitPromise(
        [&](GstPromise *promise) {
            g_signal_emit_by_name(engine->webrtc, signal, description.get(), promise);
        },
        kEngineLimit);
    if (!guard || m_closed)
        throwClosed();
    if (!reply->answered || !reply->error().empty())
        throw std::runtime_error("a description was refused: " + reply->error());
}

QCoro::Task<std::string> WebRtcBinPeer::setLocal(std::string type, std::string sdp)
{
    auto gathering = std::make_shared<CallLatch>();
    // Put in place before the description is applied, because gathering can complete while apply
    // is still waiting and would then find no latch to open.
    m_gathering = gathering;
    QPointer guard(this);
    const auto engine = m_engine;
    auto hardened = CallSdp::harden(sdp, m_relayOnly);
    co_await apply("set-local-description", std::move(type), hardened);
    if (!guard || m_closed)
        throwClosed();
    // The text as given to webrtcbin, before the gathered candidates are put in; acceptAnswer,
    // answer and rollbackOffer use it as the local side.
    m_lastLocal = std::move(hardened);
    // A renegotiation that adds no transport gathers nothing: its state stays complete.
    GstWebRTCICEGatheringState state = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
    g_object_get(engine->webrtc, "ice-gathering-state", &state, nullptr);
    if (state != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE && !gathering->isOpen())
        co_await qCoro(gathering.get(), &CallLatch::wasOpened, kGatheringLimit);
    if (!guard || m_closed)
        throwClosed();
    if (m_gathering == gathering)
        m_gathering.reset();
    GstWebRTCSessionDescription *description = nullptr;
    g_object_get(engine->webrtc, "local-description", &description, nullptr);
    if (!description)
        throw std::runtime_error("no local description");
    auto text = CallSdp::harden(gst::sdpText(description), m_relayOnly);
    gst_webrtc_session_description_free(description);
    // An empty list falls back to the candidate lines in the description itself; what is kept
    // serves later descriptions too.
    if (m_candidates.empty())
        m_candidates = gst::candidateLines(text, m_relayOnly);
    text = gst::withCandidates(text, m_candidates);
    // Checked before the general test so that a missing relay reaches the caller as a CallFailure
    // rather than a runtime_error.
    if (m_relayOnly && text.find(" typ relay") == std::string::npos)
        throw CallFailure("Ретранслятор звонков недоступен.");
    if (text.find("a=candidate:") == std::string::npos)
        throw std::runtime_error("no candidates were gathered");
    co_return text;
}

QCoro::Task<std::string> WebRtcBinPeer::offer()
{
    if (m_closed)
        throwClosed();
    QPointer guard(this);
    const auto engine = m_engine;
    const auto reply = co_await gst::awaitPromise(
        [&](GstPromise *promise) {
            g_signal_emit_by_name(engine->webrtc, "create-offer", nullptr, promise);
        },
        kEngineLimit);
    if (!guard || m_closed)
        throwClosed();
    GstWebRTCSessionDescription *offer = nullptr;
    // gst_structure_get hands out a copy, freed once its text is taken. A null reply or a missing
    // field leaves offer null.
    if (reply->reply)
        gst_structure_get(
            reply->reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
    if (!offer)
        throw std::runtime_error("no offer: " + reply->error());
    auto text = gst::sdpText(offer);
    gst_webrtc_session_description_free(offer);
    co_return co_await setLocal("offer", std::move(text));
}

QCoro::Task<void> WebRtcBinPeer::acceptAnswer(std::string sdp)
{
    if (m_closed)
        throwClosed();
    QPointer guard(this);
    auto hardened = CallSdp::harden(sdp, m_relayOnly);
    co_await apply("set-remote-description", "answer", hardened);
    // Recorded once the answer is accepted, so rollbackOffer has a pair that webrtcbin has taken:
    // our offer and the peer's answer.
    if (guard && !m_closed)
        m_stable = Stable {true, m_lastLocal, std::move(hardened)};
}

QCoro::Task<void> WebRtcBinPeer::rollbackOffer()
{
    if (m_closed)
        throwClosed();
    GstWebRTCSignalingState state = GST_WEBRTC_SIGNALING_STATE_STABLE;
    g_object_get(m_engine->webrtc, "signaling-state", &state, nullptr);
    if (state != GST_WEBRTC_SIGNALING_STATE_HAVE_LOCAL_OFFER)
        co_return;
    QPointer guard(this);
    bool rolledBack = false;
    try {
        co_await apply("set-local-description", "rollback", "");
        rolledBack = true;
    } catch (const std::exception &) {
        // 1.22 refuses a local rollback in have-local-offer.
    }
    // apply reports closing as a runtime_error, which the catch above swallows, so it is checked
    // again here.
    if (!guard || m_closed)
        throwClosed();
    if (rolledBack && stable())
        co_return;
    // Renegotiate from the last stable descriptions: a new local offer may replace the pending
    // one, and the answer that went with it settles the connection as it was. 1.22 checks that
    // answer against the newest offer it made, so an offer that added sections cannot be undone:
    // it stays set until the next offer replaces it.
    if (!m_stable || !m_stable->localOffered
        || gst::mediaSections(m_lastLocal).size() != gst::mediaSections(m_stable->remote).size()) {
        // With three sections in the withdrawn offer and two in the last answer, the sizes differ
        // and this path is taken. The same goes when the peer offered in the last exchange, since
        // replaying that as our offer would swap the roles.
        qCInfo(lcCallMedia) << "a withdrawn offer stays set until the next one replaces it";
        co_return;
    }
    // Copied, as m_stable may change during the waits. apply is used below instead of setLocal,
    // since no text is to be sent and no candidates need waiting for.
    const auto held = *m_stable;
    try {
        co_await apply("set-local-description", "offer", held.local);
        if (guard && !m_closed)
            co_await apply("set-remote-description", "answer", held.remote);
    } catch (const std::exception &e) {
        qCWarning(lcCallMedia) << "the connection did not return to its last descriptions:"
                               << e.what();
    }
    if (!guard || m_closed)
        throwClosed();
    // Until the connection really is stable again, m_lastLocal goes on naming the withdrawn offer,
    // whose sections the next rollback compares.
    if (stable())
        m_lastLocal = held.local;
}

QCoro::Task<std::string> WebRtcBinPeer::answer(std::string offer)
{
    if (m_closed)
        throwClosed();
    QPointer guard(this);
    auto remote = CallSdp::harden(offer, m_relayOnly);
    co_await apply("set-remote-description", "offer", remote);
    if (!guard || m_closed)
        throwClosed();
    const auto engine = m_engine;
    const auto reply = co_await gst::awaitPromise(
        [&](GstPromise *promise) {
            g_signal_emit_by_name(engine->webrtc, "create-answer", nullptr, promise);
        },
        kEngineLimit);
    if (!guard || m_closed)
        throwClosed();
    GstWebRTCSessionDescription *answer = nullptr;
    if (reply->reply)
        gst_structure_get(
            reply->reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr);
    if (!answer)
        throw std::runtime_error("no answer: " + reply->error());
    auto text = gst::sdpText(answer);
    gst_webrtc_session_description_free(answer);
    auto local = co_await setLocal("answer", std::move(text));
    // Stored after setLocal has succeeded; a throw leaves the previous stable pair. false marks
    // the peer as the offering side.
    m_stable = Stable {false, m_lastLocal, std::move(remote)};
    co_return local;
}

QCoro::Task<void> WebRtcBinPeer::close()
{
    if (m_closed)
        co_return;
    // Set before the wait, so a second close returns at once and the exchanges resumed from now on
    // throw.
    m_closed = true;
    const auto engine = m_engine;
    {
        std::lock_guard lock(engine->mutex);
        engine->closed = true;
        engine->remotePad = nullptr;
    }
    // Wakes a setLocal waiting for candidates, which then sees m_closed and throws instead of
    // sitting out its limit.
    if (m_gathering)
        std::exchange(m_gathering, nullptr)->open();
    // Release the relay allocations now: a stopped agent would leave them to time out.
    if (engine->webrtc) {
        auto released = std::make_shared<CallLatch>();
        // The release may be confirmed after the time limit, when the latch is gone; the weak
        // pointer then has nothing to open. It is freed by done, or below when closeAgent returns
        // false.
        auto *target = new std::weak_ptr<CallLatch>(released);
        const auto done = [](void *data) {
            auto *weak = static_cast<std::weak_ptr<CallLatch> *>(data);
            gst::onMainLoop([held = *weak] {
                if (const auto latch = held.lock())
                    latch->open();
            });
            delete weak;
        };
        if (!gst::closeAgent(engine->webrtc, done, target)) {
            delete target;
        } else {
            // Copied because the peer may be destroyed during the wait; from here on the code uses
            // locals, engine included.
            const bool relayed = m_relayOnly;
            if (!released->isOpen())
                co_await qCoro(released.get(), &CallLatch::wasOpened, kReleaseLimit);
            if (relayed && released->isOpen())
                qCInfo(lcCallMedia) << "the relay allocations were released";
            else if (relayed)
                qCWarning(lcCallMedia) << "the relay allocations did not confirm their release";
        }
    }
    engine->teardown();
}

} // namespace calls
