// Delivery of security notices: one notification per announcement across paths, acknowledgement
// rules, the screen and a remote notification standing in for a local one, legacy events, the
// push scope, and the locked monitor's single flight.
#include "chat_side_fixture.h"
#include "core/network/http_client_provider.h"
#include "features/service_chat/application/locked_security_notice_monitor.h"
#include "features/service_chat/application/security_notice_delivery.h"
#include "features/service_chat/application/service_chat_providers.h"
#include "features/service_chat/data/service_chat_api.h"
#include "features/service_chat/data/service_chat_background.h"
#include "features/service_chat/domain/security_push_scope.h"

#include <QCryptographicHash>
#include <QTemporaryDir>
#include <QTimer>
#include <qcoro/qcorotimer.h>

using namespace service_chat;
using api::test::q;

namespace {

// A server side with one pending notice; records acknowledgements.
class FakeGateway : public ServiceChatGateway
{
public:
    // Empty means that there is nothing to announce. Tests fill it again to play a server that
    // repeats an announcement.
    std::optional<SecurityNotice> pending;
    // Each acknowledged position in call order, repeats included, even when nothing was pending.
    std::vector<std::int64_t> acknowledged;

    QCoro::Task<ServiceSummary> summary() override { co_return ServiceSummary {}; }
    QCoro::Task<ServicePage> changes(std::int64_t, std::int64_t) override { co_return {}; }
    QCoro::Task<ServicePage> history(std::optional<std::int64_t>) override { co_return {}; }
    QCoro::Task<ServiceSummary> read(std::int64_t) override { co_return ServiceSummary {}; }
    QCoro::Task<ServiceSummary> clear(std::string) override { co_return ServiceSummary {}; }
    // A copy: this compiler moves from a member named in co_return.
    QCoro::Task<std::optional<SecurityNotice>> notice() override
    {
        auto copy = pending;
        co_return copy;
    }
    QCoro::Task<void> acknowledge(std::int64_t through) override
    {
        acknowledged.push_back(through);
        // An acknowledgement covers everything up to its position: 12 clears a notice at 12, while
        // 11 would leave it pending.
        if (pending && pending->through <= through)
            pending.reset();
        co_return;
    }
};

// A plain function that hands back a finished task: the recording lambdas stay ordinary ones.
QCoro::Task<bool> answered(bool value)
{
    co_return value;
}

// What the notification callback saw, and what it reports back. A type is recorded before the
// answer is given, so types counts attempts, failed ones too.
struct Shown
{
    std::vector<QString> types;
    bool answer = true;
};

// The callback keeps a reference to shown, which must outlive the delivery. Deliveries made with
// the same directory and secret share one ledger, and so know of each other's notices.
SecurityNoticeDelivery deliveryFor(std::shared_ptr<ServiceChatGateway> gateway,
    const QTemporaryDir &dir, Shown &shown, std::string secret = "c2VjcmV0")
{
    SecurityNoticeDelivery d;
    d.gateway = std::move(gateway);
    d.deviceSecret = std::move(secret);
    d.showSecurity = [&shown](QString type, QString sound) {
        EXPECT_EQ(sound, "classic");
        shown.types.push_back(type);
        return answered(shown.answer);
    };
    // screenVisible is left unset, so a notice goes to the notification callback unless a test
    // says that the screen is showing.
    d.isCurrent = [] { return true; };
    // Functions that open the ledger, not an open one: each delivery can have its own connection
    // to the same file.
    d.openLedger = ledgerOpener(dir.path().toStdString());
    d.openLegacyLedger = legacyLedgerOpener(dir.path().toStdString());
    return d;
}

TEST(SecurityNoticeDelivery, ShowsOnceAcknowledgesAndRespectsItsBounds)
{
    QTemporaryDir dir;
    Shown shown;
    auto gateway = std::make_shared<FakeGateway>();
    auto d = deliveryFor(gateway, dir, shown);

    gateway->pending = SecurityNotice {12, "device.connected"};
    // The notice is at 12 and the bound is 10, so it is neither shown nor acknowledged. The single
    // 12 expected below confirms the second part.
    ASSERT_TRUE(settle(d.deliver(10)).succeeded());
    EXPECT_TRUE(shown.types.empty()) << "above the bound: the next sync delivers it";

    ASSERT_TRUE(settle(d.deliver()).succeeded());
    EXPECT_EQ(shown.types, std::vector<QString> {"device.connected"});
    EXPECT_EQ(gateway->acknowledged, std::vector<std::int64_t> {12});

    // The server offers it again (the ack was lost): acknowledged, not shown again.
    gateway->pending = SecurityNotice {12, "device.connected"};
    ASSERT_TRUE(settle(d.deliver()).succeeded());
    // The ledger remembers position 12, so the repeat only leads to a second acknowledgement.
    EXPECT_EQ(shown.types.size(), 1u);
    EXPECT_EQ(gateway->acknowledged, (std::vector<std::int64_t> {12, 12}));
}

TEST(SecurityNoticeDelivery, AFailedNotificationLeavesTheNoticeForALaterTry)
{
    QTemporaryDir dir;
    Shown shown;
    // The callback reports failure, which must leave the notice unacknowledged and free to be
    // claimed again.
    shown.answer = false;
    auto gateway = std::make_shared<FakeGateway>();
    gateway->pending = SecurityNotice {3, "device.pin-locked"};
    auto d = deliveryFor(gateway, dir, shown);
    ASSERT_TRUE(settle(d.deliver()).succeeded());
    EXPECT_TRUE(gateway->acknowledged.empty());
    shown.answer = true;
    ASSERT_TRUE(settle(d.deliver()).succeeded()) << "the claim was released";
    // Two attempts, the failed one and the successful one, but a single acknowledgement.
    EXPECT_EQ(shown.types.size(), 2u);
    EXPECT_EQ(gateway->acknowledged, std::vector<std::int64_t> {3});
}

TEST(SecurityNoticeDelivery, ScreenOrRemoteNotificationStandsInForALocalOne)
{
    QTemporaryDir dir;
    Shown shown;
    auto gateway = std::make_shared<FakeGateway>();
    auto d = deliveryFor(gateway, dir, shown);

    gateway->pending = SecurityNotice {8, "device.connected"};
    // The 8 is the position that a remote notification has already shown. It covers the pending
    // notice, which is therefore acknowledged without a local notification.
    ASSERT_TRUE(settle(d.deliver(std::nullopt, 8, true)).succeeded());
    EXPECT_TRUE(shown.types.empty());
    EXPECT_EQ(gateway->acknowledged, std::vector<std::int64_t> {8});
    // A ledger opened afresh with the same secret knows position 8, so the remote notification was
    // recorded as if it had been shown locally.
    EXPECT_TRUE(SecurityNoticeLedger::open(
        dir.filePath("security-notices.sqlite").toStdString(), d.deviceSecret)
                    ->handled(8));

    gateway->pending = SecurityNotice {9, "device.connected"};
    d.screenVisible = [] { return std::optional<bool>(true); };
    ASSERT_TRUE(settle(d.deliver()).succeeded());
    EXPECT_TRUE(shown.types.empty()) << "the screen shows it";
    EXPECT_EQ(gateway->acknowledged.back(), 9);

    gateway->pending = SecurityNotice {10, "device.connected"};
    // The screen still counts as visible here, so only the check for a current path can hold back
    // the acknowledgement of 10.
    d.isCurrent = [] { return false; };
    ASSERT_TRUE(settle(d.deliver()).succeeded());
    EXPECT_EQ(gateway->acknowledged.back(), 9) << "a stale path does nothing";
}

TEST(SecurityNoticeDelivery, LegacyEventsNeedTheFlagAStrictUuidAndASecurityType)
{
    QTemporaryDir dir;
    Shown shown;
    auto gateway = std::make_shared<FakeGateway>();
    auto d = deliveryFor(gateway, dir, shown);
    // The one acceptable payload, with the flag as text and the UUID in upper case.
    const QVariantMap good {{"legacySecurity", "true"},
        {"eventId", "6F9619FF-8B86-4011-B42D-00C04FC964FF"}, {"type", "device.pin-locked"}};
    // Each row spoils one key of the good payload, and an invalid value means that the key is
    // removed. The UUIDs fail for missing hyphens and for a version digit of 0; the number 7 fails
    // because it is no text.
    for (const auto &[key, value] :
        std::vector<std::pair<QString, QVariant>> {{"legacySecurity", QVariant()},
            {"legacySecurity", "yes"}, {"eventId", "6f9619ff8b864011b42d00c04fc964ff"},
            {"eventId", "6f9619ff-8b86-0011-b42d-00c04fc964ff"}, {"eventId", 7},
            {"type", "service.summary"}}) {
        // A fresh copy for each row, so that one fault at a time is tested.
        auto data = good;
        if (value.isValid())
            data[key] = value;
        else
            data.remove(key);
        ASSERT_TRUE(settle(d.deliverLegacy(data)).succeeded());
        EXPECT_TRUE(shown.types.empty()) << key.toStdString();
    }
    // The rows that spoiled only the flag or the type used this same event id. That it is shown
    // now proves that a refused event leaves no claim in the ledger.
    ASSERT_TRUE(settle(d.deliverLegacy(good)).succeeded());
    auto lower = good;
    // The same event with its id in lower case and the flag as a real boolean. Both forms are
    // accepted, and the ids count as equal.
    lower["eventId"] = good.value("eventId").toString().toLower();
    lower["legacySecurity"] = true;
    ASSERT_TRUE(settle(d.deliverLegacy(lower)).succeeded());
    EXPECT_EQ(shown.types.size(), 1u) << "one event, one notification";
    EXPECT_TRUE(gateway->acknowledged.empty()) << "legacy events are never acknowledged";
    // The all-zero and all-F UUIDs pass as special cases, although a version digit of 0 is refused
    // in the other id above.
    EXPECT_TRUE(isStrictUuid("00000000-0000-0000-0000-000000000000"));
    EXPECT_TRUE(isStrictUuid("FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF"));
}

TEST(SecurityPushScope, IsTheDevicesOwnDigest)
{
    const std::string secret = "AAECAw==";
    // The secret is hashed as its four decoded bytes, not as base64 text. The explicit length is
    // needed because the first byte is zero and would otherwise end the string at once.
    const QByteArray inner
        = QCryptographicHash::hash(QByteArray("\x00\x01\x02\x03", 4), QCryptographicHash::Sha256)
              .toHex();
    // The outer digest takes the inner one as hex text and the id in lower case, so "ABC-def" and
    // "abc-def" must give the same scope.
    const auto expected = QCryptographicHash::hash(
        QByteArray("vesk/security-push/1|") + "abc-def|" + inner, QCryptographicHash::Sha256)
                              .toHex()
                              .toStdString();
    EXPECT_EQ(SecurityPushScope::forDevice("ABC-def", secret), expected);
    EXPECT_TRUE(SecurityPushScope::matches(
        {{"securityScope", QString::fromStdString(expected)}}, "abc-def", secret));
    // The same id with another secret gives another scope, so the push does not match.
    EXPECT_FALSE(SecurityPushScope::matches(
        {{"securityScope", QString::fromStdString(expected)}}, "abc-def", "AAECBA=="));
    // A push without a scope is no match.
    EXPECT_FALSE(SecurityPushScope::matches({}, "abc-def", secret));
    // A secret that cannot be decoded gives an empty scope and no exception.
    EXPECT_EQ(SecurityPushScope::forDevice("a", "not base64!"), "");
}

TEST(LockedSecurityNoticeMonitor, RunsOneDeliveryAtATimeAndAtMostOneMore)
{
    int runs = 0;
    int inFlight = 0;
    int maxInFlight = 0;
    std::vector<QVariantMap> handled;
    // The first callback is the check, which takes about 30 ms and then fails; the second receives
    // the data of each push.
    LockedSecurityNoticeMonitor monitor(
        [&]() -> QCoro::Task<void> {
            ++runs;
            // Counts this run in before the wait, so a second run starting meanwhile would raise
            // the maximum to 2.
            maxInFlight = std::max(maxInFlight, ++inFlight);
            QTimer timer;
            timer.setSingleShot(true);
            timer.start(30);
            co_await timer;
            // Must come before the throw, or the failed run would still count as in flight when
            // the next one starts.
            --inFlight;
            // Every run fails. The expected count of two shows that a failure neither escapes the
            // monitor nor cancels the run already asked for.
            throw std::runtime_error("network");
        },
        [&](QVariantMap data) -> QCoro::Task<void> {
            handled.push_back(data);
            co_return;
        });
    // The first check is queued; pushes while it runs ask for exactly one more.
    auto settled = settle([&]() -> QCoro::Task<void> {
        QTimer tick;
        tick.setSingleShot(true);
        tick.start(5);
        co_await tick;
        // All six pushes are made without a suspension between them, so no run can finish in the
        // middle and make room for a third.
        for (int i = 0; i < 5; ++i)
            monitor.onPush({{"type", "device.connected"}});
        monitor.onPush({{"type", "message.new"}});
        while (monitor.isRunning()) {
            QTimer wait;
            wait.setSingleShot(true);
            wait.start(10);
            co_await wait;
        }
    }());
    ASSERT_TRUE(settled.succeeded());
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(maxInFlight, 1);
    // Requests for a check are merged, but the push data is not: all five security pushes and the
    // message reach the handler.
    EXPECT_EQ(handled.size(), 6u);
    monitor.dispose();
    // After dispose() a check starts nothing, so the callbacks, which refer to this test's local
    // variables, are not entered again by it.
    monitor.check();
    EXPECT_FALSE(monitor.isRunning());
}

// Against the stand-in server: two paths with their own ledger connections race for the same
// announcement of a new device and of a PIN lock-out; each is shown once and acknowledged.
class DeliveryServerTest : public api::test::ChatSideTest
{
};

TEST_F(DeliveryServerTest, TwoPathsAtOnceShowEachAnnouncementOnce)
{
    const auto alice = signUp("alice");
    QTemporaryDir dir;
    Shown shown;
    // Each path has its own API object and delivery, while the directory, the secret and the
    // record of shown notices are common. Only the ledger can therefore keep the two from showing
    // the same notice.
    auto makePath = [&] {
        auto g = std::make_shared<ServiceChatApi>(
            client(), ServiceChatApi::headersFor(alice.secret), [] { return true; });
        return deliveryFor(g, dir, shown, alice.secret);
    };
    // The device's first request: events from here on are its own.
    ASSERT_TRUE(settle(makePath().gateway->summary()).succeeded());
    auto first = makePath();
    auto second = makePath();
    for (const char *type : {"device.connected", "device.pin-locked"}) {
        server().control("POST", "/service-chat/cards",
            QJsonObject {{"accountId", q(alice.id)}, {"type", type}, {"deviceName", "Mac"}});
        auto both = settle([&]() -> QCoro::Task<void> {
            // Both deliveries start before either is awaited, so they overlap. Awaiting the first
            // before starting the second would run them in turn and test no race.
            auto a = first.deliver();
            auto b = second.deliver();
            co_await std::move(a);
            co_await std::move(b);
        }());
        ASSERT_TRUE(both.succeeded()) << type;
    }
    // One entry for each type in loop order; a lost race would show up as a repeated type.
    EXPECT_EQ(shown.types, (std::vector<QString> {"device.connected", "device.pin-locked"}));
    // Asks the server itself, since the shown types alone would not prove that the
    // acknowledgements arrived.
    auto pending = settle(first.gateway->notice());
    ASSERT_TRUE(pending.succeeded());
    EXPECT_FALSE(*pending.value) << "both were acknowledged";
}

} // namespace

namespace {

TEST(ServiceChatPush, ActsOnlyOnThisDevicesScopeAndReadsThroughStrictly)
{
    QTemporaryDir dir;
    Shown shown;
    auto gateway = std::make_shared<FakeGateway>();
    const std::string secret = "c2VjcmV0";
    // Made from the same account and secret that run() passes on, so a push with this scope counts
    // as this device's own.
    const auto scope = QString::fromStdString(SecurityPushScope::forDevice("acc", secret));
    auto run = [&](QVariantMap data, bool carried) {
        // Each call makes a new delivery over the same gateway and directory, so what was handled
        // before is known only through the ledger.
        return settle(processServiceChatPush({std::move(data), carried}, "acc", secret,
                          deliveryFor(gateway, dir, shown)))
            .succeeded();
    };

    gateway->pending = SecurityNotice {8, "device.connected"};
    ASSERT_TRUE(run({{"securityScope", "other"}, {"through", "8"}}, false));
    // The notice at 8 stays pending after the foreign push, which is why the next push can still
    // deliver it.
    EXPECT_TRUE(shown.types.empty()) << "another device's push";

    // The push says it carried a notification, but "+8" is not accepted as a position. It cannot
    // be tied to the pending notice, which is therefore shown locally.
    ASSERT_TRUE(run({{"securityScope", scope}, {"through", "+8"}}, true));
    EXPECT_EQ(shown.types.size(), 1u) << "an unreadable bound: delivered locally";

    gateway->pending = SecurityNotice {9, "device.pin-locked"};
    // "9" can be read and covers the pending notice, so it is acknowledged and the count of shown
    // notices stays at 1.
    ASSERT_TRUE(run({{"securityScope", scope}, {"through", "9"}}, true));
    EXPECT_EQ(shown.types.size(), 1u) << "shown by the push itself";
    EXPECT_EQ(gateway->acknowledged.back(), 9);
}

// The background handler acts only for the stored, active account of this device and only while
// no log-out is pending; every other push goes to the general handler.
TEST(ServiceChatBackgroundPush, OnlyThisDevicesSecurityPushesAreDelivered)
{
    QTemporaryDir dir;
    const std::string secret = "c2VjcmV0";
    const auto scope = QString::fromStdString(SecurityPushScope::forDevice("acc", secret));
    // Read by the host callbacks at call time, as is the stored account below, so each case can
    // change them without building a new host.
    std::optional<std::string> pendingLogout;
    std::optional<BackgroundPushHost::Account> stored
        = BackgroundPushHost::Account {"acc", secret, true};
    std::vector<QString> shown;
    std::vector<QString> general;
    BackgroundPushHost host;
    // Records what was passed on, so the end of the test can tell a push handed to the general
    // handler from one that was dropped.
    host.general = [&](BackgroundPush push) -> QCoro::Task<void> {
        general.push_back(push.data.value("type").toString());
        co_return;
    };
    // Copies: a co_return of a named outside variable would move from it.
    host.pendingLogoutAccountId = [&]() -> QCoro::Task<std::optional<std::string>> {
        auto now = pendingLogout;
        co_return now;
    };
    host.loadAccount = [&]() -> QCoro::Task<std::optional<BackgroundPushHost::Account>> {
        auto now = stored;
        co_return now;
    };
    host.directory = dir.path();
    host.showSecurity = [&](QString type, QString) -> QCoro::Task<bool> {
        shown.push_back(type);
        co_return true;
    };
    // Never reached by legacy events, which the ledger alone settles.
    host.http = core::makeSharedHttpClient(QUrl(QStringLiteral("https://127.0.0.1:9")));
    // A push that is right in everything but possibly the event id, so that a case varies the id,
    // the log-out or the account state alone.
    const auto legacy = [&](const char *eventId) {
        return QVariantMap {{"type", "device.connected"}, {"securityScope", scope},
            {"legacySecurity", "true"}, {"eventId", eventId}};
    };

    // The cases run in order over one ledger, and shown is not cleared, so shownAfter is a running
    // total: 0 for the first four, then 1 to the end. The refused cases use the same event id as
    // the accepted one, which proves that they leave no claim behind.
    const struct
    {
        const char *name;
        QVariantMap data;
        std::optional<std::string> pending;
        bool active;
        std::size_t shownAfter;
    } cases[] = {
        {"another type goes to the general handler", {{"type", "chat.updated"}}, {}, true, 0},
        {"a pending log-out", legacy("0b5f3c1e-8d2a-4c6b-9e7f-1a2b3c4d5e6f"), "acc", true, 0},
        {"an account not yet active", legacy("0b5f3c1e-8d2a-4c6b-9e7f-1a2b3c4d5e6f"), {}, false, 0},
        {"another device's scope",
            QVariantMap {{"type", "device.connected"}, {"securityScope", "other"},
                {"legacySecurity", true}, {"eventId", "0b5f3c1e-8d2a-4c6b-9e7f-1a2b3c4d5e6f"}},
            {}, true, 0},
        {"this device's legacy event", legacy("0b5f3c1e-8d2a-4c6b-9e7f-1a2b3c4d5e6f"), {}, true, 1},
        {"the same event again is not shown twice", legacy("0B5F3C1E-8D2A-4C6B-9E7F-1A2B3C4D5E6F"),
            {}, true, 1},
        {"a malformed event id", legacy("0b5f3c1e-8d2a-4c6b-9e7f-1a2b3c4d5e6"), {}, true, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        pendingLogout = c.pending;
        // The account stays stored in every case; only its active flag changes.
        stored->active = c.active;
        ASSERT_TRUE(settle(serviceChatBackgroundPush({c.data, false}, host)).succeeded());
        EXPECT_EQ(shown.size(), c.shownAfter);
    }
    // Only the push of another type was passed on. The security pushes refused above were dropped
    // and did not fall through to the general handler.
    EXPECT_EQ(general, (std::vector<QString> {"chat.updated"}));
}

} // namespace
