/*
 * Checks that a call id is taken up once within the replay window, even after a restart. remember
 * answers true for a new id and false for a repeat or a malformed one, and forget takes an id
 * back. Each SeenCallOffers from process() shares one store and clock, so a second instance knows
 * only what the first one stored.
 */
#include "core/id/uuid.h"
#include "core/storage/memory_key_value_store.h"
#include "features/calls/crypto/seen_call_offers.h"
#include "settle.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace calls {
namespace {

const std::string kAccount = "1c2d3e4f-5a6b-4c7d-8e9f-0a1b2c3d4e5f";
const std::string kCall = "0f8e4a52-61b4-4bd2-9a3e-7c1d2b3e4f50";

struct Fixture
{
    std::shared_ptr<core::MemoryKeyValueStore> keychain
        = std::make_shared<core::MemoryKeyValueStore>();
    std::shared_ptr<std::int64_t> now = std::make_shared<std::int64_t>(1'800'000'000'000);

    std::shared_ptr<SeenCallOffers> process()
    {
        return std::make_shared<SeenCallOffers>(keychain, kAccount, [now = now] { return *now; });
    }
    bool remember(SeenCallOffers &seen, const std::string &id)
    {
        // The task must succeed, as its value is read without a check.
        return *settle(seen.remember(id)).value;
    }
};

TEST(SeenCallOffers, ARestartStillKnowsTheIdsOfTheReplayWindow)
{
    Fixture f;
    EXPECT_TRUE(f.remember(*f.process(), kCall));
    EXPECT_FALSE(f.remember(*f.process(), kCall)); // a replay after a restart

    *f.now += std::chrono::milliseconds(SeenCallOffers::kWindow).count() - 1;
    // Still refused 1 ms before the window ends. This refusal must not renew the entry, or the id
    // would not be free again 1 ms later.
    EXPECT_FALSE(f.remember(*f.process(), kCall));
    *f.now += 1; // the offer can no longer open, so the id may go
    EXPECT_TRUE(f.remember(*f.process(), kCall));
}

TEST(SeenCallOffers, AnIdPutBackCanBeTakenUpAgain)
{
    Fixture f;
    const auto seen = f.process();
    EXPECT_TRUE(f.remember(*seen, kCall));
    ASSERT_TRUE(settle(seen->forget(kCall)).succeeded());
    EXPECT_TRUE(f.remember(*seen, kCall));
}

TEST(SeenCallOffers, TakesOnlyIdsAndStaysBounded)
{
    Fixture f;
    const auto seen = f.process();
    EXPECT_FALSE(f.remember(*seen, "0f8e4a52-61b4-9bd2-9a3e-7c1d2b3e4f50")) << "version 9";
    EXPECT_FALSE(f.remember(*seen, "not-a-call"));
    EXPECT_TRUE(f.remember(*seen, "00000000-0000-0000-0000-000000000000"));

    // An id in upper case is the same call, taken up and put back as one.
    EXPECT_TRUE(f.remember(*seen, kCall));
    EXPECT_FALSE(f.remember(*seen, "0F8E4A52-61B4-4BD2-9A3E-7C1D2B3E4F50"));
    ASSERT_TRUE(settle(seen->forget("0F8E4A52-61B4-4BD2-9A3E-7C1D2B3E4F50")).succeeded());
    EXPECT_TRUE(f.remember(*seen, kCall));
    // The clock moves 1 ms per id, so the entries have a clear order of age. With two ids already
    // held, kMaxEntries new ones push out exactly those two, kCall among them.
    for (std::size_t i = 0; i < SeenCallOffers::kMaxEntries; ++i) {
        *f.now += 1;
        ASSERT_TRUE(f.remember(*seen, core::Uuid::generate().toString()));
    }
    const auto text = *settle(f.keychain->read(SeenCallOffers::key(kAccount))).value;
    EXPECT_EQ(nlohmann::json::parse(*text).size(), SeenCallOffers::kMaxEntries);
    EXPECT_TRUE(f.remember(*seen, kCall)); // the oldest went first
}

} // namespace
} // namespace calls
