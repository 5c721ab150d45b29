#pragma once

#include "api/operations/accounts_api.h"
#include "features/accounts/data/registration_gateway.h"
#include "features/accounts/domain/registration_failure.h"

#include <QString>
#include <functional>

namespace accounts {

// The registration gateway over the API: judges every kind of answer into the confirmed time
// or one RegistrationFailure with a ready message. Never retries, never touches the store.
class RegistrationApi final : public RegistrationGateway
{
public:
    using DeviceNameSource = std::function<QCoro::Task<QString>()>;

    explicit RegistrationApi(
        std::shared_ptr<api::AccountsApi> accounts, DeviceNameSource deviceName = {});

    QCoro::Task<core::UtcTime> registerAccount(StoredAccount account) override;

    // The failure the refusal flags stand for (absent flags count as false).
    static RegistrationFailure refusal(const std::optional<api::RegistrationErrors> &errors);

private:
    std::shared_ptr<api::AccountsApi> m_accounts;
    DeviceNameSource m_deviceName;
};

} // namespace accounts
