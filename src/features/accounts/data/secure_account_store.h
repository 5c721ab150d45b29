#pragma once

#include "core/storage/key_value_store.h"
#include "features/accounts/data/account_store.h"

#include <memory>

namespace accounts {

// The account entries in the keychain. Every write that matters is read back and compared, and
// every deletion is confirmed by reading again; the store never repairs or deletes on its own.
class SecureAccountStore final : public AccountStore
{
public:
    static constexpr const char *kAccountKey = "zemaro.account.v2";
    static constexpr const char *kLegacyKey = "zemaro.account.v1";
    static constexpr const char *kActivationKey = "zemaro.account.activation.v1";
    static constexpr const char *kLogoutKey = "zemaro.account.logout.v1";

    // `current` holds the account, activation and log-out entries; `legacy` only the record of
    // older versions. Here both are the one keychain store.
    SecureAccountStore(
        std::shared_ptr<core::KeyValueStore> current, std::shared_ptr<core::KeyValueStore> legacy);

    QCoro::Task<std::optional<StoredAccount>> load() override;
    QCoro::Task<void> save(StoredAccount account) override;
    QCoro::Task<void> beginLogout(std::string accountId, bool local) override;
    QCoro::Task<std::optional<std::string>> pendingLogoutAccountId() override;
    QCoro::Task<bool> pendingLocalLogout() override;
    QCoro::Task<void> finishLogout() override;
    QCoro::Task<void> clear() override;

private:
    QCoro::Task<StoredAccount> applyActivation(StoredAccount account);
    QCoro::Task<std::optional<std::string>> readMarker();

    std::shared_ptr<core::KeyValueStore> m_current;
    std::shared_ptr<core::KeyValueStore> m_legacy;
};

} // namespace accounts
