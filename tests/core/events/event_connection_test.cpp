#include "core/events/event_connection.h"
#include "core/network/http_client.h"
#include "manual_timers.h"
#include "settle.h"
#include "stand_in_server.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

using core::EventConnection;
using Purpose = core::EventTimers::Purpose;
using namespace std::chrono_literals;

namespace {

const QString kAccount = QStringLiteral("6f1c2a4e-93b1-4c8e-a0d2-5b7e9f1c3d20");
const QString kSecret = QStringLiteral("c2ImjdJ4JK4uITUfDF1mylGdzX72OFU2EBBsklnbZHC=");

// Gives each test a reset server with one known account and a connection whose events, timers and
// random bytes the test controls.
class EventConnectionTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        server().reset();
        server().addAccount(kAccount, kSecret);
    }

    static StandInServer &server() { return StandInServer::shared(); }

    // A secret the server does not know makes it refuse the upgrade, which is how the retry test
    // gets its failures.
    std::unique_ptr<EventConnection> make(const QString &secret = kSecret)
    {
        core::EventConnectionOptions options;
        options.tls = server().sslConfiguration();
        options.timers = timers;
        // A fixed jitter keeps the delays exact: 0x01F4 little-endian is 500.
        options.random = [](std::span<std::uint8_t> out) {
            std::fill(out.begin(), out.end(), 0);
            // A request for fewer than two bytes stays all zero, because writing the pair would
            // run past its end.
            if (out.size() >= 2) {
                out[0] = 0xF4;
                out[1] = 0x01;
            }
        };
        return std::make_unique<EventConnection>(
            server().origin().toString(), secret.toStdString(),
            [this](const core::Event &event) {
                // The event is recorded before the test's own handler runs, so it stays in the
                // list even when that handler throws or stops the connection.
                events.push_back(event);
                if (onEvent)
                    onEvent(event);
            },
            std::move(options));
    }

    std::vector<std::string> types() const
    {
        std::vector<std::string> out;
        // An event may lawfully lack a type and then shows as "(none)". The list is empty until
        // something arrives, so callers must have waited for a first event before they use back().
        for (const auto &e : events)
            out.push_back(e.contains("type") ? e["type"].get<std::string>() : "(none)");
        return out;
    }

    bool waitForEvents(std::size_t count)
    {
        return spinUntil([&] { return events.size() >= count; });
    }

    // The test keeps its own reference to the timers it hands to the connection, so it can read
    // and fire them, and still look at them after a stop.
    std::shared_ptr<ManualTimers> timers = std::make_shared<ManualTimers>();
    std::vector<core::Event> events;
    std::function<void(const core::Event &)> onEvent;
};

TEST_F(EventConnectionTest, DeliversEventsInOrderOverAnAuthorisedUpgrade)
{
    auto connection = make();
    connection->start();
    connection->start(); // a second start opens nothing more
    ASSERT_TRUE(waitForEvents(1));
    for (int i = 1; i <= 3; ++i)
        server().pushEvent(kAccount, {{"version", 1}, {"type", "chat.message"}, {"n", i}});
    ASSERT_TRUE(waitForEvents(4));
    EXPECT_EQ(types(),
        (std::vector<std::string> {"ready", "chat.message", "chat.message", "chat.message"}));
    EXPECT_EQ(events[3]["n"], 3);

    const QJsonArray upgrades
        = server().log(QStringLiteral("GET"), QStringLiteral("/api/v1/events"));
    // One upgrade in the log confirms that the second start() opened no second connection.
    ASSERT_EQ(upgrades.size(), 1);
    const QJsonObject headers = upgrades[0].toObject()["headers"].toObject();
    EXPECT_EQ(headers["authorization"].toString(), "Bearer " + kSecret);
    EXPECT_EQ(headers["sec-websocket-version"].toString(), "13");
    // The client offers neither a subprotocol nor an extension.
    EXPECT_FALSE(headers.contains("sec-websocket-protocol"));
    EXPECT_FALSE(headers.contains("sec-websocket-extensions"));
    connection->stop();
}

TEST_F(EventConnectionTest, DropsFramesItMustNotDeliverAndStaysOpen)
{
    auto connection = make();
    connection->start();
    ASSERT_TRUE(waitForEvents(1));

    // Padding a frame to an exact number of UTF-8 bytes.
    const auto padded = [](std::size_t bytes, const QString &unit) {
        const QByteArray head = R"({"version":1,"type":"sized","pad":")";
        QByteArray text = head;
        // The 2 is the closing quote and brace. Whole units are added while they fit, and single
        // letters then fill the bytes that a longer unit would overshoot.
        while (std::size_t(text.size()) + 2 + std::size_t(unit.toUtf8().size()) <= bytes)
            text += unit.toUtf8();
        while (std::size_t(text.size()) + 2 < bytes)
            text += 'a';
        return QString::fromUtf8(text + "\"}");
    };
    const QString exact = padded(100'000, QStringLiteral("a"));
    ASSERT_EQ(exact.toUtf8().size(), 100'000);
    const QString over = padded(100'001, QStringLiteral("a"));
    // The limit counts characters: 60,000 Cyrillic letters (120,000 bytes) pass, 100,001 do not.
    const auto letters = [](int count) {
        return QStringLiteral(R"({"version":1,"type":"letters","pad":")") + QString(count, u'ж')
            + QStringLiteral("\"}");
    };
    // A Cyrillic letter takes two bytes in UTF-8, so this text is over 100,000 bytes but well
    // under 100,000 characters, and it must be delivered.
    const QString cyrillic = letters(60'000);
    ASSERT_GT(cyrillic.toUtf8().size(), 100'000);
    const QString cyrillicOver = letters(100'001);

    server().control("POST", "/events",
        QJsonObject {{"accountId", kAccount}, {"binaryBase64", QString("e30=")}});
    server().pushEventText(kAccount, over);
    server().pushEventText(kAccount, cyrillic);
    server().pushEventText(kAccount, cyrillicOver);
    server().pushEventText(kAccount, R"([{"version":1,"type":"array"}])");
    // Only the number 1 passes as a version: 2 and the string "1" are both dropped without ending
    // the connection.
    server().pushEventText(kAccount, R"({"version":2,"type":"future"})");
    server().pushEventText(kAccount, R"({"version":"1","type":"text-version"})");
    server().pushEventText(kAccount, R"("just a string")");
    server().pushEventText(kAccount, exact);
    server().pushEventText(kAccount, R"({"version":1})");
    server().pushEvent(kAccount, {{"version", 1}, {"type", "marker"}});
    // The marker is pushed last and frames arrive in order, so once it is here, whatever is
    // missing was dropped and is not merely late.
    ASSERT_TRUE(spinUntil([&] { return types().back() == "marker"; }));
    EXPECT_EQ(
        types(), (std::vector<std::string> {"ready", "letters", "sized", "(none)", "marker"}));
    // A lost connection would have set a retry, so none pending shows that the dropped frames left
    // it open.
    EXPECT_EQ(timers->pending(Purpose::Retry), std::nullopt);
}

TEST_F(EventConnectionTest, UnreadableTextOrAThrowingHandlerEndsTheConnection)
{
    const struct
    {
        const char *why;
        QString text;
        bool throwing;
    } cases[] = {
        {"not JSON", QStringLiteral("{\"version\":1,"), false},
        // A copy of the event recurses once per level: refused before anything is built. As deep
        // as a frame within the size limit goes (exactly 100,000 characters).
        {"nested far past any event",
            QStringLiteral(R"({"version":1,"type":"deep","n":)") + QString(49'984, u'[')
                + QString(49'984, u']') + u'}',
            false},
        {"handler throws", QStringLiteral(R"({"version":1,"type":"boom"})"), true},
    };
    // The text before the brackets has 31 characters, the brackets 99,968 and the closing brace 1,
    // which makes 100,000. The frame therefore passes the size limit and has to be refused for its
    // depth.
    ASSERT_EQ(cases[1].text.size(), 100'000);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        events.clear();
        onEvent = [&](const core::Event &e) {
            if (c.throwing && e.value("type", "") == "boom")
                throw std::runtime_error("owner failed");
        };
        auto connection = make();
        connection->start();
        ASSERT_TRUE(waitForEvents(1));
        server().pushEventText(kAccount, c.text);
        ASSERT_TRUE(spinUntil([&] { return types().back() == "disconnected"; }));
        // The throwing handler's "boom" was recorded before it threw, so that case has an extra
        // entry and its list is not compared.
        if (!c.throwing) {
            EXPECT_EQ(types(), (std::vector<std::string> {"ready", "disconnected"}));
        }
        const auto delay = timers->pending(Purpose::Retry);
        ASSERT_TRUE(delay);
        // A first failure waits 1000 ms plus the fixed jitter of 500 ms.
        EXPECT_EQ(*delay, 1500ms);
        connection->stop();
        // Stopping must also cancel the retry already set, or the connection would come back by
        // itself.
        EXPECT_EQ(timers->pending(Purpose::Retry), std::nullopt);
    }
}

// The base delay doubles from 1 s up to 32 s and is then held at 60 s, where doubling would give
// 64. The jitter of 500 ms comes on top, so the sixth delay is 32,500 ms and the ones after it
// 60,500 ms.
TEST_F(EventConnectionTest, RetriesWithGrowingDelaysAndReadyStartsTheSeriesAgain)
{
    auto connection = make(QStringLiteral("unknown-secret"));
    connection->start();
    std::vector<std::chrono::milliseconds> delays;
    for (int i = 0; i < 9; ++i) {
        ASSERT_TRUE(spinUntil([&] { return timers->pending(Purpose::Retry).has_value(); }));
        delays.push_back(*timers->pending(Purpose::Retry));
        // The ninth retry is left pending, so exactly nine attempts have failed when the events
        // are counted.
        if (i < 8)
            timers->fire(Purpose::Retry);
    }
    const std::vector<std::chrono::milliseconds> expected {
        1500ms, 2500ms, 4500ms, 8500ms, 16500ms, 32500ms, 60500ms, 60500ms, 60500ms};
    EXPECT_EQ(delays, expected);
    const auto seen = types();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "disconnected"), 9);
    // None of the refused attempts delivered anything else.
    EXPECT_EQ(types().size(), 9u);
    EXPECT_EQ(connection->failureCount(), 9);
}

TEST_F(EventConnectionTest, AReadyEventResetsTheDelayAfterTheNextLoss)
{
    auto connection = make();
    // Three attempts are dropped and the loop below fires three retries, so the fourth attempt is
    // the one that opens.
    server().dropNext(QStringLiteral("GET"), QStringLiteral("/api/v1/events"), 3);
    connection->start();
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(spinUntil([&] { return timers->pending(Purpose::Retry).has_value(); }));
        timers->fire(Purpose::Retry);
    }
    ASSERT_TRUE(spinUntil([&] { return types().back() == "ready"; }));
    EXPECT_EQ(connection->failureCount(), 0);
    server().control("POST", "/events/close", QJsonObject {{"accountId", kAccount}});
    ASSERT_TRUE(spinUntil([&] { return types().back() == "disconnected"; }));
    // The last entry is the delay after the server closed the open connection. It is back at 1500
    // ms, where a series that went on would have given 8500 ms.
    EXPECT_EQ(timers->delaysOf(Purpose::Retry),
        (std::vector<std::chrono::milliseconds> {1500ms, 2500ms, 4500ms, 1500ms}));
    timers->fire(Purpose::Retry);
    ASSERT_TRUE(spinUntil([&] { return types().back() == "ready"; }));
}

TEST_F(EventConnectionTest, RefusedUpgradesAreRetriedAndNeverFollowed)
{
    // The accept value must be derived from the key the client sent. This one is fixed and does
    // not answer that key, so a status of 101 alone must not open the connection.
    const QByteArray wrongAccept = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                                   "Connection: Upgrade\r\nSec-WebSocket-Accept: "
                                   "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";
    const QByteArray noUpgradeToken = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                                      "Connection: keep-alive\r\nSec-WebSocket-Accept: x\r\n\r\n";
    const struct
    {
        const char *why;
        QJsonObject script;
    } cases[] = {
        {"wrong accept", {{"rawResponse", QString::fromLatin1(wrongAccept)}}},
        {"no upgrade token", {{"rawResponse", QString::fromLatin1(noUpgradeToken)}}},
        {"redirect", {{"redirect", server().url("/__control/echo/followed").toString()}}},
        {"unauthorised", {{"status", 401}, {"body", QJsonObject {{"ok", false}}}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        server().reset();
        // The account is registered again after each reset, because the retry at the end of the
        // loop has to be let in.
        server().addAccount(kAccount, kSecret);
        events.clear();
        QJsonObject script = c.script;
        script["method"] = "GET";
        script["path"] = "/api/v1/events";
        server().script(script);
        auto connection = make();
        connection->start();
        ASSERT_TRUE(spinUntil([&] { return !events.empty(); }));
        EXPECT_EQ(types(), (std::vector<std::string> {"disconnected"}));
        EXPECT_TRUE(timers->pending(Purpose::Retry));
        // The redirect points at the echo path, so an empty log there shows that the client did
        // not follow it and did not carry its secret along.
        EXPECT_TRUE(server().log(QString(), QStringLiteral("/__control/echo/*")).isEmpty());
        // The next attempt is not refused and opens.
        timers->fire(Purpose::Retry);
        ASSERT_TRUE(spinUntil([&] { return types().back() == "ready"; }));
        connection->stop();
    }
}

TEST_F(EventConnectionTest, StopDuringTheUpgradeLeavesNothingBehind)
{
    server().delayNext(QStringLiteral("GET"), QStringLiteral("/api/v1/events"), 300);
    auto connection = make();
    connection->start();
    // Waiting for the request in the log places the stop after the upgrade was sent and before its
    // answer, which is held back for 300 ms.
    ASSERT_TRUE(
        server().waitForLog(QStringLiteral("GET"), QStringLiteral("/api/v1/events")).size() == 1);
    connection->stop();
    // Long enough for the delayed upgrade to have been answered.
    spinUntil([] { return false; }, 700ms);
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(timers->pending(Purpose::Retry), std::nullopt);
    // The server must not be left with an open client for the account either.
    EXPECT_FALSE(server().waitForEventClients(kAccount, 1, 100));

    // Started again, it connects as before.
    connection->start();
    ASSERT_TRUE(waitForEvents(1));
    EXPECT_EQ(types(), (std::vector<std::string> {"ready"}));
}

TEST_F(EventConnectionTest, StopInsideTheCallbackDeliversNothingMore)
{
    // Declared before the handler is set because the handler captures it by reference. It is
    // assigned further down, before any event can arrive.
    std::unique_ptr<EventConnection> connection;
    onEvent = [&](const core::Event &e) {
        if (e.value("type", "") == "stop-here")
            connection->stop();
    };
    connection = make();
    connection->start();
    ASSERT_TRUE(waitForEvents(1));
    server().pushEvent(kAccount, {{"version", 1}, {"type", "stop-here"}});
    // Pushed straight after the first, this event may already have been received when the handler
    // calls stop(), and it must still not be delivered.
    server().pushEvent(kAccount, {{"version", 1}, {"type", "late"}});
    ASSERT_TRUE(spinUntil([&] { return events.size() >= 2; }));
    // Waits the full 200 ms, so that a late event or a retry would have time to show.
    spinUntil([] { return false; }, 200ms);
    EXPECT_EQ(types(), (std::vector<std::string> {"ready", "stop-here"}));
    EXPECT_EQ(timers->pending(Purpose::Retry), std::nullopt);
}

TEST_F(EventConnectionTest, PingsAfterEachPongAndGivesUpOnASilentServer)
{
    auto connection = make();
    connection->start();
    ASSERT_TRUE(waitForEvents(1));
    EXPECT_EQ(timers->pending(Purpose::Ping), EventConnection::kPingInterval);

    // Answered: the next ping is set 20 s after the pong.
    ASSERT_TRUE(timers->fire(Purpose::Ping));
    // Firing the ping timer starts a deadline as long as the ping interval. The pong from the real
    // server then clears the deadline and sets the next ping.
    EXPECT_EQ(timers->pending(Purpose::PongDeadline), EventConnection::kPingInterval);
    ASSERT_TRUE(spinUntil([&] { return timers->pending(Purpose::Ping).has_value(); }));
    EXPECT_EQ(timers->pending(Purpose::PongDeadline), std::nullopt);

    server().control("POST", "/events/settings", QJsonObject {{"autoPong", false}});
    ASSERT_TRUE(timers->fire(Purpose::Ping));
    spinUntil([] { return false; }, 200ms);
    // With no pong there is no next ping, and only the deadline is left to end the wait.
    EXPECT_EQ(timers->pending(Purpose::Ping), std::nullopt);
    ASSERT_TRUE(timers->fire(Purpose::PongDeadline));
    // Checked without waiting: the loss is reported while the deadline timer is being fired.
    EXPECT_EQ(types().back(), "disconnected");
    EXPECT_TRUE(timers->pending(Purpose::Retry));
}

TEST_F(EventConnectionTest, AServerCloseGivesDisconnectedAndAReconnect)
{
    auto connection = make();
    connection->start();
    ASSERT_TRUE(waitForEvents(1));
    server().control(
        "POST", "/events/close", QJsonObject {{"accountId", kAccount}, {"terminate", true}});
    ASSERT_TRUE(spinUntil([&] { return types().back() == "disconnected"; }));
    ASSERT_TRUE(timers->fire(Purpose::Retry));
    ASSERT_TRUE(spinUntil([&] { return types().back() == "ready"; }));
    // The first upgrade and the reconnect make two requests.
    EXPECT_EQ(server().log(QStringLiteral("GET"), QStringLiteral("/api/v1/events")).size(), 2);
}

TEST_F(EventConnectionTest, ARevokedDeviceLosesItsConnectionAndIsRefusedAfterwards)
{
    auto connection = make();
    connection->start();
    ASSERT_TRUE(waitForEvents(1));

    core::HttpClientOptions options;
    options.baseUrl = server().origin();
    options.tls = server().sslConfiguration();
    core::HttpClient api(options);
    core::HttpRequest list;
    list.path = QStringLiteral("/api/v1/devices");
    list.headers.set("Authorization", "Bearer " + kSecret.toUtf8());
    const auto devices = settle(api.send(list));
    ASSERT_TRUE(devices.succeeded());
    const std::string id = (*devices.value->json)["devices"][0]["id"].get<std::string>();
    // Copied from the listing request to keep its Authorization header, so the device revokes
    // itself with its own secret.
    core::HttpRequest revoke = list;
    revoke.method = "DELETE";
    revoke.path = QStringLiteral("/api/v1/devices/") + QString::fromStdString(id);
    ASSERT_TRUE(settle(api.send(revoke)).succeeded());

    ASSERT_TRUE(spinUntil([&] { return types().back() == "disconnected"; }));
    ASSERT_TRUE(timers->fire(Purpose::Retry));
    ASSERT_TRUE(spinUntil([&] { return types().size() >= 3; }));
    // The second "disconnected" follows the first with no "ready" between them, so the retry was
    // refused and never opened.
    EXPECT_EQ(types(), (std::vector<std::string> {"ready", "disconnected", "disconnected"}));
}

} // namespace
