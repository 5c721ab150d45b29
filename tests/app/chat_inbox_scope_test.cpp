// The scope around the home over the real holders of one account on the stand-in server: it
// starts and stops the background chat work, feeds the tray, and routes notification taps, with
// a tap source and a tray of its own.
#include "application/chat_engine_fixture.h"
#include "assembled_account.h"
#include "chat_inbox_scope.h"
#include "chat_screen_links.h"
#include "chat_wiring.h"
#include "core/state/container.h"
#include "core/storage/memory_key_value_store.h"
#include "features/accounts/application/account_providers.h"
#include "features/accounts/data/secure_account_store.h"
#include "features/calls/keys/call_keys_api.h"
#include "features/calls/keys/call_keys_providers.h"
#include "features/chats/application/chat_providers.h"
#include "features/chats/application/typing_peers.h"
#include "features/chats/presentation/chat_screen_model.h"
#include "features/contact_requests/application/contact_requests_providers.h"
#include "features/contact_requests/application/request_key_publisher.h"
#include "features/contacts/presentation/contacts_screen_model.h"
#include "features/emergency/application/emergency_providers.h"
#include "features/history/application/history_providers.h"
#include "features/pin/application/pin_providers.h"
#include "root_controller.h"

#include <QElapsedTimer>
#include <QSignalSpy>

namespace app::test {
namespace {

using core::state::Container;

// The notifications' tap stream and pending payload, and the tray's count.
struct Desk
{
    std::optional<QString> pending;
    std::function<void(const QString &)> tapHandler;
    std::vector<int> counts;

    ChatInboxScopeHost host()
    {
        ChatInboxScopeHost h;
        h.pendingPayload = [this] { return pending; };
        h.clearPendingPayload = [this] { pending.reset(); };
        h.taps = [this](std::function<void(const QString &)> handle) {
            tapHandler = std::move(handle);
            return std::function<void()>([this] { tapHandler = nullptr; });
        };
        h.setAttentionCount = [this](int count) { counts.push_back(count); };
        return h;
    }
    // As the notifications do: stored as pending, then out on the stream.
    void tap(const QString &payload)
    {
        pending = payload;
        if (tapHandler)
            tapHandler(payload);
    }
};

// What the scope asked the root view to open.
struct Opened
{
    explicit Opened(ChatInboxScope &scope)
    {
        QObject::connect(&scope, &ChatInboxScope::serviceChatRequested, &scope,
            [this] { pages.push_back(QStringLiteral("service-chat")); });
        QObject::connect(&scope, &ChatInboxScope::devicesRequested, &scope,
            [this] { pages.push_back(QStringLiteral("devices")); });
        QObject::connect(&scope, &ChatInboxScope::requestsRequested, &scope,
            [this](const QString &id) { pages.push_back(QStringLiteral("requests:") + id); });
        QObject::connect(
            &scope, &ChatInboxScope::chatRequested, &scope, [this](const QVariantMap &peer) {
                pages.push_back(
                    QStringLiteral("chat:") + peer.value(QStringLiteral("id")).toString());
                chats.push_back(peer);
            });
    }
    std::vector<QString> pages;
    std::vector<QVariantMap> chats;
};

class ChatInboxScopeTest : public chats::test::ChatEngineTest
{
protected:
    void SetUp() override
    {
        chats::test::ChatEngineTest::SetUp();
        me = signUp("anna");
        friendOf = signUp("boris");
        befriend(me, friendOf);
        Container &c = *container;
        assembleAccount(c, host, directory.path(), me, client(), true, keychain);
        // The account as the keychain holds it, too.
        const auto stored = *c.read(accounts::activeAccountProvider);
        accounts::SecureAccountStore store(keychain, keychain);
        ASSERT_TRUE(settle(store.save(stored)).succeeded());
        c.read(pin::pinSessionProvider)->unlock(me.id, std::nullopt, std::nullopt);
    }

    void TearDown() override
    {
        scope.reset();
        // What the started work awaits ends before the holders go.
        if (container) {
            settle(core::state::settledValue(*container, chats::chatServiceProvider),
                std::chrono::seconds(30));
            const auto publisher = container->read(contact_requests::requestKeyPublisherProvider);
            EXPECT_TRUE(
                spinUntil([&] { return !publisher->isChecking(); }, std::chrono::seconds(30)));
            const auto preparation = container->read(calls::callKeyPreparationProvider);
            EXPECT_TRUE(
                spinUntil([&] { return !preparation->running(); }, std::chrono::seconds(30)));
        }
        container.reset();
        chats::test::ChatEngineTest::TearDown();
    }

    // The scope as the root view makes it, once its first turn (the start) has run.
    ChatInboxScope &open()
    {
        scope = std::make_unique<ChatInboxScope>(*container, desk.host());
        EXPECT_TRUE(spinUntil([&] { return scope->started(); }));
        return *scope;
    }

    std::shared_ptr<chats::ChatInbox> inbox() { return container->read(chats::chatInboxProvider); }

    // One tap, routed to its end.
    void tapAndSettle(const QString &payload)
    {
        desk.tap(payload);
        EXPECT_TRUE(spinUntil([&] { return !scope->opening(); }, std::chrono::seconds(20)));
    }

    api::test::TestAccount me;
    api::test::TestAccount friendOf;
    QTemporaryDir directory;
    testing_support::HostDouble host;
    std::shared_ptr<core::MemoryKeyValueStore> keychain
        = std::make_shared<core::MemoryKeyValueStore>();
    std::unique_ptr<Container> container = std::make_unique<Container>();
    Desk desk;
    std::unique_ptr<ChatInboxScope> scope;
};

TEST_F(ChatInboxScopeTest, RunsTheBackgroundChatWorkWhileItExistsAndClearsTheTrayWhenItGoes)
{
    const auto publisher = container->read(contact_requests::requestKeyPublisherProvider);
    scope = std::make_unique<ChatInboxScope>(*container, desk.host());
    // The home is built first: the start comes one turn later.
    EXPECT_FALSE(inbox()->started());
    ASSERT_EQ(desk.counts, std::vector<int> {0});
    ASSERT_TRUE(spinUntil([&] { return scope->started(); }));
    EXPECT_TRUE(inbox()->started());
    EXPECT_TRUE(publisher->isRunning());
    EXPECT_TRUE(static_cast<bool>(desk.tapHandler));

    // Every change of the attention count reaches the tray.
    container->read(chats::incomingRequestCountProvider)->set(3);
    container->notifyChanged(chats::incomingRequestCountProvider);
    EXPECT_EQ(desk.counts.back(), 3);

    // A second resume starts nothing twice.
    scope->applicationStateChanged(Qt::ApplicationActive);
    EXPECT_TRUE(inbox()->started());

    scope.reset();
    EXPECT_FALSE(inbox()->started());
    EXPECT_FALSE(publisher->isRunning());
    EXPECT_EQ(desk.counts.back(), 0);
    EXPECT_FALSE(static_cast<bool>(desk.tapHandler));
}

TEST_F(ChatInboxScopeTest, PreparesCallKeysWhileInFrontAndStopsWhenHiddenOrGone)
{
    // Boris has opened the app once: his chat keys are out, so the chat with him has a pinned
    // identity to derive call keys from.
    auto boris = device(friendOf);
    ASSERT_TRUE(settle(boris.service->publishAcceptedKeys()).succeeded());

    open();
    const auto preparation = container->read(calls::callKeyPreparationProvider);
    EXPECT_TRUE(preparation->active());
    // The run publishes this account's certificate for Boris, which Boris can fetch.
    calls::CallKeysApi borisKeys(client(), friendOf.secret);
    std::optional<std::string> published;
    EXPECT_TRUE(spinUntil(
        [&] {
            if (preparation->running())
                return false;
            published = *settle(borisKeys.get(me.id)).value;
            return published.has_value();
        },
        std::chrono::seconds(30)));

    scope->applicationStateChanged(Qt::ApplicationHidden);
    EXPECT_FALSE(preparation->active());
    EXPECT_FALSE(preparation->scheduled());
    scope->applicationStateChanged(Qt::ApplicationActive);
    EXPECT_TRUE(preparation->active());
    EXPECT_TRUE(spinUntil([&] { return !preparation->running(); }, std::chrono::seconds(30)));
    scope.reset();
    EXPECT_FALSE(preparation->active());
    EXPECT_FALSE(preparation->scheduled());
    stop(boris);
}

TEST_F(ChatInboxScopeTest, OpensWhatEachTapNames)
{
    const QString friendId = QString::fromStdString(friendOf.id);
    const QString requestId = QStringLiteral("0b6d6c4e-8f1a-4c3e-9a55-1f2e3d4c5b6a");
    const struct
    {
        const char *why;
        QString payload;
        std::vector<QString> opens;
        bool staysPending;
    } cases[] = {
        {"the service chat", QStringLiteral("service-chat"), {QStringLiteral("service-chat")},
            false},
        {"the requests list", QStringLiteral("requests"), {QStringLiteral("requests:")}, false},
        {"one request", QStringLiteral("request:") + requestId,
            {QStringLiteral("requests:") + requestId}, false},
        {"a request id that is no UUID", QStringLiteral("request:abc"), {}, true},
        {"the devices, which have no page here", QStringLiteral("devices"),
            {QStringLiteral("devices")}, false},
        {"an alert without an emergency inbox", QStringLiteral("emergency"), {}, false},
        {"a call without calls", QStringLiteral("call"), {}, false},
        {"a contact", friendId, {QStringLiteral("chat:") + friendId}, false},
        {"an id that is no contact (any more)",
            QStringLiteral("6f1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b"), {}, false},
        {"an unknown payload", QStringLiteral("nonsense"), {}, true},
    };
    ChatInboxScope &s = open();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        Opened opened(s);
        tapAndSettle(c.payload);
        EXPECT_EQ(opened.pages, c.opens);
        EXPECT_EQ(desk.pending.has_value(), c.staysPending);
        desk.pending.reset();
        QObject::disconnect(&s, nullptr, &s, nullptr);
    }
}

// An inbox that answers its syncs from a list the test sets, or fails them.
class ListedAlerts final : public emergency::EmergencyAlerts
{
public:
    QCoro::Task<emergency::EmergencyAlertList> sync(bool) override
    {
        ++syncs;
        if (offline)
            throw std::runtime_error("offline");
        auto held = list;
        co_return held;
    }
    QCoro::Task<emergency::EmergencyAlertList> remove(std::string) override
    {
        auto held = list;
        co_return held;
    }
    const emergency::EmergencyAlertList &current() const override { return list; }
    std::uint64_t listen(Listener) override { return 1; }
    void unlisten(std::uint64_t) override { }
    void close() override { }
    std::optional<std::int64_t> inboxCursor() const override { return std::nullopt; }
    bool servedFromCache() const override { return false; }

    emergency::EmergencyAlertList list;
    bool offline = false;
    int syncs = 0;
};

TEST_F(ChatInboxScopeTest, AnAlertTapOpensTheChatOfTheLastAlertsSenderOnlyAfterASync)
{
    const auto alerts = std::make_shared<ListedAlerts>();
    const auto at = [](std::int64_t seconds) {
        return core::UtcTime::fromMicroseconds(1'800'000'000'000'000 + seconds * 1'000'000);
    };
    // The older alert is of someone who is no contact; the last names the friend.
    alerts->list = {{"a1", "6f1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b", at(10), at(12), "старая"},
        {"a2", friendOf.id, at(40), at(30), "новая"}};
    container->overrideWithValue(emergency::emergencyInboxProvider,
        std::make_shared<emergency::EmergencyInboxHolder>(
            emergency::EmergencyInboxHolder::State(alerts)));
    const QString friendId = QString::fromStdString(friendOf.id);
    ChatInboxScope &s = open();
    for (const bool offline : {false, true}) {
        SCOPED_TRACE(offline ? "offline" : "online");
        alerts->offline = offline;
        const int syncs = alerts->syncs;
        Opened opened(s);
        tapAndSettle(QStringLiteral("emergency"));
        EXPECT_GT(alerts->syncs, syncs);
        // A failed sync gives no readable alert: nothing opens.
        EXPECT_EQ(opened.pages,
            offline ? std::vector<QString> {}
                    : std::vector<QString> {QStringLiteral("chat:") + friendId});
        EXPECT_FALSE(desk.pending.has_value());
        QObject::disconnect(&s, nullptr, &s, nullptr);
    }
}

TEST_F(ChatInboxScopeTest, AChatOpensWithItsContactsTitleAndOnlyWhenNotAlreadyOnScreen)
{
    const QString friendId = QString::fromStdString(friendOf.id);
    ChatInboxScope &s = open();
    Opened opened(s);
    tapAndSettle(friendId);
    ASSERT_EQ(opened.chats.size(), 1u);
    const QVariantMap &peer = opened.chats.front();
    EXPECT_EQ(peer.value(QStringLiteral("title")).toString(), QStringLiteral("boris"));
    EXPECT_EQ(peer.value(QStringLiteral("nickname")).toString(), QStringLiteral("boris"));
    EXPECT_EQ(peer.value(QStringLiteral("displayName")).toString(), QString());

    // The same chat already in the foreground: no second screen, and the tap is done with.
    inbox()->activePeerId = friendOf.id;
    tapAndSettle(friendId);
    EXPECT_EQ(opened.chats.size(), 1u);
    EXPECT_FALSE(desk.pending.has_value());
}

TEST_F(ChatInboxScopeTest, ATapWhileInTheBackgroundOpensOnTheNextResume)
{
    ChatInboxScope &s = open();
    Opened opened(s);
    s.applicationStateChanged(Qt::ApplicationInactive);
    EXPECT_FALSE(inbox()->appVisible);
    tapAndSettle(QStringLiteral("service-chat"));
    EXPECT_TRUE(opened.pages.empty());
    EXPECT_EQ(desk.pending, QStringLiteral("service-chat"));

    // Hidden: the inbox keeps running.
    s.applicationStateChanged(Qt::ApplicationHidden);
    EXPECT_TRUE(inbox()->started());

    s.applicationStateChanged(Qt::ApplicationActive);
    EXPECT_TRUE(spinUntil([&] { return !s.opening(); }));
    EXPECT_EQ(opened.pages, std::vector<QString> {QStringLiteral("service-chat")});
    EXPECT_FALSE(desk.pending.has_value());
}

// A contact list that fails to load is no answer: the tap stays pending, and the next resume
// opens the chat from the list that loads then.
TEST_F(ChatInboxScopeTest, ATapWhoseContactListFailsToLoadStaysForTheNextResume)
{
    const QString friendId = QString::fromStdString(friendOf.id);
    ChatInboxScope &s = open();
    // The start's call-key run fetches the list too: the failure below is the tap's.
    const auto preparation = container->read(calls::callKeyPreparationProvider);
    ASSERT_TRUE(spinUntil([&] { return !preparation->running(); }, std::chrono::seconds(30)));
    Opened opened(s);
    // Every load fails while the tap waits: the inbox's own reloads may fetch the list meanwhile,
    // and a list that loads within the wait rightly opens the chat.
    server().answerNext(QStringLiteral("GET"), QStringLiteral("/api/v1/contacts"), 503,
        QJsonObject {{"ok", false}}, 1000);
    tapAndSettle(friendId);
    server().dropScripts();
    EXPECT_TRUE(opened.pages.empty());
    EXPECT_EQ(desk.pending, friendId);

    s.applicationStateChanged(Qt::ApplicationActive);
    EXPECT_TRUE(spinUntil([&] { return !s.opening(); }, std::chrono::seconds(20)));
    EXPECT_EQ(opened.pages, std::vector<QString> {QStringLiteral("chat:") + friendId});
    EXPECT_FALSE(desk.pending.has_value());
}

// The home's line of a contact, as the home screen reads it.
QVariantMap lineOf(const contacts::ContactsScreenModel &home, const std::string &id)
{
    for (const auto &line : home.lines()) {
        const auto map = line.toMap();
        if (map.value(QStringLiteral("id")).toString() == QString::fromStdString(id))
            return map;
    }
    return {};
}

TEST_F(ChatInboxScopeTest, TheEventSocketTrustsTheRequestsServerAndTypingShowsForSixSeconds)
{
    installChatControllers(*container);
    RootController root(*container);
    QObject page;
    auto *home = qobject_cast<contacts::ContactsScreenModel *>(root.contactsModel(&page));
    ASSERT_TRUE(home);
    ASSERT_TRUE(spinUntil([&] { return !lineOf(*home, friendOf.id).isEmpty(); }));
    const QVariantMap peer {{"id", QString::fromStdString(friendOf.id)}, {"title", "Борис"},
        {"nickname", QString::fromStdString(friendOf.nickname)}, {"displayName", "Борис"},
        {"avatarId", QString()}};
    auto *chat = qobject_cast<chats::ChatScreenModel *>(root.chatScreenModel(&page, peer));
    ASSERT_TRUE(chat);

    // Started as the program starts it: the socket is given nothing by the test.
    open();
    ASSERT_TRUE(server().waitForEventClients(QString::fromStdString(me.id), 1, 15000))
        << "the event socket never connected";

    const auto typingShown
        = [&] { return chat->typing() && lineOf(*home, friendOf.id).value("typing").toBool(); };
    const auto typingGone
        = [&] { return !chat->typing() && !lineOf(*home, friendOf.id).value("typing").toBool(); };
    // The friend's device signals typing; the server pushes it over the socket.
    ASSERT_TRUE(answer(chats().sendTyping(me.id, friendOf.auth())).ok);
    ASSERT_TRUE(spinUntil(typingShown, std::chrono::seconds(10)));
    QElapsedTimer shown;
    shown.start();
    EXPECT_EQ(lineOf(*home, friendOf.id).value("subtitle").toString(), "печатает…");
    ASSERT_TRUE(spinUntil(typingGone, std::chrono::seconds(10)));
    EXPECT_GE(shown.elapsed(), 5500) << "typing must show for six seconds";

    // A change of the chat alone (a reaction, a declaration) leaves the line; the friend's
    // message ends it once it is stored (EmergencyDeclarationWiringTest).
    ASSERT_TRUE(answer(chats().sendTyping(me.id, friendOf.auth())).ok);
    ASSERT_TRUE(spinUntil(typingShown, std::chrono::seconds(10)));
    ASSERT_EQ(server().pushEvent(QString::fromStdString(me.id),
                  {{"version", 1}, {"type", "chat.updated"},
                      {"peerId", QString::fromStdString(friendOf.id)}}),
        1);
    spinUntil([] { return false; }, std::chrono::milliseconds(500));
    EXPECT_TRUE(typingShown());
}

} // namespace
} // namespace app::test
