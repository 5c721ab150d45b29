#pragma once

#include "core/state/provider.h"
#include "features/users/domain/user_search.h"

#include <qcoro/qcorotask.h>

namespace users {

class UserSearchGateway
{
public:
    virtual ~UserSearchGateway() = default;
    // `query` is normalized. Fails with UserSearchFailure.
    virtual QCoro::Task<UserSearchPage> search(QString query) = 0;
};

// The gateway of the active account on the shared HTTP client; reading it without a registered
// account fails with UserSearchFailure "Сначала завершите регистрацию.".
extern const core::state::Provider<UserSearchGateway> userSearchGatewayProvider;

} // namespace users
