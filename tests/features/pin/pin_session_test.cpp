// The PIN session, its controller and the readers that hand out private copies.
#include "core/network/http_client_provider.h"
#include "core/session/account_cleanup_steps.h"
#include "core/session/pin_protocol_failure.h"
#include "core/state/container.h"
#include "core/storage/memory_key_value_store.h"
#include "features/accounts/application/logout_cleanup.h"
#include "features/pin/application/pin_protocol_lease.h"
#include "features/pin/application/pin_providers.h"
#include "features/pin/data/pin_protocol_api.h"
#include "features/pin/domain/pin_bytes.h"
#include "manual_lease_clock.h"
#include "settle.h"

#include <gtest/gtest.h>

namespace pin::test {

namespace {

using core::session::PinProtocolFailure;

// Two accounts, so that a reader can ask for one that the session does not belong to, and one
// device shared by the identities.
const std::string kAccount = "0b6c3c1e-5a3e-4f8e-9d5e-2b1f0c7a9e11";
const std::string kOther = "7d1e2f3a-4b5c-4d6e-8f70-819203a4b5c6";
const std::string kDevice = "5f4e3d2c-1b0a-4987-a654-3210fedcba98";

// Account and device go in twice, as ids and as hex inside the credential string, so the two forms
// agree with each other.
PinEnvelopeIdentity identityOf(const std::string &account)
{
    return makeIdentity(account, kDevice, 3,
        "vesk/pin/1/" + uuidHex(account) + "/" + uuidHex(kDevice) + "/" + std::string(32, 'a'));
}

// Shared pointers, so a test that keeps one sees the very bytes that were handed out and can check
// that they were wiped. A null pointer means that the session had no such secret to give.
struct Copies
{
    std::shared_ptr<core::SecretBytes> proof;
    std::shared_ptr<core::SecretBytes> grant;
    std::shared_ptr<core::SecretBytes> key;
};

// A holder of another area that reads the session's secrets for one account.
const core::state::Provider<Copies> *readerFor(const std::string &account)
{
    // One provider per account for the whole run. The map owns them through unique_ptr, so a
    // returned pointer stays valid while entries are added, and repeated reads for an account use
    // the same provider object.
    static std::map<std::string, std::unique_ptr<core::state::Provider<Copies>>> readers;
    auto &slot = readers[account];
    if (!slot) {
        slot = std::make_unique<core::state::Provider<Copies>>(
            "reader." + account, [account](core::state::Ref &ref) {
                // Reads through ref, which ties the copies to the session and has them rebuilt
                // after it changes. If one of the three readers throws, the whole read fails, as
                // the expired lease shows below.
                return std::make_shared<Copies>(Copies {pinProofFor(ref, account),
                    pinGrantFor(ref, account), localPinKeyFor(ref, account)});
            });
    }
    return slot.get();
}

// The current flag is what the unlock's callback returns, so false plays an unlock that was
// overtaken before the controller received it. The grant is given 300 s.
PinProtocolUnlock protocolUnlock(core::SecretBytes key, bool current = true)
{
    return PinProtocolUnlock {std::move(key),
        PinProtocolAccess {core::SecretBytes::random(32), addSeconds(core::UtcTime::now(), 300)},
        identityOf(kAccount), [current] { return current; }, false};
}

class PinSessionTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        controller = container.read(pinSessionProvider);
        // Set before a test unlocks anything, so the lease made by unlockProtocol follows the
        // manual clock and expires only when the test says so.
        controller->setLeaseClock(clock);
    }

    core::state::Container container;
    std::shared_ptr<PinSessionController> controller;
    std::shared_ptr<ManualLeaseClock> clock = std::make_shared<ManualLeaseClock>();
    // No server listens there: the lease's close goes nowhere, which it ignores.
    std::shared_ptr<PinProtocolApi> api
        = std::make_shared<PinProtocolApi>(core::makeSharedHttpClient(QUrl("https://127.0.0.1:9"),
                                               QSslConfiguration::defaultConfiguration()),
            "secret");
};

} // namespace

TEST_F(PinSessionTest, AfterLockNoCopyOfTheKeyOrGrantIsReachable)
{
    const auto key = core::SecretBytes::random(32);
    auto unlock = protocolUnlock(key.copy());
    controller->unlockProtocol(unlock, api);
    // The unlock object is spent and disposed before the first read. That the key still reads back
    // correctly shows that the session does not depend on it.
    unlock.dispose();

    Copies held;
    auto watching = container.listen<Copies>(
        *readerFor(kAccount), [&held](std::shared_ptr<Copies> copies) { held = *copies; });
    // Filled by a direct read as well, so the checks below do not depend on the listener having
    // been called for the first value.
    held = *container.read(*readerFor(kAccount));
    ASSERT_TRUE(held.key && held.grant);
    EXPECT_TRUE(*held.key == key);
    EXPECT_FALSE(held.proof); // a protocol session carries no legacy proof
    // The session and the two copies are kept from before the lock. Their shared pointers keep the
    // objects alive, so their bytes can still be examined after the controller has let go of them.
    const auto session = controller->session();
    const auto earlierKey = held.key;
    const auto earlierGrant = held.grant;

    controller->lock();
    // The lock has to reach the copies handed out, the session's own key and the grant inside the
    // lease; the checks below take them one after the other.
    EXPECT_TRUE(pinProofWiped(*earlierKey));
    EXPECT_TRUE(pinProofWiped(*earlierGrant));
    EXPECT_TRUE(session->disposed());
    EXPECT_FALSE(session->valid());
    EXPECT_TRUE(pinProofWiped(*session->localKey()));
    EXPECT_TRUE(pinProofWiped(session->lease()->grant()));
    EXPECT_TRUE(session->lease()->closed());
    // Rebuilt after the lock: nothing to hand out any more.
    const auto after = container.read(*readerFor(kAccount));
    // With no session the reader gets null and no exception; an exception is for a session that is
    // still held but has expired.
    EXPECT_FALSE(after->key);
    EXPECT_FALSE(after->grant);
}

TEST_F(PinSessionTest, EveryUnlockWipesTheCopiesOfThePreviousSession)
{
    controller->unlock(kAccount, core::SecretBytes::random(32), core::SecretBytes::random(32));
    auto watching = container.listen<Copies>(*readerFor(kAccount), [](auto) {});
    const auto first = container.read(*readerFor(kAccount));
    ASSERT_TRUE(first->proof && first->key);
    EXPECT_FALSE(first->grant); // a legacy session has no lease
    const auto proof = first->proof;

    const auto key = core::SecretBytes::random(32);
    PinUnprotectedAccess access {identityOf(kAccount), key.copy(), [] { return true; }, false};
    controller->unlockUnprotected(access);
    // There is no lock() in between: replacing the session is by itself enough to wipe what the
    // previous one handed out.
    EXPECT_TRUE(pinProofWiped(*proof));
    const auto second = container.read(*readerFor(kAccount));
    EXPECT_FALSE(second->proof);
    ASSERT_TRUE(second->key);
    EXPECT_TRUE(*second->key == key);
    EXPECT_TRUE(controller->session()->unprotected());
    EXPECT_TRUE(controller->session()->valid());
}

TEST_F(PinSessionTest, AnOutdatedUnlockIsRefusedAndLeavesTheOpenSession)
{
    controller->unlock(kAccount, std::nullopt, core::SecretBytes::random(32));
    const auto open = controller->session();
    // Complete and not disposed, but its callback reports false, so it is refused as cancelled.
    auto stale = protocolUnlock(core::SecretBytes::random(32), /*current=*/false);
    try {
        controller->unlockProtocol(stale, api);
        ADD_FAILURE() << "accepted";
    } catch (const PinProtocolFailure &failure) {
        EXPECT_EQ(failure.code(), "cancelled");
        EXPECT_EQ(failure.message(), "Вход отменён.");
    }
    // The last member marks this access as already disposed, which is refused with a message of
    // its own; the callback is left empty.
    PinUnprotectedAccess disposed {identityOf(kAccount), core::SecretBytes::random(32), {}, true};
    try {
        controller->unlockUnprotected(disposed);
        ADD_FAILURE() << "accepted";
    } catch (const PinProtocolFailure &failure) {
        EXPECT_EQ(failure.message(), "Операция отменена.");
    }
    // Compares pointers: the open session is the same object as before, so both refusals came
    // before anything was replaced or wiped.
    EXPECT_EQ(controller->session(), open);
    EXPECT_TRUE(open->valid());
}

TEST_F(PinSessionTest, ReadersOfAnotherAccountGetNothingAndAnExpiredLeaseRaises)
{
    auto unlock = protocolUnlock(core::SecretBytes::random(32));
    controller->unlockProtocol(unlock, api);
    // 301 s is one second past the grant's 300 s. Moving the clock runs no timer, so the session
    // is now expired but still held, the gap in which a reader could otherwise still get the key.
    clock->advance(std::chrono::seconds(301)); // past the grant's expiry by both clocks
    EXPECT_FALSE(controller->session()->valid());

    // Asking for another account gives null even now; the expiry is raised only to a reader of the
    // session's own account.
    const auto other = container.read(*readerFor(kOther));
    EXPECT_FALSE(other->key);
    try {
        container.read(*readerFor(kAccount));
        ADD_FAILURE() << "read an expired session";
    } catch (const PinProtocolFailure &failure) {
        EXPECT_EQ(failure.code(), "sessionExpired");
        EXPECT_EQ(failure.message(), "Сеанс защиты закрыт. Введите PIN.");
    }
    // The expiry timer locks the session.
    clock->fireDue();
    EXPECT_FALSE(controller->session());
}

TEST_F(PinSessionTest, ProofWipedCountsEmptyAndZeroBytes)
{
    EXPECT_TRUE(pinProofWiped(core::SecretBytes()));
    EXPECT_TRUE(pinProofWiped(core::SecretBytes(32)));
    auto one = core::SecretBytes(32);
    // The last of the 32 bytes, so a check that stopped early would wrongly report the buffer as
    // wiped.
    one.data()[31] = 1;
    EXPECT_FALSE(pinProofWiped(one));
}

TEST_F(PinSessionTest, DisposingTheHolderWipesTheSessionItHolds)
{
    std::shared_ptr<PinSession> session;
    {
        // The inner block ends the container while session lives on outside it. held is declared
        // after scoped, so its reference is already released when the container goes.
        core::state::Container scoped;
        const auto held = scoped.read(pinSessionProvider);
        held->unlock(kAccount, std::nullopt, core::SecretBytes::random(32));
        session = held->session();
    }
    EXPECT_TRUE(session->disposed());
    EXPECT_TRUE(pinProofWiped(*session->localKey()));
}

} // namespace pin::test

namespace pin::test {

TEST(PinCleanupSteps, LogOutTakesTheIdentityLocksAndClearsTheRememberedScopes)
{
    core::state::Container container;
    auto store = std::make_shared<core::MemoryKeyValueStore>();
    // Put in place before the steps are installed and read, so the cleanup works on this in-memory
    // store.
    container.overrideWithValue<core::KeyValueStore>(pinPreferencesProvider, store);
    installPinCleanupSteps(container);
    const auto steps = container.read(core::session::accountCleanupStepsProvider);
    const auto controller = container.read(pinSessionProvider);
    const auto account = std::string("0b6c3c1e-5a3e-4f8e-9d5e-2b1f0c7a9e11");
    const auto device = std::string("5f4e3d2c-1b0a-4987-a654-3210fedcba98");
    const auto identity = makeIdentity(account, device, 2,
        "vesk/pin/1/" + uuidHex(account) + "/" + uuidHex(device) + "/" + std::string(32, 'c'));
    // An empty callback does not make the access outdated: the session opens, as the identity read
    // from it below shows.
    controller->unlockUnprotected(
        PinUnprotectedAccess {identity, core::SecretBytes::random(32), {}, false});

    // Read while the session is open. The lock drops the session, yet clearPinScopes further down
    // still has to be told the identity.
    EXPECT_EQ(steps->pinIdentity(account), identity);
    EXPECT_FALSE(steps->pinIdentity("7d1e2f3a-4b5c-4d6e-8f70-819203a4b5c6"));
    steps->lockPinSession();
    EXPECT_FALSE(controller->session());

    // The trailing 2 matches the number in the identity above, and the cleanup record below names
    // the same scope as the device id followed by "/2".
    const auto history = "zemaro.history.wrapped.v4." + account + "." + device + ".2";
    const auto envelope = "zemaro.pin.opaque.v1." + account + "." + device;
    store->put(history, "h");
    store->put(envelope, "e");
    store->put("zemaro.pin.cleanup.v1." + account, "[\"" + device + "/2\"]");
    ASSERT_TRUE(settle(steps->clearPinScopes(account, identity, false)).succeeded());
    // The history key, the envelope and the cleanup record itself are all gone; a remembered scope
    // left behind would keep the store from being empty.
    EXPECT_TRUE(store->entries().empty());
}

} // namespace pin::test

namespace pin::test {

TEST(PinLockAccount, LocksTheSessionAndLowersTheCurtainWhateverTheChatLockDoes)
{
    for (const bool chatsFail : {false, true}) {
        SCOPED_TRACE(chatsFail ? "the chat lock fails" : "the chat lock succeeds");
        core::state::Container container;
        // Filled from inside the chat lock, so it records the curtain as it was at that moment and
        // not as it is at the end.
        std::vector<bool> curtainSeen;
        container.overrideWithValue(accounts::lockChatsProvider,
            std::make_shared<std::function<QCoro::Task<void>()>>(
                [&container, &curtainSeen, chatsFail]() -> QCoro::Task<void> {
                    curtainSeen.push_back(container.read(pinCurtainProvider)->shown());
                    // Thrown inside the coroutine, the error reaches the caller when it awaits the
                    // task, not when it calls the function.
                    if (chatsFail)
                        throw std::runtime_error("vault busy");
                    co_return;
                }));
        const auto controller = container.read(pinSessionProvider);
        controller->unlock(
            "0b6c3c1e-5a3e-4f8e-9d5e-2b1f0c7a9e11", std::nullopt, core::SecretBytes::random(32));
        // Kept so that the session can still be asked whether it was disposed after the controller
        // has dropped it.
        const auto session = controller->session();
        const auto locked = settle(lockAccount(&container));
        ASSERT_TRUE(locked.succeeded());
        // A failed chat lock does not make lockAccount itself fail; it shows only as false in the
        // value.
        EXPECT_EQ(*locked.value, !chatsFail);
        // One entry, and it is true: the chat lock ran once, with the curtain already up.
        EXPECT_EQ(curtainSeen, std::vector<bool> {true});
        // From here on both rounds expect the same: the curtain is down again and the session is
        // gone, so a busy vault cannot keep the PIN session open.
        EXPECT_FALSE(container.read(pinCurtainProvider)->shown());
        EXPECT_FALSE(controller->session());
        EXPECT_TRUE(session->disposed());
    }
}

} // namespace pin::test
