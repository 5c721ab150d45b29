// The vault's message indexes: every targeted read agrees with the whole chat, the entries follow
// writes, deletions and failed transactions, and a vault written before them gets them once.
#include "chat_test_support.h"

#include <sqlite3.h>

using namespace chats;
using namespace chats::test;

namespace {

const std::string kOwn = "5b0e7a52-3c1f-4d2a-9b7e-0c4d1e2f3a4b";
const std::string kPeer = "8a1d2c3b-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

std::string uuid(int n)
{
    char text[37];
    std::snprintf(text, sizeof text, "aaaaaaaa-aaaa-4aaa-8aaa-%012d", n);
    return text;
}

Json sent(int n, const std::string &sender, Json extra = Json::object())
{
    Json m {{"version", 1}, {"id", uuid(n)}, {"sender", sender},
        {"recipient", sender == kOwn ? kPeer : kOwn}, {"text", "сообщение " + std::to_string(n)},
        {"time", "2026-01-01T00:00:00.000Z"}, {"pending", false}, {"sequence", n}};
    m.update(extra);
    return m;
}

std::string key(const Json &m)
{
    return "message:" + kPeer + ":" + m["sender"].get<std::string>() + ":"
        + m["id"].get<std::string>();
}

std::vector<std::string> idsOf(const std::vector<LocalMessage> &messages)
{
    std::vector<std::string> ids;
    for (const auto &m : messages)
        ids.push_back(m.id());
    return ids;
}

void rawExec(const std::string &path, const char *sql)
{
    sqlite3 *db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    sqlite3_close(db);
}

class ChatVaultIndexTest : public VaultFileTest
{
protected:
    ChatVaultIndexTest()
        : VaultFileTest(kOwn)
    { }

    // A chat of every kind of row: local rows and history copies, one message held both ways,
    // pending ones, controls (one before its target), timers and expiries, markers.
    static void fill(VaultTransaction &tx)
    {
        std::map<std::string, HistoryCopy> copies;
        for (int n = 1; n <= 6; ++n)
            copies[uuid(n)] = HistoryCopy {1, sent(n, n % 2 ? kPeer : kOwn), n};
        copies[uuid(7)] = HistoryCopy {
            1, sent(7, kPeer, {{"kind", "edit"}, {"target", uuid(3)}, {"text", "правка"}}), 7};
        tx.replaceHistory(kPeer, copies, std::nullopt, false);
        tx.write(key(sent(4, kOwn)), sent(4, kOwn, {{"ttl", 300}}));
        tx.write(key(sent(8, kPeer)),
            sent(8, kPeer, {{"kind", "react"}, {"react", {{"target", uuid(9)}, {"emoji", "👍"}}}}));
        tx.write(key(sent(9, kPeer)), sent(9, kPeer, {{"expiresAt", "2026-01-02T00:00:00.000Z"}}));
        tx.write(key(sent(10, kPeer)), sent(10, kPeer));
        tx.write("deleted:" + kPeer + ":" + uuid(10), Json::object());
        tx.remove(key(sent(5, kPeer)));
        for (int n : {12, 11}) {
            Json pending = sent(n, kOwn, {{"pending", true}, {"queued", true}});
            pending.erase("sequence");
            pending["time"] = "2026-01-03T00:00:" + std::to_string(n) + ".000Z";
            tx.write(key(pending), pending);
        }
    }
};

} // namespace

TEST_F(ChatVaultIndexTest, TargetedReadsAgreeWithTheWholeChat)
{
    auto vault = open();
    ASSERT_TRUE(vault);
    run(*vault, [](VaultTransaction &tx) {
        fill(tx);
        const auto all = tx.messages(kPeer);
        const auto where = [&](auto keep) {
            std::vector<std::string> ids;
            for (const auto &m : all) {
                if (keep(m))
                    ids.push_back(m.id());
            }
            return ids;
        };
        auto newest = tx.newestSent(kPeer, 100);
        VaultTransaction::displayOrder(newest);
        const struct
        {
            const char *why;
            std::vector<std::string> got;
            std::vector<std::string> expected;
        } cases[] = {
            {"sent and received, newest first then ordered", idsOf(newest),
                where([](const LocalMessage &m) { return !m.pending(); })},
            {"the queue", idsOf(tx.pendingMessages(kPeer)),
                where([](const LocalMessage &m) { return m.pending(); })},
            {"controls of a target", idsOf(tx.controlsOf(kPeer, std::set {uuid(9)})),
                std::vector<std::string> {uuid(8)}},
            {"every control", idsOf(tx.controlsOf(kPeer, std::nullopt)),
                std::vector<std::string> {uuid(7), uuid(8)}},
            {"timers and expiries", idsOf(tx.timedMessages(kPeer)),
                std::vector<std::string> {uuid(4), uuid(9)}},
            {"above a sequence, newest first", idsOf(tx.sentAbove(kPeer, 6)),
                std::vector<std::string> {uuid(9), uuid(8), uuid(7)}},
            {"the newest two", idsOf(tx.newestSent(kPeer, 2)),
                std::vector<std::string> {uuid(9), uuid(8)}},
            {"two below 4", idsOf(tx.newestSent(kPeer, 2, 4)),
                std::vector<std::string> {uuid(3), uuid(2)}},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.why);
            EXPECT_EQ(c.got, c.expected);
        }
        // The local row wins over its copy, as in the whole chat.
        EXPECT_EQ(tx.message(kPeer, uuid(4))->map().value("ttl", 0), 300);
        EXPECT_FALSE(tx.message(kPeer, uuid(5)));
        EXPECT_FALSE(tx.message(kPeer, uuid(10)));
        EXPECT_TRUE(tx.hasSentBelow(kPeer, 2));
        EXPECT_FALSE(tx.hasSentBelow(kPeer, 1));
    });
    settle(vault->close());
}

TEST_F(ChatVaultIndexTest, EntriesFollowTheirRowsAndAFailedTransaction)
{
    auto vault = open();
    ASSERT_TRUE(vault);
    run(*vault, [](VaultTransaction &tx) {
        tx.replaceHistory(
            kPeer, {{uuid(1), HistoryCopy {1, sent(1, kPeer), 1}}}, std::nullopt, false);
        tx.write(key(sent(1, kPeer)), sent(1, kPeer));
        // Dropping the local row leaves the copy's entry.
        tx.deleteLocal(key(sent(1, kPeer)));
        EXPECT_EQ(idsOf(tx.newestSent(kPeer, 5)), std::vector<std::string> {uuid(1)});
        // A message that was sent moves from the queue into the order.
        Json pending = sent(2, kOwn, {{"pending", true}});
        tx.write(key(pending), pending);
        EXPECT_EQ(idsOf(tx.pendingMessages(kPeer)), std::vector<std::string> {uuid(2)});
        tx.write(key(pending), sent(2, kOwn));
        EXPECT_TRUE(tx.pendingMessages(kPeer).empty());
        EXPECT_EQ(idsOf(tx.newestSent(kPeer, 5)), (std::vector<std::string> {uuid(2), uuid(1)}));
        tx.storeHistory(kPeer, uuid(1), std::nullopt);
        tx.deleteLocal(key(sent(2, kOwn)));
    });
    EXPECT_TRUE(rawKeys(path(), "order:").empty());
    EXPECT_TRUE(rawKeys(path(), "queue:").empty());

    EXPECT_FALSE(settle(vault->update([](VaultTransaction &tx) {
        tx.write(key(sent(3, kPeer)), sent(3, kPeer, {{"ttl", 60}}));
        throw std::runtime_error("body failed");
    })).succeeded());
    EXPECT_TRUE(rawKeys(path(), "order:").empty());
    EXPECT_TRUE(rawKeys(path(), "timed:").empty());
    settle(vault->close());
}

// A page read with its rows opened on a worker is the page the interface's thread reads, at any
// cut and with some of its messages already held.
TEST_F(ChatVaultIndexTest, APageOpenedOnAWorkerIsThePageReadInPlace)
{
    auto vault = open();
    ASSERT_TRUE(vault);
    run(*vault, [](VaultTransaction &tx) { fill(tx); });
    const struct
    {
        const char *why;
        std::size_t count;
        std::optional<std::int64_t> before;
    } cases[] = {
        {"the newest page", 100, std::nullopt},
        {"the newest two", 2, std::nullopt},
        {"two below 4", 2, 4},
        {"below the lowest", 5, 1},
        {"none wanted", 0, std::nullopt},
    };
    for (const bool someHeld : {false, true}) {
        std::vector<LocalMessage> held;
        if (someHeld)
            run(*vault, [&](VaultTransaction &tx) { held = tx.newestSent(kPeer, 2); });
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.why) + (someHeld ? ", two held" : ""));
            std::vector<LocalMessage> inPlace;
            std::vector<LocalMessage> onWorker;
            const auto outcome
                = settle(vault->transaction([&](VaultTransaction &tx) -> QCoro::Task<void> {
                      onWorker = co_await tx.newestSentOnWorker(kPeer, c.count, c.before);
                      inPlace = tx.newestSent(kPeer, c.count, c.before);
                  }));
            ASSERT_TRUE(outcome.succeeded());
            ASSERT_EQ(idsOf(onWorker), idsOf(inPlace));
            for (std::size_t i = 0; i < inPlace.size(); ++i)
                EXPECT_EQ(onWorker[i].map(), inPlace[i].map());
        }
    }
    settle(vault->close());
}

// A message read again while it is held is the very value handed out before (the screen tells
// unchanged messages by that), until a row it is made of changes; then it reads as the whole
// chat shows it.
// A held message is handed out again until a row it is made of changes, and that change names
// it in the chat's record of changes (the whole chat when its window opened).
TEST_F(ChatVaultIndexTest, AHeldMessageIsHandedOutAgainUntilItsRowsChangeWhichNameIt)
{
    const struct
    {
        const char *why;
        std::function<void(VaultTransaction &)> change;
        // The changed message (uuid(3)) is gone afterwards.
        bool gone = false;
        // What every message of the chat shows may have changed.
        bool wholeChat = false;
    } cases[] = {
        {"its row edited",
            [](VaultTransaction &tx) {
                tx.write(key(sent(3, kPeer)), sent(3, kPeer, {{"text", "правка"}}));
            }},
        {"its history copy replaced",
            [](VaultTransaction &tx) {
                tx.storeHistory(kPeer, uuid(3),
                    HistoryCopy {
                        2, sent(3, kPeer, {{"expiresAt", "2026-01-01T00:00:00.000Z"}}), 3});
            }},
        {"deleted",
            [](VaultTransaction &tx) {
                tx.write("deleted:" + kPeer + ":" + uuid(3), Json::object());
            },
            true},
        {"erased", [](VaultTransaction &tx) { tx.remove(key(sent(3, kPeer))); }, true},
        {"the history window opened again",
            [](VaultTransaction &tx) {
                tx.replaceHistory(
                    kPeer, {{uuid(3), HistoryCopy {3, sent(3, kPeer), 3}}}, std::nullopt, false);
            },
            false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        QTemporaryDir dir;
        auto vault = openVault(dir.filePath("v.sqlite").toStdString(), kOwn, m_protector,
            std::make_shared<core::MemoryKeyValueStore>());
        ASSERT_TRUE(vault);
        std::vector<LocalMessage> held;
        run(*vault, [&](VaultTransaction &tx) {
            tx.replaceHistory(
                kPeer, {{uuid(3), HistoryCopy {1, sent(3, kPeer), 3}}}, std::nullopt, false);
            for (int n : {1, 2, 3})
                tx.write(key(sent(n, kPeer)), sent(n, kPeer));
            held = tx.newestSent(kPeer, 10);
        });
        ASSERT_EQ(held.size(), 3u);
        std::uint64_t count = 0;
        run(*vault, [&](VaultTransaction &tx) {
            const auto again = tx.newestSent(kPeer, 10);
            ASSERT_EQ(again.size(), 3u);
            for (std::size_t i = 0; i < 3; ++i)
                EXPECT_TRUE(again[i].sameValue(held[i]));
            count = tx.changeCount();
            c.change(tx);
        });
        const auto named = vault->changedSince(kPeer, count);
        if (c.wholeChat)
            EXPECT_FALSE(named);
        else
            EXPECT_EQ(named, std::optional(std::set<std::string> {uuid(3)}));
        EXPECT_EQ(vault->changedSince(kOwn, count), std::optional(std::set<std::string>()));
        run(*vault, [&](VaultTransaction &tx) {
            const auto changed = tx.message(kPeer, uuid(3));
            EXPECT_EQ(changed.has_value(), !c.gone);
            if (changed) {
                EXPECT_FALSE(changed->sameValue(held[0]));
                // As the whole chat, read without any kept value, shows it.
                for (const auto &m : tx.messages(kPeer)) {
                    if (m.id() == uuid(3)) {
                        EXPECT_EQ(m.map(), changed->map());
                    }
                }
            }
            EXPECT_EQ(tx.message(kPeer, uuid(2))->sameValue(held[1]), !c.wholeChat);
        });
        settle(vault->close());
    }

    // A failed transaction's write leaves no value behind: the next read is the stored row.
    auto vault = open();
    ASSERT_TRUE(vault);
    std::optional<LocalMessage> held;
    run(*vault, [&](VaultTransaction &tx) {
        tx.write(key(sent(1, kPeer)), sent(1, kPeer));
        held = tx.message(kPeer, uuid(1));
    });
    EXPECT_FALSE(settle(vault->update([](VaultTransaction &tx) {
        tx.write(key(sent(1, kPeer)), sent(1, kPeer, {{"text", "не сохранится"}}));
        EXPECT_EQ(tx.message(kPeer, uuid(1))->text(), "не сохранится");
        throw std::runtime_error("body failed");
    })).succeeded());
    run(*vault,
        [&](VaultTransaction &tx) { EXPECT_EQ(tx.message(kPeer, uuid(1))->text(), held->text()); });
    settle(vault->close());
}

TEST_F(ChatVaultIndexTest, AVaultWrittenBeforeTheIndexesGetsThemOnceOnOpen)
{
    auto vault = open();
    ASSERT_TRUE(vault);
    run(*vault, [](VaultTransaction &tx) { fill(tx); });
    std::vector<std::string> expected;
    run(*vault, [&](VaultTransaction &tx) { expected = idsOf(tx.messages(kPeer)); });
    const auto entries = rawKeys(path(), "order:");
    settle(vault->close());
    // The file as the store left it before the indexes: the same rows, no entries, no marker.
    rawExec(path(),
        "DELETE FROM records WHERE key LIKE 'order:%' OR key LIKE 'queue:%' OR key LIKE "
        "'control:%' OR key LIKE 'timed:%' OR key = 'vault-index'");
    ASSERT_TRUE(rawKeys(path(), "order:").empty());

    vault = open();
    ASSERT_TRUE(vault);
    EXPECT_EQ(rawKeys(path(), "order:"), entries);
    EXPECT_EQ(rawKeys(path(), "vault-index").size(), 1u);
    run(*vault, [&](VaultTransaction &tx) {
        ASSERT_TRUE(tx.openCachedHistory(kPeer));
        auto shown = tx.newestSent(kPeer, 100);
        VaultTransaction::displayOrder(shown);
        auto queued = tx.pendingMessages(kPeer);
        shown.insert(shown.end(), queued.begin(), queued.end());
        EXPECT_EQ(idsOf(shown), expected);
        EXPECT_EQ(
            idsOf(tx.controlsOf(kPeer, std::set {uuid(3)})), std::vector<std::string> {uuid(7)});
    });
    settle(vault->close());
    // Once: a later open finds the marker and leaves the entries as they are.
    rawExec(path(), "DELETE FROM records WHERE key LIKE 'timed:%'");
    vault = open();
    ASSERT_TRUE(vault);
    EXPECT_TRUE(rawKeys(path(), "timed:").empty());
    settle(vault->close());
}

// The record of changes says what it can and no more: a rolled-back write is still named, and a
// count it no longer reaches back to (cut short, from before the store, or none) reads as the
// whole chat.
TEST_F(ChatVaultIndexTest, TheRecordOfChangesNamesWhatItCanAndElseTheWholeChat)
{
    auto vault = open();
    ASSERT_TRUE(vault);
    std::uint64_t start = 0;
    run(*vault, [&](VaultTransaction &tx) { start = tx.changeCount(); });
    EXPECT_FALSE(vault->changedSince(kPeer, 0));
    EXPECT_FALSE(vault->changedSince(kPeer, start + 1));

    EXPECT_FALSE(settle(vault->update([](VaultTransaction &tx) {
        tx.write(key(sent(1, kPeer)), sent(1, kPeer));
        throw std::runtime_error("body failed");
    })).succeeded());
    EXPECT_EQ(vault->changedSince(kPeer, start), std::optional(std::set<std::string> {uuid(1)}));

    std::uint64_t middle = 0;
    run(*vault, [&](VaultTransaction &tx) {
        for (int n = 2; n < 2 + static_cast<int>(VaultValues::kJournalLimit); ++n) {
            tx.write(key(sent(n, kPeer)), sent(n, kPeer));
            if (n == 10)
                middle = tx.changeCount();
        }
    });
    EXPECT_FALSE(vault->changedSince(kPeer, start));
    const auto recent = vault->changedSince(kPeer, middle);
    ASSERT_TRUE(recent);
    EXPECT_EQ(recent->size(), VaultValues::kJournalLimit - 9);
    EXPECT_EQ(recent->count(uuid(10)), 0u);
    EXPECT_EQ(recent->count(uuid(11)), 1u);

    std::uint64_t end = 0;
    run(*vault, [&](VaultTransaction &tx) { end = tx.changeCount(); });
    settle(vault->close());
    auto reopened = open();
    ASSERT_TRUE(reopened);
    EXPECT_FALSE(reopened->changedSince(kPeer, end));
    settle(reopened->close());
}
