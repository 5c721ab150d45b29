/*
 * Runs SecureAccountStore against two in-memory key-value stores, one current and one legacy, and
 * compares what the store returns with what is really stored. A test seeds raw text with put or
 * plans a fault with inject, runs an operation through settle to get its value or its error, and
 * then peeks at the entries. The account record, its activation and the logout marker sit under
 * separate keys of the current store, so each can be damaged or lost alone. Loading puts the
 * record and the activation together again.
 */
#include "core/storage/keychain_failure.h"
#include "core/storage/memory_key_value_store.h"
#include "core/storage/storage_failure_diagnostics.h"
#include "features/accounts/data/secure_account_store.h"
#include "features/accounts/domain/account_format.h"
#include "settle.h"

#include <gtest/gtest.h>

using accounts::AccountPhase;
using accounts::SecureAccountStore;
using accounts::StoredAccount;
using core::MemoryKeyValueStore;
using Op = MemoryKeyValueStore::Operation;
using Fault = MemoryKeyValueStore::Fault;
namespace format = accounts::format;

namespace {

const char *const kId = "3f0c1a52-9b8e-4c1d-a2f3-0e4b5c6d7e8f";
const char *const kOtherId = "9a1b2c3d-4e5f-4a6b-8c7d-0e1f2a3b4c5d";

// Turns an error into text that EXPECT_EQ can compare, by throwing it again and catching it by
// type. The pointer must not be null, because std::rethrow_exception requires an exception.
// Another exception type gives a fixed phrase, so a keychain failure cannot pass for a format
// error.
std::string detailOf(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const core::FormatError &e) {
        return e.detail();
    } catch (...) {
        return "not a format error";
    }
}

class SecureAccountStoreTest : public ::testing::Test
{
protected:
    // The test shares both stores with the store under test, so it can seed, break and inspect
    // them behind its back.
    std::shared_ptr<MemoryKeyValueStore> current = std::make_shared<MemoryKeyValueStore>();
    std::shared_ptr<MemoryKeyValueStore> legacy = std::make_shared<MemoryKeyValueStore>();
    // Must stay declared after current and legacy: members are initialised in order of
    // declaration, and this one takes both pointers.
    SecureAccountStore store {current, legacy};

    // Builds the old form from a new pending record by taking out version and phase, then setting
    // a fixed id and a creation time. Without withTime the createdAt key stays but holds null.
    std::string legacyRecord(bool withTime = true)
    {
        const auto account = StoredAccount::pending("alice", "Алиса");
        auto json = account.toJson();
        json.erase("version");
        json.erase("phase");
        json["id"] = kId;
        json["createdAt"] = withTime ? nlohmann::ordered_json("2024-01-02T03:04:05.000Z")
                                     : nlohmann::ordered_json(nullptr);
        return json.dump();
    }
};

} // namespace

TEST_F(SecureAccountStoreTest, MigratesTheLegacyRecordOnce)
{
    legacy->put(SecureAccountStore::kLegacyKey, legacyRecord());
    const auto loaded = settle(store.load());
    ASSERT_TRUE(loaded.succeeded());
    // There are two levels here: loaded.value holds the result of the load, and the optional
    // inside it says whether an account was found.
    ASSERT_TRUE(*loaded.value);
    EXPECT_EQ((*loaded.value)->phase, AccountPhase::Active);
    // The migrated entry is the new text form with version and phase, not a copy of the legacy
    // text. It must equal what the returned account writes, so the next load reads the same
    // account.
    EXPECT_EQ(current->peek(SecureAccountStore::kAccountKey), (*loaded.value)->toJsonText());
    EXPECT_FALSE(legacy->peek(SecureAccountStore::kLegacyKey));

    // Without a creation time the legacy record cannot be an active account.
    auto freshCurrent = std::make_shared<MemoryKeyValueStore>();
    auto freshLegacy = std::make_shared<MemoryKeyValueStore>();
    freshLegacy->put(SecureAccountStore::kLegacyKey, legacyRecord(false));
    SecureAccountStore fresh(freshCurrent, freshLegacy);
    const auto refused = settle(fresh.load());
    EXPECT_EQ(detailOf(refused.error), format::kInvalidTimestamp);
    EXPECT_TRUE(freshLegacy->peek(SecureAccountStore::kLegacyKey)) << "nothing is deleted";
    // The refusal comes before anything is written, so the current store has no half-migrated
    // record.
    EXPECT_TRUE(freshCurrent->entries().empty());
}

TEST_F(SecureAccountStoreTest, MigrationThatDoesNotReadBackFails)
{
    legacy->put(SecureAccountStore::kLegacyKey, legacyRecord());
    // The fourth read of the record is the migration's own check, after save's read-back.
    current->inject(Op::Read, Fault::Absent, 4, SecureAccountStore::kAccountKey);
    // The first three reads answer truthfully, so the save inside the migration passes and only
    // the last check finds the record absent. The legacy entry may go only after that check, which
    // is why it is still there.
    const auto loaded = settle(store.load());
    EXPECT_EQ(detailOf(loaded.error), format::kMigrationUnverified);
    EXPECT_TRUE(legacy->peek(SecureAccountStore::kLegacyKey)) << "the legacy record stays";
}

TEST_F(SecureAccountStoreTest, TheCurrentRecordWinsOverTheLegacyOne)
{
    const auto account = StoredAccount::pending("bob", std::nullopt).activate(core::UtcTime::now());
    ASSERT_TRUE(settle(store.save(account)).succeeded());
    legacy->put(SecureAccountStore::kLegacyKey, legacyRecord());
    const auto loaded = settle(store.load());
    // The expected account goes through text and back as well, so any precision of now() that the
    // text form drops is missing on both sides.
    EXPECT_EQ(**loaded.value, StoredAccount::fromJson(nlohmann::json::parse(account.toJsonText())));
    // The legacy entry is removed even though its content was not used; otherwise an old account
    // would stay behind beside the current one.
    EXPECT_FALSE(legacy->peek(SecureAccountStore::kLegacyKey));
}

// Follows one account through the rules of save: the record is written once, activation is added
// beside it under its own key, and a different account is refused.
TEST_F(SecureAccountStoreTest, SavesOnceRecordsActivationAndNeverReplaces)
{
    const auto pending = StoredAccount::pending("carol", std::nullopt);
    ASSERT_TRUE(settle(store.save(pending)).succeeded());
    // Forgets the calls of the first save, so keysOf below lists only the writes made from here
    // on.
    current->clearCalls();
    ASSERT_TRUE(settle(store.save(pending)).succeeded());
    EXPECT_TRUE(current->keysOf(Op::Write).empty()) << "the same pending account writes nothing";

    const auto created = core::UtcTime::parse("2024-05-06T07:08:09.123Z");
    // Only the activation key is written. The record with the device secret is never rewritten, so
    // a failed activation write cannot damage it.
    ASSERT_TRUE(settle(store.save(pending.activate(created))).succeeded());
    EXPECT_EQ(
        current->keysOf(Op::Write), std::vector<std::string> {SecureAccountStore::kActivationKey});
    EXPECT_EQ(StoredAccount::fromJson(
                  nlohmann::json::parse(*current->peek(SecureAccountStore::kAccountKey)))
                  .phase,
        AccountPhase::Pending)
        << "the record itself stays pending";
    // Load lays the stored activation over the pending record, which gives back the active account
    // with its creation time.
    const auto loaded = settle(store.load());
    EXPECT_EQ(**loaded.value, pending.activate(created));

    // The copy keeps the id and the nickname and differs only in its secret. That is enough to
    // count as another account, so comparing ids alone would not do.
    auto other = pending;
    other.deviceSecret = accounts::DeviceSecret::generate();
    const auto replaced = settle(store.save(other));
    EXPECT_EQ(detailOf(replaced.error), format::kAccountReplaced);
    EXPECT_EQ(current->peek(SecureAccountStore::kAccountKey), pending.toJsonText());
}

TEST_F(SecureAccountStoreTest, WritesThatDoNotReadBackFail)
{
    const auto pending = StoredAccount::pending("dave", std::nullopt);
    // Lose drops the first write to this key. Save notices because it reads the entry back and
    // does not find what it wrote.
    current->inject(Op::Write, Fault::Lose, 1, SecureAccountStore::kAccountKey);
    EXPECT_EQ(detailOf(settle(store.save(pending)).error), format::kAccountUnverified);

    // The fault was planned for one write and is now spent, so the same save goes through.
    ASSERT_TRUE(settle(store.save(pending)).succeeded());
    // A lost activation would send the next start through registration again.
    current->inject(Op::Write, Fault::Lose, 1, SecureAccountStore::kActivationKey);
    const auto activated = settle(store.save(pending.activate(core::UtcTime::now())));
    EXPECT_EQ(detailOf(activated.error), format::kActivationUnverified);
    // The record was stored and only its activation was lost, so the account loads as pending and
    // is not missing.
    EXPECT_EQ((*settle(store.load()).value)->phase, AccountPhase::Pending);

    current->inject(Op::Write, Fault::Lose, 1, SecureAccountStore::kLogoutKey);
    EXPECT_EQ(detailOf(settle(store.beginLogout(kId, false)).error), format::kLogoutUnverified);
}

TEST_F(SecureAccountStoreTest, IgnoresActivationOfAnotherAccountOrDamagedActivation)
{
    const auto pending = StoredAccount::pending("erin", std::nullopt);
    ASSERT_TRUE(settle(store.save(pending)).succeeded());
    // The four texts are a well-formed activation for another id, text that is not JSON, a time of
    // the wrong type and a time that does not parse. Each one leaves the account pending instead
    // of failing the load, and stays stored as it was.
    for (const std::string &activation :
        {std::string(R"({"accountId":")") + kOtherId + R"(","createdAt":"2024-01-01T00:00:00Z"})",
            std::string("not json"),
            std::string(R"({"accountId":")") + pending.id + R"(","createdAt":5})",
            std::string(R"({"accountId":")") + pending.id + R"(","createdAt":"soon"})"}) {
        SCOPED_TRACE(activation);
        current->put(SecureAccountStore::kActivationKey, activation);
        const auto loaded = settle(store.load());
        ASSERT_TRUE(loaded.succeeded());
        EXPECT_EQ((*loaded.value)->phase, AccountPhase::Pending);
        EXPECT_EQ(current->peek(SecureAccountStore::kActivationKey), activation);
    }
    // A read that fails is different from an activation that is damaged. Taking it for "not
    // activated" would show an active account as pending, so the error is passed on.
    current->inject(Op::Read, Fault::Fail, 1, SecureAccountStore::kActivationKey);
    EXPECT_TRUE(settle(store.load()).failedWith<core::KeychainFailure>());
}

TEST_F(SecureAccountStoreTest, DamagedStoredRecordsFailWithTheStorageFormatCode)
{
    // The three texts fail at different depths: not JSON at all, JSON that is not an object, and
    // an object that lacks the other fields.
    for (const std::string &text : {std::string("{not json"), std::string("[]"),
             std::string(R"({"version":2,"phase":"pending"})")}) {
        SCOPED_TRACE(text);
        current->put(SecureAccountStore::kAccountKey, text);
        const auto loaded = settle(store.load());
        ASSERT_TRUE(loaded.failedWith<core::FormatError>());
        EXPECT_EQ(core::StorageFailureDiagnostics::code(loaded.error), "STORAGE_FORMAT_INVALID");
        EXPECT_EQ(current->peek(SecureAccountStore::kAccountKey), text) << "left as it was";
        // A damaged record is not "no account": saving a new one is refused too.
        EXPECT_TRUE(settle(store.save(StoredAccount::pending("frank", std::nullopt)))
                        .failedWith<core::FormatError>());
    }
    // The damaged text of the last round is still stored, but the read fails before there is
    // anything to parse. The code is therefore the platform one, not the format one.
    current->inject(Op::Read, Fault::Fail, 1, SecureAccountStore::kAccountKey);
    const auto failed = settle(store.load());
    EXPECT_EQ(core::StorageFailureDiagnostics::code(failed.error), "STORAGE_PLATFORM_ERROR");
}

// The marker is the account id alone for an ordinary log-out and "local:" plus the id for a local
// one. Both are written by beginLogout and checked again whenever they are read.
TEST_F(SecureAccountStoreTest, KeepsAndValidatesTheLogoutMarker)
{
    // No marker is a normal state: the two readers answer with no id and with false, not with an
    // error.
    EXPECT_EQ(*settle(store.pendingLogoutAccountId()).value, std::nullopt);
    EXPECT_FALSE(*settle(store.pendingLocalLogout()).value);

    ASSERT_TRUE(settle(store.beginLogout(kId, true)).succeeded());
    EXPECT_EQ(current->peek(SecureAccountStore::kLogoutKey), std::string("local:") + kId);
    EXPECT_EQ(*settle(store.pendingLogoutAccountId()).value, kId);
    EXPECT_TRUE(*settle(store.pendingLocalLogout()).value);

    // beginLogout takes a bare canonical id and adds the prefix itself. If the last text were
    // accepted with local set to false, it would be stored as it is and later read as a local
    // log-out.
    for (const char *bad :
        {"", "3F0C1A52-9B8E-4C1D-A2F3-0E4B5C6D7E8F", "00000000-0000-0000-0000-000000000000",
            "ffffffff-ffff-ffff-ffff-ffffffffffff", "3f0c1a52-9b8e-1c1d-a2f3-0e4b5c6d7e8f",
            "local:3f0c1a52-9b8e-4c1d-a2f3-0e4b5c6d7e8f"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(detailOf(settle(store.beginLogout(bad, false)).error), format::kBadLogoutAccount);
    }
    // One prefix at most is taken off and the rest must be a valid id, so "local:local:" plus an
    // id fails, and so does a leading space.
    for (const std::string &marker :
        {std::string("local:"), std::string("local:nope"), std::string("local:local:") + kId,
            std::string(" ") + kId, std::string("00000000-0000-0000-0000-000000000000")}) {
        SCOPED_TRACE(marker);
        current->put(SecureAccountStore::kLogoutKey, marker);
        EXPECT_EQ(
            detailOf(settle(store.pendingLogoutAccountId()).error), format::kLogoutMarkerDamaged);
        // This reader needs only the prefix for its answer, yet it checks the id too. A damaged
        // marker therefore fails here instead of giving true or false.
        EXPECT_EQ(detailOf(settle(store.pendingLocalLogout()).error), format::kLogoutMarkerDamaged);
    }
}

// Clearing the account and finishing the log-out are separate steps. The marker outlives the
// first, so a log-out cut short between them can still be recognised.
TEST_F(SecureAccountStoreTest, ClearAndFinishDeleteAndVerify)
{
    const auto pending = StoredAccount::pending("gina", std::nullopt);
    ASSERT_TRUE(settle(store.save(pending)).succeeded());
    ASSERT_TRUE(settle(store.save(pending.activate(core::UtcTime::now()))).succeeded());
    // This text is not an account record, and clear deletes it all the same.
    legacy->put(SecureAccountStore::kLegacyKey, "old");
    ASSERT_TRUE(settle(store.beginLogout(pending.id, false)).succeeded());

    ASSERT_TRUE(settle(store.clear()).succeeded());
    EXPECT_TRUE(current->peek(SecureAccountStore::kLogoutKey)) << "clear leaves the marker";
    // The one entry left is the marker, so both the record and its activation are gone.
    EXPECT_EQ(current->entries().size(), 1u);
    EXPECT_TRUE(legacy->entries().empty());

    // A lost removal leaves the marker in place. finishLogout looks again after deleting and
    // reports it, and the second call succeeds because the fault is spent.
    current->inject(Op::Remove, Fault::Lose, 1, SecureAccountStore::kLogoutKey);
    EXPECT_EQ(detailOf(settle(store.finishLogout()).error), format::kLogoutSurvived);
    ASSERT_TRUE(settle(store.finishLogout()).succeeded());
    EXPECT_TRUE(current->entries().empty());

    // The same check for clear: a record that is still there after its removal is an error, since
    // the account would come back on the next load.
    current->put(SecureAccountStore::kAccountKey, pending.toJsonText());
    current->inject(Op::Remove, Fault::Lose, 1, SecureAccountStore::kAccountKey);
    EXPECT_EQ(detailOf(settle(store.clear()).error), format::kAccountSurvived);
}
