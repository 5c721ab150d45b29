// The shared ledger of security notices: claims under a lease, completion and release rules,
// erasing a device's rows, and claimants in other processes, one of them killed mid-claim.
#include "features/service_chat/data/security_notice_ledger.h"

#include <QDateTime>
#include <QTemporaryDir>
#include <csignal>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace service_chat;

namespace {

// Gives each test its own temporary directory and a clock moved by hand. Ledgers made by `open()`
// read `now` through a callback, so a lease ends the moment a test adds to `now`, with no waiting.
// Several ledgers on one path act as separate holders of the same rows.
class LedgerTest : public ::testing::Test
{
protected:
    std::string path() const { return dir.filePath("security-notices.sqlite").toStdString(); }
    std::shared_ptr<SecurityNoticeLedger> open(const std::string &secret = "device-a")
    {
        // The clock callback captures the fixture, so a ledger must not outlive the test that
        // opened it.
        return SecurityNoticeLedger::open(path(), secret, [this] { return now; });
    }

    QTemporaryDir dir;
    std::int64_t now = 1'000'000;
};

TEST_F(LedgerTest, AClaimHoldsForItsLeaseAndDoneKeepsEveryLaterPathOut)
{
    auto a = open();
    auto b = open();
    EXPECT_FALSE(a->handled(1));
    EXPECT_TRUE(a->claim(3));
    EXPECT_FALSE(b->claim(3)) << "held by a";
    EXPECT_FALSE(b->claim(4)) << "a claim holds whatever it names";
    // The claim was made at 1,000,000, so the clock now stands one millisecond before that plus
    // `kLeaseMs`, and the claim still holds. The next step lands exactly on the end, which already
    // counts as run out.
    now += SecurityNoticeLedger::kLeaseMs - 1;
    EXPECT_FALSE(b->claim(3));
    now += 1;
    EXPECT_TRUE(b->claim(3)) << "the lease ran out";
    b->complete(3);
    EXPECT_TRUE(a->handled(3));
    // Completion is a high-water mark: done at 3 also covers 2, while 4 stays open.
    EXPECT_TRUE(a->handled(2));
    EXPECT_FALSE(a->handled(4));
    EXPECT_FALSE(a->claim(3));
    EXPECT_TRUE(a->claim(4));
}

TEST_F(LedgerTest, CompleteKeepsALaterClaimAndClearsAnEarlierOne)
{
    auto a = open();
    auto b = open();
    ASSERT_TRUE(a->claim(7));
    b->complete(5);
    EXPECT_FALSE(b->claim(8)) << "the claim of 7 stays";
    a->complete(7);
    EXPECT_TRUE(b->claim(8));
    // b holds 8 here. Done at 9 passes it, so 10 can be claimed without moving the clock.
    a->complete(9);
    EXPECT_TRUE(a->claim(10)) << "completing 9 cleared the claim of 8";
    a->complete(2);
    EXPECT_TRUE(b->handled(9)) << "done never decreases";
}

TEST_F(LedgerTest, ReleaseGivesBackOnlyItsOwnClaim)
{
    auto a = open();
    auto b = open();
    ASSERT_TRUE(a->claim(3));
    // Both claims name 3, so the number alone cannot tell a's expired claim from b's; a's release
    // has to recognise its own.
    now += SecurityNoticeLedger::kLeaseMs;
    ASSERT_TRUE(b->claim(3));
    a->release();
    auto c = open();
    EXPECT_FALSE(c->claim(3)) << "b's newer claim survived a's release";
    b->release();
    EXPECT_TRUE(c->claim(3));
}

TEST_F(LedgerTest, EraseRemovesTheDeviceAndItsLegacyRowsOnly)
{
    auto device = open("device-a");
    auto legacy = SecurityNoticeLedger::openLegacy(
        path(), "device-a", "0F0E0D0C-0000-4000-8000-000000000001", [this] { return now; });
    auto other = open("device-b");
    device->complete(4);
    legacy->complete(1);
    other->complete(6);
    // The id is passed in upper case and appears in lower case in the scope, so either spelling
    // reaches the same row.
    EXPECT_EQ(legacy->scope(),
        SecurityNoticeLedger::deviceScope("device-a")
            + ":legacy:0f0e0d0c-0000-4000-8000-000000000001");
    device->erase();
    EXPECT_FALSE(device->handled(1));
    EXPECT_FALSE(legacy->handled(1));
    EXPECT_TRUE(other->handled(6));
}

// Runs `body` in a child process; its exit status.
template <class F> pid_t child(F body)
{
    // The parent gets the child's pid at once and needs `waitFor` for the status. The child leaves
    // through `_exit`, so it never returns into the test or runs the fixture's destructors, which
    // would remove the directory the parent still uses.
    const pid_t pid = fork();
    if (pid == 0) {
        body();
        _exit(0);
    }
    return pid;
}

int waitFor(pid_t pid)
{
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

TEST_F(LedgerTest, ClaimantsInOtherProcessesGetOneClaimBetweenThem)
{
    open(); // the table exists before the race
    std::vector<pid_t> children;
    for (int i = 0; i < 6; ++i)
        children.push_back(child([this] {
            // Each child opens its own ledger after the fork, because an SQLite connection must
            // not be carried across one.
            auto ledger = SecurityNoticeLedger::open(path(), "device-a");
            // 10 and 20 differ from the 0 that `child` uses when a body returns normally.
            _exit(ledger->claim(11) ? 10 : 20);
        }));
    int winners = 0;
    for (const pid_t pid : children) {
        const int status = waitFor(pid);
        ASSERT_TRUE(WIFEXITED(status));
        winners += WEXITSTATUS(status) == 10 ? 1 : 0;
    }
    EXPECT_EQ(winners, 1);
}

TEST_F(LedgerTest, AClaimantKilledMidClaimBlocksOthersOnlyUntilItsLeaseEnds)
{
    open();
    // Killed holding a committed claim: the lease keeps others out, then lets one in.
    const auto held = waitFor(child([this] {
        auto ledger = SecurityNoticeLedger::open(path(), "device-a");
        // If the claim failed, the child would exit normally and the `WIFSIGNALED` check below
        // would catch it.
        if (ledger->claim(5))
            raise(SIGKILL);
    }));
    ASSERT_TRUE(WIFSIGNALED(held));
    auto a = SecurityNoticeLedger::open(path(), "device-a");
    EXPECT_FALSE(a->claim(5)) << "the dead claim still holds its lease";
    auto later = SecurityNoticeLedger::open(path(), "device-a",
        [] { return QDateTime::currentMSecsSinceEpoch() + SecurityNoticeLedger::kLeaseMs + 1000; });
    EXPECT_TRUE(later->claim(5));
    later->complete(5);

    // Killed inside its immediate transaction with a write not yet committed: the lock goes with
    // the process and the write never lands.
    const auto torn = waitFor(child([this] {
        sqlite3 *db = nullptr;
        sqlite3_open(path().c_str(), &db);
        // The update names no row, so it touches the whole table. Had it landed, done would be 0
        // and 9 would be claimed, and the checks on 5 and 6 below would fail.
        sqlite3_exec(db,
            "BEGIN IMMEDIATE; UPDATE notices SET done = 0, claimed = 9, lease = 9000000000000",
            nullptr, nullptr, nullptr);
        raise(SIGKILL);
    }));
    ASSERT_TRUE(WIFSIGNALED(torn));
    auto b = SecurityNoticeLedger::open(path(), "device-a");
    EXPECT_TRUE(b->handled(5)) << "nothing is announced twice";
    EXPECT_FALSE(b->claim(5));
    EXPECT_TRUE(b->claim(6));
}

} // namespace
