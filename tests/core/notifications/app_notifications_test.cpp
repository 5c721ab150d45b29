/*
 * Runs the app's notification class end to end: calls go through an in-process messenger pair to
 * the host plugin, which talks over a private session bus to a fake notification server. Taps and
 * closures travel the same road back. Calls are asynchronous, so the tests settle each answer
 * before reading it and spin the event loop where an effect may arrive later. Showing and
 * capturing yield nothing until initialisation has succeeded, except that a security notice still
 * gets through. The last test needs no bus, as ids and groups are computed without the host.
 */
#include "core/channels/local_messenger.h"
#include "core/notifications/app_notifications.h"
#include "fake_notification_server.h"
#include "host/notifications/local_notifications.h"
#include "private_session_bus.h"
#include "settle.h"

#include <QSignalSpy>
#include <gtest/gtest.h>

using core::AppNotifications;

namespace {

// Contact ids serve directly as notification keys, and a tap hands the same text back as its
// payload.
const QString kContact = QStringLiteral("5d0c7e2a-8f1b-4c3d-9e4f-a1b2c3d4e5f6");
const QString kOtherContact = QStringLiteral("7a9b1c2d-3e4f-4a5b-8c6d-e7f8a9b0c1d2");

class AppNotificationsTest : public ::testing::Test
{
protected:
    // The messenger belongs to `channels`, so the shared pointer gets a deleter that does nothing;
    // a real one would free a member of the pair. Server and plugin take separate connections, as
    // two processes on one desktop would.
    AppNotificationsTest()
        : server(bus.connect(QStringLiteral("notification-server")))
        , plugin(host::installNotifications(channels.host(),
              {bus.connect(QStringLiteral("vesk-host")), QStringLiteral("/sounds")}))
        , notifications(
              std::shared_ptr<core::HostMessenger>(&channels.app(), [](core::HostMessenger *) {}))
    {
        // Set before any notification is shown, because the group a key maps to depends on the
        // current account.
        notifications.setCurrentAccountId(QStringLiteral("0f1e2d3c-4b5a-4978-8a6b-5c4d3e2f1a0b"));
    }

    // Reads the resulting state rather than the settled answer, since initialising can settle
    // normally and still leave the object uninitialised, as it does when no server is on the bus.
    bool initialize()
    {
        settle(notifications.initialize());
        return notifications.isInitialized();
    }

    // Dereferences the value directly, so it suits only calls that answer with a list, even an
    // empty one.
    QVariantList capture(const QString &key) { return *settle(notifications.capture(key)).value; }

    // Declaration order matters: members are built from top to bottom and destroyed in reverse.
    // The bus must exist before the connections made from it, and `channels` must outlive both the
    // plugin and `notifications`, which use its two ends.
    PrivateSessionBus bus;
    FakeNotificationServer server;
    core::LocalMessengerPair channels;
    std::unique_ptr<QObject> plugin;
    AppNotifications notifications;
};

TEST_F(AppNotificationsTest, ShowsFixedTextsWithTheirSoundsAndReplacesByKey)
{
    ASSERT_TRUE(initialize());
    EXPECT_TRUE(*settle(notifications.show(kContact, false, QStringLiteral("calm"))).value);
    EXPECT_TRUE(*settle(notifications.show(kContact, false, QStringLiteral("silent"))).value);
    EXPECT_TRUE(
        *settle(notifications.show(QStringLiteral("requests"), true, QStringLiteral("loud")))
             .value);
    // The fourth argument selects the missed-call text. The other contact's key keeps this one
    // from replacing the message above.
    EXPECT_TRUE(
        *settle(notifications.show(kOtherContact, false, QStringLiteral("calm"), true)).value);
    // Asks for "silent", yet the table below expects the classic sound: a security notice is not
    // muted by that choice.
    EXPECT_TRUE(*settle(
        notifications.showSecurity(QStringLiteral("device.connected"), QStringLiteral("silent")))
                     .value);
    EXPECT_TRUE(*settle(notifications.showEmergency()).value);

    ASSERT_EQ(server.posted.size(), 6u);
    // One row per call above, in the same order, as rows are matched to `posted` by index. A sound
    // name becomes a file under the directory given to the plugin: "calm" gives
    // /sounds/notification_calm.wav.
    const struct
    {
        const char *body;
        const char *sound; // empty: no sound
        uchar urgency;
    } expected[] = {
        {"Новое сообщение", "/sounds/notification_calm.wav", 1},
        {"Новое сообщение", "", 1},
        {"Новый запрос в контакты", "/sounds/notification_loud.wav", 1},
        {"Пропущенный звонок", "/sounds/notification_calm.wav", 1},
        {"Подключено новое устройство", "/sounds/notification_classic.wav", 1},
        {"Тревога Vesk — откройте приложение", "/sounds/notification_loud.wav", 2},
    };
    for (std::size_t i = 0; i < server.posted.size(); ++i) {
        SCOPED_TRACE(i);
        const auto &posted = server.posted[i];
        EXPECT_EQ(posted.summary, "Vesk");
        EXPECT_EQ(posted.body, QString::fromUtf8(expected[i].body));
        // A hint that is absent reads as an empty string, so the silent row needs no sound file at
        // all; the next check then demands that sound be suppressed explicitly.
        EXPECT_EQ(
            posted.hints.value("sound-file").toString(), QString::fromUtf8(expected[i].sound));
        EXPECT_EQ(posted.hints.value("suppress-sound").toBool(), *expected[i].sound == '\0');
        EXPECT_EQ(posted.hints.value("urgency").value<uchar>(), expected[i].urgency);
        EXPECT_TRUE(posted.actions.contains("default"));
    }
    // The second message of the contact replaced the first.
    EXPECT_NE(server.posted[1].replaces, 0u);
    // Six posts leave five on screen, because the second took the place of the first.
    EXPECT_EQ(server.shown.size(), 5u);
}

TEST_F(AppNotificationsTest, CapturesAndClearsOnlyWhatItCaptured)
{
    ASSERT_TRUE(initialize());
    EXPECT_TRUE(capture(kContact).isEmpty());
    settle(notifications.show(kContact, false, QStringLiteral("calm")));
    settle(notifications.show(kOtherContact, false, QStringLiteral("calm")));
    const QVariantList captured = capture(kContact);
    ASSERT_EQ(captured.size(), 1);
    EXPECT_EQ(captured[0].toMap()["id"].toString(),
        QString::number(AppNotifications::notificationId(kContact)));
    // A missing time would convert to 0 and fail here.
    EXPECT_GT(captured[0].toMap()["time"].toDouble(), 1.7e9);

    // Delivered again under the same id after the capture: a newer time, so it stays.
    spinUntil([] { return false; }, std::chrono::milliseconds(5));
    // The loop above, whose condition is never true, lets 5 ms pass so that the two deliveries get
    // different times.
    settle(notifications.show(kContact, false, QStringLiteral("calm")));
    // `captured` still holds the old time. Id and time must both match for a removal, so the
    // redelivered notification survives although its id is the same.
    settle(notifications.dismiss(captured));
    EXPECT_EQ(capture(kContact).size(), 1);

    // Clearing the key removes its notification; the other contact's stays.
    settle(notifications.clear(kContact, capture(kContact)));
    // Polls, because the removal may become visible only after the call has settled.
    ASSERT_TRUE(spinUntil([&] { return capture(kContact).isEmpty(); }));
    EXPECT_EQ(capture(kOtherContact).size(), 1);
    ASSERT_TRUE(spinUntil([&] { return server.shown.size() == 1u; }));

    // Closed on the desktop: no longer delivered.
    server.CloseNotification(server.shown.begin()->first);
    ASSERT_TRUE(spinUntil([&] { return capture(kOtherContact).isEmpty(); }));
}

TEST_F(AppNotificationsTest, ReportsTapsWithTheirPayloadExceptUpdate)
{
    ASSERT_TRUE(initialize());
    QSignalSpy taps(&notifications, &AppNotifications::tapped);
    settle(notifications.show(kContact, false, QStringLiteral("calm")));
    settle(notifications.showSecurity(QStringLiteral("other"), QStringLiteral("calm")));
    ASSERT_EQ(server.shown.size(), 2u);
    // Relies on `shown` listing the notifications in the order they were posted: the contact's
    // first, the security notice second.
    const quint32 contactId = server.shown.begin()->first;
    const quint32 securityId = std::next(server.shown.begin())->first;

    // Clicked in the reverse of posting order, so the payload must come from the notification
    // clicked. `wait` sees only signals emitted after it starts, which means the tap has to arrive
    // through the event loop.
    server.click(securityId);
    ASSERT_TRUE(taps.wait(5000));
    EXPECT_EQ(taps.takeFirst().at(0).toString(), "service-chat");
    EXPECT_EQ(notifications.pendingPayload(), QStringLiteral("service-chat"));
    server.click(contactId);
    ASSERT_TRUE(taps.wait(5000));
    // `takeFirst` also empties the spy, so the later emptiness check concerns the "update" tap
    // alone.
    EXPECT_EQ(taps.takeFirst().at(0).toString(), kContact);
    EXPECT_EQ(notifications.pendingPayload(), kContact);

    // The host's "update" tap only brings the window forward.
    channels.host().send(QStringLiteral("vesk/local_notifications"), QStringLiteral("tap"),
        QVariantMap {{"payload", "update"}}, [](core::ChannelReply) {});
    spinUntil([] { return false; }, std::chrono::milliseconds(100));
    // The earlier payload must also remain pending, not be overwritten by "update".
    EXPECT_TRUE(taps.isEmpty());
    EXPECT_EQ(notifications.pendingPayload(), kContact);
}

TEST_F(AppNotificationsTest, ShowsNothingBeforeInitialisingExceptSecurityNotices)
{
    // A refusal is an ordinary answer holding false, not a failed call, which is why the value can
    // be read.
    EXPECT_FALSE(*settle(notifications.show(kContact, false, QStringLiteral("calm"))).value);
    EXPECT_FALSE(*settle(notifications.showEmergency()).value);
    EXPECT_TRUE(capture(kContact).isEmpty());
    EXPECT_TRUE(server.posted.empty());
    EXPECT_TRUE(*settle(
        notifications.showSecurity(QStringLiteral("device.pin-locked"), QStringLiteral("calm")))
                     .value);
    ASSERT_EQ(server.posted.size(), 1u);
    EXPECT_EQ(server.posted[0].body, "Устройство заблокировано после ошибок PIN");
    // The security notice initialised the object on its own; nothing here called `initialize`.
    EXPECT_TRUE(notifications.isInitialized());
}

// Covers two depths of absence: first a host plugin with no server on its bus, then a messenger
// with no plugin installed. In both, calls settle with false, an empty list or plain success
// instead of an error.
TEST(AppNotificationsWithoutServer, FailsQuietlyWhenNoServerOrHostAnswers)
{
    PrivateSessionBus bus;
    core::LocalMessengerPair channels;
    auto plugin = host::installNotifications(
        channels.host(), {bus.connect(QStringLiteral("lonely")), QString()});
    AppNotifications notifications(
        std::shared_ptr<core::HostMessenger>(&channels.app(), [](core::HostMessenger *) {}));
    settle(notifications.initialize());
    EXPECT_FALSE(notifications.isInitialized());
    EXPECT_FALSE(*settle(notifications.show(kContact, false, QStringLiteral("calm"))).value);

    // A host that serves nothing.
    core::LocalMessengerPair bare;
    AppNotifications unserved(
        std::shared_ptr<core::HostMessenger>(&bare.app(), [](core::HostMessenger *) {}));
    settle(unserved.initialize());
    EXPECT_FALSE(unserved.isInitialized());
    EXPECT_TRUE(settle(unserved.capture(kContact)).value->isEmpty());
    EXPECT_TRUE(settle(unserved.dismiss({QVariantMap {{"id", "1"}, {"time", 1.0}}})).succeeded());
}

TEST_F(AppNotificationsTest, TheHostAnswersMalformedHousekeepingWithoutHarm)
{
    ASSERT_TRUE(initialize());
    settle(notifications.show(kContact, false, QStringLiteral("calm")));
    // Talks to the host's channel directly, since `AppNotifications` would not produce such
    // malformed arguments.
    core::HostChannel system(
        std::shared_ptr<core::HostMessenger>(&channels.app(), [](core::HostMessenger *) {}),
        QStringLiteral("zemaro/system_notifications"));
    // The bad items reuse the real id and time, so each has a single flaw. With invented values
    // they would be ignored merely for matching nothing, and the type checks would go untested.
    const QVariant stamp = capture(kContact)[0].toMap()["time"];
    const QString id = QString::number(AppNotifications::notificationId(kContact));
    const struct
    {
        const char *why;
        QString method;
        QVariant argument;
    } cases[] = {
        {"capture without a map", "capture", QStringLiteral("group")},
        {"capture without a group", "capture", QVariantMap {}},
        {"capture with a numeric group", "capture", QVariantMap {{"group", 5}}},
        {"clear without items", "clearCaptured", QVariantMap {}},
        {"clear with items not a list", "clearCaptured", QVariantMap {{"items", "all"}}},
        {"item without time", "clearCaptured",
            QVariantMap {{"items", QVariantList {QVariantMap {{"id", id}}}}}},
        {"item with a text time", "clearCaptured",
            QVariantMap {
                {"items", QVariantList {QVariantMap {{"id", id}, {"time", stamp.toString()}}}}}},
        {"item with a numeric id", "clearCaptured",
            QVariantMap {
                {"items", QVariantList {QVariantMap {{"id", id.toLongLong()}, {"time", stamp}}}}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        const auto answer = settle(system.invoke(c.method, c.argument));
        ASSERT_TRUE(answer.succeeded());
        if (c.method == QLatin1String("capture")) {
            EXPECT_EQ(answer.value->toList(), QVariantList());
        }
        // Checked after each case, so a wrongly accepted item is reported under its own trace.
        EXPECT_EQ(capture(kContact).size(), 1);
    }
    const auto unknown = settle(system.invoke(QStringLiteral("removeAll")));
    ASSERT_TRUE(unknown.failedWith<core::ChannelException>());
    // An unknown method must be told apart from bad arguments: it fails as unserved, while the
    // cases above succeed.
    EXPECT_TRUE(unknown.failure<core::ChannelException>()->unserved());
}

TEST(AppNotificationsIdentity, IdsAndGroupsFollowTheKeyAndTheAccount)
{
    // Pins exact numbers, so a change in how ids are derived from keys shows up here. The function
    // is static and takes the key alone; the account affects only groups.
    EXPECT_EQ(AppNotifications::notificationId(QStringLiteral("emergency")), 1967536450);
    EXPECT_EQ(AppNotifications::notificationId(QStringLiteral("service-chat")), 1924156917);
    EXPECT_EQ(AppNotifications::notificationId(QStringLiteral("requests")), 1722637011);
    core::LocalMessengerPair channels;
    AppNotifications notifications(
        std::shared_ptr<core::HostMessenger>(&channels.app(), [](core::HostMessenger *) {}));
    const QString unbound = notifications.group(kContact);
    // A group exists even before any account is set, and it differs from the group the same key
    // gets under account "a".
    EXPECT_EQ(unbound.size(), 32);
    notifications.setCurrentAccountId(QStringLiteral("a"));
    const QString first = notifications.group(kContact);
    notifications.setCurrentAccountId(QStringLiteral("b"));
    EXPECT_NE(first, notifications.group(kContact));
    EXPECT_NE(first, unbound);
    EXPECT_NE(notifications.group(QStringLiteral("requests")), notifications.group(kContact));
}

} // namespace
