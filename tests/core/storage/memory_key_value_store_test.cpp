/*
 * Runs the shared contract on the in-memory store and checks its test-only side. peek and put
 * reach the contents without a task, and injected faults pick an operation, a call number and
 * optionally a key.
 */
#include "core/storage/keychain_failure.h"
#include "core/storage/memory_key_value_store.h"
#include "key_value_store_contract.h"

using core::MemoryKeyValueStore;
using Op = MemoryKeyValueStore::Operation;
using Fault = MemoryKeyValueStore::Fault;

TEST(MemoryKeyValueStore, KeepsTheStoreContract)
{
    MemoryKeyValueStore store;
    contract::run(store, "contract.");
}

TEST(MemoryKeyValueStore, CompletesOnALaterTurnOfTheLoop)
{
    MemoryKeyValueStore store;
    auto task = store.write("k", "v");
    EXPECT_FALSE(store.peek("k")) << "a write must not land before it is awaited";
    EXPECT_TRUE(settle(std::move(task)).succeeded());
    EXPECT_EQ(store.peek("k"), "v");
}

TEST(MemoryKeyValueStore, InjectsFaultsOnTheNthCall)
{
    MemoryKeyValueStore store;
    // Counting starts here: the write of "a" is the first call and passes, the write of "b" is the
    // second and fails.
    store.inject(Op::Write, Fault::Fail, 2);
    EXPECT_TRUE(settle(store.write("a", "1")).succeeded());
    const auto failed = settle(store.write("b", "2"));
    ASSERT_TRUE(failed.failedWith<core::KeychainFailure>());
    EXPECT_EQ(failed.failure<core::KeychainFailure>()->code(), "keychain");
    EXPECT_FALSE(store.peek("b"));
    EXPECT_TRUE(settle(store.write("c", "3")).succeeded()) << "a fault hits once";

    store.inject(Op::Write, Fault::Lose, 1, "d");
    EXPECT_TRUE(settle(store.write("x", "not d")).succeeded()) << "other keys do not count";
    EXPECT_TRUE(settle(store.write("d", "4")).succeeded()) << "a lost write reports success";
    EXPECT_FALSE(store.peek("d"));

    store.put("e", "5");
    // Without a number the next read is hit; the one after it finds "5", so Absent leaves the
    // stored value alone.
    store.inject(Op::Read, Fault::Absent);
    EXPECT_EQ(*settle(store.read("e")).value, std::nullopt);
    EXPECT_EQ(*settle(store.read("e")).value, "5");

    // Stays active after a hit, unlike inject, so both removals are lost.
    store.injectAlways(Op::Remove, Fault::Lose, "e");
    EXPECT_TRUE(settle(store.remove("e")).succeeded());
    EXPECT_TRUE(settle(store.remove("e")).succeeded());
    EXPECT_EQ(store.peek("e"), "5") << "a removal that never takes";
}
