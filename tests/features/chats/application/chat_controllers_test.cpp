// The open chats' controller registry and the previews holder, over a real engine.
#include "chat_engine_fixture.h"
#include "features/chats/application/chat_alerts.h"
#include "features/chats/application/chat_controllers.h"

using namespace chats;
using namespace chats::test;

namespace {

class ChatControllersTest : public TwoContactsTest
{
protected:
    void SetUp() override
    {
        TwoContactsTest::SetUp();
        container.overrideWith(chatServiceProvider, [this](core::state::Ref &) {
            ++serviceBuilds;
            if (pendingService)
                return pendingService;
            return std::make_shared<ChatServiceHolder>(ChatServiceHolder::State(a.service));
        });
    }

    core::state::Container container;
    int serviceBuilds = 0;
    std::shared_ptr<ChatServiceHolder> pendingService; // when set, the engine is still opening
};

TEST_F(ChatControllersTest, OnePeerHasOneControllerWhileHeldAndANewOneAfter)
{
    std::shared_ptr<ChatControllers> registry;
    const auto watch = container.listen<ChatControllers>(
        chatControllerProvider, [&](std::shared_ptr<ChatControllers> r) { registry = r; });
    registry = container.read(chatControllerProvider);

    auto first = registry->hold(bob.id);
    auto second = registry->hold(bob.id);
    EXPECT_EQ(first, second);
    EXPECT_EQ(registry->find(bob.id), first);
    EXPECT_NE(registry->hold(alice.id), first) << "another peer, another controller";
    ASSERT_TRUE(settle(first->run(false)).succeeded());
    EXPECT_TRUE(first->state().loaded) << first->state().error.value_or("no error");

    // Let go by all: disposed, and the next holder starts afresh.
    const std::weak_ptr<ChatController> gone = first;
    first.reset();
    second.reset();
    EXPECT_TRUE(gone.expired());
    EXPECT_FALSE(registry->find(bob.id));
    const auto fresh = registry->hold(bob.id);
    EXPECT_FALSE(fresh->state().loaded);

    // A new chat service rebuilds the registry: the old controller's results are dropped.
    const auto before = registry;
    container.invalidate(chatServiceProvider);
    container.read(chatServiceProvider);
    ASSERT_TRUE(spinUntil([&] { return registry != before; }));
    EXPECT_FALSE(*settle(fresh->run(false)).value) << "disposed with its registry";
    EXPECT_FALSE(fresh->state().loaded);
    const auto rebuilt = registry->hold(bob.id);
    EXPECT_NE(rebuilt, fresh);
    ASSERT_TRUE(settle(rebuilt->run(false)).succeeded());
    EXPECT_TRUE(rebuilt->state().loaded);
}

TEST_F(ChatControllersTest, ThePreviewsFollowInvalidationByTheController)
{
    std::vector<std::shared_ptr<ChatPreviewsHolder>> holders;
    const auto watch = container.listen<ChatPreviewsHolder>(
        chatPreviewsProvider, [&](std::shared_ptr<ChatPreviewsHolder> h) { holders.push_back(h); });
    const auto previews = [&]() -> ChatPreviews {
        const auto outcome = settle(container.read(chatPreviewsProvider)->value());
        return outcome.succeeded() ? **outcome.value : ChatPreviews {};
    };
    EXPECT_FALSE(previews()[bob.id].text) << "a chat without messages";

    const auto registry = container.read(chatControllerProvider);
    const auto controller = registry->hold(bob.id);
    ASSERT_TRUE(*settle(controller->enqueue("первое")).value);
    ASSERT_FALSE(holders.empty()) << "the enqueue's reload invalidated the previews";
    const auto lines = previews();
    ASSERT_EQ(lines.count(bob.id), 1u);
    EXPECT_EQ(lines.at(bob.id).text, std::optional<std::string>("первое"));
    EXPECT_TRUE(lines.at(bob.id).own);

    // New unread counts rebuild it too; the old holder is no longer current.
    const auto old = container.read(chatPreviewsProvider);
    container.read(unreadChatsProvider)->set({{bob.id, 1}});
    container.notifyChanged(unreadChatsProvider);
    EXPECT_NE(container.read(chatPreviewsProvider), old);
    EXPECT_FALSE(old->current());
}

// A new alert list rebuilds the lines: an alert newer than the chat's last message takes its
// line, and one from a sender without a chat adds one.
TEST_F(ChatControllersTest, ThePreviewsFollowTheAlerts)
{
    auto alerts = std::make_shared<ChatAlerts>();
    container.overrideWith(chatAlertsProvider, [&](core::state::Ref &) { return alerts; });
    const auto previews = [&]() -> ChatPreviews {
        const auto outcome = settle(container.read(chatPreviewsProvider)->value());
        return outcome.succeeded() ? **outcome.value : ChatPreviews {};
    };
    const auto controller = container.read(chatControllerProvider)->hold(bob.id);
    ASSERT_TRUE(*settle(controller->enqueue("первое")).value);
    const auto sent = previews().at(bob.id);
    ASSERT_TRUE(sent.time);

    const auto shifted = [&](std::int64_t seconds) {
        return core::UtcTime::fromMicroseconds(
            sent.time->microsecondsSinceEpoch() + seconds * 1000000);
    };
    const std::string stranger = "0b6c1c0e-6f1e-4d55-8d0b-3c4f2b6c9a10";
    alerts = std::make_shared<ChatAlerts>(
        ChatAlerts {{{"x1", bob.id, shifted(-60), shifted(-60), ""},
                        {"x2", stranger, shifted(5), shifted(5), ""}},
            {}});
    container.invalidate(chatAlertsProvider);
    auto lines = previews();
    EXPECT_EQ(lines.at(bob.id), sent) << "an older alert leaves the line";
    ASSERT_EQ(lines.count(stranger), 1u);
    EXPECT_EQ(lines.at(stranger).text, std::optional<std::string>("Тревога"));

    alerts = std::make_shared<ChatAlerts>(
        ChatAlerts {{{"x3", bob.id, shifted(60), shifted(90), "помоги"}}, {}});
    container.invalidate(chatAlertsProvider);
    lines = previews();
    EXPECT_EQ(lines.at(bob.id).text, std::optional<std::string>("Тревога"));
    EXPECT_EQ(lines.at(bob.id).time, shifted(60));
    EXPECT_FALSE(lines.at(bob.id).own);
    EXPECT_FALSE(lines.at(bob.id).status);
    EXPECT_EQ(lines.count(stranger), 0u) << "gone with its alert";
}

// The home awaits each holder it is given; one rebuilt while it loads must still end that wait,
// or every inbox check during a load keeps a waiting task for good.
TEST_F(ChatControllersTest, AWaitOnPreviewsRebuiltWhileLoadingEnds)
{
    pendingService = std::make_shared<ChatServiceHolder>();
    const auto loading = container.read(chatPreviewsProvider);
    ASSERT_TRUE(loading->state().isLoading());
    auto wait = loading->value();
    container.read(unreadChatsProvider)->set({{bob.id, 1}});
    container.notifyChanged(unreadChatsProvider);
    ASSERT_FALSE(loading->current());
    pendingService->settle(ChatServiceHolder::State(a.service));
    const auto outcome = settle(std::move(wait), std::chrono::seconds(5));
    EXPECT_FALSE(outcome.timedOut);
}

} // namespace
