#pragma once

// The client's end of the media-unit protocol (sfu_protocol.md): one WebSocket per run carrying
// JSON text messages. The unit is an adversary like every server: every message is read with its
// limits, anything malformed ends the socket, and nothing it says is trusted beyond its form.

#include "features/calls/gateway/calls_gateway.h"

#include <QObject>
#include <QTimer>
#include <QUrl>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <string>
#include <vector>

class QWebSocket;

namespace calls {

class CallLatch;

struct SfuTrackInfo
{
    std::string trackId;
    std::string kind; // "audio" or "video"
    bool muted = false;
    std::string encryption; // "gcm" or anything else, which is never received

    bool operator==(const SfuTrackInfo &) const = default;
};

struct SfuParticipantInfo
{
    std::string identity;
    std::vector<SfuTrackInfo> tracks;

    bool operator==(const SfuParticipantInfo &) const = default;
};

struct SfuJoined
{
    std::string room;
    std::string identity;
    std::string session;
    bool resumed = false;
    std::vector<IceServerConfig> iceServers;
    std::vector<SfuParticipantInfo> participants;

    bool operator==(const SfuJoined &) const = default;
};

// One m-line of the unit's subscribe offer that carries a track.
struct SfuOfferedTrack
{
    std::string mid;
    std::string trackId;
    std::string identity;
    std::string kind;

    bool operator==(const SfuOfferedTrack &) const = default;
};

// One m-line a publish offer adds.
struct SfuPublishedMid
{
    std::string mid;
    std::string kind;
};

// A message from the unit, read and checked.
struct SfuUnitMessage
{
    enum class Kind {
        Joined,
        PublishAnswer,
        TrackPublished,
        ParticipantJoined,
        ParticipantLeft,
        TrackAdded,
        TrackRemoved,
        TrackMuted,
        SubscribeOffer,
        Ping,
        Pong,
        Error,
        Ignored, // a type this client does not use
    };
    Kind kind = Kind::Ignored;
    SfuJoined joined;
    std::string sdp;
    std::string mid;
    std::string identity;
    SfuTrackInfo track; // trackAdded, and the trackId/muted of trackRemoved and trackMuted
    std::vector<SfuOfferedTrack> offered;
    std::string code; // error
};

// Nothing when the text breaks the protocol: not JSON, a missing or mistyped member, a limit.
std::optional<SfuUnitMessage> parseSfuMessage(const QByteArray &text);

class SfuSignal : public QObject
{
    Q_OBJECT

public:
    static constexpr int kPingMs = 5000;
    static constexpr int kSilenceMs = 15000;
    static constexpr int kJoinLimitMs = 10000;

    explicit SfuSignal(QObject *parent = nullptr);
    ~SfuSignal() override;

    // Opens a new socket (closing any earlier one), joins and waits for `joined`. Throws
    // SfuSignal::Refused with the unit's code, or std::runtime_error when the socket failed or
    // the unit stayed silent.
    QCoro::Task<SfuJoined> join(QUrl url, std::string token, std::string resume = {});
    // Sends the offer and waits for its answer (at most 10 s); throws like join.
    QCoro::Task<std::string> publish(std::string sdp, std::vector<SfuPublishedMid> mids);

    void subscribe(const std::vector<std::string> &trackIds);
    void unsubscribe(const std::vector<std::string> &trackIds);
    void setForwarding(const std::string &trackId, bool enabled);
    void answerSubscription(const std::string &sdp);
    void mute(const std::string &trackId, bool muted);
    void unpublish(const std::string &trackId);
    // Says goodbye and closes; no events follow.
    void leave();
    // Closes without a goodbye (the session stays resumable); no events follow.
    void drop();
    bool isOpen() const;

    struct Refused : std::runtime_error
    {
        explicit Refused(std::string c)
            : std::runtime_error("the media unit refused: " + c)
            , code(std::move(c))
        { }
        std::string code;
    };

signals:
    // Every message after `joined` except pings, pongs and answers awaited by publish.
    void message(const calls::SfuUnitMessage &message);
    // The socket closed, went silent, or the unit sent a fatal error or broke the protocol; once
    // per socket. code is the unit's error code, empty for a plain loss.
    void lost(const QString &code);

private:
    void send(const char *type, QJsonObject object);
    void received(const QString &text);
    void endSocket(const QString &code);

    QWebSocket *m_socket = nullptr;
    QTimer m_ping;
    QTimer m_silence;
    bool m_joined = false;
    bool m_ended = true;
    std::optional<SfuUnitMessage> m_pendingJoin; // joined or error, while join waits
    std::optional<std::string> m_pendingAnswer; // while publish waits
    // Opened once when what join or publish waits for came, or the socket ended.
    std::shared_ptr<CallLatch> m_joinSettled;
    std::shared_ptr<CallLatch> m_answerSettled;
    QString m_endCode;
};

} // namespace calls
