// The service chat controller against the stand-in server and a real chat vault: cursor sync,
// coalesced refreshes, the vault copy, reads, older pages, clearing and a session that changes
// mid-pass.
#include "chat_side_fixture.h"
#include "chat_test_support.h"
#include "features/chats/domain/chat_failure.h"
#include "features/service_chat/application/service_chat_controller.h"
#include "features/service_chat/data/service_chat_api.h"

#include <QTemporaryDir>
#include <QTimer>
#include <qcoro/qcorotimer.h>

using namespace service_chat;
using api::test::q;

namespace {

// Hands a value over through a task; a parameter, since this compiler moves from a member named
// in co_return.
QCoro::Task<std::shared_ptr<chats::ChatVault>> handOver(std::shared_ptr<chats::ChatVault> vault)
{
    co_return vault;
}

QCoro::Task<bool> answered(bool value)
{
    co_return value;
}

QCoro::Task<QVariantList> capturedList()
{
    co_return QVariantList {QVariantMap {{"id", 1}}};
}

QCoro::Task<void> finished()
{
    co_return;
}

class ControllerTest : public api::test::ChatSideTest
{
protected:
    void SetUp() override
    {
        ChatSideTest::SetUp();
        alice = signUp("alice");
        gateway = std::make_shared<ServiceChatApi>(
            client(), ServiceChatApi::headersFor(alice.secret), [] { return true; });
        auto opened = settle(chats::ChatVault::open(dir.filePath("chats.sqlite").toStdString(),
            alice.id, std::make_shared<chats::test::TestProtector>(),
            std::make_shared<core::MemoryKeyValueStore>()));
        ASSERT_TRUE(opened.succeeded()) << chats::test::failureText(opened.error);
        vault = *opened.value;
        ServiceChatEnvironment env;
        // Called for the session as it stands at that moment. Setting `locked` removes it, and
        // raising `sessionId` makes it a different one for the same account.
        env.current = [this]() -> std::optional<ServiceChatSession> {
            if (locked)
                return std::nullopt;
            return ServiceChatSession {gateway, alice.secret, sessionId};
        };
        env.vault = [this] { return handOver(vault); };
        env.delivery = [this] {
            SecurityNoticeDelivery d;
            // Answers true, meaning the notification was shown, and keeps its type so that tests
            // can count announcements.
            d.showSecurity = [this](QString type, QString) {
                shown.push_back(type);
                return answered(true);
            };
            d.openLedger = ledgerOpener(dir.path().toStdString());
            d.openLegacyLedger = legacyLedgerOpener(dir.path().toStdString());
            return d;
        };
        // Each capture yields a list of one item, so `dismissed` grows by one for each time a
        // captured list is dismissed.
        env.capture = [this] {
            ++captures;
            return capturedList();
        };
        env.dismiss = [this](QVariantList items) {
            dismissed += int(items.size());
            return finished();
        };
        controller = std::make_unique<ServiceChatController>(std::move(env));
        // The device's first request: events from here on are its own.
        ASSERT_TRUE(settle(gateway->summary()).succeeded());
    }

    void post(int count, const char *type = "device.connected")
    {
        // Each post creates one event, and the account's sequences run on from the last: 119 posts
        // and then one more end at 120.
        for (int i = 0; i < count; ++i)
            server().control("POST", "/service-chat/cards",
                QJsonObject {{"accountId", q(alice.id)}, {"type", type}, {"deviceName", "Mac"},
                    {"platform", "android"}});
    }

    // The task succeeds even when the pass goes wrong. A failed pass shows in `view().failed`, so
    // tests that care must look there.
    void refresh() { ASSERT_TRUE(settle(controller->refresh()).succeeded()); }

    std::vector<std::string> storedEvents()
    {
        std::vector<std::string> keys;
        chats::test::run(*vault, [&](chats::VaultTransaction &t) {
            // Keys are grouped under a prefix derived from the device secret, with cards under
            // `event:` and the sync position under `cursor`.
            keys = t.keys(ServiceChatController::keyPrefix(alice.secret) + "event:");
        });
        return keys;
    }

    std::int64_t storedCursor()
    {
        std::int64_t through = -1;
        chats::test::run(*vault, [&](chats::VaultTransaction &t) {
            const auto r = t.read(ServiceChatController::keyPrefix(alice.secret) + "cursor");
            // -1 stands for no cursor, whether the record or its `through` value is missing. It
            // can't be mistaken for a position, as the first event has sequence 1.
            through = r ? r->value("through", std::int64_t(-1)) : -1;
        });
        return through;
    }

    std::vector<std::int64_t> sequences() const
    {
        std::vector<std::int64_t> out;
        for (const auto &card : controller->view().cards)
            out.push_back(card.sequence);
        return out;
    }

    QTemporaryDir dir;
    api::test::TestAccount alice;
    std::shared_ptr<ServiceChatGateway> gateway;
    std::shared_ptr<chats::ChatVault> vault;
    std::unique_ptr<ServiceChatController> controller;
    std::vector<QString> shown;
    std::uint64_t sessionId = 1;
    bool locked = false;
    int captures = 0;
    int dismissed = 0;
};

TEST_F(ControllerTest, AFreshViewSkipsChangesShowsTheNewestPageAndAnnouncesOnce)
{
    post(119);
    post(1, "device.pin-locked");
    refresh();
    // With no cursor stored there is nothing to catch up from: the pass takes the newest page and
    // sets the cursor straight to 120.
    EXPECT_EQ(server().log("GET", "/api/v1/service-chat/changes").size(), 0);
    EXPECT_EQ(storedCursor(), 120);
    const auto &view = controller->view();
    ASSERT_TRUE(view.summary);
    // One page holds 50 cards, so the view runs from 120 down to 71 and more remain.
    EXPECT_EQ(view.cards.size(), 50u);
    EXPECT_EQ(view.cards.front().sequence, 120);
    EXPECT_TRUE(view.hasMore);
    EXPECT_FALSE(view.failed);
    EXPECT_EQ(shown, std::vector<QString> {"device.pin-locked"});
    EXPECT_EQ(storedEvents().size(), 50u);

    refresh();
    EXPECT_EQ(shown.size(), 1u) << "announced once";

    // The next older page is 70 down to 21, which makes 100 cards with 21 at the end.
    ASSERT_TRUE(settle(controller->more()).succeeded());
    EXPECT_EQ(controller->view().cards.size(), 100u);
    EXPECT_EQ(controller->view().cards.back().sequence, 21);
    refresh();
    EXPECT_EQ(controller->view().cards.size(), 100u) << "older cards stay across syncs";
    EXPECT_EQ(storedEvents().size(), 50u) << "older pages are not stored";
}

TEST_F(ControllerTest, ChangesArePulledPageByPageFromTheCursor)
{
    post(30);
    refresh();
    ASSERT_EQ(storedCursor(), 30);
    post(90);
    refresh();
    const auto pulled = server().log("GET", "/api/v1/service-chat/changes");
    ASSERT_EQ(pulled.size(), 2);
    // The summary's latest sequence, 120, fixes the upper end for the whole pull. The first page
    // brings 31 to 80, so the second asks after 80 and brings the last 40.
    EXPECT_EQ(pulled[0].toObject().value("query").toObject(),
        (QJsonObject {{"after", "30"}, {"through", "120"}}));
    EXPECT_EQ(pulled[1].toObject().value("query").toObject(),
        (QJsonObject {{"after", "80"}, {"through", "120"}}));
    EXPECT_EQ(storedCursor(), 120);
    // The first 30 cards were stored by the first pass and the two pages add 90.
    EXPECT_EQ(storedEvents().size(), 120u);
    EXPECT_EQ(sequences().front(), 120);
    EXPECT_EQ(sequences().back(), 1) << "stored cards fill in down to the oldest shown";
}

TEST_F(ControllerTest, APageThatDoesNotMoveTheCursorFailsThePass)
{
    post(3);
    refresh();
    post(2);
    const QJsonObject summary {{"visible", true}, {"unreadCount", 5}, {"latestSequence", 5},
        {"liveAfterSequence", 0}, {"deletedThroughSequence", 0}, {"readThroughSequence", 0},
        {"notifiedThroughSequence", 0}, {"pendingThroughSequence", 0},
        {"serverNow", "2026-03-05T09:07:00Z"}, {"historyAvailableAt", "2026-03-05T09:07:00Z"},
        {"historyAvailable", true}, {"latest", QJsonValue::Null}};
    // `next` equals the stored cursor, 3, although the latest sequence is 5. Following such a page
    // would ask for the same range again without end, so the pass must stop.
    const QJsonObject page {{"events", QJsonArray {}}, {"next", 3}, {"through", 5}, {"more", false},
        {"summary", summary}};
    // Just the changes request gets this prepared answer; the summary before it still comes from
    // the server's own state.
    server().answerNext(
        "GET", "/api/v1/service-chat/changes", 200, QJsonObject {{"ok", true}, {"page", page}});
    refresh();
    EXPECT_TRUE(controller->view().failed);
    EXPECT_EQ(controller->view().cards.size(), 3u) << "what was shown stays";
    // The cursor stays at 3, so a later pass can ask for 4 and 5 again.
    EXPECT_EQ(storedCursor(), 3);
}

TEST_F(ControllerTest, RefreshesDuringAPassCauseExactlyOneMore)
{
    post(2);
    // Counted first because `SetUp` has already requested a summary.
    const auto before = server().log("GET", "/api/v1/service-chat/summary").size();
    // The delay keeps the first pass waiting on its summary while the other ten calls arrive.
    server().delayNext("GET", "/api/v1/service-chat/summary", 300);
    auto all = settle([this]() -> QCoro::Task<void> {
        // The tasks begin when called, so all eleven are under way before the first is awaited.
        // The first runs a pass and the other ten share a single pass after it, which gives two
        // summaries.
        std::vector<QCoro::Task<void>> calls;
        calls.push_back(controller->refresh());
        for (int i = 0; i < 10; ++i)
            calls.push_back(controller->refresh());
        for (auto &call : calls)
            co_await std::move(call);
    }());
    ASSERT_TRUE(all.succeeded());
    EXPECT_EQ(server().log("GET", "/api/v1/service-chat/summary").size() - before, 2);
}

TEST_F(ControllerTest, ReadsOnlyWithAScreenAndNotAgainAfterAFailureUntilASync)
{
    post(3);
    refresh();
    // The caller's own say on whether the cards are still visible; here it agrees throughout.
    auto yes = [] { return true; };
    ASSERT_TRUE(settle(controller->readVisible(3, yes)).succeeded());
    EXPECT_EQ(server().log("POST", "/api/v1/service-chat/read").size(), 0) << "no screen";

    int screen = 0;
    // The variable's address serves as the screen's identity; its value is not used.
    controller->setScreenActive(&screen, true);
    server().answerNext("POST", "/api/v1/service-chat/read", 500, QJsonObject {});
    ASSERT_TRUE(settle(controller->readVisible(3, yes)).succeeded());
    EXPECT_TRUE(controller->view().failed);
    ASSERT_TRUE(settle(controller->readVisible(3, yes)).succeeded());
    // The second call finds that the read of 3 has failed and sends nothing, so the log stays at
    // one request. This keeps a visible screen from repeating a failing request.
    EXPECT_EQ(server().log("POST", "/api/v1/service-chat/read").size(), 1);

    // A successful sync lifts that block, and the next read goes out.
    refresh();
    ASSERT_TRUE(settle(controller->readVisible(3, yes)).succeeded());
    EXPECT_EQ(controller->view().summary->readThrough, 3);
    EXPECT_EQ(controller->view().summary->unreadCount, 0);
    // Still 1 after two attempts: the failed read dismissed nothing.
    EXPECT_EQ(dismissed, 1) << "the captured notification of the successful read";
    ASSERT_TRUE(settle(controller->readVisible(3, yes)).succeeded());
    EXPECT_EQ(server().log("POST", "/api/v1/service-chat/read").size(), 2)
        << "already read through 3: nothing posted";
}

TEST_F(ControllerTest, ClearRemovesCardsForGoodAndARetryReusesTheOperationId)
{
    post(4);
    refresh();
    server().answerNext("POST", "/api/v1/service-chat/clear", 500, QJsonObject {});
    auto failed = settle(controller->clear());
    ASSERT_TRUE(failed.succeeded());
    // A failed clear is reported as false from a task that succeeds, along with the failure mark
    // on the view.
    EXPECT_FALSE(*failed.value);
    EXPECT_TRUE(controller->view().failed);

    auto cleared = settle(controller->clear());
    ASSERT_TRUE(cleared.succeeded());
    EXPECT_TRUE(*cleared.value);
    const auto clears = server().log("POST", "/api/v1/service-chat/clear");
    ASSERT_EQ(clears.size(), 2);
    // Equal bodies mean an equal operation id. If the first request had in fact reached the
    // server, the retry would be recognised as the same clear.
    EXPECT_EQ(clears[0].toObject().value("body"), clears[1].toObject().value("body"));
    EXPECT_TRUE(controller->view().cards.empty());
    EXPECT_FALSE(controller->view().hasMore);
    EXPECT_TRUE(storedEvents().empty());

    post(1);
    refresh();
    // Numbering goes on after a clear, so the new event is 5, and the four cleared ones come back
    // neither from the server nor from the vault.
    EXPECT_EQ(sequences(), std::vector<std::int64_t> {5}) << "cleared events never return";
}

TEST_F(ControllerTest, ASessionChangeDuringAPassDropsItsResult)
{
    post(2);
    // The answer takes 200 ms and the timer below fires after 50, so the session changes while the
    // request is still out.
    server().delayNext("GET", "/api/v1/service-chat/summary", 200);
    auto pass = settle([this]() -> QCoro::Task<void> {
        auto running = controller->refresh();
        QTimer tick;
        tick.setSingleShot(true);
        tick.start(50);
        co_await tick;
        // The new id is in place before `reset()`, so whatever the controller does from here on
        // already sees the new session.
        ++sessionId;
        controller->reset();
        co_await std::move(running);
    }());
    ASSERT_TRUE(pass.succeeded());
    // The late answer belongs to the old session: it must not fill the view that was just reset,
    // nor announce anything.
    EXPECT_FALSE(controller->view().summary);
    EXPECT_TRUE(controller->view().cards.empty());
    EXPECT_TRUE(shown.empty());

    locked = true;
    refresh();
    EXPECT_TRUE(controller->view().failed) << "no unlocked session: the pass fails";
}

TEST_F(ControllerTest, AControllerDestroyedMidPassEndsEveryWaiterAndTouchesNothingAfter)
{
    post(2);
    server().delayNext("GET", "/api/v1/service-chat/summary", 300);
    // Three kinds of waiter are set up before anything is awaited: the pass that is waiting for
    // its summary, a refresh that joins behind it and a step queued after both.
    auto running = controller->refresh();
    auto waiting = controller->refresh();
    auto queued = controller->more();
    auto ended = settle([&]() -> QCoro::Task<void> {
        QTimer tick;
        tick.setSingleShot(true);
        tick.start(50);
        co_await tick;
        // Destroyed after 50 ms, while the summary is held back for 300, so the pass resumes with
        // its controller gone.
        controller.reset();
        // The tasks are held by reference and moved from when awaited, so each can be awaited just
        // once.
        const struct
        {
            const char *why;
            QCoro::Task<void> &task;
        } waits[] = {{"the running pass", running}, {"a refresh waiting for it", waiting},
            {"a step waiting in the queue", queued}};
        for (const auto &w : waits) {
            // Each wait has its own handler, so a failure of one doesn't skip the others. An
            // exception of another type would end the coroutine and fail the check on `ended`.
            try {
                co_await std::move(w.task);
            } catch (const chats::ChatFailure &) {
                // The queue's end is a failure for whoever still waited in it.
            }
        }
    }());
    // Checked before success so that a waiter left hanging is reported as such and not as a plain
    // failure.
    ASSERT_FALSE(ended.timedOut) << "a waiter never ended";
    ASSERT_TRUE(ended.succeeded());
    // The pass in flight got its answer after the controller went and stopped there.
    EXPECT_EQ(storedCursor(), -1);
    EXPECT_TRUE(storedEvents().empty());
    EXPECT_TRUE(shown.empty());
}

} // namespace
