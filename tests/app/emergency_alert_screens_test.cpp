// The alert inbox as the chat screens take it: the list copied field by field, none counted as
// no alerts, and a deletion that reaches the account's inbox or fails without one.
#include "emergency_alert_screens.h"
#include "settle.h"

#include <gtest/gtest.h>
#include <stdexcept>

using testing_support::settle;

namespace {

// Checks how an account's alert inbox is turned into the list and the delete action that the chat
// screens use. This fake stands in for the inbox: it notes the ids it is asked to remove and can
// be told to refuse. A test wraps it, or null, in an asynchronous source, passes that to
// chatAlertsOf and settles the task that the resulting action returns.
class FakeInbox : public emergency::EmergencyAlerts
{
public:
    QCoro::Task<emergency::EmergencyAlertList> sync(bool) override { co_return m_list; }
    QCoro::Task<emergency::EmergencyAlertList> remove(std::string alertId) override
    {
        removed.push_back(alertId);
        // The id is noted before the refusal, so a failed deletion is recorded too. The exception
        // travels in the task and surfaces when the task is settled.
        if (fails)
            throw std::runtime_error("refused");
        co_return m_list;
    }
    const emergency::EmergencyAlertList &current() const override { return m_list; }
    std::uint64_t listen(Listener) override { return 1; }
    void unlisten(std::uint64_t) override { }
    void close() override { }
    std::optional<std::int64_t> inboxCursor() const override { return std::nullopt; }
    bool servedFromCache() const override { return false; }

    std::vector<std::string> removed;
    bool fails = false;

private:
    emergency::EmergencyAlertList m_list;
};

// A null inbox makes a source that answers but has nothing to give, unlike an empty source, which
// cannot be asked.
app::AlertInboxSource sourceOf(std::shared_ptr<emergency::EmergencyAlerts> inbox)
{
    return
        [inbox]() -> QCoro::Task<std::shared_ptr<emergency::EmergencyAlerts>> { co_return inbox; };
}

} // namespace

TEST(EmergencyAlertScreens, TheListReachesTheChatsFieldByField)
{
    const auto accepted = core::UtcTime::fromMicroseconds(1773144000000000);
    // Half a second after the acceptance, so swapping the two times would be noticed.
    const auto received = core::UtcTime::fromMicroseconds(1773144000500000);
    const emergency::EmergencyAlertList list {{"id1", "sender1", accepted, received, "<b>x</b>"}};
    const auto shown = app::chatAlertsOf(list, sourceOf(nullptr));
    ASSERT_EQ(shown.list.size(), 1u);
    EXPECT_EQ(shown.list[0], (chats::ChatAlert {"id1", "sender1", accepted, received, "<b>x</b>"}));
    EXPECT_TRUE(app::chatAlertsOf(std::nullopt, sourceOf(nullptr)).list.empty())
        << "no list yet: no alerts";
}

TEST(EmergencyAlertScreens, ADeletionGoesToTheInboxAndFailsWithoutOne)
{
    const auto inbox = std::make_shared<FakeInbox>();
    const auto alerts = app::chatAlertsOf(std::nullopt, sourceOf(inbox));
    ASSERT_TRUE(alerts.remove);
    EXPECT_TRUE(settle(alerts.remove("a1")).succeeded());
    EXPECT_EQ(inbox->removed, std::vector<std::string>({"a1"}));

    inbox->fails = true;
    EXPECT_FALSE(settle(alerts.remove("a2")).succeeded());
    // The action exists here because there is a source, and it fails once the source yields null.
    // With an empty source, as below, there is no action at all.
    EXPECT_FALSE(
        settle(app::chatAlertsOf(std::nullopt, sourceOf(nullptr)).remove("a3")).succeeded());
    EXPECT_FALSE(app::chatAlertsOf(std::nullopt, {}).remove) << "no way to the inbox";
}
