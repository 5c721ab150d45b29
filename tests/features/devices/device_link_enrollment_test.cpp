/*
 * Links a new device through the real routes and then checks how its enrollment ends: with and
 * without a PIN, on a repeat, on bad input, on cancellation and on clean-up. SetUp registers the
 * device at the server; payload() then builds the handed-over account in memory, and enrollment()
 * wraps it with the store, barrier, native client and clock of the fixture. Since these parts are
 * shared, a second enrollment of one test meets what the first one stored. Outcomes are compared
 * as short codes from codeOf().
 */
#include "core/network/http_client_provider.h"
#include "core/session/pin_operation_barrier.h"
#include "core/session/pin_protocol_failure.h"
#include "core/state/container.h"
#include "core/storage/memory_key_value_store.h"
#include "device_link_fixture.h"
#include "emergency_keys_fixture.h"
#include "features/devices/application/device_link_enrollment.h"
#include "features/devices/application/devices_providers.h"
#include "features/devices/domain/linked_account_payload.h"
#include "features/emergency/domain/emergency_shared_keys.h"
#include "features/history/data/history_api.h"
#include "features/history/data/history_wire.h"
#include "features/pin/application/pin_providers.h"
#include "features/pin/data/pin_native_client.h"
#include "features/pin/data/pin_protocol_api.h"

using namespace devices;
using namespace devices::test;
using core::session::PinProtocolFailure;

namespace {

// Turns an outcome into one comparable word. A PinProtocolFailure gives its own code; another
// core::Failure gets the prefix "other:", so its message cannot pass for one of the codes. The
// order matters should a failure answer to both types.
template <class T> std::string codeOf(const testing_support::Outcome<T> &outcome)
{
    if (const auto failure = outcome.template failure<PinProtocolFailure>())
        return failure->code();
    if (const auto failure = outcome.template failure<core::Failure>())
        return "other:" + failure->message();
    return outcome.succeeded() ? "ok" : (outcome.timedOut ? "timeout" : "unknown");
}

// A new device of the test's account, linked through the real routes, and the payload it got.
class DeviceLinkEnrollmentTest : public DeviceLinkTest
{
protected:
    void SetUp() override
    {
        DeviceLinkTest::SetUp();
        // The existing device's history: the server's share of generation 1.
        generation = shareHistory();
        identity = std::make_unique<NewDeviceIdentity>(NewDeviceIdentity::create());
        const auto keys = freshKeys();
        const auto link = ok(service->createExistingQr(keys, account->deviceSecret));
        const auto joined
            = ok(service->join(DeviceLinkQr {link.id, keys->publicKeyText(), crypto->linkSecret()},
                freshKeys(), "Mac"));
        // The existing device learns the new public key from this poll, so it has to follow the
        // join and precede the approval.
        const auto seen = ok(service->poll(link.id, LinkCredential::device(account->deviceSecret)));
        // This link secret comes from another linkSecret() call than the one in the QR code.
        // Nothing here opens the approved payload; payload() below builds its own.
        ok(service->approve(approval(seen, keys, seen.newPublicKey.value(), crypto->linkSecret())));
        ok(service->complete(link.id, joined.pollSecret, *identity, "Mac"));
    }

    // The defaults repeat what the account really has: key bytes 0x5a, as in shareHistory(), and
    // the generation the server gave. A test changes one argument to make a payload that disagrees
    // in just that point.
    std::shared_ptr<LinkedAccountPayload> payload(std::uint8_t keyByte = 0x5a,
        std::optional<std::int64_t> gen = {},
        const emergency::EmergencySharedKeys *emergencyKeys = nullptr, bool withVersion = true)
    {
        // Passing through JSON lets a field be removed before decoding. decode() is given the
        // secret the new device registered with, while account still holds the existing device's.
        auto json = nlohmann::json(
            LinkedAccountPayload::build(*account, std::vector<std::uint8_t>(32, keyByte),
                gen.value_or(generation), false, emergencyKeys));
        if (!withVersion)
            json.erase("pinProtocolVersion");
        return LinkedAccountPayload::decode(json, identity->deviceSecret);
    }

    // Every enrollment made here shares the fixture's store and barrier, so calling this twice
    // acts like a second attempt on the same device.
    std::shared_ptr<DeviceLinkEnrollment> enrollment(std::shared_ptr<LinkedAccountPayload> payload)
    {
        DeviceLinkEnrollment::Parts parts;
        parts.client = client();
        parts.payload = std::move(payload);
        parts.pinStore = store;
        parts.native = native;
        parts.barrier = barrier;
        // Read at each call, so assigning now also moves the time of enrollments already made.
        parts.clock = [this] { return now; };
        return DeviceLinkEnrollment::make(std::move(parts));
    }

    std::shared_ptr<core::MemoryKeyValueStore> store
        = std::make_shared<core::MemoryKeyValueStore>();
    std::shared_ptr<core::session::PinOperationBarrier> barrier
        = std::make_shared<core::session::PinOperationBarrier>();
    std::shared_ptr<pin::PinNativeClient> native
        = std::make_shared<pin::PinNativeClient>(VESK_PIN_LIBRARY);
    std::unique_ptr<NewDeviceIdentity> identity;
    std::int64_t generation = 0;
    core::UtcTime now = core::UtcTime::now();
};

} // namespace

TEST_F(DeviceLinkEnrollmentTest, WithoutPinEnrolsStoresTheEmergencyKeysAndSaves)
{
    const auto shared = emergency::EmergencySharedKeys::fromOwn(*emergency::testing::material());
    // The shared keys name their own account; hand over ones of this account.
    const auto keys
        = emergency::EmergencySharedKeys::fromBytes(owner.id, shared->settingsKey().view(),
            shared->recipientKeyPair().view(), shared->activeVersion(), shared->rootSeed().view());
    const auto enrol = enrollment(payload(0x5a, {}, keys.get()));
    const auto access = testing_support::settle(enrol->withoutPin(), std::chrono::seconds(30));
    ASSERT_TRUE(access.succeeded()) << codeOf(access);
    const auto &held = *access.value;
    EXPECT_TRUE(held->current());
    ASSERT_TRUE(held->unprotected());
    EXPECT_EQ(held->identity().accountId, owner.id);

    // A counter, not a flag: a callback run twice would show.
    int persisted = 0;
    const auto saved = testing_support::settle(enrol->save(held, [&]() -> QCoro::Task<void> {
        ++persisted;
        co_return;
    }));
    ASSERT_TRUE(saved.succeeded()) << codeOf(saved);
    EXPECT_EQ(persisted, 1);
    const auto record = ok(
        store->read("zemaro.emergency.private.v1." + owner.id + "." + held->identity().deviceId));
    EXPECT_TRUE(record.has_value());

    // Cancelled, the access is no longer current and every later step is refused.
    enrol->cancel();
    EXPECT_FALSE(held->current());
    EXPECT_EQ(codeOf(testing_support::settle(enrol->withoutPin())), "pendingConflict");

    // A new enrollment finds this device enrolled and opens the same record; its access lives
    // as long as that enrollment.
    auto second = enrollment(payload());
    const auto again = testing_support::settle(second->withoutPin(), std::chrono::seconds(30));
    ASSERT_TRUE(again.succeeded()) << codeOf(again);
    EXPECT_TRUE((*again.value)->unprotected());
    EXPECT_TRUE((*again.value)->current());
    // The outcome still holds the access, yet it must end here: it may not keep the enrollment
    // alive.
    second.reset();
    EXPECT_FALSE((*again.value)->current());
}

TEST_F(DeviceLinkEnrollmentTest, RefusesAStoredHistoryKeyThatIsNotTheReceivedOne)
{
    const auto first
        = testing_support::settle(enrollment(payload())->withoutPin(), std::chrono::seconds(30));
    ASSERT_TRUE(first.succeeded()) << codeOf(first);
    // The first case shows that a repeat as such is allowed, so the two refusals come from the
    // difference alone: 0x5b against 0x5a with an equal generation, then equal bytes with
    // generation + 1.
    const struct
    {
        const char *why;
        std::shared_ptr<LinkedAccountPayload> received;
        const char *code;
    } cases[] = {
        {"the same key", payload(), "ok"},
        {"one byte differs", payload(0x5b), "registrationUnavailable"},
        {"only the generation differs", payload(0x5a, generation + 1), "registrationUnavailable"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        const auto outcome = testing_support::settle(
            enrollment(c.received)->withoutPin(), std::chrono::seconds(30));
        EXPECT_EQ(codeOf(outcome), c.code);
    }
}

TEST_F(DeviceLinkEnrollmentTest, WithAPinOfItsOwnUnlocksAndRefusesTheOtherWayAfterwards)
{
    const auto enrol = enrollment(payload());
    const auto access = testing_support::settle(enrol->withPin("246813"), std::chrono::seconds(60));
    ASSERT_TRUE(access.succeeded()) << codeOf(access);
    ASSERT_TRUE((*access.value)->unlock());
    EXPECT_EQ((*access.value)->unlock()->access.grant.size(), 32u);
    EXPECT_TRUE((*access.value)->current());
    EXPECT_TRUE(enrol->pinStarted());
    // The PIN run has used this enrollment up: both ways are refused, and a different PIN changes
    // nothing.
    EXPECT_EQ(codeOf(testing_support::settle(enrol->withoutPin())), "pendingConflict");
    EXPECT_EQ(codeOf(testing_support::settle(enrol->withPin("135790"))), "pendingConflict");

    // A grant that runs out before the account is stored refuses the save.
    now = core::UtcTime::fromMicroseconds(
        (*access.value)->unlock()->access.expiresAt.microsecondsSinceEpoch() + 1);
    // The clock stands one microsecond past expiresAt, and the access reads it afresh instead of
    // keeping its earlier answer.
    EXPECT_FALSE((*access.value)->current());
    bool persisted = false;
    const auto saved
        = testing_support::settle(enrol->save(*access.value, [&]() -> QCoro::Task<void> {
              persisted = true;
              co_return;
          }));
    EXPECT_EQ(codeOf(saved), "registrationUnavailable");
    // The expiry is checked before the callback runs, so no account is stored for a dead grant.
    EXPECT_FALSE(persisted);

    // The server now knows this device's PIN: a new enrollment unlocks with it.
    now = core::UtcTime::now();
    const auto again = testing_support::settle(
        enrollment(payload())->withPin("246813"), std::chrono::seconds(60));
    EXPECT_TRUE(again.succeeded()) << codeOf(again);
}

TEST_F(DeviceLinkEnrollmentTest, RefusesBadInputAndASecondOperationBeforeAnyRequest)
{
    const auto enrol = enrollment(payload());
    const auto before = server().log().size();
    // Five digits, a letter among six, seven digits, nothing, and six full-width digits, which are
    // digits to Unicode but not the ASCII characters 0 to 9.
    for (const auto *pin : {"12345", "12a456", "1234567", "", "１２３４５６"}) {
        SCOPED_TRACE(pin);
        EXPECT_EQ(codeOf(testing_support::settle(enrol->withPin(pin))), "invalidInput");
    }
    EXPECT_EQ(server().log().size(), before);

    // A second operation while one runs is refused at once and leaves the first alone.
    auto running = enrol->withoutPin();
    // A QCoro task starts running when it is called, so the enrollment is busy before anything is
    // settled. The refused attempts above did not use it up.
    EXPECT_TRUE(enrol->busy());
    // A well-formed PIN, so the refusal can only come from the running operation.
    EXPECT_EQ(codeOf(testing_support::settle(enrol->withPin("123456"))), "pendingConflict");
    const auto first = testing_support::settle(std::move(running), std::chrono::seconds(30));
    EXPECT_TRUE(first.succeeded()) << codeOf(first);

    // decode() lets a payload without pinProtocolVersion through; the enrollment is what refuses
    // it.
    const auto unversioned = enrollment(payload(0x5a, {}, nullptr, false));
    EXPECT_EQ(
        codeOf(testing_support::settle(unversioned->withoutPin())), "registrationUnavailable");
}

TEST_F(DeviceLinkEnrollmentTest, CancellingWhileTheServerAnswersFailsTheWaitingStep)
{
    const auto enrol = enrollment(payload());
    server().delayNext("GET", "/api/v1/devices", 300);
    auto running = enrol->withoutPin();
    enrol->cancel();
    const auto outcome = testing_support::settle(std::move(running), std::chrono::seconds(30));
    EXPECT_EQ(codeOf(outcome), "cancelled");
    EXPECT_EQ(outcome.failure<PinProtocolFailure>()->message(),
        "Подключение отменено. Повторите завершение.");
    EXPECT_EQ(codeOf(testing_support::settle(enrol->withoutPin())), "pendingConflict");
}

TEST_F(DeviceLinkEnrollmentTest, TheProgramsEnrollmentUsesItsPinLockAndEndsWithTheAccountsCleanUp)
{
    core::state::Container container;
    container.overrideWithValue(core::httpClientProvider, client());
    container.overrideWithValue<core::KeyValueStore>(pin::pinPreferencesProvider, store);
    container.overrideWithValue(pin::pinNativeClientProvider, native);
    container.overrideWithValue(core::session::pinOperationBarrierProvider, barrier);
    // The overrides have to be in place before this read. The provider gives a factory, which is
    // then called with the payload.
    const auto make = container.read(deviceLinkEnrollmentProvider);
    const auto enrol = (*make)(payload());
    const auto access = testing_support::settle(enrol->withoutPin(), std::chrono::seconds(30));
    ASSERT_TRUE(access.succeeded()) << codeOf(access);
    // What it stored went to the program's keychain store.
    EXPECT_TRUE(ok(store->read("zemaro.pin.unprotected.v1." + owner.id + "."
                       + (*access.value)->identity().deviceId))
                    .has_value());

    // A log-out or clean-up of the account cancels the enrollment it registered with.
    const auto cleaned = testing_support::settle(
        barrier->cleanup(owner.id, []() -> QCoro::Task<void> { co_return; }));
    // The clean-up's own work is empty, so the cancellation seen below comes from the barrier and
    // not from the callback.
    ASSERT_TRUE(cleaned.succeeded());
    EXPECT_TRUE(enrol->cancelled());
    EXPECT_FALSE((*access.value)->current());
}
