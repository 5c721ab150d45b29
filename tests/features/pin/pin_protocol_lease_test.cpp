// The lease of a PIN session against the stand-in server, with clocks and timers moved by hand.
#include "core/encoding/base64.h"
#include "features/pin/application/pin_protocol_lease.h"
#include "features/pin/domain/pin_bytes.h"
#include "manual_lease_clock.h"
#include "pin_fixture.h"

#include <QJsonObject>

namespace pin::test {

namespace {

using namespace std::chrono_literals;

class PinLeaseTest : public PinRoadTest
{
protected:
    void SetUp() override
    {
        PinRoadTest::SetUp();
        // The client judges answers by the same clock as the lease.
        api = std::make_shared<PinProtocolApi>(
            client, secret, [clock = clock] { return clock->now(); });
    }
    std::shared_ptr<PinProtocolLease> leaseFor(const PinProtocolAccess &access)
    {
        return PinProtocolLease::make(
            api, access, [this] { ++expiries; }, clock);
    }
    PinProtocolAccess accessIn(std::chrono::seconds seconds)
    {
        return {core::SecretBytes::random(32), addSeconds(clock->now(), seconds.count())};
    }
    int closes() { return server().log("POST", "/api/v2/pin/sessions/close").size(); }
    int renewals() { return server().log("POST", "/api/v2/pin/sessions/renew").size(); }

    std::shared_ptr<ManualLeaseClock> clock = std::make_shared<ManualLeaseClock>();
    int expiries = 0;
};

} // namespace

TEST_F(PinLeaseTest, AShortGrantIsNotRenewedAndExpiresOnceWithItsServerSessionClosed)
{
    const auto lease = leaseFor(accessIn(30s));
    EXPECT_EQ(clock->pending(), 1u); // the expiry only
    EXPECT_EQ(clock->next(), 30'000ms);
    clock->advance(29s);
    EXPECT_TRUE(lease->valid());
    clock->advance(1s);
    EXPECT_FALSE(lease->valid());
    clock->fireDue();
    EXPECT_EQ(expiries, 1);
    EXPECT_TRUE(pinProofWiped(lease->grant()));
    EXPECT_TRUE(spinUntil([this] { return closes() == 1; }));
    lease->checkNow();
    lease->close();
    EXPECT_EQ(expiries, 1);
    EXPECT_TRUE(spinUntil([] { return true; }, 200ms));
    EXPECT_EQ(closes(), 1);
}

TEST_F(PinLeaseTest, RenewsAMinuteBeforeExpiryThroughTheServer)
{
    ASSERT_TRUE(configure("731904").succeeded());
    auto unlocked = unlock(unlockService(), "731904");
    ASSERT_TRUE(unlocked.succeeded());
    const auto &access = unlocked.value->access;
    const auto lease = leaseFor(access);
    const auto planned = clock->next();
    ASSERT_TRUE(planned);
    EXPECT_LE(*planned, 240s); // a minute before the grant's expiry
    clock->advance(*planned);
    EXPECT_EQ(clock->fireDue(), 1); // the renewal, not the expiry
    EXPECT_TRUE(spinUntil([this] { return renewals() == 1; }));
    EXPECT_TRUE(spinUntil([&lease, this] { return clock->pending() >= 1 && lease->valid(); }));
    EXPECT_TRUE(lease->grant() == access.grant); // the server extends the same grant
    EXPECT_EQ(expiries, 0);
}

// A refusal ends the lease at once; an offline renewal keeps it to its deadline and plans no
// further renewal.
TEST_F(PinLeaseTest, AFailedRenewalExpiresAtOnceUnlessOffline)
{
    const auto refusal = [](const char *flag) {
        return QJsonObject {
            {"access", QJsonValue::Null}, {"errors", QJsonObject {{flag, true}}}, {"ok", false}};
    };
    const struct
    {
        const char *why;
        int status;
        QJsonObject body;
        int requests; // the client's one retry of a server error included
        bool offline;
    } cases[] = {
        {"pinLocked", 200, refusal("pinLocked"), 1, false},
        {"revisionConflict", 200, refusal("revisionConflict"), 1, false},
        {"offline", 503, QJsonObject {}, 2, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        expiries = 0;
        const int before = renewals();
        const auto lease = leaseFor(accessIn(300s));
        server().answerNext("POST", "/api/v2/pin/sessions/renew", c.status, c.body, c.requests);
        clock->advance(240s);
        clock->fireDue();
        EXPECT_TRUE(spinUntil([&] { return renewals() == before + c.requests; }));
        spinUntil([] { return false; }, 300ms); // the mapped failure reaches the lease
        EXPECT_EQ(lease->valid(), c.offline);
        EXPECT_EQ(expiries, c.offline ? 0 : 1);
        if (!c.offline)
            continue;
        EXPECT_EQ(clock->pending(), 1u); // the expiry only
        clock->advance(59s);
        clock->fireDue();
        EXPECT_TRUE(lease->valid());
        clock->advance(1s);
        EXPECT_FALSE(lease->valid());
        clock->fireDue();
        EXPECT_EQ(expiries, 1);
        spinUntil([] { return false; }, 200ms);
        EXPECT_EQ(renewals(), before + c.requests);
    }
}

TEST_F(PinLeaseTest, TheWallClockSetBackExtendsNothingAndSetForwardEndsAtOnce)
{
    const auto lease = leaseFor(accessIn(100s));
    const auto start = clock->now();
    clock->advance(101s);
    clock->setWall(start); // the wall clock says no time passed
    EXPECT_FALSE(lease->valid()); // the monotonic clock has run out all the same

    const auto other = leaseFor(accessIn(100s));
    clock->setWall(addSeconds(clock->now(), 3600));
    EXPECT_FALSE(other->valid());
    other->checkNow();
    EXPECT_EQ(expiries, 1);
}

TEST_F(PinLeaseTest, NeverLivesPastTwelveHours)
{
    const auto start = clock->now();
    const auto lease = leaseFor(accessIn(300s));
    // Every renewal answered with a far expiry: the deadline stops at the absolute cap.
    for (int round = 0; round < 400 && !lease->closed(); ++round) {
        const auto next = clock->next();
        if (!next)
            break;
        const auto far = addSeconds(clock->now(), next->count() / 1000 + 290);
        server().answerNext("POST", "/api/v2/pin/sessions/renew", 200,
            QJsonObject {{"access",
                             QJsonObject {{"grant",
                                              QString::fromStdString(
                                                  core::base64::encode(lease->grant().view()))},
                                 {"expiresAt", QString::fromStdString(far.toIso8601())}}},
                {"ok", true}});
        clock->advance(*next);
        const auto before = lease->deadline();
        clock->fireDue();
        spinUntil([before, &lease] { return lease->deadline() != before || lease->closed(); }, 2s);
        EXPECT_LE(lease->deadline(), addSeconds(start, 43200));
    }
    EXPECT_TRUE(lease->closed());
    EXPECT_EQ(expiries, 1);
    EXPECT_GT(renewals(), 150); // about one renewal each 230 s for 12 hours
}

} // namespace pin::test
