// The chat screen's reading over a real engine: the inbox registration through route and
// application changes, refreshes, read acknowledgement and the disappearing-message timer.
#include "application/scripted_history.h"
#include "chat_screen_fixture.h"
#include "costly_gif.h"
#include "turn_watch.h"

#include <QBuffer>
#include <QElapsedTimer>

using namespace chats;
using namespace chats::test;

namespace {

using ChatScreenModelTest = ChatScreenTest;

// Alice's device with an account history: a chat opens with what the device holds of it first.
class ChatScreenWithHistoryTest : public ChatScreenTest
{
protected:
    std::shared_ptr<ChatHistory> historyFor(const api::test::TestAccount &account) override
    {
        return account.id == alice.id ? m_history : nullptr;
    }

    std::shared_ptr<ScriptedHistory> m_history = std::make_shared<ScriptedHistory>();
};

TEST_F(ChatScreenModelTest, RegistersWithTheInboxAndReadsTheChatAfterTheFirstFrame)
{
    bobSends({"привет", "как дела?"});
    auto &screen = open();
    EXPECT_EQ(chatInbox->activePeerId, bob.id);
    EXPECT_EQ(chatInbox->openPeerId, bob.id);
    ASSERT_TRUE(chatInbox->refreshOpenChat);
    EXPECT_FALSE(screen.controller()->state().busy) << "the first refresh waits for the frame";

    ASSERT_TRUE(settled(screen));
    EXPECT_GE(screen.timeline()->rowOf(QString::fromStdString(idOf(screen, "как дела?"))), 0);
    EXPECT_EQ(screen.chat()["canSend"].toBool(), true);
    EXPECT_EQ(screen.chat()["statusText"].toString(),
        QStringLiteral("Сквозное шифрование · код собеседника ещё не проверен"));

    // A live event for the open chat: the inbox calls the screen back, which reads again.
    bobSends({"ещё одно"});
    chatInbox->refreshOpenChat();
    EXPECT_TRUE(screen.controller()->state().busy);
    ASSERT_TRUE(spinUntil([&] { return idle(screen) && !idOf(screen, "ещё одно").empty(); }));
}

// The peer's avatar opens in the viewer once decoded off the window's thread; one the server built
// to be slow to decode leaves the window turning and opens nothing.
TEST_F(ChatScreenModelTest, ThePeersAvatarIsDecodedForTheViewerOffTheWindowsThread)
{
    QImage face(300, 200, QImage::Format_RGB32);
    face.fill(Qt::darkCyan);
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    face.save(&buffer, "JPEG", 90);
    const struct
    {
        const char *name;
        QByteArray bytes;
        QSize opened;
    } cases[] = {{"ordinary", jpeg, {300, 200}}, {"not arrived", {}, {}},
        {"slow", testing_support::costlyGif(1'000'000), {}}};
    peerAvatarId = "av-1";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        peerAvatar = c.bytes;
        auto &screen = open();
        QSignalSpy opened(&screen, &ChatScreenModel::avatarOpened);
        TurnWatch watch;
        QElapsedTimer clock;
        clock.start();
        screen.openAvatar();
        EXPECT_LT(clock.elapsed(), 250 * testSlowdown());
        // The reader stops at five seconds.
        const bool any = spinUntil([&] { return opened.count() > 0; },
            std::chrono::milliseconds(c.bytes.isEmpty() ? 300 : 6000 * testSlowdown()));
        EXPECT_EQ(any, c.opened.isValid());
        if (any) {
            EXPECT_EQ(opened.at(0).at(0).value<QImage>().size(), c.opened);
        }
        EXPECT_LT(watch.longestGap(), testSlowdown() > 1 ? 4000 : 250);
    }
}

TEST_F(ChatScreenModelTest, ApplicationStatesDecideRegistrationAndRefresh)
{
    const struct
    {
        const char *why;
        Qt::ApplicationState from;
        Qt::ApplicationState to;
        bool active;
        bool open;
        bool refreshes;
    } cases[] = {
        {"resumed", Qt::ApplicationActive, Qt::ApplicationActive, true, true, true},
        {"inactive after resumed", Qt::ApplicationActive, Qt::ApplicationInactive, false, true,
            false},
        {"inactive after hidden", Qt::ApplicationHidden, Qt::ApplicationInactive, false, true,
            true},
        {"hidden", Qt::ApplicationActive, Qt::ApplicationHidden, false, true, false},
        {"suspended", Qt::ApplicationActive, Qt::ApplicationSuspended, false, true, false},
        {"resumed after suspended", Qt::ApplicationSuspended, Qt::ApplicationActive, true, true,
            true},
    };
    auto &screen = open();
    ASSERT_TRUE(settled(screen));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        screen.setApplicationState(c.from);
        ASSERT_TRUE(spinUntil([&] { return idle(screen); }));
        screen.setApplicationState(c.to);
        EXPECT_EQ(chatInbox->activePeerId == bob.id, c.active);
        EXPECT_EQ(chatInbox->openPeerId == bob.id, c.open);
        EXPECT_EQ(screen.controller()->state().busy, c.refreshes);
        ASSERT_TRUE(spinUntil([&] { return idle(screen); }));
        // Only a visible screen answers the inbox's call.
        chatInbox->refreshOpenChat();
        EXPECT_EQ(screen.controller()->state().busy,
            c.to == Qt::ApplicationActive || c.to == Qt::ApplicationInactive);
        ASSERT_TRUE(spinUntil([&] { return idle(screen); }));
    }
}

TEST_F(ChatScreenModelTest, APageAboveWithdrawsTheScreenAndItsCloseRegistersAndRefreshes)
{
    auto &lower = open();
    ASSERT_TRUE(settled(lower));
    lower.setInFront(false);
    EXPECT_FALSE(chatInbox->activePeerId);
    EXPECT_FALSE(chatInbox->openPeerId);
    lower.refreshIfShown();
    EXPECT_FALSE(lower.controller()->state().busy) << "not the top route";

    // Another chat opened above registers; closing the lower one later leaves it registered.
    const std::string other = api::test::newUuid();
    open(other);
    EXPECT_EQ(chatInbox->activePeerId, other);
    screens.pop_back(); // the upper page closes
    EXPECT_FALSE(chatInbox->openPeerId);
    lower.setInFront(true);
    EXPECT_EQ(chatInbox->activePeerId, bob.id);
    EXPECT_EQ(chatInbox->openPeerId, bob.id);
    EXPECT_TRUE(lower.controller()->state().busy);
    ASSERT_TRUE(spinUntil([&] { return idle(lower); }));

    open(other);
    screens.erase(screens.begin()); // the chat with Bob goes; the other chat's stays
    EXPECT_EQ(chatInbox->activePeerId, other);
    EXPECT_EQ(chatInbox->openPeerId, other);
}

TEST_F(ChatScreenModelTest, TwoScreensOfOnePeerShareOneController)
{
    auto &first = open();
    auto &second = open();
    EXPECT_EQ(first.controller(), second.controller());
    const std::weak_ptr<ChatController> shared = first.controller();
    screens.clear();
    EXPECT_TRUE(shared.expired()) << "disposed once no screen holds it";
}

// The chat moving between the page and the pane: the new screen of the same chat registers
// before the old one goes, and the old one's leaving keeps the new one's registration.
TEST_F(ChatScreenModelTest, TheScreenLeavingKeepsTheRegistrationOfAnotherScreenOfTheSameChat)
{
    auto &leaving = open();
    ASSERT_TRUE(settled(leaving));
    auto &staying = open();
    ASSERT_TRUE(settled(staying));
    screens.erase(screens.begin());
    EXPECT_EQ(chatInbox->activePeerId, bob.id);
    EXPECT_EQ(chatInbox->openPeerId, bob.id);
    ASSERT_TRUE(chatInbox->refreshOpenChat);

    bobSends({"после переезда"});
    chatInbox->refreshOpenChat();
    ASSERT_TRUE(
        spinUntil([&] { return idle(staying) && !idOf(staying, "после переезда").empty(); }));
}

TEST_F(ChatScreenModelTest, AcknowledgesWhatIsShownOnlyAtTheNewestEndWhileActive)
{
    const struct
    {
        const char *why;
        bool atBottom;
        Qt::ApplicationState state;
        bool acknowledged;
    } cases[] = {
        {"scrolled up", false, Qt::ApplicationActive, false},
        {"in the background", true, Qt::ApplicationHidden, false},
        {"at the bottom, resumed", true, Qt::ApplicationActive, true},
    };
    bobSends({"раз", "два"});
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        auto &screen = open();
        screen.setApplicationState(c.state);
        ASSERT_TRUE(settled(screen));
        // Where the view stands once it took the first position.
        screen.setPlaced(c.atBottom);
        spinUntil(
            [&] { return screen.acknowledgedSequence() > 0; }, std::chrono::milliseconds(300));
        const auto highest = screen.controller()->state().view.messages.back().sequence();
        ASSERT_TRUE(highest);
        EXPECT_EQ(screen.acknowledgedSequence() == *highest, c.acknowledged);
        EXPECT_EQ(screen.unreadCount(), c.acknowledged ? 0 : 2);
        screens.clear();
    }
    // Coming down to the newest end acknowledges at once.
    auto &screen = open();
    screen.setAtBottom(false);
    ASSERT_TRUE(settled(screen));
    screen.setAtBottom(true);
    EXPECT_TRUE(spinUntil([&] { return screen.acknowledgedSequence() > 0; }));
}

// The unread divider marks what came while the chat was not being read: a message that arrives
// while the reader is at the newest end gets none, one that arrives while scrolled up or with the
// window inactive does, and the first one stays marked.
TEST_F(ChatScreenModelTest, TheUnreadDividerMarksOnlyWhatArrivedWhileNotBeingRead)
{
    const struct
    {
        const char *why;
        bool atBottom;
        Qt::ApplicationState state;
        bool marked;
    } cases[] = {
        {"being read", true, Qt::ApplicationActive, false},
        {"scrolled up", false, Qt::ApplicationActive, true},
        {"window inactive", true, Qt::ApplicationInactive, true},
    };
    // Everything read at each opening: the reader comes back to the end before the screen closes.
    auto readAll = [&](ChatScreenModel &screen) {
        screen.setApplicationState(Qt::ApplicationActive);
        screen.setPlaced(true);
        return spinUntil([&] {
            const auto &messages = screen.controller()->state().view.messages;
            return idle(screen) && !messages.empty()
                && screen.acknowledgedSequence() == messages.back().sequence().value_or(0);
        });
    };
    bobSends({"до открытия"});
    ASSERT_TRUE(settled(open()));
    ASSERT_TRUE(readAll(*screens.back()));
    screens.clear();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        auto &screen = open();
        ASSERT_TRUE(settled(screen));
        ASSERT_EQ(screen.timeline()->unreadRow(), -1) << "all read at opening";
        screen.setAtBottom(c.atBottom);
        screen.setApplicationState(c.state);
        ASSERT_TRUE(spinUntil([&] { return idle(screen); }));
        const std::string text = std::string("пришло: ") + c.why;
        bobSends({text.c_str()});
        screen.refresh();
        ASSERT_TRUE(spinUntil([&] { return idle(screen) && !idOf(screen, text).empty(); }));
        const int row = screen.timeline()->rowOf(QString::fromStdString(idOf(screen, text)));
        ASSERT_GE(row, 0);
        EXPECT_EQ(screen.timeline()->unreadRow(), c.marked ? row - 1 : -1);
        ASSERT_TRUE(readAll(screen));
        screens.clear();
    }
}

// Messages that came while the chat was closed: the first position is the divider's row, given
// once the chat was read (older pages first when the first unread message lies below the first
// page), and nothing is acknowledged until the view says it reached the newest end.
TEST_F(ChatScreenModelTest, TheFirstPositionIsTheFirstUnreadMessageAndNothingIsReadBeforeTheEnd)
{
    bobSends({"прочитано"});
    {
        auto &screen = open();
        ASSERT_TRUE(settled(screen));
        screen.setPlaced(true);
        ASSERT_TRUE(spinUntil([&] { return screen.acknowledgedSequence() > 0; }));
        screens.clear();
    }
    const struct
    {
        const char *why;
        int unread;
    } cases[] = {
        {"within the first page", 30},
        {"below the first page", 2 * int(ChatService::kViewPage) + 20},
    };
    int sent = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        const int first = sent + 1;
        for (int i = 0; i < c.unread; ++i)
            send(b, alice.id, "новое " + std::to_string(++sent));
        // Hundreds of sends take minutes in the sanitized build: its limit grows with the slowdown.
        const auto slowdown = testSlowdown();
        ASSERT_TRUE(sentAll(b, alice.id, std::chrono::seconds(120) * slowdown));
        auto &screen = open();
        QSignalSpy placed(&screen, &ChatScreenModel::initialPosition);
        ASSERT_TRUE(settled(screen));
        ASSERT_TRUE(spinUntil([&] { return placed.count() == 1; }));
        const int row = placed.front().front().toInt();
        EXPECT_EQ(row, screen.timeline()->unreadRow());
        ASSERT_GE(row, 0);
        const auto *message = std::get_if<MessageEntry>(&screen.timeline()->item(row + 1));
        ASSERT_TRUE(message);
        EXPECT_EQ(message->message.text(), "новое " + std::to_string(first));
        // The view has not said where it stands, or speaks of the newest end it stood at before
        // it went to the divider: nothing is read.
        spinUntil([] { return false; }, std::chrono::milliseconds(300));
        screen.setAtBottom(true);
        spinUntil([] { return false; }, std::chrono::milliseconds(300));
        EXPECT_EQ(screen.acknowledgedSequence(), -1);
        EXPECT_EQ(screen.unreadCount(), c.unread);
        screen.setPlaced(false);
        EXPECT_EQ(screen.unreadCount(), c.unread);
        screen.setAtBottom(true);
        EXPECT_TRUE(spinUntil([&] { return screen.unreadCount() == 0; }));
        EXPECT_EQ(placed.count(), 1);
        screens.clear();
    }
}

// What the account's other device read while this one's chat was closed counts as read here: the
// divider goes under it once the refresh brought the shared state, not where the cached view of
// the chat left it.
TEST_F(ChatScreenWithHistoryTest, TheDividerFollowsWhatTheOtherDeviceReadMeanwhile)
{
    bobSends({"один"});
    {
        auto &screen = open();
        ASSERT_TRUE(settled(screen));
        screen.setPlaced(true);
        ASSERT_TRUE(spinUntil([&] { return screen.acknowledgedSequence() > 0; }));
        screens.clear();
    }
    bobSends({"два", "три"});
    inbox(a);
    // The other device reads both: its share of the chat's state says so.
    auto sharing = sharingOf(alice.id);
    auto shared = *settle(sharing->get(bob.id)).value;
    ASSERT_TRUE(shared.has_value());
    const auto read = shared->state["signal"]["cursor"].get<std::int64_t>();
    shared->state["signal"]["readSequence"] = read;
    shared->state["revision"] = shared->revision + 1;
    ASSERT_TRUE(settle(sharing->put(bob.id, shared->state, shared->revision)).succeeded());
    bobSends({"четыре"});

    auto &screen = open();
    QSignalSpy placed(&screen, &ChatScreenModel::initialPosition);
    ASSERT_TRUE(settled(screen));
    ASSERT_TRUE(spinUntil([&] { return placed.count() == 1; }));
    const int row = screen.timeline()->rowOf(QString::fromStdString(idOf(screen, "четыре")));
    ASSERT_GE(row, 1);
    EXPECT_EQ(screen.timeline()->unreadRow(), row - 1);
    EXPECT_EQ(placed.front().front().toInt(), row - 1);
    EXPECT_EQ(screen.unreadCount(), 1);
}

TEST_F(ChatScreenModelTest, AChatWithoutSequencedMessagesIsAcknowledgedOnceAfterOpening)
{
    auto &screen = open();
    EXPECT_EQ(screen.acknowledgedSequence(), -1);
    ASSERT_TRUE(settled(screen));
    EXPECT_TRUE(spinUntil([&] { return screen.acknowledgedSequence() == 0; }));
    const int checks = inboxChecks;
    screen.refresh();
    ASSERT_TRUE(spinUntil([&] { return idle(screen); }));
    spinUntil([] { return false; }, std::chrono::milliseconds(50));
    EXPECT_EQ(inboxChecks, checks) << "nothing new to acknowledge";
}

TEST_F(ChatScreenModelTest, TheExpiryTimerWaitsForTheEarliestMessageAndThenReadsAgain)
{
    auto &screen = open();
    ASSERT_TRUE(settled(screen));
    screen.chooseTimer(300);
    ASSERT_TRUE(spinUntil([&] { return idle(screen) && screen.chat()["ttl"].toInt() == 300; }));
    EXPECT_EQ(screen.chat()["statusText"].toString(),
        QStringLiteral(
            "Сквозное шифрование · код собеседника ещё не проверен · исчезающие: 5 минут"));
    ASSERT_TRUE(sentAll(a, bob.id));
    inbox(b); // Bob takes the period over
    bobSends({"исчезнет"});
    EXPECT_EQ(screen.expiryIntervalMs(), -1) << "nothing expires yet";

    // Reading the message starts its period; the next view carries the expiry.
    screen.refresh();
    ASSERT_TRUE(spinUntil([&] { return idle(screen) && !idOf(screen, "исчезнет").empty(); }));
    const auto sequence = screen.controller()->state().view.messages.back().sequence();
    ASSERT_TRUE(sequence);
    ASSERT_TRUE(spinUntil([&] { return screen.acknowledgedSequence() == *sequence; }));
    screen.refresh();
    ASSERT_TRUE(spinUntil([&] { return idle(screen) && screen.expiryScheduled(); }));
    EXPECT_NEAR(screen.expiryIntervalMs(), 300'000 + ChatScreenModel::kExpiryGraceMs, 1);

    // A screen whose clock is past the expiry waits only the grace, then reads the chat again,
    // which drops the message once the engine's clock is past it too.
    auto &late = open({}, std::chrono::seconds(400));
    EXPECT_EQ(late.expiryIntervalMs(), ChatScreenModel::kExpiryGraceMs);
    advance(std::chrono::seconds(400));
    const auto id = QString::fromStdString(idOf(late, "исчезнет"));
    EXPECT_TRUE(spinUntil([&] { return late.timeline()->rowOf(id) < 0; }));
}

} // namespace
