#pragma once
// Test fixture for a real TURN relay: coturn as a child process on free loopback ports, with a
// configuration written for the run that accepts time-limited credentials (user name
// "<expiry>:<name>", password Base64 of HMAC-SHA1 under a shared secret made for the run).
// The stand-in server learns the relay and the secret through announceTo and hands credentials
// out in its ICE-server answers. Nothing outlives the fixture.

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QTemporaryDir>
#include <memory>

class QProcess;
class StandInServer;

class TurnRelay
{
public:
    // Starts coturn and waits (at most 10 s) until it answers a STUN Binding request; throws
    // std::runtime_error when it cannot, with the end of its log.
    TurnRelay();
    // Terminates coturn, and kills it if it lingers.
    ~TurnRelay();
    TurnRelay(const TurnRelay &) = delete;
    TurnRelay &operator=(const TurnRelay &) = delete;

    // Whether coturn is installed (scripts/install-deps puts it there).
    static bool available();
    // One relay per test process, started on first use and stopped with the application object.
    static TurnRelay &shared();

    quint16 port() const { return m_port; }
    // "turn:127.0.0.1:<port>?transport=udp"
    QString url() const;
    QByteArray secret() const { return m_secret; }
    QString realm() const { return QStringLiteral("vesk.test"); }
    qint64 processId() const;
    bool running() const;

    // Time-limited credentials as the server makes them: "<expiresAtUnix>:<name>" and its MAC.
    static QString credentialFor(const QByteArray &secret, const QString &username);

    // Tells the stand-in server about this relay; ttlSeconds is how long the credentials it
    // hands out stay valid (negative: already expired). Repeat after each server reset.
    void announceTo(StandInServer &server, int ttlSeconds = 600) const;
    QJsonObject description(int ttlSeconds) const;

    // The last `last` characters of coturn's log so far.
    QString log(qsizetype last = 4000) const;

private:
    bool start();
    void stop();

    QTemporaryDir m_dir;
    std::unique_ptr<QProcess> m_process;
    QByteArray m_secret;
    quint16 m_port = 0;
};
