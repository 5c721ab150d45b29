// The inbox check's alert step: every alert is announced once, never for the chat on screen or
// with the setting off, and an alert wake-up makes one sync urgent and waits for a sync done.
#include "chat_engine_fixture.h"
#include "features/chats/application/chat_inbox.h"

using namespace chats;
using namespace chats::test;

namespace {

// Neither id belongs to a signed-up account; the tests use them just as the sender of an alert and
// as the chat on screen.
const std::string kPeer = "8a1d2c3b-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
const std::string kOther = "9b2e3d4c-5f60-4b7c-9d8e-0f1a2b3c4d5e";

// The hooks read these fields each time the inbox calls them, so a test steers the next check by
// setting a field and need not rebuild the inbox. They capture `this`, so an inbox must not
// outlive the fixture.
class ChatInboxEmergencyTest : public ChatEngineTest
{
protected:
    void SetUp() override
    {
        ChatEngineTest::SetUp();
        bob = std::make_unique<Device>(device(signUp("bob")));
    }

    InboxHooks hooks()
    {
        InboxHooks h;
        h.service = [this]() -> QCoro::Task<std::shared_ptr<ChatService>> {
            // A local copy goes into co_return, so the device keeps its service for the next
            // check.
            auto service = bob->service;
            co_return service;
        };
        h.emergencyAlerts = [this](bool urgent) -> QCoro::Task<std::optional<InboxAlerts>> {
            // Noted before the offline throw, so `urgency` also holds the syncs that failed.
            urgency.push_back(urgent);
            if (offline)
                throw std::runtime_error("offline");
            // Copied for the same reason as the service: later checks get the same alerts again,
            // which is what puts announcing once to the test.
            auto answer = alerts;
            co_return answer;
        };
        h.emergencyNotifications = [this] { return setting; };
        h.now = [this] { return now; };
        h.notifyEmergency = [this]() -> QCoro::Task<bool> {
            // Counts the requests for a notification, also those answered with false, so a refused
            // one still raises the number.
            ++notifications;
            co_return shown;
        };
        return h;
    }
    // Appends to the alerts already there and sets the cursor to their number: the third alert
    // gives cursor 3. The age is taken from the fixed `now`, so 3600 seconds is exactly an hour
    // with no drift during the test.
    void add(const std::string &id, const std::string &sender, std::int64_t ageSeconds = 0)
    {
        if (!alerts)
            alerts = InboxAlerts();
        alerts->alerts.push_back({id, sender,
            core::UtcTime::fromMicroseconds(
                now.microsecondsSinceEpoch() - ageSeconds * 1'000'000)});
        alerts->cursor = std::int64_t(alerts->alerts.size());
    }
    // Answers an empty list both when there is no record and when the record is empty; a test that
    // must tell the two apart asks for the record itself.
    std::vector<std::string> seen()
    {
        const auto held = record(*bob, "notification:emergency");
        return held ? (*held)["seen"].get<std::vector<std::string>>() : std::vector<std::string>();
    }

    std::unique_ptr<Device> bob;
    core::UtcTime now = core::UtcTime::parse("2024-05-01T12:00:00Z");
    // Without a value until the first `add`, and the hook then answers nullopt.
    std::optional<InboxAlerts> alerts;
    std::vector<bool> urgency;
    bool setting = true;
    bool shown = true;
    bool offline = false;
    int notifications = 0;
};

// One inbox and one vault go through all the steps, so their order matters: each step starts from
// the record the one before it left.
TEST_F(ChatInboxEmergencyTest, EachAlertIsAnnouncedOnceExceptForTheChatOnScreenOrWithTheSettingOff)
{
    ChatInbox inbox(hooks());
    ASSERT_TRUE(settle(inbox.check()).succeeded());
    EXPECT_EQ(notifications, 0);

    const struct
    {
        const char *why;
        std::string sender;
        bool onScreen;
        bool setting;
        bool shown;
        int notified; // notifications asked for by this check
        bool recorded;
    } steps[] = {
        {"a new alert", kPeer, false, true, true, 1, true},
        {"from the chat on screen", kPeer, true, true, true, 0, true},
        {"with notifications off", kOther, false, false, true, 0, true},
        {"not shown by the host", kOther, false, true, false, 1, false},
        {"shown on the next check", "", false, true, true, 1, true},
    };
    int id = 0;
    for (const auto &step : steps) {
        SCOPED_TRACE(step.why);
        // An empty sender adds nothing and keeps `id`. The last step therefore looks at alert-4
        // again, which the host did not show in the step before, and expects it to be announced
        // now.
        if (!step.sender.empty())
            add("alert-" + std::to_string(++id), step.sender);
        inbox.activePeerId = step.onScreen ? std::optional(step.sender) : std::nullopt;
        setting = step.setting;
        shown = step.shown;
        const int before = notifications;
        ASSERT_TRUE(settle(inbox.check()).succeeded());
        EXPECT_EQ(notifications - before, step.notified);
        const auto held = seen();
        // Compares the newest alert with the last recorded one. In the fourth step `id` is 4 while
        // the record still ends with alert-3, so the result is false.
        EXPECT_EQ(!held.empty() && held.back() == "alert-" + std::to_string(id), step.recorded);
    }
    // Five steps added four alerts, so the cursor must have reached 4, past the alert that was
    // refused at first.
    EXPECT_EQ(record(*bob, "notification:emergency")->at("cursor"), id);

    // Nothing new: nothing announced, however often the inbox is checked.
    const int before = notifications;
    ASSERT_TRUE(settle(inbox.check()).succeeded());
    EXPECT_EQ(notifications, before);
    // No wake-up came in, so no sync in this test may be urgent.
    EXPECT_TRUE(std::all_of(urgency.begin(), urgency.end(), [](bool u) { return !u; }));
}

// The limit of an hour belongs to the first check alone: 3599 seconds is announced and 3600 is
// not. Each case then adds a two-hour-old alert once the record exists, to show that the limit is
// gone.
TEST_F(ChatInboxEmergencyTest, AFirstCheckRecordsAlertsAnHourOldAsSeenAndAnnouncesOnlyNewerOnes)
{
    const struct
    {
        const char *why;
        std::vector<std::int64_t> ages; // seconds before now, one alert each
        bool onScreen; // every alert comes from the chat on screen
        int notified;
    } cases[] = {
        {"an empty inbox", {}, false, 0},
        {"two hours old", {7200}, false, 0},
        {"exactly an hour old", {3600}, false, 0},
        {"just under an hour old", {3599}, false, 1},
        {"a minute old beside an old one", {7200, 60}, false, 1},
        {"a minute old, from the chat on screen", {60}, true, 0},
    };
    int round = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        // A new account each time: a vault without the alert record.
        bob = std::make_unique<Device>(device(signUp("bob" + std::to_string(++round))));
        // An empty answer, not nullopt: the case without ages is a sync that was done and found
        // nothing, and it must still create the record.
        alerts = InboxAlerts();
        notifications = 0;
        std::vector<std::string> ids;
        for (const auto age : c.ages) {
            ids.push_back("alert-" + std::to_string(ids.size() + 1));
            add(ids.back(), kPeer, age);
        }
        ChatInbox inbox(hooks());
        inbox.activePeerId = c.onScreen ? std::optional(kPeer) : std::nullopt;
        ASSERT_TRUE(settle(inbox.check()).succeeded());
        EXPECT_EQ(notifications, c.notified);
        // The record now exists and holds every alert of the sync, announced or not.
        ASSERT_TRUE(record(*bob, "notification:emergency").has_value());
        // The ages 7200 and 60 give one notification, yet both alert-1 and alert-2 are recorded,
        // in the order they were added.
        EXPECT_EQ(seen(), ids);

        // With the record in place, age no longer matters: an old alert new to the account is
        // announced.
        add("late", kOther, 7200);
        inbox.activePeerId.reset();
        ASSERT_TRUE(settle(inbox.check()).succeeded());
        // With the ages 7200 and 60 this makes 1 + 1 = 2 notifications.
        EXPECT_EQ(notifications, c.notified + 1);
    }
}

// The old alert is recorded without a notification, while the refused one has to stay out of the
// record. It would otherwise count as seen and the second check would not bring it up again.
TEST_F(ChatInboxEmergencyTest, AFirstCheckWhoseAnnouncementFailsRecordsOnlyTheOldAlerts)
{
    add("old", kPeer, 7200);
    add("new", kPeer, 60);
    shown = false;
    ChatInbox inbox(hooks());
    ASSERT_TRUE(settle(inbox.check()).succeeded());
    EXPECT_EQ(notifications, 1);
    EXPECT_EQ(seen(), std::vector<std::string> {"old"});
    shown = true;
    ASSERT_TRUE(settle(inbox.check()).succeeded());
    EXPECT_EQ(notifications, 2);
    EXPECT_EQ(seen(), (std::vector<std::string> {"old", "new"}));
}

// The steps share one inbox, and its mark carries over from step to step. While the mark waits, a
// cached answer announces nothing; alert-1 is announced in the fifth step, by the first answer
// that is neither failed nor cached.
TEST_F(ChatInboxEmergencyTest, AnAlertWakeUpMakesOneSyncUrgentAndStaysUntilASyncIsDone)
{
    ChatInbox inbox(hooks());
    add("alert-1", kPeer);
    const QVariantMap push {{QStringLiteral("type"), QStringLiteral("emergency.alert")}};
    const struct
    {
        const char *why;
        const char *arrives; // an alert new to the account, or none
        bool push; // a new wake-up before the check
        bool offline;
        bool cached; // the alert inbox skipped the sync and answered from its cache
        bool urgent;
        bool markStays;
        int notified;
    } steps[] = {
        {"the wake-up's sync fails", nullptr, true, true, false, true, true, 0},
        {"the next check does not insist", nullptr, false, true, false, false, true, 0},
        {"a sync skipped after the failure leaves the wake-up", nullptr, false, false, true, false,
            true, 0},
        {"a new wake-up is urgent again, however answered", nullptr, true, false, true, true, true,
            0},
        {"a sync that is done ends the wake-up", nullptr, false, false, false, false, false, 1},
        {"without a wake-up the cache is announced from", "alert-2", false, false, true, false,
            false, 1},
    };
    for (const auto &step : steps) {
        SCOPED_TRACE(step.why);
        if (step.arrives)
            add(step.arrives, kOther);
        offline = step.offline;
        // The alert added before the loop gives `alerts` a value, which this access needs.
        alerts->servedFromCache = step.cached;
        // Cleared for each step, so that the comparison below also proves that a step makes
        // exactly one sync.
        urgency.clear();
        const int before = notifications;
        // handlePush runs the check itself, so a step with a push needs no check of its own.
        if (step.push)
            ASSERT_TRUE(settle(inbox.handlePush(push)).succeeded());
        else
            ASSERT_TRUE(settle(inbox.check()).succeeded());
        EXPECT_EQ(urgency, std::vector<bool> {step.urgent});
        EXPECT_EQ(inbox.pushMarks().count("emergency"), step.markStays ? 1u : 0u);
        EXPECT_EQ(notifications - before, step.notified);
    }
    EXPECT_EQ(seen(), (std::vector<std::string> {"alert-1", "alert-2"}));
}

TEST_F(ChatInboxEmergencyTest, AFailedAlertSyncDoesNotStopTheChats)
{
    auto h = hooks();
    // The co_return behind the throw is never reached, but it makes the lambda a coroutine: the
    // exception is then kept in the task and comes out where the inbox awaits it, not at the call.
    h.emergencyAlerts = [](bool) -> QCoro::Task<std::optional<InboxAlerts>> {
        throw std::runtime_error("offline");
        co_return std::nullopt;
    };
    int published = 0;
    h.publishUnread = [&](const std::map<std::string, std::int64_t> &) { ++published; };
    ChatInbox inbox(h);
    ASSERT_TRUE(settle(inbox.check()).succeeded());
    // The unread counts are published although the alert sync failed in the same check.
    EXPECT_EQ(published, 1);
}

} // namespace
