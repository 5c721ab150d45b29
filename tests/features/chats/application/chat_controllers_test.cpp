// The open chats' controller registry and the previews holder, over a real engine.
#include "chat_engine_fixture.h"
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
