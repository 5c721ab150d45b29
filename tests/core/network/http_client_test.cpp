/*
 * Runs the HTTP client against real local sockets and checks how answers, failures, limits,
 * cancellation, interceptors and closing reach the caller. Most tests script the next answer of a
 * shared TLS server, send a request, wait with settle, and then often read the server's log to see
 * what arrived. The script must be set after the server is reset and before the request is sent.
 * Tests that need to control or watch the connection itself open a bare QTcpServer instead.
 */
#include "core/config/app_info.h"
#include "core/network/app_headers.h"
#include "core/network/http_client_provider.h"
#include "settle.h"
#include "stand_in_server.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <gtest/gtest.h>
#include <qcoro/qcorotimer.h>

using core::HttpClient;
using core::HttpFailure;
using core::HttpFailureKind;
using core::HttpRequest;

namespace {

class HttpClientTest : public ::testing::Test
{
protected:
    // The server is shared by the tests, so scripts and log entries left by one would otherwise
    // change the answers and counts seen by the next.
    void SetUp() override { server().reset(); }

    static StandInServer &server() { return StandInServer::shared(); }

    // Starts from the shared client settings, so the tests exercise those, and replaces only the
    // TLS configuration and the receive timeout. Tests about slow answers pass a shorter timeout.
    static std::shared_ptr<HttpClient> trustingClient(
        std::chrono::milliseconds receiveTimeout = std::chrono::seconds(10))
    {
        auto options = core::sharedClientOptions(server().origin());
        options.tls = server().sslConfiguration();
        options.receiveTimeout = receiveTimeout;
        return core::makeSharedHttpClient(std::move(options));
    }

    static HttpRequest get(const QString &path)
    {
        HttpRequest request;
        request.path = path;
        return request;
    }

    // Gives an empty result when the request succeeded or failed with some other exception type,
    // so callers check it before reading the kind. A request that never settles is reported here.
    static std::optional<HttpFailure> failureOf(HttpClient &client, HttpRequest request)
    {
        const auto outcome = settle(client.send(std::move(request)));
        EXPECT_FALSE(outcome.timedOut);
        return outcome.failure<HttpFailure>();
    }
};

} // namespace

TEST_F(HttpClientTest, ReadsATypedAnswerOverTlsTrustingOnlyTheTestCa)
{
    auto client = trustingClient();
    const auto outcome = settle(client->send(get("/api/v1/health")));
    ASSERT_TRUE(outcome.succeeded());
    EXPECT_EQ(outcome.value->status, 200);
    ASSERT_TRUE(outcome.value->json);
    EXPECT_EQ((*outcome.value->json)["status"], "ok");
    EXPECT_EQ(outcome.value->requestDescription,
        "GET " + server().origin().toString() + "/api/v1/health");
}

TEST_F(HttpClientTest, RefusesAServerWhoseCertificateIsNotTrusted)
{
    // This client is not given the server's TLS configuration, so the handshake is where it must
    // stop.
    auto client = core::makeSharedHttpClient(server().origin()); // the system's trust store only
    const auto failure = failureOf(*client, get("/api/v1/health"));
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind(), HttpFailureKind::BadCertificate);
    // An empty log shows that the request itself was never sent to the untrusted server.
    EXPECT_TRUE(server().log("GET", "/api/v1/health").isEmpty());
}

TEST_F(HttpClientTest, TellsEachFailureKindApart)
{
    const QString path = QStringLiteral("/api/v1/health");
    const struct
    {
        const char *why;
        // Kept as a function because the loop resets the server before each case; a script set
        // while the table is built would be lost.
        std::function<void()> script;
        HttpFailureKind kind;
        // The status expected on the failure. It is absent when no complete answer came, even if a
        // status line was sent, as with the body cut off. Malformed JSON arrived whole, so its 200
        // is kept.
        std::optional<int> status;
    } cases[] = {
        {"refusal with a code",
            [&] {
                server().answerNext("GET", path, 403, QJsonObject {{"code", "pinLocked"}});
            },
            HttpFailureKind::BadResponse, 403},
        {"server error",
            [&] {
                server().answerNext("GET", path, 503, QJsonObject {{"code", "unavailable"}});
            },
            HttpFailureKind::BadResponse, 503},
        {"redirect is not followed",
            [&] { server().redirectNext("GET", path, "/api/v1/elsewhere"); },
            HttpFailureKind::BadResponse, 302},
        {"dropped connection", [&] { server().dropNext("GET", path, 4); },
            HttpFailureKind::ConnectionError, std::nullopt},
        {"body cut off",
            [&] { server().answerNextRaw("GET", path, 200, R"({"status":"ok"})", 1, 5); },
            HttpFailureKind::ConnectionError, std::nullopt},
        {"malformed JSON answer",
            [&] { server().answerNextRaw("GET", path, 200, R"({"status":)"); },
            HttpFailureKind::Other, 200},
        {"slow answer", [&] { server().delayNext("GET", path, 1500); },
            HttpFailureKind::ReceiveTimeout, std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        server().reset();
        c.script();
        // The slow case waits 1500 ms against this 400 ms limit, so the timeout comes well before
        // the answer.
        auto client = trustingClient(std::chrono::milliseconds(400));
        const auto failure = failureOf(*client, get(path));
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->kind(), c.kind) << failure->cause();
        EXPECT_EQ(failure->response() ? std::optional(failure->response()->status) : std::nullopt,
            c.status);
    }
}

TEST_F(HttpClientTest, AnswersEndAtTheirSizeAndTimeLimits)
{
    const QString path = QStringLiteral("/api/v1/health");
    // Has the server produce the body piece by piece, which allows announced lengths that do not
    // match what is sent, and bodies too large to write out in the test.
    const auto stream = [&](QJsonObject how) {
        server().script(QJsonObject {{"method", "GET"}, {"path", path}, {"stream", how}});
    };
    const struct
    {
        const char *why;
        std::function<void()> script;
        // Unset means the client's own default limit; a value applies to this one request.
        std::optional<qint64> maxBytes;
        std::optional<std::chrono::milliseconds> answerTimeout;
        HttpFailureKind kind;
    } cases[] = {
        // Refused on the announcement alone: the few bytes sent never complete the answer.
        {"huge announced length",
            [&] {
                stream({{"bytes", 16}, {"contentLength", 10'000'000'000.0}});
            },
            std::nullopt, std::nullopt, HttpFailureKind::AnswerTooLarge},
        {"announced length one past the request's limit",
            [&] {
                // One byte more than the 4096 allowed, and only 16 bytes are sent, so the
                // announced length alone must decide.
                stream({{"bytes", 16}, {"contentLength", 4097}});
            },
            4096, std::nullopt, HttpFailureKind::AnswerTooLarge},
        {"huge body without a length",
            [&] {
                // No length is announced here, so the client can find out only by counting what it
                // receives, and must stop in the middle of the body.
                stream({{"bytes", 64 * 1024 * 1024}});
            },
            256 * 1024, std::nullopt, HttpFailureKind::AnswerTooLarge},
        {"huge body without a length, default limit",
            [&] {
                stream({{"bytes", 64 * 1024 * 1024}});
            },
            std::nullopt, std::nullopt, HttpFailureKind::AnswerTooLarge},
        // Each chunk comes well within the silence limit; only the total limit ends it.
        {"endless trickle",
            [&] {
                // 1 MiB in 8-byte chunks is 131,072 chunks; at 50 ms each that takes about 6,550
                // seconds. The gaps stay far below the 3000 ms receive timeout, which therefore
                // never fires, and the 1500 ms limit on the whole answer ends the request.
                stream({{"bytes", 1024 * 1024}, {"chunkBytes", 8}, {"intervalMs", 50}});
            },
            std::nullopt, std::chrono::milliseconds(1500), HttpFailureKind::ReceiveTimeout},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        server().reset();
        c.script();
        auto client = trustingClient(std::chrono::milliseconds(3000));
        auto request = get(path);
        // Both limits belong to the request, not the client, so each case can set its own without
        // a special client.
        request.maxAnswerBytes = c.maxBytes;
        request.answerTimeout = c.answerTimeout;
        QElapsedTimer clock;
        clock.start();
        const auto failure = failureOf(*client, std::move(request));
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->kind(), c.kind) << failure->cause();
        // The code is built from the kind, so the two cannot be checked against different tables.
        EXPECT_EQ(failure->code(), std::string("http.") + core::toString(c.kind));
        // Ended by the limit, long before the server would run dry (the trickle lasts hours).
        EXPECT_LT(clock.elapsed(), 10'000);
        const auto log = server().log("GET", path);
        // Exactly one entry: a request ended by a limit is not sent again.
        ASSERT_EQ(log.size(), 1);
        // Loopback buffers hold a few MiB; the whole 64 MiB never left the server.
        EXPECT_LT(log[0].toObject()["streamed"].toDouble(), 24 * 1024 * 1024);
    }
}

// Tiny values cost far more parsed than as text: an answer within its byte limit that holds more
// values than the limit allows is refused like one past it, and nothing of it reaches the caller.
TEST_F(HttpClientTest, AnAnswerOfMoreValuesThanItsLimitAllowsIsTooLarge)
{
    const QString path = QStringLiteral("/api/v1/health");
    QByteArray zeros = "[0";
    // Starts at 2 bytes and grows by 2 up to 65,534; the closing bracket makes 65,535. That is one
    // byte under the 64 KiB limit and holds 32,767 zeros, so only the number of values can cause
    // the refusal.
    while (zeros.size() < 64 * 1024 - 2)
        zeros += ",0";
    zeros += "]";
    const struct
    {
        const char *why;
        QByteArray body;
        bool fits;
    } cases[] = {
        {"a value per two bytes", zeros, false},
        // Each member added is compared with those before it: wide objects read in square time.
        {"an object of 33 members",
            [] {
                QByteArray members = "{\"m0\":0";
                // Members m0 to m32 make 33 in only 255 bytes, so neither the size nor the total
                // number of values comes near a limit. The width of a single object is what is
                // refused.
                for (int i = 1; i <= 32; ++i)
                    members += ",\"m" + QByteArray::number(i) + "\":0";
                return members + "}";
            }(),
            false},
        {"a value per eight bytes", "[" + QByteArray(64 * 1024 - 8, ' ') + "\"x\"]", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        server().reset();
        server().answerNextRaw("GET", path, 200, c.body);
        auto client = trustingClient();
        auto request = get(path);
        // The last body is one string padded with spaces to 1 + 65,528 + 4 = 65,533 bytes. It is
        // nearly as long as the zeros but holds hardly any values, so it must pass: length within
        // the limit is not itself a reason to refuse.
        request.maxAnswerBytes = 64 * 1024;
        const auto outcome = settle(client->send(std::move(request)));
        ASSERT_FALSE(outcome.timedOut);
        if (c.fits) {
            ASSERT_TRUE(outcome.succeeded());
            EXPECT_TRUE(outcome.value->json);
        } else {
            ASSERT_TRUE(outcome.failedWith<HttpFailure>());
            EXPECT_EQ(outcome.failure<HttpFailure>()->kind(), HttpFailureKind::AnswerTooLarge);
        }
    }
}

TEST_F(HttpClientTest, AnswersUpToTheLimitArriveWhole)
{
    const QString path = QStringLiteral("/api/v1/health");
    // The largest legitimate answer: a photo's largest sealed blob in Base64, in its JSON.
    const QByteArray photo = "{\"ok\":true,\"photo\":{\"ciphertext\":\"" + QByteArray(682'724, 'A')
        + "\",\"version\":1}}";
    // The two quotes count toward the size: 4094 + 2. The same body is used with limits of 4096
    // and 4095, which shows that the limit itself is still allowed and one byte beyond it is not.
    const QByteArray exact = "\"" + QByteArray(4094, 'x') + "\""; // 4096 bytes
    const struct
    {
        const char *why;
        QByteArray body;
        std::optional<qint64> maxBytes;
        bool fits;
    } cases[] = {
        {"photo blob under the default limit", photo, std::nullopt, true},
        {"exactly the request's limit", exact, 4096, true},
        {"one byte past the request's limit", exact, 4095, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        server().reset();
        server().answerNextRaw("GET", path, 200, c.body);
        auto client = trustingClient();
        auto request = get(path);
        request.maxAnswerBytes = c.maxBytes;
        const auto outcome = settle(client->send(std::move(request)));
        ASSERT_FALSE(outcome.timedOut);
        if (c.fits) {
            ASSERT_TRUE(outcome.succeeded());
            // Compared with the bytes that were sent, so an answer quietly cut at a limit would
            // not pass as a success.
            EXPECT_EQ(outcome.value->body.size(), c.body.size());
        } else {
            ASSERT_TRUE(outcome.failedWith<HttpFailure>());
            EXPECT_EQ(outcome.failure<HttpFailure>()->kind(), HttpFailureKind::AnswerTooLarge);
        }
    }
}

TEST_F(HttpClientTest, RefusalsCarryTheDecodedBody)
{
    server().answerNext("GET", "/api/v1/health", 401, QJsonObject {{"code", "deviceRevoked"}});
    auto client = trustingClient();
    std::vector<std::string> seen;
    // Registered before the request, and it must see the failure once, as the same failure the
    // caller receives.
    client->addErrorInterceptor(
        [&](const HttpFailure &failure) { seen.push_back(failure.code()); });
    const auto failure = failureOf(*client, get("/api/v1/health"));
    ASSERT_TRUE(failure);
    // Two different codes: responseCode() is the one the server put in its JSON body, while code()
    // names the kind of failure. Code that reacts to a server's reason must read the first.
    EXPECT_EQ(failure->responseCode(), "deviceRevoked");
    EXPECT_EQ(seen, std::vector<std::string> {"http.badResponse"});
}

// A response interceptor judges accepted answers only, and its rejection reaches the caller as
// thrown, unseen by the error interceptors; removed, it no longer runs.
TEST_F(HttpClientTest, AResponseInterceptorRejectsAcceptedAnswersWithItsOwnFailure)
{
    // Deliberately unrelated to HttpFailure. If the client wrapped what an interceptor throws, the
    // caller would not receive this type.
    struct Rejected : std::exception
    {
    };
    auto client = trustingClient();
    int errorsSeen = 0;
    client->addErrorInterceptor([&](const HttpFailure &) { ++errorsSeen; });
    std::vector<int> statuses;
    // The id is the handle for removing the interceptor later.
    const auto id = client->addResponseInterceptor([&](const core::HttpResponse &response) {
        statuses.push_back(response.status);
        // Any answer whose status field is "ok" is rejected, which includes the server's usual
        // health answer.
        if (response.json && response.json->value("status", "") == "ok")
            throw Rejected {};
    });
    EXPECT_EQ(client->responseInterceptorCount(), 1u);

    auto outcome = settle(client->send(get("/api/v1/health")));
    EXPECT_TRUE(outcome.failedWith<Rejected>());
    EXPECT_EQ(errorsSeen, 0);

    // The 503 carries the same body the interceptor rejects. If it were consulted, Rejected would
    // be thrown and 503 recorded; instead the caller sees BadResponse and statuses still holds
    // only 200.
    server().answerNext("GET", "/api/v1/health", 503, QJsonObject {{"status", "ok"}});
    EXPECT_EQ(failureOf(*client, get("/api/v1/health"))->kind(), HttpFailureKind::BadResponse);
    EXPECT_EQ(statuses, std::vector<int> {200});

    client->removeResponseInterceptor(id);
    EXPECT_EQ(client->responseInterceptorCount(), 0u);
    EXPECT_TRUE(settle(client->send(get("/api/v1/health"))).succeeded());
    // Still one entry after a further success, so the removed interceptor did not run.
    EXPECT_EQ(statuses.size(), 1u);
}

TEST_F(HttpClientTest, CancellingAbortsTheRequestInFlight)
{
    // The 3 second delay is longer than the 100 ms before cancelling and shorter than the client's
    // 10 second receive timeout, so neither an answer nor a timeout can be what ends the request.
    server().delayNext("GET", "/api/v1/health", 3000);
    auto client = trustingClient();
    core::CancelToken token;
    auto request = get("/api/v1/health");
    request.cancelToken = token;
    // The lambda cancels its own copy of the token. Copies share one state, which is how the
    // request that holds another copy is reached.
    QTimer::singleShot(100, [token] { token.cancel(); });
    const auto failure = failureOf(*client, std::move(request));
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind(), HttpFailureKind::Cancelled);

    auto again = get("/api/v1/health");
    again.cancelToken = token; // already cancelled: nothing is sent
    EXPECT_EQ(failureOf(*client, std::move(again))->kind(), HttpFailureKind::Cancelled);
}

TEST_F(HttpClientTest, AddsApplicationHeadersOnlyBesideAuthorization)
{
    auto options = core::sharedClientOptions(server().origin());
    options.tls = server().sslConfiguration();
    const auto client = std::make_shared<HttpClient>(options);
    client->addRequestInterceptor(core::makeAppHeaderInterceptor([] {
        // Version and build number are given separately and leave joined by a plus sign, as
        // "1.4.2+57".
        return core::AppInfo {QStringLiteral("1.4.2"), QStringLiteral("57")};
    }));
    auto anonymous = get("/api/v1/health");
    // Settled before the second request is sent, so the first log entry is sure to be the
    // anonymous one.
    ASSERT_TRUE(settle(client->send(std::move(anonymous))).succeeded());
    auto signedIn = get("/api/v1/health");
    signedIn.headers.set("Authorization", "Bearer c2VjcmV0");
    ASSERT_TRUE(settle(client->send(std::move(signedIn))).succeeded());

    const auto log = server().log("GET", "/api/v1/health");
    ASSERT_EQ(log.size(), 2);
    const auto first = log[0].toObject()["headers"].toObject();
    const auto second = log[1].toObject()["headers"].toObject();
    EXPECT_EQ(first["accept"].toString(), "application/json");
    // Without an Authorization header the request reveals neither version nor platform, though the
    // interceptor is installed on the same client.
    EXPECT_FALSE(first.contains("x-app-version"));
    EXPECT_FALSE(first.contains("x-app-platform"));
    EXPECT_FALSE(first.contains("authorization"));
    EXPECT_EQ(second["x-app-platform"].toString(), "linux");
    EXPECT_EQ(second["x-app-version"].toString(), "1.4.2+57");
    EXPECT_EQ(second["authorization"].toString(), "Bearer c2VjcmV0");
}

TEST_F(HttpClientTest, ConcurrentFirstRequestsShareOneVersionComputation)
{
    auto options = core::sharedClientOptions(server().origin());
    options.tls = server().sslConfiguration();
    const auto client = std::make_shared<HttpClient>(options);
    // Counts how often the version is worked out. Both stay at 1 only if the second request waits
    // for the computation the first one started.
    int reads = 0;
    int labChecks = 0;
    client->addRequestInterceptor(core::makeAppHeaderInterceptor(
        [&] {
            ++reads;
            // With an empty build number the header is the bare version, with no plus sign after
            // it.
            return core::AppInfo {QStringLiteral("2.0.1"), QString()};
        },
        [&]() -> QCoro::Task<bool> {
            ++labChecks;
            QTimer slow;
            slow.setSingleShot(true);
            slow.start(50); // still running when the second request arrives
            co_await slow;
            co_return false;
        }));
    const auto signedIn = [] {
        auto request = get("/api/v1/health");
        request.headers.set("Authorization", "Bearer c2VjcmV0");
        return request;
    };
    // Both requests are started before either is waited for. Settling the first at this point
    // would finish the computation, and the second would test only a stored result, not the
    // sharing of one in progress.
    auto first = client->send(signedIn());
    auto second = client->send(signedIn());
    ASSERT_TRUE(settle(std::move(first)).succeeded());
    ASSERT_TRUE(settle(std::move(second)).succeeded());
    EXPECT_EQ(reads, 1);
    EXPECT_EQ(labChecks, 1);
    const auto log = server().log("GET", "/api/v1/health");
    ASSERT_EQ(log.size(), 2);
    for (const auto &entry : log)
        EXPECT_EQ(entry.toObject()["headers"].toObject()["x-app-version"].toString(), "2.0.1");
}

TEST_F(HttpClientTest, AClosedClientRefusesNewRequests)
{
    auto client = trustingClient();
    client->close();
    const auto failure = failureOf(*client, get("/api/v1/health"));
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind(), HttpFailureKind::Other);
    // The whole log is empty, so the refusal happens in the client and nothing goes out.
    EXPECT_TRUE(server().log().isEmpty());
}

// A request in flight when the client closes still gets its answer; then the client lets its
// kept-alive connection go at once, not when the program's static objects go.
TEST_F(HttpClientTest, ARequestInFlightFinishesAfterCloseAndTheConnectionGoesAfterIt)
{
    // A bare server gives the test the other end of the socket, which it needs in order to see
    // when the client drops the connection.
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
    // Becomes null by itself if the socket is deleted, unlike a plain pointer.
    QPointer<QTcpSocket> peer;
    bool peerClosed = false;
    QObject::connect(&server, &QTcpServer::newConnection, [&] {
        peer = server.nextPendingConnection();
        QObject::connect(peer, &QTcpSocket::disconnected, [&] { peerClosed = true; });
        QObject::connect(peer, &QTcpSocket::readyRead, [&] {
            if (!peer->readAll().contains("\r\n\r\n"))
                return;
            // The length lets the client know that the answer is complete without the connection
            // ending. This server never closes its end, so a disconnect can come only from the
            // client.
            peer->write("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n"
                        "Connection: keep-alive\r\n\r\nok");
        });
    });
    core::HttpClientOptions options;
    options.baseUrl = QUrl(QStringLiteral("http://127.0.0.1:%1").arg(server.serverPort()));
    HttpClient client(options);
    auto pending = client.send(get("/api/v1/health"));
    // Closed straight after sending, before the event loop has had a chance to bring an answer.
    client.close();
    const auto outcome = settle(std::move(pending));
    ASSERT_TRUE(outcome.succeeded());
    EXPECT_EQ(outcome.value->body, "ok");
    // The client object is still alive here, so the disconnect comes from closing it and not from
    // its destructor. The answer was already settled above, which puts the disconnect after it.
    EXPECT_TRUE(spinUntil([&] { return peerClosed; }, std::chrono::seconds(5)));
    const auto refused = failureOf(client, get("/api/v1/health"));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->kind(), HttpFailureKind::Other);
}

TEST(HttpClientConnect, TimesOutWhenTheHandshakeNeverCompletes)
{
    QTcpServer silent; // accepts and never speaks
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
    // Takes each accepted connection and keeps it open without replying, so the client sees
    // neither data nor a disconnect.
    std::vector<QTcpSocket *> held;
    QObject::connect(&silent, &QTcpServer::newConnection,
        [&] { held.push_back(silent.nextPendingConnection()); });
    core::HttpClientOptions options;
    // The https scheme matters: the TCP connection succeeds, and the client then waits for a TLS
    // handshake that never gets a reply.
    options.baseUrl = QUrl(QStringLiteral("https://127.0.0.1:%1").arg(silent.serverPort()));
    options.connectTimeout = std::chrono::milliseconds(300);
    HttpClient client(options);
    HttpRequest request;
    request.path = QStringLiteral("/api/v1/health");
    const auto outcome = settle(client.send(std::move(request)));
    ASSERT_TRUE(outcome.failedWith<HttpFailure>());
    // The connect timeout covers the handshake as well. It is reported as ConnectionTimeout, not
    // as the ReceiveTimeout of an answer that is late.
    EXPECT_EQ(outcome.failure<HttpFailure>()->kind(), HttpFailureKind::ConnectionTimeout);
}

TEST(HttpClientConnect, ReportsARefusedConnection)
{
    quint16 port;
    {
        // The inner scope ends the probe's life, and its destructor stops the listening, before
        // the client connects. The port number outlives it.
        QTcpServer probe; // find a free port, then free it again
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
        port = probe.serverPort();
    }
    core::HttpClientOptions options;
    options.baseUrl = QUrl(QStringLiteral("https://127.0.0.1:%1").arg(port));
    HttpClient client(options);
    HttpRequest request;
    request.path = QStringLiteral("/api/v1/health");
    const auto outcome = settle(client.send(std::move(request)));
    ASSERT_TRUE(outcome.failedWith<HttpFailure>());
    // A refusal is reported as a connection error, distinct from the timeout in the test above
    // where the peer accepted and stayed silent.
    EXPECT_EQ(outcome.failure<HttpFailure>()->kind(), HttpFailureKind::ConnectionError);
}

// A failed request has no text for users: each caller shows its own, never a generic one.
static_assert(!std::is_base_of_v<core::Failure, core::HttpFailure>);
