#pragma once

#include "features/accounts/domain/device_secret.h"
#include "features/users/data/user_search_gateway.h"

#include <memory>

namespace api {
class AccountsApi;
}

namespace users {

// Search over GET /api/v1/users with the device secret. Every entry of an answer is checked; one
// that fails refuses the whole answer, so no partial result is ever shown.
class UserSearchApi final : public UserSearchGateway
{
public:
    UserSearchApi(std::shared_ptr<api::AccountsApi> api, accounts::DeviceSecret secret);
    QCoro::Task<UserSearchPage> search(QString query) override;

    // The server's ids: 8-4-4-4-12 hexadecimal digits in either case (all-zero and all-f too).
    static bool validId(const QString &text);

private:
    std::shared_ptr<api::AccountsApi> m_api;
    accounts::DeviceSecret m_secret;
};

} // namespace users
