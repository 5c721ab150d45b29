/*
 * Speaks the media unit's JSON protocol over one WebSocket. Incoming text passes through
 * parseSfuMessage, which refuses oversized or malformed input, and then received(), which answers
 * pings, stores join and publish replies for the waiting coroutines and emits other events as
 * message. join() and publish() each wait on a latch that both received() and endSocket() can
 * open, so a dead socket wakes them just as an answer does. publish() needs a completed join(),
 * and the connection is torn down through endSocket(), which reports lost only if it had been
 * joined.
 */
#include "features/calls/group/sfu_signal.h"

#include "core/encoding/bounded_json.h"
#include "features/calls/controller/call_latch.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QPointer>
#include <QWebSocket>
#include <qcoro/qcorosignal.h>

Q_DECLARE_LOGGING_CATEGORY(lcCallMedia)

namespace calls {

namespace {

// 256 KiB, applied both by the socket and again by parseSfuMessage.
constexpr qsizetype kMaxMessage = 262144;
constexpr qsizetype kMaxSdp = 131072;
constexpr qsizetype kMaxId = 64;
constexpr qsizetype kMaxMid = 32;
// The unit holds at most 4 participants with 2 live tracks each and 32 m-lines per connection;
// anything longer is not a unit keeping to the protocol.
constexpr qsizetype kMaxParticipants = 8;
constexpr qsizetype kMaxTracks = 8;
constexpr qsizetype kMaxOffered = 32;
constexpr qsizetype kMaxServers = 16;
constexpr qsizetype kMaxUrls = 8;
// How long publish() waits for the unit's reply: ten seconds.
constexpr int kAnswerLimitMs = 10000;

// Reading fails by throwing this; parseSfuMessage turns it into nothing.
struct Malformed
{
};

// A missing member reads as undefined, which is not a string, so it fails like a wrong type does.
// A min of 0 allows an empty text but still requires the member to be there.
std::string text(const QJsonObject &object, const char *name, qsizetype min, qsizetype max)
{
    const auto value = object.value(QLatin1String(name));
    if (!value.isString())
        throw Malformed {};
    const auto string = value.toString();
    // QString counts UTF-16 units, so the returned UTF-8 can be longer than max: 64 Cyrillic
    // letters pass a limit of 64 and become 128 bytes.
    if (string.size() < min || string.size() > max)
        throw Malformed {};
    return string.toStdString();
}

// There is no default: a missing flag makes the message malformed instead of reading as false.
bool flag(const QJsonObject &object, const char *name)
{
    const auto value = object.value(QLatin1String(name));
    if (!value.isBool())
        throw Malformed {};
    return value.toBool();
}

QJsonArray array(const QJsonObject &object, const char *name, qsizetype max)
{
    const auto value = object.value(QLatin1String(name));
    if (!value.isArray() || value.toArray().size() > max)
        throw Malformed {};
    return value.toArray();
}

QJsonObject item(const QJsonValue &value)
{
    if (!value.isObject())
        throw Malformed {};
    return value.toObject();
}

// Any other kind rejects the whole message, which makes received() end the connection. A new kind
// must be added here before a unit sends it.
std::string kind(const QJsonObject &object)
{
    auto k = text(object, "kind", 1, 16);
    if (k != "audio" && k != "video")
        throw Malformed {};
    return k;
}

SfuTrackInfo track(const QJsonObject &object)
{
    return {text(object, "trackId", 1, kMaxId), kind(object), flag(object, "muted"),
        text(object, "encryption", 0, 16)};
}

// One bad server, url or track throws out of the whole function, so a partly filled result is
// never returned.
SfuJoined joined(const QJsonObject &object)
{
    SfuJoined j;
    j.room = text(object, "room", 1, 256);
    j.identity = text(object, "identity", 1, kMaxId);
    j.session = text(object, "session", 1, kMaxId);
    j.resumed = flag(object, "resumed");
    for (const auto &value : array(object, "iceServers", kMaxServers)) {
        const auto server = item(value);
        IceServerConfig config;
        for (const auto &url : array(server, "urls", kMaxUrls)) {
            if (!url.isString() || url.toString().size() > 512)
                throw Malformed {};
            config.urls.push_back(url.toString().toStdString());
        }
        // Both may be empty, as STUN servers need no login, but the members must be present.
        config.username = text(server, "username", 0, 512);
        config.credential = text(server, "credential", 0, 512);
        j.iceServers.push_back(std::move(config));
    }
    for (const auto &value : array(object, "participants", kMaxParticipants)) {
        const auto participant = item(value);
        SfuParticipantInfo info {text(participant, "identity", 1, kMaxId), {}};
        for (const auto &t : array(participant, "tracks", kMaxTracks))
            info.tracks.push_back(track(item(t)));
        j.participants.push_back(std::move(info));
    }
    return j;
}

using Kind = SfuUnitMessage::Kind;

// A type that matches no branch is not an error: the message goes back as constructed. A known
// type with a bad member throws Malformed.
SfuUnitMessage read(const QJsonObject &object)
{
    SfuUnitMessage m;
    const auto type = text(object, "type", 1, 64);
    if (type == "joined") {
        m.kind = Kind::Joined;
        m.joined = joined(object);
    } else if (type == "publishAnswer") {
        m.kind = Kind::PublishAnswer;
        m.sdp = text(object, "sdp", 1, kMaxSdp);
    } else if (type == "trackPublished") {
        m.kind = Kind::TrackPublished;
        m.mid = text(object, "mid", 1, kMaxMid);
        m.track.trackId = text(object, "trackId", 1, kMaxId);
    } else if (type == "participantJoined" || type == "participantLeft") {
        m.kind = type == "participantJoined" ? Kind::ParticipantJoined : Kind::ParticipantLeft;
        m.identity = text(object, "identity", 1, kMaxId);
    } else if (type == "trackAdded") {
        m.kind = Kind::TrackAdded;
        m.identity = text(object, "identity", 1, kMaxId);
        m.track = track(object);
    } else if (type == "trackRemoved") {
        m.kind = Kind::TrackRemoved;
        m.identity = text(object, "identity", 1, kMaxId);
        // Only the id is filled in here; the track's other fields keep their initial values and
        // say nothing about the removed track.
        m.track.trackId = text(object, "trackId", 1, kMaxId);
    } else if (type == "trackMuted") {
        m.kind = Kind::TrackMuted;
        m.identity = text(object, "identity", 1, kMaxId);
        m.track.trackId = text(object, "trackId", 1, kMaxId);
        m.track.muted = flag(object, "muted");
    } else if (type == "subscribeOffer") {
        m.kind = Kind::SubscribeOffer;
        m.sdp = text(object, "sdp", 1, kMaxSdp);
        for (const auto &value : array(object, "tracks", kMaxOffered)) {
            const auto t = item(value);
            m.offered.push_back({text(t, "mid", 1, kMaxMid), text(t, "trackId", 1, kMaxId),
                text(t, "identity", 1, kMaxId), kind(t)});
        }
    } else if (type == "ping") {
        m.kind = Kind::Ping;
    } else if (type == "pong") {
        m.kind = Kind::Pong;
    } else if (type == "error") {
        m.kind = Kind::Error;
        m.code = text(object, "code", 1, 64);
    }
    return m;
}

// Errors after which the unit keeps the socket; any other code, known or not, ends it.
bool fatal(const std::string &code)
{
    // received() asks this only after the join; before it, even "busy" ends the socket.
    return code != "badRequest" && code != "tooManyTracks" && code != "unknownTrack"
        && code != "busy";
}

QJsonArray idArray(const std::vector<std::string> &ids)
{
    QJsonArray array;
    for (const auto &id : ids)
        array.append(QString::fromStdString(id));
    return array;
}

// The latch is null until the first join or publication creates one.
void settle(const std::shared_ptr<CallLatch> &latch)
{
    if (latch)
        latch->open();
}

} // namespace

std::optional<SfuUnitMessage> parseSfuMessage(const QByteArray &bytes)
{
    // Size and nesting are tested on the raw bytes, before QJsonDocument builds a tree from them.
    if (bytes.size() > kMaxMessage
        || !core::jsonDepthWithin({bytes.data(), std::size_t(bytes.size())}))
        return std::nullopt;
    QJsonParseError error {};
    const auto document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    try {
        // Malformed does not derive from std::exception, so a handler for that type would not
        // catch it.
        return read(document.object());
    } catch (const Malformed &) {
        return std::nullopt;
    }
}

SfuSignal::SfuSignal(QObject *parent)
    : QObject(parent)
{
    // The timers are only set up here. The silence timer starts once the socket connects, the ping
    // timer once the join succeeds.
    m_ping.setInterval(kPingMs);
    connect(&m_ping, &QTimer::timeout, this, [this] { send("ping", {}); });
    m_silence.setSingleShot(true);
    m_silence.setInterval(kSilenceMs);
    // Each text message restarts this timer, so replies to our pings keep a quiet connection
    // alive, provided kPingMs stays below kSilenceMs.
    connect(&m_silence, &QTimer::timeout, this, [this] {
        qCInfo(lcCallMedia) << "the media unit went silent";
        endSocket({});
    });
}

SfuSignal::~SfuSignal()
{
    drop();
}

bool SfuSignal::isOpen() const
{
    // True as soon as join() has created the socket, before it is connected and before the unit
    // has accepted the join. That is why publish() tests m_joined as well.
    return m_socket && !m_ended;
}

void SfuSignal::send(const char *type, QJsonObject object)
{
    // Without an open socket the request is dropped and the caller is not told.
    if (!isOpen())
        return;
    object.insert(QStringLiteral("type"), QLatin1String(type));
    m_socket->sendTextMessage(
        QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact)));
}

void SfuSignal::endSocket(const QString &code)
{
    // The first end wins. The flag is set before anything else happens, so a nested or later call
    // returns here, keeps the first code and cannot emit lost twice.
    if (m_ended)
        return;
    m_ended = true;
    m_endCode = code;
    m_ping.stop();
    m_silence.stop();
    if (m_socket) {
        // Disconnected first because abort() can itself emit disconnected. Deletion is deferred
        // because this may be running inside one of the socket's own signals, as when received()
        // ends the connection.
        m_socket->disconnect(this);
        m_socket->abort();
        m_socket->deleteLater();
        m_socket = nullptr;
    }
    // Wakes a waiting join() or publish(). Without this they would sit out their full time limits
    // on a dead socket.
    settle(m_joinSettled);
    settle(m_answerSettled);
    // Before the join completes, join() reports the failure by throwing, so no signal is sent.
    // Emitting last means a slot that calls join() again finds this connection already put away.
    if (m_joined)
        emit lost(code);
}

void SfuSignal::drop()
{
    // Quietly: whoever drops the socket knows.
    m_joined = false;
    endSocket({});
}

void SfuSignal::leave()
{
    send("leave", {});
    // drop() aborts the socket, which discards unsent data, so the leave message is pushed out
    // first.
    if (m_socket)
        m_socket->flush();
    drop();
}

void SfuSignal::received(const QString &textMessage)
{
    m_silence.start();
    const auto parsed = parseSfuMessage(textMessage.toUtf8());
    if (!parsed) {
        qCWarning(lcCallMedia) << "the media unit broke the protocol";
        endSocket(QStringLiteral("badRequest"));
        return;
    }
    switch (parsed->kind) {
    case Kind::Ping:
        send("pong", {});
        return;
    case Kind::Pong:
    case Kind::Ignored:
        return;
    case Kind::Error:
        qCInfo(lcCallMedia).noquote()
            << "the media unit reported" << QString::fromStdString(parsed->code);
        if (!m_joined) {
            // Stored before endSocket() opens the join latch, so that join() finds the error and
            // can throw Refused with its code.
            m_pendingJoin = parsed;
            endSocket(QString::fromStdString(parsed->code));
        } else if (fatal(parsed->code)) {
            endSocket(QString::fromStdString(parsed->code));
        } else {
            // Out of m-lines: only fresh connections help, which the media starts before a
            // refused publication fails.
            if (parsed->code == "tooManyTracks")
                emit message(*parsed);
            // A refused offer: publish stops waiting.
            settle(m_answerSettled);
        }
        return;
    case Kind::Joined:
        // m_pendingJoin covers the time after the first joined has arrived but before the
        // coroutine has resumed and set m_joined.
        if (m_joined || m_pendingJoin) {
            endSocket(QStringLiteral("badRequest"));
            return;
        }
        m_pendingJoin = parsed;
        settle(m_joinSettled);
        return;
    default:
        break;
    }
    if (!m_joined) {
        // Nothing but joined comes before joined.
        endSocket(QStringLiteral("badRequest"));
        return;
    }
    if (parsed->kind == Kind::PublishAnswer) {
        // Stored before the latch opens, because publish() takes an empty slot to mean there was
        // no answer.
        m_pendingAnswer = parsed->sdp;
        settle(m_answerSettled);
        return;
    }
    emit message(*parsed);
}

// The arguments are taken by value because the coroutine suspends, and references to the caller's
// objects could dangle by the time it resumes.
QCoro::Task<SfuJoined> SfuSignal::join(QUrl url, std::string token, std::string resume)
{
    // Ends any earlier connection and releases whoever waited on it. The fields are reset only
    // afterwards, since endSocket() writes m_ended and m_endCode.
    drop();
    m_pendingJoin.reset();
    m_pendingAnswer.reset();
    m_endCode.clear();
    m_ended = false;
    // The local shared pointer keeps the latch alive during the wait, even if a new join()
    // replaces the member or this object is destroyed.
    const auto settled = std::make_shared<CallLatch>();
    m_joinSettled = settled;
    auto *socket = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
    m_socket = socket;
    socket->setMaxAllowedIncomingMessageSize(quint64(kMaxMessage));
    socket->setMaxAllowedIncomingFrameSize(quint64(kMaxMessage));
    connect(socket, &QWebSocket::textMessageReceived, this, &SfuSignal::received);
    connect(socket, &QWebSocket::binaryMessageReceived, this,
        [this] { endSocket(QStringLiteral("badRequest")); });
    connect(socket, &QWebSocket::disconnected, this, [this] { endSocket({}); });
    // A refused or failed connection may end without a disconnect.
    connect(socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this,
        [this] { endSocket({}); });
    connect(socket, &QWebSocket::connected, this, [this, token, resume] {
        QJsonObject join {{QStringLiteral("token"), QString::fromStdString(token)},
            {QStringLiteral("protocol"), 1}};
        if (!resume.empty())
            join.insert(QStringLiteral("resume"), QString::fromStdString(resume));
        send("join", join);
        // Until this point only kJoinLimitMs bounds the attempt; that limit covers connecting and
        // the unit's reply together.
        m_silence.start();
    });
    socket->open(url);
    QPointer guard(this);
    // If the latch is already open its signal has passed, and waiting would only run into the time
    // limit. A timeout is not reported here: it shows below as a missing answer.
    if (!settled->isOpen())
        co_await qCoro(
            settled.get(), &CallLatch::wasOpened, std::chrono::milliseconds(kJoinLimitMs));
    // The object may have been destroyed during the wait, so no member may be touched before this
    // test.
    if (!guard)
        throw std::runtime_error("the media unit's socket went away");
    auto answer = std::move(m_pendingJoin);
    // Moving from an optional leaves it engaged, so it has to be emptied explicitly.
    m_pendingJoin.reset();
    // m_ended matters even with a joined answer: the socket can fail after the answer arrived but
    // before this coroutine resumed.
    if (answer && answer->kind == Kind::Joined && !m_ended) {
        m_joined = true;
        m_ping.start();
        co_return std::move(answer->joined);
    }
    drop();
    if (answer && answer->kind == Kind::Error)
        throw Refused(answer->code);
    throw std::runtime_error("the media unit did not answer the join");
}

// Answers are not matched to offers, and there is one latch and one answer slot, so callers must
// wait for one publication to finish before starting the next.
QCoro::Task<std::string> SfuSignal::publish(std::string sdp, std::vector<SfuPublishedMid> mids)
{
    if (!isOpen() || !m_joined)
        throw std::runtime_error("the media unit's socket is closed");
    QJsonArray tracks;
    for (const auto &mid : mids)
        tracks.append(QJsonObject {{QStringLiteral("mid"), QString::fromStdString(mid.mid)},
            {QStringLiteral("kind"), QString::fromStdString(mid.kind)},
            {QStringLiteral("encryption"), QStringLiteral("gcm")}});
    m_pendingAnswer.reset();
    const auto settled = std::make_shared<CallLatch>();
    // Set before the offer is sent, so that the reply or a failure opens this latch and not the
    // previous one.
    m_answerSettled = settled;
    send("publishOffer",
        {{QStringLiteral("sdp"), QString::fromStdString(sdp)}, {QStringLiteral("tracks"), tracks}});
    QPointer guard(this);
    if (!settled->isOpen())
        co_await qCoro(
            settled.get(), &CallLatch::wasOpened, std::chrono::milliseconds(kAnswerLimitMs));
    // A refused offer, an ended socket and a timeout all leave the slot empty and give the same
    // error.
    if (!guard || !m_pendingAnswer)
        throw std::runtime_error("the media unit did not answer the publication");
    auto answer = std::move(*m_pendingAnswer);
    m_pendingAnswer.reset();
    co_return answer;
}

// An empty list sends nothing. Like the requests below, this one waits for no reply.
void SfuSignal::subscribe(const std::vector<std::string> &trackIds)
{
    if (!trackIds.empty())
        send("subscribe", {{QStringLiteral("trackIds"), idArray(trackIds)}});
}

void SfuSignal::unsubscribe(const std::vector<std::string> &trackIds)
{
    if (!trackIds.empty())
        send("unsubscribe", {{QStringLiteral("trackIds"), idArray(trackIds)}});
}

void SfuSignal::setForwarding(const std::string &trackId, bool enabled)
{
    send("setForwarding",
        {{QStringLiteral("trackId"), QString::fromStdString(trackId)},
            {QStringLiteral("enabled"), enabled}});
}

// Replies to a subscribeOffer, which reaches the owner through the message signal.
void SfuSignal::answerSubscription(const std::string &sdp)
{
    send("subscribeAnswer", {{QStringLiteral("sdp"), QString::fromStdString(sdp)}});
}

void SfuSignal::mute(const std::string &trackId, bool muted)
{
    send("mute",
        {{QStringLiteral("trackId"), QString::fromStdString(trackId)},
            {QStringLiteral("muted"), muted}});
}

void SfuSignal::unpublish(const std::string &trackId)
{
    send("unpublish", {{QStringLiteral("trackId"), QString::fromStdString(trackId)}});
}

} // namespace calls
