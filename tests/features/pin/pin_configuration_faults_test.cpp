// A keychain that fails at any write or read-back of a PIN change leaves the previous PIN
// working: nothing is activated on the server and the old envelope still opens.
#include "features/pin/data/pin_local_index.h"
#include "pin_fixture.h"

namespace pin::test {

using Op = core::MemoryKeyValueStore::Operation;
using Fault = core::MemoryKeyValueStore::Fault;

// Sets a first PIN on a fresh account, then tries to change it once per fault row and expects each
// try to fail with the server still at revision 1. All rows share one account, store and unlock
// service, so a row also depends on the earlier ones having left the old PIN usable. Each row
// unlocks first, both to prove that and to get the grant that authorises the change. After the
// last row the old PIN must open the same local key and the new one must be refused.
TEST_F(PinRoadTest, AKeychainFailureDuringAChangeLeavesThePreviousPinWorking)
{
    ASSERT_TRUE(configure("731904").succeeded());
    const auto service = unlockService();
    auto unlocked = unlock(service, "731904");
    ASSERT_TRUE(unlocked.succeeded()) << codeOf(unlocked);

    const auto indexKey = PinLocalIndex::key(accountId);
    const auto staged = PinEnvelopeStore::stagedKey(accountId, deviceId);
    // The first PIN is revision 1, so the change wraps the history key under revision 2. The name
    // must match the one the fixture's wrapForRevision builds, or the fault would hit nothing.
    const auto wrapped = "zemaro.history.wrapped.v4." + accountId + "." + deviceId + ".2";
    const struct
    {
        const char *why;
        Op operation;
        Fault fault;
        // Read 1 of the index comes before its write, read 2 is the read-back.
        int nth;
        std::string key;
    } cases[] = {
        {"index read fails", Op::Read, Fault::Fail, 1, indexKey},
        {"index write fails", Op::Write, Fault::Fail, 1, indexKey},
        {"index write lost", Op::Write, Fault::Lose, 1, indexKey},
        {"index read-back fails", Op::Read, Fault::Fail, 2, indexKey},
        {"staged envelope write fails", Op::Write, Fault::Fail, 1, staged},
        {"staged envelope write lost", Op::Write, Fault::Lose, 1, staged},
        {"staged envelope read-back fails", Op::Read, Fault::Fail, 1, staged},
        {"staged envelope read-back absent", Op::Read, Fault::Absent, 1, staged},
        {"history wrap removal fails", Op::Remove, Fault::Fail, 1, wrapped},
        {"history wrap write fails", Op::Write, Fault::Fail, 1, wrapped},
        {"history wrap read-back absent", Op::Read, Fault::Absent, 1, wrapped},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        // A fresh grant for every change, from an unlock with the PIN in force.
        auto current = unlock(service, "731904");
        ASSERT_TRUE(current.succeeded()) << codeOf(current);
        EXPECT_TRUE(current.value->localKey == localKey);
        PinAuthority authority;
        authority.grant = current.value->access.grant.copy();
        // Injected after the unlock, so that the unlock's own keychain reads cannot meet the
        // fault.
        store->inject(c.operation, c.fault, c.nth, c.key);
        const auto changed = configure("402817", nullptr, std::move(authority));
        // Cleared before the next row unlocks.
        store->clearFaults();
        EXPECT_FALSE(changed.succeeded());
        EXPECT_EQ(revision(), 1);
    }
    auto last = unlock(service, "731904");
    ASSERT_TRUE(last.succeeded()) << codeOf(last);
    EXPECT_TRUE(last.value->localKey == localKey);
    EXPECT_EQ(codeOf(unlock(service, "402817")), "pinInvalid");
}

} // namespace pin::test
