// Changing the device's protection from inside the application, against the stand-in server with
// the real PIN library: new PIN, panic PIN on and off, removal and a new PIN from there, and the
// refusals that must happen before anything changes on the server.

#include "core/session/completion.h"
#include "features/pin/application/pin_management_service.h"
#include "features/pin/application/pin_session_controller.h"
#include "features/pin/data/pin_transition_store.h"
#include "features/pin/presentation/pin_settings_model.h"
#include "pin_fixture.h"

#include <algorithm>

namespace pin::test {
namespace {

// Drives PIN changes and removals from set-up to proof: configure sets the codes, openSession
// unlocks with them and keeps the local key in a session, management wires a service around that
// session, and tryUnlock then asks the server which code opens the device. The fixture's flags
// steer the service from outside: the owner flag and the clock skew are read at each call, but
// withoutCheckUnder only while a service is built. An unlock result holds a key and a grant, so
// tests dispose it or turn it into a session. Log counts are taken as a baseline first, because
// the set-up uses the same routes.
class PinManagementTest : public PinRoadTest
{
protected:
    // A protected session opened with `digits` at the current revision.
    std::shared_ptr<PinSession> openSession(const char *digits)
    {
        auto unlocked = unlock(unlockService(), digits);
        // ASSERT cannot be used in a function that returns a value, so the failure is noted here
        // and an empty pointer goes back for the caller to assert on.
        EXPECT_TRUE(unlocked.succeeded()) << codeOf(unlocked);
        if (!unlocked.succeeded())
            return {};
        return sessionFrom(*unlocked.value);
    }

    std::shared_ptr<PinSession> sessionFrom(PinProtocolUnlock &unlock)
    {
        // The session gets its own copy of the key, and the last argument marks it as protected.
        // The unlock is disposed right after that, so the caller must not use it again.
        auto session = std::make_shared<PinSession>(
            accountId, std::nullopt, unlock.localKey.copy(), nullptr, unlock.identity, false);
        unlock.dispose();
        return session;
    }

    // Builds a service from the fixture's current state. Flags that shape its parts have to be set
    // before this call, and a test that wants a fresh attempt calls it again.
    std::shared_ptr<PinManagementService> management(
        std::shared_ptr<PinSession> session, std::function<bool()> owner = {})
    {
        PinManagementService::Parts parts;
        parts.client = client;
        parts.deviceSecret = secret;
        parts.store = store;
        parts.native = native;
        parts.session = std::move(session);
        parts.history = history();
        // The check can only be taken out once the history binding has been assigned, hence the
        // place after that line.
        if (withoutCheckUnder)
            parts.history->checkUnder = nullptr;
        // Counts how often the history is opened and checks that the key offered is still the
        // original local key, so a change that made a new key would fail here.
        parts.openHistory = [this](PinEnvelopeIdentity, core::SecretBytes key,
                                PinProtocolAccess) -> QCoro::Task<PinHistoryOpen> {
            ++historyOpens;
            EXPECT_TRUE(key == localKey);
            co_return PinHistoryOpen::Opened;
        };
        // A device without PIN opened the way the gate opens it when only the transition record
        // holds its key.
        parts.openUnprotected = [this](std::shared_ptr<core::KeyValueStore> keychain,
                                    PinTransitionToken) -> QCoro::Task<PinUnprotectedAccess> {
            // The server's state decides first: a device that is still configured must not be
            // opened without a PIN. Only then does its revision lead to the identity and the key
            // that open the transition record.
            const auto status = co_await api->status();
            if (status.configured)
                throw PinProtocolFailure("migrationRequired", "still configured");
            auto recovered = co_await config->recoverUnprotected(status.revision);
            const PinTransitionStore transitions(keychain, accountId, deviceId);
            auto key = co_await transitions.open(recovered.first, recovered.second.copy());
            co_return PinUnprotectedAccess {recovered.first, std::move(key), {}, false};
        };
        // The barrier is the fixture's own, so a clean-up that a test runs on it reaches the
        // services built here.
        parts.barrier = barrier;
        // The skew is added at each call, which lets a test move the time of a service that
        // already exists, for example to make a ticket expire between two attempts.
        parts.clock = [this] { return addSeconds(core::UtcTime::now(), skewSeconds); };
        parts.owner = [this] { return ownerWants; };
        // A given owner replaces the flag entirely; ownerWants then has no effect on this service.
        if (owner)
            parts.owner = std::move(owner);
        return PinManagementService::make(std::move(parts));
    }

    // Read in management() only; setting it later does not change a service that has been made.
    bool withoutCheckUnder = false;

    // Without a panic code the service receives an empty optional, which asks for a protection
    // without a panic PIN, not for keeping the present one.
    testing_support::Outcome<PinProtocolUnlock> change(
        const std::shared_ptr<PinManagementService> &service, const char *current, const char *next,
        const char *panic = nullptr)
    {
        std::optional<core::SecretBytes> panicPin;
        if (panic)
            panicPin = pinOf(panic);
        return settle(service->change(pinOf(current), pinOf(next), std::move(panicPin)),
            std::chrono::seconds(60));
    }

    // Whether `digits` opens the device now, and through which slot.
    std::string tryUnlock(const char *digits)
    {
        // The slot is told by a side effect: materialBuilds rises when the panic slot opened and
        // stays the same for the normal one. A failed unlock returns its code instead, such as
        // "pinInvalid".
        const auto before = materialBuilds;
        auto outcome = unlock(unlockService(), digits);
        if (!outcome.succeeded())
            return codeOf(outcome);
        outcome.value->dispose();
        return materialBuilds > before ? "panic" : "normal";
    }

    // Read through a lambda at each check, so changing it affects a service that is already
    // running.
    bool ownerWants = true;
    int historyOpens = 0;
    // Holds the check that the dialog's backend passes on when it asks for a service, so that a
    // test can call it after the change is over.
    std::function<bool()> ownerCheck;
    std::int64_t skewSeconds = 0;
};

TEST_F(PinManagementTest, ANewPinReplacesTheOldOneAndKeepsTheLocalKey)
{
    ASSERT_TRUE(configure("111111").succeeded());
    auto session = openSession("111111");
    ASSERT_TRUE(session);
    // Taken before the change because the new identity must be exactly one revision further.
    const auto before = revision();

    auto service = management(session);
    auto changed = change(service, "111111", "222222");
    ASSERT_TRUE(changed.succeeded()) << codeOf(changed);
    // Only the protection around the key is replaced. The local key stays the same, so what is
    // stored under it remains readable.
    EXPECT_TRUE(changed.value->localKey == localKey);
    EXPECT_EQ(changed.value->identity.revision, before + 1);
    EXPECT_TRUE(changed.value->current());
    EXPECT_EQ(historyOpens, 1); // the new credential opened the history key once
    EXPECT_EQ(historyChecks, 1); // and it is the key the session held
    // Only the combination is refused: an attempt that is still pending on a service which is no
    // longer current.
    EXPECT_FALSE(service->pending() && !service->current());
    changed.value->dispose();

    // The results are proven by real unlocks and not by the service's answer alone: the new code
    // opens the normal slot, and the old one fails like any wrong code.
    EXPECT_EQ(tryUnlock("222222"), "normal");
    EXPECT_EQ(tryUnlock("111111"), "pinInvalid");
}

TEST_F(PinManagementTest, PanicPinIsConfiguredBesideTheSamePinAndDroppedAgain)
{
    ASSERT_TRUE(configure("111111").succeeded());
    auto session = openSession("111111");
    ASSERT_TRUE(session);

    // The current and the new code may be equal. Only the panic code has to differ from the new
    // one, so this call adds a panic PIN and leaves the normal PIN as it is.
    auto configured = change(management(session), "111111", "111111", "999999");
    ASSERT_TRUE(configured.succeeded()) << codeOf(configured);
    EXPECT_TRUE(configured.value->localKey == localKey);
    // Each change moves the revision on, so the next one must start from a session made of the new
    // unlock. The old session would be refused as outdated.
    session = sessionFrom(*configured.value);
    EXPECT_EQ(tryUnlock("999999"), "panic");
    session = openSession("111111");
    ASSERT_TRUE(session);

    // The same codes without a third one switch the panic PIN off again, which the two unlocks
    // below confirm.
    auto disabled = change(management(session), "111111", "111111");
    ASSERT_TRUE(disabled.succeeded()) << codeOf(disabled);
    session = sessionFrom(*disabled.value);
    EXPECT_EQ(tryUnlock("111111"), "normal");
    EXPECT_EQ(tryUnlock("999999"), "pinInvalid");
}

TEST_F(PinManagementTest, ChangingThePinDropsThePanicPin)
{
    ASSERT_TRUE(configure("111111", "999999").succeeded());
    auto session = openSession("111111");
    ASSERT_TRUE(session);
    // No panic code is passed along, and the old one does not survive the change. A user who wants
    // to keep it has to enter it again.
    auto changed = change(management(session), "111111", "333333");
    ASSERT_TRUE(changed.succeeded()) << codeOf(changed);
    changed.value->dispose();
    EXPECT_EQ(tryUnlock("999999"), "pinInvalid");
    EXPECT_EQ(tryUnlock("333333"), "normal");
}

// Under duress the panic PIN typed where the current PIN is asked must not give itself away: it
// is refused with the very answer a mistyped PIN gets, counts as one, and sends no alert here.
TEST_F(PinManagementTest, APanicPinAsCurrentPinFailsExactlyLikeAWrongPin)
{
    ASSERT_TRUE(configure("111111", "999999").succeeded());
    auto session = openSession("111111");
    ASSERT_TRUE(session);
    // A baseline for the panic material: the loop must not raise it, since a rise would show that
    // the panic road was taken.
    const auto builds = materialBuilds;

    struct Case
    {
        const char *current;
        bool removal;
    };
    // Code and message are kept as pairs, in the order of the rows, so that the whole answer can
    // be compared and not the code alone.
    std::vector<std::pair<std::string, std::string>> answers;
    // The rows form two pairs, a wrong code and the panic code for a change, then the same two for
    // a removal. Answers 0 and 1 must be equal, and so must 2 and 3.
    for (const Case c : {Case {"123456", false}, Case {"999999", false}, Case {"123456", true},
             Case {"999999", true}}) {
        // Each row gets its own service, so an earlier refusal cannot influence the next answer.
        auto service = management(session);
        std::string code;
        std::string message;
        if (c.removal) {
            auto outcome = settle(service->remove(pinOf(c.current)), std::chrono::seconds(30));
            ASSERT_FALSE(outcome.succeeded());
            const auto failure = outcome.failure<PinProtocolFailure>();
            ASSERT_TRUE(failure) << codeOf(outcome);
            code = failure->code();
            message = failure->message();
        } else {
            auto outcome = change(service, c.current, "222222");
            ASSERT_FALSE(outcome.succeeded());
            const auto failure = outcome.failure<PinProtocolFailure>();
            ASSERT_TRUE(failure) << codeOf(outcome);
            code = failure->code();
            message = failure->message();
        }
        EXPECT_EQ(code, "pinInvalid") << c.current << " removal " << c.removal;
        // A pending attempt would itself give the panic code away to anyone who looks at what the
        // dialog offers next.
        EXPECT_FALSE(service->pending());
        answers.emplace_back(code, message);
    }
    EXPECT_EQ(answers[0], answers[1]);
    EXPECT_EQ(answers[2], answers[3]);
    // No panic material was built in any of the four attempts, neither by the changes nor by the
    // removals.
    EXPECT_EQ(materialBuilds, builds);

    // Nothing was left half-done: the right PIN goes on at once, with no pending attempt.
    auto changed = change(management(session), "111111", "222222");
    ASSERT_TRUE(changed.succeeded()) << codeOf(changed);
    changed.value->dispose();
}

TEST_F(PinManagementTest, RemovalLeavesTheKeyAndANewPinCanBeSetFromThere)
{
    ASSERT_TRUE(configure("111111", "999999").succeeded());
    auto session = openSession("111111");
    ASSERT_TRUE(session);

    auto service = management(session);
    auto removed = settle(service->remove(pinOf("111111")), std::chrono::seconds(60));
    ASSERT_TRUE(removed.succeeded()) << codeOf(removed);
    EXPECT_TRUE(removed.value->localKey == localKey);
    // The service still counts as pending after the removal succeeded, since it keeps the attempt
    // it finished. That is what makes the change below end in a conflict.
    EXPECT_TRUE(service->pending());
    const auto status = settle(api->status());
    ASSERT_TRUE(status.succeeded());
    EXPECT_FALSE(status.value->configured);

    // Made by hand because sessionFrom marks its session as protected. The true at the end says
    // that this device has no PIN now.
    auto unprotected = std::make_shared<PinSession>(accountId, std::nullopt,
        removed.value->localKey.copy(), nullptr, removed.value->identity, true);
    removed.value->dispose();
    // A change started on this service cannot now be used: it finished a removal.
    EXPECT_EQ(codeOf(change(service, "111111", "222222")), "pendingConflict");

    // The device without PIN: the new PIN doubles as the "current" one. Its records go only
    // once the transition record holds the key, and before the server switches.
    const auto record = "zemaro.pin.unprotected.v1." + accountId + "." + deviceId;
    store->put(record, "record");
    store->put(record + ".staged", "record");
    // Leaves only the calls of the set-up change in the log, so that the positions compared below
    // belong to it.
    store->clearCalls();
    const auto transition = PinTransitionStore(store, accountId, deviceId).name();
    auto setup = management(unprotected);
    auto set = change(setup, "444444", "444444");
    ASSERT_TRUE(set.succeeded()) << codeOf(set);
    EXPECT_TRUE(set.value->localKey == localKey);
    set.value->dispose();
    EXPECT_FALSE(store->peek(record));
    EXPECT_FALSE(store->peek(record + ".staged"));
    const auto &calls = store->calls();
    // Gives the position of the first matching call, or the size of the log when there is none.
    const auto at = [&](core::MemoryKeyValueStore::Operation operation, const std::string &key) {
        return std::find(
                   calls.begin(), calls.end(), core::MemoryKeyValueStore::Call {operation, key})
            - calls.begin();
    };
    using Op = core::MemoryKeyValueStore::Operation;
    // The transition record has to be written before the unprotected record is removed. In the
    // other order, an interruption between the two would leave the device with no stored way to
    // its key.
    EXPECT_LT(at(Op::Write, transition), at(Op::Remove, record));
    EXPECT_LT(at(Op::Remove, record), at(Op::Remove, record + ".staged"));
    // A call that never happened has the position calls.size(), and that would satisfy the
    // comparison above it. This line proves that the last removal really took place.
    EXPECT_LT(at(Op::Remove, record + ".staged"), static_cast<long>(calls.size()));
    EXPECT_EQ(tryUnlock("444444"), "normal");
    // The panic code from before the removal does not come back with the new protection.
    EXPECT_EQ(tryUnlock("999999"), "pinInvalid");
}

TEST_F(PinManagementTest, RefusalsBeforeAnyRequest)
{
    ASSERT_TRUE(configure("111111").succeeded());
    auto session = openSession("111111");
    ASSERT_TRUE(session);
    // Has the key and identity of the protected session and differs only in the last flag, so that
    // flag alone makes its removal row fail.
    auto unprotected = std::make_shared<PinSession>(
        accountId, std::nullopt, localKey.copy(), nullptr, session->identity(), true);

    // Rows that remove the PIN leave next and panic empty, because that branch of the loop does
    // not read them.
    struct Case
    {
        const char *name;
        std::shared_ptr<PinSession> session;
        bool removal;
        const char *current;
        const char *next;
        const char *panic;
        const char *code;
        const char *message;
    };
    const Case cases[] = {
        {"five digits", session, false, "11111", "222222", nullptr, "invalidInput",
            "Введите разные шестизначные коды."},
        {"letters", session, false, "111111", "22a222", nullptr, "invalidInput",
            "Введите разные шестизначные коды."},
        {"panic equals new", session, false, "111111", "222222", "222222", "invalidInput",
            "Введите разные шестизначные коды."},
        {"removal without PIN", unprotected, true, "111111", nullptr, nullptr, "invalidInput",
            "Введите текущий обычный PIN."},
        {"removal five digits", session, true, "11111", nullptr, nullptr, "invalidInput",
            "Введите текущий обычный PIN."},
    };
    const auto before = revision();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto service = management(c.session);
        // The two operations return outcomes of different types, so the failure is copied out of
        // the branch to be checked in one place.
        std::optional<PinProtocolFailure> failure;
        if (c.removal) {
            auto outcome = settle(service->remove(pinOf(c.current)));
            if (auto f = outcome.failure<PinProtocolFailure>())
                failure = *f;
        } else {
            auto outcome = change(service, c.current, c.next, c.panic);
            if (auto f = outcome.failure<PinProtocolFailure>())
                failure = *f;
        }
        // An attempt that succeeded, or failed with another type, leaves this empty and ends the
        // test before the failure is used.
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->code(), c.code);
        EXPECT_EQ(failure->message(), c.message);
    }
    // The revision has not moved, so none of the refused attempts changed the protection on the
    // server.
    EXPECT_EQ(revision(), before);
}

TEST_F(PinManagementTest, AProtectionChangedElsewhereIsRefusedBeforeAnythingIsPrepared)
{
    ASSERT_TRUE(configure("111111").succeeded());
    auto session = openSession("111111");
    ASSERT_TRUE(session);
    // Another device moves the account on to a new revision meanwhile.
    auto elsewhere = unlock(unlockService(), "111111");
    ASSERT_TRUE(elsewhere.succeeded());
    // The second unlock's grant authorises a new configuration, which moves the server one
    // revision on. The session opened earlier still carries the old revision.
    ASSERT_TRUE(configure("555555", nullptr,
        PinAuthority {elsewhere.value->access.grant.copy(),
            {}}).succeeded());
    elsewhere.value->dispose();

    auto changed = change(management(session), "111111", "222222");
    const auto failure = changed.failure<PinProtocolFailure>();
    ASSERT_TRUE(failure) << codeOf(changed);
    // The service notices the difference by the revision. The code 111111 is no longer valid
    // either, yet the answer must be the conflict and not a wrong PIN.
    EXPECT_EQ(failure->code(), "revisionConflict");
    EXPECT_EQ(failure->message(), "Защита устройства изменилась. Повторите вход.");
}

TEST_F(PinManagementTest, AnInterruptedActivationIsFinishedOnlyWithTheSameCodes)
{
    ASSERT_TRUE(configure("111111").succeeded());
    auto session = openSession("111111");
    ASSERT_TRUE(session);
    auto service = management(session);
    // The server refuses the activation after the current code was proven and the new protection
    // prepared, which leaves the change half done.
    server().answerNext("POST", "/api/v2/pin/configuration/activate", 503, QJsonObject {}, 2);
    EXPECT_EQ(codeOf(change(service, "111111", "222222")), "offline");
    // The attempt is kept, because the client cannot tell from a failed answer whether the server
    // has switched.
    EXPECT_TRUE(service->pending());

    const auto other = change(service, "111111", "333333");
    const auto failure = other.failure<PinProtocolFailure>();
    ASSERT_TRUE(failure);
    // Other new codes would not match the protection already prepared. They are refused, and the
    // pending attempt survives for the retry below.
    EXPECT_EQ(failure->code(), "pendingConflict");
    EXPECT_EQ(failure->message(), "Завершите смену теми же новыми кодами.");

    auto finished = change(service, "111111", "222222");
    ASSERT_TRUE(finished.succeeded()) << codeOf(finished);
    finished.value->dispose();
    EXPECT_EQ(tryUnlock("222222"), "normal");
}

// The history must open through the new credential as the key the session holds, not merely
// open: otherwise the change fails and ends the new unlock's grant.
TEST_F(PinManagementTest, AChangeWhoseHistoryOpensAsAnotherKeyUnderTheNewPinFails)
{
    ASSERT_TRUE(configure("111111").succeeded());
    auto session = openSession("111111");
    ASSERT_TRUE(session);
    auto service = management(session);
    // Set only after the service was built, so the service starts out valid and the difference
    // shows up in the check under the new PIN.
    heldHistory = "another key";
    const auto closes = server().log("POST", "/api/v2/pin/sessions/close").size();
    const auto changed = change(service, "111111", "222222");
    const auto failure = changed.failure<PinProtocolFailure>();
    ASSERT_TRUE(failure) << codeOf(changed);
    // The failure is not reported as a cancellation: the server has already switched to the new
    // protection, and only the check of the history failed.
    EXPECT_EQ(failure->code(), "recoveryIncomplete");
    EXPECT_EQ(failure->message(), "Ключ истории изменился.");
    EXPECT_EQ(historyChecks, 1);
    // The old grant at activation and the new one after the failed check.
    EXPECT_EQ(server().log("POST", "/api/v2/pin/sessions/close").size(), closes + 2);
}

TEST_F(PinManagementTest, AHistoryKeyThatNoLongerExportsWholeOrABindingThatCannotCheckStopsIt)
{
    ASSERT_TRUE(configure("111111").succeeded());
    auto session = openSession("111111");
    ASSERT_TRUE(session);
    // The rows give no key, a key one byte short, and one of the right length that holds only
    // zeros. None of them counts as a whole history key.
    const struct
    {
        const char *why;
        std::vector<std::uint8_t> key;
    } cases[] = {{"closed", {}}, {"31 bytes", std::vector<std::uint8_t>(31, 0x5a)},
        {"all zeros", std::vector<std::uint8_t>(32, 0)}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        // Must be set before the service is built below, which then reports itself as not current
        // from the start.
        exportedHistoryKey = c.key;
        auto service = management(session);
        EXPECT_FALSE(service->current());
        EXPECT_EQ(codeOf(change(service, "111111", "222222")), "cancelled");
    }
    // A full key makes a new service current again, so the refusals above came from the key alone.
    // The unlock after it shows that the old PIN is untouched.
    exportedHistoryKey = std::vector<std::uint8_t>(32, 0x5a);
    EXPECT_TRUE(management(session)->current());
    EXPECT_EQ(tryUnlock("111111"), "normal");

    // Without the check under the new PIN the change is not taken as checked.
    withoutCheckUnder = true;
    const auto unchecked = change(management(session), "111111", "222222");
    EXPECT_FALSE(unchecked.succeeded());
    // The change did not fail in the check, as the check never ran. A missing check has to count
    // as a failure and not as a pass.
    EXPECT_EQ(historyChecks, 0);
}

TEST_F(PinManagementTest, AnOwnerThatGaveUpEndsTheChangeAsCancelled)
{
    ASSERT_TRUE(configure("111111").succeeded());
    auto session = openSession("111111");
    ASSERT_TRUE(session);
    auto service = management(session);
    // The service exists already and asks the owner when the change runs, so the change ends
    // without a new service being made.
    ownerWants = false;
    const auto cancelled = change(service, "111111", "222222");
    const auto failure = cancelled.failure<PinProtocolFailure>();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->code(), "cancelled");
    EXPECT_EQ(failure->message(), "Смена PIN отменена.");

    // A clean-up of the account (log-out) also cancels it for good.
    ownerWants = true;
    auto second = management(session);
    // The clean-up's own work is empty. Running it through the barrier is enough to cancel the
    // service, even though the owner still wants it.
    settle(barrier->cleanup(accountId, []() -> QCoro::Task<void> { co_return; }));
    EXPECT_FALSE(second->current());
    EXPECT_EQ(codeOf(change(second, "111111", "222222")), "cancelled");
    // Both cancelled changes left the server's protection as it was.
    EXPECT_EQ(tryUnlock("111111"), "normal");
}

TEST_F(PinManagementTest, ALogOutDuringAChangeCancelsItAndEndsTheHeldGrant)
{
    ASSERT_TRUE(configure("111111").succeeded());
    auto session = openSession("111111");
    ASSERT_TRUE(session);
    auto service = management(session);
    // Both counts are baselines, because configuring and unlocking above may already have used
    // these routes.
    const auto closes = server().log("POST", "/api/v2/pin/sessions/close").size();
    const auto prepares = server().log("POST", "/api/v2/pin/configuration").size();
    // The task is started without being settled, which lets the test act while the change is under
    // way.
    auto running = service->change(pinOf("111111"), pinOf("222222"), std::nullopt);
    // The current PIN is proven (a grant is held) once the preparation reaches the server.
    ASSERT_TRUE(testing_support::spinUntil(
        [prepares] { return server().log("POST", "/api/v2/pin/configuration").size() > prepares; },
        std::chrono::seconds(20)));
    // The clean-up has to finish by itself while the change is still open; a deadlock between the
    // two would show here as a time-out.
    ASSERT_TRUE(settle(barrier->cleanup(accountId, []() -> QCoro::Task<void> { co_return; }),
        std::chrono::seconds(30))
                    .succeeded());
    const auto cancelled = settle(std::move(running), std::chrono::seconds(30));
    const auto failure = cancelled.failure<PinProtocolFailure>();
    ASSERT_TRUE(failure) << codeOf(cancelled);
    EXPECT_EQ(failure->code(), "cancelled");
    EXPECT_FALSE(service->current());
    // The close request may reach the server after the change has reported its failure, so the log
    // is waited for and not read at once.
    EXPECT_GT(server().waitForLog("POST", "/api/v2/pin/sessions/close", closes + 1).size(), closes);
    EXPECT_EQ(tryUnlock("111111"), "normal");
}

TEST_F(PinManagementTest, ASubmittedRemovalIsSentAgainWithItsTicketEvenAfterItExpired)
{
    ASSERT_TRUE(configure("111111").succeeded());
    auto session = openSession("111111");
    ASSERT_TRUE(session);
    auto service = management(session);
    // The removal is submitted and the server answers with an error, so the service holds a ticket
    // whose result it does not know.
    server().answerNext("DELETE", "/api/v2/pin", 503, QJsonObject {}, 2);
    EXPECT_EQ(
        codeOf(settle(service->remove(pinOf("111111")), std::chrono::seconds(30))), "offline");
    EXPECT_TRUE(service->pending());
    // A change is no longer possible on this service, and the retry needs no PIN proof.
    EXPECT_EQ(codeOf(change(service, "111111", "222222")), "pendingConflict");
    // Moves the service's clock an hour ahead, past the life of the ticket. The retry must still
    // send that same ticket, since the server may have carried out the first request.
    skewSeconds = 3600;
    auto removed = settle(service->remove(pinOf("111111")), std::chrono::seconds(60));
    ASSERT_TRUE(removed.succeeded()) << codeOf(removed);
    EXPECT_TRUE(removed.value->localKey == localKey);
    removed.value->dispose();
}

TEST_F(PinManagementTest, ASecondChangeWhileTheFirstRunsIsRefusedAndLeavesItAlone)
{
    ASSERT_TRUE(configure("111111").succeeded());
    auto session = openSession("111111");
    ASSERT_TRUE(session);
    auto service = management(session);
    // Left running on purpose: the second call uses the very same codes, so it can only be refused
    // because a change is already under way.
    auto first = service->change(pinOf("111111"), pinOf("222222"), std::nullopt);
    const auto second = change(service, "111111", "222222");
    const auto failure = second.failure<PinProtocolFailure>();
    ASSERT_TRUE(failure);
    // Differs from the code for a pending attempt: here the caller has to wait for the first
    // change and has nothing to finish.
    EXPECT_EQ(failure->code(), "registrationUnavailable");
    EXPECT_EQ(failure->message(), "Смена PIN уже выполняется.");
    // The first change still completes with its own result, so the refused call did not disturb
    // its state.
    auto done = settle(std::move(first), std::chrono::seconds(60));
    ASSERT_TRUE(done.succeeded()) << codeOf(done);
    done.value->dispose();
    EXPECT_EQ(tryUnlock("222222"), "normal");
}

// The dialog's backend: the new session replaces the old one only while the dialog still wants
// it; a dialog closed during the change ends it as cancelled and keeps the old session.
TEST_F(PinManagementTest, TheDialogBackendInstallsTheNewSessionOnlyForAnOpenDialog)
{
    ASSERT_TRUE(configure("111111").succeeded());
    auto controller = std::make_shared<PinSessionController>(openSession("111111"));
    ASSERT_TRUE(controller->session());
    int reports = 0;
    // Each dialog gets a backend of its own around the same controller, since a closed one is not
    // used again.
    const auto makeBackend = [this, controller, &reports] {
        PinManagementBackend::Parts parts;
        parts.accountId = accountId;
        // The session is looked up at each call and not captured, so the backend sees when the
        // controller has replaced it.
        parts.session = [controller] { return controller->session(); };
        parts.activeAccount = [this] { return accountId; };
        parts.makeService
            = [this](std::shared_ptr<PinSession> session, std::function<bool()> current)
            -> QCoro::Task<std::shared_ptr<PinManagementService>> {
            // Copied before current is moved into the service, so the test can ask the same check
            // again at the end.
            ownerCheck = current;
            auto service = management(std::move(session), std::move(current));
            co_return service;
        };
        // This is the step that swaps the sessions. It must not run for a dialog that was closed
        // in the meantime, which the unchanged pointer below proves.
        parts.installUnlock = [controller](const PinProtocolUnlock &unlock,
                                  std::shared_ptr<const PinProtocolApi> protocol) {
            controller->unlockProtocol(unlock, std::move(protocol));
        };
        parts.report = [&reports](std::exception_ptr) { ++reports; };
        return std::make_shared<PinManagementBackend>(std::move(parts));
    };

    const auto old = controller->session();
    auto closed = makeBackend();
    ASSERT_TRUE(closed->sessionFits(false));
    auto running = closed->change(pinOf("111111"), pinOf("222222"), std::nullopt);
    // Closed while the change is still open, so the cancellation has to reach the running service
    // through the dialog's check.
    closed->close();
    const auto cancelled = settle(std::move(running), std::chrono::seconds(30));
    const auto failure = cancelled.failure<PinProtocolFailure>();
    ASSERT_TRUE(failure) << codeOf(cancelled);
    EXPECT_EQ(failure->code(), "cancelled");
    EXPECT_EQ(controller->session(), old);
    EXPECT_FALSE(closed->pending());

    auto open = makeBackend();
    ASSERT_TRUE(open->sessionFits(false));
    EXPECT_FALSE(open->sessionFits(true)); // a protected session is no set-up
    // Asked again after the refused question, so that the last answer before the change is one
    // that fits.
    ASSERT_TRUE(open->sessionFits(false));
    const auto done = settle(
        open->change(pinOf("111111"), pinOf("222222"), std::nullopt), std::chrono::seconds(60));
    ASSERT_TRUE(done.succeeded()) << codeOf(done);
    ASSERT_TRUE(controller->session());
    EXPECT_NE(controller->session(), old);
    // The controller disposed the old session when it took the new one. Its identity can still be
    // read, and the new revision is compared with it.
    EXPECT_TRUE(old->disposed());
    EXPECT_EQ(controller->session()->identity()->revision, old->identity()->revision + 1);
    EXPECT_TRUE(*controller->session()->localKey() == localKey);
    EXPECT_FALSE(ownerCheck()); // the old session is gone: the dialog's check now fails

    // Only a malformed answer is reported to diagnostics.
    for (const char *code : {"pinInvalid", "offline", "invalidResponse", "cancelled"})
        open->report(std::make_exception_ptr(PinProtocolFailure(code, "x")));
    // The text equals the reported code but the type is another, so it must not count. Of the five
    // calls only the protocol failure with "invalidResponse" is reported.
    open->report(std::make_exception_ptr(std::runtime_error("invalidResponse")));
    EXPECT_EQ(reports, 1);
    controller->lock();
}

// The dialog's backend keeps the service it made: a removal that failed for the network stays
// pending for the retry, which goes on with the same attempt, and closing the dialog cancels it.
TEST_F(PinManagementTest, TheDialogBackendKeepsItsServiceForTheRetryAndCancelsItOnClose)
{
    ASSERT_TRUE(configure("111111").succeeded());
    auto controller = std::make_shared<PinSessionController>(openSession("111111"));
    ASSERT_TRUE(controller->session());
    // Collects each service the backend asks for, so that its size shows whether the retry reused
    // the first one.
    std::vector<std::shared_ptr<PinManagementService>> made;
    PinManagementBackend::Parts parts;
    parts.accountId = accountId;
    parts.session = [controller] { return controller->session(); };
    parts.activeAccount = [this] { return accountId; };
    parts.makeService
        = [this, &made](std::shared_ptr<PinSession> session,
              std::function<bool()> current) -> QCoro::Task<std::shared_ptr<PinManagementService>> {
        auto service = management(std::move(session), std::move(current));
        made.push_back(service);
        co_return service;
    };
    // Does nothing, because no removal in this test gets as far as installing an unprotected
    // session.
    parts.installUnprotected = [](const PinUnprotectedAccess &) {};
    const auto backend = std::make_shared<PinManagementBackend>(std::move(parts));
    ASSERT_TRUE(backend->sessionFits(false));

    server().answerNext("DELETE", "/api/v2/pin", 503, QJsonObject {}, 2);
    EXPECT_EQ(
        codeOf(settle(backend->remove(pinOf("111111")), std::chrono::seconds(30))), "offline");
    EXPECT_TRUE(backend->pending());
    ASSERT_EQ(made.size(), 1u);
    // A change is refused by the attempt still pending; no second service is made for it.
    EXPECT_EQ(codeOf(settle(backend->change(pinOf("111111"), pinOf("222222"), std::nullopt),
                  std::chrono::seconds(30))),
        "pendingConflict");
    // Still one service: the backend sent the change to the service with the pending removal, and
    // that service refused it.
    EXPECT_EQ(made.size(), 1u);

    backend->close();
    // The service is kept alive by the list, so it can be asked after the close. Its owner check
    // now fails, and a retry could not go on.
    EXPECT_FALSE(made.front()->current());
    controller->lock();
}

// The panic PIN's preparation gets the typed PIN and the dialog's check, which holds while the
// dialog is open and fails once it is closed, also after the backend is gone; a dialog closed
// during the preparation ends it as cancelled.
TEST_F(PinManagementTest, ThePanicPreparationFollowsTheDialogThatAskedForIt)
{
    ASSERT_TRUE(configure("111111").succeeded());
    auto controller = std::make_shared<PinSessionController>(openSession("111111"));
    ASSERT_TRUE(controller->session());
    std::vector<std::function<bool()>> checks;
    std::vector<bool> checkedBeforeWait;
    bool samePin = false;
    // Holds the preparation at its wait until the test fires it, which makes the moment of closing
    // exact.
    core::session::Completion release;
    const auto makeBackend = [&] {
        PinManagementBackend::Parts parts;
        parts.accountId = accountId;
        parts.session = [controller] { return controller->session(); };
        parts.activeAccount = [this] { return accountId; };
        parts.preparePanic
            = [&](core::SecretBytes pin, std::function<bool()> current) -> QCoro::Task<void> {
            samePin = pin == pinOf("222222");
            // Called before the check is moved into the list in the next line. A moved-from
            // function may be empty, and calling an empty one throws.
            checkedBeforeWait.push_back(current());
            checks.push_back(std::move(current));
            co_await release;
        };
        return std::make_shared<PinManagementBackend>(std::move(parts));
    };

    auto open = makeBackend();
    ASSERT_TRUE(open->sessionFits(false));
    auto preparing = open->preparePanic(pinOf("222222"));
    release.fire();
    const auto prepared = settle(std::move(preparing));
    ASSERT_TRUE(prepared.succeeded()) << codeOf(prepared);
    EXPECT_TRUE(samePin);
    ASSERT_EQ(checks.size(), 1U);
    EXPECT_TRUE(checkedBeforeWait[0]);
    EXPECT_TRUE(checks[0]());
    open->close();
    EXPECT_FALSE(checks[0]());
    // With the backend released, the check must still answer, and answer no. It therefore cannot
    // rely on the backend being alive.
    open.reset();
    EXPECT_FALSE(checks[0]());

    // A completion that has fired no longer holds anyone back, so the second preparation needs a
    // new one.
    release = core::session::Completion();
    auto closed = makeBackend();
    ASSERT_TRUE(closed->sessionFits(false));
    auto abandoned = closed->preparePanic(pinOf("222222"));
    // The dialog closes first and the preparation is released afterwards. The preparation itself
    // ends well, so the cancellation comes from the closed dialog alone.
    closed->close();
    release.fire();
    const auto cancelled = settle(std::move(abandoned));
    const auto failure = cancelled.failure<PinProtocolFailure>();
    ASSERT_TRUE(failure) << codeOf(cancelled);
    EXPECT_EQ(failure->code(), "cancelled");
    ASSERT_EQ(checks.size(), 2U);
    // The check held when the second preparation began and fails now, so it follows the dialog and
    // is not a value fixed at the start.
    EXPECT_TRUE(checkedBeforeWait[1]);
    EXPECT_FALSE(checks[1]());
    closed.reset();
    checks.clear();
    controller->lock();
}

} // namespace
} // namespace pin::test
