#pragma once

#include "core/time/utc_time.h"
#include "features/accounts/domain/stored_account.h"

#include <qcoro/qcorotask.h>

namespace accounts {

// Sends a new account to the server: the creation time it confirmed, or a RegistrationFailure.
class RegistrationGateway
{
public:
    virtual ~RegistrationGateway() = default;
    virtual QCoro::Task<core::UtcTime> registerAccount(StoredAccount account) = 0;
};

} // namespace accounts
