/*
 * Drives ChatInbox through hooks that write down what it asks of its host, with real devices and
 * vaults behind it. Checks and pushes are started directly and awaited with settle, while events
 * from the test server's connection start work on their own and are waited for with spinUntil.
 * What was announced is kept in vault records, so the tests compare the hooks' lists with those
 * records after each check. The hooks capture locals by reference, so these are declared before
 * the inbox that uses them.
 */
#include "chat_engine_fixture.h"
#include "features/chats/application/chat_inbox.h"

using namespace chats;
using namespace chats::test;

// Types are told apart by more than their beginning: "call.incoming" is a Call, but
// "calls.history" is a Check. An empty type is a Check as well.
TEST(ChatInboxRoutes, EveryEventTypeGoesWhereItBelongs)
{
    using R = ChatInbox::Route;
    const struct
    {
        const char *type;
        R route;
    } cases[] = {
        {"call.incoming", R::Call},
        {"call.group.incoming", R::Call},
        {"calls.history", R::Check},
        {"ready", R::Ready},
        {"device.pin-locked", R::Security},
        {"device.connected", R::Security},
        {"service.updated", R::Security},
        {"contacts.updated", R::ContactsUpdated},
        {"chat.typing", R::Typing},
        {"chat.receipts", R::Receipts},
        {"emergency.alert", R::Emergency},
        {"chat.updated", R::ChatUpdated},
        {"disconnected", R::Disconnected},
        {"history", R::Check},
        {"contactRequest.created", R::Check},
        {"", R::Check},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.type);
        EXPECT_EQ(ChatInbox::route(c.type), c.route);
    }
}

class ChatInboxTest : public ChatEngineTest
{
protected:
    // Holds `d` by reference, so the device has to outlive the inbox. Hooks not set here stay
    // empty, and a test adds those it needs before it builds the inbox.
    InboxHooks hooks(Device &d)
    {
        InboxHooks h;
        h.service = [&d]() -> QCoro::Task<std::shared_ptr<ChatService>> {
            auto service = d.service; // co_return would move a member out
            co_return service;
        };
        // Answers true, so the inbox takes the notification as shown. Both lists grow together,
        // which keeps the entries of one call at the same index.
        h.notify = [this, &d](std::string peer, std::int64_t missedCall) -> QCoro::Task<bool> {
            // The host is called with no vault transaction open: one of our own gets through.
            co_await d.vault->update([](VaultTransaction &) {});
            notified.push_back(peer);
            missedCalls.push_back(missedCall);
            co_return true;
        };
        h.typing = [this](const std::string &peer) { typing.push_back(peer); };
        h.callEvent = [this](const core::Event &event) {
            // An event without a type is written down as an empty string.
            callEvents.push_back(event.value("type", std::string()));
        };
        return h;
    }
    std::vector<std::string> notified;
    std::vector<std::int64_t> missedCalls; // beside `notified`: 0 for a message notification
    std::vector<std::string> typing;
    std::vector<std::string> callEvents;
};

// The same message goes through three checks: one with the chat on screen, then two with the app
// out of sight.
TEST_F(ChatInboxTest, ANewMessageIsAnnouncedOnceAndNeverForTheChatOnScreen)
{
    const auto alice = signUp("alice");
    const auto bob = signUp("bob");
    befriend(alice, bob);
    auto a = device(alice);
    auto b = device(bob);
    ChatInbox inbox(hooks(b));
    ASSERT_TRUE(settle(inbox.check()).succeeded());
    send(a, bob.id, "раз");
    ASSERT_TRUE(sentAll(a, bob.id));

    inbox.activePeerId = alice.id;
    ASSERT_TRUE(settle(inbox.check()).succeeded());
    // The chat on screen suppresses the notification alone; its message still counts as unread.
    ASSERT_EQ(inbox.unreadChats().count(alice.id), 1u);
    EXPECT_EQ(inbox.unreadChats().at(alice.id), 1);
    EXPECT_TRUE(notified.empty());

    // activePeerId still names Alice, but a chat in an app that is not visible is not on screen.
    // The first of these checks announces the message that was held back, and the second finds it
    // recorded as notified.
    inbox.appVisible = false;
    ASSERT_TRUE(settle(inbox.check()).succeeded());
    ASSERT_TRUE(settle(inbox.check()).succeeded());
    EXPECT_EQ(notified, (std::vector<std::string> {alice.id}));
    EXPECT_EQ(record(b, "inbox:" + alice.id)->at("notified"), 1);
}

// The first check is still running when the other two ask, so both are met by a single repeat: 1 +
// 1 = 2 passes instead of 3.
TEST_F(ChatInboxTest, ChecksNeverOverlapAndRequestsFoldIntoOneRepeat)
{
    const auto bob = signUp("bob");
    auto b = device(bob);
    ChatInbox inbox(hooks(b));
    // The tasks are kept and not awaited yet; settling each one at once would run them one after
    // another, and nothing would overlap.
    auto first = inbox.check();
    auto second = inbox.check();
    auto third = inbox.check();
    ASSERT_TRUE(settle(std::move(first)).succeeded());
    ASSERT_TRUE(settle(std::move(second)).succeeded());
    ASSERT_TRUE(settle(std::move(third)).succeeded());
    EXPECT_EQ(inbox.passes(), 2);
}

TEST_F(ChatInboxTest, EventsFromTheConnectionStartChecksOrGoToTheirTargets)
{
    const auto bob = signUp("bob");
    auto b = device(bob);
    ChatInbox inbox(hooks(b));
    core::EventConnectionOptions options;
    options.tls = server().sslConfiguration();
    inbox.start(server().origin().toString(), bob.secret, options);
    EXPECT_EQ(inbox.timerInterval(), std::chrono::seconds(60));
    // The server has to know the client before it can push to it. The next wait covers the inbox's
    // side, with the connection up and its first pass counted.
    ASSERT_TRUE(server().waitForEventClients(QString::fromStdString(bob.id)));
    ASSERT_TRUE(spinUntil([&] { return inbox.connected() && inbox.passes() >= 1; }));
    // Calls that rang while the connection was down are looked for on "ready".
    EXPECT_EQ(callEvents, std::vector<std::string> {"ready"});
    // Taken before the pushes, so that a pass started by the call or the typing event would show.
    const int before = inbox.passes();
    const auto peer = QStringLiteral("8a1d2c3b-4e5f-4a6b-8c7d-9e0f1a2b3c4d");
    server().pushEvent(QString::fromStdString(bob.id),
        {{"version", 1}, {"type", "call.incoming"}, {"callId", peer}, {"peerId", peer}});
    ASSERT_TRUE(spinUntil([&] { return callEvents.size() == 2; }));
    EXPECT_EQ(callEvents.back(), "call.incoming");
    server().pushEvent(QString::fromStdString(bob.id),
        {{"version", 1}, {"type", "chat.typing"}, {"peerId", peer}});
    ASSERT_TRUE(spinUntil([&] { return !typing.empty(); }));
    // Neither the call nor the typing event started a check; both went to their hooks alone.
    EXPECT_EQ(inbox.passes(), before);
    // An update of the peer's chat is checked for.
    server().pushEvent(QString::fromStdString(bob.id),
        {{"version", 1}, {"type", "chat.updated"}, {"peerId", peer}});
    EXPECT_TRUE(spinUntil([&] { return inbox.passes() > before; }));
    inbox.stop();
    server().pushEvent(QString::fromStdString(bob.id), {{"version", 1}, {"type", "chat.typing"}});
    // The condition is never met, so this just runs the event loop for 200 ms and gives an event
    // that still got through after the stop time to arrive.
    spinUntil([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_EQ(typing.size(), 1u);
}

// A contact event has to reach its hooks whatever becomes of the check, so the service hook fails
// every time here.
TEST_F(ChatInboxTest, AChangedContactListReloadsEvenWhenTheChatPullFails)
{
    const auto bob = signUp("bob");
    auto b = device(bob);
    auto h = hooks(b);
    // The throw comes first; the co_return behind it only makes the lambda a coroutine, so the
    // failure arrives through the awaited task.
    h.service = []() -> QCoro::Task<std::shared_ptr<ChatService>> {
        throw std::runtime_error("the chats cannot be pulled");
        co_return std::shared_ptr<ChatService>();
    };
    int resets = 0;
    // Both hooks write into one list, which is how the test sees which of them ran first.
    std::vector<std::string> order;
    h.resetLists = [&] {
        ++resets;
        order.push_back("lists");
    };
    h.contactsUpdated = [&order] { order.push_back("call keys"); };
    ChatInbox inbox(h);
    core::EventConnectionOptions options;
    options.tls = server().sslConfiguration();
    inbox.start(server().origin().toString(), bob.secret, options);
    ASSERT_TRUE(server().waitForEventClients(QString::fromStdString(bob.id)));
    // A pass is counted even though the service hook throws, so this wait ends despite the failing
    // pull.
    ASSERT_TRUE(spinUntil([&] { return inbox.connected() && inbox.passes() >= 1; }));
    server().pushEvent(
        QString::fromStdString(bob.id), {{"version", 1}, {"type", "contacts.updated"}});
    EXPECT_TRUE(spinUntil([&] { return resets > 0; }, std::chrono::seconds(3)));
    // The call keys follow the mutual contacts before anything else reloads.
    EXPECT_EQ(order, (std::vector<std::string> {"call keys", "lists"}));
    inbox.stop();
}

// addSeen is called without an inbox or a vault. It drops ids already in the list, appends the new
// ones and then cuts from the front down to the limit.
TEST(ChatInboxSeen, SeenListsKeepTheNewestIdsWithoutRepeats)
{
    // The range leaves out `to`: ids(88, 600) is r88 to r599, the last 512 of 600.
    const auto ids = [](int from, int to) {
        std::vector<std::string> out;
        for (int i = from; i < to; ++i)
            out.push_back("r" + std::to_string(i));
        return out;
    };
    // Takes the list by value, so the expected list is built without changing its source.
    const auto with = [](std::vector<std::string> list, const std::string &last) {
        list.push_back(last);
        return list;
    };
    const struct
    {
        const char *name;
        std::vector<std::string> stored;
        std::vector<std::string> added;
        std::vector<std::string> expected;
    } cases[] = {
        {"empty", {}, {"a", "b", "a"}, {"a", "b"}},
        {"known ids change nothing", {"a", "b"}, {"b", "a"}, {"a", "b"}},
        {"600 new ids keep the last 512", {}, ids(0, 600), ids(88, 600)},
        {"a full list lets its oldest go", ids(0, 512), {"new"}, with(ids(1, 512), "new")},
        {"a known id is not counted twice", ids(0, 512), {"r0", "x"}, with(ids(1, 512), "x")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // In the last case r0 is known and stays at the front instead of moving to the end. Only x
        // is new, which makes 513 ids, so r0 is the one that falls out.
        const auto seen = ChatInbox::addSeen(c.stored, c.added);
        EXPECT_LE(seen.size(), ChatInbox::kSeenLimit);
        EXPECT_EQ(seen, c.expected);
    }
}

// One vault goes through every stage: a refused notification, a shown one, the requests screen in
// front and notifications switched off. In each stage the record may grow only when its request
// was shown, seen on the screen or deliberately kept silent.
TEST_F(ChatInboxTest, ContactRequestsAreAnnouncedOnceAndRecordedOnlyWhenShown)
{
    const auto bob = signUp("bob");
    auto b = device(bob);
    // r1 is there twice: both the published count and the record must take it once.
    std::vector<std::string> incoming {"r1", "r2", "r1"};
    bool answer = false;
    bool notificationsOn = true;
    int shown = 0;
    std::optional<std::int64_t> count;
    std::vector<QString> cleared;
    auto h = hooks(b);
    h.incomingRequests = [&]() -> QCoro::Task<std::optional<std::vector<std::string>>> {
        // Answers the list as it is at the time of the call, so a later push_back reaches the next
        // check.
        co_return std::optional<std::vector<std::string>>(incoming);
    };
    h.requestNotifications = [&] { return notificationsOn; };
    h.notifyRequest = [&]() -> QCoro::Task<bool> {
        ++shown;
        co_return answer;
    };
    h.publishRequestCount = [&](std::int64_t n) { count = n; };
    h.clear = [&](QString group, QVariantList) -> QCoro::Task<void> {
        cleared.push_back(group);
        co_return;
    };
    ChatInbox inbox(h);
    const auto seen = [&] {
        const auto r = record(b, "notification:requests");
        // A missing record reads as an empty list.
        return r ? r->at("seen").get<std::vector<std::string>>() : std::vector<std::string> {};
    };

    // The notification could not be shown: nothing recorded, the wake-up stays for later.
    settle(inbox.handlePush({{"type", "contactRequest.created"}}));
    EXPECT_EQ(count, 2);
    // One notification stands for both new requests.
    EXPECT_EQ(shown, 1);
    EXPECT_TRUE(seen().empty());
    EXPECT_EQ(inbox.pushMarks().count("requests"), 1u);

    answer = true;
    ASSERT_TRUE(settle(inbox.check()).succeeded());
    // The waiting requests are tried again by an ordinary check, without a new wake-up, and once
    // shown they are recorded and the mark ends.
    EXPECT_EQ(shown, 2);
    EXPECT_EQ(seen(), (std::vector<std::string> {"r1", "r2"}));
    EXPECT_TRUE(inbox.pushMarks().empty());
    ASSERT_TRUE(settle(inbox.check()).succeeded());
    EXPECT_EQ(shown, 2) << "announced once";

    // With the requests screen in front nothing is announced, and a request is seen only once
    // the screen has reloaded its lists.
    inbox.requestsOpen = true;
    incoming.push_back("r3");
    ASSERT_TRUE(settle(inbox.check()).succeeded());
    EXPECT_EQ(shown, 2);
    // This inbox has no reloadRequests hook, so r3 stays out of the record although the screen is
    // open.
    EXPECT_EQ(seen().size(), 2u);
    bool reloadOk = false;
    // The hook is added after the first inbox was built, so a second one is made with it. It works
    // on the same vault and therefore still knows r1 and r2.
    h.reloadRequests = [&]() -> QCoro::Task<bool> { co_return reloadOk; };
    ChatInbox withScreen(h);
    withScreen.requestsOpen = true;
    ASSERT_TRUE(settle(withScreen.check()).succeeded());
    EXPECT_EQ(seen().size(), 2u) << "the reload failed";
    reloadOk = true;
    ASSERT_TRUE(settle(withScreen.check()).succeeded());
    EXPECT_EQ(seen(), (std::vector<std::string> {"r1", "r2", "r3"}));
    // Cleared once, by the check whose reload worked; the failed reload left the delivered
    // notifications alone.
    EXPECT_EQ(cleared, (std::vector<QString> {"requests"}));
    EXPECT_EQ(shown, 2);

    // Request notifications switched off: recorded without a notification.
    withScreen.requestsOpen = false;
    notificationsOn = false;
    incoming.push_back("r4");
    ASSERT_TRUE(settle(withScreen.check()).succeeded());
    EXPECT_EQ(shown, 2);
    EXPECT_EQ(seen().back(), "r4");
    // The list now holds r1, r2, r1, r3 and r4, which are 4 different requests.
    EXPECT_EQ(count, 4);
}

// Two unread chats differ in their preferences alone, so a difference in the notifications comes
// from muting.
TEST_F(ChatInboxTest, MutedChatsAreNotAnnouncedAndReadChatsLoseTheirNotifications)
{
    const auto alice = signUp("alice");
    const auto carol = signUp("carol");
    const auto bob = signUp("bob");
    befriend(alice, bob);
    befriend(carol, bob);
    auto a = device(alice);
    auto c = device(carol);
    auto b = device(bob);
    // Written straight into the vault, before the inbox makes its first check.
    chats::test::run(*b.vault, [&](VaultTransaction &t) {
        t.write("chatprefs:" + carol.id, Json {{"muted", true}});
        t.write("chatprefs:" + alice.id, Json {{"muted", false}});
    });
    std::vector<QVariantList> dismissed;
    std::set<std::string> muted;
    std::map<std::string, std::int64_t> published;
    auto h = hooks(b);
    // Answers one item that carries the peer's id, so a dismissed list can be traced back to its
    // chat.
    h.capture = [](QString peer) -> QCoro::Task<QVariantList> {
        co_return QVariantList {QVariantMap {{"id", peer}}};
    };
    h.dismiss = [&](QVariantList items) -> QCoro::Task<void> {
        dismissed.push_back(items);
        co_return;
    };
    h.publishMuted = [&](const std::set<std::string> &peers) { muted = peers; };
    h.publishUnread = [&](const std::map<std::string, std::int64_t> &u) { published = u; };
    ChatInbox inbox(h);
    ASSERT_TRUE(settle(inbox.check()).succeeded());
    send(a, bob.id, "от Алисы");
    send(c, bob.id, "от Кэрол");
    ASSERT_TRUE(sentAll(a, bob.id) && sentAll(c, bob.id));
    // The wake-up names only the muted chat, yet the check it starts covers both: Alice's message
    // is announced too.
    settle(
        inbox.handlePush({{"type", "chat.updated"}, {"peerId", QString::fromStdString(carol.id)}}));

    EXPECT_EQ(muted, (std::set<std::string> {carol.id}));
    EXPECT_EQ(published, (std::map<std::string, std::int64_t> {{alice.id, 1}, {carol.id, 1}}));
    // The muted chat's message counts as announced, without a notification.
    EXPECT_EQ(notified, (std::vector<std::string> {alice.id}));
    EXPECT_EQ(record(b, "inbox:" + carol.id)->at("notified"), 1);
    EXPECT_TRUE(inbox.pushMarks().empty());

    // Alice's chat is read: its delivered notification goes; the one of Carol's unread chat
    // stays.
    const auto fromAlice = messages(b, alice.id);
    // Guards the access to the first message below.
    ASSERT_EQ(fromAlice.size(), 1u);
    ASSERT_TRUE(settle(b.service->markRead(alice.id, *fromAlice[0].sequence(), true)).succeeded());
    ASSERT_TRUE(settle(inbox.check()).succeeded());
    // The checks before the read dismissed nothing, so this one entry comes from the last check.
    ASSERT_EQ(dismissed.size(), 1u);
    EXPECT_EQ(dismissed[0].value(0).toMap().value("id").toString().toStdString(), alice.id);
    EXPECT_EQ(published, (std::map<std::string, std::int64_t> {{carol.id, 1}}));
}

TEST_F(ChatInboxTest, PushesOfAnotherDeviceOrWithoutWorkLeaveNoMarkBehind)
{
    const auto bob = signUp("bob");
    auto b = device(bob);
    auto h = hooks(b);
    std::vector<QString> security;
    // Returns whether the push is meant for this device, and the inbox goes by that answer when it
    // decides on a check.
    h.securityPush = [&](const QVariantMap &data) {
        security.push_back(data.value("type").toString());
        return data.value("securityScope") == "mine";
    };
    ChatInbox inbox(h);
    settle(inbox.handlePush({{"type", "device.connected"}, {"securityScope", "other"}}));
    EXPECT_EQ(inbox.passes(), 0) << "another device's security push starts no check";
    settle(inbox.handlePush({{"type", "device.connected"}, {"securityScope", "mine"}}));
    EXPECT_EQ(inbox.passes(), 1);
    // The hook is asked about both pushes, also the one that started no check.
    EXPECT_EQ(security.size(), 2u);
    // A wake-up for a chat with nothing new and an emergency wake-up are done after one check.
    settle(inbox.handlePush(
        {{"type", "calls.missed"}, {"peerId", "8a1d2c3b-4e5f-4a6b-8c7d-9e0f1a2b3c4d"}}));
    // No emergencyAlerts hook is set here, and the mark still ends with the check; it does not
    // wait for a sync that cannot come.
    settle(inbox.handlePush({{"type", "emergency.alert"}}));
    EXPECT_TRUE(inbox.pushMarks().empty());
    // One pass for this device's security push and one for each of the two wake-ups: 1 + 2 = 3.
    EXPECT_EQ(inbox.passes(), 3);
}

// Start and stop are repeated on one inbox to separate what belongs to a single run from what
// lasts as long as the inbox.
TEST_F(ChatInboxTest, StartTakesTheActiveAccountAndAsksForPermissionUntilItWasGiven)
{
    const auto bob = signUp("bob");
    auto b = device(bob);
    std::optional<InboxAccount> account;
    int asked = 0;
    int subscribed = 0;
    int cancelled = 0;
    std::vector<std::string> grouped;
    auto h = hooks(b);
    h.account = [&] { return account; };
    h.setNotificationAccount = [&](const std::string &id) { grouped.push_back(id); };
    // Only the first request fails, so the rounds go: asked and refused, asked and given, not
    // asked.
    h.requestPermission = [&]() -> QCoro::Task<void> {
        if (++asked == 1)
            throw std::runtime_error("refused");
        co_return;
    };
    // Returns the function that ends the subscription; counting its calls shows when the inbox
    // gives the subscription up.
    h.pushes = [&](std::function<void(const QVariantMap &)>) {
        ++subscribed;
        return std::function<void()>([&] { ++cancelled; });
    };
    core::EventConnectionOptions options;
    options.tls = server().sslConfiguration();
    {
        // Lives in a block of its own, so that its destruction can be observed while the counters
        // still exist.
        ChatInbox inbox(h);
        inbox.start(options);
        EXPECT_FALSE(inbox.started()) << "no account: nothing starts";
        EXPECT_EQ(asked, 0);

        // The socket trusts what the account's requests trust.
        account = InboxAccount {
            bob.id, bob.secret, server().origin().toString(), server().sslConfiguration()};
        for (int round = 0; round < 3; ++round) {
            // Called without options: the TLS settings have to come from the account.
            inbox.start();
            ASSERT_TRUE(inbox.started());
            if (round == 0) {
                EXPECT_TRUE(server().waitForEventClients(QString::fromStdString(bob.id)));
            }
            // Gives the event loop 20 ms, so the permission request can finish or fail before the
            // stop.
            spinUntil([] { return false; }, std::chrono::milliseconds(20));
            inbox.stop();
        }
        EXPECT_EQ(asked, 2) << "asked again only after the first request failed";
        // The notification account is set on each of the three starts, unlike the subscription,
        // which is made once.
        EXPECT_EQ(grouped, std::vector<std::string>(3, bob.id));
        EXPECT_EQ(subscribed, 1) << "the push subscription survives a stop";
        EXPECT_EQ(cancelled, 0);
    }
    EXPECT_EQ(cancelled, 1) << "and ends with the inbox";
}
