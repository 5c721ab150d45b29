/*
 * Checks the record in which a device keeps the settings revision it last observed, sealed in an
 * in-memory keychain. A test opens a store, observes revisions and reads them back, and stages
 * damage by writing to the keychain entry directly. Two sources guard the order: the record
 * itself, which a newly opened store relies on, and what an open store has already read, which
 * exposes an entry that was rolled back or removed. Several tests therefore choose on purpose
 * between a fresh store and one kept open.
 */
#include "emergency_store_fixture.h"
#include "features/emergency/data/emergency_settings_observation_store.h"
#include "features/emergency/domain/emergency_failure.h"

#include <gtest/gtest.h>

namespace emergency {
namespace {

using namespace testing;
using testing_support::settle;
using Store = EmergencySettingsObservationStore;
using Observation = EmergencySettingsObservation;
using Memory = core::MemoryKeyValueStore;

// The name holds both account and device, so another device of the same account has no record
// here; the candidate test relies on that.
const std::string kEntry = "zemaro.emergency.settings-observation.v1." + kAccount + "." + kDevice;
const std::string kLabel = "vesk/emergency-settings-observation/1";
const std::string kRefused = "Не подтверждена ревизия настроек тревоги.";

std::string digestOf(char c)
{
    // A digest is expected as 64 lower-case hexadecimal characters, so the letter passed in must
    // be one of a to f or a digit.
    return std::string(64, c);
}

Observation observation(std::int64_t revision, char digest = 'a', std::uint8_t root = 2)
{
    return {rootKeyOf(root), revision, digestOf(digest)};
}

std::span<const std::uint8_t> bytesOf(const std::string &text)
{
    // A view without a copy: the text must outlive the span. The temporaries passed below last
    // until the end of the full expression, which is enough for sealing.
    return {reinterpret_cast<const std::uint8_t *>(text.data()), text.size()};
}

struct ObservationStoreTest : ::testing::Test, StoreFixture
{
    const Store::Current always = [] { return true; };

    std::shared_ptr<Store> open()
    {
        // A failed open marks the test as failed and returns null, so tests that expect a refusal
        // call Store::open themselves.
        auto opened = settle(Store::open(keychain, barrier, session, always));
        EXPECT_TRUE(opened.succeeded());
        return opened.succeeded() ? *opened.value : nullptr;
    }

    // The refusal message of an outcome, empty when it succeeded.
    template <class T> static std::string refusal(const testing_support::Outcome<T> &outcome)
    {
        // A failure of another type becomes "other", so it can match neither the expected refusal
        // nor a success.
        const auto failure = outcome.template failure<EmergencyFormatError>();
        return failure ? failure->message() : std::string(outcome.succeeded() ? "" : "other");
    }

    // A record written as the format defines it, sealed under this session's local key.
    std::string record(const std::string &json) { return sealFor(kLabel, bytesOf(json)); }
};

TEST_F(ObservationStoreTest, ReadsTheRecordFormatAndMovesOnlyForward)
{
    const auto first = open();
    // No record is a successful read with an empty value, unlike a record that cannot be read,
    // which is refused.
    EXPECT_EQ(*settle(first->read()).value, std::nullopt);

    const auto root = rootKeyOf(2);
    // Written by hand to pin the stored format: a JSON array of label, root key, revision as a
    // number, and digest. The store had found nothing before, and it accepts a record that appears
    // later.
    keychain->put(kEntry,
        record(R"(["vesk/emergency-settings-observation/1",")" + root + R"(",4,")" + digestOf('b')
            + R"("])"));
    const auto read = settle(first->read());
    ASSERT_TRUE(read.succeeded());
    EXPECT_EQ(*read.value, observation(4, 'b'));

    ASSERT_TRUE(settle(first->observe(observation(5, 'c'))).succeeded());
    // Another store of the same device sees what this one wrote.
    EXPECT_EQ(*settle(open()->read()).value, observation(5, 'c'));
    EXPECT_EQ(*settle(first->read()).value, observation(5, 'c'));
}

TEST_F(ObservationStoreTest, RefusesObservationsThatGoBackAndKeepsTheRecord)
{
    const auto store = open();
    ASSERT_TRUE(settle(store->observe(observation(6, 'a'))).succeeded());
    // The snapshot and the cleared call log let the checks after the loop show that the refused
    // observations neither changed nor rewrote the entry.
    const auto stored = keychain->peek(kEntry);
    keychain->clearCalls();

    // The record stands at revision 6. The first three rows are well formed but contradict it. The
    // upper-case digest and the short root use revision 7, which would move forward, so just their
    // form can be the reason for the refusal.
    const struct
    {
        const char *why;
        Observation next;
    } cases[] = {
        {"a lower revision", observation(5, 'a')},
        {"the same revision with another digest", observation(6, 'b')},
        {"another root", observation(7, 'a', 9)},
        {"an upper-case digest", {rootKeyOf(2), 7, std::string(64, 'A')}},
        {"a root of 31 bytes", {b64(filled(1, 31)), 7, digestOf('a')}},
        {"revision 0", {rootKeyOf(2), 0, digestOf('a')}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        // A fresh store for each row, so the refusal rests on the stored record and not on what an
        // earlier instance remembers.
        EXPECT_EQ(refusal(settle(open()->observe(c.next))), kRefused);
    }
    EXPECT_EQ(keychain->peek(kEntry), stored);
    EXPECT_TRUE(keychain->keysOf(Memory::Operation::Write).empty());

    // The same observation again writes nothing.
    ASSERT_TRUE(settle(store->observe(observation(6, 'a'))).succeeded());
    EXPECT_TRUE(keychain->keysOf(Memory::Operation::Write).empty());
    EXPECT_EQ(keychain->peek(kEntry), stored);
}

TEST_F(ObservationStoreTest, RefusesUnreadableVanishedAndReplayedRecords)
{
    const auto store = open();
    ASSERT_TRUE(settle(store->observe(observation(2, 'a'))).succeeded());
    const auto older = *keychain->peek(kEntry);
    ASSERT_TRUE(settle(store->observe(observation(3, 'a'))).succeeded());

    // A copy of the entry from before the last write, put back: this store read revision 3.
    keychain->put(kEntry, older);
    EXPECT_EQ(refusal(settle(store->read())), kRefused);

    const auto root = rootKeyOf(2);
    // Each row is opened by a new store with no memory of earlier revisions, so the content alone
    // must lead to the refusal. The sealed rows are correct except for the one thing they name.
    const struct
    {
        const char *why;
        std::string stored;
    } cases[] = {
        {"1025 characters", std::string(1024, 'A') + "="},
        {"not Base64", "not base64"},
        {"sealed under another local key",
            sealFor(kLabel,
                bytesOf(R"(["vesk/emergency-settings-observation/1",")" + root + R"(",4,")"
                    + digestOf('b') + R"("])"),
                0x43)},
        {"another label",
            record(R"(["vesk/emergency-settings-observation/2",")" + root + R"(",4,")"
                + digestOf('b') + R"("])")},
        {"revision as text",
            record(R"(["vesk/emergency-settings-observation/1",")" + root + R"(","4",")"
                + digestOf('b') + R"("])")},
        {"five elements",
            record(R"(["vesk/emergency-settings-observation/1",")" + root + R"(",4,")"
                + digestOf('b') + R"(",1])")},
        {"short digest",
            record(R"(["vesk/emergency-settings-observation/1",")" + root + R"(",4,"abc"])")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        keychain->put(kEntry, c.stored);
        EXPECT_EQ(refusal(settle(Store::open(keychain, barrier, session, always))), kRefused);
    }

    // Deleted after this store read it: the server cannot make the device forget.
    const auto reader = [&] {
        keychain->put(kEntry, older);
        return open();
    }();
    settle(keychain->remove(kEntry));
    EXPECT_EQ(refusal(settle(reader->read())), kRefused);
}

TEST_F(ObservationStoreTest, AWriteTheKeychainLosesFailsTheObservation)
{
    const auto store = open();
    // The next write to this entry is dropped, so the observation must fail instead of reporting a
    // revision that was not kept.
    keychain->inject(Memory::Operation::Write, Memory::Fault::Lose, 1, kEntry);
    EXPECT_EQ(refusal(settle(store->observe(observation(1)))), kRefused);
    EXPECT_EQ(keychain->peek(kEntry), std::nullopt);
}

TEST_F(ObservationStoreTest, StopsWhenTheSessionOrTheAccountsCleanupMovesOn)
{
    bool current = true;
    // The check captures the flag by reference, so changing it after the store is open affects
    // that store's next operation.
    const Store::Current check = [&current] { return current; };
    const auto store = *settle(Store::open(keychain, barrier, session, check)).value;
    current = false;
    EXPECT_EQ(refusal(settle(store->observe(observation(1)))), kRefused);
    EXPECT_TRUE(store->closed());

    // Opened with a condition that stays true, so the account's cleanup is what closes it.
    const auto second = open();
    ASSERT_TRUE(
        settle(barrier.cleanup(kAccount, []() -> QCoro::Task<void> { co_return; })).succeeded());
    EXPECT_TRUE(second->closed());
    EXPECT_EQ(refusal(settle(second->read())), kRefused);

    // With the session disposed, opening itself is refused, although the condition still holds.
    session->dispose();
    EXPECT_EQ(refusal(settle(Store::open(keychain, barrier, session, always))), kRefused);
}

TEST_F(ObservationStoreTest, CandidateReadUsesTheCandidateKeyAndLeavesNoSessionOpen)
{
    ASSERT_TRUE(settle(open()->observe(observation(4, 'd'))).succeeded());
    const core::session::PinEnvelopeIdentity identity {
        kAccount, kDevice, 3, "vesk/pin/1/credential"};
    // No session is passed here: the key 0x42, the same one the fixture's session uses, is enough
    // to read the record that the session wrote.
    const auto right = settle(Store::candidateObservation(
        keychain, barrier, identity, core::SecretBytes(filled(0x42)), always));
    ASSERT_TRUE(right.succeeded());
    EXPECT_EQ(*right.value, observation(4, 'd'));

    // A wrong key must end in a refusal. If it looked like an empty result, the caller would take
    // the device for one that has observed nothing.
    const auto wrong = settle(Store::candidateObservation(
        keychain, barrier, identity, core::SecretBytes(filled(0x43)), always));
    EXPECT_EQ(refusal(wrong), kRefused);

    // The other device has no entry, so the read succeeds with an empty value and stays distinct
    // from the wrong key above.
    const core::session::PinEnvelopeIdentity fresh {
        kAccount, kOtherDevice, 1, "vesk/pin/1/credential"};
    const auto none = settle(Store::candidateObservation(
        keychain, barrier, fresh, core::SecretBytes(filled(0x42)), always));
    ASSERT_TRUE(none.succeeded());
    EXPECT_EQ(*none.value, std::nullopt);
}

} // namespace
} // namespace emergency
