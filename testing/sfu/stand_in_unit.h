#pragma once

// The stand-in media unit: speaks the media-unit protocol
// (src/features/calls/sfu/sfu_protocol.md) to clients on one WebSocket each, checks their
// tickets with the stand-in API server, forwards their RTP between webrtcbins without decoding,
// and obeys a test control socket (path "/control") that switches faults on and reads counters
// (README.md).

#include "ticket_check.h"
#include "unit_peer.h"
#include "unit_tracks.h"

#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <map>
#include <memory>
#include <set>

class QTimer;
class QWebSocket;
class QWebSocketServer;

namespace sfu {

class StandInUnit : public QObject
{
    Q_OBJECT

public:
    struct Options
    {
        IceSettings ice;
        QUrl api; // the stand-in API server's origin
        QString caFile; // its test CA
    };

    explicit StandInUnit(Options options, QObject *parent = nullptr);
    ~StandInUnit() override;

    // On the loopback address; port 0 picks a free one. False when it cannot listen.
    bool listen(quint16 port);
    quint16 port() const;

private:
    struct Session;
    struct Track;
    struct Subscription;
    struct Faults
    {
        bool refuseTickets = false;
        bool wrongRoom = false;
        bool wrongIdentity = false;
        bool clearTracks = false; // every track announced with encryption "none"
    };
    struct Timing
    {
        qint64 resumeGraceMs = 15000; // a dropped socket's session waits this long for a resume
    };
    struct Peer // one socket, joined or not
    {
        std::weak_ptr<Session> session;
        qint64 openedAt = 0;
        qint64 lastHeard = 0;
        bool joining = false;
        bool control = false;
    };

    void accept();
    void received(QWebSocket *socket, const QString &text);
    void disconnected(QWebSocket *socket);
    void tick();

    void join(QWebSocket *socket, const QJsonObject &message);
    void admitted(QPointer<QWebSocket> socket, const QString &resume, const QString &room,
        const QString &identity, const QString &token);
    void handle(Session &session, const QString &type, const QJsonObject &message);
    void publishOffer(Session &session, const QJsonObject &message);
    void subscribe(Session &session, const QJsonObject &message);
    void unsubscribe(Session &session, const QJsonObject &message);
    void setForwarding(Session &session, const QJsonObject &message);
    void ownTrackChange(Session &session, const QString &type, const QJsonObject &message);
    void subscribeAnswer(Session &session, const QJsonObject &message);
    void negotiateSubscriptions(Session &session);

    void removeTrack(const QString &trackId);
    void resetMedia(Session &session);
    void endSession(const std::shared_ptr<Session> &session);
    void controlMessage(QWebSocket *socket, const QJsonObject &message);
    QJsonObject stats() const;

    QJsonObject trackView(const Track &track) const;
    std::vector<std::shared_ptr<Session>> roomOf(const Session &session) const;
    void toOthers(const Session &session, const QJsonObject &message);
    void send(QWebSocket *socket, const QJsonObject &message);
    void error(QWebSocket *socket, const QString &code, const QString &text);
    void fatal(QWebSocket *socket, const QString &code, const QString &text);
    void fatal(Session &session, const QString &code, const QString &text);

    Options m_options;
    QWebSocketServer *m_server;
    TicketCheck *m_tickets;
    QTimer *m_ticker;
    GstElement *m_pipeline = nullptr;
    Faults m_faults;
    Timing m_timing;
    std::map<QWebSocket *, Peer> m_peers;
    std::map<QString, std::shared_ptr<Session>> m_sessions;
    std::map<QString, std::shared_ptr<Track>> m_tracks; // live publications
    int m_nextTrack = 1;
};

} // namespace sfu
