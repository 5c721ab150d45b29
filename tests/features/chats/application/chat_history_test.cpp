// The engine's side of the shared history against a history in memory that answers exactly
// what a case scripts: window loading, cursors, hostile pages and feeds, an offline start.
#include "chat_test_support.h"
#include "features/chats/application/chat_service.h"
#include "features/chats/domain/chat_failure.h"
#include "local_zone.h"
#include "scripted_history.h"

using namespace chats;
using namespace chats::test;

namespace {

// Fixed ids, because the cases spell out storage keys that contain them. Both are well-formed
// UUIDs, which the feeds check.
const std::string kOwn = "11111111-1111-4111-8111-111111111111";
const std::string kPeer = "22222222-2222-4222-8222-222222222222";

std::string uuid(int n)
{
    // 36 characters and the closing zero byte. The number fills the last twelve digits, so uuid(3)
    // ends in 000000000003 and ids sort in the order of their numbers.
    char text[37];
    std::snprintf(text, sizeof text, "aaaaaaaa-aaaa-4aaa-8aaa-%012d", n);
    return text;
}

// A history entry of a message from the peer (or to it) with message sequence n.
HistoryRecordEntry entry(int n, std::int64_t change, std::int64_t created, bool own = false)
{
    // The id inside the content equals the record's own id, and sender and recipient are the two
    // parties of the chat. The cases with bad records break one of these rules at a time.
    Json content {{"version", 1}, {"id", uuid(n)}, {"sender", own ? kOwn : kPeer},
        {"recipient", own ? kPeer : kOwn}, {"text", "сообщение " + std::to_string(n)},
        {"time", "2026-01-01T00:00:00.000Z"}, {"sequence", n}};
    // The order is id, revision, change number, creation number, content. The change number drives
    // the change cursor and the creation number the bound for older pages, so entry(4, 7, 4) was
    // created fourth but changed seventh.
    return HistoryRecordEntry {uuid(n), 1, change, created, content};
}

// Sets up one service over a vault file in a temporary directory, with ScriptedHistory in the
// server's place. The directory, protector, keychain and history outlive stop() and start(), so a
// case can call the two in turn to act out a restart over the same data.
class ChatHistoryTest : public ::testing::Test
{
protected:
    void SetUp() override { start(); }
    void TearDown() override { stop(); }
    void start()
    {
        m_vault
            = openVault(m_dir.filePath("own.sqlite").toStdString(), kOwn, m_protector, m_keychain);
        ASSERT_TRUE(m_vault);
        // Built anew at each start, so whatever the service held only in memory is lost and has to
        // come back from the vault or the history.
        m_service = std::make_shared<ChatService>(
            kOwn, m_vault, nullptr, std::make_shared<MemoryChatStateSharing>());
        m_service->setHistory(m_history);
    }
    void stop()
    {
        // The service is disposed before its vault closes, since it still works with the vault
        // until then. The pointer is null when a case has already let go of the service itself.
        if (m_service)
            settle(m_service->dispose());
        settle(m_vault->close());
    }
    std::optional<Json> stored(const std::string &key)
    {
        // Stays empty when the key is absent, so a check of the result doubles as a check that the
        // record exists.
        std::optional<Json> value;
        run(*m_vault, [&](VaultTransaction &tx) { value = tx.readLocal(key); });
        return value;
    }
    std::vector<std::string> texts()
    {
        // This does more than read: opening the view also loads the window, catches up with
        // changes and runs the upload, using up scripted pages on the way. Several cases call it
        // only for that and ignore the result. A failed view is reported as a test failure and
        // gives an empty list.
        const auto view = settle(m_service->view(kPeer));
        EXPECT_TRUE(view.succeeded()) << (view.error ? failureText(view.error) : "");
        std::vector<std::string> out;
        if (view.succeeded()) {
            for (const auto &m : view.value->messages)
                out.push_back(m.text());
        }
        return out;
    }

    // Declared first and so destroyed last, after the vault whose file lies in it.
    QTemporaryDir m_dir;
    std::shared_ptr<TestProtector> m_protector = std::make_shared<TestProtector>();
    std::shared_ptr<core::MemoryKeyValueStore> m_keychain
        = std::make_shared<core::MemoryKeyValueStore>();
    std::shared_ptr<ScriptedHistory> m_history = std::make_shared<ScriptedHistory>();
    std::shared_ptr<ChatVault> m_vault;
    std::shared_ptr<ChatService> m_service;
};

TEST_F(ChatHistoryTest, AWindowGrowsPageByPageAndItsCursorNeverMovesBack)
{
    // Newest first; no latest sequence, so the change cursor is the first entry's.
    m_history->pages.push_back({{entry(4, 7, 4), entry(3, 5, 3)}, 3, true, std::nullopt});
    // The page came newest first, but the view lists messages oldest first.
    EXPECT_EQ(texts(), (std::vector<std::string> {"сообщение 3", "сообщение 4"}));
    // The first page is asked for with 0. Its bound, 3, is kept as "before" for the next older
    // page, while 7, the change number of entry 4, becomes the change cursor.
    EXPECT_EQ(m_history->pagesAsked, (std::vector<std::int64_t> {0}));
    EXPECT_EQ(stored("history-cache:" + kPeer)->at("before"), 3);
    EXPECT_EQ(stored("history-changes:" + kPeer)->at("cursor"), 7);

    // A change page with a lower cursor leaves the stored one.
    m_history->changePages.push_back({{}, 2, false, std::nullopt});
    texts();
    EXPECT_EQ(stored("history-changes:" + kPeer)->at("cursor"), 7);

    m_history->pages.push_back({{entry(2, 3, 2), entry(1, 2, 1)}, 0, false, std::nullopt});
    // The result says whether anything older remains. This page reports no more, so it is false
    // even though two messages were added.
    EXPECT_FALSE(*settle(m_service->loadOlder(kPeer)).value);
    EXPECT_EQ(m_history->pagesAsked, (std::vector<std::int64_t> {0, 3}));
    // Without a "before" there is nothing left to ask for, which is how the next call knows to
    // make no request.
    EXPECT_FALSE(stored("history-cache:" + kPeer)->contains("before"));
    EXPECT_EQ(texts(),
        (std::vector<std::string> {"сообщение 1", "сообщение 2", "сообщение 3", "сообщение 4"}));
    // The window reaches the first record: no request.
    EXPECT_FALSE(*settle(m_service->loadOlder(kPeer)).value);
    EXPECT_EQ(m_history->pagesAsked.size(), 2u);
}

TEST_F(ChatHistoryTest, AServerThatChangesItsOrderingReloadsTheFirstPage)
{
    // With no latest sequence in the page, the window starts out without the byCreation mark.
    m_history->pages.push_back({{entry(4, 7, 4)}, 4, true, std::nullopt});
    texts();
    // The older page now reports a latest sequence: the window is built again from the top.
    m_history->pages.push_back({{entry(3, 5, 3)}, 3, true, 9});
    m_history->pages.push_back({{entry(5, 9, 5), entry(4, 7, 4)}, 4, true, 9});
    EXPECT_TRUE(*settle(m_service->loadOlder(kPeer)).value);
    // First page, older page below 4, then the first page again. The older page that revealed the
    // new ordering is not joined to the window built under the old one.
    EXPECT_EQ(m_history->pagesAsked, (std::vector<std::int64_t> {0, 4, 0}));
    EXPECT_TRUE(stored("history-cache:" + kPeer)->value("byCreation", false));
    EXPECT_EQ(stored("history-changes:" + kPeer)->at("cursor"), 9);
}

TEST_F(ChatHistoryTest, AnOlderPageThatDoesNotReachBelowTheWindowIsRefused)
{
    // The window holds the messages created at 4 and 5, and its bound is 4. An older page must
    // therefore have a bound below 4 and only records created below 4.
    const HistoryRecordPage newest {{entry(5, 9, 5), entry(4, 7, 4)}, 4, true, 9};
    m_history->pages.push_back(newest);
    const std::vector<std::string> shown {"сообщение 4", "сообщение 5"};
    EXPECT_EQ(texts(), shown);
    // Each page breaks the rule in its own way. In the last one the bound of 3 is fine, but entry
    // 4 was created at 4, which is not below the bound asked for.
    const struct
    {
        const char *why;
        HistoryRecordPage page;
    } refused[] = {
        {"the newest page again", newest},
        {"a bound that stays", {{entry(3, 5, 3)}, 4, true, 9}},
        {"a bound above the one asked for", {{entry(3, 5, 3)}, 6, true, 9}},
        {"a record at the bound", {{entry(4, 7, 4), entry(3, 5, 3)}, 3, true, 9}},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.why);
        m_history->pages.push_back(c.page);
        const auto older = settle(m_service->loadOlder(kPeer));
        ASSERT_TRUE(older.failedWith<ChatFailure>());
        EXPECT_EQ(failureText(older.error), "Неверный ответ загрузки истории.");
        // The stored bound has not moved, so each retry asks for the same place and the next case
        // starts from the same window.
        EXPECT_EQ(m_history->pagesAsked.back(), 4);
        EXPECT_EQ(stored("history-cache:" + kPeer)->at("before"), 4);
        EXPECT_EQ(texts(), shown);
    }
    // After four refusals a proper page is still accepted: its record and its bound are both 3,
    // below 4.
    m_history->pages.push_back({{entry(3, 5, 3)}, 3, false, 9});
    EXPECT_FALSE(*settle(m_service->loadOlder(kPeer)).value);
    EXPECT_EQ(texts(), (std::vector<std::string> {"сообщение 3", "сообщение 4", "сообщение 5"}));
}

TEST_F(ChatHistoryTest, APageWithOneBadRecordIsRefusedWhole)
{
    // Each case spoils one field of an otherwise valid record, so the refusal can only come from
    // that field.
    struct Case
    {
        const char *name;
        std::function<void(HistoryRecordEntry &)> spoil;
    };
    const std::vector<Case> cases {
        {"transport key", [](auto &e) { e.content["ciphertext"] = "AAAA"; }},
        {"third party", [](auto &e) { e.content["recipient"] = uuid(99); }},
        {"id differs from the record", [](auto &e) { e.content["id"] = uuid(98); }},
        {"sequence zero", [](auto &e) { e.content["sequence"] = 0; }},
        {"time not a date", [](auto &e) { e.content["time"] = "вчера"; }},
        {"text not a string", [](auto &e) { e.content["text"] = 5; }},
    };
    for (const auto &c : cases) {
        auto bad = entry(2, 3, 2);
        c.spoil(bad);
        // The good record comes first in the page. If records were stored as they were read, it
        // would be in the vault by the time the bad one is found.
        m_history->pages.push_back({{entry(3, 4, 3), bad}, 0, false, std::nullopt});
        const auto view = settle(m_service->view(kPeer));
        ASSERT_TRUE(view.failedWith<ChatFailure>()) << c.name;
        EXPECT_EQ(failureText(view.error), "История чата повреждена. Загрузка остановлена.")
            << c.name;
        // With no window stored, the next case asks for a first page again instead of catching up
        // on changes.
        EXPECT_FALSE(stored("history-cache:" + kPeer)) << c.name;
        EXPECT_FALSE(stored("history:" + kPeer + ":" + uuid(3))) << c.name;
    }
}

TEST_F(ChatHistoryTest, FeedsRefuseMalformedPagesBeforeTheyChangeAnything)
{
    m_history->pages.push_back({{entry(3, 4, 3)}, 0, false, std::nullopt});
    texts();
    struct Case
    {
        const char *name;
        DeletionPage page;
        const char *text;
    };
    // An entry is message id, peer and sequence; then come the page's next cursor and whether more
    // follows. The stored cursor is 0, so sequence 0 is not above it. The next cursor must match
    // the last entry, 1 and not 5. An empty page that promises more would have the reader ask for
    // the same place without end.
    const std::vector<Case> cases {
        {"id not a UUID", {{{"not-an-id", kPeer, 1}}, 1, false}, "Неверная отметка удаления."},
        {"peer not a UUID", {{{uuid(3), "peer", 1}}, 1, false}, "Неверная отметка удаления."},
        {"sequence not above the cursor", {{{uuid(3), kPeer, 0}}, 0, false},
            "Неверная отметка удаления."},
        {"next cursor elsewhere", {{{uuid(3), kPeer, 1}}, 5, false}, "Неверный курсор удалений."},
        {"empty with more", {{}, 0, true}, "Неверный курсор удалений."},
    };
    for (const auto &c : cases) {
        m_history->deletionPages.push_back(c.page);
        const auto pulled = settle(m_service->syncDeletions());
        ASSERT_TRUE(pulled.failedWith<HistoryError>()) << c.name;
        EXPECT_EQ(failureText(pulled.error), c.text) << c.name;
        // A feed with nothing new writes no cursor: none stored reads as 0.
        EXPECT_EQ(stored("deletions").value_or(Json {{"cursor", 0}}).value("cursor", -1), 0)
            << c.name;
        // Even where the entry itself is sound and only the page's cursor is wrong, the message
        // must not be marked deleted.
        EXPECT_FALSE(stored("deleted:" + kPeer + ":" + uuid(3))) << c.name;
    }
    // A good mark erases the message for good and moves the cursor.
    m_history->deletionPages.push_back({{{uuid(3), kPeer, 4}}, 4, false});
    ASSERT_TRUE(settle(m_service->syncDeletions()).succeeded());
    EXPECT_EQ(stored("deletions")->at("cursor"), 4);
    EXPECT_TRUE(stored("deleted:" + kPeer + ":" + uuid(3)));
    EXPECT_TRUE(texts().empty());

    // The state feed: the own id only moves the cursor; an entry not above it stops the page.
    SharedStatePage own {{{kOwn, 3, std::nullopt}}, 3, false};
    m_history->statePages.push_back(own);
    ASSERT_TRUE(settle(m_service->syncChanges()).succeeded());
    EXPECT_EQ(stored("state-changes")->at("cursor"), 3);
    // The stored cursor is already 3, so an entry with sequence 3 is not above it and the state in
    // it is not taken.
    SharedStatePage back {{{kPeer, 3, SharedChatState {1, Json {{"version", 1}}}}}, 3, false};
    m_history->statePages.push_back(back);
    const auto refused = settle(m_service->syncChanges());
    ASSERT_TRUE(refused.failedWith<HistoryError>());
    EXPECT_EQ(failureText(refused.error), "Неверная лента состояний чатов.");
    // An empty page with more to come makes no progress, just as in the deletion feed.
    m_history->statePages.push_back({{}, 3, true});
    EXPECT_EQ(
        failureText(settle(m_service->syncChanges()).error), "Неверная страница состояний чатов.");
    EXPECT_EQ(stored("state-changes")->at("cursor"), 3);
}

TEST_F(ChatHistoryTest, TheStateFeedTakesNoStateOlderThanOneSeenNorOneWithoutItsPins)
{
    const std::string stale = "Сервер вернул устаревшее состояние чата. Переписка приостановлена.";
    // A null remote leaves the key out altogether, which is how a state without its pinned key is
    // made.
    const auto signal = [](int cursor, const char *remote, bool verified) {
        Json out {{"version", 1}, {"cursor", cursor}, {"verified", verified}};
        if (remote)
            out["remote"] = remote;
        return out;
    };
    // The revision is written inside the state as well as beside it in SharedChatState. The two
    // can then disagree, which is what gives away an old state served under a new number.
    const auto sealed = [](std::int64_t revision, Json signal) {
        return Json {{"version", 1}, {"revision", revision}, {"signal", std::move(signal)}};
    };
    std::int64_t sequence = 0;
    const auto feed = [&](SharedChatState state) {
        // Each call uses a new feed sequence, so the page itself is always in order. The pull must
        // succeed even when the state in it is refused: a bad state stops its chat, not the feed.
        ++sequence;
        m_history->statePages.push_back({{{kPeer, sequence, std::move(state)}}, sequence, false});
        const auto pulled = settle(m_service->syncChanges());
        EXPECT_TRUE(pulled.succeeded()) << (pulled.error ? failureText(pulled.error) : "");
    };
    // The cursor inside the signal part tells which state the device holds. The refused states
    // carry 5, so a reading of 3 proves that none of them was taken.
    const auto cursor = [&] { return stored("state:" + kPeer)->value("cursor", -1); };
    // A state as written before the revision was sealed in it is taken, and so is a sealed one.
    feed({1, Json {{"version", 1}, {"signal", signal(1, "pin", false)}}});
    EXPECT_EQ(cursor(), 1);
    feed({3, sealed(3, signal(3, "pin", true))});
    EXPECT_EQ(cursor(), 3);
    // The highest revision seen is kept under its own key, apart from the state.
    EXPECT_EQ(stored("state-seen:" + kPeer)->at("revision"), 3);

    // All of these come under number 5, above the 3 held, so the number alone would let them in.
    // They fail on what is inside: a sealed revision of 1 or none at all, a pin that is missing or
    // different, or a safety code check that went from true to false.
    const struct
    {
        const char *why;
        SharedChatState state;
    } refused[] = {
        {"an old state under a newer number", {5, sealed(1, signal(5, "pin", true))}},
        {"a state sealed before revisions were, after a sealed one",
            {5, Json {{"version", 1}, {"signal", signal(5, "pin", true)}}}},
        {"without the pinned key", {5, sealed(5, signal(5, nullptr, true))}},
        {"with another pinned key", {5, sealed(5, signal(5, "other", true))}},
        {"without the safety code check", {5, sealed(5, signal(5, "pin", false))}},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.why);
        feed(c.state);
        EXPECT_EQ(cursor(), 3);
        // The refused number 5 is not recorded as held either.
        EXPECT_EQ(stored("state-revision:" + kPeer)->at("revision"), 3);
        // The chat says so once, at its next operation.
        const auto view = settle(m_service->view(kPeer));
        ASSERT_TRUE(view.failedWith<ChatFailure>());
        EXPECT_EQ(failureText(view.error), stale);
        EXPECT_TRUE(settle(m_service->view(kPeer)).succeeded());
    }
    // A refusal does not block the chat for good: a newer state with the same pin and the check
    // still in place is taken.
    feed({6, sealed(6, signal(6, "pin", true))});
    EXPECT_EQ(cursor(), 6);
    EXPECT_EQ(stored("state-seen:" + kPeer)->at("revision"), 6);
}

TEST_F(ChatHistoryTest, AnOlderVersionOfARecordNeverReplacesTheOneHeld)
{
    auto edited = entry(3, 5, 3);
    edited.revision = 2;
    edited.content["text"] = "исправлено";
    // The record held is revision 2 with change number 5. The copies handed back later have higher
    // change numbers, 6 and 7, but revision 1, and the revision decides.
    m_history->pages.push_back({{edited}, 0, false, std::nullopt});
    EXPECT_EQ(texts(), (std::vector<std::string> {"исправлено"}));
    // The server hands back the first version: in the change feed, and as the first page of a
    // window built again after a restart.
    m_history->changePages.push_back({{entry(3, 6, 3)}, 6, false, std::nullopt});
    EXPECT_EQ(texts(), (std::vector<std::string> {"исправлено"}));
    stop();
    start();
    // This change page says that more follows, and the window is then asked for again from the
    // top. That makes the second entry in pagesAsked and brings the old version in by the other
    // route.
    m_history->changePages.push_back({{entry(3, 7, 3)}, 7, true, std::nullopt});
    m_history->pages.push_back({{entry(3, 7, 3)}, 0, false, std::nullopt});
    EXPECT_EQ(texts(), (std::vector<std::string> {"исправлено"}));
    EXPECT_EQ(m_history->pagesAsked.size(), 2u);
}

TEST_F(ChatHistoryTest, TheUploadPublishesOnlyWhatMayBeSharedAndDropsWhatTheServerHolds)
{
    const auto own = entry(3, 4, 3, true);
    const auto theirs = entry(2, 3, 2);
    const auto other = entry(1, 2, 1, true);
    m_history->pages.push_back({{own, theirs, other}, 0, false, std::nullopt});
    texts();
    // All three keys name the same peer; the part after it is the sender, so own messages carry
    // kOwn there and the peer's carry kPeer.
    const auto ownKey = "message:" + kPeer + ":" + kOwn + ":" + uuid(3);
    const auto theirKey = "message:" + kPeer + ":" + kPeer + ":" + uuid(2);
    const auto otherKey = "message:" + kPeer + ":" + kOwn + ":" + uuid(1);
    run(*m_vault, [&](VaultTransaction &tx) {
        // An own edit still unsent: the record shows it, the history must not yet.
        Json edited = own.content;
        edited["text"] = "исправлено";
        edited["edited"] = true;
        tx.write(ownKey, edited);
        // The pending edit is a message of its own, with uuid(3) as its target. It is what marks
        // the changed text of that message as not yet sent.
        tx.write("message:" + kPeer + ":" + kOwn + ":" + uuid(9),
            Json {{"version", 1}, {"id", uuid(9)}, {"sender", kOwn}, {"recipient", kPeer},
                {"text", "исправлено"}, {"time", "2026-01-01T00:00:00.000Z"}, {"kind", "edit"},
                {"target", uuid(3)}, {"pending", true}, {"consentId", "c"}});
        // Equal to its copy but for a later expiry: the copy's earlier one stands.
        Json later = theirs.content;
        later["expiresAt"] = "2999-01-01T00:00:00.000Z";
        tx.write(theirKey, later);
        // The server deleted this one meanwhile.
        Json hidden = other.content;
        hidden["hidden"] = true;
        tx.write(otherKey, hidden);
    });
    // The copy of the peer's message expires in 2030 and the local record in 2999. The earlier
    // time wins, so the local record has nothing new to offer.
    run(*m_vault, [&](VaultTransaction &tx) {
        Json copy = theirs.content;
        copy["expiresAt"] = "2030-01-01T00:00:00.000Z";
        tx.storeHistory(kPeer, uuid(2), HistoryCopy {2, copy, 2});
    });
    m_history->gone.insert(uuid(1));
    // Taken after the window is loaded, so the comparison below counts only uploads made by the
    // next view.
    const auto puts = m_history->puts;
    texts();

    // Nothing of the unsent edit left the device, and its record stays.
    EXPECT_FALSE(m_history->records.count(uuid(3)));
    const auto kept = stored(ownKey);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->at("text"), "исправлено");
    // The later local expiry gives way: nothing to send, the record is dropped.
    EXPECT_FALSE(m_history->records.count(uuid(2)));
    EXPECT_FALSE(stored(theirKey));
    // A record the server deleted is erased here instead of failing the upload.
    EXPECT_GT(m_history->puts, puts);
    EXPECT_TRUE(stored("deleted:" + kPeer + ":" + uuid(1)));
    EXPECT_FALSE(stored(otherKey));
    const auto view = settle(m_service->view(kPeer));
    ASSERT_TRUE(view.succeeded());
    for (const auto &m : view.value->messages)
        EXPECT_NE(m.id(), uuid(1));
}

TEST_F(ChatHistoryTest, AnExpiryIsNeverPushedBackAndOneWithoutAZoneIsLocalTime)
{
    // In this notation the sign is reversed: UTC-3 is a clock three hours ahead of UTC. At 12:00
    // UTC the local clock shows 15:00, and the expiry made below reads 14:00 with no zone. That is
    // an hour past as local time but two hours ahead if taken for UTC.
    const testing_support::LocalZone ahead("UTC-3");
    m_history->pages.push_back({{entry(3, 4, 3), entry(2, 3, 2)}, 0, false, std::nullopt});
    texts();
    const auto twoKey = "message:" + kPeer + ":" + kPeer + ":" + uuid(2);
    // Two hours ahead as UTC, but an hour past on this machine's clock.
    const auto wall = core::UtcTime::fromMicroseconds(
        core::UtcTime::now().microsecondsSinceEpoch() + 2LL * 3600 * 1'000'000)
                          .toIso8601()
                          .substr(0, 19);
    run(*m_vault, [&](VaultTransaction &tx) {
        // A copy stored before expiries were checked, under a record that started its expiry.
        Json soon = entry(2, 3, 2).content;
        // This cannot be read as a date, so it must not win over the real expiry in the local
        // record.
        soon["expiresAt"] = "soon";
        tx.storeHistory(kPeer, uuid(2), HistoryCopy {2, soon, 2});
        Json started = entry(2, 3, 2).content;
        started["expiresAt"] = "2999-01-01T00:00:00.000Z";
        tx.write(twoKey, started);
        Json passed = entry(3, 4, 3).content;
        passed["expiresAt"] = wall;
        tx.storeHistory(kPeer, uuid(3), HistoryCopy {2, passed, 3});
    });

    EXPECT_EQ(texts(), (std::vector<std::string> {"сообщение 2"}));
    // The expired message leaves a mark under its full record key, which the view no longer shows
    // as a message.
    EXPECT_TRUE(stored("expired:message:" + kPeer + ":" + kPeer + ":" + uuid(3)));
    texts();
    // The started expiry went up over the copy's unreadable one, not the other way round.
    ASSERT_TRUE(m_history->records.count(uuid(2)));
    EXPECT_EQ(m_history->records[uuid(2)].content.at("expiresAt"), "2999-01-01T00:00:00.000Z");
}

TEST_F(ChatHistoryTest, AnOfflineStartUsesTheStoredWindowAndCatchesUpLater)
{
    m_history->pages.push_back({{entry(3, 4, 3)}, 0, false, std::nullopt});
    EXPECT_EQ(texts(), (std::vector<std::string> {"сообщение 3"}));
    stop();
    start();
    m_history->offline = true;
    EXPECT_EQ(texts(), (std::vector<std::string> {"сообщение 3"}));
    // Counted after one failed catch-up, so a larger number later means a new try and not the
    // first one.
    const auto tried = m_history->changesAsked.size();
    // The window is in memory, yet the next operation tries the catch-up again.
    EXPECT_EQ(texts(), (std::vector<std::string> {"сообщение 3"}));
    EXPECT_GT(m_history->changesAsked.size(), tried);
    m_history->offline = false;
    m_history->changePages.push_back({{entry(4, 6, 4)}, 6, false, std::nullopt});
    EXPECT_EQ(texts(), (std::vector<std::string> {"сообщение 3", "сообщение 4"}));
    // The only page request is the very first. After the restart the window came from the vault,
    // and the new message arrived through the change feed.
    EXPECT_EQ(m_history->pagesAsked.size(), 1u);

    // A chat that never had a window cannot open offline.
    m_history->offline = true;
    // No window was ever stored for this id, so there is nothing to fall back on and the view
    // fails instead of showing an empty chat.
    const auto fresh = settle(m_service->view(uuid(50)));
    EXPECT_TRUE(fresh.failedWith<ChatFailure>());
}

} // namespace

TEST_F(ChatHistoryTest, TheViewHoldsTheNewestPageAndScrollsBackThroughTheVaultFirst)
{
    // Two full views and 50 messages more, so scrolling back takes one full step and one short
    // one.
    const auto total = static_cast<int>(ChatService::kViewPage) * 2 + 50;
    HistoryRecordPage page;
    for (int n = total; n >= 1; --n)
        page.entries.push_back(entry(n, n, n));
    page.cursor = 0;
    m_history->pages.push_back(page);
    // Gives the newest messages up to the count, oldest first, by starting at total - count + 1.
    const auto shownTexts = [&](std::size_t count) {
        std::vector<std::string> out;
        for (int n = total - static_cast<int>(count) + 1; n <= total; ++n)
            out.push_back("сообщение " + std::to_string(n));
        return out;
    };
    auto view = settle(m_service->view(kPeer));
    ASSERT_TRUE(view.succeeded());
    EXPECT_EQ(view.value->messages.size(), ChatService::kViewPage);
    EXPECT_TRUE(view.value->hasOlder);
    EXPECT_EQ(texts(), shownTexts(ChatService::kViewPage));

    // Each page back comes from this device; the server's history is not asked again.
    EXPECT_TRUE(*settle(m_service->loadOlder(kPeer)).value);
    EXPECT_EQ(texts(), shownTexts(ChatService::kViewPage * 2));
    EXPECT_TRUE(*settle(m_service->loadOlder(kPeer)).value);
    EXPECT_EQ(texts(), shownTexts(static_cast<std::size_t>(total)));
    // Reading the view again keeps the range opened by loadOlder, and with all messages shown
    // nothing older is left.
    view = settle(m_service->view(kPeer));
    EXPECT_FALSE(view.value->hasOlder);
    EXPECT_FALSE(*settle(m_service->loadOlder(kPeer)).value);
    EXPECT_EQ(m_history->pagesAsked, (std::vector<std::int64_t> {0}));
}

TEST_F(ChatHistoryTest, APageBackHoldsOnlyWhatLiesBelowTheViewAndTheViewKeepsIt)
{
    const auto total = static_cast<int>(ChatService::kViewPage) * 2 + 50;
    HistoryRecordPage page;
    for (int n = total; n >= 1; --n)
        page.entries.push_back(entry(n, n, n));
    m_history->pages.push_back(page);
    const auto range = [](int from, int to) {
        std::vector<std::string> out;
        for (int n = from; n <= to; ++n)
            out.push_back("сообщение " + std::to_string(n));
        return out;
    };
    // The oldest message in the first view, kViewPage + 51. The page below it runs from 51 to
    // kViewPage + 50, a full page, and the last one holds 1 to 50.
    const int shown = total - static_cast<int>(ChatService::kViewPage) + 1;
    EXPECT_EQ(texts(), range(shown, total));
    struct Step
    {
        int from;
        int to;
        bool hasOlder;
    };
    // Each page is the one below the last, oldest first, never a message shown already.
    for (const auto &step : std::vector<Step> {{51, shown - 1, true}, {1, 50, false}}) {
        SCOPED_TRACE(step.from);
        // Unlike loadOlder, which only says whether more remains, this returns the added messages
        // themselves.
        const auto older = settle(m_service->loadOlderPage(kPeer));
        ASSERT_TRUE(older.succeeded());
        std::vector<std::string> got;
        for (const auto &m : older.value->messages)
            got.push_back(m.text());
        EXPECT_EQ(got, range(step.from, step.to));
        EXPECT_EQ(older.value->hasOlder, step.hasOlder);
        EXPECT_TRUE(older.value->local);
        // A view read after it reaches as far down.
        EXPECT_EQ(texts(), range(step.from, total));
    }
    // Asking again at the very start succeeds with an empty page and is not an error.
    const auto end = settle(m_service->loadOlderPage(kPeer));
    EXPECT_TRUE(end.value->messages.empty());
    EXPECT_FALSE(end.value->hasOlder);
    EXPECT_EQ(m_history->pagesAsked, (std::vector<std::int64_t> {0}));
}

// The service goes (disposed, its last reference dropped) while the state feed's pull is still
// out: every caller sharing that pull ends at once with the closing text instead of waiting on
// the network, a later caller is refused without a new pull, and once the pull comes back
// nothing holds the service any more.
TEST_F(ChatHistoryTest, CallersOfAPendingPullEndWhenTheServiceGoesAndTheServiceIsFreedAfter)
{
    m_history->holdStates = true;
    struct Waiter
    {
        bool ended = false;
        std::string failure;
    };
    // The lambda captures nothing and takes its arguments by value, so they live in the coroutine
    // itself and stay valid after the call returns. Only ChatFailure is caught: any other
    // exception would leave ended false and fail the wait below.
    auto wait = [](QCoro::Task<void> task, std::shared_ptr<Waiter> out) -> QCoro::Task<void> {
        try {
            co_await std::move(task);
        } catch (const ChatFailure &e) {
            out->failure = e.message();
        }
        out->ended = true;
    };
    const auto sync = std::make_shared<Waiter>();
    const auto view = std::make_shared<Waiter>();
    wait(m_service->syncChanges(kPeer), sync);
    // The service is passed in as an argument, so this coroutine holds a reference of its own
    // until the view ends. The service can be freed only after that.
    wait([](std::shared_ptr<ChatService> s) -> QCoro::Task<void> { co_await s->view(kPeer); }(
                                                m_service),
        view);
    // Two callers but one request: the view joins the pull already started by syncChanges.
    ASSERT_TRUE(spinUntil([&] { return m_history->statesAsked == 1; }));
    // The condition is never true, so this just runs the event loop for 50 ms, giving a caller
    // that ends too early the time to show it.
    spinUntil([] { return false; }, std::chrono::milliseconds(50));
    ASSERT_FALSE(sync->ended || view->ended) << "both wait on the held pull";

    // A weak pointer lets the case watch the service go without keeping it alive.
    const std::weak_ptr<ChatService> service = m_service;
    ASSERT_TRUE(settle(m_service->dispose()).succeeded());
    m_service.reset();
    // The pull is still held at this point, so the callers can end only because the service was
    // disposed.
    EXPECT_TRUE(
        spinUntil([&] { return sync->ended && view->ended; }, std::chrono::milliseconds(500)))
        << "a caller still waits on the network after its service went";
    EXPECT_EQ(sync->failure, "Хранилище закрывается.");
    EXPECT_EQ(view->failure, "Хранилище закрывается.");
    // The service may still be alive here because of the held pull. The reference taken by lock()
    // ends with this block; kept any longer, it would make the expiry check below fail.
    if (const auto held = service.lock()) {
        EXPECT_EQ(failureText(settle(held->syncChanges(kPeer)).error), "Хранилище закрывается.");
        EXPECT_EQ(m_history->statesAsked, 1) << "no new pull after the service went";
    }

    // Lets the held pull come back, after which the last reference to the service must go.
    m_history->holdStates = false;
    EXPECT_TRUE(spinUntil([&] { return service.expired(); }, std::chrono::seconds(3)))
        << "the service is still held after its last pull ended";
}

TEST_F(ChatHistoryTest, PreparingAnotherDeviceStopsAtTheFirstChatThatFails)
{
    // Two chats with only erase markers; the first in order cannot load its window.
    const auto other = uuid(7);
    // Chats are taken in the order of their ids: kPeer begins with 2 and the other id with a, so
    // kPeer comes first and is the one that fails.
    run(*m_vault, [&](VaultTransaction &tx) {
        tx.write("erase:" + kPeer + ":" + uuid(50), Json::object());
        tx.write("erase:" + other + ":" + uuid(51), Json::object());
    });
    int pages = 0;
    // Only the first request throws; later ones get an empty page. The counter shows how many
    // chats were tried.
    m_history->pageOf = [&](std::int64_t) -> HistoryRecordPage {
        if (pages++ == 0)
            throw HistoryError("Неверный ответ загрузки истории.");
        return {};
    };
    // The failure is reported as false and not thrown. Nothing has been removed from the history
    // at this point, so the whole step can be repeated.
    EXPECT_FALSE(*settle(m_service->prepareMultiDevice()).value);
    EXPECT_EQ(pages, 1) << "the chat after the failing one was prepared too";
    EXPECT_TRUE(m_history->removed.empty());

    // The second run finds both erase markers still in place and removes the two messages in chat
    // order.
    EXPECT_TRUE(*settle(m_service->prepareMultiDevice()).value);
    EXPECT_EQ(m_history->removed, (std::vector<std::string> {uuid(50), uuid(51)}));
}
