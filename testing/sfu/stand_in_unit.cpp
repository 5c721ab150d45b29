/*
 * Runs the signalling of a small media forwarding unit: clients connect by WebSocket, join a room
 * with a ticket, publish tracks over one WebRTC connection and receive those of others over a
 * second one. Text frames pass from received() to join() until the socket has a session, then to
 * handle(), while sockets opened on /control go to controlMessage(), which injects faults and
 * reads counters. Sockets, sessions and tracks live in three maps, and a session outlives its
 * socket for a grace period so that it can be resumed. Ticket checks and negotiations finish in
 * callbacks, which look their socket or session up again because it may have gone meanwhile.
 * Removing a track or a session goes through removeTrack() and endSession(), which keep the maps
 * in step and tell the rest of the room.
 */
#include "stand_in_unit.h"

#include "features/calls/media/gst_support.h"

#include <QDateTime>
#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTimer>
#include <QUuid>
#include <QWebSocket>
#include <QWebSocketServer>
#include <gst/gst.h>
#include <mutex>

namespace sfu {

namespace {

constexpr int kProtocol = 1;
constexpr qint64 kMaxMessage = 262144;
constexpr int kMaxSdp = 131072;
constexpr int kMaxName = 64;
constexpr int kMaxMid = 32;
// Counts the accounts in a room: with three others present a fourth is admitted, with four others
// present a join is refused.
constexpr std::size_t kMaxRoom = 4;
constexpr int kMaxTracksPerOffer = 2;
constexpr int kMaxMlines = 32;
constexpr int kMaxTrackIds = 16;
constexpr qint64 kJoinLimitMs = 10000;
constexpr qint64 kSilenceLimitMs = 15000;
// Each subscription takes this number plus its index as its payload type. With at most 32 m-lines
// the range is 96 to 127, exactly the dynamic payload types of RTP.
constexpr int kFirstPayload = 96;
// WebSocket reserves 4000 to 4999 for private use, so Qt's enum has no name for this code and it
// has to be cast.
constexpr auto kFatalClose = QWebSocketProtocol::CloseCode(4000);

qint64 now()
{
    return QDateTime::currentMSecsSinceEpoch();
}

// Inserts the type last, so it replaces a "type" already among the members.
QJsonObject typed(const char *type, QJsonObject members = {})
{
    members.insert(QStringLiteral("type"), QString::fromLatin1(type));
    return members;
}

// A text member of 1..max characters, or nothing.
std::optional<QString> text(const QJsonObject &message, const char *key, int max)
{
    // A missing member reads as undefined, which is not a string, so absent and wrongly typed
    // members both come back as nothing.
    const auto value = message.value(QLatin1String(key));
    if (!value.isString())
        return std::nullopt;
    const auto result = value.toString();
    if (result.isEmpty() || result.size() > max)
        return std::nullopt;
    return result;
}

// An array of 0..max texts of 1..64 characters, or nothing.
std::optional<std::vector<QString>> trackIds(const QJsonObject &message)
{
    const auto value = message.value(QLatin1String("trackIds"));
    if (!value.isArray() || value.toArray().size() > kMaxTrackIds)
        return std::nullopt;
    std::vector<QString> ids;
    for (const auto &item : value.toArray()) {
        // One bad id rejects the whole list, so callers never act on part of a malformed request.
        // An empty array is valid and gives an empty list.
        if (!item.isString() || item.toString().isEmpty() || item.toString().size() > kMaxName)
            return std::nullopt;
        ids.push_back(item.toString());
    }
    return ids;
}

const char *kindName(TrackKind kind)
{
    return kind == TrackKind::Audio ? "audio" : "video";
}

} // namespace

// A published track, made once its offer has been answered. It sits in m_tracks under its id, and
// that id is also in its owner's ownTracks; removeTrack() takes it out of both.
struct StandInUnit::Track
{
    QString id;
    QString owner; // session id
    QString identity;
    TrackKind kind = TrackKind::Audio;
    bool muted = false;
    QString encryption;
    // Shared with PublishedMids::byMid, where it is created before the track has an id, so the
    // media object can outlast the track's entry in m_tracks.
    std::shared_ptr<ForwardedTrack> media;
};

// One m-line of a subscribe connection. Its index in the session's vector stands for the m-line,
// so an ended subscription stays in place with live false; erasing it would shift the ones behind
// it.
struct StandInUnit::Subscription
{
    QString trackId;
    QString identity; // the publisher's
    TrackKind kind = TrackKind::Audio;
    std::unique_ptr<Forwarding> forwarding;
    bool live = true;
    // Switched by setForwarding without a new offer, unlike live, which does not become true again
    // once cleared.
    bool enabled = true;
};

// The mids of a publish connection and the tracks their media feed; the publish webrtcbin's
// source pads look it up on a streaming thread.
struct PublishedMids
{
    // Guards both members below. The main code writes them for a new offer while a pad callback
    // may be reading them.
    std::mutex mutex;
    std::vector<SdpSection> lines; // of the latest offer
    std::map<std::string, std::shared_ptr<ForwardedTrack>> byMid;
};

// One account's presence in a room. It is kept in m_sessions; sockets refer to it only weakly,
// through their Peer entry.
struct StandInUnit::Session
{
    QString id;
    QString identity;
    QString room;
    // Null while the session waits for a resume; droppedAt then holds the time from which tick()
    // counts the grace period.
    QPointer<QWebSocket> socket;
    QString token; // of the last join or resume
    qint64 droppedAt = 0;

    std::shared_ptr<UnitPeer> publish;
    // Held by shared pointer because the pad callback of the publish connection keeps its own
    // reference and may still use it after the session has moved on to a new one.
    std::shared_ptr<PublishedMids> mids = std::make_shared<PublishedMids>();
    // Grows with each accepted offer and is not reduced by unpublish, so a mid names one track for
    // the life of the publish connection. resetMedia() clears it.
    std::set<QString> usedMids;
    // Each id here must have an entry in m_tracks, since several places look them up with at(),
    // which throws on a missing key.
    std::vector<QString> ownTracks; // live
    bool publishBusy = false;

    std::shared_ptr<UnitPeer> subscribe;
    std::vector<Subscription> subscriptions; // one per m-line, in m-line order
    bool subscribeBusy = false; // an offer is being made or waits for its answer
    // Tells the two halves of subscribeBusy apart: false while the offer is being made, true while
    // the client's answer is awaited.
    bool offerSent = false;
    // The subscriptions have changed since the last offer was started, so another one is due.
    bool subscribeDirty = false;
};

// Starts the one pipeline that the media of all sessions shares, then begins taking connections
// and ticking. Throws if GStreamer cannot start, before a pipeline exists.
StandInUnit::StandInUnit(Options options, QObject *parent)
    : QObject(parent)
    , m_options(std::move(options))
    , m_server(new QWebSocketServer(
          QStringLiteral("vesk-media-unit"), QWebSocketServer::NonSecureMode, this))
    , m_tickets(new TicketCheck(m_options.api, m_options.caFile, this))
    , m_ticker(new QTimer(this))
{
    if (!calls::gst::ready())
        throw std::runtime_error("GStreamer does not start");
    m_pipeline = gst_pipeline_new("unit");
    // A new pipeline has a floating reference; sinking it makes this object the owner, and the
    // destructor's unref gives it back.
    gst_object_ref_sink(m_pipeline);
    auto *bus = gst_element_get_bus(m_pipeline);
    // The handler runs on whichever thread posts the message. Nothing reads this bus, so each
    // message is dropped here instead of queueing up, and a handler that returns GST_BUS_DROP has
    // to unref the message itself.
    gst_bus_set_sync_handler(
        bus,
        [](GstBus *, GstMessage *message, gpointer) {
            // The side decoders complain about every sealed frame; those are the point.
            if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR
                && !g_str_has_prefix(GST_OBJECT_NAME(GST_MESSAGE_SRC(message)), "vp8dec")) {
                GError *error = nullptr;
                gst_message_parse_error(message, &error, nullptr);
                qWarning() << "unit media error from" << GST_OBJECT_NAME(GST_MESSAGE_SRC(message))
                           << (error ? error->message : "");
                g_clear_error(&error);
            }
            gst_message_unref(message);
            return GST_BUS_DROP;
        },
        nullptr, nullptr);
    gst_object_unref(bus);
    // The pipeline plays while still empty, so elements added later can take over its state, as
    // the fakesink in publishOffer() does.
    gst_element_set_state(m_pipeline, GST_STATE_PLAYING);

    connect(m_server, &QWebSocketServer::newConnection, this, &StandInUnit::accept);
    connect(m_ticker, &QTimer::timeout, this, &StandInUnit::tick);
    m_ticker->start(250);
}

StandInUnit::~StandInUnit()
{
    m_ticker->stop();
    m_server->close();
    // Takes media down in the order resetMedia() uses: the forwardings go first, then the
    // connections they send into, and the pipeline that holds it all is stopped last.
    for (auto &[id, session] : m_sessions) {
        session->subscriptions.clear();
        if (session->publish)
            session->publish->close();
        if (session->subscribe)
            session->subscribe->close();
    }
    m_sessions.clear();
    m_tracks.clear();
    gst_element_set_state(m_pipeline, GST_STATE_NULL);
    gst_object_unref(m_pipeline);
}

bool StandInUnit::listen(quint16 port)
{
    // Binds to the loopback address only. False means that the port could not be taken.
    return m_server->listen(QHostAddress::LocalHost, port);
}

quint16 StandInUnit::port() const
{
    return m_server->serverPort();
}

void StandInUnit::accept()
{
    // One signal may stand for several waiting connections, so the queue is emptied.
    while (auto *socket = m_server->nextPendingConnection()) {
        socket->setParent(this);
        socket->setMaxAllowedIncomingMessageSize(kMaxMessage);
        Peer peer;
        peer.openedAt = peer.lastHeard = now();
        // The path of the handshake fixes the kind of socket for its lifetime. Control sockets
        // have no session, and tick() skips them.
        peer.control = socket->requestUrl().path() == QLatin1String("/control");
        m_peers[socket] = peer;
        connect(socket, &QWebSocket::textMessageReceived, this,
            [this, socket](const QString &text) { received(socket, text); });
        connect(socket, &QWebSocket::binaryMessageReceived, this,
            [this, socket] { fatal(socket, "badRequest", "binary frames are not spoken here"); });
        connect(socket, &QWebSocket::disconnected, this, [this, socket] { disconnected(socket); });
    }
}

// Sorts a text frame by the state of its socket. Whatever arrives counts as a sign of life, even a
// malformed frame, and ping is answered before a join as well as after it.
void StandInUnit::received(QWebSocket *socket, const QString &text)
{
    // A socket whose entry was erased, as when its session ended, may still deliver frames while
    // it closes; they are ignored.
    const auto found = m_peers.find(socket);
    if (found == m_peers.end())
        return;
    auto &peer = found->second;
    peer.lastHeard = now();
    if (text.size() > kMaxMessage)
        return fatal(socket, "badRequest", "message too large");
    const auto document = QJsonDocument::fromJson(text.toUtf8());
    const auto message = document.object();
    if (peer.control)
        return controlMessage(socket, message);
    const auto session = peer.session.lock();
    const auto type = message.value(QLatin1String("type")).toString();
    // The same mistake costs more before the join: without a session the socket is closed, with
    // one the client gets an error and goes on.
    if (!document.isObject() || type.isEmpty()) {
        if (session)
            return error(socket, "badRequest", "not a message");
        return fatal(socket, "badRequest", "not a message");
    }
    if (type == QLatin1String("ping"))
        return send(socket, typed("pong"));
    if (type == QLatin1String("pong"))
        return;
    if (!session) {
        // While a ticket is being checked there is no session yet, so a second join or another
        // request in that time also ends up here and closes the socket.
        if (type != QLatin1String("join") || peer.joining)
            return fatal(socket, "notJoined", "join first");
        return join(socket, message);
    }
    handle(*session, type, message);
}

// Forgets the socket and parks its session. A socket whose entry was erased beforehand leaves no
// trace on the session, which is how leave and replacement avoid starting a grace period.
void StandInUnit::disconnected(QWebSocket *socket)
{
    socket->deleteLater();
    const auto found = m_peers.find(socket);
    if (found == m_peers.end())
        return;
    const auto session = found->second.session.lock();
    // False when the session has already moved to another socket, so a late disconnect of the old
    // one does not park a session in use.
    m_peers.erase(found);
    // The session waits for a resume; its media keeps going meanwhile.
    if (session && session->socket == socket) {
        session->socket = nullptr;
        session->droppedAt = now();
    }
}

void StandInUnit::tick()
{
    const auto at = now();
    // Sockets are collected first and closed after the loop, because closing one can run
    // disconnected(), which erases from m_peers. The QPointers turn null if a socket is deleted in
    // between.
    std::vector<QPointer<QWebSocket>> late;
    std::vector<QPointer<QWebSocket>> silent;
    for (auto &[socket, peer] : m_peers) {
        if (peer.control)
            continue;
        // The join limit is suspended while a ticket is being checked, so a slow API server does
        // not count against the client. A socket opened at 0 is still in time at 10000 ms and late
        // at the first tick after that.
        if (peer.session.expired() && !peer.joining && at - peer.openedAt > kJoinLimitMs)
            late.push_back(socket);
        else if (at - peer.lastHeard > kSilenceLimitMs)
            silent.push_back(socket);
    }
    for (const auto &socket : late)
        fatal(socket.data(), "timeout", "no join in time");
    for (const auto &socket : silent) {
        if (socket)
            socket->abort();
    }
    // Shared pointers, because endSession() erases from the map this loop walks, and the token is
    // still needed after the session has left it.
    std::vector<std::shared_ptr<Session>> expired;
    for (const auto &[id, session] : m_sessions) {
        if (!session->socket && at - session->droppedAt > m_timing.resumeGraceMs)
            expired.push_back(session);
    }
    // Gone without a leave and not back: the device's program died or lost its network for
    // good. The server hears of it, so that the member is not kept in the call, and busy.
    for (const auto &session : expired) {
        endSession(session);
        m_tickets->gone(session->token);
    }
}

// Checks the form of the request, then leaves the decision to the ticket check, whose callback
// calls admitted() or closes the socket.
void StandInUnit::join(QWebSocket *socket, const QJsonObject &message)
{
    const auto token = text(message, "token", 8192);
    const auto protocol = message.value(QLatin1String("protocol"));
    const auto resumeValue = message.value(QLatin1String("resume"));
    const auto resume = text(message, "resume", kMaxName);
    // A missing resume member asks for a new session, but one that is present and empty, too long
    // or not a string is an error. It must not pass for a fresh join.
    if (!token || !protocol.isDouble() || (!resumeValue.isUndefined() && !resume))
        return fatal(socket, "badRequest", "join needs token and protocol");
    if (protocol.toDouble() != kProtocol)
        return fatal(socket, "unsupportedProtocol", "protocol 1 only");
    m_peers[socket].joining = true;
    QPointer<QWebSocket> guard(socket);
    // Read when the join arrives, so switching the fault during a running check does not change
    // that check's outcome.
    const bool refuse = m_faults.refuseTickets;
    m_tickets->check(*token,
        [this, guard, refuse, token = *token, resume = resume.value_or(QString())](auto holder) {
            // The socket may have been deleted or forgotten while the check ran; there is then
            // nobody to answer.
            if (!guard || !m_peers.count(guard.data()))
                return;
            m_peers[guard.data()].joining = false;
            if (!holder || refuse)
                return fatal(guard.data(), "unauthorized", "the ticket does not hold");
            admitted(guard, resume, holder->room, holder->accountId, token);
        });
}

// Gives a checked socket its session, either the one it resumes or a new one, and sends it the
// state of the room. Room and identity come from the ticket, not from the client's message.
void StandInUnit::admitted(QPointer<QWebSocket> socket, const QString &resume, const QString &room,
    const QString &identity, const QString &token)
{
    std::shared_ptr<Session> session;
    if (!resume.isEmpty()) {
        const auto found = m_sessions.find(resume);
        // A session can be resumed only with a ticket for the same account and room. A mismatch is
        // reported exactly like an unknown id.
        if (found == m_sessions.end() || found->second->identity != identity
            || found->second->room != room)
            return fatal(socket.data(), "resumeRefused", "no such session");
        session = found->second;
        if (session->socket && session->socket != socket) {
            fatal(session->socket.data(), "replaced", "resumed elsewhere");
            // The old socket is forgotten before its disconnect arrives, so that disconnect finds
            // no entry to act on.
            m_peers.erase(session->socket.data());
        }
        // The others see this client's tracks removed. It has to publish and subscribe again,
        // since nothing of its old connections is carried over.
        resetMedia(*session);
    } else {
        // Gathered before ending them, because endSession() erases from the map being walked.
        std::vector<std::shared_ptr<Session>> same;
        std::size_t present = 0;
        for (const auto &[id, other] : m_sessions) {
            if (other->room != room)
                continue;
            if (other->identity == identity)
                same.push_back(other);
            else
                ++present;
        }
        // The account's own earlier session is not in this count, so it can rejoin a room of four:
        // three others give 3, which is below the limit. The test comes before the replacement, so
        // a refused join ends no session.
        if (present >= kMaxRoom)
            return fatal(socket.data(), "roomFull", "the room is full");
        // The same account joining afresh ends its earlier session.
        for (const auto &old : same) {
            if (old->socket)
                fatal(old->socket.data(), "replaced", "joined again");
            endSession(old);
        }
        session = std::make_shared<Session>();
        session->id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        session->identity = identity;
        session->room = room;
        // From here on roomOf() finds the session, so it is part of the room before its reply goes
        // out.
        m_sessions[session->id] = session;
    }
    session->socket = socket;
    session->token = token;
    session->droppedAt = 0;
    m_peers[socket.data()].session = session;

    QJsonArray participants;
    // Sessions waiting for a resume are listed too, since to the room they are still present.
    for (const auto &other : roomOf(*session)) {
        QJsonArray tracks;
        for (const auto &trackId : other->ownTracks)
            tracks.append(trackView(*m_tracks.at(trackId)));
        participants.append(QJsonObject {{"identity", other->identity}, {"tracks", tracks}});
    }
    QJsonArray servers;
    for (const auto &server : m_options.ice.servers) {
        QJsonArray urls;
        for (const auto &url : server.urls)
            urls.append(QString::fromStdString(url));
        servers.append(
            QJsonObject {{"urls", urls}, {"username", QString::fromStdString(server.username)},
                {"credential", QString::fromStdString(server.credential)}});
    }
    const auto elsewhere
        = QStringLiteral("vesk-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    // The wrongRoom and wrongIdentity faults change this reply only; the session keeps the real
    // values, and the other members hear the real identity.
    send(socket.data(),
        typed("joined",
            {{"room", m_faults.wrongRoom ? elsewhere : session->room},
                {"identity",
                    m_faults.wrongIdentity ? QUuid::createUuid().toString(QUuid::WithoutBraces)
                                           : session->identity},
                {"session", session->id}, {"resumed", !resume.isEmpty()}, {"iceServers", servers},
                {"participants", participants}}));
    // After a resume the others are told nothing, because they never heard that the member had
    // left.
    if (resume.isEmpty())
        toOthers(*session, typed("participantJoined", {{"identity", session->identity}}));
}

// Dispatches the requests of a joined client. The caller holds a shared pointer to the session, so
// the reference stays valid even when a request ends it.
void StandInUnit::handle(Session &session, const QString &type, const QJsonObject &message)
{
    if (type == QLatin1String("publishOffer"))
        publishOffer(session, message);
    else if (type == QLatin1String("subscribe"))
        subscribe(session, message);
    else if (type == QLatin1String("unsubscribe"))
        unsubscribe(session, message);
    else if (type == QLatin1String("setForwarding"))
        setForwarding(session, message);
    else if (type == QLatin1String("mute") || type == QLatin1String("unpublish"))
        ownTrackChange(session, type, message);
    else if (type == QLatin1String("subscribeAnswer"))
        subscribeAnswer(session, message);
    else if (type == QLatin1String("leave")) {
        auto held = m_sessions.at(session.id);
        if (auto *socket = held->socket.data()) {
            // Forgetting the socket before closing it keeps disconnected() from parking a session
            // that is being ended, and clearing the pointer keeps endSession() from closing it
            // again.
            m_peers.erase(socket);
            socket->close(QWebSocketProtocol::CloseCodeNormal);
            held->socket = nullptr;
        }
        endSession(held);
    } else if (type == QLatin1String("join"))
        error(session.socket.data(), "badRequest", "joined already");
    else
        error(session.socket.data(), "badRequest", "unknown type " + type.left(kMaxName));
}

// Checks the whole request before changing anything, so a refused offer leaves the session as it
// was. It then prepares a media object for each announced mid, has the connection answer, and
// announces the tracks once the answer exists. An empty track list is accepted, which lets a
// client renegotiate without adding media.
void StandInUnit::publishOffer(Session &session, const QJsonObject &message)
{
    auto *socket = session.socket.data();
    const auto sdp = text(message, "sdp", kMaxSdp);
    const auto list = message.value(QLatin1String("tracks"));
    if (!sdp || !list.isArray() || list.toArray().size() > kMaxTracksPerOffer)
        return error(socket, "badRequest", "publishOffer needs sdp and at most 2 tracks");
    struct Wanted
    {
        QString mid;
        TrackKind kind;
        QString encryption;
    };
    std::vector<Wanted> wanted;
    int audio = 0;
    int video = 0;
    // Live tracks count towards the limit. With one audio track published, an offer with another
    // brings audio to 2 and is refused with tooManyTracks.
    for (const auto &trackId : session.ownTracks)
        ++(m_tracks.at(trackId)->kind == TrackKind::Audio ? audio : video);
    for (const auto &item : list.toArray()) {
        const auto entry = item.toObject();
        const auto mid = text(entry, "mid", kMaxMid);
        const auto kind = text(entry, "kind", 8);
        const auto encryption = text(entry, "encryption", 8);
        const bool known = kind == QLatin1String("audio") || kind == QLatin1String("video");
        const bool sealing
            = encryption == QLatin1String("gcm") || encryption == QLatin1String("none");
        // The mid must be new both to this connection and within this list, because byMid can hold
        // just one track per mid.
        const bool fresh = mid && !session.usedMids.count(*mid)
            && std::none_of(
                wanted.begin(), wanted.end(), [&](const auto &other) { return other.mid == *mid; });
        if (!mid || !known || !sealing || !fresh)
            return error(socket, "badRequest", "a track needs a new mid, a kind and encryption");
        const auto trackKind
            = *kind == QLatin1String("audio") ? TrackKind::Audio : TrackKind::Video;
        ++(trackKind == TrackKind::Audio ? audio : video);
        wanted.push_back({*mid, trackKind, *encryption});
    }
    const auto lines = sdpSections(sdp->toStdString());
    const bool described = std::all_of(wanted.begin(), wanted.end(), [&](const auto &track) {
        return std::any_of(lines.begin(), lines.end(),
            [&](const auto &line) { return line.mid == track.mid.toStdString(); });
    });
    if (!described)
        return error(socket, "badRequest", "a track's mid is not in the offer");
    if (audio > 1 || video > 1 || lines.size() > std::size_t(kMaxMlines))
        return error(socket, "tooManyTracks", "one audio and one video, 32 m-lines");
    // A second offer during an unfinished one is refused, not queued; the client has to send it
    // again after the answer.
    if (session.publishBusy)
        return error(socket, "busy", "the last offer is not answered yet");

    if (!session.publish) {
        // This callback runs on a streaming thread, so it captures the shared mids and the
        // pipeline and stays away from the session and the maps.
        session.publish = UnitPeer::create(m_pipeline, m_options.ice,
            [mids = session.mids, pipeline = m_pipeline](GstPad *pad, int mline) {
                // webrtcbin puts a stream it cannot place by SSRC (an offer without SSRC
                // lines) on some m-line; its payload type tells where it belongs.
                int payload = -1;
                if (GstCaps *caps = gst_pad_get_current_caps(pad)) {
                    gst_structure_get_int(gst_caps_get_structure(caps, 0), "payload", &payload);
                    gst_caps_unref(caps);
                }
                std::vector<std::shared_ptr<ForwardedTrack>> candidates;
                {
                    // Held only while candidates are collected, so attach() runs without the lock.
                    std::lock_guard lock(mids->mutex);
                    const auto take = [&](const SdpSection &section) {
                        const auto found = mids->byMid.find(section.mid);
                        const bool fits = payload < 0
                            || std::count(
                                section.payloads.begin(), section.payloads.end(), payload);
                        if (found != mids->byMid.end() && fits)
                            candidates.push_back(found->second);
                    };
                    if (mline >= 0 && std::size_t(mline) < mids->lines.size())
                        take(mids->lines[std::size_t(mline)]);
                    for (const auto &section : mids->lines)
                        take(section);
                }
                for (const auto &track : candidates) {
                    if (track->attach(pad))
                        return;
                }
                qWarning() << "media without a track on m-line" << mline << GST_PAD_NAME(pad);
                // Media nobody announced goes nowhere, but it must go somewhere.
                auto *sink = gst_element_factory_make("fakesink", nullptr);
                // Without sync the sink discards data at once instead of waiting for the clock,
                // and without async its state change does not wait for a first buffer.
                g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
                gst_bin_add(GST_BIN(pipeline), sink);
                gst_element_sync_state_with_parent(sink);
                GstPad *sinkPad = gst_element_get_static_pad(sink, "sink");
                gst_pad_link(pad, sinkPad);
                gst_object_unref(sinkPad);
            });
        if (!session.publish)
            return fatal(session, "internal", "no webrtcbin");
    }
    try {
        // The mids are filled in before answer() is called, because pads can appear as soon as the
        // offer is applied. The lock belongs to the try block and is released before the handler
        // runs, where fatal() replaces session.mids.
        std::lock_guard lock(session.mids->mutex);
        session.mids->lines = lines;
        for (const auto &track : wanted) {
            session.usedMids.insert(track.mid);
            session.mids->byMid[track.mid.toStdString()]
                = std::make_shared<ForwardedTrack>(m_pipeline, track.kind);
        }
    } catch (const std::exception &failure) {
        return fatal(session, "internal", QString::fromUtf8(failure.what()));
    }
    session.publishBusy = true;
    const auto peer = session.publish;
    peer->answer(sdp->toStdString(),
        [this, sessionId = session.id, peer, wanted](std::string answer, std::string failure) {
            const auto found = m_sessions.find(sessionId);
            // Comparing the connection matters as well as finding the id: a resumed session keeps
            // its id but has dropped this connection, so the answer no longer concerns it.
            if (found == m_sessions.end() || found->second->publish != peer)
                return;
            auto &session = *found->second;
            session.publishBusy = false;
            if (!failure.empty())
                return fatal(session, "negotiationFailed", QString::fromStdString(failure));
            // The client gets the answer first, then the id of each track, and only then do the
            // others hear of that track and can ask for it.
            send(session.socket.data(),
                typed("publishAnswer", {{"sdp", QString::fromStdString(answer)}}));
            for (const auto &wish : wanted) {
                auto track = std::make_shared<Track>();
                track->id = QStringLiteral("t%1").arg(m_nextTrack++);
                track->owner = session.id;
                track->identity = session.identity;
                track->kind = wish.kind;
                track->encryption = wish.encryption;
                {
                    std::lock_guard lock(session.mids->mutex);
                    track->media = session.mids->byMid.at(wish.mid.toStdString());
                }
                m_tracks[track->id] = track;
                session.ownTracks.push_back(track->id);
                send(session.socket.data(),
                    typed("trackPublished", {{"mid", wish.mid}, {"trackId", track->id}}));
                auto added = trackView(*track);
                added.insert("type", "trackAdded");
                added.insert("identity", session.identity);
                toOthers(session, added);
            }
        });
}

// Adds a subscription for each usable id and then makes one offer for all of them. An unknown id,
// or one of the client's own tracks, gets an error of its own and does not stop the rest.
void StandInUnit::subscribe(Session &session, const QJsonObject &message)
{
    auto *socket = session.socket.data();
    const auto ids = trackIds(message);
    if (!ids)
        return error(socket, "badRequest", "subscribe needs at most 16 trackIds");
    for (const auto &id : *ids) {
        const auto found = m_tracks.find(id);
        if (found == m_tracks.end() || found->second->owner == session.id) {
            error(socket, "unknownTrack", id);
            continue;
        }
        const auto &track = *found->second;
        // Only live subscriptions count, so a track given up earlier can be taken again, on a new
        // m-line. An id repeated in the list is passed over silently.
        const bool already = std::any_of(session.subscriptions.begin(), session.subscriptions.end(),
            [&](const auto &s) { return s.live && s.trackId == id; });
        if (already)
            continue;
        // Ended subscriptions are included, since their m-lines stay in the session description.
        // The limit is on m-lines used over the life of this connection.
        if (session.subscriptions.size() >= std::size_t(kMaxMlines))
            return error(socket, "tooManyTracks", "32 m-lines used");
        if (!session.subscribe) {
            session.subscribe = UnitPeer::create(m_pipeline, m_options.ice);
            if (!session.subscribe)
                return fatal(session, "internal", "no webrtcbin");
        }
        Subscription subscription;
        subscription.trackId = id;
        subscription.identity = track.identity;
        subscription.kind = track.kind;
        try {
            // The payload type follows from the index, so each m-line has its own: the first
            // subscription sends with 96, the third with 98.
            subscription.forwarding = std::make_unique<Forwarding>(m_pipeline, *track.media,
                session.subscribe->element(), kFirstPayload + int(session.subscriptions.size()));
        } catch (const std::exception &failure) {
            return fatal(session, "internal", QString::fromUtf8(failure.what()));
        }
        if (!subscription.forwarding->valid())
            return fatal(session, "internal", "webrtcbin gave no send pad");
        session.subscriptions.push_back(std::move(subscription));
        session.subscribeDirty = true;
    }
    negotiateSubscriptions(session);
}

void StandInUnit::unsubscribe(Session &session, const QJsonObject &message)
{
    const auto ids = trackIds(message);
    if (!ids)
        return error(session.socket.data(), "badRequest", "unsubscribe needs trackIds");
    for (const auto &id : *ids) {
        auto found = std::find_if(session.subscriptions.begin(), session.subscriptions.end(),
            [&](const auto &s) { return s.live && s.trackId == id; });
        if (found == session.subscriptions.end()) {
            error(session.socket.data(), "unknownTrack", id);
            continue;
        }
        // Sending stops at once; the new offer, which no longer lists the track, may have to wait
        // for a running negotiation.
        found->forwarding->stop();
        found->live = false;
        session.subscribeDirty = true;
    }
    negotiateSubscriptions(session);
}

// Pauses or resumes a subscription without a new offer; its m-line stays as negotiated.
void StandInUnit::setForwarding(Session &session, const QJsonObject &message)
{
    const auto id = text(message, "trackId", kMaxName);
    const auto enabled = message.value(QLatin1String("enabled"));
    if (!id || !enabled.isBool())
        return error(session.socket.data(), "badRequest", "setForwarding needs trackId, enabled");
    auto found = std::find_if(session.subscriptions.begin(), session.subscriptions.end(),
        [&](const auto &s) { return s.live && s.trackId == *id; });
    if (found == session.subscriptions.end())
        return error(session.socket.data(), "unknownTrack", *id);
    // Worked out before the old value is overwritten. Enabling what is already enabled asks for no
    // further key frame.
    const bool resumed = enabled.toBool() && !found->enabled;
    found->enabled = enabled.toBool();
    found->forwarding->setEnabled(found->enabled);
    // Whoever starts receiving again needs a key frame to decode anything.
    if (resumed)
        found->forwarding->requestKeyFrame();
}

void StandInUnit::ownTrackChange(Session &session, const QString &type, const QJsonObject &message)
{
    const auto id = text(message, "trackId", kMaxName);
    const auto muted = message.value(QLatin1String("muted"));
    const bool mute = type == QLatin1String("mute");
    if (!id || (mute && !muted.isBool()))
        return error(session.socket.data(), "badRequest", type + " needs trackId");
    const auto found = m_tracks.find(*id);
    // A track of another session is reported as unknown, so a client can change only its own.
    if (found == m_tracks.end() || found->second->owner != session.id)
        return error(session.socket.data(), "unknownTrack", *id);
    if (!mute)
        return removeTrack(*id);
    // Only the flag changes, and the media object is not touched. Members who join later learn of
    // the mute through trackView().
    found->second->muted = muted.toBool();
    toOthers(session,
        typed("trackMuted",
            {{"identity", session.identity}, {"trackId", *id}, {"muted", muted.toBool()}}));
}

// Allows one offer at a time. A change made during a negotiation only leaves subscribeDirty set,
// and subscribeAnswer() calls this again when it is done. If B is subscribed while the offer for A
// is out, B goes into a second offer after A's answer, together with whatever else changed.
void StandInUnit::negotiateSubscriptions(Session &session)
{
    if (session.subscribeBusy || !session.subscribeDirty || !session.subscribe)
        return;
    // Cleared before the offer is made and not after, so a change during its making sets it again
    // and is not lost.
    session.subscribeDirty = false;
    session.subscribeBusy = true;
    const auto peer = session.subscribe;
    peer->offer([this, sessionId = session.id, peer](std::string offer, std::string failure) {
        const auto found = m_sessions.find(sessionId);
        if (found == m_sessions.end() || found->second->subscribe != peer)
            return;
        auto &session = *found->second;
        if (!failure.empty())
            return fatal(session, "negotiationFailed", QString::fromStdString(failure));
        QJsonArray tracks;
        // Each subscription added one transceiver, and webrtcbin offers them in that order.
        const auto mids = sdpMids(offer);
        for (std::size_t line = 0; line < session.subscriptions.size(); ++line) {
            const auto &subscription = session.subscriptions[line];
            // The index runs past the mids when a subscription was added after this offer was
            // made. It is left out here and comes with the next offer.
            if (!subscription.live || line >= mids.size())
                continue;
            tracks.append(QJsonObject {{"mid", QString::fromStdString(mids[line])},
                {"trackId", subscription.trackId}, {"identity", subscription.identity},
                {"kind", kindName(subscription.kind)}});
        }
        session.offerSent = true;
        send(session.socket.data(),
            typed("subscribeOffer", {{"sdp", QString::fromStdString(offer)}, {"tracks", tracks}}));
    });
}

void StandInUnit::subscribeAnswer(Session &session, const QJsonObject &message)
{
    const auto sdp = text(message, "sdp", kMaxSdp);
    if (!sdp)
        return error(session.socket.data(), "badRequest", "subscribeAnswer needs sdp");
    if (!session.offerSent)
        return error(session.socket.data(), "busy", "no offer waits for an answer");
    // Cleared at once, so a second answer is refused while the first is being applied.
    // subscribeBusy stays set until that is done, which holds back the next offer.
    session.offerSent = false;
    const auto peer = session.subscribe;
    peer->applyAnswer(
        sdp->toStdString(), [this, sessionId = session.id, peer](std::string failure) {
            const auto found = m_sessions.find(sessionId);
            if (found == m_sessions.end() || found->second->subscribe != peer)
                return;
            auto &session = *found->second;
            if (!failure.empty())
                return fatal(session, "negotiationFailed", QString::fromStdString(failure));
            session.subscribeBusy = false;
            // Media starts to flow only after the answer has been applied; ended subscriptions are
            // set to not running.
            for (auto &subscription : session.subscriptions)
                subscription.forwarding->setRunning(subscription.live);
            negotiateSubscriptions(session);
        });
}

// Takes a track out of the maps, tells the owner's room, and ends the subscriptions to it, with a
// new offer for each session that had one. The owner itself gets no message. An unknown id does
// nothing.
void StandInUnit::removeTrack(const QString &trackId)
{
    const auto found = m_tracks.find(trackId);
    if (found == m_tracks.end())
        return;
    // This copy keeps the track alive after the erase, as its owner and identity are still needed.
    const auto track = found->second;
    m_tracks.erase(found);
    const auto owner = m_sessions.find(track->owner);
    if (owner != m_sessions.end()) {
        auto &own = owner->second->ownTracks;
        own.erase(std::remove(own.begin(), own.end(), trackId), own.end());
        toOthers(*owner->second,
            typed("trackRemoved", {{"identity", track->identity}, {"trackId", trackId}}));
    }
    for (const auto &[id, session] : m_sessions) {
        bool changed = false;
        for (auto &subscription : session->subscriptions) {
            if (subscription.live && subscription.trackId == trackId) {
                subscription.forwarding->stop();
                subscription.live = false;
                changed = true;
            }
        }
        if (changed) {
            session->subscribeDirty = true;
            negotiateSubscriptions(*session);
        }
    }
}

// A resumed session starts its media afresh: new connections, new publications.
void StandInUnit::resetMedia(Session &session)
{
    // A copy, because removeTrack() erases from ownTracks while this loop runs.
    const auto own = session.ownTracks;
    for (const auto &trackId : own)
        removeTrack(trackId);
    for (auto &subscription : session.subscriptions)
        subscription.forwarding->stop();
    session.subscriptions.clear();
    if (session.publish)
        session.publish->close();
    if (session.subscribe)
        session.subscribe->close();
    // Callbacks of the old connections compare their peer with these pointers, so clearing them
    // makes late answers and offers fall away.
    session.publish = nullptr;
    session.subscribe = nullptr;
    // A new object, not a cleared one: the old connection's pad callback still holds the old one
    // and must not see the mids of the next connection.
    session.mids = std::make_shared<PublishedMids>();
    session.usedMids.clear();
    session.publishBusy = session.subscribeBusy = session.offerSent = false;
    session.subscribeDirty = false;
}

// The common end of a session, for leave, expiry, replacement and fatal errors. Calling it for a
// session already gone does nothing.
void StandInUnit::endSession(const std::shared_ptr<Session> &session)
{
    if (!m_sessions.count(session->id))
        return;
    // Has to come before the erase, because removeTrack() finds the owner in m_sessions to send
    // trackRemoved. The others thus hear of each lost track first and of participantLeft last.
    resetMedia(*session);
    m_sessions.erase(session->id);
    if (auto *socket = session->socket.data()) {
        m_peers.erase(socket);
        socket->close(QWebSocketProtocol::CloseCodeNormal);
    }
    session->socket = nullptr;
    toOthers(*session, typed("participantLeft", {{"identity", session->identity}}));
}

QJsonObject StandInUnit::trackView(const Track &track) const
{
    // The clearTracks fault changes what is reported about a track, not the track itself.
    return {{"trackId", track.id}, {"kind", kindName(track.kind)}, {"muted", track.muted},
        {"encryption", m_faults.clearTracks ? QStringLiteral("none") : track.encryption}};
}

// Returns shared pointers, so the sessions stay alive for the caller even if they leave the map
// meanwhile. Sessions without a socket are included.
std::vector<std::shared_ptr<StandInUnit::Session>> StandInUnit::roomOf(const Session &session) const
{
    std::vector<std::shared_ptr<Session>> others;
    for (const auto &[id, other] : m_sessions) {
        if (other->room == session.room && other->id != session.id)
            others.push_back(other);
    }
    return others;
}

void StandInUnit::toOthers(const Session &session, const QJsonObject &message)
{
    for (const auto &other : roomOf(session))
        send(other->socket.data(), message);
}

void StandInUnit::send(QWebSocket *socket, const QJsonObject &message)
{
    // A message to a session without a usable socket is dropped, not stored. A client that resumes
    // gets the present state of the room in its joined reply instead.
    if (socket && socket->isValid())
        socket->sendTextMessage(
            QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact)));
}

void StandInUnit::error(QWebSocket *socket, const QString &code, const QString &text)
{
    send(socket, typed("error", {{"code", code}, {"message", text}}));
}

// Reports and closes, but leaves m_peers and the session alone. Unless the caller erases the
// entry, it stays until disconnected() runs.
void StandInUnit::fatal(QWebSocket *socket, const QString &code, const QString &text)
{
    if (!socket)
        return;
    error(socket, code, text);
    socket->close(kFatalClose, code);
}

// The session ends as after leave.
void StandInUnit::fatal(Session &session, const QString &code, const QString &text)
{
    // Owning the session here keeps the reference valid while endSession() removes it from the
    // map.
    const auto held = m_sessions.at(session.id);
    if (auto *socket = held->socket.data()) {
        m_peers.erase(socket);
        fatal(socket, code, text);
        // Cleared so that endSession() does not close the socket a second time with the normal
        // code.
        held->socket = nullptr;
    }
    endSession(held);
}

// Carries out one test command and echoes its id, so that replies can be matched to requests. An
// unknown op gives ok false, while an identity without a session simply drops nothing.
void StandInUnit::controlMessage(QWebSocket *socket, const QJsonObject &message)
{
    const auto op = message.value(QLatin1String("op")).toString();
    QJsonObject reply {{"id", message.value(QLatin1String("id"))}, {"ok", true}};
    const auto identity = message.value(QLatin1String("identity")).toString();
    const auto sessionsOf = [&] {
        std::vector<std::shared_ptr<Session>> found;
        for (const auto &[id, session] : m_sessions) {
            if (session->identity == identity)
                found.push_back(session);
        }
        return found;
    };
    if (op == QLatin1String("faults")) {
        // A fault changes only when its member is present and a boolean, so {"wrongRoom": true}
        // leaves the other three as they were.
        const auto flag = [&](const char *name, bool &value) {
            const auto given = message.value(QLatin1String(name));
            if (given.isBool())
                value = given.toBool();
        };
        flag("refuseTickets", m_faults.refuseTickets);
        flag("wrongRoom", m_faults.wrongRoom);
        flag("wrongIdentity", m_faults.wrongIdentity);
        flag("clearTracks", m_faults.clearTracks);
    } else if (op == QLatin1String("dropSocket")) {
        int dropped = 0;
        for (const auto &session : sessionsOf()) {
            if (session->socket) {
                // The disconnect parks the session as a lost connection would, so it can still be
                // resumed within the grace period.
                session->socket->abort();
                ++dropped;
            }
        }
        reply.insert("dropped", dropped);
    } else if (op == QLatin1String("dropIce")) {
        // The connections stop without a word on the socket, as a lost network path would.
        int dropped = 0;
        for (const auto &session : sessionsOf()) {
            for (const auto &peer : {session->publish, session->subscribe}) {
                // The session keeps its closed connections, so a second dropIce skips them and
                // reports 0.
                if (peer && !peer->closed()) {
                    peer->close();
                    ++dropped;
                }
            }
        }
        reply.insert("dropped", dropped);
    } else if (op == QLatin1String("timing")) {
        const auto grace = message.value(QLatin1String("resumeGraceMs"));
        // A negative or non-numeric value is ignored, though the reply still says ok. tick() reads
        // the setting each time, so a new one also applies to sessions already waiting.
        if (grace.isDouble() && grace.toDouble() >= 0)
            m_timing.resumeGraceMs = qint64(grace.toDouble());
    } else if (op == QLatin1String("stats")) {
        reply.insert("stats", stats());
    } else {
        reply.insert("ok", false);
    }
    send(socket, reply);
}

// A snapshot of all sessions in all rooms, including those waiting for a resume, which show
// connected as false.
QJsonObject StandInUnit::stats() const
{
    QJsonArray sessions;
    for (const auto &[id, session] : m_sessions) {
        QJsonArray tracks;
        for (const auto &trackId : session->ownTracks) {
            const auto &track = *m_tracks.at(trackId);
            const auto &counters = track.media->counters();
            tracks.append(QJsonObject {{"trackId", track.id}, {"kind", kindName(track.kind)},
                {"packets", qint64(counters.packets)}, {"frames", qint64(counters.frames)},
                {"unsealed", qint64(counters.unsealed)}, {"decoded", qint64(counters.decoded)},
                {"pictures", qint64(counters.pictures)},
                {"keyFrameRequests", qint64(counters.keyFrameRequests)}});
        }
        QJsonArray subscriptions;
        // Ended subscriptions are listed too, with what they forwarded, until resetMedia() clears
        // them.
        for (const auto &subscription : session->subscriptions) {
            subscriptions.append(
                QJsonObject {{"trackId", subscription.trackId}, {"live", subscription.live},
                    {"forwarded", qint64(subscription.forwarding->forwarded())}});
        }
        sessions.append(QJsonObject {{"identity", session->identity}, {"session", session->id},
            {"connected", !session->socket.isNull()}, {"tracks", tracks},
            {"subscriptions", subscriptions}});
    }
    return {{"sessions", sessions}};
}

} // namespace sfu
