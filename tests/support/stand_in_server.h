#pragma once
// Test fixture for the stand-in API server (testing/server): starts the Node process, reads its
// origin and test CA, drives its control routes and stops it. Needs a QCoreApplication.

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QString>
#include <QUrl>
#include <memory>
#include <optional>

class QNetworkAccessManager;
class QProcess;

class StandInServer
{
public:
    // Starts the server and waits (at most 15 s) for its ready line; throws std::runtime_error
    // when it does not come.
    StandInServer();
    // Closes the server's stdin, then terminates and kills it if it lingers.
    ~StandInServer();
    StandInServer(const StandInServer &) = delete;
    StandInServer &operator=(const StandInServer &) = delete;

    // One server per test process, started on first use and stopped when the application
    // object goes away. Tests share it and call reset() in their SetUp.
    static StandInServer &shared();

    QUrl origin() const { return m_origin; }
    // origin() with the given path (and query), e.g. url("/api/v1/health").
    QUrl url(const QString &pathAndQuery) const;
    QList<QSslCertificate> caCertificates() const { return m_caCertificates; }
    // The CA's PEM file as the server names it on its ready line (what scripts/run hands on).
    QString caFile() const { return m_caFile; }
    // The default configuration with the test CA as its only trusted root.
    QSslConfiguration sslConfiguration() const;
    qint64 processId() const;

    // Forgets the log, scripts, accounts, route state and event clients.
    void reset();
    // Logged requests, optionally only those of a method and a path pattern ("/api/v1/users/{id}").
    QJsonArray log(const QString &method = {}, const QString &pathPattern = {});
    // Waits for at least count fitting requests; returns what fits when the time is up.
    QJsonArray waitForLog(
        const QString &method, const QString &pathPattern, int count = 1, int timeoutMs = 5000);

    // Scripted answers for the next `times` requests that fit method ("*" for any) and pattern.
    void answerNext(const QString &method, const QString &pathPattern, int status,
        const QJsonValue &body, int times = 1);
    // Sends raw bytes as the body; with truncateAt, announces all of them but sends only that
    // many and then drops the connection.
    void answerNextRaw(const QString &method, const QString &pathPattern, int status,
        const QByteArray &raw, int times = 1, std::optional<int> truncateAt = {});
    // Waits before answering; the request then goes on to its route.
    void delayNext(const QString &method, const QString &pathPattern, int delayMs, int times = 1);
    // Closes the connection without any answer.
    void dropNext(const QString &method, const QString &pathPattern, int times = 1);
    void redirectNext(const QString &method, const QString &pathPattern, const QString &location,
        int status = 302, int times = 1);
    // Any script the control route takes (see testing/server/README.md).
    void script(const QJsonObject &order);
    // Forgets the scripts not used up yet.
    void dropScripts();

    // Makes an account known, so that "Authorization: Bearer <deviceSecret>" finds it.
    void addAccount(const QString &id, const QString &deviceSecret, const QJsonObject &more = {});
    // Pushes a frame to the account's event clients; returns how many got it.
    int pushEvent(const QString &accountId, const QJsonObject &frame);
    // Sends text as is (malformed frames).
    int pushEventText(const QString &accountId, const QString &text);
    // Waits until the account has at least count open event connections.
    bool waitForEventClients(const QString &accountId, int count = 1, int timeoutMs = 5000);

    // A blocking control call; throws std::runtime_error on failure or after timeoutMs.
    QJsonObject control(const QByteArray &verb, const QString &pathAndQuery,
        const QJsonValue &body = QJsonValue::Undefined, int timeoutMs = 10000);

private:
    void stop();

    std::unique_ptr<QProcess> m_process;
    std::unique_ptr<QNetworkAccessManager> m_network;
    QUrl m_origin;
    QList<QSslCertificate> m_caCertificates;
    QString m_caFile;
};
