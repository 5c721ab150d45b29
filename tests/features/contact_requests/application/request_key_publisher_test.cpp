#include "features/contact_requests/application/request_key_publisher.h"
#include "settle.h"

#include <gtest/gtest.h>
#include <optional>
#include <qcoro/qcorotimer.h>
#include <stdexcept>

using contact_requests::RequestKeyPublisher;
using namespace std::chrono_literals;

namespace {

// A check that takes `length` and counts how many ran, and how many at once.
struct CountingCheck
{
    RequestKeyPublisher::Check make(std::chrono::milliseconds length, bool throws = false)
    {
        return [this, length, throws]() -> QCoro::Task<void> {
            ++started;
            ++running;
            most = std::max(most, running);
            QTimer timer;
            timer.setSingleShot(true);
            timer.start(length);
            co_await timer;
            --running;
            ++ended;
            if (throws)
                throw std::runtime_error("publication failed");
        };
    }
    int started = 0;
    int ended = 0;
    int running = 0;
    int most = 0;
};

} // namespace

TEST(RequestKeyPublisher, ChecksAtStartAndOnEveryTickOneAtATime)
{
    int runs = 0;
    int running = 0;
    int most = 0;
    bool failing = true;
    // Checks last longer than the interval: ticks meanwhile join the running check.
    RequestKeyPublisher publisher(
        [&]() -> QCoro::Task<void> {
            ++runs;
            most = std::max(most, ++running);
            QTimer timer;
            timer.setSingleShot(true);
            timer.start(60ms);
            co_await timer;
            --running;
            if (failing)
                throw std::runtime_error("publication failed");
        },
        20ms);
    publisher.start();
    EXPECT_EQ(runs, 1) << "the first check runs at once";
    publisher.start();
    EXPECT_EQ(runs, 1) << "a second start joins the running check";
    ASSERT_TRUE(spinUntil([&] { return runs >= 3; }, 5s)) << "failed checks are tried again";

    failing = false;
    const int beforeSuccess = runs;
    ASSERT_TRUE(spinUntil([&] { return runs >= beforeSuccess + 3; }, 5s))
        << "checks that succeed go on too";
    EXPECT_EQ(most, 1);
    EXPECT_TRUE(publisher.isTicking());

    publisher.stop();
    spinUntil([&] { return !publisher.isChecking(); }, 1s);
    const int afterStop = runs;
    spinUntil([] { return false; }, 150ms);
    EXPECT_EQ(runs, afterStop) << "no tick after stop";
}

// Another device revokes the key after a check found it published: a later tick, not only the
// program's return to the front, publishes a new one.
TEST(RequestKeyPublisher, ALaterTickPublishesAgainAKeyRevokedAfterASuccess)
{
    std::optional<int> publishedKey; // the account's key on the server
    int publications = 0;
    int checks = 0;
    RequestKeyPublisher publisher(
        [&]() -> QCoro::Task<void> {
            ++checks;
            if (!publishedKey)
                publishedKey = ++publications;
            co_return;
        },
        20ms);
    publisher.start();
    EXPECT_EQ(publishedKey, 1);
    ASSERT_TRUE(spinUntil([&] { return checks >= 3; }, 5s));
    EXPECT_EQ(publications, 1) << "a key found published is left alone";

    publishedKey.reset();
    ASSERT_TRUE(spinUntil([&] { return publishedKey.has_value(); }, 5s));
    EXPECT_EQ(publishedKey, 2);
    publisher.stop();
}

// The program back in front starts the publisher again: that start checks at once, without
// waiting for the next tick, and starts no second timer.
TEST(RequestKeyPublisher, EveryStartChecksAtOnce)
{
    CountingCheck counts;
    RequestKeyPublisher publisher(counts.make(1ms), 10s);
    publisher.start();
    ASSERT_TRUE(spinUntil([&] { return counts.ended == 1; }, 2s));
    publisher.start();
    EXPECT_EQ(counts.started, 2);
    ASSERT_TRUE(spinUntil([&] { return counts.ended == 2; }, 2s));
    EXPECT_TRUE(publisher.isTicking());
    publisher.stop();
    EXPECT_FALSE(publisher.isTicking());
}

TEST(RequestKeyPublisher, ACallDuringACheckJoinsItAndFailuresAreDropped)
{
    CountingCheck counts;
    RequestKeyPublisher publisher(counts.make(50ms, /*throws=*/true), 10s);
    auto first = publisher.check();
    auto second = publisher.check();
    EXPECT_TRUE(settle(std::move(second)).succeeded()) << "the joined check's failure is dropped";
    EXPECT_TRUE(settle(std::move(first)).succeeded());
    EXPECT_EQ(counts.started, 1);
    EXPECT_TRUE(settle(publisher.check()).succeeded());
    EXPECT_EQ(counts.started, 2) << "after it ended, the next call checks again";
}

TEST(RequestKeyPublisher, GoingAwayStillReleasesWhoeverWaitsWhenTheCheckEnds)
{
    CountingCheck counts;
    auto publisher = std::make_unique<RequestKeyPublisher>(counts.make(100ms), 10s);
    auto waiting = publisher->check();
    publisher.reset();
    EXPECT_TRUE(settle(std::move(waiting), 2s).succeeded());
    EXPECT_EQ(counts.ended, 1);
}

TEST(RequestKeyPublisher, ACheckThatEndsAtOnceEndsItsCallerToo)
{
    // Succeeding or failing before it ever waits, as a check does when no account is set up.
    for (const bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "fails" : "succeeds");
        int runs = 0;
        RequestKeyPublisher publisher([&runs, fails]() -> QCoro::Task<void> {
            ++runs;
            if (fails)
                throw std::runtime_error("no account");
            co_return;
        });
        publisher.start();
        EXPECT_FALSE(publisher.isChecking());
        EXPECT_TRUE(settle(publisher.check()).succeeded());
        EXPECT_EQ(runs, 2);
        publisher.stop();
    }
}
