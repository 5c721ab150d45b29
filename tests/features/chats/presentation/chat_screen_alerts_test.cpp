// The chat screen over a fake alert source: the peer's alerts, and only theirs, stand in the
// timeline and follow every new list; a deletion goes to the source, and any failure of it is
// one notice.
#include "chat_alerts_fixture.h"

using namespace chats;
using namespace chats::test;

namespace {

// Drives the chat screen model with alert lists swapped in from the test and reads the result back
// from its timeline. A list goes in through publish, which replaces the shared alerts object and
// invalidates its provider; shownAlerts then turns the alert rows into plain strings to compare.
// Deletions take the opposite way, from the screen to the source, and are judged by the recorded
// ids and the screen's notice signal.
class ChatScreenAlertsTest : public ChatAlertsTest
{
protected:
    void publish(std::vector<ChatAlert> list)
    {
        // The copy carries everything but the list over, so a remove set to null beforehand stays
        // null in the new object.
        auto next = std::make_shared<ChatAlerts>(*alerts);
        next->list = std::move(list);
        alerts = std::move(next);
        container->invalidate(chatAlertsProvider);
    }

    ChatAlert alertFrom(const std::string &sender, const std::string &id, std::string instruction)
    {
        const auto now = core::UtcTime::now();
        return {id, sender, now, now, std::move(instruction)};
    }

    // The alerts in the screen's timeline as "id: instruction".
    static std::vector<std::string> shownAlerts(ChatScreenModel &screen)
    {
        std::vector<std::string> out;
        auto *timeline = screen.timeline();
        for (int r = 0; r < timeline->size(); ++r) {
            // Bob's ordinary messages share the timeline, so other kinds of row are skipped.
            if (!std::holds_alternative<EmergencyEntry>(timeline->item(r)))
                continue;
            const auto at = timeline->index(r);
            EXPECT_EQ(timeline->data(at, ChatTimelineModel::KindRole).toString(), "alert");
            EXPECT_EQ(timeline->data(at, ChatTimelineModel::LabelRole).toString(), "Борис");
            out.push_back(
                timeline->data(at, ChatTimelineModel::MessageIdRole).toString().toStdString() + ": "
                + timeline->data(at, ChatTimelineModel::InstructionRole).toString().toStdString());
        }
        return out;
    }
};

TEST_F(ChatScreenAlertsTest, TheTimelineShowsThePeersAlertsAndFollowsEveryList)
{
    bobSends({"привет"});
    publish({alertFrom(bob.id, "b1", "  Позвони маме\n")});
    auto &screen = open();
    ASSERT_TRUE(settled(screen));
    EXPECT_EQ(shownAlerts(screen), std::vector<std::string>({"b1: Позвони маме"}))
        << "placed with the first layout, its instruction trimmed";

    // One list covers three rules: b1 stays, b2 shows despite its empty instruction, and c1 is
    // dropped for its sender.
    publish({alertFrom(bob.id, "b1", "Позвони маме"), alertFrom(bob.id, "b2", ""),
        alertFrom("another-sender", "c1", "не для этого чата")});
    EXPECT_EQ(shownAlerts(screen), std::vector<std::string>({"b1: Позвони маме", "b2: "}));

    publish({});
    EXPECT_TRUE(shownAlerts(screen).empty());
}

TEST_F(ChatScreenAlertsTest, ADeletionGoesToTheSourceAndAnyFailureIsOneNotice)
{
    const struct
    {
        const char *why;
        bool fails;
        bool noInbox;
        QString notice;
    } cases[] = {
        {"deleted", false, false, {}},
        {"the source fails", true, false, QStringLiteral("Не удалось удалить тревогу.")},
        {"no inbox to delete in", false, true, QStringLiteral("Не удалось удалить тревогу.")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        removed.clear();
        removalFails = c.fails;
        // This case must stay last: the null remove is never restored and later cases would
        // inherit it.
        if (c.noInbox) {
            alerts->remove = nullptr;
            publish({alertFrom(bob.id, "b1", "")});
        }
        auto &screen = open();
        auto &spy = *notices.back();
        screen.deleteAlert(QStringLiteral("b1"));
        // Success leaves only a recorded id and a missing inbox only a notice, so either one ends
        // the wait.
        ASSERT_TRUE(spinUntil([&] { return !spy.isEmpty() || !removed.empty(); }));
        // A failing source records the id as well, so its notice may still be due; the pause also
        // lets a surplus notice show up in the count.
        spinUntil([] { return false; }, std::chrono::milliseconds(20));
        EXPECT_EQ(
            removed, c.noInbox ? std::vector<std::string>() : std::vector<std::string>({"b1"}));
        EXPECT_EQ(spy.count(), c.notice.isEmpty() ? 0 : 1);
        EXPECT_EQ(lastNotice(spy), c.notice);
    }
}

} // namespace
