// Runs on the system keychain itself: under with_secret_service.sh for the contract and for a
// locked keyring, and with no reachable Secret Service (see tests/core/CMakeLists.txt). These
// are the statuses the keychain probe classifies.

#include "core/storage/keychain_failure.h"
#include "core/storage/secure_key_value_store.h"
#include "core/storage/storage_failure_diagnostics.h"
#include "key_value_store_contract.h"

#include <QUuid>

namespace {

// A service of its own per run, so a run never meets entries of another.
QString freshService()
{
    return QStringLiteral("vesk-test-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
}

int statusOf(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const core::KeychainFailure &e) {
        return e.status();
    } catch (...) {
        return -1;
    }
}

} // namespace

TEST(SecureKeyValueStore, KeepsTheStoreContractOnTheSecretService)
{
    core::SecureKeyValueStore store(freshService());
    contract::run(store, "zemaro.contract.");
}

TEST(SecureKeyValueStore, EntriesOfOneServiceAreNotSeenByAnother)
{
    core::SecureKeyValueStore one(freshService());
    core::SecureKeyValueStore other(freshService());
    ASSERT_TRUE(settle(one.write("zemaro.shared.v1", "mine")).succeeded());
    const auto read = settle(other.read("zemaro.shared.v1"));
    ASSERT_TRUE(read.succeeded());
    EXPECT_EQ(*read.value, std::nullopt);
    EXPECT_TRUE(settle(one.remove("zemaro.shared.v1")).succeeded());
}

TEST(SecureKeyValueStore, FailsWithoutASecretServiceInsteadOfFallingBack)
{
    core::SecureKeyValueStore store(freshService());
    const auto written = settle(store.write("zemaro.nowhere.v1", "value"));
    ASSERT_TRUE(written.failedWith<core::KeychainFailure>());
    const auto read = settle(store.read("zemaro.nowhere.v1"));
    ASSERT_TRUE(read.failedWith<core::KeychainFailure>()) << "never answered from a plain file";
    EXPECT_EQ(statusOf(written.error), core::keychain_status::kNoService);
    EXPECT_EQ(statusOf(read.error), core::keychain_status::kNoService);
    EXPECT_EQ(core::StorageFailureDiagnostics::code(read.error), "STORAGE_PLUGIN_UNAVAILABLE");
}

TEST(SecureKeyValueStore, ReportsALockedKeyringAsDenied)
{
    core::SecureKeyValueStore store(freshService());
    const auto written = settle(store.write("zemaro.locked.v1", "value"));
    ASSERT_TRUE(written.failedWith<core::KeychainFailure>());
    EXPECT_EQ(statusOf(written.error), core::keychain_status::kAccessDenied);
    EXPECT_EQ(core::StorageFailureDiagnostics::code(written.error), "STORAGE_PLATFORM_ERROR");
}
