/*
 * Exercises the holders that unlock the history key, open its key store and build the gateway,
 * each read from a state container, mostly with fakes in place of the PIN session, the keychain
 * and the server. A test changes an input (a replaced session, an injected keychain fault, an
 * invalidated provider), settles the holder again and checks its state, its failure text and the
 * counters the fakes keep. The log-out and reset tests reach the same holders through the clean-up
 * steps and the barrier. A holder has to be read again after its inputs change, because a key
 * disposed with the old one stays closed.
 */
#include "core/session/pin_operation_barrier.h"
#include "features/accounts/application/logout_cleanup.h"
#include "features/history/crypto/history_key.h"
#include "features/history/data/history_keys.h"
#include "features/history/presentation/history_gate_model.h"
#include "holders_fixture.h"

#include <QUrl>

namespace history::test {
namespace {

// Turns a settled holder's state into plain text, so one comparison covers both which failure came
// and that there was one. The sentinel for success lets a test also demand that some failure came,
// whatever its words.
std::string failureText(const std::shared_ptr<HistoryKeyHolder> &holder)
{
    // std::rethrow_exception must not be given a null pointer, so a state without an error leaves
    // here.
    if (!holder->state().hasError())
        return "(no failure)";
    try {
        std::rethrow_exception(holder->state().error());
    } catch (const core::Failure &f) {
        // This handler stands first so that a Failure is read through message() even if it would
        // also match the general one below.
        return f.message();
    } catch (const std::exception &e) {
        return e.what();
    }
}

TEST(HistoryKeyHolders, NeedAnActiveAccount)
{
    // Without an active account the holder fails before it asks the gateway for a key, and the
    // failure is an expected one, so it is not reported either.
    HoldersFixture f(/*active=*/false);
    const auto holder = f.settledKey();
    EXPECT_EQ(failureText(holder), "Сначала завершите регистрацию.");
    EXPECT_EQ(f.gateway->keyCalls, 0);
    EXPECT_TRUE(f.reported.empty());
}

TEST(HistoryKeyHolders, UnlockTheAccountsKeyAndKeepItUntilRebuilt)
{
    HoldersFixture f;
    const auto holder = f.settledKey();
    ASSERT_TRUE(holder->state().hasValue());
    // Copied out of the state so that the key object outlives its holder; closed() is asked of it
    // after the session has changed.
    const auto key = *holder->state().value();
    EXPECT_EQ(key->accountId(), f.account->id);
    // Exported while the key is open: after the session changes this key is closed and refuses to
    // export.
    const auto bytes = key->exportForLink();
    EXPECT_EQ(f.container.read(historyKeyProvider), holder); // kept, not unlocked again

    // Another session (locking, a new PIN session) disposes the key and unlocks anew.
    auto next = std::make_shared<FakePinSession>();
    next->id = 2;
    f.replaceSession(next);
    EXPECT_TRUE(key->closed());
    const auto rebuilt = f.settledKey();
    ASSERT_TRUE(rebuilt->state().hasValue());
    // A new holder with the same bytes: the key was unlocked again from storage, not replaced by a
    // new history.
    EXPECT_NE(rebuilt, holder);
    EXPECT_EQ((*rebuilt->state().value())->exportForLink(), bytes); // the stored key, again
}

TEST(HistoryKeyHolders, GiveTheStoreTheSessionsIdentityOnlyForItsOwnAccount)
{
    HoldersFixture f;
    f.session->id = 1;
    f.session->account = f.account->id;
    f.session->identity = PinEnvelopeIdentity {f.account->id, "d", 1, "c"};
    // An identity without a local key.
    EXPECT_EQ(failureText(f.settledKey()), "Локальная защита устройства не найдена.");

    auto other = std::make_shared<FakePinSession>();
    other->id = 2;
    // This session is complete, with identity and local key, but belongs to another account. The
    // mismatch is thus the one ground for the store to come up without an envelope identity.
    other->account = "someone-else";
    other->identity = PinEnvelopeIdentity {"someone-else", "d", 1, "c"};
    other->localKey = std::vector<std::uint8_t>(32, 3);
    f.replaceSession(other);
    auto keys = f.container.read(historyKeysProvider);
    // The store is opened asynchronously, so its state says nothing useful until it has left
    // loading.
    spinUntil([&] { return !keys->state().isLoading(); });
    ASSERT_TRUE(keys->state().hasValue());
    EXPECT_FALSE((*keys->state().value())->envelopeIdentity());
}

TEST(HistoryKeyHolders, ReportOnlyFailuresThatAreNotTheHistorysOwn)
{
    HoldersFixture f;
    // Fails each read of this one keychain entry. That is a fault from outside the history's own
    // rules, so it shows in the holder's state and is reported as well.
    f.keychain->injectAlways(core::MemoryKeyValueStore::Operation::Read,
        core::MemoryKeyValueStore::Fault::Fail, HistoryKeys::localWrappedKeyName(f.account->id));
    EXPECT_NE(failureText(f.settledKey()), "(no failure)");
    EXPECT_EQ(f.reported.size(), 1u);

    f.keychain->clearFaults();
    // A history exists, none here, and the devices cannot be listed.
    f.gateway->holdKey(3, std::vector<std::uint8_t>(32, 1));
    // Has the key sought again now that the faults are gone, instead of reading the earlier error
    // a second time.
    f.container.invalidate(historyKeyProvider);
    EXPECT_EQ(failureText(f.settledKey()),
        "Нет связи с сервером. Переписка откроется, когда он станет доступен.");
    // Still the one report from the keychain fault: being offline is one of the history's own
    // failures and adds none.
    EXPECT_EQ(f.reported.size(), 1u);
}

} // namespace
} // namespace history::test

namespace history::test {
namespace {

// Rebuilt many times around one lock, the holders log each state the key stays shut in once.
TEST(HistoryKeyHolders, LogEachStateTheKeyStaysShutInOnce)
{
    // A Qt message handler is a plain function pointer, so the lambda cannot capture and the list
    // needs static storage. It is cleared because it would otherwise keep lines from an earlier
    // run in the same process.
    static QStringList lines;
    lines.clear();
    // Installed before the fixture exists, so lines logged during its set-up count too. The
    // handler is process-wide and drops text that does not match, which is why the previous one is
    // kept and put back at the end.
    const QtMessageHandler before
        = qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &text) {
              if (text.contains(QLatin1String("history key not opened")))
                  lines << text;
          });
    HoldersFixture f;
    // Builds a session that cannot open the key, with an id one above the session the fixture
    // holds at that moment, so it does not pass for the same session.
    const auto locked = [&] {
        auto next = std::make_shared<FakePinSession>();
        next->id = f.session->id + 1;
        next->account = f.account->id;
        next->identity = PinEnvelopeIdentity {f.account->id, "d", 1, "c"}; // no local key
        return next;
    };
    for (int i = 0; i < 5; ++i) {
        f.replaceSession(locked());
        EXPECT_EQ(failureText(f.settledKey()), "Локальная защита устройства не найдена.");
    }
    // Five rebuilds ended in the same failure, and one line was logged for all of them.
    EXPECT_EQ(lines.size(), 1);
    auto open = std::make_shared<FakePinSession>();
    open->id = 100;
    // Opening the key in between ends the shut state, so the same failure afterwards counts as a
    // new one and is logged again: one line before, two in total.
    f.replaceSession(open);
    EXPECT_TRUE(f.settledKey()->state().hasValue());
    f.replaceSession(locked());
    f.settledKey();
    EXPECT_EQ(lines.size(), 2) << "shut again after it was open";
    qInstallMessageHandler(before);
}

// A log-out removes the keys while the account is still there: the holders rebuilt meanwhile ask
// the server for nothing (it would refuse the device it has already let go).
TEST(HistoryKeyHolders, AskTheServerNothingWhileTheAccountIsCleanedUp)
{
    HoldersFixture f;
    const auto barrier = f.container.read(core::session::pinOperationBarrierProvider);
    std::string during;
    // No call count can be -1, so the comparison after the clean-up also fails if the body did not
    // run at all.
    int callsBefore = -1;
    // The lambda is a coroutine whose captures live in the lambda object, so it is kept in a named
    // local that outlasts the settled clean-up.
    const core::session::PinOperationBarrier::Body wipe = [&]() -> QCoro::Task<void> {
        callsBefore = f.gateway->keyCalls;
        f.container.invalidate(historyKeyProvider);
        // Settled inside the body, while the barrier still counts the account as being cleaned up;
        // taken after the body it would show the reopened key.
        during = failureText(f.settledKey());
        // Makes the lambda a coroutine, as its Task return type requires, although there is
        // nothing to await.
        co_return;
    };
    ASSERT_TRUE(settle(barrier->cleanup(f.account->id, wipe)).succeeded());
    EXPECT_EQ(f.gateway->keyCalls, callsBefore);
    EXPECT_EQ(during, "Аккаунт изменился.");
    // Once it has ended, the key opens again (a history reset keeps the account).
    f.container.invalidate(historyKeyProvider);
    EXPECT_TRUE(f.settledKey()->state().hasValue());
}

TEST(HistoryCleanupSteps, FileTheResetRequestAndReloadTheKeyAfterOtherAreas)
{
    HoldersFixture f;
    const auto steps = f.container.read(core::session::accountCleanupStepsProvider);
    int others = 0;
    // Set before the history installs its own step, which wraps the one it finds: a single call
    // then runs this counter and the history's reload. Assigned afterwards, it would replace the
    // history's part.
    steps->rebuildAccountHolders = [&] { ++others; };
    installHistoryCleanupSteps(f.container);

    const auto holder = f.settledKey();
    ASSERT_TRUE(holder->state().hasValue());
    const auto key = *holder->state().value();
    steps->rebuildAccountHolders();
    EXPECT_EQ(others, 1);
    EXPECT_TRUE(key->closed());
    EXPECT_NE(f.container.read(historyKeyProvider), holder);

    const PinEnvelopeIdentity identity {f.account->id, "d", 2, "vesk/pin/1/x"};
    ASSERT_TRUE(settle(steps->requestHistoryReset(identity)).succeeded());
    // The request is filed in the keychain under a name made from the identity, and its value is
    // the identity's last field.
    EXPECT_EQ(f.keychain->peek(HistoryKeys::protocolResetName(identity)), "vesk/pin/1/x");
}

TEST(HistoryGatewayHolder, LocksTheSessionItsGrantWasRefusedForOnlyWhileItIsCurrent)
{
    // A bare container instead of the fixture, so that the provider's own gateway is built and not
    // the fake one.
    core::state::Container container;
    auto stored
        = accounts::StoredAccount::pending("nick", std::nullopt).activate(core::UtcTime::now());
    container.overrideWithValue(
        accounts::activeAccountProvider, std::make_shared<accounts::StoredAccount>(stored));
    container.overrideWith(core::httpClientProvider,
        [](core::state::Ref &) { return core::makeSharedHttpClient(QUrl("https://127.0.0.1:9")); });
    auto session = std::make_shared<FakePinSession>();
    session->id = 7;
    session->account = stored.id;
    session->grant = std::vector<std::uint8_t>(32, 4);
    // The grant is present but its lease is not valid, so the step that needs it fails with the
    // message checked below and not with a network error.
    session->leaseIsValid = false;
    container.overrideWith(historyPinSessionProvider,
        [&](core::state::Ref &) -> std::shared_ptr<PinSessionAccess> { return session; });

    auto subscription = container.listen(historyGatewayProvider,
        std::function<void(std::shared_ptr<HistoryGateway>)>(
            [](std::shared_ptr<HistoryGateway>) {}));
    const auto gateway = container.read(historyGatewayProvider);
    const auto outcome = settle(gateway->key());
    ASSERT_TRUE(historyFailure(outcome));
    EXPECT_EQ(
        historyFailure(outcome)->message(), "PIN изменён на другом устройстве. Введите новый PIN.");
    EXPECT_EQ(session->locks, 0); // not while the failing step runs
    // The lock is posted to run after the failing step, so the event loop has to turn before the
    // count can change.
    spinUntil([&] { return session->locks > 0; }, std::chrono::milliseconds(500));
    EXPECT_EQ(session->locks, 1);

    // A refusal seen by a gateway whose holder has been rebuilt since locks nothing.
    (void)settle(gateway->key());
    // Invalidated while the lock from the second refusal is still pending, so that when its turn
    // comes the gateway is no longer the current one.
    container.invalidate(historyGatewayProvider);
    // The condition is never true: this just lets the event loop run for 50 ms, time enough for a
    // wrongly pending lock to show.
    spinUntil([] { return false; }, std::chrono::milliseconds(50));
    EXPECT_EQ(session->locks, 1);
}

} // namespace
} // namespace history::test

namespace history::test {
namespace {

// The gate's reset is the account's local history reset and nothing else: the next unlock
// decides from the server's answer whether a new history may start (only on the sole device),
// and under the PIN protocol the clean-up files its own request.
TEST(HistoryGateReset, RunsTheLocalHistoryResetAndWritesNothingOfItsOwn)
{
    HoldersFixture f;
    std::vector<std::string> resets;
    // Replaces the account's reset with one that only notes the id, so the test sees what the gate
    // asks for without deleting anything.
    f.container.overrideWith(accounts::historyResetProvider, [&](core::state::Ref &) {
        return std::make_shared<accounts::AccountCleanup>(
            [&](std::string accountId) -> QCoro::Task<void> {
                resets.push_back(accountId);
                co_return;
            });
    });
    auto protocol = std::make_shared<FakePinSession>();
    protocol->id = 3;
    protocol->account = f.account->id;
    protocol->identity = PinEnvelopeIdentity {f.account->id, "d", 1, "c"};
    protocol->localKey = std::vector<std::uint8_t>(32, 1);
    // Both passes share one fixture: the first runs on its starting session, the second on the
    // protocol session put in its place.
    for (const bool underProtocol : {false, true}) {
        SCOPED_TRACE(underProtocol ? "PIN protocol" : "no PIN protocol");
        if (underProtocol)
            f.replaceSession(protocol);
        resets.clear();
        // Forgets keychain calls made by the set-up or the pass before, so that a write found
        // below can only come from this reset.
        f.keychain->clearCalls();
        const auto reset = f.container.read(historyGateResetProvider);
        ASSERT_TRUE(settle((*reset)(f.account->id)).succeeded());
        EXPECT_EQ(resets, std::vector<std::string> {f.account->id});
        EXPECT_TRUE(f.keychain->keysOf(core::MemoryKeyValueStore::Operation::Write).empty());
    }
}

} // namespace
} // namespace history::test
