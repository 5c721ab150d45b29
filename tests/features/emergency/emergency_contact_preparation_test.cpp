// The runtime's preparation step: own keys once, a stocked receiver pool, and the own
// declaration to every chat peer, one failing peer not stopping the rest.
#include "emergency_receiver_fixture.h"
#include "features/emergency/application/emergency_contact_preparation.h"

#include <gtest/gtest.h>

namespace emergency::testing {
namespace {

using testing_support::settle;

const std::vector<std::string> kPeers = {"3c4d5e6f-7a8b-4c9d-8e0f-1a2b3c4d5e6f",
    "4d5e6f7a-8b9c-4dae-8f10-2b3c4d5e6f7a", "5e6f7a8b-9cad-4ebf-9021-3c4d5e6f7a8b"};

// Unlike the other fixtures this one runs no device setup, since creating the keys is part of what
// the preparation under test has to do.
struct ContactPreparationTest : ::testing::Test
{
    void SetUp() override { settle(EmergencyOwnKeys::create()); }

    std::shared_ptr<EmergencyContactPreparation> preparation()
    {
        auto &device = receiver.device;
        return std::make_shared<EmergencyContactPreparation>(
            device.keychain, device.barrier, device.session, device.historyKey, device.server.keys,
            device.server.store, receiver.preKeys, device.owner,
            [this]() -> QCoro::Task<std::vector<std::string>> {
                // Returns a copy because the list is a shared constant and the task hands its
                // result over by value.
                auto peers = kPeers;
                co_return peers;
            },
            [this](
                std::string peer, EmergencyIdentityDeclaration declaration) -> QCoro::Task<void> {
                // Recorded before the possible throw, so a failing peer still appears in sent and
                // the tests can count every attempt.
                sent.emplace_back(peer, declaration);
                if (peer == failing)
                    throw std::runtime_error("chat unavailable");
                co_return;
            },
            [this] { ++prepared; });
    }

    AccountServer server;
    Receiver receiver {server};
    std::vector<std::pair<std::string, EmergencyIdentityDeclaration>> sent;
    std::string failing;
    int prepared = 0;
};

// The first call does the whole work: it creates the records, fills the pool, reports once through
// the prepared callback and sends the declaration to the three peers in order.
TEST_F(ContactPreparationTest, SetsUpOnceStocksThePoolAndDeclaresToEveryPeer)
{
    const auto subject = preparation();
    ASSERT_TRUE(settle(subject->prepare()).succeeded());
    EXPECT_TRUE(receiver.device.hasPrivateRecord() && receiver.device.hasTrustRecord());
    // Checks a lower bound only, so the pool may hold more than the required stock.
    EXPECT_GE(receiver.preKeys->pool.size(), std::size_t(EmergencyReceiverPool::kStock));
    EXPECT_EQ(prepared, 1);
    ASSERT_EQ(sent.size(), kPeers.size());
    const auto own = receiver.device.ownDeclaration();
    for (std::size_t i = 0; i < kPeers.size(); ++i) {
        EXPECT_EQ(sent[i].first, kPeers[i]);
        EXPECT_EQ(sent[i].second, own);
    }

    // Later preparations leave the keys alone and tell nobody again.
    const auto certificates = server.keys->certificates;
    // The second call finds the keys in place, so the certificates and the prepared count don't
    // change. The peer step does run again, which brings sent from 3 to 6.
    ASSERT_TRUE(settle(subject->prepare()).succeeded());
    EXPECT_EQ(prepared, 1);
    EXPECT_EQ(server.keys->certificates, certificates);
    EXPECT_EQ(sent.size(), 2 * kPeers.size());
    subject->close();
}

// The first peer fails, so reaching the last one proves that the loop went on. The error isn't
// swallowed: the call as a whole still fails once all peers have been tried.
TEST_F(ContactPreparationTest, APeerWhoseDeclarationFailsDoesNotStopTheLaterOnes)
{
    failing = kPeers[0];
    const auto subject = preparation();
    const auto outcome = settle(subject->prepare());
    ASSERT_FALSE(outcome.succeeded());
    ASSERT_EQ(sent.size(), kPeers.size());
    EXPECT_EQ(sent.back().first, kPeers.back());
    // The callback was still reached, so a failing peer doesn't undo or hide the preparation of
    // the device's own keys.
    EXPECT_EQ(prepared, 1);
    subject->close();
}

// Both reasons must be noticed before the first step, which is why neither a private record nor a
// sent declaration may exist afterwards.
TEST_F(ContactPreparationTest, AClosedOrStalePreparationRefusesBeforeAnyWork)
{
    for (const bool closeIt : {true, false}) {
        SCOPED_TRACE(closeIt ? "closed" : "owner gone");
        // The receiver is shared by both passes, so the flag is set again and each pass tests a
        // single reason.
        receiver.device.ownerCurrent = true;
        const auto subject = preparation();
        if (closeIt)
            subject->close();
        else
            receiver.device.ownerCurrent = false;
        const auto outcome = settle(subject->prepare());
        EXPECT_TRUE(outcome.failedWith<EmergencyOwnSetupFailure>());
        EXPECT_FALSE(receiver.device.hasPrivateRecord());
        EXPECT_TRUE(sent.empty());
    }
}

} // namespace
} // namespace emergency::testing
