// The inbox's count holders and its stop when the PIN session ends.
#include "chat_engine_fixture.h"
#include "features/chats/application/chat_providers.h"

using namespace chats;
using namespace chats::test;

TEST(ChatCountHolders, TheAttentionCountLeavesMutedChatsOut)
{
    core::state::Container container;
    container.overrideWithValue(serviceChatUnreadProvider, std::make_shared<std::int64_t>(4));
    std::vector<std::int64_t> heard;
    const auto watch = container.listen<std::int64_t>(
        attentionCountProvider, [&](std::shared_ptr<std::int64_t> n) { heard.push_back(*n); });
    EXPECT_EQ(*container.read(attentionCountProvider), 4) << "no request count yet counts as 0";

    container.read(unreadChatsProvider)->set({{"a", 3}, {"b", 2}});
    container.notifyChanged(unreadChatsProvider);
    container.read(mutedChatsProvider)->replace({"b"});
    container.read(incomingRequestCountProvider)->set(1);
    container.notifyChanged(incomingRequestCountProvider);
    EXPECT_EQ(*container.read(attentionCountProvider), 8);
    ASSERT_FALSE(heard.empty());
    EXPECT_EQ(heard.back(), 8);

    container.read(mutedChatsProvider)->replace({});
    EXPECT_EQ(*container.read(attentionCountProvider), 10);
}

class ChatInboxHolderTest : public ChatEngineTest
{
};

TEST_F(ChatInboxHolderTest, TheInboxStopsRightAfterThePinSessionEnds)
{
    const auto bob = signUp("bob");
    core::state::Container container;
    bool locked = false;
    std::function<void()> changed;
    auto lock = std::make_shared<ChatSessionLock>();
    lock->locked = [&] { return locked; };
    lock->onChange = [&](std::function<void()> callback) {
        changed = std::move(callback);
        return core::state::Subscription();
    };
    container.overrideWithValue(chatSessionLockProvider, lock);
    const auto inbox = container.read(chatInboxProvider);
    ASSERT_TRUE(changed);
    core::EventConnectionOptions options;
    options.tls = server().sslConfiguration();
    inbox->start(server().origin().toString(), bob.secret, options);
    ASSERT_TRUE(inbox->started());

    changed(); // a new session: nothing to stop
    spinUntil([] { return false; }, std::chrono::milliseconds(50));
    EXPECT_TRUE(inbox->started());

    locked = true;
    changed();
    EXPECT_TRUE(inbox->started()) << "not in the middle of the change";
    EXPECT_TRUE(spinUntil([&] { return !inbox->started(); }));
    EXPECT_EQ(inbox->timerInterval(), std::chrono::milliseconds(0));
    // The same inbox for the whole container.
    EXPECT_EQ(container.read(chatInboxProvider), inbox);
}
