// The device-PIN road against the stand-in server through the real PIN library: set a PIN,
// lock, unlock with it, wrong PINs and the lock-out, the panic PIN, change and removal.
#include "core/session/completion.h"
#include "core/state/container.h"
#include "features/history/domain/history_failure.h"
#include "features/pin/application/pin_protocol_recovery.h"
#include "features/pin/application/pin_providers.h"
#include "features/pin/application/pin_session_controller.h"
#include "features/pin/data/pin_transition_store.h"
#include "features/pin/domain/pin_bytes.h"
#include "features/pin/domain/pin_identity.h"
#include "features/pin/presentation/pin_gate_services.h"
#include "pin_fixture.h"

#include <QJsonArray>
#include <QJsonObject>

namespace pin::test {

namespace {

// The material the server received with the last finish request.
QJsonObject lastFinishMaterial()
{
    // The log is in order of arrival, so the last entry belongs to the latest unlock. With no
    // finish logged the result is an empty object, whose missing fields read as empty strings;
    // callers therefore check the unlock's own outcome first.
    const auto finishes = StandInServer::shared().log("POST", "/api/v2/pin/attempts/finish");
    if (finishes.isEmpty())
        return {};
    return finishes.last().toObject().value("body").toObject().value("material").toObject();
}

} // namespace

TEST_F(PinRoadTest, SetPinLockAndUnlockWithIt)
{
    ASSERT_TRUE(configure("731904").succeeded());
    EXPECT_EQ(revision(), 1);
    // Staged until the first unlock at the new revision promotes it.
    EXPECT_TRUE(store->peek(PinEnvelopeStore::stagedKey(accountId, deviceId)));
    EXPECT_FALSE(store->peek(PinEnvelopeStore::activeKey(accountId, deviceId)));

    PinSessionController controller;
    const auto service = unlockService();
    auto unlocked = unlock(service, "731904");
    ASSERT_TRUE(unlocked.succeeded()) << codeOf(unlocked);
    EXPECT_TRUE(unlocked.value->localKey == localKey);
    EXPECT_EQ(unlocked.value->identity.revision, 1);
    EXPECT_TRUE(unlocked.value->current());
    // A normal PIN sends the material object too, with its three fields present but empty.
    EXPECT_EQ(lastFinishMaterial(),
        (QJsonObject {{"manifest", ""}, {"signature", ""}, {"packets", QJsonArray {}}}));
    EXPECT_TRUE(store->peek(PinEnvelopeStore::activeKey(accountId, deviceId)));
    EXPECT_FALSE(store->peek(PinEnvelopeStore::stagedKey(accountId, deviceId)));
    // The clean-up record is a JSON array of texts made of the device id, a slash and the
    // revision, here one entry ending in /1.
    EXPECT_EQ(store->peek("zemaro.pin.cleanup.v1." + accountId), "[\"" + deviceId + "/1\"]");

    // The unlock is disposed of straight after the hand-over, and the session must still be valid,
    // so the controller may not depend on what the disposed object held.
    controller.unlockProtocol(*unlocked.value, api);
    unlocked.value->dispose();
    ASSERT_TRUE(controller.session());
    EXPECT_TRUE(controller.session()->valid());
    controller.lock();
    EXPECT_FALSE(controller.session());
    // The local session is gone as soon as lock returns, while the close request travels on its
    // own. Hence the wait for the log entry instead of a direct look at it.
    EXPECT_EQ(server().waitForLog("POST", "/api/v2/pin/sessions/close").size(), 1);

    // This time the envelope is found under the active key, so the unlock works without a staged
    // entry to promote.
    auto again = unlock(service, "731904");
    ASSERT_TRUE(again.succeeded()) << codeOf(again);
    EXPECT_TRUE(again.value->localKey == localKey);
    // Two normal unlocks have run by now and neither called the material builder.
    EXPECT_EQ(materialBuilds, 0);
}

TEST_F(PinRoadTest, AWrongPinCountsOneAttemptAndFiveLockEntry)
{
    ASSERT_TRUE(configure("731904").succeeded());
    const auto service = unlockService();
    std::vector<std::string> outcomes;
    // The same service is used for all five tries. The fifth wrong PIN is itself answered with
    // pinLocked, so only four tries report pinInvalid.
    for (int i = 0; i < 5; ++i)
        outcomes.push_back(codeOf(unlock(service, "000000")));
    EXPECT_EQ(outcomes,
        (std::vector<std::string> {
            "pinInvalid", "pinInvalid", "pinInvalid", "pinInvalid", "pinLocked"}));
    EXPECT_FALSE(service->hasPending()); // a refused attempt is not kept for a retry
    // Nothing opened: each finish said so with 64 zero bytes.
    const auto finishes = server().log("POST", "/api/v2/pin/attempts/finish");
    // Each wrong try reaches the server as a finish of its own, including the one that locks
    // entry.
    ASSERT_EQ(finishes.size(), 5);
    for (const auto &entry : finishes) {
        const auto message = entry.toObject().value("body").toObject().value("message").toString();
        EXPECT_EQ(QByteArray::fromBase64(message.toLatin1()), QByteArray(64, '\0'));
    }
    // The correct PIN is refused as well while the lock lasts.
    const auto locked = unlock(service, "731904");
    EXPECT_EQ(codeOf(locked), "pinLocked");
    const auto status = settle(api->status());
    ASSERT_TRUE(status.succeeded());
    EXPECT_TRUE(status.value->lockedUntil.has_value());
}

TEST_F(PinRoadTest, PanicPinUnlocksLikeTheNormalOneAndCarriesTheMaterial)
{
    // The second argument sets the panic PIN beside the normal one in the same configuration.
    ASSERT_TRUE(configure("731904", "555123").succeeded());
    const auto service = unlockService();
    auto panic = unlock(service, "555123");
    ASSERT_TRUE(panic.succeeded()) << codeOf(panic);
    // Both PINs lead to the same local key, so the key alone does not tell which one was entered.
    EXPECT_TRUE(panic.value->localKey == localKey);
    EXPECT_EQ(materialBuilds, 1);
    EXPECT_EQ(lastFinishMaterial().value("manifest").toString(), "bWFuaWZlc3Q=");

    auto normal = unlock(service, "731904");
    ASSERT_TRUE(normal.succeeded()) << codeOf(normal);
    EXPECT_TRUE(normal.value->localKey == localKey);
    // The count staying at 1 and the empty manifest below show that nothing of the panic unlock
    // carries over into the next normal one on the same service.
    EXPECT_EQ(materialBuilds, 1);
    EXPECT_EQ(lastFinishMaterial().value("manifest").toString(), "");
}

TEST_F(PinRoadTest, APanicUnlockWhoseAlertCannotBeBuiltFailsAndTheRetrySendsIt)
{
    ASSERT_TRUE(configure("731904", "555123").succeeded());
    // Whatever the builder meets, the unlock fails with one text, sends no finish and keeps no
    // attempt; only a code is reported. The next try, with the fault gone, sends the alert.
    const struct
    {
        // Names the case in the output when one of its checks fails.
        const char *why;
        // Called by the fixture's builder to raise the fault; left empty in the case that has no
        // builder at all.
        std::function<void()> failure;
        bool withoutBuilder;
        // The one code expected in the diagnostics. An exception's own text and a failure's code
        // are passed on; an empty code, a thrown number and a missing builder all become
        // EMERGENCY_BUILD_FAILED.
        std::string reported;
    } cases[] = {
        {"a failure with an exception's text",
            [] { throw std::runtime_error("emergencyMaterialUnavailable"); }, false,
            "emergencyMaterialUnavailable"},
        {"a refusal with a user text",
            [] {
                // This failure has both a user text and a code. Only the code may reach the
                // reports, and the user sees the common message checked below instead of this
                // text.
                throw core::Failure("Подменён подписант настроек.", "EMERGENCY_SETTINGS_REJECTED");
            },
            false, "EMERGENCY_SETTINGS_REJECTED"},
        {"a refusal without a code", [] { throw core::Failure("Вход отменён.", ""); }, false,
            "EMERGENCY_BUILD_FAILED"},
        {"something that is no exception class", [] { throw 7; }, false, "EMERGENCY_BUILD_FAILED"},
        {"no builder installed", {}, true, "EMERGENCY_BUILD_FAILED"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        quietReports.clear();
        materialFailure = c.failure;
        withoutBuilder = c.withoutBuilder;
        // Made after the two fixture fields are set, because whether a builder is present is
        // settled when the service is made.
        const auto service = unlockService();
        // The server's log grows over the cases, so the check compares the count before and after
        // the failed unlock instead of expecting a fixed number.
        const auto finishes = server().log("POST", "/api/v2/pin/attempts/finish").size();
        auto failed = unlock(service, "555123");
        ASSERT_EQ(codeOf(failed), "attemptUnavailable");
        // The user text is the same for each cause, so the screen does not give away that an alert
        // was being built.
        EXPECT_EQ(failed.failure<PinProtocolFailure>()->message(), "Не удалось завершить вход.");
        EXPECT_FALSE(service->hasPending());
        EXPECT_EQ(server().log("POST", "/api/v2/pin/attempts/finish").size(), finishes);
        EXPECT_EQ(quietReports, std::vector<std::string> {c.reported});

        // The fault is taken away and the reports are emptied, so a report found after the retry
        // could only come from the retry.
        materialFailure = nullptr;
        withoutBuilder = false;
        quietReports.clear();
        // A service made without a builder cannot gain one later, so that case retries through a
        // new service. The others retry on the same one, which also shows that the failed build
        // left it usable.
        auto again = unlock(c.withoutBuilder ? unlockService() : service, "555123");
        ASSERT_TRUE(again.succeeded()) << codeOf(again);
        EXPECT_TRUE(again.value->localKey == localKey);
        EXPECT_EQ(lastFinishMaterial().value("manifest").toString(), "bWFuaWZlc3Q=");
        EXPECT_TRUE(quietReports.empty());
    }
    // No failed build counted as a wrong PIN.
    const auto status = settle(api->status());
    // The table has five failing builds, as many as the wrong PINs that lock entry in the test
    // above, each followed by a good unlock. The lock must still be unset at the end.
    ASSERT_TRUE(status.succeeded());
    EXPECT_FALSE(status.value->lockedUntil.has_value());
}

// The gate's panic unlock lends the alert builder a test of its own attempt: a lock (the gate's
// cancel) while the alert is built stops the builder at its next step, and no finish goes out.
TEST_F(PinRoadTest, TheGatesCancelStopsThePanicAlertWhileItIsBuilt)
{
    ASSERT_TRUE(configure("731904", "555123").succeeded());
    core::state::Container container;
    container.overrideWith(
        core::httpClientProvider, [client = client](core::state::Ref &) { return client; });
    container.overrideWithValue(pinNativeClientProvider, native);
    // The store is passed as a pointer to the KeyValueStore interface, so that the override has
    // the interface's type and not that of the fixture's concrete store.
    container.overrideWithValue(
        pinPreferencesProvider, std::shared_ptr<core::KeyValueStore>(store));
    container.overrideWithValue(core::session::pinOperationBarrierProvider, barrier);
    std::function<bool()> builderCurrent;
    core::session::Completion release;
    container.overrideWithValue(pinAlertMaterialProvider,
        std::make_shared<PinAlertMaterialFactory>(
            [&](std::string, std::string, PinProtocolAttempt, core::SecretBytes,
                std::function<bool()> current,
                std::function<core::UtcTime()>) -> QCoro::Task<api::EmergencyMaterial> {
                // The test of currency is copied out before the builder waits, so it can be asked
                // from outside both before and after the cancel.
                builderCurrent = current;
                co_await release;
                // 86 characters and two padding signs make 88, the Base64 length of 64 bytes. The
                // builder returns complete material even after the cancel, so it is the unlock
                // that has to stop and not send it.
                co_return api::EmergencyMaterial {"bWFuaWZlc3Q=", std::string(86, 'A') + "==", {}};
            }));
    const auto services = PinGateServices::make(container, {accountId, secret});
    const auto finishes = server().log("POST", "/api/v2/pin/attempts/finish").size();

    // settle would wait for the end of the unlock, which cannot come while the builder waits for
    // release. The outcome is therefore captured in a shared state and polled, which leaves the
    // test free to cancel in between.
    auto unlocking = std::make_shared<testing_support::detail::SettleState<void>>();
    auto runner
        = testing_support::detail::capture<void>(services->unlock("555123", revision()), unlocking);
    // Only once the builder has been entered does the cancel fall into the middle of the build.
    // Cancelling sooner would test a different step.
    ASSERT_TRUE(spinUntil([&] { return bool(builderCurrent); }, std::chrono::seconds(30)));
    EXPECT_TRUE(builderCurrent()) << "the attempt that asked is live";
    services->cancel();
    EXPECT_FALSE(builderCurrent()) << "a cancelled attempt builds no alert";

    // Released only after the cancel, so the builder resumes into an attempt that has already
    // ended.
    release.fire();
    ASSERT_TRUE(spinUntil([&] { return unlocking->done; }, std::chrono::seconds(30)));
    EXPECT_EQ(codeOf(unlocking->outcome), "cancelled");
    // The count from before the unlock is unchanged: the finished material went nowhere.
    EXPECT_EQ(server().log("POST", "/api/v2/pin/attempts/finish").size(), finishes);
}

// A build that a cancel stopped is no failed build: nothing reaches the diagnostics.
TEST_F(PinRoadTest, AnAlertBuildStoppedByACancelIsNotReported)
{
    ASSERT_TRUE(configure("731904", "555123").succeeded());
    // The first unlock makes the staged protection the device's own.
    ASSERT_TRUE(unlock(unlockService(), "731904").succeeded());
    core::session::Completion release;
    bool building = false;
    // Here the builder does not return after the wait but throws the cancelled failure itself, as
    // a build does that notices its attempt has ended.
    PinMaterialBuilder builder
        = [&](PinProtocolAttempt, core::SecretBytes) -> QCoro::Task<api::EmergencyMaterial> {
        building = true;
        co_await release;
        throw PinProtocolFailure("cancelled", "Вход отменён.");
    };
    // The values are given by position: the seventh place takes the clock, the eighth the material
    // builder and the eleventh the callback for diagnostic codes. The ninth, for the recovery of a
    // staged envelope, is null here, which is why the envelope was made active by an unlock
    // beforehand.
    const auto service = PinProtocolUnlockService::make(
        {api, native, envelopes, barrier, accountId, deviceId, {}, builder, nullptr, {},
            [this](const std::string &code) { quietReports.push_back(code); }});

    auto unlocking = std::make_shared<testing_support::detail::SettleState<PinProtocolUnlock>>();
    auto runner = testing_support::detail::capture<PinProtocolUnlock>(
        service->unlock(pinOf("555123"), revision()), unlocking);
    // The wait also ends when the unlock is over too soon. The next check then prints its code,
    // where otherwise only a timeout after 30 seconds would be seen.
    ASSERT_TRUE(spinUntil([&] { return building || unlocking->done; }, std::chrono::seconds(30)));
    ASSERT_FALSE(unlocking->done) << codeOf(unlocking->outcome);
    // The order matters: released first, the builder would throw while its attempt was still live,
    // and the test would no longer show a build stopped by a cancel.
    service->cancel();
    release.fire();
    ASSERT_TRUE(spinUntil([&] { return unlocking->done; }, std::chrono::seconds(30)));
    EXPECT_EQ(codeOf(unlocking->outcome), "cancelled");
    EXPECT_TRUE(quietReports.empty());
}

TEST_F(PinRoadTest, ChangeNeedsTheGrantAndTheOldPinStopsWorking)
{
    ASSERT_TRUE(configure("731904").succeeded());
    const auto service = unlockService();
    auto first = unlock(service, "731904");
    ASSERT_TRUE(first.succeeded());

    // Knowing a new PIN is not enough once one is set: without an authority the change is refused
    // and the revision stays at 1.
    EXPECT_EQ(codeOf(configure("402817")), "authorityRequired");
    PinAuthority authority;
    // The grant comes from the access of a successful unlock. It is copied because the authority
    // is moved into configure, while the unlock keeps its own.
    authority.grant = first.value->access.grant.copy();
    ASSERT_TRUE(configure("402817", nullptr, std::move(authority)).succeeded());
    // One change was refused and one accepted, so the revision went from 1 to 2 and not to 3.
    EXPECT_EQ(revision(), 2);

    // The old PIN is treated like any wrong one, not as a separate kind of error.
    EXPECT_EQ(codeOf(unlock(service, "731904")), "pinInvalid");
    auto changed = unlock(service, "402817");
    ASSERT_TRUE(changed.succeeded()) << codeOf(changed);
    EXPECT_EQ(changed.value->identity.revision, 2);
    EXPECT_TRUE(changed.value->localKey == localKey); // the same local key, newly wrapped
}

TEST_F(PinRoadTest, RemovalMovesTheDeviceToUnprotectedWithItsKeyRecoverable)
{
    ASSERT_TRUE(configure("731904").succeeded());
    const auto service = unlockService();
    auto unlocked = unlock(service, "731904");
    ASSERT_TRUE(unlocked.succeeded());

    PinAuthority authority;
    authority.grant = unlocked.value->access.grant.copy();
    // The ticket is asked for against the current revision, 1. The authority is handed over as a
    // copy because the removal further down needs it again.
    auto ticket = settle(config->prepare(1, "remove", "unprotected", authority.copy()));
    ASSERT_TRUE(ticket.succeeded()) << codeOf(ticket);
    // The ticket for a removal must bring a removal key, since the next step dereferences it.
    ASSERT_TRUE(ticket.value->removalKey);
    // The key is put beside the removal key before the server switches.
    const PinTransitionStore transition(store, accountId, deviceId);
    // Done the other way round, a stop between the two steps would leave a device the server calls
    // unprotected without a stored record from which its local key can be opened.
    ASSERT_TRUE(settle(
        transition.stage(ticket.value->identity, localKey.copy(), ticket.value->removalKey->copy()))
                    .succeeded());
    ASSERT_TRUE(settle(config->remove(*ticket.value, 1, std::move(authority))).succeeded());
    const auto status = settle(api->status());
    ASSERT_TRUE(status.succeeded());
    EXPECT_FALSE(status.value->configured);
    // A removal counts as a revision of its own, so 1 becomes 2 although no PIN is configured any
    // more.
    EXPECT_EQ(status.value->revision, 2);

    // The recovery returns a pair: the identity and the key that opens the staged record. Together
    // they must give back the local key without a PIN.
    auto recovered = settle(config->recoverUnprotected(2));
    ASSERT_TRUE(recovered.succeeded()) << codeOf(recovered);
    const auto opened
        = settle(transition.open(recovered.value->first, std::move(recovered.value->second)));
    ASSERT_TRUE(opened.succeeded()) << codeOf(opened);
    EXPECT_TRUE(*opened.value == localKey);
    // The former PIN is not counted as wrong. There is no protection left to try it against, so
    // the attempt itself is unavailable.
    EXPECT_EQ(codeOf(unlock(service, "731904")), "attemptUnavailable");
}

TEST_F(PinRoadTest, AnOfflineFinishKeepsTheAttemptForARetryWithTheSamePin)
{
    ASSERT_TRUE(configure("731904").succeeded());
    const auto service = unlockService();
    // Only the finish is answered with 503. The request that prepares the attempt goes through, so
    // the client is left with an attempt the server already knows.
    server().answerNext("POST", "/api/v2/pin/attempts/finish", 503, QJsonObject {}, 2);
    EXPECT_EQ(codeOf(unlock(service, "731904")), "offline");
    EXPECT_TRUE(service->hasPending());
    // While an attempt is kept, another PIN is turned away and does not replace it; the retry
    // below still finds it.
    EXPECT_EQ(codeOf(unlock(service, "111111")), "pendingConflict");
    // The retry must finish the kept attempt and not prepare a new one, so this count may not
    // change.
    const auto preparesBefore = server().log("POST", "/api/v2/pin/attempts").size();
    auto retried = unlock(service, "731904");
    ASSERT_TRUE(retried.succeeded()) << codeOf(retried);
    EXPECT_EQ(server().log("POST", "/api/v2/pin/attempts").size(), preparesBefore);
    // The retry sent the very same final message.
    const auto finishes = server().log("POST", "/api/v2/pin/attempts/finish");
    // The comparison reads the last two entries, so there must be at least two: the final one is
    // the retry and the one before it the finish that failed.
    ASSERT_GE(finishes.size(), 2);
    EXPECT_EQ(finishes.at(finishes.size() - 1).toObject().value("body").toObject().value("message"),
        finishes.at(finishes.size() - 2).toObject().value("body").toObject().value("message"));
}

} // namespace pin::test

namespace pin::test {

TEST_F(PinRoadTest, AStagedOnlyEnvelopeNeedsARecoveryAndACleanupEndsTheUnlocksCurrency)
{
    ASSERT_TRUE(configure("731904").succeeded());
    // All optional parts are left empty, the recovery among them. An envelope that is only staged
    // is then reported as not found, even with the right PIN.
    const auto plain = PinProtocolUnlockService::make(
        {api, native, envelopes, barrier, accountId, deviceId, {}, {}, {}, {}, {}});
    const auto refused = unlock(plain, "731904");
    ASSERT_TRUE(refused.failedWith<PinProtocolFailure>());
    EXPECT_EQ(
        refused.failure<PinProtocolFailure>()->message(), "Защита этого устройства не найдена.");

    const auto service = unlockService();
    auto unlocked = unlock(service, "731904");
    ASSERT_TRUE(unlocked.succeeded()) << codeOf(unlocked);
    EXPECT_TRUE(unlocked.value->current());
    // The body does nothing. What ends the unlock's currency is passing through the barrier's
    // clean-up, not anything deleted there.
    const core::session::PinOperationBarrier::Body wipe = []() -> QCoro::Task<void> { co_return; };
    ASSERT_TRUE(settle(barrier->cleanup(accountId, wipe)).succeeded());
    EXPECT_FALSE(unlocked.value->current()); // an unlock from before a clean-up is never used
}

} // namespace pin::test

namespace pin::test {

TEST_F(PinRoadTest, APendingAttemptLapsesThreeHundredSecondsAfterItsFirstFinish)
{
    ASSERT_TRUE(configure("731904").succeeded());
    ASSERT_TRUE(unlock(unlockService(), "731904").succeeded()); // the envelope is active now
    // The clock below adds this many seconds to the real time. Sharing the number lets the test
    // move the service's time on without waiting.
    auto offset = std::make_shared<std::int64_t>(0);
    const auto service
        = PinProtocolUnlockService::make({api, native, envelopes, barrier, accountId, deviceId,
            [offset] { return addSeconds(core::UtcTime::now(), *offset); }, {}, nullptr, {}, {}});
    server().answerNext("POST", "/api/v2/pin/attempts/finish", 503, QJsonObject {}, 2);
    EXPECT_EQ(codeOf(unlock(service, "731904")), "offline");
    *offset = 299;
    // At 299 seconds the attempt is still kept, so a different PIN meets a conflict.
    EXPECT_EQ(codeOf(unlock(service, "402817")), "pendingConflict");
    *offset = 301;
    // At 301 seconds the attempt has lapsed. The same PIN, which would have resumed it without a
    // new request, now prepares a fresh one, so the count rises by exactly one.
    const auto prepares = server().log("POST", "/api/v2/pin/attempts").size();
    auto fresh = unlock(service, "731904");
    ASSERT_TRUE(fresh.succeeded()) << codeOf(fresh);
    EXPECT_EQ(server().log("POST", "/api/v2/pin/attempts").size(), prepares + 1);
}

} // namespace pin::test

namespace pin::test {

// The recovery after a login: a history destroyed on the server stops it with the history's own
// failure unless the device's envelope of that identity is already active.
TEST_F(PinRoadTest, ARecoveryOverADestroyedHistoryPassesItsFailureOn)
{
    // The binding is built from the account, the device and 32 further characters. Nothing was
    // configured in this test, so the store has no active envelope for this identity that could
    // let the recovery pass.
    const auto identity = makeIdentity(accountId, deviceId, 1,
        "vesk/pin/1/" + uuidHex(accountId) + "/" + uuidHex(deviceId) + "/" + std::string(32, 'c'));
    const PinProtocolRecovery recovery(store,
        [](PinEnvelopeIdentity, core::SecretBytes,
            PinProtocolAccess) -> QCoro::Task<PinHistoryOpen> {
            // The co_return behind the throw is never reached but has to stay: it makes the lambda
            // a coroutine, so the exception arrives through the awaited task and not straight from
            // the call.
            throw ::history::destroyedFailure("История аккаунта удалена.");
            co_return PinHistoryOpen::Opened;
        });
    const auto recovered = settle(recovery.complete(identity, localKey.copy(), {}, [] {}));
    // The failure must keep its own type; wrapped in a PIN failure, it would no longer tell the
    // caller that the history is destroyed.
    ASSERT_TRUE(recovered.failedWith<::history::HistoryFailure>()) << codeOf(recovered);
    EXPECT_EQ(
        recovered.failure<::history::HistoryFailure>()->message(), "История аккаунта удалена.");
    EXPECT_TRUE(recovered.failure<::history::HistoryFailure>()->destroyed());
}

} // namespace pin::test
