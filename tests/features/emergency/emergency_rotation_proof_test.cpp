/*
 * Checks that a recipient key rotation proof succeeds only when the store's key history links the
 * caller's own material to the pair now shared. A table builds one store per case, runs the proof
 * against material of pair 7 at version 1, and expects either one declaration per version or a
 * format error. Small helpers turn seed numbers into key pairs, archives and whole stores, so a
 * case differs from a valid chain by the seeds it names.
 */
#include "emergency_keys_fixture.h"
#include "features/emergency/domain/emergency_failure.h"
#include "features/emergency/domain/emergency_shared_keys.h"
#include "features/emergency/trust/emergency_recipient_rotation_proof.h"
#include "settle.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace emergency {
namespace {

using namespace testing;

// The opened shared store as the proof reads it.
struct FakeStore
{
    bool disposed() const { return gone; }
    const std::shared_ptr<EmergencySharedKeys> &sharedKeys() const { return shared; }
    core::SecretBytes receiverState() const
    {
        return core::SecretBytes(std::span<const std::uint8_t>(
            reinterpret_cast<const std::uint8_t *>(state.data()), state.size()));
    }
    const std::string &rootPublicKey() const { return root; }

    // storeAt fills these fields by position, so their order has to stay flag, keys, state, root.
    bool gone = false;
    std::shared_ptr<EmergencySharedKeys> shared;
    std::string state;
    std::string root;
};

std::string pairText(std::uint8_t value)
{
    const auto pair = recipientPair(value);
    return core::base64::encode(pair.view());
}

// An archive of the given pairs for versions first, first + 1, ...
std::string archive(std::int64_t first, std::int64_t active, const std::vector<std::string> &pairs)
{
    // Keys count up from first by position and ignore active. archive(1, 3, {7, 9}) therefore
    // holds versions 1 and 2 while naming 3 as active, which is how the missing version case is
    // made.
    nlohmann::json versions = nlohmann::json::object();
    for (std::size_t i = 0; i < pairs.size(); ++i)
        versions[std::to_string(first + std::int64_t(i))] = {{"signal", {{"identity", pairs[i]}}}};
    return nlohmann::json {{"schema", 1}, {"activeVersion", active}, {"versions", versions}}.dump();
}

// The shared keys hold the pair at the active version, while state carries the history separately,
// so a case can make the two disagree.
FakeStore storeAt(std::uint8_t pairValue, std::int64_t active, std::string state)
{
    const auto pair = recipientPair(pairValue);
    return {false,
        EmergencySharedKeys::fromBytes(kAccount, filled(1), pair.view(), active, filled(2)),
        std::move(state), material()->declaration().rootPublicKey};
}

TEST(EmergencyRecipientRotationProof, ProvesOnlyAnUnbrokenChainOfDistinctKeys)
{
    const auto own = material(7, 1);
    std::vector<std::string> many(257, pairText(7));
    const struct
    {
        const char *why;
        FakeStore store;
        std::size_t versions; // 0: refused
    } cases[] = {
        {"same version, same pair", storeAt(7, 1, ""), 1},
        {"three versions", storeAt(9, 3, archive(1, 3, {pairText(7), pairText(8), pairText(9)})),
            3},
        {"same version, other pair", storeAt(8, 1, ""), 0},
        {"257 versions", storeAt(9, 257, archive(1, 257, many)), 0},
        {"a key used twice", storeAt(9, 3, archive(1, 3, {pairText(7), pairText(7), pairText(9)})),
            0},
        {"archive ends with another pair",
            storeAt(9, 3, archive(1, 3, {pairText(7), pairText(8), pairText(10)})), 0},
        {"archive starts with another pair",
            storeAt(9, 3, archive(1, 3, {pairText(10), pairText(8), pairText(9)})), 0},
        {"a version missing", storeAt(9, 3, archive(1, 3, {pairText(7), pairText(9)})), 0},
        {"another schema",
            storeAt(9, 2, nlohmann::json {{"schema", 2}, {"activeVersion", 2}}.dump()), 0},
        {"state that is not JSON", storeAt(9, 2, "{"), 0},
    };
    for (const auto &c : cases) {
        // Names the failing row in the output, since the assertions below are shared by the whole
        // table.
        SCOPED_TRACE(c.why);
        const auto proof = settle(EmergencyRecipientRotationProof::verify(c.store, *own));
        if (c.versions == 0) {
            const auto failure = proof.failure<EmergencyFormatError>();
            ASSERT_TRUE(failure);
            EXPECT_EQ(failure->message(), kBrokenRotation);
            continue;
        }
        ASSERT_TRUE(proof.succeeded());
        const auto &declarations = **proof.value;
        ASSERT_EQ(declarations.size(), c.versions);
        EXPECT_EQ(declarations.at(1), own->declaration());
        // The map is ordered by version, so its last entry is the newest. Accepted chains start at
        // 1, which makes the newest version equal to the count: three versions end at 3.
        const auto last = declarations.rbegin()->second;
        EXPECT_EQ(last.recipientKeyVersion, std::int64_t(c.versions));
        EXPECT_EQ(last.rootPublicKey, own->declaration().rootPublicKey);
    }

    // The store is at version 1 while the material is already at 2, so no chain can lead forward
    // to it.
    auto behind = storeAt(7, 1, "");
    const auto newer = material(9, 2);
    EXPECT_FALSE(settle(EmergencyRecipientRotationProof::verify(behind, *newer)).succeeded());
    // This store and own already passed as the first table row, so the closed flag alone causes
    // the refusal.
    behind.gone = true;
    EXPECT_FALSE(settle(EmergencyRecipientRotationProof::verify(behind, *own)).succeeded());
}

} // namespace
} // namespace emergency
