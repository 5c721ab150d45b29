// The stand-in server fixture as the client's tests use it: TLS trust through the test CA only,
// scripted failures seen by Qt Network as such, and the request log.
#include "stand_in_server.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSignalSpy>
#include <QWebSocket>
#include <gtest/gtest.h>
#include <memory>

namespace {

struct Answer
{
    // A default-built value reads as NoError with status 0. That is also what send() returns after
    // a timeout, where ADD_FAILURE has already marked the test as failed.
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    int status = 0;
    QByteArray body;
    QString errorText;
    QUrl location;
};

class StandInServerTest : public ::testing::Test
{
protected:
    void SetUp() override { server().reset(); }

    static StandInServer &server() { return StandInServer::shared(); }

    // Sends with the test CA as the only trusted root, unless another configuration is given.
    Answer send(const QByteArray &verb, const QString &pathAndQuery,
        std::optional<QSslConfiguration> ssl = {},
        const QList<QPair<QByteArray, QByteArray>> &headers = {})
    {
        QNetworkRequest request(server().url(pathAndQuery));
        // Keeps a 3xx answer as the final reply, so its status and Location can be checked and no
        // second request goes out.
        request.setAttribute(
            QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        request.setSslConfiguration(ssl ? *ssl : server().sslConfiguration());
        for (const auto &[name, value] : headers)
            request.setRawHeader(name, value);
        QByteArray body;
        if (verb == "POST") {
            request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
            body = "{}";
        }
        // The reply is owned here and destroyed on return, so everything the tests need is copied
        // out first. The spy is declared after it and therefore goes first.
        std::unique_ptr<QNetworkReply> reply(m_network.sendCustomRequest(request, verb, body));
        QSignalSpy finished(reply.get(), &QNetworkReply::finished);
        if (!finished.wait(10000)) {
            ADD_FAILURE() << "no answer within 10 s";
            reply->abort();
            return {};
        }
        // A reply that never got a status line has no status attribute, and toInt() then gives 0;
        // the dropped-connection test relies on this.
        return {reply->error(), reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(),
            reply->readAll(), reply->errorString(),
            reply->header(QNetworkRequest::LocationHeader).toUrl()};
    }

    // gtest builds a new fixture object for each test, so kept-alive connections are not carried
    // from one test to the next.
    QNetworkAccessManager m_network;
};

TEST_F(StandInServerTest, AnswersHealthOverTlsTrustingOnlyTheTestCa)
{
    const auto answer = send("GET", "/api/v1/health");
    ASSERT_EQ(answer.error, QNetworkReply::NoError) << answer.errorText.toStdString();
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(QJsonDocument::fromJson(answer.body).object().value("status").toString(), "ok");
    EXPECT_EQ(server().origin().host(), "127.0.0.1");
}

TEST_F(StandInServerTest, IsRefusedWithoutTheTestCa)
{
    const auto answer = send("GET", "/api/v1/health", QSslConfiguration::defaultConfiguration());
    EXPECT_EQ(answer.error, QNetworkReply::SslHandshakeFailedError)
        << answer.errorText.toStdString();
    // The handshake fails before any HTTP is sent, so the server has nothing to log.
    EXPECT_TRUE(server().log("GET", "/api/v1/health").isEmpty()) << "no request got through";
}

TEST_F(StandInServerTest, ScriptedRefusalReachesTheClientOnce)
{
    server().answerNext(
        "GET", "/api/v1/health", 503, QJsonObject {{"ok", false}, {"code", "down"}});
    const auto refused = send("GET", "/api/v1/health");
    EXPECT_EQ(refused.error, QNetworkReply::ServiceUnavailableError);
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(QJsonDocument::fromJson(refused.body).object().value("code").toString(), "down");

    // The script is used up: the next request reaches the route again.
    const auto healthy = send("GET", "/api/v1/health");
    EXPECT_EQ(healthy.error, QNetworkReply::NoError);
    EXPECT_EQ(healthy.status, 200);
}

TEST_F(StandInServerTest, DroppedConnectionIsSeenAsClosedByTheServer)
{
    // Qt resends a GET whose connection closes before an answer, three times; a POST it does
    // not resend. Tests of dropped GETs must script four drops.
    const struct
    {
        const char *method;
        const char *path;
        int attempts;
    } cases[] = {
        {"GET", "/api/v1/health", 4},
        {"POST", "/__control/echo", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.method);
        // Clears the log and any drops left over, so each case counts its own attempts only.
        server().reset();
        server().dropNext(c.method, c.path, c.attempts);
        const auto dropped = send(c.method, c.path);
        EXPECT_EQ(dropped.error, QNetworkReply::RemoteHostClosedError)
            << dropped.errorText.toStdString();
        EXPECT_EQ(dropped.status, 0);
        const QJsonArray entries = server().log(c.method, c.path);
        // One entry per attempt: the GET is logged 4 times (the first send and three resends), the
        // POST once.
        EXPECT_EQ(entries.size(), c.attempts);
        for (const auto &entry : entries)
            EXPECT_TRUE(entry.toObject().value("dropped").toBool());
    }
}

TEST_F(StandInServerTest, RawAnswersReachTheClientAsSent)
{
    // 25 bytes long; cut after ten, the client is left with {"ok":true and 15 announced bytes
    // never come.
    const QByteArray full = R"({"ok":true,"status":"ok"})";
    server().answerNextRaw("GET", "/api/v1/health", 200, "{\"ok\": tru");
    const auto malformed = send("GET", "/api/v1/health");
    // Qt Network does not parse the body, so broken JSON in a complete answer is no network error.
    EXPECT_EQ(malformed.error, QNetworkReply::NoError);
    EXPECT_EQ(malformed.body, "{\"ok\": tru");

    // Announced in full, cut after ten bytes: Qt reports the closed connection.
    server().answerNextRaw("GET", "/api/v1/health", 200, full, 1, 10);
    const auto truncated = send("GET", "/api/v1/health");
    EXPECT_EQ(truncated.error, QNetworkReply::RemoteHostClosedError)
        << truncated.errorText.toStdString();
    // Reads the newest entry of the whole log, so this must stay ahead of the redirected request.
    EXPECT_EQ(server().log().last().toObject().value("truncated").toBool(), true);

    server().redirectNext("GET", "/api/v1/health", server().url("/elsewhere").toString(), 307);
    const auto redirected = send("GET", "/api/v1/health");
    EXPECT_EQ(redirected.status, 307) << "the test client does not follow redirects";
    EXPECT_EQ(redirected.location, server().url("/elsewhere"));
    EXPECT_EQ(server().log("GET", "/elsewhere").size(), 0);
}

TEST_F(StandInServerTest, DelayedAnswerComesAfterTheDelay)
{
    server().delayNext("GET", "/api/v1/health", 300);
    QElapsedTimer clock;
    // Started before the send, so connecting and the handshake count too; only a lower bound can
    // be checked.
    clock.start();
    const auto answer = send("GET", "/api/v1/health");
    EXPECT_GE(clock.elapsed(), 300);
    EXPECT_EQ(answer.status, 200) << "a delay alone goes on to the route";
}

TEST_F(StandInServerTest, RequestLogShowsTheRequest)
{
    send("GET", "/api/v1/health?probe=1%202", {},
        {{"Authorization", "Bearer secret"}, {"X-App-Platform", "linux"}});
    const QJsonArray entries = server().log("GET", "/api/v1/health");
    ASSERT_EQ(entries.size(), 1);
    const QJsonObject entry = entries.first().toObject();
    EXPECT_EQ(entry.value("method").toString(), "GET");
    EXPECT_EQ(entry.value("path").toString(), "/api/v1/health");
    // %20 is decoded to a space, so 1%202 is logged as "1 2". The logged path leaves the query
    // out.
    EXPECT_EQ(entry.value("query").toObject().value("probe").toString(), "1 2");
    EXPECT_EQ(entry.value("headers").toObject().value("authorization").toString(), "Bearer secret");
    EXPECT_EQ(entry.value("headers").toObject().value("x-app-platform").toString(), "linux");
    EXPECT_EQ(entry.value("status").toInt(), 200);
}

TEST_F(StandInServerTest, EventSocketOfAnAccountGetsReadyAndPushedFrames)
{
    server().addAccount("acc-1", "secret-1");
    QWebSocket socket;
    socket.setSslConfiguration(server().sslConfiguration());
    // Connected before open(), so that the ready frame cannot be missed.
    QSignalSpy frames(&socket, &QWebSocket::textMessageReceived);
    QUrl events = server().url("/api/v1/events");
    events.setScheme("wss");
    QNetworkRequest request(events);
    request.setRawHeader("Authorization", "Bearer secret-1");
    socket.open(request);

    // Pushing before the socket is registered would reach nobody, so a failed wait ends the test
    // here.
    ASSERT_TRUE(server().waitForEventClients("acc-1", 1, 5000));
    EXPECT_EQ(server().pushEvent("acc-1", {{"version", 1}, {"type", "contacts.updated"}}), 1);
    EXPECT_EQ(server().pushEvent("acc-2", {{"version", 1}, {"type", "other"}}), 0);
    // One wait may return after the first frame alone, so it repeats until both are in, for at
    // most 20 × 250 ms = 5 s.
    for (int i = 0; i < 20 && frames.size() < 2; ++i)
        frames.wait(250);
    ASSERT_EQ(frames.size(), 2);
    const auto frame = [&](int i) {
        return QJsonDocument::fromJson(frames.at(i).at(0).toString().toUtf8()).object();
    };
    EXPECT_EQ(frame(0), (QJsonObject {{"version", 1}, {"type", "ready"}}));
    EXPECT_EQ(frame(1), (QJsonObject {{"version", 1}, {"type", "contacts.updated"}}));
    socket.close();
}

} // namespace
