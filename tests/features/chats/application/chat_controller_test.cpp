// The open chat's controller over a real engine on the stand-in server, and the typing peers.
#include "chat_engine_fixture.h"
#include "core/id/uuid.h"
#include "features/chats/application/chat_controller.h"
#include "features/chats/application/chat_service_keys.h"
#include "features/chats/application/typing_peers.h"
#include "features/chats/domain/chat_failure.h"
#include "scripted_history.h"

#include <QSignalSpy>

using namespace chats;
using namespace chats::test;

namespace {

// Drives one account's chat controller against real engines of two contacts and checks its state,
// the host callbacks it makes and the vault records left behind. The fixture replaces callbacks of
// the quiet host with ones that count calls or read a flag, so a test sets a flag, settles a
// controller call, then compares counters, shown texts and records. The paging tests write
// messages straight into the vault, and the last test puts in a history it can break. Message
// status and typing peers are checked without an engine.
class ChatControllerTest : public TwoContactsTest
{
protected:
    // Alice's controller of her chat with Bob.
    std::shared_ptr<ChatController> controller()
    {
        // The callbacks hold references to a and to this fixture, so a controller made here must
        // not outlive the test.
        auto host = quietControllerHost(a);
        // Hands out one token per call, so a captured set that comes back through
        // clearNotifications has size 1. The counter also shows how many refreshes really ran.
        host.capture = [this](const std::string &) {
            ++captures;
            return std::vector<std::shared_ptr<void>> {std::make_shared<int>(captures)};
        };
        host.clearNotifications
            = [this](const std::string &peer, std::vector<std::shared_ptr<void>> items) {
                  cleared.emplace_back(peer, items.size());
              };
        host.onScreen = [this](const std::string &peer) { return onScreen && peer == bob.id; };
        host.checkInbox = [this]() -> QCoro::Task<void> {
            ++checks;
            co_return;
        };
        host.reachable = [this] { return reachable; };
        host.sendReadReceipts = [] { return true; };
        host.invalidatePreviews = [this] { ++invalidated; };
        return attachedController(a, bob.id, std::move(host));
    }

    // Texts in the order of the view. Messages that are not visible() are skipped, so this list
    // can be shorter than view.messages.
    static std::vector<std::string> shownTexts(const ChatController &c)
    {
        std::vector<std::string> out;
        for (const auto &m : c.state().view.messages) {
            if (m.visible())
                out.push_back(m.text());
        }
        return out;
    }

    int captures = 0;
    int invalidated = 0;
    bool onScreen = true;
    int checks = 0;
    bool reachable = true;
    std::vector<std::pair<std::string, std::size_t>> cleared;
};

TEST_F(ChatControllerTest, RefreshesAskedForWhileBusyFoldIntoOneFollowUp)
{
    const auto c = controller();
    // Kept unawaited, so the requests below arrive while this run is still in flight.
    auto first = c->run(false);
    ASSERT_TRUE(c->state().busy);
    EXPECT_FALSE(c->state().showProgress);
    // Without progress the folded request leaves progress off; with it, progress turns on now.
    EXPECT_FALSE(*settle(c->run(false)).value);
    EXPECT_FALSE(c->state().showProgress);
    EXPECT_FALSE(*settle(c->run(true)).value);
    EXPECT_TRUE(c->state().showProgress);
    // The third request during one run. Together with the first run that makes four calls, yet
    // captures must end at 2.
    EXPECT_FALSE(*settle(c->run(false)).value);
    ASSERT_TRUE(settle(std::move(first)).succeeded());
    // The first task may end before its follow-up does, so the count is taken once busy has
    // dropped.
    ASSERT_TRUE(spinUntil([&] { return !c->state().busy; }));
    // The first run and exactly one follow-up.
    EXPECT_EQ(captures, 2);
    EXPECT_TRUE(c->state().loaded);
    EXPECT_FALSE(c->state().error);
}

TEST_F(ChatControllerTest, QueuedMessagesShowAndDeletionsLeaveTheViewForGood)
{
    const auto c = controller();
    ASSERT_TRUE(*settle(c->enqueue("раз")).value);
    ASSERT_TRUE(*settle(c->enqueue("два")).value);
    EXPECT_EQ(shownTexts(*c), (std::vector<std::string> {"раз", "два"}));
    ASSERT_TRUE(sentAll(a, bob.id));
    settle(c->run());
    const auto gone = c->state().view.messages.front().id();

    // A failed send shows its text; a reload clears only that very text.
    EXPECT_FALSE(*settle(c->enqueue("   ")).value);
    EXPECT_EQ(c->state().error, "Введите от 1 до 8000 символов.");
    settle(c->reload(std::string("другая ошибка")));
    EXPECT_EQ(c->state().error, "Введите от 1 до 8000 символов.");
    settle(c->reload(std::string("Введите от 1 до 8000 символов.")));
    EXPECT_FALSE(c->state().error);

    // The enqueues and reloads above may have raised this counter already, so just the growth
    // caused by the deletion is compared.
    const int before = invalidated;
    // The deletion goes to the service, past the controller, and no run or reload follows before
    // the check. The attached controller has to drop the message by itself; the later run shows
    // that a fresh read does not bring it back.
    ASSERT_TRUE(settle(a.service->deleteForEveryone(bob.id, gone)).succeeded());
    EXPECT_EQ(shownTexts(*c), (std::vector<std::string> {"два"}));
    EXPECT_GT(invalidated, before);
    settle(c->run());
    EXPECT_EQ(shownTexts(*c), (std::vector<std::string> {"два"}));
}

TEST_F(ChatControllerTest, ActionsReturnTheirFailureAsANoticeAndShowTheirEffect)
{
    const auto c = controller();
    send(b, alice.id, "от Боба");
    ASSERT_TRUE(sentAll(b, alice.id));
    // No inbox pass was made for Alice, so run itself has to fetch Bob's message.
    settle(c->run());
    ASSERT_EQ(c->state().view.messages.size(), 1u);
    const auto theirs = c->state().view.messages.front().id();

    // Only own messages are edited; the text is a passing notice, never the chat's error.
    const auto refused = settle(c->change(
        [&](std::shared_ptr<ChatService> s) { return s->edit(bob.id, theirs, "чужое"); }));
    EXPECT_EQ(*refused.value, std::optional<std::string>("Сообщение не найдено или уже удалено."));
    EXPECT_FALSE(c->state().error);
    EXPECT_FALSE(c->state().busy);
    // The period is in seconds and must be one of the supported ones: 120 is refused, while 3600
    // below is accepted and labelled as one hour.
    const auto odd = settle(
        c->change([&](std::shared_ptr<ChatService> s) { return s->setTimer(bob.id, 120); }));
    EXPECT_EQ(*odd.value, std::optional<std::string>("Такой срок не поддерживается."));

    const auto timer = settle(
        c->change([&](std::shared_ptr<ChatService> s) { return s->setTimer(bob.id, 3600); }));
    EXPECT_FALSE(*timer.value);
    // No run is called in between, so change must have refreshed the view before it returned.
    EXPECT_EQ(c->state().view.ttl, 3600);
    const auto reaction = settle(c->change(
        [&](std::shared_ptr<ChatService> s) { return s->react(bob.id, theirs, "\u2764\uFE0F"); }));
    EXPECT_FALSE(*reaction.value);
    // Reactions are keyed by the account that reacted, so Alice's id stands here although the
    // message is Bob's.
    EXPECT_EQ(c->state().view.messages.front().reactions(),
        (std::map<std::string, std::string> {{alice.id, "\u2764\uFE0F"}}));
    // Without older history there is nothing to load.
    EXPECT_TRUE(*settle(c->loadOlder()).value);

    // The peer sees both, and the timer text names the period.
    inbox(b);
    // The timer change reaches Bob as a message of the chat. It is searched for by text, so its
    // position does not matter.
    bool labelled = false;
    for (const auto &m : messages(b, alice.id))
        labelled = labelled || m.text() == "Исчезающие сообщения: 1 час";
    EXPECT_TRUE(labelled);
    EXPECT_EQ(record(b, "timer:" + alice.id)->at("ttl"), 3600);
}

TEST_F(ChatControllerTest, AcknowledgeMarksReadOnlyForTheChatOnScreen)
{
    const auto c = controller();
    send(b, alice.id, "раз");
    send(b, alice.id, "два");
    ASSERT_TRUE(sentAll(b, alice.id));
    inbox(a);
    settle(c->run());
    const auto last = c->state().view.messages.back().sequence().value_or(0);

    onScreen = false;
    // Off screen the call reports false and leaves the read mark at 0, so messages nobody has
    // looked at do not count as read.
    EXPECT_FALSE(*settle(c->acknowledge(last)).value);
    EXPECT_EQ(keys::integer(record(a, "state:" + bob.id), "readSequence"), 0);

    onScreen = true;
    // Newer messages than those on screen keep their notification.
    EXPECT_TRUE(*settle(c->acknowledge(last - 1)).value);
    EXPECT_TRUE(cleared.empty());
    // The read mark moves even though the notification stays: marking and clearing are separate
    // steps, and the second needs the newest message to be covered.
    EXPECT_EQ(keys::integer(record(a, "state:" + bob.id), "readSequence"), last - 1);
    EXPECT_TRUE(*settle(c->acknowledge(last)).value);
    ASSERT_EQ(cleared.size(), 1u);
    // One clearing with one item, the token from capture. The call for last - 1 added no entry.
    EXPECT_EQ(cleared[0], std::make_pair(bob.id, std::size_t {1}));
    EXPECT_EQ(keys::integer(record(a, "inbox:" + bob.id), "notified"), last);
    // Marking below the boundary changes nothing.
    settle(a.service->markRead(bob.id, 1, true));
    EXPECT_EQ(keys::integer(record(a, "state:" + bob.id), "readSequence"), last);
    // Bob's record of Alice's receipts is looked at after his own pull, which brings her read mark
    // over from the server.
    inbox(b);
    EXPECT_EQ(record(b, "receipts:" + alice.id)->at("read"), last);
}

// Once the marks are out, the notifications and the counts follow them, also when the chat was
// closed meanwhile; only an application that went away is left alone.
TEST_F(ChatControllerTest, MarksSentAfterTheChatClosedClearItsNotificationAndCheckTheInbox)
{
    // reachable is what the host answers; follows says whether clearing and the inbox check are
    // expected. The read mark is stored in both cases.
    const struct
    {
        const char *why;
        bool reachable;
        bool follows;
    } cases[] = {
        {"the chat closed while its marks were sent", true, true},
        {"the application went away meanwhile", false, false},
    };
    // Both rounds share the same two accounts and their messages pile up, so the counters are
    // reset and last is read anew. A disposed controller cannot serve again, hence a new one per
    // round.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        send(b, alice.id, c.why);
        ASSERT_TRUE(sentAll(b, alice.id));
        inbox(a);
        cleared.clear();
        checks = 0;
        reachable = c.reachable;
        const auto ctl = controller();
        settle(ctl->run());
        const auto last = ctl->state().view.messages.back().sequence().value_or(0);
        ASSERT_GT(last, 0);

        // Started but not awaited, so that dispose lands while the marks are on their way. Were
        // the task already finished, the case would prove nothing, which the assertion below
        // guards.
        auto acknowledging = ctl->acknowledge(last);
        ASSERT_FALSE(acknowledging.isReady()) << "the marks went out before the chat closed";
        ctl->dispose();
        EXPECT_TRUE(*settle(std::move(acknowledging)).value);
        EXPECT_EQ(keys::integer(record(a, "state:" + bob.id), "readSequence"), last);
        EXPECT_EQ(cleared.size(), c.follows ? 1u : 0u);
        EXPECT_EQ(checks, c.follows ? 1 : 0);
        if (c.follows) {
            EXPECT_EQ(keys::integer(record(a, "inbox:" + bob.id), "notified"), last);
        }
    }
}

// Messages newer than those on screen keep their notifications; the acknowledgement stops once
// its marks are sent.
TEST_F(ChatControllerTest, AnAcknowledgementBelowNewerMessagesLeavesTheirNotifications)
{
    send(b, alice.id, "первое");
    send(b, alice.id, "второе");
    ASSERT_TRUE(sentAll(b, alice.id));
    inbox(a);
    const auto ctl = controller();
    settle(ctl->run());
    const auto &messages = ctl->state().view.messages;
    ASSERT_GE(messages.size(), 2u);
    // The second message from the end, so exactly one newer message lies above the acknowledged
    // one.
    const auto first = messages[messages.size() - 2].sequence().value_or(0);
    // The inbox pass may have moved this mark already, so it is compared with its earlier value
    // and not with a fixed number.
    const auto notified = keys::integer(record(a, "inbox:" + bob.id), "notified");
    cleared.clear();
    checks = 0;
    EXPECT_TRUE(*settle(ctl->acknowledge(first)).value);
    EXPECT_EQ(keys::integer(record(a, "state:" + bob.id), "readSequence"), first);
    EXPECT_TRUE(cleared.empty());
    EXPECT_EQ(checks, 0);
    EXPECT_EQ(keys::integer(record(a, "inbox:" + bob.id), "notified"), notified);
}

TEST_F(ChatControllerTest, PreviewsCarryDraftsPreferencesAndTheOwnLastMessagesStatus)
{
    send(a, bob.id, "последнее");
    ASSERT_TRUE(sentAll(a, bob.id));
    // A peer with preferences only is listed too.
    const std::string quiet = api::test::newUuid();
    // An empty optional leaves that preference as it was: this call mutes, the next one pins, and
    // both must hold at the end.
    ASSERT_TRUE(settle(a.service->setChatPrefs(quiet, true, std::nullopt)).succeeded());
    ASSERT_TRUE(settle(a.service->setChatPrefs(quiet, std::nullopt, true)).succeeded());
    // A draft of nothing but spaces counts as no draft, while " слово " further down keeps its
    // outer spaces.
    ASSERT_TRUE(settle(a.service->saveDraft(bob.id, "   ")).succeeded());

    auto previews = *settle(a.service->previews()).value;
    // Checked with count first, because operator[] on a missing peer would insert an empty preview
    // and hide its absence.
    ASSERT_TRUE(previews.count(bob.id) && previews.count(quiet));
    EXPECT_EQ(previews[bob.id].text, "последнее");
    EXPECT_TRUE(previews[bob.id].own);
    EXPECT_EQ(previews[bob.id].status, MessageStatus::Sent);
    EXPECT_FALSE(previews[bob.id].draft);
    EXPECT_FALSE(previews[quiet].text || previews[quiet].time);
    EXPECT_TRUE(previews[quiet].muted && previews[quiet].pinned);

    inbox(b);
    // Marking through sequence 1 covers the chat's single message. Alice sees it as read once her
    // own inbox pass has fetched the receipt.
    settle(b.service->markRead(alice.id, 1, true));
    inbox(a);
    ASSERT_TRUE(settle(a.service->saveDraft(bob.id, " слово ")).succeeded());
    previews = *settle(a.service->previews()).value;
    EXPECT_EQ(previews[bob.id].status, MessageStatus::Read);
    EXPECT_EQ(previews[bob.id].draft, " слово ");

    // A draft is cut to 8000 units; a line whose message expired shows no text.
    ASSERT_TRUE(settle(a.service->saveDraft(bob.id, std::string(8001, 'x'))).succeeded());
    // 8001 characters go in and 8000 come back. The text is plain ASCII, so size() in bytes equals
    // the number of units.
    EXPECT_EQ(settle(a.service->draft(bob.id)).value->size(), 8000u);
    // The stored line is rewritten with a past expiry, so previews has to test the expiry on
    // reading. The text goes, but the time stays.
    auto line = *record(a, "preview:" + bob.id);
    line["expiresAt"] = "2000-01-01T00:00:00.000Z";
    settle(a.vault->update([&](VaultTransaction &tx) { tx.write("preview:" + bob.id, line); }));
    previews = *settle(a.service->previews()).value;
    EXPECT_FALSE(previews[bob.id].text);
    EXPECT_TRUE(previews[bob.id].time);
}

TEST(ChatViewTest, StatusOfAMessage)
{
    struct Case
    {
        Json message;
        std::int64_t delivered, read;
        MessageStatus status;
    };
    // Pending is decided before the marks, so 9 and 9 change nothing there, and paused outranks
    // plain pending. Otherwise the sequence is compared with read, then with delivered: 5 against
    // read 4 and delivered 5 gives Delivered. A message without a sequence stays Sent whatever the
    // marks are.
    const std::vector<Case> cases {
        {Json {{"sequence", 5}}, 5, 4, MessageStatus::Delivered},
        {Json {{"sequence", 5}}, 5, 5, MessageStatus::Read},
        {Json {{"sequence", 5}}, 4, 0, MessageStatus::Sent},
        {Json::object(), 9, 9, MessageStatus::Sent},
        {Json {{"pending", true}, {"paused", true}}, 9, 9, MessageStatus::Paused},
        {Json {{"pending", true}, {"consentId", "c"}}, 9, 9, MessageStatus::Pending},
    };
    for (const auto &c : cases) {
        ChatView view;
        view.delivered = c.delivered;
        view.read = c.read;
        EXPECT_EQ(view.status(LocalMessage(c.message)), c.status) << c.message.dump();
    }
}

TEST(TypingPeersTest, EachPeerGoesOutOnItsOwnUnlessSignalledAgain)
{
    TypingPeers typing(std::chrono::milliseconds(300));
    int changes = 0;
    QObject::connect(&typing, &TypingPeers::changed, [&] { ++changes; });
    // The predicate is never true, so spinUntil uses up the whole limit while the peers' timers
    // can still fire.
    const auto wait
        = [](int ms) { spinUntil([] { return false; }, std::chrono::milliseconds(ms)); };
    // Kept to compare the pointer itself: clearing a peer that is not typing must not even publish
    // an equal new set.
    const auto empty = typing.peers();
    typing.clear("b");
    EXPECT_EQ(changes, 0);
    EXPECT_EQ(typing.peers(), empty);

    typing.mark("a");
    const auto marked = typing.peers();
    wait(200);
    typing.mark("a");
    typing.mark("b");
    // The second signal restarted a's timer and published nothing for a.
    wait(200);
    // About 400 ms after the first signal. The original 300 ms timer would have run out, but the
    // one restarted at 200 ms lasts until about 500.
    EXPECT_TRUE(typing.typing("a"));
    EXPECT_EQ(changes, 2);
    // A message from b ends its typing at once.
    typing.clear("b");
    EXPECT_FALSE(typing.typing("b"));
    EXPECT_TRUE(spinUntil([&] { return !typing.typing("a"); }, std::chrono::seconds(2)));
    // Four changes in all: a appears, b appears, b is cleared, a times out.
    EXPECT_EQ(changes, 4);
    EXPECT_TRUE(typing.peers()->empty());
    // The set taken earlier still holds a, so changes publish a new set and leave those already
    // handed out alone.
    EXPECT_EQ(marked->size(), 1u);
}

} // namespace

TEST_F(ChatControllerTest, ScrollingBackPutsEachPageInFrontOfWhatIsShown)
{
    // Two full pages and a rest of 30. With a page of 100, for example, that is 230 messages:
    // first 131 to 230 show, then 31 to 230, then 1 to 230, and the last step has nothing older
    // behind it.
    const auto total = static_cast<int>(ChatService::kViewPage) * 2 + 30;
    // Written straight into the vault, without the server. All rows share one time and have random
    // ids, so their order rests on the sequence.
    settle(a.vault->update([&](VaultTransaction &tx) {
        for (int n = 1; n <= total; ++n) {
            const auto id = core::Uuid::generate().toString();
            tx.write(keys::message(bob.id, bob.id, id),
                Json {{"version", 1}, {"id", id}, {"sender", bob.id}, {"recipient", alice.id},
                    {"text", "сообщение " + std::to_string(n)},
                    {"time", "2026-01-01T00:00:00.000Z"}, {"pending", false}, {"sequence", n}});
        }
    }));
    const auto range = [](int from, int to) {
        std::vector<std::string> out;
        for (int n = from; n <= to; ++n)
            out.push_back("сообщение " + std::to_string(n));
        return out;
    };
    const auto c = controller();
    settle(c->reload());
    const int page = static_cast<int>(ChatService::kViewPage);
    EXPECT_EQ(shownTexts(*c), range(total - page + 1, total));
    EXPECT_TRUE(c->state().view.hasOlder);
    EXPECT_TRUE(*settle(c->loadOlder()).value);
    EXPECT_EQ(shownTexts(*c), range(total - 2 * page + 1, total));
    EXPECT_TRUE(c->state().view.hasOlder);
    EXPECT_TRUE(*settle(c->loadOlder()).value);
    EXPECT_EQ(shownTexts(*c), range(1, total));
    EXPECT_FALSE(c->state().view.hasOlder);
    // A refresh after it keeps every page the reader scrolled through.
    settle(c->reload());
    EXPECT_EQ(shownTexts(*c), range(1, total));
}

TEST_F(ChatControllerTest, APageStillBeingOpenedWhenItsChatClosesIsDropped)
{
    // Ten more than a page, so the first view leaves something older to load.
    const auto total = static_cast<int>(ChatService::kViewPage) + 10;
    settle(a.vault->update([&](VaultTransaction &tx) {
        for (int n = 1; n <= total; ++n) {
            const auto id = core::Uuid::generate().toString();
            tx.write(keys::message(bob.id, bob.id, id),
                Json {{"version", 1}, {"id", id}, {"sender", bob.id}, {"recipient", alice.id},
                    {"text", "сообщение " + std::to_string(n)},
                    {"time", "2026-01-01T00:00:00.000Z"}, {"pending", false}, {"sequence", n}});
        }
    }));
    const auto c = controller();
    settle(c->reload());
    ASSERT_TRUE(c->state().view.hasOlder);
    const auto before = shownTexts(*c);
    // Set up after the first reload, so it counts just what loading the page and closing the chat
    // publish.
    QSignalSpy published(c.get(), &ChatController::stateChanged);
    auto loading = c->loadOlder();
    // The page's rows are being opened off this thread now.
    c->dispose();
    // The dropped page still ends its task with true, so a caller waiting on it is released
    // without a failure.
    EXPECT_TRUE(*settle(std::move(loading)).value);
    EXPECT_EQ(published.count(), 0);
    EXPECT_EQ(shownTexts(*c), before);
}

namespace {

// Alice's chats go through a history that a test can break.
class ChatControllerHistoryTest : public ChatControllerTest
{
protected:
    std::shared_ptr<ChatHistory> historyFor(const api::test::TestAccount &account) override
    {
        // Bob's device gets no history, so his sending keeps working when the test breaks Alice's.
        return account.id == alice.id ? m_history : nullptr;
    }

    // Created with the fixture because SetUp opens the devices and asks historyFor then. One made
    // in a test body would come too late for the service.
    std::shared_ptr<ScriptedHistory> m_history = std::make_shared<ScriptedHistory>();
};

} // namespace

TEST_F(ChatControllerHistoryTest, AViewTheHistoryRoadCannotReadLeavesThePreviousOneShown)
{
    const auto c = controller();
    ASSERT_TRUE(settle(c->run()).succeeded());
    ASSERT_TRUE(c->state().loaded);
    EXPECT_TRUE(shownTexts(*c).empty());
    // Stored by a pull the open chat did not see.
    send(b, alice.id, "привет");
    ASSERT_TRUE(sentAll(b, alice.id));
    ASSERT_TRUE(settle(a.service->receive(bob.id)).succeeded());

    // Set after the receive, so the message already lies in Alice's vault while the history fails.
    // An empty list below therefore shows that the controller did not fall back to the stored
    // rows.
    m_history->destroyed = true;
    settle(c->run());
    EXPECT_EQ(c->state().error, std::optional<std::string>("История уничтожена на сервере."));
    EXPECT_TRUE(shownTexts(*c).empty()) << "a view read past the history road was shown";
    EXPECT_FALSE(c->state().busy);
}
