// The chat engine's calls: a peer's history paged whole and kept for the chat's view, the call
// previews and counts of the inbox pass, and the missed-call notice of the chat inbox.
#include "api/operations/calls_api.h"
#include "chat_engine_fixture.h"
#include "features/calls/history/call_history_api.h"
#include "features/chats/application/chat_inbox.h"

namespace chats::test {
namespace {

using chats::CallHistoryMetadata;
using chats::CallHistoryPage;
using chats::CallHistoryRecord;

CallHistoryRecord call(std::int64_t id, const std::string &peer, const char *callId,
    const char *startedAt = "2026-01-01T10:00:00Z", const char *result = "missed")
{
    CallHistoryRecord r;
    r.id = id;
    r.callId = callId;
    r.peerId = peer;
    r.startedAt = core::UtcTime::parse(startedAt);
    r.endedAt = r.startedAt;
    r.result = result;
    return r;
}

// The server's call history as a test scripts it.
class ScriptedCallHistory : public chats::CallHistoryGateway
{
public:
    std::function<CallHistoryPage(std::int64_t before)> pages;
    std::vector<std::int64_t> asked;
    std::vector<CallHistoryMetadata> summaries;
    std::vector<std::pair<std::string, std::int64_t>> marks;

    QCoro::Task<CallHistoryPage> page(std::string, std::int64_t before) override
    {
        asked.push_back(before);
        co_return pages(before);
    }
    QCoro::Task<std::vector<CallHistoryMetadata>> metadata() override
    {
        auto copy = summaries; // co_return of a member would move it out
        co_return copy;
    }
    QCoro::Task<void> markRead(std::string peerId, std::int64_t throughId) override
    {
        marks.emplace_back(std::move(peerId), throughId);
        co_return;
    }
};

class ChatCallsTest : public ChatEngineTest
{
protected:
    const std::string peer = "0b5f1f8e-2a7c-4c35-9a3e-0a7e5b7c2d11";

    std::vector<std::string> callIds(Device &d, const std::string &of)
    {
        std::vector<std::string> ids;
        auto view = settle(d.service->localView(of));
        EXPECT_TRUE(view.succeeded());
        if (!view.succeeded())
            return ids;
        for (const auto &m : view.value->messages) {
            if (m.kind() == "call")
                ids.push_back(m.id());
        }
        return ids;
    }
};

TEST_F(ChatCallsTest, BothChatsShowTheCallFromTheServersHistory)
{
    const auto alice = signUp("alice");
    const auto bob = signUp("bob");
    befriend(alice, bob);
    auto a = device(alice);
    auto b = device(bob);
    ASSERT_TRUE(settle(b.service->publishAcceptedKeys()).succeeded());
    a.service->setCallHistory(std::make_shared<calls::CallHistoryApi>(client(), alice.secret));
    b.service->setCallHistory(std::make_shared<calls::CallHistoryApi>(client(), bob.secret));
    send(a, bob.id, "позвоню");
    ASSERT_TRUE(sentAll(a, bob.id));
    api::CallsApi callsApi(client(), api::standardSerializers());
    const auto callId = api::test::newUuid();
    ASSERT_TRUE(answer(callsApi.startCall({callId, bob.id, "sealed-offer"}, alice.auth())).ok);
    ASSERT_TRUE(answer(callsApi.endCall(callId, {"cancelled"}, alice.auth())).ok);

    ASSERT_TRUE(settle(a.service->refreshCalls(bob.id)).succeeded());
    ASSERT_TRUE(settle(b.service->refresh(alice.id)).succeeded());
    for (auto *d : {&a, &b}) {
        const auto &other = d == &a ? bob.id : alice.id;
        SCOPED_TRACE(d == &a ? "the caller" : "the callee");
        const auto view = settle(d->service->localView(other));
        ASSERT_TRUE(view.succeeded());
        std::vector<LocalMessage> entries;
        for (const auto &m : view.value->messages) {
            if (m.kind() == "call")
                entries.push_back(m);
        }
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].id(), "call:" + callId);
        EXPECT_EQ(entries[0].sender(), alice.id);
        EXPECT_EQ(
            entries[0].text(), d == &a ? "Исходящий звонок без ответа" : "Пропущенный звонок");
        EXPECT_EQ(view.value->messages.size(), 2u); // the message stays beside it
    }
}

TEST_F(ChatCallsTest, RefreshLoadsEveryPageWhileTheCursorFallsAndKeepsTheOldCallsOtherwise)
{
    const auto bob = signUp("bob");
    auto b = device(bob);
    auto history = std::make_shared<ScriptedCallHistory>();
    b.service->setCallHistory(history);
    const auto pageOf = [&](std::vector<CallHistoryRecord> records, std::int64_t next, bool more) {
        return CallHistoryPage {std::move(records), next, more};
    };
    // Three pages with cursors 0, 30, 12; the last repeats call "c2" with a newer record.
    history->pages = [&](std::int64_t before) {
        if (before == 0)
            return pageOf({call(40, peer, "c3"), call(35, peer, "c2")}, 30, true);
        if (before == 30)
            return pageOf({call(20, peer, "c1")}, 12, true);
        auto newer = call(11, peer, "c2", "2026-01-01T10:00:00Z", "completed");
        return pageOf({newer, call(5, peer, "c0")}, 0, false);
    };
    ASSERT_TRUE(settle(b.service->refreshCalls(peer)).succeeded());
    EXPECT_EQ(history->asked, (std::vector<std::int64_t> {0, 30, 12}));
    const auto loaded = callIds(b, peer);
    EXPECT_EQ(loaded.size(), 4u);

    const struct
    {
        const char *why;
        std::function<CallHistoryPage(std::int64_t)> pages;
    } refused[] = {
        {"a cursor that rises again",
            [&](std::int64_t before) {
                return before == 0 ? pageOf({}, 12, true) : pageOf({}, 30, true);
            }},
        {"a cursor that stays", [&](std::int64_t) { return pageOf({}, 12, true); }},
        {"more without a cursor", [&](std::int64_t) { return pageOf({}, 0, true); }},
        {"a negative cursor", [&](std::int64_t) { return pageOf({}, -5, true); }},
        // Falling by one each time would page for ever: the page count stops it.
        {"a history that never ends",
            [&](std::int64_t before) {
                return pageOf({}, before == 0 ? INT64_MAX / 2 : before - 1, true);
            }},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.why);
        history->pages = c.pages;
        history->asked.clear();
        const auto outcome = settle(b.service->refreshCalls(peer));
        EXPECT_EQ(failureText(outcome.error), "Сервер вернул неверную страницу звонков.");
        EXPECT_LE(history->asked.size(), std::size_t(ChatService::kMaxCallPages));
        EXPECT_EQ(callIds(b, peer), loaded); // what was shown stays
    }
}

TEST_F(ChatCallsTest, ReadMarksGoOutOnlyForARealEntry)
{
    const auto bob = signUp("bob");
    auto b = device(bob);
    auto history = std::make_shared<ScriptedCallHistory>();
    b.service->setCallHistory(history);
    ASSERT_TRUE(settle(b.service->markCallsRead(peer, 0)).succeeded());
    ASSERT_TRUE(settle(b.service->markCallsRead(peer, 7)).succeeded());
    EXPECT_EQ(history->marks, (std::vector<std::pair<std::string, std::int64_t>> {{peer, 7}}));

    // The open chat's acknowledgement passes the newest call it shows on.
    auto host = quietControllerHost(b);
    host.onScreen = [](const std::string &) { return true; };
    const auto controller = attachedController(b, peer, std::move(host));
    settle(controller->acknowledge(0, 9));
    EXPECT_EQ(history->marks.back(), std::make_pair(peer, std::int64_t {9}));
}

TEST_F(ChatCallsTest, TheInboxPassCountsUnreadCallsAndKeepsOnePreviewPerPeerWithCalls)
{
    const auto bob = signUp("bob");
    auto b = device(bob);
    auto history = std::make_shared<ScriptedCallHistory>();
    b.service->setCallHistory(history);
    const std::string gone = "1c6a2f8e-2a7c-4c35-9a3e-0a7e5b7c2d12";
    auto answered = call(9, peer, "c9", "2026-01-01T10:00:00Z", "completed");
    answered.acceptedAt = core::UtcTime::parse("2026-01-01T10:00:05Z");
    answered.endedAt = core::UtcTime::parse("2026-01-01T10:01:10Z");
    answered.outgoing = true;
    history->summaries = {{peer, 2, answered, 8}, {gone, 0, call(3, gone, "c3"), 0}};
    EXPECT_EQ(inbox(b), (std::map<std::string, std::int64_t> {{peer, 2}}));
    EXPECT_TRUE(b.service->knownPeers().count(peer));
    EXPECT_EQ(*record(b, "callpreview:" + peer),
        (Json {{"id", 9}, {"text", "Исходящий звонок · 1:05"}, {"time", "2026-01-01T10:00:00.000Z"},
            {"own", true}, {"unread", 2}, {"incoming", 8}, {"notified", 0}}));
    EXPECT_EQ(settle(b.service->pendingCallNoticeId(peer)).value, 8);
    EXPECT_EQ(settle(b.service->pendingCallNoticeId(gone)).value, 0);

    // The peer's calls were seen elsewhere and the other peer's history went; "notified" stays.
    settle(b.vault->update([&](VaultTransaction &tx) {
        auto preview = *tx.readLocal("callpreview:" + peer);
        preview["notified"] = 8;
        tx.write("callpreview:" + peer, preview);
    }));
    history->summaries = {{peer, 0, answered, 0}};
    EXPECT_TRUE(inbox(b).empty());
    EXPECT_FALSE(record(b, "callpreview:" + gone));
    EXPECT_EQ(record(b, "callpreview:" + peer)->at("notified"), 8);
    EXPECT_EQ(record(b, "callpreview:" + peer)->at("unread"), 0);
    EXPECT_EQ(settle(b.service->pendingCallNoticeId(peer)).value, 0);
    // The chat list takes the call's line.
    const auto previews = settle(b.service->previews());
    ASSERT_TRUE(previews.succeeded());
    ASSERT_TRUE(previews.value->count(peer));
    EXPECT_EQ(previews.value->at(peer).text, "Исходящий звонок · 1:05");
    EXPECT_FALSE(previews.value->at(peer).status.has_value());
}

TEST_F(ChatCallsTest, AMissedCallIsAnnouncedOnceWithItsIdUnlessMutedOrRefused)
{
    const auto bob = signUp("bob");
    auto b = device(bob);
    auto history = std::make_shared<ScriptedCallHistory>();
    b.service->setCallHistory(history);
    std::vector<std::pair<std::string, std::int64_t>> shown;
    bool answer = false;
    InboxHooks hooks;
    hooks.service = [&b]() -> QCoro::Task<std::shared_ptr<ChatService>> {
        auto service = b.service;
        co_return service;
    };
    hooks.notify = [&](std::string who, std::int64_t missedCall) -> QCoro::Task<bool> {
        shown.emplace_back(who, missedCall);
        co_return answer;
    };
    ChatInbox inbox(hooks);
    history->summaries = {{peer, 1, call(4, peer, "c4"), 4}};

    // The host did not show it: the notice stays due.
    ASSERT_TRUE(settle(inbox.check()).succeeded());
    EXPECT_EQ(inbox.unreadChats().at(peer), 1);
    EXPECT_EQ(record(b, "callpreview:" + peer)->at("notified"), 0);
    answer = true;
    const auto second = settle(inbox.check());
    ASSERT_TRUE(second.succeeded()) << failureText(second.error);
    EXPECT_EQ(shown.size(), 2u);
    ASSERT_TRUE(settle(inbox.check()).succeeded());
    EXPECT_EQ(shown, (std::vector<std::pair<std::string, std::int64_t>> {{peer, 4}, {peer, 4}}));
    EXPECT_EQ(record(b, "callpreview:" + peer)->at("notified"), 4);

    // A newer missed call is announced; in a muted chat nothing shows and the mark catches up.
    history->summaries = {{peer, 2, call(6, peer, "c6"), 6}};
    ASSERT_TRUE(settle(inbox.check()).succeeded());
    EXPECT_EQ(shown.back(), std::make_pair(peer, std::int64_t {6}));
    ASSERT_TRUE(settle(b.service->setChatPrefs(peer, true, std::nullopt)).succeeded());
    history->summaries = {{peer, 3, call(7, peer, "c7"), 7}};
    ASSERT_TRUE(settle(inbox.check()).succeeded());
    EXPECT_EQ(shown.size(), 3u);
    EXPECT_EQ(record(b, "callpreview:" + peer)->at("notified"), 7);
}

TEST_F(ChatCallsTest, AChatWithAnUnreadCallAnnouncesOnlyMessagesNotReadYet)
{
    const auto bob = signUp("bob");
    auto b = device(bob);
    auto history = std::make_shared<ScriptedCallHistory>();
    b.service->setCallHistory(history);
    // The call is unread but announced already: the chat counts, its call asks for nothing.
    history->summaries = {{peer, 1, call(4, peer, "c4"), 4}};
    std::vector<std::int64_t> shown;
    InboxHooks hooks;
    hooks.service = [&b]() -> QCoro::Task<std::shared_ptr<ChatService>> {
        auto service = b.service;
        co_return service;
    };
    hooks.notify = [&](std::string, std::int64_t missedCall) -> QCoro::Task<bool> {
        shown.push_back(missedCall);
        co_return true;
    };
    ChatInbox inbox(hooks);

    const struct
    {
        const char *why;
        std::int64_t readSequence; // the chat's read boundary, moved by any device of the account
        bool announced;
    } cases[] = {
        {"read on another device up to the newest message", 5, false},
        {"read further than the newest message", 9, false},
        {"read only part of the way", 3, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        shown.clear();
        ASSERT_TRUE(settle(b.vault->update([&](VaultTransaction &tx) {
            tx.write("callpreview:" + peer,
                Json {{"id", 4}, {"text", "Пропущенный звонок"},
                    {"time", "2026-01-01T10:00:00.000Z"}, {"own", false}, {"unread", 1},
                    {"incoming", 4}, {"notified", 4}});
            tx.write("inbox:" + peer, Json {{"incoming", 5}, {"notified", 2}});
            tx.write("state:" + peer, Json {{"cursor", 5}, {"readSequence", c.readSequence}});
        })).succeeded());
        ASSERT_TRUE(settle(inbox.check()).succeeded());
        EXPECT_EQ(inbox.unreadChats().count(peer), 1u);
        EXPECT_EQ(
            shown, c.announced ? std::vector<std::int64_t> {0} : std::vector<std::int64_t> {});
        EXPECT_EQ(record(b, "inbox:" + peer)->at("notified"), c.announced ? 5 : 2);
    }
}

} // namespace
} // namespace chats::test
