#pragma once
// A small TURN client over UDP for tests: allocates a relay address with the long-term
// credential mechanism, grants a peer permission, and sends and receives datagrams through the
// relay with Send and Data indications. Blocking, every wait bounded; no event loop needed.

#include <QByteArray>
#include <QHostAddress>
#include <QString>
#include <deque>
#include <memory>
#include <optional>

class QUdpSocket;

struct TurnAddress
{
    QHostAddress host;
    quint16 port = 0;

    bool operator==(const TurnAddress &) const = default;
    QString text() const { return host.toString() + ':' + QString::number(port); }
};

struct TurnDatagram
{
    TurnAddress peer;
    QByteArray data;
};

class TurnClient
{
public:
    TurnClient(QHostAddress server, quint16 port);
    ~TurnClient();
    TurnClient(const TurnClient &) = delete;
    TurnClient &operator=(const TurnClient &) = delete;

    // A STUN Binding round trip: the server answers at all.
    bool bind(int timeoutMs);

    // Asks once without credentials to learn the realm and nonce, then with them. The relayed
    // address, or none; errorCode() then says why (401: the credentials were refused).
    std::optional<TurnAddress> allocate(const QString &username, const QString &password);
    bool createPermission(const TurnAddress &peer);
    // A Send indication: unanswered by design, so nothing to wait for.
    void send(const TurnAddress &peer, const QByteArray &data);
    // The next Data indication, or none within the time.
    std::optional<TurnDatagram> receive(int timeoutMs);
    // Refresh with lifetime 0, so the relay frees the allocation now rather than on time-out.
    bool release();

    // The STUN error code of the last refused request; 0 when it was answered with success,
    // -1 when nothing (valid) came back in time.
    int errorCode() const { return m_errorCode; }
    QString errorReason() const { return m_errorReason; }
    // Whether the last success response carried a MESSAGE-INTEGRITY made with our key.
    bool lastResponseAuthenticated() const { return m_authenticated; }

private:
    struct Message;
    std::optional<Message> transact(quint16 method, QByteArray attributes, bool withCredentials);
    std::optional<Message> awaitResponse(const QByteArray &transactionId, int timeoutMs);
    bool noteResult(const std::optional<Message> &answer);

    std::unique_ptr<QUdpSocket> m_socket;
    QHostAddress m_server;
    quint16 m_port;
    QString m_username;
    QByteArray m_realm;
    QByteArray m_nonce;
    QByteArray m_key; // MD5(username:realm:password)
    std::deque<TurnDatagram> m_pending; // Data indications that came while we waited for answers
    int m_errorCode = 0;
    QString m_errorReason;
    bool m_authenticated = false;
};
