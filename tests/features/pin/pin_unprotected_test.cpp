// A device without PIN: the strict keychain record, and enrolment and opening against the
// stand-in server.
#include "core/encoding/base64.h"
#include "features/history/domain/history_failure.h"
#include "features/pin/application/pin_unprotected_service.h"
#include "features/pin/domain/pin_bytes.h"
#include "features/pin/domain/pin_identity.h"
#include "pin_fixture.h"

#include <nlohmann/json.hpp>

namespace pin::test {

namespace {

class PinUnprotectedTest : public PinRoadTest
{
protected:
    PinEnvelopeIdentity identity(std::int64_t revision)
    {
        // The binding has to be well formed, since the store refuses a record with a bad one. The
        // revision is the only part the tests vary.
        return makeIdentity(accountId, deviceId, revision,
            "vesk/pin/1/" + uuidHex(accountId) + "/" + uuidHex(deviceId) + "/"
                + std::string(32, 'a'));
    }
    PinUnprotectedStore local() { return PinUnprotectedStore(store, accountId, deviceId); }
    std::shared_ptr<PinUnprotectedService> service()
    {
        // Each call makes a separate service. A cancel on one, or a run in progress, therefore
        // does not touch the next.
        return PinUnprotectedService::make(client, secret, accountId, deviceId, store, barrier,
            [this](PinEnvelopeIdentity, core::SecretBytes key,
                PinProtocolAccess) -> QCoro::Task<PinHistoryOpen> {
                // Counted before the failure is raised, so an open that fails counts as well.
                ++historyOpens;
                // Whichever road led here, the history must be given the device's own local key.
                EXPECT_TRUE(key == localKey);
                if (historyFailure)
                    std::rethrow_exception(historyFailure);
                co_return PinHistoryOpen::Opened;
            });
    }
    void put(const std::string &name, const std::string &text) { store->put(name, text); }

    int historyOpens = 0;
    // Left null, the history opens; set, it is thrown on each open until the test ends.
    std::exception_ptr historyFailure;
};

TEST_F(PinUnprotectedTest, AMalformedOrForeignEntryIsRefused)
{
    // Parsed with the ordered type, the fields keep their order, so the unchanged record can be
    // written back at the end in its original layout.
    const auto good
        = nlohmann::ordered_json::parse(PinUnprotectedStore::text(identity(3), localKey));
    const auto with = [&](const char *key, nlohmann::json value) {
        // Each case starts from a fresh copy of the good record and differs in one field, so a
        // refusal can be traced to that field.
        auto changed = good;
        changed[key] = std::move(value);
        return changed.dump();
    };
    // The key must have exactly 32 bytes: 31 and 33 lie just outside on either side, and 32 zero
    // bytes have the right length but are refused all the same.
    std::vector<std::uint8_t> zero(32, 0);
    std::vector<std::uint8_t> shortKey(31, 7);
    std::vector<std::uint8_t> longKey(33, 7);
    const struct
    {
        const char *name;
        // The record as stored. In the non-canonical case, 32 bytes take 43 characters and one
        // padding sign. The 43rd character carries four bits of data and two that must be zero; a
        // B there sets the lowest of them, so a lenient decoder would accept what the store must
        // refuse.
        std::string text;
    } cases[] = {
        {"an eighth key", with("extra", 1)},
        {"another mode", with("mode", "protected")},
        {"version 2", with("version", 2)},
        {"another account", with("accountId", newUuid())},
        {"revision as text", with("revision", "3")},
        {"31-byte key", with("localKey", core::base64::encode(shortKey))},
        {"33-byte key", with("localKey", core::base64::encode(longKey))},
        {"all-zero key", with("localKey", core::base64::encode(zero))},
        {"non-canonical Base64",
            with("localKey", good["localKey"].get<std::string>().substr(0, 42) + "B=")},
        {"bad binding", with("historyBinding", "vesk/pin/1/x")},
        {"not JSON", "{\"version\":"},
        {"too long", with("mode", std::string(2100, 'x'))},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        put(local().name(), c.text);
        // Revision 3 is the one in the record, so none of these refusals comes from asking for the
        // wrong revision.
        const auto read = settle(local().read(3));
        EXPECT_EQ(codeOf(read), "recoveryIncomplete");
    }
    // The counter-check: the unchanged record is accepted under the same name and revision.
    put(local().name(), good.dump());
    const auto read = settle(local().read(3));
    ASSERT_TRUE(read.succeeded());
    EXPECT_TRUE(read.value->localKey == localKey);
}

TEST_F(PinUnprotectedTest, TheStagedEntryServesItsRevisionUnlessTheMainOneIsAhead)
{
    // A second, different key marks the main entry, so the key that is read tells which of the two
    // entries served it.
    const auto older = core::SecretBytes::random(32);
    put(local().stagedName(), PinUnprotectedStore::text(identity(4), localKey));

    // Revision 4 is asked for and staged, but the main entry is already at 5, so the staged one is
    // out of date and may not be used.
    put(local().name(), PinUnprotectedStore::text(identity(5), older));
    EXPECT_EQ(codeOf(settle(local().read(4))), "recoveryIncomplete");

    // With the main entry at 3 it lags behind, and the staged entry answers for revision 4.
    put(local().name(), PinUnprotectedStore::text(identity(3), older));
    const auto read = settle(local().read(4));
    ASSERT_TRUE(read.succeeded());
    EXPECT_TRUE(read.value->localKey == localKey);
    ASSERT_TRUE(settle(local().promote(identity(4))).succeeded());
    EXPECT_FALSE(store->peek(local().stagedName()));
    // Promotion moves the text over unchanged, replaces the older main entry and leaves no staged
    // one.
    EXPECT_EQ(store->peek(local().name()), PinUnprotectedStore::text(identity(4), localKey));
}

TEST_F(PinUnprotectedTest, ANewDeviceEnrolsWithoutPinAndOpensOnTheNextStart)
{
    // The caller keeps the service of its flow; its access is current only while it does.
    const auto flow = service();
    const auto enrolled
        = settle(flow->enrollNew(localKey.copy(), history(), 0), std::chrono::seconds(30));
    ASSERT_TRUE(enrolled.succeeded()) << codeOf(enrolled);
    EXPECT_TRUE(enrolled.value->localKey == localKey);
    EXPECT_EQ(enrolled.value->identity.revision, 1);
    EXPECT_TRUE(enrolled.value->current());
    // Cancelling the service ends the access it gave out, although the enrolment itself succeeded
    // and stays in place.
    flow->cancel();
    EXPECT_FALSE(enrolled.value->current());
    const auto status = settle(api->status());
    ASSERT_TRUE(status.succeeded());
    // The enrolment is the device's first revision, and it has no PIN configured, so the two
    // values are checked together.
    EXPECT_EQ(status.value->revision, 1);
    EXPECT_FALSE(status.value->configured);
    EXPECT_FALSE(store->peek(local().stagedName())) << "promoted";

    // A new service starts with nothing in memory and has to find the key through the promoted
    // record.
    const auto opened = settle(service()->open(), std::chrono::seconds(30));
    ASSERT_TRUE(opened.succeeded()) << codeOf(opened);
    EXPECT_TRUE(opened.value->localKey == localKey);
    // One open belongs to the enrolment and one to this start.
    EXPECT_EQ(historyOpens, 2);

    // Enrolment is for a device that never had a configuration.
    EXPECT_EQ(
        codeOf(settle(service()->enrollNew(localKey.copy(), history(), 0))), "migrationRequired");
}

// Opening without PIN retires the legacy PIN's records, among them a mode-1 history wrap that
// opens without any PIN; one that survives its delete stops the open.
TEST_F(PinUnprotectedTest, OpeningRemovesTheLegacySecretsAndStopsWhenOneStays)
{
    ASSERT_TRUE(
        settle(service()->enrollNew(localKey.copy(), history(), 0), std::chrono::seconds(30))
            .succeeded());
    const std::vector<std::string> legacy {"zemaro.pin.local.v1." + accountId,
        "zemaro.pin.attempts.v1." + accountId, "zemaro.history.wrapped.v1." + accountId,
        "zemaro.history.wrapped.v2." + accountId, "zemaro.history.wrapped.v3." + accountId};
    for (const auto &name : legacy)
        put(name, "legacy");
    // All five records are present at once, and a single open has to retire them together.
    const auto opened = settle(service()->open(), std::chrono::seconds(30));
    ASSERT_TRUE(opened.succeeded()) << codeOf(opened);
    for (const auto &name : legacy)
        EXPECT_FALSE(store->peek(name)) << name;

    for (const auto &name : legacy) {
        SCOPED_TRACE(name);
        put(name, "legacy");
        // The removal of this one name is made to have no effect, each time it is tried. The open
        // must look whether the record is really gone and not trust the call.
        store->injectAlways(core::MemoryKeyValueStore::Operation::Remove,
            core::MemoryKeyValueStore::Fault::Lose, name);
        EXPECT_EQ(codeOf(settle(service()->open(), std::chrono::seconds(30))), "migrationRequired");
        // The fault has to go before the tidying up. Otherwise this removal would be lost too, and
        // the record left behind would stop the open in the next case for the wrong reason.
        store->clearFaults();
        ASSERT_TRUE(settle(store->remove(name)).succeeded());
    }
}

// A history destroyed on the server lets in a device whose own record is in place, as it is;
// otherwise its failure is the open's.
TEST_F(PinUnprotectedTest, ADestroyedHistoryOpensOnlyADeviceWhoseRecordIsInPlace)
{
    ASSERT_TRUE(
        settle(service()->enrollNew(localKey.copy(), history(), 0), std::chrono::seconds(30))
            .succeeded());
    // Kept so that each case can put the same valid record where it needs it.
    const auto recordText = store->peek(local().name());
    ASSERT_TRUE(recordText);
    const std::string legacy = "zemaro.pin.local.v1." + accountId;
    // Set only after the enrolment, which opens the history too and would fail with it.
    historyFailure = std::make_exception_ptr(
        history::destroyedFailure("История аккаунта удалена. Восстановите её заново."));
    const struct
    {
        const char *why;
        bool staged; // the record waits in the staged entry only
        bool opens;
    } cases[] = {
        {"record in place", false, true},
        {"record only staged", true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        put(legacy, "legacy");
        // Each case first clears the staged entry and then places the record in exactly one of the
        // two entries, so the result does not depend on the case before.
        ASSERT_TRUE(settle(store->remove(local().stagedName())).succeeded());
        if (c.staged) {
            put(local().stagedName(), *recordText);
            ASSERT_TRUE(settle(store->remove(local().name())).succeeded());
        } else {
            put(local().name(), *recordText);
        }
        const auto opened = settle(service()->open(), std::chrono::seconds(30));
        // The destroyed history is the same in both cases; only the place of the record decides
        // whether the device gets in.
        EXPECT_EQ(opened.succeeded(), c.opens) << codeOf(opened);
        if (!c.opens) {
            ASSERT_TRUE(opened.failedWith<history::HistoryFailure>()) << codeOf(opened);
            EXPECT_TRUE(opened.failure<history::HistoryFailure>()->destroyed());
            EXPECT_EQ(opened.failure<history::HistoryFailure>()->message(),
                "История аккаунта удалена. Восстановите её заново.");
        }
        // Nothing is promoted or retired either way.
        EXPECT_EQ(store->peek(legacy), "legacy");
        EXPECT_EQ(store->peek(local().stagedName()).has_value(), c.staged);
    }
}

// A legacy device the server holds for migration moves to running without PIN, unless a legacy
// PIN is still set; a device the server does not hold for migration cannot take this road.
TEST_F(PinUnprotectedTest, ALegacyDeviceWithoutLegacyPinMigratesToRunningWithoutPin)
{
    bool legacyPin = false;
    int legacyChecks = 0;
    // The check reads the flag by reference, so the test can change the answer between calls, and
    // it counts how often it is asked.
    const PinUnprotectedService::LegacyCheck legacy = [&]() -> QCoro::Task<bool> {
        ++legacyChecks;
        co_return legacyPin;
    };
    EXPECT_EQ(codeOf(settle(service()->migrate(localKey.copy(), history(), legacy))),
        "migrationRequired");
    // The server's state is looked at first: a device it does not hold for migration is refused
    // before the legacy PIN is asked about.
    EXPECT_EQ(legacyChecks, 0);

    // Registering the account again as a legacy one makes the status report that a migration is
    // required.
    server().addAccount(QString::fromStdString(accountId), QString::fromStdString(secret),
        QJsonObject {{"legacy", true}});
    ASSERT_TRUE(settle(api->status()).value->migrationRequired);
    // The QR road is not for a device the server holds for migration.
    EXPECT_EQ(
        codeOf(settle(service()->enrollNew(localKey.copy(), history(), 0))), "migrationRequired");
    legacyPin = true;
    EXPECT_EQ(codeOf(settle(service()->migrate(localKey.copy(), history(), legacy))),
        "migrationRequired");
    EXPECT_FALSE(store->peek(local().stagedName())) << "nothing written";
    EXPECT_TRUE(server().log("POST", "/api/v2/pin/configuration").isEmpty());

    legacyPin = false;
    // The service is held in a variable for the length of the flow, as in the enrolment test.
    const auto flow = service();
    const auto moved
        = settle(flow->migrate(localKey.copy(), history(), legacy), std::chrono::seconds(30));
    ASSERT_TRUE(moved.succeeded()) << codeOf(moved);
    EXPECT_TRUE(moved.value->localKey == localKey);
    const auto status = settle(api->status());
    // The migration clears the server's mark, so this road is closed to the device from now on.
    EXPECT_FALSE(status.value->migrationRequired);
    EXPECT_FALSE(status.value->configured);
    EXPECT_EQ(status.value->revision, 1);
    EXPECT_EQ(legacyChecks, 3); // the refused try, then before the ticket and before staging
    flow->cancel();
}

TEST_F(PinUnprotectedTest, ADeviceWithAPinOpensNothingWithoutIt)
{
    ASSERT_TRUE(configure("135790").succeeded());
    // A valid record of the matching revision is put in place on purpose. The refusal then comes
    // from the PIN configured on the server and not from a missing entry.
    put(local().name(), PinUnprotectedStore::text(identity(1), localKey));
    EXPECT_EQ(codeOf(settle(service()->open())), "migrationRequired");
    EXPECT_EQ(historyOpens, 0);
}

TEST_F(PinUnprotectedTest, ASecondStartIsRefusedAndACancelEndsTheRun)
{
    ASSERT_TRUE(
        settle(service()->enrollNew(localKey.copy(), history(), 0), std::chrono::seconds(30))
            .succeeded());
    // The enrolment has already opened the history once, so the end compares with this count and
    // not with zero.
    const int opensBefore = historyOpens;
    const auto running = service();
    // The delayed status answer keeps the first open waiting, so the second call and the cancel
    // both arrive while it runs.
    server().delayNext("GET", "/api/v2/pin", 300);
    auto first = running->open();
    // One service carries one run at a time. The second call is refused at once and leaves the
    // first to go on, which the cancelled outcome below confirms.
    EXPECT_EQ(codeOf(settle(running->open())), "migrationRequired");
    running->cancel();
    EXPECT_EQ(codeOf(settle(std::move(first))), "cancelled");
    EXPECT_EQ(historyOpens, opensBefore) << "the cancelled run stops before the history";
}

} // namespace

} // namespace pin::test
