// Every state the controller publishes names what its view changed, as the vault recorded it:
// a timeline that follows only those names keeps the rows and tallies of a full layout through
// the engine's real steps, and one new message reaches it as that message alone.
#include "chat_engine_fixture.h"
#include "features/chats/application/chat_controller.h"
#include "features/chats/application/chat_service_keys.h"
#include "features/chats/presentation/chat_screen_rules.h"
#include "features/chats/presentation/chat_timeline_model.h"
#include "presentation/timeline_rows.h"

#include <algorithm>
#include <span>

using namespace chats;
using namespace chats::test;

namespace {

// A screen's timeline and tallies fed each published state's change, checked after each one.
class Follower
{
public:
    Follower(const ChatController &controller, std::string peer)
        : m_tally(peer)
        , m_peer(std::move(peer))
    {
        ChatTimelineModel::Inputs in;
        in.peerId = m_peer;
        m_model.setInputs(in);
        QObject::connect(&controller, &ChatController::stateChanged, &m_model, [this, &controller] {
            const auto &state = controller.state();
            changes.push_back(controller.changes());
            const auto shown = m_model.showView(state.view, controller.changes(), std::nullopt);
            m_tally.apply(shown.left,
                std::span(state.view.messages)
                    .subspan(shown.cameFrom, shown.cameTo - shown.cameFrom));
            EXPECT_EQ(rowsOf(m_model), fullLayout(state.view, m_peer));
            const auto whole = screen::summarize(state.view);
            EXPECT_EQ(m_tally.summary().marks.sequence, whole.marks.sequence);
            EXPECT_EQ(m_tally.summary().nextExpiry, whole.nextExpiry);
            EXPECT_EQ(m_tally.unreadCount(-1, 0), screen::unreadCount(state.view, m_peer, -1, 0));
        });
    }

    // The changes published since the last call that touched the view.
    std::vector<ViewChanges> take()
    {
        std::vector<ViewChanges> touched;
        for (auto &c : std::exchange(changes, {})) {
            if (c.whole || !c.ids.empty() || c.prepended > 0)
                touched.push_back(std::move(c));
        }
        return touched;
    }

    std::vector<ViewChanges> changes;

private:
    ChatTimelineModel m_model;
    screen::ViewTally m_tally;
    std::string m_peer;
};

class ChatControllerChangesTest : public TwoContactsTest
{
protected:
    std::shared_ptr<ChatController> controller()
    {
        return attachedController(a, bob.id, quietControllerHost(a));
    }

    // Whether every change since the last look named the message and no more than a few others.
    static bool namedAlone(Follower &f, const std::string &id)
    {
        const auto touched = f.take();
        if (touched.empty())
            return false;
        for (const auto &c : touched) {
            if (c.whole || c.ids.size() > 3)
                return false;
        }
        return touched.back().ids.count(id) > 0;
    }
};

} // namespace

TEST_F(ChatControllerChangesTest, OneMessageReachesTheScreenAsItselfThroughEveryRoad)
{
    const auto c = controller();
    Follower f(*c, bob.id);
    settle(c->reload());
    // The first view has nothing before it to be told against.
    ASSERT_FALSE(f.take().empty());

    ASSERT_TRUE(*settle(c->enqueue("раз")).value);
    const auto own = c->state().view.messages.back().id();
    EXPECT_TRUE(namedAlone(f, own));
    ASSERT_TRUE(sentAll(a, bob.id));
    settle(c->reload());
    EXPECT_TRUE(namedAlone(f, own));

    // Received through the server's refresh.
    send(b, alice.id, "от Боба");
    ASSERT_TRUE(sentAll(b, alice.id));
    ASSERT_TRUE(settle(c->run()).succeeded());
    const auto theirs = c->state().view.messages.back().id();
    EXPECT_NE(theirs, own);
    EXPECT_TRUE(namedAlone(f, theirs));

    // Actions: a reaction and an edit name their target.
    ASSERT_FALSE(*settle(c->change([&](std::shared_ptr<ChatService> s) {
        return s->react(bob.id, theirs, "\u2764\uFE0F");
    })).value);
    EXPECT_TRUE(namedAlone(f, theirs));
    ASSERT_FALSE(*settle(c->change([&](std::shared_ptr<ChatService> s) {
        return s->edit(bob.id, own, "раз, исправлено");
    })).value);
    EXPECT_TRUE(namedAlone(f, own));

    // A deletion leaves at once by its id, and the next read agrees.
    ASSERT_TRUE(settle(a.service->deleteForEveryone(bob.id, own)).succeeded());
    EXPECT_TRUE(namedAlone(f, own));
    settle(c->reload());
    f.take();
    EXPECT_EQ(std::count_if(c->state().view.messages.begin(), c->state().view.messages.end(),
                  [](const LocalMessage &m) { return m.visible(); }),
        1);
}

TEST_F(ChatControllerChangesTest, AnOlderPageComesInFrontAndTheNextReadIsTakenWhole)
{
    const auto total = static_cast<int>(ChatService::kViewPage) + 20;
    settle(a.vault->update([&](VaultTransaction &tx) {
        for (int n = 1; n <= total; ++n) {
            const auto id = api::test::newUuid();
            tx.write(keys::message(bob.id, bob.id, id),
                Json {{"version", 1}, {"id", id}, {"sender", bob.id}, {"recipient", alice.id},
                    {"text", "сообщение " + std::to_string(n)},
                    {"time", "2026-01-01T00:00:00.000Z"}, {"pending", false}, {"sequence", n}});
        }
    }));
    const auto c = controller();
    Follower f(*c, bob.id);
    settle(c->reload());
    f.take();
    ASSERT_TRUE(*settle(c->loadOlder()).value);
    auto touched = f.take();
    ASSERT_EQ(touched.size(), 1u);
    EXPECT_FALSE(touched[0].whole);
    EXPECT_EQ(touched[0].prepended, 20u);
    // The page was put together, not read: the read after it cannot be told against it.
    settle(c->reload());
    touched = f.take();
    ASSERT_EQ(touched.size(), 1u);
    EXPECT_TRUE(touched[0].whole);
    EXPECT_EQ(c->state().view.messages.size(), static_cast<std::size_t>(total));
    // From then on reads are told apart again.
    settle(c->reload());
    EXPECT_TRUE(f.take().empty());
}
