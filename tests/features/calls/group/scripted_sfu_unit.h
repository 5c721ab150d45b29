/*
 * Plays the server side of the media protocol for a client under test, with JSON messages over a
 * local WebSocket and real GStreamer connections for the media. Every message is recorded and then
 * dispatched by type in received(), which replies directly or starts a coroutine: answer() for a
 * publication, offerSubscription() for the first subscribe after sendAs. Published audio reaches
 * receive() on a streaming thread, where frame probes open and count it; the state shared with
 * that thread is guarded by a mutex. Answers to the join, sender keys and refusals have to be set
 * before the message that they concern arrives.
 */
#pragma once

// A media unit scripted in the test process: a WebSocket server that answers the join, answers
// publications with a real webrtcbin (so the client's offer must be one the engine accepts), and
// records what the client sends. Tests change the answers to the join and add their own events.
// Given the publisher's key, it opens the published audio the way a receiver would and counts
// the frames that open. Given another participant's key, it answers a subscription by sending
// that participant's test audio and video, sealed, on a connection it offers.

#include "core/diagnostics/global_diagnostics.h"
#include "features/calls/group/sfu_frame_probe.h"
#include "features/calls/group/sfu_vp8_rtp.h"
#include "features/calls/media/webrtcbin_descriptions.h"
#include "features/calls/media/webrtcbin_peer.h"
#include "settle.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QWebSocket>
#include <QWebSocketServer>
#include <gst/gst.h>
#include <memory>
#include <mutex>
#include <qcoro/qcorotask.h>

namespace calls::test {

// Being a QObject lets it serve as the context of the connections and as the parent of the
// accepted sockets. Messages are handled on the event loop, whereas remote pads arrive on
// GStreamer's streaming threads.
class ScriptedSfuUnit : public QObject
{
public:
    // Port 0 lets the system choose a free port, so several units can run side by side; url()
    // reports the chosen one.
    ScriptedSfuUnit()
        : m_server(QStringLiteral("unit"), QWebSocketServer::NonSecureMode)
    {
        m_server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&m_server, &QWebSocketServer::newConnection, this, [this] {
            // One signal may stand for several waiting connections, so the queue is emptied. The
            // newest socket becomes m_client, which is how a client that reconnects takes over
            // from its dropped connection.
            while (auto *socket = m_server.nextPendingConnection()) {
                // A pending connection belongs to the server object by default; this ties its life
                // to the unit instead.
                socket->setParent(this);
                m_client = socket;
                QObject::connect(socket, &QWebSocket::textMessageReceived, this,
                    [this, socket](const QString &text) { received(socket, text); });
            }
        });
    }

    QString url() const { return QStringLiteral("ws://127.0.0.1:%1/").arg(m_server.serverPort()); }

    // What the join is answered with; an empty refusal answers "joined".
    QString room = QStringLiteral("vesk-g1");
    QString identity = QStringLiteral("alice");
    // Sent as the error code. Like the fields around it, it is read when a join arrives, so a
    // change affects the next join and not a session that is already running.
    QString refusal;
    QJsonArray participants;
    QJsonObject early; // sent ahead of "joined" when set

    // Goes to the newest connection. Without a client the message is dropped silently, so a test
    // that sends an event has to wait for the join first.
    void send(const QJsonObject &message)
    {
        if (m_client)
            m_client->sendTextMessage(
                QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact)));
    }

    void dropClient()
    {
        // abort() closes the connection at once without a closing handshake, so the client sees a
        // lost connection and not an orderly goodbye.
        if (m_client)
            m_client->abort();
        m_client = nullptr;
    }

    // Matches in order of arrival over the unit's whole life, earlier sessions and refused joins
    // included. The result is a copy, so it does not grow with later messages.
    std::vector<QJsonObject> sent(const QString &type) const
    {
        std::vector<QJsonObject> found;
        for (const auto &message : m_received)
            if (message.value(QStringLiteral("type")).toString() == type)
                found.push_back(message);
        return found;
    }

    // Opens published audio with this sender key at this index from now on (new pads only).
    void openAudioWith(const std::vector<std::uint8_t> &rawKey, int index)
    {
        // The key is derived before the lock is taken, so a streaming thread entering receive()
        // waits for no more than the assignment.
        auto key = std::make_unique<SfuFrameKey>(SfuFrameKey::derive(rawKey));
        std::lock_guard lock(m_mutex);
        m_openKey = std::move(key);
        m_openIndex = index;
    }

    // Adds up the probes of every published audio pad so far. Probes of earlier sessions stay in
    // the list, so the total does not drop when the client resumes; to see new audio, compare with
    // an earlier reading.
    std::uint64_t openedAudio() const
    {
        std::lock_guard lock(m_mutex);
        std::uint64_t opened = 0;
        for (const auto &probe : m_openers)
            opened += probe->passed();
        return opened;
    }

    // Sends as identity, with these publications, sealed with this sender key at this index,
    // once the client subscribes.
    void sendAs(const QString &identity, const QString &audioTrack, const QString &videoTrack,
        const std::vector<std::uint8_t> &rawKey, int index)
    {
        // Has to be called before the client subscribes. received() starts a subscription when a
        // key is set and no sending connection exists yet, and the connection takes the key while
        // it is being built.
        m_sender = identity;
        m_senderTracks = {audioTrack, videoTrack};
        m_senderKey = std::make_unique<SfuFrameKey>(SfuFrameKey::derive(rawKey));
        m_senderIndex = index;
    }

    // The sender's sealed audio goes out twice, on a second m-line that lists the same track.
    bool audioTwice = false;
    // This many publications from now on are refused as the unit refuses one it cannot take.
    int refusedPublications = 0;

    // Audio frames the sender sealed so far.
    std::uint64_t sealedAudio() const { return m_sealers.empty() ? 0 : m_sealers[0]->passed(); }

    // Track ids of every subscribe (or unsubscribe) so far, in order.
    std::vector<QString> trackIds(const QString &type) const
    {
        // Flattens the messages: subscribes with ids [a, b] and then [c] give a, b, c. An id that
        // is requested twice appears twice.
        std::vector<QString> ids;
        for (const auto &message : sent(type))
            for (const auto &id : message.value(QStringLiteral("trackIds")).toArray())
                ids.push_back(id.toString());
        return ids;
    }

private:
    void received(QWebSocket *socket, const QString &text)
    {
        const auto message = QJsonDocument::fromJson(text.toUtf8()).object();
        // Recorded before anything is decided, so sent() also finds messages that are refused or
        // that the unit has no reply for.
        m_received.push_back(message);
        const auto type = message.value(QStringLiteral("type")).toString();
        if (type == QLatin1String("ping")) {
            send({{QStringLiteral("type"), QStringLiteral("pong")}});
        } else if (type == QLatin1String("join")) {
            // A refused join gets the error and a closed socket. It does not count as a session,
            // so the publisher of an earlier session stays current.
            if (!refusal.isEmpty()) {
                send({{QStringLiteral("type"), QStringLiteral("error")},
                    {QStringLiteral("code"), refusal}, {QStringLiteral("message"), QString()}});
                socket->close();
                return;
            }
            // answer() compares this count with the session its connection was built for, and so
            // knows when to build a new one.
            ++m_sessions;
            if (!early.isEmpty())
                send(early);
            // The values come from the fields as they stand now. The resumed flag says merely that
            // the join had a "resume" entry; its content is not examined.
            send({{QStringLiteral("type"), QStringLiteral("joined")},
                {QStringLiteral("room"), room}, {QStringLiteral("identity"), identity},
                {QStringLiteral("session"), QStringLiteral("s-1")},
                {QStringLiteral("resumed"), message.contains(QStringLiteral("resume"))},
                {QStringLiteral("iceServers"), QJsonArray()},
                {QStringLiteral("participants"), participants}});
        } else if (type == QLatin1String("publishOffer") && refusedPublications > 0) {
            // This branch has to stand before the general publishOffer branch. With the counter at
            // 2, two offers get "busy" and the third is answered.
            --refusedPublications;
            send({{QStringLiteral("type"), QStringLiteral("error")},
                {QStringLiteral("code"), QStringLiteral("busy")},
                {QStringLiteral("message"), QString()}});
        } else if (type == QLatin1String("publishOffer")) {
            // The coroutine runs on its own, so pings and other messages are still handled while
            // the answer is being made.
            core::detach(answer(message));
        } else if (type == QLatin1String("subscribe") && m_senderKey && !m_subscriber) {
            // The sending connection is built once: offerSubscription() sets m_subscriber as its
            // first step, so a later subscribe is recorded but starts nothing.
            core::detach(offerSubscription());
        } else if (type == QLatin1String("subscribeAnswer") && m_subscriber) {
            core::detach(m_subscriber->acceptAnswer(
                message.value(QStringLiteral("sdp")).toString().toStdString()));
        }
    }

    // The offer is taken by value because the coroutine goes on after received() has returned and
    // its local message is gone.
    QCoro::Task<void> answer(QJsonObject offer)
    {
        // A fresh answering connection per session, as the unit builds one per resume.
        if (!m_publisher || m_publisherSession != m_sessions) {
            m_publisher = WebRtcBinPeer::create({}, false);
            m_publisherSession = m_sessions;
            // The callback has to be in place before the offer is applied, or a pad could appear
            // unnoticed. It holds the pipeline pointer of its own connection and does not read
            // m_publisher, which the event loop may replace while a streaming thread runs the
            // callback.
            m_publisher->onRemotePad([this, pipeline = m_publisher->pipeline()](
                                         GstPad *pad) { receive(pipeline, pad); });
            m_publisher->start();
        }
        const auto sdp = offer.value(QStringLiteral("sdp")).toString().toStdString();
        auto answering = m_publisher->answer(sdp);
        const auto answer = co_await std::move(answering);
        // The answer goes first, then one confirmation for each offered track. The ids are built
        // from the mid, so tests can predict them: mid "0" becomes "own-0".
        send({{QStringLiteral("type"), QStringLiteral("publishAnswer")},
            {QStringLiteral("sdp"), QString::fromStdString(answer)}});
        for (const auto &track : offer.value(QStringLiteral("tracks")).toArray()) {
            const auto mid = track.toObject().value(QStringLiteral("mid")).toString();
            send({{QStringLiteral("type"), QStringLiteral("trackPublished")},
                {QStringLiteral("mid"), mid},
                {QStringLiteral("trackId"), QStringLiteral("own-") + mid}});
        }
    }

    // Builds the sender's pipeline in this order: sources, payloaders, links to the connection,
    // sealing probes, start, offer. The probes have to be in place before the start, or the first
    // frames would go out unsealed.
    QCoro::Task<void> offerSubscription()
    {
        m_subscriber = WebRtcBinPeer::create({}, false);
        auto *pipeline = m_subscriber->pipeline();
        GError *error = nullptr;
        // Twice: the same sealed frames under two SSRCs, so that each m-line has its own.
        const std::string opusCaps = "application/x-rtp,media=audio,encoding-name=OPUS,"
                                     "payload=111,clock-rate=48000,encoding-params=(string)2";
        // With audioTwice the encoder's output is split by a tee into two payloaders with SSRC
        // 1111 and 2222. Otherwise there is one payloader, and "acaps2" does not exist.
        const std::string audio = audioTwice
            ? "opusenc name=aenc ! tee name=at at. ! queue ! rtpopuspay pt=111 ssrc=1111 ! "
              "capsfilter name=acaps caps=\""
                + opusCaps
                + ",ssrc=(uint)1111\" at. ! queue ! rtpopuspay pt=111 ssrc=2222 ! "
                  "capsfilter name=acaps2 caps=\""
                + opusCaps + ",ssrc=(uint)2222\" "
            : "opusenc name=aenc ! rtpopuspay pt=111 ! capsfilter name=acaps caps=\"" + opusCaps
                + "\" ";
        GstElement *sources = gst_parse_bin_from_description(
            ("audiotestsrc is-live=true ! audioconvert ! audioresample ! " + audio
                + "videotestsrc is-live=true ! video/x-raw,width=160,height=120,framerate=15/1 ! "
                  "vp8enc name=venc deadline=1 ! queue name=vq")
                .c_str(),
            FALSE, &error);
        // When the description cannot be built, the client gets no offer, and a test waiting for
        // one runs into its timeout.
        if (!sources) {
            g_clear_error(&error);
            co_return;
        }
        gst_bin_add(GST_BIN(pipeline), sources);
        // Frames are already sealed when they leave the encoder, so the payloader has to be one
        // that takes sealed VP8. Its payload type must match the 96 in the caps below, which end
        // up in the offer.
        auto *pay = gst::sealedVp8Payloader();
        g_object_set(pay, "pt", 96, nullptr);
        auto *caps = gst_element_factory_make("capsfilter", nullptr);
        auto *parsed = gst_caps_from_string(
            "application/x-rtp,media=video,encoding-name=VP8,payload=96,clock-rate=90000");
        g_object_set(caps, "caps", parsed, nullptr);
        // The capsfilter keeps its own reference to the caps, so this one is given up.
        gst_caps_unref(parsed);
        gst_bin_add_many(GST_BIN(sources), pay, caps, nullptr);
        auto *videoQueue = gst_bin_get_by_name(GST_BIN(sources), "vq");
        gst_element_link_many(videoQueue, pay, caps, nullptr);
        gst_object_unref(videoQueue);
        auto *audioCaps = gst_bin_get_by_name(GST_BIN(sources), "acaps");
        // Null unless audioTwice is set. The lookups by name return a reference each, which is
        // released once the pads are linked.
        auto *secondCaps = gst_bin_get_by_name(GST_BIN(sources), "acaps2");
        // The order of this list is the order in which sink pads are requested, and so the order
        // of the m-lines: audio, video, then the second audio. The track ids assigned further down
        // depend on it.
        std::vector<GstElement *> lasts {audioCaps, caps};
        if (secondCaps)
            lasts.push_back(secondCaps);
        for (auto *last : lasts) {
            // The payloaders sit inside a bin, so their output needs a ghost pad on the bin before
            // it can be linked to the connection outside. Requesting a sink pad on webrtcbin is
            // what creates the m-line.
            auto *inner = gst_element_get_static_pad(last, "src");
            auto *ghost = gst_ghost_pad_new(nullptr, inner);
            gst_object_unref(inner);
            gst_element_add_pad(sources, ghost);
            auto *sink = gst_element_request_pad_simple(m_subscriber->webrtc(), "sink_%u");
            gst_pad_link(ghost, sink);
            gst_object_unref(sink);
        }
        gst_object_unref(audioCaps);
        if (secondCaps)
            gst_object_unref(secondCaps);
        // The probes sit on the encoders' output, ahead of the tee, so both audio copies carry
        // identical sealed frames. Opus comes first because sealedAudio() reads entry 0.
        for (const auto &[name, codec] :
            {std::pair {"aenc", SfuFrameCodec::Opus}, std::pair {"venc", SfuFrameCodec::Vp8}}) {
            auto *encoder = gst_bin_get_by_name(GST_BIN(sources), name);
            auto *encoded = gst_element_get_static_pad(encoder, "src");
            auto sealer
                = std::make_unique<SfuFrameProbe>(encoded, SfuFrameProbe::Direction::Seal, codec);
            sealer->setKey(m_senderIndex, *m_senderKey);
            m_sealers.push_back(std::move(sealer));
            gst_object_unref(encoded);
            gst_object_unref(encoder);
        }
        m_subscriber->start();
        auto offering = m_subscriber->offer();
        const auto offer = co_await std::move(offering);
        const auto sections = gst::mediaSections(offer);
        QJsonArray tracks;
        // The index modulo 2 maps sections to tracks: 0 is audio, 1 is video, and 2 is audio
        // again, so the second audio section lists the same track id as the first.
        for (std::size_t i = 0; i < sections.size() && i < 3; ++i)
            tracks.append(
                QJsonObject {{QStringLiteral("mid"), QString::fromStdString(sections[i].mid)},
                    {QStringLiteral("trackId"), m_senderTracks[i % 2]},
                    {QStringLiteral("identity"), m_sender},
                    {QStringLiteral("kind"), QString::fromStdString(sections[i].kind)}});
        send({{QStringLiteral("type"), QStringLiteral("subscribeOffer")},
            {QStringLiteral("sdp"), QString::fromStdString(offer)},
            {QStringLiteral("tracks"), tracks}});
    }

    // On a streaming thread: audio to a depayloader, an opener and a decoder; the rest away.
    void receive(GstElement *pipeline, GstPad *pad)
    {
        // A new pad may not have fixed caps yet; the query then tells what it can carry, which is
        // enough to read the media type.
        GstCaps *caps = gst_pad_get_current_caps(pad);
        if (!caps)
            caps = gst_pad_query_caps(pad, nullptr);
        const char *media = caps && gst_caps_get_size(caps) > 0
            ? gst_structure_get_string(gst_caps_get_structure(caps, 0), "media")
            : nullptr;
        // The media string belongs to the caps, so it has to be compared before they are released.
        const bool audio = media && std::string(media) == "audio";
        if (caps)
            gst_caps_unref(caps);
        // Pads other than audio still need a sink, because data arriving on an unlinked pad would
        // return an error to the connection.
        std::vector<GstElement *> chain;
        if (audio)
            chain = {gst_element_factory_make("queue", nullptr),
                gst_element_factory_make("rtpopusdepay", nullptr),
                gst_element_factory_make("opusdec", nullptr),
                gst_element_factory_make("fakesink", nullptr)};
        else
            chain = {gst_element_factory_make("fakesink", nullptr)};
        for (auto *element : chain)
            gst_bin_add(GST_BIN(pipeline), element);
        for (std::size_t i = 1; i < chain.size(); ++i)
            gst_element_link(chain[i - 1], chain[i]);
        if (audio) {
            // Behind the depayloader each buffer is one whole Opus frame, still sealed, so the
            // probe has to open it here before the decoder sees it.
            auto *depayed = gst_element_get_static_pad(chain[1], "src");
            auto probe = std::make_unique<SfuFrameProbe>(
                depayed, SfuFrameProbe::Direction::Open, SfuFrameCodec::Opus);
            gst_object_unref(depayed);
            // Held while the key is read and the probe is added, since openAudioWith() and
            // openedAudio() use the same members from the test's thread.
            std::lock_guard lock(m_mutex);
            if (m_openKey)
                probe->setKey(m_openIndex, *m_openKey);
            m_openers.push_back(std::move(probe));
        }
        // Started from the sink backwards, so that each element is ready before the one ahead of
        // it can push data. The remote pad is linked last, for the same reason.
        for (auto it = chain.rbegin(); it != chain.rend(); ++it)
            gst_element_sync_state_with_parent(*it);
        auto *target = gst_element_get_static_pad(chain.front(), "sink");
        gst_pad_link(pad, target);
        gst_object_unref(target);
    }

    // Mutable because openedAudio() is const and still has to lock.
    mutable std::mutex m_mutex;
    std::unique_ptr<SfuFrameKey> m_openKey; // guarded
    int m_openIndex = 0; // guarded
    std::vector<std::unique_ptr<SfuFrameProbe>> m_openers; // guarded
    QWebSocketServer m_server;
    QWebSocket *m_client = nullptr;
    std::vector<QJsonObject> m_received;
    // Declared after the mutex and the openers and so destroyed before them, which keeps them
    // alive while its streaming threads may still use them.
    std::unique_ptr<WebRtcBinPeer> m_publisher;
    QString m_sender;
    std::vector<QString> m_senderTracks;
    // Not guarded, because receive() and the streaming threads never touch the sender's fields;
    // the probes are given the key before the pipeline starts.
    std::unique_ptr<SfuFrameKey> m_senderKey;
    int m_senderIndex = 0;
    std::vector<std::unique_ptr<SfuFrameProbe>> m_sealers;
    // Destroyed before the sealers declared above it, so the connection is gone before the probes
    // on its encoders.
    std::unique_ptr<WebRtcBinPeer> m_subscriber;
    int m_sessions = 0;
    // Starts at a value that m_sessions never takes, so no session is mistaken for one with a
    // publisher.
    int m_publisherSession = -1;
};

// One entry in the form that the participants field holds, with its tracks usually made by
// unitTrack().
inline QJsonObject participant(const QString &identity, QJsonArray tracks)
{
    return {{QStringLiteral("identity"), identity}, {QStringLiteral("tracks"), tracks}};
}

// The track is always unmuted. The encryption text is passed through as it is, so a test can also
// announce a track with a value that the client should not accept.
inline QJsonObject unitTrack(const QString &id, const QString &kind, const QString &encryption)
{
    return {{QStringLiteral("trackId"), id}, {QStringLiteral("kind"), kind},
        {QStringLiteral("muted"), false}, {QStringLiteral("encryption"), encryption}};
}

} // namespace calls::test
