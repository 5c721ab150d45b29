// The inbox entries of the peer's messages and the chat's tally: whatever happens to the messages
// (rows, history copies, markers, hidden, controls, queued ones, rolled-back transactions) the
// counts equal those of the whole chat, a tally that is missing or stale is counted again, and
// a vault written before the entries gets them once.
#include "chat_test_support.h"

#include <random>

using namespace chats;
using namespace chats::test;

namespace {

const std::string kOwn = "5b0e7a52-3c1f-4d2a-9b7e-0c4d1e2f3a4b";
const std::string kPeer = "8a1d2c3b-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

// The buffer holds the 36 characters of the id and the closing zero. The number is padded to
// twelve digits, so uuid(7) ends in 000000000007, and the same n gives the same id in rows,
// history copies and markers.
std::string uuid(int n)
{
    char text[37];
    std::snprintf(text, sizeof text, "bbbbbbbb-bbbb-4bbb-8bbb-%012d", n);
    return text;
}

// The extra fields are merged last, so they replace the defaults: {"pending", true} overrides the
// false set here.
Json message(int n, const std::string &sender, std::int64_t sequence, Json extra = Json::object())
{
    Json m {{"version", 1}, {"id", uuid(n)}, {"sender", sender},
        {"recipient", sender == kOwn ? kPeer : kOwn}, {"text", "сообщение"},
        {"time", "2026-01-01T00:00:00.000Z"}, {"pending", false}, {"sequence", sequence}};
    m.update(extra);
    return m;
}

// The sender is part of the key, so one n can stand in two rows at once, one from either side of
// the chat.
std::string rowKey(int n, const std::string &sender)
{
    return "message:" + kPeer + ":" + sender + ":" + uuid(n);
}

// What the inbox would count going through the whole chat.
struct Expected
{
    // A subset of inbound: a hidden message or an edit from the peer is put in inbound and left
    // out here when it is not visible.
    std::vector<std::int64_t> shown;
    std::vector<std::int64_t> inbound;
};

// Builds the expected numbers from tx.messages, so they do not lean on the entries or the tally
// being tested.
Expected wholeChat(VaultTransaction &tx)
{
    Expected out;
    for (const auto &m : tx.messages(kPeer)) {
        // The pending check has to come before the sequence is dereferenced, because a pending
        // message in these tests has none.
        if (m.sender() != kPeer || m.pending())
            continue;
        out.inbound.push_back(*m.sequence());
        if (m.visible())
            out.shown.push_back(*m.sequence());
    }
    return out;
}

// Compares the vault's quick answers with a full pass over the chat. It can be called in the
// middle of a transaction, where both sides must see the changes not yet committed.
void expectAgree(VaultTransaction &tx, std::int64_t mark)
{
    const auto expected = wholeChat(tx);
    // The lower bound is left out and the upper one is included: for 5..12 a message with sequence
    // 5 does not count and one with 12 does.
    const auto above = [](const std::vector<std::int64_t> &list, std::int64_t low,
                           std::int64_t high = INT64_MAX) {
        return static_cast<std::int64_t>(std::count_if(
            list.begin(), list.end(), [&](std::int64_t s) { return s > low && s <= high; }));
    };
    EXPECT_EQ(tx.shownFromPeerAbove(kPeer, mark), above(expected.shown, mark)) << "mark " << mark;
    // On an empty list max_element gives end(), which stands for a chat with no newest shown
    // message.
    const auto newest = std::max_element(expected.shown.begin(), expected.shown.end());
    EXPECT_EQ(tx.newestShownFromPeer(kPeer),
        newest == expected.shown.end() ? std::nullopt : std::optional(*newest));
    // The last pair is turned round on purpose: no sequence is above 20 and at most 10, so the
    // count must be 0 and the yes-or-no answer false.
    for (const auto &[low, high] :
        {std::pair<std::int64_t, std::int64_t> {0, 100}, {5, 12}, {mark, mark + 7}, {20, 10}}) {
        EXPECT_EQ(tx.fromPeerBetween(kPeer, low, high), above(expected.inbound, low, high))
            << low << ".." << high;
        EXPECT_EQ(tx.anyFromPeerBetween(kPeer, low, high), above(expected.inbound, low, high) > 0);
    }
}

class ChatVaultTallyTest : public VaultFileTest
{
protected:
    ChatVaultTallyTest()
        : VaultFileTest(kOwn)
    { }
};

} // namespace

// Random steps over a small chat, each in its own transaction (some rolled back), the counts
// checked against the whole chat after each with the mark moving up and down.
TEST_F(ChatVaultTallyTest, TheCountsFollowEveryChangeOfTheChat)
{
    auto vault = open();
    ASSERT_TRUE(vault);
    // The window is open, so that history copies show as they do in an inbox pass.
    run(*vault, [](VaultTransaction &tx) { tx.replaceHistory(kPeer, {}, std::nullopt, false); });
    // A fixed seed repeats the same steps on every run, so a failing step number can be reached
    // again. Taking the remainder, not a standard distribution, keeps the picks equal across
    // standard libraries.
    std::mt19937 random(58);
    const auto pick = [&](int n) { return static_cast<int>(random() % n); };
    for (int step = 0; step < 400; ++step) {
        SCOPED_TRACE(step);
        // Thirty ids over 400 steps make most steps land on a message touched before, so rows are
        // overwritten, hidden and brought back. Sequences from 1 to 40 are drawn apart from the
        // ids, so several messages may share one and a message may move to another.
        const int n = 1 + pick(30);
        const std::int64_t sequence = 1 + pick(40);
        const auto sender = pick(3) == 0 ? kOwn : kPeer;
        const int what = pick(10);
        // Drawn before the transaction starts, so that the expected outcome is known outside the
        // body.
        const bool fail = pick(8) == 0;
        const auto outcome = settle(vault->update([&](VaultTransaction &tx) {
            switch (what) {
            case 0:
            case 1:
                tx.write(rowKey(n, sender), message(n, sender, sequence));
                break;
            // The revision grows with the step, so a copy stored later for the same id is newer
            // than the earlier ones and is not passed over as old.
            case 2:
                tx.storeHistory(
                    kPeer, uuid(n), HistoryCopy {1 + step, message(n, sender, sequence), sequence});
                break;
            case 3:
                tx.write(rowKey(n, sender), message(n, sender, sequence, {{"hidden", true}}));
                break;
            case 4:
                tx.write(rowKey(n, sender),
                    message(n, sender, sequence, {{"kind", "edit"}, {"target", uuid(1)}}));
                break;
            // A queued message has no sequence at all, so the field is erased and not set to zero.
            // Written over a sent row, it must take that message out of the counts.
            case 5: {
                Json pending = message(n, sender, sequence, {{"pending", true}});
                pending.erase("sequence");
                tx.write(rowKey(n, sender), pending);
                break;
            }
            // Only the marker is written: the row and the history copy stay, and the counts must
            // still drop the message.
            case 6:
                tx.write("deleted:" + kPeer + ":" + uuid(n), Json::object());
                break;
            case 7:
                tx.remove(rowKey(n, sender));
                break;
            case 8:
                tx.deleteLocal(rowKey(n, sender));
                break;
            // Lifts both kinds of marker, including the one tx.remove leaves, so a message whose
            // row or copy is still stored can count again.
            default:
                tx.deleteLocal("deleted:" + kPeer + ":" + uuid(n));
                tx.deleteLocal("erase:" + kPeer + ":" + uuid(n));
                break;
            }
            // Checked in about a third of the steps, before the commit. When the step then fails,
            // whatever the counting stored in this transaction has to be undone with it.
            if (pick(3) == 0)
                expectAgree(tx, pick(45));
            if (fail)
                throw std::runtime_error("rolled back");
        }));
        EXPECT_EQ(outcome.succeeded(), !fail);
        run(*vault, [&](VaultTransaction &tx) { expectAgree(tx, pick(45)); });
        // One wrong count would probably spoil the steps after it too, so the loop stops at the
        // first.
        if (HasFailure())
            break;
    }
    settle(vault->close());
}

TEST_F(ChatVaultTallyTest, AMissingOrStaleTallyIsCountedAgain)
{
    auto vault = open();
    ASSERT_TRUE(vault);
    run(*vault, [](VaultTransaction &tx) {
        for (int n = 1; n <= 10; ++n)
            tx.write(rowKey(n, kPeer), message(n, kPeer, n));
        // Asking with mark 4 counts messages 5 to 10 and leaves a tally for that mark, which the
        // following transactions read directly.
        EXPECT_EQ(tx.shownFromPeerAbove(kPeer, 4), 6);
    });
    // Kept aside to be put back later as the stale tally.
    std::optional<Json> old;
    run(*vault, [&](VaultTransaction &tx) { old = tx.readLocal("inbox-tally:" + kPeer); });
    ASSERT_TRUE(old);
    EXPECT_EQ(old->at("above"), 6);
    // Kept in step by the writes themselves, not counted again.
    run(*vault, [&](VaultTransaction &tx) {
        for (int n = 11; n <= 12; ++n)
            tx.write(rowKey(n, kPeer), message(n, kPeer, n));
    });
    run(*vault, [&](VaultTransaction &tx) {
        // Messages 11 and 12 are above the mark, so 6 became 8 with no count asked for in between.
        EXPECT_EQ(tx.readLocal("inbox-tally:" + kPeer)->at("above"), 8);
        tx.write(rowKey(3, kPeer), message(3, kPeer, 3, {{"hidden", true}}));
    });
    run(*vault, [&](VaultTransaction &tx) {
        // Message 3 lies below mark 4, so hiding it changes nothing. Hiding message 6 next takes
        // one away.
        EXPECT_EQ(tx.readLocal("inbox-tally:" + kPeer)->at("above"), 8);
        tx.write(rowKey(6, kPeer), message(6, kPeer, 6, {{"hidden", true}}));
    });
    run(*vault, [&](VaultTransaction &tx) {
        EXPECT_EQ(tx.readLocal("inbox-tally:" + kPeer)->at("above"), 7);
        tx.write(rowKey(6, kPeer), message(6, kPeer, 6));
    });
    // A tally that missed later messages no longer names the newest one: it is counted again.
    run(*vault, [&](VaultTransaction &tx) { tx.write(rowKey(13, kPeer), message(13, kPeer, 13)); });
    // Puts back the tally that says 6, taken when message 10 was the newest.
    run(*vault, [&](VaultTransaction &tx) { tx.write("inbox-tally:" + kPeer, *old); });
    // Messages 5 to 13 make nine; the hidden message 3 is below the mark anyway.
    run(*vault, [](VaultTransaction &tx) { EXPECT_EQ(tx.shownFromPeerAbove(kPeer, 4), 9); });
    run(*vault, [](VaultTransaction &tx) {
        tx.deleteLocal("inbox-tally:" + kPeer);
        EXPECT_EQ(tx.shownFromPeerAbove(kPeer, 12), 1);
    });
    // A mark that is not a number makes the record unusable, and it must be counted again instead
    // of failing the transaction.
    run(*vault, [](VaultTransaction &tx) {
        tx.write("inbox-tally:" + kPeer, Json {{"version", 1}, {"mark", "x"}});
        // Thirteen, less the hidden one.
        EXPECT_EQ(tx.shownFromPeerAbove(kPeer, 0), 12);
    });
    settle(vault->close());
}

TEST_F(ChatVaultTallyTest, AVaultWrittenBeforeTheInboxEntriesGetsThemOnceOnOpen)
{
    auto vault = open();
    ASSERT_TRUE(vault);
    // Mixes the sources an entry can come from: message 1 from the peer and message 2 of our own
    // exist as history copies, 3 to 5 as rows, with 4 hidden and 5 under a deletion marker.
    run(*vault, [](VaultTransaction &tx) {
        tx.replaceHistory(kPeer,
            {{uuid(1), HistoryCopy {1, message(1, kPeer, 1), 1}},
                {uuid(2), HistoryCopy {1, message(2, kOwn, 2), 2}}},
            std::nullopt, false);
        tx.write(rowKey(3, kPeer), message(3, kPeer, 3));
        tx.write(rowKey(4, kPeer), message(4, kPeer, 4, {{"hidden", true}}));
        tx.write(rowKey(5, kPeer), message(5, kPeer, 5));
        tx.write("deleted:" + kPeer + ":" + uuid(5), Json::object());
    });
    const auto inbound = rawKeys(path(), "inbound:");
    const auto shown = rawKeys(path(), "inbound-shown:");
    // Messages 1, 3 and 4 have an inbound entry; the hidden 4 is missing from the shown ones. Our
    // own message 2 and the deleted 5 have neither.
    EXPECT_EQ(inbound.size(), 3u);
    EXPECT_EQ(shown.size(), 2u);
    // As the store left a vault before the entries: the rows and the older indexes only.
    run(*vault, [&](VaultTransaction &tx) {
        for (const auto &key : inbound)
            tx.deleteLocal(key);
        for (const auto &key : shown)
            tx.deleteLocal(key);
        // The lower version is what tells the next opening that the entries have still to be
        // built.
        tx.write("vault-index", Json {{"version", 1}});
    });
    settle(vault->close());
    // Without the colon the prefix covers both kinds of entry, "inbound:" and "inbound-shown:".
    ASSERT_TRUE(rawKeys(path(), "inbound").empty());

    vault = open();
    ASSERT_TRUE(vault);
    // The rebuilt keys must equal those the ordinary writes made, not just match them in number.
    EXPECT_EQ(rawKeys(path(), "inbound:"), inbound);
    EXPECT_EQ(rawKeys(path(), "inbound-shown:"), shown);
    run(*vault, [](VaultTransaction &tx) {
        EXPECT_EQ(tx.readLocal("vault-index")->at("version"), 2);
        EXPECT_EQ(tx.shownFromPeerAbove(kPeer, 0), 2);
    });
    settle(vault->close());
}
