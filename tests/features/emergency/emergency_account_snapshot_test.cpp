// The sealed shared account store: what opens, and every tamper that must not.
#include "core/encoding/base64.h"
#include "features/emergency/crypto/emergency_account_snapshot.h"
#include "features/emergency/domain/emergency_failure.h"
#include "features/emergency/domain/emergency_own_keys.h"
#include "features/emergency/domain/emergency_own_material.h"
#include "features/emergency/domain/emergency_shared_keys.h"
#include "features/history/crypto/history_crypto.h"
#include "features/history/crypto/history_key.h"
#include "features/pin/application/pin_session.h"
#include "settle.h"

#include <gtest/gtest.h>

namespace emergency::test {
namespace {

using testing_support::settle;

const std::string kAccount = "0a1b2c3d-1111-4111-8111-000000000001";
const std::string kDevice = "0a1b2c3d-2222-4222-8222-000000000002";

// The history key, the session and the shared keys all belong to one account by default. Each
// refusal test then swaps or breaks one of these inputs while the rest stay valid.
class EmergencyAccountSnapshotTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        snapshot = *settle(EmergencyAccountSnapshot::create()).value;
        keys = EmergencyOwnKeys::instance();
        own = keys->generate(kAccount, kDevice);
        shared = EmergencySharedKeys::fromOwn(*own);
        session = std::make_shared<pin::PinSession>(kAccount, std::nullopt,
            core::SecretBytes::random(32), nullptr,
            pin::PinEnvelopeIdentity {kAccount, kDevice, 1, "c"}, true);
    }
    // The same arguments give the same key bytes, so a key built by a later call can open what an
    // earlier one sealed. A different fill changes the secret but keeps the account and
    // generation.
    std::unique_ptr<history::HistoryKey> historyKey(
        std::int64_t generation, std::uint8_t fill = 7, const std::string &account = kAccount)
    {
        return std::make_unique<history::HistoryKey>(account, generation,
            core::SecretBytes(std::vector<std::uint8_t>(32, fill)),
            history::HistoryCrypto::instance());
    }
    // The root public key that a copy is expected to come from. Opening takes it as an argument
    // instead of relying on what the copy says.
    std::string root() const { return own->declaration().rootPublicKey; }

    std::shared_ptr<EmergencyAccountSnapshot> snapshot;
    std::shared_ptr<EmergencyOwnKeys> keys;
    std::shared_ptr<EmergencyOwnMaterial> own;
    std::shared_ptr<EmergencySharedKeys> shared;
    std::shared_ptr<pin::PinSession> session;
    // Stands for an owner that stays current. Tests that need it to lapse pass their own function.
    std::function<bool()> current = [] { return true; };
};

} // namespace

TEST_F(EmergencyAccountSnapshotTest, OpensWhatItSealedWithBothFormats)
{
    const auto key = historyKey(3);
    const std::vector<std::uint8_t> trust {'{', '}'};
    const std::vector<std::uint8_t> state {'s'};
    // The first round seals without a receiver state and the second with one byte of it, which
    // covers both body formats.
    for (const bool withState : {false, true}) {
        SCOPED_TRACE(withState);
        const auto text = snapshot->seal(current, *key, trust,
            withState ? std::optional(std::span<const std::uint8_t>(state)) : std::nullopt, session,
            *shared, 5);
        const auto opened = snapshot->open(text, current, *key, root(), session, 5);
        EXPECT_EQ(opened->generation(), 3);
        EXPECT_EQ(opened->version(), 5);
        // Comparing the root seed shows that the secret itself came back, not just a well-formed
        // object.
        EXPECT_EQ(opened->sharedKeys()->rootSeed(), shared->rootSeed());
        EXPECT_EQ(opened->peerTrust().size(), 2u);
        EXPECT_EQ(opened->receiverState().size(), withState ? 1u : 0u);
        // 44 characters is the padded Base64 length of 32 bytes.
        EXPECT_EQ(opened->digest().size(), 44u);
        // Disposing twice must be harmless, and it takes the shared keys handed out by the opened
        // copy with it.
        opened->dispose();
        opened->dispose();
        EXPECT_TRUE(opened->sharedKeys()->disposed());
    }
}

TEST_F(EmergencyAccountSnapshotTest, RefusesEveryTamper)
{
    const auto key = historyKey(3);
    const std::vector<std::uint8_t> trust {'{', '}'};
    const auto text = snapshot->seal(current, *key, trust, std::nullopt, session, *shared, 5);
    auto bytes = *core::base64::decode(text);
    auto flipped = bytes;
    // One flipped bit inside the blob is enough. The text is still proper Base64 of the same
    // length, so decoding alone cannot catch it.
    flipped[100] ^= 1;
    // Generated for the same account and device, so the root key is what tells it apart from the
    // real owner.
    const auto other = keys->generate(kAccount, kDevice);
    struct Case
    {
        const char *name;
        std::string text;
        std::int64_t generation;
        std::int64_t version;
        std::string root;
    };
    // Each row changes one thing against a copy sealed with generation 3 and version 5. Dropping
    // the last character leaves a length that is not a multiple of four. The cut blob keeps 249
    // bytes, one less than the smallest possible 250.
    const std::vector<Case> cases {
        {"a flipped byte", core::base64::encode(flipped), 3, 5, root()},
        {"another version", text, 3, 6, root()},
        {"another generation", text, 4, 5, root()},
        {"another root", text, 3, 5, other->declaration().rootPublicKey},
        {"unpadded Base64", text.substr(0, text.size() - 1), 3, 5, root()},
        {"cut short",
            core::base64::encode(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 249)), 3,
            5, root()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The key has the same bytes in every case, so "another generation" differs by its number
        // alone. That copy is refused because the generation is bound into it, not because the
        // secret is wrong.
        const auto k = historyKey(c.generation);
        EXPECT_THROW(snapshot->open(c.text, current, *k, c.root, session, c.version),
            EmergencyAccountSnapshotFailure);
    }
    // The reverse case: the right account and generation, but a different secret.
    EXPECT_THROW(snapshot->open(text, current, *historyKey(3, 8), root(), session, 5),
        EmergencyAccountSnapshotFailure);
    EXPECT_THROW(snapshot->open(
                     text, [] { return false; }, *key, root(), session, 5),
        EmergencyAccountSnapshotFailure);
    // The owner stops being current while the work runs: the finished result is not handed out.
    int checks = 0;
    // Answers true twice and false on the third call. The final count of 3 shows that opening asks
    // again late in the work and stops at the first refusal.
    const std::function<bool()> lapsing = [&checks] { return ++checks < 3; };
    EXPECT_THROW(
        snapshot->open(text, lapsing, *key, root(), session, 5), EmergencyAccountSnapshotFailure);
    EXPECT_EQ(checks, 3);
    // Another account's history key and session never open this account's copy.
    const std::string otherAccount = "0a1b2c3d-3333-4333-8333-000000000003";
    // The other account's key keeps generation 3 and the same secret bytes, so the refusal rests
    // on the account and not on the key material.
    const auto otherSession = std::make_shared<pin::PinSession>(otherAccount, std::nullopt,
        core::SecretBytes::random(32), nullptr,
        pin::PinEnvelopeIdentity {otherAccount, kDevice, 1, "c"}, true);
    EXPECT_THROW(
        snapshot->open(text, current, *historyKey(3, 7, otherAccount), root(), otherSession, 5),
        EmergencyAccountSnapshotFailure);
}

TEST_F(EmergencyAccountSnapshotTest, SealRefusesWhatTheFormatCannotCarry)
{
    const auto key = historyKey(3);
    // One byte over each limit: 16 MiB is 16,777,216 bytes and 3 MiB is 3,145,728.
    const std::vector<std::uint8_t> tooMuchTrust(16'777'217, 'p');
    const std::vector<std::uint8_t> tooMuchState(3'145'729, 'r');
    EXPECT_THROW(snapshot->seal(current, *key, tooMuchTrust, std::nullopt, session, *shared, 1),
        EmergencyAccountSnapshotFailure);
    EXPECT_THROW(snapshot->seal(current, *key, {}, std::span<const std::uint8_t>(tooMuchState),
                     session, *shared, 1),
        EmergencyAccountSnapshotFailure);
    // Versions start at 1, so 0 is refused when sealing too.
    EXPECT_THROW(snapshot->seal(current, *key, {}, std::nullopt, session, *shared, 0),
        EmergencyAccountSnapshotFailure);
    // These keys are intact but belong to another account than the history key and the session,
    // and sealing must not mix the two.
    const auto foreign = EmergencySharedKeys::fromOwn(
        *keys->generate("0a1b2c3d-3333-4333-8333-000000000003", kDevice));
    EXPECT_THROW(snapshot->seal(current, *key, {}, std::nullopt, session, *foreign, 1),
        EmergencyAccountSnapshotFailure);
    // Comes after the other refusals because it ruins the shared keys for good. The own material
    // is untouched, so a new set can be derived from it below.
    shared->dispose();
    EXPECT_THROW(snapshot->seal(current, *key, {}, std::nullopt, session, *shared, 1),
        EmergencyAccountSnapshotFailure);
    // An empty receiver state seals as format 1, and the smallest blob is 250 bytes.
    auto fresh = EmergencySharedKeys::fromOwn(*own);
    const auto text
        = snapshot->seal(current, *key, {}, std::span<const std::uint8_t>(), session, *fresh, 1);
    // The smallest plaintext is 210 bytes and sealing adds 40, which gives 250. An empty state
    // adds nothing, not even its length field.
    EXPECT_EQ(core::base64::decode(text)->size(), 250u);
    EXPECT_EQ(snapshot->open(text, current, *key, root(), session, 1)->receiverState().size(), 0u);
}

} // namespace emergency::test
