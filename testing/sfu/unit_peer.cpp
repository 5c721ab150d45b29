/*
 * Drives a webrtcbin through offer and answer exchanges and hands back the resulting local SDP.
 * Each engine step goes through promised(), which turns a GstPromise reply into one callback on
 * the main loop. answer() and offer() chain such steps: create a description, install it locally,
 * then let describeLocal() wait until candidates are gathered. applyAnswer() ends an exchange that
 * offer() began. State notifications take the same hop to the main loop, while new source pads are
 * reported straight from the emitting thread. After close(), steps still pending on a living peer
 * end with the error "closed".
 */
#include "unit_peer.h"

#include "features/calls/media/gst_support.h"
#include "features/calls/media/nice_agent.h"
#include "features/calls/media/webrtcbin_servers.h"

#include <QDebug>
#include <QTimer>
#include <atomic>
#include <gst/sdp/sdp.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>
#include <sstream>

namespace sfu {

namespace {

// An engine step answers within milliseconds; these only bound a wedged element.
constexpr int kStepLimitMs = 10000;
// When this passes, the description goes out with the candidates gathered so far.
constexpr int kGatheringLimitMs = 6000;
constexpr std::size_t kMaxCandidates = 32;

using Then = std::function<void(UnitPeer &, const GstStructure *reply, std::string error)>;

// One engine step in flight, shared by the promise, the queued main loop call and the timer. The
// peer is held weakly, so a pending step does not keep it alive.
struct Pending
{
    std::weak_ptr<UnitPeer> peer;
    Then then;
    std::atomic<bool> finished = false;
};

// Both the reply and the timer end up here, and the exchange lets just the first one through to
// then. A reply that comes after the limit skips that block but is still freed below, because this
// function owns the copy. If the peer is already destroyed, then is dropped without a call.
void finish(const std::shared_ptr<Pending> &pending, GstStructure *reply, std::string error)
{
    if (!pending->finished.exchange(true)) {
        // A closed peer still answers, so that nothing waits on it for ever.
        if (const auto peer = pending->peer.lock())
            pending->then(*peer, peer->closed() ? nullptr : reply,
                peer->closed() ? std::string("closed") : std::move(error));
    }
    if (reply)
        gst_structure_free(reply);
}

// An empty string means success, also for a null reply: a step may be answered without any
// structure. A GError without a message still yields "error", so that a failure cannot read as
// success.
std::string errorOf(const GstStructure *reply)
{
    if (!reply || !gst_structure_has_field(reply, "error"))
        return {};
    GError *error = nullptr;
    gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
    std::string text = error && error->message ? error->message : "error";
    g_clear_error(&error);
    return text;
}

// May run on a webrtcbin thread, so it leaves the peer alone. The wait does not block, since the
// promise has already left its pending state. The reply belongs to the promise, hence the copy
// that travels to the main loop.
void promiseChanged(GstPromise *promise, gpointer data)
{
    const auto pending = *static_cast<std::shared_ptr<Pending> *>(data);
    const bool replied = gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED;
    const GstStructure *reply = replied ? gst_promise_get_reply(promise) : nullptr;
    GstStructure *copy = reply ? gst_structure_copy(reply) : nullptr;
    std::string error = replied ? errorOf(reply) : "interrupted";
    calls::gst::onMainLoop([pending, copy, error] { finish(pending, copy, error); });
}

// Runs start with a promise; then gets the reply on the main loop, once, within the limit.
void promised(
    std::weak_ptr<UnitPeer> peer, const std::function<void(GstPromise *)> &start, Then then)
{
    auto pending = std::make_shared<Pending>();
    pending->peer = std::move(peer);
    pending->then = std::move(then);
    // The promise holds its own heap-allocated shared_ptr, which the notify function deletes
    // together with the promise.
    auto *promise
        = gst_promise_new_with_change_func(promiseChanged, new std::shared_ptr<Pending>(pending),
            [](gpointer data) { delete static_cast<std::shared_ptr<Pending> *>(data); });
    // Runs before this function returns, so start may capture the caller's locals by reference.
    start(promise);
    gst_promise_unref(promise);
    // The timer is not cancelled by a reply; it then finds finished set and does nothing.
    QTimer::singleShot(kStepLimitMs, [pending] { finish(pending, nullptr, "no reply in time"); });
}

std::string sdpText(const GstWebRTCSessionDescription *description)
{
    if (!description || !description->sdp)
        return {};
    gchar *text = gst_sdp_message_as_text(description->sdp);
    std::string result = text ? text : "";
    g_free(text);
    return result;
}

std::vector<std::string> candidateLines(const std::string &sdp)
{
    std::vector<std::string> lines;
    std::istringstream in(sdp);
    std::string line;
    while (std::getline(in, line) && lines.size() < kMaxCandidates) {
        // The carriage return goes here because withCandidates() ends each line with "\r\n" again.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.rfind("a=candidate:", 0) == 0)
            lines.push_back(line);
    }
    return lines;
}

// Puts the first description's candidates into the bundle transport's section of a later one.
std::string withCandidates(const std::string &sdp, const std::vector<std::string> &candidates)
{
    // A description that already carries candidates stays as it is, so nothing is listed twice.
    if (candidates.empty() || sdp.find("a=candidate:") != std::string::npos)
        return sdp;
    const auto first = sdp.find("\nm=");
    if (first == std::string::npos)
        return sdp;
    const auto second = sdp.find("\nm=", first + 1);
    std::string block;
    for (const auto &candidate : candidates)
        block += candidate + "\r\n";
    std::string result = sdp;
    // Inserts at the end of the first media section. With "\nm=" found at 100 and 400, the block
    // goes in at 401, after the newline and right before the second "m="; with a single section it
    // goes at the end of the text.
    result.insert(second == std::string::npos ? result.size() : second + 1, block);
    return result;
}

} // namespace

std::vector<SdpSection> sdpSections(const std::string &sdp)
{
    std::vector<SdpSection> sections;
    std::istringstream in(sdp);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.rfind("m=", 0) == 0) {
            sections.emplace_back();
            // "m=<media> <port> <proto> <payload types>..."
            std::istringstream fields(line.substr(2));
            // For "m=audio 9 UDP/TLS/RTP/SAVPF 96 97" the three skips drop "audio", "9" and the
            // protocol, leaving payloads 96 and 97. A section whose format is a word, such as a
            // data channel's, stops the loop at once and keeps an empty list.
            std::string skip;
            fields >> skip >> skip >> skip;
            int payload = 0;
            while (fields >> payload && sections.back().payloads.size() < 32)
                sections.back().payloads.push_back(payload);
        } else if (line.rfind("a=mid:", 0) == 0 && !sections.empty()) {
            // A mid before the first m-line has no section to belong to and is ignored.
            sections.back().mid = line.substr(6);
        }
    }
    return sections;
}

std::vector<std::string> sdpMids(const std::string &sdp)
{
    std::vector<std::string> mids;
    for (auto &section : sdpSections(sdp))
        mids.push_back(std::move(section.mid));
    return mids;
}

// What GObject signal handlers reach; it outlives the peer until webrtcbin drops the handlers.
struct UnitPeer::Callbacks
{
    std::weak_ptr<UnitPeer> peer;
    SourcePad onSourcePad;
    std::atomic<bool> closed = false;

    // webrtcbin also announces sink pads through this signal, so the direction is checked first.
    // The handler is set before the signal is connected and not changed here afterwards, so
    // reading it from another thread needs no lock.
    static void padAdded(GstElement *, GstPad *pad, gpointer data)
    {
        const auto &self = **static_cast<std::shared_ptr<Callbacks> *>(data);
        if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC || self.closed || !self.onSourcePad)
            return;
        self.onSourcePad(pad, mlineOf(pad));
    }

    // The peer is looked up when the queued call runs, not when the signal fires, because it may
    // be closed or destroyed in between.
    static void post(gpointer data, void (UnitPeer::*method)())
    {
        const auto &self = **static_cast<std::shared_ptr<Callbacks> *>(data);
        calls::gst::onMainLoop([weak = self.peer, method] {
            if (const auto peer = weak.lock(); peer && !peer->closed())
                ((*peer).*method)();
        });
    }

    static void gatheringNotified(GstElement *, GParamSpec *, gpointer data)
    {
        post(data, &UnitPeer::gathered);
    }

    static void stateNotified(GstElement *, GParamSpec *, gpointer data)
    {
        post(data, &UnitPeer::stateChanged);
    }
};

UnitPeer::UnitPeer(GstElement *webrtc)
    : m_webrtc(webrtc)
    , m_callbacks(std::make_shared<Callbacks>())
{ }

std::shared_ptr<UnitPeer> UnitPeer::create(
    GstElement *pipeline, const IceSettings &ice, SourcePad onSourcePad)
{
    auto *webrtc = calls::gst::make("webrtcbin");
    if (!webrtc)
        return nullptr;
    // One URL starting with "turn", which covers "turns" too, is enough to restrict the whole
    // connection to relay candidates.
    const bool relay = std::any_of(ice.servers.begin(), ice.servers.end(), [](const auto &server) {
        return std::any_of(server.urls.begin(), server.urls.end(),
            [](const auto &url) { return url.rfind("turn", 0) == 0; });
    });
    g_object_set(webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE,
        "ice-transport-policy",
        relay ? GST_WEBRTC_ICE_TRANSPORT_POLICY_RELAY : GST_WEBRTC_ICE_TRANSPORT_POLICY_ALL,
        nullptr);
    const auto converted = calls::webRtcBinServers(ice.servers);
    if (!converted.stun.empty())
        g_object_set(webrtc, "stun-server", converted.stun.c_str(), nullptr);
    for (const auto &uri : converted.turn) {
        gboolean added = FALSE;
        g_signal_emit_by_name(webrtc, "add-turn-server", uri.c_str(), &added);
        if (!added)
            qWarning() << "webrtcbin refused a relay server";
    }
    calls::gst::configureAgent(webrtc, ice.localAddresses);

    auto peer = std::shared_ptr<UnitPeer>(new UnitPeer(webrtc));
    // The weak pointer can be filled in only once a shared_ptr owns the peer. This and the handler
    // must be in place before the signals are connected below.
    peer->m_callbacks->peer = peer;
    peer->m_callbacks->onSourcePad = std::move(onSourcePad);
    const auto connect = [&](const char *signal, GCallback callback) {
        // Each connection gets its own heap-allocated shared_ptr to the callbacks, deleted when
        // the closure goes, so a late signal never meets freed callbacks.
        g_signal_connect_data(
            webrtc, signal, callback, new std::shared_ptr<Callbacks>(peer->m_callbacks),
            [](gpointer data, GClosure *) {
                delete static_cast<std::shared_ptr<Callbacks> *>(data);
            },
            GConnectFlags(0));
    };
    connect("pad-added", G_CALLBACK(Callbacks::padAdded));
    connect("notify::ice-gathering-state", G_CALLBACK(Callbacks::gatheringNotified));
    connect("notify::connection-state", G_CALLBACK(Callbacks::stateNotified));
    // Joining the pipeline and taking its state come last, so that no pad or state change happens
    // before the handlers are connected.
    gst_bin_add(GST_BIN(pipeline), webrtc);
    gst_element_sync_state_with_parent(webrtc);
    return peer;
}

UnitPeer::~UnitPeer()
{
    close();
}

void UnitPeer::close()
{
    if (m_closed)
        return;
    m_closed = true;
    // This atomic copy of the flag is for the pad handler on other threads; m_closed itself is
    // read on the main loop.
    m_callbacks->closed = true;
    // The waiters' callbacks are not lost: the timer set in describeLocal() holds a copy of each
    // and reports "closed" if the peer still exists by then.
    m_gatherWaiters.clear();
    // Kept in the pipeline, stopped: the bin must not start it again.
    gst_element_set_locked_state(m_webrtc, TRUE);
    gst_element_set_state(m_webrtc, GST_STATE_NULL);
}

int UnitPeer::mlineOf(GstPad *pad)
{
    GstWebRTCRTPTransceiver *transceiver = nullptr;
    // Reading a property that the pad's class lacks would raise a GLib warning, hence the lookup
    // first.
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(pad), "transceiver"))
        g_object_get(pad, "transceiver", &transceiver, nullptr);
    if (!transceiver)
        return -1;
    // Starts at, and for an unassigned transceiver stays at, a huge value, which the bound below
    // turns into -1; index 2 comes back as 2.
    guint mline = G_MAXUINT;
    g_object_get(transceiver, "mlineindex", &mline, nullptr);
    gst_object_unref(transceiver);
    return mline > 1024 ? -1 : int(mline);
}

// Shared step for all four cases of local or remote, offer or answer. Text that does not parse
// calls then at once, before this function returns; otherwise then runs later from the main loop,
// with an empty error on success.
void UnitPeer::setDescription(bool local, bool isOffer, const std::string &sdp,
    std::function<void(UnitPeer &, std::string error)> then)
{
    GstSDPMessage *message = nullptr;
    if (gst_sdp_message_new_from_text(sdp.c_str(), &message) != GST_SDP_OK) {
        if (message)
            gst_sdp_message_free(message);
        then(*this, "unreadable description");
        return;
    }
    // The description takes over the parsed message, so freeing the description at the end frees
    // both.
    auto *description = gst_webrtc_session_description_new(
        isOffer ? GST_WEBRTC_SDP_TYPE_OFFER : GST_WEBRTC_SDP_TYPE_ANSWER, message);
    const char *signal = local ? "set-local-description" : "set-remote-description";
    promised(
        weak_from_this(),
        [&](GstPromise *promise) { g_signal_emit_by_name(m_webrtc, signal, description, promise); },
        [then = std::move(then)](UnitPeer &peer, const GstStructure *, std::string error) {
            then(peer, std::move(error));
        });
    gst_webrtc_session_description_free(description);
}

// The order is fixed by the engine: an answer can be created only after the remote offer is
// applied, and candidates are gathered only after the local answer is set. A failure at any step
// ends the chain and reports which step it was.
void UnitPeer::answer(std::string offer, Described done)
{
    setDescription(false, true, offer, [done](UnitPeer &peer, std::string error) {
        if (!error.empty())
            return done({}, "offer refused: " + error);
        promised(
            peer.weak_from_this(),
            [&peer](GstPromise *promise) {
                g_signal_emit_by_name(peer.m_webrtc, "create-answer", nullptr, promise);
            },
            [done](UnitPeer &peer, const GstStructure *reply, std::string error) {
                GstWebRTCSessionDescription *answer = nullptr;
                if (reply && error.empty())
                    gst_structure_get(
                        reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr);
                // Covers an error, a timeout and a closed peer alike, since in each case there is
                // no answer to read.
                if (!answer)
                    return done({}, "no answer: " + error);
                const auto text = sdpText(answer);
                gst_webrtc_session_description_free(answer);
                peer.setDescription(true, false, text, [done](UnitPeer &peer, std::string error) {
                    if (!error.empty())
                        return done({}, "answer refused: " + error);
                    peer.describeLocal(done);
                });
            });
    });
}

void UnitPeer::offer(Described done)
{
    promised(
        weak_from_this(),
        [this](GstPromise *promise) {
            g_signal_emit_by_name(m_webrtc, "create-offer", nullptr, promise);
        },
        [done](UnitPeer &peer, const GstStructure *reply, std::string error) {
            GstWebRTCSessionDescription *offer = nullptr;
            if (reply && error.empty())
                gst_structure_get(
                    reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
            if (!offer)
                return done({}, "no offer: " + error);
            // The text is taken before the description is freed, and is then parsed anew by
            // setDescription(). What the client gets is not this text but the one describeLocal()
            // reads back, with candidates.
            const auto text = sdpText(offer);
            gst_webrtc_session_description_free(offer);
            peer.setDescription(true, true, text, [done](UnitPeer &peer, std::string error) {
                if (!error.empty())
                    return done({}, "offer refused: " + error);
                peer.describeLocal(done);
            });
        });
}

void UnitPeer::applyAnswer(std::string answer, std::function<void(std::string error)> done)
{
    setDescription(false, false, answer,
        [done = std::move(done)](UnitPeer &, std::string error) { done(std::move(error)); });
}

void UnitPeer::describeLocal(Described done)
{
    // Copies of this closure go both to the waiter list and to the timer. They share the one flag,
    // so whichever runs first answers and the other does nothing.
    auto read = [weak = weak_from_this(), done, once = std::make_shared<bool>(false)] {
        const auto peer = weak.lock();
        if (*once || !peer)
            return;
        *once = true;
        if (peer->m_closed)
            return done({}, "closed");
        GstWebRTCSessionDescription *description = nullptr;
        g_object_get(peer->m_webrtc, "local-description", &description, nullptr);
        auto text = sdpText(description);
        if (description)
            gst_webrtc_session_description_free(description);
        if (text.empty())
            return done({}, "no local description");
        // Kept from the first description that has any, and reused for each later one that lists
        // none.
        if (peer->m_candidates.empty())
            peer->m_candidates = candidateLines(text);
        done(withCandidates(text, peer->m_candidates), {});
    };
    // A renegotiation that adds no transport gathers nothing: its state stays complete.
    GstWebRTCICEGatheringState state = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
    g_object_get(m_webrtc, "ice-gathering-state", &state, nullptr);
    // Without this shortcut a later offer would wait for a notification that does not come, until
    // the time limit.
    if (state == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE)
        return read();
    m_gatherWaiters.push_back(read);
    QTimer::singleShot(kGatheringLimitMs, read);
}

void UnitPeer::gathered()
{
    GstWebRTCICEGatheringState state = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
    g_object_get(m_webrtc, "ice-gathering-state", &state, nullptr);
    if (state != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE)
        return;
    // The list is emptied before the waiters run, because a waiter's callback may start another
    // exchange and add to it.
    auto waiters = std::move(m_gatherWaiters);
    m_gatherWaiters.clear();
    for (auto &waiter : waiters)
        waiter();
}

void UnitPeer::stateChanged()
{
    GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
    g_object_get(m_webrtc, "connection-state", &state, nullptr);
    if (state == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED)
        m_wasConnected = true;
    // Disconnected counts as lost just like failed. A connection that never came up is not
    // reported here, because m_wasConnected is still false.
    const bool lost = state == GST_WEBRTC_PEER_CONNECTION_STATE_FAILED
        || state == GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED;
    if (lost && m_wasConnected && m_failed) {
        // Moved out before the call, so that the handler runs once even if both states follow each
        // other, and may set a new handler itself.
        auto failed = std::move(m_failed);
        m_failed = nullptr;
        failed();
    }
}

} // namespace sfu
