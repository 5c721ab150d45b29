// The call keys as the program's own wiring reaches them: log-out clears the account's keys and
// its taken-up call ids, removing a contact removes that contact's key, and stopping the chats
// stops the call-key preparation first.

#include "assembled_account.h"
#include "calls_fixture.h"
#include "core/session/account_cleanup_steps.h"
#include "features/calls/keys/call_keys_providers.h"
#include "features/contacts/application/contact_actions.h"

#include <QTemporaryDir>
#include <sigproto/keys.h>

namespace app::test {
namespace {

using core::state::Container;

// Each call makes a new key pair, so two preparations in one test never share an identity.
core::SecretBytes chatIdentity()
{
    sigproto::SystemRng rng;
    const auto serialized = sigproto::IdentityKeyPair::generate(rng).serialize();
    return core::SecretBytes(serialized.view());
}

// Only the public half leaves here; the private half is dropped with the temporary pair.
std::vector<std::uint8_t> somePublicKey()
{
    sigproto::SystemRng rng;
    return sigproto::IdentityKeyPair::generate(rng).public_key().serialize();
}

class CallKeysWiringTest : public api::test::CallsTest
{
protected:
    // The accounts come before the assembly because it takes the first of them: alice owns the
    // container, bob and carol are her peers.
    void SetUp() override
    {
        CallsTest::SetUp();
        accounts = circle({"alice", "bob", "carol"});
        assembleAccount(c, host, directory.path(), accounts[0], client(), true, keychain);
    }

    // A failed assertion here ends only this helper, not the test that called it; the check of
    // stored() after the calls is what shows a missing key.
    void prepare(const api::test::TestAccount &peer)
    {
        const auto keys = c.read(calls::backgroundCallKeysProvider);
        ASSERT_TRUE(keys);
        ASSERT_TRUE(settle(keys->prepare(peer.id, chatIdentity(), somePublicKey(), false, [] {
            return true;
        })).succeeded());
    }
    // Asks the store, not the coordinator that prepared the keys. The result is a set, so the
    // order of preparing does not matter.
    std::set<std::string> stored()
    {
        return *settle(c.read(calls::callKeyStoreProvider)->peers(accounts[0].id)).value;
    }

    std::vector<api::test::TestAccount> accounts;
    QTemporaryDir directory;
    testing_support::HostDouble host;
    // Shared with the assembled account, so a test can look at the raw entries behind the stores.
    std::shared_ptr<core::MemoryKeyValueStore> keychain
        = std::make_shared<core::MemoryKeyValueStore>();
    // Declared last and so destroyed first, while the host, directory and keychain it was
    // assembled with still exist.
    Container c;
};

TEST_F(CallKeysWiringTest, RemovingAContactAndLoggingOutTakeTheCallKeysAlong)
{
    const auto &alice = accounts[0];
    prepare(accounts[1]);
    prepare(accounts[2]);
    const auto seen = c.read(calls::seenCallOffersProvider);
    // Puts an entry under the seen-offers key, without which its absence after the clean-up would
    // prove nothing.
    ASSERT_TRUE(*settle(seen->remember(api::test::newUuid())).value);
    ASSERT_EQ(stored(), (std::set<std::string> {accounts[1].id, accounts[2].id}));

    // Of bob's and carol's keys only bob's may go: a removal that cleared the whole account would
    // fail here.
    const auto removal = c.read(contacts::contactRemovalStepsProvider);
    ASSERT_TRUE(settle(removal->removeCallKey(alice.id, accounts[1].id)).succeeded());
    EXPECT_EQ(stored(), (std::set<std::string> {accounts[2].id}));

    const auto keysBefore = c.read(calls::backgroundCallKeysProvider);
    const auto steps = c.read(core::session::accountCleanupStepsProvider);
    ASSERT_TRUE(settle(steps->clearCallKeys(alice.id)).succeeded());
    EXPECT_FALSE(keychain->peek(calls::CallKeyStore::key(alice.id)));
    EXPECT_FALSE(keychain->peek(calls::SeenCallOffers::key(alice.id)));
    // What the coordinator remembered goes too: the next account use builds a new one.
    EXPECT_NE(c.read(calls::backgroundCallKeysProvider), keysBefore);
}

TEST_F(CallKeysWiringTest, StoppingTheChatsStopsThePreparationFirst)
{
    const auto preparation = c.read(calls::callKeyPreparationProvider);
    preparation->start();
    // The first run has to finish with the next one scheduled; otherwise the checks after the stop
    // could pass without the stop doing anything.
    ASSERT_TRUE(spinUntil([&] { return !preparation->running(); }));
    EXPECT_TRUE(preparation->scheduled());

    const auto steps = c.read(core::session::accountCleanupStepsProvider);
    ASSERT_TRUE(settle(steps->stopChats()).succeeded());
    EXPECT_FALSE(preparation->active());
    EXPECT_FALSE(preparation->scheduled());
    EXPECT_NE(c.read(calls::callKeyPreparationProvider), preparation);
}

} // namespace
} // namespace app::test
