#pragma once
// Test fixture for the stand-in media unit (testing/sfu): starts the program beside a running
// stand-in API server, registers it there (so the capability check answers "available" while
// it runs), drives its control socket (faults, dropped sockets and ICE, counters), and stops it.
// Also seats accounts in a group call's room the way devices get there, for their real tickets.
// Needs a QCoreApplication.

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QUrl>
#include <memory>
#include <vector>

class QProcess;
class QWebSocket;
class StandInServer;

struct SfuUnitOptions
{
    QJsonArray iceServers; // handed to clients in "joined"; empty: direct loopback ICE
    QStringList localAddresses {QStringLiteral("127.0.0.1")};
};

class SfuUnit
{
public:
    using Options = SfuUnitOptions;

    // Starts the unit and registers it with server; throws std::runtime_error when the unit
    // does not come up within 10 s.
    explicit SfuUnit(StandInServer &server, Options options = {});
    // Unregisters the unit (when the server still knows it) and stops it.
    ~SfuUnit();
    SfuUnit(const SfuUnit &) = delete;
    SfuUnit &operator=(const SfuUnit &) = delete;

    // Whether the unit program was built (it comes with the tests).
    static bool available();

    QUrl url() const; // "ws://127.0.0.1:<port>/"
    qint64 processId() const;
    bool running() const;
    // Registers again, e.g. after a server reset forgot it; tickets made before no longer hold.
    void registerWith(StandInServer &server);

    // A control order ({op: "faults" | "dropSocket" | "dropIce" | "stats", ...}, testing/sfu/
    // README.md); the reply, or throws std::runtime_error after timeoutMs.
    QJsonObject control(QJsonObject order, int timeoutMs = 5000);
    void setFaults(const QJsonObject &faults);
    QJsonObject stats() { return control({{"op", "stats"}}).value("stats").toObject(); }

    struct Seat
    {
        QString accountId;
        QString deviceSecret;
        QString groupId;
        QString room;
        QString token;
        QString url;
    };
    // One API call as the device with secret makes it; the answer's body, or throws unless it
    // is an "ok" answer.
    static QJsonObject api(StandInServer &server, const QByteArray &verb, const QString &path,
        const QString &secret, const QJsonValue &body = QJsonValue::Undefined);
    // count (at least 2) mutual contacts; the first creates a group call, the others join it, and
    // each prepares its media session: what a device holds when it opens the unit's socket.
    static std::vector<Seat> seat(StandInServer &server, int count);

private:
    std::unique_ptr<QProcess> m_process;
    std::unique_ptr<QWebSocket> m_control;
    StandInServer *m_server;
    quint16 m_port = 0;
    int m_nextOrder = 1;
};
